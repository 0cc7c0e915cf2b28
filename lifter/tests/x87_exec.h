// The lifted x87 sequences written by x87_cases_gen.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/contract/ctx.h"

struct X87LiftedCase {
  const char* name;
  size_t runs;  // x87 runs found in the sequence
  void (*fn)(talvo::Ctx& c, uint8_t* const B);  // null: not liftable yet
};

extern const X87LiftedCase kX87Lifted[];
extern const int kX87LiftedCount;
