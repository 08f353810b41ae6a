/*
 * Creates the FIFO and starts a watchdog thread that sleeps for the patience time, then briefly
 * opens the write end every 20 ms until the destructor sets done. Thread and destructor share a
 * heap-allocated State.
 */
#include "support/fifo_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace testsupport {

struct FifoGuard::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> released{false};
  std::thread watchdog;
};

FifoGuard::FifoGuard(std::string path, int patience_seconds) : path_(std::move(path)) {
  made_ = ::mkfifo(path_.c_str(), 0600) == 0;
  if (!made_) return;
  state_ = new State();
  state_->watchdog = std::thread([s = state_, p = path_, patience_seconds] {
    std::unique_lock lock(s->mu);
    if (s->cv.wait_for(lock, std::chrono::seconds(patience_seconds), [s] { return s->done; })) return;
    // Still running: every open of the write end succeeds only while a reader waits,
    // and lets that reader go on (to an empty read).
    while (!s->cv.wait_for(lock, std::chrono::milliseconds(20), [s] { return s->done; })) {
      // O_NONBLOCK makes the open fail at once when there is no reader. A blocking open would hang
      // here with the mutex held, and the destructor with it.
      int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        s->released = true;
        ::close(fd);
      }
    }
  });
}

FifoGuard::~FifoGuard() {
  if (state_ != nullptr) {
    {
      std::lock_guard lock(state_->mu);
      state_->done = true;
    }
    state_->cv.notify_all();
    // The thread uses State until it returns, so the join must come before the delete.
    state_->watchdog.join();
    delete state_;
  }
  if (made_) ::unlink(path_.c_str());
}

bool FifoGuard::released() const { return state_ != nullptr && state_->released.load(); }

}  // namespace testsupport
