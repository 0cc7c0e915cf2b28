#include "runtime/core/watchdog.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/log.h"
#include "runtime/core/fault.h"
#include "runtime/core/hle.h"
#include "runtime/core/host_threads.h"
#include "runtime/core/process.h"
#include "runtime/platform/platform.h"

namespace talvo {
namespace {

std::atomic<int64_t> g_beat{0};
std::atomic<int64_t> g_frame{0};
std::atomic<bool> g_active{true};
std::atomic<int> g_dump_fd{-1};
std::atomic<bool> g_dump_done{false};
// Set by StartWatchdog; the thread itself is started at the first heartbeat.
std::atomic<bool> g_armed{false};
std::atomic<bool> g_thread_started{false};
// The thread the dump signal is meant for (its pthread_t), kClaimed while
// that thread writes its stack, 0 otherwise. A handler that runs late, after
// the watchdog gave up on it, finds another value and writes nothing: the
// file it would write to may already be closed and its number reused.
std::atomic<uintptr_t> g_dump_target{0};
constexpr uintptr_t kClaimed = 1;

// A registered thread, by the order of registration. Its entry leaves
// (under g_mu) as the thread ends, so the watchdog never signals a thread
// that has ended or whose handle now names another thread, and the list
// holds only threads that run: a game that makes threads all evening does
// not grow it.
struct HostThread {
  pthread_t handle;
  std::string name;
  uint32_t id;
};
std::mutex g_mu;
auto& g_threads = *new std::map<uint64_t, HostThread>;
uint64_t g_next_entry = 0;

double g_threshold = 5;

// Removes this thread's entries when the thread ends.
struct ThreadEnd {
  std::vector<uint64_t> entries;
  ~ThreadEnd() {
    std::lock_guard lock(g_mu);
    for (uint64_t i : entries) g_threads.erase(i);
  }
};
thread_local ThreadEnd t_end;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// errno of the last write to the dump that failed (a full disk), 0 when none.
std::atomic<int> g_dump_error{0};

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      g_dump_error.store(w < 0 ? errno : EIO);
      return;
    }
    p += w;
    n -= size_t(w);
  }
}

void OnDumpSignal(int) {
  const int saved_errno = errno;
  uintptr_t expected = reinterpret_cast<uintptr_t>(pthread_self());
  if (g_dump_target.compare_exchange_strong(expected, kClaimed)) {
    const int fd = g_dump_fd.load();
    if (fd >= 0) {
      if (t_wd_hle_name) {
        char line[160];
        int n = snprintf(line, sizeof line, "in import (last entered): %s, called from guest %08X\n", t_wd_hle_name,
                         t_wd_hle_ret);
        if (n > int(sizeof line) - 1) n = int(sizeof line) - 1;
        if (n > 0) WriteAll(fd, line, size_t(n));
      }
      WriteHostBacktrace(fd, 512);
    }
    g_dump_done.store(true);
  }
  errno = saved_errno;
}

// Hang reports kept in the data folder: each stall writes a few, and a long
// session may stall many times.
constexpr size_t kKeptHangReports = 8;

// Removes all but the newest kKeptHangReports hang reports of dir.
void PruneHangReports(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::pair<timespec, std::string>> reports;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    struct stat st;
    if (name.rfind("hang-", 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".txt") != 0 ||
        stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    reports.emplace_back(platform::ModifiedTime(st), name);
  }
  closedir(d);
  if (reports.size() <= kKeptHangReports) return;
  // Newest first, by modification time and then by name (time, then pid).
  std::sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec > b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec > b.first.tv_nsec;
    return a.second > b.second;
  });
  for (size_t i = kKeptHangReports; i < reports.size(); ++i) unlink((dir + "/" + reports[i].second).c_str());
}

// How long a stall that began at since (a stamp of NowMs) has lasted by
// now, or lasted in all when stamp has moved on from it (the stall ended).
double StallSeconds(const std::atomic<int64_t>& stamp, int64_t since, bool* ended) {
  const int64_t last = stamp.load();
  *ended = last != since;
  return double((*ended ? last : NowMs()) - since) / 1000.0;
}

// Set while a hang report is written; the next warning does not start another.
std::atomic<bool> g_writing{false};

