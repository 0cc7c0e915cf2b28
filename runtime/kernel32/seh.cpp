// kernel32's structured exception calls: RaiseException, RtlUnwind,
// UnhandledExceptionFilter and the loader's frame around every DllMain, on
// the core's exception dispatcher.
#include <cstring>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/kernel32/kernel32.h"

namespace talvo::hle {
namespace {

using namespace seh;

// Turns the guest's exception calls into work for the core's dispatcher, passing arguments and
// guest stack state to it. The two paths that unwind borrow scratch space below the guest's esp,
// build a context there, run UnwindTo and restore esp before leaving. The loader's handler then
// leaves by a C++ throw carrying the exception code, instead of returning to the dispatcher. Its
// guest address comes from LoaderFrameHandler.
uint32_t hle_RaiseException(Ctx& c) {
  const uint32_t code = Arg(c, 0), flags = Arg(c, 1), args = Arg(c, 3);
  // As on Windows, no arguments means no parameters, whatever the count.
  const uint32_t count = args == 0 ? 0 : Arg(c, 2);
  const uint32_t address = Rd32(c.esp);
  uint32_t params[kMaxParams] = {};
  // Slots that are not filled stay zero, so the fatal message can print the first two whatever the
  // count.
  for (uint32_t i = 0; i < count && i < kMaxParams; ++i) params[i] = Rd32(args + 4 * i);
  if (!DispatchException(c, code, flags & 1, count, params, address))
    FatalF("unhandled guest exception %08X raised from %08X (params %u: %08X %08X)", code, address, count,
           params[0], params[1]);
  return c.eax;
}

uint32_t hle_RtlUnwind(Ctx& c) {
  const uint32_t target = Arg(c, 0), target_ip = Arg(c, 1), record_arg = Arg(c, 2), value = Arg(c, 3);
  const uint32_t ret = Rd32(c.esp);
  // Execution resumes by returning from this call, so a target address is accepted if it is zero
  // or that return address.
  if (target_ip != 0 && target_ip != ret)
    FatalF("RtlUnwind to %08X, not its return address %08X: unsupported", target_ip, ret);
  const uint32_t saved = c.esp;
  c.esp -= kScratch;
  uint32_t record = record_arg;
  if (record == 0) {
    record = c.esp + kRecordAt;
    std::memset(GPtr(record), 0, kRecordSize);
    Wr32(record, kStatusUnwind);
  }
  const uint32_t context = c.esp + kContextAt;
  // The context's esp is the value after the return: 4 bytes of return address plus four 4-byte
  // arguments make 20.
  FillContext(context, c, ret, saved + 20);
  Wr32(record + kRecFlags, Rd32(record + kRecFlags) | kUnwinding | (target == 0 ? kExitUnwind : 0));
  UnwindTo(c, target, record, context);
  c.esp = saved;
  return value;
}

// The handler of the loader's registration record around DllMain.
uint32_t hle_LoaderFrame(Ctx& c) {
  const uint32_t record = Arg(c, 0), establisher = Arg(c, 1);
  // During an unwind, answer 1 (ExceptionContinueSearch) rather than start another unwind from
  // inside it.
  if (Rd32(record + kRecFlags) & (kUnwinding | kExitUnwind)) return 1;
  const uint32_t saved = c.esp;
  c.esp -= kScratch;
  const uint32_t context = c.esp + kRecordAt;
  FillContext(context, c, Rd32(saved), saved + 20);
  Wr32(record + kRecFlags, Rd32(record + kRecFlags) | kUnwinding);
  UnwindTo(c, establisher, record, context);
  c.esp = saved;
  throw LoaderCatch{Rd32(record)};
}

uint32_t hle_UnhandledExceptionFilter(Ctx& c) {
  const uint32_t record = Rd32(Arg(c, 0));
  FatalF("UnhandledExceptionFilter: exception %08X at %08X", Rd32(record), Rd32(record + kRecAddress));
}

Registrar r_RaiseException("kernel32.dll", "RaiseException", 4, hle_RaiseException);
Registrar r_RtlUnwind("kernel32.dll", "RtlUnwind", 4, hle_RtlUnwind);
Registrar r_LoaderFrame("kernel32.dll", "<loader_frame>", 4, hle_LoaderFrame);
Registrar r_UnhandledExceptionFilter("kernel32.dll", "UnhandledExceptionFilter", 1, hle_UnhandledExceptionFilter);

}  // namespace

uint32_t LoaderFrameHandler() {
  // Resolved on the first call and kept; the name must match the one registered above.
  static const uint32_t thunk = ThunkFor("kernel32.dll", "<loader_frame>");
  return thunk;
}

}  // namespace talvo::hle
