// wsock32: IPv4 stream and datagram sockets on the host's BSD sockets. A
// guest SOCKET is a handle of the common table, so CloseHandle reaches it
// too. Host calls that can block run outside the socket mutex; a socket's
// use count keeps its descriptor open until the last such call has left.
#include "runtime/wsock32/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/core/lazy_mem.h"
#include "runtime/platform/net.h"

namespace talvo {
namespace hle {

// The mutex is created at first use and never destroyed, so it can still be locked while static
// objects are being torn down.
std::mutex& SocketMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// The type tag is checked before the static cast, since the common table holds other kinds of
// object too. The returned pointer keeps the object alive even if the handle is closed meanwhile.
std::shared_ptr<SocketObject> SocketOf(uint32_t handle) {
  std::shared_ptr<KObject> o = GetHandle(handle);
  if (!o || o->type != KObject::Type::Socket) return nullptr;
  return std::static_pointer_cast<SocketObject>(o);
}

// Checks that a guest range is fully committed before a handler or the host touches it. A zero
// length is refused, so callers for which an empty buffer is fine must test the length first.
bool Valid(uint32_t address, uint32_t length) {
  if (address < 0x10000 || length == 0) return false;
  // The sum is made in 64 bits so that it can't wrap: 0xFFFFFFF0 plus 0x20 gives 0x100000010,
  // which the next line refuses.
  const uint64_t end = uint64_t(address) + length;  // one past the last byte
  if (end > 0x100000000ull) return false;
  const GuestMemory& m = g_proc->memory;
  // Starting from the page that holds the first byte makes a two-byte range across a page boundary
  // check both pages.
  for (uint64_t page = address & ~uint64_t(GuestMemory::kPageSize - 1); page < end; page += GuestMemory::kPageSize)
    if (!m.IsCommitted(uint32_t(page))) return false;
  return true;
}

// Maps a host errno to the Winsock code the guest expects; an errno without a case of its own
// becomes 10022, WSAEINVAL.
uint32_t WsaError(int err) {
  switch (err) {
    case EINTR: return 10004;
    case EBADF:
    case ENOTSOCK: return 10038;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case ENFILE:
    case EMFILE: return 10024;
    case EPIPE:
    case ECONNRESET: return 10054;
    case EAGAIN: return 10035;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, because equal case labels are an error.
    case EWOULDBLOCK: return 10035;
#endif
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case EOPNOTSUPP: return 10045;
    default: return 10022;
  }
}

// ---- LAN discovery.

bool IsLanDiscovery(uint32_t address, uint16_t port) { return address == 0xFFFFFFFFu && port == htons(6112); }

// Collects, in network order and without duplicates, the broadcast address of each running IPv4
// interface that can broadcast. Two interfaces on one subnet give one target, so that a datagram
// isn't sent there twice. The list stays the caller's to free.
std::vector<uint32_t> LanBroadcastTargets(const struct ifaddrs* list) {
  std::vector<uint32_t> targets;
  for (const struct ifaddrs* i = list; i; i = i->ifa_next) {
    const unsigned need = IFF_UP | IFF_RUNNING | IFF_BROADCAST;
    if ((i->ifa_flags & need) != need || (i->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT))) continue;
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const struct sockaddr* b = i->ifa_broadaddr;
    if (!b || b->sa_family != AF_INET) continue;
    const uint32_t addr = reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    // An interface that names no broadcast address, or just the limited one, adds no subnet to aim
    // at.
    if (addr == 0 || addr == 0xFFFFFFFFu) continue;
    bool seen = false;
    for (uint32_t t : targets) seen = seen || t == addr;
    if (!seen) targets.push_back(addr);
  }
  return targets;
}

// Makes several sends look like one to the caller: a single success is enough to return the full
// length, and if every target fails the result is -1 with the first failure's errno. With no
// targets it falls back to one send to 255.255.255.255.
ssize_t SendLanBroadcast(const std::vector<uint32_t>& targets, size_t length,
                         const std::function<ssize_t(uint32_t)>& send) {
  if (targets.empty()) return send(0xFFFFFFFFu);
  bool any = false;
  int first_errno = 0;
  for (uint32_t t : targets) {
    if (send(t) >= 0) {
      any = true;
    } else if (first_errno == 0) {
      // Saved at once, because a later send may overwrite errno.
      first_errno = errno;
    }
  }
  if (any) return ssize_t(length);
  errno = first_errno;
  return -1;
}

}  // namespace hle

