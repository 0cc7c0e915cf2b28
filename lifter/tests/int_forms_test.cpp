// Every integer, control, locked and string form of int_forms.h, lifted by the
// real emitters and compiled at build time, against the same bytes run on this
// CPU by the oracle's native runner: random states plus each form's edge
// states, compared on registers, the flags the instruction defines, memory and
// where the run ended.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "lifter/oracle/native_oracle.h"
#include "lifter/tests/int_forms.h"

namespace talvo::oracle {
extern const ::talvo::LiftedFn kIntForms[];
extern const uint32_t kIntFormsCount;
}  // namespace talvo::oracle

namespace talvo::oracle::forms {
namespace {

LiftedFnPtr Lifted(uint32_t address) {
  for (uint32_t i = 0; i < kIntFormsCount; ++i)
    if (kIntForms[i].address == address) return kIntForms[i].fn;
  return nullptr;
}

class IntFormTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runner_ = new NativeRunner(TALVO_NATIVE32_RUNNER);
    for (uint32_t i = 0; i < kIntFormsCount; ++i) RegisterLifted(kIntForms[i].address, kIntForms[i].fn);
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  static NativeRunner* runner_;
};
NativeRunner* IntFormTest::runner_ = nullptr;

uint32_t Rd32(const Case& c, uint32_t a) {
  uint32_t v = 0;
  if (a >= c.mem_addr && a - c.mem_addr + 4 <= c.mem.size()) std::memcpy(&v, &c.mem[a - c.mem_addr], 4);
  return v;
}

// A random starting state shaped by the form's setup.
Case MakeCase(const Form& f, uint32_t address, std::mt19937& rng, const std::array<uint32_t, 4>* fixed) {
  static const uint32_t kSpecial[] = {0,          1,          2,          7,          0x7F,       0x80,
                                      0xFF,       0x7FFF,     0x8000,     0xFFFF,     16,         17,
                                      31,         32,         33,         0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                      0xFFFFFF80, 0x00010000, 0x12345678};
  Case c;
  c.code_addr = address;
  c.code = f.bytes;
  const uint32_t window = (f.setup & kWide) ? 0x10000 : 0x2000;
  c.mem.resize(window);
  for (auto& b : c.mem) b = (f.setup & kTiny) ? rng() & 1 : uint8_t(rng());
  for (int r = 0; r < 8; ++r)
    c.cpu.regs[r] = rng() % 4 == 0 ? kSpecial[rng() % std::size(kSpecial)] : uint32_t(rng());
  c.cpu.eflags = rng() & (CF | PF | AF | ZF | SF | OF | DF);
  uint32_t* regs = c.cpu.regs;
  const uint32_t base = c.mem_addr;
  auto pointer = [&] { return base + ((f.setup & kWide) ? 0x7C00 : 0x400) + rng() % 0x800; };
  for (int r = 0; r < 8; ++r)
    if (f.ptrs >> r & 1) regs[r] = pointer();
  if (f.setup & kSmallEcx) regs[ECX] = rng() % 24;
  if (f.setup & kTiny) {
    static const uint32_t kTinyAcc[] = {0, 1, 0x101, 0x01010101, 0x10001, 0x01000001};
    regs[EAX] = kTinyAcc[rng() % std::size(kTinyAcc)];
  }
  if (f.setup & kOverlap) regs[ESI] = regs[EDI] - 1;
  if (f.setup & kFs) {
    c.flags |= N32_SET_FS;
    c.fs_base = base + 0x200;
    regs[ESI] = 0x60 + rng() % 0x1A0;  // repeats stay inside the segment
    regs[EBX] = rng() % 0x200;
  }
  if (f.setup & kBitOff) regs[ECX] = uint32_t(int32_t(rng() % 0x4000) - 0x2000);
  if (f.setup & kCallee) regs[EBX] = address + f.extra_entry;
  if (fixed) {
    for (int r : {EAX, ECX, EDX, EBX})
      if (!(f.ptrs >> r & 1)) regs[r] = (*fixed)[r == EBX ? 3 : r];
  }
  if ((f.setup & kMatch) && rng() % 2) {
    if (f.ptrs & P(ESI)) {
      regs[EAX] = Rd32(c, regs[ESI]);
      regs[EDX] = Rd32(c, regs[ESI] + 4);
    } else {
      regs[EAX] = regs[ECX];
    }
  }
  if ((f.setup & kDiv) && !fixed && rng() % 4 != 0) {
    const int bits = 8 * f.width;
    const uint32_t mask = f.width == 4 ? 0xFFFFFFFFu : (1u << bits) - 1;
    uint32_t d = ((f.ptrs & P(ESI)) ? Rd32(c, regs[ESI]) : regs[EBX]) & mask;
    uint32_t lo = (f.width == 1 ? regs[EAX] : regs[EAX]) & mask;
    uint32_t hi;
    if (f.setup & kSigned) hi = (lo >> (bits - 1) & 1) ? mask : 0;
    else hi = d ? uint32_t(rng() % d) : 0;
    if (f.width == 1) regs[EAX] = (regs[EAX] & 0xFFFF0000u) | hi << 8 | (lo & 0xFF);
    else if (f.width == 2) regs[EDX] = (regs[EDX] & 0xFFFF0000u) | hi;
    else regs[EDX] = hi;
  }
  regs[ESP] = base + window - 0x400;
  const uint32_t sentinel = kSentinel;
  std::memcpy(&c.mem[regs[ESP] - base], &sentinel, 4);
  return c;
}

// The flags a form defines for this state: shift and rotate counts decide.
CompareMask MaskFor(const Form& f, const Case& c) {
  CompareMask m;
  m.eflags = f.flags | DF;
  if (f.shift == kNoShift) return m;
  const uint32_t count = (f.imm_count >= 0 ? uint32_t(f.imm_count) : c.cpu.regs[ECX]) & 0x1F;
  if (count == 0) return m;
  if (count != 1) m.eflags &= ~OF;
  if (f.shift == kShift) {
    m.eflags &= ~AF;
    if (count >= 8u * f.width) m.eflags &= ~CF;
  } else if (f.shift == kDouble) {
    m.eflags &= ~AF;
    if (f.width == 2 && count > 16) {  // result and flags undefined
      m.eflags = DF;
      m.regs &= ~P(EAX);
    }
  }
  return m;
}

// The instructions of these forms that the processor cannot run where the
// kernel refuses 32-bit programs (the 64-bit runner has no equivalent of them:
// they need the 32-bit stack or 16-bit addressing); qemu-i386 checks those
// forms there. The test fails on one it needs that is not listed, and on one
// listed that no form needs any more.
const std::set<std::string> kQemuChecked = {"push", "pop", "pushad", "popad", "pusha", "popa", "pushfd",
                                            "call", "enter", "jcxz"};

TEST_F(IntFormTest, EveryFormMatchesNativeExecution) {
  ASSERT_TRUE(runner_->ok());
  const std::vector<Form> forms = IntForms();
  std::mt19937 rng(20261214);
  int failures = 0;
  CheckerCounts checkers;
  for (size_t i = 0; i < forms.size() && failures < 20; ++i) {
    const Form& f = forms[i];
    const uint32_t address = FormAddress(i);
    LiftedFnPtr fn = Lifted(address);
    ASSERT_NE(fn, nullptr) << f.text;
    const size_t runs = 40 + f.states.size();
    for (size_t k = 0; k < runs; ++k) {
      const std::array<uint32_t, 4>* fixed = k < f.states.size() ? &f.states[k] : nullptr;
      const Case c = MakeCase(f, address, rng, fixed);
      Outcome native, lifted;
      std::string error;
      ASSERT_TRUE(runner_->Run(c, native, error)) << f.text << ": " << error;
      if (k == 0) checkers.Add(native);
      LiftedStop stop{};
      RunLifted(fn, c, lifted, &stop);
      const std::string diff = Compare(native, lifted, MaskFor(f, c));
      if (!diff.empty()) {
        ADD_FAILURE() << f.text << " from " << Describe(c.cpu) << "\n"
                      << diff << (lifted.stop == 0xFFFFFFFFu ? "lifted code stopped: " + stop.text : "");
        ++failures;
        break;
      }
    }
  }
  // Like the form runners: the processor checks at least 95% of the forms,
  // and qemu exactly the listed instructions.
  std::printf("%s\n", checkers.Summary().c_str());
  if (failures < 20)  // every form ran
    for (const std::string& fault : CheckerFaults(checkers, kQemuChecked, ProcessorRuns32Bit(), "kQemuChecked"))
      ADD_FAILURE() << fault;
}

// What the form tests fail on in who checked their rows (the shared rule of
// this test and the form runners).
TEST(FormCheckers, FaultsOfWhoCheckedTheRows) {
  const std::string kPush = "push: no 32-bit stack form", kJcxz = "jcxz: no 16-bit addressing";
  struct Row {
    const char* what;
    int processor;
    std::map<std::string, int> qemu;
    std::set<std::string> listed;
    bool runs32;
    std::vector<std::string> faults;
  };
  const Row rows[] = {
      {"95% by the processor, qemu as listed", 95, {{kPush, 3}, {kJcxz, 2}}, {"push", "jcxz"}, false, {}},
      {"below 95%", 94, {{kPush, 4}, {kJcxz, 2}}, {"push", "jcxz"}, false,
       {"the processor checked fewer than 95% of the rows (94 of 100)"}},
      {"a listed instruction no row needs", 99, {{kPush, 1}}, {"push", "jcxz"}, false,
       {"qemu jcxz is listed but the processor ran every row (take it out of L)"}},
      {"an instruction qemu checked unlisted", 99, {{kPush, 1}}, {}, false,
       {"new qemu check: the processor cannot run push here (list it as \"qemu push\" in L)"}},
      {"32-bit programs on the processor: the list may name more", 10, {}, {"push"}, true, {}},
      {"32-bit programs on the processor: qemu checks nothing", 10, {{kPush, 1}}, {"push"}, true,
       {"qemu checked 1 rows where the processor runs 32-bit code"}},
  };
  for (const Row& r : rows) {
    CheckerCounts counts;
    counts.processor = r.processor;
    counts.qemu = r.qemu;
    EXPECT_EQ(CheckerFaults(counts, r.listed, r.runs32, "L"), r.faults) << r.what;
  }
  CheckerCounts counts;
  Outcome by_processor, by_qemu;
  by_qemu.checker = Checker::kQemu;
  by_qemu.refused = kPush;
  counts.Add(by_processor);
  counts.Add(by_qemu);
  counts.Add(by_qemu);
  EXPECT_EQ(counts.Summary(), "processor checked 1, qemu checked 2 (push: no 32-bit stack form x2)");
}

// A 16-bit register offset of a bit test is signed: 0xFFFF names bit 7 of the
// byte below the operand, not a bit 8 KiB above it.
TEST_F(IntFormTest, SixteenBitBitOffsetIsSignedOnBothSides) {
  const std::vector<Form> forms = IntForms();
  for (size_t i = 0; i < forms.size(); ++i) {
    if (forms[i].text != "bts [esi], cx") continue;
    std::mt19937 rng(1);
    const std::array<uint32_t, 4> state = {0, 0xFFFF, 0, 0};
    Case c = MakeCase(forms[i], FormAddress(i), rng, &state);
    const uint32_t below = c.cpu.regs[ESI] - 1 - c.mem_addr;
    c.mem[below] = 0x7F;  // bit 7 clear: bts sets it and CF reads 0
    Outcome native, lifted;
    std::string error;
    ASSERT_TRUE(runner_->Run(c, native, error)) << error;
    EXPECT_EQ(native.checker, Checker::kProcessor) << native.refused;
    RunLifted(Lifted(FormAddress(i)), c, lifted);
    EXPECT_EQ(native.mem[below], 0xFF);
    EXPECT_EQ(lifted.mem[below], 0xFF);
    EXPECT_EQ(lifted.cpu.eflags & CF, 0u);
    EXPECT_EQ(Compare(native, lifted, MaskFor(forms[i], c)), "");
    return;
  }
  FAIL() << "form missing";
}

// movs with an fs: source reads through the fs base, as the processor does.
TEST_F(IntFormTest, FsSourceOfAStringInstructionAddsTheFsBase) {
  const std::vector<Form> forms = IntForms();
  for (size_t i = 0; i < forms.size(); ++i) {
    if (forms[i].text != "movsb fs:") continue;
    std::mt19937 rng(2);
    Case c = MakeCase(forms[i], FormAddress(i), rng, nullptr);
    c.cpu.eflags &= ~DF;
    c.mem[c.fs_base + c.cpu.regs[ESI] - c.mem_addr] = 0xA5;
    Outcome native, lifted;
    std::string error;
    ASSERT_TRUE(runner_->Run(c, native, error)) << error;
    EXPECT_EQ(native.checker, Checker::kProcessor) << native.refused;
    RunLifted(Lifted(FormAddress(i)), c, lifted);
    const uint32_t dst = c.cpu.regs[EDI] - c.mem_addr;
    EXPECT_EQ(native.mem[dst], 0xA5);
    EXPECT_EQ(lifted.mem[dst], 0xA5);
    EXPECT_EQ(Compare(native, lifted), "");
    return;
  }
  FAIL() << "form missing";
}

// Locked read-modify-writes from several host threads on one guest word (and
// one that straddles two words) never lose an update.
TEST_F(IntFormTest, LockedUpdatesFromManyThreadsAreNeverLost) {
  const std::vector<Form> forms = IntForms();
  auto find = [&](const std::string& text) {
    for (size_t i = 0; i < forms.size(); ++i)
      if (forms[i].text == text) return Lifted(FormAddress(i));
    return LiftedFnPtr{};
  };
  struct Row {
    const char* text;
    int reg;          // the address register
    uint32_t offset;  // the operand's displacement
    uint32_t add;     // what one run adds
  };
  const Row rows[] = {{"lock inc dword [esi]", ESI, 0, 1},
                      {"lock xadd [esi], ebx", ESI, 0, 3},
                      {"lock add [esi], ebx", ESI, 0, 3},
                      {"lock sub dword [edi+3], -1 (unaligned)", EDI, 3, 1}};
  EnsureArena();
  constexpr int kThreads = 4, kRuns = 50000;
  for (const Row& r : rows) {
    LiftedFnPtr fn = find(r.text);
    ASSERT_NE(fn, nullptr) << r.text;
    const uint32_t word = N32_DATA_BASE + 0x3000 + r.offset;
    std::memset(ArenaBase() + word, 0, 4);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        Ctx c{};
        for (int k = 0; k < kRuns; ++k) {
          c.esi = c.edi = N32_DATA_BASE + 0x3000;
          c.ebx = r.add;
          c.esp = 0;
          fn(c);
        }
      });
    for (auto& t : threads) t.join();
    uint32_t total;
    std::memcpy(&total, ArenaBase() + word, 4);
    EXPECT_EQ(total, uint32_t(kThreads) * kRuns * r.add) << r.text;
  }
}

