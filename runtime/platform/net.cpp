#include "runtime/platform/net.h"

#include <errno.h>
#include <sys/socket.h>

#if defined(__APPLE__)
#include <sys/event.h>
#else
#include <sys/epoll.h>
#endif

namespace talvo::platform {

int SendFlags() {
#ifdef MSG_NOSIGNAL
  return MSG_NOSIGNAL;
#else
  return 0;
#endif
}

bool NoSigPipe(int fd) {
#ifdef SO_NOSIGPIPE
  const int one = 1;
  return setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0;
#else
  (void)fd;
  return true;
#endif
}

int SetLingerSeconds(int fd, bool on, int seconds) {
  struct linger l = {on ? 1 : 0, seconds};
#ifdef SO_LINGER_SEC
  return setsockopt(fd, SOL_SOCKET, SO_LINGER_SEC, &l, sizeof l);
#else
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
#endif
}

#if defined(__APPLE__)
const char* ReadPoller::QueueName() { return "kqueue"; }

bool ReadPoller::Open() {
  fd_ = kqueue();
  return fd_ >= 0;
}

bool ReadPoller::Arm(int fd, uint64_t id) {
  struct kevent ev;
  EV_SET(&ev, uintptr_t(fd), EVFILT_READ, EV_ADD | EV_ENABLE | EV_ONESHOT, 0, 0, reinterpret_cast<void*>(id));
  return kevent(fd_, &ev, 1, nullptr, 0, nullptr) == 0;
}

bool ReadPoller::Wait(std::vector<uint64_t>& ids, int max) {
  struct kevent evs[64];
  if (max > 64) max = 64;
  const int n = kevent(fd_, nullptr, 0, evs, max, nullptr);
  if (n < 0) return false;
  for (int i = 0; i < n; ++i) ids.push_back(uint64_t(reinterpret_cast<uintptr_t>(evs[i].udata)));
  return true;
}
#else
const char* ReadPoller::QueueName() { return "epoll"; }

bool ReadPoller::Open() {
  fd_ = epoll_create1(EPOLL_CLOEXEC);
  return fd_ >= 0;
}

bool ReadPoller::Arm(int fd, uint64_t id) {
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = id;
  // A descriptor that fired stays registered (disabled): re-arm it with MOD;
  // a new one (or one whose file was replaced) needs ADD.
  if (epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
  if (errno != ENOENT) return false;
  return epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool ReadPoller::Wait(std::vector<uint64_t>& ids, int max) {
  struct epoll_event evs[64];
  if (max > 64) max = 64;
  const int n = epoll_wait(fd_, evs, max, -1);
  if (n < 0) return false;
  // epoll_event is packed on x86-64: its data is read by value, never bound
  // to a reference (push_back's), which would be a misaligned one.
  for (int i = 0; i < n; ++i) {
    const uint64_t id = evs[i].data.u64;
    ids.push_back(id);
  }
  return true;
}
#endif

}  // namespace talvo::platform
