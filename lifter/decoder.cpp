/*
 * Decodes 32-bit x86 code, sorts each instruction by what it does to control flow, and grows one
 * function from its entry with a worklist. BuildFunction takes an address from the queue, has the
 * Decoder fill its slot in the instruction map, and lets Classify decide which addresses follow.
 * The Program's tables (noreturn, exit_slots, jumptables, setjmp) and its known entries steer this
 * walk, so a function built before they are complete can come out shorter or longer than one built
 * afterwards.
 */
#include "lifter/decoder.h"

#include <cstdio>
#include <deque>

namespace lifter {

Decoder::Decoder() {
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
}

bool Decoder::Decode(const Program& program, u32 address, Insn& insn) const {
  insn.address = address;
  insn.ok = false;
  u32 n = program.BytesLeft(address);
  if (n == 0) return false;
  // The length is capped at the longest legal instruction and by the bytes left in the span: with
  // 2 bytes left n is 2, so a 5-byte call there fails to decode instead of being read past the
  // end.
  if (n > ZYDIS_MAX_INSTRUCTION_LENGTH) n = ZYDIS_MAX_INSTRUCTION_LENGTH;
  insn.ok = ZYAN_SUCCESS(
      ZydisDecoderDecodeFull(&decoder, program.Bytes(address), n, &insn.decoded, insn.operands));
  return insn.ok;
}

std::string Decoder::Format(const Insn& insn) const {
  if (!insn.ok) return "(bad)";
  char buf[256];
  if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&formatter, &insn.decoded, insn.operands,
                                                    insn.decoded.operand_count_visible, buf,
                                                    sizeof buf, insn.address, ZYAN_NULL)))
    return "(bad)";
  return buf;
}

// The displacement counts from the end of the instruction: EB FE at 00401000 is 2 bytes long with
// displacement -2 and gives 00401000. The cast keeps the result in the guest's 32-bit address
// space.
u32 RelTarget(const Insn& insn) {
  ZyanU64 target = 0;
  ZydisCalcAbsoluteAddress(&insn.decoded, &insn.operands[0], insn.address, &target);
  return static_cast<u32>(target);
}

// The function's own entry is excluded, so a loop back to its first instruction is a Jump inside
// it and not a Tail.
bool IsOtherEntry(const Program& program, const Function& fn, u32 address) {
  return address != fn.entry && program.Splits(address);
}

bool IsJcc(ZydisMnemonic m) {
  switch (m) {
    case ZYDIS_MNEMONIC_JB: case ZYDIS_MNEMONIC_JBE: case ZYDIS_MNEMONIC_JCXZ:
    case ZYDIS_MNEMONIC_JECXZ: case ZYDIS_MNEMONIC_JL: case ZYDIS_MNEMONIC_JLE:
    case ZYDIS_MNEMONIC_JNB: case ZYDIS_MNEMONIC_JNBE: case ZYDIS_MNEMONIC_JNL:
    case ZYDIS_MNEMONIC_JNLE: case ZYDIS_MNEMONIC_JNO: case ZYDIS_MNEMONIC_JNP:
    case ZYDIS_MNEMONIC_JNS: case ZYDIS_MNEMONIC_JNZ: case ZYDIS_MNEMONIC_JO:
    case ZYDIS_MNEMONIC_JP: case ZYDIS_MNEMONIC_JS: case ZYDIS_MNEMONIC_JZ:
    case ZYDIS_MNEMONIC_LOOP: case ZYDIS_MNEMONIC_LOOPE: case ZYDIS_MNEMONIC_LOOPNE:
      return true;
    default:
      return false;
  }
}

