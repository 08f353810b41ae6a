// ctest-labels: asan
// The guarded fetch of remote image references, in process: a scripted HTTP and HTTPS
// server on 127.0.0.1 stands behind the client's name-and-connect seam, which gives
// test names chosen public or private addresses and records every connect. A table of
// answers and redirect chains, the public-only rule on every hop, the body limits and
// chunked framing, descriptors closed on every path; the engine's chat run reaching the
// vision steps with the fetched bytes; and a fuzz pass over the data-URL and chunk
// decoders.
//
// The long fuzz run is opt-in under AddressSanitizer:
//   ORV_FUZZ_SECONDS=600 build-asan/tests/t_runtime_media_fetch_test --gtest_filter='MediaFuzz.*'
#include <dirent.h>
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "runtime/embed_fixture.h"
#include "runtime/runtime.h"
#include "server/cluster/client.h"
#include "support/mutator.h"
#include "support/net_seam.h"
#include "support/script_server.h"
#include "support/test_certs.h"
#include "support/tmpdir.h"

namespace {

namespace ts = testsupport;
namespace cl = server::cluster;
using runtime::RealEngine;

constexpr const char* kWebAddr = "93.184.216.34";  // img.example, the plain server
constexpr const char* kTlsAddr = "93.184.216.35";  // localhost, the TLS server (the name its certificate holds)

// Names that resolve only to an address the guard refuses.
struct Private {
  const char* name;
  const char* addr;
};
constexpr Private kPrivate[] = {
    {"ten.example", "10.0.0.1"}, {"lan.example", "192.168.1.1"}, {"lo6.example", "::1"},
    {"ula.example", "fc00::1"},  {"site.example", "fec0::1"},    {"mapped.example", "::ffff:127.0.0.1"},
};

std::size_t openFds() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

std::optional<std::string> fetch(const std::string& url) {
  std::pmr::monotonic_buffer_resource arena;
  auto r = RealEngine::fetchRemoteMedia(arena, url);
  EXPECT_TRUE(r) << url;
  if (!r || !*r) return std::nullopt;
  return std::string((*r)->begin(), (*r)->end());
}

class MediaFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ts::TmpDir();
    certs_ = ts::makeTestCerts(dir_->file("certs"));
    ca_[0] = certs_.ca.c_str();
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { orv_tls_test_set_ca_files(ca_); }
  void TearDown() override { orv_tls_test_set_ca_files(nullptr); }

  // The servers and the names of the table.
  struct Net {
    ts::ScriptServer web;
    ts::ScriptServer tls;
    ts::NetSeamRig seam;
    Net() : tls(certs_.cert, certs_.key) {
      seam.name("img.example", {kWebAddr});
      seam.name("localhost", {kTlsAddr});
      seam.name("mixed.example", {"10.0.0.7", "fd00::7", kWebAddr});
      seam.route(kWebAddr, web.port());
      seam.route(kTlsAddr, tls.port());
      // Private addresses lead to the server too: only the guard keeps them out.
      for (const Private& p : kPrivate) {
        seam.name(p.name, {p.addr});
        seam.route(p.addr, web.port());
      }
      seam.route("10.0.0.7", web.port());
      seam.route("fd00::7", web.port());
    }
  };

  static inline ts::TmpDir* dir_ = nullptr;
  static inline ts::TestCerts certs_;
  static inline const char* ca_[2] = {nullptr, nullptr};
};

