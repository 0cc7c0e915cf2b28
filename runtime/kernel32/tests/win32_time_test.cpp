// Clocks, FILETIME and SYSTEMTIME conversions, the time zone and the date
// and time texts. Oracle: Python's datetime and zoneinfo.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/kernel32/tests/win32_rig.h"
#include "runtime/platform/platform.h"

namespace talvo {
namespace {

using test::PythonOutput;

// Drives the clock, conversion and text calls through guest memory: a test writes a FILETIME or
// SYSTEMTIME into an allocated block, makes the call by name with guest addresses, then reads back
// the fields, the return value and the last error. Expected values come from a Python script's
// printed table, or from host clock readings taken on both sides of the call. The zone tests
// change TZ for the whole process, so they end by restoring it and calling tzset again.
class Win32Time : public test::Win32Rig {
 protected:
  static uint32_t SystemTime(int y, int mo, int d, int h, int mi, int s, int ms = 0, int dow = 0) {
    const uint32_t st = Alloc(16);
    // The day of week is the third word in memory but the last parameter, so callers that do not
    // care can leave it out.
    const uint16_t f[8] = {uint16_t(y), uint16_t(mo), uint16_t(dow), uint16_t(d),
                           uint16_t(h), uint16_t(mi), uint16_t(s),   uint16_t(ms)};
    std::memcpy(GPtr(st), f, 16);
    return st;
  }
};

// Random instants from 1970 to 2100 (and the edges): FILETIME to SYSTEMTIME
// field by field, the day of week included, and back to the millisecond.
TEST_F(Win32Time, FileTimeAndSystemTimeAgreeWithPythonDatetime) {
  // Python divides by 10 because FILETIME counts 100 ns units and timedelta takes microseconds.
  // Its weekday starts at Monday = 0, so (weekday + 1) % 7 turns Sunday's 6 into the 0 SYSTEMTIME
  // uses. The fixed seed gives the same instants on every run.
  const std::string table = PythonOutput(
      "import datetime, random\n"
      "random.seed(7)\n"
      "e = datetime.datetime(1601, 1, 1)\n"
      "vals = [116444736000000000, 116444736000009999,\n"
      "  (datetime.datetime(9999, 12, 31, 23, 59, 59) - e) // datetime.timedelta(microseconds=1) * 10 + 9999999]\n"
      "lo = 116444736000000000; hi = 4102444800 * 10**7 + lo\n"
      "vals += [random.randrange(lo, hi) for _ in range(300)]\n"
      "vals += [0] + [random.randrange(0, lo) for _ in range(20)]\n"
      "for v in vals:\n"
      "  d = e + datetime.timedelta(microseconds=v // 10)\n"
      "  print(v, d.year, d.month, (d.weekday() + 1) % 7, d.day, d.hour, d.minute, d.second, d.microsecond // 1000)\n");
  std::istringstream in(table);
  const uint32_t ft = Alloc(8), st = Alloc(16), back = Alloc(8);
  int rows = 0;
  for (uint64_t v; in >> v; ++rows) {
    uint32_t want[8];
    // The script prints the fields in SYSTEMTIME's memory order, so want[i] belongs to the word at
    // st + 2 * i.
    for (uint32_t& w : want) in >> w;
    Wr64(ft, v);
    ASSERT_EQ(K32("FileTimeToSystemTime", {ft, st}), 1u) << v;
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Rd16(st + 2 * i), want[i]) << v << " field " << i;
    Wr16(st + 4, 6);  // a wrong day of week plays no part
    EXPECT_EQ(K32("SystemTimeToFileTime", {st, back}), 1u);
    // A millisecond is 10,000 units and SYSTEMTIME holds nothing finer: 116444736000009999 comes
    // back as 116444736000000000.
    EXPECT_EQ(Rd64(back), v - v % 10000) << v;
  }
  // 3 edges, 300 later instants, zero and 20 earlier ones. The count also catches empty Python
  // output, with which the loop would check nothing.
  EXPECT_EQ(rows, 324);
  // FILETIME counts from 1601; from 2^63 on it is refused, nothing written.
  Wr64(ft, 0x8000000000000000ull);
  std::memset(GPtr(st), 0x77, 16);
  EXPECT_EQ(K32("FileTimeToSystemTime", {ft, st}), 0u);
  EXPECT_EQ(LastError(), 87u);
  EXPECT_EQ(Rd16(st), 0x7777u);
  // SystemTimeToFileTime: an invalid date fails (ERROR_INVALID_PARAMETER);
  // 1970-01-32 is not February 1st.
  Wr64(back, 5);
  EXPECT_EQ(K32("SystemTimeToFileTime", {SystemTime(1970, 1, 32, 0, 0, 0), back}), 0u);
  EXPECT_EQ(LastError(), 87u);
  EXPECT_EQ(Rd64(back), 5u);

