// Structured exception handling through the emulated-function rig: guest
// registration records on the guest stack whose handlers are host stand-ins
// reading the EXCEPTION_RECORD and CONTEXT at mingw-w64's offsets, real host
// faults in guest memory, RaiseException, RtlUnwind and the fatal ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/core/tests/mingw_table.h"
#include "runtime/kernel32/tests/win32_rig.h"
#include "x87/x87.h"

namespace talvo {
namespace {

uint32_t M(const std::string& name) { return test::LayoutValue(name); }
uint32_t Off(const std::string& type, const std::string& field) { return test::LayoutOffset(type, field); }

uint32_t Rec(uint32_t record, const char* field) { return Rd32(record + Off("EXCEPTION_RECORD", field)); }
uint32_t Cx(uint32_t context, const char* field) { return Rd32(context + Off("CONTEXT", field)); }

// One handler call as the handler saw it.
struct Seen {
  uint32_t record, frame, context, dispatcher;
  uint32_t code, flags;
};

class Win32Seh : public test::Win32Rig {
 protected:
  void SetUp() override {
    head_ = Rd32(C().fs);
    esp_ = C().esp;
  }
  void TearDown() override {
    Wr32(C().fs, head_);
    C().esp = esp_;
  }

  // Links a registration record on the guest stack; returns its address.
  static uint32_t PushFrame(uint32_t handler) {
    Ctx& c = C();
    c.esp -= 8;
    Wr32(c.esp, Rd32(c.fs));
    Wr32(c.esp + 4, handler);
    Wr32(c.fs, c.esp);
    return c.esp;
  }

  // A handler that records its calls and returns what decide says.
  static uint32_t Handler(std::vector<Seen>* seen, std::function<uint32_t(uint32_t, uint32_t)> decide) {
    return GuestFunction(0, [seen, decide](Ctx& c) {
      const uint32_t record = GArg(c, 0), context = GArg(c, 2);
      seen->push_back({record, GArg(c, 1), context, GArg(c, 3), Rd32(record), Rd32(record + 4)});
      return decide(record, context);
    });
  }

