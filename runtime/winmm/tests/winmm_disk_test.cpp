// What wave output hands the host device, read from SDL's disk audio
// driver's output file: the written blocks' samples, in order, with nothing
// lost or repeated. SDL opens this driver's device as at least 44100 Hz,
// stereo, signed 16-bit; a format of that shape passes unchanged and is
// compared byte for byte, others are converted by Python. The device plays
// silence whenever no block is queued, so frames of pure silence are
// dropped from the file before comparing (the tones have none).
#include <SDL3/SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "runtime/winmm/tests/winmm_rig.h"

namespace talvo {
namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// SDL keeps a copy of the environment made when it first looked: a suite
// after the first in this process sets its device there too.
void SetSdlEnv(const char* name, const std::string& value) {
  setenv(name, value.c_str(), 1);
  SDL_SetEnvironmentVariable(SDL_GetEnvironment(), name, value.c_str(), true);
}

class WinmmDisk : public test::WinmmRig {
 protected:
  static std::string DiskFile() { return TmpDir() + "/device.raw"; }

  static void SetUpTestSuite() {
    Init();
    SetSdlEnv("SDL_AUDIO_DRIVER", "disk");
    SetSdlEnv("SDL_AUDIO_DISK_OUTPUT_FILE", DiskFile());
    unsetenv("DEMO_BACKGROUND");
  }

  // Plays the blocks double-buffered (two headers in flight, each written
  // again once WOM_DONE returned it), then a block of silence that carries
  // the last samples out of the stream, and closes the device. Returns the
  // disk driver's file.
  static std::vector<uint8_t> Play(uint32_t format, const std::vector<std::vector<uint8_t>>& blocks,
                                   const std::vector<uint8_t>& silence) {
    Recorder rec;
    Record(rec);
    const uint32_t hwo = Open(format, rec.proc, 0, MM("k_CALLBACK_FUNCTION"));
    const uint32_t headers[2] = {Header(0, 0), Header(0, 0)};
    std::vector<std::vector<uint8_t>> queue = blocks;
    queue.push_back(silence);
    for (size_t i = 0; i < queue.size(); ++i) {
      const uint32_t h = headers[i % 2];
      if (i >= 2) {
        EXPECT_TRUE(Eventually([&] { return rec.Count(MM("k_WOM_DONE")) >= i - 1; }));
        EXPECT_EQ(Winmm("waveOutUnprepareHeader", {hwo, h, MM("size_WAVEHDR")}), 0u);
      }
      const uint32_t data = Alloc(uint32_t(queue[i].size()));
      std::memcpy(GPtr(data), queue[i].data(), queue[i].size());
      Wr32(h + Off("WAVEHDR", "lpData"), data);
      Wr32(h + Off("WAVEHDR", "dwBufferLength"), uint32_t(queue[i].size()));
      EXPECT_EQ(Write(hwo, h), 0u);
    }
    EXPECT_TRUE(Eventually([&] { return rec.Count(MM("k_WOM_DONE")) == queue.size(); }));
    EXPECT_EQ(Winmm("waveOutClose", {hwo}), 0u);
    // Headers came back in write order, alternating.
    const std::vector<Message> seen = rec.Seen();
    for (size_t i = 0; i < queue.size() && 1 + i < seen.size(); ++i) EXPECT_EQ(seen[1 + i].param, headers[i % 2]);
    return ReadFile(DiskFile());
  }
};

// Frames of a tone: 16-bit stereo, no sample 0 (silence).
std::vector<uint8_t> Tone16Stereo(size_t frames, int seed) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < 2 * frames; ++i) {
    const int16_t v = int16_t((i % 2 ? -1 : 1) * (500 + (int(i) * 131 + seed * 7919) % 30000));
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t(uint16_t(v) >> 8));
  }
  return out;
}

TEST_F(WinmmDisk, StereoSixteenBitAt44100HzReachesTheDeviceByteForByte) {
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t> all;
  for (int i = 0; i < 10; ++i) {  // 40 ms blocks, one of an odd frame count
    blocks.push_back(Tone16Stereo(i == 4 ? 1001 : 1764, i));
    all.insert(all.end(), blocks.back().begin(), blocks.back().end());
  }
  const std::vector<uint8_t> device = Play(Pcm(2, 44100, 16), blocks, std::vector<uint8_t>(4 * 4410, 0));
  std::vector<uint8_t> heard;
  for (size_t i = 0; i + 4 <= device.size(); i += 4)
    if (device[i] | device[i + 1] | device[i + 2] | device[i + 3]) heard.insert(heard.end(), &device[i], &device[i + 4]);
  ASSERT_GT(device.size(), all.size());
  EXPECT_EQ(heard.size(), all.size());
  EXPECT_TRUE(heard == all) << "the device file differs from the written blocks";
}

