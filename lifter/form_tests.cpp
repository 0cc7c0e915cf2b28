/*
 * Harvests the distinct encodings of x87, integer and SSE instructions from a program's functions
 * and writes C++ test sources for them. Each encoding is reduced to a normal form: override
 * prefixes go, and most memory operands become a plain register address, so forms that differ only
 * in their address collapse into one map entry. LiftSnippets then places the forms in a small
 * program of its own, each followed by a ret, and runs the ordinary emitter over them. The rows of
 * the written table pair each lifted function with its bytes, and that pairing rests on forms,
 * snippets and addresses staying in one order.
 */
#include "lifter/form_tests.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>

#include "lifter/emitter.h"
#include "lifter/output.h"

namespace lifter {

namespace {

// Snippets are laid out from this address at fixed strides. A stride has to hold the bytes and the
// ret after them: an x86 instruction has at most 15 bytes, so 16 is just enough for a single form.
constexpr u32 kSnippetBase = 0x00401000;
constexpr u32 kFormStride = 16;       // x87 forms
constexpr u32 kSequenceStride = 128;  // x87 sequences
constexpr u32 kIFormStride = 32;      // integer and SSE forms
constexpr size_t kSequences = 4000;
// A fixed seed, so that the same pool of forms gives the same sequences in every run.
constexpr u32 kSequenceSeed = 20261011;

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Instruction bytes as loaded.
const u8* InsnBytes(const Program& program, const Insn& insn) { return program.Bytes(insn.address); }

bool HasModrm(const ZydisDecodedInstruction& d) { return (d.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0; }

// Size in bytes of the visible memory operand, 0 when there is none.
int MemSize(const Insn& insn) {
  // Zydis counts operand sizes in bits, so an 80-bit x87 operand gives 10. The first visible
  // memory operand decides.
  for (int i = 0; i < insn.decoded.operand_count_visible; ++i)
    if (insn.operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY) return insn.operands[i].size / 8;
  return 0;
}

// Calls f for every decodable instruction of every function. The Insn belongs to a Function local
// to the loop body, so f must copy what it wants to keep. The same encoding comes by many times;
// the harvesters drop the repeats by their bytes.
template <class F>
void ForEachInsn(const Program& program, const Decoder& decoder, F f) {
  for (u32 entry : program.functions) {
    Function fn;
    BuildFunction(program, decoder, entry, fn);
    for (const auto& [address, insn] : fn.insns)
      if (insn.ok) f(insn);
  }
}

// Rows are appended piece by piece: a sequence's text easily outgrows the
// 511-character cut of Fmt.
std::string X87Row(u32 address, const Form& f) {
  // Two addresses go into a row: the one in the function's name is where the snippet was placed,
  // the last field is where the form was first met in the harvested program. X87Sequences sets no
  // such address for a sequence.
  return Fmt("  {&talvo::gen::f_%08X, {", address) + HexBytes(f.bytes) +
         Fmt("}, %zu, %d, \"", f.bytes.size(), f.mem_size) + Literal(f.text) +
         Fmt("\", 0x%08X},\n", f.address);
}

// As X87Row, with the number of the register that addresses memory and the mask of undefined flags
// in place of the memory size.
std::string IRow(u32 address, const IForm& f) {
  return Fmt("  {&talvo::gen::f_%08X, {", address) + HexBytes(f.bytes) +
         Fmt("}, %zu, %d, 0x%X, \"", f.bytes.size(), f.scratch, f.flags) + Literal(f.text) +
         Fmt("\", 0x%08X},\n", f.address);
}

}  // namespace

// The six segment overrides and the address-size prefix. The operand-size, repeat and lock
// prefixes are not among them, since they change what the instruction does.
bool IsSegOrAddrPrefix(u8 b) {
  return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 || b == 0x67;
}

// Copies the first n bytes without those prefixes. The test against prefix_count matters because
// the same values occur later as opcode, ModRM or immediate bytes: in 26 80 00 26 only the first
// 26 is dropped. Callers pass the ModRM offset as n to stop before the operand bytes they rewrite.
void CopyNoSegPrefixes(const u8* bytes, const ZydisDecodedInstruction& decoded, int n,
                       std::vector<u8>& out) {
  for (int i = 0; i < n; ++i) {
    if (i < decoded.raw.prefix_count && IsSegOrAddrPrefix(bytes[i])) continue;
    out.push_back(bytes[i]);
  }
}

// The comma after the last byte stays; a braced initializer list allows it.
std::string HexBytes(const std::vector<u8>& bytes) {
  std::string s;
  for (u8 b : bytes) s += Fmt("0x%02X,", b);
  return s;
}

// Replaces the two characters that would end or escape the literal by an apostrophe, one for one,
// instead of escaping them.
std::string Literal(const std::string& text) {
  std::string s = text;
  for (char& ch : s)
    if (ch == '"' || ch == '\\') ch = '\'';
  return s;
}

// Returns 0 on success and 1 on any failure, like the writers below. Binary mode keeps the line
// ends as they are in the text.
int WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 1;
  // A short write (a full disk) or a failing close loses the file as surely
  // as a failing open.
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Closed in a statement of its own, so that a failed write cannot skip the close through
  // short-circuit evaluation.
  const bool closed = std::fclose(f) == 0;
  return written && closed ? 0 : 1;
}

// Register number as ModRM encodes it, used both as a bit index and as an rm field. Partial
// registers count as the whole one: al, ah and ax all give 0. Anything that is not a general
// register gives -1.
int GprNum(ZydisRegister reg) {
  switch (ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LEGACY_32, reg)) {
    case ZYDIS_REGISTER_EAX: return 0;
    case ZYDIS_REGISTER_ECX: return 1;
    case ZYDIS_REGISTER_EDX: return 2;
    case ZYDIS_REGISTER_EBX: return 3;
    case ZYDIS_REGISTER_ESP: return 4;
    case ZYDIS_REGISTER_EBP: return 5;
    case ZYDIS_REGISTER_ESI: return 6;
    case ZYDIS_REGISTER_EDI: return 7;
    default: return -1;
  }
}