  const uint32_t a = Alloc(8), b = Alloc(8);
  struct Case {
    uint64_t a, b;
    // The signed result as the raw 32-bit return value, so -1 appears as 0xFFFFFFFF.
    uint32_t r;
  } cases[] = {{1, 2, 0xFFFFFFFF}, {2, 1, 1}, {5, 5, 0}, {0x100000000ull, 0xFFFFFFFF, 1}, {0, ~0ull, 0xFFFFFFFF}};
  // The fourth pair has the smaller low half but the larger value, so the high half must decide
  // first. The last pair fails under a signed comparison, where ~0 would be -1 and sort below 0.
  for (const Case& k : cases) {
    Wr64(a, k.a);
    Wr64(b, k.b);
    EXPECT_EQ(K32("CompareFileTime", {a, b}), k.r);
  }
}

TEST_F(Win32Time, TimeZonesFollowTheHost) {
  const char* saved = getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned; after this the pointer only
  // tells an unset TZ from an empty one.
  const std::string saved_tz = saved ? saved : "";
  // TIME_ZONE_INFORMATION takes 172 bytes; the last four of the 176 keep their 0xEE fill unless
  // the call writes too far.
  const uint32_t rec = Alloc(176), ft = Alloc(8), local = Alloc(8);
  for (const char* tz : {"Europe/Paris", "America/St_Johns", "UTC", "Asia/Kolkata", "America/Los_Angeles"}) {
    setenv("TZ", tz, 1);
    tzset();
    std::memset(GPtr(rec), 0xEE, 176);
    // 0 is TIME_ZONE_ID_UNKNOWN, expected even while a zone is on daylight saving, since the whole
    // current offset is reported in the bias.
    EXPECT_EQ(K32("GetTimeZoneInformation", {rec}), 0u);
    const std::string want = PythonOutput(std::string(
        "import datetime, zoneinfo\n"
        "n = datetime.datetime.now(zoneinfo.ZoneInfo(\"") + tz + "\"))\n"
        "print(-int(n.utcoffset().total_seconds() / 60), int(n.utcoffset().total_seconds()), n.tzname())\n");
    std::istringstream in(want);
    int bias, offset;
    std::string name;
    in >> bias >> offset >> name;
    // The bias is what must be added to local time to get UTC, in minutes, hence the opposite sign
    // to Python's offset: Kolkata's 19800 s gives -330.
    EXPECT_EQ(int32_t(Rd32(rec)), bias) << tz;
    std::u16string got;
    for (uint32_t i = 0; Rd16(rec + 4 + 2 * i); ++i) got += char16_t(Rd16(rec + 4 + 2 * i));
    EXPECT_EQ(win32::Narrow(got), name) << tz;
    // The daylight name at 88 must equal the standard name at 4 over all 32 characters, the part
    // after the terminator included.
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(Rd16(rec + 88 + 2 * i), Rd16(rec + 4 + 2 * i)) << tz;
    // Year and month of the two transition dates (68, 152) and the two extra biases (84, 168): a
    // zero month means the zone has no transitions.
    for (uint32_t off : {68u, 84u, 152u, 168u}) EXPECT_EQ(Rd32(off + rec), 0u) << tz << " " << off;
    EXPECT_EQ(Rd32(rec + 172), 0xEEEEEEEEu);

    Wr64(ft, 116444736000000000ull);
    EXPECT_EQ(K32("FileTimeToLocalFileTime", {ft, local}), 1u);
    // The instant is in 1970, yet the offset expected is the one in force now. The unsigned
    // difference wraps for zones west of Greenwich, and the cast makes it negative again.
    EXPECT_EQ(int64_t(Rd64(local) - Rd64(ft)), int64_t(offset) * 10000000) << tz;
  }
  saved ? setenv("TZ", saved_tz.c_str(), 1) : unsetenv("TZ");
  tzset();
}

TEST_F(Win32Time, WallClockFormsAgree) {
  const uint32_t ft = Alloc(8), st = Alloc(16), from_ft = Alloc(16);
  // Taken before and after the calls, so the guest's reading has to fall between the two host
  // readings.
  const int64_t before = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  K32("GetSystemTimeAsFileTime", {ft});
  K32("GetSystemTime", {st});
  const int64_t after = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  const uint64_t v = Rd64(ft);
  // Host microseconds since 1970 become 100 ns units, then shift by the distance from 1601 to
  // 1970.
  EXPECT_GE(v, uint64_t(before) * 10 + 116444736000000000ull);
  EXPECT_LE(v, uint64_t(after) * 10 + 116444736000000000ull);
  // GetSystemTime is the same instant (to the following second) in fields.
  ASSERT_EQ(K32("FileTimeToSystemTime", {ft, from_ft}), 1u);
  const uint32_t again = Alloc(8);
  K32("SystemTimeToFileTime", {st, again});
  // The fields were read after the FILETIME, so they may not be earlier; v is cut to the
  // millisecond because they carry no more.
  EXPECT_LE(v - v % 10000, Rd64(again));
  EXPECT_LT(Rd64(again) - (v - v % 10000), 10000000ull);
  EXPECT_EQ(Rd16(st), Rd16(from_ft));  // year

  // Local time under a fixed zone is UTC plus its offset.
  const char* saved = getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  setenv("TZ", "Asia/Kolkata", 1);  // +5:30, no daylight saving
  tzset();
  const uint32_t lt = Alloc(16), lft = Alloc(8);
  K32("GetLocalTime", {lt});
  K32("SystemTimeToFileTime", {lt, lft});
  // 19800 s is 5 h 30 min, put into 100 ns units.
  const uint64_t now = Rd64(ft) - Rd64(ft) % 10000 + 19800ull * 10000000;
  // The larger minus the smaller, as unsigned values would wrap; 50000000 units allow 5 s to pass
  // since the first reading.
  EXPECT_LT(Rd64(lft) > now ? Rd64(lft) - now : now - Rd64(lft), 50000000ull);
  saved ? setenv("TZ", saved_tz.c_str(), 1) : unsetenv("TZ");
  tzset();
}

TEST_F(Win32Time, TickCountsAndThePerformanceCounter) {
  const uint32_t freq = Alloc(8), c1 = Alloc(8), c2 = Alloc(8);
  EXPECT_EQ(K32("QueryPerformanceFrequency", {freq}), 1u);
  EXPECT_EQ(Rd64(freq), 10000000u);
  uint32_t last = 0;
  for (int i = 0; i < 200; ++i) {
    // The unrounded count is read on both sides of the call, which bounds the stepped value from
    // above and below.
    const uint32_t lo = TickCount();
    const uint32_t t = K32("GetTickCount", {});
    const uint32_t hi = TickCount();
    // A whole step of 15.625 ms: t = floor(k * 15.625) for some k.
    const uint32_t k = (t * 1000 + 15624) / 15625;
    // k is t / 15.625 rounded up. For t = 31, k = 46624 / 15625 = 2 and 31250 / 1000 = 31 again; t
    // = 30 also gives k = 2 and fails.
    ASSERT_EQ(k * 15625 / 1000, t) << t;
    EXPECT_LE(t, hi);
    // The step began at most 15.625 ms before: lo < k * 15.625 + 15.625 <= t + 16.625.
    EXPECT_GE(t + 16, lo);
    EXPECT_GE(t, last);
    last = t;
    const uint32_t w = Call("winmm.dll", "timeGetTime", {});
    // timeGetTime must not lag behind hi, so it cannot be rounded down to the same steps as
    // GetTickCount.
    EXPECT_LE(hi, w);
    EXPECT_LE(w, TickCount());
    // Four sleeps of at least 7 ms make the loop last 28 ms or more, so it crosses a step
    // boundary.
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  // The counter runs at 10 MHz with the host's steady clock.
  const uint64_t h1 = platform::MonotonicNs();
  K32("QueryPerformanceCounter", {c1});
  const uint64_t h2 = platform::MonotonicNs();
  EXPECT_EQ(K32("Sleep", {30}), 0u);
  const uint64_t h3 = platform::MonotonicNs();
  K32("QueryPerformanceCounter", {c2});
  const uint64_t h4 = platform::MonotonicNs();
  const uint64_t d = Rd64(c2) - Rd64(c1);
  // The counter was read within h1..h2 and h3..h4, so its difference lies between h3 - h2 and h4 -
  // h1. A count is 100 ns, and 200 ns covers the rounding of both readings.
  EXPECT_GE(d * 100 + 200, h3 - h2);
  EXPECT_LE(d * 100, h4 - h1 + 200);
  EXPECT_GE(h3 - h2, 30000000u);  // Sleep(30) slept

  EXPECT_EQ(K32("Sleep", {0}), 0u);
  // 97 is TIMERR_NOCANDO: a period of 0 ms is refused, and 1 ms is accepted.
  EXPECT_EQ(Call("winmm.dll", "timeBeginPeriod", {0}), 97u);
  EXPECT_EQ(Call("winmm.dll", "timeBeginPeriod", {1}), 0u);
  EXPECT_EQ(Call("winmm.dll", "timeEndPeriod", {0}), 97u);
  EXPECT_EQ(Call("winmm.dll", "timeEndPeriod", {1}), 0u);
}

TEST_F(Win32Time, DateAndTimeTextsAgreeWithPython) {
  // "h % 12 or 12" shows hours 0 and 12 both as 12: 00:05:09 is "12:05:09 AM" and noon "12:00:00
  // PM".
  const std::string table = PythonOutput(
      "import datetime, random\n"
      "random.seed(11)\n"
      "ds = [datetime.datetime(2026, 7, 3, 0, 5, 9), datetime.datetime(2000, 2, 29, 12, 0, 0),\n"
      "      datetime.datetime(1601, 1, 1, 13, 7, 0), datetime.datetime(2100, 12, 31, 23, 59, 59)]\n"
      "ds += [datetime.datetime(1601, 1, 1) + datetime.timedelta(seconds=random.randrange(0, 16 * 10**9)) for _ in range(200)]\n"
      "N = [\"Monday\", \"Tuesday\", \"Wednesday\", \"Thursday\", \"Friday\", \"Saturday\", \"Sunday\"]\n"
      "M = [\"January\", \"February\", \"March\", \"April\", \"May\", \"June\", \"July\", \"August\", \"September\", \"October\", \"November\", \"December\"]\n"
      "for d in ds:\n"
      "  h = d.hour % 12 or 12; s = \"AM\" if d.hour < 12 else \"PM\"\n"
      "  print(d.year, d.month, d.day, d.hour, d.minute, d.second)\n"
      "  print(\"%s, %s %02d, %d\" % (N[d.weekday()], M[d.month - 1], d.day, d.year))\n"
      "  print(\"%d/%d/%d\" % (d.month, d.day, d.year))\n"
      "  print(\"%d:%02d:%02d %s\" % (h, d.minute, d.second, s))\n"
      "  print(\"%d:%02d %s\" % (h, d.minute, s))\n");
  std::istringstream in(table);
  const uint32_t buf = Alloc(64);
  int rows = 0;
  for (int y, mo, d, h, mi, s; in >> y >> mo >> d >> h >> mi >> s; ++rows) {
    std::string longd, shortd, time, nosec;
    // Drops the newline left after the six numbers; otherwise the first getline would return an
    // empty line and shift the texts by one.
    in.ignore();
    std::getline(in, longd);
    std::getline(in, shortd);
    std::getline(in, time);
    std::getline(in, nosec);
    // With 9 here, the weekday name can only come from the date itself.
    const uint32_t st = SystemTime(y, mo, d, h, mi, s, 0, 9);  // day of week out of range
    const struct {
      const char* fn;
      // 2 is DATE_LONGDATE for dates but TIME_NOSECONDS for times.
      uint32_t flags;
      const std::string& want;
    } forms[] = {{"GetDateFormatA", 2, longd}, {"GetDateFormatA", 0, shortd},
                 {"GetTimeFormatA", 0, time},  {"GetTimeFormatA", 2, nosec}};
    for (const auto& f : forms) {
      // The returned count includes the terminating NUL.
      ASSERT_EQ(K32(f.fn, {0x0409, f.flags, st, 0, buf, 64}), f.want.size() + 1) << f.want;
      ASSERT_EQ(GStr(buf), f.want);
    }
  }
  // 4 fixed dates and 200 random ones.
  EXPECT_EQ(rows, 204);
}

TEST_F(Win32Time, FormattersCountTheirBuffersAndRefuseImpossibleFields) {
  const uint32_t st = SystemTime(2026, 7, 3, 13, 7, 0), buf = Alloc(64);
  std::memset(GPtr(buf), 0x55, 64);
  // A size of 0 only asks for the length needed, so the fill in the buffer must survive.
  EXPECT_EQ(K32("GetDateFormatA", {0x0409, 0, st, 0, buf, 0}), 9u);  // "7/3/2026" + NUL
  EXPECT_EQ(Rd8(buf), 0x55);
  SetLastErrorValue(0);
  // Room for the 8 characters but not the NUL: ERROR_INSUFFICIENT_BUFFER (122).
  EXPECT_EQ(K32("GetDateFormatA", {0x0409, 0, st, 0, buf, 8}), 0u);
  EXPECT_EQ(LastError(), 122u);
  EXPECT_EQ(K32("GetDateFormatA", {0x0409, 0, st, 0, buf, 9}), 9u);
  testing::internal::CaptureStderr();
  // 8 is "1:07 PM" and its NUL; a picture that was followed would have given 5 characters.
  EXPECT_EQ(K32("GetTimeFormatA", {0x0409, 2, st, Str("hh:mm"), buf, 64}), 8u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("GetTimeFormatA: custom picture 'hh:mm' ignored"),
            std::string::npos);
  EXPECT_EQ(GStr(buf), "1:07 PM");
  // No date: local now, in the same forms.
  EXPECT_GT(K32("GetDateFormatA", {0x0409, 2, 0, 0, buf, 64}), 10u);
  EXPECT_NE(GStr(buf).find(", "), std::string::npos);
  // The shortest time with seconds, such as "1:00:00 AM", has 10 characters, so with the NUL the
  // count is at least 11.
  EXPECT_GT(K32("GetTimeFormatA", {0x0409, 0, 0, 0, buf, 64}), 10u);

  struct Case {
    const char* fn;
    // Each row has one impossible field or date: 2023 is no leap year, and the last day of 1600
    // lies just before FILETIME's first.
    int y, mo, d, h, mi, s;
  } bad[] = {{"GetDateFormatA", 2026, 13, 1, 0, 0, 0},  {"GetDateFormatA", 2026, 0, 1, 0, 0, 0},
             {"GetDateFormatA", 2026, 4, 31, 0, 0, 0},  {"GetDateFormatA", 2023, 2, 29, 0, 0, 0},
             {"GetDateFormatA", 2026, 1, 0, 0, 0, 0},   {"GetDateFormatA", 1600, 12, 31, 0, 0, 0},
             {"GetTimeFormatA", 2026, 1, 1, 24, 0, 0},  {"GetTimeFormatA", 2026, 1, 1, 0, 60, 0},
             {"GetTimeFormatA", 2026, 1, 1, 0, 0, 60},  {"GetTimeFormatA", 2026, 1, 1, 65535, 0, 0}};
  for (const Case& k : bad) {
    // Cleared so that the 87 has to come from this call.
    SetLastErrorValue(0);
    EXPECT_EQ(K32(k.fn, {0x0409, 2, SystemTime(k.y, k.mo, k.d, k.h, k.mi, k.s), 0, buf, 64}), 0u)
        << k.fn << " " << k.y << "-" << k.mo << "-" << k.d << " " << k.h << ":" << k.mi << ":" << k.s;
    EXPECT_EQ(LastError(), 87u);
  }
}

}  // namespace
}  // namespace talvo
