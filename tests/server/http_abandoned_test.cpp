// Work whose client left: a transcription, a speech synthesis and embeddings on small
// generated models behind a real server on loopback with one admission slot. A client
// that resets its connection while its work runs frees the slot long before the work
// would have ended, and the next client is served. The work is made long by its size
// (minutes of audio, a long text spoken to the frame limit, the most inputs a request
// may carry); each case first times the same work (or a share of it) with its client
// staying, and the abandoned one must end in a fraction of that.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "server/http.h"
#include "support/audio_gen.h"
#include "support/dense_gen.h"
#include "support/http_client.h"
#include "support/loopback_server.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"
#include "support/tts_gen.h"
#include "support/tts_talker_gen.h"
#include "support/wav_writer.h"

namespace http = server::http;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string post(std::string_view path, std::string_view content_type, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A 16-bit mono 16 kHz recording of the given length: two tones, never silence.
std::string recording(std::size_t seconds) {
  std::vector<std::int16_t> v(seconds * 16000);
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<std::int16_t>(8000.0 * std::sin(0.05 * static_cast<double>(i)) +
                                     3000.0 * std::sin(0.0031 * static_cast<double>(i * i % 9973)));
  }
  auto bytes = testsupport::wavFile({.rate = 16000}, testsupport::pcm16(v));
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A real engine behind a server on 127.0.0.1 with one admission slot.
class AbandonedWork : public ::testing::Test {
 protected:
  void start(runtime::RealEngineConfig cfg) {
    cfg.models_dir = dir.path();
    cfg.max_inflight = 1;
    if (cfg.queue_timeout_ms == 0) cfg.queue_timeout_ms = 600000;
    real = std::make_unique<runtime::RealEngine>(cfg);
    handler.engine = runtime::Engine(real.get());
    ASSERT_TRUE(server.start(handler));
  }
  void TearDown() override { server.stop(); }

  // One whole request answered to a client that stays.
  support::Response call(const std::string& request) {
    support::Client c(server->port());
    c.setReadTimeout(900);
    EXPECT_TRUE(c.send(request));
    auto r = c.read();
    EXPECT_TRUE(r.has_value());
    return r ? *r : support::Response{};
  }

  bool waitFor(auto pred, double seconds) {
    const auto t0 = Clock::now();
    while (!pred()) {
      if (secondsSince(t0) > seconds) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The client leaves while its work runs: the connection is reset, not closed in order.
  static void leave(int fd) {
    linger reset_on_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
    ::close(fd);
  }

  // Times `request` answered in full, then sends it again and resets the connection once
  // it holds the slot: the slot must be free again within a quarter of the full time.
  void expectAbandonedWorkStops(const std::string& request, const std::string& small_request) {
    ASSERT_EQ(call(small_request).status, 200) << "the stack is built before anything is timed";
    auto t0 = Clock::now();
    const support::Response whole = call(request);
    const double full = secondsSince(t0);
    ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 200);

    const int fd = support::connectLoopback(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(waitFor([&] { return real->gateCount() == 1; }, 600));
    t0 = Clock::now();
    leave(fd);
    const bool freed = waitFor([&] { return real->gateCount() == 0; }, full / 4);
    const double left = secondsSince(t0);
    EXPECT_TRUE(freed) << "the slot was still held " << left << " s after the client left; the whole work takes "
                       << full << " s";
    ASSERT_TRUE(waitFor([&] { return real->gateCount() == 0; }, 900));

    const support::Response next = call(small_request);
    EXPECT_EQ(next.status, 200) << next.body.substr(0, 200);
  }

  testsupport::TmpDir dir;
  std::unique_ptr<runtime::RealEngine> real;
  http::Handler handler;
  support::LoopbackServer server;
};

// Five minutes of audio: the encoder's chunks and thousands of decoder positions.
TEST_F(AbandonedWork, TranscriptionStopsWhenItsClientLeaves) {
  ASSERT_TRUE(testsupport::generateDense(testsupport::DenseRecipe::narrow("qwen3asr")).write(dir.file("speech.gguf")));
  auto enc = testsupport::AudioRecipe::tiny();
  enc.layers = 1;
  enc.out = 64;
  ASSERT_TRUE(testsupport::generateAudio(enc).write(dir.file("mmproj-qwen3-asr.gguf")));
  runtime::RealEngineConfig cfg;
  cfg.asr_model = "speech";
  cfg.max_tokens_cap = 4;
  start(cfg);
  expectAbandonedWorkStops(post("/v1/audio/transcriptions", "audio/wav", recording(300)),
                           post("/v1/audio/transcriptions", "audio/wav", recording(1)));
}

// A long text spoken to the frame limit, then decoded by the codec.
TEST_F(AbandonedWork, SpeechStopsWhenItsClientLeaves) {
  namespace gen = testsupport::tts_gen;
  auto talker = testsupport::TalkerRecipe::tiny();
  ASSERT_TRUE(testsupport::generateTalker(talker).write(dir.file("talker.gguf")));
  gen::CodecFile codec;
  codec.dims = gen::tinyCodecDims();
  codec.weights = gen::codecWeights(codec.dims, 7);
  ASSERT_TRUE(gen::writeCodecFile(dir.file("codec.gguf"), codec));
  runtime::RealEngineConfig cfg;
  cfg.tts_talker = "talker";
  cfg.tts_codec = "codec";
  start(cfg);
  std::string text;
  while (text.size() < 3000) text += "the quick brown fox jumps over the lazy dog ";
  expectAbandonedWorkStops(post("/v1/audio/speech", "application/json", R"({"input":")" + text + R"("})"),
                           post("/v1/audio/speech", "application/json", R"({"input":"hi"})"));
}

// Embeddings of the most inputs a request may carry on a tiny hybrid model. While they
// run, another embeddings or scoring request waits for their place and is turned away
// once none frees in time, and a generation is served beside them. Their client then
// resets its connection: the work ends long before it would have, and the next request
// is served.
TEST_F(AbandonedWork, EmbeddingsStopWhenTheirClientLeaves) {
  ASSERT_TRUE(testsupport::generateModel(testsupport::ModelRecipe::tiny("qwen35")).write(dir.file("tiny.gguf")));
  runtime::RealEngineConfig cfg;
  cfg.default_model = "tiny";
  cfg.queue_timeout_ms = 200;
  cfg.max_tokens_cap = 1;
  start(cfg);
  // The empty instruction keeps the prompts of the most inputs within the token cap on
  // the tiny model's byte-sized tokens.
  auto embeddings = [](std::size_t n) {
    std::string body = R"({"instruction":"","input":["x")";
    for (std::size_t i = 1; i < n; ++i) body += R"(,"x")";
    return post("/v1/embeddings", "application/json", body + "]}");
  };
  ASSERT_EQ(call(embeddings(1)).status, 200) << "the model is loaded before anything is timed";
  // A share of the work timed, the whole estimated from it.
  auto t0 = Clock::now();
  ASSERT_EQ(call(embeddings(128)).status, 200);
  const double full = secondsSince(t0) * static_cast<double>(runtime::kMaxEmbedInputs) / 128.0;

  const int fd = support::connectLoopback(server->port());
  ASSERT_GE(fd, 0);
  const std::string request = embeddings(runtime::kMaxEmbedInputs);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(waitFor([&] { return real->embedGateCount() == 1; }, 60));
  EXPECT_EQ(call(embeddings(1)).status, 429);
  EXPECT_EQ(call(post("/v1/score", "application/json", R"({"query":"q","label_token_ids":[5]})")).status, 429);
  EXPECT_EQ(call(post("/v1/completions", "application/json", R"({"prompt":"hi","max_tokens":1})")).status, 200);

  t0 = Clock::now();
  leave(fd);
  const bool freed = waitFor([&] { return real->embedGateCount() == 0; }, full / 8);
  const double left = secondsSince(t0);
  EXPECT_TRUE(freed) << "the work still ran " << left << " s after the client left; the whole takes about " << full
                     << " s";
  ASSERT_TRUE(waitFor([&] { return real->embedGateCount() == 0; }, 900));
  EXPECT_EQ(call(embeddings(1)).status, 200);
}

}  // namespace
