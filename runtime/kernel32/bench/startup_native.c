/* The native twins of startup_empty.exe and startup_mark.exe: a plain C
 * program that returns at once, or writes one byte first when its first
 * argument is "mark". */
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "mark") == 0 && write(1, "e", 1) != 1) return 1;
  return 0;
}
