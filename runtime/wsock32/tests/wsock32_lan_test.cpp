// LAN discovery on real interfaces. Never run directly: run_lan_ns.sh runs
// it inside a network namespace of its own with two veth links on private
// subnets and a receiver at the far end of each, and checks what arrived.
#include "runtime/wsock32/tests/wsock32_fixture.h"

namespace talvo {
namespace {

using test::K;

class LanNamespace : public test::Wsock32Test {
 protected:
  static uint32_t Broadcaster() {
    const uint32_t u = NewSocket(K("SOCK_DGRAM"));
    EXPECT_EQ(W("setsockopt", {u, K("SOL_SOCKET"), K("SO_BROADCAST"), Int(1), 4}), 0u);
    return u;
  }
  static uint32_t SendTo(uint32_t u, const std::string& data, const std::string& wire) {
    return W("sendto", {u, Str(data), uint32_t(data.size()), 0, Sockaddr(wire), 16});
  }
  // Wire bytes of an address and port, packed by Python.
  static std::string WireOf(const std::string& host, int port) {
    return test::PythonOutput(std::string(test::kPyWire) + "print(wire(('" + host + "', " + std::to_string(port) +
                              ")), end='')");
  }
};

TEST_F(LanNamespace, DiscoveryGoesToEverySubnetsBroadcast) {
  const uint32_t u = Broadcaster();
  EXPECT_EQ(SendTo(u, "discover", WireOf("255.255.255.255", 6112)), 8u) << LastError();
  // A directed broadcast on the same port is sent as it stands.
  EXPECT_EQ(SendTo(u, "direct", WireOf("10.71.1.255", 6112)), 6u) << LastError();
  EXPECT_EQ(W("closesocket", {u}), 0u);
}

TEST_F(LanNamespace, RefusedLimitedBroadcastIsWsaeAddrNotAvail) {
  // Only loopback is left, and the host refuses limited broadcasts.
  const uint32_t u = Broadcaster();
  for (int port : {6112, 6113}) {
    EXPECT_EQ(SendTo(u, "discover", WireOf("255.255.255.255", port)), K("SOCKET_ERROR")) << port;
    EXPECT_EQ(LastError(), K("WSAEADDRNOTAVAIL")) << port;
  }
  EXPECT_EQ(W("closesocket", {u}), 0u);
}

}  // namespace
}  // namespace talvo
