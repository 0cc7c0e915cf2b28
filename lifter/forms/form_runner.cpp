// Runs every row of one form-test table (x87, integer, SSE or MMX; FORM_KIND
// 1, 2, 3 or 4) on this CPU through the instruction oracle's native runner
// and through its lifted function with libtalvo_x87, from the same random
// states, and compares general registers, flags, memory, the x87 stack, tag,
// status and control words, the XMM registers and MXCSR. x87 rows run lifted
// three times: x87 runs off, runs on, and runs on with the double path.
//
//   lift_<kind>_forms RUNNER SKIPS [TRIALS]
//
// Ends with "N passed, N failed, N skipped"; a row whose lifted text is an
// unimplemented site is skipped and listed. SKIPS is the file of the
// instructions expected to be unimplemented (one name a line, as the site
// names it; "#" starts a comment): a row skipped for an instruction it does
// not list, and a listed instruction that no row is skipped for any more,
// fail the run like a wrong result, so that the list stays exact. Lines
// "qemu NAME" in it name the instructions that the processor cannot run where
// the kernel refuses 32-bit programs (the oracle's 64-bit runner has no
// equivalent for them), whose rows qemu-i386 checks there instead; the run
// prints how many rows each checked and why, and fails on a row qemu checked
// for an unlisted instruction, on a listed one no row needed any more, and
// when the processor checked fewer than 95% of the rows. Exit status 1 when
// any failed.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "c1_compare.h"
#include "lifter/oracle/native_oracle.h"
#include "runtime/lifted.h"
#include "x87/run.h"
#include "x87/x87.h"

#if FORM_KIND == 1
#include "lift_x87_forms.h"
#define ROWS kX87Forms
#define ROW_COUNT kX87FormCount
#elif FORM_KIND == 2 || FORM_KIND == 4
#include "lift_int_forms.h"
#define ROWS kIntForms
#define ROW_COUNT kIntFormCount
#else
#include "lift_sse_forms.h"
#define ROWS kSseForms
#define ROW_COUNT kSseFormCount
#endif

namespace {

using talvo::Ctx;
using talvo::x87::F80;
using talvo::x87::State;
using namespace talvo::oracle;

// One small data range holds the operand, the string buffers and the stack.
constexpr uint32_t kMemAddr = N32_DATA_BASE + 0xFE000;
constexpr uint32_t kMemLen = 0x2000;
constexpr uint32_t kData = kMemAddr + 0x800;    // the memory operand
[[maybe_unused]] constexpr uint32_t kStrSrc = kMemAddr + 0x1000;  // esi of string forms
[[maybe_unused]] constexpr uint32_t kStrDst = kMemAddr + 0x1400;  // edi of string forms
[[maybe_unused]] constexpr int kMaxRedraws = 200;  // states drawn again for one row
constexpr uint32_t kStack = kMemAddr + 0x1F00;   // esp; [esp] is the sentinel

bool StartsWith(const char* s, const char* p) { return std::strncmp(s, p, std::strlen(p)) == 0; }

// The names of an expected-skip file, and of its "qemu NAME" lines; false
// when it cannot be read.
bool ReadSkips(const char* path, std::set<std::string>& out, std::set<std::string>& qemu) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    line.erase(0, start);
    if (StartsWith(line.c_str(), "qemu "))
      qemu.insert(line.substr(line.find_first_not_of(' ', 5)));
    else
      out.insert(line);
  }
  return true;
}

#if FORM_KIND == 1 || FORM_KIND == 4
// --- the x87 state as the FNSAVE image of the native side ---

uint16_t Get16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

F80 Reg(const uint8_t* img, int st) {
  F80 f;
  std::memcpy(&f.sig, img + 28 + 10 * st, 8);
  std::memcpy(&f.se, img + 36 + 10 * st, 2);
  return f;
}

void ToImage(const State& s, uint8_t img[108]) {
  std::memset(img, 0, 108);
  Put16(img, uint16_t(s.cw | 0x40));
  Put16(img + 4, uint16_t((s.sw & 0xC7FF) | (s.top & 7) << 11));
  uint16_t tag = 0;
  for (int i = 0; i < 8; ++i) {
    const F80 r = s.r[i];
    const int t = (s.empty >> i & 1) ? 3 : talvo::x87::IsZero(r) ? 1 : talvo::x87::IsNormal(r) ? 0 : 2;
    tag |= uint16_t(t << 2 * i);
  }
  Put16(img + 8, tag);
  for (int st = 0; st < 8; ++st) {
    const F80 r = s.r[(s.top + st) & 7];
    std::memcpy(img + 28 + 10 * st, &r.sig, 8);
    std::memcpy(img + 36 + 10 * st, &r.se, 2);
  }
}

