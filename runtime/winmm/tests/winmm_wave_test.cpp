// Wave output through winmm's import thunks on SDL's dummy audio driver,
// which consumes at the real-time rate: formats, device ids and caps,
// header states, completion order on the playback thread, resets and closes
// from other threads and from the callback, event callbacks, the AUDIO_DUMP
// file and the unsupported requests that end the run. Numbers and layouts
// come from mingw-w64's headers. The driver is picked by the BACKGROUND
// setting (the rig's game is "demo").
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "runtime/kernel32/objects.h"
#include "runtime/winmm/tests/winmm_rig.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sample frames of a 16-bit tone, none of them silent.
std::vector<uint8_t> Tone16(size_t frames, int channels, int seed) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < frames * size_t(channels); ++i) {
    const int16_t v = int16_t(1000 + (int(i) * 97 + seed * 131) % 20000);
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t(uint16_t(v) >> 8));
  }
  return out;
}

class WinmmWave : public test::WinmmRig {
 protected:
  static void SetUpTestSuite() {
    unsetenv("SDL_AUDIO_DRIVER");
    setenv("DEMO_BACKGROUND", "1", 1);
    Init();
  }
  void SetUp() override { unsetenv("DEMO_AUDIO_DUMP"); }

  static uint32_t Size() { return MM("size_WAVEHDR"); }
  static uint32_t Close(uint32_t hwo) { return Winmm("waveOutClose", {hwo}); }
  static uint32_t Reset(uint32_t hwo) { return Winmm("waveOutReset", {hwo}); }
};

TEST_F(WinmmWave, OpenChecksDeviceIdsFormatsAndQueries) {
  const uint32_t pcm = MM("k_WAVE_FORMAT_PCM"), query = MM("k_WAVE_FORMAT_QUERY");
  const uint32_t bad_format = MM("k_WAVERR_BADFORMAT");
  struct Case {
    const char* what;
    uint16_t tag, channels;
    uint32_t rate;
    uint16_t bits, align;
    uint32_t result;
  };
  const Case cases[] = {
      {"44100 Hz stereo 16 bit", uint16_t(pcm), 2, 44100, 16, 4, 0},
      {"8000 Hz mono 8 bit", uint16_t(pcm), 1, 8000, 8, 1, 0},
      {"limits 1000 Hz", uint16_t(pcm), 1, 1000, 16, 2, 0},
      {"limits 192000 Hz", uint16_t(pcm), 2, 192000, 8, 2, 0},
      {"block align not channels x bits / 8", uint16_t(pcm), 2, 44100, 16, 2, bad_format},
      {"24 bit", uint16_t(pcm), 1, 11025, 24, 3, bad_format},
      {"500 Hz", uint16_t(pcm), 1, 500, 8, 1, bad_format},
      {"192001 Hz", uint16_t(pcm), 1, 192001, 8, 1, bad_format},
      {"three channels", uint16_t(pcm), 3, 22050, 16, 6, bad_format},
      {"not PCM", 3, 1, 22050, 32, 4, bad_format},
  };
  const uint32_t out = Alloc(4);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const uint32_t f = Format(k.tag, k.channels, k.rate, k.bits, k.align);
    // A query opens nothing and writes no handle, even with no place for one.
    Wr32(out, 0x5A5A5A5A);
    EXPECT_EQ(Winmm("waveOutOpen", {out, 0, f, 0, 0, query}), k.result);
    EXPECT_EQ(Winmm("waveOutOpen", {0, MM("k_WAVE_MAPPER"), f, 0, 0, query}), k.result);
    EXPECT_EQ(Rd32(out), 0x5A5A5A5Au);
    if (k.result != 0) EXPECT_EQ(Winmm("waveOutOpen", {out, 0, f, 0, 0, 0}), k.result);
  }
  const uint32_t good = Pcm(2, 44100, 16);
  EXPECT_EQ(Winmm("waveOutOpen", {out, 1, good, 0, 0, 0}), MM("k_MMSYSERR_BADDEVICEID"));
  EXPECT_EQ(Winmm("waveOutOpen", {out, 0, 0, 0, 0, 0}), MM("k_MMSYSERR_INVALPARAM"));
  EXPECT_EQ(Winmm("waveOutOpen", {0, 0, good, 0, 0, 0}), MM("k_MMSYSERR_INVALPARAM"));

  // Handles start at 0x4D000010 and step by 16; nothing above took one.
  test::WinmmRig::Recorder rec;
  Record(rec);
  const uint32_t instance = 0xABCD1234;
  const uint32_t a = Open(good, rec.proc, instance, MM("k_CALLBACK_FUNCTION"));
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a, 0x4D000010u);
  EXPECT_EQ(Winmm("waveOutOpen", {out, MM("k_WAVE_MAPPER"), Pcm(1, 22050, 8), 0, 0, MM("k_WAVE_ALLOWSYNC")}), 0u);
  EXPECT_EQ(Rd32(out), a + 16);
  // WOM_OPEN on the opening thread, before waveOutOpen returned.
  const std::vector<Message> seen = rec.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].hwo, a);
  EXPECT_EQ(seen[0].msg, MM("k_WOM_OPEN"));
  EXPECT_EQ(seen[0].instance, instance);
  EXPECT_EQ(seen[0].param, 0u);
  EXPECT_EQ(seen[0].param2, 0u);
  EXPECT_EQ(seen[0].thread, CurrentThread());
  // A background run plays on SDL's dummy driver.
  ASSERT_NE(SDL_GetCurrentAudioDriver(), nullptr);
  EXPECT_STREQ(SDL_GetCurrentAudioDriver(), "dummy");
  EXPECT_EQ(Close(a), 0u);
  EXPECT_EQ(Close(a + 16), 0u);
  EXPECT_EQ(rec.Count(MM("k_WOM_CLOSE")), 1u);
}

