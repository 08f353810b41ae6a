// ctest-labels: asan
// Streamed chats over HTTP on one generated model with the batching thread on: eight
// clients at once, one of which leaves after its first event. The others receive
// complete streams of the forced token, every admission slot comes back, and the
// AddressSanitizer pass checks that nothing leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/batched_server.h"

namespace {

using namespace batched_server;

TEST_F(BatchedStreams, EightStreamsOneLeaving) {
  constexpr int kClients = 8, kLeaver = 3, kTokens = 16;
  const std::string body = forcedStreamBody(server->port(), kTokens);
  ASSERT_FALSE(body.empty());
  std::vector<std::string> got(kClients);
  std::vector<int> status(kClients, 0);
  std::vector<std::thread> th;
  for (int i = 0; i < kClients; ++i) {
    th.emplace_back([&, i] {
      Client c(server->port());
      // The sanitizer pass runs this beside other heavy tests: time enough for a slow
      // machine, which says nothing of the streams' correctness.
      c.setReadTimeout(60);
      if (!c.send(post("/v1/chat/completions", body))) return;
      if (i == kLeaver) {
        // Only the head and the first event, then gone.
        auto r = c.read(/*head_only=*/true);
        if (r) status[i] = r->status;
        c.close();
        return;
      }
      auto r = c.read();
      if (!r) return;
      status[i] = r->status;
      got[i] = r->body;
    });
  }
  for (auto& t : th) t.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(status[i], 200);
    if (i == kLeaver) continue;
    expectCompleteStream(got[i], kTokens);
  }
  // The leaver's generation ends at its next piece; then every slot is back.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (real->gateCount() != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(real->gateCount(), 0u);
}

}  // namespace
