/* MXCSR flags of results the lifted code knows: a product the library
 * computes is a denormal (2^-1000 * 2^-60, exact, no flag), and the next
 * sum takes it as an operand, which raises DE. The lifted code leaves out
 * the operand tests of results it wrote itself, unless the library wrote a
 * denormal before. Printed: MXCSR after each sequence, run from 0x1FA0 (PE
 * set, every exception masked). The expected values are the host SSE
 * unit's (the qemu-i386 that runs native 32-bit twins here never sets DE).
 * The last sequence calls a function of arithmetic only, whose flags the
 * lifted code keeps in the host's MXCSR until it returns: a tiny inexact
 * product (UE, PE), a sum with that denormal (DE) and a division by zero
 * (ZE), from 0x1F80. The nested sequence divides by zero (ZE) in a
 * function that then calls one of arithmetic only (1/3: PE): both keep
 * their flags in the host, the callee adding its own to its caller's. Before
 * a read: a division by zero, then a call of a function that reads MXCSR,
 * which must see ZE; the same through a function pointer, after which a
 * division by 3 adds PE. Set aside: exact arithmetic beside x87 divisions
 * (1/3 and 1/0, whose flags are the x87 unit's alone): no SSE flag. */
#include "tg.h"

unsigned xmm_flags_denormal_product(void);
unsigned xmm_flags_normal_product(void);
unsigned xmm_flags_kept(void);
unsigned xmm_flags_nested(void);
unsigned xmm_flags_before_read(void);
unsigned xmm_flags_x87_aside(void);
unsigned xmm_flags_seen_indirect(void);
unsigned xmm_flags_after_indirect(void);

/* Runs a function from MXCSR 0x1F80 and returns MXCSR after it, or (eax)
 * what the function returned. */
#define FROM_DEFAULT(name, callee, result)       \
  ".globl _" #name "\n"                           \
  "_" #name ":\n"                                 \
  "  subl $8, %esp\n"                             \
  "  stmxcsr 4(%esp)\n"                           \
  "  movl $0x1F80, (%esp)\n"                      \
  "  ldmxcsr (%esp)\n"                            \
  "  call " callee "\n"                           \
  "  stmxcsr (%esp)\n"                            \
  "  ldmxcsr 4(%esp)\n"                           \
  result                                          \
  "  addl $8, %esp\n"                             \
  "  ret\n"

#define SEQ(name, b)                              \
  ".globl _" #name "\n"                           \
  "_" #name ":\n"                                 \
  "  subl $8, %esp\n"                             \
  "  stmxcsr 4(%esp)\n"                           \
  "  movl $0x1FA0, (%esp)\n"                      \
  "  ldmxcsr (%esp)\n"                            \
  "  movsd xmm_flags_a, %xmm0\n"                  \
  "  mulsd " b ", %xmm0\n"                        \
  "  movl $1, %eax\n"                             \
  "  cvtsi2sd %eax, %xmm2\n"                      \
  "  addsd %xmm2, %xmm0\n"                        \
  "  stmxcsr (%esp)\n"                            \
  "  ldmxcsr 4(%esp)\n"                           \
  "  movl (%esp), %eax\n"                         \
  "  addl $8, %esp\n"                             \
  "  ret\n"

