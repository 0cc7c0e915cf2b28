// The loader of lifted DLLs and the module-handle functions, through the
// emulated-function rig: stand-in DLLs whose DllMain are host functions that
// record each call, with import and export records as the PE loader makes
// them. Numbers come from mingw-w64's headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/core/tests/mingw_table.h"
#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

uint32_t M(const std::string& name) { return test::LayoutValue(name); }

struct MainCall {
  std::string dll;
  uint32_t reason;
  uint32_t reserved;
  uint32_t chain_head;     // TEB offset 0 during the call
  uint32_t record_next;    // the record it points at
  uint32_t record_handler;
};

std::vector<MainCall>& Calls() {
  static std::vector<MainCall> calls;
  return calls;
}

// What a stand-in DllMain does besides recording its call.
enum class Body { Succeed, Fail, Raise, Fault };

[[gnu::noinline]] void WriteUnmapped() { *reinterpret_cast<volatile uint32_t*>(GPtr(0x10)) = 1; }

constexpr uint32_t kBase = 0x10000000;

class Win32Loader : public test::Win32Rig {
 protected:
  static void SetUpTestSuite() {
    Win32Rig::SetUpTestSuite();
    static bool done = [] {
      // a imports b; x and y import each other; c is a static import of the
      // executable; bad fails after its dependency dep attached; raise and
      // fault end in a guest exception.
      Add("A.dll", Body::Succeed, {"b.dll", "kernel32.dll", "B.DLL"},
          {{"Func", 1, kBase + 0x1000}, {"Other", 5, kBase + 0x1010}});
      Add("b.dll", Body::Succeed, {}, {});
      Add("x.dll", Body::Succeed, {"y.dll"}, {});
      Add("y.dll", Body::Succeed, {"X.DLL"}, {});
      Add("c.dll", Body::Succeed, {}, {});
      Add("dep.dll", Body::Succeed, {}, {});
      Add("bad.dll", Body::Fail, {"dep.dll"}, {});
      Add("raise.dll", Body::Raise, {"dep.dll"}, {});
      Add("fault.dll", Body::Fault, {"dep.dll"}, {});
      Add("noentry.dll", Body::Succeed, {}, {}, false);
      g_proc->exe.imports.push_back(PeImport{"c.dll", "F", 0, 0});
      return true;
    }();
    (void)done;
  }

  static void Add(const char* listed, Body body, std::vector<std::string> imports, std::vector<PeExport> exports,
                  bool entry = true) {
    const uint32_t index = uint32_t(g_proc->modules.size());
    Module m;
    m.name = hle::NormaliseDll(listed);
    m.base = kBase + 0x100000 * index;
    m.image.base = m.image.preferred_base = m.base;
    m.image.size = 0x10000;
    for (const std::string& dll : imports) m.image.imports.push_back(PeImport{dll, "F", 0, 0});
    m.image.exports = std::move(exports);
    const std::string name = m.name;
    if (entry)
      m.image.entry = GuestFunction(3, [name, body](Ctx& c) -> uint32_t {
        const uint32_t head = Rd32(c.fs);
        Calls().push_back({name, GArg(c, 1), GArg(c, 2), head, Rd32(head), Rd32(head + 4)});
        // Registers a DllMain may change: the loader restores them.
        c.ebx = c.esi = c.edi = c.ebp = 0xDEAD;
        if (GArg(c, 1) != 1) return 1;
        switch (body) {
          case Body::Fail: return 0;
          case Body::Raise: K32("RaiseException", {0xE0001234, 0, 0, 0}); return 1;
          case Body::Fault: WriteUnmapped(); return 1;
          default: return 1;
        }
      });
    g_proc->modules.push_back(std::move(m));
    g_proc->config.lifted_dlls.push_back({listed, kBase + 0x100000 * index});
  }

  static Module& Mod(const char* name) {
    for (Module& m : g_proc->modules)
      if (m.name == name) return m;
    ADD_FAILURE() << name;
    return g_proc->modules[0];
  }

