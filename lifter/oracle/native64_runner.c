/* The native half of the instruction oracle on hosts whose kernel refuses
   32-bit programs: a 64-bit process that runs the same requests as
   native32_runner.c (native_proto.h) on this CPU in 64-bit mode.

   A snippet's instructions are re-encoded one by one into a region of their
   own, keeping their 32-bit meaning: memory operands, string instructions,
   loop and jecxz get the address-size prefix, so that addresses (and the
   counts in ecx) are computed in 32 bits and wrap at 4 GiB as in 32-bit mode;
   an absolute [disp32], which 64-bit mode reads as rip-relative, gets a SIB
   byte; the one-byte inc/dec (REX prefixes in 64-bit mode) become their ModRM
   forms; branches are re-aimed at the re-encoded code; ret becomes a 32-bit
   load of the return address, the stack step and a jump through r11, which no
   snippet names. The fs segment becomes gs with the requested base (an fs
   base plus offset past 4 GiB does not wrap, unlike in 32-bit mode). An
   indirect jump into the snippet itself stops at the int3 of its guest
   address instead of running on. Registers are loaded zero-extended and every
   32-bit result zero-extends, so the upper halves stay zero. Everything below 4 GiB: the code and data regions at
   their fixed addresses, the re-encoded code at N64_XLAT_BASE.

   An instruction with no 64-bit form of the same meaning (the stack's pushes
   and pops, BCD adjustments, segment loads, far transfers...) makes the runner
   refuse the whole snippet with N32_STOP_REFUSED, its name and the reason; the
   test side then asks the 32-bit runner under qemu-i386.

   Ends are signals as in the 32-bit runner: the handler maps the interrupted
   address back to the guest's (a fault to the start of its instruction, a
   trap to the end of it) and converts the FXSAVE image of the signal frame
   into the FNSAVE image of the records; its instruction pointer is mapped
   back the same way and its selectors are 0 (they belong to the mode). */
#define _GNU_SOURCE
#include <Zydis/Zydis.h>
#include <asm/prctl.h>
#include <cpuid.h>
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

#define N64_XLAT_BASE 0x10000000u
#define N64_XLAT_SIZE 0x00100000u
#define N64_MAX_CODE 0x2000u
/* gs base while the request sets no fs: far above the low 4 GiB and unmapped,
   so an fs access faults as through the null selector of the 32-bit runner. */
#define N64_NO_FS 0x400000000000ull

/* Read by the entry stub below. */
uint32_t n64_regs_in[8];
uint64_t n64_eflags_in;
uint64_t n64_entry;
uint32_t n64_flags;
uint32_t n64_mxcsr;
uint8_t n64_xmm[128] __attribute__((aligned(16)));
uint8_t n64_fsave[108];

void n64_enter(void);
__asm__(
    ".text\n"
    ".globl n64_enter\n"
    "n64_enter:\n"
    "  testl $2, n64_flags(%rip)\n"
    "  jz 1f\n"
    "  ldmxcsr n64_mxcsr(%rip)\n"
    "  movups n64_xmm+0(%rip), %xmm0\n"
    "  movups n64_xmm+16(%rip), %xmm1\n"
    "  movups n64_xmm+32(%rip), %xmm2\n"
    "  movups n64_xmm+48(%rip), %xmm3\n"
    "  movups n64_xmm+64(%rip), %xmm4\n"
    "  movups n64_xmm+80(%rip), %xmm5\n"
    "  movups n64_xmm+96(%rip), %xmm6\n"
    "  movups n64_xmm+112(%rip), %xmm7\n"
    "1:\n"
    "  testl $1, n64_flags(%rip)\n"
    "  jz 2f\n"
    "  frstor n64_fsave(%rip)\n"
    "2:\n"
    "  pushq n64_eflags_in(%rip)\n"
    "  popfq\n"
    "  movl n64_regs_in+0(%rip), %eax\n"
    "  movl n64_regs_in+4(%rip), %ecx\n"
    "  movl n64_regs_in+8(%rip), %edx\n"
    "  movl n64_regs_in+12(%rip), %ebx\n"
    "  movl n64_regs_in+20(%rip), %ebp\n"
    "  movl n64_regs_in+24(%rip), %esi\n"
    "  movl n64_regs_in+28(%rip), %edi\n"
    "  movl n64_regs_in+16(%rip), %esp\n"
    "  jmpq *n64_entry(%rip)\n");

