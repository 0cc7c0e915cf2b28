// Structured exception handling: exceptions delivered to the guest's
// registration records chained from the first word of its thread environment
// block, with the EXCEPTION_RECORD and CONTEXT built below the guest stack
// pointer, as Windows' dispatcher does; the faults and processor exceptions
// of lifted code reach the guest through it. kernel32's RaiseException and
// RtlUnwind are built on it.
#include <cstring>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "x87/x87.h"

namespace talvo::hle {
namespace {

using namespace seh;

constexpr uint32_t kAccessViolation = 0xC0000005u;
constexpr uint32_t kStackOverflow = 0xC00000FDu;
// Below the fault, room for the faulting frame's own locals (larger frames
// probe their pages from the top); below that, at least this much for the
// handlers.
constexpr uint32_t kOverflowFrameRoom = 0x1000, kOverflowHandlerRoom = 0x4000;
constexpr uint32_t kContextSize = 716;
constexpr uint32_t kChainEnd = 0xFFFFFFFFu;

// CONTEXT offsets.
constexpr uint32_t kCtxFloatSave = 28, kCtxEdi = 156, kCtxEsi = 160, kCtxEbx = 164, kCtxEdx = 168,
                   kCtxEcx = 172, kCtxEax = 176, kCtxEbp = 180, kCtxEip = 184, kCtxEFlags = 192,
                   kCtxEsp = 196;

// EXCEPTION_RECORD offsets.
constexpr uint32_t kRecCount = 16, kRecParams = 20;

bool Terminal(uint32_t record) { return record == kChainEnd || record == 0; }

uint32_t CallHandler(Ctx& c, uint32_t record, uint32_t exception, uint32_t context) {
  return CallGuest(c, Rd32(record + 4), {exception, record, context, 0});
}

// Printed at most once per process.
bool g_shared_page_warned = false;

}  // namespace

void UnwindTo(Ctx& c, uint32_t target, uint32_t exception, uint32_t context) {
  for (uint32_t head; !Terminal(head = Rd32(c.fs + kTebExceptionList)) && head != target;) {
    CallHandler(c, head, exception, context);
    Wr32(c.fs + kTebExceptionList, Rd32(head));
  }
}

void FillContext(uint32_t context, const Ctx& c, uint32_t eip, uint32_t esp) {
  std::memset(GPtr(context), 0, kContextSize);
  Wr32(context, 0x0001003Fu);
  // FNSAVE reinitialises the unit it saves: save a copy.
  x87::State fpu = c.fpu;
  x87::Save(fpu, GPtr(context + kCtxFloatSave));
  Wr32(context + 144, 0x3B);  // SegFs
  Wr32(context + 148, 0x23);  // SegEs
  Wr32(context + 152, 0x23);  // SegDs
  Wr32(context + kCtxEdi, c.edi);
  Wr32(context + kCtxEsi, c.esi);
  Wr32(context + kCtxEbx, c.ebx);
  Wr32(context + kCtxEdx, c.edx);
  Wr32(context + kCtxEcx, c.ecx);
  Wr32(context + kCtxEax, c.eax);
  Wr32(context + kCtxEbp, c.ebp);
  Wr32(context + kCtxEip, eip);
  Wr32(context + 188, 0x1B);  // SegCs
  Wr32(context + kCtxEFlags, c.eflags);
  Wr32(context + kCtxEsp, esp);
  Wr32(context + 200, 0x23);  // SegSs
}

bool DispatchException(Ctx& c, uint32_t code, uint32_t noncontinuable, uint32_t count, const uint32_t* params,
                       uint32_t address) {
  return DispatchExceptionAt(c, code, noncontinuable, count, params, address, nullptr);
}

bool DispatchExceptionAt(Ctx& c, uint32_t code, uint32_t noncontinuable, uint32_t count, const uint32_t* params,
                         uint32_t address, uint32_t* eip_io) {
  // A thread without guest code has no handlers to call.
  const Thread* t = CurrentThread();
  if (!t) return false;
  // No guard restores esp when an exception leaves: a handler that resumes
  // the guest elsewhere has set the stack pointer of the frame it resumes.
  const uint32_t saved = c.esp, eax = c.eax, eflags = c.eflags;
  c.esp -= kScratch;
  const uint32_t record = c.esp + kRecordAt, context = c.esp + kContextAt;
  std::memset(GPtr(record), 0, kRecordSize);
  const uint32_t n = count < kMaxParams ? count : kMaxParams;
  Wr32(record, code);
  Wr32(record + kRecFlags, noncontinuable ? 1 : 0);
  Wr32(record + kRecAddress, address);
  Wr32(record + kRecCount, n);
  for (uint32_t i = 0; i < n; ++i) Wr32(record + kRecParams + 4 * i, params[i]);
  FillContext(context, c, eip_io ? *eip_io : address, eip_io ? saved : saved + 20);
  if (g_trace)
    TraceF("  exception %08X at %08X (params %u: %08X %08X), walking SEH chain\n", code, address, count,
           n > 0 ? params[0] : 0, n > 1 ? params[1] : 0);

  for (uint32_t r = Rd32(c.fs + kTebExceptionList); !Terminal(r);) {
    if (r < t->stack_low || r >= t->stack_high) FatalF("corrupt SEH chain: record %08X outside the stack", r);
    const uint32_t handler = Rd32(r + 4);
    uint32_t disposition = CallHandler(c, r, record, context);
    if (disposition == 0) {
      if (noncontinuable) FatalF("handler %08X continued a noncontinuable exception %08X", handler, code);
      const uint32_t eip = Rd32(context + kCtxEip);
      if (!eip_io && eip != address) FatalF("handler %08X changed EIP to %08X: not supported", handler, eip);
      c.edi = Rd32(context + kCtxEdi);
      c.esi = Rd32(context + kCtxEsi);
      c.ebx = Rd32(context + kCtxEbx);
      c.edx = Rd32(context + kCtxEdx);
      c.ecx = Rd32(context + kCtxEcx);
      c.ebp = Rd32(context + kCtxEbp);
      if (eip_io) {
        // Every register was the thread's own: the handler's are taken.
        *eip_io = eip;
        c.eax = Rd32(context + kCtxEax);
        c.eflags = Rd32(context + kCtxEFlags);
        c.esp = Rd32(context + kCtxEsp);
        return true;
      }
      // The handlers' calls left their own eax and flags.
      c.eax = eax;
      c.eflags = eflags;
      c.esp = saved;
      return true;
    }
    if (disposition != 1) WarnF("SEH handler %08X returned disposition %u; continuing search\n", handler, disposition);
    r = Rd32(r);
  }
  c.esp = saved;
  return false;
}

bool RaiseAccessViolation(Ctx& c, bool write, uint32_t address) {
  const Thread* t = CurrentThread();
  if (t && c.esp < t->stack_low + 0xC000)
    FatalF("guest stack exhausted delivering an access violation at %08X (esp %08X, stack %08X-%08X)", address,
           c.esp, t->stack_low, t->stack_high);
  const uint32_t saved = c.esp;
  // The handlers run well below the frame of the faulting lifted code.
  c.esp -= 0x8000;
  const uint32_t params[2] = {write ? 1u : 0u, address};
  const bool continued = DispatchException(c, kAccessViolation, 0, 2, params, 0);
  if (continued) CompleteHostPage(c, address);
  c.esp = saved;
  return continued;
}

bool RaiseStackOverflow(Ctx& c, bool write, uint32_t address) {
  Thread* t = CurrentThread();
  const uint32_t saved = c.esp;
  if (!LendStackGuard(t))
    FatalF("guest stack overflow at %08X after an earlier one: no room left for the exception handlers (esp %08X, "
           "stack %08X-%08X)",
           address, saved, t->stack_low, t->stack_high);
  const uint32_t esp = ((saved < address ? saved : address) & ~0xFu) - kOverflowFrameRoom;
  if (esp < t->stack_low + kOverflowHandlerRoom || esp > saved)
    FatalF("guest stack overflow at %08X: too far below the stack for the exception handlers (esp %08X, stack "
           "%08X-%08X)",
           address, saved, t->stack_low, t->stack_high);
  c.esp = esp;
  const uint32_t params[2] = {write ? 1u : 0u, address};
  const bool continued = DispatchException(c, kStackOverflow, 0, 2, params, 0);
  c.esp = saved;
  return continued;
}

void RaiseExecuteViolation(Ctx& c, uint32_t target) {
  const uint32_t params[2] = {8, target};
  if (DispatchException(c, kAccessViolation, 0, 2, params, target))
    FatalF("a handler continued execution at %08X, where nothing is mapped", target);
}

bool EnsureReadable(Ctx& c, uint32_t address, uint32_t length) {
  if (length == 0) return true;
  if (uint64_t(address) + length > 0x100000000ull) return false;
  const uint32_t last = address + (length - 1);
  GuestMemory& mem = g_proc->memory;
  for (uint32_t page = address & ~0xFFFu;; page += 0x1000) {
    if (!mem.IsCommitted(page)) {
      const uint32_t at = page > address ? page : address;
      if (!RaiseAccessViolation(c, false, at) || !mem.IsCommitted(page)) return false;
    }
    if (page == (last & ~0xFFFu)) return true;
  }
}

void CompleteHostPage(Ctx& c, uint32_t fault) {
  GuestMemory& mem = g_proc->memory;
  const uint64_t host_page = mem.host_page_size();
  if (host_page <= 0x1000) return;
  GuestAllocator::Region region;
  if (!g_proc->allocator.Find(fault, &region)) return;
  const uint64_t start = fault & ~(host_page - 1), end = start + host_page;
  const uint64_t lo = start > region.base ? start : region.base;
  const uint64_t hi = end < uint64_t(region.base) + region.size ? end : uint64_t(region.base) + region.size;
  for (uint64_t p = lo; p < hi; p += 0x1000) {
    const uint32_t page = uint32_t(p);
    if (mem.IsCommitted(page)) continue;
    const uint32_t params[2] = {0, page};
    const bool continued = DispatchException(c, kAccessViolation, 0, 2, params, 0);
    if ((!continued || !mem.IsCommitted(page)) && !g_shared_page_warned) {
      g_shared_page_warned = true;
      WarnF("guest page %08X shares a host page with demand-paged %08X but was not paged in; it reads as zeros\n",
            page, fault);
    }
  }
}

}  // namespace talvo::hle