TEST_F(WinmmWave, DeviceCapsAndIds) {
  const std::string T = "WAVEOUTCAPSA";
  const uint32_t size = MM("size_WAVEOUTCAPSA");
  ASSERT_EQ(size, 52u);
  const uint32_t caps = Alloc(size + 4);
  std::memset(GPtr(caps), 0xEE, size + 4);
  EXPECT_EQ(Winmm("waveOutGetDevCapsA", {0, caps, size}), 0u);
  EXPECT_EQ(Rd16(caps + Off(T, "wMid")), 1u);
  EXPECT_EQ(Rd16(caps + Off(T, "wPid")), 2u);
  EXPECT_EQ(Rd32(caps + Off(T, "vDriverVersion")), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(GPtr(caps + Off(T, "szPname"))), 32),
            std::string("Speakers") + std::string(24, '\0'));
  EXPECT_EQ(Rd32(caps + Off(T, "dwFormats")), 0xFFFFFu);
  EXPECT_EQ(Rd16(caps + Off(T, "wChannels")), 2u);
  EXPECT_EQ(Rd16(caps + Off(T, "wReserved1")), 0u);
  EXPECT_EQ(Rd32(caps + Off(T, "dwSupport")), 0u);
  EXPECT_EQ(Rd32(caps + size), 0xEEEEEEEEu);

  // A short buffer gets only what fits: wMid, wPid and vDriverVersion.
  const uint32_t small = Alloc(size);
  std::memset(GPtr(small), 0xEE, size);
  EXPECT_EQ(Winmm("waveOutGetDevCapsA", {MM("k_WAVE_MAPPER"), small, 8}), 0u);
  EXPECT_EQ(std::memcmp(GPtr(small), GPtr(caps), 8), 0);
  EXPECT_EQ(Rd8(small + 8), 0xEEu);

  EXPECT_EQ(Winmm("waveOutGetDevCapsA", {1, caps, size}), MM("k_MMSYSERR_BADDEVICEID"));
  EXPECT_EQ(Winmm("waveOutGetDevCapsA", {0, 0, size}), MM("k_MMSYSERR_INVALPARAM"));

  // An open device's handle stands for device 0.
  const uint32_t hwo = Open(Pcm(2, 44100, 16), 0, 0, 0);
  std::memset(GPtr(small), 0, size);
  EXPECT_EQ(Winmm("waveOutGetDevCapsA", {hwo, small, size}), 0u);
  EXPECT_EQ(std::memcmp(GPtr(small), GPtr(caps), size), 0);
  const uint32_t id = Alloc(4);
  Wr32(id, 77);
  EXPECT_EQ(Winmm("waveOutGetID", {hwo, id}), 0u);
  EXPECT_EQ(Rd32(id), 0u);
  EXPECT_EQ(Winmm("waveOutGetID", {hwo, 0}), MM("k_MMSYSERR_INVALPARAM"));
  EXPECT_EQ(Close(hwo), 0u);
  EXPECT_EQ(Winmm("waveOutGetID", {hwo, id}), MM("k_MMSYSERR_INVALHANDLE"));
  EXPECT_EQ(Winmm("waveOutGetDevCapsA", {hwo, caps, size}), MM("k_MMSYSERR_BADDEVICEID"));
}