__asm__(
    ".data\n"
    ".balign 8\n"
    "xmm_flags_a: .quad 0x0170000000000000\n" /* 2^-1000 */
    "xmm_flags_b: .quad 0x3C30000000000000\n" /* 2^-60 */
    "xmm_flags_c: .quad 0x3FF0000000000000\n" /* 1 */
    "xmm_flags_d: .quad 0x3C30000000000001\n" /* 2^-60 (1 + 2^-52) */
    "xmm_flags_z: .quad 0\n"
    ".text\n"
    SEQ(xmm_flags_denormal_product, "xmm_flags_b")
    SEQ(xmm_flags_normal_product, "xmm_flags_c")
    "_xmm_flags_arithmetic:\n"
    "  movsd xmm_flags_a, %xmm0\n"
    "  mulsd xmm_flags_d, %xmm0\n"
    "  movsd xmm_flags_c, %xmm1\n"
    "  addsd %xmm0, %xmm1\n"
    "  movsd xmm_flags_c, %xmm2\n"
    "  divsd xmm_flags_z, %xmm2\n"
    "  ret\n"
    ".globl _xmm_flags_kept\n"
    "_xmm_flags_kept:\n"
    "  subl $8, %esp\n"
    "  stmxcsr 4(%esp)\n"
    "  movl $0x1F80, (%esp)\n"
    "  ldmxcsr (%esp)\n"
    "  call _xmm_flags_arithmetic\n"
    "  stmxcsr (%esp)\n"
    "  ldmxcsr 4(%esp)\n"
    "  movl (%esp), %eax\n"
    "  addl $8, %esp\n"
    "  ret\n"
    ".data\n"
    "xmm_flags_three: .double 3\n"
    ".text\n"
    "_xmm_flags_third:\n"
    "  movsd xmm_flags_c, %xmm3\n"
    "  divsd xmm_flags_three, %xmm3\n"
    "  ret\n"
    "_xmm_flags_caller:\n"
    "  movsd xmm_flags_c, %xmm2\n"
    "  divsd xmm_flags_z, %xmm2\n"
    "  call _xmm_flags_third\n"
    "  addsd %xmm3, %xmm2\n"
    "  ret\n"
    FROM_DEFAULT(xmm_flags_nested, "_xmm_flags_caller", "  movl (%esp), %eax\n")
    "_xmm_flags_reader:\n"
    "  subl $4, %esp\n"
    "  stmxcsr (%esp)\n"
    "  movl (%esp), %eax\n"
    "  addl $4, %esp\n"
    "  ret\n"
    "_xmm_flags_divide_then_read:\n"
    "  movsd xmm_flags_c, %xmm2\n"
    "  divsd xmm_flags_z, %xmm2\n"
    "  call _xmm_flags_reader\n"
    "  ret\n"
    FROM_DEFAULT(xmm_flags_before_read, "_xmm_flags_divide_then_read", "")
    "_xmm_flags_divide_read_divide:\n"
    "  movsd xmm_flags_c, %xmm2\n"
    "  divsd xmm_flags_z, %xmm2\n"
    "  movl $_xmm_flags_reader, %ecx\n"
    "  call *%ecx\n"
    "  movsd xmm_flags_c, %xmm3\n"
    "  divsd xmm_flags_three, %xmm3\n"
    "  ret\n"
    FROM_DEFAULT(xmm_flags_seen_indirect, "_xmm_flags_divide_read_divide", "")
    FROM_DEFAULT(xmm_flags_after_indirect, "_xmm_flags_divide_read_divide", "  movl (%esp), %eax\n")
    "_xmm_flags_beside_x87:\n"
    "  movsd xmm_flags_c, %xmm2\n"
    "  addsd %xmm2, %xmm2\n"
    "  fld1\n"
    "  fdivl xmm_flags_three\n"
    "  fld1\n"
    "  fdivl xmm_flags_z\n"
    "  fstp %st(0)\n"
    "  fstp %st(0)\n"
    "  ret\n"
    FROM_DEFAULT(xmm_flags_x87_aside, "_xmm_flags_beside_x87", "  movl (%esp), %eax\n"));

int tg_main(void) {
  tg_kv_hex("denormal product", xmm_flags_denormal_product());
  tg_kv_hex("normal product", xmm_flags_normal_product());
  tg_kv_hex("kept sequence", xmm_flags_kept());
  tg_kv_hex("nested sequence", xmm_flags_nested());
  tg_kv_hex("seen by a call", xmm_flags_before_read());
  tg_kv_hex("seen by an indirect call", xmm_flags_seen_indirect());
  tg_kv_hex("after an indirect call", xmm_flags_after_indirect());
  tg_kv_hex("beside x87 work", xmm_flags_x87_aside());
  return 0;
}
