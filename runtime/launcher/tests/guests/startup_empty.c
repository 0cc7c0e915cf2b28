/* startup_empty.exe: the smallest program, whose entry point returns at
 * once. Its run through the launcher is the start-up cost of every lifted
 * program. */
int start(void) { return 0; }
