/* Floating-point guest, built twice: fp_x87 (-mfpmath=387) and fp_sse
 * (-msse2 -mfpmath=sse). The C part is the same in both; results are printed
 * as bit patterns. fp_x87 adds hand-written x87 sequences (precision and
 * rounding control, status words, exact operations); "fp_x87 trans" also
 * prints transcendental results, which differ between processor makers.
 * fp_sse adds SSE/SSE2 intrinsics with MXCSR flags and modes. */
#include "tg.h"

/* Puts fixed inputs through arithmetic, conversions and comparisons and prints floating results as
   raw bits, so that two runs can be compared to the last bit, NaN and the sign of zero included.
   tg_main runs common, then the section that TG_X87 or TG_SSE compiles in. The x87 macros load a
   control word per operation and restore the old one afterwards. The SSE section shares one MXCSR,
   whose exception flags stay set until put_flags or _mm_setcsr clears them, so moving a line there
   can change a later flags line. */
#define NOINL __attribute__((noinline))

static void put_d(const char *name, double d) {
  uint64_t bits;
  __builtin_memcpy(&bits, &d, 8);
  tg_puts(name);
  tg_puts("=");
  tg_put_hex64(bits);
  tg_nl();
}

static void put_f(const char *name, float f) {
  uint32_t bits;
  __builtin_memcpy(&bits, &f, 4);
  tg_kv_hex(name, bits);
}

/* Volatile makes the compiler read these at run time, so the operations on them are executed and
   not folded to constants. 1e-310 is already denormal, being below the smallest normal double of
   about 2.2e-308. */
static volatile double v_zero = 0.0, v_one = 1.0, v_big = 1e16, v_tiny = 1e-310, v_huge = 1e308;
static volatile float vf_third = 1.0f / 3.0f;
static volatile double v_neg25 = -2.5, v_pos35 = 3.5;

NOINL static double series(int n) {
  double s = 0;
  for (int k = 1; k <= n; k++) s += 1.0 / ((double)k * k);
  return s;
}

/* Runs a fixed 20 steps with no convergence test. For 2.0 the guess goes 1, 1.5, 1.4167; for
   12345.678 it starts at 6172.8 and roughly halves until it nears 111.1, which the step count
   leaves room for. */
NOINL static float newton_sqrt(float x) {
  float g = x > 1 ? x / 2 : 1;
  for (int i = 0; i < 20; i++) g = 0.5f * (g + x / g);
  return g;
}

NOINL static double poly(double x) { return ((((0.5 * x - 1.25) * x + 3.0) * x - 0.75) * x + 2.0); }

/* Row-major 4x4 product. c must not overlap a or b, because it is written while they are still
   being read. */
NOINL static void matmul(const float *a, const float *b, float *c) {
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      float s = 0;
      for (int k = 0; k < 4; k++) s += a[i * 4 + k] * b[k * 4 + j];
      c[i * 4 + j] = s;
    }
}

NOINL static int32_t to_i32(double d) { return (int32_t)d; }
NOINL static int64_t to_i64(double d) { return (int64_t)d; }
NOINL static uint32_t to_u32(double d) { return (uint32_t)d; }
NOINL static double from_i64(int64_t v) { return (double)v; }
NOINL static float from_u32(uint32_t v) { return (float)v; }

/* One bit per predicate, so a wrong answer from a single comparison shows up. Less gives 1+2+8 =
   11, equal 2+4+32 = 38, greater 8+16+32 = 56, and a NaN on either side 8+64 = 72. */
NOINL static int compare_mask(double a, double b) {
  return (a < b) | (a <= b) << 1 | (a == b) << 2 | (a != b) << 3 | (a > b) << 4 | (a >= b) << 5 |
         __builtin_isunordered(a, b) << 6;
}