TEST_F(WinmmWave, HeaderStatesFollowTheWin32Flags) {
  const uint32_t hwo = Open(Pcm(2, 44100, 16), 0, 0, 0);
  const uint32_t inval = MM("k_MMSYSERR_INVALPARAM"), handle = MM("k_MMSYSERR_INVALHANDLE");
  const uint32_t done = MM("k_WHDR_DONE"), prepared = MM("k_WHDR_PREPARED"), inqueue = MM("k_WHDR_INQUEUE");
  // Two seconds: still queued through the checks below, however slowly a
  // loaded machine runs them.
  const uint32_t h = Block(Tone16(88200, 2, 1));
  for (const char* fn : {"waveOutPrepareHeader", "waveOutUnprepareHeader", "waveOutWrite"}) {
    SCOPED_TRACE(fn);
    EXPECT_EQ(Winmm(fn, {hwo + 16 * 99, h, Size()}), handle);
    EXPECT_EQ(Winmm(fn, {hwo, 0, Size()}), inval);
    EXPECT_EQ(Winmm(fn, {hwo, h, Size() - 1}), inval);
  }
  EXPECT_EQ(Flags(h), 0u);
  EXPECT_EQ(Winmm("waveOutWrite", {hwo, h, Size()}), MM("k_WAVERR_UNPREPARED"));
  Wr32(h + Off("WAVEHDR", "dwFlags"), done);  // a stale done bit is cleared by the write
  EXPECT_EQ(Write(hwo, h), 0u);
  EXPECT_EQ(Flags(h), prepared | inqueue);
  EXPECT_EQ(Winmm("waveOutWrite", {hwo, h, Size()}), MM("k_WAVERR_STILLPLAYING"));
  EXPECT_EQ(Winmm("waveOutUnprepareHeader", {hwo, h, Size()}), MM("k_WAVERR_STILLPLAYING"));
  EXPECT_EQ(Close(hwo), MM("k_WAVERR_STILLPLAYING"));
  ASSERT_TRUE(Eventually([&] { return Flags(h) & done; }));
  EXPECT_EQ(Flags(h), prepared | done);
  EXPECT_EQ(Winmm("waveOutUnprepareHeader", {hwo, h, Size()}), 0u);
  EXPECT_EQ(Flags(h), done);
  EXPECT_EQ(Close(hwo), 0u);
  EXPECT_EQ(Close(hwo), handle);
  EXPECT_EQ(Reset(hwo), handle);
}

