// kernel32: the loader of lifted DLLs (reference counts, DllMain inside the
// loader's exception frame, the executable's static imports) and the module
// handle functions.
#include <cstring>
#include <string>
#include <vector>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/kernel32/kernel32.h"

namespace talvo {

namespace {

constexpr uint32_t kStaticContextArea = 720;
constexpr uint32_t kContextRecordSize = 716;
constexpr uint32_t kErrorModNotFound = 126;
constexpr uint32_t kErrorProcNotFound = 127;
constexpr uint32_t kErrorDllInitFailed = 1114;

// Module names never change after start-up: no lock.
Module* LiftedDll(const std::string& dll) {
  const std::string n = hle::NormaliseDll(dll);
  for (Module& m : g_proc->modules)
    if (m.name == n) return &m;
  return nullptr;
}

std::vector<Module*> LiftedImports(const PeImage& image) {
  std::vector<Module*> out;
  for (const PeImport& imp : image.imports) {
    Module* m = LiftedDll(imp.dll);
    if (!m) continue;
    bool seen = false;
    for (Module* o : out) seen |= o == m;
    if (!seen) out.push_back(m);
  }
  return out;
}

// Guarded by the loader lock. The attached lifted DLLs in the order their
// DllMain attached them.
auto& g_attached = *new std::vector<Module*>;

// The loaded lifted DLL at a module handle; the caller holds the loader lock.
Module* LoadedAt(uint32_t handle) {
  for (Module& m : g_proc->modules)
    if (m.refcount != 0 && m.image.base == handle) return &m;
  return nullptr;
}

bool CallDllMain(Ctx& c, Module& m, uint32_t reason, uint32_t reserved) {
  const uint32_t entry = m.image.entry;
  if (entry == 0) return true;
  m.dllmain_ran = true;
  if (g_trace) TraceF("  %s: DllMain(%u, %08X)\n", m.name.c_str(), reason, reserved);
  const uint32_t ebx = c.ebx, ebp = c.ebp, esi = c.esi, edi = c.edi, esp = c.esp;
  const uint32_t chain = Rd32(c.fs + kTebExceptionList);
  // The loader's own exception registration record, as Windows pushes one
  // around every DllMain.
  c.esp -= 8;
  Wr32(c.esp, chain);
  Wr32(c.esp + 4, hle::LoaderFrameHandler());
  Wr32(c.fs + kTebExceptionList, c.esp);
  bool ok;
  try {
    ok = CallGuest(c, entry, {m.image.base, reason, reserved}) != 0;
  } catch (const hle::LoaderCatch& e) {
    // The frames the exception passed left the guest stack and registers
    // as they were when it was raised: everything is restored below.
    if (reason == 1 && reserved != 0)
      FatalF("%s: exception %08X in DllMain(%u): a failed load from an exception is not implemented",
             m.name.c_str(), e.code, reason);
    WarnF("%s: exception %08X in DllMain(%u), caught by the loader\n", m.name.c_str(), e.code, reason);
    ok = false;
  }
  Wr32(c.fs + kTebExceptionList, chain);
  c.ebx = ebx;
  c.ebp = ebp;
  c.esi = esi;
  c.edi = edi;
  c.esp = esp;
  return ok;
}

void ReleaseLifted(Ctx& c, Module& m) {
  if (m.pinned || m.refcount == 0) return;
  if (--m.refcount != 0) return;
  std::erase(g_attached, &m);
  CallDllMain(c, m, 0, 0);
  for (Module* dep : LiftedImports(m.image)) ReleaseLifted(c, *dep);
}

bool LoadLifted(Ctx& c, Module& m, uint32_t reserved) {
  if (reserved != 0) m.pinned = true;
  if (m.refcount++ != 0) return true;
  if (m.dllmain_ran) MapModule(m);
  // A failed load gives back the references its dependencies took, so they
  // can still reach 0 and be detached.
  std::vector<Module*> loaded;
  auto fail = [&] {
    m.refcount = 0;
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) ReleaseLifted(c, **it);
    return false;
  };
  for (Module* dep : LiftedImports(m.image)) {
    if (!LoadLifted(c, *dep, reserved)) return fail();
    loaded.push_back(dep);
  }
  if (!CallDllMain(c, m, 1, reserved)) return fail();
  g_attached.push_back(&m);
  return true;
}

// The executable's file name lower-cased, and without its last extension.
bool NamesExecutable(const std::string& name) {
  const std::string exe = win32::Lower(g_proc->config.exe_file_name);
  if (hle::NormaliseDll(name) == exe) return true;
  const size_t dot = exe.rfind('.');
  return dot != std::string::npos && win32::Lower(name) == exe.substr(0, dot);
}

uint32_t LoadModule(Ctx& c, const char* api, uint32_t name_address) {
  const std::string name = GStr(name_address);
  if (Module* m = LiftedDll(name)) {
    std::lock_guard lock(hle::g_loader_mu);
    if (LoadLifted(c, *m, 0)) return m->image.base;
    WarnF("%s(%s): DllMain failed\n", api, name.c_str());
    hle::SetLastError(kErrorDllInitFailed);
    return 0;
  }
  const uint32_t h = hle::ModuleHandle(name);
  if (h == 0) {
    WarnF("%s(%s): not provided\n", api, name.c_str());
    hle::SetLastError(kErrorModNotFound);
  }
  return h;
}

// ---- Handlers.

using hle::Arg;

uint32_t hle_GetModuleHandleA(Ctx& c) {
  const uint32_t name_address = Arg(c, 0);
  if (name_address == 0) return g_proc->exe.base;
  const std::string name = GStr(name_address);
  if (NamesExecutable(name)) return g_proc->exe.base;
  if (Module* m = LiftedDll(name)) {
    std::lock_guard lock(hle::g_loader_mu);
    if (m->refcount != 0) return m->image.base;
    hle::SetLastError(kErrorModNotFound);
    return 0;
  }
  const uint32_t h = hle::ModuleHandle(name);
  if (h == 0) hle::SetLastError(kErrorModNotFound);
  return h;
}

uint32_t hle_GetModuleFileNameA(Ctx& c) {
  const uint32_t module = Arg(c, 0), buffer = Arg(c, 1), size = Arg(c, 2);
  const std::string path = hle::ModuleFileName(module);
  if (path.empty()) {
    hle::SetLastError(kErrorModNotFound);
    return 0;
  }
  // A name that does not fit is cut and terminated, and the result is the
  // whole buffer: the caller tells the cut from a name that fits by that.
  if (size == 0) {
    hle::SetLastError(122);
    return 0;
  }
  const bool fits = path.size() < size;
  const uint32_t n = fits ? uint32_t(path.size()) : size - 1;
  std::memcpy(GPtr(buffer), path.data(), n);
  Wr8(buffer + n, 0);
  if (fits) return n;
  hle::SetLastError(122);
  return size;
}

uint32_t hle_DisableThreadLibraryCalls(Ctx& c) {
  std::lock_guard lock(hle::g_loader_mu);
  if (LoadedAt(Arg(c, 0))) return 1;
  hle::SetLastError(kErrorModNotFound);
  return 0;
}

uint32_t hle_LoadLibraryA(Ctx& c) { return LoadModule(c, "LoadLibraryA", Arg(c, 0)); }
// The file handle and the flags are not used.
uint32_t hle_LoadLibraryExA(Ctx& c) { return LoadModule(c, "LoadLibraryExA", Arg(c, 0)); }

uint32_t hle_FreeLibrary(Ctx& c) {
  std::lock_guard lock(hle::g_loader_mu);
  if (Module* m = LoadedAt(Arg(c, 0))) ReleaseLifted(c, *m);
  return 1;
}

uint32_t hle_GetProcAddress(Ctx& c) {
  const uint32_t module = Arg(c, 0), proc = Arg(c, 1);
  {
    std::lock_guard lock(hle::g_loader_mu);
    if (Module* m = LoadedAt(module)) {
      if (proc >> 16) {
        const std::string name = GStr(proc);
        for (const PeExport& e : m->image.exports)
          if (e.name == name) return e.address;
      } else {
        for (const PeExport& e : m->image.exports)
          if (e.ordinal == proc) return e.address;
      }
      hle::SetLastError(kErrorProcNotFound);
      return 0;
    }
  }
  if ((proc >> 16) == 0) {
    WarnF("GetProcAddress by ordinal %u: not supported\n", proc);
    return 0;
  }
  const uint32_t address = hle::ProcAddress(module, GStr(proc));
  if (address == 0) hle::SetLastError(kErrorProcNotFound);
  return address;
}

hle::Registrar r_GetModuleHandleA("kernel32.dll", "GetModuleHandleA", 1, hle_GetModuleHandleA);
hle::Registrar r_GetModuleFileNameA("kernel32.dll", "GetModuleFileNameA", 3, hle_GetModuleFileNameA);
hle::Registrar r_DisableThreadLibraryCalls("kernel32.dll", "DisableThreadLibraryCalls", 1,
                                           hle_DisableThreadLibraryCalls);
hle::Registrar r_LoadLibraryA("kernel32.dll", "LoadLibraryA", 1, hle_LoadLibraryA);
hle::Registrar r_LoadLibraryExA("kernel32.dll", "LoadLibraryExA", 3, hle_LoadLibraryExA);
hle::Registrar r_FreeLibrary("kernel32.dll", "FreeLibrary", 1, hle_FreeLibrary);
hle::Registrar r_GetProcAddress("kernel32.dll", "GetProcAddress", 2, hle_GetProcAddress);

}  // namespace