static void common(void) {
  put_d("series", series(1000));
  put_f("newton", newton_sqrt(2.0f));
  put_f("newton_big", newton_sqrt(12345.678f));
  put_d("poly", poly(1.7));
  /* Doubles near 1e16 are 2 apart, so adding 1 is a tie that rounds back to 1e16. With a 64-bit
     mantissa the sum would be exact and the result 1. */
  put_d("precision", (v_big + 1.0) - v_big); /* 0 at the 53-bit precision of Windows */
  put_d("div0", v_one / v_zero);
  put_d("nan", v_zero / v_zero);
  put_d("denormal", v_tiny * 0.5);
  put_d("overflow", v_huge * 10.0);
  put_f("third", vf_third * 3.0f);
  float a[16], b[16], c[16];
  for (int i = 0; i < 16; i++) {
    /* Elements of a are multiples of 1/4 and those of b multiples of 1/2, so sums are multiples of
       1/8 below 256. They fit a float exactly, and the hash does not depend on intermediate
       precision. */
    a[i] = (float)(i + 1) * 0.25f;
    b[i] = (float)(16 - i) - 0.5f;
  }
  matmul(a, b, c);
  uint32_t h = 0;
  for (int i = 0; i < 16; i++) {
    uint32_t bits;
    __builtin_memcpy(&bits, &c[i], 4);
    /* Wraps modulo 2^32 and depends on element order, so swapped elements normally change it too. */
    h = h * 31 + bits;
  }
  tg_kv_hex("matmul", h);
  /* Covers both zeros, halves, and the edges of the integer ranges: -2147483648.9 truncates to the
     lowest int32, 3e9 fits only 64 bits, and 1e19 exceeds int64 as well. */
  static const double conv_in[] = {0.0, -0.0, 1.5, -1.5, 2.5, -2.5, 2147483647.5, -2147483648.9, 3e9, -3e9, 1e19};
  tg_puts("conv:");
  for (unsigned i = 0; i < sizeof conv_in / sizeof conv_in[0]; i++) {
    double d = conv_in[i];
    tg_puts(" ");
    tg_put_hex((uint32_t)to_i32(d));
    tg_puts("/");
    tg_put_hex64((uint64_t)to_i64(d));
  }
  tg_nl();
  /* 3e9 is above the signed 32-bit maximum but fits unsigned, and 12.75 truncates to 12, giving
     b2d05e00 ^ 0c = b2d05e0c. */
  tg_kv_hex("to_u32", to_u32(3e9) ^ to_u32(12.75));
  /* This is -(2^53 + 1), halfway between two doubles; ties to even gives -9007199254740992. */
  put_d("from_i64", from_i64(-9007199254740993LL));
  /* Floats just below 2^32 are 256 apart and 0xFFFFFF80 is the midpoint, so this value, one above
     it, rounds up to 2^32. */
  put_f("from_u32", from_u32(0xFFFFFF81u));
  static const double cmp_in[] = {1.0, 2.0, -0.0, 0.0, 0.0 / 0.0};
  tg_puts("compare:");
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 5; j++) {
      double x = cmp_in[i], y = cmp_in[j];
      /* Replaces the table's constant NaN with one produced by a division at run time. */
      if (i == 4) x = v_zero / v_zero;
      if (j == 4) y = v_zero / v_zero;
      tg_puts(" ");
      tg_put_dec(compare_mask(x, y));
    }
  tg_nl();
}

#ifdef TG_X87
/* Just the ten value bytes of an x87 extended number; a long double in memory also has padding,
   whose contents must not be printed. */
typedef struct {
  unsigned char b[10];
} f80;

static void put_f80(const char *name, const f80 *v, uint16_t sw) {
  tg_puts(name);
  tg_puts("=");
  tg_put_bytes(v->b, 10);
  tg_puts(" sw=");
  tg_put_hex(sw);
  tg_nl();
}

/* One x87 operation under a given control word; the result and status word. */
#define X87_UNARY(name, cw, insn, in)                                                             \
  do {                                                                                            \
    f80 out_;                                                                                     \
    uint16_t sw_, cw_ = (cw), saved_;                                                            \
    double in_ = (in);                                                                            \
    __asm__ volatile("fnstcw %3\n\tfldcw %2\n\tfnclex\n\tfldl %4\n\t" insn "\n\tfnstsw %1\n\t"   \
                     "fstpt %0\n\tfldcw %3"                                                        \
                     : "=m"(out_), "=m"(sw_)                                                      \
                     : "m"(cw_), "m"(saved_), "m"(in_)                                            \
                     : "st", "memory");                                                           \
    put_f80(name, &out_, sw_);                                                                    \
  } while (0)