namespace {

using hle::Arg;
using hle::Sock;
using hle::SocketObject;
using hle::Valid;

// Ids only count up, so an id in g_bound can't come to mean a newer socket, even if a handle value
// or descriptor number is used again.
uint64_t g_next_id = 1;  // under SocketMutex()

// The local address and port (network order) of each stream socket the game
// bound, by socket id; under SocketMutex().
struct Bound {
  uint32_t address;
  uint16_t port;
  // Borrowed from the socket, so that a later hle_bind can change options on it. CloseSocket
  // erases the entry under the mutex before the descriptor can be closed.
  int fd;
};
auto& g_bound = *new std::map<uint64_t, Bound>;

bool NetLog() {
  static const bool on = Env("NET_LOG") != nullptr;
  return on;
}

// The value returned serves both as INVALID_SOCKET and as SOCKET_ERROR, so every handler here can
// end with it.
uint32_t Fail(uint32_t code) {
  hle::SetLastError(code);
  return 0xFFFFFFFFu;
}

uint32_t FailErrno(const char* label) {
  // Copied first, since the logging below may change errno.
  const int err = errno;
  if (NetLog()) fprintf(stderr, "wsock32: %s: errno %d (%s)\n", label, err, strerror(err));
  return Fail(hle::WsaError(err));
}

// A socket held for one call: the state copied under the mutex, the
// descriptor kept open until the destructor (see SocketObject::users).
class Using {
 public:
  // The socket can be closed between the handle lookup and the lock, so the closed flag is tested
  // again under the mutex. In that case the object tests false, and the destructor has no count to
  // give back.
  explicit Using(uint32_t handle) : obj_(hle::SocketOf(handle)) {
    if (!obj_) return;
    std::lock_guard lock(hle::SocketMutex());
    if (obj_->closed || obj_->state.fd < 0) {
      obj_.reset();
      return;
    }
    ++obj_->users;
    s = obj_->state;
  }
  ~Using() {
    if (!obj_) return;
    std::lock_guard lock(hle::SocketMutex());
    // If CloseSocket ran while calls were in progress, it left the descriptor to them. With two
    // blocked receives the count goes from 2 to 1 to 0, and the second to leave closes it; -1 then
    // marks it as gone.
    if (--obj_->users == 0 && obj_->closed && obj_->state.fd >= 0) {
      close(obj_->state.fd);
      obj_->state.fd = -1;
    }
  }
  Using(const Using&) = delete;
  Using& operator=(const Using&) = delete;

  explicit operator bool() const { return obj_ != nullptr; }
  int fd() const { return s.fd; }
  uint64_t id() const { return obj_->id; }

  // Changes the stored state (unless the socket was closed) and the copy.
  template <class F>
  void Update(F change) {
    // The change runs twice, first on the copy and then on the shared state under the mutex, so it
    // must give the same result both times and must not take the mutex itself.
    change(s);
    std::lock_guard lock(hle::SocketMutex());
    if (!obj_->closed) change(obj_->state);
  }
  // Whether another thread closed the socket during this call.
  bool ClosedMeanwhile() const {
    std::lock_guard lock(hle::SocketMutex());
    return obj_->closed;
  }
  // For callers that already hold the socket mutex, as hle_bind does; ClosedMeanwhile would lock
  // it a second time and deadlock.
  bool ClosedMeanwhileLocked() const { return obj_->closed; }

  // A snapshot from the start of the call. Changes made by other threads don't show here; only
  // Update alters it.
  Sock s;