// Writes the hang report of the stall that began at since on stamp. Runs on
// a thread of its own, after the warning: the report folder may be on a
// disk that answers late (frozen, a network gone), and the warning must not
// wait for it.
void Dump(const char* reason, const std::atomic<int64_t>* stamp, int64_t since) {
  const std::string path = ReportPath("hang");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ended = false;
  if (fd < 0) {
    const int error = errno;
    WarnF("watchdog: %s for %.1f s; the stacks could not be written to %s: %s\n", reason,
          StallSeconds(*stamp, since, &ended), path.c_str(), std::strerror(error));
    return;
  }
  g_dump_error.store(0);
  char line[256];
  // How long it has lasted as the report is written, which may be long
  // after the warning.
  const double lasted = StallSeconds(*stamp, since, &ended);
  int n = snprintf(line, sizeof line, "%s hang dump: %s for %.1f s\n%s", Game().name.c_str(), reason, lasted,
                   ended ? "(it had ended when this report was written)\n" : "");
  WriteAll(fd, line, size_t(std::min(n, int(sizeof line) - 1)));

  // The threads running as the dump starts; one that ends meanwhile is
  // reported gone.
  std::vector<std::pair<uint64_t, HostThread>> running;
  {
    std::lock_guard lock(g_mu);
    running.assign(g_threads.begin(), g_threads.end());
  }
  for (const auto& [entry, t] : running) {
    bool sent = false;
    uintptr_t target = 0;
    n = snprintf(line, sizeof line, "\n=== thread %s (guest tid %04X) ===\n", t.name.c_str(), t.id);
    WriteAll(fd, line, size_t(std::min(n, int(sizeof line) - 1)));
    {
      std::lock_guard lock(g_mu);
      if (g_threads.count(entry)) {
        // The thread cannot finish ending while g_mu is held, so its handle
        // is valid for this call.
        target = reinterpret_cast<uintptr_t>(t.handle);
        g_dump_fd.store(fd);
        g_dump_done.store(false);
        g_dump_target.store(target);
        sent = pthread_kill(t.handle, SIGUSR2) == 0;
        if (!sent) g_dump_target.store(0);
      }
    }
    if (!sent) {
      WriteAll(fd, "(thread gone)\n", 14);
      continue;
    }
    for (int k = 0; k < 200 && !g_dump_done.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!g_dump_done.load()) {
      uintptr_t expected = target;
      if (g_dump_target.compare_exchange_strong(expected, 0)) {
        WriteAll(fd, "(no response)\n", 14);
        continue;
      }
      // The handler has started writing: let it finish.
      while (!g_dump_done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    g_dump_target.store(0);
  }
  g_dump_fd.store(-1);
  int error = g_dump_error.load();
  struct stat st;
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (error != 0 && fstat(fd, &st) == 0 && st.st_size == 0) unlink(path.c_str());
  close(fd);
  const double seconds = StallSeconds(*stamp, since, &ended);
  if (error != 0)
    WarnF("watchdog: %s for %.1f s; the stacks could not be written to %s: %s\n", reason, seconds, path.c_str(),
          std::strerror(error));
  else
    WarnF("watchdog: %s for %.1f s; stacks of all guest threads written to %s\n", reason, seconds, path.c_str());
  PruneHangReports(path.substr(0, path.rfind('/')));
}

void WatchdogMain() {
  int dumps = 0;
  int64_t last_dump = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t beat = g_beat.load(), frame = g_frame.load();
    if (beat == 0 || frame == 0) continue;
    const int64_t now = NowMs();
    const double pump_age = double(now - beat) / 1000.0;
    const double frame_age = g_active.load() ? double(now - frame) / 1000.0 : 0.0;
    const HangVerdict verdict = JudgeHang(g_threshold, pump_age, frame_age);
    if (verdict == HangVerdict::kNone) {
      dumps = 0;
      continue;
    }
    if (dumps > 3) continue;
    if (dumps > 0 && now - last_dump < 15000) continue;
    ++dumps;
    last_dump = now;
    const bool no_pump = verdict == HangVerdict::kNoPump;
    const char* reason =
        no_pump ? "main thread has not pumped window events" : "no frame presented (window events still pumped)";
    // Said first, whatever the report's disk does.
    if (g_writing.exchange(true)) {
      WarnF("watchdog: %s for %.1f s; the last hang report is still being written\n", reason,
            no_pump ? pump_age : frame_age);
      continue;
    }
    WarnF("watchdog: %s for %.1f s; writing the stacks of all guest threads to a hang report\n", reason,
          no_pump ? pump_age : frame_age);
    const std::atomic<int64_t>* stamp = no_pump ? &g_beat : &g_frame;
    const int64_t since = no_pump ? beat : frame;
    if (!StartRuntimeThread("hang report", 512 * 1024, [reason, stamp, since] {
          Dump(reason, stamp, since);
          g_writing.store(false);
        }))
      g_writing.store(false);
  }
}

}  // namespace

double WatchdogThreshold(const char* setting) { return setting ? atof(setting) : 5.0; }

HangVerdict JudgeHang(double threshold, double pump_age, double frame_age) {
  if (threshold <= 0) return HangVerdict::kNone;
  if (pump_age >= threshold) return HangVerdict::kNoPump;
  if (frame_age >= threshold) return HangVerdict::kNoFrame;
  return HangVerdict::kNone;
}

void StartWatchdog() {
  // Loads the unwinder outside any signal handler: a crash report's first
  // backtrace would otherwise open libgcc's unwinder inside one. glibc
  // loads it even when asked for no frames; walking frames here as well
  // (the first walk reads the unwind tables, a few page faults) cost every
  // start about as much again, and the walk finds the tables without a
  // lock (glibc's _dl_find_object).
  void* warm[1];
  backtrace(warm, 0);
  g_threshold = WatchdogThreshold(Env("WATCHDOG_SECS"));
  struct sigaction sa {};
  sa.sa_handler = OnDumpSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &sa, nullptr);
  g_armed.store(true);
}

void RegisterGuestHostThread(const char* name, uint32_t guest_thread_id) {
  std::lock_guard lock(g_mu);
  g_threads.emplace(g_next_entry, HostThread{pthread_self(), name, guest_thread_id});
  t_end.entries.push_back(g_next_entry++);
}

size_t WatchdogThreadCount() {
  std::lock_guard lock(g_mu);
  return g_threads.size();
}

void WatchdogHeartbeat() {
  g_beat.store(NowMs());
  // The thread judges nothing before the first pump, so it starts there: a
  // program that never pumps events starts one host thread fewer.
  if (!g_thread_started.load(std::memory_order_relaxed) && g_armed.load() && !g_thread_started.exchange(true))
    StartRuntimeThread("watchdog", 512 * 1024, WatchdogMain);
}
void WatchdogFrame() { g_frame.store(NowMs()); }
void WatchdogAppActive(bool active) {
  g_active.store(active);
  g_frame.store(NowMs());
}

}  // namespace talvo