TEST_F(WinmmWave, BlocksCompleteInWriteOrderOnThePlaybackThreadAsTheyPlay) {
  Recorder rec;
  Record(rec);
  const uint32_t instance = 0x600D;
  const uint32_t hwo = Open(Pcm(2, 44100, 16), rec.proc, instance, MM("k_CALLBACK_FUNCTION"));
  // Eight blocks of 50 ms, one of no bytes among them.
  std::vector<uint32_t> headers;
  for (int i = 0; i < 8; ++i) headers.push_back(Block(i == 3 ? std::vector<uint8_t>{} : Tone16(2205, 2, i)));
  const Clock::time_point start = Clock::now();
  for (uint32_t h : headers) ASSERT_EQ(Write(hwo, h), 0u);
  ASSERT_TRUE(Eventually([&] { return rec.Count(MM("k_WOM_DONE")) == headers.size(); }));
  const Clock::duration took = Clock::now() - start;

  std::vector<Message> seen = rec.Seen();
  ASSERT_EQ(seen.size(), 1 + headers.size());  // WOM_OPEN, then every WOM_DONE
  for (size_t i = 0; i < headers.size(); ++i) {
    const Message& m = seen[1 + i];
    SCOPED_TRACE(i);
    EXPECT_EQ(m.msg, MM("k_WOM_DONE"));
    EXPECT_EQ(m.hwo, hwo);
    EXPECT_EQ(m.instance, instance);
    EXPECT_EQ(m.param, headers[i]);
    EXPECT_EQ(m.param2, 0u);
    // Marked done, and out of the queue, before the guest hears of it.
    EXPECT_EQ(m.flags, MM("k_WHDR_PREPARED") | MM("k_WHDR_DONE"));
    EXPECT_NE(m.thread, CurrentThread());
    EXPECT_EQ(m.thread, seen[1].thread);
  }
  // The playback thread has a guest stack of at least 1 MiB.
  EXPECT_GE(seen[1].thread->stack_high - seen[1].thread->stack_low, 0x100000u);
  // Completion follows the host's playback: 350 ms of samples cannot all be
  // reported done before the device consumed all but its last few buffers.
  EXPECT_GE(took, 350ms - 3 * 24ms);
  EXPECT_EQ(Close(hwo), 0u);
  seen = rec.Seen();
  EXPECT_EQ(seen.back().msg, MM("k_WOM_CLOSE"));
  EXPECT_EQ(seen.back().thread, CurrentThread());
}

TEST_F(WinmmWave, ResetFromAnotherThreadReturnsEveryQueuedBlockFirst) {
  Recorder rec;
  Record(rec);
  const uint32_t hwo = Open(Pcm(1, 22050, 8), rec.proc, 0, MM("k_CALLBACK_FUNCTION"));
  std::vector<uint32_t> headers;
  for (int i = 0; i < 5; ++i) {
    headers.push_back(Block(std::vector<uint8_t>(22050, uint8_t(100 + i))));  // a second each
    ASSERT_EQ(Write(hwo, headers.back()), 0u);
  }
  EXPECT_EQ(Close(hwo), MM("k_WAVERR_STILLPLAYING"));
  OnGuestThreads(1, [&](int) { EXPECT_EQ(Reset(hwo), 0u); });
  // Every block came back, in order, before the reset returned.
  const std::vector<Message> seen = rec.Seen();
  ASSERT_EQ(seen.size(), 1 + headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(seen[1 + i].msg, MM("k_WOM_DONE"));
    EXPECT_EQ(seen[1 + i].param, headers[i]);
  }
  EXPECT_EQ(Close(hwo), 0u);
  // The device keeps working after a reset.
  const uint32_t hwo2 = Open(Pcm(1, 22050, 8), 0, 0, 0);
  const uint32_t h = Block(std::vector<uint8_t>(441, 90));
  ASSERT_EQ(Write(hwo2, h), 0u);
  ASSERT_EQ(Reset(hwo2), 0u);
  EXPECT_TRUE(Flags(h) & MM("k_WHDR_DONE"));
  ASSERT_EQ(Write(hwo2, h), 0u);
  ASSERT_TRUE(Eventually([&] { return Flags(h) & MM("k_WHDR_DONE"); }));
  EXPECT_EQ(Close(hwo2), 0u);
}

