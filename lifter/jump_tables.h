// Recovery of switch jump tables from the compiler patterns of a bounded
// switch (cmp / ja / [movzx byte table] / table jump or load) and of a run
// of relocated addresses after the function.
#pragma once

#include <vector>

#include "lifter/decoder.h"

namespace lifter {

// Targets of the indirect jump `insn` of `fn`, if a table is found.
bool RecoverJumpTable(const Program& program, const Function& fn, const Insn& insn,
                      std::vector<u32>& targets);
// jmp dword ptr [index*4 + table]
bool IsTableJmp(const Insn& insn);
// A memory operand with no base, an index scaled by 4, a displacement and 32 bits.
bool IsTableOperand(const ZydisDecodedOperand& op);
// The mov reg, [index*4 + table] that feeds `jmp reg`, at most 8 back.
const Insn* TableLoadFor(const Function& fn, const Insn& jmp);
bool RecoverBoundedTable(const Program& program, const Function& fn, const Insn& insn,
                         const ZydisDecodedOperand& table, std::vector<u32>& targets);
bool RecoverRelocatedTable(const Program& program, const Function& fn, const Insn& jmp,
                           std::vector<u32>& targets);

// The decoded instruction of `fn` that ends exactly at `address`.
const Insn* Before(const Function& fn, u32 address);
// Largest enclosing register: al, ax, eax all give eax.
ZydisRegister Full(ZydisRegister reg);
bool WritesReg(const Insn& insn, ZydisRegister reg);
bool WritesFlags(const Insn& insn);

}  // namespace lifter
