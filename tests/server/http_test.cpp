// ctest-labels: tsan
#include "server/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "env.h"
#include "support/http_client.h"

namespace http = server::http;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------
// Responder over a socket pair
// ---------------------------------------------------------------------------

// Counts the writes that reach the socket, to show that a broken stream is left alone.
class CountingStream final : public http::Stream {
 public:
  explicit CountingStream(int fd) : inner_(fd) {}
  std::ptrdiff_t read(char* buf, std::size_t n) override { return inner_.read(buf, n); }
  bool writeAll(const char* buf, std::size_t n) override {
    ++writes;
    return inner_.writeAll(buf, n);
  }
  int writes = 0;

 private:
  http::SocketStream inner_;
};

class ResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::neutraliseSignals();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    stream_ = std::make_unique<CountingStream>(fds_[0]);
    writer_ = std::make_unique<http::Writer>(*stream_);
    x.out = writer_.get();
    x.keep_alive = true;
  }
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }

  // Everything that has reached the peer so far.
  std::string received() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds_[1], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  void closePeer() {
    close(fds_[1]);
    fds_[1] = -1;
  }

  int fds_[2] = {-1, -1};
  std::unique_ptr<CountingStream> stream_;
  std::unique_ptr<http::Writer> writer_;
  http::Exchange x;
};

constexpr const char* kJsonHead200 =
    "HTTP/1.1 200 OK\r\ncontent-length: 2\r\ncontent-type: application/json; charset=utf-8\r\n\r\n";
constexpr const char* kSseHead =
    "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ncontent-type: text/event-stream; charset=utf-8\r\n"
    "cache-control: no-cache\r\nX-Accel-Buffering: no\r\n\r\n";

TEST_F(ResponderTest, WholeAnswersAreByteExact) {
  http::HttpResponder r(x);
  r.responder().json(200, "{}");
  EXPECT_EQ(received(), std::string(kJsonHead200) + "{}");
  EXPECT_FALSE(r.broken());
  EXPECT_TRUE(x.keep_alive);
  EXPECT_EQ(stream_->writes, 1);  // head and body leave in one flush

  std::string wav(44, '\0');
  for (std::size_t i = 0; i < wav.size(); ++i) wav[i] = static_cast<char>(i * 7);
  x.answered = false;  // the next request
  http::HttpResponder r2(x);
  r2.responder().raw(200, "audio/wav", wav);
  EXPECT_EQ(received(), "HTTP/1.1 200 OK\r\ncontent-length: 44\r\ncontent-type: audio/wav\r\n\r\n" + wav);
}

TEST_F(ResponderTest, StatusLineTable) {
  struct Case {
    std::uint16_t status;
    const char* line;
  } cases[] = {
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {413, "HTTP/1.1 413 Payload Too Large\r\n"},
      {503, "HTTP/1.1 503 Service Unavailable\r\n"},
      {299, "HTTP/1.1 299 \r\n"},             // no standard phrase
      {1024 + 401, "HTTP/1.1 401 Unauthorized\r\n"},  // taken modulo 1024
  };
  for (const Case& c : cases) {
    x.answered = false;  // the next request
    http::HttpResponder r(x);
    r.responder().json(c.status, "{}");
    std::string got = received();
    EXPECT_EQ(got.substr(0, got.find("\r\n") + 2), c.line);
  }
}

TEST_F(ResponderTest, EventStreamChunksAreFlushedPerCall) {
  http::HttpResponder r(x);
  http::Responder res = r.responder();
  ASSERT_TRUE(res.sseStart());
  EXPECT_EQ(received(), "");  // the head leaves with the first event
  ASSERT_TRUE(res.sseWrite("data: a\n\n"));
  EXPECT_EQ(received(), std::string(kSseHead) + "00000009\r\ndata: a\n\n");
  ASSERT_TRUE(res.sseWrite("data: [DONE]\n\n"));
  EXPECT_EQ(received(), "\r\n0000000e\r\ndata: [DONE]\n\n");
  res.sseEnd();
  EXPECT_EQ(received(), "\r\n0\r\n\r\n");
  EXPECT_FALSE(r.broken());
  // After the end nothing more is written.
  EXPECT_FALSE(res.sseWrite("data: late\n\n"));
  res.sseEnd();
  EXPECT_EQ(received(), "");
}