// True for operands the snippets cannot carry: the stack pointer, eip and segment registers. The
// loop runs over operand_count, not the visible count, so implicit operands are caught too. An esp
// inside an ordinary memory address passes, because harvesting replaces that address.
bool BadOperands(const Insn& insn) {
  const ZydisDecodedInstruction& d = insn.decoded;
  for (int i = 0; i < d.operand_count; ++i) {
    const ZydisDecodedOperand& op = insn.operands[i];
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
      const ZydisRegister r = op.reg.value;
      if (r == ZYDIS_REGISTER_SPL || r == ZYDIS_REGISTER_SP || r == ZYDIS_REGISTER_ESP ||
          r == ZYDIS_REGISTER_EIP || ZydisRegisterGetClass(r) == ZYDIS_REGCLASS_SEGMENT)
        return true;
    } else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
      // The override prefix is dropped when the form is built, so an fs or gs access would turn
      // into an access through another segment.
      if (op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS) return true;
      // The address of a lea is its result and is therefore not rewritten to a scratch register.
      // One built on esp, or a bare constant, is refused here instead.
      if (d.mnemonic == ZYDIS_MNEMONIC_LEA &&
          (op.mem.base == ZYDIS_REGISTER_ESP || op.mem.index == ZYDIS_REGISTER_ESP ||
           (op.mem.base == ZYDIS_REGISTER_NONE && op.mem.index == ZYDIS_REGISTER_NONE)))
        return true;
    }
  }
  return false;
}