// The compared x87 facts: control and status words, which registers are
// empty, and the value of every full one (physical order). Left out: the
// image's instruction and operand pointers, their selectors and the opcode,
// which depend on the mode the processor ran the snippet in.
struct FpuView {
  uint16_t cw, sw;
  uint8_t empty;
  F80 r[8];
};

FpuView FromImage(const uint8_t* img) {
  FpuView v{};
  v.cw = Get16(img) & 0x1F3F;
  v.sw = Get16(img + 4) & 0x7FFF;
  const int top = v.sw >> 11 & 7;
  const uint16_t tag = Get16(img + 8);
  for (int i = 0; i < 8; ++i) {
    if ((tag >> 2 * i & 3) == 3) v.empty |= uint8_t(1 << i);
    v.r[(top + i) & 7] = Reg(img, i);
  }
  return v;
}

FpuView FromState(const State& s) {
  FpuView v{};
  v.cw = talvo::x87::ControlWord(s) & 0x1F3F;
  v.sw = talvo::x87::StatusWord(s) & 0x7FFF;
  v.empty = s.empty;
  for (int i = 0; i < 8; ++i) v.r[i] = s.r[i];
  return v;
}

// Transcendental results may differ from the processor's in the last place
// and in C1 (the library rounds the exact value; processors differ).
[[maybe_unused]] bool Transcendental(const char* text) {
  for (const char* p : {"fsin", "fcos", "fptan", "fpatan", "f2xm1", "fyl2x"})
    if (std::strstr(text, p)) return true;
  return false;
}

// C1 after fcomi/fucomi: c1_compare.h says how rows are compared where the
// processor does not leave it as the library does.
using talvo::forms::C1Rule;
using talvo::forms::ComparesIntoEFlags;
using talvo::forms::StoresStatusAfterEFlagsCompare;

#if FORM_KIND == 1
// Byte offsets of the fcomi/fucomi instructions of a sequence row, whose
// instructions are single-form rows, one a "; " piece of its text; false
// when the row cannot be taken apart so.
bool EFlagsCompareOffsets(const X87Form& seq, std::vector<size_t>& at) {
  size_t offset = 0;
  for (const char* p = seq.text; *p;) {
    const char* end = std::strstr(p, "; ");
    const size_t len = end ? size_t(end - p) : std::strlen(p);
    const X87Form* form = nullptr;
    for (int i = 0; i < kX87FormCount && !form; ++i) {
      const X87Form& f = kX87Forms[i];
      if (f.address && std::strlen(f.text) == len && std::strncmp(f.text, p, len) == 0 &&
          offset + f.size <= seq.size && std::memcmp(f.bytes, seq.bytes + offset, f.size) == 0)
        form = &f;
    }
    if (!form) return false;
    if (ComparesIntoEFlags(form->text)) at.push_back(offset);
    offset += form->size;
    p = end ? end + 2 : p + len;
  }
  return offset == seq.size;
}

// Whether the processor has C1 clear before each of those instructions when
// it runs the case: the case's code cut before each, run alone. False with
// `error` set when the runner fails.
bool C1ClearBefore(NativeRunner& native, const Case& c, const std::vector<size_t>& at, bool& clear,
                   std::string& error) {
  clear = true;
  for (size_t offset : at) {
    Case head = c;
    head.code.assign(c.code.begin(), c.code.begin() + std::ptrdiff_t(offset));
    head.code.push_back(0xC3);
    Outcome out;
    if (!native.Run(head, out, error)) return false;
    if (Get16(out.cpu.fsave + 4) & 0x0200) {
      clear = false;
      return true;
    }
  }
  return true;
}