// The target is set for direct calls, jumps and conditional branches, and is 0 otherwise. A
// Table's targets come from program.jumptables instead.
Flow Classify(const Program& program, const Function& fn, const Insn& insn, u32& target) {
  target = 0;
  if (!insn.ok) return Flow::Stop;
  const ZydisDecodedOperand& op0 = insn.operands[0];
  const bool has_op0 = insn.decoded.operand_count > 0;
  switch (insn.mnemonic()) {
    case ZYDIS_MNEMONIC_CALL:
      if (has_op0 && op0.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        target = RelTarget(insn);
        // After a call that never returns the next bytes need not be code, so the path must end
        // here.
        return program.noreturn.count(target) ? Flow::Stop : Flow::Normal;
      }
      // A call through a fixed address, with no base or index register, can be matched by its
      // slot. One through a register has no address known here and counts as returning.
      if (has_op0 && op0.type == ZYDIS_OPERAND_TYPE_MEMORY && op0.mem.base == ZYDIS_REGISTER_NONE &&
          op0.mem.index == ZYDIS_REGISTER_NONE)
        return program.exit_slots.count(static_cast<u32>(op0.mem.disp.value)) ? Flow::Stop
                                                                               : Flow::Normal;
      return Flow::Normal;
    case ZYDIS_MNEMONIC_INT:
      return Flow::Normal;
    case ZYDIS_MNEMONIC_HLT: case ZYDIS_MNEMONIC_INT1: case ZYDIS_MNEMONIC_INT3:
      return Flow::Stop;
    case ZYDIS_MNEMONIC_IRET: case ZYDIS_MNEMONIC_IRETD:
      return Flow::Return;
    case ZYDIS_MNEMONIC_JMP:
      if (has_op0 && op0.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        target = RelTarget(insn);
        return IsOtherEntry(program, fn, target) ? Flow::Tail : Flow::Jump;
      }
      if (has_op0 && op0.type == ZYDIS_OPERAND_TYPE_POINTER) return Flow::Stop;
      // Jump tables are keyed by the address of the jump instruction, not by where the table lies.
      return program.jumptables.count(insn.address) ? Flow::Table : Flow::Indirect;
    case ZYDIS_MNEMONIC_RET:
      return Flow::Return;
    case ZYDIS_MNEMONIC_UD2:
      return Flow::Stop;
    default:
      if (IsJcc(insn.mnemonic())) {
        target = RelTarget(insn);
        return Flow::Branch;
      }
      return Flow::Normal;
  }
}

bool MayContinueAfterStop(const Insn& insn) {
  if (!insn.ok) return false;
  const ZydisMnemonic m = insn.mnemonic();
  return m == ZYDIS_MNEMONIC_INT3 || m == ZYDIS_MNEMONIC_UD2 || m == ZYDIS_MNEMONIC_HLT;
}

namespace {

// The format must take exactly one unsigned value; the text is cut at 63 characters.
std::string Hex8(const char* fmt, u32 a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, a);
  return buf;
}

}  // namespace

// Adds to fn without clearing it, so a rebuild needs an empty Function. Addresses wait in a queue,
// and the instruction map doubles as the visited set.
void BuildFunction(const Program& program, const Decoder& decoder, u32 entry, Function& fn) {
  fn.entry = entry;
  fn.labels.insert(entry);
  std::deque<u32> queue{entry};
  // Sorts an address the path reaches: outside the text it is only a warning, at another entry it
  // becomes a tail, and otherwise it is queued unless already decoded. Falling through into the
  // next function thus ends in tails and does not swallow that function's code.
  auto follow = [&](u32 x) {
    if (!program.InText(x)) {
      fn.warnings.push_back(Hex8("branch to %08X outside .text", x));
    } else if (IsOtherEntry(program, fn, x)) {
      fn.tails.insert(x);
    } else if (!fn.insns.count(x)) {
      queue.push_back(x);
    }
  };
  while (!queue.empty()) {
    u32 a = queue.front();
    queue.pop_front();
    // An address can be queued twice before its first decoding, and the second visit stops here.
    // The slot stays in the map even when decoding fails, with ok false.
    auto [it, fresh] = fn.insns.try_emplace(a);
    if (!fresh) continue;
    Insn& insn = it->second;
    if (!decoder.Decode(program, a, insn)) {
      fn.warnings.push_back(Hex8("undecodable bytes at %08X", a));
      continue;
    }
    u32 t;
    switch (Classify(program, fn, insn, t)) {
      case Flow::Normal:
        if (insn.mnemonic() == ZYDIS_MNEMONIC_CALL && insn.operands[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
          t = RelTarget(insn);
          // A call to the very next instruction only pushes its own address: E8 with displacement
          // 0 at 00401000 targets 00401005, which is also next(). Recording it would make the
          // middle of this function an entry.
          if (t != insn.next()) fn.calls.insert(t);
          // The place a setjmp call returns to is kept apart, because discovery turns it into an
          // entry of its own.
          if (program.setjmp.count(t)) fn.setjmp_returns.insert(insn.next());
        }
        follow(insn.next());
        break;
      case Flow::Branch:
        if (IsOtherEntry(program, fn, t)) {
          fn.tails.insert(t);
        } else {
          fn.labels.insert(t);
          follow(t);
        }
        follow(insn.next());
        break;
      case Flow::Jump:
        fn.labels.insert(t);
        follow(t);
        break;
      case Flow::Tail:
        fn.tails.insert(t);
        break;
      case Flow::Table:
        // The lookup cannot fail, since Classify answers Table only when this address has a table.
        for (u32 u : program.jumptables.at(a)) {
          if (IsOtherEntry(program, fn, u)) {
            fn.tails.insert(u);
          } else {
            fn.labels.insert(u);
            follow(u);
          }
        }
        break;
      case Flow::Indirect: case Flow::Return: case Flow::Stop:
        break;
    }
  }
}

}  // namespace lifter
