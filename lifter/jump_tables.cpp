/*
 * Finds where an indirect jump through an address table can go, by walking back over the
 * instructions before it and then reading the table from program memory. A jump straight through
 * memory gets the bounded search first, which takes the entry count from a cmp and ja, and then
 * falls back to following relocated dwords. A jump through a register is traced to the mov that
 * loaded it and gets the bounded search alone. The targets mean something only when the result is
 * true, and relocs and code_refs must be sorted.
 */
#include "lifter/jump_tables.h"

#include <algorithm>

namespace lifter {

namespace {

constexpr int kMaxWalk = 8;

bool IsRelocated(const Module& m, u32 site) {
  return std::binary_search(m.image.relocs.begin(), m.image.relocs.end(), site);
}

// Both ends of [address, address + length) lie in M's executable span.
bool InSpan(const Program& program, const Module* m, u32 address, u32 length) {
  return length != 0 && program.TextOf(address) == m && program.TextOf(address + length - 1) == m;
}

// Readable as a table: inside M's executable span, or inside M's image with
// every dword relocated.
bool TableMapped(const Program& program, const Module* m, u32 address, u32 length) {
  if (InSpan(program, m, address, length)) return true;
  if (length == 0) return false;
  const talvo::PeImage& img = m->image;
  // An address below the image base wraps to a huge offset, which the size test turns away; the
  // u64 keeps offset + length from wrapping.
  u64 offset = u32(address - img.base);
  if (offset >= img.size || offset + length > img.size) return false;
  for (u64 a = address; a < u64(address) + length; a += 4)
    if (!IsRelocated(*m, static_cast<u32>(a))) return false;
  return program.Readable(address, length);
}

bool IsBranch(const Insn& insn) { return insn.decoded.meta.branch_type != ZYDIS_BRANCH_TYPE_NONE; }

bool IsReg(const ZydisDecodedOperand& op) { return op.type == ZYDIS_OPERAND_TYPE_REGISTER; }

void AppendOnce(std::vector<u32>& list, u32 t) {
  if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
}

}  // namespace

const Insn* Before(const Function& fn, u32 address) {
  // lower_bound finds the first instruction at or after address, so the step back gives the
  // nearest one below it. A gap, an overlap or a failed decode gives null, which stops the walks.
  auto it = fn.insns.lower_bound(address);
  if (it == fn.insns.begin()) return nullptr;
  --it;
  const Insn& p = it->second;
  return p.ok && p.next() == address ? &p : nullptr;
}

ZydisRegister Full(ZydisRegister reg) {
  return ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LEGACY_32, reg);
}

bool WritesReg(const Insn& insn, ZydisRegister reg) {
  const ZydisRegister full = Full(reg);
  // operand_count takes in hidden operands, so the edx that mul writes is seen; a write to cl
  // counts as one to ecx.
  for (int i = 0; i < insn.decoded.operand_count; ++i) {
    const ZydisDecodedOperand& op = insn.operands[i];
    if (IsReg(op) && (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) && Full(op.reg.value) == full)
      return true;
  }
  return false;
}

bool WritesFlags(const Insn& insn) {
  const ZydisAccessedFlags* f = insn.decoded.cpu_flags;
  // Flags left undefined count as written, since a later ja could not rely on an earlier cmp.
  return f && (f->modified | f->set_0 | f->set_1 | f->undefined) != 0;
}

bool IsTableOperand(const ZydisDecodedOperand& op) {
  return op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.type == ZYDIS_MEMOP_TYPE_MEM &&
         op.mem.base == ZYDIS_REGISTER_NONE && op.mem.index != ZYDIS_REGISTER_NONE &&
         op.mem.scale == 4 && op.mem.disp.has_displacement && op.size == 32;
}

bool IsTableJmp(const Insn& insn) {
  return insn.ok && insn.mnemonic() == ZYDIS_MNEMONIC_JMP && insn.decoded.operand_count > 0 &&
         IsTableOperand(insn.operands[0]);
}

const Insn* TableLoadFor(const Function& fn, const Insn& jmp) {
  if (!jmp.ok || jmp.mnemonic() != ZYDIS_MNEMONIC_JMP || jmp.decoded.operand_count == 0 ||
      !IsReg(jmp.operands[0]))
    return nullptr;
  const ZydisRegister r = jmp.operands[0].reg.value;
  u32 at = jmp.address;
  for (int k = 0; k < kMaxWalk; ++k) {
    const Insn* p = Before(fn, at);
    if (!p) return nullptr;
    // Tested before WritesReg, because the load itself writes r.
    if (p->mnemonic() == ZYDIS_MNEMONIC_MOV && IsReg(p->operands[0]) && p->operands[0].reg.value == r &&
        IsTableOperand(p->operands[1]))
      return p;
    if (WritesReg(*p, r) || IsBranch(*p)) return nullptr;
    at = p->address;
  }
  return nullptr;
}