// The filter of the integer harvest. It works by exclusion, from coarse to fine: register class,
// instruction set, category, then single mnemonics. An instruction that no step names is
// harvested.
bool Excluded(const Insn& insn) {
  const ZydisDecodedInstruction& d = insn.decoded;
  for (int i = 0; i < d.operand_count; ++i) {
    const ZydisDecodedOperand& op = insn.operands[i];
    if (op.type != ZYDIS_OPERAND_TYPE_REGISTER) continue;
    const ZydisRegisterClass k = ZydisRegisterGetClass(op.reg.value);
    if (k == ZYDIS_REGCLASS_X87 || k == ZYDIS_REGCLASS_MMX || k == ZYDIS_REGCLASS_XMM) return true;
  }
  // Catches SSE instructions that show no xmm register, such as a prefetch or a store of MXCSR.
  switch (d.meta.isa_set) {
    case ZYDIS_ISA_SET_SSE: case ZYDIS_ISA_SET_SSE2: case ZYDIS_ISA_SET_SSEMXCSR:
    case ZYDIS_ISA_SET_SSE_PREFETCH:
      return true;
    default: break;
  }
  switch (d.meta.category) {
    case ZYDIS_CATEGORY_CALL: case ZYDIS_CATEGORY_COND_BR: case ZYDIS_CATEGORY_INTERRUPT:
    case ZYDIS_CATEGORY_IO: case ZYDIS_CATEGORY_IOSTRINGOP: case ZYDIS_CATEGORY_MMX:
    case ZYDIS_CATEGORY_POP: case ZYDIS_CATEGORY_PUSH: case ZYDIS_CATEGORY_RET:
    case ZYDIS_CATEGORY_SEGOP: case ZYDIS_CATEGORY_SSE: case ZYDIS_CATEGORY_SYSTEM:
    case ZYDIS_CATEGORY_UNCOND_BR: case ZYDIS_CATEGORY_X87_ALU:
      return true;
    // Only these seven flag instructions stay. The inner break leaves just the inner switch, so
    // they still go through the mnemonic and operand checks below.
    case ZYDIS_CATEGORY_FLAGOP:
      switch (d.mnemonic) {
        case ZYDIS_MNEMONIC_CLC: case ZYDIS_MNEMONIC_CLD: case ZYDIS_MNEMONIC_CMC:
        case ZYDIS_MNEMONIC_LAHF: case ZYDIS_MNEMONIC_SAHF: case ZYDIS_MNEMONIC_STC:
        case ZYDIS_MNEMONIC_STD:
          break;
        default:
          return true;
      }
      break;
    default: break;
  }
  // Several of these have no 64-bit encoding (aaa, bound, pushad, salc), others transfer control
  // or trap (loop, jecxz, hlt, ud2), and cpuid and rdtsc give answers that depend on the machine.
  switch (d.mnemonic) {
    case ZYDIS_MNEMONIC_AAA: case ZYDIS_MNEMONIC_AAD: case ZYDIS_MNEMONIC_AAM:
    case ZYDIS_MNEMONIC_AAS: case ZYDIS_MNEMONIC_ARPL: case ZYDIS_MNEMONIC_BOUND:
    case ZYDIS_MNEMONIC_CPUID: case ZYDIS_MNEMONIC_DAA: case ZYDIS_MNEMONIC_DAS:
    case ZYDIS_MNEMONIC_ENTER: case ZYDIS_MNEMONIC_FWAIT: case ZYDIS_MNEMONIC_HLT:
    case ZYDIS_MNEMONIC_INT3: case ZYDIS_MNEMONIC_JCXZ: case ZYDIS_MNEMONIC_JECXZ:
    case ZYDIS_MNEMONIC_LDS: case ZYDIS_MNEMONIC_LEAVE: case ZYDIS_MNEMONIC_LES:
    case ZYDIS_MNEMONIC_LOOP: case ZYDIS_MNEMONIC_LOOPE: case ZYDIS_MNEMONIC_LOOPNE:
    case ZYDIS_MNEMONIC_NOP: case ZYDIS_MNEMONIC_POPAD: case ZYDIS_MNEMONIC_PUSHAD:
    case ZYDIS_MNEMONIC_RDTSC: case ZYDIS_MNEMONIC_SALC: case ZYDIS_MNEMONIC_UD2:
    case ZYDIS_MNEMONIC_XLAT:
      return true;
    default: break;
  }
  // Opcode 82 is a second encoding of the group at 80 that exists in 32-bit mode only.
  if (d.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT && d.opcode == 0x82) return true;
  return BadOperands(insn);
}

