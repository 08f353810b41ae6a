/*
 * Starts a detached thread with fixed stack and guard sizes, passing it a heap copy of the body.
 */
#include "sync.h"

#include <pthread.h>

#include <memory>
#include <new>

namespace sync_ {

namespace {
void* threadMain(void* p) {
  // Takes ownership back, so the body is destroyed when it returns.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(p));
  (*body)();
  return nullptr;
}
}  // namespace

bool spawnDetached(std::function<void()> body) noexcept {
  std::unique_ptr<std::function<void()>> owned;
  try {
    owned = std::make_unique<std::function<void()>>(std::move(body));
  } catch (const std::bad_alloc&) {
    return false;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t th;
  // The thread is created only if every attribute was accepted.
  bool ok = pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0 &&
            pthread_attr_setguardsize(&attr, kGuardBytes) == 0 &&
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
            pthread_create(&th, &attr, &threadMain, owned.get()) == 0;
  pthread_attr_destroy(&attr);
  // On failure `owned` keeps the body and frees it here.
  if (ok) owned.release();  // the thread owns it now
  return ok;
}

}  // namespace sync_
