/* The resource fixture's only code: it is loaded, never run. */
void start(void) {}