// The filter of the SSE harvest, by inclusion. Forms with an MMX register are refused here and by
// Excluded as well, so they end up in neither table; the same holds for prefetches.
bool SseCandidate(const Insn& insn) {
  const ZydisDecodedInstruction& d = insn.decoded;
  if (d.meta.isa_set != ZYDIS_ISA_SET_SSE && d.meta.isa_set != ZYDIS_ISA_SET_SSE2 &&
      d.meta.isa_set != ZYDIS_ISA_SET_SSEMXCSR)
    return false;
  if (d.mnemonic == ZYDIS_MNEMONIC_LDMXCSR || d.mnemonic == ZYDIS_MNEMONIC_RSQRTPS) return false;
  for (int i = 0; i < d.operand_count; ++i) {
    if (insn.operands[i].type == ZYDIS_OPERAND_TYPE_REGISTER &&
        ZydisRegisterGetClass(insn.operands[i].reg.value) == ZYDIS_REGCLASS_MMX)
      return false;
  }
  return !BadOperands(insn);
}

// Distinct x87 forms, keyed by their rewritten bytes. The operand size survives in the opcode
// bytes and in mem_size, while the address is lost.
FormMap HarvestX87(const Program& program, const Decoder& decoder) {
  FormMap forms;
  ForEachInsn(program, decoder, [&](const Insn& insn) {
    const ZydisDecodedInstruction& d = insn.decoded;
    if (d.meta.category != ZYDIS_CATEGORY_X87_ALU) return;
    // The environment and state images are left out: their layouts depend
    // on the operand size, and the harness compares registers, not images.
    if (d.mnemonic == ZYDIS_MNEMONIC_FNSTENV || d.mnemonic == ZYDIS_MNEMONIC_FLDENV ||
        d.mnemonic == ZYDIS_MNEMONIC_FNSAVE || d.mnemonic == ZYDIS_MNEMONIC_FRSTOR)
      return;
    const u8* bytes = InsnBytes(program, insn);
    Form f;
    if (HasModrm(d)) {
      CopyNoSegPrefixes(bytes, d, d.raw.modrm.offset, f.bytes);
      // For example D9 5D FC, fstp dword [ebp-4], has reg 3 and becomes D9 18, fstp dword [eax],
      // with mem_size 4. With mod 3 the byte names a stack register and is kept.
      const u8 modrm = bytes[d.raw.modrm.offset];
      // Every memory operand becomes [eax]: mod 0, rm 0, no SIB or displacement.
      f.bytes.push_back(d.raw.modrm.mod == 3 ? modrm : u8(d.raw.modrm.reg * 8));
      f.mem_size = MemSize(insn);
    } else {
      CopyNoSegPrefixes(bytes, d, d.length, f.bytes);
    }
    // The first instruction with these bytes supplies text and address. The text is that of the
    // original instruction, so it can show [ebp-4] where the bytes say [eax].
    if (forms.count(f.bytes)) return;
    f.text = decoder.Format(insn);
    f.address = insn.address;
    // The key is copied from f before f is moved from, because a pair initializes its first member
    // before its second.
    forms.emplace(f.bytes, std::move(f));
  });
  return forms;
}

