/* The records exchanged with the native runners (native32_runner.c, and
   native64_runner.c where the kernel refuses 32-bit programs) over their
   standard input and output. Plain C with fixed-width fields only, so the
   -m32 runner and the 64-bit test side agree on every offset. */
#ifndef TALVO_LIFTER_ORACLE_NATIVE_PROTO_H
#define TALVO_LIFTER_ORACLE_NATIVE_PROTO_H

#include <stdint.h>

#define N32_MAGIC 0x5233334Eu /* "N33R" */

/* Fixed places in the runner's address space. Code runs at its own guest
   address inside the code region; every other byte of that region is int3, so
   execution that leaves the snippet stops at the first byte it reaches. */
#define N32_CODE_BASE 0x00400000u
#define N32_CODE_SIZE 0x00100000u
#define N32_DATA_BASE 0x00100000u
#define N32_DATA_SIZE 0x00100000u

/* Request flags. */
#define N32_LOAD_FPU 1u /* load fsave[] with frstor before the snippet */
#define N32_LOAD_SSE 2u /* load mxcsr and xmm[] before the snippet */
#define N32_SET_FS 4u   /* fs addresses a segment based at fs_base */

/* The arithmetic flags and DF; the only EFLAGS bits a request may set. */
#define N32_EFLAGS_SETTABLE 0x00000CD5u

/* Register order: eax ecx edx ebx esp ebp esi edi (the encoding order). */
typedef struct {
  uint32_t regs[8];
  uint32_t eflags;
  uint32_t mxcsr;
  uint8_t fsave[108]; /* FNSAVE image (protected mode, 32-bit) */
  uint8_t xmm[8][16];
} N32Cpu;

typedef struct {
  uint32_t magic;
  uint32_t flags;
  uint32_t code_addr; /* code bytes are placed here */
  uint32_t code_len;
  uint32_t entry;     /* first instruction to run */
  uint32_t mem_addr;  /* one data range, inside the data window */
  uint32_t mem_len;
  uint32_t fs_base;
  N32Cpu cpu;
  /* followed by code_len code bytes, then mem_len data bytes */
} N32Request;

/* How a run ended. */
#define N32_STOP_TRAP 0u /* reached an int3 of the code region: eip is its address */
/* The 64-bit runner has no equivalent of an instruction of the snippet and
   ran nothing: `refused` names it, `reason` says why. */
#define N32_STOP_REFUSED 0xFFFFFF00u

typedef struct {
  uint32_t magic;
  uint32_t stop;       /* N32_STOP_TRAP or the host signal number */
  uint32_t eip;        /* the int3 reached, or the faulting instruction */
  uint32_t fault_addr; /* for SIGSEGV/SIGBUS */
  N32Cpu cpu;
  char refused[16];    /* N32_STOP_REFUSED: the instruction's name */
  char reason[96];
  /* followed by mem_len data bytes */
} N32Response;

#endif
