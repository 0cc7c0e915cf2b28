/* The native half of the instruction oracle: a 32-bit process that runs x86
   bytes on this CPU from a given register, flag, x87/SSE and memory state and
   reports the state it ends in. Requests and answers are the records of
   native_proto.h on standard input and output, one run per request.

   The snippet runs at its own guest address in a code region filled with
   int3, so it ends at the first byte outside itself that it reaches (a ret to
   an int3 address placed on the stack, a branch target, the byte after it).
   Every end is a signal: the handler reads the interrupted state from the
   signal context on an alternate stack (the guest stack is the snippet's own)
   and jumps back to the loop. Built with gcc -m32, never with the project's
   compiler flags. */
#define _GNU_SOURCE
#include <asm/ldt.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "runner_io.h"

/* Read by the entry stub below; global so the assembler can name them. */
uint32_t n32_regs_in[8];
uint32_t n32_eflags_in;
uint32_t n32_entry;
uint32_t n32_fs_sel;

void n32_enter(void);
__asm__(
    ".text\n"
    ".globl n32_enter\n"
    "n32_enter:\n"
    "  movl n32_fs_sel, %eax\n"
    "  movw %ax, %fs\n"
    "  pushl n32_eflags_in\n"
    "  popfl\n"
    "  movl n32_regs_in+0, %eax\n"
    "  movl n32_regs_in+4, %ecx\n"
    "  movl n32_regs_in+8, %edx\n"
    "  movl n32_regs_in+12, %ebx\n"
    "  movl n32_regs_in+20, %ebp\n"
    "  movl n32_regs_in+24, %esi\n"
    "  movl n32_regs_in+28, %edi\n"
    "  movl n32_regs_in+16, %esp\n"
    "  jmp *n32_entry\n");

static sigjmp_buf g_back;
static N32Response g_resp;

/* Offsets in the kernel's 32-bit signal FPU frame (struct _fpstate_32). */
enum { kFpMagic = 110, kFpMxcsr = 136, kFpXmm = 272 };

static void OnSignal(int sig, siginfo_t* info, void* context) {
  /* The kernel clears DF for a handler; qemu-i386 leaves the snippet's, and
     the copies below would run backwards. */
  __asm__ volatile("cld");
  ucontext_t* uc = (ucontext_t*)context;
  greg_t* g = uc->uc_mcontext.gregs;
  uint32_t eip = (uint32_t)g[REG_EIP];
  if (sig == SIGTRAP) eip -= 1; /* int3 reports the address after itself */
  g_resp.stop = sig == SIGTRAP ? N32_STOP_TRAP : (uint32_t)sig;
  g_resp.eip = eip;
  g_resp.fault_addr = (uint32_t)(uintptr_t)info->si_addr;
  g_resp.cpu.regs[0] = (uint32_t)g[REG_EAX];
  g_resp.cpu.regs[1] = (uint32_t)g[REG_ECX];
  g_resp.cpu.regs[2] = (uint32_t)g[REG_EDX];
  g_resp.cpu.regs[3] = (uint32_t)g[REG_EBX];
  g_resp.cpu.regs[4] = (uint32_t)g[REG_UESP];
  g_resp.cpu.regs[5] = (uint32_t)g[REG_EBP];
  g_resp.cpu.regs[6] = (uint32_t)g[REG_ESI];
  g_resp.cpu.regs[7] = (uint32_t)g[REG_EDI];
  g_resp.cpu.eflags = (uint32_t)g[REG_EFL];
  const uint8_t* fp = (const uint8_t*)uc->uc_mcontext.fpregs;
  if (fp) {
    memcpy(g_resp.cpu.fsave, fp, 108);
    uint16_t magic;
    memcpy(&magic, fp + kFpMagic, 2);
    if (magic == 0) { /* the FXSR part follows */
      memcpy(&g_resp.cpu.mxcsr, fp + kFpMxcsr, 4);
      memcpy(g_resp.cpu.xmm, fp + kFpXmm, sizeof g_resp.cpu.xmm);
    }
  }
  siglongjmp(g_back, 1);
}

/* fs gets an LDT segment at the requested base, as the TEB is reached on the
   guest. Entry 0 of the LDT, user privilege: selector 7. */
static void SetFs(uint32_t base) {
  struct user_desc d;
  memset(&d, 0, sizeof d);
  d.entry_number = 0;
  d.base_addr = base;
  d.limit = 0xFFFFF;
  d.seg_32bit = 1;
  d.limit_in_pages = 1;
  d.useable = 1;
  if (syscall(SYS_modify_ldt, 1, &d, sizeof d) != 0) Die("modify_ldt failed");
  n32_fs_sel = 7;
}

int main(void) {
  g_runner_name = "native32_runner";
  MapFixed(N32_CODE_BASE, N32_CODE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC, 0xCC);
  MapFixed(N32_DATA_BASE, N32_DATA_SIZE, PROT_READ | PROT_WRITE, 0);
  CatchEnds(OnSignal);

  static N32Request req;
  for (;;) {
    if (!ReadRequest(&req, NULL)) return 0;

    memcpy(n32_regs_in, req.cpu.regs, sizeof n32_regs_in);
    n32_eflags_in = (req.cpu.eflags & N32_EFLAGS_SETTABLE) | 2u;
    n32_entry = req.entry;
    n32_fs_sel = 0;
    if (req.flags & N32_SET_FS) SetFs(req.fs_base);
    memset(&g_resp, 0, sizeof g_resp);
    g_resp.magic = N32_MAGIC;

    alarm(5);
    if (sigsetjmp(g_back, 1) == 0) {
      if (req.flags & N32_LOAD_SSE) {
        __asm__ volatile("ldmxcsr %0" ::"m"(req.cpu.mxcsr));
        __asm__ volatile(
            "movups 0(%0), %%xmm0\n movups 16(%0), %%xmm1\n movups 32(%0), %%xmm2\n"
            "movups 48(%0), %%xmm3\n movups 64(%0), %%xmm4\n movups 80(%0), %%xmm5\n"
            "movups 96(%0), %%xmm6\n movups 112(%0), %%xmm7\n" ::"r"(req.cpu.xmm)
            : "memory");
      }
      if (req.flags & N32_LOAD_FPU) __asm__ volatile("frstor %0" ::"m"(req.cpu.fsave));
      n32_enter();
    }
    alarm(0);
    __asm__ volatile("movw %w0, %%fs" ::"r"(0));

    int ok = WriteFull(&g_resp, sizeof g_resp) && WriteFull((void*)(uintptr_t)req.mem_addr, req.mem_len);
    memset((void*)(uintptr_t)req.code_addr, 0xCC, req.code_len);
    memset((void*)(uintptr_t)req.mem_addr, 0, req.mem_len);
    if (!ok) return 1;
  }
}