/* One guest instruction and where its re-encoding lies. */
typedef struct {
  uint32_t guest, guest_end;
  uint64_t host, host_end;
} Piece;

static Piece g_pieces[N64_MAX_CODE];
static int g_piece_count;
static uint64_t g_xlat_end = N64_XLAT_BASE; /* end of what the last request wrote */
static sigjmp_buf g_back;
static N32Response g_resp;
static int g_lahf_ok;

/* The guest address of a host address: inside re-encoded code, the start of
   the instruction it lies in (faults) or the end of the one it follows
   (traps); elsewhere (the int3 code region, a wild target) itself. */
static uint32_t GuestOf(uint64_t host, int after) {
  for (int i = 0; i < g_piece_count; ++i) {
    const Piece* p = &g_pieces[i];
    if (!after && host >= p->host && host < p->host_end) return p->guest;
    if (after && host > p->host && host <= p->host_end) return p->guest_end;
  }
  return (uint32_t)host;
}

static uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

static void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

/* The full tag word of FNSAVE from FXSAVE's abridged one: an occupied
   register is tagged by its contents. */
static uint32_t FullTag(const uint8_t* fx) {
  const unsigned top = Get16(fx + 2) >> 11 & 7;
  uint32_t tag = 0;
  for (unsigned i = 0; i < 8; ++i) {
    unsigned t = 3;
    if (fx[4] >> i & 1) {
      const uint8_t* r = fx + 32 + 16 * ((i - top) & 7);
      uint64_t sig;
      memcpy(&sig, r, 8);
      const unsigned exp = Get16(r + 8) & 0x7FFF;
      if (exp == 0x7FFF) t = 2;
      else if (exp == 0) t = sig == 0 ? 1 : 2;
      else t = sig >> 63 ? 0 : 2;
    }
    tag |= t << (2 * i);
  }
  return tag;
}

static void OnSignal(int sig, siginfo_t* info, void* context) {
  ucontext_t* uc = (ucontext_t*)context;
  greg_t* g = uc->uc_mcontext.gregs;
  const uint64_t rip = (uint64_t)g[REG_RIP];
  g_resp.stop = sig == SIGTRAP ? N32_STOP_TRAP : (uint32_t)sig;
  g_resp.eip = sig == SIGTRAP ? GuestOf(rip, 1) - 1 : GuestOf(rip, 0);
  g_resp.fault_addr = (uint32_t)(uintptr_t)info->si_addr;
  const int order[8] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI};
  for (int i = 0; i < 8; ++i) g_resp.cpu.regs[i] = (uint32_t)g[order[i]];
  g_resp.cpu.eflags = (uint32_t)g[REG_EFL];
  const uint8_t* fx = (const uint8_t*)uc->uc_mcontext.fpregs;
  if (fx) {
    uint8_t* img = g_resp.cpu.fsave;
    uint64_t fip, fdp;
    memcpy(&fip, fx + 8, 8);
    memcpy(&fdp, fx + 16, 8);
    Put32(img + 0, 0xFFFF0000u | Get16(fx));
    Put32(img + 4, 0xFFFF0000u | Get16(fx + 2));
    Put32(img + 8, 0xFFFF0000u | FullTag(fx));
    Put32(img + 12, GuestOf(fip, 0));
    Put32(img + 16, (uint32_t)(Get16(fx + 6) & 0x7FF) << 16);
    Put32(img + 20, (uint32_t)fdp);
    Put32(img + 24, 0xFFFF0000u);
    for (int st = 0; st < 8; ++st) memcpy(img + 28 + 10 * st, fx + 32 + 16 * st, 10);
    memcpy(&g_resp.cpu.mxcsr, fx + 24, 4);
    memcpy(g_resp.cpu.xmm, fx + 160, sizeof g_resp.cpu.xmm);
  }
  siglongjmp(g_back, 1);
}

static void SetGsBase(uint64_t base) {
  if (syscall(SYS_arch_prctl, ARCH_SET_GS, base) != 0) Die("arch_prctl(ARCH_SET_GS) failed");
}

/* --- re-encoding ------------------------------------------------------- */