TEST_F(WinmmDisk, MonoEightBitAt48000HzReachesTheDeviceConverted) {
  // Unsigned 8-bit samples in [150, 250], never the silence value 128.
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t> all;
  for (int i = 0; i < 8; ++i) {
    std::vector<uint8_t> b;
    for (int k = 0; k < 2400; ++k) b.push_back(uint8_t(150 + (k * 37 + i * 11) % 101));
    blocks.push_back(b);
    all.insert(all.end(), b.begin(), b.end());
  }
  const std::vector<uint8_t> device = Play(Pcm(1, 48000, 8), blocks, std::vector<uint8_t>(4800, 128));
  const std::string written = TmpDir() + "/written.u8";
  std::ofstream(written, std::ios::binary).write(reinterpret_cast<const char*>(all.data()), std::streamsize(all.size()));
  // The device's format is signed 16-bit stereo at 48000 Hz: each sample
  // becomes (s - 128) * 256 on both channels.
  const std::string verdict = test::PythonOutput(
      "import struct, sys\n"
      "w = open('" + written + "', 'rb').read()\n"
      "d = open('" + DiskFile() + "', 'rb').read()\n"
      "frames = [d[i:i + 4] for i in range(0, len(d) - 3, 4)]\n"
      "heard = b''.join(f for f in frames if f != bytes(4))\n"
      "want = b''.join(struct.pack('<hh', (s - 128) * 256, (s - 128) * 256) for s in w)\n"
      "print('same' if heard == want else 'differ: heard %d bytes, want %d' % (len(heard), len(want)))\n");
  EXPECT_EQ(verdict, "same\n");
}

// The disk driver writing into a FIFO whose reader the test stops (SIGSTOP:
// the device's writes block, as a stalled output or a hung USB device
// does), lets go on (SIGCONT) and ends. Every call that could wait for such
// a device runs on a guest thread of its own with a bound, so a hang is a
// failure that names the call.
class WinmmStalled : public test::WinmmRig {
 protected:
  static std::string Fifo() { return TmpDir() + "/device.fifo"; }
  static std::string Heard() { return TmpDir() + "/heard.raw"; }

