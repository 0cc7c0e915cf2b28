// The emulated-function rig itself: a call through a thunk removes exactly
// what the registration says, guest functions are reached from host code,
// and each rig guest thread has its own environment block.
#include "runtime/kernel32/tests/win32_rig.h"

#include <gtest/gtest-spi.h>

#include <set>

namespace talvo {
namespace {

uint32_t TwoArgs(Ctx& c) { return hle::Arg(c, 0) - hle::Arg(c, 1); }
uint32_t Cdecl(Ctx& c) { return hle::Arg(c, 0); }
hle::Registrar r_two("rigtest.dll", "TwoArgs", 2, TwoArgs);
hle::Registrar r_cdecl("rigtest.dll", "Cdecl", 0, Cdecl);

class Win32RigSelf : public test::Win32Rig {};

TEST_F(Win32RigSelf, CallsRemoveTheirArgumentsAndReturnEax) {
  EXPECT_EQ(Call("rigtest.dll", "TwoArgs", {10, 3}), 7u);
  // A caller-cleaned function removes only the return address; the rig
  // checks against what the call pushed, so it reports the difference.
  const uint32_t esp = C().esp;
  EXPECT_NONFATAL_FAILURE(Call("rigtest.dll", "Cdecl", {5}), "removed 4 bytes");
  EXPECT_EQ(C().esp, esp);
}

TEST_F(Win32RigSelf, GuestFunctionsRunAsLiftedCode) {
  uint32_t seen[2] = {};
  const uint32_t f = GuestFunction(2, [&](Ctx& c) {
    seen[0] = GArg(c, 0);
    seen[1] = GArg(c, 1);
    return 99u;
  });
  const uint32_t esp = C().esp;
  EXPECT_EQ(CallGuest(C(), f, {4, 5}), 99u);
  EXPECT_EQ(C().esp, esp);
  EXPECT_EQ(seen[0], 4u);
  EXPECT_EQ(seen[1], 5u);
}

TEST_F(Win32RigSelf, GuestThreadsHaveTheirOwnLastError) {
  std::mutex mu;
  std::set<uint32_t> tebs;
  SetLastErrorValue(1234);
  OnGuestThreads(3, [&](int i) {
    K32("SetLastError", {uint32_t(i) + 1});
    EXPECT_EQ(K32("GetLastError", {}), uint32_t(i) + 1);
    std::lock_guard lock(mu);
    tebs.insert(T().teb);
  });
  EXPECT_EQ(tebs.size(), 3u);
  EXPECT_FALSE(tebs.count(T().teb));
  EXPECT_EQ(LastError(), 1234u);
}

}  // namespace
}  // namespace talvo