static const char kStack[] = "a 64-bit process pushes and pops 8 bytes: no 32-bit stack form";
static const char kBcd[] = "no BCD adjustments in 64-bit mode";
static const char kGone[] = "no such instruction in 64-bit mode";
static const char kSegment[] = "segment loads and far transfers need the 32-bit segments";
static const char kSystem[] = "interrupts and system calls reach the 64-bit kernel interface";
static const char kSelector[] = "descriptor and selector instructions differ in 64-bit mode";
static const char kAddr16[] = "no 16-bit addressing in 64-bit mode";
static const char kIp16[] = "no 16-bit instruction pointer in 64-bit mode";
static const char kGs[] = "gs is the 32-bit C library's thread segment";
static const char kLahf[] = "this processor has no lahf/sahf in 64-bit mode";
static const char kInside[] = "an entry or branch target inside an instruction";
static const char kFar[] = "a branch target out of reach of the re-encoded code";
static const char kLong[] = "snippet too long to re-encode";

static const struct {
  ZydisMnemonic mnemonic;
  const char* why;
} kRefused[] = {
    {ZYDIS_MNEMONIC_PUSH, kStack},     {ZYDIS_MNEMONIC_POP, kStack},      {ZYDIS_MNEMONIC_PUSHA, kStack},
    {ZYDIS_MNEMONIC_PUSHAD, kStack},   {ZYDIS_MNEMONIC_POPA, kStack},     {ZYDIS_MNEMONIC_POPAD, kStack},
    {ZYDIS_MNEMONIC_PUSHF, kStack},    {ZYDIS_MNEMONIC_PUSHFD, kStack},   {ZYDIS_MNEMONIC_POPF, kStack},
    {ZYDIS_MNEMONIC_POPFD, kStack},    {ZYDIS_MNEMONIC_CALL, kStack},     {ZYDIS_MNEMONIC_ENTER, kStack},
    {ZYDIS_MNEMONIC_LEAVE, kStack},    {ZYDIS_MNEMONIC_DAA, kBcd},        {ZYDIS_MNEMONIC_DAS, kBcd},
    {ZYDIS_MNEMONIC_AAA, kBcd},        {ZYDIS_MNEMONIC_AAS, kBcd},        {ZYDIS_MNEMONIC_AAM, kBcd},
    {ZYDIS_MNEMONIC_AAD, kBcd},        {ZYDIS_MNEMONIC_BOUND, kGone},     {ZYDIS_MNEMONIC_INTO, kGone},
    {ZYDIS_MNEMONIC_ARPL, kGone},      {ZYDIS_MNEMONIC_SALC, kGone},      {ZYDIS_MNEMONIC_LES, kSegment},
    {ZYDIS_MNEMONIC_LDS, kSegment},    {ZYDIS_MNEMONIC_LSS, kSegment},    {ZYDIS_MNEMONIC_LFS, kSegment},
    {ZYDIS_MNEMONIC_LGS, kSegment},    {ZYDIS_MNEMONIC_IRET, kSegment},   {ZYDIS_MNEMONIC_IRETD, kSegment},
    {ZYDIS_MNEMONIC_INT, kSystem},     {ZYDIS_MNEMONIC_SYSENTER, kSystem}, {ZYDIS_MNEMONIC_SYSEXIT, kSystem},
    {ZYDIS_MNEMONIC_SYSCALL, kSystem}, {ZYDIS_MNEMONIC_SYSRET, kSystem},  {ZYDIS_MNEMONIC_LAR, kSelector},
    {ZYDIS_MNEMONIC_LSL, kSelector},   {ZYDIS_MNEMONIC_VERR, kSelector},  {ZYDIS_MNEMONIC_VERW, kSelector},
    {ZYDIS_MNEMONIC_SGDT, kSelector},  {ZYDIS_MNEMONIC_SIDT, kSelector},  {ZYDIS_MNEMONIC_SLDT, kSelector},
    {ZYDIS_MNEMONIC_STR, kSelector},
};

/* One decoded guest instruction and how it is re-encoded. */
enum Kind { kCopy, kJcc, kJmp, kLoop, kRet, kJmpMem, kBad };

typedef struct {
  ZydisDecodedInstruction in;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  const uint8_t* bytes;
  enum Kind kind;
  uint32_t target;  /* kJcc, kJmp, kLoop */
  int asz;          /* gets the address-size prefix */
} Insn;

static Insn g_insns[N64_MAX_CODE];

