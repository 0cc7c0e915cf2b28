// Emulated Windows DLL functions ("handlers") and the import thunks through
// which lifted code reaches them, with the helpers handlers use to read their
// arguments and to read and write guest memory and strings.
//
// A handler is registered by DLL and function name from a static object:
//   static hle::Registrar r("kernel32.dll", "GetTickCount", 0, hle_GetTickCount);
// Imports bound to an emulated DLL get a 16-byte thunk slot in the region at
// 0x7F000000; a call through it runs the handler, stores its result in eax
// and pops the return address and the registered number of stack arguments.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/contract/ctx.h"
#include "runtime/contract/export.h"
#include "runtime/core/process.h"

namespace talvo {

// Innermost emulated call on this thread, for hang reports.
TALVO_RUNTIME_API extern thread_local constinit const char* t_wd_hle_name TALVO_RUNTIME_TLS;
TALVO_RUNTIME_API extern thread_local constinit uint32_t t_wd_hle_ret TALVO_RUNTIME_TLS;

// ---- Guest memory access. Unchecked: an address without a committed page
// faults on the host.

inline uint8_t* GPtr(uint32_t a) { return g_guest_base + a; }
inline uint8_t Rd8(uint32_t a) { return g_guest_base[a]; }
inline uint16_t Rd16(uint32_t a) { uint16_t v; std::memcpy(&v, GPtr(a), 2); return v; }
inline uint32_t Rd32(uint32_t a) { uint32_t v; std::memcpy(&v, GPtr(a), 4); return v; }
inline uint64_t Rd64(uint32_t a) { uint64_t v; std::memcpy(&v, GPtr(a), 8); return v; }
inline void Wr8(uint32_t a, uint8_t v) { g_guest_base[a] = v; }
inline void Wr16(uint32_t a, uint16_t v) { std::memcpy(GPtr(a), &v, 2); }
inline void Wr32(uint32_t a, uint32_t v) { std::memcpy(GPtr(a), &v, 4); }
inline void Wr64(uint32_t a, uint64_t v) { std::memcpy(GPtr(a), &v, 8); }

// The bytes up to the first NUL; address 0 reads as the empty string.
inline std::string GStr(uint32_t a) {
  if (a == 0) return {};
  return std::string(reinterpret_cast<const char*>(GPtr(a)));
}
// The 16-bit units up to the first 0 unit; address 0 reads as empty.
inline std::u16string GWStr(uint32_t a) {
  std::u16string s;
  if (a == 0) return s;
  for (uint16_t u; (u = Rd16(a)) != 0; a += 2) s += char16_t(u);
  return s;
}
// The bytes and a NUL.
inline void PutStr(uint32_t a, const std::string& s) {
  std::memcpy(GPtr(a), s.c_str(), s.size() + 1);
}
// Each byte widened to one 16-bit unit (no code-page conversion), then 0.
inline void PutWStr(uint32_t a, const std::string& s) {
  for (unsigned char ch : s) {
    Wr16(a, ch);
    a += 2;
  }
  Wr16(a, 0);
}

namespace hle {

using Handler = uint32_t (*)(Ctx&);

// A registered handler. stack_args: 32-bit stack arguments the function
// removes on return (stdcall); 0 or -1 for caller-cleaned functions.
struct Def {
  int stack_args;
  Handler handler;
};

// Enters (dll, name) -> {stack_args, handler} into the handler table; a
// second registration of a pair replaces the first. dll is the normalised
// name ("kernel32.dll"); ordinal imports use the name "#<ordinal>". Both
// strings must live as long as the process (the table keeps the pointers).
struct TALVO_RUNTIME_API Registrar {
  Registrar(const char* dll, const char* name, int stack_args, Handler handler);
};

// Names GetProcAddress must find in a DLL even without a handler.
struct TALVO_RUNTIME_API Exports {
  Exports(const char* dll, std::initializer_list<const char*> names);
};

// One import thunk; created once, never changed or freed.
struct Slot {
  std::string dll;
  std::string name;
  const Def* def;  // null: no handler when the slot was made, for good
  bool ddraw;      // handlers of ddraw.dll run under the graphics mutex
  uint8_t stall_category;  // stall::ImportCategory of the pair
};

constexpr uint32_t kThunkBase = 0x7F000000u;
constexpr uint32_t kMaxSlots = 65535;           // slot 65535 would be the sentinel
constexpr uint32_t kReturnSentinel = 0x7F0FFFF0u;
constexpr uint32_t kModuleHandleBase = 0x70000000u;

// Number of emulated calls this thread is inside; no fault is delivered to
// the guest while it is not 0.
TALVO_RUNTIME_API extern thread_local constinit int t_hle_depth TALVO_RUNTIME_TLS;

// Lower case, directory dropped, ".dll" added when no '.' remains.
TALVO_RUNTIME_API std::string NormaliseDll(const std::string& dll);

// Thunk for an import of an emulated DLL (the DLL name is normalised).
TALVO_RUNTIME_API uint32_t ImportThunk(const std::string& dll, const std::string& name);

// Whether the game has imported or looked up (GetProcAddress) a function
// of the emulated DLL (normalised name): for Windows' rules that tell a
// process that loaded user32 or gdi32 from a console one.
TALVO_RUNTIME_API bool ImportsFrom(const std::string& dll);

// Thunk for the pair exactly as given.
TALVO_RUNTIME_API uint32_t ThunkFor(const std::string& dll, const std::string& name);

// Runs the handler of the thunk at address for a call whose return address
// is at esp.
TALVO_RUNTIME_API void CallThunk(Ctx& c, uint32_t address);

// Pseudo module handle of a known emulated DLL, 0 for others.
TALVO_RUNTIME_API uint32_t ModuleHandle(const std::string& dll);

// GetProcAddress on a pseudo module handle; 0 (after a warning) when the
// DLL has neither a handler nor an export of that name.
TALVO_RUNTIME_API uint32_t ProcAddress(uint32_t module, const std::string& name);

// Delivers an execute access violation at target to the guest's exception
// handlers; returns when none took it.
TALVO_RUNTIME_API void RaiseExecuteViolation(Ctx& c, uint32_t target);

// Delivers an access violation at a guest address to the guest's exception
// handlers; true when a handler continued execution (the access is retried).
TALVO_RUNTIME_API bool RaiseAccessViolation(Ctx& c, bool write, uint32_t address);

// Delivers a stack overflow (an access at address in the guard below the
// calling thread's stack) to the guest's exception handlers, which run on
// the guard it lends them; true when a handler continued execution. Ends
// the run when the guard was lent already or leaves them too little room.
TALVO_RUNTIME_API bool RaiseStackOverflow(Ctx& c, bool write, uint32_t address);

// ---- Structured exception handling (exceptions.cpp).

// What the dispatcher and kernel32's RtlUnwind and loader frame share: the
// scratch frame each builds below the guest stack pointer (the
// EXCEPTION_RECORD at kRecordAt, the CONTEXT at kContextAt), and the record's
// layout and flags.
namespace seh {
constexpr uint32_t kScratch = 2048;
constexpr uint32_t kRecordAt = 16, kContextAt = 96;
constexpr uint32_t kRecordSize = 80;
constexpr uint32_t kMaxParams = 15;
constexpr uint32_t kRecFlags = 4, kRecAddress = 12;
constexpr uint32_t kUnwinding = 2, kExitUnwind = 4;
constexpr uint32_t kStatusUnwind = 0xC0000027u;
}  // namespace seh

// Delivers one exception to the calling guest thread's handler chain, each
// handler called with the EXCEPTION_RECORD and CONTEXT built below the guest
// stack pointer; true when a handler continued execution (its registers,
// but eax, eflags and esp, are then the thread's).
TALVO_RUNTIME_API bool DispatchException(Ctx& c, uint32_t code, uint32_t noncontinuable, uint32_t count,
                                         const uint32_t* params, uint32_t address);

// DispatchException for an exception of an instruction whose registers are
// all in the Ctx: with eip_io, the CONTEXT holds *eip_io and the stack
// pointer itself, and a handler that continues execution sets every
// register and, in *eip_io, where the thread goes on.
TALVO_RUNTIME_API bool DispatchExceptionAt(Ctx& c, uint32_t code, uint32_t noncontinuable, uint32_t count,
                                           const uint32_t* params, uint32_t address, uint32_t* eip_io);

// Calls and unlinks every registration record above target (all of them for
// 0); the handlers' dispositions do not matter.
void UnwindTo(Ctx& c, uint32_t target, uint32_t exception, uint32_t context);

// Writes the 716-byte CONTEXT of the thread's state at a guest address, with
// the instruction and stack pointers given.
TALVO_RUNTIME_API void FillContext(uint32_t context, const Ctx& c, uint32_t eip, uint32_t esp);

// Delivers read access violations for the uncommitted pages of a guest
// range, in order; true when every page of it is committed in the end.
TALVO_RUNTIME_API bool EnsureReadable(Ctx& c, uint32_t address, uint32_t length);

// After a handler paged in the guest page of a fault: the other guest pages
// that share its host page get their own read access violations (hosts with
// pages larger than 4 KiB only).
TALVO_RUNTIME_API void CompleteHostPage(Ctx& c, uint32_t fault);

// Every registered handler, for checks of the registrations.
struct Registration {
  std::string dll;
  std::string name;
  int stack_args;
};
TALVO_RUNTIME_API std::vector<Registration> Registrations();

// The i-th 32-bit stack argument of the call being handled.
inline uint32_t Arg(const Ctx& c, int i) { return Rd32(c.esp + 4 + 4 * uint32_t(i)); }

// The calling guest thread's Win32 last error; ignored on other threads.
inline void SetLastError(uint32_t code) {
  if (Thread* t = t_current) Wr32(t->teb + kTebLastError, code);
}

// A failed call: sets the last error and returns what the call returns on
// failure.
inline uint32_t Fail(uint32_t error, uint32_t result = 0) {
  SetLastError(error);
  return result;
}

// Copies s and its NUL when they fit in size bytes and returns its length;
// otherwise writes nothing and returns the size needed.
inline uint32_t CopyOut(uint32_t buffer, uint32_t size, const std::string& s) {
  const uint32_t len = uint32_t(s.size());
  if (size < uint64_t(len) + 1) return len + 1;
  PutStr(buffer, s);
  return len;
}

// The counted-buffer convention: size 0 asks for the size needed; a buffer
// too small fails with ERROR_INSUFFICIENT_BUFFER; otherwise the string and
// its terminator are written (as 16-bit units when wide) and the count with
// the terminator is returned.
inline uint32_t PutCounted(uint32_t buffer, uint32_t size, const std::string& s, bool wide) {
  const uint32_t len = uint32_t(s.size());
  if (size == 0) return len + 1;
  if (size < uint64_t(len) + 1) {
    SetLastError(122);
    return 0;
  }
  if (wide)
    PutWStr(buffer, s);
  else
    PutStr(buffer, s);
  return len + 1;
}

}  // namespace hle
}  // namespace talvo