// Every row: the URL, what the servers answer, the bytes or none, and the addresses
// connected to in order.
TEST_F(MediaFetch, AnswerTable) {
  {
    Net warm;  // the TLS stack's first use, before the descriptors are counted
    warm.tls.on("/w", ts::okBody("w"));
    EXPECT_EQ(fetch("https://localhost/w"), "w");
  }
  const std::size_t fds_before = openFds();
  {
    Net net;
    const std::string big = ts::patternBytes(0xA00000);
    net.web.on("/ok.png", ts::okBody("PNGDATA"));
    // Chains /r1 .. /r4 and /s1 .. /s5, each ending in a redirect to /ok.png.
    for (int i = 1; i <= 5; ++i) {
      const std::string n = std::to_string(i), next = std::to_string(i + 1);
      if (i <= 4) net.web.on("/r" + n, ts::redirect(i < 4 ? "/r" + next : "/ok.png"));
      net.web.on("/s" + n, ts::redirect(i < 5 ? "/s" + next : "/ok.png"));
    }
    net.web.on("/abs", ts::redirect("HTTPS://localhost/tls.png", 301));
    net.tls.on("/start", ts::redirect("/x", 307));
    net.tls.on("/x", ts::okBody("TLSBODY"));
    net.tls.on("/tls.png", ts::okBody("SECURE"));
    net.tls.on("/down", ts::redirect("http://img.example/ok.png"));
    net.web.on("/bare", ts::redirect("x.png"));
    net.web.on("/query", ts::redirect("?a=1"));
    for (const Private& p : kPrivate) {
      net.web.on("/to-" + std::string(p.name), ts::redirect("http://" + std::string(p.name) + "/ok.png"));
    }
    net.web.on("/loc-space", ts::redirect("/a b"));
    net.web.on("/loc-utf8", ts::redirect("/caf\xc3\xa9.png"));
    net.web.on("/a%20b", ts::okBody("ESCAPED"));
    net.web.on("/no-location", ts::statusOnly(302));
    net.web.on("/empty", ts::statusOnly(200));
    net.web.on("/chunked", ts::chunkedBody({"HELLO"}));
    net.web.on("/chunk-wide", {ts::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        "1FFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n")});
    net.web.on("/chunk-over-cap", {ts::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA10001\r\n"),
                                   ts::pattern(1000)});
    net.web.on("/chunk-then-bad", {ts::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                            "5\r\nHELLO\r\n5;ext=1\r\nWORLD\r\n0\r\n\r\n")});
    net.web.on("/max", ts::okPattern(0xA00000));
    net.web.on("/over", ts::okPattern(0xA00001));
    net.web.on("/endless", {ts::send("HTTP/1.1 200 OK\r\n\r\n"), ts::pattern(0xA20000)});
    net.web.on("/cut", {ts::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")});
    net.web.on("/q?size=2&x=%20", ts::okBody("QUERY"));

    const std::vector<std::string> web1 = {kWebAddr};
    struct Row {
      std::string name, url;
      std::optional<std::string> body;
      std::vector<std::string> connects;
    };
    std::vector<Row> rows = {
        {"200 with a length", "http://img.example/ok.png", "PNGDATA", web1},
        {"scheme in capitals", "HTTP://img.example/ok.png", "PNGDATA", web1},
        {"query sent unchanged", "http://img.example/q?size=2&x=%20", "QUERY", web1},
        {"four redirects then 200", "http://img.example/r1", "PNGDATA", std::vector<std::string>(5, kWebAddr)},
        {"five redirects", "http://img.example/s1", std::nullopt, std::vector<std::string>(5, kWebAddr)},
        {"absolute location in capitals", "http://img.example/abs", "SECURE", {kWebAddr, kTlsAddr}},
        {"slash location over https", "https://localhost:8443/start", "TLSBODY", {kTlsAddr, kTlsAddr}},
        {"https to http is followed", "https://localhost/down", "PNGDATA", {kTlsAddr, kWebAddr}},
        {"bare file name location", "http://img.example/bare", std::nullopt, web1},
        {"bare query location", "http://img.example/query", std::nullopt, web1},
        {"blank in the location", "http://img.example/loc-space", std::nullopt, web1},
        {"non-ASCII location", "http://img.example/loc-utf8", std::nullopt, web1},
        {"escaped blank", "http://img.example/a%20b", "ESCAPED", web1},
        {"private then public", "http://mixed.example/ok.png", "PNGDATA", web1},
        {"3xx without a location", "http://img.example/no-location", std::nullopt, web1},
        {"404", "http://img.example/missing", std::nullopt, web1},
        {"content length 0", "http://img.example/empty", std::nullopt, web1},
        {"one chunk", "http://img.example/chunked", "HELLO", web1},
        {"chunk size past 64 bits", "http://img.example/chunk-wide", std::nullopt, web1},
        {"chunk size over the read cap", "http://img.example/chunk-over-cap", std::nullopt, web1},
        {"decoded chunks kept at a stop", "http://img.example/chunk-then-bad", "HELLO", web1},
        {"exactly 10 MiB", "http://img.example/max", big, web1},
        {"one byte over", "http://img.example/over", std::nullopt, web1},
        {"no length, past the cap", "http://img.example/endless", std::nullopt, web1},
        {"cut early", "http://img.example/cut", "0123456789", web1},
        {"CR LF in the URL", "http://img.example/ok.png\r\nX-Evil: 1", std::nullopt, {}},
        {"other scheme", "ftp://img.example/ok.png", std::nullopt, {}},
        {"unknown name", "http://nowhere.example/ok.png", std::nullopt, {}},
    };
    for (const Private& p : kPrivate) {
      const std::string name = p.name;
      rows.push_back({"private host " + name, "http://" + name + "/ok.png", std::nullopt, {}});
      rows.push_back({"hop to private " + name, "http://img.example/to-" + name, std::nullopt, web1});
    }
    for (const Row& r : rows) {
      net.seam.clear();
      EXPECT_EQ(fetch(r.url), r.body) << r.name;
      EXPECT_EQ(net.seam.connects(), r.connects) << r.name;
    }

    // The relative hop kept scheme, host and port 8443.
    net.seam.clear();
    ASSERT_EQ(fetch("https://localhost:8443/start"), "TLSBODY");
    EXPECT_EQ(net.seam.resolves(), (std::vector<std::string>{"localhost:8443", "localhost:8443"}));
    bool seen = false;
    for (const auto& s : net.tls.seen()) {
      if (s.target != "/x") continue;
      seen = true;
      EXPECT_EQ(s.head, "GET /x HTTP/1.1\r\nHost: localhost:8443\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\nAccept: text/event-stream\r\nContent-Length: 0\r\n\r\n");
    }
    EXPECT_TRUE(seen);

    // Without the test authority the handshake fails closed: no bytes, no request.
    orv_tls_test_set_ca_files(nullptr);
    const std::size_t tls_seen = net.tls.seen().size();
    EXPECT_EQ(fetch("https://localhost/tls.png"), std::nullopt);
    EXPECT_EQ(net.tls.seen().size(), tls_seen);
  }
  EXPECT_EQ(openFds(), fds_before);
}