// Whether the processor that checks the rows leaves C1 at fcomi, fucomi,
// fcomip and fucomip as the library does (c1_compare.h), each run once after
// an instruction that sets C1; says what it found. False with `error` set
// when the runner fails or the probe cannot tell.
bool ProbeLeavesC1(NativeRunner& native, bool& leaves, std::string& error) {
  auto status_after = [&](const uint8_t* insn, size_t len, uint16_t& sw) {
    Case c;
    c.code_addr = 0x00401000;
    c.mem_addr = kMemAddr;
    c.mem.assign(kMemLen, 0);
    const uint32_t ret = kSentinel;
    std::memcpy(c.mem.data() + (kStack - kMemAddr), &ret, 4);
    std::memcpy(c.mem.data() + (kData - kMemAddr), &talvo::forms::kC1ProbeDivisor, 8);
    c.cpu.regs[0] = kData;
    c.cpu.regs[4] = kStack;
    State s{};
    talvo::x87::Init(s);
    talvo::x87::SetControlWord(s, 0x037F);
    ToImage(s, c.cpu.fsave);
    c.flags |= N32_LOAD_FPU;
    c.code.assign(std::begin(talvo::forms::kC1ProbeSetup), std::end(talvo::forms::kC1ProbeSetup));
    c.code.insert(c.code.end(), insn, insn + len);
    c.code.push_back(0xC3);
    Outcome out;
    if (!native.Run(c, out, error)) return false;
    sw = Get16(out.cpu.fsave + 4);
    return true;
  };
  uint16_t setup;
  if (!status_after(nullptr, 0, setup)) return false;
  std::string left, cleared;
  for (const auto& insn : talvo::forms::kC1ProbeInsns) {
    uint16_t sw;
    if (!status_after(insn.bytes, sizeof insn.bytes, sw)) return false;
    switch (talvo::forms::ReadC1Probe(setup, sw)) {
      case talvo::forms::C1Probe::kLeaves: left += std::string(" ") + insn.name; break;
      case talvo::forms::C1Probe::kClears: cleared += std::string(" ") + insn.name; break;
      case talvo::forms::C1Probe::kNotSetBefore:
        char b[120];
        std::snprintf(b, sizeof b, "C1 probe: fld1; fld1; fdiv qword [3.0] left C1 clear (status %04X)", setup);
        error = b;
        return false;
    }
  }
  leaves = cleared.empty();
  std::printf("C1 probe: after fld1; fld1; fdiv qword [3.0] (status %04X) the processor leaves C1 at:%s; clears it "
              "at:%s. %s\n",
              setup, left.empty() ? " none" : left.c_str(), cleared.empty() ? " none" : cleared.c_str(),
              leaves ? "As the library: status words compared exactly"
                     : "Not as the library: C1 after them not compared, rows that store the status word after them "
                       "compared from states with C1 clear before them");
  return true;
}
#endif

std::string CompareFpu(const FpuView& n, const FpuView& l, bool loose, C1Rule c1) {
  std::string d;
  char line[200];
  if (n.cw != l.cw) { std::snprintf(line, sizeof line, "x87 cw: native %04X, lifted %04X\n", n.cw, l.cw); d += line; }
  if (!talvo::forms::StatusWordsAgree(n.sw, l.sw, loose, c1)) {
    std::snprintf(line, sizeof line, "x87 sw: native %04X, lifted %04X\n", n.sw, l.sw);
    d += line;
  }
  if (n.empty != l.empty) {
    std::snprintf(line, sizeof line, "x87 empty: native %02X, lifted %02X\n", n.empty, l.empty);
    d += line;
  }
  for (int i = 0; i < 8; ++i) {
    if ((n.empty | l.empty) >> i & 1) continue;
    const F80 a = n.r[i], b = l.r[i];
    if (a.se == b.se && a.sig == b.sig) continue;
    if (loose && a.se == b.se && (a.sig - b.sig + 1) <= 2) continue;
    std::snprintf(line, sizeof line, "x87 r%d: native %04X:%016llX, lifted %04X:%016llX\n", i, a.se,
                  (unsigned long long)a.sig, b.se, (unsigned long long)b.sig);
    d += line;
  }
  return d;
}

#endif

// RCPSS: the processor's estimate has a relative error below 1.5 * 2^-12;
// the library rounds the exact reciprocal.
bool RcpClose(uint32_t a, uint32_t b) {
  if (a == b) return true;
  float fa, fb;
  std::memcpy(&fa, &a, 4);
  std::memcpy(&fb, &b, 4);
  if (!std::isfinite(fa) || !std::isfinite(fb) || fa == 0 || fb == 0) return false;
  return std::fabs(fa - fb) <= std::fabs(fa) * 0x1.8p-12f;
}

