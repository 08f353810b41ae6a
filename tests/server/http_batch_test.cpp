// ctest-labels: asan
// Streamed chats over HTTP on one generated model with the batching thread on: eight
// clients at once, one of which leaves after its first event. The others receive
// complete streams of the forced token, every admission slot comes back, and the
// AddressSanitizer pass checks that nothing leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "server/http.h"
#include "support/http_client.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace http = server::http;
using support::Client;

namespace {

std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

class BatchedStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gm = testsupport::generateModel(testsupport::ModelRecipe::tiny("qwen35"));
    ASSERT_TRUE(gm.write(dir.file("tiny.gguf")).has_value());
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir.path();
    cfg.default_model = "tiny";
    cfg.use_batcher = true;
    cfg.max_tokens_cap = 4096;
    cfg.max_inflight = 16;
    real = std::make_unique<runtime::RealEngine>(cfg);
    handler.engine = runtime::Engine(real.get());
    auto s = http::Server::init(handler, "127.0.0.1", 0);
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
    runner = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    if (server) server->stop();
    if (runner.joinable()) runner.join();
  }
  testsupport::TmpDir dir;
  std::unique_ptr<runtime::RealEngine> real;
  http::Handler handler;
  std::unique_ptr<http::Server> server;
  std::thread runner;
};

TEST_F(BatchedStreams, EightStreamsOneLeaving) {
  // The id of "a", forced by a large bias so every stream is max_tokens long.
  std::string a;
  {
    Client c(server->port());
    ASSERT_TRUE(c.send(post("/v1/tokenize", R"({"text":"a"})")));
    auto r = c.read();
    ASSERT_TRUE(r && r->status == 200);
    const std::size_t at = r->body.find("\"ids\":[");
    ASSERT_NE(at, std::string::npos) << r->body;
    a = r->body.substr(at + 7, r->body.find(']', at) - at - 7);
  }
  constexpr int kClients = 8, kLeaver = 3, kTokens = 16;
  const std::string body = R"({"stream":true,"max_tokens":)" + std::to_string(kTokens) +
                           R"(,"logit_bias":{")" + a + R"(":100},"messages":[{"role":"user","content":"hello"}]})";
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
    std::size_t pieces = 0;
    for (std::size_t at = got[i].find("\"content\":\"a\""); at != std::string::npos;
         at = got[i].find("\"content\":\"a\"", at + 1))
      ++pieces;
    EXPECT_EQ(pieces, static_cast<std::size_t>(kTokens)) << got[i];
    EXPECT_NE(got[i].find("\"finish_reason\":\"length\""), std::string::npos) << got[i];
    EXPECT_NE(got[i].find("data: [DONE]"), std::string::npos) << got[i];
  }
  // The leaver's generation ends at its next piece; then every slot is back.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (real->gateCount() != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(real->gateCount(), 0u);
}

}  // namespace
