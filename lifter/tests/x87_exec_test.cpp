// Lifted x87 sequences against this CPU's x87 unit. Every sequence of
// x87_cases.h runs natively (the same bytes, on this 64-bit host, with rbx
// pointing at the data) and lifted, in the three modes of the generated
// code: runs off (per-instruction path), runs with 80-bit values only, and
// runs with the native-double path. Registers, tags, status and control
// words, the data, ax and the compare flags must agree bit for bit. Built
// with TALVO_X87_PATH_COUNTERS: the test also checks that the run paths it
// asks for are the ones that ran.
#include "lifter/tests/x87_exec_rig.h"

#ifndef TALVO_X87_PATH_COUNTERS
#error "the test needs the run path counters"
#endif

// The build with fused multiply-add has its own suite name, so that CTest
// tells the two apart.
#ifdef X87_EXEC_NEEDS_FMA
#define X87_EXEC_SUITE X87ExecFma
#else
#define X87_EXEC_SUITE X87Exec
#endif
#define X87_EXEC_TEST(suite, name) TEST(suite, name)

namespace {

using namespace x87exec;

X87_EXEC_TEST(X87_EXEC_SUITE, SequencesAgreeWithTheHostInEveryMode) {
#ifdef X87_EXEC_NEEDS_FMA
  if (!__builtin_cpu_supports("fma")) GTEST_SKIP() << "this CPU has no fused multiply-add";
#endif
  ASSERT_EQ(kX87LiftedCount, int(sizeof kX87CaseBytes / sizeof kX87CaseBytes[0]));
  Rng g{0x9E3779B97F4A7C15ull};
  uint64_t double_entries = 0;
  for (int k = 0; k < kX87LiftedCount; ++k) {
    const X87LiftedCase& lifted = kX87Lifted[k];
    if (!lifted.fn) {
      ADD_FAILURE() << lifted.name << ": the lifter cannot write every instruction of it";
      continue;
    }
    const std::vector<uint8_t> code = Bytes(kX87CaseBytes[k].hex);
    int failures = 0;
    uint64_t regs_80 = 0;
    for (int iter = 0; iter < 5000 && failures < 4; ++iter) {
      const Start s = RandomStart(g);
      const End want = RunNative(code, s);
      for (Mode mode : {Mode::kRunsOff, Mode::kRuns80, Mode::kRunsDouble}) {
        const auto before = g_path_counters;
        const End got = RunLifted(lifted, s, mode);
        const uint64_t regs = g_path_counters.regs - before.regs, doubles = g_path_counters.doubles - before.doubles;
        if (mode == Mode::kRunsOff) {
          EXPECT_EQ(regs + doubles, 0u) << lifted.name << ": a run path ran with runs switched off";
        } else if (mode == Mode::kRuns80) {
          EXPECT_EQ(doubles, 0u) << lifted.name << ": the double path ran with doubles switched off";
          regs_80 += regs;
        } else {
          double_entries += doubles;
        }
        const std::string d = Diff(want, got);
        if (!d.empty()) {
          ++failures;
          ADD_FAILURE() << lifted.name << " mode " << int(mode) << " iteration " << iter
                        << " start cw " << Hex(s.fsave, 2) << " sw " << Hex(s.fsave + 4, 2)
                        << " tags " << Hex(s.fsave + 8, 2) << ":" << d;
        }
      }
    }
    // Every sequence with a run took its register-allocated 80-bit path
    // from some of its random starts.
    if (lifted.runs != 0) EXPECT_GT(regs_80, 0u) << lifted.name << ": the 80-bit run path never ran";
  }
  EXPECT_GT(double_entries, 0u) << "the native-double path never ran";
}

X87_EXEC_TEST(X87_EXEC_SUITE, SequencesBecomeTheExpectedRuns) {
  // Refused instructions (frndint, fcomi, fcmov) split or prevent runs.
  // Loops and forward jumps stay inside one run, also where a register is
  // empty on one way in and pushed and popped on the other; a label reached
  // with two different stacks starts a new one.
  const std::pair<const char*, size_t> expect[] = {
      {"f64_mul_store", 1}, {"rndint_splits_run", 2}, {"fcomi_fcmov", 1}, {"fcmov_after_run", 2},
      {"two_runs_round_refused", 2}, {"control_word", 1}, {"xtract_scale", 3},
      {"loop_counter", 1}, {"loop_push_pop_sqrt", 1}, {"skip_on_compare", 1},
      {"loop_early_exit", 1}, {"label_two_stacks_forward", 3}, {"label_two_stacks_loop", 2},
      {"skip_push_pop", 1}, {"loop_entered_at_test", 1}, {"eight_pushes", 1},
      {"c1_read_past_jump", 1}, {"c1_read_at_loop_head", 1}, {"doubles_held_across_runs", 3},
      {"popped_double_seen_by_fsave", 1}};
  for (const auto& [name, runs] : expect) {
    bool found = false;
    for (int k = 0; k < kX87LiftedCount; ++k)
      if (std::string(kX87Lifted[k].name) == name) {
        EXPECT_EQ(kX87Lifted[k].runs, runs) << name;
        found = true;
      }
    EXPECT_TRUE(found) << name;
  }
}

}  // namespace