void hle::LoadStaticImports(Ctx& c) {
  std::lock_guard lock(g_loader_mu);
  c.esp -= kStaticContextArea;
  const uint32_t context = c.esp;
  std::memset(GPtr(context), 0, kContextRecordSize);
  for (Module* m : LiftedImports(g_proc->exe))
    if (!LoadLifted(c, *m, context))
      FatalF("%s: DllMain failed while loading the EXE's static imports", m->name.c_str());
  c.esp += kStaticContextArea;
}

void hle::DetachLiftedDlls(Ctx& c) {
  std::lock_guard lock(g_loader_mu);
  while (!g_attached.empty()) {
    Module* m = g_attached.back();
    g_attached.pop_back();
    CallDllMain(c, *m, 0, 1);
  }
}

const PeImage* hle::ModuleImage(uint32_t module) {
  if (module == 0 || module == g_proc->exe.base) return &g_proc->exe;
  std::lock_guard lock(g_loader_mu);
  const Module* m = LoadedAt(module);
  return m ? &m->image : nullptr;
}

std::string hle::ModuleFileName(uint32_t module) {
  if (module == 0 || module == g_proc->exe.base) return GuestExePath();
  std::lock_guard lock(g_loader_mu);
  for (size_t i = 0; i < g_proc->modules.size(); ++i) {
    const Module& m = g_proc->modules[i];
    if (m.refcount == 0 || m.image.base != module) continue;
    // The name as the configuration writes it, not the normalised one.
    const auto& listed = g_proc->config.lifted_dlls;
    return GuestGameDir() + "\\" + (i < listed.size() ? listed[i].name : m.name);
  }
  return {};
}

}  // namespace talvo