// Draws kSequences random sequences from the harvested forms. Names are matched as prefixes, so
// "fsin" also leaves out fsincos and "fyl2x" also fyl2xp1. The pool points into `forms`; the
// sequences own copies.
std::vector<Form> X87Sequences(const FormMap& forms) {
  static const char* const kLeftOut[] = {"fldcw", "fsin", "fcos", "fptan", "fpatan", "f2xm1", "fyl2x"};
  std::vector<const Form*> pool;
  bool has_inner = false;  // a form that may stand before the last position
  for (const auto& [bytes, f] : forms) {
    bool left_out = false;
    for (const char* p : kLeftOut) left_out = left_out || StartsWith(f.text, p);
    if (left_out) continue;
    pool.push_back(&f);
    has_inner = has_inner || !StartsWith(f.text, "fnstsw ax");
  }
  std::vector<Form> seqs;
  // fnstsw ax may only end a sequence; a pool of nothing else has no form
  // for the other positions, and redrawing for them would never end.
  if (!has_inner) return seqs;
  // The standard fixes the output of mt19937, and plain remainders are used instead of library
  // distributions, whose results may differ between libraries.
  std::mt19937 rng(kSequenceSeed);
  while (seqs.size() < kSequences) {
    // 3 to 10 instructions.
    const u32 length = rng() % 8 + 3;
    Form s;
    for (u32 i = 0; i < length; ++i) {
      const Form* pick = pool[rng() % pool.size()];
      while (i + 1 != length && StartsWith(pick->text, "fnstsw ax")) pick = pool[rng() % pool.size()];
      s.bytes.insert(s.bytes.end(), pick->bytes.begin(), pick->bytes.end());
      if (i) s.text += "; ";
      s.text += pick->text;
      // All memory forms go through [eax] and so share one buffer, which must suit the largest: a
      // 4-byte fld followed by an 8-byte fstp gives 8.
      s.mem_size = std::max(s.mem_size, pick->mem_size);
    }
    seqs.push_back(std::move(s));
  }
  return seqs;
}

