/* XMM registers across calls. Lifted functions keep the XMM registers they
 * name in locals; these hand-written functions pass values in XMM registers
 * to and from their callees, keep others across the calls, and send results
 * through the library's out-of-line operations (compares, conversions),
 * which work on copies of the locals. */
#include "tg.h"

#ifdef _WIN32
#define SYM(x) "_" #x
#else
#define SYM(x) #x
#endif

/* xmm_ints(a, b): xmm1 = a goes to the callee, which doubles it and sets
 * xmm2 = 7, a register the caller reads but never set; xmm3 = b, which the
 * callee never names, survives the call: 2a + 7 + b. */
unsigned xmm_ints(unsigned a, unsigned b);
/* xmm_doubles(a): x = a * a + 1 with the square taken in the callee, then
 * (int)x << 8 | (1 < x) (cmpltsd, its mask read back) | (x > 1) << 1
 * (comisd). */
unsigned xmm_doubles(int a);

__asm__(
    ".text\n"
    ".globl " SYM(xmm_ints) "\n"
    SYM(xmm_ints) ":\n"
    "  movd 4(%esp), %xmm1\n"
    "  movd 8(%esp), %xmm3\n"
    "  call " SYM(xmm_twice) "\n"
    "  paddd %xmm2, %xmm1\n"
    "  paddd %xmm3, %xmm1\n"
    "  movd %xmm1, %eax\n"
    "  ret\n"
    ".globl " SYM(xmm_twice) "\n"
    SYM(xmm_twice) ":\n"
    "  paddd %xmm1, %xmm1\n"
    "  movl $7, %ecx\n"
    "  movd %ecx, %xmm2\n"
    "  ret\n"
    ".globl " SYM(xmm_doubles) "\n"
    SYM(xmm_doubles) ":\n"
    "  cvtsi2sdl 4(%esp), %xmm0\n"
    "  movl $1, %ecx\n"
    "  cvtsi2sd %ecx, %xmm4\n"
    "  call " SYM(xmm_square) "\n"
    "  addsd %xmm4, %xmm0\n"
    "  movapd %xmm4, %xmm5\n"
    "  cmpltsd %xmm0, %xmm5\n"
    "  movmskpd %xmm5, %ecx\n"
    "  xorl %edx, %edx\n"
    "  comisd %xmm4, %xmm0\n"
    "  seta %dl\n"
    "  cvttsd2si %xmm0, %eax\n"
    "  shll $8, %eax\n"
    "  orl %ecx, %eax\n"
    "  leal (%eax,%edx,2), %eax\n"
    "  ret\n"
    ".globl " SYM(xmm_square) "\n"
    SYM(xmm_square) ":\n"
    "  mulsd %xmm0, %xmm0\n"
    "  ret\n");

int tg_main(void) {
  static const unsigned ints[][2] = {{5, 100}, {0, 0}, {0x7FFFFFFF, 3}, {0xFFFFFFF0u, 9}};
  for (unsigned i = 0; i < sizeof ints / sizeof ints[0]; i++) {
    tg_puts("ints ");
    tg_put_hex(xmm_ints(ints[i][0], ints[i][1]));
    tg_nl();
  }
  static const int doubles[] = {3, 0, -2, 1000};
  for (unsigned i = 0; i < sizeof doubles / sizeof doubles[0]; i++) {
    tg_puts("doubles ");
    tg_put_hex(xmm_doubles(doubles[i]));
    tg_nl();
  }
  return 0;
}
