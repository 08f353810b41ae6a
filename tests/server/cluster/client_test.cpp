// ctest-labels: asan
// The outgoing HTTP client against a scripted loopback server: URL parsing, the public
// address guard (a table, and through a resolver/connect seam that records every
// attempt), the request heads it writes, response heads in pieces and over the limit,
// header spellings, the buffered form's framing and cap, refused header injection, and
// https with certificate checks that fail closed.
#include "server/cluster/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

#include "support/net_seam.h"
#include "support/script_server.h"
#include "support/test_certs.h"
#include "support/tmpdir.h"

namespace cl = server::cluster;
using testsupport::ScriptServer;

namespace {

// Collects what is left of the body after the head. The bytes that arrived together with the head
// are not in here, so callers put head.body_start in front. The loop stops at an orderly end and
// at a broken one alike; only endedCleanly() tells them apart.
std::string drain(cl::ProxyConn& c) {
  std::string out;
  while (auto piece = c.read()) out.append(piece->data(), piece->size());
  return out;
}

std::optional<cl::Opened> get(std::pmr::memory_resource& arena, const std::string& url,
                              const std::string& method = "GET", std::optional<std::string_view> bearer = {},
                              std::string_view body = {}) {
  auto u = cl::parseUrl(arena, url);
  if (!u) return std::nullopt;
  // parseUrl leaves the path empty when the URL has none, as the first row of ParseTable shows,
  // and a request line needs a target, so "/" stands in.
  return cl::openUrlMethod(arena, *u, method, u->path.empty() ? "/" : u->path, bearer, body, 5000, 10);
}

// ---------------------------------------------------------------------------
// URLs
// ---------------------------------------------------------------------------

TEST(ClientUrl, ParseTable) {
  // The default values let a refused row give just its URL and false; they are not compared for
  // such rows.
  struct Row {
    const char* url;
    bool ok;
    const char* host = "";
    const char* path = "";
    int port = 0;
    bool tls = false;
  } rows[] = {
      {"HTTP://Example.COM", true, "Example.COM", "", 80, false},
      {"HtTpS://h.example:8443/v1/x?y=1&z=2", true, "h.example", "/v1/x?y=1&z=2", 8443, true},
      {"https://h", true, "h", "", 443, true},
      {"http://h:65535/", true, "h", "/", 65535, false},
      {"http://h:0080/a/b", true, "h", "/a/b", 80, false},
      {"http://[::1]:8080/x", true, "[::1]", "/x", 8080, false},  // no bracket handling: the host as written
      {"ftp://h/x", false},
      {"http://", false},
      {"https://", false},
      {"http:/", false},
      {"http://h:/p", false},
      {"http://h:65536/", false},
      {"http://h:8a/", false},
      {"http://:80/", false},
      {"http://u:p@h/x", false},  // the last ":" splits off "p@h" as the port
      // User information is refused, never left in the host.
      {"http://a@127.0.0.1", false},
      {"http://a@h:80/x", false},
      {"https://u:p@h:8443/x", false},
      {"http://@h/x", false},
      // Bytes that would land in the request line or the Host header are refused.
      {"http://h/p\r\nX-Evil: 1", false},
      {"http://h\r\nX-Evil: 1/p", false},
      {"http://h/p q", false},
      {"http://h/\x7f", false},
      {"http://h/caf\xc3\xa9", false},
      {"http://h\t/p", false},
  };
  for (const Row& r : rows) {
    std::pmr::monotonic_buffer_resource arena;
    auto u = cl::parseUrl(arena, r.url);
    // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
    // when a row that should parse did not.
    ASSERT_EQ(u.has_value(), r.ok) << r.url;
    if (!u) continue;
    EXPECT_EQ(u->host, r.host) << r.url;
    EXPECT_EQ(u->host.data()[u->host.size()], '\0') << r.url;
    EXPECT_EQ(u->path, r.path) << r.url;
    // Without a port in the URL the scheme decides, 80 or 443. Leading zeros are accepted, so
    // "0080" gives 80, while 65536 is refused rather than wrapped to 0.
    EXPECT_EQ(u->port, r.port) << r.url;
    EXPECT_EQ(u->tls, r.tls) << r.url;
  }
}

// ---------------------------------------------------------------------------
// The public-address guard
// ---------------------------------------------------------------------------

// An address from its text; a typo in a table shows.
cl::ResolvedAddr addrOf(const std::string& text) {
  cl::ResolvedAddr r = testsupport::addrOf(text);
  // A length of 0 marks text that did not parse. This has to be EXPECT, since ASSERT can't be used
  // in a function that returns a value.
  EXPECT_NE(r.len, 0u) << text;
  return r;
}
using testsupport::textOf;

const char* const kRefused[] = {
    "10.1.2.3", "100.64.0.1", "169.254.1.1", "172.31.0.1", "192.168.1.1", "127.0.0.1", "0.1.2.3", "224.0.0.1",
    "255.255.255.255", "::1", "::", "fe80::1", "fd00::1", "fc00::1", "ff02::1", "::ffff:127.0.0.1",
    // further ranges that do not lead to one public host
    "192.0.0.8", "198.18.0.1", "198.19.255.255", "fec0::1", "febf::1",
    // IPv6 forms carrying a private IPv4 address
    "::10.0.0.1", "::127.0.0.1", "64:ff9b::7f00:1", "64:ff9b::a9fe:a9fe", "2002:c0a8:101::1", "2002:7f00:1::",
};
const char* const kAllowed[] = {
    "100.128.0.1", "172.32.0.1", "1.2.3.4", "100.63.255.255", "192.0.1.1", "198.20.0.1", "223.255.255.255",
    "::ffff:1.2.3.4", "2001:db8::1", "::8.8.8.8", "64:ff9b::808:808", "2002:808:808::1", "fe00::1",
};

TEST(ClientGuard, PredicateTable) {
  for (const char* a : kRefused) {
    cl::ResolvedAddr r = addrOf(a);
    EXPECT_FALSE(cl::sockaddrIsPublic(reinterpret_cast<const sockaddr*>(&r.addr), r.len)) << a;
  }
  for (const char* a : kAllowed) {
    cl::ResolvedAddr r = addrOf(a);
    EXPECT_TRUE(cl::sockaddrIsPublic(reinterpret_cast<const sockaddr*>(&r.addr), r.len)) << a;
  }
  // An address family other than IPv4 and IPv6 must be refused, not let through for lack of a
  // matching rule.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(cl::sockaddrIsPublic(reinterpret_cast<const sockaddr*>(&un), sizeof un));
  // The argument is a number with the first octet in the highest byte, C0 A8 01 01 here, so a
  // value taken from sin_addr needs ntohl first.
  EXPECT_FALSE(cl::ipv4IsPublic(0xC0A80101u));  // 192.168.1.1
  EXPECT_TRUE(cl::ipv4IsPublic(0x01020304u));
}

// A resolver that answers every name with a fixed list and a connect that records each
// attempt; an attempt on an address it "owns" is connected to the loopback server.
class SeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ignores the name and the service. The list is read at each call through the captured
    // fixture, so a test can change the answer between connects, and its order is kept because the
    // tests check the order of attempts.
    seam_.resolve = [this](const char*, const char*) -> std::optional<std::vector<cl::ResolvedAddr>> {
      std::vector<cl::ResolvedAddr> out;
      for (const std::string& a : answer) out.push_back(addrOf(a));
      return out;
    };
    seam_.connect = [this](int fd, const sockaddr* sa, socklen_t) {
      std::string text = textOf(sa);
      {
        // Guards the append only. The tests read and clear the list without the lock, once the
        // client call has returned.
        std::lock_guard<std::mutex> lock(mu_);
        attempts.push_back(text);
      }
      // Fails without a system call, so no packet goes to the address under test. While reachable
      // is empty, every attempt ends here.
      if (text != reachable) return -1;
      sockaddr_in6 lo{};
      lo.sin6_family = AF_INET6;
      lo.sin6_port = htons(server.port());
      // The IPv4-mapped form of loopback lets an IPv6 socket reach the server's IPv4 address.
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &lo.sin6_addr);
      // The descriptor was made for the family of the attempted address, so the substitute address
      // has to be of that same family or the real connect would fail.
      if (sa->sa_family == AF_INET) {
        sockaddr_in lo4{};
        lo4.sin_family = AF_INET;
        lo4.sin_port = htons(server.port());
        lo4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&lo4), sizeof lo4);
      }
      return ::connect(fd, reinterpret_cast<sockaddr*>(&lo), sizeof lo);
    };
    // The client gets a pointer to a member of this fixture, so both hooks are filled in first.
    cl::setNetSeamForTests(&seam_);
  }
  // Must run before the fixture is destroyed, or the client would keep a pointer to a dead seam
  // and later tests would go through it.
  void TearDown() override { cl::setNetSeamForTests(nullptr); }

  ScriptServer server;
  // What the resolver returns for every name, in this order.
  std::vector<std::string> answer;
  // The one address, in text form, whose connect is redirected to the server.
  std::string reachable;
  // Every address handed to connect, in order, including those that were made to fail.
  std::vector<std::string> attempts;

 private:
  std::mutex mu_;
  cl::NetSeam seam_;
};