// Distinct integer or SSE forms. Memory operands are readdressed through a scratch register that
// the instruction does not otherwise use; a form without such an operand keeps the scratch value
// it started with.
IFormMap HarvestForms(const Program& program, const Decoder& decoder, bool sse) {
  IFormMap forms;
  ForEachInsn(program, decoder, [&](const Insn& insn) {
    if (sse ? !SseCandidate(insn) : Excluded(insn)) return;
    const ZydisDecodedInstruction& d = insn.decoded;
    const u8* bytes = InsnBytes(program, insn);
    // One bit per general register among the operands, implicit ones included, so the eax and edx
    // of a mul are taken. Base and index registers of an address are not counted, since that
    // address is replaced.
    u32 used = 0;
    for (int i = 0; i < d.operand_count; ++i) {
      if (insn.operands[i].type != ZYDIS_OPERAND_TYPE_REGISTER) continue;
      const int n = GprNum(insn.operands[i].reg.value);
      if (n >= 0) used |= 1u << n;
    }
    bool has_mem = false;
    for (int i = 0; i < d.operand_count_visible; ++i)
      has_mem = has_mem || insn.operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY;
    // lea only computes its address, so it is copied whole with its own registers.
    has_mem = has_mem && d.mnemonic != ZYDIS_MNEMONIC_LEA;

    IForm f;
    if (!HasModrm(d) && d.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT && d.opcode >= 0xA0 && d.opcode <= 0xA3) {
      // mov between al/eax and an absolute address: the ModRM form through
      // a scratch register.
      for (int r : {3, 6, 7, 1, 2}) {
        // 4 and 5 are not candidates: as rm with mod 0 they mean a SIB byte and a bare
        // displacement. 0 is missing because eax holds the data.
        if (!(used & (1u << r))) {
          f.scratch = r;
          break;
        }
      }
      if (f.scratch < 0) return;
      // Indexed by the low two opcode bits: load al, load eax, store al, store eax. A1 with its
      // address becomes 8B 03, mov eax, [ebx]; the ModRM byte is just the scratch number, as mod
      // and reg are both 0.
      static const u8 kModrmForm[] = {0x8A, 0x8B, 0x88, 0x89};
      CopyNoSegPrefixes(bytes, d, d.raw.prefix_count, f.bytes);
      f.bytes.push_back(kModrmForm[d.opcode - 0xA0]);
      f.bytes.push_back(u8(f.scratch));
    } else if (d.meta.category == ZYDIS_CATEGORY_STRINGOP) {
      // String instructions address memory through esi and edi implicitly, so there is nothing to
      // rewrite. A repeat prefix is kept.
      CopyNoSegPrefixes(bytes, d, d.length, f.bytes);
    } else if (HasModrm(d) && has_mem) {
      // Either a register number or, in group opcodes, part of the opcode. It must be carried over
      // in both cases.
      const int reg = d.raw.modrm.reg;
      // A number equal to reg is passed over even where reg is an opcode extension or an xmm
      // register.
      for (int r : {3, 6, 7, 1, 2, 0}) {
        if (r != reg && !(used & (1u << r))) {
          f.scratch = r;
          break;
        }
      }
      if (f.scratch < 0) return;
      // An address-size prefix is dropped too: under it the new ModRM byte
      // would be a 16-bit address and swallow the bytes after it.
      CopyNoSegPrefixes(bytes, d, d.raw.modrm.offset, f.bytes);
      // 83 45 FC 01, add dword [ebp-4], 1, becomes 83 03 01: scratch 3, reg 0. Copying resumes at
      // the first immediate, which skips the SIB byte and displacement and takes in a second
      // immediate if there is one.
      f.bytes.push_back(u8(f.scratch + reg * 8));
      if (d.raw.imm[0].size) f.bytes.insert(f.bytes.end(), bytes + d.raw.imm[0].offset, bytes + d.length);
    } else {
      CopyNoSegPrefixes(bytes, d, d.length, f.bytes);
      // The one-byte inc and dec have no 64-bit encoding; the harness may
      // run the bytes in either mode, so they take the ModRM form.
      auto rewrite = [](std::vector<u8>& b, size_t at) {
        // 40 becomes FF C0 (inc eax) and 4B becomes FF CB (dec ebx). The size check makes sure
        // that the opcode is the last byte, and `at` steps over an operand-size prefix.
        const u8 op = b[at];
        if (b.size() != at + 1 || op < 0x40 || op > 0x4F) return;
        b[at] = 0xFF;
        b.push_back(u8((op < 0x48 ? 0xC0 : 0xC8) + (op & 7)));
      };
      if (f.bytes.size() == 1) rewrite(f.bytes, 0);
      else if (f.bytes.size() == 2 && f.bytes[0] == 0x66) rewrite(f.bytes, 1);
    }
    if (forms.count(f.bytes)) return;
    f.text = decoder.Format(insn);
    // A mask of Zydis's own flag bits, not of the FlagBit values.
    f.flags = d.cpu_flags ? u32(d.cpu_flags->undefined) : 0;
    f.address = insn.address;
    forms.emplace(f.bytes, std::move(f));
  });
  return forms;
}