  uint32_t head_ = 0, esp_ = 0;
};

TEST_F(Win32Seh, TheHandlerSeesTheRecordAndContextTheHeadersDescribe) {
  EXPECT_EQ(M("size_EXCEPTION_RECORD"), 80u);
  EXPECT_EQ(M("size_CONTEXT"), 716u);
  EXPECT_EQ(M("size_FLOATING_SAVE_AREA"), 112u);
  EXPECT_EQ(M("size_EXCEPTION_REGISTRATION_RECORD"), 8u);
  EXPECT_EQ(Off("EXCEPTION_REGISTRATION_RECORD", "Next"), 0u);
  EXPECT_EQ(Off("EXCEPTION_REGISTRATION_RECORD", "Handler"), 4u);

  Ctx& c = C();
  std::vector<Seen> seen;
  std::vector<uint8_t> float_save;
  uint32_t context_words[6] = {}, context_eax = 0;
  const uint32_t handler = Handler(&seen, [&](uint32_t, uint32_t context) {
    const uint32_t fs = context + Off("CONTEXT", "FloatSave");
    float_save.assign(GPtr(fs), GPtr(fs) + M("size_FLOATING_SAVE_AREA"));
    context_words[0] = Cx(context, "SegCs");
    context_words[1] = Cx(context, "SegDs");
    context_words[2] = Cx(context, "SegEs");
    context_words[3] = Cx(context, "SegFs");
    context_words[4] = Cx(context, "SegSs");
    context_words[5] = Cx(context, "SegGs");
    context_eax = Cx(context, "Eax");
    // Registers a handler sets are the thread's after it continues, but eax.
    Wr32(context + Off("CONTEXT", "Ebx"), 0x7777);
    Wr32(context + Off("CONTEXT", "Eax"), 0x8888);
    return M("k_ExceptionContinueExecution");
  });
  const uint32_t frame = PushFrame(handler);
  c.eax = 0xA0, c.ecx = 0xC0, c.edx = 0xD0, c.ebx = 0xB0, c.esi = 0x51, c.edi = 0xD1, c.ebp = 0xBB;
  x87::SetControlWord(c.fpu, 0x027F);
  x87::LoadF64(c.fpu, 0x3FF8000000000000ull);  // 1.5, which the x87 fronts hold as a double
  ASSERT_NE(c.fpu.dvalid, 0u);
  c.fpu.r[c.fpu.top].se ^= 1;  // stale while held
  const uint32_t args = Alloc(8);
  Wr32(args, 5);
  Wr32(args + 4, 6);
  const uint32_t esp = c.esp;
  const uint32_t eflags = c.eflags;
  EXPECT_EQ(K32("RaiseException", {0xE0000001, 0, 2, args}), 0xA0u);
  EXPECT_EQ(c.ebx, 0x7777u);
  EXPECT_EQ(c.esp, esp);
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  // The scratch area lies 2048 bytes below the call's stack pointer (the
  // return address and four arguments below esp).
  const uint32_t call_esp = esp - 20;
  EXPECT_EQ(s.record, call_esp - 2048 + 16);
  EXPECT_EQ(s.context, call_esp - 2048 + 96);
  EXPECT_EQ(s.frame, frame);
  EXPECT_EQ(s.dispatcher, 0u);
  EXPECT_EQ(Rec(s.record, "ExceptionCode"), 0xE0000001u);
  EXPECT_EQ(Rec(s.record, "ExceptionFlags"), 0u);
  EXPECT_EQ(Rec(s.record, "ExceptionRecord"), 0u);
  EXPECT_EQ(Rec(s.record, "ExceptionAddress"), test::kRigReturn);
  EXPECT_EQ(Rec(s.record, "NumberParameters"), 2u);
  EXPECT_EQ(Rd32(s.record + Off("EXCEPTION_RECORD", "ExceptionInformation")), 5u);
  EXPECT_EQ(Rd32(s.record + Off("EXCEPTION_RECORD", "ExceptionInformation") + 4), 6u);
  EXPECT_EQ(Rd32(s.record + Off("EXCEPTION_RECORD", "ExceptionInformation") + 8), 0u);
  const uint32_t k = s.context;
  EXPECT_EQ(Cx(k, "ContextFlags"), M("k_CONTEXT_ALL"));
  EXPECT_EQ(Cx(k, "Dr0"), 0u);
  EXPECT_EQ(Cx(k, "Dr7"), 0u);
  EXPECT_EQ(Cx(k, "Eip"), test::kRigReturn);
  EXPECT_EQ(Cx(k, "Esp"), esp);  // after the stdcall call has returned
  EXPECT_EQ(context_eax, 0xA0u);
  EXPECT_EQ(Cx(k, "Ecx"), 0xC0u);
  EXPECT_EQ(Cx(k, "Edx"), 0xD0u);
  EXPECT_EQ(Cx(k, "Esi"), 0x51u);
  EXPECT_EQ(Cx(k, "Edi"), 0xD1u);
  EXPECT_EQ(Cx(k, "Ebp"), 0xBBu);
  EXPECT_EQ(Cx(k, "EFlags"), eflags);
  EXPECT_EQ(Rd8(k + Off("CONTEXT", "ExtendedRegisters") + 511), 0u);
  EXPECT_EQ((std::vector<uint32_t>(context_words, context_words + 6)),
            (std::vector<uint32_t>{0x1B, 0x23, 0x23, 0x3B, 0x23, 0}));
  // FloatSave: the FNSAVE image of the thread's unit, which keeps its state.
  ASSERT_EQ(float_save.size(), 112u);
  EXPECT_EQ(float_save[Off("FLOATING_SAVE_AREA", "ControlWord")], 0x7F);
  EXPECT_EQ(float_save[Off("FLOATING_SAVE_AREA", "ControlWord") + 1], 0x02);
  EXPECT_EQ(float_save[Off("FLOATING_SAVE_AREA", "Cr0NpxState")], 0);
  const uint8_t st0[10] = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F};  // 1.5
  const uint8_t* regs = float_save.data() + Off("FLOATING_SAVE_AREA", "RegisterArea");
  EXPECT_EQ(std::vector<uint8_t>(regs, regs + 10), std::vector<uint8_t>(st0, st0 + 10));
  EXPECT_EQ(x87::ControlWord(c.fpu), 0x027F);
}

TEST_F(Win32Seh, ParametersFlagsAndDispositions) {
  Ctx& c = C();
  std::vector<Seen> seen;
  std::vector<uint32_t> params;
  // The inner handler searches on, the outer continues; a disposition
  // other than 0 and 1 is a search with a warning.
  const uint32_t outer = Handler(&seen, [&](uint32_t record, uint32_t) {
    params.assign(GPtr(record + 20), GPtr(record + 20) + 4 * 16);
    return 0u;
  });
  PushFrame(outer);
  PushFrame(Handler(&seen, [](uint32_t, uint32_t) { return 7u; }));
  PushFrame(Handler(&seen, [](uint32_t, uint32_t) { return M("k_ExceptionContinueSearch"); }));
  const uint32_t args = Alloc(80);
  for (uint32_t i = 0; i < 20; ++i) Wr32(args + 4 * i, 100 + i);
  testing::internal::CaptureStderr();
  c.eax = 3;
  EXPECT_EQ(K32("RaiseException", {0xE0000002, 0, 20, args}), 3u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("returned disposition 7; continuing search"), std::string::npos) << err;
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(Rd32(seen[2].record + 16), 15u);
  for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(Rd32(seen[2].record + 20 + 4 * i), 100 + i);
  EXPECT_EQ(Rd32(seen[0].frame), seen[1].frame);
  EXPECT_EQ(Rd32(seen[1].frame), seen[2].frame);
}

// Without an argument array the count is ignored, as on Windows: the record
// has no parameters and nothing is read from address 0.
TEST_F(Win32Seh, NullArgumentsMeanNoParameters) {
  std::vector<Seen> seen;
  uint32_t count = 99;
  PushFrame(Handler(&seen, [&](uint32_t record, uint32_t) {
    count = Rec(record, "NumberParameters");
    return M("k_ExceptionContinueExecution");
  }));
  K32("RaiseException", {0xE0000006, 0, 3, 0});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(count, 0u);
}

// RtlUnwind calls and unlinks every record above its target with an unwind
// record; with no target the whole chain is unwound as an exit unwind.
TEST_F(Win32Seh, RtlUnwindCallsAndUnlinksTheRecordsAboveItsTarget) {
  struct Case {
    bool to_outer;
    bool own_record;
    uint32_t flags;
  } cases[] = {{true, false, 2}, {false, false, 6}, {true, true, 3}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags);
    Ctx& c = C();
    const uint32_t head = Rd32(c.fs);
    std::vector<Seen> seen;
    const uint32_t search = M("k_ExceptionContinueSearch");
    const uint32_t outer = PushFrame(Handler(&seen, [=](uint32_t, uint32_t) { return search; }));
    const uint32_t middle = PushFrame(Handler(&seen, [=](uint32_t, uint32_t) { return search; }));
    const uint32_t inner = PushFrame(Handler(&seen, [=](uint32_t, uint32_t) { return 0u; }));
    uint32_t record = 0;
    if (k.own_record) {
      record = Alloc(80);
      Wr32(record, 0xE0000003);
      Wr32(record + 4, 1);
    }
    if (!k.to_outer) Wr32(outer, 0xFFFFFFFF);  // the chain ends below outer
    EXPECT_EQ(K32("RtlUnwind", {k.to_outer ? outer : 0, test::kRigReturn, record, 5}), 5u);
    const std::vector<uint32_t> frames = k.to_outer ? std::vector<uint32_t>{inner, middle}
                                                    : std::vector<uint32_t>{inner, middle, outer};
    ASSERT_EQ(seen.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(seen[i].frame, frames[i]);
      EXPECT_EQ(seen[i].code, k.own_record ? 0xE0000003u : M("k_STATUS_UNWIND"));
      EXPECT_EQ(seen[i].flags, k.flags);
      if (k.own_record) EXPECT_EQ(seen[i].record, record);
    }
    EXPECT_EQ(Rd32(c.fs), k.to_outer ? outer : 0xFFFFFFFFu);
    Wr32(c.fs, head);
    c.esp = outer + 8;
  }
}