TEST_F(SeamTest, RefusedAddressesAreNeverTried) {
  for (const char* a : kRefused) {
    answer = {a};
    attempts.clear();
    EXPECT_FALSE(cl::tcpConnectPublic("media.example", 80, 1000).has_value()) << a;
    // This is the check that proves the guard: the connect above would also fail without it,
    // because the hook returns -1 for every address here.
    EXPECT_TRUE(attempts.empty()) << a;
  }
  // Without the guard the same address is tried.
  answer = {"10.1.2.3"};
  attempts.clear();
  EXPECT_FALSE(cl::tcpConnect("media.example", 80, 1000).has_value());
  EXPECT_EQ(attempts, std::vector<std::string>{"10.1.2.3"});
}

TEST_F(SeamTest, PublicAddressOfAMixedAnswerIsUsed) {
  server.on("/img.png", testsupport::okBody("PNG"));
  answer = {"10.0.0.7", "fd00::7", "1.2.3.4"};
  reachable = "1.2.3.4";
  std::pmr::monotonic_buffer_resource arena;
  auto u = cl::parseUrl(arena, "http://media.example/img.png");
  ASSERT_TRUE(u);
  auto op = cl::openUrlMethodPublic(arena, *u, "GET", u->path, std::nullopt, {}, cl::kMediaConnectMs, cl::kMediaReadS);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->head.status, 200);
  EXPECT_EQ(op->head.body_start, "PNG");
  EXPECT_EQ(attempts, std::vector<std::string>{"1.2.3.4"});
  // The unguarded form tries the resolver's order.
  attempts.clear();
  // The first two attempts fail in the hook and the client goes on to the third, so this also
  // covers moving on to the next address after a failed connect.
  auto op2 = cl::openUrlMethod(arena, *u, "GET", u->path, std::nullopt, {}, 1000, 5);
  ASSERT_TRUE(op2);
  EXPECT_EQ(attempts, (std::vector<std::string>{"10.0.0.7", "fd00::7", "1.2.3.4"}));
}