  // The calls recorded since the last Take, as "dll:reason". The rig has
  // no files to map the stand-in DLLs from again: a released one forgets
  // that its DllMain ran (the lifted guest test covers the new mapping).
  static std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (const MainCall& m : Calls()) out.push_back(m.dll + ":" + std::to_string(m.reason));
    Calls().clear();
    for (Module& m : g_proc->modules)
      if (m.refcount == 0) m.dllmain_ran = false;
    return out;
  }

  using V = std::vector<std::string>;
};

TEST_F(Win32Loader, ReferenceCountsCallAttachOnceAndDetachOnTheLastFree) {
  const uint32_t a = K32("LoadLibraryA", {Str("a")});
  EXPECT_EQ(a, Mod("a.dll").base);
  EXPECT_EQ(Take(), (V{"b.dll:1", "a.dll:1"}));  // the dependency first
  EXPECT_EQ(K32("LoadLibraryA", {Str("C:\\Game\\A.DLL")}), a);
  EXPECT_EQ(K32("GetModuleHandleA", {Str("a.dll")}), a);
  EXPECT_EQ(K32("GetModuleHandleA", {Str("B")}), Mod("b.dll").base);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(K32("FreeLibrary", {a}), 1u);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(K32("FreeLibrary", {a}), 1u);
  EXPECT_EQ(Take(), (V{"a.dll:0", "b.dll:0"}));
  EXPECT_EQ(Mod("a.dll").refcount, 0u);
  EXPECT_EQ(Mod("b.dll").refcount, 0u);
  // Freed handles: nothing more happens, and the DLLs are not found.
  EXPECT_EQ(K32("FreeLibrary", {a}), 1u);
  EXPECT_TRUE(Take().empty());
  SetLastErrorValue(0);
  EXPECT_EQ(K32("GetModuleHandleA", {Str("a.dll")}), 0u);
  EXPECT_EQ(LastError(), M("k_ERROR_MOD_NOT_FOUND"));
  EXPECT_EQ(K32("DisableThreadLibraryCalls", {a}), 0u);
}

// An import cycle ends: y counts x as loaded while x's load is under way,
// each DllMain runs once, the dependency's first.
TEST_F(Win32Loader, DllsThatImportEachOtherAttachOnce) {
  EXPECT_EQ(K32("LoadLibraryA", {Str("x.dll")}), Mod("x.dll").base);
  EXPECT_EQ(Take(), (V{"y.dll:1", "x.dll:1"}));
  EXPECT_EQ(K32("GetModuleHandleA", {Str("y.dll")}), Mod("y.dll").base);
  EXPECT_EQ(K32("LoadLibraryA", {Str("y.dll")}), Mod("y.dll").base);
  EXPECT_TRUE(Take().empty());
}

TEST_F(Win32Loader, DllMainRunsInsideTheLoaderFrameAndLeavesTheCallerAsItWas) {
  Ctx& c = C();
  const uint32_t head = Rd32(c.fs);
  c.ebx = 1, c.esi = 2, c.edi = 3, c.ebp = 4;
  const uint32_t base = K32("LoadLibraryA", {Str("noentry.dll")});  // no entry point: nothing to call
  EXPECT_EQ(base, Mod("noentry.dll").base);
  EXPECT_EQ(K32("DisableThreadLibraryCalls", {base}), 1u);
  EXPECT_EQ(K32("LoadLibraryA", {Str("c.dll")}), Mod("c.dll").base);
  ASSERT_EQ(Calls().size(), 1u);
  const MainCall call = Calls()[0];
  EXPECT_EQ(call.reason, M("k_DLL_PROCESS_ATTACH"));
  EXPECT_EQ(call.reserved, 0u);
  EXPECT_LT(call.chain_head, head);
  EXPECT_EQ(call.record_next, head);
  EXPECT_EQ(call.record_handler, hle::LoaderFrameHandler());
  EXPECT_EQ(call.record_handler, hle::ThunkFor("kernel32.dll", "<loader_frame>"));
  EXPECT_EQ(Rd32(c.fs), head);
  EXPECT_EQ(c.ebx, 1u);
  EXPECT_EQ(c.esi, 2u);
  EXPECT_EQ(c.edi, 3u);
  EXPECT_EQ(c.ebp, 4u);
  EXPECT_EQ(K32("FreeLibrary", {Mod("c.dll").base}), 1u);
  Take();
}

