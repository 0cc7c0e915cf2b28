// Overlapped socket operations: AcceptEx and overlapped ReadFile on sockets
// bound to a completion port. Each is queued, its socket watched by the
// socket I/O thread (one-shot read readiness), and completed the Win32 way:
// OVERLAPPED filled, event set, packet posted. Lock order: socket mutex
// before the wait mutex.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/core/host_threads.h"
#include "runtime/core/lazy_mem.h"
#include "runtime/platform/net.h"
#include "runtime/wsock32/socket.h"

namespace talvo {
namespace {

using hle::Arg;
using hle::Op;
using hle::SocketObject;
using hle::Valid;

constexpr uint32_t kPending = 259;
constexpr uint32_t kCancelled = 0xC0000120u;

// Under SocketMutex().
auto& g_ops = *new std::list<Op>;
platform::ReadPoller* g_poller = nullptr;

uint32_t StatusOf(int err) {
  switch (err) {
    case EPIPE:
    case ECONNRESET: return 0xC000020Du;
    case ENETDOWN:
    case ENETUNREACH: return 0xC000023Cu;
    case ECONNABORTED: return 0xC0000241u;
    case ETIMEDOUT: return 0xC00000B5u;
    case EHOSTDOWN:
    case EHOSTUNREACH: return 0xC000023Du;
    default: return 0xC0000001u;
  }
}

bool NetLog() {
  static const bool on = Env("NET_LOG") != nullptr;
  return on;
}

void Arm(const SocketObject& s) {
  if (!g_poller->Arm(s.state.fd, s.id)) FatalF("socket I/O: %s: %s", platform::ReadPoller::QueueName(), strerror(errno));
}

// An OVERLAPPED the guest released meanwhile gets nothing: no write, no
// event (its handle is gone with it) and no packet pointing at freed memory.
std::list<Op>::iterator End(std::list<Op>::iterator it, uint32_t status, uint32_t bytes) {
  const uint32_t ov = it->overlapped;
  if (!Valid(ov, 20)) return g_ops.erase(it);
  Wr32(ov + 0, status);
  Wr32(ov + 4, bytes);
  GuestSyncFence();
  const uint32_t event = Rd32(ov + 16);
  if (event > 1) SignalEventHandle(event & ~1u, false);
  if (!(event & 1) && it->port) PostCompletion(it->port.get(), bytes, it->key, ov, status);
  return g_ops.erase(it);
}

void PutAcceptAddress(uint32_t area, uint32_t length, const sockaddr_in& a) {
  std::memset(GPtr(area), 0, length);
  Wr32(area, 16);
  Wr16(area + 4, 2);
  std::memcpy(GPtr(area + 6), &a.sin_port, 2);
  std::memcpy(GPtr(area + 8), &a.sin_addr, 4);
}

struct Outcome {
  bool done;
  uint32_t status, bytes;
};

Outcome TryAccept(const Op& op) {
  const int lfd = op.socket->state.fd;
  // Nothing here may block under the socket mutex: a listener's host
  // descriptor is non-blocking (listen), so a connection another thread took
  // since the poller woke gives EAGAIN here instead of a wait.
  sockaddr_in peer;
  socklen_t len = sizeof peer;
  const int fd = accept(lfd, reinterpret_cast<sockaddr*>(&peer), &len);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return {false, 0, 0};
    return {true, StatusOf(errno), 0};
  }
  platform::NoSigPipe(fd);
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, op.accept_socket->state.nonblocking ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
  // The guest's accept SOCKET becomes the connection.
  const int target = op.accept_socket->state.fd;
  if (dup2(fd, target) < 0) {
    const int err = errno;
    close(fd);
    return {true, StatusOf(err), 0};
  }
  close(fd);
  fcntl(target, F_SETFD, fcntl(target, F_GETFD) | FD_CLOEXEC);
  sockaddr_in local;
  std::memset(&local, 0, sizeof local);
  len = sizeof local;
  getsockname(target, reinterpret_cast<sockaddr*>(&local), &len);
  const uint32_t area = op.buffer + op.length;
  if (Valid(area, op.local_length + op.remote_length)) {
    PutAcceptAddress(area, op.local_length, local);
    PutAcceptAddress(area + op.local_length, op.remote_length, peer);
  }
  return {true, 0, 0};
}

Outcome TryRead(const Op& op) {
  // The buffer may have been released since the read was queued.
  if (op.length && !Valid(op.buffer, op.length)) return {true, StatusOf(EFAULT), 0};
  if (op.length) lazy::Touch(op.buffer, op.length);
  const ssize_t n = recv(op.socket->state.fd, op.length ? GPtr(op.buffer) : nullptr, op.length, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return {false, 0, 0};
    if (NetLog()) fprintf(stderr, "wsock32: ReadFile: errno %d (%s)\n", errno, strerror(errno));
    return {true, StatusOf(errno), 0};
  }
  return {true, 0, uint32_t(n)};
}

void Service(uint64_t id) {
  for (auto it = g_ops.begin(); it != g_ops.end();) {
    if (it->socket->id != id) {
      ++it;
      continue;
    }
    // Without its OVERLAPPED nobody can learn the outcome: the operation ends
    // untried, leaving the connection or the data to the next one.
    const Outcome o = !Valid(it->overlapped, 20) ? Outcome{true, kCancelled, 0}
                      : it->accept                ? TryAccept(*it)
                                                  : TryRead(*it);
    if (!o.done) {
      Arm(*it->socket);
      return;
    }
    it = End(it, o.status, o.bytes);
  }
}

void IoThread(platform::ReadPoller* poller) {
  std::vector<uint64_t> ids;
  for (;;) {
    ids.clear();
    if (!poller->Wait(ids, 32)) {
      if (errno == EINTR) continue;
      FatalF("socket I/O: %s: %s", platform::ReadPoller::QueueName(), strerror(errno));
    }
    std::lock_guard lock(hle::SocketMutex());
    for (uint64_t id : ids) Service(id);
  }
}

// Set once the host refused the I/O thread, which is said once. Without
// it no overlapped operation could complete, so each fails at once; the
// next one asks for the thread again, as a Windows call that ran out of
// resources succeeds once there are some.
bool g_io_thread_refused = false;

// Caller holds the socket mutex. False when there is no thread to do it.
bool Queue(Op op) {
  if (!g_poller) {
    // Opened once, and kept for the thread while the host refuses it.
    static platform::ReadPoller* const p = [] {
      auto* made = new platform::ReadPoller;
      if (!made->Open()) FatalF("socket I/O: %s: %s", platform::ReadPoller::QueueName(), strerror(errno));
      return made;
    }();
    if (const int error = TryStartRuntimeThread(1024 * 1024, [] { IoThread(p); })) {
      if (!std::exchange(g_io_thread_refused, true))
        WarnF("cannot start the socket I/O thread: %s; overlapped socket calls fail until it can be\n",
              std::strerror(error));
      return false;
    }
    g_poller = p;
  }
  g_ops.push_back(std::move(op));
  Arm(*g_ops.back().socket);
  return true;
}

uint32_t hle_AcceptEx(Ctx& c) {
  const uint32_t listen_h = Arg(c, 0), accept_h = Arg(c, 1), out = Arg(c, 2), data_len = Arg(c, 3),
                 local_len = Arg(c, 4), remote_len = Arg(c, 5), received = Arg(c, 6), ov = Arg(c, 7);
  auto fail = [](uint32_t code) {
    hle::SetLastError(code);
    return 0u;
  };
  if (!ov || !Valid(ov, 20)) return fail(87);
  Wr32(ov + 0, kPending);
  Wr32(ov + 4, 0);
  if (!out) return fail(10022);
  if (!remote_len) return fail(10014);
  if (data_len) FatalF("AcceptEx receiving data with the connection is not implemented");
  if (local_len < 32 || remote_len < 32) FatalF("AcceptEx with an address area under 32 bytes is not implemented");
  if (uint64_t(local_len) + remote_len > 0xFFFFFFFFu || !Valid(out, local_len + remote_len)) return fail(10014);
  const std::shared_ptr<SocketObject> ls = hle::SocketOf(listen_h), as = hle::SocketOf(accept_h);
  std::lock_guard lock(hle::SocketMutex());
  if (!ls || ls->closed) return fail(10038);
  if (!ls->state.listening) return fail(10022);
  if (!as || as->closed) return fail(10038);
  if (!as->state.stream) return fail(10022);
  for (const Op& op : g_ops)
    if (op.accept_socket == as) return fail(10022);
  sockaddr_in peer;
  socklen_t len = sizeof peer;
  if (getpeername(as->state.fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return fail(10022);
  if (!ls->port) FatalF("AcceptEx on a socket with no completion port is not implemented");
  if (received && Valid(received, 4)) Wr32(received, 0);
  Op op;
  op.accept = true;
  op.socket = ls;
  op.accept_socket = as;
  op.port = ls->port;
  op.key = ls->key;
  op.overlapped = ov;
  op.buffer = out;
  op.local_length = local_len;
  op.remote_length = remote_len;
  // WSAENOBUFS: the host gave no thread to wait on the connection.
  if (!Queue(std::move(op))) return fail(10055);
  return fail(997);
}

uint32_t hle_GetAcceptExSockaddrs(Ctx& c) {
  const uint32_t base = Arg(c, 0) + Arg(c, 1), local_len = Arg(c, 2);
  const uint32_t local = Arg(c, 4), local_size = Arg(c, 5), remote = Arg(c, 6), remote_size = Arg(c, 7);
  // Only pointers to guest memory are written: a bad one is left alone.
  if (Valid(base, 4) && Valid(local_size, 4)) Wr32(local_size, Rd32(base));
  if (local && Valid(local, 4)) Wr32(local, base + 4);
  if (Valid(base + local_len, 4) && Valid(remote_size, 4)) Wr32(remote_size, Rd32(base + local_len));
  if (remote && Valid(remote, 4)) Wr32(remote, base + local_len + 4);
  return 0;
}

hle::Registrar r_AcceptEx("mswsock.dll", "AcceptEx", 8, hle_AcceptEx);
hle::Registrar r_GetAcceptExSockaddrs("mswsock.dll", "GetAcceptExSockaddrs", 8, hle_GetAcceptExSockaddrs);

}  // namespace

namespace hle {
void CancelOperations(const SocketObject* socket) {
  for (auto it = g_ops.begin(); it != g_ops.end();)
    it = it->socket.get() == socket || it->accept_socket.get() == socket ? End(it, kCancelled, 0) : std::next(it);
}
}  // namespace hle

bool AssociateSocketWithPort(KObject* socket, const std::shared_ptr<KObject>& port, uint32_t key, uint32_t* error) {
  auto* s = static_cast<SocketObject*>(socket);
  std::lock_guard lock(hle::SocketMutex());
  if (s->closed) {
    *error = 6;
    return false;
  }
  if (s->port) {
    *error = 87;
    return false;
  }
  s->port = port;
  s->key = key;
  return true;
}

// ReadFile and WriteFile on a socket without an OVERLAPPED wait for their
// transfer, as recv and send do.
static uint32_t SyncTransfer(uint32_t handle, uint32_t buffer, uint32_t length, uint32_t done, bool write) {
  uint32_t n = 0;
  const bool ok = hle::SocketFileTransfer(handle, buffer, length, write, &n);
  if (done && Valid(done, 4)) Wr32(done, n);
  return ok ? 1 : 0;
}

// An overlapped WriteFile is sent whole at once and completes at once: the
// OVERLAPPED filled, its event set and, on a completion port, a packet
// posted, as for an operation that finished synchronously.
uint32_t SocketWriteFile(uint32_t handle, uint32_t buffer, uint32_t length, uint32_t done, uint32_t overlapped) {
  if (!overlapped) return SyncTransfer(handle, buffer, length, done, true);
  if (!Valid(overlapped, 20)) {
    hle::SetLastError(998);
    return 0;
  }
  uint32_t n = 0;
  if (!hle::SocketFileTransfer(handle, buffer, length, true, &n)) return 0;
  if (done && Valid(done, 4)) Wr32(done, n);
  Wr32(overlapped + 0, 0);
  Wr32(overlapped + 4, n);
  GuestSyncFence();
  const uint32_t event = Rd32(overlapped + 16);
  if (event > 1) SignalEventHandle(event & ~1u, false);
  std::shared_ptr<KObject> port;
  uint32_t key = 0;
  if (const std::shared_ptr<SocketObject> s = hle::SocketOf(handle)) {
    std::lock_guard lock(hle::SocketMutex());
    port = s->port;
    key = s->key;
  }
  if (!(event & 1) && port) PostCompletion(port.get(), n, key, overlapped, 0);
  return 1;
}

uint32_t SocketReadFile(uint32_t handle, uint32_t buffer, uint32_t length, uint32_t done, uint32_t overlapped) {
  if (!overlapped) return SyncTransfer(handle, buffer, length, done, false);
  const std::shared_ptr<SocketObject> s = hle::SocketOf(handle);
  std::lock_guard lock(hle::SocketMutex());
  if (!s || s->closed) {
    hle::SetLastError(6);
    return 0;
  }
  if (!s->state.stream) FatalF("ReadFile on a datagram socket is not implemented");
  if (!s->port) FatalF("overlapped ReadFile on a socket with no completion port is not implemented");
  if ((length && !Valid(buffer, length)) || !Valid(overlapped, 20)) {
    hle::SetLastError(998);
    return 0;
  }
  Wr32(overlapped + 0, kPending);
  Wr32(overlapped + 4, 0);
  Op op;
  op.socket = s;
  op.port = s->port;
  op.key = s->key;
  op.overlapped = overlapped;
  op.buffer = buffer;
  op.length = length;
  if (!Queue(std::move(op))) {
    hle::SetLastError(8);
    return 0;
  }
  hle::SetLastError(997);
  return 0;
}

}  // namespace talvo
