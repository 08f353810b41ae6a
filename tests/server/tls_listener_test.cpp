// ctest-labels: tsan
// The listener with TLS configured: every route answers over HTTPS as it does over plain
// HTTP, clients that are not TLS, stay silent or trickle are dropped, and concurrent
// handshakes share the one server context.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "server/http.h"
#include "server/tls.h"
#include "support/http_client.h"
#include "support/raw_tls.h"
#include "support/test_certs.h"
#include "support/tmpdir.h"
#include "tls_wrapper.h"

namespace http = server::http;
namespace tls = server::tls;
using namespace std::chrono_literals;
using support::Client;

namespace {

// The real route table on the stub engine, counting the requests that reach it.
class CountingHandler final : public http::Handler {
 public:
  Status handleInner(http::Arena& arena, const http::Request& req, http::Responder res) override {
    calls.fetch_add(1);
    return Handler::handleInner(arena, req, res);
  }
  std::atomic<int> calls{0};
};

class TlsListener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TmpDir();
    certs_ = testsupport::makeTestCerts(dir_->file("certs"));
    ca_list_[0] = certs_.ca.c_str();
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    orv_tls_test_set_ca_files(ca_list_);
    auto made = tls::Server::init(certs_.cert, certs_.key);
    ASSERT_TRUE(made.has_value()) << made.error();
    tls_.emplace(std::move(*made));
    stub_ = std::make_unique<runtime::StubEngine>(std::vector<std::string>{"m1"});
    handler_.engine = runtime::Engine(stub_.get());
    handler_.api_key = "k";
  }
  void TearDown() override {
    for (auto& s : servers_) s->stop();
    for (auto& t : runners_) t.join();
    servers_.clear();
    orv_tls_test_set_ca_files(nullptr);
  }

  http::Server& start(bool with_tls, std::uint32_t timeout_s = 0, std::size_t max_conns = 0) {
    auto s = http::Server::init(handler_, "127.0.0.1", 0);
    EXPECT_TRUE(s.has_value());
    http::Server& srv = **s;
    srv.tls_srv = with_tls ? &*tls_ : nullptr;
    srv.read_timeout_s = timeout_s;
    srv.max_conns = max_conns;
    servers_.push_back(std::move(*s));
    runners_.emplace_back([&srv] { srv.run(); });
    return srv;
  }

  template <class Pred>
  static bool eventually(Pred p, std::chrono::milliseconds limit = 10000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!p()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  static testsupport::TmpDir* dir_;
  static testsupport::TestCerts certs_;
  static const char* ca_list_[2];
  std::optional<tls::Server> tls_;
  std::unique_ptr<runtime::StubEngine> stub_;
  CountingHandler handler_;
  std::vector<std::unique_ptr<http::Server>> servers_;
  std::vector<std::thread> runners_;
};

testsupport::TmpDir* TlsListener::dir_ = nullptr;
testsupport::TestCerts TlsListener::certs_;
const char* TlsListener::ca_list_[2] = {};

std::string request(std::string_view method, std::string_view target, std::string_view body = "",
                    std::string_view extra = "Authorization: Bearer k\r\n") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra);
  if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

// Answers with their time stamps and generated ids masked: runs of six or more
// lower-case hex characters become "H", other runs of digits "N". A completion's usage
// names its total time only once the request took a millisecond or more, which a slow
// build reaches on one side and not the other: that field is left out.
std::string masked(const support::Response& r) {
  std::string s = r.head + r.body, out;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i;
    while (j < s.size() && hex(s[j])) ++j;
    if (j - i >= 6) {
      out += 'H';
      i = j;
    } else if (s[i] >= '0' && s[i] <= '9') {
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      out += 'N';
    } else {
      out += s[i++];
    }
  }
  for (std::size_t at; (at = out.find(",\"total_time_ms\":N")) != std::string::npos;)
    out.erase(at, std::string_view(",\"total_time_ms\":N").size());
  return out;
}

TEST_F(TlsListener, EveryRouteAnswersAsOverPlainHttp) {
  http::Server& plain = start(false);
  http::Server& secure = start(true);
  const std::string big(1 << 20, 'x');  // a body of many TLS records
  const std::vector<std::vector<std::string>> sequences = {
      {request("GET", "/health"), request("GET", "/v1/models"), request("HEAD", "/health")},
      {request("POST", "/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})"),
       request("POST", "/v1/chat/completions", R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})"),
       request("POST", "/v1/completions", R"({"prompt":"x"})"), request("POST", "/v1/tokenize", R"({"text":"ab"})")},
      {request("GET", "/nope"), request("DELETE", "/v1/models"), request("POST", "/v1/chat/completions", big)},
      {request("GET", "/v1/models", "", "")},  // no key: the fixed 401, then close
  };
  for (const auto& seq : sequences) {
    std::vector<std::string> answers[2];
    for (int secure_side = 0; secure_side < 2; ++secure_side) {
      Client c(secure_side ? secure.port() : plain.port(), secure_side ? "localhost" : nullptr);
      ASSERT_TRUE(c.connected) << c.tls_error;
      // Pipelined: all requests of the sequence in one go.
      std::string all;
      for (const auto& r : seq) all += r;
      ASSERT_TRUE(c.send(all));
      for (const auto& r : seq) {
        auto got = c.read(r.starts_with("HEAD "));
        ASSERT_TRUE(got.has_value()) << r.substr(0, 40);
        answers[secure_side].push_back(masked(*got));
      }
    }
    EXPECT_EQ(answers[0], answers[1]);
  }
}