TEST_F(ResponderTest, EventStreamSizesAndEmptyWrites) {
  http::HttpResponder r(x);
  http::Responder res = r.responder();
  ASSERT_TRUE(res.sseStart());
  std::string big(20000, 'x');
  ASSERT_TRUE(res.sseWrite(big));
  ASSERT_TRUE(res.sseWrite(""));  // no zero-length chunk: that would end the body
  ASSERT_TRUE(res.sseWrite("y"));
  res.sseEnd();
  EXPECT_EQ(received(), std::string(kSseHead) + "00004e20\r\n" + big + "\r\n00000001\r\ny\r\n0\r\n\r\n");
}

TEST_F(ResponderTest, EmptyStreamStillEndsTheBody) {
  http::HttpResponder r(x);
  ASSERT_TRUE(r.responder().sseStart());
  r.responder().sseEnd();
  EXPECT_EQ(received(), std::string(kSseHead) + "0\r\n\r\n");
}

TEST_F(ResponderTest, ClientGoneMidStreamBreaksTheResponder) {
  http::HttpResponder r(x);
  http::Responder res = r.responder();
  ASSERT_TRUE(res.sseStart());
  ASSERT_TRUE(res.sseWrite("data: 1\n\n"));
  closePeer();
  EXPECT_FALSE(res.sseWrite("data: 2\n\n"));
  EXPECT_TRUE(r.broken());
  int writes = stream_->writes;
  EXPECT_FALSE(res.sseWrite("data: 3\n\n"));
  res.sseEnd();
  EXPECT_EQ(stream_->writes, writes);  // the socket is not touched again
}

TEST_F(ResponderTest, OneAnswerPerRequest) {
  // A second answer (the out-of-memory 500 after a stream began, say) is not written:
  // the client would take it for the answer to its next request.
  http::HttpResponder r(x);
  http::Responder res = r.responder();
  ASSERT_TRUE(res.sseStart());
  ASSERT_TRUE(res.sseWrite("data: a\n\n"));
  EXPECT_EQ(received(), std::string(kSseHead) + "00000009\r\ndata: a\n\n");
  res.json(500, http::kOutOfMemoryBody);
  EXPECT_EQ(received(), "");
  EXPECT_TRUE(r.broken());
  EXPECT_FALSE(res.sseWrite("data: b\n\n"));

  x.answered = false;  // the next request
  http::HttpResponder twice(x);
  twice.responder().json(200, "{}");
  EXPECT_EQ(received(), std::string(kJsonHead200) + "{}");
  EXPECT_FALSE(twice.responder().sseStart());
  twice.responder().raw(200, "text/plain", "x");
  EXPECT_EQ(received(), "");
  EXPECT_TRUE(twice.broken());
}

TEST_F(ResponderTest, HeadRequestsGetTheHeadOnly) {
  x.head_method = true;
  http::HttpResponder r(x);
  r.responder().json(200, "{}");
  EXPECT_EQ(received(), kJsonHead200);

  x.answered = false;  // the next request
  http::HttpResponder s(x);
  ASSERT_TRUE(s.responder().sseStart());
  ASSERT_TRUE(s.responder().sseWrite("data: a\n\n"));
  s.responder().sseEnd();
  EXPECT_EQ(received(), kSseHead);
}

TEST_F(ResponderTest, CloseIsAnnouncedWithoutKeepAlive) {
  x.keep_alive = false;  // an HTTP/1.0 request without keep-alive
  http::HttpResponder r(x);
  r.responder().json(200, "{}");
  EXPECT_EQ(received(),
            "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 2\r\n"
            "content-type: application/json; charset=utf-8\r\n\r\n{}");

  // A body that was not read to its end also closes the connection.
  x.keep_alive = true;
  x.body_done = false;
  x.answered = false;  // the next request
  http::HttpResponder s(x);
  ASSERT_TRUE(s.responder().sseStart());
  ASSERT_TRUE(s.responder().sseWrite("data: a\n\n"));
  EXPECT_EQ(received().substr(0, 36), "HTTP/1.1 200 OK\r\nconnection: close\r\n");
  EXPECT_FALSE(x.keep_alive);
}

