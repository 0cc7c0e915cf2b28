// The structures and numbers the kernel32 core writes and reads, checked
// against mingw-w64's headers: each handler is driven with the headers'
// constants, and what it writes is read back at the headers' offsets.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "runtime/core/tests/mingw_table.h"
#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

// name -> value from the assembly of win32_layout.c.
const std::map<std::string, uint32_t>& Mingw() {
  // The function-local static is filled on the first call and shared by later ones, so the
  // assembly file is read once per process.
  static const std::map<std::string, uint32_t> table = test::ReadMingwTable(TALVO_WIN32_LAYOUT_S);
  return table;
}

// Looks up one number by its table key. A missing key records a non-fatal failure and yields 0, so
// the test runs on with an offset, size or flag of 0; when several checks fail together, look for
// the "not in the mingw table" message first.
uint32_t M(const std::string& name) {
  auto it = Mingw().find(name);
  if (it == Mingw().end()) {
    ADD_FAILURE() << name << " is not in the mingw table";
    return 0;
  }
  return it->second;
}
// Field keys join type and field with two underscores: Off("CPINFO", "LeadByte") reads
// off_CPINFO__LeadByte. The assembly source has to define a key in that form for each field used
// here.
uint32_t Off(const std::string& type, const std::string& field) { return M("off_" + type + "__" + field); }

// Record and ExpectGuard work as a pair: one plants a marker word directly behind a structure, the
// other checks it after a handler has filled the structure. This catches a handler whose idea of
// the structure is larger than the header's.
class Win32Layout : public test::Win32Rig {
 protected:
  // A zeroed record of the header's size with a guard word after it.
  static uint32_t Record(const std::string& type) {
    const uint32_t size = M("size_" + type);
    // The extra 4 bytes hold the guard: for a 16-byte SYSTEMTIME it sits at r + 16.
    const uint32_t r = Alloc(size + 4);
    Wr32(r + size, 0xA5A5A5A5);
    return r;
  }
  // The guard's address is worked out again from the type's size, so type must be the name that
  // was given to Record for r.
  static void ExpectGuard(uint32_t r, const std::string& type) {
    EXPECT_EQ(Rd32(r + M("size_" + type)), 0xA5A5A5A5u) << "written past " << type;
  }
};

// Fails early when the table was read badly, before the other tests fail with less obvious
// messages. SYSTEMTIME is eight 16-bit fields, hence 16 bytes.
TEST_F(Win32Layout, TheTableIsReadable) {
  EXPECT_GT(Mingw().size(), 160u);
  EXPECT_EQ(M("size_SYSTEMTIME"), 16u);
}

