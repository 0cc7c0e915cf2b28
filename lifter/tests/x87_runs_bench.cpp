// Speed of lifted x87 code against this CPU running the same bytes: a
// 32-term dot product of doubles, lifted with runs off, with 80-bit runs and
// with the native-double path.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "lifter/tests/x87_cases.h"
#include "lifter/tests/x87_exec.h"
#include "x87/run.h"
#include "x87/x87.h"

namespace {

// Guest address of the data. Lifted gets a base moved down by this amount, so guest address 0x1000
// + n lands on bytes[n].
constexpr uint32_t kGuestData = 0x1000;

// Fills the first 128 bytes with 16 doubles from 1.0 to 6.625; steps of 0.375 are exact in binary,
// so the inputs carry no rounding.
struct Data {
  alignas(16) uint8_t bytes[256];
  Data() {
    for (int i = 0; i < 16; ++i) {
      const double d = 1.0 + i * 0.375;
      std::memcpy(bytes + 8 * i, &d, 8);
    }
  }
};

void Native(benchmark::State& state) {
  std::vector<uint8_t> code;
  std::istringstream in(kX87BenchBytes[0].hex);
  std::string h;
  while (in >> h) code.push_back(uint8_t(std::stoi(h, nullptr, 16)));
  // A near return, so that the call in the timed loop comes back.
  code.push_back(0xC3);
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::memcpy(page, code.data(), code.size());
  Data data;
  uint16_t cw = 0x027F;
  // fninit must come first: it empties the register stack but also resets the control word, which
  // fldcw then sets to 53-bit precision, round to nearest, exceptions masked.
  asm volatile("fninit\n\tfldcw %0" : : "m"(cw));
  for (auto _ : state) {
    uint8_t* base = data.bytes;
    asm volatile(
        "sub $256, %%rsp\n\t"
        "mov %[base], %%rbx\n\t"
        "call *%[code]\n\t"
        "add $256, %%rsp\n\t"
        :
        : [base] "r"(base), [code] "r"(page)
        : "rbx", "rax", "memory", "cc");
    benchmark::DoNotOptimize(data.bytes[124]);
  }
  munmap(page, 4096);
}

// One context serves all iterations, so the sequence must pop whatever it pushes or the x87 stack
// would fill up.
void Lifted(benchmark::State& state, bool runs, bool doubles) {
  talvo::x87::run::g_enabled = runs;
  talvo::x87::run::g_doubles = doubles;
  Data data;
  talvo::Ctx c{};
  talvo::x87::Init(c.fpu);
  talvo::x87::SetControlWord(c.fpu, 0x027F);
  c.ebx = kGuestData;
  for (auto _ : state) {
    kX87Lifted[0].fn(c, data.bytes - kGuestData);
    benchmark::DoNotOptimize(data.bytes[124]);
  }
  // The switches are globals that outlive this benchmark, so both go back on.
  talvo::x87::run::g_enabled = talvo::x87::run::g_doubles = true;
}

BENCHMARK(Native);
BENCHMARK_CAPTURE(Lifted, runs_off, false, false);
BENCHMARK_CAPTURE(Lifted, runs_80bit, true, false);
BENCHMARK_CAPTURE(Lifted, runs_double, true, true);

}  // namespace

BENCHMARK_MAIN();
