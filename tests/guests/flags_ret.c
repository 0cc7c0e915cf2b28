/* Arithmetic flags a function leaves at its return, read by its caller:
 * compilers never pass them so, hand-written assembly may. Each helper sets
 * or clears the carry and returns; each caller first gives the carry the
 * other value, calls, and reads it back: right after the call, behind a
 * tail jump, through an indirect call, in the next callee, or behind a
 * shift by cl = 0 (which leaves the flags alone). Every helper has one
 * reader, so a reader that is missed shows. Printed: each caller's carry as
 * read. */
#include "tg.h"

/* Each routine a function symbol, as the lists and objdump expect. */
#ifdef _WIN32
#define FN(x) ".globl " x "\n.def " x "; .scl 2; .type 32; .endef\n" x ":\n"
#define C(x) "_" #x
#else
#define FN(x) ".globl " x "\n.type " x ", @function\n" x ":\n"
#define C(x) #x
#endif

int carry_direct(void);
int carry_cleared(void);
int carry_tail(void);
int carry_indirect(void);
int carry_next_callee(void);
int carry_shift_cl(void);

__asm__(
    ".text\n"
    FN("set_carry_a") " stc\n ret\n"
    FN("clear_carry_b") " clc\n ret\n"
    FN("set_carry_c") " stc\n ret\n"
    FN("jump_to_c") " jmp set_carry_c\n"
    FN("set_carry_d") " stc\n ret\n"
    FN("set_carry_e") " stc\n ret\n"
    FN("set_carry_f") " stc\n ret\n"
    FN("carry_to_eax") " setc %al\n movzbl %al, %eax\n ret\n"

    FN(C(carry_direct)) " clc\n call set_carry_a\n setc %al\n movzbl %al, %eax\n ret\n"
    FN(C(carry_cleared)) " stc\n call clear_carry_b\n setc %al\n movzbl %al, %eax\n ret\n"
    FN(C(carry_tail)) " clc\n call jump_to_c\n setc %al\n movzbl %al, %eax\n ret\n"
    FN(C(carry_indirect)) " mov $set_carry_d, %ecx\n clc\n call *%ecx\n setc %al\n movzbl %al, %eax\n ret\n"
    FN(C(carry_next_callee)) " clc\n call set_carry_e\n call carry_to_eax\n ret\n"
    FN(C(carry_shift_cl)) " mov $0, %ecx\n clc\n call set_carry_f\n shl %cl, %edx\n"
    " setc %al\n movzbl %al, %eax\n ret\n");

int tg_main(void) {
  tg_kv_dec("direct", carry_direct());
  tg_kv_dec("cleared", carry_cleared());
  tg_kv_dec("tail jump", carry_tail());
  tg_kv_dec("indirect call", carry_indirect());
  tg_kv_dec("next callee", carry_next_callee());
  tg_kv_dec("shift by cl 0", carry_shift_cl());
  return 0;
}
