// Rendering contexts, the calling thread's current context, the one pixel
// format, the buffer swap and the WGL functions of the emulated opengl32.dll.
//
// Lock order: g_mu (the context table) before user32's window lock, which
// SdlWindowFor, ClientAreaSize and device creation take inside.
#include <SDL3/SDL.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>

#include "gfx/gpu_seams.h"
#include "image/log.h"
#include "opengl/wgl.h"
#include "runtime/core/process.h"
#include "runtime/kernel32/kernel32.h"
#include "runtime/user32/user32.h"

namespace talvo::hle {

std::mutex g_mu;
std::map<uint32_t, std::shared_ptr<GlContext>> g_contexts;
uint32_t g_next_hglrc = 0x00C00010;
// The windows SetPixelFormat gave their pixel format.
std::set<uint32_t> g_formatted;
// The context that last drew with each shared device.
std::map<const gfx::Device*, const GlContext*> g_device_user;
// A window's device kept after its last context was deleted, for the next
// context made on that window: making a GPU device costs far more than a
// context, and games delete and make contexts on one window (a mode or
// renderer change). The device keeps nothing of the old context's: its
// state machine, with its textures and depth buffer, went with it.
std::map<uint32_t, std::shared_ptr<gfx::Device>> g_idle_devices;
uint64_t g_devices_made = 0;

namespace {

// Signalled when a swap stops presenting a context.
std::condition_variable g_present_done;

// Windows whose last frame is still owed at their new size: SDL gave no
// swap-chain texture at the first ask (frames in flight, the window being
// resized). Asked again at every pump until shown, the game draws again or
// the window goes; under g_mu.
std::set<uint32_t> g_owed;
std::atomic<bool> g_any_owed{false};

// Marks a window's last frame owed or shown; g_mu held.
void OweLocked(uint32_t hwnd, bool owed) {
  if (owed)
    g_owed.insert(hwnd);
  else
    g_owed.erase(hwnd);
  g_any_owed.store(!g_owed.empty(), std::memory_order_release);
}

constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidPixelFormat = 2000;
constexpr uint32_t kErrorBusy = 170;
constexpr const char kWglExtensions[] = "WGL_EXT_swap_control WGL_EXT_extensions_string";

}  // namespace

// The calling host thread's current context, its handle and the DC it was
// made current with. A record stays in the table while it is current on any
// thread (a delete from another thread is refused), so the pointer never
// dangles.
thread_local GlContext* t_current = nullptr;
thread_local uint32_t t_current_hglrc = 0;
thread_local uint32_t t_current_dc = 0;

namespace {

// A thread that ends with a context current gives it up.
struct ExitGuard {
  ~ExitGuard() {
    if (!t_current) return;
    std::lock_guard lock(g_mu);
    --t_current->current_threads;
    t_current = nullptr;
  }
};
thread_local ExitGuard t_exit_guard;

std::atomic<bool> g_warned{false};

// Gives up the calling thread's current context; g_mu held.
void DropCurrentLocked() {
  if (t_current) --t_current->current_threads;
  t_current = nullptr;
  t_current_hglrc = 0;
  t_current_dc = 0;
}

// Destroys a record's state machine, then its device; g_mu held, and no swap
// presents it.
void ReleaseDeviceLocked(GlContext& r) {
  if (r.device) {
    auto it = g_device_user.find(r.device.get());
    if (it != g_device_user.end() && it->second == &r) g_device_user.erase(it);
  }
  r.context.reset();
  r.device.reset();
  r.release_pending = false;
}

// Destroys a deleted record's state machine and keeps its device for the
// window when no other context shares it; g_mu held, no swap presents it.
void RetireDeviceLocked(GlContext& r) {
  std::shared_ptr<gfx::Device> device = r.device;
  ReleaseDeviceLocked(r);
  if (device && device.use_count() == 1 && SdlWindowFor(r.window)) g_idle_devices[r.window] = std::move(device);
}

// Waits until no swap on another thread presents the record; true when a
// swap on this very thread does (a window procedure run inside the present).
bool WaitForPresentLocked(std::unique_lock<std::mutex>& lock, GlContext& r) {
  const auto self = std::this_thread::get_id();
  g_present_done.wait(lock, [&] { return !r.presenting || r.presenter == self; });
  return r.presenting;
}

}  // namespace

gl::Context* GlQuiet() { return t_current && t_current->context ? t_current->context.get() : nullptr; }

gl::Context* Gl() {
  if (t_current && t_current->context) return t_current->context.get();
  if (!g_warned.exchange(true)) WarnF("opengl32: GL call without a current context\n");
  return nullptr;
}

uint32_t DescribePixelFormat(uint32_t format, uint32_t n_bytes, uint32_t ppfd) {
  // Without a buffer the call asks for the number of formats; with one,
  // Windows answers 0 for a format index that does not exist.
  if (ppfd == 0) return 1;
  if (format != 1) return 0;
  if (n_bytes < 40) return 1;
  std::memset(GPtr(ppfd), 0, 40);
  Wr16(ppfd + 0, 40);     // nSize
  Wr16(ppfd + 2, 1);      // nVersion
  Wr32(ppfd + 4, 0x25);   // PFD_DOUBLEBUFFER | PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL
  Wr8(ppfd + 8, 0);       // PFD_TYPE_RGBA
  Wr8(ppfd + 9, 32);      // cColorBits
  Wr8(ppfd + 10, 8);      // red bits, shift
  Wr8(ppfd + 11, 16);
  Wr8(ppfd + 12, 8);      // green
  Wr8(ppfd + 13, 8);
  Wr8(ppfd + 14, 8);      // blue
  Wr8(ppfd + 15, 0);
  Wr8(ppfd + 23, 24);     // cDepthBits
  Wr8(ppfd + 24, 8);      // cStencilBits
  return 1;
}

void FramebufferSize(uint32_t window, int* w, int* h) {
  *w = *h = 0;
  ClientAreaSize(window, w, h);
  if (*w < 1) *w = 1;
  if (*h < 1) *h = 1;
}

uint32_t GuestString(uint32_t name, const char* text) {
  static std::mutex mu;
  static std::map<uint32_t, uint32_t> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  const std::string s(text);
  const uint32_t a = HeapAllocProcess(uint32_t(s.size()) + 1, false);
  if (a == 0) return 0;
  PutStr(a, s);
  cache.emplace(name, a);
  return a;
}

uint32_t Swap(uint32_t hdc) {
  const uint32_t window = GlWindowForDc(hdc);
  std::shared_ptr<GlContext> rec;
  {
    std::unique_lock lock(g_mu);
    // The context that last drew on that window's device; else the newest.
    for (auto& [h, r] : g_contexts)
      if (r->window == window && r->context) rec = r;
    if (!rec) return 0;
    if (auto u = g_device_user.find(rec->device.get()); u != g_device_user.end())
      for (auto& [h, r] : g_contexts)
        if (r.get() == u->second && r->context) rec = r;
    // One swap of a context at a time; a swap from inside its own present
    // (a window procedure run by the present) has nothing to show.
    if (WaitForPresentLocked(lock, *rec) || !rec->context) return 0;
    rec->presenting = true;
    rec->presenter = std::this_thread::get_id();
    // The game's own frame follows; nothing is shown on its behalf past it.
    OweLocked(window, false);
  }
  // The shared reference keeps the record (and its device) alive should
  // the context be deleted while it presents.
  rec->context->EndFrame();
  GlPresentFrame(*rec->device, rec->context->Width(), rec->context->Height());
  int w, h;
  FramebufferSize(window, &w, &h);
  {
    std::lock_guard lock(g_mu);
    rec->presenting = false;
    if (rec->release_pending) {
      ReleaseDeviceLocked(*rec);
    } else if (rec->context && SdlWindowFor(window)) {
      rec->context->Resize(w, h);
    }
  }
  g_present_done.notify_all();
  return 1;
}

GlTables GlTableSizes() {
  std::lock_guard lock(g_mu);
  GlTables t;
  t.contexts = g_contexts.size();
  t.device_users = g_device_user.size();
  t.idle_devices = g_idle_devices.size();
  t.devices_made = g_devices_made;
  std::set<gfx::Device*> devices;
  for (auto& [h, r] : g_contexts) {
    if (r->context) t.texture_names += r->context->TextureNames();
    if (r->device) devices.insert(r->device.get());
  }
  for (auto& [w, d] : g_idle_devices) devices.insert(d.get());
  for (gfx::Device* d : devices) {
    const gfx::GpuStats s = gfx::StatsOf(*d);
    t.device_textures += s.textures;
    t.device_depths += s.depths;
  }
  return t;
}

void ReleaseWindow(uint32_t hwnd) {
  std::unique_lock lock(g_mu);
  g_formatted.erase(hwnd);
  g_idle_devices.erase(hwnd);
  OweLocked(hwnd, false);
  std::vector<std::shared_ptr<GlContext>> on_window;
  for (auto& [h, r] : g_contexts)
    if (r->window == hwnd) on_window.push_back(r);
  for (std::shared_ptr<GlContext>& keep : on_window) {
    if (WaitForPresentLocked(lock, *keep))
      keep->release_pending = true;
    else
      ReleaseDeviceLocked(*keep);
  }
}

namespace {

// A window that goes takes its contexts' devices with it first.
const bool g_hooked = (SetWindowDestroyHook(&ReleaseWindow), true);

// A window whose size changed shows its last frame at once at the new size
// (letterboxed as every frame is), whether or not the game draws again.
void ShowLastFrame(uint32_t hwnd) {
  std::shared_ptr<gfx::Device> device;
  {
    std::lock_guard lock(g_mu);
    for (auto& [h, r] : g_contexts)
      if (r->window == hwnd && r->device) device = r->device;
    if (!device)
      if (auto it = g_idle_devices.find(hwnd); it != g_idle_devices.end()) device = it->second;
  }
  const bool shown = !device || device->PresentFront();
  std::lock_guard lock(g_mu);
  OweLocked(hwnd, !shown);
}

void ShowOwedFrames() {
  if (!g_any_owed.load(std::memory_order_acquire)) return;
  std::vector<uint32_t> owed;
  {
    std::lock_guard lock(g_mu);
    owed.assign(g_owed.begin(), g_owed.end());
  }
  for (uint32_t hwnd : owed) ShowLastFrame(hwnd);
}
const bool g_size_hooked = (SetWindowSizeHook(&ShowLastFrame), SetPumpHook(&ShowOwedFrames), true);

// A draw's client arrays and index lists are guest memory: each page of
// the range not committed raises a guest access violation, and a range that
// the guest's handlers leave unreadable, or that leaves the guest address
// space, ends the run with the crash report (never a host fault).
void GuestReadCheck(const void* p, int64_t offset, int64_t n) {
  if (n <= 0) return;
  const int64_t start = (static_cast<const uint8_t*>(p) - g_guest_base) + offset;
  const bool inside = start >= 0 && start + n <= int64_t(1) << 32;
  Thread* t = CurrentThread();
  if (inside && t && EnsureReadable(t->ctx, uint32_t(start), uint32_t(n))) return;
  // The first byte that cannot be read.
  int64_t at = start;
  while (at >= 0 && at < int64_t(1) << 32 && g_proc->memory.IsCommitted(uint32_t(at)))
    at = (at & ~int64_t(0xFFF)) + 0x1000;
  FatalF("opengl32: guest memory fault at guest %08llX (a GL call reads %lld bytes of a client array, index "
         "list or image from %08llX)",
         static_cast<unsigned long long>(at), static_cast<long long>(n), static_cast<unsigned long long>(start));
}

uint32_t hle_ChoosePixelFormat(Ctx&) { return 1; }
uint32_t hle_DescribePixelFormat(Ctx& c) { return DescribePixelFormat(Arg(c, 1), Arg(c, 2), Arg(c, 3)); }
uint32_t hle_SetPixelFormat(Ctx& c) {
  if (Arg(c, 1) != 1) return 0;
  if (const uint32_t window = GlWindowForDc(Arg(c, 0))) {
    std::lock_guard lock(g_mu);
    g_formatted.insert(window);
  }
  return 1;
}
uint32_t hle_GetPixelFormat(Ctx&) { return 1; }
uint32_t hle_GetDeviceGammaRamp(Ctx&) { return 0; }
uint32_t hle_SetDeviceGammaRamp(Ctx&) { return 0; }

uint32_t hle_wglCreateContext(Ctx& c) {
  const uint32_t window = GlWindowForDc(Arg(c, 0));
  if (window == 0 || !SdlWindowFor(window)) {
    SetLastError(kErrorInvalidPixelFormat);
    return 0;
  }
  std::lock_guard lock(g_mu);
  // "wglCreateContext": the DC's pixel format must have been set first.
  if (!g_formatted.count(window)) {
    SetLastError(kErrorInvalidPixelFormat);
    return 0;
  }
  auto r = std::make_shared<GlContext>();
  r->window = window;
  const uint32_t h = g_next_hglrc;
  g_next_hglrc += 16;
  g_contexts.emplace(h, std::move(r));
  return h;
}

uint32_t hle_wglMakeCurrent(Ctx& c) {
  const uint32_t hdc = Arg(c, 0), hglrc = Arg(c, 1);
  // The DC's window must still exist.
  const uint32_t dc_window = hglrc != 0 ? GlWindowForDc(hdc) : 0;
  const bool dc_alive = dc_window != 0 && SdlWindowFor(dc_window) != nullptr;
  std::lock_guard lock(g_mu);
  if (hglrc == 0) {
    DropCurrentLocked();
    return 1;
  }
  // wglMakeCurrent: "If an error occurs, the wglMakeCurrent function makes
  // the thread's current rendering context not current before returning."
  // Only the calling thread's: another thread's current context is never
  // touched.
  auto fail = [](uint32_t error) -> uint32_t {
    DropCurrentLocked();
    if (error) SetLastError(error);
    return 0;
  };
  auto it = g_contexts.find(hglrc);
  if (it == g_contexts.end()) return fail(0);
  GlContext& r = *it->second;
  if (!dc_alive) return fail(kErrorInvalidHandle);
  if (!g_formatted.count(dc_window)) return fail(kErrorInvalidPixelFormat);
  // "Rendering Contexts": a rendering context can be current to only one
  // thread at a time.
  if (r.current_threads > 0 && t_current != &r) return fail(kErrorBusy);
  // The window's device draws for one thread at a time.
  for (auto& [h, other] : g_contexts)
    if (other.get() != &r && other->window == r.window && other->device && other->current_threads > 0 &&
        other.get() != t_current)
      return fail(kErrorBusy);
  int w, h;
  FramebufferSize(r.window, &w, &h);
  if (!r.context) {
    SDL_Window* sdl = SdlWindowFor(r.window);
    if (!sdl) return fail(0);
    // Further contexts on a window share the device its swap chain belongs to.
    for (auto& [k, other] : g_contexts)
      if (other.get() != &r && other->window == r.window && other->device) r.device = other->device;
    if (!r.device) {
      if (auto idle = g_idle_devices.find(r.window); idle != g_idle_devices.end()) {
        r.device = std::move(idle->second);
        g_idle_devices.erase(idle);
      } else {
        r.device = GlCreateDevice(sdl);
        ++g_devices_made;
      }
      r.device->ResetSwapChain(w, h, false);
    }
    r.context = std::make_unique<gl::Context>(r.device.get(), w, h);
    r.context->SetReadCheck(GuestReadCheck);
    g_device_user[r.device.get()] = &r;
  }
  const GlContext*& user = g_device_user[r.device.get()];
  if (user != &r) {
    r.context->Rebind(w, h);
    user = &r;
  }
  if (t_current != &r) {
    DropCurrentLocked();
    ++r.current_threads;
    (void)&t_exit_guard;  // constructed now, so that it runs at the thread's end
  }
  t_current = &r;
  t_current_hglrc = hglrc;
  t_current_dc = hdc;
  return 1;
}

uint32_t hle_wglDeleteContext(Ctx& c) {
  const uint32_t hglrc = Arg(c, 0);
  std::shared_ptr<GlContext> gone;
  {
    std::unique_lock lock(g_mu);
    auto it = g_contexts.find(hglrc);
    if (it == g_contexts.end()) return 0;
    GlContext& r = *it->second;
    const bool mine = t_current == &r;
    // Windows refuses to delete a context another thread has current: that
    // thread would be left drawing with a freed one.
    if (r.current_threads > (mine ? 1 : 0)) {
      SetLastError(kErrorBusy);
      return 0;
    }
    if (mine) DropCurrentLocked();
    gone = std::move(it->second);
    g_contexts.erase(it);
    // A swap presenting it on another thread finishes first; one on this
    // thread (a window procedure inside the present) keeps its reference
    // and the record goes when it returns.
    if (WaitForPresentLocked(lock, *gone)) return 1;
    RetireDeviceLocked(*gone);
  }
  return 1;
}

uint32_t hle_wglGetCurrentContext(Ctx&) { return t_current_hglrc; }
uint32_t hle_wglGetCurrentDC(Ctx&) { return t_current_dc; }
uint32_t hle_SwapBuffers(Ctx& c) { return Swap(Arg(c, 0)); }
uint32_t hle_wglSwapBuffers(Ctx& c) { return Swap(Arg(c, 0)); }

uint32_t hle_wglSwapLayerBuffers(Ctx& c) {
  const uint32_t planes = Arg(c, 1);
  if (planes != 1) FatalF("wglSwapLayerBuffers(planes %08X): only the main plane exists", planes);
  return Swap(Arg(c, 0));
}

uint32_t hle_wglGetProcAddress(Ctx& c) {
  const std::string name = GStr(Arg(c, 0));
  for (const char* e : kExt)
    if (name == e) return ThunkFor("opengl32.dll", e);
  if (g_trace) TraceF("  wglGetProcAddress(%s): not provided\n", name.c_str());
  return 0;
}

uint32_t hle_wglGetExtensionsStringEXT(Ctx&) {
  static std::once_flag once;
  static uint32_t address = 0;
  std::call_once(once, [] {
    address = HeapAllocProcess(sizeof kWglExtensions, false);
    if (address) PutStr(address, kWglExtensions);
  });
  return address;
}

uint32_t hle_wglSwapIntervalEXT(Ctx& c) {
  gl::Context* g = Gl();
  if (!g) return 0;
  const uint32_t interval = Arg(c, 0);
  g->SetVsync(interval != 0);
  t_current->swap_interval = interval != 0 ? 1 : 0;
  return 1;
}

// The interval wglSwapIntervalEXT set: the swap waits for the display (1) or not (0).
uint32_t hle_wglGetSwapIntervalEXT(Ctx&) {
  if (!Gl()) return 0;
  return uint32_t(t_current->swap_interval);
}

#define TALVO_REG(dll, name, words) Registrar reg_##name(dll, #name, words, hle_##name)
TALVO_REG("gdi32.dll", ChoosePixelFormat, 2);
TALVO_REG("gdi32.dll", DescribePixelFormat, 4);
TALVO_REG("gdi32.dll", SetPixelFormat, 3);
TALVO_REG("gdi32.dll", GetPixelFormat, 1);
Registrar reg_wglChoosePixelFormat("opengl32.dll", "wglChoosePixelFormat", 2, hle_ChoosePixelFormat);
Registrar reg_wglDescribePixelFormat("opengl32.dll", "wglDescribePixelFormat", 4, hle_DescribePixelFormat);
Registrar reg_wglSetPixelFormat("opengl32.dll", "wglSetPixelFormat", 3, hle_SetPixelFormat);
Registrar reg_wglGetPixelFormat("opengl32.dll", "wglGetPixelFormat", 1, hle_GetPixelFormat);
TALVO_REG("gdi32.dll", GetDeviceGammaRamp, 2);
TALVO_REG("gdi32.dll", SetDeviceGammaRamp, 2);
TALVO_REG("opengl32.dll", wglCreateContext, 1);
TALVO_REG("opengl32.dll", wglMakeCurrent, 2);
TALVO_REG("opengl32.dll", wglDeleteContext, 1);
TALVO_REG("opengl32.dll", wglGetCurrentContext, 0);
TALVO_REG("opengl32.dll", wglGetCurrentDC, 0);
TALVO_REG("gdi32.dll", SwapBuffers, 1);
TALVO_REG("opengl32.dll", wglSwapBuffers, 1);
TALVO_REG("opengl32.dll", wglSwapLayerBuffers, 2);
TALVO_REG("opengl32.dll", wglGetProcAddress, 1);
TALVO_REG("opengl32.dll", wglGetExtensionsStringEXT, 0);
TALVO_REG("opengl32.dll", wglSwapIntervalEXT, 1);
TALVO_REG("opengl32.dll", wglGetSwapIntervalEXT, 0);
#undef TALVO_REG

}  // namespace
}  // namespace talvo::hle
