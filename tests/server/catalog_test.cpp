// ctest-labels: asan
// The model catalog: its table against a golden copy, the on-disk and disk-space checks,
// the load routes' catalog step (507, 202, already running), downloads from a scripted
// loopback server (missing files only, redirects, relative locations, early closes, cut
// and malformed chunked bodies, bodies not known whole, bytes past the length, https that
// stays https), the load at the end (a file that does not load is fetched again), the
// admin catalog route, and a downloaded generated model answering a chat.
#include "server/catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <memory_resource>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/jsonutil.h"
#include "runtime/runtime.h"
#include "server/http.h"
#include "support/model_gen.h"
#include "support/net_seam.h"
#include "support/recording_responder.h"
#include "support/script_server.h"
#include "support/test_certs.h"
#include "support/tmpdir.h"

namespace cat = server::catalog;
namespace j = api::jsonutil;
using testsupport::ScriptServer;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kRow08 = 0;  // q35-0.8b: one file
constexpr std::size_t kRow2b = 1;  // q35-2b: model and projector

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Waits until the row is neither downloading nor loading (a bound only against a hang).
cat::State settle(std::size_t row) {
  auto end = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    auto s = static_cast<cat::State>(cat::slots[row].state.load());
    if (s == cat::State::idle || s == cat::State::err || std::chrono::steady_clock::now() > end) return s;
    std::this_thread::sleep_for(2ms);
  }
}

std::string errText(std::size_t row) {
  std::pmr::monotonic_buffer_resource arena;
  auto st = cat::status(arena, row);
  return st && st->error ? std::string(*st->error) : std::string("<none>");
}

const std::string& tinyModel() {
  static const std::string bytes = [] {
    testsupport::TmpDir d;
    auto gm = testsupport::generateModel(testsupport::ModelRecipe::tiny("qwen35"));
    if (!gm.write(d.file("m.gguf"))) std::abort();
    return readFile(d.file("m.gguf"));
  }();
  return bytes;
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cat::resetSlotsForTests();
    // Downloads here never depend on the free space of the machine running the tests; the
    // space checks themselves install their own figures.
    cat::setFreeBytesHookForTests([](std::string_view) { return std::optional<std::uint64_t>(1ull << 40); });
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir.path();
    cfg.default_model = "q35-0.8b";
    cfg.max_inflight = 2;
    cfg.queue_timeout_ms = 60000;
    real = std::make_unique<runtime::RealEngine>(cfg);
    handler.engine = runtime::Engine(real.get());
    handler.models_dir = dir.path();
    handler.models_url = server.base() + "/m";
  }
  void TearDown() override {
    server.release();
    for (std::size_t r = 0; r < cat::kRows; ++r) settle(r);
    cat::setFreeBytesHookForTests(nullptr);
  }

  testsupport::RecordedAnswer call(std::string_view target, std::string_view body, std::string_view method = "POST") {
    std::pmr::monotonic_buffer_resource arena;
    server::http::Request req;
    req.method = method;
    req.target = target;
    req.body = body;
    testsupport::RecordedAnswer rec;
    EXPECT_TRUE(handler.handleInner(arena, req, rec.responder()).has_value());
    return rec;
  }
  Status fetch(const std::string& file, std::size_t row = kRow08) {
    return cat::fetchToFile(handler.models_url, dir.path(), file, row);
  }

  testsupport::TmpDir dir;
  ScriptServer server;
  std::unique_ptr<runtime::RealEngine> real;
  server::http::Handler handler;
};

// ---------------------------------------------------------------------------
// The table and the disk checks
// ---------------------------------------------------------------------------

