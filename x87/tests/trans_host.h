// The host's x87 unit running one transcendental instruction, for the
// transcendental tests: the stack is loaded, the instruction runs and FNSAVE
// captures control, status and tag words and the registers in stack order.
#pragma once

#include <cstdint>
#include <cstring>

#include "x87/state.h"

namespace talvo::x87::trans_host {

// The observable state of a unit: words and ST(0)..ST(7), empty ones zeroed.
struct Image {
  // The status word as stored, with TOP in bits 11 to 13.
  uint16_t sw = 0;
  // Two bits per register in physical order, unlike st, which is in stack order.
  uint16_t tag = 0;
  F80 st[8]{};
};

// Decodes a 108-byte FNSAVE image: status word at byte 4, tag word at byte 8, registers from byte
// 28 in stack order.
inline Image FromFnsave(const uint8_t* img) {
  Image o;
  std::memcpy(&o.sw, img + 4, 2);
  std::memcpy(&o.tag, img + 8, 2);
  const int top = (o.sw >> 11) & 7;
  for (int i = 0; i < 8; ++i) {
    // Tags need the physical number, which wraps: with top = 6, ST(2) is register 0.
    const int phys = (top + i) & 7;
    // An empty register may hold leftovers from earlier work, so its slot keeps the zeros from the
    // initializer and two images can be compared in full.
    if (((o.tag >> (2 * phys)) & 3) == 3) continue;
    // Ten bytes per register, the 8-byte significand first: ST(2) has its significand at bytes 48
    // to 55 and its sign and exponent at 56 and 57.
    std::memcpy(&o.st[i].sig, img + 28 + 10 * i, 8);
    std::memcpy(&o.st[i].se, img + 36 + 10 * i, 2);
  }
  return o;
}

// Names the whole register stack, since the sequences reset it and use up to eight registers; the
// compiler must keep no live x87 value across them.
#define TRANS_CLOBBERS "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)"

// depth 1: ST(0) = a. depth 2: ST(0) = a, ST(1) = b. depth 8: the stack is
// full, ST(0) = a and every other register b. depth 0: nothing loaded.
#define TRANS_HOST(name, insn)                                                                 \
  inline Image name(uint16_t cw, int depth, F80 a, F80 b) {                                    \
    uint8_t img[108];                                                                          \
    switch (depth) {                                                                           \
      case 0:                                                                                  \
        __asm__ volatile("fninit\n\tfldcw %[cw]\n\t" insn "\n\tfnsave %[img]\n\tfninit"       \
                         : [img] "=m"(img) : [cw] "m"(cw) : TRANS_CLOBBERS);                   \
        break;                                                                                 \
      case 1:                                                                                  \
        __asm__ volatile("fninit\n\tfldcw %[cw]\n\tfldt %[a]\n\t" insn                          \
                         "\n\tfnsave %[img]\n\tfninit"                                         \
                         : [img] "=m"(img) : [cw] "m"(cw), [a] "m"(a) : TRANS_CLOBBERS);       \
        break;                                                                                 \
      case 2:                                                                                  \
        __asm__ volatile("fninit\n\tfldcw %[cw]\n\tfldt %[b]\n\tfldt %[a]\n\t" insn             \
                         "\n\tfnsave %[img]\n\tfninit"                                         \
                         : [img] "=m"(img) : [cw] "m"(cw), [a] "m"(a), [b] "m"(b)             \
                         : TRANS_CLOBBERS);                                                    \
        break;                                                                                 \
      default:                                                                                 \
        __asm__ volatile("fninit\n\tfldcw %[cw]\n\tfldt %[b]\n\tfldt %[b]\n\tfldt %[b]\n\t"     \
                         "fldt %[b]\n\tfldt %[b]\n\tfldt %[b]\n\tfldt %[b]\n\tfldt %[a]\n\t" insn \
                         "\n\tfnsave %[img]\n\tfninit"                                         \
                         : [img] "=m"(img) : [cw] "m"(cw), [a] "m"(a), [b] "m"(b)             \
                         : TRANS_CLOBBERS);                                                    \
        break;                                                                                 \
    }                                                                                          \
    return FromFnsave(img);                                                                    \
  }

// Each line defines a function taking control word, depth, a and b. FSINCOS and FPTAN can push a
// second result, so depth 8 tests their overflow. FPATAN, FYL2X and FYL2XP1 read ST(1) and pop, so
// depth 1 already gives them an empty operand, while the others need depth 0 for that.
TRANS_HOST(Fsin, "fsin")
TRANS_HOST(Fcos, "fcos")
TRANS_HOST(Fsincos, "fsincos")
TRANS_HOST(Fptan, "fptan")
TRANS_HOST(Fpatan, "fpatan")
TRANS_HOST(F2xm1, "f2xm1")
TRANS_HOST(Fyl2x, "fyl2x")
TRANS_HOST(Fyl2xp1, "fyl2xp1")

#undef TRANS_HOST
#undef TRANS_CLOBBERS

}  // namespace talvo::x87::trans_host