// A URL with user information is refused before any name is resolved, first or after a
// redirect: "a@127.0.0.1" is no host.
TEST_F(MediaFetch, UserInformationIsRefusedUnresolved) {
  Net net;
  net.web.on("/to-userinfo", ts::redirect("http://a@img.example/ok.png"));
  net.web.on("/ok.png", ts::okBody("PNGDATA"));
  const struct {
    std::string url;
    std::vector<std::string> resolves;
  } rows[] = {
      {"http://a@127.0.0.1/ok.png", {}},
      {"http://a@img.example/ok.png", {}},
      {"https://user:secret@localhost/ok.png", {}},
      {"http://img.example/to-userinfo", {"img.example:80"}},
  };
  for (const auto& r : rows) {
    net.seam.clear();
    EXPECT_EQ(fetch(r.url), std::nullopt) << r.url;
    EXPECT_EQ(net.seam.resolves(), r.resolves) << r.url;
  }
}

// A path-less URL asks for "/".
TEST_F(MediaFetch, EmptyPathAsksForTheRoot) {
  Net net;
  net.web.on("/", ts::okBody("ROOT"));
  EXPECT_EQ(fetch("http://img.example"), "ROOT");
  EXPECT_EQ(net.web.targets(), std::vector<std::string>{"/"});
}