bool RecoverBoundedTable(const Program& program, const Function& fn, const Insn& insn,
                         const ZydisDecodedOperand& table, std::vector<u32>& targets) {
  const Module* m = program.TextOf(insn.address);
  if (!m) return false;
  ZydisRegister index = table.mem.index;
  bool seen_ja = false;
  bool has_bytes = false;
  u32 bytes = 0;
  u32 cases = 0;
  u32 at = insn.address;
  for (int k = 0;; ++k) {
    if (k == kMaxWalk) return false;
    const Insn* p = Before(fn, at);
    if (!p) return false;
    at = p->address;
    const ZydisDecodedOperand* ops = p->operands;
    if (!seen_ja) {
      if (p->mnemonic() == ZYDIS_MNEMONIC_JNBE) {
        seen_ja = true;
        continue;
      }
      // The byte table maps a case to an entry number, so from here back the bound must be on the
      // register that indexes the bytes. The continue matters for movzx eax, byte [eax + T], which
      // would otherwise count as overwriting the index.
      if (!has_bytes && p->mnemonic() == ZYDIS_MNEMONIC_MOVZX && IsReg(ops[0]) &&
          Full(ops[0].reg.value) == Full(index) && ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY &&
          ops[1].size == 8 && ops[1].mem.base != ZYDIS_REGISTER_NONE &&
          ops[1].mem.index == ZYDIS_REGISTER_NONE) {
        has_bytes = true;
        bytes = static_cast<u32>(ops[1].mem.disp.value);
        index = ops[1].mem.base;
        continue;
      }
      // Until ja is met, a changed index or another branch would break the link between the bound
      // and the jump.
      if (WritesReg(*p, index) || IsBranch(*p)) return false;
      continue;
    }
    // Going back from ja, the first instruction that writes flags must be the cmp; those passed on
    // the way may not change the index.
    if (!WritesFlags(*p)) {
      if (WritesReg(*p, index)) return false;
      continue;
    }
    // ja leaves when the index is above the immediate, so the immediate is itself a case: cmp eax,
    // 5 gives 6 cases. The limit also rejects negative immediates, which are huge when read
    // unsigned, and keeps entries * 4 small.
    if (p->mnemonic() == ZYDIS_MNEMONIC_CMP && IsReg(ops[0]) && Full(ops[0].reg.value) == Full(index) &&
        ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && ops[1].imm.value.u < 4096) {
      cases = static_cast<u32>(ops[1].imm.value.u) + 1;
      break;
    }
    return false;
  }
  u32 entries = cases;
  if (has_bytes) {
    if (!InSpan(program, m, bytes, cases)) return false;
    // The largest byte sets the length of the address table: with cmp 3 and bytes 0, 2, 1, 2 there
    // are 4 cases but 3 entries.
    u32 top = 0;
    for (u32 i = 0; i < cases; ++i) top = std::max<u32>(top, program.memory.read<u8>(bytes + i));
    entries = top + 1;
  }
  const u32 base = static_cast<u32>(table.mem.disp.value);
  if (!TableMapped(program, m, base, entries * 4)) return false;
  targets.clear();
  for (u32 i = 0; i < entries; ++i) {
    u32 t = program.memory.read<u32>(base + 4 * i);
    if (t < m->text_begin || t >= m->text_end) return false;
    AppendOnce(targets, t);
  }
  return true;
}

bool RecoverRelocatedTable(const Program& program, const Function& fn, const Insn& jmp,
                           std::vector<u32>& targets) {
  const Module* m = program.TextOf(jmp.address);
  targets.clear();
  if (!m) return false;
  const u32 table = static_cast<u32>(jmp.operands[0].mem.disp.value);
  // The function's code starts at its entry, or lower where the function
  // jumps back into code below it (gcc tail-jumps into a shared switch).
  const u32 low = fn.insns.empty() ? fn.entry : std::min(fn.entry, fn.insns.begin()->first);
  for (u64 a = table; a + 4 <= 0x100000000ull; a += 4) {
    if (!IsRelocated(*m, static_cast<u32>(a)) || !program.Readable(static_cast<u32>(a), 4)) break;
    // Without a bound the run could go on into the next table of another
    // function (gcc keeps all tables side by side in .rdata): a dword that
    // some instruction names by address starts another datum.
    if (a != table && std::binary_search(m->code_refs.begin(), m->code_refs.end(), static_cast<u32>(a)))
      break;
    u32 t = program.memory.read<u32>(static_cast<u32>(a));
    // With no bound known, the first dword that is not a text address from low up to the table
    // ends the run, and the targets before it are kept. The bounded search rejects the whole table
    // instead.
    if (t < m->text_begin || t >= m->text_end || t < low || t >= table) break;
    AppendOnce(targets, t);
  }
  return !targets.empty();
}

bool RecoverJumpTable(const Program& program, const Function& fn, const Insn& insn,
                      std::vector<u32>& targets) {
  if (IsTableJmp(insn)) {
    // A failed bounded search may leave part of a list in targets; the fallback clears it.
    if (RecoverBoundedTable(program, fn, insn, insn.operands[0], targets)) return true;
    return RecoverRelocatedTable(program, fn, insn, targets);
  }
  // The search starts at the load, not the jump: TableLoadFor has checked what lies between, and
  // the load may overwrite its own index, as in mov eax, [eax*4 + T].
  if (const Insn* load = TableLoadFor(fn, insn))
    return RecoverBoundedTable(program, fn, *load, load->operands[1], targets);
  return false;
}

}  // namespace lifter