TEST_F(WinmmWave, ResetFromTheDoneCallbackDoesNotWaitForItself) {
  // Declared before the recorder, which waits for the callbacks that use them.
  std::atomic<int> resets{0};
  std::atomic<uint32_t> reset_result{99};
  Recorder rec;
  Record(rec);
  rec.also = [&](const Message& m) {
    if (m.msg == MM("k_WOM_DONE") && resets++ == 0) reset_result = Reset(m.hwo);
  };
  const uint32_t hwo = Open(Pcm(2, 44100, 16), rec.proc, 0, MM("k_CALLBACK_FUNCTION"));
  std::vector<uint32_t> headers;
  for (int i = 0; i < 4; ++i) {
    headers.push_back(Block(Tone16(i == 0 ? 441 : 44100, 2, i)));  // 10 ms, then seconds
    ASSERT_EQ(Write(hwo, headers.back()), 0u);
  }
  ASSERT_TRUE(Eventually([&] { return rec.Count(MM("k_WOM_DONE")) == headers.size(); }));
  EXPECT_EQ(reset_result.load(), 0u);
  const std::vector<Message> seen = rec.Seen();
  for (size_t i = 0; i < headers.size(); ++i) EXPECT_EQ(seen[1 + i].param, headers[i]);
  EXPECT_EQ(Close(hwo), 0u);
}

