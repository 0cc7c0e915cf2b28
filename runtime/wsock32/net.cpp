// wsock32's functions that need no socket: start-up, the local host name and
// address, byte order, dotted addresses and the socket error code.
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "runtime/core/hle.h"
#include "runtime/kernel32/kernel32.h"
#include "runtime/wsock32/socket.h"

namespace talvo {
namespace {

using hle::Arg;

std::atomic<int> g_startups{0};

// Fills the guest's 400-byte WSADATA by offset: versions at 0 and 2, a 257-byte description at 4,
// a 129-byte status at 261 (4 + 257), and the limits from 390 (261 + 129). The version asked for
// in argument 0 is not looked at.
uint32_t hle_WSAStartup(Ctx& c) {
  const uint32_t data = Arg(c, 1);
  ++g_startups;
  std::memset(GPtr(data), 0, 400);
  Wr16(data, 0x0101);
  Wr16(data + 2, 0x0202);
  PutStr(data + 4, "WinSock 2.0");
  PutStr(data + 261, "Running");
  Wr16(data + 390, 0x7FFF);
  Wr16(data + 392, 65467);
  return 0;
}

uint32_t hle_WSACleanup(Ctx&) {
  // A failed exchange reloads n, so the loop tries again with the current count and never takes it
  // below zero. With a count of 1 and two threads calling, one gets 0 and the other fails.
  for (int n = g_startups.load(); n > 0;)
    if (g_startups.compare_exchange_weak(n, n - 1)) return 0;
  hle::SetLastError(hle::kWsaNotInitialised);
  return 0xFFFFFFFFu;
}

uint32_t hle_gethostname(Ctx& c) {
  if (!hle::WsaStarted()) return hle::SetLastError(hle::kWsaNotInitialised), 0xFFFFFFFFu;
  // Ten bytes are "localhost" and its terminating zero.
  if (Arg(c, 1) < 10) {
    // The caller reads the reason with WSAGetLastError.
    hle::SetLastError(10014);  // WSAEFAULT
    return 0xFFFFFFFFu;
  }
  PutStr(Arg(c, 0), "localhost");
  return 0;
}

uint32_t MakeHostEntry() {
  const uint32_t b = HeapAllocProcess(64, true);
  Wr32(b, b + 16);
  Wr32(b + 4, b + 44);
  Wr16(b + 8, 2);
  Wr16(b + 10, 4);
  Wr32(b + 12, b + 40);
  PutStr(b + 16, "localhost");
  Wr8(b + 32, 127);
  Wr8(b + 35, 1);
  Wr32(b + 40, b + 32);
  return b;
}

uint32_t hle_gethostbyname(Ctx&) {
  if (!hle::WsaStarted()) return hle::SetLastError(hle::kWsaNotInitialised), 0u;
  static const uint32_t block = MakeHostEntry();  // made once, also when two threads ask first
  return block;
}

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
uint32_t hle_htonl(Ctx& c) { return Swap32(Arg(c, 0)); }
// Swapping is its own inverse, so this also serves ntohs. The upper half of the argument is
// dropped: 6112 is 0x17E0 and becomes 0xE017.
uint32_t hle_htons(Ctx& c) { return __builtin_bswap16(uint16_t(Arg(c, 0))); }

uint32_t hle_inet_addr(Ctx& c) {
  const uint32_t cp = Arg(c, 0);
  if (cp == 0) return 0xFFFFFFFFu;
  // The host function also returns network order, and 0xFFFFFFFF for text it can't parse, so its
  // result needs no conversion.
  return ::inet_addr(GStr(cp).c_str());
}

// Each thread id gets one 16-byte guest buffer, made at its first call and overwritten by its
// next. The lock covers only the map; the text is written outside it because the buffer belongs to
// the calling thread.
uint32_t hle_inet_ntoa(Ctx& c) {
  static std::mutex mu;
  static std::map<uint32_t, uint32_t> buffers;
  const Thread* t = CurrentThread();
  const uint32_t tid = t ? t->id : 0;
  uint32_t buffer;
  {
    std::lock_guard lock(mu);
    uint32_t& b = buffers[tid];
    if (!b) b = HeapAllocProcess(16, true);
    buffer = b;
  }
  const uint32_t in = Arg(c, 0);
  char text[16];
  // The first octet is the lowest byte of the value, as network order reads on a little-endian
  // guest: 0x0100007F gives 127.0.0.1. The longest text is 15 characters plus the zero.
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", in & 0xFF, (in >> 8) & 0xFF, (in >> 16) & 0xFF, in >> 24);
  PutStr(buffer, text);
  return buffer;
}

uint32_t hle_WSAGetLastError(Ctx&) {
  const Thread* t = CurrentThread();
  return t ? Rd32(t->teb + kTebLastError) : 0;
}

hle::Registrar r_WSAStartup("wsock32.dll", "#115", 2, hle_WSAStartup);
hle::Registrar r_WSACleanup("wsock32.dll", "#116", 0, hle_WSACleanup);
hle::Registrar r_gethostname("wsock32.dll", "#57", 2, hle_gethostname);
hle::Registrar r_gethostbyname("wsock32.dll", "#52", 1, hle_gethostbyname);
hle::Registrar r_htonl("wsock32.dll", "#8", 1, hle_htonl);
hle::Registrar r_ntohl("wsock32.dll", "#14", 1, hle_htonl);
hle::Registrar r_htons("wsock32.dll", "#9", 1, hle_htons);
hle::Registrar r_ntohs("wsock32.dll", "#15", 1, hle_htons);
hle::Registrar r_inet_addr("wsock32.dll", "#10", 1, hle_inet_addr);
hle::Registrar r_inet_ntoa("wsock32.dll", "#11", 1, hle_inet_ntoa);
hle::Registrar r_WSAGetLastError("wsock32.dll", "#111", 0, hle_WSAGetLastError);

}  // namespace

bool hle::WsaStarted() { return g_startups.load() > 0; }

}  // namespace talvo
