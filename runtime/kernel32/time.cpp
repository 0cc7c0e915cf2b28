// kernel32: tick counts, the performance counter, wall-clock time
// as FILETIME and SYSTEMTIME, the time zone, conversions, the US-English
// date and time texts, and Sleep. Monotonic values count from the moment
// the runtime library was loaded.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/kernel32/kernel32.h"

namespace talvo {
namespace {

using hle::Arg;
using Clock = std::chrono::steady_clock;

// Serves guest clock, calendar and sleep calls from the host's clocks. Elapsed-time calls subtract
// g_start from the steady clock, so changes to the wall clock don't move them. Wall-clock calls
// start from 1970 and are shifted to the 1601 epoch for FILETIME, or split into fields for
// SYSTEMTIME. Guest dates pass through std::tm, where the year counts from 1900 and the month from
// 0, and are checked before any table lookup or day arithmetic uses them. The registrar objects
// near the end bind each handler to its kernel32 export name.
const Clock::time_point g_start = Clock::now();

constexpr uint64_t kEpochFileTime = 116444736000000000ull;  // 1970-01-01 in 100-ns units since 1601
constexpr uint64_t kTicksPerSecond = 10000000;

// Fixed English names: the texts never depend on the host's locale.
constexpr const char* kDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

uint64_t ElapsedNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - g_start).count());
}

// The wall clock: seconds and microseconds since 1970.
void WallClock(time_t* seconds, int64_t* micros) {
  // Both results come from one clock reading, so they can't disagree at a second boundary. The
  // micros result is the whole count since 1970, not the part within the second.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  *seconds = time_t(us / 1000000);
  *micros = us;
}

// The broken-down time of a guest SYSTEMTIME: no daylight flag, the
// milliseconds not read.
std::tm ReadSystemTime(uint32_t address) {
  std::tm t{};
  // The fields are unsigned 16-bit words, so a zero year becomes -1900 and a zero month -1;
  // ValidDate rejects both.
  t.tm_year = int(Rd16(address + 0)) - 1900;
  t.tm_mon = int(Rd16(address + 2)) - 1;
  t.tm_wday = Rd16(address + 4);
  t.tm_mday = Rd16(address + 6);
  t.tm_hour = Rd16(address + 8);
  t.tm_min = Rd16(address + 10);
  t.tm_sec = Rd16(address + 12);
  return t;
}