  static void SetUpTestSuite() {
    Init();
    SetSdlEnv("SDL_AUDIO_DRIVER", "disk");
    SetSdlEnv("SDL_AUDIO_DISK_OUTPUT_FILE", Fifo());
    unsetenv("DEMO_BACKGROUND");
    // As the launcher does: a device whose reader is gone gets an error.
    signal(SIGPIPE, SIG_IGN);
  }
  void SetUp() override {
    unlink(Fifo().c_str());
    ASSERT_EQ(mkfifo(Fifo().c_str(), 0600), 0);
    const std::string fifo = Fifo(), heard = Heard();
    reader_ = fork();
    ASSERT_GE(reader_, 0);
    if (reader_ == 0) {  // only calls safe after fork
      const int in = open(fifo.c_str(), O_RDONLY), out = open(heard.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      char buf[4096];
      for (ssize_t n; in >= 0 && (n = read(in, buf, sizeof buf)) > 0;)
        if (write(out, buf, size_t(n)) != n) break;
      _exit(0);
    }
  }
  void TearDown() override {
    if (reader_ > 0) {
      kill(reader_, SIGKILL);
      waitpid(reader_, nullptr, 0);
    }
  }

  // Runs the emulated call fn on a guest thread of its own; its result, or
  // a failure naming `what` when it has not returned within `limit` (the
  // call is then left behind).
  template <typename Fn>
  static uint32_t Within(const std::string& what, Fn fn,
                         std::chrono::milliseconds limit = std::chrono::seconds(4)) {
    struct Result {
      std::atomic<bool> done{false};
      std::atomic<uint32_t> value{0};
    };
    auto r = std::make_shared<Result>();
    Thread* t = CreateGuestThread(0);
    std::thread([t, r, fn] {
      t_current = t;
      r->value = fn();
      r->done = true;
    }).detach();
    if (!Eventually([&] { return r->done.load(); }, limit)) {
      ADD_FAILURE() << what << " did not return within " << limit.count() << " ms";
      return 0xDEAD;
    }
    return r->value;
  }
  // A call made once the device is known to be stuck: it must come back
  // in a time the game does not feel as a hang.
  template <typename Fn>
  static uint32_t Promptly(const std::string& what, Fn fn) {
    return Within(what, fn, std::chrono::milliseconds(500));
  }

  // Plays `count` blocks of `frames` stereo frames of (v, -v) through the
  // headers in turn, each written again once it came back, and waits for
  // all. waveOutWrite's documentation: the device sets WHDR_DONE in
  // dwFlags once it has finished with the block; WOM_DONE's: it is sent
  // when the driver is finished with a block sent by waveOutWrite. A game
  // waits for one of them, so a block that never comes back holds the game
  // for ever. False, with a failure naming the block, when one did not
  // come back within 3 s.
  static bool PlayBlocks(const std::string& what, uint32_t hwo, const std::vector<uint32_t>& headers, int count,
                         int16_t v, size_t frames = 2205) {
    std::vector<uint8_t> block;
    for (size_t i = 0; i < frames; ++i)
      for (int16_t s : {v, int16_t(-v)}) {
        block.push_back(uint8_t(s & 0xFF));
        block.push_back(uint8_t(uint16_t(s) >> 8));
      }
    for (int i = 0; i < count + int(headers.size()); ++i) {
      const uint32_t h = headers[size_t(i) % headers.size()];
      if (i >= int(headers.size()) &&
          !Eventually([&] { return (Flags(h) & MM("k_WHDR_DONE")) != 0; }, std::chrono::seconds(3))) {
        ADD_FAILURE() << what << ": block " << i - int(headers.size()) << " of " << count
                      << " did not come back (WHDR_DONE) within 3 s";
        return false;
      }
      if (i >= count) continue;
      uint32_t data = Rd32(h + Off("WAVEHDR", "lpData"));
      if (data == 0) {
        data = Alloc(uint32_t(block.size()));
        Wr32(h + Off("WAVEHDR", "lpData"), data);
      }
      std::memcpy(GPtr(data), block.data(), block.size());
      Wr32(h + Off("WAVEHDR", "dwBufferLength"), uint32_t(block.size()));
      EXPECT_EQ(Write(hwo, h), 0u);
    }
    return true;
  }

  // How many frames (v, -v) the reader has got, give or take the rounding
  // of SDL's mix when two streams share the device.
  static size_t HeardFrames(int16_t v) {
    const std::vector<uint8_t> d = ReadFile(Heard());
    size_t n = 0;
    for (size_t i = 0; i + 4 <= d.size(); i += 4) {
      int16_t l, r;
      std::memcpy(&l, &d[i], 2);
      std::memcpy(&r, &d[i + 2], 2);
      n += std::abs(l - v) <= 2 && std::abs(r + v) <= 2;
    }
    return n;
  }

  pid_t reader_ = -1;
};

TEST_F(WinmmStalled, AStalledDeviceNeverHoldsTheGameAndPlaysAgainWhenItComesBack) {
  using Clock = std::chrono::steady_clock;
  const uint32_t stereo = Pcm(2, 44100, 16);
  const uint32_t out = Alloc(4);
  const auto call = [out, stereo] { return Winmm("waveOutOpen", {out, 0, stereo, 0, 0, 0}); };
  ASSERT_EQ(Within("waveOutOpen", call), 0u);
  const uint32_t hwo = Rd32(out);
  std::vector<uint32_t> headers;
  for (int i = 0; i < 4; ++i) headers.push_back(Header(0, 0));
  ASSERT_TRUE(PlayBlocks("playing", hwo, headers, 8, 1000));
  ASSERT_TRUE(Eventually([&] { return HeardFrames(1000) > 0; })) << "the reader never got the sound";

  // Stopped: blocks keep coming back, at the stream's own rate (2 s of
  // sound takes about 2 s), not all at once.
  ASSERT_EQ(kill(reader_, SIGSTOP), 0);
  const auto start = Clock::now();
  ASSERT_TRUE(PlayBlocks("reader stopped", hwo, headers, 40, 3000));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(took, 1600) << "2 s of blocks came back in " << took << " ms";

  // Still stopped. waveOutReset's documentation: it stops playback, marks
  // every pending buffer done (WHDR_DONE) and returns it.
  ASSERT_TRUE(PlayBlocks("reader stopped", hwo, headers, 2, 3000));
  std::vector<uint32_t> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(Block(std::vector<uint8_t>(44100 * 4, 7)));  // a second each
    ASSERT_EQ(Write(hwo, pending.back()), 0u);
  }
  ASSERT_EQ(Promptly("waveOutReset of the stalled device", [hwo] { return Winmm("waveOutReset", {hwo}); }), 0u);
  for (uint32_t h : pending) EXPECT_TRUE(Flags(h) & MM("k_WHDR_DONE")) << "a block the reset did not return";