TEST_F(Win32Layout, MemoryBasicInformationAndMemoryConstants) {
  // Two pages are reserved as read-write, then the first alone is committed as execute-read. The
  // differing protections let the query below tell AllocationProtect from Protect, and the
  // half-committed range must give a RegionSize of 0x1000, not 0x2000.
  const uint32_t a = K32("VirtualAlloc", {0, 0x2000, M("k_MEM_RESERVE"), M("k_PAGE_READWRITE")});
  ASSERT_NE(a, 0u);
  EXPECT_EQ(K32("VirtualAlloc", {a, 0x1000, M("k_MEM_COMMIT"), M("k_PAGE_EXECUTE_READ")}), a);
  const uint32_t r = Record("MEMORY_BASIC_INFORMATION");
  // The address is 4 bytes into the page, so BaseAddress must come back rounded down to a. The
  // return value is the number of bytes written.
  EXPECT_EQ(K32("VirtualQuery", {a + 4, r, M("size_MEMORY_BASIC_INFORMATION")}),
            M("size_MEMORY_BASIC_INFORMATION"));
  const std::string T = "MEMORY_BASIC_INFORMATION";
  EXPECT_EQ(Rd32(r + Off(T, "BaseAddress")), a);
  EXPECT_EQ(Rd32(r + Off(T, "AllocationBase")), a);
  EXPECT_EQ(Rd32(r + Off(T, "AllocationProtect")), M("k_PAGE_READWRITE"));
  EXPECT_EQ(Rd32(r + Off(T, "RegionSize")), 0x1000u);
  EXPECT_EQ(Rd32(r + Off(T, "State")), M("k_MEM_COMMIT"));
  EXPECT_EQ(Rd32(r + Off(T, "Protect")), M("k_PAGE_EXECUTE_READ"));
  EXPECT_EQ(Rd32(r + Off(T, "Type")), M("k_MEM_PRIVATE"));
  ExpectGuard(r, T);
  // The second page was not committed, so it is still in the reserved state. 28 is the structure's
  // size: seven 32-bit fields.
  K32("VirtualQuery", {a + 0x1000, r, 28});
  EXPECT_EQ(Rd32(r + Off(T, "State")), M("k_MEM_RESERVE"));
  K32("VirtualQuery", {test::kRigExeBase, r, 28});
  EXPECT_EQ(Rd32(r + Off(T, "Type")), M("k_MEM_IMAGE"));

  const uint32_t old = Alloc(4);
  // Each protection is set on the committed page and read back through VirtualQuery, so both
  // directions of the handler's mapping are exercised.
  for (const char* p : {"PAGE_NOACCESS", "PAGE_READONLY", "PAGE_READWRITE", "PAGE_EXECUTE", "PAGE_EXECUTE_READ",
                        "PAGE_EXECUTE_READWRITE"}) {
    EXPECT_EQ(K32("VirtualProtect", {a, 0x1000, M(std::string("k_") + p), old}), 1u);
    K32("VirtualQuery", {a, r, 28});
    EXPECT_EQ(Rd32(r + Off(T, "Protect")), M(std::string("k_") + p)) << p;
  }
  EXPECT_EQ(K32("VirtualProtect", {a, 0x1000, M("k_PAGE_READWRITE") | M("k_PAGE_GUARD"), old}), 1u);
  EXPECT_EQ(K32("VirtualProtect", {a, 0x1000, M("k_PAGE_WRITECOPY"), old}), 1u);
  // old holds what the PAGE_WRITECOPY call replaced. That protection was set together with
  // PAGE_GUARD, yet the value expected here is plain PAGE_READWRITE, without the guard bit.
  EXPECT_EQ(Rd32(old), M("k_PAGE_READWRITE"));

  EXPECT_EQ(K32("VirtualFree", {a, 0x1000, M("k_MEM_DECOMMIT")}), 1u);
  // MEM_RELEASE takes the base address of the reservation and a size of 0, and gives back both
  // pages; the query after it must therefore find the range free.
  EXPECT_EQ(K32("VirtualFree", {a, 0, M("k_MEM_RELEASE")}), 1u);
  K32("VirtualQuery", {a, r, 28});
  EXPECT_EQ(Rd32(r + Off(T, "State")), M("k_MEM_FREE"));
  EXPECT_EQ(Rd32(r + Off(T, "Protect")), M("k_PAGE_NOACCESS"));

  const uint32_t top = K32("VirtualAlloc", {0, 0x1000, M("k_MEM_RESERVE") | M("k_MEM_TOP_DOWN"), 4});
  EXPECT_GT(top, 0x70000000u);
  K32("VirtualFree", {top, 0, M("k_MEM_RELEASE")});

  // Nothing is reserved at 0x30000000, so a commit without MEM_RESERVE has no region to work on; a
  // type of 0 asks for no operation at all.
  struct Case {
    uint32_t address, type;
    const char* error;
  } errors[] = {{0x30000000, M("k_MEM_COMMIT"), "k_ERROR_INVALID_ADDRESS"},
                {0x30000000, 0, "k_ERROR_INVALID_PARAMETER"},
                {0x10000, M("k_MEM_RESERVE"), "k_ERROR_NOT_ENOUGH_MEMORY"}};  // overlaps the heap
  for (const Case& k : errors) {
    // Cleared for each case, so that an error left by the previous one cannot satisfy the check.
    SetLastErrorValue(0);
    EXPECT_EQ(K32("VirtualAlloc", {k.address, 0x1000, k.type, 4}), 0u) << k.error;
    EXPECT_EQ(LastError(), M(k.error));
  }

  const uint32_t heap = K32("GetProcessHeap", {});
  const uint32_t b = K32("HeapAlloc", {heap, M("k_HEAP_ZERO_MEMORY"), 32});
  for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(Rd8(b + i), 0);
  const uint32_t g = K32("GlobalAlloc", {M("k_GMEM_ZEROINIT"), 32});
  for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(Rd8(g + i), 0);
}