[[maybe_unused]] std::string CompareSse(const Cpu& n, const Cpu& l, const char* text) {
  std::string d;
  char line[200];
  if (n.mxcsr != l.mxcsr) {
    std::snprintf(line, sizeof line, "mxcsr: native %08X, lifted %08X\n", n.mxcsr, l.mxcsr);
    d += line;
  }
  const bool rcp = StartsWith(text, "rcpss");
  for (int i = 0; i < 8; ++i) {
    if (std::memcmp(n.xmm[i], l.xmm[i], 16) == 0) continue;
    if (rcp) {
      uint32_t a, b;
      std::memcpy(&a, n.xmm[i], 4);
      std::memcpy(&b, l.xmm[i], 4);
      if (RcpClose(a, b) && std::memcmp(n.xmm[i] + 4, l.xmm[i] + 4, 12) == 0) continue;
    }
    std::string hn, hl;
    for (int k = 15; k >= 0; --k) {
      char b[4];
      std::snprintf(b, sizeof b, "%02X", n.xmm[i][k]);
      hn += b;
      std::snprintf(b, sizeof b, "%02X", l.xmm[i][k]);
      hl += b;
    }
    d += "xmm" + std::to_string(i) + ": native " + hn + ", lifted " + hl + "\n";
  }
  return d;
}

// --- random states ---

struct Gen {
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}
  uint64_t U() { return rng(); }
  uint32_t Below(uint32_t n) { return uint32_t(rng() % n); }

  // A double of varied magnitude, or a special value.
  uint64_t DoubleBits() {
    static const uint64_t kSpecial[] = {0, 0x8000000000000000ull, 0x3FF0000000000000ull, 0xBFF0000000000000ull,
                                        0x7FF0000000000000ull, 0xFFF0000000000000ull, 0x7FF8000000000000ull,
                                        0x7FF4000000000001ull, 0x0000000000000001ull, 0x000FFFFFFFFFFFFFull,
                                        0x4340000000000000ull, 0x3FE0000000000000ull};
    const uint32_t k = Below(16);
    if (k < 3) return kSpecial[Below(sizeof kSpecial / 8)];
    const int e = k < 12 ? 1023 + int(Below(64)) - 32 : int(Below(2047));
    return (U() & 0x800FFFFFFFFFFFFFull) | uint64_t(e) << 52;
  }

  uint32_t FloatBits() {
    static const uint32_t kSpecial[] = {0, 0x80000000u, 0x3F800000u, 0x7F800000u, 0xFF800000u, 0x7FC00000u,
                                        0x7FA00001u, 0x00000001u, 0x007FFFFFu, 0x3F000000u, 0x4B000000u};
    const uint32_t k = Below(16);
    if (k < 3) return kSpecial[Below(sizeof kSpecial / 4)];
    const int e = k < 12 ? 127 + int(Below(32)) - 16 : int(Below(255));
    return (uint32_t(U()) & 0x807FFFFFu) | uint32_t(e) << 23;
  }

  F80 Ext() {
    const uint32_t k = Below(10);
    if (k < 5) {  // a double, exactly
      const uint64_t d = DoubleBits();
      const uint16_t sign = uint16_t(d >> 63 << 15);
      const int e = int(d >> 52 & 0x7FF);
      const uint64_t m = d & 0xFFFFFFFFFFFFFull;
      if (e == 0 && m == 0) return F80{0, sign};
      if (e == 0x7FF) return F80{talvo::x87::kJ | m << 11, uint16_t(sign | 0x7FFF)};
      if (e == 0) {  // a double denormal is a normal extended value
        const int lz = __builtin_clzll(m);
        return F80{m << lz, uint16_t(sign | (16383 - 1022 - (lz - 11)))};
      }
      return F80{talvo::x87::kJ | m << 11, uint16_t(sign | (e - 1023 + 16383))};
    }
    if (k < 8)  // a full 64-bit significand of moderate magnitude
      return F80{talvo::x87::kJ | U(), uint16_t((U() & 0x8000) | (16383 + int(Below(80)) - 40))};
    if (k < 9) return F80{talvo::x87::kJ, uint16_t((U() & 0x8000) | 16383)};  // +-1
    return F80{talvo::x87::kJ | (U() >> 20 << 20), uint16_t((U() & 0x8000) | (16383 + 10 + Below(20)))};  // integers
  }
};