// A DllMain that fails, raises or faults fails the load: last error 1114,
// no reference left behind (the dependency's included: it is detached), and
// the thread's registers, exception chain and emulated-call depth as before.
TEST_F(Win32Loader, AFailedLoadReleasesItsDependenciesAndRestoresTheThread) {
  for (const char* dll : {"bad.dll", "raise.dll", "fault.dll"}) {
    SCOPED_TRACE(dll);
    Ctx& c = C();
    const uint32_t head = Rd32(c.fs);
    c.ebx = 11, c.esi = 12, c.edi = 13, c.ebp = 14;
    const int depth = hle::t_hle_depth;
    testing::internal::CaptureStderr();
    EXPECT_EQ(K32("LoadLibraryA", {Str(dll)}), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(LastError(), M("k_ERROR_DLL_INIT_FAILED"));
    EXPECT_NE(err.find(std::string("LoadLibraryA(") + dll + "): DllMain failed"), std::string::npos) << err;
    EXPECT_EQ(Take(), (V{"dep.dll:1", std::string(dll) + ":1", "dep.dll:0"}));
    EXPECT_EQ(Mod(dll).refcount, 0u);
    EXPECT_EQ(Mod("dep.dll").refcount, 0u);
    EXPECT_EQ(Rd32(c.fs), head);
    EXPECT_EQ(hle::t_hle_depth, depth);
    EXPECT_EQ(c.ebx, 11u);
    EXPECT_EQ(c.esi, 12u);
    EXPECT_EQ(c.edi, 13u);
    EXPECT_EQ(c.ebp, 14u);
  }
  // The fault left no delivery behind: a later fault is delivered again.
  EXPECT_EQ(K32("LoadLibraryA", {Str("fault.dll")}), 0u);
  Take();
}

TEST_F(Win32Loader, StaticImportsArePinnedAndGetTheContextArea) {
  Ctx& c = C();
  const uint32_t esp = c.esp;
  hle::LoadStaticImports(c);
  EXPECT_EQ(c.esp, esp);
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].dll, "c.dll");
  EXPECT_EQ(Calls()[0].reserved, esp - 720);
  Take();
  EXPECT_TRUE(Mod("c.dll").pinned);
  EXPECT_EQ(K32("FreeLibrary", {Mod("c.dll").base}), 1u);
  EXPECT_EQ(K32("FreeLibrary", {Mod("c.dll").base}), 1u);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(K32("GetModuleHandleA", {Str("c.dll")}), Mod("c.dll").base);
}

