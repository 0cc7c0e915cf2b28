// Decoding of 32-bit x86 instructions, their control-flow class, and the
// builder that decodes one function from its entry.
#pragma once

#include <Zydis/Zydis.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lifter/program.h"

namespace lifter {

struct Insn {
  u32 address = 0;
  ZydisDecodedInstruction decoded{};
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT]{};
  bool ok = false;

  u32 next() const { return ok ? address + decoded.length : address + 1; }
  ZydisMnemonic mnemonic() const { return decoded.mnemonic; }
};

class Decoder {
 public:
  Decoder();
  // Decodes the instruction at `address`; never reads past the end of the
  // executable span holding it. False (insn.ok false) outside every span or
  // when the bytes do not decode.
  bool Decode(const Program& program, u32 address, Insn& insn) const;
  // Intel-syntax text of the visible operands, or "(bad)".
  std::string Format(const Insn& insn) const;

  ZydisDecoder decoder;
  ZydisFormatter formatter;
};

// Control-flow class of one instruction; the numbers are fixed.
enum class Flow : uint8_t {
  Normal = 0,    // continues at the next instruction
  Branch = 1,    // conditional direct branch, also continues
  Jump = 2,      // direct jump inside the function
  Tail = 3,      // direct jump to another strong entry
  Table = 4,     // indirect jump with a known jump table
  Indirect = 5,  // indirect jump without one
  Return = 6,
  Stop = 7,      // the path ends
};

struct Function {
  u32 entry = 0;
  std::map<u32, Insn> insns;  // every decoded address, undecodable ones included
  std::set<u32> labels;       // jump targets inside the function; holds entry
  std::set<u32> calls;        // direct call targets
  std::set<u32> tails;        // other strong entries the function leaves to
  std::set<u32> setjmp_returns;
  std::vector<std::string> warnings;
};

// Absolute target of the first operand of a direct branch or call.
u32 RelTarget(const Insn& insn);
bool IsOtherEntry(const Program& program, const Function& fn, u32 address);
bool IsJcc(ZydisMnemonic mnemonic);
Flow Classify(const Program& program, const Function& fn, const Insn& insn, u32& target);
// An instruction that ends the path (Stop) but whose exception a guest
// handler may continue after: its fall-through is not decoded (int3 pads
// between functions), yet taken when the code there was lifted anyway.
bool MayContinueAfterStop(const Insn& insn);
void BuildFunction(const Program& program, const Decoder& decoder, u32 entry, Function& fn);

}  // namespace lifter
