// Guest file reads through the emulated kernel32 beside the same reads by
// host code with pread, and the cost of opening a file whose guest spelling
// differs in case from the host's in a folder of 10,000 files (and one the
// folder lacks).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

using Rig = test::Win32Rig;

constexpr uint32_t kFileSize = 64u << 20;
constexpr uint32_t kRead = 0x80000000u;

struct Fixture {
  std::string host;     // the overlay file
  uint32_t handle = 0;  // the guest's handle of it
  uint32_t buffer = 0;  // 64 KiB of guest memory
  uint32_t done = 0;
  std::string folder_name;  // a guest path, upper-cased, into the 10,000-file folder
  std::string exact_name;
};

Fixture& F() {
  static Fixture f = [] {
    Fixture f;
    Rig::Init();
    f.host = DataDir() + "/install/bench/seq.bin";
    MakeDirs(DataDir() + "/install/bench");
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 31);
    const int fd = open(f.host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (uint32_t i = 0; i < kFileSize / block.size(); ++i)
      if (write(fd, block.data(), block.size()) != ssize_t(block.size())) std::abort();
    close(fd);
    f.handle = Rig::K32("CreateFileA", {Rig::Str("C:\\Game\\bench\\seq.bin"), kRead, 1, 0, 3, 0x80, 0});
    f.buffer = Rig::Alloc(65536);
    f.done = Rig::Alloc(4);
    const std::string dir = g_proc->host_game_dir + "/Many";
    MakeDirs(dir);
    for (int i = 0; i < 10000; ++i) close(open((dir + "/File" + std::to_string(i) + ".Dat").c_str(), O_CREAT | O_WRONLY, 0644));
    f.folder_name = "C:\\GAME\\MANY\\FILE5000.DAT";
    f.exact_name = "C:\\Game\\Many\\File5000.Dat";
    return f;
  }();
  return f;
}

void BM_ReadFileSequential64K(benchmark::State& s) {
  Fixture& f = F();
  uint64_t pos = 0;
  for (auto _ : s) {
    if (pos + 65536 > kFileSize) {
      Rig::K32("SetFilePointer", {f.handle, 0, 0, 0});
      pos = 0;
    }
    Rig::K32("ReadFile", {f.handle, f.buffer, 65536, f.done, 0});
    pos += 65536;
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 65536);
}
BENCHMARK(BM_ReadFileSequential64K);

void BM_PreadSequential64K(benchmark::State& s) {
  Fixture& f = F();
  const int fd = open(f.host.c_str(), O_RDONLY);
  std::vector<char> buf(65536);
  uint64_t pos = 0;
  for (auto _ : s) {
    if (pos + 65536 > kFileSize) pos = 0;
    benchmark::DoNotOptimize(pread(fd, buf.data(), 65536, off_t(pos)));
    pos += 65536;
  }
  close(fd);
  s.SetBytesProcessed(int64_t(s.iterations()) * 65536);
}
BENCHMARK(BM_PreadSequential64K);

// The guest's way: a seek, then a read.
void BM_ReadFileRandom4K(benchmark::State& s) {
  Fixture& f = F();
  std::mt19937 rng(1);
  for (auto _ : s) {
    const uint32_t at = (rng() % (kFileSize / 4096)) * 4096;
    Rig::K32("SetFilePointer", {f.handle, at, 0, 0});
    Rig::K32("ReadFile", {f.handle, f.buffer, 4096, f.done, 0});
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 4096);
}
BENCHMARK(BM_ReadFileRandom4K);

void BM_PreadRandom4K(benchmark::State& s) {
  Fixture& f = F();
  const int fd = open(f.host.c_str(), O_RDONLY);
  std::vector<char> buf(4096);
  std::mt19937 rng(1);
  for (auto _ : s) {
    const uint32_t at = (rng() % (kFileSize / 4096)) * 4096;
    benchmark::DoNotOptimize(pread(fd, buf.data(), 4096, off_t(at)));
  }
  close(fd);
  s.SetBytesProcessed(int64_t(s.iterations()) * 4096);
}
BENCHMARK(BM_PreadRandom4K);

void OpenClose(benchmark::State& s, const std::string& name) {
  const uint32_t guest = Rig::Str(name);
  for (auto _ : s) {
    const uint32_t h = Rig::K32("CreateFileA", {guest, kRead, 1, 0, 3, 0x80, 0});
    if (h == 0xFFFFFFFFu) s.SkipWithError("open failed");
    Rig::K32("CloseHandle", {h});
  }
}
void BM_OpenCaseFoldedIn10000(benchmark::State& s) { OpenClose(s, F().folder_name); }
BENCHMARK(BM_OpenCaseFoldedIn10000);
void BM_OpenExactIn10000(benchmark::State& s) { OpenClose(s, F().exact_name); }
BENCHMARK(BM_OpenExactIn10000);
// A name the folder lacks, as a game probing for an optional file: the
// folder is read again before "not found" is answered.
void BM_OpenMissingIn10000(benchmark::State& s) {
  const uint32_t guest = Rig::Str("C:\\GAME\\MANY\\NOFILE.DAT");
  F();
  for (auto _ : s)
    if (Rig::K32("CreateFileA", {guest, kRead, 1, 0, 3, 0x80, 0}) != 0xFFFFFFFFu) s.SkipWithError("opened");
}
BENCHMARK(BM_OpenMissingIn10000);

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
