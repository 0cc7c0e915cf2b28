// Row types of the form-test tables that `talvo_lift --x87-test`,
// `--int-test` and `--sse-test` write: each row pairs a lifted snippet with
// the bytes it was lifted from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {
struct Ctx;
}

// An x87 form or a random sequence of them; memory operands are [eax].
struct X87Form {
  void (*fn)(talvo::Ctx&);
  uint8_t bytes[128];
  size_t size;
  int mem_size;     // bytes of the memory operand, 0 when none
  const char* text;
  uint32_t address;  // where the form was first seen; 0 for a sequence
};

// An integer or SSE form; a memory operand is [scratch register].
struct IntForm {
  void (*fn)(talvo::Ctx&);
  uint8_t bytes[32];
  size_t size;
  int scratch;     // 0-7 (eax..edi), -1 when the form has no memory operand
  uint32_t flags;  // EFLAGS bits the instruction leaves undefined
  const char* text;
  uint32_t address;
};
using SseForm = IntForm;
