/* Exception registration records built as MSVC-compiled code builds them:
 * pushed on the stack and linked at fs:[0] by the function that owns them.
 * Every record here has the same shape:
 *   +0 next, +4 handler, +8 resume address, +12 the owner's ebp, +16 code
 * seh_catch_handler, the handler of the catching frames, unwinds the frames
 * above its own with RtlUnwind, stores the exception code in its record and
 * resumes the owner at the resume address with esp at the record and the
 * owner's ebp, as an __except block is entered. */
#include "seh_record.h"

	.text

/* int seh_guard(void (*fn)(void *), void *arg, handler h): calls fn(arg)
 * inside a record whose handler is h; returns 0. */
	.p2align 4
FUNC(seh_guard)
	pushl %ebp
	movl %esp, %ebp
	LINK(16(%ebp), _seh_guard_resume)
	pushl 12(%ebp)
	call *8(%ebp)
	addl $4, %esp
	xorl %eax, %eax
	UNLINK_RETURN
FUNC(seh_guard_resume)
	movl 16(%esp), %eax
	UNLINK_RETURN

/* int seh_try(void (*fn)(void *), void *arg): calls fn(arg) inside a
 * catching record; returns 0, or the code of an exception fn raised. */
	.p2align 4
FUNC(seh_try)
	pushl %ebp
	movl %esp, %ebp
	LINK($_seh_catch_handler, _seh_try_resume)
	pushl 12(%ebp)
	call *8(%ebp)
	addl $4, %esp
	xorl %eax, %eax
	UNLINK_RETURN
FUNC(seh_try_resume)
	movl 16(%esp), %eax
	UNLINK_RETURN

/* int seh_try_write(int *p, int v, handler h): the __try { *p = v; }
 * __except shape, the write made by the function that owns the record
 * (handler h: seh_catch_handler resumes here, another may continue);
 * returns 0, or the code of the exception the write raised. */
	.p2align 4
FUNC(seh_try_write)
	pushl %ebp
	movl %esp, %ebp
	LINK(16(%ebp), _seh_try_write_resume)
	movl 8(%ebp), %ecx
	movl 12(%ebp), %edx
	movl %edx, (%ecx)
	xorl %eax, %eax
	UNLINK_RETURN
FUNC(seh_try_write_resume)
	movl 16(%esp), %eax
	UNLINK_RETURN

/* EXCEPTION_DISPOSITION seh_catch_handler(EXCEPTION_RECORD *, void *frame,
 * CONTEXT *, void *): searches on while an unwind is in progress. */
	.p2align 4
FUNC(seh_catch_handler)
	movl 4(%esp), %eax
	testl $6, 4(%eax)
	jz 1f
	movl $1, %eax
	ret
1:	movl 8(%esp), %ebx
	movl (%eax), %ecx
	movl %ecx, 16(%ebx)
	pushl $0
	pushl %eax
	pushl $2f
	pushl %ebx
	call *__imp__RtlUnwind@16
2:	movl %ebx, %esp
	movl 12(%ebx), %ebp
/* The jump into the owner: a resume site of the lifter's manifest. */
FUNC(seh_resume_jump)
	jmp *8(%ebx)