TEST_F(ResponderTest, ExpectationBeforeAStream) {
  x.expect = "100-continue";
  http::HttpResponder r(x);
  ASSERT_TRUE(r.responder().sseStart());
  ASSERT_TRUE(r.responder().sseWrite("data: a\n\n"));
  EXPECT_EQ(received(), "HTTP/1.1 100 Continue\r\n\r\n" + std::string(kSseHead) + "00000009\r\ndata: a\n\n");
  EXPECT_FALSE(x.expect.has_value());

  x.expect = "something-else";
  x.answered = false;  // the next request
  http::HttpResponder s(x);
  EXPECT_FALSE(s.responder().sseStart());
  EXPECT_TRUE(s.broken());
  EXPECT_FALSE(s.responder().sseWrite("data: a\n\n"));
  EXPECT_EQ(received(), "");
}

// ---------------------------------------------------------------------------
// Server on 127.0.0.1
// ---------------------------------------------------------------------------

constexpr std::string_view kKey = "sekrit";

class TestHandler final : public http::Handler {
 public:
  bool bearerGate(const http::Request& req, std::string_view path) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      last_gate_path = std::string(path);
    }
    if (req.routed || !pathNeedsBearer(path)) return true;
    return req.authorization && *req.authorization == std::string("Bearer ") + std::string(kKey);
  }

  Status handleInner(http::Arena& arena, const http::Request& req, http::Responder res) override {
    calls.fetch_add(1);
    std::string_view path = req.target.substr(0, req.target.find('?'));
    if (path == "/oom") return fail(Err::OutOfMemory);
    if (path == "/silent") return {};
    if (path == "/slow") std::this_thread::sleep_for(100ms);
    if (path == "/sse") {
      if (res.sseStart()) {
        res.sseWrite("data: a\n\n");
        res.sseWrite("data: [DONE]\n\n");
        res.sseEnd();
      }
      return {};
    }
    std::string body = std::string(req.method) + " " + std::string(req.target) + " " + std::to_string(req.body.size());
    if (path == "/echo") body += " " + std::string(req.body);
    if (req.content_type) body += " ct=" + std::string(*req.content_type);
    if (req.routed) body += " routed";
    res.raw(200, "text/plain", body);
    return {};
  }

  std::atomic<int> calls{0};
  std::mutex mu;
  std::string last_gate_path;
};

using support::Client;
using support::Response;

class ServerTest : public ::testing::Test {
 protected:
  void start(std::size_t max_conns = 0, std::size_t max_body = std::size_t{64} << 20, std::uint32_t timeout_s = 0) {
    auto s = http::Server::init(handler, "127.0.0.1", 0);
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
    server->max_conns = max_conns;
    server->max_body_bytes = max_body;
    server->read_timeout_s = timeout_s;
    runner = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    if (server) server->stop();
    if (runner.joinable()) runner.join();
    server.reset();
  }

  std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
  }
  std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }
  std::string auth() { return "Authorization: Bearer " + std::string(kKey) + "\r\n"; }

  template <class Pred>
  static bool eventually(Pred p, std::chrono::milliseconds limit = 5000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!p()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  TestHandler handler;
  std::unique_ptr<http::Server> server;
  std::thread runner;
};

TEST_F(ServerTest, InitRefusesHostNames) {
  auto s = http::Server::init(handler, "localhost", 0);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), Err::ListenFailed);
  auto v6 = http::Server::init(handler, "::1", 0);
  if (v6) {
    EXPECT_NE((*v6)->port(), 0);  // an IPv6 literal is accepted when the host has IPv6
  }
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  start();
  Client c(server->port());
  ASSERT_TRUE(c.connected);
  // Two requests in one write, the first with a body, answered in order.
  ASSERT_TRUE(c.send(post("/echo", "hello", auth() + "Content-Type:  text/x \t\r\n") + get("/second?q=1", auth())));
  auto r1 = c.read();
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "POST /echo 5 hello ct=text/x");
  EXPECT_FALSE(r1->has("connection: close"));
  auto r2 = c.read();
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->body, "GET /second?q=1 0");
  // The same connection serves a third request later, and a streamed one.
  ASSERT_TRUE(c.send(get("/sse", auth())));
  auto r3 = c.read();
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(r3->body, "00000009\r\ndata: a\n\n\r\n0000000e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n");
  // Chunked request bodies are decoded.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\n" + auth() + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto r4 = c.read();
  ASSERT_TRUE(r4.has_value());
  EXPECT_EQ(r4->body, "POST /echo 5 abcde");
  EXPECT_EQ(handler.calls.load(), 4);
}

