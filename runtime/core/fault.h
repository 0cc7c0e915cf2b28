// Host memory faults in guest memory, the crash report that ends every
// unrecoverable run, report file names, and guest-address expressions.
#pragma once

#include <csignal>
#include <cstdint>
#include <exception>
#include <string>

#include "runtime/contract/export.h"

namespace talvo {

// Access-violation deliveries in progress on this thread.
TALVO_RUNTIME_API extern thread_local constinit int t_fault_depth TALVO_RUNTIME_TLS;

// The SA_SIGINFO handler for SIGSEGV and SIGBUS (installed by InitDispatch).
TALVO_RUNTIME_API void FaultHandler(int sig, siginfo_t* info, void* machine_context);

// Installs FaultHandler for SIGSEGV and SIGBUS on the alternate stack.
TALVO_RUNTIME_API void InstallFaultHandlers();

// Rethrows the exception parked by the fault handler; entered as if called
// from the faulting instruction.
TALVO_RUNTIME_API void RethrowFaultException();

// Writes the crash report to stderr and to a report file, exits with 3.
[[noreturn]] TALVO_RUNTIME_API void FatalReport(const char* message);

// Evaluates a guest-address expression: numbers, + - *number, [address].
TALVO_RUNTIME_API bool EvalGuestExpr(const char* text, uint32_t* out);

// Path of a new report file of the kind ("crash", "hang") in the data
// folder; the folder is created.
TALVO_RUNTIME_API std::string ReportPath(const char* kind);

// Writes a host back-trace of at most max_frames frames to fd, one
// symbolised line per frame.
TALVO_RUNTIME_API void WriteHostBacktrace(int fd, int max_frames);

}  // namespace talvo
