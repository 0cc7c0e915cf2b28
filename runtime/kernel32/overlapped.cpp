// kernel32: overlapped file I/O and completion ports. Every overlapped file
// operation runs at once on the calling thread and is then reported the
// Win32 way: through the OVERLAPPED, its event and the bound port's queue.
#include <errno.h>
#include <unistd.h>

#include <chrono>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/core/lazy_mem.h"
#include "runtime/core/stall.h"
#include "runtime/kernel32/objects.h"

namespace talvo {

// port must really be a CompletionPort, since the cast is unchecked. One condition variable serves
// all waiters, so everyone is woken and each looks at its own queue again.
void PostCompletion(KObject* port, uint32_t bytes, uint32_t key, uint32_t overlapped, uint32_t status) {
  {
    std::lock_guard lock(WaitMutex());
    static_cast<CompletionPort*>(port)->queue.push_back({bytes, key, overlapped, status});
  }
  SignalChanged();
}

bool AssociateFileWithPort(uint32_t handle, const std::shared_ptr<KObject>& port, uint32_t key, uint32_t* error) {
  const std::shared_ptr<KObject> o = GetHandle(handle);
  if (!o) {
    *error = 6;
    return false;
  }
  // Sockets keep their binding elsewhere and must leave before the cast to FileObject.
  if (o->type == KObject::Type::Socket) return SocketHooks().associate_port(o.get(), port, key, error);
  if (o->type != KObject::Type::File)
    FatalF("CreateIoCompletionPort: associating a handle that is not a file is not implemented");
  auto* file = static_cast<FileObject*>(o.get());
  std::lock_guard lock(WaitMutex());
  // A file is bound once for its lifetime; a second attempt fails even with the same port. Port
  // and key are set under one lock, so OverlappedIo never sees one without the other.
  if (file->port) {
    *error = 87;
    return false;
  }
  file->port = port;
  file->key = key;
  return true;
}

uint32_t OverlappedIo(uint32_t handle, bool write, uint32_t buffer, uint32_t length, uint32_t count_out,
                      uint32_t overlapped) {
  // Holding this reference keeps the descriptor open during the transfer even if another thread
  // closes the handle.
  const std::shared_ptr<KObject> o = GetHandle(handle);
  if (!o || o->type != KObject::Type::File)
    FatalF("%s with OVERLAPPED on a handle that is not a file is not implemented", write ? "WriteFile" : "ReadFile");
  auto* file = static_cast<FileObject*>(o.get());
  // ReadOrWrite checked that the buffer is committed memory.
  const uint32_t off_low = Rd32(overlapped + 8), off_high = Rd32(overlapped + 12);
  // The high half is widened before the shift: low 0x10 with high 1 is 0x100000010.
  off_t pos = off_t((uint64_t(off_high) << 32) | off_low);
  // An offset of all ones asks Win32 to write at the end of the file.
  if (write && off_low == 0xFFFFFFFFu && off_high == 0xFFFFFFFFu) pos = lseek(file->fd, 0, SEEK_END);
  lazy::Touch(buffer, length);
  ssize_t n = 0;
  int err = 0;
  if (length && write) {
    // As without an OVERLAPPED: a write the file cannot take whole (a full
    // disk) fails, the count saying what was written.
    size_t written = 0;
    // pwrite may take only part of the data, so the rest is offered again from where it stopped.
    while (written < length) {
      const ssize_t w = pwrite(file->fd, GPtr(buffer) + written, length - written, pos + off_t(written));
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno and would repeat forever, so it counts as a full disk.
      if (w <= 0) {
        err = w < 0 ? errno : ENOSPC;
        break;
      }
      written += size_t(w);
    }
    n = ssize_t(written);
  } else if (length) {
    n = pread(file->fd, GPtr(buffer), length, pos);
    if (n < 0) err = errno;
  }
  if (n > 0) stall::FileBytes(uint64_t(n));
  if (err || pos < 0) {
    if (write && count_out) Wr32(count_out, uint32_t(n));
    // A synchronous handle's file position still moves past the part that was written.
    if (write && n > 0 && !file->overlapped) lseek(file->fd, pos + n, SEEK_SET);
    hle::SetLastError(hle::ErrnoToWin(err ? err : errno));
    return 0;
  }
  // Nothing read although something was asked for means the end of the file. This returns before
  // the event and the port are reached, so neither reports it. A shorter read, or one of length 0,
  // is a success.
  if (!write && length && n == 0) {
    Wr32(overlapped + 0, 0xC0000011u);
    Wr32(overlapped + 4, 0);
    hle::SetLastError(38);
    return 0;
  }
  // Status and count go in before the event or packet, so a thread woken by either finds the
  // result there.
  Wr32(overlapped + 0, 0);
  Wr32(overlapped + 4, uint32_t(n));
  const uint32_t event = Rd32(overlapped + 16);
  // The low bit of the event handle is a flag that suppresses the port packet, not part of the
  // handle: 0x45 signals event 0x44 and queues nothing.
  if (event & ~1u) SignalEventHandle(event & ~1u, false);
  std::shared_ptr<KObject> port;
  uint32_t key = 0;
  {
    // Copied out so the lock is free again before PostCompletion takes it; the shared pointer
    // keeps the port alive meanwhile.
    std::lock_guard lock(WaitMutex());
    port = file->port;
    key = file->key;
  }
  // The transfer is already done, yet it is reported as pending (997) because its result comes
  // through the port. count_out is not written on this path.
  if (file->overlapped && port && !(event & 1)) {
    PostCompletion(port.get(), uint32_t(n), key, overlapped, 0);
    hle::SetLastError(997);
    return 0;
  }
  if (!file->overlapped) lseek(file->fd, pos + n, SEEK_SET);
  if (count_out) Wr32(count_out, uint32_t(n));
  return 1;
}

namespace hle {
// Only for failures: 0 has no entry here and, like any unlisted status, would end in FatalF.
uint32_t CompletionError(uint32_t status) {
  switch (status) {
    case 0xC0000001u: return 31;
    case 0xC00000B5u: return 121;
    case 0xC0000120u: return 995;
    case 0xC000020Du: return 64;
    case 0xC000023Cu: return 1231;
    case 0xC000023Du: return 1232;
    case 0xC0000241u: return 1236;
    default: FatalF("GetQueuedCompletionStatus: no Win32 error for status %08X", status);
  }
}
}  // namespace hle

// ---- Handlers.
namespace {

using hle::Arg;

// Null both for an unknown handle and for one of another kind, which the callers report alike.
std::shared_ptr<KObject> PortOf(uint32_t handle) {
  std::shared_ptr<KObject> o = GetHandle(handle);
  return o && o->type == KObject::Type::CompletionPort ? o : nullptr;
}

uint32_t hle_CreateIoCompletionPort(Ctx& c) {
  const uint32_t file = Arg(c, 0), existing = Arg(c, 1), key = Arg(c, 2);
  // The invalid handle value asks for a port with no file, so naming an existing port as well is
  // an error.
  if (file == 0xFFFFFFFFu) {
    if (existing) {
      hle::SetLastError(87);
      return 0;
    }
    return NewHandle(std::make_shared<CompletionPort>());
  }
  std::shared_ptr<KObject> port;
  if (existing) {
    port = PortOf(existing);
    if (!port) {
      hle::SetLastError(87);
      return 0;
    }
  } else {
    port = std::make_shared<CompletionPort>();
  }
  uint32_t error = 0;
  if (!AssociateFileWithPort(file, port, key, &error)) {
    hle::SetLastError(error);
    return 0;
  }
  // The handle is made only after the association succeeded, so a failure leaves no port handle
  // behind.
  return existing ? existing : NewHandle(port);
}

uint32_t hle_PostQueuedCompletionStatus(Ctx& c) {
  GuestSyncPoint sync;
  const std::shared_ptr<KObject> port = PortOf(Arg(c, 0));
  if (!port) {
    hle::SetLastError(6);
    return 0;
  }
  // The three values pass through as plain numbers; the guest may put anything in them, as the
  // overlapped address is not read. Status 0 makes the receiving call succeed.
  PostCompletion(port.get(), Arg(c, 1), Arg(c, 2), Arg(c, 3), 0);
  return 1;
}

uint32_t hle_GetQueuedCompletionStatus(Ctx& c) {
  GuestSyncPoint sync;
  const uint32_t bytes_out = Arg(c, 1), key_out = Arg(c, 2), ov_out = Arg(c, 3), timeout = Arg(c, 4);
  const std::shared_ptr<KObject> o = PortOf(Arg(c, 0));
  if (!o) {
    hle::SetLastError(6);
    return 0;
  }
  auto* port = static_cast<CompletionPort*>(o.get());
  // Fixed once, so wake-ups meant for other objects don't lengthen the wait. It is not used for an
  // infinite timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  std::unique_lock lock(WaitMutex());
  for (;;) {
    // Looked at before the timeout, so a timeout of 0 still takes a waiting packet.
    if (!port->queue.empty()) {
      const CompletionPort::Packet p = port->queue.front();
      port->queue.pop_front();
      lock.unlock();
      Wr32(bytes_out, p.bytes);
      Wr32(key_out, p.key);
      Wr32(ov_out, p.overlapped);
      // A failed operation still delivers its packet: the outputs are already written, so the
      // guest can tell which one failed.
      if (p.status == 0) return 1;
      hle::SetLastError(hle::CompletionError(p.status));
      return 0;
    }
    bool timed_out = timeout == 0;
    if (timeout == 0xFFFFFFFFu)
      WaitCv().wait(lock);
    else if (!timed_out)
      timed_out = WaitCv().wait_until(lock, deadline) == std::cv_status::timeout;
    // A packet that arrived just as the time ran out is still taken, by going round once more.
    if (timed_out && port->queue.empty()) {
      lock.unlock();
      // A zero overlapped address tells the guest that no packet was taken, unlike a packet for a
      // failed operation.
      Wr32(ov_out, 0);
      hle::SetLastError(258);
      return 0;
    }
  }
}

hle::Registrar r_CreateIoCompletionPort("kernel32.dll", "CreateIoCompletionPort", 4, hle_CreateIoCompletionPort);
hle::Registrar r_PostQueuedCompletionStatus("kernel32.dll", "PostQueuedCompletionStatus", 4,
                                            hle_PostQueuedCompletionStatus);
hle::Registrar r_GetQueuedCompletionStatus("kernel32.dll", "GetQueuedCompletionStatus", 5,
                                           hle_GetQueuedCompletionStatus);

}  // namespace
}  // namespace talvo