TEST_F(Win32Layout, SystemInformationRecords) {
  const uint32_t n = GuestProcessorCount();
  std::string T = "SYSTEM_INFO";
  uint32_t r = Record(T);
  K32("GetSystemInfo", {r});
  EXPECT_EQ(Rd16(r + Off(T, "wProcessorArchitecture")), M("k_PROCESSOR_ARCHITECTURE_INTEL"));
  EXPECT_EQ(Rd32(r + Off(T, "dwPageSize")), 4096u);
  EXPECT_EQ(Rd32(r + Off(T, "lpMinimumApplicationAddress")), 0x10000u);
  EXPECT_EQ(Rd32(r + Off(T, "lpMaximumApplicationAddress")), 0x7FFEFFFFu);
  // One bit per processor: n = 4 gives 0xF. The shift is defined for n below 32.
  EXPECT_EQ(Rd32(r + Off(T, "dwActiveProcessorMask")), (1u << n) - 1);
  EXPECT_EQ(Rd32(r + Off(T, "dwNumberOfProcessors")), n);
  EXPECT_EQ(Rd32(r + Off(T, "dwProcessorType")), M("k_PROCESSOR_INTEL_PENTIUM"));
  EXPECT_EQ(Rd32(r + Off(T, "dwAllocationGranularity")), 0x10000u);
  EXPECT_EQ(Rd16(r + Off(T, "wProcessorLevel")), 6u);
  EXPECT_EQ(Rd16(r + Off(T, "wProcessorRevision")), 0x0803u);
  ExpectGuard(r, T);

  T = "OSVERSIONINFOEXA";
  r = Record(T);
  // The caller states which form of the record it passes through this size field, so it must be
  // set before the call.
  Wr32(r + Off(T, "dwOSVersionInfoSize"), M("size_OSVERSIONINFOEXA"));
  EXPECT_EQ(K32("GetVersionExA", {r}), 1u);
  EXPECT_EQ(Rd32(r + Off(T, "dwOSVersionInfoSize")), M("size_OSVERSIONINFOEXA"));
  EXPECT_EQ(Rd32(r + Off(T, "dwMajorVersion")), 5u);
  EXPECT_EQ(Rd32(r + Off(T, "dwMinorVersion")), 1u);
  EXPECT_EQ(Rd32(r + Off(T, "dwBuildNumber")), 2600u);
  EXPECT_EQ(Rd32(r + Off(T, "dwPlatformId")), M("k_VER_PLATFORM_WIN32_NT"));
  EXPECT_EQ(GStr(r + Off(T, "szCSDVersion")), "Service Pack 3");
  EXPECT_EQ(Rd16(r + Off(T, "wServicePackMajor")), 3u);
  EXPECT_EQ(Rd16(r + Off(T, "wServicePackMinor")), 0u);
  EXPECT_EQ(Rd16(r + Off(T, "wSuiteMask")), M("k_VER_SUITE_SINGLEUSERTS"));
  EXPECT_EQ(Rd8(r + Off(T, "wProductType")), M("k_VER_NT_WORKSTATION"));
  ExpectGuard(r, T);
  // The short record: nothing past its end.
  const uint32_t small = M("size_OSVERSIONINFOA");
  // The fill makes stray writes visible: the short record has 148 bytes and the long one 156, so
  // bytes 148 to 155 must still read 0xCC after the call.
  std::memset(GPtr(r), 0xCC, M("size_OSVERSIONINFOEXA"));
  Wr32(r, small);
  K32("GetVersionExA", {r});
  for (uint32_t i = small; i < M("size_OSVERSIONINFOEXA"); ++i) EXPECT_EQ(Rd8(r + i), 0xCC) << i;
  // Byte 127 is the last of szCSDVersion and held 0xCC before the call. Reading 0 shows that the
  // field is written to its end, not just up to the string's terminator.
  EXPECT_EQ(Rd8(r + Off(T, "szCSDVersion") + 127), 0);

  // The same six sizes in both records: 32-bit fields, then 64-bit ones.
  const struct {
    const char *field, *field_ex;
    uint32_t value;
  } sizes[] = {{"dwTotalPhys", "ullTotalPhys", 0x40000000},         {"dwAvailPhys", "ullAvailPhys", 0x30000000},
               {"dwTotalPageFile", "ullTotalPageFile", 0x60000000}, {"dwAvailPageFile", "ullAvailPageFile", 0x50000000},
               {"dwTotalVirtual", "ullTotalVirtual", 0x7FFE0000},   {"dwAvailVirtual", "ullAvailVirtual", 0x70000000}};
  T = "MEMORYSTATUS";
  r = Record(T);
  K32("GlobalMemoryStatus", {r});
  // GlobalMemoryStatus fills in dwLength itself, whereas the Ex form below requires the caller to
  // set it.
  EXPECT_EQ(Rd32(r + Off(T, "dwLength")), M("size_MEMORYSTATUS"));
  EXPECT_EQ(Rd32(r + Off(T, "dwMemoryLoad")), 30u);
  for (const auto& k : sizes) EXPECT_EQ(Rd32(r + Off(T, k.field)), k.value) << k.field;
  ExpectGuard(r, T);

  T = "MEMORYSTATUSEX";
  r = Record(T);
  SetLastErrorValue(0);
  // dwLength is still 0 from the zeroed record, so the call is refused; the same call succeeds
  // once the size is stored.
  EXPECT_EQ(K32("GlobalMemoryStatusEx", {r}), 0u);
  EXPECT_EQ(LastError(), M("k_ERROR_INVALID_PARAMETER"));
  Wr32(r + Off(T, "dwLength"), M("size_MEMORYSTATUSEX"));
  EXPECT_EQ(K32("GlobalMemoryStatusEx", {r}), 1u);
  EXPECT_EQ(Rd32(r + Off(T, "dwMemoryLoad")), 30u);
  // The 64-bit read also requires the upper half of each field to be 0.
  for (const auto& k : sizes) EXPECT_EQ(Rd64(r + Off(T, k.field_ex)), k.value) << k.field_ex;
  EXPECT_EQ(Rd64(r + Off(T, "ullAvailExtendedVirtual")), 0u);
  ExpectGuard(r, T);

  for (const char* f : {"PF_MMX_INSTRUCTIONS_AVAILABLE", "PF_XMMI_INSTRUCTIONS_AVAILABLE",
                        "PF_RDTSC_INSTRUCTION_AVAILABLE", "PF_XMMI64_INSTRUCTIONS_AVAILABLE"})
    EXPECT_EQ(K32("IsProcessorFeaturePresent", {M(std::string("k_") + f)}), 1u) << f;
  for (const char* f : {"PF_FLOATING_POINT_EMULATED", "PF_3DNOW_INSTRUCTIONS_AVAILABLE", "PF_COMPARE_EXCHANGE_DOUBLE",
                        "PF_PAE_ENABLED", "PF_FLOATING_POINT_PRECISION_ERRATA"})
    EXPECT_EQ(K32("IsProcessorFeaturePresent", {M(std::string("k_") + f)}), 0u) << f;

  T = "STARTUPINFOA";
  r = Record(T);
  K32("GetStartupInfoA", {r});
  EXPECT_EQ(Rd32(r + Off(T, "cb")), M("size_STARTUPINFOA"));
  ExpectGuard(r, T);
}