TEST_F(ServerTest, ConnectionCloseRules) {
  start();
  struct Case {
    std::string request;
    bool closes;
  } cases[] = {
      {"GET /a HTTP/1.0\r\n" + auth() + "\r\n", true},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n" + auth() + "\r\n", false},
      {"GET /a HTTP/1.1\r\nConnection: close\r\n" + auth() + "\r\n", true},
      {"HEAD /a HTTP/1.1\r\n" + auth() + "\r\n", false},
      // Upgrades are answered like any request, then the connection ends.
      {"GET /a HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + auth() + "\r\n", true},
      {"CONNECT example.org:443 HTTP/1.1\r\n" + auth() + "\r\n", true},
  };
  for (const Case& c : cases) {
    Client cl(server->port());
    ASSERT_TRUE(cl.send(c.request));
    auto r = cl.read(c.request.starts_with("HEAD"));
    ASSERT_TRUE(r.has_value()) << c.request;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->has("connection: close"), c.closes) << c.request;
    if (c.closes) {
      EXPECT_TRUE(cl.closedByServer()) << c.request;
    } else {
      ASSERT_TRUE(cl.send(get("/again", auth())));
      auto again = cl.read();
      ASSERT_TRUE(again.has_value()) << c.request;
      EXPECT_EQ(again->body, "GET /again 0");
    }
  }
}

TEST_F(ServerTest, BrokenHeadsEndTheConnectionSilently) {
  start();
  const char* cases[] = {
      "FOO / HTTP/1.1\r\n\r\n",                  // unknown method
      "PROPFIND / HTTP/1.1\r\n\r\n",             // a method outside the served set
      "GET / HTTP/1.1\r\nbad header\r\n\r\n",    // no colon
      "GET / HTTP/9.9x\r\n\r\n",                 // malformed version
      "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET / HTTP/1.1\r\nExpect: 200-ok\r\n\r\n",  // unsupported expectation
      "GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n",  // folded header line
  };
  for (const char* req : cases) {
    Client c(server->port());
    ASSERT_TRUE(c.send(req));
    EXPECT_TRUE(c.closedByServer()) << req;
  }
  EXPECT_EQ(handler.calls.load(), 0);
}

TEST_F(ServerTest, HeadSizeLimit) {
  start();
  auto headOf = [&](std::size_t total) {
    std::string start = "GET /health HTTP/1.1\r\nX-Pad: ";
    std::string pad(total - start.size() - 4, 'p');
    std::string h = start + pad + "\r\n\r\n";
    EXPECT_EQ(h.size(), total);
    return h;
  };
  {
    Client c(server->port());
    ASSERT_TRUE(c.send(headOf(16383)));  // the gate lets this path pass without a key
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
  for (std::size_t size : {std::size_t{16384}, std::size_t{40000}}) {
    Client c(server->port());
    c.send(headOf(size));
    EXPECT_TRUE(c.closedByServer()) << size;
  }
}

TEST_F(ServerTest, BodyCaps) {
  start(0, std::size_t{1} << 20);
  const std::string_view too_large = http::kTooLargeBody;
  ASSERT_EQ(too_large.size(), 104u);
  {
    Client c(server->port());
    ASSERT_TRUE(c.send(post("/v1/chat/completions", std::string(1048575, 'a'), auth())));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "POST /v1/chat/completions 1048575");
  }
  {
    // A body exactly at the cap is refused.
    Client c(server->port());
    ASSERT_TRUE(c.send(post("/v1/chat/completions", std::string(1048576, 'a'), auth())));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->head,
              "HTTP/1.1 413 Payload Too Large\r\nconnection: close\r\ncontent-length: 104\r\n"
              "content-type: application/json; charset=utf-8\r\n\r\n");
    EXPECT_EQ(r->body, too_large);
    EXPECT_TRUE(c.closedByServer());
  }
  {
    // Chunked bodies meet the same cap.
    Client c(server->port());
    std::string chunk(600000, 'b');
    char hex[16];
    std::snprintf(hex, sizeof hex, "%zx", chunk.size());
    ASSERT_TRUE(c.send("POST /v1/chat/completions HTTP/1.1\r\n" + auth() + "Transfer-Encoding: chunked\r\n\r\n" + hex +
                       "\r\n" + chunk + "\r\n" + hex + "\r\n" + chunk + "\r\n0\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
  }
  EXPECT_EQ(handler.calls.load(), 1);
}

TEST_F(ServerTest, SmallBodyCapOnOtherPaths) {
  start();  // 64 MiB
  const std::size_t nine_mib = 9u << 20;
  {
    Client c(server->port());
    ASSERT_TRUE(c.send(post("/v1/chat/completions", std::string(nine_mib, 'a'), auth())));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "POST /v1/chat/completions 9437184");
  }
  {
    // 8 MiB is the cap; the server then reads at most 262,144 more bytes and answers.
    // Only that much is sent, so the answer is not lost to a reset.
    Client c(server->port());
    std::string head = "POST /v1/embeddings HTTP/1.1\r\n" + auth() + "Content-Length: " + std::to_string(nine_mib) + "\r\n\r\n";
    ASSERT_TRUE(c.send(head + std::string(http::kSmallBodyCap + http::kCapDrainBytes + 1, 'a')));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, http::kTooLargeBody);
    EXPECT_TRUE(c.closedByServer());
  }
  EXPECT_EQ(http::Handler::bodyCap(64u << 20, "/v1/audio/transcriptions"), 64u << 20);
  EXPECT_EQ(http::Handler::bodyCap(64u << 20, "/v1/images/edits"), 64u << 20);
  EXPECT_EQ(http::Handler::bodyCap(64u << 20, "/v1/chat/completions/"), http::kSmallBodyCap);
  EXPECT_EQ(http::Handler::bodyCap(1u << 20, "/v1/embeddings"), 1u << 20);
}