// Lifts every snippet as a function of its own. `addresses` and `lifted.bodies` grow in snippet
// order, which the callers use as the index into their rows. When guest memory cannot be reserved
// or committed it returns false with both outputs untouched.
bool LiftSnippets(const Decoder& decoder, const std::vector<std::pair<std::vector<u8>, u32>>& snippets,
                  std::vector<u32>& addresses, LiftedSnippets& lifted) {
  auto program = std::make_unique<Program>();
  if (!program->memory.Reserve()) return false;
  u32 size = 4096;
  for (const auto& s : snippets) size += s.second;
  if (!program->memory.Commit(kSnippetBase, size, talvo::Prot::ReadWriteExecute)) return false;
  Module m;
  m.name = "forms";
  m.text_begin = kSnippetBase;
  m.text_end = kSnippetBase + size;
  program->modules.push_back(std::move(m));
  u32 at = kSnippetBase;
  for (const auto& [bytes, stride] : snippets) {
    // bytes.size() must be less than the stride, or the next snippet would overwrite the ret
    // written here (C3).
    std::memcpy(program->memory.ptr(at), bytes.data(), bytes.size());
    program->memory.ptr(at)[bytes.size()] = 0xC3;
    program->functions.insert(at);
    addresses.push_back(at);
    at += stride;
  }
  // The emitter keeps references to the program, which lives until this function returns; what
  // leaves it is text.
  const Emitter emitter(*program, decoder);
  std::set<u32> referenced;
  EmitStats stats;
  for (u32 a : addresses) {
    Function fn;
    BuildFunction(*program, decoder, a, fn);
    lifted.bodies.emplace_back();
    emitter.EmitFunction(fn, lifted.bodies.back(), referenced, stats);
    lifted.declarations += "void " + FnName(a) + "(::talvo::Ctx& c);\n";
  }
  // A separate loop, because host flags can be resolved only after all bodies have been emitted.
  for (std::string& body : lifted.bodies) emitter.ResolveHostFlags(body);
  return true;
}

// "out.cpp" with chunk 2 gives "out_2.cpp", and so does "out".
std::string ChunkPath(const std::string& path, int chunk) {
  const bool cpp = path.size() >= 4 && path.compare(path.size() - 4, 4, ".cpp") == 0;
  return (cpp ? path.substr(0, path.size() - 4) : path) + "_" + std::to_string(chunk) + ".cpp";
}

// With one chunk or fewer everything goes into `path`. With more, `path` holds the declarations
// and the table, and the bodies go to the numbered files, each of which repeats the prologue and
// all declarations.
int WriteFormSources(const std::string& path, const std::string& prologue, const LiftedSnippets& lifted,
                     const std::string& table, int chunks) {
  static const char kClose[] = "}  // namespace talvo::gen\n";
  std::string text = prologue + lifted.declarations;
  std::vector<std::string> parts(chunks > 1 ? size_t(chunks) : 0, text);
  if (parts.empty()) {
    for (const std::string& body : lifted.bodies) text += body;
  } else {
    // Consecutive functions by their share of the text: a chunk's compile
    // grows with the code it holds, not with the number of functions.
    size_t total = 0, done = 0;
    for (const std::string& body : lifted.bodies) total += body.size();
    for (const std::string& body : lifted.bodies) {
      // A body's starting offset picks its part: with 100 characters in 4 parts, one starting at
      // 30 goes to part 1. The min covers an empty body after the last character, where the
      // quotient would equal the number of parts.
      parts[std::min(parts.size() - 1, total ? done * parts.size() / total : 0)] += body;
      done += body.size();
    }
  }
  // The table comes after the namespace is closed, which is why its rows spell out talvo::gen.
  text += std::string(kClose) + "\n" + table;
  // The list points at the strings, so text and parts must not be resized or moved from here on.
  std::vector<std::pair<std::string, const std::string*>> files = {{path, &text}};
  for (size_t i = 0; i < parts.size(); ++i) {
    parts[i] += kClose;
    files.emplace_back(ChunkPath(path, int(i)), &parts[i]);
  }
  // Stops at the first failure; files already written stay.
  for (const auto& [name, content] : files) {
    if (WriteFile(name, *content) != 0) {
      std::fprintf(stderr, "cannot write %s\n", name.c_str());
      return 1;
    }
  }
  return 0;
}