// The runner's x87 and SSE state travel both ways (for the x87 and SSE form
// tests): fld1 pushes 1.0 onto the loaded stack, addps adds lanes under the
// loaded MXCSR.
TEST_F(IntFormTest, RunnerCarriesX87AndSseState) {
  Case c;
  c.code_addr = FormAddress(4000);
  c.code = ParseHex("D9 E8 0F 58 C1 C3");  // fld1; addps xmm0, xmm1; ret
  c.mem.assign(0x100, 0);
  c.cpu.regs[ESP] = c.mem_addr + 0x80;
  const uint32_t sentinel = kSentinel;
  std::memcpy(&c.mem[0x80], &sentinel, 4);
  c.flags = N32_LOAD_FPU | N32_LOAD_SSE;
  // FNSAVE image of an initialised unit with precision control 53 bits.
  const uint16_t cw = 0x027F, tag = 0xFFFF;
  std::memcpy(c.cpu.fsave + 0, &cw, 2);
  std::memcpy(c.cpu.fsave + 8, &tag, 2);
  c.cpu.mxcsr = 0x1F80;
  const float one = 1.5f, two = 2.25f;
  std::memcpy(c.cpu.xmm[0], &one, 4);
  std::memcpy(c.cpu.xmm[1], &two, 4);
  Outcome out;
  std::string error;
  ASSERT_TRUE(runner_->Run(c, out, error)) << error;
  EXPECT_EQ(out.checker, Checker::kProcessor) << out.refused;
  EXPECT_EQ(out.stop, N32_STOP_TRAP);
  EXPECT_EQ(out.eip, kSentinel);
  uint16_t out_cw, sw, out_tag;
  std::memcpy(&out_cw, out.cpu.fsave + 0, 2);
  std::memcpy(&sw, out.cpu.fsave + 4, 2);
  std::memcpy(&out_tag, out.cpu.fsave + 8, 2);
  EXPECT_EQ(out_cw, cw);
  EXPECT_EQ((sw >> 11) & 7, 7) << "one push from top 0";
  EXPECT_EQ(out_tag, 0x3FFF) << "physical register 7 valid";
  uint64_t sig;
  uint16_t se;
  std::memcpy(&sig, out.cpu.fsave + 28, 8);  // ST(0)
  std::memcpy(&se, out.cpu.fsave + 36, 2);
  EXPECT_EQ(sig, 0x8000000000000000ull);
  EXPECT_EQ(se, 0x3FFF);
  float sum;
  std::memcpy(&sum, out.cpu.xmm[0], 4);
  EXPECT_EQ(sum, 3.75f);
  EXPECT_EQ(out.cpu.mxcsr, 0x1F80u);
}