void Fill(Gen& g, Case& c) {
  c.mem.resize(kMemLen);
  for (auto& b : c.mem) b = uint8_t(g.U());
  const uint32_t ret = kSentinel;
  std::memcpy(c.mem.data() + (kStack - kMemAddr), &ret, 4);
  for (uint32_t& r : c.cpu.regs) r = uint32_t(g.U());
  c.cpu.regs[4] = kStack;
  c.cpu.eflags = uint32_t(g.U()) & N32_EFLAGS_SETTABLE;
}

#if FORM_KIND == 1
State RandomFpu(Gen& g) {
  State s{};
  talvo::x87::Init(s);
  static const uint16_t kCw[] = {0x027F, 0x027F, 0x037F, 0x007F, 0x067F, 0x0A7F, 0x0E7F, 0x077F, 0x0B7F};
  talvo::x87::SetControlWord(s, kCw[g.Below(9)]);
  s.top = uint8_t(g.Below(8));
  const int depth = int(g.Below(9));
  s.empty = 0xFF;
  for (int i = 0; i < depth; ++i) {
    const int p = (s.top + i) & 7;
    s.r[p] = g.Ext();
    s.empty &= uint8_t(~(1 << p));
  }
  return s;
}

// The memory operand at [eax], by the operand's size and the form.
void PutOperand(Gen& g, const char* text, int size, uint8_t* p) {
  if (size == 2) {
    const uint16_t v = StartsWith(text, "fldcw") ? uint16_t(0x007F | (g.Below(16) << 8)) : uint16_t(g.U());
    std::memcpy(p, &v, 2);
  } else if (size == 4) {
    const uint32_t v = g.Below(2) ? g.FloatBits() : uint32_t(int32_t(g.U()) >> g.Below(31));
    std::memcpy(p, &v, 4);
  } else if (size == 8) {
    const uint64_t v = g.Below(2) ? g.DoubleBits() : uint64_t(int64_t(g.U()) >> g.Below(63));
    std::memcpy(p, &v, 8);
  } else if (size == 10) {
    if (StartsWith(text, "fbld")) {  // packed BCD: 18 digits and a sign byte
      for (int i = 0; i < 9; ++i) p[i] = uint8_t(g.Below(10) << 4 | g.Below(10));
      p[9] = g.Below(2) ? 0x80 : 0;
    } else {
      const F80 f = g.Ext();
      std::memcpy(p, &f.sig, 8);
      std::memcpy(p + 8, &f.se, 2);
    }
  }
}
#endif

#if FORM_KIND == 4
// MMX registers are the x87 registers: any contents, any top, any tags.
State RandomMmx(Gen& g) {
  State s{};
  talvo::x87::Init(s);
  talvo::x87::SetControlWord(s, 0x037F);
  s.top = uint8_t(g.Below(8));
  s.empty = uint8_t(g.U());
  for (auto& r : s.r) {
    r.sig = g.U();
    r.se = g.Below(2) ? 0xFFFF : uint16_t(g.U());
  }
  return s;
}
#endif

// The lifted side, with the x87 state in and out (the oracle's own runner
// leaves the x87 state out).
void RunLiftedFull(void (*fn)(Ctx&), const Case& cs, const State* fpu, Outcome& out, State& fpu_out,
                   std::string& unimplemented) {
  EnsureArena();
  uint8_t* B = talvo::g_guest_base;
  std::memcpy(B + cs.mem_addr, cs.mem.data(), cs.mem.size());
  Ctx c = CtxFor(cs);
  if (fpu) {
    c.fpu = *fpu;
  } else {
    talvo::x87::Init(c.fpu);
    talvo::x87::SetControlWord(c.fpu, 0x037F);  // the runner's own state: Linux starts at 0x037F
  }
  LiftedStop stop{};  // kind kTrap unless a stop is caught
  CallAndRecord(fn, c, out, &stop);
  if (stop.kind == LiftedStop::kUnimplemented) unimplemented = stop.text;
  out.mem.assign(B + cs.mem_addr, B + cs.mem_addr + cs.mem.size());
  fpu_out = c.fpu;
  talvo::x87::Sync(fpu_out);  // read below register by register
}