TEST_F(WinmmWave, AResetWaitingWhileTheDeviceIsClosedReturns) {
  // The last block's WOM_DONE holds the playback thread while another
  // thread closes the device under a waiting reset.
  std::atomic<bool> in_callback{false}, release{false};
  Recorder rec;
  Record(rec);
  // Even after a failed check, the callback is let go before the recorder
  // waits for it.
  struct LetGo {
    std::atomic<bool>& release;
    ~LetGo() { release = true; }
  } let_go{release};
  rec.also = [&](const Message& m) {
    if (m.msg != MM("k_WOM_DONE")) return;
    in_callback = true;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  const uint32_t hwo = Open(Pcm(1, 22050, 8), rec.proc, 0, MM("k_CALLBACK_FUNCTION"));
  ASSERT_EQ(Write(hwo, Block(std::vector<uint8_t>(220500, 60))), 0u);  // 10 s: returned by the reset
  auto reset_done = std::make_shared<std::atomic<bool>>(false);
  Thread* resetter = CreateGuestThread(0);
  std::thread([resetter, hwo, reset_done] {
    t_current = resetter;
    Winmm("waveOutReset", {hwo});
    *reset_done = true;
  }).detach();
  ASSERT_TRUE(Eventually([&] { return in_callback.load(); }));
  EXPECT_EQ(Close(hwo), 0u);  // the queue is empty: the block is being returned
  release = true;
  EXPECT_TRUE(Eventually([&] { return reset_done->load(); }, 60s)) << "waveOutReset never returned";
  EXPECT_TRUE(rec.Quiet());
}

TEST_F(WinmmWave, EventCallbacksSetTheEventForOpenDoneAndClose) {
  const uint32_t ev = K32("CreateEventA", {0, 0, 0, 0});
  const uint32_t hwo = Open(Pcm(2, 44100, 16), ev, 0, MM("k_CALLBACK_EVENT"));
  EXPECT_EQ(K32("WaitForSingleObject", {ev, 0}), 0u);  // WOM_OPEN
  EXPECT_EQ(K32("WaitForSingleObject", {ev, 0}), 258u);
  const uint32_t h = Block(Tone16(441, 2, 5));
  ASSERT_EQ(Write(hwo, h), 0u);
  EXPECT_EQ(K32("WaitForSingleObject", {ev, 20000}), 0u);  // WOM_DONE
  EXPECT_TRUE(Flags(h) & MM("k_WHDR_DONE"));
  EXPECT_EQ(Close(hwo), 0u);
  EXPECT_EQ(K32("WaitForSingleObject", {ev, 0}), 0u);  // WOM_CLOSE
}

TEST_F(WinmmWave, TheAudioDumpHoldsEveryBlockAsSoonAsItIsWritten) {
  const std::string path = TmpDir() + "/dump.raw";
  std::remove(path.c_str());
  setenv("DEMO_AUDIO_DUMP", path.c_str(), 1);
  const auto file = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  std::vector<uint8_t> expected;
  for (int round = 0; round < 2; ++round) {  // a second device appends
    const uint32_t hwo = Open(Pcm(2, 44100, 16), 0, 0, 0);
    std::vector<uint32_t> headers;
    for (int i = 0; i < 3; ++i) {
      const std::vector<uint8_t> tone = Tone16(size_t(100 + 50 * i), 2, 10 * round + i);
      headers.push_back(Block(tone));
      ASSERT_EQ(Write(hwo, headers.back()), 0u);
      expected.insert(expected.end(), tone.begin(), tone.end());
      // Already in the file: nothing waits in a buffer for a later flush
      // that an immediate process exit would never run.
      EXPECT_EQ(file(), expected) << "round " << round << " block " << i;
    }
    EXPECT_EQ(Reset(hwo), 0u);
    EXPECT_EQ(Close(hwo), 0u);
  }
  EXPECT_EQ(file(), expected);
}

using WinmmWaveDeath = WinmmWave;

TEST_F(WinmmWaveDeath, UnsupportedRequestsEndTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const uint32_t good = Pcm(2, 44100, 16);
  EXPECT_DEATH(Winmm("waveOutOpen", {Alloc(4), 0, good, 0, 0, MM("k_CALLBACK_WINDOW")}),
               "waveOutOpen: callback type 00010000 \\(window/thread\\) is not implemented");
  EXPECT_DEATH(Winmm("waveOutOpen", {Alloc(4), 0, good, 0, 0, MM("k_CALLBACK_THREAD")}),
               "waveOutOpen: callback type 00020000 \\(window/thread\\) is not implemented");
  EXPECT_DEATH(Winmm("waveOutOpen", {Alloc(4), 0, good, 0, 0, 0x8}), "waveOutOpen: flags 00000008 are not implemented");
  EXPECT_DEATH(
      {
        const uint32_t hwo = Open(good, 0, 0, 0);
        const uint32_t h = Block(Tone16(441, 2, 1));
        Winmm("waveOutPrepareHeader", {hwo, h, MM("size_WAVEHDR")});
        Wr32(h + Off("WAVEHDR", "dwFlags"), Flags(h) | MM("k_WHDR_BEGINLOOP"));
        Winmm("waveOutWrite", {hwo, h, MM("size_WAVEHDR")});
      },
      "waveOutWrite: looping blocks \\(WHDR_BEGINLOOP/ENDLOOP\\) are not implemented");
}

// Set up before the device opens (constructed first, destroyed after the
// exit handlers registered later): the window in which a playback thread
// that outlived the exit would still call back.
struct ExitSentinel {
  std::atomic<bool> destroyed{false};
  ~ExitSentinel() {
    destroyed = true;
    std::this_thread::sleep_for(300ms);
  }
};
ExitSentinel& Sentinel() {
  static ExitSentinel s;
  return s;
}

TEST_F(WinmmWave, NoCallbackRunsOnceTheHostProcessExits) {
  // A device left open with blocks queued when the host process exits
  // (exit(), as a test's process does): its callbacks use what the exit
  // handlers destroy, so none may run once they have begun.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Sentinel();
        const uint32_t proc = GuestFunction(5, [](Ctx&) {
          if (Sentinel().destroyed) {
            static const char m[] = "a wave callback after the exit handlers began\n";
            (void)!write(2, m, sizeof m - 1);
            _exit(9);
          }
          return 0u;
        });
        const uint32_t hwo = Open(Pcm(1, 8000, 8), proc, 0, MM("k_CALLBACK_FUNCTION"));
        // 20 ms blocks: one completes every 20 ms for a second.
        for (int i = 0; i < 50; ++i) Write(hwo, Block(std::vector<uint8_t>(160, 0x80)));
        std::this_thread::sleep_for(30ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talvo