// The native runners alone, from fixed states: what a 64-bit runner must
// re-encode to keep the 32-bit meaning (addresses wrapping at 4 GiB, absolute
// addresses, the one-byte inc/dec, branches and ret inside the snippet, where
// faults and traps are reported), and a stack form it leaves to the 32-bit
// runner. Through the runner the probe chooses and through the 64-bit one.
TEST_F(IntFormTest, RunnerKeepsThe32BitMeaningOfEachForm) {
  constexpr uint32_t kAtSentinel = 0xFFFFFFFF;
  struct Row {
    const char* text;
    const char* hex;
    uint32_t eax, ecx, esi;
    uint32_t stop, at;  // at: offset from the snippet, or kAtSentinel
    uint32_t want_eax;
    uint32_t esp_step;  // how far esp moved up
    bool stack = false;  // needs the 32-bit stack
  };
  const uint32_t code = FormAddress(4100), d = N32_DATA_BASE;
  const Row rows[] = {
      {"mov eax, [esi+edi], the sum past 4 GiB", "8B 04 3E C3", 0, 0, d + 0x100 + 0x80000000u, N32_STOP_TRAP,
       kAtSentinel, 0xCAFEF00D, 4},
      {"mov eax, [disp32]", "8B 05 00 01 10 00 C3", 0, 0, 0, N32_STOP_TRAP, kAtSentinel, 0xCAFEF00D, 4},
      {"mov eax, [moffs32]", "A1 00 01 10 00 C3", 0, 0, 0, N32_STOP_TRAP, kAtSentinel, 0xCAFEF00D, 4},
      {"inc eax (one byte)", "40 C3", 5, 0, 0, N32_STOP_TRAP, kAtSentinel, 6, 4},
      {"dec eax (one byte)", "48 C3", 5, 0, 0, N32_STOP_TRAP, kAtSentinel, 4, 4},
      {"loop back: eax += ecx", "31 C0 01 C8 E2 FC C3", 0, 3, 0, N32_STOP_TRAP, kAtSentinel, 6, 4},
      {"jecxz taken, to ret 4", "E3 01 C3 C2 04 00", 1, 0, 0, N32_STOP_TRAP, kAtSentinel, 1, 8},
      {"ret 8", "C2 08 00", 1, 0, 0, N32_STOP_TRAP, kAtSentinel, 1, 12},
      {"jmp [esi]", "FF 26", 0, 0, d + 0x200, N32_STOP_TRAP, 0x20, 0, 0},
      {"jmp eax", "FF E0", code + 0x30, 0, 0, N32_STOP_TRAP, 0x30, code + 0x30, 0},
      {"jmp short out of the snippet", "EB 10", 1, 0, 0, N32_STOP_TRAP, 0x12, 1, 0},
      {"falling off the end", "90", 1, 0, 0, N32_STOP_TRAP, 1, 1, 0},
      {"int3 inside", "90 CC C3", 1, 0, 0, N32_STOP_TRAP, 1, 1, 0},
      {"divide by zero faults at the div", "31 C9 F7 F1 C3", 7, 5, 0, SIGFPE, 2, 7, 0},
      {"push eax; pop ecx", "50 59 89 C8 C3", 0x1234, 0, 0, N32_STOP_TRAP, kAtSentinel, 0x1234, 4, true},
  };
  for (const bool always64 : {false, true}) {
    NativeRunner runner(TALVO_NATIVE32_RUNNER, always64);
    ASSERT_TRUE(runner.ok());
    const bool runs64 = always64 || !ProcessorRuns32Bit();
    for (const Row& r : rows) {
      Case c;
      c.code_addr = code;
      c.code = ParseHex(r.hex);
      c.mem.assign(0x1000, 0);
      const uint32_t word = 0xCAFEF00D, target = code + 0x20, sentinel = kSentinel;
      std::memcpy(&c.mem[0x100], &word, 4);
      std::memcpy(&c.mem[0x200], &target, 4);
      std::memcpy(&c.mem[0x800], &sentinel, 4);
      c.cpu.regs[EAX] = r.eax, c.cpu.regs[ECX] = r.ecx, c.cpu.regs[ESI] = r.esi;
      c.cpu.regs[EDI] = 0x80000000u;
      c.cpu.regs[ESP] = d + 0x800;
      Outcome out;
      std::string error;
      ASSERT_TRUE(runner.Run(c, out, error)) << error;
      EXPECT_EQ(out.checker, r.stack && runs64 ? Checker::kQemu : Checker::kProcessor)
          << r.text << " " << out.refused;
      EXPECT_EQ(out.stop, r.stop) << r.text;
      EXPECT_EQ(out.eip, r.at == kAtSentinel ? kSentinel : code + r.at) << r.text;
      EXPECT_EQ(out.cpu.regs[EAX], r.want_eax) << r.text;
      EXPECT_EQ(out.cpu.regs[ESP], d + 0x800 + r.esp_step) << r.text;
    }
  }
}

