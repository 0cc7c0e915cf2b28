// wsock32's functions without sockets. Oracle: Python's socket module for
// dotted addresses and byte order.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

// Calls wsock32 exports by ordinal and checks what they return and what they write to guest
// memory. The tests cover start-up and clean-up with the host entry, then byte order and dotted
// addresses against the host's functions and Python, then the per-thread text buffer of #11. Only
// the first test calls WSAStartup (#115) itself; it also ends with WSACleanup (#116), after which
// calls are expected to fail.
class Win32Shell : public test::Win32Rig {
 protected:
  static uint32_t Ws(const char* ordinal, std::initializer_list<uint32_t> args) {
    return Call("wsock32.dll", ordinal, args);
  }
};

TEST_F(Win32Shell, StartUpHostNameAndHostEntry) {
  const uint32_t data = Alloc(400);
  // Filled with 0xCC so that a byte the call leaves alone cannot pass for a zero it wrote.
  std::memset(GPtr(data), 0xCC, 400);
  EXPECT_EQ(Ws("#115", {0x0202, data}), 0u);
  EXPECT_EQ(Rd16(data), 0x0101);
  EXPECT_EQ(Rd16(data + 2), 0x0202);
  EXPECT_EQ(GStr(data + 4), "WinSock 2.0");
  EXPECT_EQ(GStr(data + 261), "Running");
  EXPECT_EQ(Rd16(data + 390), 0x7FFF);
  EXPECT_EQ(Rd16(data + 392), 65467);
  EXPECT_EQ(Rd32(data + 396), 0u);
  EXPECT_EQ(Rd8(data + 260), 0);  // the rest is zero

  const uint32_t name = Alloc(16);
  // "localhost" needs 10 bytes with its terminator, so a size of 9 has to fail with WSAEFAULT
  // (10014).
  EXPECT_EQ(Ws("#57", {name, 9}), 0xFFFFFFFFu);
  EXPECT_EQ(Ws("#111", {}), 10014u);
  EXPECT_EQ(Ws("#57", {name, 10}), 0u);
  EXPECT_EQ(GStr(name), "localhost");

  const uint32_t h = Ws("#52", {Str("anything")});
  // A null name gives the same entry as any text, so the host entry is one fixed block.
  EXPECT_EQ(Ws("#52", {0}), h);
  EXPECT_EQ(GStr(Rd32(h)), "localhost");
  EXPECT_EQ(Rd32(Rd32(h + 4)), 0u);  // no aliases
  EXPECT_EQ(Rd16(h + 8), 2);
  EXPECT_EQ(Rd16(h + 10), 4);
  const uint32_t list = Rd32(h + 12);
  EXPECT_EQ(Rd32(Rd32(list)), 0x0100007Fu);  // 127.0.0.1 in memory order
  EXPECT_EQ(Rd32(list + 4), 0u);

  // WSAGetLastError (#111) has to return the value set as the thread's ordinary last error.
  SetLastErrorValue(10035);
  EXPECT_EQ(Ws("#111", {}), 10035u);

  // After the last WSACleanup every call but WSAStartup fails with
  // WSANOTINITIALISED ("A successful WSAStartup call must occur before using
  // this function"), a second WSACleanup too.
  EXPECT_EQ(Ws("#116", {}), 0u);
  EXPECT_EQ(Ws("#57", {name, 10}), 0xFFFFFFFFu);
  EXPECT_EQ(Ws("#111", {}), 10093u);
  EXPECT_EQ(Ws("#116", {}), 0xFFFFFFFFu);
  EXPECT_EQ(Ws("#111", {}), 10093u);
}

TEST_F(Win32Shell, ByteOrderAndDottedAddressesAgreeWithPython) {
  for (uint32_t v : {0u, 1u, 0xABCD1234u, 0xFFFFFFFFu, 0x80000000u}) {
    EXPECT_EQ(Ws("#8", {v}), htonl(v));
    EXPECT_EQ(Ws("#14", {v}), ntohl(v));
    EXPECT_EQ(Ws("#9", {v}), uint32_t(htons(uint16_t(v))));
    EXPECT_EQ(Ws("#15", {v}), uint32_t(ntohs(uint16_t(v))));
  }
  // Only the low 16 bits count: 0xABCD1234 is cut to 0x1234 and swapped to 0x3412.
  EXPECT_EQ(Ws("#9", {0xABCD1234u}), 0x3412u);
  // Python: the four bytes of inet_aton, or "none" for text that is no
  // address; and inet_ntoa of random addresses.
  const std::vector<std::string> texts = {"127.0.0.1", "192.168.0.1", "10.1",  "127.1",  "0x7f.1",
                                          "1.2.3",     "255.255.255.255", "256.1.1.1", "1.2.3.4.5", "abc",
                                          "",          " 1.2.3.4", "012.1.1.1"};
  std::string program = "import socket\nfor t in [";
  // The texts are pasted between single quotes without escaping, so none may hold a quote or a
  // backslash. Python prints one word per text in the same order, which keeps the reading loop
  // below in step.
  for (const std::string& t : texts) program += "'" + t + "',";
  program +=
      "]:\n"
      "  try: print(socket.inet_aton(t).hex())\n"
      "  except OSError: print('none')\n";
  std::istringstream in(test::PythonOutput(program));
  for (const std::string& t : texts) {
    std::string hex;
    in >> hex;
    const uint32_t got = Ws("#10", {Str(t)});
    if (hex == "none") {
      EXPECT_EQ(got, 0xFFFFFFFFu) << t;
      continue;
    }
    std::string mem;
    for (int i = 0; i < 4; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", (got >> (8 * i)) & 0xFF);
      mem += b;
    }
    EXPECT_EQ(mem, hex) << t;
  }
  EXPECT_EQ(Ws("#10", {0}), 0xFFFFFFFFu);

  std::istringstream addresses(test::PythonOutput(
      "import random, socket, struct\nrandom.seed(3)\n"
      "for _ in range(200):\n"
      "  v = random.getrandbits(32)\n"
      "  print(v, socket.inet_ntoa(struct.pack('<I', v)))\n"));
  // Counted because the loop would pass without comparing anything if Python printed nothing.
  int rows = 0;
  for (uint32_t v; addresses >> v; ++rows) {
    std::string text;
    addresses >> text;
    ASSERT_EQ(GStr(Ws("#11", {v})), text);
  }
  EXPECT_EQ(rows, 200);
}

TEST_F(Win32Shell, EachThreadHasItsOwnAddressText) {
  std::vector<uint32_t> buffers(3);
  OnGuestThreads(3, [&](int i) {
    // The top byte is the last part of the address: for i = 2 the value is 0x0300A8C0, which reads
    // 192.168.0.3.
    const uint32_t b = Ws("#11", {0x0100A8C0u + uint32_t(i << 24)});
    EXPECT_EQ(GStr(b), "192.168.0." + std::to_string(1 + i));
    EXPECT_EQ(Ws("#11", {0x0100A8C0u}), b);  // the same thread reuses its buffer
    buffers[size_t(i)] = b;
  });
  // Three different addresses in the set mean that no two threads shared a buffer.
  EXPECT_EQ(std::set<uint32_t>(buffers.begin(), buffers.end()).size(), 3u);
}

}  // namespace
}  // namespace talvo