static int UsesMemory(const Insn* x) {
  for (int i = 0; i < x->in.operand_count; ++i)
    if (x->ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY) return 1;
  return 0;
}

static int NamesSegment(const Insn* x) {
  for (int i = 0; i < x->in.operand_count; ++i)
    if (x->ops[i].type == ZYDIS_OPERAND_TYPE_REGISTER && x->ops[i].reg.value >= ZYDIS_REGISTER_ES &&
        x->ops[i].reg.value <= ZYDIS_REGISTER_GS)
      return 1;
  return 0;
}

/* The reason an instruction has no 64-bit equivalent, or NULL. */
static const char* Refusal(const Insn* x) {
  const ZydisDecodedInstruction* in = &x->in;
  for (size_t i = 0; i < sizeof kRefused / sizeof kRefused[0]; ++i)
    if (in->mnemonic == kRefused[i].mnemonic) return kRefused[i].why;
  if (in->meta.branch_type == ZYDIS_BRANCH_TYPE_FAR || NamesSegment(x)) return kSegment;
  if (in->mnemonic == ZYDIS_MNEMONIC_JCXZ || (in->address_width == 16 && (UsesMemory(x) || x->kind == kLoop)))
    return kAddr16;
  if ((in->meta.category == ZYDIS_CATEGORY_COND_BR || in->meta.category == ZYDIS_CATEGORY_UNCOND_BR ||
       in->meta.category == ZYDIS_CATEGORY_RET) &&
      in->operand_width == 16)
    return kIp16;
  if (in->attributes & ZYDIS_ATTRIB_HAS_SEGMENT_GS) return kGs;
  if ((in->mnemonic == ZYDIS_MNEMONIC_LAHF || in->mnemonic == ZYDIS_MNEMONIC_SAHF) && !g_lahf_ok) return kLahf;
  return NULL;
}

/* Bytes of a re-encoded instruction; out may be NULL to measure. `here` is
   the host address it is placed at, `to` the host target of a branch. */
static size_t Emit(const Insn* x, uint8_t* out, uint64_t here, uint64_t to) {
  uint8_t b[40];
  size_t n = 0;
  const ZydisDecodedInstruction* in = &x->in;
  const uint8_t* s = x->bytes;
  const size_t np = in->raw.prefix_count;
  switch (x->kind) {
    case kJcc: {
      const uint8_t cc = (in->opcode_map == ZYDIS_OPCODE_MAP_0F ? in->opcode : in->opcode + 0x10) & 0x0F;
      b[n++] = 0x0F, b[n++] = 0x80 | cc;
      n += 4;
      Put32(b + n - 4, (uint32_t)(to - (here + n)));
      break;
    }
    case kJmp:
      b[n++] = 0xE9;
      n += 4;
      Put32(b + n - 4, (uint32_t)(to - (here + n)));
      break;
    case kLoop: /* loop/jecxz +2 to the jump; jmp short over it; jmp target */
      b[n++] = 0x67, b[n++] = in->opcode, b[n++] = 0x02, b[n++] = 0xEB, b[n++] = 0x05, b[n++] = 0xE9;
      n += 4;
      Put32(b + n - 4, (uint32_t)(to - (here + n)));
      break;
    case kRet: { /* mov r11d, [esp]; lea esp, [esp+4+imm]; jmp r11 */
      const uint32_t step = 4 + (in->raw.imm[0].size ? (uint32_t)in->raw.imm[0].value.u : 0);
      const uint8_t seq[] = {0x67, 0x44, 0x8B, 0x1C, 0x24, 0x67, 0x8D, 0xA4, 0x24};
      memcpy(b, seq, sizeof seq);
      n = sizeof seq;
      Put32(b + n, step);
      n += 4;
      b[n++] = 0x41, b[n++] = 0xFF, b[n++] = 0xE3;
      break;
    }
    case kBad:
      b[n++] = 0x0F, b[n++] = 0x0B; /* ud2: SIGILL here, as the undecodable bytes raise */
      break;
    case kCopy:
    case kJmpMem: {
      if (x->asz) b[n++] = 0x67;
      for (size_t i = 0; i < np; ++i) b[n++] = s[i] == 0x64 ? 0x65 : s[i];
      size_t i = np;
      if (x->kind == kJmpMem) { /* mov r11d, the operand; then jmp r11 */
        b[n++] = 0x44, b[n++] = 0x8B;
        i = in->raw.modrm.offset;
      } else if (in->opcode_map == ZYDIS_OPCODE_MAP_DEFAULT && in->opcode >= 0x40 && in->opcode <= 0x4F) {
        b[n++] = 0xFF, b[n++] = (uint8_t)(0xC0 | (in->opcode & 0x0F));
        i = in->length;
      }
      for (; i < in->length; ++i) {
        uint8_t v = s[i];
        if (i == np && in->opcode_map == ZYDIS_OPCODE_MAP_DEFAULT && v == 0x82) v = 0x80;
        const int modrm = (in->attributes & ZYDIS_ATTRIB_HAS_MODRM) && i == in->raw.modrm.offset;
        if (modrm && x->kind == kJmpMem) v = (uint8_t)((v & 0xC7) | 3 << 3);
        if (modrm && in->raw.modrm.mod == 0 && in->raw.modrm.rm == 5) {
          b[n++] = (uint8_t)((v & 0xF8) | 4); /* [disp32] through a SIB with neither base nor index */
          v = 0x25;
        }
        b[n++] = v;
      }
      if (x->kind == kJmpMem) b[n++] = 0x41, b[n++] = 0xFF, b[n++] = 0xE3;
      break;
    }
  }
  if (out) memcpy(out, b, n);
  return n;
}

