// kernel32: events, mutexes and the wait functions. All their state lives
// under one mutex with one condition variable: every change wakes every
// waiter, and each waiter re-tests its own objects. A mutex whose owner
// thread ended goes to the next wait with WAIT_ABANDONED, as on Windows, so
// that a thread that died holding it does not hang every other.
#include <algorithm>
#include <chrono>

#include "runtime/core/hle.h"
#include "runtime/core/thread_stop.h"
#include "runtime/kernel32/objects.h"

namespace talvo {

uint32_t WaitObjects(const std::vector<Waitable*>& objects, bool wait_all, uint32_t timeout_ms) {
  const uint32_t tid = CurrentTid();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(WaitMutex());
  for (Waitable* w : objects) w->Waiting(tid, true);
  uint32_t result = 258;
  for (;;) {
    bool done = false;
    if (wait_all) {
      done = true;
      for (Waitable* w : objects)
        if (!w->Signalled(tid)) {
          done = false;
          break;
        }
      if (done) {
        result = 0;
        for (size_t i = 0; i < objects.size(); ++i)
          if (objects[i]->Acquire(tid) && result == 0) result = 0x80 + uint32_t(i);
      }
    } else {
      for (size_t i = 0; i < objects.size() && !done; ++i)
        if (objects[i]->Signalled(tid)) {
          result = (objects[i]->Acquire(tid) ? 0x80 : 0) + uint32_t(i);
          done = true;
        }
    }
    // A thread asked to end (TerminateThread) leaves the wait; the end of
    // the call ends it.
    if (done || timeout_ms == 0 || StopRequested()) break;
    if (timeout_ms == 0xFFFFFFFFu) {
      WaitCv().wait(lock);
    } else if (WaitCv().wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last test: the state may have changed just at the deadline.
      timeout_ms = 0;
    }
  }
  for (Waitable* w : objects) w->Waiting(tid, false);
  return result;
}

bool SignalEventHandle(uint32_t handle, bool pulse) {
  const std::shared_ptr<KObject> o = GetHandle(handle);
  if (!o || o->type != KObject::Type::Event) return false;
  {
    std::lock_guard lock(WaitMutex());
    auto* e = static_cast<EventObject*>(o.get());
    if (pulse)
      e->Pulse();
    else
      e->signalled = true;
  }
  SignalChanged();
  return true;
}

namespace {

// The process itself: it is signalled only once it has ended, which no
// thread of it can see.
struct RunningProcess : Waitable {
  RunningProcess() : Waitable(Type::Process) {}
  bool Signalled(uint32_t) const override { return false; }
};

}  // namespace

std::shared_ptr<Waitable> CurrentProcessObject() {
  static const std::shared_ptr<Waitable>& process = *new std::shared_ptr<Waitable>(std::make_shared<RunningProcess>());
  return process;
}

namespace {

using hle::Arg;

// A handle's object as something to wait on; the pseudo handles of the
// current thread and process name the caller's own objects.
std::shared_ptr<Waitable> AsWaitable(uint32_t handle) {
  if (handle == kCurrentThread) return CurrentThreadObject();
  if (handle == kCurrentProcess) return CurrentProcessObject();
  return std::dynamic_pointer_cast<Waitable>(GetHandle(handle));
}

uint32_t hle_CreateEventA(Ctx& c) {
  return CreateNamed(Arg(c, 3), std::make_shared<EventObject>(Arg(c, 1) != 0, Arg(c, 2) != 0));
}

uint32_t hle_OpenEventA(Ctx& c) { return hle::OpenNamed(Arg(c, 2), KObject::Type::Event); }

uint32_t hle_SetEvent(Ctx& c) {
  GuestSyncPoint sync;
  return SignalEventHandle(Arg(c, 0), false) ? 1 : hle::Fail(6);
}

uint32_t hle_PulseEvent(Ctx& c) {
  GuestSyncPoint sync;
  return SignalEventHandle(Arg(c, 0), true) ? 1 : hle::Fail(6);
}

uint32_t hle_ResetEvent(Ctx& c) {
  GuestSyncPoint sync;
  const std::shared_ptr<KObject> o = GetHandle(Arg(c, 0));
  if (!o || o->type != KObject::Type::Event) return hle::Fail(6);
  std::lock_guard lock(WaitMutex());
  static_cast<EventObject*>(o.get())->signalled = false;
  return 1;
}

uint32_t hle_CreateMutexA(Ctx& c) {
  GuestSyncPoint sync;
  const uint32_t h = CreateNamed(Arg(c, 2), std::make_shared<MutexObject>());
  if (h && Arg(c, 1)) {
    const std::shared_ptr<KObject> o = GetHandle(h);
    const uint32_t tid = CurrentTid();
    std::lock_guard lock(WaitMutex());
    auto* m = static_cast<MutexObject*>(o.get());
    if (m->Signalled(tid)) m->Acquire(tid);
  }
  return h;
}

uint32_t hle_OpenMutexA(Ctx& c) { return hle::OpenNamed(Arg(c, 2), KObject::Type::Mutex); }

uint32_t hle_ReleaseMutex(Ctx& c) {
  GuestSyncPoint sync;
  const std::shared_ptr<KObject> o = GetHandle(Arg(c, 0));
  if (!o || o->type != KObject::Type::Mutex) return hle::Fail(6);
  const uint32_t tid = CurrentTid();
  {
    std::lock_guard lock(WaitMutex());
    auto* m = static_cast<MutexObject*>(o.get());
    if (m->owner == 0 || m->owner != tid) {
      hle::SetLastError(288);  // ERROR_NOT_OWNER
      return 0;
    }
    if (--m->count == 0) m->owner = 0;
  }
  SignalChanged();
  return 1;
}

uint32_t hle_WaitForSingleObject(Ctx& c) {
  GuestSyncPoint sync;
  const std::shared_ptr<Waitable> w = AsWaitable(Arg(c, 0));
  if (!w) {
    hle::SetLastError(6);
    return 0xFFFFFFFFu;
  }
  return WaitObjects({w.get()}, false, Arg(c, 1));
}

uint32_t hle_WaitForMultipleObjects(Ctx& c) {
  GuestSyncPoint sync;
  const uint32_t count = Arg(c, 0), handles = Arg(c, 1);
  // As on Windows: a garbage count must not read or wait on gigabytes, and
  // an empty wait-any would never end.
  if (count == 0 || count > 64) {
    hle::SetLastError(87);
    return 0xFFFFFFFFu;
  }
  std::vector<std::shared_ptr<Waitable>> held;
  std::vector<Waitable*> objects;
  for (uint32_t i = 0; i < count; ++i) {
    std::shared_ptr<Waitable> w = AsWaitable(Rd32(handles + 4 * i));
    if (!w) {
      hle::SetLastError(6);
      return 0xFFFFFFFFu;
    }
    objects.push_back(w.get());
    held.push_back(std::move(w));
  }
  // Waiting for all of them, an object named twice could never be taken
  // twice at once: refused, as Windows refuses it. A wait for any is fine.
  const bool wait_all = Arg(c, 2) != 0;
  if (wait_all)
    for (size_t i = 0; i < objects.size(); ++i)
      if (std::find(objects.begin() + i + 1, objects.end(), objects[i]) != objects.end()) {
        hle::SetLastError(87);
        return 0xFFFFFFFFu;
      }
  return WaitObjects(objects, wait_all, Arg(c, 3));
}

hle::Registrar r_CreateEventA("kernel32.dll", "CreateEventA", 4, hle_CreateEventA);
hle::Registrar r_OpenEventA("kernel32.dll", "OpenEventA", 3, hle_OpenEventA);
hle::Registrar r_SetEvent("kernel32.dll", "SetEvent", 1, hle_SetEvent);
hle::Registrar r_PulseEvent("kernel32.dll", "PulseEvent", 1, hle_PulseEvent);
hle::Registrar r_ResetEvent("kernel32.dll", "ResetEvent", 1, hle_ResetEvent);
hle::Registrar r_CreateMutexA("kernel32.dll", "CreateMutexA", 3, hle_CreateMutexA);
hle::Registrar r_OpenMutexA("kernel32.dll", "OpenMutexA", 3, hle_OpenMutexA);
hle::Registrar r_ReleaseMutex("kernel32.dll", "ReleaseMutex", 1, hle_ReleaseMutex);
hle::Registrar r_WaitForSingleObject("kernel32.dll", "WaitForSingleObject", 2, hle_WaitForSingleObject);
hle::Registrar r_WaitForMultipleObjects("kernel32.dll", "WaitForMultipleObjects", 4, hle_WaitForMultipleObjects);

}  // namespace
}  // namespace talvo
