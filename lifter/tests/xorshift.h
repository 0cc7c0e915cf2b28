// A small seeded generator for the random operands of the lifter's tests:
// the same seed gives the same cases on every host.
#pragma once

#include <cstdint>

struct Rng {
  uint64_t s;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint32_t Below(uint32_t n) { return uint32_t(Next() % n); }
};
