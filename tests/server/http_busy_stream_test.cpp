// ctest-labels: asan
// Streamed chats over HTTP while every core the program may use spins for someone else:
// the program is held to one core, with one spinning thread at the ordinary priority
// beside the server. The clients read at once, so each stream must arrive whole.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/batched_server.h"

namespace {

using namespace batched_server;

// Spinning threads at the ordinary priority, four for every core this process may run
// on, for as long as the object lives: a machine busy with other work.
class BusyCores {
 public:
  BusyCores() {
    cpu_set_t set;
    int n = 2;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    n *= 4;
    for (int i = 0; i < n; ++i)
      spinners_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& t : spinners_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

// The server's threads share the one core the program is held to (its pools are sized
// from that).
class BusyCoreStreams : public BatchedStreams {
 protected:
  void beforeEngine() override {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
  }
};

// Streams read at once by their clients while the core spins for someone else: the
// delivery of the pieces waits for the scheduler, never the client, so each stream
// arrives whole. One stream alone, then two that share the batching thread's ticks.
TEST_F(BusyCoreStreams, PromptReadersGetWholeStreams) {
  constexpr int kTokens = 400;
  const std::string body = forcedStreamBody(server->port(), kTokens);
  ASSERT_FALSE(body.empty());
  for (int streams : {1, 2}) {
    SCOPED_TRACE(streams);
    std::vector<std::string> got(streams);
    std::vector<int> status(streams, 0);
    {
      BusyCores busy;
      std::vector<std::thread> th;
      for (int i = 0; i < streams; ++i) {
        th.emplace_back([&, i] {
          Client c(server->port());
          c.setReadTimeout(120);
          if (!c.send(post("/v1/chat/completions", body))) return;
          auto r = c.read();
          if (!r) return;
          status[i] = r->status;
          got[i] = r->body;
        });
      }
      for (auto& t : th) t.join();
    }
    for (int i = 0; i < streams; ++i) {
      EXPECT_EQ(status[i], 200);
      expectCompleteStream(got[i], kTokens);
    }
  }
}

}  // namespace
