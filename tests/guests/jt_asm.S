/* Jump-table shapes that other compilers emit and gcc does not: tables in
 * .text right after the function, a byte table of case numbers in front of
 * the address table, a table load into a register followed by jmp reg, and
 * a table bounded by a mask instead of a compare. Each function is
 * int f(unsigned x) (cdecl) and returns a value that names the case taken. */
#ifdef _WIN32
#define SYM(x) _##x
#define RODATA .section .rdata,"dr"
#else
#define SYM(x) x
#define RODATA .section .rodata
#endif
#define FUNC(x) .globl SYM(x); .def SYM(x); .scl 2; .type 32; .endef; SYM(x):
#ifndef _WIN32
#undef FUNC
#define FUNC(x) .globl SYM(x); .type SYM(x), @function; SYM(x):
#endif

	.text

/* cmp / ja / jmp [ecx*4+T] with T in .text: 8 cases. */
	.p2align 4
FUNC(jt_text)
	movl 4(%esp), %ecx
	cmpl $7, %ecx
	ja Ltx_default
	jmp *Ltx_table(,%ecx,4)
Ltx_0:	movl $100, %eax
	ret
Ltx_1:	movl $101, %eax
	ret
Ltx_2:	movl $102, %eax
	ret
Ltx_3:	movl $103, %eax
	ret
Ltx_4:	movl $104, %eax
	ret
Ltx_5:	leal 105(%ecx), %eax
	ret
Ltx_6:	movl $106, %eax
	ret
Ltx_7:	movl $107, %eax
	ret
Ltx_default:
	movl $-1, %eax
	ret
	.p2align 2
Ltx_table:
	.long Ltx_0, Ltx_1, Ltx_2, Ltx_3, Ltx_4, Ltx_5, Ltx_6, Ltx_7
	.p2align 4, 0xcc

/* cmp ecx,20 / ja / movzx eax, byte [ecx+B] / jmp [eax*4+T]: 21 case
 * numbers select one of 6 entries; both tables in .text. */
FUNC(jt_bytes)
	movl 4(%esp), %ecx
	cmpl $20, %ecx
	ja Lby_default
	movzbl Lby_index(%ecx), %eax
	jmp *Lby_table(,%eax,4)
Lby_0:	movl $200, %eax
	ret
Lby_1:	movl $201, %eax
	ret
Lby_2:	movl $202, %eax
	ret
Lby_3:	movl $203, %eax
	ret
Lby_4:	movl $204, %eax
	ret
Lby_default:
	movl $-2, %eax
	ret
	.p2align 2
Lby_table:
	.long Lby_0, Lby_1, Lby_2, Lby_3, Lby_4, Lby_default
Lby_index:
	.byte 0, 1, 1, 2, 5, 5, 3, 3, 3, 4, 0, 5, 2, 2, 1, 4, 4, 5, 0, 3, 1
	.p2align 4, 0xcc

/* cmp / ja / mov edx, [eax*4+T] / jmp edx with T in .rdata. */
FUNC(jt_load)
	movl 4(%esp), %eax
	cmpl $5, %eax
	ja Lld_default
	movl Lld_table(,%eax,4), %edx
	movl $300, %ecx
	jmp *%edx
Lld_0:	leal 0(%ecx), %eax
	ret
Lld_1:	leal 1(%ecx), %eax
	ret
Lld_2:	leal 2(%ecx), %eax
	ret
Lld_3:	leal 3(%ecx), %eax
	ret
Lld_4:	leal 4(%ecx), %eax
	ret
Lld_default:
	movl $-3, %eax
	ret
	RODATA
	.p2align 2
Lld_table:
	.long Lld_0, Lld_1, Lld_2, Lld_3, Lld_4, Lld_0
	.text
	.p2align 4, 0xcc

/* A mask instead of a compare: and ecx,3 / jmp [ecx*4+T], T in .text after
 * the code and followed by code, so only its own dwords are relocated. */
FUNC(jt_masked)
	movl 4(%esp), %ecx
	andl $3, %ecx
	jmp *Lmk_table(,%ecx,4)
Lmk_0:	movl $400, %eax
	ret
Lmk_1:	movl $401, %eax
	ret
Lmk_2:	movl $402, %eax
	ret
Lmk_3:	movl $403, %eax
	ret
	.p2align 2
Lmk_table:
	.long Lmk_0, Lmk_1, Lmk_2, Lmk_3
	.p2align 4, 0xcc

FUNC(jt_after)
	movl 4(%esp), %eax
	addl $1, %eax
	ret
#ifndef _WIN32
	.section .note.GNU-stack,"",@progbits
#endif