TEST_F(ServerTest, ZeroBodyCapRefusesEverything) {
  start(0, 0);
  Client c(server->port());
  ASSERT_TRUE(c.send(get("/health")));
  auto r = c.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(handler.calls.load(), 0);
}

TEST_F(ServerTest, BearerGateAnswersAndDrainsBoundedly) {
  start();
  const std::string_view unauthorized = http::kUnauthorizedBody;
  ASSERT_EQ(unauthorized.size(), 106u);
  {
    Client c(server->port());
    ASSERT_TRUE(c.send(get("/v1/models", "Authorization: Bearer wrong\r\n")));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->head,
              "HTTP/1.1 401 Unauthorized\r\nconnection: close\r\ncontent-length: 106\r\n"
              "content-type: application/json; charset=utf-8\r\n\r\n");
    EXPECT_EQ(r->body, unauthorized);
    EXPECT_TRUE(c.closedByServer());
  }
  {
    // A 1 MB POST with a wrong key: the 401 comes after at most 65,536 body bytes,
    // without waiting for the rest.
    Client c(server->port());
    std::string head = "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n";
    ASSERT_TRUE(c.send(head + std::string(http::kAuthDrainBytes + 1, 'x')));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(c.closedByServer());
  }
  {
    // The gate sees the path without the query; the handler gets the whole target.
    Client c(server->port());
    ASSERT_TRUE(c.send(get("/health?verbose=1")));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "GET /health?verbose=1 0");
    std::lock_guard<std::mutex> lock(handler.mu);
    EXPECT_EQ(handler.last_gate_path, "/health");
  }
  EXPECT_EQ(handler.calls.load(), 1);
}

TEST_F(ServerTest, OutOfMemoryInARouteAnswers500AndKeepsTheConnection) {
  start();
  Client c(server->port());
  ASSERT_TRUE(c.send(get("/oom", auth())));
  auto r = c.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, http::kOutOfMemoryBody);
  EXPECT_EQ(r->body.size(), 132u);
  EXPECT_FALSE(r->has("connection: close"));
  ASSERT_TRUE(c.send(get("/after", auth())));
  ASSERT_TRUE(c.read().has_value());
}

TEST_F(ServerTest, SilentHandlerEndsTheConnection) {
  start();
  Client c(server->port());
  ASSERT_TRUE(c.send(get("/silent", auth())));
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(ServerTest, ExpectContinue) {
  start();
  Client c(server->port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\n" + auth() + "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("body"));
  auto r = c.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "POST /echo 4 body");
}

TEST_F(ServerTest, ConnectionLimit) {
  start(2);
  Client a(server->port()), b(server->port());
  for (Client* c : {&a, &b}) {
    ASSERT_TRUE(c->send(get("/x", auth())));
    ASSERT_TRUE(c->read().has_value());
  }
  EXPECT_EQ(server->active_conns.load(), 2u);
  {
    Client extra(server->port());
    EXPECT_TRUE(extra.closedByServer());  // closed at once, not a byte written
  }
  a.close();
  ASSERT_TRUE(eventually([&] { return server->active_conns.load() == 1; }));
  Client d(server->port());
  ASSERT_TRUE(d.send(get("/x", auth())));
  EXPECT_TRUE(d.read().has_value());
}