TEST(CatalogTable, MatchesTheGoldenCopy) {
  std::pmr::monotonic_buffer_resource arena;
  auto golden = j::parse(arena, readFile(ORV_SOURCE_DIR "/tests/server/golden/catalog.json"));
  ASSERT_TRUE(golden);
  ASSERT_EQ(golden->items().size(), cat::kRows);
  for (std::size_t i = 0; i < cat::kRows; ++i) {
    const j::Value& g = golden->items()[i];
    const cat::Entry& e = cat::CATALOG[i];
    EXPECT_EQ(*j::getStr(g, "id"), e.id) << i;
    EXPECT_EQ(*j::getStr(g, "name"), e.name) << i;
    EXPECT_EQ(*j::getStr(g, "description"), e.desc) << i;
    EXPECT_EQ(j::asI64(*j::get(g, "approx_bytes")), static_cast<std::int64_t>(e.approx_bytes)) << i;
    auto files = j::get(g, "files")->items();
    ASSERT_EQ(files.size(), e.files.size()) << i;
    for (std::size_t k = 0; k < files.size(); ++k) EXPECT_EQ(*j::asStr(files[k]), e.files[k]) << i;
    EXPECT_EQ(cat::find(e.id), i);
  }
  EXPECT_FALSE(cat::find("Q35-0.8B"));
  EXPECT_FALSE(cat::find("q35-0.8b "));
}

TEST(CatalogDisk, OnDiskAndFreeSpace) {
  testsupport::TmpDir dir;
  ASSERT_EQ(::mkdir(dir.file("q35-0.8b.gguf").c_str(), 0700), 0);  // a directory named like the file
  EXPECT_FALSE(cat::fileExists(dir.path(), "q35-0.8b.gguf"));
  EXPECT_FALSE(cat::onDisk(dir.path(), kRow08));
  writeFile(dir.file("q35-2b-mmproj.gguf"), "x");
  EXPECT_FALSE(cat::onDisk(dir.path(), kRow2b));
  writeFile(dir.file("real.gguf"), "x");
  ASSERT_EQ(::symlink(dir.file("real.gguf").c_str(), dir.file("q35-2b.gguf").c_str()), 0);
  EXPECT_TRUE(cat::onDisk(dir.path(), kRow2b));  // links are followed

  EXPECT_TRUE(cat::freeDiskBytes(dir.path()).has_value());
  EXPECT_FALSE(cat::freeDiskBytes(dir.file("missing")));
  EXPECT_TRUE(cat::diskSpaceOk(dir.file("missing"), kRow08));  // unknown space passes
  const std::uint64_t need = 650000000u + cat::kDiskMarginBytes;
  for (auto [free, ok] : {std::pair<std::uint64_t, bool>{need - 1, false}, {need, true}, {UINT64_MAX, true}}) {
    cat::setFreeBytesHookForTests([free](std::string_view) { return std::optional<std::uint64_t>(free); });
    EXPECT_EQ(cat::diskSpaceOk(dir.path(), kRow08), ok) << free;
  }
  cat::setFreeBytesHookForTests(nullptr);
}

// ---------------------------------------------------------------------------
// The load routes' catalog step
// ---------------------------------------------------------------------------

TEST_F(CatalogTest, NotEnoughSpaceAnswers507) {
  int queries = 0;
  cat::setFreeBytesHookForTests([&](std::string_view d) -> std::optional<std::uint64_t> {
    EXPECT_EQ(d, dir.path());
    // The message's figure comes from a second query; 0 when that one fails.
    return ++queries == 1 ? std::optional<std::uint64_t>(std::uint64_t{1} << 30) : std::nullopt;
  });
  auto r = call("/admin/load", R"({"model":" q35-2b\n"})");
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.body, R"({"error":{"message":"not enough disk space in models-dir for q35-2b: ~1811 MB needed + 2048 MB )"
                    R"(margin, 0 MB free","type":"server_error","param":null,"code":"insufficient_storage"}})");
  EXPECT_EQ(queries, 2);
  cat::setFreeBytesHookForTests([](std::string_view) { return std::optional<std::uint64_t>(5ull << 30); });
  r = call("/v1/models/load", R"({"model":"q35moe-35b"})");
  EXPECT_EQ(r.status, 507);
  EXPECT_NE(r.body.find("for q35moe-35b: ~21839 MB needed + 2048 MB margin, 5120 MB free"), std::string::npos) << r.body;
  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(cat::slots[4].state.load(), 0);
}

