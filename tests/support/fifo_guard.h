// A FIFO that nobody writes to, for checks that code never waits on one. Opening a FIFO
// for reading blocks until a writer comes; the guard's watchdog plays that writer once
// the code under test is still stuck after `patience`, so that such a wait fails the test
// (released() turns true) instead of hanging it.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class FifoGuard {
 public:
  explicit FifoGuard(std::string path, int patience_seconds = 20);
  ~FifoGuard();  // stops the watchdog and removes the FIFO
  FifoGuard(const FifoGuard&) = delete;
  FifoGuard& operator=(const FifoGuard&) = delete;

  bool made() const { return made_; }
  // Whether a reader had to be let go by the watchdog.
  bool released() const;

 private:
  struct State;
  std::string path_;
  bool made_ = false;
  State* state_ = nullptr;
};

}  // namespace testsupport
