// What wave output hands the host device, read from SDL's disk audio
// driver's output file: the written blocks' samples, in order, with nothing
// lost or repeated. SDL opens this driver's device as at least 44100 Hz,
// stereo, signed 16-bit; a format of that shape passes unchanged and is
// compared byte for byte, others are converted by Python. The device plays
// silence whenever no block is queued, so frames of pure silence are
// dropped from the file before comparing (the tones have none).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "runtime/winmm/tests/winmm_rig.h"

namespace talvo {
namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class WinmmDisk : public test::WinmmRig {
 protected:
  static std::string DiskFile() { return TmpDir() + "/device.raw"; }

  static void SetUpTestSuite() {
    Init();
    setenv("SDL_AUDIO_DRIVER", "disk", 1);
    setenv("SDL_AUDIO_DISK_OUTPUT_FILE", DiskFile().c_str(), 1);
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

}  // namespace
}  // namespace talvo
