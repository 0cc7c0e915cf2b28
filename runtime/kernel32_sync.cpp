// kernel32: kernel objects and the handle table, waits, and the guest
// threads made by CreateThread.
#include <chrono>
#include <map>

#include "image/log.h"
#include "runtime/hle.h"
#include "runtime/kernel32.h"

namespace talvo {
namespace {

// Never destroyed: guest threads may still use them while the host exits.
std::mutex g_handles_mu;
auto& g_handles = *new std::map<uint32_t, std::shared_ptr<KObject>>;
uint32_t g_next_handle = 0x100;

// Guarded by WaitMutex().
auto& g_thread_objs = *new std::map<uint32_t, std::shared_ptr<ThreadObject>>;

// Every wait sleeps on the one condition variable, so all sleepers must wake and test their own
// objects; waking just one could pick a thread waiting for something else.
void SignalChanged() { WaitCv().notify_all(); }

// The atomic exchange lets one caller through, so a guest thread cannot be started twice; later
// callers get false.
bool RunThreadObject(const std::shared_ptr<ThreadObject>& t) {
  if (t->started.exchange(true)) return false;
  StartHostThread(t->thread, t->entry, t->parameter);
  return true;
}

// A handle's object as something to wait on; the pseudo handle of the
// current thread names the calling thread's own object.
std::shared_ptr<Waitable> AsWaitable(uint32_t handle) {
  if (handle == 0xFFFFFFFEu) {
    Thread* t = CurrentThread();
    if (!t) return nullptr;
    std::lock_guard lock(WaitMutex());
    // Only threads made by hle_CreateThread are entered here; for others the lookup gives null and
    // the wait fails as on a bad handle.
    auto it = g_thread_objs.find(t->id);
    return it == g_thread_objs.end() ? nullptr : it->second;
  }
  return std::dynamic_pointer_cast<Waitable>(GetHandle(handle));
}

}  // namespace

KObject::~KObject() = default;
// By default a finished wait changes nothing in the object.
void Waitable::Acquire(uint32_t) {}
void Waitable::Waiting(uint32_t, bool) {}

uint32_t NewHandle(std::shared_ptr<KObject> object) {
  std::lock_guard lock(g_handles_mu);
  const uint32_t h = g_next_handle;
  g_next_handle += 4;
  g_handles[h] = std::move(object);
  return h;
}

std::shared_ptr<KObject> GetHandle(uint32_t handle) {
  std::lock_guard lock(g_handles_mu);
  auto it = g_handles.find(handle);
  return it == g_handles.end() ? nullptr : it->second;
}

bool CloseHandleValue(uint32_t handle) {
  // Declared before the lock so that it is destroyed after it: an object's destructor may then use
  // the handle table without deadlocking on g_handles_mu.
  std::shared_ptr<KObject> dropped;  // destroyed outside the lock
  std::lock_guard lock(g_handles_mu);
  auto it = g_handles.find(handle);
  if (it == g_handles.end()) return false;
  dropped = std::move(it->second);
  g_handles.erase(it);
  return true;
}

// Gives -1 for null and for objects that are not standard streams, which hle_WriteFile turns into
// error 6.
int FileFd(const KObject* object) {
  if (object && object->type == KObject::Type::StdIo) return static_cast<const StdIoObject*>(object)->fd;
  return -1;
}

void GuestSyncFence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

std::mutex& WaitMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::condition_variable& WaitCv() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

// Returns the index of the object that ended the wait, 0 when wait_all is met, or 258
// (WAIT_TIMEOUT). The pointers are not owned: the caller must keep the objects alive throughout
// and must not hold WaitMutex().
uint32_t WaitObjects(const std::vector<Waitable*>& objects, bool wait_all, uint32_t timeout_ms) {
  Thread* t = CurrentThread();
  const uint32_t tid = t ? t->id : 0;
  // Fixed once, so wakeups for other objects do not extend the wait: with 100 ms, a wakeup at 60
  // ms leaves 40.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Held from the test until the sleep begins, so a change made under this mutex cannot slip in
  // between and have its notification missed.
  std::unique_lock lock(WaitMutex());
  for (Waitable* w : objects) w->Waiting(tid, true);
  uint32_t result = 258;
  for (;;) {
    if (wait_all) {
      // Nothing is acquired until all objects are signalled together, so an unfinished wait holds
      // none of them.
      bool all = true;
      for (Waitable* w : objects)
        if (!w->Signalled(tid)) {
          all = false;
          break;
        }
      if (all) {
        for (Waitable* w : objects) w->Acquire(tid);
        result = 0;
        break;
      }
    } else {
      bool done = false;
      // The lowest signalled index wins and only that object is acquired: with 1 and 3 signalled,
      // the result is 1 and object 3 is untouched.
      for (size_t i = 0; i < objects.size(); ++i)
        if (objects[i]->Signalled(tid)) {
          objects[i]->Acquire(tid);
          result = uint32_t(i);
          done = true;
          break;
        }
      if (done) break;
    }
    // A zero timeout is a poll: one test, no sleep.
    if (timeout_ms == 0) break;
    if (timeout_ms == 0xFFFFFFFFu) {
      WaitCv().wait(lock);
    } else if (WaitCv().wait_until(lock, deadline) == std::cv_status::timeout) {
      break;
    }
  }
  for (Waitable* w : objects) w->Waiting(tid, false);
  return result;
}

void OnGuestThreadFinished(uint32_t tid) {
  GuestSyncPoint sync;
  {
    std::lock_guard lock(WaitMutex());
    auto it = g_thread_objs.find(tid);
    if (it != g_thread_objs.end()) it->second->finished = true;
  }
  SignalChanged();
}

// ---- Handlers.
namespace {

using hle::Arg;

uint32_t hle_CloseHandle(Ctx& c) {
  if (CloseHandleValue(Arg(c, 0))) return 1;
  hle::SetLastError(6);
  return 0;
}

uint32_t hle_CreateThread(Ctx& c) {
  GuestSyncPoint sync;
  const uint32_t stack_size = Arg(c, 1), entry = Arg(c, 2), parameter = Arg(c, 3), flags = Arg(c, 4),
                 id_out = Arg(c, 5);
  auto obj = std::make_shared<ThreadObject>();
  // A stack the address space cannot hold fails the call, as on Windows.
  obj->thread = TryCreateGuestThread(stack_size ? stack_size : g_proc->exe.stack_reserve);
  if (!obj->thread) {
    hle::SetLastError(8);
    return 0;
  }
  obj->entry = entry;
  obj->parameter = parameter;
  {
    std::lock_guard lock(WaitMutex());
    // Must come before the thread starts: OnGuestThreadFinished finds the object by id, and a
    // short thread ending first would never be marked finished, leaving its waiters asleep.
    g_thread_objs[obj->thread->id] = obj;
  }
  if (id_out) Wr32(id_out, obj->thread->id);
  const uint32_t handle = NewHandle(obj);
  // 0x4 is CREATE_SUSPENDED: the handle and id are valid, but the thread stays unstarted until
  // RunThreadObject is called for it.
  const bool suspended = (flags & 0x4) != 0;
  if (g_trace)
    TraceF("  CreateThread entry=%08X param=%08X -> tid %04X%s\n", entry, parameter, obj->thread->id,
           suspended ? " (suspended)" : "");
  if (!suspended) RunThreadObject(obj);
  return handle;
}

uint32_t hle_ExitThread(Ctx& c) {
  GuestSyncFence();
  // Leaves by exception, so control never returns to the guest code after the call.
  throw GuestThreadExit{Arg(c, 0)};
}

uint32_t hle_WaitForSingleObject(Ctx& c) {
  GuestSyncPoint sync;
  const std::shared_ptr<Waitable> w = AsWaitable(Arg(c, 0));
  if (!w) {
    hle::SetLastError(6);
    return 0xFFFFFFFFu;
  }
  // The local w keeps the object alive during the wait, even if another thread closes the handle.
  return WaitObjects({w.get()}, false, Arg(c, 1));
}

hle::Registrar r_CloseHandle("kernel32.dll", "CloseHandle", 1, hle_CloseHandle);
hle::Registrar r_CreateThread("kernel32.dll", "CreateThread", 6, hle_CreateThread);
hle::Registrar r_ExitThread("kernel32.dll", "ExitThread", 1, hle_ExitThread);
hle::Registrar r_WaitForSingleObject("kernel32.dll", "WaitForSingleObject", 2, hle_WaitForSingleObject);

}  // namespace
}  // namespace talvo