 private:
  std::shared_ptr<SocketObject> obj_;
};

// Wraps a host descriptor in a new socket object and gives it a guest handle. The id is set before
// the handle exists, so no other thread can see the object without one.
uint32_t Add(const Sock& state) {
  auto o = std::make_shared<SocketObject>();
  o->state = state;
  {
    std::lock_guard lock(hle::SocketMutex());
    o->id = g_next_id++;
  }
  return NewHandle(std::move(o));
}

// Shared by closesocket and the CloseHandle hook. It returns false for a handle that is not a
// socket and for a socket already closed, so the closing work is done once even if two threads
// race.
bool CloseSocket(uint32_t handle) {
  const std::shared_ptr<SocketObject> o = hle::SocketOf(handle);
  if (!o) return false;
  {
    std::lock_guard lock(hle::SocketMutex());
    if (o->closed) return false;
    // Set before the shutdown below, so that calls it wakes find the flag and report 10004 instead
    // of an end of stream, and so that no new Using can take hold of the socket.
    o->closed = true;
    g_bound.erase(o->id);
    hle::CancelOperations(o.get());
    if (o->state.fd >= 0) {
      if (o->users > 0) {
        // Wakes calls blocked on it; the last of them closes the descriptor.
        shutdown(o->state.fd, SHUT_RDWR);
      } else {
        close(o->state.fd);
        o->state.fd = -1;
      }
    }
  }
  // Called only after the socket mutex has been released by the block above.
  CloseHandleValue(handle);
  return true;
}

// Settings the host descriptor of every new socket gets.
void Prepare(int fd, bool nonblocking) {
  // Keeps the descriptor from being inherited by a program the host process starts.
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  platform::NoSigPipe(fd);
  const int fl = fcntl(fd, F_GETFL);
  // The mode is set in both directions because on some hosts an accepted socket inherits
  // O_NONBLOCK from its listener, and a listener's descriptor has it set.
  if (fl >= 0) fcntl(fd, F_SETFL, nonblocking ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
}

// Reads a 16-byte guest address into host form. The error code is written only when the result is
// false: 10014 for a bad or short buffer, 10047 for a family other than 2. Port and address are
// copied as bytes, being in network order on both sides.
bool ToHost(uint32_t name, uint32_t length, sockaddr_in& out, uint32_t& error) {
  if (!Valid(name, 16) || length < 16) {
    error = 10014;
    return false;
  }
  if (Rd16(name) != 2) {
    error = 10047;
    return false;
  }
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  std::memcpy(&out.sin_port, GPtr(name + 2), 2);
  std::memcpy(&out.sin_addr, GPtr(name + 4), 4);
  return true;
}

// The length is read and written: the guest must offer at least 16 bytes and gets 16 back. All
// checks come before the first write, so a false result leaves guest memory as it was.
bool ToGuest(const sockaddr_in& in, uint32_t name, uint32_t length_ptr) {
  if (!Valid(length_ptr, 4) || Rd32(length_ptr) < 16 || !Valid(name, 16)) return false;
  std::memset(GPtr(name), 0, 16);
  Wr16(name, 2);
  std::memcpy(GPtr(name + 2), &in.sin_port, 2);
  std::memcpy(GPtr(name + 4), &in.sin_addr, 4);
  Wr32(length_ptr, 16);
  return true;
}

int SetOpt(int fd, int level, int option, int value) { return setsockopt(fd, level, option, &value, sizeof value); }

bool NoLimitedBroadcast() {
  static const bool on = Env("TEST_NO_LIMITED_BROADCAST") != nullptr;
  return on;
}

ssize_t SendTo(int fd, const void* data, size_t length, int flags, const sockaddr_in& to, uint32_t target) {
  // With the variable set, a send to the limited broadcast address fails before it reaches the
  // host, while sends to subnet broadcast addresses still go out.
  if (NoLimitedBroadcast() && target == 0xFFFFFFFFu) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  // Only the address is replaced; the port stays the one the guest gave.
  sockaddr_in dest = to;
  dest.sin_addr.s_addr = target;
  return sendto(fd, data, length, flags, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
}

// Interfaces are listed anew at each send, so a network that comes or goes is noticed. If the
// listing fails, the targets stay empty and SendLanBroadcast uses the limited broadcast address.
ssize_t SendLanDiscovery(int fd, const void* data, size_t length, int flags, const sockaddr_in& to) {
  std::vector<uint32_t> targets;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    targets = hle::LanBroadcastTargets(list);
    freeifaddrs(list);
  }
  return hle::SendLanBroadcast(targets, length,
                               [&](uint32_t target) { return SendTo(fd, data, length, flags, to, target); });
}

// ---- Handlers.

uint32_t hle_socket(Ctx& c) {
  if (!hle::WsaStarted()) return Fail(hle::kWsaNotInitialised);
  const uint32_t af = Arg(c, 0), type = Arg(c, 1), protocol = Arg(c, 2);
  if (af != 2) return Fail(10047);
  if (type != 1 && type != 2) return Fail(10044);
  // Protocol 0 takes the type's default; otherwise it must match the type, 6 (TCP) with stream and
  // 17 (UDP) with datagram.
  if (protocol != 0 && !(type == 1 && protocol == 6) && !(type == 2 && protocol == 17)) return Fail(10043);
  const int fd = socket(AF_INET, type == 1 ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return Fail(hle::WsaError(errno));
  Prepare(fd, false);
  // This sets the host option only. Sock::reuse, by which hle_bind knows the guest's own choice,
  // is left alone.
  if (type == 1) SetOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  Sock s;
  s.fd = fd;
  s.stream = type == 1;
  return Add(s);
}

uint32_t hle_closesocket(Ctx& c) {
  if (!hle::WsaStarted()) return Fail(hle::kWsaNotInitialised);
  return CloseSocket(Arg(c, 0)) ? 0 : Fail(10038);
}

// A stream socket without the guest's SO_REUSEADDR may not bind an address
// and port another live socket holds: WSAEADDRINUSE, which a game uses to
// find a copy of itself already running. Within the game every bound socket
// is known. Towards other processes the host decides: the bind is tried
// without SO_REUSEADDR, which fails on a port in any use, then with it,
// which gets past connections in TIME_WAIT (a server that restarts binds
// its port again, as on Windows) but not past a listener, nor past a socket
// bound without it (a bound socket keeps it off until it listens or
// connects).
uint32_t hle_bind(Ctx& c) {
  if (!hle::WsaStarted()) return Fail(hle::kWsaNotInitialised);
  Using u(Arg(c, 0));
  if (!u) return Fail(10038);
  sockaddr_in a;
  uint32_t error = 0;
  if (!ToHost(Arg(c, 1), Arg(c, 2), a, error)) return Fail(error);
  // Held to the end of the function, so that the search of g_bound, the bind and the new entry are
  // one step and two threads can't both pass the check for one port. It is declared after the
  // Using, and so released before that destructor takes the same mutex.
  std::lock_guard lock(hle::SocketMutex());
  const bool exclusive = u.s.stream && !u.s.reuse;
  for (const auto& [id, where] : g_bound) {
    // Skips the socket itself, other ports, and two different specific addresses. A wildcard on
    // either side overlaps with everything on that port. A request for port 0 matches nothing,
    // since the entries hold the ports actually assigned.
    if (id == u.id() || where.port != a.sin_port ||
        (where.address != a.sin_addr.s_addr && where.address != INADDR_ANY && a.sin_addr.s_addr != INADDR_ANY))
      continue;
    if (exclusive) return Fail(10048);
    // With SO_REUSEADDR the game's own sockets there are shared, as
    // Windows shares them: the host needs the option on both sides.
    if (u.s.stream) {
      SetOpt(where.fd, SOL_SOCKET, SO_REUSEADDR, 1);
      SetOpt(where.fd, SOL_SOCKET, SO_REUSEPORT, 1);
    }
  }
  if (exclusive) SetOpt(u.fd(), SOL_SOCKET, SO_REUSEADDR, 0);
  int r = bind(u.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0 && exclusive && errno == EADDRINUSE) {
    SetOpt(u.fd(), SOL_SOCKET, SO_REUSEADDR, 1);
    r = bind(u.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Keeps the second bind's errno for the test and FailErrno below, since the option call may
    // change it.
    const int err = errno;
    SetOpt(u.fd(), SOL_SOCKET, SO_REUSEADDR, 0);
    errno = err;
  }
  if (r != 0) {
    // A failed bind leaves the socket as hle_socket made it, with the host option on, ready for
    // another try.
    if (exclusive) SetOpt(u.fd(), SOL_SOCKET, SO_REUSEADDR, 1);
    return FailErrno("bind");
  }
  if (u.s.stream) {
    sockaddr_in got;
    socklen_t len = sizeof got;
    // The address is read back because a bind to port 0 gets its port from the host. If the socket
    // was closed meanwhile, CloseSocket has already done its erase, and an entry added now would
    // stay behind with a dead descriptor.
    if (getsockname(u.fd(), reinterpret_cast<sockaddr*>(&got), &len) == 0 && !u.ClosedMeanwhileLocked())
      g_bound[u.id()] = {got.sin_addr.s_addr, got.sin_port, u.fd()};
  }
  return 0;
}

uint32_t Name(Ctx& c, bool peer) {
  if (!hle::WsaStarted()) return Fail(hle::kWsaNotInitialised);
  Using u(Arg(c, 0));
  if (!u) return Fail(10038);
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  socklen_t len = sizeof a;
  const int r = peer ? getpeername(u.fd(), reinterpret_cast<sockaddr*>(&a), &len)
                     : getsockname(u.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  if (r != 0) return FailErrno("getsockname/getpeername");
  // The host reports an unbound socket as address 0, port 0 with success, where Winsock fails with
  // WSAEINVAL.
  if (!peer && a.sin_port == 0 && a.sin_addr.s_addr == 0) return Fail(10022);
  if (!ToGuest(a, Arg(c, 1), Arg(c, 2))) return Fail(10014);
  return 0;
}
uint32_t hle_getsockname(Ctx& c) { return Name(c, false); }
uint32_t hle_getpeername(Ctx& c) { return Name(c, true); }

uint32_t hle_setsockopt(Ctx& c) {
  if (!hle::WsaStarted()) return Fail(hle::kWsaNotInitialised);
  const uint32_t level = Arg(c, 1), name = Arg(c, 2), optval = Arg(c, 3), optlen = Arg(c, 4);
  Using u(Arg(c, 0));
  if (!u) return Fail(10038);
  if (optlen == 0 || !Valid(optval, optlen)) return Fail(10014);
  // An option shorter than four bytes is read as a single byte, because only optlen bytes were
  // checked.
  const uint32_t value = optlen < 4 ? Rd8(optval) : Rd32(optval);
  const int flag = value != 0;
  const int fd = u.fd();
  int r = 0;
  if (level == 0xFFFF) {
    switch (name) {
      // This name is the bitwise complement of 128, the linger option below, and has the opposite
      // sense: a nonzero value turns lingering off.
      case 0xFFFFFF7Fu: r = platform::SetLingerSeconds(fd, value == 0, 0); break;
      case 4:
        r = SetOpt(fd, SOL_SOCKET, SO_REUSEADDR, flag);
        if (r == 0) r = SetOpt(fd, SOL_SOCKET, SO_REUSEPORT, flag);
        // Recorded only once the host has taken both options. From then on hle_bind no longer
        // treats the socket as exclusive and lets it share a port within the game.
        if (r == 0) u.Update([flag](Sock& s) { s.reuse = flag != 0; });
        break;
      case 8: r = SetOpt(fd, SOL_SOCKET, SO_KEEPALIVE, flag); break;
      case 16: r = SetOpt(fd, SOL_SOCKET, SO_DONTROUTE, flag); break;
      case 32: r = SetOpt(fd, SOL_SOCKET, SO_BROADCAST, flag); break;
      case 128:
        // The two 16-bit fields, on/off and seconds, take four bytes, more than the check above
        // has guaranteed.
        if (optlen < 4) return Fail(10014);
        r = platform::SetLingerSeconds(fd, Rd16(optval) != 0, Rd16(optval + 2));
        break;
      case 256: r = SetOpt(fd, SOL_SOCKET, SO_OOBINLINE, flag); break;
      case 4097: r = SetOpt(fd, SOL_SOCKET, SO_SNDBUF, int(value)); break;
      case 4098: r = SetOpt(fd, SOL_SOCKET, SO_RCVBUF, int(value)); break;
      case 4101:
      case 4102: {
        if (optlen < 4) return Fail(10014);
        // The guest gives milliseconds: 1500 becomes 1 second and 500000 microseconds.
        struct timeval tv = {time_t(value / 1000), suseconds_t((value % 1000) * 1000)};
        r = setsockopt(fd, SOL_SOCKET, name == 4101 ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof tv);
        break;
      }
      // Accepted without any effect on the host socket.
      case 0x700B: return 0;
      default: return Fail(10042);
    }
  } else if (level == 6) {
    if (name != 1) return Fail(10042);
    r = SetOpt(fd, IPPROTO_TCP, TCP_NODELAY, flag);
  } else {
    return Fail(10022);
  }
  return r == 0 ? 0 : FailErrno("setsockopt");
}

uint32_t hle_ioctlsocket(Ctx& c) {
  if (!hle::WsaStarted()) return Fail(hle::kWsaNotInitialised);
  const uint32_t cmd = Arg(c, 1), argp = Arg(c, 2);
  Using u(Arg(c, 0));
  if (!u) return Fail(10038);
  if (!Valid(argp, 4)) return Fail(10014);
  switch (cmd) {
    case 0x8004667Eu: {
      const bool on = Rd32(argp) != 0;
      const int fl = fcntl(u.fd(), F_GETFL);
      // A listener's host descriptor stays non-blocking (hle_listen).
      if (fl < 0 || fcntl(u.fd(), F_SETFL, on || u.s.listening ? fl | O_NONBLOCK : fl & ~O_NONBLOCK) != 0)
        return FailErrno("ioctlsocket");
      // Keeps the mode the guest asked for, which on a listener can differ from the descriptor's.
      // hle_accept goes by this value to decide whether to wait.
      u.Update([on](Sock& s) { s.nonblocking = on; });
      return 0;
    }
    case 0x4004667Fu: {
      int n = 0;
      if (ioctl(u.fd(), FIONREAD, &n) != 0) return FailErrno("ioctlsocket");
      Wr32(argp, uint32_t(n));
      return 0;
    }
    case 0x40047307u: {
      const int r = sockatmark(u.fd());
      if (r < 0) return FailErrno("ioctlsocket");
      Wr32(argp, r ? 1 : 0);
      return 0;
    }
    default: return Fail(10022);
  }
}

uint32_t hle_listen(Ctx& c) {
  if (!hle::WsaStarted()) return Fail(hle::kWsaNotInitialised);
  Using u(Arg(c, 0));
  if (!u) return Fail(10038);
  if (!u.s.stream) return Fail(10045);
  sockaddr_in a;
  socklen_t len = sizeof a;
  // A port of 0 means the socket was never bound. The host would pick a port by itself, while
  // Winsock refuses with WSAEINVAL.
  if (getsockname(u.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_port == 0) return Fail(10022);
  // Its connections leave TIME_WAIT entries a restarted server may bind
  // past (see hle_bind).
  SetOpt(u.fd(), SOL_SOCKET, SO_REUSEADDR, 1);
  if (listen(u.fd(), int(Arg(c, 1))) != 0) return FailErrno("listen");
  // The socket I/O thread accepts on this descriptor under the socket mutex,
  // where a connection taken by another thread between its wake-up and its
  // accept must not make it wait: the host side never blocks, and a blocking
  // guest accept waits in hle_accept.
  const int fl = fcntl(u.fd(), F_GETFL);
  if (fl < 0 || fcntl(u.fd(), F_SETFL, fl | O_NONBLOCK) != 0) return FailErrno("listen");
  // From here on hle_ioctlsocket leaves O_NONBLOCK set, even when the guest asks for blocking
  // mode.
  u.Update([](Sock& s) { s.listening = true; });
  return 0;
}

uint32_t hle_accept(Ctx& c) {
  if (!hle::WsaStarted()) return Fail(hle::kWsaNotInitialised);
  const uint32_t addr = Arg(c, 1), addrlen = Arg(c, 2);
  Using u(Arg(c, 0));
  if (!u) return Fail(10038);
  // Checked before accept, because a failure afterwards would lose a connection already taken off
  // the queue.
  if (addr && (!Valid(addrlen, 4) || Rd32(addrlen) < 16)) return Fail(10014);
  sockaddr_in peer;
  socklen_t len = sizeof peer;
  int fd;
  // The listener's host descriptor never blocks (hle_listen): a blocking
  // guest accept waits for a connection here, and waits again when another
  // thread took it first. A close wakes the poll through its shutdown.
  while ((fd = accept(u.fd(), reinterpret_cast<sockaddr*>(&peer), &len)) < 0 && !u.s.nonblocking &&
         errno == EAGAIN) {
    pollfd p = {u.fd(), POLLIN, 0};
    poll(&p, 1, -1);
    // accept uses the length for input and output, so it is set back to the full size before each
    // new try.
    len = sizeof peer;
  }
  if (fd < 0) return Fail(u.ClosedMeanwhile() ? 10004 : hle::WsaError(errno));
  // The new socket takes the mode the guest gave the listener, not the listener's descriptor mode,
  // which is always non-blocking.
  Prepare(fd, u.s.nonblocking);
  if (addr) ToGuest(peer, addr, addrlen);
  Sock s;
  s.fd = fd;
  s.stream = true;
  s.nonblocking = u.s.nonblocking;
  return Add(s);
}

uint32_t hle_connect(Ctx& c) {
  if (!hle::WsaStarted()) return Fail(hle::kWsaNotInitialised);
  Using u(Arg(c, 0));
  if (!u) return Fail(10038);
  sockaddr_in a;
  uint32_t error = 0;
  if (!ToHost(Arg(c, 1), Arg(c, 2), a, error)) return Fail(error);
  if (u.s.stream) SetOpt(u.fd(), SOL_SOCKET, SO_REUSEADDR, 1);  // see hle_bind
  if (connect(u.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
  // The guest gets 10035, WSAEWOULDBLOCK, as Winsock reports a started connect, rather than the
  // 10036 that WsaError gives for EINPROGRESS. The connecting flag makes hle_select look for the
  // outcome later.
  if (errno == EINPROGRESS && u.s.nonblocking) {
    u.Update([](Sock& s) { s.connecting = true; });
    return Fail(10035);
  }
  if (u.ClosedMeanwhile()) return Fail(10004);
  return FailErrno("connect");
}

uint32_t Receive(Ctx& c, uint32_t from, uint32_t fromlen) {
  if (!hle::WsaStarted()) return Fail(hle::kWsaNotInitialised);
  const uint32_t buf = Arg(c, 1), len = Arg(c, 2), flags = Arg(c, 3);
  Using u(Arg(c, 0));
  if (!u) return Fail(10038);
  // Flags 1 (out-of-band) and 2 (peek) are supported, alone or together; any higher bit is
  // refused.
  if (flags >= 4) return Fail(10045);
  if ((len && !Valid(buf, len)) || (from && (!Valid(fromlen, 4) || Rd32(fromlen) < 16))) return Fail(10014);
  if (len) lazy::Touch(buf, len);
  sockaddr_in src;
  std::memset(&src, 0, sizeof src);
  struct iovec iov = {len ? GPtr(buf) : nullptr, len};
  // recvmsg is used because its msg_flags tell when a datagram was cut. A 100-byte datagram read
  // into 64 bytes fills the buffer and stores the sender, then fails with 10040, WSAEMSGSIZE.
  struct msghdr msg = {};
  msg.msg_name = &src;
  msg.msg_namelen = sizeof src;
  msg.msg_iov = &iov;
  msg.msg_iovlen = len ? 1 : 0;
  const int host_flags = (flags & 1 ? MSG_OOB : 0) | (flags & 2 ? MSG_PEEK : 0);
  const ssize_t n = recvmsg(u.fd(), &msg, host_flags);
  // A close during the call woke it through shutdown: not the peer's close.
  if (n <= 0 && u.ClosedMeanwhile()) return Fail(10004);
  if (n < 0) {
    // On a socket the guest left blocking, EAGAIN means that the timeout set through
    // hle_setsockopt has run out, which Winsock reports as 10060.
    if (errno == EAGAIN && !u.s.nonblocking) errno = ETIMEDOUT;
    return FailErrno("recv");
  }
  if (!u.s.stream && from) ToGuest(src, from, fromlen);
  if (msg.msg_flags & MSG_TRUNC) return Fail(10040);
  return uint32_t(n);
}
uint32_t hle_recv(Ctx& c) { return Receive(c, 0, 0); }
uint32_t hle_recvfrom(Ctx& c) { return Receive(c, Arg(c, 4), Arg(c, 5)); }

uint32_t Transmit(Ctx& c, uint32_t to, uint32_t tolen) {
  if (!hle::WsaStarted()) return Fail(hle::kWsaNotInitialised);
  const uint32_t buf = Arg(c, 1), len = Arg(c, 2), flags = Arg(c, 3);
  Using u(Arg(c, 0));
  if (!u) return Fail(10038);
  // Only bits 1 (out-of-band) and 4 (don't route) are allowed.
  if (flags & ~5u) return Fail(10045);
  if (len && !Valid(buf, len)) return Fail(10014);
  if (len) lazy::Touch(buf, len);
  const int host_flags = (flags & 1 ? MSG_OOB : 0) | (flags & 4 ? MSG_DONTROUTE : 0) | platform::SendFlags();
  const void* data = len ? GPtr(buf) : nullptr;
  ssize_t n;
  // A stream socket ignores a destination given to sendto. A datagram socket without one relies on
  // an earlier connect.
  if (u.s.stream || to == 0) {
    n = send(u.fd(), data, len, host_flags);
  } else {
    sockaddr_in dest;
    uint32_t error = 0;
    if (!ToHost(to, tolen, dest, error)) return Fail(error);
    n = hle::IsLanDiscovery(dest.sin_addr.s_addr, dest.sin_port)
            ? SendLanDiscovery(u.fd(), data, len, host_flags, dest)
            : SendTo(u.fd(), data, len, host_flags, dest, dest.sin_addr.s_addr);
  }
  if (n < 0) {
    if (u.ClosedMeanwhile()) return Fail(10004);
    if (errno == EAGAIN && !u.s.nonblocking) errno = ETIMEDOUT;
    return FailErrno("send");
  }
  return uint32_t(n);
}
uint32_t hle_send(Ctx& c) { return Transmit(c, 0, 0); }
uint32_t hle_sendto(Ctx& c) { return Transmit(c, Arg(c, 4), Arg(c, 5)); }

uint32_t hle_select(Ctx& c) {
  if (!hle::WsaStarted()) return Fail(hle::kWsaNotInitialised);
  // The read, write and exception sets, in that order; a null one is skipped. A guest set is a
  // count followed by that many handles.
  const uint32_t sets[3] = {Arg(c, 1), Arg(c, 2), Arg(c, 3)};
  const uint32_t timeout = Arg(c, 4);
  std::vector<uint32_t> lists[3];
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    if (!Valid(sets[k], 4)) return Fail(10014);
    const uint32_t count = Rd32(sets[k]);
    // The limit also keeps 4 * count far from overflowing 32 bits.
    if (count > 1024 || (count && !Valid(sets[k] + 4, 4 * count))) return Fail(10014);
    // The handles are copied because the results are later written over the same guest memory.
    for (uint32_t i = 0; i < count; ++i) lists[k].push_back(Rd32(sets[k] + 4 + 4 * i));
  }
  if (lists[0].empty() && lists[1].empty() && lists[2].empty()) return Fail(10022);
  int ms = -1;
  if (timeout) {
    if (!Valid(timeout, 8)) return Fail(10014);
    const int64_t sec = int32_t(Rd32(timeout)), usec = int32_t(Rd32(timeout + 4));
    // Microseconds are rounded up, so that a short wait doesn't turn into a poll without one: 1
    // second and 500 microseconds gives 1000 + 1 = 1001 ms. A negative time becomes 0, and a null
    // timeout keeps -1, which waits without limit.
    int64_t total = sec * 1000 + (usec + 999) / 1000;
    if (total < 0) total = 0;
    if (total > 2147483647) total = 2147483647;
    ms = int(total);
  }
  // One pollfd per distinct handle, in order of first appearance.
  std::map<uint32_t, size_t> index;
  // Each Using is held until the function returns, so no descriptor in pfds can be closed, and its
  // number reused, during the poll.
  std::vector<std::unique_ptr<Using>> socks;
  std::vector<pollfd> pfds;
  for (int k = 0; k < 3; ++k) {
    for (uint32_t h : lists[k]) {
      auto it = index.find(h);
      if (it == index.end()) {
        auto u = std::make_unique<Using>(h);
        if (!*u) return Fail(10038);
        it = index.emplace(h, pfds.size()).first;
        pfds.push_back({u->fd(), 0, 0});
        socks.push_back(std::move(u));
      }
      const Using& u = *socks[it->second];
      // A handle in several sets gathers its events in one entry. While a connect is in progress,
      // the exception set waits for POLLOUT too, since the host signals a failed connect as
      // writable.
      pfds[it->second].events |= k == 0 ? POLLIN : k == 1 ? POLLOUT : (u.s.connecting ? POLLOUT : POLLPRI);
    }
  }
  // An error stored by an earlier select is already a result for the exception set, so the poll
  // only looks and doesn't wait.
  for (const auto& u : socks)
    if (u->s.error) ms = 0;
  int r;
  while ((r = poll(pfds.data(), nfds_t(pfds.size()), ms)) < 0 && errno == EINTR) {
  }
  if (r < 0) return FailErrno("select");
  for (size_t i = 0; i < pfds.size(); ++i) {
    Using& u = *socks[i];
    if (!u.s.connecting || !(pfds[i].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it on the host, so the outcome has to be kept in Sock::error
    // for later calls.
    getsockopt(u.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    const uint32_t code = err ? hle::WsaError(err) : 0;
    u.Update([code](Sock& s) {
      s.connecting = false;
      s.error = code;
    });
    // Replaces the host's events with the connect's outcome. For a refused connect the code is
    // 10061 and the events are 0, so the socket shows up in the exception set but in neither of
    // the others; a successful one is writable.
    pfds[i].revents = code ? 0 : POLLOUT;
  }
  uint32_t total = 0;
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    uint32_t n = 0;
    for (uint32_t h : lists[k]) {
      const size_t i = index[h];
      const short rev = pfds[i].revents;
      const uint32_t error = socks[i]->s.error;
      const bool hit = k == 0 ? (rev & (POLLIN | POLLERR | POLLHUP)) != 0
                       : k == 1 ? (rev & POLLOUT) && error == 0
                                : error != 0 || (rev & POLLPRI);
      // Ready handles are packed to the front of the guest's set: if only B of A, B, C is ready,
      // the set becomes a count of 1 and B.
      if (hit) Wr32(sets[k] + 4 + 4 * n++, h);
    }
    Wr32(sets[k], n);
    // A handle that is ready in two sets counts twice.
    total += n;
  }
  return total;
}

// The exports are bound by ordinal. The number after it is the guest's argument count, which is 5
// for select although its first argument isn't read.
hle::Registrar r_socket("wsock32.dll", "#23", 3, hle_socket);
hle::Registrar r_closesocket("wsock32.dll", "#3", 1, hle_closesocket);
hle::Registrar r_bind("wsock32.dll", "#2", 3, hle_bind);
hle::Registrar r_getsockname("wsock32.dll", "#6", 3, hle_getsockname);
hle::Registrar r_getpeername("wsock32.dll", "#5", 3, hle_getpeername);
hle::Registrar r_setsockopt("wsock32.dll", "#21", 5, hle_setsockopt);
hle::Registrar r_ioctlsocket("wsock32.dll", "#12", 3, hle_ioctlsocket);
hle::Registrar r_listen("wsock32.dll", "#13", 2, hle_listen);
hle::Registrar r_accept("wsock32.dll", "#1", 3, hle_accept);
hle::Registrar r_connect("wsock32.dll", "#4", 3, hle_connect);
hle::Registrar r_recv("wsock32.dll", "#16", 4, hle_recv);
hle::Registrar r_recvfrom("wsock32.dll", "#17", 6, hle_recvfrom);
hle::Registrar r_send("wsock32.dll", "#19", 4, hle_send);
hle::Registrar r_sendto("wsock32.dll", "#20", 6, hle_sendto);
hle::Registrar r_select("wsock32.dll", "#18", 5, hle_select);

// CloseHandle, ReadFile and CreateIoCompletionPort on a socket handle.
struct InstallSocketHandleHooks {
  // Runs during static initialisation, so the handle functions know about sockets without an
  // explicit set-up call.
  InstallSocketHandleHooks() {
    SocketHandleHooks hooks;
    hooks.close = CloseSocketHandle;
    hooks.read_file = SocketReadFile;
    hooks.write_file = SocketWriteFile;
    hooks.associate_port = AssociateSocketWithPort;
    SetSocketHandleHooks(hooks);
  }
} g_install_socket_handle_hooks;

}  // namespace

bool CloseSocketHandle(uint32_t handle) { return CloseSocket(handle); }

namespace hle {
// As recv and send with no flags: a read takes what has arrived (0 at the
// end of the stream), a write sends every byte.
bool SocketFileTransfer(uint32_t handle, uint32_t buffer, uint32_t length, bool write, uint32_t* done) {
  *done = 0;
  Using u(handle);
  // Failures found here use the Win32 codes of file functions, 6 for a bad handle and 998 for bad
  // memory, not Winsock ones.
  if (!u) return SetLastError(6), false;
  if (length && !Valid(buffer, length)) return SetLastError(998), false;
  if (length) lazy::Touch(buffer, length);
  uint32_t total = 0;
  do {
    // A write carries on from what has already gone out: if the host takes 4000 of 10000 bytes,
    // the next send offers the other 6000. Testing at the bottom lets a zero-length transfer still
    // make one host call.
    const ssize_t n = write ? send(u.fd(), GPtr(buffer + total), length - total, platform::SendFlags())
                            : recv(u.fd(), length ? GPtr(buffer) : nullptr, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      *done = total;
      // A close by another thread is told apart from a network error. In both cases the caller has
      // already been given the number of bytes moved before the failure.
      if (u.ClosedMeanwhile()) return SetLastError(995), false;  // ERROR_OPERATION_ABORTED
      if (NetLog()) fprintf(stderr, "wsock32: %s: errno %d (%s)\n", write ? "WriteFile" : "ReadFile", err, strerror(err));
      return SetLastError(WsaError(err)), false;
    }
    total += uint32_t(n);
    if (!write) break;
  } while (total < length);
  *done = total;
  return true;
}
}  // namespace hle

}  // namespace talvo