std::string Hex(const uint8_t* b, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
    s += buf;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s native32_runner expected_skips [trials]\n", argv[0]);
    return 2;
  }
  std::set<std::string> expected_skips, expected_qemu;
  if (!ReadSkips(argv[2], expected_skips, expected_qemu)) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  const int trials = argc > 3 ? std::atoi(argv[3]) : 6;
  NativeRunner native(argv[1]);
  if (!native.ok()) {
    std::fprintf(stderr, "cannot start %s\n", argv[1]);
    return 2;
  }
  int passed = 0, failed = 0, skipped = 0, shown = 0;
  std::map<std::string, int> unimplemented;
  CheckerCounts checkers;
#if FORM_KIND == 1
  bool leaves_c1 = true;
  if (std::string error; !ProbeLeavesC1(native, leaves_c1, error)) {
    std::fprintf(stderr, "native runner: %s\n", error.c_str());
    return 2;
  }
#ifdef FORM_RUNNER_AS_IF_C1_CLEARED
  // The runner's own check: the comparison for a processor that clears C1
  // there, taken on one that may not (it is looser, so the rows still pass).
  leaves_c1 = false;
  std::printf("compared as though the processor cleared C1 at them\n");
#endif
  int c1_rows = 0, c1_redrawn = 0, c1_compared = 0;
  // Counted from the table itself, not from the rows the loop reaches.
  int c1_table_rows = 0;
  for (int row = 0; row < ROW_COUNT; ++row) c1_table_rows += StoresStatusAfterEFlagsCompare(ROWS[row].text);
