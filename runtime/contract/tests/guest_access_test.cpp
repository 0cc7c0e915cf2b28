// The guest accesses of generated code, inline (runtime/lifted.h, the SSE
// loads and stores of runtime/contract/lifted_simd.h) and through the guarded calls of
// functions that hold resume sites: every width at every offset writes the
// value's little-endian bytes and nothing else, and reads them back. On
// arm64 the aligned and the unaligned addresses take different instructions
// (acquire and release forms need natural alignment), so every offset
// matters there. The probes below are what check_access_order.py
// disassembles to see the instructions each access became.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/lifted.h"

// One access of each kind, out of line so that the disassembly shows it.
extern "C" {
[[gnu::noinline, gnu::used]] uint8_t talvo_probe_load8(const uint8_t* b, uint32_t a) { return talvo::lift::Rd<uint8_t>(b, a); }
[[gnu::noinline, gnu::used]] uint16_t talvo_probe_load16(const uint8_t* b, uint32_t a) { return talvo::lift::Rd<uint16_t>(b, a); }
[[gnu::noinline, gnu::used]] uint32_t talvo_probe_load32(const uint8_t* b, uint32_t a) { return talvo::lift::Rd<uint32_t>(b, a); }
[[gnu::noinline, gnu::used]] uint64_t talvo_probe_load64(const uint8_t* b, uint32_t a) { return talvo::lift::Rd<uint64_t>(b, a); }
[[gnu::noinline, gnu::used]] void talvo_probe_store8(uint8_t* b, uint32_t a, uint8_t v) { talvo::lift::Wr<uint8_t>(b, a, v); }
[[gnu::noinline, gnu::used]] void talvo_probe_store16(uint8_t* b, uint32_t a, uint16_t v) { talvo::lift::Wr<uint16_t>(b, a, v); }
[[gnu::noinline, gnu::used]] void talvo_probe_store32(uint8_t* b, uint32_t a, uint32_t v) { talvo::lift::Wr<uint32_t>(b, a, v); }
[[gnu::noinline, gnu::used]] void talvo_probe_store64(uint8_t* b, uint32_t a, uint64_t v) { talvo::lift::Wr<uint64_t>(b, a, v); }
[[gnu::noinline, gnu::used]] talvo::Xmm talvo_probe_load128(const uint8_t* b, uint32_t a) { return talvo::sse::Ld(b, a, 16); }
[[gnu::noinline, gnu::used]] void talvo_probe_store128(uint8_t* b, uint32_t a, const talvo::Xmm& x) { talvo::sse::St(b, a, x, 16); }
}

