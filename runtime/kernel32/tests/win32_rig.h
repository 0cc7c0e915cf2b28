// A test rig for emulated Win32 functions: one guest process per test binary
// as start-up leaves it (arena, allocator, a stand-in executable image,
// dispatch, kernel32 state, a main guest thread on the test's own thread),
// and calls made exactly as lifted code makes them: arguments and a return
// address pushed on the guest stack, then a dispatch through the import
// thunk. Host functions stand in for guest code (callbacks, thread entries)
// at guest addresses inside the stand-in executable.
//
//   class MyTest : public test::Win32Rig {};
//   TEST_F(MyTest, X) {
//     EXPECT_EQ(K32("GetACP", {}), 1252u);
//     const uint32_t cb = GuestFunction(2, [](Ctx& c) { return 1u; });  // stdcall, 2 args
//   }
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/core/dispatch.h"
#include "runtime/core/hle.h"
#include "runtime/core/process.h"
#include "runtime/core/tests/test_process.h"
#include "runtime/kernel32/kernel32.h"

namespace talvo::test {

// The stand-in executable: its image span and the code range in which
// guest-function slots live (16 bytes apart).
constexpr uint32_t kRigExeBase = 0x400000;
constexpr uint32_t kRigExeSize = 0x10000;
constexpr uint32_t kRigText = 0x401000;
constexpr uint32_t kRigTextSize = 0x2000;
constexpr uint32_t kRigSlotBase = 0x402000;  // slot i at kRigSlotBase + 16 * i
constexpr uint32_t kRigSlots = 128;
// The return address Call pushes: inside the executable, like a real call site.
constexpr uint32_t kRigReturn = 0x401FF0;

// What the rig's process looks like; set the fields before the first use.
struct RigConfig {
  std::string game_name = "demo";
  std::string guest_game_dir = "C:\\Game";
  std::string exe_file_name = "game.exe";
  std::string command_args = "-window";
};

// The standard output of a shell command (oracles: Python, iconv).
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// The output of a Python program run by Debian's python3.
inline std::string PythonOutput(const std::string& program) {
  std::string quoted = "'";
  for (char ch : program) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return CommandOutput("/usr/bin/python3 -c " + quoted + "'");
}

class Win32Rig : public ::testing::Test {
 public:
  // The rig's configuration; changes after the first Init have no effect.
  static RigConfig& Config() {
    static RigConfig config;
    return config;
  }

  // Builds the process once per test binary.
  static void Init() {
    static bool done = [] {
      char tmpl[] = "/tmp/w32rig_XXXXXX";
      TmpDir() = mkdtemp(tmpl);
      setenv("XDG_DATA_HOME", (TmpDir() + "/data").c_str(), 1);
      GuestProcess& p = Proc();
      const RigConfig& cfg = Config();
      p.config.name = cfg.game_name;
      p.config.guest_game_dir = cfg.guest_game_dir;
      p.config.exe_file_name = cfg.exe_file_name;
      p.command_args = cfg.command_args;
      p.host_game_dir = TmpDir() + "/install";
      MakeDirs(p.host_game_dir);
      MakeDirs(DataDir() + "/drive_c");
      p.exe.base = p.exe.preferred_base = kRigExeBase;
      p.exe.size = kRigExeSize;
      p.exe.entry = kRigText;
      p.exe.stack_reserve = 0x200000;
      p.exe.sections.push_back({".text", kRigText, kRigTextSize + kRigSlots * 16, 0x60000020});
      p.allocator.MarkReserved(p.exe.base, p.exe.size);
      p.memory.Commit(kPebAddress, 0x1000, Prot::ReadWrite);
      RegisterLiftedFunctions(SlotRows().data(), kRigSlots);
      InitDispatch();
      InitKernel32State();
      t_current = CreateGuestThread(0);
      return true;
    }();
    (void)done;
  }

  static void SetUpTestSuite() { Init(); }

  // A folder of the test run (the data folder and the install tree live in it).
  static std::string& TmpDir() {
    static std::string dir;
    return dir;
  }

  // The calling host thread's guest thread and its CPU state.
  static Thread& T() { return *CurrentThread(); }
  static Ctx& C() { return CurrentThread()->ctx; }

  // Calls dll!name through its import thunk as lifted code does, and checks
  // that the call removed exactly its arguments and the return address.
  static uint32_t Call(const char* dll, const char* name, std::initializer_list<uint32_t> args) {
    Ctx& c = C();
    const uint32_t esp = c.esp;
    for (auto it = args.end(); it != args.begin();) PushWord(c, *--it);
    PushWord(c, kRigReturn);
    Dispatch(c, hle::ImportThunk(dll, name), kRigReturn - 5);
    EXPECT_EQ(c.esp, esp) << dll << "!" << name << " removed " << int32_t(c.esp - esp + 4 * args.size() + 4)
                          << " bytes";
    c.esp = esp;
    return c.eax;
  }
  static uint32_t K32(const char* name, std::initializer_list<uint32_t> args) {
    return Call("kernel32.dll", name, args);
  }

