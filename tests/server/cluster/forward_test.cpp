// ctest-labels: tsan
// Forwarding on a cluster node serving on loopback, its peers scripted: the head a peer
// receives, an event stream relayed byte for byte, a whole answer with the peer's status,
// a request already routed served here, a peer that refuses the connection (served
// here), one that takes the request and dies (502, never run twice), an event stream
// cut before its end event (an error event follows), the route log lines and the
// counters that end at zero.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "runtime/runtime.h"
#include "server/cluster.h"
#include "server/http.h"
#include "support/http_client.h"
#include "support/script_server.h"

namespace cl = server::cluster;
namespace http = server::http;
using testsupport::ScriptServer;

namespace {

constexpr std::string_view kSecret = "fwd-secret";
const std::string kPath = "/v1/chat/completions";

std::string addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A port on 127.0.0.1 where nothing listens.
std::uint16_t deadPort() {
  ScriptServer s;
  return s.port();
}

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> ids = {"m-one"};  // known here, never loaded by these tests
    stub = std::move(runtime::StubEngine::init(ids).value());
    handler.engine.emplace(stub.get());
    handler.api_key = "k";
    handler.route_log = true;
    auto s = http::Server::init(handler, "127.0.0.1", 0);
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
  }
  void TearDown() override {
    if (runner.joinable()) {
      server->stop();
      runner.join();
    }
  }
  // The node with one peer at `port`, alive and holding `models`.
  void start(std::uint16_t port, std::vector<std::string> models) {
    cluster = cl::Cluster::init(addr(port), std::nullopt, addr(server->port()), kSecret, true).value();
    cluster->peers[0].alive = true;
    cluster->peers[0].models = std::move(models);
    handler.cluster = cluster.get();
    runner = std::thread([this] { server->run(); });
  }
  support::Response chat(const std::string& body, const std::string& extra = "", const std::string& query = "") {
    support::Client c(server->port());
    EXPECT_TRUE(c.send("POST " + kPath + query + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k\r\n" +
                       "Content-Type: application/json\r\n" + extra + "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
    return c.read().value_or(support::Response{});
  }
  // Once every connection thread has finished (the client may have its answer before
  // the thread releases its counts): the server waits for them as it goes.
  void expectIdle() {
    server->stop();
    runner.join();
    server.reset();
    EXPECT_EQ(cluster->active.load(), 0u);
    EXPECT_EQ(cluster->self_out.load(), 0u);
    for (const auto& p : cluster->peer_out) EXPECT_EQ(p.load(), 0u);
  }

  std::unique_ptr<runtime::StubEngine> stub;
  http::Handler handler;
  std::unique_ptr<cl::Cluster> cluster;
  std::unique_ptr<http::Server> server;
  std::thread runner;
};

TEST_F(ForwardTest, StreamRelayedByteForByte) {
  ScriptServer peer;
  const std::string events = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\n";
  auto chunk = [](std::string_view data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
  };
  // Chunks that cut an event, and a chunk (size line included) that arrives byte by byte.
  peer.on(kPath + "?v=1", {testsupport::send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                             "Transfer-Encoding: chunked\r\n\r\n"),
                           testsupport::send(chunk(events.substr(0, 7))),
                           testsupport::drip(chunk(events.substr(7, 44))),
                           testsupport::send(chunk(events.substr(51)) + "0\r\n\r\n")});
  start(peer.port(), {"m"});
  const std::string body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  testing::internal::CaptureStderr();
  auto r = chat(body, "Accept: text/event-stream\r\n", "?v=1");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.has("content-type: text/event-stream; charset=utf-8")) << r.head;
  EXPECT_EQ(support::unchunk(r.body), events);
  EXPECT_EQ(log, "cluster route: " + kPath + " model=m -> PROXY " + addr(peer.port()) + "\n");

  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head, "POST " + kPath + "?v=1 HTTP/1.1\r\nHost: " + addr(peer.port()) +
                              "\r\nConnection: close\r\nX-ORV-Routed: 1\r\nX-ORV-Cluster: fwd-secret\r\n"
                              "Content-Length: " + std::to_string(body.size()) +
                              "\r\nContent-Type: application/json\r\nAuthorization: Bearer k\r\n"
                              "Accept: text/event-stream\r\n\r\n");
  EXPECT_EQ(seen[0].body, body);
  expectIdle();
}

