/* Instructions that raise the processor's exceptions, one function each;
 * the global label NAME_at marks the instruction. A function returns 7 when
 * a handler continued after the instruction; the divisions return their
 * quotient. int3, ud2 and hlt sit behind a branch, as an assertion's do:
 * the code after them is reached by the branch too. */
#include "seh_record.h"

#define AT(x) .globl SYM(x); SYM(x):

	.text

#define BEHIND_BRANCH(name, ...) \
	FUNC(name) movl 4(%esp), %eax; testl %eax, %eax; jnz 1f; AT(name##_at) __VA_ARGS__; \
	1: movl $7, %eax; ret

#define PLAIN(name, ...) \
	FUNC(name) movl 4(%esp), %eax; AT(name##_at) __VA_ARGS__; movl $7, %eax; ret

	.p2align 4
BEHIND_BRANCH(cpu_int3, int3)
BEHIND_BRANCH(cpu_ud2, ud2)
BEHIND_BRANCH(cpu_hlt, hlt)
PLAIN(cpu_cli, cli)
PLAIN(cpu_sti, sti)
PLAIN(cpu_in, inb %dx, %al)
PLAIN(cpu_out, outb %al, %dx)
/* 16-byte operands at the address given, which is not a multiple of 16. */
PLAIN(cpu_movaps_load, movaps (%eax), %xmm0)
PLAIN(cpu_movaps_store, movaps %xmm1, (%eax))
PLAIN(cpu_movdqa, movdqa (%eax), %xmm2)
PLAIN(cpu_addps, addps (%eax), %xmm3)

/* 0x7FFFFFFF + 1 sets OF. */
FUNC(cpu_into)
	movl $0x7FFFFFFF, %eax
	addl $1, %eax
AT(cpu_into_at)
	into
	movl $7, %eax
	ret

/* 1 + 1 leaves OF clear: into does nothing. */
FUNC(cpu_into_clear)
	movl $1, %eax
	addl $1, %eax
	into
	movl $8, %eax
	ret

/* 100 / arg, unsigned. */
FUNC(cpu_div)
	movl 4(%esp), %ecx
	movl $100, %eax
	xorl %edx, %edx
AT(cpu_div_at)
	divl %ecx
	ret

/* -100 / arg, signed. */
FUNC(cpu_idiv)
	movl 4(%esp), %ecx
	movl $-100, %eax
	cdq
AT(cpu_idiv_at)
	idivl %ecx
	ret

/* INT_MIN / -1: the quotient does not fit. */
FUNC(cpu_idiv_min)
	movl $0x80000000, %eax
	cdq
	movl $-1, %ecx
AT(cpu_idiv_min_at)
	idivl %ecx
	ret

/* int cpu_try_ud2(handler h): ud2 inside a record of this function's own
 * with handler h (the __try { ... } __except shape); returns 7 when h
 * continued after it, else the code h stored. */
	.p2align 4
FUNC(cpu_try_ud2)
	pushl %ebp
	movl %esp, %ebp
	LINK(8(%ebp), _cpu_try_ud2_resume)
	xorl %eax, %eax
	testl %eax, %eax
	jnz 1f
AT(cpu_try_ud2_at)
	ud2
1:	movl $7, %eax
	UNLINK_RETURN
FUNC(cpu_try_ud2_resume)
	movl 16(%esp), %eax
	UNLINK_RETURN
