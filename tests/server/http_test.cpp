// ctest-labels: tsan;release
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

// The client is gone once its connection is closed; bytes it still sends (a pipelined
// request) and a half-close (it shut only its sending side and waits for the answer) do
// not count as leaving, and a responder without a socket never reports it.
TEST_F(ResponderTest, ClientGoneIsThePeerClosing) {
  http::HttpResponder r(x);
  EXPECT_FALSE(r.responder().clientGone()) << "no socket to watch";
  x.fd = fds_[0];
  EXPECT_FALSE(r.responder().clientGone());
  ASSERT_EQ(::write(fds_[1], "GET / HTTP/1.1\r\n\r\n", 18), 18);
  EXPECT_FALSE(r.responder().clientGone()) << "a pipelined request is not a goodbye";
  ASSERT_EQ(::shutdown(fds_[1], SHUT_WR), 0);
  EXPECT_FALSE(r.responder().clientGone()) << "a half-close is not a goodbye";
  const http::Responder rsp = r.responder();  // the watch refers to it
  runtime::ClientWatch w = rsp.watch();
  EXPECT_FALSE(w.isGone());
  closePeer();
  EXPECT_TRUE(r.responder().clientGone());
  EXPECT_TRUE(w.isGone());
}

// The connection is backlogged while its send buffer has no room (the client stopped
// reading) and once it is broken; it takes bytes again once the client has read them.
TEST_F(ResponderTest, BackloggedIsAFullSendBuffer) {
  http::HttpResponder r(x);
  EXPECT_FALSE(r.responder().backlogged()) << "no socket to watch";
  x.fd = fds_[0];
  EXPECT_FALSE(r.responder().backlogged());
  const int flags = fcntl(fds_[0], F_GETFL);
  ASSERT_EQ(fcntl(fds_[0], F_SETFL, flags | O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  while (::send(fds_[0], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  EXPECT_TRUE(r.responder().backlogged());
  EXPECT_FALSE(received().empty());
  EXPECT_FALSE(r.responder().backlogged()) << "the client took the bytes";
  ASSERT_EQ(fcntl(fds_[0], F_SETFL, flags), 0);
  closePeer();
  EXPECT_TRUE(r.responder().backlogged()) << "a broken connection takes nothing";
}

// An answer given in pieces goes out with the length announced first; pieces that do
// not add up to it break the connection.
TEST_F(ResponderTest, PiecewiseAnswers) {
  struct Parts {
    std::vector<std::string> parts;
    std::size_t next = 0;
    static bool more(void* c, std::string_view& piece) {
      auto* p = static_cast<Parts*>(c);
      if (p->next == p->parts.size()) return false;
      piece = p->parts[p->next++];
      return true;
    }
  };
  {
    http::HttpResponder r(x);
    Parts p{{"{\"a\"", ":[1,", "2]}"}};
    r.responder().jsonPieces(200, 11, http::BodyPieces{&p, &Parts::more});
    EXPECT_FALSE(r.broken());
    EXPECT_EQ(received(), "HTTP/1.1 200 OK\r\ncontent-length: 11\r\ncontent-type: application/json; charset=utf-8\r\n\r\n"
                          "{\"a\":[1,2]}");
  }
  for (std::size_t announced : {std::size_t{10}, std::size_t{12}}) {
    http::Exchange y;
    y.out = writer_.get();
    y.keep_alive = true;
    http::HttpResponder r(y);
    Parts p{{"{\"a\"", ":[1,", "2]}"}};
    r.responder().jsonPieces(200, announced, http::BodyPieces{&p, &Parts::more});
    EXPECT_TRUE(r.broken()) << announced;
    received();
  }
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
    if (path == "/big") {
      // An answer far larger than the socket buffers: it leaves only as the client reads.
      res.raw(200, "text/plain", std::string(std::size_t{64} << 20, 'x'));
      big_done.fetch_add(1);
      return {};
    }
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
  std::atomic<int> big_done{0};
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

// A port another server listens on is refused, so that a second start fails instead of
// sharing the connections; once that server is gone (its answered connections waiting
// out their close), the port can be taken again at once.
TEST_F(ServerTest, APortInUseIsRefusedAndFreedOnStop) {
  start();
  const std::uint16_t port = server->port();
  {
    Client c(port);
    ASSERT_TRUE(c.send(get("/health")));
    ASSERT_TRUE(c.read());
  }  // an answered connection, whose close may leave the port waiting out its close
  auto second = http::Server::init(handler, "127.0.0.1", port);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), Err::ListenFailed);
  server->stop();
  runner.join();
  server.reset();
  auto again = http::Server::init(handler, "127.0.0.1", port);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->port(), port);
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

TEST_F(ServerTest, MessageFramingFollowsRfc9112) {
  start();
  // What the server does with a request: ends the connection without a byte
  // ("silent"), answers 400 for the head or the chunked body, or 501, and closes; or
  // serves it (the echo of the body).
  enum class Outcome { silent, bad_head, bad_chunk, coding, served };
  struct Case {
    std::string request;
    Outcome outcome;
    std::string echoed = {};
  };
  const std::string a = auth();
  auto chunked = [&](std::string_view body, std::string_view te = "chunked") {
    return "POST /echo HTTP/1.1\r\n" + a + "Transfer-Encoding: " + std::string(te) + "\r\n\r\n" + std::string(body);
  };
  const Case cases[] = {
      // The request line: anything but method SP target SP HTTP/1.x ends the connection.
      {"FOO / HTTP/1.1\r\n\r\n", Outcome::silent},       // a method outside the served set
      {"PROPFIND / HTTP/1.1\r\n\r\n", Outcome::silent},
      {"GET / HTTP/9.9x\r\n\r\n", Outcome::silent},      // malformed version
      {"GET / HTTX/1.1\r\n\r\n", Outcome::silent},
      {"GET / http/1.1\r\n\r\n", Outcome::silent},       // the name is case-sensitive
      {"GET / HTTP/2.0\r\n\r\n", Outcome::silent},
      {"GET / HTTP/1.10\r\n\r\n", Outcome::silent},
      {"GET  / HTTP/1.1\r\n\r\n", Outcome::silent},      // two spaces
      {"GET /a b HTTP/1.1\r\n\r\n", Outcome::silent},    // a space inside the target
      {"GET / HTTP/1.1 \r\n\r\n", Outcome::silent},
      {"GET /\x01 HTTP/1.1\r\n\r\n", Outcome::silent},
      {"GET / HTTP/1.1\rX: y\r\n\r\n", Outcome::silent},  // a bare CR
      {"GET / HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", Outcome::silent},  // an expectation not met
      // Field lines: 400, then close.
      {"GET / HTTP/1.1\r\nbad header\r\n\r\n", Outcome::bad_head},  // no colon
      {"POST /echo HTTP/1.1\r\n" + a + "Content-Length : 5\r\n\r\nhello", Outcome::bad_head},
      {"POST /echo HTTP/1.1\r\n" + a + "Transfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", Outcome::bad_head},
      {"GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n", Outcome::bad_head},  // a folded line
      {"GET / HTTP/1.1\r\nX-A: a\x01b\r\n\r\n", Outcome::bad_head},
      {"GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", Outcome::bad_head},
      {"GET / HTTP/1.1\r\n: empty\r\n\r\n", Outcome::bad_head},
      {"GET / HTTP/1.1\r\nX(A): v\r\n\r\n", Outcome::bad_head},
      {"GET / HTTP/1.1\r\n\tX-A: v\r\n\r\n", Outcome::bad_head},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", Outcome::bad_head},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", Outcome::bad_head},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", Outcome::bad_head},
      {"POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", Outcome::bad_head},
      {"POST / HTTP/1.1\r\nContent-Length: 3 4\r\n\r\nabc", Outcome::bad_head},
      {"POST / HTTP/1.1\r\nContent-Length: 0x3\r\n\r\nabc", Outcome::bad_head},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", Outcome::bad_head},
      {"POST /echo HTTP/1.0\r\n" + a + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", Outcome::bad_head},
      {chunked("3\r\nabc\r\n0\r\n\r\n", "chunked, gzip"), Outcome::bad_head},
      {chunked("abc", "gzip"), Outcome::bad_head},
      {chunked("3\r\nabc\r\n0\r\n\r\n", "gzip, chunked"), Outcome::coding},
      // Chunked bodies: 400 for a malformed one, then close.
      {chunked("3\r\nabcde\r\n0\r\n\r\n"), Outcome::bad_chunk},  // data not followed by CRLF
      {chunked("3\r\nabc5\r\nhello\r\n0\r\n\r\n"), Outcome::bad_chunk},
      {chunked("3\r\nabc\n0\r\n\r\n"), Outcome::bad_chunk},
      {chunked("3\r\nabc\r\r\n0\r\n\r\n"), Outcome::bad_chunk},
      {chunked("zz\r\n"), Outcome::bad_chunk},
      {chunked("-3\r\nabc\r\n0\r\n\r\n"), Outcome::bad_chunk},
      {chunked("3 x\r\nabc\r\n0\r\n\r\n"), Outcome::bad_chunk},
      {chunked("3\nabc\r\n0\r\n\r\n"), Outcome::bad_chunk},  // a bare LF ends no chunk line
      {chunked("10000000000000000\r\n"), Outcome::bad_chunk},  // 17 hex digits
      {chunked("3;a=\x01\r\nabc\r\n0\r\n\r\n"), Outcome::bad_chunk},
      {chunked("3\r\nabc\r\n0\r\nbad trailer\r\n\r\n"), Outcome::bad_chunk},
      {chunked("3\r\nabc\r\n0\r\n folded: x\r\n\r\n"), Outcome::bad_chunk},
      // Well-formed requests are served.
      {chunked("3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"), Outcome::served, "abcde"},
      {chunked("3;name=val;x\r\nabc\r\n0\r\n\r\n"), Outcome::served, "abc"},
      {chunked("3 ;x=\"q s\"\r\nabc\r\n0\r\n\r\n"), Outcome::served, "abc"},
      {chunked("A\r\n0123456789\r\n0\r\n\r\n"), Outcome::served, "0123456789"},
      {chunked("0003\r\nabc\r\n0\r\n\r\n"), Outcome::served, "abc"},
      {chunked("3\r\nabc\r\n0\r\nX-Trailer: v\r\nY:\r\n\r\n"), Outcome::served, "abc"},
      {chunked("3\r\nabc\r\n0\r\n\r\n", "Chunked"), Outcome::served, "abc"},
      {chunked("0\r\n\r\n"), Outcome::served, ""},
      {"POST /echo HTTP/1.1\r\n" + a + "Content-Length:5\r\n\r\nhello", Outcome::served, "hello"},
      {"POST /echo HTTP/1.1\r\n" + a + "Content-Length: 5 \r\n\r\nhello", Outcome::served, "hello"},
      {"POST /echo HTTP/1.1\n" + a.substr(0, a.size() - 2) + "\nContent-Length: 2\n\nhi", Outcome::served, "hi"},
      {"POST /echo HTTP/1.1\r\n" + a + "X-Any: \xC3\xA9t\xC3\xA9\r\nContent-Length: 2\r\n\r\nhi", Outcome::served, "hi"},
  };
  int served = 0;
  for (const Case& c : cases) {
    Client cl(server->port());
    ASSERT_TRUE(cl.send(c.request));
    if (c.outcome == Outcome::silent) {
      EXPECT_TRUE(cl.closedByServer()) << c.request;
      continue;
    }
    auto r = cl.read();
    ASSERT_TRUE(r.has_value()) << testing::PrintToString(c.request);
    switch (c.outcome) {
      case Outcome::bad_head:
      case Outcome::bad_chunk:
        EXPECT_EQ(r->status, 400) << c.request;
        EXPECT_EQ(r->body, c.outcome == Outcome::bad_head ? http::kBadHeadBody : http::kBadChunkBody) << c.request;
        EXPECT_TRUE(r->has("connection: close")) << c.request;
        EXPECT_TRUE(cl.closedByServer()) << c.request;
        break;
      case Outcome::coding:
        EXPECT_EQ(r->status, 501) << c.request;
        EXPECT_EQ(r->body, http::kCodingBody);
        EXPECT_TRUE(cl.closedByServer()) << c.request;
        break;
      default:
        EXPECT_EQ(r->status, 200) << c.request;
        EXPECT_EQ(r->body, "POST /echo " + std::to_string(c.echoed.size()) + " " + c.echoed) << c.request;
        ++served;
        break;
    }
  }
  EXPECT_EQ(handler.calls.load(), served);
}

TEST_F(ServerTest, PipelinedRequestsAfterAChunkedBodyStayIntact) {
  start();
  Client c(server->port());
  // The chunk decoder stops exactly at the end of the body: what follows is the next
  // request, also when a chunk's data looks like a request line.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\n" + auth() + "Transfer-Encoding: chunked\r\n\r\n" +
                     "13\r\nGET /x HTTP/1.1\r\n\r\n\r\n0\r\n\r\n" + get("/second", auth())));
  auto r1 = c.read();
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->body, "POST /echo 19 GET /x HTTP/1.1\r\n\r\n");
  auto r2 = c.read();
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->body, "GET /second 0");
  EXPECT_EQ(handler.calls.load(), 2);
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
  // The answer names the route's limit.
  const std::string too_large = http::tooLargeBody(std::size_t{1} << 20);
  ASSERT_EQ(too_large,
            R"x({"error":{"message":"request body too large (the limit for this route is 1048576 bytes; send a )x"
            R"x(smaller body)","type":"invalid_request_error","code":"payload_too_large"}})x");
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
              "HTTP/1.1 413 Payload Too Large\r\nconnection: close\r\ncontent-length: " +
                  std::to_string(too_large.size()) + "\r\ncontent-type: application/json; charset=utf-8\r\n\r\n");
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
    EXPECT_EQ(r->body, http::tooLargeBody(http::kSmallBodyCap));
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