/* st1 is loaded first, so st0 ends on top. insn must leave exactly two stack entries: fstpt stores
   the top one as the result and fstp drops the other. Instructions that pop an operand are
   therefore followed by fld %st(0) to restore the depth. Registers in insn need a doubled percent
   sign because the text is pasted into an asm template. */
#define X87_BINARY(name, cw, insn, st1, st0)                                                      \
  do {                                                                                            \
    f80 out_;                                                                                     \
    uint16_t sw_, cw_ = (cw), saved_;                                                            \
    double a_ = (st1), b_ = (st0);                                                               \
    __asm__ volatile("fnstcw %3\n\tfldcw %2\n\tfnclex\n\tfldl %4\n\tfldl %5\n\t" insn "\n\t"     \
                     "fnstsw %1\n\tfstpt %0\n\tfstp %%st(0)\n\tfldcw %3"                           \
                     : "=m"(out_), "=m"(sw_)                                                      \
                     : "m"(cw_), "m"(saved_), "m"(a_), "m"(b_)                                    \
                     : "st", "st(1)", "memory");                                                  \
    put_f80(name, &out_, sw_);                                                                    \
  } while (0)

NOINL static long double ld_chain(long double x) { return (x / 3.0L + 0.1L) * x - 1.0L / 7.0L; }

