// kernel32: thread objects of CreateThread, and the small thread, priority,
// affinity and process-inspection API.
#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/core/thread_stop.h"
#include "runtime/kernel32/objects.h"

#include <map>

namespace talvo {
namespace {

// Guarded by WaitMutex(). Holds a thread's object until the thread ends;
// after that only handles keep it, and the last one releases the thread's
// guest memory.
auto& g_thread_objs = *new std::map<uint32_t, std::shared_ptr<ThreadObject>>;

// Guarded by WaitMutex(). The ended flags of running threads that have
// taken a mutex; each mutex they own holds one too.
auto& g_ended_flags = *new std::map<uint32_t, std::shared_ptr<bool>>;

std::atomic<uint32_t> g_process_affinity{0};

// Guarded by WaitMutex(). The priority level SetThreadPriority gave each
// thread; the host's scheduling does not change.
auto& g_priorities = *new std::map<uint32_t, int32_t>;

// False when the host refused the thread: it is left unstarted.
bool RunThreadObject(const std::shared_ptr<ThreadObject>& t) {
  if (t->started.exchange(true)) return true;
  if (StartHostThread(t->thread, t->entry, t->parameter)) return true;
  t->started = false;
  return false;
}

}  // namespace

ThreadObject::~ThreadObject() {
  // Read without the wait mutex: the last reference is gone, so nothing
  // else can change it.
  if (finished && thread) ReleaseGuestThread(thread);
}

std::shared_ptr<ThreadObject> CurrentThreadObject() {
  Thread* t = CurrentThread();
  if (!t) return nullptr;
  std::lock_guard lock(WaitMutex());
  std::shared_ptr<ThreadObject>& obj = g_thread_objs[t->id];
  if (!obj) {
    // A thread CreateThread did not make (the main thread, a service
    // thread) gets its object when a call first names it.
    obj = std::make_shared<ThreadObject>();
    obj->thread = t;
    obj->started = true;
  }
  return obj;
}

std::shared_ptr<const bool> ThreadEndedFlag(uint32_t tid) {
  if (tid == 0) return nullptr;
  std::shared_ptr<bool>& flag = g_ended_flags[tid];
  if (!flag) flag = std::make_shared<bool>(false);
  return flag;
}

void OnGuestThreadFinished(uint32_t tid, uint32_t exit_code) {
  GuestSyncPoint sync;
  std::shared_ptr<ThreadObject> dropped;  // may be the last reference
  {
    std::lock_guard lock(WaitMutex());
    // Every mutex the thread still owns is abandoned at once.
    if (auto flag = g_ended_flags.find(tid); flag != g_ended_flags.end()) {
      *flag->second = true;
      g_ended_flags.erase(flag);
    }
    auto it = g_thread_objs.find(tid);
    if (it != g_thread_objs.end()) {
      it->second->finished = true;
      it->second->exit_code = exit_code;
      dropped = std::move(it->second);
      g_thread_objs.erase(it);
    }
    g_priorities.erase(tid);
  }
  SignalChanged();
}

void EndGuestThreads(const std::vector<Thread*>& threads, uint32_t code) {
  // As TerminateThread ends each, with the process's exit code.
  for (Thread* t : threads) {
    std::shared_ptr<ThreadObject> obj;
    {
      std::lock_guard lock(WaitMutex());
      if (auto it = g_thread_objs.find(t->id); it != g_thread_objs.end()) obj = it->second;
    }
    if (obj && !obj->started.exchange(true)) {
      OnGuestThreadFinished(t->id, code);
      UncountGuestThread(t);
      continue;
    }
    TerminateGuestThread(t, code);
  }
  // The waits they are blocked in re-test after this.
  { std::lock_guard lock(WaitMutex()); }
  SignalChanged();
}

namespace hle {
uint32_t SystemAffinityMask() { return uint32_t((uint64_t(1) << (GuestProcessorCount() % 32)) - 1); }
uint32_t ProcessAffinityMask() {
  const uint32_t m = g_process_affinity.load();
  return m ? m : SystemAffinityMask();
}
}  // namespace hle

// ---- Handlers.
namespace {

using hle::Arg;

uint32_t hle_CreateThread(Ctx& c) {
  GuestSyncPoint sync;
  const uint32_t stack_size = Arg(c, 1), entry = Arg(c, 2), parameter = Arg(c, 3), flags = Arg(c, 4),
                 id_out = Arg(c, 5);
  auto obj = std::make_shared<ThreadObject>();
  // Out of guest address space (stack, environment block or TLS blocks):
  // the call fails, as on Windows, rather than the run.
  obj->thread = TryCreateGuestThread(stack_size ? stack_size : g_proc->exe.stack_reserve);
  if (!obj->thread) {
    hle::SetLastError(8);
    return 0;
  }
  obj->entry = entry;
  obj->parameter = parameter;
  {
    std::lock_guard lock(WaitMutex());
    g_thread_objs[obj->thread->id] = obj;
  }
  CountGuestThread(obj->thread);
  if (id_out) Wr32(id_out, obj->thread->id);
  const uint32_t handle = NewHandle(obj);
  const bool suspended = (flags & 0x4) != 0;
  if (g_trace)
    TraceF("  CreateThread entry=%08X param=%08X -> tid %04X%s\n", entry, parameter, obj->thread->id,
           suspended ? " (suspended)" : "");
  if (suspended) {
    obj->thread->suspend_count.store(1);
  } else if (!RunThreadObject(obj)) {
    // No host thread (`ulimit -u`, address space): as Windows out of
    // memory for one, NULL and ERROR_NOT_ENOUGH_MEMORY; the thread that
    // never ran is dropped with its handle.
    OnGuestThreadFinished(obj->thread->id, 0);
    UncountGuestThread(obj->thread);
    CloseHandleValue(handle);
    hle::SetLastError(8);
    return 0;
  }
  return handle;
}

// The thread object of a handle, the pseudo handle of the calling thread
// included; null (last error 6) for anything else.
std::shared_ptr<ThreadObject> ThreadOf(uint32_t handle) {
  if (handle == kCurrentThread) {
    if (std::shared_ptr<ThreadObject> t = CurrentThreadObject()) return t;
  } else if (std::shared_ptr<KObject> o = GetHandle(handle); o && o->type == KObject::Type::Thread) {
    return std::static_pointer_cast<ThreadObject>(o);
  }
  hle::SetLastError(6);
  return nullptr;
}

// The previous suspend count; a thread made suspended starts when the count
// reaches 0.
uint32_t hle_ResumeThread(Ctx& c) {
  GuestSyncPoint sync;
  const std::shared_ptr<ThreadObject> t = ThreadOf(Arg(c, 0));
  if (!t) return 0xFFFFFFFFu;
  const uint32_t before = ResumeGuestThread(t->thread);
  if (before == 1 && !RunThreadObject(t)) {
    // The host refused the thread: it stays suspended, to be resumed again.
    t->thread->suspend_count.store(1);
    return hle::Fail(8, 0xFFFFFFFFu);
  }
  return before;
}

// The previous suspend count. A running thread is stopped at its next safe
// point before this returns; it runs no guest code until resumed.
uint32_t hle_SuspendThread(Ctx& c) {
  GuestSyncPoint sync;
  const std::shared_ptr<ThreadObject> t = ThreadOf(Arg(c, 0));
  if (!t) return 0xFFFFFFFFu;
  {
    std::lock_guard lock(WaitMutex());
    if (t->finished) return hle::Fail(5, 0xFFFFFFFFu);
  }
  if (t->thread->suspend_count.load() >= 127) return hle::Fail(156, 0xFFFFFFFFu);  // MAXIMUM_SUSPEND_COUNT
  return SuspendGuestThread(t->thread);
}

// The thread ends at its next safe point with the code: its handle is
// signalled and what it held (a critical section) stays held.
uint32_t hle_TerminateThread(Ctx& c) {
  GuestSyncPoint sync;
  const uint32_t code = Arg(c, 1);
  const std::shared_ptr<ThreadObject> t = ThreadOf(Arg(c, 0));
  if (!t) return 0;
  if (t->thread == CurrentThread()) throw GuestThreadExit{code};
  {
    std::lock_guard lock(WaitMutex());
    if (t->finished) return 1;
  }
  if (!t->started.exchange(true)) {
    // Never started: it ends without running.
    OnGuestThreadFinished(t->thread->id, code);
    UncountGuestThread(t->thread);
    return 1;
  }
  TerminateGuestThread(t->thread, code);
  // A wait it is blocked in re-tests after this: the lock orders the
  // request before the wake-up.
  { std::lock_guard lock(WaitMutex()); }
  SignalChanged();
  return 1;
}

uint32_t hle_GetThreadPriority(Ctx& c) {
  const std::shared_ptr<ThreadObject> t = ThreadOf(Arg(c, 0));
  if (!t) return 0x7FFFFFFFu;  // THREAD_PRIORITY_ERROR_RETURN
  std::lock_guard lock(WaitMutex());
  auto it = g_priorities.find(t->thread->id);
  return it == g_priorities.end() ? 0 : uint32_t(it->second);
}

// The levels of SetThreadPriority's documentation: IDLE (-15), LOWEST (-2)
// to HIGHEST (2), TIME_CRITICAL (15).
uint32_t hle_SetThreadPriority(Ctx& c) {
  const int32_t level = int32_t(Arg(c, 1));
  const std::shared_ptr<ThreadObject> t = ThreadOf(Arg(c, 0));
  if (!t) return 0;
  if (!(level == -15 || level == 15 || (level >= -2 && level <= 2))) return hle::Fail(87);
  std::lock_guard lock(WaitMutex());
  if (!t->finished) g_priorities[t->thread->id] = level;
  return 1;
}

uint32_t hle_ExitThread(Ctx& c) {
  GuestSyncFence();
  throw GuestThreadExit{Arg(c, 0)};
}

// STILL_ACTIVE (259) until the thread has finished, then the code it ended
// with.
uint32_t hle_GetExitCodeThread(Ctx& c) {
  const uint32_t handle = Arg(c, 0), out = Arg(c, 1);
  uint32_t code = 259;
  if (handle != kCurrentThread) {
    const std::shared_ptr<KObject> o = GetHandle(handle);
    if (!o || o->type != KObject::Type::Thread) {
      hle::SetLastError(6);
      return 0;
    }
    const auto* t = static_cast<const ThreadObject*>(o.get());
    std::lock_guard lock(WaitMutex());
    if (t->finished) code = t->exit_code;
  }
  Wr32(out, code);
  return 1;
}

uint32_t hle_Zero(Ctx&) { return 0; }
uint32_t hle_One(Ctx&) { return 1; }
uint32_t hle_NormalPriorityClass(Ctx&) { return 32; }

uint32_t hle_GetProcessAffinityMask(Ctx& c) {
  Wr32(Arg(c, 1), hle::ProcessAffinityMask());
  Wr32(Arg(c, 2), hle::SystemAffinityMask());
  return 1;
}

uint32_t hle_SetProcessAffinityMask(Ctx& c) {
  const uint32_t mask = Arg(c, 1);
  if (mask == 0 || (mask & ~hle::SystemAffinityMask())) {
    hle::SetLastError(87);
    return 0;
  }
  g_process_affinity.store(mask);
  return 1;
}

uint32_t hle_SetThreadAffinityMask(Ctx& c) {
  const uint32_t mask = Arg(c, 1), process = hle::ProcessAffinityMask();
  if (mask == 0 || (mask & ~process)) {
    hle::SetLastError(87);
    return 0;
  }
  return process;
}

uint32_t hle_AccessDenied(Ctx&) {
  hle::SetLastError(5);
  return 0;
}

uint32_t hle_CreateToolhelp32Snapshot(Ctx&) {
  hle::SetLastError(5);
  return 0xFFFFFFFFu;
}

hle::Registrar r_CreateThread("kernel32.dll", "CreateThread", 6, hle_CreateThread);
hle::Registrar r_ResumeThread("kernel32.dll", "ResumeThread", 1, hle_ResumeThread);
hle::Registrar r_SuspendThread("kernel32.dll", "SuspendThread", 1, hle_SuspendThread);
hle::Registrar r_TerminateThread("kernel32.dll", "TerminateThread", 2, hle_TerminateThread);
hle::Registrar r_ExitThread("kernel32.dll", "ExitThread", 1, hle_ExitThread);
hle::Registrar r_GetExitCodeThread("kernel32.dll", "GetExitCodeThread", 2, hle_GetExitCodeThread);
hle::Registrar r_GetThreadPriority("kernel32.dll", "GetThreadPriority", 1, hle_GetThreadPriority);
hle::Registrar r_SetThreadPriority("kernel32.dll", "SetThreadPriority", 2, hle_SetThreadPriority);
hle::Registrar r_GetPriorityClass("kernel32.dll", "GetPriorityClass", 1, hle_NormalPriorityClass);
hle::Registrar r_SetPriorityClass("kernel32.dll", "SetPriorityClass", 2, hle_One);
hle::Registrar r_GetProcessAffinityMask("kernel32.dll", "GetProcessAffinityMask", 3, hle_GetProcessAffinityMask);
hle::Registrar r_SetProcessAffinityMask("kernel32.dll", "SetProcessAffinityMask", 2, hle_SetProcessAffinityMask);
hle::Registrar r_SetThreadAffinityMask("kernel32.dll", "SetThreadAffinityMask", 2, hle_SetThreadAffinityMask);
hle::Registrar r_GetThreadContext("kernel32.dll", "GetThreadContext", 2, hle_AccessDenied);
hle::Registrar r_OpenProcess("kernel32.dll", "OpenProcess", 3, hle_AccessDenied);
hle::Registrar r_CreateToolhelp32Snapshot("kernel32.dll", "CreateToolhelp32Snapshot", 2,
                                          hle_CreateToolhelp32Snapshot);
hle::Registrar r_Thread32First("kernel32.dll", "Thread32First", 2, hle_Zero);
hle::Registrar r_Thread32Next("kernel32.dll", "Thread32Next", 2, hle_Zero);

}  // namespace
}  // namespace talvo