/* Re-encodes the request's code into the translation region; the host entry,
   or 0 with the refused instruction's name and the reason in the response. */
static uint64_t Translate(const N32Request* req, const uint8_t* code) {
  static uint8_t buf[N64_MAX_CODE + 16];
  g_piece_count = 0;
  if (req->code_len > N64_MAX_CODE) {
    snprintf(g_resp.refused, sizeof g_resp.refused, "(snippet)");
    snprintf(g_resp.reason, sizeof g_resp.reason, "%s", kLong);
    return 0;
  }
  memcpy(buf, code, req->code_len);
  memset(buf + req->code_len, 0xCC, 16); /* what follows in the code region */
  ZydisDecoder dec;
  ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  const uint32_t base = req->code_addr, end = req->code_addr + req->code_len;
  int count = 0;
  for (uint32_t off = 0; off < req->code_len; ++count) {
    Insn* x = &g_insns[count];
    memset(x, 0, sizeof *x);
    x->bytes = buf + off;
    Piece* p = &g_pieces[count];
    p->guest = base + off;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec, buf + off, req->code_len + 15 - off, &x->in, x->ops))) {
      x->kind = kBad;
      p->guest_end = p->guest + 1;
      off += 1;
      continue;
    }
    const ZydisDecodedInstruction* in = &x->in;
    p->guest_end = p->guest + in->length;
    off += in->length;
    const ZydisMnemonic m = in->mnemonic;
    if (m == ZYDIS_MNEMONIC_LOOP || m == ZYDIS_MNEMONIC_LOOPE || m == ZYDIS_MNEMONIC_LOOPNE ||
        m == ZYDIS_MNEMONIC_JECXZ)
      x->kind = kLoop;
    else if (in->meta.category == ZYDIS_CATEGORY_COND_BR)
      x->kind = kJcc;
    else if (m == ZYDIS_MNEMONIC_JMP && (in->attributes & ZYDIS_ATTRIB_IS_RELATIVE))
      x->kind = kJmp;
    else if (m == ZYDIS_MNEMONIC_JMP && in->raw.modrm.mod != 3 && in->meta.branch_type != ZYDIS_BRANCH_TYPE_FAR)
      x->kind = kJmpMem;
    else if (m == ZYDIS_MNEMONIC_RET && in->meta.branch_type != ZYDIS_BRANCH_TYPE_FAR)
      x->kind = kRet;
    else
      x->kind = kCopy;
    const char* why = Refusal(x);
    if (why) {
      snprintf(g_resp.refused, sizeof g_resp.refused, "%s", ZydisMnemonicGetString(m));
      snprintf(g_resp.reason, sizeof g_resp.reason, "%s", why);
      return 0;
    }
    if (x->kind == kJcc || x->kind == kJmp || x->kind == kLoop)
      x->target = p->guest_end + (uint32_t)in->raw.imm[0].value.s;
    x->asz = (x->kind == kCopy || x->kind == kJmpMem) && UsesMemory(x);
  }
  /* Lay the pieces out, then emit with every branch's host target known. */
  uint64_t at = N64_XLAT_BASE;
  for (int i = 0; i < count; ++i) {
    g_pieces[i].host = at;
    at += Emit(&g_insns[i], NULL, at, at);
    g_pieces[i].host_end = at;
  }
  g_piece_count = count;
  const uint32_t last = count ? g_pieces[count - 1].guest_end : end;
  uint64_t entry = 0;
  for (int i = 0; i < count; ++i) {
    uint64_t to = 0;
    if (g_insns[i].kind == kJcc || g_insns[i].kind == kJmp || g_insns[i].kind == kLoop) {
      const uint32_t t = g_insns[i].target;
      to = t;
      if (t >= base && t < last) {
        to = 0;
        for (int k = 0; k < count; ++k)
          if (g_pieces[k].guest == t) to = g_pieces[k].host;
      }
      const int64_t dist = (int64_t)to - (int64_t)g_pieces[i].host_end;
      const char* why = !to ? kInside : dist < INT32_MIN || dist > INT32_MAX ? kFar : NULL;
      if (why) {
        snprintf(g_resp.refused, sizeof g_resp.refused, "%s", ZydisMnemonicGetString(g_insns[i].in.mnemonic));
        snprintf(g_resp.reason, sizeof g_resp.reason, "%s", why);
        g_piece_count = 0;
        g_xlat_end = at;
        return 0;
      }
    }
    Emit(&g_insns[i], (uint8_t*)(uintptr_t)g_pieces[i].host, g_pieces[i].host, to);
    if (g_pieces[i].guest == req->entry) entry = g_pieces[i].host;
  }
  /* Falling off the end reaches the int3 after the snippet. */
  uint8_t* tail = (uint8_t*)(uintptr_t)at;
  tail[0] = 0xE9;
  Put32(tail + 1, (uint32_t)((uint64_t)last - (at + 5)));
  g_xlat_end = at + 5;
  if (!entry) {
    snprintf(g_resp.refused, sizeof g_resp.refused, "(entry)");
    snprintf(g_resp.reason, sizeof g_resp.reason, "%s", kInside);
    g_piece_count = 0;
  }
  return entry;
}

