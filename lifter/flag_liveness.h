// Which of the six arithmetic flags anyone may read after a lifted function
// returns. A guest ret always returns to the host caller of the generated
// function: a lifted call site, the dispatcher of an indirect call or jump,
// or the runtime (which never reads the guest's flags after a guest function
// returns). Where no reader exists, the ret need not pack the flags, and
// every flag computation that only fed that spill becomes dead.
#pragma once

#include <map>

#include "lifter/decoder.h"

namespace lifter {

// The six arithmetic flags as bits of one byte.
enum FlagBit : u8 {
  kFlagCF = 1,
  kFlagPF = 2,
  kFlagAF = 4,
  kFlagZF = 8,
  kFlagSF = 16,
  kFlagOF = 32,
  kAllFlags = 63,
};

struct FlagEffect {
  u8 reads = 0;   // flags the instruction may read
  u8 writes = 0;  // flags it writes on every execution
};

// What one instruction does with the flags. An instruction the decoder
// knows nothing about reads every flag and writes none.
FlagEffect FlagEffectOf(const Insn& insn);

// For every function of the program: the flags that may be read after it
// returns (0: none). Every function is built once.
std::map<u32, u8> ReturnFlagLiveness(const Program& program, const Decoder& decoder);

// Fills program.flags_dead_at_return from ReturnFlagLiveness.
void FindDeadReturnFlags(Program& program, const Decoder& decoder);

}  // namespace lifter