static void x87_part(int trans) {
  {
    /* long double in C: 80-bit storage, 53-bit precision under the Windows control word */
    long double r = ld_chain((long double)v_one * 10.0L);
    put_f80("long_double", (const f80 *)&r, 0);
    /* The volatile operands keep the narrowing at run time; it truncates toward zero, to -1234. */
    int16_t s16 = (int16_t)(v_huge > 0 ? -1234.75 * v_one : 0);
    tg_kv_dec("short", s16);
  }
  /* 1/3 at 24-, 53- and 64-bit precision */
  X87_BINARY("div_pc24", 0x007F, "fdivrp %%st, %%st(1)\n\tfld %%st(0)", 1.0, 3.0);
  /* In AT&T syntax fdivrp with st(1) as destination computes st(1) / st(0), so the operands 1.0,
     3.0 give 1/3 and not 3. */
  X87_BINARY("div_pc53", 0x027F, "fdivrp %%st, %%st(1)\n\tfld %%st(0)", 1.0, 3.0);
  X87_BINARY("div_pc64", 0x037F, "fdivrp %%st, %%st(1)\n\tfld %%st(0)", 1.0, 3.0);
  X87_BINARY("div_pc64_up", 0x0B7F, "fdivrp %%st, %%st(1)\n\tfld %%st(0)", 1.0, 3.0);
  /* Rounding down moves a negative quotient away from zero, so the mantissa of -1/3 ends in ...ab
     here and in ...aa in the truncating case that follows. */
  X87_BINARY("div_pc64_down", 0x077F, "fdivrp %%st, %%st(1)\n\tfld %%st(0)", -1.0, 3.0);
  X87_BINARY("div_pc64_zero", 0x0F7F, "fdivrp %%st, %%st(1)\n\tfld %%st(0)", -1.0, 3.0);
  X87_UNARY("sqrt2", 0x037F, "fsqrt", 2.0);
  X87_UNARY("sqrt_neg", 0x037F, "fsqrt", -2.0);
  static const uint16_t modes[] = {0x037F, 0x077F, 0x0B7F, 0x0F7F};
  static const char *const rnames[] = {"rnd_near", "rnd_down", "rnd_up", "rnd_zero"};
  /* Ties tell the modes apart: -2.5 becomes -2, -3, -2, -2 and 3.5 becomes 4, 3, 4, 3 for nearest,
     down, up and zero. */
  for (int m = 0; m < 4; m++) {
    X87_UNARY(rnames[m], modes[m], "frndint", -2.5);
    X87_UNARY(rnames[m], modes[m], "frndint", 3.5);
  }
  /* The quotient is 5.75. fprem truncates it to 5 and leaves 2.25; fprem1 rounds it to 6 and
     leaves -0.75. Both keep the divisor in st(1), so no fld is needed. */
  X87_BINARY("fprem", 0x037F, "fprem", 3.0, 17.25);
  X87_BINARY("fprem1", 0x037F, "fprem1", 3.0, 17.25);
  /* The exponents differ by more than 63, so a single fprem reduces only partly and sets C2 in the
     status word. */
  X87_BINARY("fprem_big", 0x037F, "fprem", 0.1, 1e30);
  X87_BINARY("fscale", 0x037F, "fscale", 10.0, 1.5);
  /* 1.5 * 2^20000 is beyond even the extended exponent range, so this overflows, while 1.5 * 2^10
     above is 1536. */
  X87_BINARY("fscale_over", 0x037F, "fscale", 20000.0, 1.5);
  /* fxtract leaves the significand above the exponent (96 = 1.5 * 2^6). fstp %st(1) overwrites the
     exponent and pops, leaving the one entry that X87_UNARY stores. */
  X87_UNARY("fxtract", 0x037F, "fxtract\n\tfstp %%st(1)", 96.0);
  X87_UNARY("fxtract0", 0x037F, "fxtract\n\tfstp %%st(1)", 0.0);
  /* 2e308 is too large for a double but stays finite in the register, whose exponent has 15 bits. */
  X87_BINARY("add_inf", 0x037F, "faddp %%st, %%st(1)\n\tfld %%st(0)", 1e308, 1e308);
  X87_BINARY("mul_under", 0x037F, "fmulp %%st, %%st(1)\n\tfld %%st(0)", 1e-300, 1e-300);
  /* Precision control shortens the mantissa but not the exponent range, so 1e-600 does not
     underflow here either. */
  X87_BINARY("mul_under53", 0x027F, "fmulp %%st, %%st(1)\n\tfld %%st(0)", 1e-300, 1e-300);
  /* The infinities are computed before fnclex clears the flags, so the status word shows only the
     invalid subtraction. */
  X87_BINARY("sub_inf", 0x037F, "fsubrp %%st, %%st(1)\n\tfld %%st(0)", 1.0 / v_zero, 1.0 / v_zero);
  X87_BINARY("div_zero", 0x037F, "fdivrp %%st, %%st(1)\n\tfld %%st(0)", 1.0, 0.0);
  X87_UNARY("chs_abs", 0x037F, "fchs\n\tfabs\n\tfchs", 7.0);
  {
    /* compare flags of fcom/fucom into the status word */
    static const double pairs[][2] = {{1.0, 2.0}, {2.0, 1.0}, {3.0, 3.0}, {0.0, -0.0}};
    tg_puts("fcom:");
    for (int i = 0; i < 4; i++) {
      uint16_t sw;
      double a = pairs[i][0], b = pairs[i][1];
      /* b is loaded first so that fcompp compares a with b; it pops both, leaving the stack empty. */
      __asm__ volatile("fnclex\n\tfldl %2\n\tfldl %1\n\tfcompp\n\tfnstsw %0" : "=m"(sw) : "m"(a), "m"(b) : "st", "st(1)");
      tg_puts(" ");
      /* Keeps condition bits C0 to C3 and drops the exception flags and stack-top field. Less
         gives 0100, greater 0000 and equal 4000, which is also the answer for 0.0 against -0.0. */
      tg_put_hex(sw & 0x4700);
    }
    tg_nl();
  }
  if (trans) {
    X87_UNARY("fsin", 0x037F, "fsin", 1.0);
    X87_UNARY("fcos", 0x037F, "fcos", 1.0);
    /* fptan pushes 1.0 above the tangent, and the fstp discards it. */
    X87_UNARY("fptan", 0x037F, "fptan\n\tfstp %%st(0)", 0.5);
    X87_BINARY("fpatan", 0x037F, "fpatan\n\tfld %%st(0)", 1.0, 2.0);
    X87_UNARY("f2xm1", 0x037F, "f2xm1", 0.5);
    X87_BINARY("fyl2x", 0x037F, "fyl2x\n\tfld %%st(0)", 3.0, 10.0);
    X87_BINARY("fyl2xp1", 0x037F, "fyl2xp1\n\tfld %%st(0)", 3.0, 0.25);
    /* Beyond 2^63 fsin leaves its operand unchanged and sets C2. */
    X87_UNARY("fsin_big", 0x037F, "fsin", 1e20);
  }
}
#endif

