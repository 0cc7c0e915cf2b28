// Host threads of the runtime's own (the watchdog, the stall sampler, the
// socket I/O thread): started with a stack of a size they choose, not the
// account's stack limit (`ulimit -s`), and never fatal when the host
// refuses a thread (`ulimit -u`, address space).
#pragma once

#include <cstddef>
#include <functional>

#include "runtime/contract/export.h"

namespace talvo {

// Runs body on a new detached host thread with a stack of stack_size bytes.
// False, with one warning naming `what`, when no thread could be made; the
// caller goes on without it.
TALVO_RUNTIME_API bool StartRuntimeThread(const char* what, size_t stack_size, std::function<void()> body);

// The same without the warning, for a caller that says what it does
// instead: 0, or pthread_create's error (body then never runs).
TALVO_RUNTIME_API int TryStartRuntimeThread(size_t stack_size, std::function<void()> body);

}  // namespace talvo