  // The calling guest thread's last error.
  static uint32_t LastError() { return Rd32(T().teb + kTebLastError); }
  static void SetLastErrorValue(uint32_t v) { Wr32(T().teb + kTebLastError, v); }

  // Guest memory for a test: a zeroed block of the process heap.
  static uint32_t Alloc(uint32_t size) {
    const uint32_t a = HeapAllocProcess(size, true);
    EXPECT_NE(a, 0u);
    return a;
  }
  // A string copied into guest memory (with its NUL, or its 0 unit).
  static uint32_t Str(const std::string& s) {
    const uint32_t a = Alloc(uint32_t(s.size()) + 1);
    std::memcpy(GPtr(a), s.data(), s.size());
    return a;
  }
  static uint32_t WStr(const std::u16string& s) {
    const uint32_t a = Alloc(2 * uint32_t(s.size()) + 2);
    for (size_t i = 0; i < s.size(); ++i) Wr16(a + 2 * uint32_t(i), s[i]);
    return a;
  }

  // A guest function at a fresh guest address, standing in for lifted code:
  // fn runs with the arguments at esp + 4, its result goes to eax, and the
  // return address and stack_args words are removed (0 for cdecl).
  static uint32_t GuestFunction(int stack_args, std::function<uint32_t(Ctx&)> fn) {
    std::lock_guard lock(SlotMutex());
    const uint32_t i = NextSlot()++;
    if (i >= kRigSlots) {
      ADD_FAILURE() << "out of rig guest-function slots";
      return 0;
    }
    SlotFns()[i] = {stack_args, std::move(fn)};
    return kRigSlotBase + 16 * i;
  }
  // The stack argument i of a guest function's call.
  static uint32_t GArg(const Ctx& c, int i) { return Rd32(c.esp + 4 + 4 * uint32_t(i)); }

  // Runs body(i) for i in [0, n) on n host threads, each a fresh guest thread
  // with its own stack and environment block, and waits for them all.
  static void OnGuestThreads(int n, const std::function<void(int)>& body) {
    std::vector<Thread*> threads;
    for (int i = 0; i < n; ++i) threads.push_back(CreateGuestThread(0));
    std::vector<std::thread> hosts;
    for (int i = 0; i < n; ++i)
      hosts.emplace_back([&, i] {
        t_current = threads[i];
        body(i);
        t_current = nullptr;
      });
    for (std::thread& h : hosts) h.join();
  }

 private:
  static void PushWord(Ctx& c, uint32_t v) {
    c.esp -= 4;
    Wr32(c.esp, v);
  }

  struct SlotFn {
    int stack_args = 0;
    std::function<uint32_t(Ctx&)> fn;
  };
  static std::array<SlotFn, kRigSlots>& SlotFns() {
    static std::array<SlotFn, kRigSlots> fns;
    return fns;
  }
  static std::mutex& SlotMutex() {
    static std::mutex mu;
    return mu;
  }
  static uint32_t& NextSlot() {
    static uint32_t next = 0;
    return next;
  }
  template <uint32_t I>
  static void SlotEntry(Ctx& c) {
    SlotFn& s = SlotFns()[I];
    if (!s.fn) {
      ADD_FAILURE() << "guest function slot " << I << " called but never set";
      c.esp += 4;
      return;
    }
    c.eax = s.fn(c);
    c.esp += 4 + 4 * uint32_t(s.stack_args > 0 ? s.stack_args : 0);
  }
  template <uint32_t... I>
  static std::array<LiftedFn, kRigSlots> MakeRows(std::integer_sequence<uint32_t, I...>) {
    return {LiftedFn{kRigSlotBase + 16 * I, &SlotEntry<I>}...};
  }
  static const std::array<LiftedFn, kRigSlots>& SlotRows() {
    static const std::array<LiftedFn, kRigSlots> rows = MakeRows(std::make_integer_sequence<uint32_t, kRigSlots>());
    return rows;
  }
};

// A call of dll!name through its import thunk exactly as generated code
// makes it (arguments and return address pushed, then the dispatch of
// `call [import slot]`), without the checks of Win32Rig::Call: for benchmarks.
struct ThunkCall {
  uint32_t thunk;
  ThunkCall(const char* dll, const char* name) : thunk((Win32Rig::Init(), hle::ImportThunk(dll, name))) {}
  uint32_t operator()(Ctx& c, std::initializer_list<uint32_t> args) const {
    for (auto it = args.end(); it != args.begin();) {
      c.esp -= 4;
      Wr32(c.esp, *--it);
    }
    c.esp -= 4;
    Wr32(c.esp, kRigReturn);
    Dispatch(c, thunk, kRigReturn - 5);
    return c.eax;
  }
};

}  // namespace talvo::test