// ---------------------------------------------------------------------------
// Streaming form
// ---------------------------------------------------------------------------

TEST(ClientStream, RequestHeadsAreExact) {
  ScriptServer s;
  s.on("/p?q=1", testsupport::okBody("x"));
  std::pmr::monotonic_buffer_resource arena;
  auto a = get(arena, "http://127.0.0.1:" + std::to_string(s.port()) + "/p?q=1");
  ASSERT_TRUE(a);
  // Nothing is scripted for /chat, so the server answers 404, yet it still records the request for
  // the comparison below.
  auto b = get(arena, "http://127.0.0.1:" + std::to_string(s.port()) + "/chat", "POST", "sk-1", "{\"a\":1}");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->head.status, 404);
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 2u);
  std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  // Compares the whole head, so a header that is added, dropped or reordered fails. Without a
  // bearer there is no Authorization line, and an empty body still sends Content-Length: 0.
  EXPECT_EQ(seen[0].head, "GET /p?q=1 HTTP/1.1\r\n" + host +
                              "Connection: close\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\n"
                              "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(seen[1].head, "POST /chat HTTP/1.1\r\n" + host +
                              "Connection: close\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\n"
                              "Authorization: Bearer sk-1\r\nContent-Length: 7\r\n\r\n");
  EXPECT_EQ(seen[1].body, "{\"a\":1}");
}

