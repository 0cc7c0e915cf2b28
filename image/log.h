// Process-wide fatal, warning and trace output. All three write to stderr and
// add no subsystem prefix: callers put "gfx: " and the like into their text.
#pragma once

#include "image/export.h"

namespace talvo {

// Tracing switch; the runtime sets it once from its TRACE setting. TraceF
// does not look at it: callers test it first so that a trace costs nothing
// when tracing is off.
TALVO_IMAGE_API extern bool g_trace;

// Hook called by FatalF with the message text before it prints its own line;
// the runtime installs its crash reporter here. Null by default.
TALVO_IMAGE_API extern void (*g_fatal_report)(const char* message);

// Formats the message (cut after 2047 characters), flushes stdout, calls
// g_fatal_report if set, writes "FATAL: <message>\n" to stderr and ends the
// process at once (_exit) with status 3.
[[noreturn]] TALVO_IMAGE_API void FatalF(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));

// Writes "warning: " and then the formatted text to stderr; nothing is
// appended (callers end their format with "\n").
TALVO_IMAGE_API void WarnF(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes the formatted text to stderr.
TALVO_IMAGE_API void TraceF(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace talvo