// The probe that chooses the processor's runner agrees with the kernel: 32-bit
// programs handed to qemu-i386 (the install script registers it where the
// kernel refuses them) mean no compatibility mode; 32-bit programs the
// kernel runs itself mean a 64-bit process can switch to 32-bit code too.
TEST(NativeOracle, CompatibilityProbeAgreesWithTheKernel) {
  EXPECT_EQ(CompatibilityModeRuns(), !Native32Emulated());
}

TEST_F(IntFormTest, RefusedFormsEndInUnimplementedAtTheirSite) {
  const std::vector<Form> refused = RefusedForms();
  const size_t first = IntForms().size();
  for (size_t j = 0; j < refused.size(); ++j) {
    const uint32_t address = FormAddress(first + j);
    std::mt19937 rng(3);
    Form f = refused[j];
    f.ptrs = P(ESI) | P(EDI);
    const Case c = MakeCase(f, address, rng, nullptr);
    Outcome lifted;
    LiftedStop stop{};
    stop.kind = LiftedStop::kTrap;
    RunLifted(Lifted(address), c, lifted, &stop);
    EXPECT_EQ(stop.kind, LiftedStop::kUnimplemented) << f.text;
    EXPECT_EQ(stop.site, address) << f.text;
    // Nothing of the instruction happened.
    EXPECT_EQ(std::memcmp(lifted.cpu.regs, c.cpu.regs, sizeof c.cpu.regs), 0) << f.text;
    EXPECT_TRUE(lifted.mem == c.mem) << f.text;
  }
}

// A direct branch at a resume site throws the absolute target, not the
// encoded displacement; an indirect one throws the register's value.
TEST_F(IntFormTest, ResumeSitesThrowTheAbsoluteTarget) {
  const std::vector<Form> resume = ResumeForms();
  const size_t first = IntForms().size() + RefusedForms().size();
  const uint32_t expected[] = {0x10, 0x20, 0};
  for (size_t j = 0; j < resume.size(); ++j) {
    const uint32_t address = FormAddress(first + j);
    EnsureArena();
    Ctx c{};
    c.esp = N32_DATA_BASE + 0x1000;
    c.ebp = 0x1234;
    c.ebx = 0x00405678;
    try {
      Lifted(address)(c);
      ADD_FAILURE() << resume[j].text << ": returned";
    } catch (const GuestResume& r) {
      EXPECT_EQ(r.target, expected[j] ? address + expected[j] : c.ebx) << resume[j].text;
      EXPECT_EQ(r.ebp, 0x1234u);
      EXPECT_EQ(r.site, address);
      EXPECT_EQ(c.esp, N32_DATA_BASE + 0x1000u) << "nothing is pushed";
    }
  }
}

}  // namespace
}  // namespace talvo::oracle::forms
