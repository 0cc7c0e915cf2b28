// The loader against pefile, a PE reader nobody here wrote: every fixture
// and the real PE32 DLLs of Debian's mingw-w64 packages must load with the
// sections, imports, exports, relocation sites and TLS directory pefile
// reports, and with the bytes of pefile's own mapping (relocated by pefile
// when the image is moved).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/pe_image.h"

namespace talvo {
namespace {

struct Oracle {
  uint32_t image_base = 0, size = 0, entry_rva = 0, stack_reserve = 0, size_of_headers = 0;
  uint64_t file_size = 0;
  bool is_dll = false;
  struct Section {
    std::string name;
    uint32_t va, vsize, raw_size, raw_ptr, characteristics;
  };
  std::vector<Section> sections;
  struct Import {
    std::string dll, name;
    uint32_t iat_rva;
  };
  std::vector<Import> imports;
  struct Export {
    std::string name;
    uint32_t ordinal, rva;
    bool forwarded;
  };
  std::vector<Export> exports;
  std::vector<uint32_t> reloc_rvas;
  std::vector<unsigned> reloc_types;
  bool has_tls = false;
  uint32_t tls_pref[4] = {}, tls_moved[4] = {};
  std::vector<uint8_t> mapped_pref, mapped_moved;
};

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(line);
  while (std::getline(in, cur, '\t')) out.push_back(cur);
  if (!line.empty() && line.back() == '\t') out.push_back("");
  return out;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool RunOracle(const std::string& path, uint32_t new_base, Oracle* o, std::string* err) {
  const std::string tmp = "/tmp/talvo_oracle_" + std::to_string(getpid());
  const std::string pref = tmp + "_pref.bin", moved = tmp + "_moved.bin";
  char hex[16];
  snprintf(hex, sizeof hex, "0x%X", new_base);
  const std::string cmd = std::string(DEBIAN_PYTHON) + " '" + PE_ORACLE_SCRIPT + "' '" + path + "' " + hex + " '" +
                          pref + "' '" + moved + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *err = "cannot run " + cmd;
    return false;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (pclose(p) != 0) {
    *err = "pefile oracle failed: " + cmd;
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  auto u = [](const std::string& s) { return uint32_t(std::stoull(s)); };
  while (std::getline(lines, line)) {
    auto f = Split(line);
    if (f[0] == "image") {
      o->image_base = u(f[1]);
      o->size = u(f[2]);
      o->entry_rva = u(f[3]);
      o->stack_reserve = u(f[4]);
      o->is_dll = f[5] == "1";
      o->size_of_headers = u(f[6]);
      o->file_size = std::stoull(f[7]);
    } else if (f[0] == "section") {
      o->sections.push_back({f[1], u(f[2]), u(f[3]), u(f[4]), u(f[5]), u(f[6])});
    } else if (f[0] == "import") {
      o->imports.push_back({f[1], f[2], u(f[3])});
    } else if (f[0] == "export") {
      o->exports.push_back({f[1], u(f[2]), u(f[3]), f[4] == "1"});
    } else if (f[0] == "reloc") {
      o->reloc_types.push_back(u(f[1]));
      o->reloc_rvas.push_back(u(f[2]));
    } else if (f[0] == "tls") {
      uint32_t* t = f[1] == "preferred" ? o->tls_pref : o->tls_moved;
      for (int i = 0; i < 4; ++i) t[i] = u(f[2 + i]);
      o->has_tls = true;
    }
  }
  o->mapped_pref = ReadFile(pref);
  o->mapped_moved = ReadFile(moved);
  unlink(pref.c_str());
  unlink(moved.c_str());
  return true;
}

// Compares what Load recorded and laid into memory at `base` with pefile.
void Compare(const Oracle& o, const PeImage& im, const GuestMemory& mem, uint32_t base, bool moved) {
  EXPECT_EQ(im.base, base);
  EXPECT_EQ(im.preferred_base, o.image_base);
  EXPECT_EQ(im.size, o.size);
  EXPECT_EQ(im.entry, o.entry_rva ? base + o.entry_rva : 0);
  EXPECT_EQ(im.stack_reserve, o.stack_reserve);
  EXPECT_EQ(im.is_dll, o.is_dll);

  ASSERT_EQ(im.sections.size(), o.sections.size());
  for (size_t i = 0; i < o.sections.size(); ++i) {
    SCOPED_TRACE(o.sections[i].name);
    EXPECT_EQ(im.sections[i].name, o.sections[i].name);
    EXPECT_EQ(im.sections[i].address, base + o.sections[i].va);
    EXPECT_EQ(im.sections[i].size, o.sections[i].vsize);
    EXPECT_EQ(im.sections[i].characteristics, o.sections[i].characteristics);
  }

  ASSERT_EQ(im.imports.size(), o.imports.size());
  for (size_t i = 0; i < o.imports.size(); ++i) {
    SCOPED_TRACE(o.imports[i].dll + "!" + o.imports[i].name);
    EXPECT_EQ(im.imports[i].dll, o.imports[i].dll);
    EXPECT_EQ(im.imports[i].name, o.imports[i].name);
    EXPECT_EQ(im.imports[i].iat, base + o.imports[i].iat_rva);
    EXPECT_EQ(im.imports[i].value, kThunkRegionBase + 16 * i);
    EXPECT_EQ(mem.read<uint32_t>(im.imports[i].iat), im.imports[i].value);
  }

  // pefile lists forwarders and empty slots too; the loader skips them.
  std::map<uint32_t, Oracle::Export> want;
  for (const auto& e : o.exports)
    if (!e.forwarded && e.rva != 0) want[e.ordinal] = e;
  ASSERT_EQ(im.exports.size(), want.size());
  size_t k = 0;
  for (const auto& [ordinal, e] : want) {
    const PeExport& got = im.exports[k++];
    EXPECT_EQ(got.ordinal, ordinal);
    EXPECT_EQ(got.name, e.name) << ordinal;
    EXPECT_EQ(got.address, base + e.rva) << ordinal;
  }

  std::vector<uint32_t> sites;
  for (size_t i = 0; i < o.reloc_rvas.size(); ++i) {
    EXPECT_EQ(o.reloc_types[i], 3u);
    sites.push_back(base + o.reloc_rvas[i]);
  }
  std::sort(sites.begin(), sites.end());
  EXPECT_EQ(im.relocs, sites);

  EXPECT_EQ(im.tls.present, o.has_tls);
  if (o.has_tls) {
    const uint32_t* t = moved ? o.tls_moved : o.tls_pref;
    EXPECT_EQ(im.tls.start, t[0]);
    EXPECT_EQ(im.tls.end, t[1]);
    EXPECT_EQ(im.tls.index_address, t[2]);
    EXPECT_EQ(im.tls.zero_fill, t[3]);
  }

  // Bytes. Compared: the headers up to SizeOfHeaders, and of each section
  // what the loader copies (VirtualSize, or SizeOfRawData when that is
  // smaller or VirtualSize is 0). Not compared with pefile, because the two
  // mappings legitimately differ there:
  //   - import address table entries: the loader writes thunk slots (checked
  //     above), pefile keeps the hint/name RVAs of the file;
  //   - file bytes past a section's VirtualSize up to its SizeOfRawData, and
  //     past SizeOfHeaders up to the first section: pefile maps them, the
  //     loader does not copy them.
  // Every byte not compared must read as zero in the loaded image.
  const std::vector<uint8_t>& ref = moved ? o.mapped_moved : o.mapped_pref;
  std::vector<uint8_t> use(o.size, 0);
  auto mark = [&](uint64_t lo, uint64_t hi, uint8_t v) {
    for (uint64_t a = lo; a < hi && a < o.size; ++a) use[a] = v;
  };
  mark(0, std::min<uint64_t>(o.size_of_headers, o.file_size), 1);
  for (const auto& s : o.sections) {
    if (s.vsize == 0 && s.raw_size == 0) continue;
    uint32_t copy = std::min(s.vsize ? s.vsize : s.raw_size, s.raw_size);
    mark(s.va, uint64_t(s.va) + copy, 1);
  }
  for (const auto& i : o.imports) mark(i.iat_rva, uint64_t(i.iat_rva) + 4, 2);
  size_t compared = 0, mismatches = 0;
  for (uint32_t a = 0; a < o.size && mismatches < 8; ++a) {
    const uint8_t got = mem.read<uint8_t>(base + a);
    if (use[a] == 1) {
      ASSERT_LT(a, ref.size()) << "pefile mapped less than the loader copied";
      ++compared;
      if (got != ref[a]) {
        ++mismatches;
        ADD_FAILURE() << "byte at RVA 0x" << std::hex << a << ": loaded 0x" << int(got) << ", pefile 0x"
                      << int(ref[a]);
      }
    } else if (use[a] == 0 && got != 0) {
      ++mismatches;
      ADD_FAILURE() << "byte at RVA 0x" << std::hex << a << " outside the copied ranges is 0x" << int(got);
    }
  }
  EXPECT_GT(compared, 0u);
}

std::vector<std::string> OracleInputs() {
  std::vector<std::string> files = {FIXTURE_IMAGE_RELOC_EXE, FIXTURE_IMAGE_FIXED_EXE, FIXTURE_IMAGE_EXPORTS_DLL,
                                    FIXTURE_IMAGE_ORDINAL_EXE, FIXTURE_IMAGE_TLS_EXE};
  std::istringstream dlls(MINGW_DLLS);
  std::string d;
  while (std::getline(dlls, d, ':'))
    if (!d.empty()) files.push_back(d);
  return files;
}

class PeOracleTest : public testing::TestWithParam<std::string> {};

TEST_P(PeOracleTest, LoadMatchesPefile) {
  const std::string path = GetParam();
  // Move every image to a base away from its preferred one (ImageBase is
  // read straight from the file).
  const std::vector<uint8_t> file = ReadFile(path);
  ASSERT_GE(file.size(), 0x40u);
  uint32_t pe = 0, preferred = 0;
  memcpy(&pe, file.data() + 0x3C, 4);
  ASSERT_LE(uint64_t(pe) + 24 + 32, file.size());
  memcpy(&preferred, file.data() + pe + 24 + 28, 4);
  const uint32_t new_base = preferred == 0x10000000 ? 0x20000000 : 0x10000000;
  Oracle o;
  std::string err;
  ASSERT_TRUE(RunOracle(path, new_base, &o, &err)) << err;
  ASSERT_EQ(o.image_base, preferred);

  {
    SCOPED_TRACE("at the preferred base");
    GuestMemory mem;
    ASSERT_TRUE(mem.Reserve());
    PeImage im;
    ASSERT_TRUE(im.Load(path, mem, &err)) << err;
    Compare(o, im, mem, o.image_base, false);
  }
  if (o.reloc_rvas.empty()) {
    GTEST_LOG_(INFO) << path << " has no relocations: loaded at its preferred base only";
    return;
  }
  {
    SCOPED_TRACE("moved");
    GuestMemory mem;
    ASSERT_TRUE(mem.Reserve());
    PeImage im;
    ASSERT_TRUE(im.Load(path, mem, &err, new_base)) << err;
    Compare(o, im, mem, new_base, true);
  }
}

std::string ParamName(const testing::TestParamInfo<std::string>& info) {
  std::string p = info.param;
  std::string name = p.substr(p.find_last_of('/') + 1);
  // Two DLLs of the same name come from different gcc thread models.
  if (p.find("-posix/") != std::string::npos) name = "posix_" + name;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Images, PeOracleTest, testing::ValuesIn(OracleInputs()), ParamName);

}  // namespace
}  // namespace talvo