TEST(ClientStream, HeadInPiecesAndBodyToTheEnd) {
  ScriptServer s;
  std::string body = testsupport::patternBytes(100000);
  // The head trickles in, then the body comes as 30000 and 70000 bytes with pauses between, so the
  // client has to join many receives.
  s.on("/drip", {testsupport::drip("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n"),
                 testsupport::pause(20), testsupport::send(body.substr(0, 30000)), testsupport::pause(20),
                 testsupport::send(body.substr(30000))});
  // There is no Content-Length here, so only the way the connection ends can show that the body
  // was broken off. The reset waits at hold() until the test calls release().
  s.on("/reset", {testsupport::send("HTTP/1.1 200 OK\r\n\r\nabc"), testsupport::hold(), testsupport::reset()});
  std::pmr::monotonic_buffer_resource arena;
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  auto op = get(arena, base + "/drip");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->head.status, 200);
  EXPECT_EQ(op->head.content_type, "text/plain");
  EXPECT_EQ(op->head.content_length, 100000u);
  // Body bytes may arrive in the same receive as the end of the head, so the two parts are
  // compared as one string and the split between them is left open.
  EXPECT_EQ(std::string(op->head.body_start) + drain(op->conn), body);
  EXPECT_TRUE(op->conn.endedCleanly());

  // A reset after the head: the stream ends, but not in order.
  auto r = get(arena, base + "/reset");
  ASSERT_TRUE(r);
  // Released only after the open has succeeded; an earlier reset could destroy the head and fail
  // the test for the wrong reason.
  s.release();
  std::string rest = std::string(r->head.body_start) + drain(r->conn);
  // A reset may discard bytes that were received but not yet read, so any prefix of "abc" is
  // accepted, the empty one included.
  EXPECT_TRUE(std::string_view("abc").starts_with(rest)) << rest;
  EXPECT_FALSE(r->conn.endedCleanly());
}