TEST_F(Win32Layout, TimeRecords) {
  std::string T = "FILETIME";
  const uint32_t ft = Record(T);
  // A FILETIME counts 100 ns units from 1601, and 116444736000000000 is the start of 1970. The
  // added 12345678 units are 1.2345678 s, so second 1 and millisecond 234 are expected, with the
  // remainder cut off.
  Wr32(ft + Off(T, "dwLowDateTime"), uint32_t(116444736000000000ull + 12345678));
  Wr32(ft + Off(T, "dwHighDateTime"), uint32_t((116444736000000000ull + 12345678) >> 32));
  T = "SYSTEMTIME";
  const uint32_t st = Record(T);
  EXPECT_EQ(K32("FileTimeToSystemTime", {ft, st}), 1u);
  const struct {
    const char* field;
    uint32_t value;
  } fields[] = {{"wYear", 1970}, {"wMonth", 1},  {"wDayOfWeek", 4}, {"wDay", 1},
                {"wHour", 0},    {"wMinute", 0}, {"wSecond", 1},    {"wMilliseconds", 234}};
  for (const auto& k : fields) EXPECT_EQ(Rd16(st + Off(T, k.field)), k.value) << k.field;
  ExpectGuard(st, T);

  T = "TIME_ZONE_INFORMATION";
  const uint32_t tz = Record(T);
  // TIME_ZONE_ID_UNKNOWN means a zone without daylight saving time, which is why both change-over
  // dates and both biases are expected to be 0.
  EXPECT_EQ(K32("GetTimeZoneInformation", {tz}), M("k_TIME_ZONE_ID_UNKNOWN"));
  EXPECT_NE(Rd16(tz + Off(T, "StandardName")), 0u);
  // These reads compare the first UTF-16 unit of each name, not the whole names.
  EXPECT_EQ(Rd16(tz + Off(T, "StandardName")), Rd16(tz + Off(T, "DaylightName")));
  EXPECT_EQ(Rd32(tz + Off(T, "StandardBias")), 0u);
  EXPECT_EQ(Rd16(tz + Off(T, "StandardDate")), 0u);
  EXPECT_EQ(Rd16(tz + Off(T, "DaylightDate")), 0u);
  EXPECT_EQ(Rd32(tz + Off(T, "DaylightBias")), 0u);
  ExpectGuard(tz, T);

  const uint32_t date = Alloc(16), buf = Alloc(64);
  // Reuses the time converted above, 1970-01-01 00:00:01, so this must follow the
  // FileTimeToSystemTime call.
  std::memcpy(GPtr(date), GPtr(st), 16);
  K32("GetDateFormatA", {0x0409, M("k_DATE_LONGDATE"), date, 0, buf, 64});
  EXPECT_EQ(GStr(buf), "Thursday, January 01, 1970");
  // Without its seconds 00:00:01 becomes midnight, written as 12 on the 12-hour clock.
  K32("GetTimeFormatA", {0x0409, M("k_TIME_NOSECONDS"), date, 0, buf, 64});
  EXPECT_EQ(GStr(buf), "12:00 AM");
}