#endif
  uint32_t snippet = 0x00401000;  // the generator's places: forms, then sequences
  for (int row = 0; row < ROW_COUNT; ++row) {
    const auto& f = ROWS[row];
    const uint32_t code_addr = snippet;
#if FORM_KIND == 1
    snippet += f.address == 0 ? 128 : 16;
#else
    snippet += 32;
#endif
#if FORM_KIND == 1
    const int runs = f.address == 0 ? (trials + 2) / 3 : trials;  // sequences: fewer states each
    const bool loose = Transcendental(f.text);
    const C1Rule c1_rule = talvo::forms::C1RuleFor(leaves_c1, f.text);
    const bool c1_by_state = c1_rule == C1Rule::kByState;
    const bool c1_free = c1_rule == C1Rule::kFree;
    std::vector<size_t> eflags_compares;
    if (c1_by_state && !EFlagsCompareOffsets(f, eflags_compares)) {
      std::fprintf(stderr, "cannot take apart the sequence %s\n", f.text);
      return 2;
    }
    int compared = 0, redraws = 0;
    c1_rows += c1_by_state;
#ifdef FORM_RUNNER_SKIP_C1_ROWS
    // The runner's own check: these rows skipped whole, as once they were.
    if (StoresStatusAfterEFlagsCompare(f.text)) {
      ++skipped;
      continue;
    }
#endif
#ifdef FORM_RUNNER_PASS_C1_ROWS
    // The runner's own check: these rows counted as passed, never run.
    if (StoresStatusAfterEFlagsCompare(f.text)) {
      ++passed;
      continue;
    }
#endif
#else
    const int runs = trials;
#endif
    std::string diff, unimpl;
    Outcome checker;  // the first native outcome: who checked the row
    Gen g(0x5EED0000u + uint64_t(row) * 7919u);
    for (int t = 0; t < runs && diff.empty() && unimpl.empty(); ++t) {
      Case c;
      c.code_addr = code_addr;  // natively at the address it was lifted at
      c.mem_addr = kMemAddr;
      Fill(g, c);
      CompareMask mask;
      const State* fpu = nullptr;
#if FORM_KIND == 1 || FORM_KIND == 4
      State fpu_in{};
#endif
#if FORM_KIND == 1
      c.cpu.regs[0] = kData;
      PutOperand(g, f.text, f.mem_size, c.mem.data() + (kData - kMemAddr));
      fpu_in = RandomFpu(g);
      fpu = &fpu_in;
      ToImage(fpu_in, c.cpu.fsave);
      c.flags |= N32_LOAD_FPU;
#elif FORM_KIND == 4
      if (f.scratch >= 0) c.cpu.regs[f.scratch] = kData + g.Below(16);
      fpu_in = RandomMmx(g);
      fpu = &fpu_in;
      ToImage(fpu_in, c.cpu.fsave);
      c.flags |= N32_LOAD_FPU;
#else
      if (f.scratch >= 0) c.cpu.regs[f.scratch] = kData + (FORM_KIND == 2 ? g.Below(16) : 0);
      if (FORM_KIND == 2 && (std::strstr(f.text, "movs") || std::strstr(f.text, "stos") ||
                             std::strstr(f.text, "lods") || std::strstr(f.text, "scas") ||
                             std::strstr(f.text, "cmps"))) {
        c.cpu.regs[1] = g.Below(16);
        c.cpu.regs[6] = kStrSrc;
        c.cpu.regs[7] = kStrDst;
      }
      if (FORM_KIND == 2 && StartsWith(f.text, "bt") && f.scratch >= 0) {
        for (int r = 0; r < 8; ++r)  // a register bit offset stays near the operand
          if (r != 4 && r != f.scratch) c.cpu.regs[r] = g.Below(512) - 256;
      }
      mask.eflags &= ~f.flags;
      if (FORM_KIND == 3) {
        c.flags |= N32_LOAD_SSE;
        c.cpu.mxcsr = 0x1F80 | g.Below(4) << 13;
        for (auto& x : c.cpu.xmm) {
          const bool dbl = g.Below(2);
          for (int k = 0; k < (dbl ? 2 : 4); ++k) {
            if (dbl) {
              const uint64_t v = g.DoubleBits();
              std::memcpy(x + 8 * k, &v, 8);
            } else {
              const uint32_t v = g.FloatBits();
              std::memcpy(x + 4 * k, &v, 4);
            }
          }
        }
        for (int k = 0; k < 4; ++k) {  // the memory operand as floats or doubles too
          const uint32_t v = g.FloatBits();
          std::memcpy(c.mem.data() + (kData - kMemAddr) + 4 * k, &v, 4);
        }
        if (g.Below(2)) {
          const uint64_t v = g.DoubleBits();
          std::memcpy(c.mem.data() + (kData - kMemAddr), &v, 8);
        }
      }
#endif
      c.code.assign(f.bytes, f.bytes + f.size);
      c.code.push_back(0xC3);
#if FORM_KIND == 1
      if (c1_by_state) {
        bool clear;
        std::string error;
        if (!C1ClearBefore(native, c, eflags_compares, clear, error)) {
          std::fprintf(stderr, "native runner: %s\n", error.c_str());
          return 2;
        }
        if (!clear) {  // another state, in place of this one
          ++c1_redrawn;
          if (++redraws < kMaxRedraws) --t;
          continue;
        }
      }
#endif
      Outcome lifted, nat;
      State fpu_out{};
      // The lifted side first: a form it does not implement is not run natively.
#if FORM_KIND == 1
      static const bool kModes[3][2] = {{false, false}, {true, false}, {true, true}};
      std::vector<std::pair<Outcome, State>> outs;
      for (const auto& m : kModes) {
        talvo::x87::run::g_enabled = m[0];
        talvo::x87::run::g_doubles = m[1];
        RunLiftedFull(f.fn, c, fpu, lifted, fpu_out, unimpl);
        outs.emplace_back(lifted, fpu_out);
      }
#else
      RunLiftedFull(f.fn, c, fpu, lifted, fpu_out, unimpl);
#endif
      if (!unimpl.empty()) break;
      std::string error;
      if (!native.Run(c, nat, error)) {
        std::fprintf(stderr, "native runner: %s\n", error.c_str());
        return 2;
      }
      if (t == 0) checker = nat;
#if FORM_KIND == 1
      ++compared;
      if (c1_free && std::strstr(f.text, "fnstsw")) {
        // ... and so does a status word stored after them, at [eax] or in ax.
        auto drop_c1 = [](Outcome& o) {
          o.mem[kData - kMemAddr + 1] &= uint8_t(~0x02);
          o.cpu.regs[0] &= ~0x200u;
        };
        drop_c1(nat);
        for (auto& o : outs) drop_c1(o.first);
      }
      const FpuView nv = FromImage(nat.cpu.fsave);
      static const char* const kModeNames[3] = {"runs off", "runs on", "double path"};
      for (int m = 0; m < 3 && diff.empty(); ++m) {
        std::string d = Compare(nat, outs[m].first, mask) + CompareFpu(nv, FromState(outs[m].second), loose, c1_rule);
        if (!d.empty()) diff = std::string("[") + kModeNames[m] + "]\n" + d;
      }
#elif FORM_KIND == 4
      diff = Compare(nat, lifted, mask) + CompareFpu(FromImage(nat.cpu.fsave), FromState(fpu_out), false, C1Rule::kExact);
#else
      diff = Compare(nat, lifted, mask);
      if (FORM_KIND == 3) diff += CompareSse(nat.cpu, lifted.cpu, f.text);
#endif
      if (!diff.empty()) diff = "state: " + Describe(c.cpu) + "\n" + diff;
    }
    if (!unimpl.empty()) {
      ++skipped;
      ++unimplemented[unimpl];
      continue;
    }
#if FORM_KIND == 1
    if (c1_by_state && compared == 0 && diff.empty())
      diff = "no state in " + std::to_string(kMaxRedraws) + " with C1 clear before each fcomi/fucomi\n";
    c1_compared += StoresStatusAfterEFlagsCompare(f.text) && compared > 0;
#endif
    checkers.Add(checker);
    if (diff.empty()) {
      ++passed;
    } else {
      ++failed;
      if (shown++ < 40)
        std::printf("FAIL %s  (%s, from %08X)\n%s\n", f.text, Hex(f.bytes, f.size).c_str(), f.address, diff.c_str());
    }
  }
  if (!unimplemented.empty()) {
    std::printf("skipped (unimplemented in lifted code):");
    for (const auto& [name, n] : unimplemented) std::printf(" %s x%d", name.c_str(), n);
    std::printf("\n");
  }
