/* Floating-point work for speed comparisons, built twice: on the x87
 * (-mfpmath=387) and on SSE2 (-msse2 -mfpmath=sse). A small n-body step
 * (square roots and divides), a dense matrix multiply, a FIR filter and
 * Horner polynomials, all over doubles. "fpk.exe N" repeats the work N times
 * (default 1); each round starts from data that depends on the round, and
 * prints the bit patterns of its sums, so a lifted run must match its native
 * twin exactly. Values stay normal and finite throughout (no denormals, no
 * overflow), where the x87 at 53-bit precision and SSE2 agree. */
#include "tg.h"

#define NOINL __attribute__((noinline))
#define BODIES 24
#define MAT 24
#define SIGNAL 2048
#define TAPS 32

static uint32_t g_seed;
static uint32_t next(void) {
  g_seed = g_seed * 1664525u + 1013904223u;
  return g_seed;
}
/* A double in [lo, lo + span). */
static double uniform(double lo, double span) { return lo + span * (double)(next() >> 8) * (1.0 / 16777216.0); }

static double px[BODIES], py[BODIES], pz[BODIES], vx[BODIES], vy[BODIES], vz[BODIES], mass[BODIES];

NOINL static void nbody_init(void) {
  for (int i = 0; i < BODIES; i++) {
    px[i] = uniform(-10, 20);
    py[i] = uniform(-10, 20);
    pz[i] = uniform(-10, 20);
    vx[i] = uniform(-0.5, 1);
    vy[i] = uniform(-0.5, 1);
    vz[i] = uniform(-0.5, 1);
    mass[i] = uniform(0.5, 2);
  }
}

NOINL static void nbody_step(double dt) {
  for (int i = 0; i < BODIES; i++) {
    double ax = 0, ay = 0, az = 0;
    for (int j = 0; j < BODIES; j++) {
      if (j == i) continue;
      double dx = px[j] - px[i], dy = py[j] - py[i], dz = pz[j] - pz[i];
      double d2 = dx * dx + dy * dy + dz * dz + 0.01;
      double d = __builtin_sqrt(d2);
      double f = mass[j] / (d2 * d);
      ax += f * dx;
      ay += f * dy;
      az += f * dz;
    }
    vx[i] += ax * dt;
    vy[i] += ay * dt;
    vz[i] += az * dt;
  }
  for (int i = 0; i < BODIES; i++) {
    px[i] += vx[i] * dt;
    py[i] += vy[i] * dt;
    pz[i] += vz[i] * dt;
  }
}

NOINL static double nbody_energy(void) {
  double e = 0;
  for (int i = 0; i < BODIES; i++) {
    e += 0.5 * mass[i] * (vx[i] * vx[i] + vy[i] * vy[i] + vz[i] * vz[i]);
    for (int j = i + 1; j < BODIES; j++) {
      double dx = px[j] - px[i], dy = py[j] - py[i], dz = pz[j] - pz[i];
      e -= mass[i] * mass[j] / __builtin_sqrt(dx * dx + dy * dy + dz * dz + 0.01);
    }
  }
  return e;
}

static double ma[MAT * MAT], mb[MAT * MAT], mc[MAT * MAT];

NOINL static double matmul(void) {
  for (int i = 0; i < MAT * MAT; i++) {
    ma[i] = uniform(-1, 2);
    mb[i] = uniform(-1, 2);
  }
  for (int i = 0; i < MAT; i++)
    for (int j = 0; j < MAT; j++) {
      double s = 0;
      for (int k = 0; k < MAT; k++) s += ma[i * MAT + k] * mb[k * MAT + j];
      mc[i * MAT + j] = s;
    }
  double trace = 0;
  for (int i = 0; i < MAT; i++) trace += mc[i * MAT + i] / (1.0 + mc[i * MAT + (MAT - 1 - i)] * mc[i * MAT + (MAT - 1 - i)]);
  return trace;
}

static double signal_in[SIGNAL], signal_out[SIGNAL], taps[TAPS];

NOINL static double fir(void) {
  for (int i = 0; i < TAPS; i++) taps[i] = uniform(-0.25, 0.5) / (1 + i);
  for (int i = 0; i < SIGNAL; i++) signal_in[i] = uniform(-1, 2);
  double energy = 0;
  for (int n = TAPS - 1; n < SIGNAL; n++) {
    double acc = 0;
    for (int k = 0; k < TAPS; k++) acc += taps[k] * signal_in[n - k];
    signal_out[n] = acc;
    energy += acc * acc;
  }
  return __builtin_sqrt(energy);
}

NOINL static double horner(double x) {
  return ((((((0.0001984 * x + 0.0013888) * x + 0.0083333) * x + 0.0416666) * x + 0.1666666) * x + 0.5) * x + 1.0) *
             x +
         1.0;
}

NOINL static double poly_sum(double shift) {
  double s = 0;
  for (int i = 0; i < 4096; i++) {
    double x = shift - 2.0 + i * (4.0 / 4096.0);
    s += horner(x) / (1.5 + x * x);
  }
  return s;
}

static uint64_t bits(double d) {
  uint64_t b;
  __builtin_memcpy(&b, &d, 8);
  return b;
}

/* The kernels a run does: "fpk.exe N KERNELS" with letters n (n-body),
 * m (matrix), f (FIR), p (polynomials) times one kernel alone; without
 * them, all of them. A kernel left out counts as 0. */
static int g_kernels;
static void pick_kernels(void) {
  const char *p = tg_args();
  while (*p >= '0' && *p <= '9') p++;
  while (*p == ' ' || *p == '\t') p++;
  for (; *p; p++) {
    if (*p == 'n') g_kernels |= 1;
    if (*p == 'm') g_kernels |= 2;
    if (*p == 'f') g_kernels |= 4;
    if (*p == 'p') g_kernels |= 8;
  }
  if (!g_kernels) g_kernels = 15;
}

int tg_main(void) {
  int rounds = tg_arg_int(1);
  if (rounds < 1) rounds = 1;
  pick_kernels();
  uint64_t total = 0;
  for (int r = 0; r < rounds; r++) {
    g_seed = 0x9E3779B9u ^ (uint32_t)r;
    double e = 0, m = 0, f = 0, p = 0;
    if (g_kernels & 1) {
      nbody_init();
      for (int s = 0; s < 40; s++) nbody_step(0.001);
      e = nbody_energy();
    }
    if (g_kernels & 2) m = matmul();
    if (g_kernels & 4) f = fir();
    if (g_kernels & 8) p = poly_sum((double)(r % 64) * 0.001);
    uint64_t round_sum = bits(e) ^ bits(m) * 3 ^ bits(f) * 5 ^ bits(p) * 7;
    total = total * 31 + round_sum;
    if (r < 3 || r == rounds - 1) {
      tg_puts("round ");
      tg_put_dec(r);
      tg_puts(": nbody ");
      tg_put_hex64(bits(e));
      tg_puts(" matmul ");
      tg_put_hex64(bits(m));
      tg_puts(" fir ");
      tg_put_hex64(bits(f));
      tg_puts(" poly ");
      tg_put_hex64(bits(p));
      tg_nl();
    }
  }
  tg_puts("total=");
  tg_put_hex64(total);
  tg_nl();
  return 0;
}