// A null address means the current local time. That result already has a consistent day of week,
// so callers validate only times the guest passed.
std::tm TmFromSystemTime(uint32_t address) {
  if (address) return ReadSystemTime(address);
  time_t now = time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Whether the date of a guest's SYSTEMTIME names a real day; its day of
// week is then derived from the date, as Windows does, whatever the guest
// stored.
bool ValidDate(std::tm& t) {
  static constexpr int kLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = t.tm_year + 1900;
  if (year < 1601 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1) return false;
  // The bracketed test adds 1 only for February of a leap year: 1900-02-29 fails, 2000-02-29
  // passes.
  if (t.tm_mday > kLength[t.tm_mon] + (t.tm_mon == 1 && IsLeap(year))) return false;
  // Days since 1970-01-01 (a Thursday) by the civil-calendar formula.
  const int y = year - (t.tm_mon < 2), m = t.tm_mon + 1;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Months are counted from March, which puts the leap day at the end of the counted year. For
  // 2000-02-29, y is 1999, doy is 365 and days comes to 11016.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.tm_mday - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = int64_t(era) * 146097 + doe - 719468;
  // The remainder can be negative before 1970, down to -6. Adding 11 shifts day 0 to Thursday (4)
  // and adds a full week to keep the result in 0..6. Day 11016 leaves 5, and 16 % 7 gives 2, a
  // Tuesday.
  t.tm_wday = int(((days % 7) + 11) % 7);
  return true;
}

bool ValidTime(const std::tm& t) {
  return t.tm_hour >= 0 && t.tm_hour <= 23 && t.tm_min >= 0 && t.tm_min <= 59 && t.tm_sec >= 0 && t.tm_sec <= 59;
}

uint32_t hle_GetTickCount(Ctx&) {
  // Windows' tick advances in steps of 15.625 ms.
  const uint64_t us = ElapsedNs() / 1000;
  // Rounds down to a whole step before converting to milliseconds: 40000 us becomes 31250,
  // reported as 31. The 32-bit result wraps after about 49.7 days.
  return uint32_t((us - us % 15625) / 1000);
}

uint32_t hle_QueryPerformanceFrequency(Ctx& c) {
  Wr64(Arg(c, 0), kTicksPerSecond);
  return 1;
}

uint32_t hle_QueryPerformanceCounter(Ctx& c) {
  // Dividing nanoseconds by 100 gives the 10 MHz rate that QueryPerformanceFrequency reports; the
  // two must change together.
  Wr64(Arg(c, 0), ElapsedNs() / 100);
  return 1;
}

uint32_t hle_GetSystemTimeAsFileTime(Ctx& c) {
  time_t s;
  int64_t us;
  WallClock(&s, &us);
  Wr64(Arg(c, 0), uint64_t(us) * 10 + kEpochFileTime);
  return 0;
}

uint32_t SystemTimeNow(Ctx& c, bool local) {
  time_t s;
  int64_t us;
  WallClock(&s, &us);
  std::tm t{};
  local ? localtime_r(&s, &t) : gmtime_r(&s, &t);
  // Drops the whole seconds from the total count: 1234567890 us is 1234567 ms, which leaves 567.
  WriteSystemTime(Arg(c, 0), t, int(us / 1000 % 1000));
  return 0;
}
uint32_t hle_GetSystemTime(Ctx& c) { return SystemTimeNow(c, false); }
uint32_t hle_GetLocalTime(Ctx& c) { return SystemTimeNow(c, true); }

uint32_t hle_GetTimeZoneInformation(Ctx& c) {
  const uint32_t record = Arg(c, 0);
  time_t now = time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // Clearing all 172 bytes leaves the transition dates and the standard and daylight biases at
  // zero, so the bias written next is the whole offset.
  std::memset(GPtr(record), 0, 172);
  // Windows defines UTC as local time plus bias, hence the minus sign: two hours east of UTC, 7200
  // seconds, gives -120 minutes. Daylight saving in force now is already included.
  Wr32(record, uint32_t(int32_t(-(t.tm_gmtoff / 60))));
  std::u16string name = win32::Widen(t.tm_zone && *t.tm_zone ? t.tm_zone : "UTC");
  // Each name field holds 32 UTF-16 units; stopping at 31 keeps the cleared last one as
  // terminator. The same name fills the standard and daylight fields.
  if (name.size() > 31) name.resize(31);
  for (size_t i = 0; i < name.size(); ++i) {
    Wr16(record + 4 + 2 * uint32_t(i), name[i]);
    Wr16(record + 88 + 2 * uint32_t(i), name[i]);
  }
  return 0;  // TIME_ZONE_ID_UNKNOWN
}

uint32_t hle_CompareFileTime(Ctx& c) {
  const uint64_t a = Rd64(Arg(c, 0)), b = Rd64(Arg(c, 1));
  return a < b ? 0xFFFFFFFFu : a > b ? 1 : 0;
}

uint32_t hle_FileTimeToLocalFileTime(Ctx& c) {
  time_t now = time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // The offset in force now is applied whatever date the value holds. A negative offset wraps as
  // unsigned, and the addition then subtracts it.
  Wr64(Arg(c, 1), Rd64(Arg(c, 0)) + uint64_t(int64_t(t.tm_gmtoff) * int64_t(kTicksPerSecond)));
  return 1;
}

// Days since 1970-01-01 of a civil date, and back (any proleptic
// Gregorian date: FILETIME counts from 1601).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February belong to the previous counted year, because years here begin in March.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}
// Inverts DaysFromCivil. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306 and mp 10,
// which yields 1970-01-01.
void CivilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  // Subtracting 146096 first makes the truncating division round down for negative day numbers.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

constexpr uint64_t kTicksPerDay = 86400 * kTicksPerSecond;
// Days between the two epochs; multiplied by kTicksPerDay it equals kEpochFileTime.
constexpr int64_t kDays1601To1970 = 134774;

// Any value below 2^63 converts, 1601-01-01 (a Monday) included; larger
// ones are negative times to Windows and fail.
uint32_t hle_FileTimeToSystemTime(Ctx& c) {
  const uint64_t v = Rd64(Arg(c, 0));
  if (v >= 0x8000000000000000ull) return hle::Fail(87);
  const uint64_t days = v / kTicksPerDay, rest = v % kTicksPerDay;
  int64_t y, m, d;
  CivilFromDays(int64_t(days) - kDays1601To1970, &y, &m, &d);
  std::tm t{};
  t.tm_year = int(y - 1900);
  t.tm_mon = int(m - 1);
  t.tm_mday = int(d);
  // Day 0 is a Monday, so adding 1 gives the Sunday-based index.
  t.tm_wday = int((days + 1) % 7);
  t.tm_hour = int(rest / (3600 * kTicksPerSecond));
  t.tm_min = int(rest / (60 * kTicksPerSecond) % 60);
  t.tm_sec = int(rest / kTicksPerSecond % 60);
  WriteSystemTime(Arg(c, 1), t, int(rest / 10000 % 1000));
  return 1;
}

// A date that is not a real day from 1601 to 30827, or a time of day out of
// range, fails with ERROR_INVALID_PARAMETER; the day of week is not read.
uint32_t hle_SystemTimeToFileTime(Ctx& c) {
  const uint32_t in = Arg(c, 0);
  std::tm t = ReadSystemTime(in);
  const uint32_t ms = Rd16(in + 14);
  // The year limit keeps the result below 2^63, within what FileTimeToSystemTime accepts.
  // ValidDate must pass before DaysFromCivil, which checks nothing itself.
  if (t.tm_year + 1900 > 30827 || !ValidDate(t) || !ValidTime(t) || ms > 999) return hle::Fail(87);
  const int64_t days = DaysFromCivil(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) + kDays1601To1970;
  const uint64_t v = uint64_t(days) * kTicksPerDay +
                     uint64_t(t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec) * kTicksPerSecond + uint64_t(ms) * 10000;
  Wr64(Arg(c, 1), v);
  return 1;
}

// Only logs the picture; the caller still returns its fixed US-English text.
void WarnPicture(const char* fn, uint32_t format) {
  if (format) WarnF("%s: custom picture '%s' ignored\n", fn, GStr(format).c_str());
}

uint32_t hle_GetDateFormatA(Ctx& c) {
  const uint32_t flags = Arg(c, 1), date = Arg(c, 2), format = Arg(c, 3);
  std::tm t = TmFromSystemTime(date);
  // ValidDate also replaces the guest's day of week, which could be any 16-bit number, before it
  // indexes kDays below.
  if (date && !ValidDate(t)) {
    hle::SetLastError(87);
    return 0;
  }
  char text[64];
  if (flags & 0x2)  // DATE_LONGDATE
    snprintf(text, sizeof text, "%s, %s %02d, %d", kDays[t.tm_wday], kMonths[t.tm_mon], t.tm_mday, t.tm_year + 1900);
  else
    snprintf(text, sizeof text, "%d/%d/%d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900);
  WarnPicture("GetDateFormatA", format);
  return hle::PutCounted(Arg(c, 4), Arg(c, 5), text, false);
}

uint32_t hle_GetTimeFormatA(Ctx& c) {
  const uint32_t flags = Arg(c, 1), time = Arg(c, 2), format = Arg(c, 3);
  const std::tm t = TmFromSystemTime(time);
  if (time && !ValidTime(t)) {
    hle::SetLastError(87);
    return 0;
  }
  // Hours 0 and 12 both show as 12: 0 is 12 AM, 12 is 12 PM and 13 is 1 PM.
  const int hour = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  const char* suffix = t.tm_hour < 12 ? "AM" : "PM";
  char text[64];
  if (flags & 0x2)  // TIME_NOSECONDS
    snprintf(text, sizeof text, "%d:%02d %s", hour, t.tm_min, suffix);
  else
    snprintf(text, sizeof text, "%d:%02d:%02d %s", hour, t.tm_min, t.tm_sec, suffix);
  WarnPicture("GetTimeFormatA", format);
  return hle::PutCounted(Arg(c, 4), Arg(c, 5), text, false);
}

// Sleep(0) returns at once, without yielding.
uint32_t hle_Sleep(Ctx& c) {
  GuestSyncPoint sync;
  const uint32_t ms = Arg(c, 0);
  if (ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}

// The number is the count of guest arguments; each handler reads only Arg indexes below it.
hle::Registrar r_GetTickCount("kernel32.dll", "GetTickCount", 0, hle_GetTickCount);
hle::Registrar r_QueryPerformanceFrequency("kernel32.dll", "QueryPerformanceFrequency", 1,
                                           hle_QueryPerformanceFrequency);
hle::Registrar r_QueryPerformanceCounter("kernel32.dll", "QueryPerformanceCounter", 1, hle_QueryPerformanceCounter);
hle::Registrar r_GetSystemTimeAsFileTime("kernel32.dll", "GetSystemTimeAsFileTime", 1, hle_GetSystemTimeAsFileTime);
hle::Registrar r_GetSystemTime("kernel32.dll", "GetSystemTime", 1, hle_GetSystemTime);
hle::Registrar r_GetLocalTime("kernel32.dll", "GetLocalTime", 1, hle_GetLocalTime);
hle::Registrar r_GetTimeZoneInformation("kernel32.dll", "GetTimeZoneInformation", 1, hle_GetTimeZoneInformation);
hle::Registrar r_CompareFileTime("kernel32.dll", "CompareFileTime", 2, hle_CompareFileTime);
hle::Registrar r_FileTimeToLocalFileTime("kernel32.dll", "FileTimeToLocalFileTime", 2, hle_FileTimeToLocalFileTime);
hle::Registrar r_FileTimeToSystemTime("kernel32.dll", "FileTimeToSystemTime", 2, hle_FileTimeToSystemTime);
hle::Registrar r_SystemTimeToFileTime("kernel32.dll", "SystemTimeToFileTime", 2, hle_SystemTimeToFileTime);
hle::Registrar r_GetDateFormatA("kernel32.dll", "GetDateFormatA", 6, hle_GetDateFormatA);
hle::Registrar r_GetTimeFormatA("kernel32.dll", "GetTimeFormatA", 6, hle_GetTimeFormatA);
hle::Registrar r_Sleep("kernel32.dll", "Sleep", 1, hle_Sleep);

}  // namespace

// Plain milliseconds without the 15.625 ms stepping, so it can run ahead of the guest's
// GetTickCount: at 40000 us it gives 40, not 31.
uint32_t TickCount() { return uint32_t(ElapsedNs() / 1000000); }

// Undoes the std::tm offsets and fills the 16-byte record. The day of week is copied as given, so
// the caller must have set it.
void WriteSystemTime(uint32_t address, const std::tm& t, int milliseconds) {
  Wr16(address + 0, uint16_t(t.tm_year + 1900));
  Wr16(address + 2, uint16_t(t.tm_mon + 1));
  Wr16(address + 4, uint16_t(t.tm_wday));
  Wr16(address + 6, uint16_t(t.tm_mday));
  Wr16(address + 8, uint16_t(t.tm_hour));
  Wr16(address + 10, uint16_t(t.tm_min));
  Wr16(address + 12, uint16_t(t.tm_sec));
  Wr16(address + 14, uint16_t(milliseconds));
}

}  // namespace talvo