TEST_F(TlsListener, PlainHttpClientGetsNothing) {
  http::Server& secure = start(true);
  Client c(secure.port());
  ASSERT_TRUE(c.send(request("GET", "/health")));
  EXPECT_TRUE(c.closedByServer());
  EXPECT_EQ(handler_.calls.load(), 0);
}

TEST_F(TlsListener, SilentClientsAreDroppedAfterTheReadTimeout) {
  http::Server& secure = start(true, 1, 8);
  auto t0 = std::chrono::steady_clock::now();
  // Connected but never starting the handshake.
  Client silent(secure.port());
  // Handshaken, one request answered, then silent while the server waits for a head.
  Client idle(secure.port(), "localhost");
  ASSERT_TRUE(idle.connected) << idle.tls_error;
  ASSERT_TRUE(idle.send(request("GET", "/health")));
  ASSERT_TRUE(idle.read().has_value());
  EXPECT_TRUE(silent.closedByServer());
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  // Both slots are given back.
  EXPECT_TRUE(eventually([&] { return secure.active_conns.load() == 0; }));
}

// A client that handshakes, sends `whole` as records at once, then the records of
// `trickled` a byte at a time (`pause` apart, all at once for 0). The count of trickled
// bytes sent when the server ended the connection, or nullopt when all went out and the
// connection stayed; `answer` gets the start of the server's answer, if any.
std::optional<std::size_t> trickle(std::uint16_t port, std::string_view whole, std::string_view trickled,
                                   std::chrono::milliseconds pause, std::string* answer = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::optional<std::size_t> ended_at;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect";
    ::close(fd);
    return 0;
  }
  testsupport::RawTls raw(fd, {});
  if (int rc = raw.handshake(); rc != 0) {
    ADD_FAILURE() << "handshake " << rc;
    ::close(fd);
    return 0;
  }
  auto sendAll = [&](std::string_view bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  EXPECT_TRUE(whole.empty() || sendAll(raw.seal(whole)));
  const std::string records = raw.seal(trickled);
  if (pause.count() == 0) {
    EXPECT_TRUE(sendAll(records));
  } else {
    for (std::size_t i = 0; i < records.size() && !ended_at; ++i) {
      // Anything to read (a close-notify, the end) before the next byte means the server
      // has ended the connection: it answers nothing to a request not yet complete.
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(pause.count())) != 0 || !sendAll(records.substr(i, 1))) ended_at = i;
    }
  }
  if (answer != nullptr) *answer = raw.receive();
  ::close(fd);
  return ended_at;
}

// A request head or body sent as TLS records a byte at a time, each byte well within the
// receive time-out: the connection ends once the whole head (or body) is late, not when the
// record finally completes, and trickling clients do not keep the slots of
// max-connections. The same records sent at once are answered.
TEST_F(TlsListener, TrickledRecordsEndAtTheDeadline) {
  http::Server& secure = start(true, 1, 4);
  const std::string pad(1200, 'a');
  const std::string head =
      "GET /v1/models HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k\r\nX-Pad: " + pad + "\r\n\r\n";
  const std::string body = R"({"text":")" + pad + R"("})";
  const std::string post_head = "POST /v1/tokenize HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  struct Case {
    const char* what;
    std::string whole, trickled;
  };
  const Case cases[] = {{"head", "", head}, {"body", post_head, body}};

  for (const auto& c : cases) {
    std::string answer;
    EXPECT_EQ(trickle(secure.port(), c.whole, c.trickled, 0ms, &answer), std::nullopt) << c.what;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << c.what << ": " << answer.substr(0, 60);
  }

  // The answered clients' slots are given back before the four below need all of them.
  ASSERT_TRUE(eventually([&] { return secure.active_conns.load() == 0; }));
  // Two of each at once fill the four slots; at 10 ms a byte each record would take over
  // 12 s to arrive.
  std::vector<std::thread> threads;
  std::optional<std::size_t> ended[4];
  for (int t = 0; t < 4; ++t) {
    const Case& c = cases[t % 2];
    threads.emplace_back([&, t] { ended[t] = trickle(secure.port(), c.whole, c.trickled, 10ms); });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(ended[t].has_value()) << cases[t % 2].what << ": the whole record went out";
  EXPECT_TRUE(eventually([&] { return secure.active_conns.load() == 0; }));
  Client after(secure.port(), "localhost");
  ASSERT_TRUE(after.connected) << after.tls_error;
  ASSERT_TRUE(after.send(request("GET", "/v1/models")));
  auto r = after.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST_F(TlsListener, ConcurrentClientsShareTheServerContext) {
  http::Server& secure = start(true, 0, 64);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      Client c(secure.port(), "localhost");
      if (!c.connected) return;
      for (int i = 0; i < 4; ++i) {
        if (!c.send(request("POST", "/v1/chat/completions", R"({"stream":true})"))) return;
        auto r = c.read();
        if (!r || r->status != 200 || !r->body.ends_with("data: [DONE]\n\n\r\n0\r\n\r\n")) return;
      }
      ok.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_TRUE(eventually([&] { return secure.active_conns.load() == 0; }));
}

}  // namespace
