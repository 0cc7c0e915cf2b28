/* A setjmp/longjmp pair of our own (the guests link no C runtime).
 * tg_jmp_buf: ebx, esi, edi, ebp, esp after return, return address. */
#ifdef _WIN32
#define SYM(x) _##x
#define FUNC(x) .globl SYM(x); .def SYM(x); .scl 2; .type 32; .endef; SYM(x):
#else
#define SYM(x) x
#define FUNC(x) .globl SYM(x); .type SYM(x), @function; SYM(x):
#endif
	.text
	.p2align 4
FUNC(tg_setjmp)
	movl 4(%esp), %eax
	movl %ebx, 0(%eax)
	movl %esi, 4(%eax)
	movl %edi, 8(%eax)
	movl %ebp, 12(%eax)
	leal 4(%esp), %ecx
	movl %ecx, 16(%eax)
	movl (%esp), %ecx
	movl %ecx, 20(%eax)
	xorl %eax, %eax
	ret

	.p2align 4
FUNC(tg_longjmp)
	movl 4(%esp), %edx
	movl 8(%esp), %eax
	testl %eax, %eax
	jnz 1f
	incl %eax
1:	movl 0(%edx), %ebx
	movl 4(%edx), %esi
	movl 8(%edx), %edi
	movl 12(%edx), %ebp
	movl 16(%edx), %esp
	jmp *20(%edx)
#ifndef _WIN32
	.section .note.GNU-stack,"",@progbits
#endif
