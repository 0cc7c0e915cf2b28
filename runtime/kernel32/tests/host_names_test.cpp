// File names between code page 1252 and the host's UTF-8. Oracle: Python's
// cp1252 codec and unicodedata, whose answers are written out below.
#include <gtest/gtest.h>

#include <string>

#include "runtime/kernel32/host_names.h"

namespace talvo {
namespace {

// Every byte a Windows name may hold comes back from the host as itself;
// its host name is UTF-8 in composed form.
TEST(HostNames, EveryCodePageByteComesBackAsItself) {
  for (int b = 0x20; b < 0x100; ++b) {
    const std::string guest = "n" + std::string(1, char(b));
    const std::string host = names::ToHost(guest);
    EXPECT_EQ(names::ToGuest(host), guest) << "byte " << b;
    if (b >= 0x80) EXPECT_GT(host.size(), guest.size()) << "byte " << b << " reached the host as itself";
  }
  // Python: "Karte_ü.sav".encode("utf-8"), "€".encode("utf-8").
  EXPECT_EQ(names::ToHost("Karte_\xFC.sav"), "Karte_\xC3\xBC.sav");
  EXPECT_EQ(names::ToHost("\x80"), "\xE2\x82\xAC");
}

TEST(HostNames, HostNamesAreListedInTheCodePage) {
  struct Case {
    const char* host;
    const char* guest;
    const char* why;
  } cases[] = {
      {"Tho\xCC\x88rn", "Th\xF6rn", "decomposed, as macOS hands it out"},
      {"Th\xC3\xB6rn", "Th\xF6rn", "composed"},
      {"\xC4\x81", "a", "U+0101 best fit: the letter it is built on"},
      {"dz\xCC\x81", "dz", "U+007A U+0301 composes to U+017A, best fit z"},
      {"\xC5\x81", "?", "U+0141 has no decomposition: the default character"},
      {"\xE4\xB8\xAD", "?", "U+4E2D"},
      {"\xF0\x9F\x98\x80", "??", "U+1F600: one default character a UTF-16 unit"},
      {"alt_\xE4.sav", "alt_\xE4.sav", "not UTF-8: a name from before, as its bytes"},
      {"\xC5\x92\xE2\x80\xA0", "\x8C\x86", "U+0152 and U+2020, of the code page's 0x80 row"},
  };
  for (const Case& c : cases) EXPECT_EQ(names::ToGuest(c.host), c.guest) << c.why;
}

TEST(HostNames, KeysJoinCaseAndFormOnly) {
  // One name to Windows: case (in the whole code page) and normal form.
  const char* same[][2] = {
      {"SAVE.DAT", "save.dat"},
      {"KARTE_\xC3\x9C", "karte_\xC3\xBC"},   // Ü, ü
      {"Tho\xCC\x88rn", "TH\xC3\x96RN"},      // decomposed ö, composed Ö
      {"\xC5\x92uvre", "\xC5\x93UVRE"},       // Œ, œ
      {"\xC5\xB8", "\xC3\xBF"},               // Ÿ, ÿ
      {"alt_\xE4", "ALT_\xC3\x84"},           // raw 1252 ä, UTF-8 Ä
  };
  for (const auto& pair : same) EXPECT_EQ(names::Key(pair[0]), names::Key(pair[1])) << pair[0];
  const char* other[][2] = {
      {"stra\xC3\x9F" "e", "strasse"},  // ß is not ss to Windows
      {"a\xCC\x88", "a"},               // a mark is no case
      {"Thorn", "Th\xC3\xB6rn"},
  };
  for (const auto& pair : other) EXPECT_NE(names::Key(pair[0]), names::Key(pair[1])) << pair[0];
}

}  // namespace
}  // namespace talvo