// Through the engine: a chat image part naming an https URL reaches the vision steps
// with exactly the served bytes; switched off, the part is refused by name and nothing
// connects.
TEST_F(MediaFetch, ChatRunUsesTheFetchedBytes) {
  Net net;
  std::string served("\x89PNG\r\n\x1a\n\0\xff", 10);
  net.tls.on("/cat.png", ts::okBody(served));
  embfix::Rig rig;
  embfix::FakeVision fv;
  fv.install(*rig.eng);
  rig.addProjector();
  std::vector<std::string> decoded;
  auto& vb = rig.eng->mediaSteps().vision;
  auto fake_decode = vb.decode;
  vb.decode = [&](runtime::Arena& a, std::span<const std::uint8_t> bytes, runtime::ErrMsg& e) {
    decoded.emplace_back(bytes.begin(), bytes.end());
    return fake_decode(a, bytes, e);
  };
  const std::string body = R"({"messages":[{"role":"user","content":[{"type":"text","text":"what"},)"
                           R"({"type":"image_url","image_url":{"url":"https://localhost/cat.png"}}]}]})";
  runtime::ErrMsg e;
  {
    embfix::EnvSet on("ORV_FETCH_MEDIA", nullptr);
    auto r = rig.eng->run(rig.arena, rig.req(body), nullptr, e);
    ASSERT_TRUE(r) << e.msg;
    EXPECT_EQ(r->backend, "cpu");
    EXPECT_EQ(decoded, std::vector<std::string>{served});
    EXPECT_EQ(net.seam.connects(), std::vector<std::string>{kTlsAddr});
  }
  net.seam.clear();
  {
    embfix::EnvSet off("ORV_FETCH_MEDIA", "off");
    auto r = rig.eng->run(rig.arena, rig.req(body), nullptr, e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Err::Failed);
    EXPECT_EQ(e.msg, "invalid_request: messages[0].content[1].image_url.url could not be resolved to image bytes");
    EXPECT_TRUE(net.seam.connects().empty());
    EXPECT_TRUE(net.seam.resolves().empty());
  }
  rig.expectRest("fetch");
}

// ---- fuzzing -------------------------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

std::string_view view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The chunk decoder written out plainly, copying into a new string.
std::string dechunkReference(std::string_view rest, std::uint64_t max_chunk) {
  std::string out;
  for (;;) {
    const std::size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) break;
    auto size = cl::chunkSizeOf(rest.substr(0, eol));
    if (!size || *size == 0 || *size > max_chunk) break;
    rest.remove_prefix(eol + 2);
    if (rest.size() < *size) break;
    out.append(rest.substr(0, *size));
    rest.remove_prefix(*size);
    if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  }
  return out;
}

// The decoded length of a payload the strict reading accepts: three bytes a group, less
// the "=" at the end.
std::size_t decodedLength(std::string_view payload) {
  std::size_t n = payload.size() / 4 * 3;
  if (payload.ends_with("=")) --n;
  if (payload.ends_with("==")) --n;
  return n;
}

TEST(MediaFuzz, DataUrlAndChunkDecodersSurviveMutation) {
  auto bytesOf = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  const std::vector<Bytes> urls = {
      bytesOf("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9"
              "awAAAABJRU5ErkJggg=="),
      bytesOf("data:;base64,YWJj"), bytesOf("data:x;base64,"), bytesOf("data:a/b;charset=x;base64,QQ=="),
      bytesOf("data:image/jpeg;base64,/9j/4AAQSkZJRg=="),
  };
  const std::vector<Bytes> bodies = {
      bytesOf("5\r\nHELLO\r\n0\r\n\r\n"), bytesOf("3\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n"),
      bytesOf("ffffffffffffffff\r\nx\r\n"), bytesOf(" a \r\n0123456789\r\n1\r\nZ"), bytesOf("\r\n\r\n"),
  };
  ts::Mutator mut(0x5EED52);
  std::pmr::monotonic_buffer_resource arena;
  for (std::size_t i = 0; ts::fuzzMore(i, 20000); ++i) {
    if (i % 256 == 0) arena.release();
    Bytes url = urls[mut.below(urls.size())];
    mut.mutate(url, 4, urls);
    const std::string_view u = view(url);
    auto got = RealEngine::decodeDataUrl(arena, u);
    ASSERT_TRUE(got);
    if (*got) {
      ASSERT_TRUE(u.starts_with("data:"));
      const std::size_t mark = u.find(";base64,", 5);
      ASSERT_NE(mark, std::string_view::npos);
      ASSERT_EQ((*got)->size(), decodedLength(u.substr(mark + 8))) << u;
    }

    Bytes body = bodies[mut.below(bodies.size())];
    mut.mutate(body, 4, bodies);
    const std::uint64_t cap = mut.below(3) == 0 ? 8 : 0xA10000;
    const std::string want = dechunkReference(view(body), cap);
    std::string inplace(view(body));
    const std::size_t n = cl::dechunkInPlace(inplace, cap);
    ASSERT_LE(n, body.size());
    ASSERT_EQ(inplace.substr(0, n), want);
  }
}

}  // namespace
