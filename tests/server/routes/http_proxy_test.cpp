// ctest-labels: asan
#include <gtest/gtest.h>

#include <memory_resource>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/http.h"
#include "support/http_client.h"
#include "support/script_server.h"

namespace http = server::http;
using support::Client;
namespace ts = testsupport;

namespace {

// ---------------------------------------------------------------------------
// The chunked decoder, block by block
// ---------------------------------------------------------------------------

struct Decoded {
  std::string out;
  bool ok = true;
  bool done = false;
};

// Decodes `blocks` in collect mode.
Decoded collect(const std::vector<std::string>& blocks, std::size_t cap = SIZE_MAX) {
  std::pmr::monotonic_buffer_resource arena;
  std::pmr::vector<char> buf(&arena);
  http::Dechunker dc;
  dc.chunked = true;
  dc.sink_buf = &buf;
  dc.sink_cap = cap;
  Decoded d;
  for (const std::string& b : blocks) {
    if (!dc.feed(b, {})) {
      d.ok = false;
      break;
    }
  }
  d.out.assign(buf.begin(), buf.end());
  d.done = dc.done;
  return d;
}

// Every way to cut `wire` into two and into three blocks (and into single bytes) decodes
// to the same bytes.
void everySplit(const std::string& wire, const std::string& want) {
  for (std::size_t i = 0; i <= wire.size(); ++i) {
    EXPECT_EQ(collect({wire.substr(0, i), wire.substr(i)}).out, want) << "cut at " << i;
    for (std::size_t k = i; k <= wire.size(); k += 3) {
      EXPECT_EQ(collect({wire.substr(0, i), wire.substr(i, k - i), wire.substr(k)}).out, want) << i << "," << k;
    }
  }
  std::vector<std::string> bytes;
  for (char c : wire) bytes.emplace_back(1, c);
  Decoded d = collect(bytes);
  EXPECT_EQ(d.out, want);
  EXPECT_TRUE(d.done);
}

TEST(Dechunker, DecodesHoweverTheBlocksSplit) {
  struct Case {
    const char* what;
    std::string wire;
    std::string want;
  } cases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"hex case and blanks", "A \r\n0123456789\r\n  b\r\n-abcdefghij\r\n0\r\n\r\n", "0123456789-abcdefghij"},
      {"extensions", "5;name=value\r\nhello\r\n1 ; x=\"y\"\r\n!\r\n0;last\r\n\r\n", "hello!"},
      {"an extension longer than the held line", "5;" + std::string(60, 'x') + "\r\nhello\r\n0\r\n\r\n", "hello"},
      {"data holding CR LF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
      {"a line that is no size is skipped", "zz\r\n5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"trailers and anything after the last chunk", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n3\r\ndef\r\n", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    everySplit(c.wire, c.want);
  }
  EXPECT_EQ(http::Dechunker::sizeLine("1f;a=b"), 31u);
  EXPECT_EQ(http::Dechunker::sizeLine(" 0 "), 0u);
  EXPECT_FALSE(http::Dechunker::sizeLine(";x"));
  EXPECT_FALSE(http::Dechunker::sizeLine("g1"));
}

TEST(Dechunker, PlainBodiesCapsAndTheStreamSink) {
  // Not chunked: every byte as it is, chunk-like text included.
  std::pmr::monotonic_buffer_resource arena;
  std::pmr::vector<char> buf(&arena);
  http::Dechunker plain;
  plain.sink_buf = &buf;
  ASSERT_TRUE(plain.feed("5\r\nhello", {}));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "5\r\nhello");

  // Collect mode stops past its cap.
  Decoded capped = collect({"5\r\nhello\r\n0\r\n\r\n"}, 4);
  EXPECT_FALSE(capped.ok);
  EXPECT_EQ(collect({"5\r\nhello\r\n0\r\n\r\n"}, 5).out, "hello");