TEST(ClientStream, HeadLimit) {
  ScriptServer s;
  auto padded = [](std::size_t n) {
    std::string h = "HTTP/1.1 200 OK\r\n";
    while (h.size() < n) h += "X-Pad: " + std::string(90, 'p') + "\r\n";
    return h;
  };
  s.on("/big", {testsupport::send(padded(100000) + "\r\nbody")});
  s.on("/fits", {testsupport::send(padded(60000) + "\r\nbody")});
  s.on("/cut", {testsupport::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n")});
  std::pmr::monotonic_buffer_resource arena;
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  EXPECT_FALSE(get(arena, base + "/big"));
  auto fits = get(arena, base + "/fits");
  ASSERT_TRUE(fits);
  // Even with a head this long, the split after the blank line must be exact.
  EXPECT_EQ(fits->head.body_start, "body");
  EXPECT_FALSE(get(arena, base + "/cut"));  // the stream ends inside the head
}

TEST(ClientStream, HeaderSpellings) {
  ScriptServer s;
  struct Row {
    const char* head;
    int status;
    const char* content_type;
    // Empty when the response has no usable value, which is different from a length of 0.
    std::optional<std::size_t> length;
    std::optional<std::string> location;
    bool chunked, sse;
  } rows[] = {
      {"HTTP/1.1 abc Letters\r\n", 502, "application/json", {}, {}, false, false},
      {"HTTP/1.1 20\r\n", 502, "application/json", {}, {}, false, false},
      {"garbage\r\n", 502, "application/json", {}, {}, false, false},
      {"HTTP/1.1 201 Created\r\ncontent-type:text/plain\r\n", 201, "text/plain", {}, {}, false, false},
      {"HTTP/1.1 200 OK\r\nCONTENT-TYPE: TEXT/EVENT-STREAM; charset=utf-8\r\n", 200,
       "TEXT/EVENT-STREAM; charset=utf-8", {}, {}, false, true},
      {"HTTP/1.1 200 OK\r\nContent-Type:\ttext/plain \r\n", 200, "\ttext/plain", {}, {}, false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length:  42 \r\nContent-Length: x\r\n", 200, "application/json", 42, {}, false,
       false},
      {"HTTP/1.1 302 Found\r\nlocation:   /next?a=1  \r\n", 302, "application/json", {}, "/next?a=1", false, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n", 200, "application/json", {}, {}, true, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\ntransfer-encoding:identity\r\n", 200, "application/json",
       {}, {}, false, false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // The rows hold only the status line and headers; the added line break is the blank line that
    // ends the head.
    s.on("/" + std::to_string(i), {testsupport::send(std::string(rows[i].head) + "\r\n")});
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    std::pmr::monotonic_buffer_resource arena;
    auto op = get(arena, "http://127.0.0.1:" + std::to_string(s.port()) + "/" + std::to_string(i));
    ASSERT_TRUE(op) << r.head;
    // A status line without a three-digit code does not fail the open: it is reported as 502, as
    // the first three rows show.
    EXPECT_EQ(op->head.status, r.status) << r.head;
    // A missing header reads as application/json. Trailing spaces are cut but a leading tab stays,
    // so ":\ttext/plain " gives "\ttext/plain".
    EXPECT_EQ(op->head.content_type, r.content_type) << r.head;
    // The row with two Content-Length lines keeps 42: the second value, "x", is not a number and
    // does not erase the first.
    EXPECT_EQ(op->head.content_length, r.length) << r.head;
    // Keeps a missing location apart from an empty one, since a missing header must compare equal
    // to an empty optional.
    EXPECT_EQ(op->head.location ? std::optional<std::string>(std::string(*op->head.location)) : std::nullopt,
              r.location)
        << r.head;
    // The word is found in a list and in any case, as in "gzip, Chunked". With two such headers
    // the last one counts, so chunked followed by identity gives false.
    EXPECT_EQ(op->head.chunked, r.chunked) << r.head;
    EXPECT_EQ(op->head.sse, r.sse) << r.head;
  }
}

TEST(ClientStream, InjectionIsRefusedBeforeAnyConnection) {
  ScriptServer s;
  std::pmr::monotonic_buffer_resource arena;
  auto u = cl::parseUrl(arena, "http://127.0.0.1:" + std::to_string(s.port()) + "/");
  ASSERT_TRUE(u);
  // A line break would start a new header, and a space would add a word to the request line; the
  // bare line feed shows that the carriage return is not needed for a refusal.
  for (std::string_view path : {"/a\r\nX-Evil: 1", "/a b", "/\n"}) {
    EXPECT_FALSE(cl::openUrlMethod(arena, *u, "GET", path, std::nullopt, {}, 1000, 5)) << path;
  }
  EXPECT_FALSE(cl::openUrlMethod(arena, *u, "GET", "/", "k\r\nX-Evil: 1", {}, 1000, 5));
  EXPECT_FALSE(cl::openUrlMethod(arena, *u, "GET\r\n", "/", std::nullopt, {}, 1000, 5));
  // The buffered form has its own entry point, so path, cluster secret and authorization value are
  // each tried there too.
  EXPECT_FALSE(cl::httpRequest(arena, "127.0.0.1", s.port(), "GET", "/a\r\nX: y", {}, std::nullopt, std::nullopt, 1000));
  EXPECT_FALSE(cl::httpRequest(arena, "127.0.0.1", s.port(), "GET", "/", {}, "s\r\nX: y", std::nullopt, 1000));
  EXPECT_FALSE(cl::httpRequest(arena, "127.0.0.1", s.port(), "GET", "/", {}, std::nullopt, "Bearer \n", 1000));
  // The empty results above could also come from a failed exchange; the zero count shows that the
  // refusal came before any connect.
  EXPECT_EQ(s.connections(), 0u);
}

// ---------------------------------------------------------------------------
// Buffered form
// ---------------------------------------------------------------------------

TEST(ClientBuffered, FramingTable) {
  ScriptServer s;
  struct Row {
    const char* answer;
    int status;
    std::string body;
  } rows[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n 2 \r\nlo\r\n0\r\n\r\n", 200, "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n", 200, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 200, ""},  // chunk cut short
      {"HTTP/1.1 200 OK\r\ntransfer-encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200,
       "5\r\nhello\r\n0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", 200, "abcdef"},
      {"HTTP/1.1 abc Letters\r\n\r\nx", 0, "x"},
      {"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", 503, ""},
  };
  // Each answer gets its own path, the row index, so the loop below can ask for one row at a time.
  for (std::size_t i = 0; i < std::size(rows); ++i) s.on("/" + std::to_string(i), {testsupport::send(rows[i].answer)});
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    std::pmr::monotonic_buffer_resource arena;
    auto r = cl::httpRequest(arena, "127.0.0.1", s.port(), "GET", "/" + std::to_string(i), {}, std::nullopt,
                             std::nullopt, 5000);
    ASSERT_TRUE(r) << rows[i].answer;
    // An unreadable status gives 0 here, unlike the 502 of the streaming form.
    EXPECT_EQ(r->status, rows[i].status) << rows[i].answer;
    // A chunked body is returned whole or not at all: with 5 bytes announced and 3 received the
    // result is empty, not "hel", and a size line with an extension also empties it. Without
    // chunking the body runs to the end of the connection, so Content-Length: 2 still yields all
    // of "abcdef".
    EXPECT_EQ(r->body, rows[i].body) << rows[i].answer;
  }
  // The stream ends before the blank line, so there is no response at all, in contrast to the
  // broken bodies above that still report their status.
  s.on("/nohead", {testsupport::send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n")});
  std::pmr::monotonic_buffer_resource arena;
  EXPECT_FALSE(cl::httpRequest(arena, "127.0.0.1", s.port(), "GET", "/nohead", {}, std::nullopt, std::nullopt, 5000));
}

TEST(ClientBuffered, HeadLinesAndCap) {
  ScriptServer s;
  s.on("/big", testsupport::okPattern(200000));
  std::pmr::monotonic_buffer_resource arena;
  // The secret becomes the X-ORV-Cluster header, while the last string is the complete
  // Authorization value, "Bearer" included; the streaming form takes the bare token instead.
  auto r = cl::httpRequest(arena, "127.0.0.1", s.port(), "POST", "/cluster/join", {}, "secret-1", "Bearer k", 5000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  auto cut = cl::httpRequestCap(arena, "127.0.0.1", s.port(), "GET", "/big", "{}", std::nullopt, std::nullopt, 5000,
                                20000);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200);
  // Reading stops after the first receive that passes the cap: the head and body
  // together hold more than the cap and at most one receive more.
  std::size_t head_len = std::string_view("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                          "Content-Length: 200000\r\nConnection: close\r\n\r\n")
                             .size();
  // The cap counts the head as well. The head has 102 bytes, so more than 19898 body bytes must be
  // there. The literal above has to match what the server sends for /big.
  EXPECT_GT(cut->body.size() + head_len, 20000u);
  EXPECT_LE(cut->body.size() + head_len, 20000u + cl::kBufferedRecvBytes);
  // The cut body must be an unchanged beginning of the full pattern, with nothing lost or repeated
  // between receives.
  EXPECT_EQ(cut->body, testsupport::patternBytes(cut->body.size()));

  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 2u);
  std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  EXPECT_EQ(seen[0].head, "POST /cluster/join HTTP/1.1\r\n" + host +
                              "Connection: close\r\nContent-Type: application/json\r\nX-ORV-Cluster: secret-1\r\n"
                              "Authorization: Bearer k\r\nContent-Length: 0\r\n\r\n");
  // Without a secret and an authorization value both header lines are left out, and no Accept line
  // is sent in this form.
  EXPECT_EQ(seen[1].head, "GET /big HTTP/1.1\r\n" + host +
                              "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n");
  EXPECT_FALSE(cl::httpRequest(arena, "127.0.0.1", 1, "GET", "/", {}, std::nullopt, std::nullopt, 1000));
}

TEST(ClientBuffered, ChunkSizeLines) {
  // Surrounding blanks and the line end are ignored and both letter cases count: 1aF is 256 + 160
  // + 15 = 431.
  EXPECT_EQ(cl::chunkSizeOf(" 1aF \r\n"), 0x1AFu);
  EXPECT_EQ(cl::chunkSizeOf("0"), 0u);
  EXPECT_FALSE(cl::chunkSizeOf("5;ext"));
  // An empty line must not read as 0, because a size of 0 marks the last chunk and would end the
  // body early.
  EXPECT_FALSE(cl::chunkSizeOf(""));
  EXPECT_FALSE(cl::chunkSizeOf("g"));
  EXPECT_EQ(cl::chunkSizeOf("ffffffffffffffff"), UINT64_MAX);
  // Seventeen digits, one more than 64 bits can hold. Wrapping would give 0 and look like the last
  // chunk, so overflow is refused.
  EXPECT_FALSE(cl::chunkSizeOf("10000000000000000"));
}

// ---------------------------------------------------------------------------
// https
// ---------------------------------------------------------------------------

class ClientTls : public ::testing::Test {
 protected:
  // The certificates are made once for the whole suite. ca_[0] points into the string held by
  // certs_, so certs_ must not change afterwards.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TmpDir();
    certs_ = testsupport::makeTestCerts(dir_->file("certs"));
    ca_[0] = certs_.ca.c_str();
  }
  static void TearDownTestSuite() { delete dir_; }
  // Runs after a failed ASSERT too, so a test's authorities never carry over into the next one.
  void TearDown() override { orv_tls_test_set_ca_files(nullptr); }

  static inline testsupport::TmpDir* dir_ = nullptr;
  static inline testsupport::TestCerts certs_;
  // A list ended by a null pointer: the second entry must stay null.
  static inline const char* ca_[2] = {nullptr, nullptr};
};

TEST_F(ClientTls, VerifiedAndFailingClosed) {
  ScriptServer s(certs_.cert, certs_.key);
  s.on("/v1/chat", {testsupport::send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n"),
                    testsupport::pause(10), testsupport::send("data: 2\n\n")});
  std::pmr::monotonic_buffer_resource arena;
  // Has to be set before the open, since the system's authorities would refuse the server's
  // certificate.
  orv_tls_test_set_ca_files(ca_);
  auto op = get(arena, s.base() + "/v1/chat", "POST", "k", "{}");
  ASSERT_TRUE(op);
  EXPECT_TRUE(op->head.sse);
  EXPECT_EQ(std::string(op->head.body_start) + drain(op->conn), "data: 1\n\ndata: 2\n\n");
  EXPECT_TRUE(op->conn.endedCleanly());

  // A name the certificate does not verify for (the wrapper matches DNS names, not
  // address literals), then authorities that do not know the test CA: no request.
  auto u = cl::parseUrl(arena, "https://127.0.0.1:" + std::to_string(s.port()) + "/v1/chat");
  ASSERT_TRUE(u);
  // The test CA is still in force, so the host name is the only reason for this failure.
  EXPECT_FALSE(cl::openUrlMethod(arena, *u, "GET", u->path, std::nullopt, {}, 5000, 5));
  static const char* const kOther[] = {"/nonexistent/ca.pem", nullptr};
  orv_tls_test_set_ca_files(kOther);
  EXPECT_FALSE(get(arena, s.base() + "/v1/chat"));
  orv_tls_test_set_ca_files(nullptr);
  EXPECT_FALSE(get(arena, s.base() + "/v1/chat"));  // the system's authorities do not know the test CA
  // Only the first, verified request reached the server. The three refused opens sent none, so no
  // path or token went out over an unverified connection.
  EXPECT_EQ(s.seen().size(), 1u);
}

}  // namespace
