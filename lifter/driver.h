// The talvo_lift program: command line, loading, and the run modes.
#pragma once

#include <cstdio>

#include "lifter/decoder.h"

namespace lifter {

// Runs talvo_lift; returns its exit status.
int Main(int argc, const char* const* argv);

// The instruction listing of --dump: one line per instruction of the
// function built at `address`, with every operand and the category.
void DumpFunction(const Program& program, const Decoder& decoder, u32 address, FILE* out);

}  // namespace lifter