TEST_F(CatalogTest, SecondLoadWhileDownloadingStartsNothing) {
  server.on("/m/q35-0.8b.gguf", {testsupport::send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab"),
                                 testsupport::hold(), testsupport::send("cdef")});
  auto a = call("/v1/models/load", R"({"model":"q35-0.8b"})");
  auto b = call("/admin/load", R"({"model":"q35-0.8b"})");
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, R"({"model":"q35-0.8b","status":"downloading"})");
  EXPECT_EQ(b.status, 202);
  EXPECT_EQ(b.body, a.body);
  EXPECT_EQ(cat::startDownload(*handler.engine, kRow08, dir.path(), handler.models_url),
            cat::StartResult::already_active);
  server.release();
  EXPECT_EQ(settle(kRow08), cat::State::err);  // six bytes are no model
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/m/q35-0.8b.gguf"});
  EXPECT_EQ(cat::slots[kRow08].bytes_done.load(), 6u);
  EXPECT_FALSE(exists(dir.file("q35-0.8b.gguf"))) << "a file that does not load is removed again";
  EXPECT_TRUE(errText(kRow08).starts_with("downloaded but load failed: ")) << errText(kRow08);
  EXPECT_FALSE(exists(dir.file("q35-0.8b.gguf.part")));
}

TEST_F(CatalogTest, WithoutModelsDirTheCatalogIsSkipped) {
  handler.models_dir.reset();
  auto r = call("/v1/models/load", R"({"model":"q35-2b"})");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_TRUE(server.seen().empty());
}

// One of two files present: only the other is fetched, from a base with several
// trailing slashes; the load then succeeds and the total becomes the bytes done.
TEST_F(CatalogTest, FetchesOnlyMissingFilesAndLoads) {
  writeFile(dir.file("q35-2b-mmproj.gguf"), "projector");
  server.on("/m/q35-2b.gguf", testsupport::okBody(tinyModel()));
  handler.models_url = server.base() + "/m///";
  auto r = call("/v1/models/load", R"({"model":"q35-2b"})");
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_EQ(settle(kRow2b), cat::State::idle) << errText(kRow2b);
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/m/q35-2b.gguf"});
  EXPECT_EQ(readFile(dir.file("q35-2b.gguf")), tinyModel());
  EXPECT_EQ(cat::slots[kRow2b].bytes_done.load(), tinyModel().size());
  EXPECT_EQ(cat::slots[kRow2b].bytes_total.load(), tinyModel().size());
  auto ids = real->loadedModelIds();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"q35-2b"});
  // Present now: the load route loads it like any other model.
  EXPECT_EQ(call("/v1/models/load", R"({"model":"q35-2b"})").status, 200);
  EXPECT_EQ(server.seen().size(), 1u);
}

// ---------------------------------------------------------------------------
// Fetching one file
// ---------------------------------------------------------------------------

TEST_F(CatalogTest, RedirectChains) {
  const std::string body = testsupport::patternBytes(5000);
  // /m/a.gguf -> /h1 -> ... -> /h{n} -> /final: n + 1 redirects.
  auto chain = [&](const std::string& file, int hops) {
    std::string prev = "/m/" + file;
    for (int i = 1; i <= hops; ++i) {
      std::string next = "/" + file + "/h" + std::to_string(i);
      // Absolute and relative locations alternate.
      server.on(prev, testsupport::redirect(i % 2 ? server.base() + next : next, i % 2 ? 302 : 301));
      prev = next;
    }
    server.on(prev, testsupport::okBody(body));
  };
  chain("four.gguf", 4);
  chain("five.gguf", 5);
  EXPECT_TRUE(fetch("four.gguf").has_value());
  EXPECT_EQ(readFile(dir.file("four.gguf")), body);
  auto five = fetch("five.gguf");
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error(), Err::TooManyRedirects);
  EXPECT_FALSE(exists(dir.file("five.gguf")));
  EXPECT_EQ(server.targets().back(), "/five.gguf/h4");  // the fifth redirect is not followed
}

