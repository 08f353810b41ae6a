// A build hook that holds the building thread until the test lets it go, so that a test
// can look at the engine while a lazily built stack is under way.
//
//   testsupport::BuildGate gate;
//   eng.tts_on_build = [&] { gate.hold(); };
//   std::thread t([&] { request(); });
//   gate.waitBuilding();
//   ... look at the engine ...
//   gate.release();
//   t.join();
#pragma once

#include <condition_variable>
#include <mutex>

namespace testsupport {

class BuildGate {
 public:
  // Run by the hook: announces the build and waits for release().
  void hold() {
    std::unique_lock<std::mutex> lock(mu_);
    building_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return go_; });
  }
  // Waits until a build has reached hold().
  void waitBuilding() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return building_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      go_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool building_ = false, go_ = false;
};

}  // namespace testsupport
