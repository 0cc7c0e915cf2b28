/* w32pipe.exe: writes to standard output until WriteFile fails (the test
 * closes the reading end of the pipe after a few bytes), then says so on
 * standard error, which the test closed too, and ends with the last error
 * as its exit code. Run as "w32pipe crash" it then calls DebugBreak, which
 * ends the run with a crash report. */
#include "w32_guest.h"

static int has_word(const char *s, const char *word) {
  for (; *s; s++) {
    int i = 0;
    while (word[i] && s[i] == word[i]) i++;
    if (!word[i]) return 1;
  }
  return 0;
}

int w32_main(void) {
  static const char line[] = "a line the reader stops reading after its first ten bytes\n";
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  /* Far more than any pipe holds: the writer has to meet the closed end. */
  for (int i = 0; i < 1000000; i++) {
    DWORD done;
    if (!WriteFile(out, line, sizeof line - 1, &done, 0)) {
      const DWORD error = w32_last_error();
      OutputDebugStringA("w32pipe: standard output refused the write\n");
      if (has_word(GetCommandLineA(), "crash")) DebugBreak();
      return (int)error;
    }
  }
  return 1;
}
