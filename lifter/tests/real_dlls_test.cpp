// Discovery over real 32-bit Windows DLLs (Debian's mingw runtime DLLs),
// with nothing but their export lists: it runs to completion, every warning
// has a known cause, and what it finds agrees with objdump and the DLLs'
// own symbol tables.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>

#include "lifter/discovery.h"
#include "lifter/tests/oracle.h"
#include "lifter/tests/test_util.h"
#include "lifter/text.h"

namespace lifter {
namespace {

using test::Hex;
using test::Oracle;
using test::TempDir;

std::vector<std::string> RealDlls() {
  std::vector<std::string> out;
  std::string text;
  ReadFile(TALVO_LIFTER_REAL_DLLS, text);
  for (std::string_view line : SplitLines(text))
    if (!line.empty()) out.emplace_back(line);
  return out;
}

// Only the export list, as Ghidra would give it for a DLL without symbols.
std::string ExportLists(const TempDir& dir, const std::string& dll) {
  auto probe = std::make_unique<Program>();
  std::string err, exports;
  EXPECT_TRUE(probe->Load(dll, dir.Lists("none"), 0, err)) << err;
  for (const talvo::PeExport& e : probe->modules[0].image.exports)
    exports += Hex(e.address) + "\tfunc\t" + std::to_string(e.ordinal) + "\t" + e.name + "\n";
  return dir.Lists("exports", "", exports);
}

class LifterRealDllTest : public ::testing::TestWithParam<std::string> {};

TEST_P(LifterRealDllTest, DiscoveryRunsToCompletionAndAgreesWithTheSymbolTable) {
  const std::string dll = GetParam();
  TempDir dir;
  std::string lists = ExportLists(dir, dll);
  auto p = std::make_unique<Program>();
  std::string err;
  ASSERT_TRUE(p->Load(dll, lists, 0, err)) << err;
  Decoder decoder;
  DiscoveryStats stats;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Discover(*p, decoder, {}, stats, err)) << err;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const Module& m = p->modules[0];
  Oracle o = Oracle::Read(TALVO_OBJDUMP, dll, m);

  // Final builds: warnings, decoded code, and the objdump cross-checks.
  std::set<u32> decoded;
  size_t mismatched = 0, unexplained = 0;
  for (u32 entry : p->functions) {
    Function fn;
    BuildFunction(*p, decoder, entry, fn);
    const bool weak = p->weak.count(entry) != 0;
    for (const auto& [a, insn] : fn.insns) {
      if (!insn.ok) continue;
      decoded.insert(a);
      // Strong functions are code: objdump finds the same boundaries, except
      // that it shows fwait and the x87 instruction after it as one.
      const bool after_fwait = o.insn_starts.count(a - 1) && p->memory.read<u8>(a - 1) == 0x9B;
      if (!weak && !o.insn_starts.count(a) && !after_fwait && mismatched++ < 10)
        ADD_FAILURE() << Hex(a) << " in " << Hex(entry) << " is no instruction start for objdump";
    }
    for (const std::string& w : fn.warnings) {
      // Known causes: calls and jumps to weak undefined symbols (address 0,
      // libstdc++'s transactional-memory clones), and pointer-found
      // "functions" that are data kept in .text (constructor and destructor
      // lists, exception tables), whose bytes decode into anything.
      bool known = w == "branch to 00000000 outside .text" || (weak && !o.functions.count(entry));
      if (!known && unexplained++ < 10) ADD_FAILURE() << Hex(entry) << ": " << w;
    }
  }

  // Every strong entry is a function the symbol table names (exports, call
  // targets and tail-jump targets all are).
  size_t strong_outside = 0;
  for (u32 entry : p->functions)
    if (!p->weak.count(entry) && !o.functions.count(entry) && !o.globals.count(entry) && strong_outside++ < 10)
      ADD_FAILURE() << "strong entry " << Hex(entry) << " inside " << o.names[o.FunctionOf(entry)];

  // A function the symbol table names and decoded code calls or names (per
  // objdump's reading of that code) is found.
  size_t missed = 0;
  for (u32 a : decoded) {
    auto it = o.refs.find(a);
    if (it == o.refs.end()) continue;
    for (u32 v : it->second)
      if (o.functions.count(v) && !p->functions.count(v) && !decoded.count(v) && missed++ < 10)
        ADD_FAILURE() << Hex(a) << " names " << o.names[v] << " at " << Hex(v) << ", which was not found";
  }

  // Functions that relocated data points to are all entries.
  for (u32 r : m.image.relocs) {
    if (p->InText(r)) continue;
    u32 v = p->memory.read<u32>(r);
    if (o.functions.count(v)) EXPECT_TRUE(p->functions.count(v)) << Hex(r) << " points to " << o.names[v];
  }

  // The rest of the symbol table: functions nothing names at all (dead code
  // the linker kept), and functions named only by code that no control flow
  // reaches (exception landing pads, constructor lists kept in .text).
  std::set<u32> named_anywhere;
  for (const auto& [a, values] : o.refs) named_anywhere.insert(values.begin(), values.end());
  size_t named = 0, covered = 0, unnamed = 0;
  for (u32 f : o.functions) {
    if (f < m.text_begin || f >= m.text_end) continue;
    ++named;
    if (p->functions.count(f) || decoded.count(f)) ++covered;
    else if (!named_anywhere.count(f)) ++unnamed;
  }
  std::cout << std::filesystem::path(dll).filename().string() << ": " << p->functions.size() << " functions ("
            << p->weak.size() << " weak), " << p->jumptables.size() << " jump tables, " << named
            << " named by the symbol table of which " << covered << " found (" << unnamed
            << " others never named by any instruction, " << named - covered - unnamed
            << " named only by unreachable code), discovery " << ms << " ms\n"
            << DiscoverySummary(*p, stats);
  RecordProperty("functions", static_cast<int>(p->functions.size()));
  RecordProperty("jump_tables", static_cast<int>(p->jumptables.size()));
  RecordProperty("discovery_ms", static_cast<int>(ms));
}

INSTANTIATE_TEST_SUITE_P(MingwDlls, LifterRealDllTest, ::testing::ValuesIn(RealDlls()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = std::filesystem::path(info.param).stem().string();
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
}  // namespace lifter
