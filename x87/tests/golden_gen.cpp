// Writes the golden tables of golden.h from this machine's x87 and SSE units
// (x86-64 only). usage: x87_golden_gen <out-file>
#include <cstdio>
#include <cstring>
#include <random>

#include "x87/doubles.h"
#include "x87/tests/golden.h"
#include "x87/tests/host.h"
#include "x87/tests/sse_host.h"

namespace {

using talvo::x87::F80;
namespace host = talvo::x87::host;
namespace run = talvo::x87::run;

host::Res HostArith(int op, uint16_t cw, F80 a, F80 b) {
  switch (op) {
    case 0: return host::Fadd(cw, a, b);
    case 1: return host::Fmul(cw, a, b);
    case 2: return host::Fsub(cw, a, b);
    case 3: return host::Fsubr(cw, a, b);
    case 4: return host::Fdiv(cw, a, b);
    default: return host::Fdivr(cw, a, b);
  }
}

// A value a double holds exactly: the domain of the runs' double path.
F80 DoubleLike(std::mt19937_64& r) {
  const double d = double(int64_t(r() % 2000001) - 1000000) / double(1u << (r() % 20)) * ((r() & 3) ? 1.0 : 1e-7);
  const run::V v = run::FromD(d);
  return F80{v.sig, v.se};
}

void X87Row(FILE* f, const char* op, uint16_t cw, F80 a, F80 b, F80 r, uint16_t sw) {
  std::fprintf(f, "x87 %s %04X %04X %016llX %04X %016llX %04X %016llX %04X\n", op, cw, a.se,
               (unsigned long long)a.sig, b.se, (unsigned long long)b.sig, r.se, (unsigned long long)r.sig,
               unsigned(sw & talvo::golden::kSwCompared));
}

void X87Rows(FILE* f) {
  host::Gen g(29);
  std::mt19937_64 r(29);
  for (int n = 0; n < 24000; ++n) {
    uint16_t cw = g.Cw();
    F80 a, b;
    if (n % 3 == 0) {
      // Runs' default: double precision, round to nearest.
      cw = 0x027F;
      a = DoubleLike(r);
      b = DoubleLike(r);
    } else {
      const bool finite = g.Below(3) != 0;
      a = finite ? g.Finite() : g.Any();
      b = g.Near(a, finite);
    }
    const int op = n % 6;
    const host::Res h = HostArith(op, cw, a, b);
    X87Row(f, talvo::golden::kX87Ops[op], cw, a, b, h.st0, h.sw);
  }
  for (int n = 0; n < 4000; ++n) {
    const uint16_t cw = n % 2 ? g.Cw() : uint16_t(0x027F);
    const F80 a = n % 4 == 0 ? g.Any() : n % 2 ? g.Finite() : DoubleLike(r);
    const host::Res s = host::Fsqrt(cw, a, a);
    X87Row(f, "sqrt", cw, a, F80{}, s.st0, s.sw);
    uint16_t sw = 0;
    const uint32_t f32 = host::FstM32(cw, a, &sw);
    X87Row(f, "fst32", cw, a, F80{}, F80{f32, 0}, sw);
    const uint64_t f64 = host::FstM64(cw, a, &sw);
    X87Row(f, "fst64", cw, a, F80{}, F80{f64, 0}, sw);
    const int32_t i32 = host::FistM32(cw, a, &sw);
    X87Row(f, "fist32", cw, a, F80{}, F80{uint64_t(uint32_t(i32)), 0}, sw);
  }
}

// Lane values: mostly normal numbers close in exponent (the fast paths'
// domain), and every class that must leave it.
template <class U>
U Lane(std::mt19937_64& r, bool dbl) {
  const int mant = dbl ? 52 : 23;
  const uint64_t exp_max = dbl ? 0x7FF : 0xFF, bias = dbl ? 1023 : 127;
  const uint64_t sign = (r() & 1) << (dbl ? 63 : 31);
  const uint64_t m = r() & ((1ull << mant) - 1);
  uint64_t e;
  switch (r() % 12) {
    case 0: e = 0; break;                            // zero or denormal
    case 1: e = exp_max; break;                      // infinity or NaN
    case 2: e = 1 + r() % 4; break;                  // near the bottom
    case 3: e = exp_max - 1 - r() % 4; break;        // near the top
    default: e = bias - 8 + r() % 17;
  }
  return U(sign | e << mant | ((r() % 6 == 0) ? 0 : m));
}

void SseRows(FILE* f) {
  using namespace talvo::sse;
  using talvo::Xmm;
  std::mt19937_64 r(2929);
  // Every rounding mode, sticky flags set or clear; exceptions masked. The
  // Flush-to-zero and denormals-are-zero are left out: the library ends the run there.
  static constexpr uint32_t kMxcsr[] = {0x1F80, 0x1F80, 0x1F80, 0x1F80, 0x1F80 | 0x3F, 0x1F80 | 0x20,
                                        0x3F80, 0x5F80, 0x7F80};
  using HostFn = HostOut (*)(uint32_t, Xmm, Xmm);
  static constexpr HostFn kFns[5][4] = {{Addss, Addps, Addsd, Addpd},
                                        {Subss, Subps, Subsd, Subpd},
                                        {Mulss, Mulps, Mulsd, Mulpd},
                                        {Divss, Divps, Divsd, Divpd},
                                        {Sqrtss, Sqrtps, Sqrtsd, Sqrtpd}};
  for (int n = 0; n < 20000; ++n) {
    const int op = n % 5, form = (n / 5) % 4;
    const bool dbl = form >= 2;
    const int lanes = form == 0 || form == 2 ? 1 : (dbl ? 2 : 4);
    const uint32_t mx = kMxcsr[r() % (sizeof kMxcsr / sizeof kMxcsr[0])];
    Xmm d{}, s{};
    for (int i = 0; i < (dbl ? 2 : 4); ++i) {
      if (dbl) {
        d.SetF64(i, Lane<uint64_t>(r, true));
        s.SetF64(i, Lane<uint64_t>(r, true));
        // Often the same exponent as the other operand: cancellation, exact sums.
        if (r() % 3 == 0) s.SetF64(i, (s.F64(i) & ~(0x7FFull << 52)) | (d.F64(i) & (0x7FFull << 52)));
      } else {
        d.SetF32(i, Lane<uint32_t>(r, false));
        s.SetF32(i, Lane<uint32_t>(r, false));
        if (r() % 3 == 0) s.SetF32(i, (s.F32(i) & ~(0xFFu << 23)) | (d.F32(i) & (0xFFu << 23)));
      }
    }
    const HostOut h = kFns[op][form](mx, d, s);
    auto hex = [&](const Xmm& x) {
      for (int i = 15; i >= 0; --i) std::fprintf(f, "%02X", x.b[i]);
    };
    std::fprintf(f, "sse %s %d %d %08X ", talvo::golden::kSseOps[op], int(dbl), lanes, mx);
    hex(d);
    std::fputc(' ', f);
    hex(s);
    std::fputc(' ', f);
    hex(h.dst);
    std::fprintf(f, " %08X\n", h.mxcsr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x87_golden_gen <out-file>\n");
    return 2;
  }
  FILE* f = std::fopen(argv[1], "w");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  X87Rows(f);
  SseRows(f);
  if (std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
