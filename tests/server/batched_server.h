// A server on one generated tiny hybrid model with the batching thread on, for tests of
// streamed chats over HTTP, and the helpers that read its streams.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "runtime/runtime.h"
#include "server/http.h"
#include "support/http_client.h"
#include "support/loopback_server.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace batched_server {

namespace http = server::http;
using support::Client;

inline std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

class BatchedStreams : public ::testing::Test {
 protected:
  // Runs before the engine exists (and so before its thread pools are sized).
  virtual void beforeEngine() {}
  void SetUp() override {
    beforeEngine();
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
    ASSERT_TRUE(server.start(handler));
  }
  void TearDown() override { server.stop(); }
  testsupport::TmpDir dir;
  std::unique_ptr<runtime::RealEngine> real;
  http::Handler handler;
  support::LoopbackServer server;
};

// The request body of a streamed chat whose every piece is "a" (its id forced by a large
// bias), so that the stream is max_tokens pieces long.
inline std::string forcedStreamBody(std::uint16_t port, int tokens) {
  std::string a;
  Client c(port);
  if (!c.send(post("/v1/tokenize", R"({"text":"a"})"))) return {};
  auto r = c.read();
  if (!r || r->status != 200) return {};
  const std::size_t at = r->body.find("\"ids\":[");
  if (at == std::string::npos) return {};
  a = r->body.substr(at + 7, r->body.find(']', at) - at - 7);
  return R"({"stream":true,"max_tokens":)" + std::to_string(tokens) + R"(,"logit_bias":{")" + a +
         R"(":100},"messages":[{"role":"user","content":"hello"}]})";
}

// A complete stream of `tokens` pieces "a", ended as a finished answer.
inline void expectCompleteStream(const std::string& body, int tokens) {
  std::size_t pieces = 0;
  for (std::size_t at = body.find("\"content\":\"a\""); at != std::string::npos;
       at = body.find("\"content\":\"a\"", at + 1))
    ++pieces;
  EXPECT_EQ(pieces, static_cast<std::size_t>(tokens)) << body;
  EXPECT_NE(body.find("\"finish_reason\":\"length\""), std::string::npos) << body;
  EXPECT_NE(body.find("data: [DONE]"), std::string::npos) << body;
  EXPECT_EQ(body.find("stream_overflow"), std::string::npos) << body;
}

}  // namespace batched_server
