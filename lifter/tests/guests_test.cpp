// Discovery over the mingw test guests with their lists withheld (only the
// exports of a DLL) or cut down to every other function row. Oracles:
// objdump's symbol table and disassembly, and the guests' exact jump tables
// read from gcc's own assembly.
#include <gtest/gtest.h>

#include <algorithm>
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

struct Guest {
  std::string name, file, lists, truth, manifest;
  bool cut = false;  // lists cut down, else withheld
};

void PrintTo(const Guest& g, std::ostream* os) { *os << g.name << (g.cut ? " (cut lists)" : " (no lists)"); }

std::vector<Guest> ReadGuests() {
  std::vector<Guest> out;
  std::string text;
  ReadFile(TALVO_LIFTER_GUESTS, text);
  for (std::string_view line : SplitLines(text)) {
    auto f = SplitTabs(line);
    if (f.size() < 5 || f[1].empty()) continue;
    Guest g{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]), std::string(f[4])};
    out.push_back(g);
    g.cut = true;
    out.push_back(g);
  }
  return out;
}

std::string ListText(const std::string& path) {
  std::string t;
  ReadFile(path, t);
  return t;
}

class LifterGuestsTest : public ::testing::TestWithParam<Guest> {};

TEST_P(LifterGuestsTest, DiscoveryMatchesTheSymbolTableAndTheJumpTables) {
  const Guest& g = GetParam();
  TempDir dir;
  // The lists discovery starts from.
  const std::string all_functions = ListText(g.lists + "/functions.tsv");
  const std::string all_exports = ListText(g.lists + "/exports.tsv");
  std::string functions, exports;
  if (g.cut) {
    auto lines = SplitLines(all_functions);
    for (size_t i = 1; i < lines.size(); i += 2) functions += std::string(lines[i]) + "\n";
  }
  auto export_lines = SplitLines(all_exports);
  for (size_t i = 1; i < export_lines.size(); ++i) exports += std::string(export_lines[i]) + "\n";
  std::string lists = dir.Lists("lists", functions, exports);

  auto p = std::make_unique<Program>();
  std::string err;
  ASSERT_TRUE(p->Load(g.file, lists, 0, err)) << err;
  if (!g.manifest.empty()) ASSERT_TRUE(p->LoadManifest(g.manifest, err)) << err;
  Decoder decoder;
  DiscoveryStats stats;
  ASSERT_TRUE(Discover(*p, decoder, {}, stats, err)) << err;
  const Module& m = p->modules[0];
  Oracle o = Oracle::Read(TALVO_OBJDUMP, g.file, m);
  ASSERT_FALSE(o.functions.empty());

  // Every function as the writer will build it.
  std::set<u32> decoded, setjmp_returns;
  for (u32 entry : p->functions) {
    Function fn;
    BuildFunction(*p, decoder, entry, fn);
    for (const auto& [a, insn] : fn.insns) {
      if (!insn.ok) continue;
      decoded.insert(a);
      // Zydis and objdump agree on every instruction boundary.
      EXPECT_TRUE(o.insn_starts.count(a)) << Hex(a) << " in " << Hex(entry) << " (" << o.names[o.FunctionOf(a)]
                                          << ") is no instruction start for objdump";
    }
    setjmp_returns.insert(fn.setjmp_returns.begin(), fn.setjmp_returns.end());
    for (const std::string& w : fn.warnings) ADD_FAILURE() << Hex(entry) << ": " << w;
  }

  std::set<u32> table_targets;
  for (const auto& [site, targets] : p->jumptables) table_targets.insert(targets.begin(), targets.end());
  std::set<u32> data_values;  // what a module without relocations may take as pointers
  if (m.image.relocs.empty())
    for (const talvo::PeSection& s : m.image.sections)
      if (s.name == ".rdata" || s.name == ".data")
        for (u32 a = s.address; a + 4 <= s.address + s.size; a += 4) data_values.insert(p->memory.read<u32>(a));

  for (u32 entry : p->functions) {
    if (p->weak.count(entry)) {
      // Pointer-found: a function, a switch case reached through its table
      // in .rdata, or any dword of a module without relocations.
      EXPECT_TRUE(o.functions.count(entry) || table_targets.count(entry) || data_values.count(entry))
          << "weak entry " << Hex(entry) << " inside " << o.names[o.FunctionOf(entry)];
    } else {
      // No strong entry inside another function, except setjmp return points.
      EXPECT_TRUE(o.functions.count(entry) || o.globals.count(entry) || setjmp_returns.count(entry))
          << "strong entry " << Hex(entry) << " inside " << o.names[o.FunctionOf(entry)];
    }
  }

  // Every live function is covered: an entry, or code of a function that
  // jumps to it. Live: reached from the entry point, the exports and the
  // pointers in data through the addresses objdump shows in the code.
  std::vector<u32> work;
  std::set<u32> live;
  auto reach = [&](u32 a) {
    if (o.functions.count(a) && live.insert(a).second) work.push_back(a);
  };
  reach(m.image.entry);
  for (const talvo::PeExport& e : m.image.exports) reach(e.address);
  for (u32 r : m.image.relocs)
    if (!p->InText(r)) reach(p->memory.read<u32>(r));
  for (u32 v : data_values) reach(v);
  while (!work.empty()) {
    u32 f = work.back();
    work.pop_back();
    auto next = o.functions.upper_bound(f);
    u32 end = next == o.functions.end() ? m.text_end : *next;
    for (auto it = o.refs.lower_bound(f); it != o.refs.end() && it->first < end; ++it)
      for (u32 v : it->second) reach(v);
  }
  size_t covered = 0;
  for (u32 f : live) {
    bool ok = p->functions.count(f) || decoded.count(f);
    covered += ok;
    EXPECT_TRUE(ok) << "live function " << o.names[f] << " at " << Hex(f) << " not found";
  }
  EXPECT_GT(covered, 0u);

  // Jump tables: exactly the compiler's.
  if (!g.truth.empty()) {
    std::map<u32, std::set<u32>> truth;
    const std::string truth_text = ListText(g.truth);
    auto rows = SplitLines(truth_text);
    ASSERT_GT(rows.size(), 1u) << g.truth;
    for (size_t i = 1; i < rows.size(); ++i) {
      auto f = SplitTabs(rows[i]);
      u32 site = 0;
      ASSERT_TRUE(ParseHex32(f[0], site));
      std::string_view rest = f[1];
      for (;;) {
        size_t c = rest.find(',');
        u32 t;
        ASSERT_TRUE(ParseHex32(rest.substr(0, c), t));
        truth[site].insert(t);
        if (c == std::string_view::npos) break;
        rest.remove_prefix(c + 1);
      }
    }
    for (const auto& [site, targets] : truth) {
      auto it = p->jumptables.find(site);
      if (it == p->jumptables.end()) {
        ADD_FAILURE() << "table at " << Hex(site) << " (" << o.names[o.FunctionOf(site)] << ") not recovered";
        continue;
      }
      std::set<u32> got(it->second.begin(), it->second.end());
      EXPECT_EQ(got.size(), it->second.size());
      EXPECT_EQ(got, targets) << "table at " << Hex(site) << " (" << o.names[o.FunctionOf(site)] << ")";
    }
    for (const auto& [site, targets] : p->jumptables)
      EXPECT_TRUE(truth.count(site)) << "no table at " << Hex(site);
  }
  RecordProperty("functions", static_cast<int>(p->functions.size()));
}

INSTANTIATE_TEST_SUITE_P(Guests, LifterGuestsTest, ::testing::ValuesIn(ReadGuests()),
                         [](const ::testing::TestParamInfo<Guest>& info) {
                           return info.param.name + (info.param.cut ? "_cut_lists" : "_no_lists");
                         });

}  // namespace
}  // namespace lifter