// A write to an uncommitted page faults on the host; a handler commits it
// and continues, and the write is carried out. Host pages larger than guest
// pages (16 KiB on the target) are made whole: the handler is then asked,
// by read violations in order, for each other guest page of the host page.
TEST_F(Win32Seh, AHandlerPagesInAFaultingAccessAndExecutionContinues) {
  const uint32_t host = uint32_t(g_proc->memory.host_page_size()), per_host = host / 0x1000;
  const uint32_t region = K32("VirtualAlloc", {0, 3 * host, 0x2000, 4});  // MEM_RESERVE
  ASSERT_NE(region, 0u);
  std::vector<Seen> seen;
  std::vector<std::vector<uint32_t>> info;  // a call's access, address, record flags and Eip
  bool commit = true;
  PushFrame(Handler(&seen, [&](uint32_t record, uint32_t context) {
    info.push_back({Rd32(record + 20), Rd32(record + 24), Rd32(record + 12), Cx(context, "Eip")});
    if (!commit) return M("k_ExceptionContinueSearch");
    K32("VirtualAlloc", {Rd32(record + 24) & ~0xFFFu, 0x1000, 0x1000, 4});
    return 0u;
  }));
  // The reads that complete the host page of a fault at `at` after the
  // first call.
  const auto completion = [&](uint32_t at) {
    std::vector<std::vector<uint32_t>> calls;
    for (uint32_t page = at & ~(host - 1); page < (at & ~(host - 1)) + host; page += 0x1000)
      if (page != (at & ~0xFFFu)) calls.push_back({0, page, 0, 0});
    return calls;
  };
  const uint32_t writer = GuestFunction(0, [&](Ctx&) {
    *reinterpret_cast<volatile uint32_t*>(GPtr(region + host + 0x10)) = 0x5EED;
    return 0u;
  });
  Ctx& c = C();
  const uint32_t esp = c.esp;
  c.esp -= 4;
  Wr32(c.esp, test::kRigReturn);
  Dispatch(c, writer, test::kRigReturn);
  EXPECT_EQ(c.esp, esp);
  ASSERT_EQ(seen.size(), per_host);
  for (const Seen& s : seen) EXPECT_EQ(s.code, M("k_EXCEPTION_ACCESS_VIOLATION"));
  std::vector<std::vector<uint32_t>> want = {{1, region + host + 0x10, 0, 0}};
  for (const auto& call : completion(region + host + 0x10)) want.push_back(call);
  EXPECT_EQ(info, want);
  EXPECT_EQ(Rd32(region + host + 0x10), 0x5EEDu);

  // Reads the runtime makes on the guest's behalf: each uncommitted page
  // gets a read violation at its first byte in the range.
  seen.clear();
  info.clear();
  EXPECT_TRUE(hle::EnsureReadable(c, region + host - 0x10, 0x20));  // the last page before, and the one paged in
  ASSERT_EQ(seen.size(), per_host);
  want = {{0, region + host - 0x10, 0, 0}};
  for (const auto& call : completion(region + host - 0x10)) want.push_back(call);
  EXPECT_EQ(info, want);
  commit = false;
  info.clear();
  EXPECT_FALSE(hle::EnsureReadable(c, region + 2 * host - 1, 2));  // the next host page stays uncommitted
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0][1], region + 2 * host);
  EXPECT_TRUE(hle::EnsureReadable(c, region + 2 * host, 0));
  EXPECT_FALSE(hle::EnsureReadable(c, 0xFFFFFFF0u, 0x20));
}