#if FORM_KIND == 1
  if (c1_rows)
    std::printf("%d rows store the status word after fcomi/fucomi, compared from states with C1 clear "
                "before them (%d other states drawn again)\n",
                c1_rows, c1_redrawn);
#endif
  // The skips must be exactly the expected ones.
  int list_errors = 0;
  for (const auto& [name, n] : unimplemented)
    if (!expected_skips.count(name)) {
      std::printf("FAIL new skip: %s is unimplemented in lifted code (%d rows)\n", name.c_str(), n);
      ++list_errors;
    }
  for (const std::string& name : expected_skips)
    if (!unimplemented.count(name)) {
      std::printf("FAIL %s is listed as unimplemented but no row is skipped for it (take it out of %s)\n",
                  name.c_str(), argv[2]);
      ++list_errors;
    }
  // Every row is compared, or skipped for an unimplemented instruction the
  // list names: a row left out any other way would let a whole class of
  // rows go unchecked while the run passes.
  int accounted = 0;
  for (const auto& [name, n] : unimplemented) accounted += n;
  if (skipped != accounted) {
    std::printf("FAIL %d rows skipped without an unimplemented instruction\n", skipped - accounted);
    ++list_errors;
  }
  if (passed + failed + skipped != ROW_COUNT) {
    std::printf("FAIL %d of %d rows neither compared nor skipped\n", ROW_COUNT - passed - failed - skipped, ROW_COUNT);
    ++list_errors;
  }
#if FORM_KIND == 1
  // Every row that stores the status word after fcomi/fucomi is compared
  // in at least one state (where the processor clears C1 at them, one of
  // the states chosen for that), none skipped
  // or passed unseen.
  if (c1_compared != c1_table_rows) {
    std::printf("FAIL %d of %d rows that store the status word after fcomi/fucomi were compared\n", c1_compared,
                c1_table_rows);
    ++list_errors;
  }
#endif
  // Who checked the rows: the processor, or qemu for what it cannot run here.
  std::printf("%s\n", checkers.Summary().c_str());
  for (const std::string& fault : CheckerFaults(checkers, expected_qemu, ProcessorRuns32Bit(), argv[2])) {
    std::printf("FAIL %s\n", fault.c_str());
    ++list_errors;
  }
  std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  return failed || list_errors ? 1 : 0;
}
