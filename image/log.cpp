/*
 * Formats printf-style messages for stderr; FatalF also hands its text to the g_fatal_report hook
 * and then ends the process.
 */
#include "image/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace talvo {

bool g_trace = false;
void (*g_fatal_report)(const char*) = nullptr;

void FatalF(const char* fmt, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // What the program printed before the error must come first.
  fflush(stdout);
  if (g_fatal_report) g_fatal_report(msg);
  fprintf(stderr, "FATAL: %s\n", msg);
  fflush(stderr);
  // Skips atexit handlers, static destructors and stdio flushing, hence the explicit fflush calls
  // above.
  _exit(3);
}

void WarnF(const char* fmt, ...) {
  fputs("warning: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

void TraceF(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

}  // namespace talvo
