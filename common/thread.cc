/*
 * Both starters go through start(), which moves the callable to the heap because the caller's
 * frame may be gone before the new thread runs; trampoline then owns and frees it.
 */
#include "common/thread.h"

#include <pthread.h>
#include <signal.h>

#include <memory>

namespace ql {
namespace {

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

Result<pthread_t> start(std::function<void()> fn, size_t stackSize, int detach) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  pthread_attr_setdetachstate(&attr, detach);
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_t t;
  int rc = pthread_create(&t, &attr, trampoline, heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread exists to run trampoline, so the callable is still owned here.
    delete heap;
    // pthread_create returns its error code instead of setting errno.
    return sysError("pthread_create", rc);
  }
  return t;
}

}  // namespace

Status startThread(std::function<void()> fn, size_t stackSize) {
  return start(std::move(fn), stackSize, PTHREAD_CREATE_DETACHED).status();
}

Result<pthread_t> startJoinableThread(std::function<void()> fn, size_t stackSize) {
  return start(std::move(fn), stackSize, PTHREAD_CREATE_JOINABLE);
}

}  // namespace ql