TEST_F(Win32Loader, ModuleHandlesOfTheExecutableAndTheEmulatedDlls) {
  struct Case {
    const char* name;
    uint32_t handle;
  } cases[] = {
      {nullptr, test::kRigExeBase},  {"game", test::kRigExeBase},
      {"GAME.EXE", test::kRigExeBase}, {"C:\\Games\\game.exe", test::kRigExeBase},
      {"kernel32", hle::ModuleHandle("kernel32.dll")}, {"game.dll", 0},
      {"nosuch.dll", 0},             {"gam", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name ? k.name : "NULL");
    SetLastErrorValue(0);
    EXPECT_EQ(K32("GetModuleHandleA", {k.name ? Str(k.name) : 0}), k.handle);
    EXPECT_EQ(LastError(), k.handle ? 0u : M("k_ERROR_MOD_NOT_FOUND"));
  }
  EXPECT_EQ(hle::ModuleHandle("kernel32.dll"), hle::kModuleHandleBase);
  SetLastErrorValue(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(K32("LoadLibraryA", {Str("nosuch.dll")}), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: LoadLibraryA(nosuch.dll): not provided\n");
  EXPECT_EQ(LastError(), M("k_ERROR_MOD_NOT_FOUND"));
  EXPECT_EQ(K32("LoadLibraryExA", {Str("USER32"), 0, 0}), hle::ModuleHandle("user32.dll"));
}

TEST_F(Win32Loader, ModuleFileNames) {
  const uint32_t buf = Alloc(64);
  EXPECT_EQ(K32("GetModuleFileNameA", {0, buf, 64}), 16u);
  EXPECT_EQ(GStr(buf), "C:\\Game\\game.exe");
  // Cut: nSize back, the name terminated, ERROR_INSUFFICIENT_BUFFER (Windows docs).
  EXPECT_EQ(K32("GetModuleFileNameA", {test::kRigExeBase, buf, 4}), 4u);
  EXPECT_EQ(GStr(buf), "C:\\");
  EXPECT_EQ(LastError(), 122u);
  Wr8(buf, 'x');
  EXPECT_EQ(K32("GetModuleFileNameA", {0, buf, 0}), 0u);
  EXPECT_EQ(Rd8(buf), 'x');
  // A lifted DLL only while loaded, named as the configuration lists it.
  const uint32_t a = K32("LoadLibraryA", {Str("a.dll")});
  EXPECT_EQ(K32("GetModuleFileNameA", {a, buf, 64}), 13u);
  EXPECT_EQ(GStr(buf), "C:\\Game\\A.dll");
  EXPECT_EQ(hle::ModuleFileName(a), "C:\\Game\\A.dll");
  K32("FreeLibrary", {a});
  Take();
  for (uint32_t h : {a, hle::ModuleHandle("kernel32.dll")}) {
    SetLastErrorValue(0);
    EXPECT_EQ(K32("GetModuleFileNameA", {h, buf, 64}), 0u);
    EXPECT_EQ(LastError(), M("k_ERROR_MOD_NOT_FOUND"));
  }
}

TEST_F(Win32Loader, ProcAddressesAndImagesOfHandles) {
  const uint32_t a = K32("LoadLibraryA", {Str("a.dll")});
  struct Case {
    uint32_t proc;  // a name's guest address, or an ordinal
    uint32_t address;
  } cases[] = {
      {Str("Func"), kBase + 0x1000}, {Str("Other"), kBase + 0x1010}, {Str("func"), 0},
      {5, kBase + 0x1010},           {1, kBase + 0x1000},            {2, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.proc);
    SetLastErrorValue(0);
    EXPECT_EQ(K32("GetProcAddress", {a, k.proc}), k.address);
    EXPECT_EQ(LastError(), k.address ? 0u : M("k_ERROR_PROC_NOT_FOUND"));
  }
  const uint32_t k32 = hle::ModuleHandle("kernel32.dll");
  EXPECT_EQ(K32("GetProcAddress", {k32, Str("GetProcAddress")}), hle::ThunkFor("kernel32.dll", "GetProcAddress"));
  testing::internal::CaptureStderr();
  SetLastErrorValue(0);
  EXPECT_EQ(K32("GetProcAddress", {k32, 7}), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: GetProcAddress by ordinal 7: not supported\n");
  EXPECT_EQ(LastError(), 0u);

  // The images behind handles, for the functions that read a module's data.
  EXPECT_EQ(hle::ModuleImage(0), &g_proc->exe);
  EXPECT_EQ(hle::ModuleImage(test::kRigExeBase), &g_proc->exe);
  EXPECT_EQ(hle::ModuleImage(a), &Mod("a.dll").image);
  EXPECT_EQ(hle::ModuleImage(k32), nullptr);
  K32("FreeLibrary", {a});
  EXPECT_EQ(hle::ModuleImage(a), nullptr);
  SetLastErrorValue(0);
  EXPECT_EQ(K32("GetProcAddress", {a, Str("Func")}), 0u);  // unloaded: not the DLL's any more
  Take();
}

}  // namespace
}  // namespace talvo
