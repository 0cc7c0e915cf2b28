// A committed scratch area for tests that run guest code: a stack, data and
// a thread environment block, above the allocator's range so allocator tests
// in the same binary never touch it.
#pragma once

#include <cstdlib>

#include "runtime/core/hle.h"
#include "runtime/core/tests/test_process.h"

namespace talvo::test {

constexpr uint32_t kScratch = 0x7F200000;    // data
constexpr uint32_t kStackTop = 0x7F2F0000;   // stack grows down from here
constexpr uint32_t kTeb = 0x7F2F0000;        // one page

inline void EnsureScratch() {
  static bool done = [] {
    if (!Proc().memory.Commit(kScratch, 0x100000, Prot::ReadWrite)) std::abort();
    return true;
  }();
  (void)done;
}

inline Ctx FreshCtx() {
  EnsureScratch();
  Ctx c{};
  c.esp = kStackTop - 0x100;
  return c;
}

inline void Push(Ctx& c, uint32_t v) {
  c.esp -= 4;
  Wr32(c.esp, v);
}

}  // namespace talvo::test
