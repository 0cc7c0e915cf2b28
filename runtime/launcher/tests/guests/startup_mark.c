/* startup_mark.exe: writes one byte to standard output at its entry point
 * and returns, so the reader of the pipe sees when the entry was reached. */
#include <windows.h>

int start(void) {
  DWORD done;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "e", 1, &done, 0);
  return 0;
}
