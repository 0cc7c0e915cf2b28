// Guaranteed tail calls: a guest whose two functions jump to each other a
// million times, lifted and compiled without optimisation (so nothing but
// the tail-call attribute can keep the host stack flat), runs on a host
// thread with a 1 MiB stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include "lifter/tests/modules/guest_call.h"

namespace lifter {
namespace {

using test::GuestModule;

int HostPing(int n, int acc);
int HostPong(int n, int acc) { return n == 0 ? acc : HostPing(n - 1, acc ^ n); }
int HostPing(int n, int acc) { return n == 0 ? acc : HostPong(n - 1, acc + 3); }

struct Job {
  GuestModule* m;
  uint32_t entry;
  int n;
  talvo::Ctx result;
};

void* RunOnSmallStack(void* arg) {
  Job* r = static_cast<Job*>(arg);
  r->result = r->m->Call(r->entry, {uint32_t(r->n), 7});
  return nullptr;
}

TEST(LiftedTailCallTest, MillionMutualTailCallsKeepTheHostStackFlat) {
  GuestModule m(TALVO_TAIL_GUEST);
  const uint32_t ping = m.Export("ping");
  for (int n : {0, 1, 2, 1000001}) {
    Job run{&m, ping, n, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, RunOnSmallStack, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    // Iterative host reference: the recursion itself would need the stack.
    int acc = 7, k = n;
    for (bool in_ping = true; k != 0; in_ping = !in_ping, --k) acc = in_ping ? acc + 3 : acc ^ (k);
    EXPECT_EQ(int(run.result.eax), acc) << n;
    if (n < 3) EXPECT_EQ(int(run.result.eax), HostPing(n, 7));
    m.ExpectCdeclReturn(run.result);
  }
}

}  // namespace
}  // namespace lifter