// Every state the dispatcher cannot carry out ends the run with a crash
// report (status 3) naming it.
TEST_F(Win32Seh, StatesThatCannotBeCarriedOutEndTheRun) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  const auto raise = [] { K32("RaiseException", {0xE0000004, 0, 0, 0}); };
  const Case cases[] = {
      {"unhandled", [&] {
         PushFrame(GuestFunction(0, [](Ctx&) { return 1u; }));
         raise();
       },
       "unhandled guest exception E0000004 raised from 00401FF0 \\(params 0: 00000000 00000000\\)"},
      {"eip", [&] {
         PushFrame(GuestFunction(0, [](Ctx& c) {
           Wr32(GArg(c, 2) + 184, 0x401234);
           return 0u;
         }));
         raise();
       },
       "handler 0040[0-9A-F]{4} changed EIP to 00401234: not supported"},
      {"noncontinuable", [&] {
         PushFrame(GuestFunction(0, [](Ctx&) { return 0u; }));
         K32("RaiseException", {0xE0000005, 1, 0, 0});
       },
       "handler 0040[0-9A-F]{4} continued a noncontinuable exception E0000005"},
      {"corrupt", [&] {
         const uint32_t r = Alloc(8);
         Wr32(r, 0xFFFFFFFF);
         Wr32(C().fs, r);
         raise();
       },
       "corrupt SEH chain: record [0-9A-F]{8} outside the stack"},
      {"unwind target", [&] { K32("RtlUnwind", {0, 0x401000, 0, 0}); },
       "RtlUnwind to 00401000, not its return address 00401FF0: unsupported"},
      {"filter", [&] {
         const uint32_t r = Alloc(80), info = Alloc(8);
         Wr32(r, 0xC0000094);
         Wr32(r + 12, 0x401500);
         Wr32(info, r);
         K32("UnhandledExceptionFilter", {info});
       },
       "UnhandledExceptionFilter: exception C0000094 at 00401500"},
      {"stack", [&] {
         C().esp = T().stack_low + 0xB000;
         hle::RaiseAccessViolation(C(), true, 0x10);
       },
       "guest stack exhausted delivering an access violation at 00000010"},
      {"execute", [&] {
         PushFrame(GuestFunction(0, [](Ctx&) { return 0u; }));
         hle::RaiseExecuteViolation(C(), 0x20);
       },
       "a handler continued execution at 00000020, where nothing is mapped"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EXIT(k.run(), testing::ExitedWithCode(3), k.message);
  }
}

TEST_F(Win32Seh, AnExecuteViolationNoHandlerTakesReturns) {
  std::vector<Seen> seen;
  std::vector<uint32_t> info;
  PushFrame(Handler(&seen, [&](uint32_t record, uint32_t context) {
    info = {Rd32(record + 16), Rd32(record + 20), Rd32(record + 24), Rd32(record + 12), Cx(context, "Eip")};
    return 1u;
  }));
  hle::RaiseExecuteViolation(C(), 0x30);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, M("k_EXCEPTION_ACCESS_VIOLATION"));
  EXPECT_EQ(info, (std::vector<uint32_t>{2, 8, 0x30, 0x30, 0x30}));
}

}  // namespace
}  // namespace talvo