// A peer whose event stream ends before its "data: [DONE]" (it died, or its stream broke
// off) must not look like a complete answer: the client gets what came, then an error
// event naming the peer, then the end event.
TEST_F(ForwardTest, CutStreamEndsWithAnErrorEvent) {
  ScriptServer peer;
  const std::string sse = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  // The end marker inside an answer's text is not the end event.
  const std::string quoted = "data: {\"choices\":[{\"delta\":{\"content\":\"data: [DONE]\"}}]}\n\n";
  auto chunk = [](std::string_view data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
  };
  struct Case {
    std::string name;
    testsupport::Script script;
    std::string relayed;  // the peer's events as the client gets them
    bool cut;
  } cases[] = {
      {"chunked, closed inside a chunk",
       {testsupport::send(sse + "Transfer-Encoding: chunked\r\n\r\n" + chunk(event) + "40\r\ndata: {")},
       event + "data: {", true},
      {"chunked, last chunk without the end event",
       {testsupport::send(sse + "Transfer-Encoding: chunked\r\n\r\n" + chunk(event) + "0\r\n\r\n")}, event,
       true},
      {"close-delimited, closed after an event", {testsupport::send(sse + "\r\n" + event)}, event, true},
      {"reset after an event", {testsupport::send(sse + "\r\n" + event), testsupport::reset()}, event, true},
      {"marker only inside a text", {testsupport::send(sse + "\r\n" + quoted)}, quoted, true},
      {"end event split over writes", {testsupport::send(sse + "\r\n" + event), testsupport::drip("data: [DONE]\n\n")},
       event + "data: [DONE]\n\n", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) peer.on(kPath + "?c=" + std::to_string(i), cases[i].script);
  start(peer.port(), {"m"});
  const std::string body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const std::string error_event =
      "data: {\"error\":{\"message\":\"cluster peer " + addr(peer.port()) +
      " ended the stream before it was complete\",\"type\":\"server_error\",\"param\":null,\"code\":\"bad_gateway\"}}\n\n";
  testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto r = chat(body, "Accept: text/event-stream\r\n", "?c=" + std::to_string(i));
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(support::unchunk(r.body), c.relayed + (c.cut ? error_event + "data: [DONE]\n\n" : "")) << c.name;
  }
  testing::internal::GetCapturedStderr();
  expectIdle();
}

TEST_F(ForwardTest, WholeAnswerKeepsThePeersStatus) {
  ScriptServer peer;
  peer.on(kPath, {testsupport::send("HTTP/1.1 429 Too Many\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 13\r\n\r\n{\"busy\":true}")});
  start(peer.port(), {"m"});
  testing::internal::CaptureStderr();
  auto r = chat(R"({"model":"m","messages":[]})");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"busy":true})");
  expectIdle();
}

TEST_F(ForwardTest, RoutedRequestsAreServedHere) {
  ScriptServer peer;
  start(peer.port(), {"m-one"});
  const std::string body = R"({"model":"m-one","messages":[{"role":"user","content":"hi"}]})";
  testing::internal::CaptureStderr();
  auto r = chat(body, "X-ORV-Routed: 1\r\nX-ORV-Cluster: fwd-secret\r\n");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("This is a stub response from m-one."), std::string::npos) << r.body;
  EXPECT_EQ(log, "cluster route: " + kPath + " model=m-one -> SERVED HERE (from peer)\n");
  EXPECT_TRUE(peer.seen().empty());
  // Without the token the marker is refused.
  auto refused = chat(body, "X-ORV-Routed: 1\r\n");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, http::kClusterTokenBody);
  expectIdle();
}

TEST_F(ForwardTest, RefusedConnectionIsServedHere) {
  const std::uint16_t dead = deadPort();
  start(dead, {"m-one"});  // the model is only on the peer: routed there
  testing::internal::CaptureStderr();
  auto r = chat(R"({"model":"m-one","messages":[{"role":"user","content":"hi"}]})");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("This is a stub response from m-one."), std::string::npos) << r.body;
  EXPECT_EQ(log, "cluster route: " + kPath + " model=m-one -> PROXY " + addr(dead) + "\ncluster route: " + kPath +
                     " model=m-one -> SERVED HERE (local)\n");
  expectIdle();
}

TEST_F(ForwardTest, PeerDyingAfterTheBodyGives502AndNoSecondRun) {
  ScriptServer peer;
  peer.on(kPath, {testsupport::reset()});
  start(peer.port(), {"m-one"});
  testing::internal::CaptureStderr();
  auto r = chat(R"({"model":"m-one","messages":[{"role":"user","content":"hi"}]})");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("\"code\":\"bad_gateway\""), std::string::npos) << r.body;
  EXPECT_EQ(peer.seen().size(), 1u) << "the peer had the whole request";
  EXPECT_EQ(log, "cluster route: " + kPath + " model=m-one -> PROXY " + addr(peer.port()) + "\n")
      << "never served here as well";
  expectIdle();
}

TEST_F(ForwardTest, FormBodiesYieldNoModel) {
  // A multipart body is not scanned: no model, no key; round robin starts here.
  ScriptServer peer;
  start(peer.port(), {"m-one"});
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm-one\r\n--b--\r\n";
  support::Client c(server->port());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(c.send("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k\r\n"
                     "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                     std::to_string(form.size()) + "\r\n\r\n" + form));
  auto r = c.read();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(log, "cluster route: /v1/audio/transcriptions model=? -> SERVED HERE (local)\n");
  expectIdle();
}

}  // namespace