  // Stream mode writes each decoded run to the client and stops once a write fails.
  struct Sink {
    std::vector<std::string> writes;
    bool alive = true;
  } sink;
  static const http::Responder::VTable vt = {
      [](void*, std::uint16_t, std::string_view) {},
      [](void*, std::uint16_t, std::string_view, std::string_view) {},
      [](void*) { return true; },
      [](void* c, std::string_view b) {
        auto* s = static_cast<Sink*>(c);
        s->writes.emplace_back(b);
        return s->alive;
      },
      [](void*) {},
  };
  http::Dechunker dc;
  dc.chunked = true;
  http::Dechunker::Sink out{http::Responder{&sink, &vt}, true};
  EXPECT_TRUE(dc.feed("3\r\nabc\r\n2\r\nde", out));
  EXPECT_EQ(sink.writes, (std::vector<std::string>{"abc", "de"}));
  sink.alive = false;
  EXPECT_FALSE(dc.feed("\r\n1\r\nf\r\n", out));
  http::Dechunker quiet;  // a sink that does not write drops the bytes
  quiet.chunked = true;
  EXPECT_TRUE(quiet.feed("3\r\nabc\r\n0\r\n\r\n", http::Dechunker::Sink{http::Responder{&sink, &vt}, false}));
  EXPECT_EQ(sink.writes.size(), 3u);
}

// ---------------------------------------------------------------------------
// POST /admin/proxy-chat against a scripted outside endpoint
// ---------------------------------------------------------------------------

std::string errorBody(std::string_view message, std::string_view type, std::string_view code) {
  return R"({"error":{"message":")" + std::string(message) + R"(","type":")" + std::string(type) +
         R"(","param":null,"code":")" + std::string(code) + R"("}})";
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}

// A chunked body as the test client reads it, undone strictly (every size line plain hex).
const std::string kMessages = R"([{"role":"user","content":"hi"}])";

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler.api_key = "k";
    auto s = http::Server::init(handler, "127.0.0.1", 0);
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
    runner = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    upstream.release();
    server->stop();
    runner.join();
  }

  // The proxy request for `base_url` with the given extra members.
  static std::string body(std::string_view base_url, std::string_view extra = "") {
    return R"({"base_url":)" + jsonString(base_url) + R"(,"model":"m","messages":)" + kMessages +
           (extra.empty() ? "" : ",") + std::string(extra) + "}";
  }
  support::Response post(const std::string& json, std::string_view auth = "Authorization: Bearer k\r\n") {
    Client c(server->port());
    EXPECT_TRUE(c.send("POST /admin/proxy-chat HTTP/1.1\r\nHost: t\r\n" + std::string(auth) +
                       "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
                       "\r\n\r\n" + json));
    auto r = c.read();
    EXPECT_TRUE(r.has_value());
    return r.value_or(support::Response{});
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(upstream.port()); }

  static ts::Script jsonAnswer(int status, const std::string& json) {
    return {ts::send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(json.size()) + "\r\n\r\n" + json)};
  }

  http::Handler handler;
  std::unique_ptr<http::Server> server;
  std::thread runner;
  ts::ScriptServer upstream;
};

// Where the request goes, and exactly what is sent: the reduced body and the head lines.
TEST_F(ProxyTest, TargetPathHeadAndBody) {
  struct PathCase {
    std::string suffix;
    std::string target;
  } paths[] = {
      {"/v1/", "/v1/chat/completions"},       {"/v1", "/v1/chat/completions"},
      {"", "/v1/chat/completions"},           {"/", "/v1/chat/completions"},
      {"/x/chat/completions/", "/x/chat/completions"}, {"/api", "/api/v1/chat/completions"},
      {"/openai/v1//", "/openai/v1/chat/completions"},
  };
  for (const PathCase& p : paths) {
    upstream.on(p.target, jsonAnswer(200, R"({"ok":1})"));
    auto r = post(body(base() + p.suffix));
    EXPECT_EQ(r.status, 200) << p.suffix;
    EXPECT_EQ(r.body, R"({"ok":1})");
    EXPECT_EQ(upstream.seen().back().target, p.target) << p.suffix;
  }
  upstream.on("/v1/chat/completions", jsonAnswer(200, "{}"));
  EXPECT_EQ(post(body("  HTTP://127.0.0.1:" + std::to_string(upstream.port()) + "/v1 \r\n")).status, 200);

  struct BodyCase {
    std::string extra;
    std::string sent;  // after "model" and "messages"
    std::string auth;  // the Authorization line, if any
  } bodies[] = {
      {R"("top_p":0.5,"seed":3,"temperature":0.2,"max_tokens":7,"extra":{"a":1},"api_key":"  k1  ")",
       R"("stream":true,"max_tokens":7,"temperature":0.2)", "Authorization: Bearer k1\r\n"},
      {R"("stream":"yes","api_key":"   ")", R"("stream":false)", ""},
      {R"("stream":false,"max_tokens":"many")", R"("stream":false,"max_tokens":"many")", ""},
      {R"("stream":1,"api_key":5)", R"("stream":false)", ""},
      {R"("stream":true,"temperature":null)", R"("stream":true,"temperature":null)", ""},
  };
  for (const BodyCase& c : bodies) {
    ASSERT_EQ(post(body(base() + "/v1", c.extra)).status, 200) << c.extra;
    const auto seen = upstream.seen().back();
    const std::string sent = R"({"model":"m","messages":)" + kMessages + "," + c.sent + "}";
    EXPECT_EQ(seen.body, sent) << c.extra;
    EXPECT_EQ(seen.head, "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(upstream.port()) +
                             "\r\nConnection: close\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\n" +
                             c.auth + "Content-Length: " + std::to_string(sent.size()) + "\r\n\r\n")
        << c.extra;
  }
}