TEST_F(ServerTest, UnlimitedConnectionsLeaveTheCounterAlone) {
  start(0);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<Client>(server->port()));
    ASSERT_TRUE(clients.back()->send(get("/slow", auth())));
  }
  for (auto& c : clients) ASSERT_TRUE(c->read().has_value());
  EXPECT_EQ(server->active_conns.load(), 0u);
}

TEST_F(ServerTest, IdleAndSlowClientsAreDisconnected) {
  start(0, std::size_t{64} << 20, 1);
  auto t0 = std::chrono::steady_clock::now();
  Client idle(server->port());
  Client kept(server->port());
  ASSERT_TRUE(kept.send(get("/x", auth())));
  ASSERT_TRUE(kept.read().has_value());
  // Silent from the start, and silent after a kept-alive answer: both time out.
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_TRUE(kept.closedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // A head trickled a byte at a time, each read well inside the timeout, still ends.
  Client slow(server->port());
  std::string head = get("/x", auth());
  t0 = std::chrono::steady_clock::now();
  bool closed = false;
  for (char ch : head) {
    if (!slow.send(std::string_view(&ch, 1))) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(300ms);
    if (std::chrono::steady_clock::now() - t0 > 4s) break;
  }
  EXPECT_TRUE(closed || slow.closedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(handler.calls.load(), 1);
}

TEST_F(ServerTest, AcceptBacksOffWhenOutOfDescriptors) {
  start();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  // Room for a few accepted sockets only; the rest of the clients wait in the backlog
  // and every accept fails with EMFILE.
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe + 3);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::uint16_t port = server->port();
  pid_t child = fork();
  if (child == 0) {
    setrlimit(RLIMIT_NOFILE, &old);
    std::vector<int> fds;
    for (int i = 0; i < 16; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fds.push_back(fd);
    }
    sleep(3);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(500ms);  // the clients connect, the descriptors run out
  timespec c0{}, c1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  std::this_thread::sleep_for(1000ms);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  setrlimit(RLIMIT_NOFILE, &old);
  double cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) * 1e-9;
  EXPECT_LT(cpu, 0.3) << "the accept loop spins";
  int status = 0;
  waitpid(child, &status, 0);
  // With descriptors back, the server serves again.
  Client c(server->port());
  ASSERT_TRUE(c.send(get("/x", auth())));
  EXPECT_TRUE(c.read().has_value());
}

TEST_F(ServerTest, MemoryLogCountsDispatchedRequestsOnly) {
  setenv("ORV_MEMLOG", "", 1);
  env::resetForTests();
  start();
  testing::internal::CaptureStderr();
  {
    Client c(server->port());
    // The log line follows the answer; the close after /b follows the line, so waiting
    // for it makes sure both lines are there before the capture ends.
    ASSERT_TRUE(c.send(get("/a", auth()) + get("/b", auth() + "Connection: close\r\n")));
    ASSERT_TRUE(c.read().has_value());
    ASSERT_TRUE(c.read().has_value());
    EXPECT_TRUE(c.closedByServer());
    Client d(server->port());
    ASSERT_TRUE(d.send(get("/v1/models")));  // 401: no log line
    ASSERT_TRUE(d.read().has_value());
  }
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv("ORV_MEMLOG");
  env::resetForTests();
  std::size_t first = err.find("[memlog] req=");
  ASSERT_NE(first, std::string::npos) << err;
  unsigned long n = std::strtoul(err.c_str() + first + 13, nullptr, 10);
  EXPECT_NE(err.find("[memlog] req=" + std::to_string(n + 1) + " live_mb="), std::string::npos) << err;
  EXPECT_EQ(err.find("[memlog] req=" + std::to_string(n + 2)), std::string::npos) << err;
}

TEST(HandlerPaths, NeedsBearerTable) {
  struct Case {
    const char* path;
    bool needs;
  } cases[] = {
      {"/health", false},     {"/", false},           {"/console", false},
      {"/console/prompts.json", false},               {"/cluster/state", false},
      {"/v1/models", true},   {"/healthz", true},     {"/console2", true},
      {"/cluster", true},     {"/admin/status", true},
  };
  for (const Case& c : cases) EXPECT_EQ(http::Handler::pathNeedsBearer(c.path), c.needs) << c.path;
}

}  // namespace
