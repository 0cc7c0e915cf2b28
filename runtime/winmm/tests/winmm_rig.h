// The emulated-function rig for winmm: mingw-w64's numbers and layouts for
// the timer and wave functions (winmm_layout.c), guest WAVEFORMATEX and
// WAVEHDR records, and a guest callback that records every call it gets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/tests/mingw_table.h"
#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo::test {

class WinmmRig : public Win32Rig {
 public:
  // A number or layout value of mingw-w64's headers ("k_WOM_DONE",
  // "off_WAVEHDR__dwFlags", "size_WAVEOUTCAPSA").
  static uint32_t MM(const std::string& name) {
    static const std::map<std::string, uint32_t> table = ReadMingwTable(TALVO_WINMM_LAYOUT_S);
    auto it = table.find(name);
    if (it == table.end()) {
      ADD_FAILURE() << name << " is not in the mingw table";
      return 0;
    }
    return it->second;
  }
  static uint32_t Off(const std::string& type, const std::string& field) {
    return MM("off_" + type + "__" + field);
  }

  static uint32_t Winmm(const char* name, std::initializer_list<uint32_t> args) {
    return Call("winmm.dll", name, args);
  }

  // A WAVEFORMATEX in guest memory.
  static uint32_t Format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t block_align) {
    const std::string T = "WAVEFORMATEX";
    const uint32_t f = Alloc(MM("size_WAVEFORMATEX"));
    Wr16(f + Off(T, "wFormatTag"), tag);
    Wr16(f + Off(T, "nChannels"), channels);
    Wr32(f + Off(T, "nSamplesPerSec"), rate);
    Wr32(f + Off(T, "nAvgBytesPerSec"), rate * block_align);
    Wr16(f + Off(T, "nBlockAlign"), block_align);
    Wr16(f + Off(T, "wBitsPerSample"), bits);
    return f;
  }
  static uint32_t Pcm(uint16_t channels, uint32_t rate, uint16_t bits) {
    return Format(uint16_t(MM("k_WAVE_FORMAT_PCM")), channels, rate, bits, uint16_t(channels * bits / 8));
  }

  // A WAVEHDR for the bytes at data.
  static uint32_t Header(uint32_t data, uint32_t length) {
    const uint32_t h = Alloc(MM("size_WAVEHDR"));
    Wr32(h + Off("WAVEHDR", "lpData"), data);
    Wr32(h + Off("WAVEHDR", "dwBufferLength"), length);
    return h;
  }
  static uint32_t Flags(uint32_t header) { return Rd32(header + Off("WAVEHDR", "dwFlags")); }
  // A WAVEHDR of a copy of bytes in guest memory.
  static uint32_t Block(const std::vector<uint8_t>& bytes) {
    const uint32_t a = Alloc(uint32_t(bytes.size()) + 1);
    if (!bytes.empty()) std::memcpy(GPtr(a), bytes.data(), bytes.size());  // an empty vector's data may be null
    return Header(a, uint32_t(bytes.size()));
  }

  // waveOutOpen on device 0; the handle, or 0 after a failure.
  static uint32_t Open(uint32_t format, uint32_t callback, uint32_t instance, uint32_t flags) {
    const uint32_t out = Alloc(4);
    const uint32_t r = Winmm("waveOutOpen", {out, 0, format, callback, instance, flags});
    EXPECT_EQ(r, 0u);
    return r == 0 ? Rd32(out) : 0;
  }
  // Prepares and writes a header; the write's result.
  static uint32_t Write(uint32_t hwo, uint32_t header) {
    EXPECT_EQ(Winmm("waveOutPrepareHeader", {hwo, header, MM("size_WAVEHDR")}), 0u);
    return Winmm("waveOutWrite", {hwo, header, MM("size_WAVEHDR")});
  }

  // What a waveOutProc was called with, and where.
  struct Message {
    uint32_t hwo, msg, instance, param, param2;
    uint32_t flags;  // the header's dwFlags at the time, for WOM_DONE
    Thread* thread;
  };
  // The playback thread may still be inside a callback when a test has
  // seen what it waits for (the message is recorded before `also` runs and
  // before the callback returns): Quiet, and the destructor, wait until no
  // callback is running, so nothing of the test's is used after its end.
  struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;  // callbacks inside the recorder
    std::vector<Message> seen;
    std::function<void(const Message&)> also;  // runs after recording, outside the lock
    uint32_t proc = 0;
    ~Recorder() { Quiet(); }
    std::vector<Message> Seen() {
      std::lock_guard lock(mu);
      return seen;
    }
    size_t Count(uint32_t msg) {
      std::lock_guard lock(mu);
      size_t n = 0;
      for (const Message& m : seen) n += m.msg == msg;
      return n;
    }
    // False, with a failure, if a callback is still running after a minute.
    bool Quiet() {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return running == 0; })) return true;
      ADD_FAILURE() << "a wave callback is still running";
      return false;
    }
  };
  // A waveOutProc (stdcall, five arguments) that records into r.
  static void Record(Recorder& r) {
    r.proc = GuestFunction(5, [&r](Ctx& c) {
      Message m{GArg(c, 0), GArg(c, 1), GArg(c, 2), GArg(c, 3), GArg(c, 4), 0, CurrentThread()};
      if (m.msg == MM("k_WOM_DONE")) m.flags = Flags(m.param);
      {
        std::lock_guard lock(r.mu);
        ++r.running;
        r.seen.push_back(m);
      }
      if (r.also) r.also(m);
      std::lock_guard lock(r.mu);
      --r.running;
      r.cv.notify_all();
      return 0u;
    });
  }

  template <typename F>
  static bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
  }
};

}  // namespace talvo::test