// Event streams reach the client byte for byte, however the endpoint frames them.
TEST_F(ProxyTest, EventStreamsRelayedVerbatim) {
  const std::vector<std::string> events = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
      ": a comment line\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"lo \\u00e9\"}}]}\n\n",
      "event: ping\r\ndata: {}\r\n\r\n",
      "data: [DONE]\n\n",
  };
  std::string all;
  for (const std::string& e : events) all += e;
  char size[16];

  // Chunked, one size line carrying an extension, another arriving a byte at a time.
  ts::Script chunked = {ts::send("HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n")};
  for (std::size_t i = 0; i < events.size(); ++i) {
    std::snprintf(size, sizeof size, "%zx", events[i].size());
    std::string line = std::string(size) + (i == 1 ? ";note=x" : "") + "\r\n";
    chunked.push_back(i == 2 ? ts::drip(line) : ts::send(line));
    chunked.push_back(ts::send(events[i] + "\r\n"));
    chunked.push_back(ts::pause(5));
  }
  chunked.push_back(ts::send("0\r\n\r\n"));
  upstream.on("/s1/v1/chat/completions", chunked);

  // Not chunked: the stream ends when the endpoint closes.
  ts::Script closed = {ts::send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n")};
  for (const std::string& e : events) closed.push_back(ts::send(e));
  upstream.on("/s2/v1/chat/completions", closed);

  for (const char* path : {"/s1", "/s2"}) {
    auto r = post(body(base() + path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(r.has("content-type: text/event-stream; charset=utf-8")) << r.head;
    EXPECT_EQ(support::unchunk(r.body), all) << path;
  }
}

// Whole answers keep the endpoint's status and type; reading stops at Content-Length.
TEST_F(ProxyTest, WholeAnswers) {
  const std::string limited = R"({"error":{"message":"slow down","type":"rate_limit"}})";
  upstream.on("/a/v1/chat/completions", jsonAnswer(429, limited));
  upstream.on("/b/v1/chat/completions", {ts::send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\n\r\nno key")});
  upstream.on("/c/v1/chat/completions", {ts::send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                                  "Transfer-Encoding: chunked\r\n\r\n"),
                                         ts::drip("6;ext=1\r\n"), ts::send("hello \r\n5\r\nworld\r\n0\r\n\r\n")});
  // The endpoint keeps its connection open after the announced bytes: the answer must not
  // wait for it to close.
  upstream.on("/d/v1/chat/completions",
              {ts::send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\nhel"),
               ts::pause(5), ts::send("lo"), ts::hold()});
  struct Case {
    const char* path;
    int status;
    const char* type;
    std::string body;
  } cases[] = {
      {"/a", 429, "application/json", limited},
      {"/b", 401, "application/json", "no key"},
      {"/c", 200, "text/plain", "hello world"},
      {"/d", 200, "application/json", "hello"},
  };
  for (const Case& c : cases) {
    auto r = post(body(base() + c.path, R"("stream":false)"));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_TRUE(r.has("content-type: " + std::string(c.type))) << c.path << "\n" << r.head;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

// A whole answer stops at the large body cap with a 502, announced or not.
TEST_F(ProxyTest, OversizedAnswersGive502) {
  handler.max_body_bytes = 4096;
  const std::string too_big = errorBody("upstream answer exceeds 4096 bytes", "server_error", "bad_gateway");
  upstream.on("/a/v1/chat/completions", {ts::send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"),
                                         ts::pattern(10000)});
  upstream.on("/b/v1/chat/completions", ts::okPattern(10000));
  upstream.on("/c/v1/chat/completions", ts::chunkedBody({std::string(3000, 'x'), std::string(3000, 'y')}));
  upstream.on("/d/v1/chat/completions", ts::okPattern(4096));
  for (const char* path : {"/a", "/b", "/c"}) {
    auto r = post(body(base() + path));
    EXPECT_EQ(r.status, 502) << path;
    EXPECT_EQ(r.body, too_big) << path;
  }
  auto fits = post(body(base() + "/d"));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, ts::patternBytes(4096));
}

// Refusals: the key check, the 400 texts (nothing sent), and an endpoint that cannot be
// reached.
TEST_F(ProxyTest, RefusalsAndUnreachable) {
  const std::string kConn401 =
      R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})";
  EXPECT_EQ(post(body(base()), "").body, kConn401);
  EXPECT_EQ(post(body(base()), "Authorization: Bearer wrong\r\n").status, 401);

  auto bad = [](std::string_view m) { return errorBody(m, "invalid_request_error", "bad_request"); };
  const std::string kUrl = bad("'base_url' must be an absolute http:// or https:// URL");
  const std::string b = jsonString(base());
  struct Case {
    std::string json;
    std::string body;
  } cases[] = {
      {"", bad("request body is empty")},
      {"[1]", bad("request body must be a JSON object")},
      {R"({"model":"m","messages":[]})", bad("'base_url' (string) is required")},
      {R"({"base_url":5,"model":"m","messages":[]})", bad("'base_url' (string) is required")},
      {R"({"base_url":"ftp://h/v1","model":"m","messages":[]})", kUrl},
      {R"({"base_url":"http://","model":"m","messages":[]})", kUrl},
      {R"({"base_url":"   ","model":"m","messages":[]})", kUrl},
      {R"({"base_url":)" + jsonString(base() + "/v1\r\nX-Evil: 1") + R"(,"model":"m","messages":[]})", kUrl},
      {R"({"base_url":)" + jsonString(base() + "/v1\nX-Evil: 1") + R"(,"model":"m","messages":[]})", kUrl},
      {R"({"base_url":)" + jsonString(base() + "/v 1") + R"(,"model":"m","messages":[]})", kUrl},
      {R"({"base_url":)" + b + R"(,"messages":[]})", bad("'model' (string) is required")},
      {R"({"base_url":)" + b + R"(,"model":7,"messages":[]})", bad("'model' (string) is required")},
      {R"({"base_url":)" + b + R"(,"model":"m"})", bad("'messages' (array) is required")},
      {R"({"base_url":)" + b + R"(,"model":"m","messages":"hi"})", bad("'messages' (array) is required")},
  };
  for (const Case& c : cases) {
    auto r = post(c.json);
    EXPECT_EQ(r.status, 400) << c.json;
    EXPECT_EQ(r.body, c.body) << c.json;
  }
  EXPECT_EQ(upstream.connections(), 0u);  // nothing was sent for any of them

  std::uint16_t dead;
  {
    ts::ScriptServer gone;
    dead = gone.port();
  }
  auto r = post(body("http://127.0.0.1:" + std::to_string(dead) + "/v1"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, errorBody("external endpoint unreachable: 127.0.0.1:" + std::to_string(dead), "server_error",
                              "bad_gateway"));
  // An endpoint that closes before a complete head counts as unreachable too.
  upstream.on("/v1/chat/completions", {ts::send("HTTP/1.1 200 OK\r\nContent-")});
  EXPECT_EQ(post(body(base())).status, 502);
}

}  // namespace