int WriteX87Test(const Program& program, const Decoder& decoder, const std::string& path,
                 const std::string& prologue, int chunks) {
  const FormMap forms = HarvestX87(program, decoder);
  const std::vector<Form> seqs = X87Sequences(forms);
  // rows, snippets and, later, addresses run in parallel. The rows point into forms and seqs,
  // neither of which changes afterwards.
  std::vector<const Form*> rows;
  std::vector<std::pair<std::vector<u8>, u32>> snippets;
  for (const auto& [bytes, f] : forms) {
    rows.push_back(&f);
    snippets.emplace_back(bytes, kFormStride);
  }
  for (const Form& s : seqs) {
    rows.push_back(&s);
    snippets.emplace_back(s.bytes, kSequenceStride);
  }
  std::vector<u32> addresses;
  LiftedSnippets lifted;
  if (!LiftSnippets(decoder, snippets, addresses, lifted)) return 1;
  // A const at namespace scope has internal linkage by default; extern lets other source files
  // link to the table and its count.
  std::string table = "#include \"lift_x87_forms.h\"\nextern const X87Form kX87Forms[] = {\n";
  for (size_t i = 0; i < rows.size(); ++i) table += X87Row(addresses[i], *rows[i]);
  table += "};\nextern const int kX87FormCount = " + std::to_string(rows.size()) + ";\n";
  if (WriteFormSources(path, prologue, lifted, table, chunks) != 0) return 1;
  std::printf("x87 forms: %zu (%zu sequences) -> %s\n", rows.size(), seqs.size(), path.c_str());
  return 0;
}

int WriteFormTest(const Program& program, const Decoder& decoder, const std::string& path,
                  const std::string& prologue, bool sse, int chunks) {
  return WriteIForms(HarvestForms(program, decoder, sse), decoder, path, prologue, sse, chunks);
}

// Writes any map of integer or SSE forms; `sse` selects only the names used, such as
// lift_sse_forms.h and kSseForms.
int WriteIForms(const IFormMap& forms, const Decoder& decoder, const std::string& path,
                const std::string& prologue, bool sse, int chunks) {
  std::vector<std::pair<std::vector<u8>, u32>> snippets;
  for (const auto& [bytes, f] : forms) snippets.emplace_back(bytes, kIFormStride);
  std::vector<u32> addresses;
  LiftedSnippets lifted;
  if (!LiftSnippets(decoder, snippets, addresses, lifted)) return 1;
  const char* word = sse ? "sse" : "int";
  const char* Word = sse ? "Sse" : "Int";
  std::string table = std::string("#include \"lift_") + word + "_forms.h\"\n" + "extern const " + Word +
                      "Form k" + Word + "Forms[] = {\n";
  size_t i = 0;
  // The map is unchanged since the snippets were collected, so this second pass meets the forms in
  // the order of `addresses`.
  for (const auto& [bytes, f] : forms) table += IRow(addresses[i++], f);
  table +=
      std::string("};\nextern const int k") + Word + "FormCount = " + std::to_string(forms.size()) + ";\n";
  if (WriteFormSources(path, prologue, lifted, table, chunks) != 0) return 1;
  std::printf("%s forms: %zu -> %s\n", sse ? "SSE" : "integer", forms.size(), path.c_str());
  return 0;
}

int WriteIntTest(const Program& program, const Decoder& decoder, const std::string& path,
                 const std::string& prologue, int chunks) {
  return WriteFormTest(program, decoder, path, prologue, false, chunks);
}

int WriteSseTest(const Program& program, const Decoder& decoder, const std::string& path,
                 const std::string& prologue, int chunks) {
  return WriteFormTest(program, decoder, path, prologue, true, chunks);
}

// Writes one kind of test per call: a nonempty integer path wins over an SSE path, and x87 is the
// fallback. The result is 0 on success, 1 on failure.
int RunFormTest(const Program& program, const Decoder& decoder, const std::string& int_path,
                const std::string& sse_path, const std::string& x87_path) {
  if (!int_path.empty()) return WriteIntTest(program, decoder, int_path, kPrologue);
  if (!sse_path.empty()) return WriteSseTest(program, decoder, sse_path, kPrologue);
  return WriteX87Test(program, decoder, x87_path, kPrologue);
}

}  // namespace lifter
