// C1 after FCOMI, FUCOMI, FCOMIP and FUCOMIP in the x87 form tests.
//
// The x87 library leaves C1 as it was at these instructions, as the AMD and
// Intel processors the tests have run on do (Intel's manual says they clear
// it). The form runner finds out at its start what the processor that checks
// the rows does (the probe below: C1 set by a rounded-up division, then the
// instruction) and compares a row's status word
//  - exactly where that processor leaves C1 too, or the row has none of them;
//  - else with C1 left out after them (kFree), and, for a row that stores the
//    status word after them to memory, which it may read again, exactly but
//    only from states in which the processor has C1 clear before each of them
//    (kByState), where leaving and clearing it agree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace talvo::forms {

constexpr uint16_t kSwC1 = 0x0200;

// fld1; fld1; fdiv qword [eax] with 3.0 at [eax]: 1/3 rounded to nearest is
// rounded up, so C1 is set.
inline constexpr uint8_t kC1ProbeSetup[] = {0xD9, 0xE8, 0xD9, 0xE8, 0xDC, 0x30};
inline constexpr double kC1ProbeDivisor = 3.0;

struct C1ProbeInsn {
  const char* name;
  uint8_t bytes[2];
};
inline constexpr C1ProbeInsn kC1ProbeInsns[] = {
    {"fcomi", {0xDB, 0xF1}}, {"fucomi", {0xDB, 0xE9}}, {"fcomip", {0xDF, 0xF1}}, {"fucomip", {0xDF, 0xE9}}};

enum class C1Probe { kLeaves, kClears, kNotSetBefore };

// What one probe's status words say: after the setup alone, and after the
// setup and the instruction.
inline C1Probe ReadC1Probe(uint16_t sw_after_setup, uint16_t sw_after) {
  if (!(sw_after_setup & kSwC1)) return C1Probe::kNotSetBefore;
  return (sw_after & kSwC1) ? C1Probe::kLeaves : C1Probe::kClears;
}

inline bool ComparesIntoEFlags(const char* text) { return std::strstr(text, "fcomi") || std::strstr(text, "fucomi"); }

inline bool StoresStatusAfterEFlagsCompare(const char* text) {
  const char* cmp = std::strstr(text, "fcomi");
  const char* ucmp = std::strstr(text, "fucomi");
  const char* first = !cmp ? ucmp : !ucmp ? cmp : std::min(cmp, ucmp);
  return first && std::strstr(first, "fnstsw [");
}

enum class C1Rule { kExact, kFree, kByState };

// How a row's status word is compared, where the processor leaves C1 at
// these instructions (as the library does) or not.
inline C1Rule C1RuleFor(bool processor_leaves_c1, const char* text) {
  if (processor_leaves_c1 || !ComparesIntoEFlags(text)) return C1Rule::kExact;
  return StoresStatusAfterEFlagsCompare(text) ? C1Rule::kByState : C1Rule::kFree;
}

// The status words compared (bits 0-14); `loose` leaves out C1 of a
// transcendental result, which processors round their own way.
inline bool StatusWordsAgree(uint16_t native, uint16_t lifted, bool loose, C1Rule rule) {
  const uint16_t mask = loose || rule == C1Rule::kFree ? 0x7DFF : 0x7FFF;
  return (native & mask) == (lifted & mask);
}

}  // namespace talvo::forms