namespace {

using talvo::lift::Guarded;

// A route writes n bytes (the value's little-endian bytes) at base+address,
// or reads them back.
struct Route {
  const char* name;
  bool (*write)(uint8_t* base, uint32_t address, const uint8_t* value, int n);
  bool (*read)(uint8_t* base, uint32_t address, uint8_t* value, int n);
};

template <typename T>
T Bytes(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool InlineWrite(uint8_t* b, uint32_t a, const uint8_t* v, int n) {
  switch (n) {
    case 1: talvo_probe_store8(b, a, v[0]); return true;
    case 2: talvo_probe_store16(b, a, Bytes<uint16_t>(v)); return true;
    case 4: talvo_probe_store32(b, a, Bytes<uint32_t>(v)); return true;
    case 8: talvo_probe_store64(b, a, Bytes<uint64_t>(v)); return true;
    case 10: talvo::lift::WrF80(b, a, talvo::x87::F80{Bytes<uint64_t>(v), Bytes<uint16_t>(v + 8)}); return true;
    case 16: talvo_probe_store128(b, a, Bytes<talvo::Xmm>(v)); return true;
  }
  return false;
}

bool InlineRead(uint8_t* b, uint32_t a, uint8_t* v, int n) {
  switch (n) {
    case 1: v[0] = talvo_probe_load8(b, a); return true;
    case 2: { const uint16_t x = talvo_probe_load16(b, a); std::memcpy(v, &x, 2); return true; }
    case 4: { const uint32_t x = talvo_probe_load32(b, a); std::memcpy(v, &x, 4); return true; }
    case 8: { const uint64_t x = talvo_probe_load64(b, a); std::memcpy(v, &x, 8); return true; }
    case 10: {
      const talvo::x87::F80 x = talvo::lift::RdF80(b, a);
      std::memcpy(v, &x.sig, 8);
      std::memcpy(v + 8, &x.se, 2);
      return true;
    }
    case 16: { const talvo::Xmm x = talvo_probe_load128(b, a); std::memcpy(v, &x, 16); return true; }
  }
  return false;
}

bool GuardedWrite(uint8_t* b, uint32_t a, const uint8_t* v, int n) {
  const Guarded g{b};
  switch (n) {
    case 1: talvo::lift::Wr<uint8_t>(g, a, v[0]); return true;
    case 2: talvo::lift::Wr<uint16_t>(g, a, Bytes<uint16_t>(v)); return true;
    case 4: talvo::lift::Wr<uint32_t>(g, a, Bytes<uint32_t>(v)); return true;
    case 8: talvo::lift::Wr<uint64_t>(g, a, Bytes<uint64_t>(v)); return true;
    case 10: talvo::lift::WrF80(g, a, talvo::x87::F80{Bytes<uint64_t>(v), Bytes<uint16_t>(v + 8)}); return true;
    case 16: talvo::sse::St(g, a, Bytes<talvo::Xmm>(v), 16); return true;
  }
  return false;
}

bool GuardedRead(uint8_t* b, uint32_t a, uint8_t* v, int n) {
  const Guarded g{b};
  switch (n) {
    case 1: v[0] = talvo::lift::Rd<uint8_t>(g, a); return true;
    case 2: { const uint16_t x = talvo::lift::Rd<uint16_t>(g, a); std::memcpy(v, &x, 2); return true; }
    case 4: { const uint32_t x = talvo::lift::Rd<uint32_t>(g, a); std::memcpy(v, &x, 4); return true; }
    case 8: { const uint64_t x = talvo::lift::Rd<uint64_t>(g, a); std::memcpy(v, &x, 8); return true; }
    case 10: {
      const talvo::x87::F80 x = talvo::lift::RdF80(g, a);
      std::memcpy(v, &x.sig, 8);
      std::memcpy(v + 8, &x.se, 2);
      return true;
    }
    case 16: { const talvo::Xmm x = talvo::sse::Ld(g, a, 16); std::memcpy(v, &x, 16); return true; }
  }
  return false;
}

TEST(GuestAccess, EveryWidthAtEveryOffsetMovesExactlyItsBytes) {
  const Route routes[] = {{"inline", InlineWrite, InlineRead}, {"guarded", GuardedWrite, GuardedRead}};
  alignas(64) uint8_t mem[96];
  uint8_t want[96], value[16], back[16];
  for (const Route& r : routes)
    for (int n : {1, 2, 4, 8, 10, 16})
      for (uint32_t at = 0; at < 32; ++at) {
        for (int i = 0; i < 96; ++i) mem[i] = uint8_t(0xA5 ^ i);
        for (int i = 0; i < n; ++i) value[i] = uint8_t(at * 31 + n * 7 + i + 1);
        std::memcpy(want, mem, 96);
        std::memcpy(want + 32 + at, value, n);
        const std::string where = std::string(r.name) + " width " + std::to_string(n) + " offset " + std::to_string(at);
        ASSERT_TRUE(r.write(mem, 32 + at, value, n)) << where;
        EXPECT_EQ(std::memcmp(mem, want, 96), 0) << where;
        std::memset(back, 0, sizeof back);
        ASSERT_TRUE(r.read(mem, 32 + at, back, n)) << where;
        EXPECT_EQ(std::memcmp(back, value, n), 0) << where;
      }
}

}  // namespace
