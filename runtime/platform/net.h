// Host socket services whose form differs between the target (macOS, BSD
// sockets with kqueue) and this build host (Linux, epoll).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/contract/export.h"

namespace talvo::platform {

// Flags added to every send and sendto so that a peer that reset the
// connection yields an error, never SIGPIPE (MSG_NOSIGNAL where it exists).
TALVO_RUNTIME_API int SendFlags();

// Per-descriptor half of the same guarantee (SO_NOSIGPIPE where it exists);
// true when the descriptor needs nothing or the option was set.
TALVO_RUNTIME_API bool NoSigPipe(int fd);

// Sets the linger option with the time in seconds (SO_LINGER_SEC on the
// target, SO_LINGER here); 0 on success, else -1 with errno.
TALVO_RUNTIME_API int SetLingerSeconds(int fd, bool on, int seconds);

// A readiness queue of one-shot read registrations: after a registration
// fires, the descriptor is watched again only when armed again.
class TALVO_RUNTIME_API ReadPoller {
 public:
  // false with errno when the host queue cannot be made.
  bool Open();
  // Watches fd for readability once; the event carries id. false with errno.
  bool Arm(int fd, uint64_t id);
  // Waits without a time-out for up to max events and appends their ids;
  // false with errno on failure (EINTR included, so the caller retries).
  bool Wait(std::vector<uint64_t>& ids, int max);
  // The host queue's name ("epoll", "kqueue"), for fatal messages.
  static const char* QueueName();

 private:
  int fd_ = -1;
};

}  // namespace talvo::platform