TEST_F(Win32Layout, CodePageAndLocaleNumbers) {
  const std::string T = "CPINFO";
  const uint32_t r = Record(T);
  K32("GetCPInfo", {1252, r});
  EXPECT_EQ(Rd32(r + Off(T, "MaxCharSize")), 1u);
  EXPECT_EQ(Rd8(r + Off(T, "DefaultChar")), '?');
  // Code page 1252 is single-byte, so its list of lead-byte ranges is empty and starts with the 0
  // terminator.
  EXPECT_EQ(Rd8(r + Off(T, "LeadByte")), 0);
  ExpectGuard(r, T);

  const uint32_t out = Alloc(8);
  K32("GetStringTypeW", {M("k_CT_CTYPE1"), WStr(u"Ab7 \t!\x01"), 7, out});
  // One exact mask per input character. A, b and 7 are hexadecimal digits as well as letters or
  // digit, and the tab is space, blank and control character at once.
  const uint32_t want[7] = {M("k_C1_UPPER") | M("k_C1_ALPHA") | M("k_C1_XDIGIT"),
                            M("k_C1_LOWER") | M("k_C1_ALPHA") | M("k_C1_XDIGIT"),
                            M("k_C1_DIGIT") | M("k_C1_XDIGIT"),
                            M("k_C1_SPACE") | M("k_C1_BLANK"),
                            M("k_C1_SPACE") | M("k_C1_BLANK") | M("k_C1_CNTRL"),
                            M("k_C1_PUNCT"),
                            M("k_C1_CNTRL")};
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(Rd16(out + 2 * i), want[i]) << i;
  const uint32_t mapped = Alloc(4);
  K32("LCMapStringA", {0x0409, M("k_LCMAP_UPPERCASE"), Str("a"), 1, mapped, 4});
  EXPECT_EQ(Rd8(mapped), 'A');
  K32("LCMapStringA", {0x0409, M("k_LCMAP_LOWERCASE"), Str("A"), 1, mapped, 4});
  EXPECT_EQ(Rd8(mapped), 'a');

  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"LOCALE_ILANGUAGE", "0409"},        {"LOCALE_IDEFAULTLANGUAGE", "0409"},
      {"LOCALE_SLANGUAGE", "English (United States)"}, {"LOCALE_SABBREVLANGNAME", "ENU"},
      {"LOCALE_SNATIVELANGNAME", "English"}, {"LOCALE_SENGLANGUAGE", "English"},
      {"LOCALE_ICOUNTRY", "1"},            {"LOCALE_IDEFAULTCOUNTRY", "1"},
      {"LOCALE_SCOUNTRY", "United States"}, {"LOCALE_SENGCOUNTRY", "United States"},
      {"LOCALE_SABBREVCTRYNAME", "USA"},    {"LOCALE_IDEFAULTCODEPAGE", "437"},
      {"LOCALE_SDECIMAL", "."},             {"LOCALE_SMONDECIMALSEP", "."},
      {"LOCALE_STHOUSAND", ","},            {"LOCALE_SMONTHOUSANDSEP", ","},
      {"LOCALE_SGROUPING", "3;0"},          {"LOCALE_SMONGROUPING", "3;0"},
      {"LOCALE_SCURRENCY", "$"},            {"LOCALE_ICURRDIGITS", "2"},
      {"LOCALE_IINTLCURRDIGITS", "2"},      {"LOCALE_ICURRENCY", "0"},
      {"LOCALE_INEGCURR", "0"},             {"LOCALE_SPOSITIVESIGN", ""},
      {"LOCALE_SNEGATIVESIGN", "-"},        {"LOCALE_SISO639LANGNAME", "en"},
      {"LOCALE_SISO3166CTRYNAME", "US"},    {"LOCALE_IDEFAULTANSICODEPAGE", "1252"},
  };
  const uint32_t buf = Alloc(64);
  for (const Case& k : cases) {
    // LOCALE_NOUSEROVERRIDE is a flag bit combined with the type, so the handler has to separate
    // the two before it looks up the text.
    const uint32_t type = M(std::string("k_") + k.name) | M("k_LOCALE_NOUSEROVERRIDE");
    // The returned length includes the terminator: "0409" gives 5 and the empty positive sign
    // gives 1.
    EXPECT_EQ(K32("GetLocaleInfoA", {0x0409, type, buf, 64}), std::strlen(k.text) + 1) << k.name;
    EXPECT_EQ(GStr(buf), k.text) << k.name;
  }
  // The captured text is discarded unchecked; capturing keeps whatever the refused request prints
  // out of the test's log.
  testing::internal::CaptureStderr();
  SetLastErrorValue(0);
  EXPECT_EQ(K32("GetLocaleInfoA", {0x0409, M("k_LOCALE_SINTLSYMBOL"), buf, 64}), 0u);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(LastError(), M("k_ERROR_INVALID_PARAMETER"));
  SetLastErrorValue(0);
  // "English (United States)" needs 24 bytes with its terminator, so a size of 3 must be refused.
  EXPECT_EQ(K32("GetLocaleInfoA", {0x0409, M("k_LOCALE_SLANGUAGE"), buf, 3}), 0u);
  EXPECT_EQ(LastError(), M("k_ERROR_INSUFFICIENT_BUFFER"));
}

