// Lifted x87 sequences against the golden table that the x86-64 build
// writes from its own x87 unit (x87_exec_golden_gen.cpp): on any processor,
// each recorded start runs lifted in the three modes of the generated code
// and must leave the recorded registers, tags, status and control words,
// data, ax and compare flags, bit for bit. On arm64 this checks the code
// paths only that processor takes (the fused multiply-add branches of the
// run helpers, the double path's exact error terms).
#include <fstream>
#include <map>

#include "lifter/tests/x87_exec_rig.h"

#ifndef TALVO_X87_PATH_COUNTERS
#error "the test needs the run path counters"
#endif

namespace {

using namespace x87exec;

TEST(X87ExecGolden, SequencesAgreeWithTheRecordedX87UnitInEveryMode) {
  const char* path = std::getenv("TALVO_X87_EXEC_GOLDEN");
  ASSERT_TRUE(path && *path) << "TALVO_X87_EXEC_GOLDEN names the golden table";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "cannot read " << path;

  std::map<std::string, const X87LiftedCase*> lifted;
  for (int k = 0; k < kX87LiftedCount; ++k) lifted[kX87Lifted[k].name] = &kX87Lifted[k];
  std::map<std::string, int> rows, failures;
  std::map<std::string, uint64_t> regs_80;
  uint64_t double_entries = 0;
  std::string line, name;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    Start s;
    End want;
    ASSERT_TRUE(ParseGoldenLine(line, name, s, want)) << path << ":" << line_no << ": not a golden line";
    const auto it = lifted.find(name);
    ASSERT_NE(it, lifted.end()) << path << ":" << line_no << ": " << name << " is not a lifted sequence";
    const X87LiftedCase& k = *it->second;
    ASSERT_NE(k.fn, nullptr) << name << ": the lifter cannot write every instruction of it";
    ++rows[name];
    if (failures[name] >= 4) continue;
    for (Mode mode : {Mode::kRunsOff, Mode::kRuns80, Mode::kRunsDouble}) {
      const auto before = g_path_counters;
      const End got = RunLifted(k, s, mode);
      const uint64_t regs = g_path_counters.regs - before.regs, doubles = g_path_counters.doubles - before.doubles;
      if (mode == Mode::kRunsOff) EXPECT_EQ(regs + doubles, 0u) << name << ": a run path ran with runs switched off";
      if (mode == Mode::kRuns80) {
        EXPECT_EQ(doubles, 0u) << name << ": the double path ran with doubles switched off";
        regs_80[name] += regs;
      }
      if (mode == Mode::kRunsDouble) double_entries += doubles;
      const std::string d = Diff(want, got);
      if (!d.empty()) {
        ++failures[name];
        ADD_FAILURE() << name << " mode " << int(mode) << " line " << line_no << " start cw " << Hex(s.fsave, 2)
                      << " sw " << Hex(s.fsave + 4, 2) << " tags " << Hex(s.fsave + 8, 2) << ":" << d;
      }
    }
  }
  // The table covers every sequence, each with its full count of starts.
  for (int k = 0; k < kX87LiftedCount; ++k) {
    const X87LiftedCase& c = kX87Lifted[k];
    EXPECT_EQ(rows[c.name], kGoldenStarts) << c.name << ": starts in the golden table";
    if (c.runs != 0) EXPECT_GT(regs_80[c.name], 0u) << c.name << ": the 80-bit run path never ran";
  }
  EXPECT_GT(double_entries, 0u) << "the native-double path never ran";
}

}  // namespace
