/*
 * Starts a callable on a detached pthread with a chosen stack size; the callable travels as a heap
 * pointer, which the new thread owns once pthread_create succeeds.
 */
#include "runtime/core/host_threads.h"

#include <limits.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "image/log.h"

namespace talvo {
namespace {

void* RunBody(void* arg) {
  // Destroys the callable and its captures when the body ends.
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

int TryStartRuntimeThread(size_t stack_size, std::function<void()> body) {
  auto* owned = new std::function<void()>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // pthread_attr_setstacksize rejects sizes below PTHREAD_STACK_MIN.
  pthread_attr_setstacksize(&attr, std::max<size_t>(stack_size, PTHREAD_STACK_MIN));
  pthread_t tid;
  const int r = pthread_create(&tid, &attr, RunBody, owned);
  pthread_attr_destroy(&attr);
  // RunBody will not run, so ownership never passed on.
  if (r != 0) delete owned;
  return r;
}

bool StartRuntimeThread(const char* what, size_t stack_size, std::function<void()> body) {
  const int r = TryStartRuntimeThread(stack_size, std::move(body));
  if (r == 0) return true;
  WarnF("cannot start the %s thread: %s; the game goes on without it\n", what, std::strerror(r));
  return false;
}

}  // namespace talvo