#ifdef TG_SSE
#include <emmintrin.h>

/* Prints lane 3 first, which matches the argument order of _mm_set_ps. */
static void put_ps(const char *name, __m128 v) {
  uint32_t w[4];
  _mm_storeu_ps((float *)w, v);
  tg_puts(name);
  tg_puts("=");
  for (int i = 3; i >= 0; i--) tg_put_hex(w[i]);
  tg_nl();
}

static void put_si(const char *name, __m128i v) {
  uint32_t w[4];
  _mm_storeu_si128((__m128i *)w, v);
  tg_puts(name);
  tg_puts("=");
  for (int i = 3; i >= 0; i--) tg_put_hex(w[i]);
  tg_nl();
}

/* Clearing only the six sticky flags keeps the exception masks and rounding mode for the next
   operation. */
static void put_flags(const char *name) {
  tg_kv_hex(name, _mm_getcsr() & 0x3F);
  _mm_setcsr(_mm_getcsr() & ~0x3Fu);
}

NOINL static void sse_part(void) {
  volatile float zero = 0.0f;
  __m128 a = _mm_set_ps(4.0f, -2.5f, 1e30f, 0.1f);
  __m128 b = _mm_set_ps(0.5f, 3.0f, 1e30f, zero);
  _mm_setcsr(0x1F80);
  put_ps("addps", _mm_add_ps(a, b));
  put_ps("mulps", _mm_mul_ps(a, b));
  /* Covers addps too, since nothing clears the flags between the two. The 1e30 lane overflows in
     the product. */
  put_flags("mul_flags");
  put_ps("divps", _mm_div_ps(a, b));
  put_flags("div_flags");
  put_ps("sqrtps", _mm_sqrt_ps(a));
  put_flags("sqrt_flags");
  __m128 n = _mm_div_ps(_mm_set1_ps(zero), _mm_set1_ps(zero));
  _mm_setcsr(0x1F80);
  /* When a lane holds a NaN, minps and maxps return the second operand, so this prints a and the
     next line prints the NaN. */
  put_ps("minps_nan", _mm_min_ps(n, a));
  put_ps("maxps_nan", _mm_max_ps(a, n));
  put_ps("cmpltps", _mm_cmplt_ps(a, b));
  put_ps("cmpunord", _mm_cmpunord_ps(n, a));
  /* Lanes from low to high are a[2], a[0], b[3], b[1], printed in reverse as 1e30, 0.5, 0.1, -2.5. */
  put_ps("shuffle", _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 3, 0, 2)));
  put_ps("unpacklo", _mm_unpacklo_ps(a, b));
  __m128 big = _mm_set_ps(-3e9f, 3e9f, -2.5f, 2.5f);
  put_si("cvtps2dq", _mm_cvtps_epi32(big));
  /* 2.5 gives 2 both here by truncation and above by ties to even; the lanes of 3e9 and -3e9 do
     not fit and become 80000000. */
  put_si("cvttps2dq", _mm_cvttps_epi32(big));
  /* Also includes the invalid flag raised by the NaN in minps and maxps, as the last reset came
     before them. */
  put_flags("cvt_flags");
  static const unsigned modes[] = {0x1F80, 0x3F80, 0x5F80, 0x7F80};
  tg_puts("cvtsd2si:");
  for (int m = 0; m < 4; m++) {
    _mm_setcsr(modes[m]);
    tg_puts(" ");
    tg_put_dec(_mm_cvtsd_si32(_mm_set_sd(v_neg25)));
    tg_puts(" ");
    tg_put_dec(_mm_cvtsd_si32(_mm_set_sd(v_pos35)));
  }
  tg_nl();
  _mm_setcsr(0x1F80 | 0x8040); /* flush to zero, denormals are zero */
  volatile double tiny = 1e-310;
  put_d("ftz_daz", _mm_cvtsd_f64(_mm_mul_sd(_mm_set_sd(tiny), _mm_set_sd(1.0))));
  _mm_setcsr(0x1F80);
  /* The same product now keeps the denormal value and raises the denormal-operand flag printed
     next. */
  put_d("no_ftz", _mm_cvtsd_f64(_mm_mul_sd(_mm_set_sd(tiny), _mm_set_sd(1.0))));
  put_flags("denorm_flags");
  __m128d pd = _mm_set_pd(1.0 / 3.0, -7.25);
  put_si("addpd", _mm_castpd_si128(_mm_add_pd(pd, _mm_set_pd(2.0, 0.25))));
  put_si("sqrtpd", _mm_castpd_si128(_mm_sqrt_pd(_mm_set_pd(2.0, 9.0))));
  __m128i i8 = _mm_set_epi8(127, -128, 100, -100, 50, -50, 1, -1, 0, 2, -2, 64, -64, 120, -120, 3);
  __m128i j8 = _mm_set_epi8(10, -10, 100, -100, 100, -100, 1, 1, 0, 0, 5, 64, -65, 10, -10, 3);
  /* The same two vectors feed all the integer operations, read as bytes, words or wider lanes. In
     the top byte 127 + 10 saturates to 127 when signed but gives 137 when unsigned. */
  put_si("adds_epi8", _mm_adds_epi8(i8, j8));
  put_si("adds_epu8", _mm_adds_epu8(i8, j8));
  put_si("subs_epi16", _mm_subs_epi16(i8, j8));
  put_si("madd_epi16", _mm_madd_epi16(i8, j8));
  put_si("sad_epu8", _mm_sad_epu8(i8, j8));
  put_si("packs_epi16", _mm_packs_epi16(i8, j8));
  put_si("packus_epi16", _mm_packus_epi16(i8, j8));
  put_si("mulhi_epu16", _mm_mulhi_epu16(i8, j8));
  put_si("mul_epu32", _mm_mul_epu32(i8, j8));
  put_si("sra_epi32", _mm_srai_epi32(i8, 5));
  put_si("sll_epi64", _mm_slli_epi64(i8, 13));
  put_si("cmpgt_epi8", _mm_cmpgt_epi8(i8, j8));
  /* The byte signs form 552a, and the shift makes room for the four float signs, where only -2.5
     in lane 2 is negative: 552a4. */
  tg_kv_hex("movemask", (uint32_t)_mm_movemask_epi8(i8) << 4 | (uint32_t)_mm_movemask_ps(a));
  /* MMX: the registers alias the x87 stack, so emms before floating point again */
  __m64 m1 = _mm_set_pi16(30000, -30000, 7, -8), m2 = _mm_set_pi16(10000, -10000, 3, 5);
  __m64 mm[6] = {_mm_adds_pi16(m1, m2), _mm_mullo_pi16(m1, m2), _mm_packs_pi16(m1, m2), _mm_slli_si64(m1, 12),
                 _mm_unpackhi_pi8(m1, m2), _mm_sub_pi32(m1, m2)};
  _mm_empty();
  tg_puts("mmx:");
  for (int i = 0; i < 6; i++) {
    uint64_t q;
    __builtin_memcpy(&q, &mm[i], 8);
    tg_puts(" ");
    tg_put_hex64(q);
  }
  tg_nl();
  put_d("after_emms", v_one / 3.0);
}
#endif

int tg_main(void) {
  common();
#ifdef TG_X87
  const char *args = tg_args();
  /* Only the first character is tested, and empty arguments leave the transcendental part out. */
  x87_part(args[0] == 't');
#endif
#ifdef TG_SSE
  sse_part();
#endif
  return 0;
}