TEST_F(CatalogTest, FailureTable) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Row {
    const char* file;
    testsupport::Script script;
    std::optional<Err> err;  // none: success with `content`
    std::string content;
  } rows[] = {
      {"missing.gguf", {}, Err::HttpStatus, ""},  // 404 (no script)
      {"noloc.gguf", {testsupport::send("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n")}, Err::HttpStatus, ""},
      {"badloc.gguf", testsupport::redirect("ftp://elsewhere/x"), Err::BadUrl, ""},
      {"crlfloc.gguf", {testsupport::send("HTTP/1.1 302 Found\r\nLocation: /a b\r\n\r\n")}, Err::BadUrl, ""},
      {"early.gguf", {testsupport::send(ok + "Content-Length: 100\r\n\r\n0123456789")}, Err::Truncated, ""},
      // Neither length nor chunking: a server that died half-way ends the body the same way.
      {"close.gguf", {testsupport::send(ok + "\r\nuntil the end")}, Err::Truncated, ""},
      {"cut-chunked.gguf", testsupport::chunkedBody({"hello", "world"}, false), Err::Truncated, ""},
      {"nonhex.gguf", {testsupport::send(ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nab\r\n0\r\n\r\n")},
       Err::Truncated, ""},
      {"letters.gguf", {testsupport::send("HTTP/1.1 2xx OK\r\n\r\n")}, Err::HttpStatus, ""},
      // Complete bodies: chunked with the zero-size chunk (its size lines arriving in
      // pieces), exactly Content-Length bytes of a server that sends more (with the head,
      // or in a later piece), and a size line over 32 bytes that loses its excess (here:
      // its last digit, so it reads as the final chunk).
      {"chunked.gguf",
       {testsupport::send(ok + "Transfer-Encoding: chunked\r\n\r\n"), testsupport::drip("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")},
       std::nullopt, "hello world"},
      {"extra.gguf", {testsupport::send(ok + "Content-Length: 5\r\n\r\nhelloEXTRA")}, std::nullopt, "hello"},
      {"extra-later.gguf",
       {testsupport::send(ok + "Content-Length: 5\r\n\r\nhel"), testsupport::pause(20), testsupport::send("loEXTRA")},
       std::nullopt, "hello"},
      {"longline.gguf",
       {testsupport::send(ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" + std::string(35, '0') +
                          "3\r\nabc\r\n0\r\n\r\n")},
       std::nullopt, "hello"},
      {"empty.gguf", testsupport::statusOnly(200), std::nullopt, ""},
  };
  for (Row& r : rows) {
    if (!r.script.empty()) server.on(std::string("/m/") + r.file, r.script);
  }
  for (const Row& r : rows) {
    auto st = fetch(r.file);
    EXPECT_FALSE(exists(dir.file(std::string(r.file) + ".part"))) << r.file;
    if (r.err) {
      ASSERT_FALSE(st.has_value()) << r.file;
      EXPECT_EQ(st.error(), *r.err) << r.file << ": " << errName(st.error());
      EXPECT_FALSE(exists(dir.file(r.file))) << r.file;
    } else {
      ASSERT_TRUE(st.has_value()) << r.file << ": " << errName(st.error());
      EXPECT_EQ(readFile(dir.file(r.file)), r.content) << r.file;
    }
  }
  handler.models_url = "ftp://nowhere/m";
  EXPECT_EQ(fetch("x.gguf").error(), Err::BadUrl);
  handler.models_url = "http://127.0.0.1:1/m";
  EXPECT_EQ(fetch("x.gguf").error(), Err::HostUnreachable);
}

// The built-in download base is on a name under "invalid", which never resolves: a
// download fails at once with words naming the setting to change, and neither it nor a
// redirect to such a name is ever looked up.
TEST_F(CatalogTest, PlaceholderNamesAreNeverLookedUp) {
  testsupport::NetSeamRig net;
  net.name("127.0.0.1", {"127.0.0.1"});
  net.route("127.0.0.1", server.port());
  handler.models_url = std::string(cat::kDefaultModelsUrl);
  ASSERT_EQ(call("/v1/models/load", R"({"model":"q35-0.8b"})").status, 202);
  ASSERT_EQ(settle(kRow08), cat::State::err);
  EXPECT_EQ(errText(kRow08),
            "no download address: models.orvandel.invalid is a placeholder that never resolves; set ORVANDEL_MODELS_URL");
  for (const char* base : {"http://Models.Example.INVALID./m", "https://invalid/m"}) {
    handler.models_url = base;
    EXPECT_EQ(fetch("x.gguf").error(), Err::HostUnreachable) << base;
  }
  EXPECT_EQ(net.resolves(), std::vector<std::string>{});

  server.on("/m/hop.gguf", testsupport::redirect("http://files.example.invalid/hop.gguf"));
  handler.models_url = server.base() + "/m";
  EXPECT_EQ(fetch("hop.gguf").error(), Err::HostUnreachable);
  EXPECT_EQ(net.resolves(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  EXPECT_FALSE(exists(dir.file("hop.gguf")));
}

// A body with neither length nor chunking that ends in a reset is not complete.
TEST_F(CatalogTest, ResetWithoutLengthIsTruncated) {
  server.on("/m/reset.gguf", {testsupport::send("HTTP/1.1 200 OK\r\n\r\nsome bytes"), testsupport::hold(),
                              testsupport::reset()});
  Status st;
  std::thread t([&] { st = fetch("reset.gguf"); });
  // The reset comes only once the first body bytes were written.
  while (cat::slots[kRow08].bytes_done.load() < 10) std::this_thread::sleep_for(1ms);
  server.release();
  t.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), Err::Truncated);
  EXPECT_FALSE(exists(dir.file("reset.gguf.part")));
  EXPECT_FALSE(exists(dir.file("reset.gguf")));
}

// A downloaded file that does not load is reported with the row's error and removed, so
// the next load request downloads it again.
TEST_F(CatalogTest, DownloadThatDoesNotLoadIsFetchedAgain) {
  server.on("/m/q35-0.8b.gguf", testsupport::okBody("not a model file"));
  EXPECT_EQ(call("/v1/models/load", R"({"model":"q35-0.8b"})").status, 202);
  ASSERT_EQ(settle(kRow08), cat::State::err);
  EXPECT_TRUE(errText(kRow08).starts_with("downloaded but load failed: ")) << errText(kRow08);
  EXPECT_FALSE(exists(dir.file("q35-0.8b.gguf")));
  auto catalog = call("/admin/catalog", "", "GET");
  EXPECT_NE(catalog.body.find(R"("state":"err","bytes_done":16,"bytes_total":650000000,"error":"downloaded but load failed: )"),
            std::string::npos) << catalog.body;

  server.on("/m/q35-0.8b.gguf", testsupport::okBody(tinyModel()));
  auto again = call("/v1/models/load", R"({"model":"q35-0.8b"})");
  EXPECT_EQ(again.status, 202) << again.body;
  ASSERT_EQ(settle(kRow08), cat::State::idle) << errText(kRow08);
  EXPECT_EQ(readFile(dir.file("q35-0.8b.gguf")), tinyModel());
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/m/q35-0.8b.gguf", "/m/q35-0.8b.gguf"}));
}

TEST_F(CatalogTest, EarlyCloseLeavesTheRowInErr) {
  server.on("/m/q35-0.8b.gguf", {testsupport::send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n"),
                                 testsupport::pattern(300000)});
  EXPECT_EQ(call("/v1/models/load", R"({"model":"q35-0.8b"})").status, 202);
  ASSERT_EQ(settle(kRow08), cat::State::err);
  EXPECT_EQ(errText(kRow08), "download of q35-0.8b.gguf failed: Truncated");
  EXPECT_FALSE(exists(dir.file("q35-0.8b.gguf.part")));
  EXPECT_FALSE(exists(dir.file("q35-0.8b.gguf")));
  EXPECT_EQ(cat::slots[kRow08].bytes_done.load(), 300000u);
  EXPECT_EQ(cat::slots[kRow08].bytes_total.load(), 650000000u);
}

// Over https the certificate is checked, a relative redirect stays on https, and a
// redirect to plain http is refused.
TEST_F(CatalogTest, HttpsStaysHttps) {
  testsupport::TmpDir cdir;
  auto certs = testsupport::makeTestCerts(cdir.file("c"));
  const char* ca[] = {certs.ca.c_str(), nullptr};
  orv_tls_test_set_ca_files(ca);
  ScriptServer secure(certs.cert, certs.key);
  const std::string body = testsupport::patternBytes(40000);
  secure.on("/m/a.gguf", testsupport::redirect("/real/a.gguf"));
  secure.on("/real/a.gguf", testsupport::okBody(body));
  secure.on("/m/down.gguf", testsupport::redirect(server.base() + "/m/down.gguf"));
  server.on("/m/down.gguf", testsupport::okBody("plain"));
  handler.models_url = secure.base() + "/m";
  EXPECT_TRUE(fetch("a.gguf").has_value());
  EXPECT_EQ(readFile(dir.file("a.gguf")), body);
  EXPECT_EQ(fetch("down.gguf").error(), Err::BadUrl);
  EXPECT_TRUE(server.seen().empty());
  orv_tls_test_set_ca_files(nullptr);
  EXPECT_EQ(fetch("a.gguf").error(), Err::HostUnreachable);  // unverifiable: no request at all
  EXPECT_EQ(secure.seen().size(), 3u);
}

TEST(CatalogDechunker, PiecesOfAnySize) {
  testsupport::TmpDir dir;
  cat::resetSlotsForTests();
  const std::string wire = "4\r\nWiki\r\n 5 \r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\n\r\nignored";
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, wire.size()}) {
    std::string path = dir.file("out" + std::to_string(step));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    cat::StreamDechunker dec;
    dec.chunked = true;
    std::size_t total = 0;
    for (std::size_t i = 0; i < wire.size() && !dec.done; i += step) {
      auto n = dec.feed(std::span<const char>(wire.data() + i, std::min(step, wire.size() - i)), fd, kRow08);
      ASSERT_TRUE(n) << step;
      total += *n;
    }
    ::close(fd);
    EXPECT_TRUE(dec.done);
    EXPECT_EQ(total, 23u);
    EXPECT_EQ(readFile(path), "Wikipedia in\r\n\r\nchunks.") << step;
  }
  EXPECT_EQ(cat::slots[kRow08].bytes_done.load(), 4 * 23u);
  EXPECT_EQ(cat::slots[kRow08].bytes_total.load(), 4 * 23u);  // raised as bytes pass it
  cat::resetSlotsForTests();
}