  // Another device opens and plays while the first is stalled (both are
  // bound to the same host device); a third opens and closes. The stall is
  // known by now: each call comes back at once.
  ASSERT_EQ(Promptly("waveOutOpen while the device is stalled", call), 0u);
  const uint32_t second = Rd32(out);
  std::vector<uint32_t> second_headers = {Header(0, 0), Header(0, 0)};
  EXPECT_TRUE(PlayBlocks("second device, reader stopped", second, second_headers, 6, 4000));
  ASSERT_EQ(Promptly("waveOutOpen of a third device while the device is stalled", call), 0u);
  const uint32_t third = Rd32(out);
  EXPECT_EQ(Promptly("waveOutClose of a device opened while stalled",
                   [third] { return Winmm("waveOutClose", {third}); }),
            0u);

  // Let go: the stalled device plays again, and so does the one opened
  // meanwhile, once the first is done.
  ASSERT_EQ(kill(reader_, SIGCONT), 0);
  ASSERT_TRUE(PlayBlocks("reader let go", hwo, headers, 20, 5000));
  EXPECT_TRUE(Eventually([&] { return HeardFrames(5000) >= 10 * 2205; }, std::chrono::seconds(5)))
      << "after the reader went on, it got " << HeardFrames(5000) << " frames of the new sound, want 22050";
  ASSERT_TRUE(PlayBlocks("second device, reader let go", second, second_headers, 20, 7000));
  EXPECT_TRUE(Eventually([&] { return HeardFrames(7000) >= 10 * 2205; }, std::chrono::seconds(5)))
      << "the device opened during the stall got " << HeardFrames(7000) << " frames to the reader, want 22050";
  EXPECT_EQ(Within("waveOutClose", [second] { return Winmm("waveOutClose", {second}); }), 0u);

  // waveOutClose's documentation: it fails with WAVERR_STILLPLAYING while
  // buffers are queued; with none, it closes. Stopped again, then closed.
  ASSERT_EQ(kill(reader_, SIGSTOP), 0);
  EXPECT_TRUE(PlayBlocks("reader stopped again", hwo, headers, 20, 6000));
  EXPECT_EQ(Promptly("waveOutClose of the stalled device", [hwo] { return Winmm("waveOutClose", {hwo}); }), 0u);
  kill(reader_, SIGCONT);
}

// The device goes away (its FIFO's reader ends: SDL's write fails and SDL
// takes the device as removed), while it plays and while it is stalled.
// The game's blocks keep coming back, its device closes, and a device opened
// afterwards plays (silently) too.
TEST_F(WinmmStalled, ADeviceThatGoesAwayNeverHoldsTheGame) {
  struct Case {
    const char* what;
    bool stall_first;
  };
  const Case cases[] = {{"reader ends while playing", false}, {"reader stopped, then ends", true}};
  const uint32_t stereo = Pcm(2, 44100, 16);
  const uint32_t out = Alloc(4);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (&k != cases) SetUp();  // a new FIFO and reader
    ASSERT_EQ(Within("waveOutOpen", [out, stereo] { return Winmm("waveOutOpen", {out, 0, stereo, 0, 0, 0}); }), 0u);
    const uint32_t hwo = Rd32(out);
    const std::vector<uint32_t> headers = {Header(0, 0), Header(0, 0), Header(0, 0)};
    ASSERT_TRUE(PlayBlocks("playing", hwo, headers, 6, 1000));
    if (k.stall_first) {
      ASSERT_EQ(kill(reader_, SIGSTOP), 0);
      ASSERT_TRUE(PlayBlocks("reader stopped", hwo, headers, 30, 2000));
    }
    ASSERT_EQ(kill(reader_, SIGKILL), 0);
    waitpid(reader_, nullptr, 0);
    reader_ = -1;
    ASSERT_TRUE(PlayBlocks("reader gone", hwo, headers, 30, 3000));
    EXPECT_EQ(Within("waveOutClose", [hwo] { return Winmm("waveOutClose", {hwo}); }), 0u);
    // A device opened after the host's went away.
    ASSERT_EQ(Within("waveOutOpen after the device went away",
                     [out, stereo] { return Winmm("waveOutOpen", {out, 0, stereo, 0, 0, 0}); }),
              0u);
    const uint32_t again = Rd32(out);
    EXPECT_TRUE(PlayBlocks("opened after the device went away", again, headers, 10, 4000));
    EXPECT_EQ(Within("waveOutClose", [again] { return Winmm("waveOutClose", {again}); }), 0u);
  }
}

}  // namespace
}  // namespace talvo