TEST_F(Win32Layout, CriticalSectionTlsAndErrorNumbers) {
  const std::string T = "CRITICAL_SECTION";
  const uint32_t cs = Record(T);
  K32("InitializeCriticalSectionAndSpinCount", {cs, 77});
  EXPECT_EQ(Rd32(cs + Off(T, "DebugInfo")), 0u);
  // LockCount starts at -1 for a free section; a single uncontended entry raises it to 0 and sets
  // RecursionCount to 1.
  EXPECT_EQ(Rd32(cs + Off(T, "LockCount")), 0xFFFFFFFFu);
  EXPECT_EQ(Rd32(cs + Off(T, "SpinCount")), 77u);
  K32("EnterCriticalSection", {cs});
  EXPECT_EQ(Rd32(cs + Off(T, "LockCount")), 0u);
  EXPECT_EQ(Rd32(cs + Off(T, "RecursionCount")), 1u);
  EXPECT_EQ(Rd32(cs + Off(T, "OwningThread")), test::Win32Rig::T().id);
  EXPECT_EQ(Rd32(cs + Off(T, "LockSemaphore")), 0u);
  K32("LeaveCriticalSection", {cs});
  ExpectGuard(cs, T);

  std::vector<uint32_t> slots;
  // Allocates until the out-of-indexes value comes back, so the number of collected slots is the
  // process's whole supply.
  for (uint32_t s; (s = K32("TlsAlloc", {})) != M("k_TLS_OUT_OF_INDEXES");) slots.push_back(s);
  // "Thread Local Storage": TLS_MINIMUM_AVAILABLE slots and 1,024 more.
  EXPECT_EQ(slots.size(), 64u + 1024u);
  // Handing the slots back matters because the loop above left none for a later TlsAlloc.
  for (uint32_t s : slots) K32("TlsFree", {s});

  const uint32_t buf = Alloc(16), size = Alloc(4);
  Wr32(size, 2);
  // The last error is not cleared between the next four calls. Each expects a different code, so
  // one left by the call before cannot pass.
  EXPECT_EQ(K32("GetComputerNameA", {buf, size}), 0u);
  EXPECT_EQ(LastError(), M("k_ERROR_BUFFER_OVERFLOW"));
  EXPECT_EQ(K32("GetEnvironmentVariableA", {Str("NO_SUCH_VARIABLE"), buf, 16}), 0u);
  EXPECT_EQ(LastError(), M("k_ERROR_ENVVAR_NOT_FOUND"));
  K32("CreateProcessA", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(LastError(), M("k_ERROR_FILE_NOT_FOUND"));
  K32("GetConsoleTitleA", {buf, 16});
  EXPECT_EQ(LastError(), M("k_ERROR_INVALID_HANDLE"));

  // With ALLOCATE_BUFFER the buffer argument points at a pointer: buf receives the address of the
  // text, hence the Rd32 below. The length leaves out the terminator: 8 characters plus CR and LF
  // make 10.
  EXPECT_EQ(K32("FormatMessageA", {M("k_FORMAT_MESSAGE_FROM_SYSTEM") | M("k_FORMAT_MESSAGE_ALLOCATE_BUFFER"), 0,
                                   5, 0, buf, 0, 0}),
            10u);
  EXPECT_EQ(GStr(Rd32(buf)), "Error 5.\r\n");
  // The return value is the previous state, not the one being requested.
  EXPECT_EQ(K32("SetThreadExecutionState", {M("k_ES_DISPLAY_REQUIRED")}), M("k_ES_CONTINUOUS"));

  // The winmm functions report errors through their return value, so the last error is not
  // consulted here.
  EXPECT_EQ(Call("winmm.dll", "joyGetDevCapsA", {0, buf, 16}), M("k_MMSYSERR_NODRIVER"));
  EXPECT_EQ(Call("winmm.dll", "midiInOpen", {buf, 0, 0, 0, 0}), M("k_MMSYSERR_BADDEVICEID"));
  EXPECT_EQ(Call("winmm.dll", "midiInClose", {0}), M("k_MMSYSERR_INVALHANDLE"));
  EXPECT_EQ(Call("winmm.dll", "timeBeginPeriod", {0}), M("k_TIMERR_NOCANDO"));
}

}  // namespace
}  // namespace talvo