// ---------------------------------------------------------------------------
// The admin catalog route, and a downloaded model answering a chat
// ---------------------------------------------------------------------------

std::string rowJson(const testsupport::RecordedAnswer& r, std::string_view id) {
  std::size_t at = r.body.find("{\"id\":\"" + std::string(id) + "\"");
  if (at == std::string::npos) return {};
  std::size_t end = r.body.find("}}", at);
  return r.body.substr(at, end + 2 - at);
}

TEST_F(CatalogTest, AdminCatalogRoute) {
  handler.models_url = "https://user:s3cret@models.example:8443/gguf/?token=abc#frag";
  auto first = call("/admin/catalog", "", "GET");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string prefix = R"({"models_dir":")" + dir.path() + R"(","download_base":"https://models.example:8443/gguf/",)";
  EXPECT_TRUE(first.body.starts_with(prefix)) << first.body;
  EXPECT_EQ(first.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(first.body.find("token"), std::string::npos);
  std::pmr::monotonic_buffer_resource arena;
  auto v = j::parse(arena, first.body);
  ASSERT_TRUE(v);
  auto models = j::get(*v, "models")->items();
  ASSERT_EQ(models.size(), cat::kRows);
  for (std::size_t i = 0; i < cat::kRows; ++i) {
    auto text = j::stringify(arena, *j::get(models[i], "download"));
    EXPECT_EQ(*text, R"({"state":"idle","bytes_done":0,"bytes_total":0,"error":null})") << i;
    EXPECT_EQ(*j::getStr(models[i], "id"), cat::CATALOG[i].id);
  }
  EXPECT_EQ(rowJson(first, "q35-2b"),
            R"({"id":"q35-2b","name":"Qwen3.5 2B","description":"Small text + vision model )"
            "\u2014"
            R"( fast responses on 8 GB hosts.","files":["q35-2b.gguf","q35-2b-mmproj.gguf"],"approx_bytes":1900000000,"on_disk":false,)"
            R"("loaded":false,"resident_bytes":0,"download":{"state":"idle","bytes_done":0,"bytes_total":0,"error":null}})");

  // A half-present row, a loaded row, an err row.
  handler.models_url = server.base() + "/m";
  writeFile(dir.file("q35-4b.gguf"), "x");
  server.on("/m/q35-0.8b.gguf", testsupport::okBody(tinyModel()));
  ASSERT_EQ(call("/v1/models/load", R"({"model":"q35-0.8b"})").status, 202);
  ASSERT_EQ(settle(kRow08), cat::State::idle) << errText(kRow08);
  EXPECT_EQ(call("/v1/models/load", R"({"model":"q35-9b"})").status, 202);
  ASSERT_EQ(settle(3), cat::State::err);
  auto after = call("/admin/catalog", "", "GET");
  ASSERT_EQ(after.status, 200);
  std::string r4 = rowJson(after, "q35-4b");
  EXPECT_NE(r4.find(R"("on_disk":false,"loaded":false,"resident_bytes":0,)"), std::string::npos) << r4;
  std::string r0 = rowJson(after, "q35-0.8b");
  auto stats = real->adminStats();
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->models.size(), 1u);
  ASSERT_GT(stats->models[0].bytes, 0u);
  std::string n = std::to_string(tinyModel().size());
  EXPECT_NE(r0.find(R"("on_disk":true,"loaded":true,"resident_bytes":)" + std::to_string(stats->models[0].bytes) +
                    R"(,"download":{"state":"idle","bytes_done":)" + n + R"(,"bytes_total":)" + n + R"(,"error":null})"),
            std::string::npos)
      << r0;
  std::string r3 = rowJson(after, "q35-9b");
  EXPECT_NE(r3.find(R"("download":{"state":"err","bytes_done":0,"bytes_total":6600000000,)"
                    R"("error":"download of q35-9b.gguf failed: HttpStatus"})"),
            std::string::npos)
      << r3;

  // Without a models directory, "on_disk" follows the engine's model list.
  handler.models_dir.reset();
  auto none = call("/admin/catalog", "", "GET");
  EXPECT_TRUE(none.body.starts_with(R"({"models_dir":null,)")) << none.body;
  EXPECT_NE(rowJson(none, "q35-0.8b").find(R"("on_disk":true)"), std::string::npos);
  EXPECT_NE(rowJson(none, "q35-4b").find(R"("on_disk":true)"), std::string::npos);  // its file is listed
  EXPECT_NE(rowJson(none, "q35-9b").find(R"("on_disk":false)"), std::string::npos);

  handler.api_key = "k";
  EXPECT_EQ(call("/admin/catalog", "", "GET").status, 401);
  EXPECT_EQ(call("/admin/catalog", "", "POST").status, 405);
}

TEST_F(CatalogTest, DownloadedModelAnswersAChat) {
  server.on("/m/q35-0.8b.gguf", testsupport::chunkedBody({tinyModel().substr(0, 1000000), tinyModel().substr(1000000)}));
  ASSERT_EQ(call("/v1/models/load", R"({"model":"q35-0.8b"})").status, 202);
  ASSERT_EQ(settle(kRow08), cat::State::idle) << errText(kRow08);
  EXPECT_EQ(cat::slots[kRow08].bytes_total.load(), cat::slots[kRow08].bytes_done.load());
  auto chat = call("/v1/chat/completions",
                   R"({"model":"q35-0.8b","max_tokens":4,"messages":[{"role":"user","content":"Hello"}]})");
  ASSERT_EQ(chat.status, 200) << chat.body;
  EXPECT_NE(chat.body.find(R"("object":"chat.completion")"), std::string::npos) << chat.body;
  EXPECT_NE(chat.body.find(R"("model":"q35-0.8b")"), std::string::npos) << chat.body;
  EXPECT_NE(chat.body.find(R"("completion_tokens":)"), std::string::npos) << chat.body;
}

}  // namespace
