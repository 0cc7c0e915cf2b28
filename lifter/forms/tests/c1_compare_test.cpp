// The x87 form runner's comparison of status words after FCOMI, FUCOMI,
// FCOMIP and FUCOMIP (lifter/forms/c1_compare.h), fed both processors'
// answers: one that leaves C1 there as the library does (the AMD and Intel
// processors checked) and one that clears it (as Intel's manual describes),
// so that each way the runner can compare is taken and tells a wrong
// library result from a processor's own rule.
#include <gtest/gtest.h>

#include "lifter/forms/c1_compare.h"

namespace talvo::forms {
namespace {

// The probe's status words: fld1; fld1; fdiv by 3.0 leaves TOP 6, PE and C1
// (0x3220); fcomi keeps TOP, fcomip pops to TOP 7.
TEST(FormC1Compare, ProbeReadsWhatTheProcessorDid) {
  const struct {
    const char* what;
    uint16_t after_setup, after;
    C1Probe want;
  } cases[] = {
      {"fcomi, C1 left", 0x3220, 0x3220, C1Probe::kLeaves},
      {"fcomi, C1 cleared", 0x3220, 0x3020, C1Probe::kClears},
      {"fcomip, C1 left", 0x3220, 0x3A20, C1Probe::kLeaves},
      {"fcomip, C1 cleared", 0x3220, 0x3820, C1Probe::kClears},
      {"the setup did not set C1", 0x3020, 0x3020, C1Probe::kNotSetBefore},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadC1Probe(c.after_setup, c.after), c.want) << c.what;
}

TEST(FormC1Compare, EachProcessorsAnswerIsComparedByItsRule) {
  // The library leaves C1: after fld1; fld1; fdiv [3.0]; fcomi st(1) its
  // status word is 0x3220 (C1 from the division). A processor that leaves C1
  // gives the same; one that clears it gives 0x3020.
  constexpr uint16_t kLeft = 0x3220, kCleared = 0x3020, kClearedC3 = 0x7020;
  const struct {
    const char* what;
    bool processor_leaves;
    const char* row;
    uint16_t native, lifted;
    C1Rule rule;
    bool agree;
  } cases[] = {
      // A processor as the library: exact, so a library that cleared C1 shows.
      {"leaving processor, library right", true, "fcomi st(1)", kLeft, kLeft, C1Rule::kExact, true},
      {"leaving processor, library cleared C1", true, "fcomi st(1)", kLeft, kCleared, C1Rule::kExact, false},
      {"leaving processor, status stored after", true, "fucomip st(1); fnstsw [eax]", kLeft, kCleared,
       C1Rule::kExact, false},
      // A processor that clears C1: C1 after them left out, the rest compared.
      {"clearing processor, C1 its own", false, "fcomi st(1)", kCleared, kLeft, C1Rule::kFree, true},
      {"clearing processor, C3 differs", false, "fucomi st(1)", kClearedC3, kLeft, C1Rule::kFree, false},
      // ... but where the status word is stored after them, exact (from
      // states with C1 clear before them, which the runner draws).
      {"clearing processor, status stored after", false, "fcomi st(1); fnstsw [eax]", kCleared, kLeft,
       C1Rule::kByState, false},
      {"clearing processor, stored after, C1 clear before", false, "fcomi st(1); fnstsw [eax]", kCleared,
       kCleared, C1Rule::kByState, true},
      // Rows without them are compared exactly on every processor.
      {"clearing processor, no fcomi", false, "fcom st(1)", kCleared, kLeft, C1Rule::kExact, false},
  };
  for (const auto& c : cases) {
    const C1Rule rule = C1RuleFor(c.processor_leaves, c.row);
    EXPECT_EQ(rule, c.rule) << c.what;
    EXPECT_EQ(StatusWordsAgree(c.native, c.lifted, false, rule), c.agree) << c.what;
  }
}

}  // namespace
}  // namespace talvo::forms
