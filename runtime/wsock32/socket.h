// wsock32 sockets: the socket object in the handle table, its use count, and
// what kernel32 and the overlapped socket operations share with the socket
// functions.
#pragma once

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/kernel32/kernel32.h"

namespace talvo {

// kernel32 reaches sockets through these (SetSocketHandleHooks): CloseHandle,
// ReadFile and CreateIoCompletionPort on a socket handle.
bool CloseSocketHandle(uint32_t handle);
uint32_t SocketReadFile(uint32_t handle, uint32_t buffer, uint32_t length, uint32_t done, uint32_t overlapped);
uint32_t SocketWriteFile(uint32_t handle, uint32_t buffer, uint32_t length, uint32_t done, uint32_t overlapped);
bool AssociateSocketWithPort(KObject* socket, const std::shared_ptr<KObject>& port, uint32_t key, uint32_t* error);

namespace hle {

struct Sock {
  int fd = -1;
  bool stream = false;
  bool nonblocking = false;
  bool connecting = false;   // a non-blocking connect whose outcome select collects
  bool listening = false;
  uint32_t error = 0;        // WSA code of a failed non-blocking connect; sticky
  bool reuse = false;        // the guest set SO_REUSEADDR
};

// Every field is guarded by SocketMutex().
struct SocketObject : KObject {
  SocketObject() : KObject(Type::Socket) {}
  Sock state;
  uint64_t id = 0;
  bool closed = false;
  // Calls working on state.fd outside the mutex. A close while some are in
  // progress shuts the connection down to wake them and leaves the
  // descriptor to the last one out, so its number cannot be reused under
  // them by an unrelated file.
  int users = 0;
  std::shared_ptr<KObject> port;
  uint32_t key = 0;
};

std::mutex& SocketMutex();

// One pending AcceptEx or overlapped read.
struct Op {
  bool accept = false;
  std::shared_ptr<SocketObject> socket;
  std::shared_ptr<SocketObject> accept_socket;
  std::shared_ptr<KObject> port;
  uint32_t key = 0;
  uint32_t overlapped = 0;
  uint32_t buffer = 0;
  uint32_t length = 0;
  uint32_t local_length = 0;
  uint32_t remote_length = 0;
};

// The socket object a handle names, empty for other kinds.
std::shared_ptr<SocketObject> SocketOf(uint32_t handle);

// Whether [address, address + length) is guest memory the caller may hand to
// the host: above the first 64 KiB, not wrapping past 4 GiB, every page
// committed. Length 0 is never valid.
TALVO_RUNTIME_API bool Valid(uint32_t address, uint32_t length);

// Ends every pending operation of a socket (as listener, reader or accept
// socket) with STATUS_CANCELLED; caller holds SocketMutex().
void CancelOperations(const SocketObject* socket);

// Whether WSAStartup has been called more often than WSACleanup; every
// other wsock32 call fails with WSANOTINITIALISED until it has.
bool WsaStarted();
constexpr uint32_t kWsaNotInitialised = 10093;

// One blocking receive or send of a whole ReadFile or WriteFile on a socket
// without an OVERLAPPED: the count done (written to done), or false with
// the last error set.
bool SocketFileTransfer(uint32_t handle, uint32_t buffer, uint32_t length, bool write, uint32_t* done);

// A host errno as a WSA error code, by symbolic name.
TALVO_RUNTIME_API uint32_t WsaError(int err);

// LAN discovery: the game's datagram to 255.255.255.255:6112 (address and
// port in network order, as they stand in a sockaddr_in).
TALVO_RUNTIME_API bool IsLanDiscovery(uint32_t address, uint16_t port);
// Directed broadcast addresses (network order) of every interface that is
// up, running and broadcast-capable, first occurrence of each kept.
TALVO_RUNTIME_API std::vector<uint32_t> LanBroadcastTargets(const struct ifaddrs* list);
// Sends to every target (the limited broadcast when there is none): the
// length when any send went out, else -1 with the first failure's errno.
TALVO_RUNTIME_API ssize_t SendLanBroadcast(const std::vector<uint32_t>& targets, size_t length,
                                           const std::function<ssize_t(uint32_t)>& send);

}  // namespace hle
}  // namespace talvo