int main(void) {
  g_runner_name = "native64_runner";
  MapFixed(N32_CODE_BASE, N32_CODE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC, 0xCC);
  MapFixed(N32_DATA_BASE, N32_DATA_SIZE, PROT_READ | PROT_WRITE, 0);
  uint8_t* xlat = MapFixed(N64_XLAT_BASE, N64_XLAT_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC, 0xCC);
  unsigned a, b, c, d;
  g_lahf_ok = __get_cpuid(0x80000001u, &a, &b, &c, &d) && (c & 1);
  CatchEnds(OnSignal);

  static N32Request req;
  static uint8_t snippet[N32_CODE_SIZE];
  for (;;) {
    if (!ReadRequest(&req, snippet)) return 0;
    memset(&g_resp, 0, sizeof g_resp);
    g_resp.magic = N32_MAGIC;
    n64_entry = Translate(&req, snippet);
    if (!n64_entry) {
      g_resp.stop = N32_STOP_REFUSED;
      g_resp.cpu = req.cpu;
    } else {
      memcpy(n64_regs_in, req.cpu.regs, sizeof n64_regs_in);
      n64_eflags_in = (req.cpu.eflags & N32_EFLAGS_SETTABLE) | 2u;
      n64_flags = req.flags;
      n64_mxcsr = req.cpu.mxcsr;
      memcpy(n64_xmm, req.cpu.xmm, sizeof n64_xmm);
      memcpy(n64_fsave, req.cpu.fsave, sizeof n64_fsave);
      SetGsBase((req.flags & N32_SET_FS) ? req.fs_base : N64_NO_FS);
      alarm(5);
      if (sigsetjmp(g_back, 1) == 0) n64_enter();
      alarm(0);
      SetGsBase(0);
    }
    int ok = WriteFull(&g_resp, sizeof g_resp) && WriteFull((void*)(uintptr_t)req.mem_addr, req.mem_len);
    memset(xlat, 0xCC, g_xlat_end - N64_XLAT_BASE);
    g_xlat_end = N64_XLAT_BASE;
    g_piece_count = 0;
    memset((void*)(uintptr_t)req.mem_addr, 0, req.mem_len);
    if (!ok) return 1;
  }
}