TEST_F(ServerTest, TrickledBodiesEndAtTheBodyDeadline) {
  start(0, std::size_t{64} << 20, 1);
  // A body trickled a byte at a time, each read well inside the timeout: the whole body
  // must arrive within the timeout too, so the connection ends (at most twice the
  // timeout after the body began) and the handler never runs.
  Client slow(server->port());
  ASSERT_TRUE(slow.send("POST /echo HTTP/1.1\r\n" + auth() + "Content-Length: 100\r\n\r\n"));
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 100 && std::chrono::steady_clock::now() - t0 < 6s; ++i) {
    if (!slow.send("x")) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(closed || slow.closedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  // The same for a chunked body.
  Client chunks(server->port());
  ASSERT_TRUE(chunks.send("POST /echo HTTP/1.1\r\n" + auth() + "Transfer-Encoding: chunked\r\n\r\n"));
  closed = false;
  for (int i = 0; i < 100 && std::chrono::steady_clock::now() - t0 < 12s; ++i) {
    if (!chunks.send("1\r\nx\r\n")) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(closed || chunks.closedByServer());
  EXPECT_EQ(handler.calls.load(), 0);
}

TEST_F(ServerTest, LargeBodiesAtLoopbackSpeedMeetTheBodyDeadline) {
  // The deadline bounds the whole body, not a rate: 64 MiB at loopback speed arrive well
  // inside it (generous here, and more so under the thread and address checkers, which
  // slow the server down several times on a small loaded machine).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr std::uint32_t kBodyDeadline = 40;
#else
  constexpr std::uint32_t kBodyDeadline = 10;
#endif
  start(0, std::size_t{64} << 20, kBodyDeadline);
  Client c(server->port());
  c.setReadTimeout(static_cast<int>(kBodyDeadline) + 5);  // the answer comes after the whole body
  const std::string body(std::size_t{64} << 20, 'b');
  std::thread sender([&] { c.send(post("/v1/chat/completions", std::string_view(body).substr(0, body.size() - 1), auth())); });
  auto r = c.read();
  sender.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "POST /v1/chat/completions " + std::to_string(body.size() - 1));
}

TEST_F(ServerTest, AClientThatStopsReadingIsDroppedAfterTheTimeout) {
  start(4, std::size_t{64} << 20, 1);
  Client c(server->port());
  ASSERT_TRUE(c.send(get("/big", auth())));
  ASSERT_TRUE(eventually([&] { return server->active_conns.load() == 1; }));
  // The client reads nothing; the answer fills the socket buffers and the server's write
  // waits. After the timeout the write fails, the handler returns and the connection
  // ends, freeing the answer.
  // Generous bounds: under the thread checker on a small loaded machine the server takes
  // several seconds to fill the socket buffers before its write can time out.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr auto kBound = 40s;
#else
  constexpr auto kBound = 10s;
#endif
  EXPECT_TRUE(eventually([&] { return handler.big_done.load() == 1; }, kBound));
  EXPECT_TRUE(eventually([&] { return server->active_conns.load() == 0; }, kBound));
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
