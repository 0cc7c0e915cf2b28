/* The registration records of the SEH test guests' assembly, as
 * MSVC-compiled code builds them (see seh_frames.S). */
#ifndef SEH_RECORD_H
#define SEH_RECORD_H

#define SYM(x) _##x
#define FUNC(x) .globl SYM(x); .def SYM(x); .scl 2; .type 32; .endef; SYM(x):

/* Links a record with handler h and resume address r; ebx, esi, edi and
 * ebp of the owner are saved below its ebp. */
#define LINK(h, r) \
	pushl %ebx; pushl %esi; pushl %edi; \
	pushl $0; pushl %ebp; pushl $r; pushl h; pushl %fs:0; movl %esp, %fs:0

/* Unlinks the record at esp and returns eax to the owner's caller. */
#define UNLINK_RETURN \
	movl (%esp), %ecx; movl %ecx, %fs:0; addl $20, %esp; \
	popl %edi; popl %esi; popl %ebx; popl %ebp; ret

#endif
