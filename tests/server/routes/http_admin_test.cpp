// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory_resource>
#include <optional>
#include <string>
#include <thread>

#include "api/jsonutil.h"
#include "backend/mod.h"
#include "env.h"
#include "par.h"
#include "runtime/runtime.h"
#include "server/cluster.h"
#include "server/http.h"
#include "support/addons.h"
#include "support/http_client.h"
#include "support/recording_responder.h"
#include "support/script_server.h"
#include "support/tmpdir.h"

namespace http = server::http;
namespace j = api::jsonutil;
using testsupport::RecordedAnswer;

namespace {

// The pieces are joined without JSON escaping, so a message holding a quote or a backslash would
// not give the text a server sends. The tests compare whole bodies, so the order of the members
// matters as much as their values.
std::string errorBody(std::string_view message, std::string_view type, std::string_view code) {
  return R"({"error":{"message":")" + std::string(message) + R"(","type":")" + std::string(type) +
         R"(","param":null,"code":")" + std::string(code) + R"("}})";
}

// The answer expected when a protected route is asked without a usable key. StatusStandalone
// compares the body byte for byte, so rewording the server's message breaks that test.
const std::string kPrecheck401 = errorBody("Invalid or missing API key. Provide a valid Authorization: Bearer key.",
                                           "authentication_error", "unauthorized");

// Keeps the names in document order, so comparing the result with a list checks the order as well
// as the set. A member added to the answer makes such a comparison fail.
std::vector<std::string> keysOf(const j::Value& v) {
  std::vector<std::string> keys;
  for (const j::Member& m : v.members()) keys.emplace_back(m.key);
  return keys;
}

// Turns a subtree back into text, so a nested value can be compared in one line. When stringify
// fails the result is "<oom>", which equals no JSON text and makes the comparison fail with a
// readable message.
std::string text(std::pmr::memory_resource& arena, const j::Value& v) {
  auto s = j::stringify(arena, v);
  return s ? std::string(*s) : std::string("<oom>");
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t deadPort() {
  // The port number is read before s is destroyed at the return. The listener then goes away,
  // which leaves a number that was valid a moment ago and refuses connections.
  testsupport::ScriptServer s;
  return s.port();
}

// Drives the handler directly through a recording responder, without a socket. stub_ owns the
// engine and is declared before handler, which gets only a raw pointer to it, so the engine is
// destroyed after the handler.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> ids = {"m-one", "m-two"};
    auto stub = runtime::StubEngine::init(ids);
    ASSERT_TRUE(stub.has_value());
    stub_ = std::move(*stub);
    runtime::ErrMsg e;
    // Loading just one of the two models makes the configured list and the loaded list differ, so
    // an answer that mixed them up would fail.
    ASSERT_TRUE(stub_->loadModel("m-two", e).has_value());
    handler.engine.emplace(stub_.get());
    handler.api_key = "k";
    // Pretends the server started 42 seconds ago, so the uptime can be checked without sleeping.
    // The check is a lower bound, because the clock may tick during the test.
    handler.started_epoch_s = http::epochSecs() - 42;
  }

  // By default the request carries the right key. An auth of nullopt means no Authorization
  // header, which is a different case from a wrong key.
  RecordedAnswer call(std::string_view target, std::optional<std::string_view> auth = "Bearer k",
                      std::string_view method = "GET") {
    http::Request req;
    req.method = method;
    req.target = target;
    req.authorization = auth;
    req.cluster_token = token;
    RecordedAnswer rec;
    // Refusals such as 401, 404 and 405 are answers too: handleInner must still return a value and
    // must have called the responder exactly once.
    EXPECT_TRUE(handler.handleInner(arena, req, rec.responder()).has_value());
    EXPECT_EQ(rec.calls, 1) << target;
    return rec;
  }

  // A body that does not parse marks the test as failed and yields a default value. The parsed
  // tree takes its memory from the fixture's arena, which frees nothing before the fixture goes.
  j::Value parsed(const RecordedAnswer& r) {
    auto v = j::parse(arena, r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : j::Value();
  }

  std::pmr::monotonic_buffer_resource arena;
  std::unique_ptr<runtime::StubEngine> stub_;
  http::Handler handler;
  // Goes out with each call() for as long as it is set, so a test that sets it must reset it
  // before checking requests without it.
  std::optional<std::string_view> token;
};

// ---------------------------------------------------------------------------
// /health
// ---------------------------------------------------------------------------

TEST_F(AdminTest, HealthAnswersAndBackendFields) {
  // The closing brace is left off on purpose: each case appends its own backend fields and the
  // brace, and the answer without a selection appends the brace alone.
  const std::string stub_body = R"({"available":false,"stub":true,"backend":"cpu","models":["m-one","m-two"],"loaded":["m-two"])";
  // No key needed, even with one configured; only GET.
  RecordedAnswer plain = call("/health", std::nullopt);
  // The stub counts as not available, hence 503, but the body is still the full report.
  EXPECT_EQ(plain.status, 503);
  EXPECT_EQ(plain.body, stub_body + "}");
  EXPECT_EQ(call("/health", std::nullopt, "POST").status, 405);

  // The start-up selection, from a stand-in add-on's device and from a CPU fallback.
  backend::mod::GpuConfig gpu;
  gpu.adapter_path = testsupport::fakeAddon("gpu_abi1");
  // An empty directory stands for both search places, so an adapter installed on the test machine
  // does not turn the fallback case into an accelerated one.
  testsupport::TmpDir none;
  backend::mod::SearchDirs nowhere{none.path(), none.path()};
  auto accelerated = backend::mod::select(backend::mod::Requested::auto_, gpu, nowhere);
  ASSERT_TRUE(accelerated.has_value()) << accelerated.error();
  auto fallback = backend::mod::select(backend::mod::Requested::auto_, backend::mod::GpuConfig{}, nowhere);
  ASSERT_TRUE(fallback.has_value());
  // tail is everything that must follow stub_body, including the final brace. The default
  // Selection differs from the automatic fallback: it reports "cpu" as requested and gives no
  // fallback reason.
  struct Case {
    backend::mod::Selection sel;
    std::string tail;
  } cases[] = {
      {*accelerated,
       R"(,"backend_requested":"auto","accelerated":true,"fallback":null,"device":{"vendor":"FakeVendor",)"
       R"("name":"Fake GPU 9000","uuid":"GPU-0000-fake","memory_total_mb":24576,"memory_free_mb":20000}})"},
      {*fallback,
       R"x(,"backend_requested":"auto","accelerated":false,"fallback":"no GPU adapter library found (CPU-only install)",)x"
       R"("device":null})"},
      {backend::mod::Selection{}, R"(,"backend_requested":"cpu","accelerated":false,"fallback":null,"device":null})"},
  };
  // Each round replaces the handler's selection. The last one, cases[2], stays in place, and the
  // check with the real engine below relies on it.
  for (const Case& c : cases) {
    handler.backend = c.sel;
    RecordedAnswer r = call("/health", std::nullopt);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, stub_body + c.tail);
  }

  // The real engine is up: 200, with the same backend fields after its own.
  runtime::RealEngineConfig cfg;
  // With no model directory the engine still starts and lists nothing, so being available does not
  // depend on having models.
  cfg.models_dir = "/nonexistent-models-dir";
  auto real = runtime::RealEngine::init(cfg);
  ASSERT_TRUE(real.has_value());
  handler.engine.emplace(real->get());
  RecordedAnswer up = call("/health", std::nullopt);
  EXPECT_EQ(up.status, 200);
  // The prefix also shows that the real engine's answer has no "stub" member, which the stub's
  // answer carries right after "available".
  EXPECT_TRUE(up.body.starts_with(R"({"available":true,"backend":"cpu",)")) << up.body;
  EXPECT_TRUE(up.body.ends_with(R"("loaded":[])" + cases[2].tail)) << up.body;
}

// ---------------------------------------------------------------------------
// /admin/status, standalone
// ---------------------------------------------------------------------------

TEST_F(AdminTest, StatusStandalone) {
  EXPECT_EQ(call("/admin/status", std::nullopt).body, kPrecheck401);
  EXPECT_EQ(call("/admin/status", "Bearer nope").status, 401);
  EXPECT_EQ(call("/admin/status", "Bearer k", "POST").status, 405);
  token = "s3cret";  // a cluster token means nothing without a cluster
  EXPECT_EQ(call("/admin/status", std::nullopt).status, 401);
  token.reset();

  // Without a cluster there is no peer to leave out, so the shallow form must give the same shape
  // as the full one.
  for (std::string_view target : {"/admin/status", "/admin/status?shallow=1"}) {
    RecordedAnswer r = call(target);
    ASSERT_EQ(r.status, 200) << r.body;
    j::Value v = parsed(r);
    EXPECT_EQ(keysOf(v), (std::vector<std::string>{"memory", "cpu", "mode", "cluster", "models", "nodes", "server"}));
    j::Value mem = *j::get(v, "memory");
    EXPECT_EQ(keysOf(mem), (std::vector<std::string>{"total_mb", "available_mb", "reclaimable_bytes", "min_free_mb"}));
    EXPECT_EQ(j::asI64(*j::get(mem, "total_mb")), static_cast<std::int64_t>(*runtime::totalMemMb()));
    j::Value cpu = *j::get(v, "cpu");
    EXPECT_EQ(keysOf(cpu),
              (std::vector<std::string>{"logical_cores", "load_avg", "pool_threads", "spin_workers", "shared_workers"}));
    // The expected numbers follow from the pool size of the machine running the test. With 8
    // threads they are 8, 7 and 8.
    const std::int64_t n = static_cast<std::int64_t>(par::num_threads());
    EXPECT_EQ(j::asI64(*j::get(cpu, "pool_threads")), n);
    EXPECT_EQ(j::asI64(*j::get(cpu, "spin_workers")), n - 1);
    EXPECT_EQ(j::asI64(*j::get(cpu, "shared_workers")), n);
    EXPECT_EQ(j::getStr(v, "mode"), "standalone");
    EXPECT_TRUE(j::get(v, "cluster")->isNull());
    // m-one is configured but not loaded, so it must not appear. The stub reports zero for both
    // the size and the load time.
    EXPECT_EQ(text(arena, *j::get(v, "models")), R"([{"id":"m-two","resident_bytes":0,"loaded_since_s":0}])");

    // Even a standalone server lists itself as one node. Its model entries use "bytes", where the
    // top-level list uses "resident_bytes".
    auto nodes = j::get(v, "nodes")->items();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(keysOf(nodes[0]), (std::vector<std::string>{"address", "reachable", "mem_available_mb", "mem_total_mb",
                                                           "cpu_load", "cpu_cores", "models"}));
    EXPECT_EQ(j::getStr(nodes[0], "address"), "self");
    EXPECT_EQ(j::asBool(*j::get(nodes[0], "reachable")), true);
    EXPECT_EQ(j::asI64(*j::get(nodes[0], "cpu_cores")), j::asI64(*j::get(cpu, "logical_cores")));
    EXPECT_EQ(text(arena, *j::get(nodes[0], "models")), R"([{"id":"m-two","bytes":0}])");

    j::Value server = *j::get(v, "server");
    EXPECT_EQ(keysOf(server), (std::vector<std::string>{"name", "version", "uptime_s", "backend"}));
    EXPECT_EQ(j::getStr(server, "name"), "Orvandel Inference Server");
    // The version is compared as a literal, so a version bump has to change this line too.
    EXPECT_EQ(j::getStr(server, "version"), "1.4.0");
    EXPECT_EQ(j::getStr(server, "backend"), "cpu");
    EXPECT_GE(*j::asI64(*j::get(server, "uptime_s")), 42);
  }

  // The selected backend names the server's backend.
  handler.backend = backend::mod::Selection{};
  // The kind is set by hand, so no such device is needed. The closing brace in the searched text
  // ties the match to the last member of "server".
  handler.backend->selected = backend::mod::BackendKind::rocm;
  EXPECT_NE(call("/admin/status").body.find(R"("backend":"rocm"})"), std::string::npos);
}

TEST_F(AdminTest, StatusSwitchedOffIsAnUnknownPath) {
  handler.admin_status = false;
  const std::string body = errorBody("Unknown path: /admin/status", "invalid_request_error", "not_found");
  // PUT would otherwise give 405 and a missing key 401, so a 404 for both auth values shows that
  // the switch is looked at before either check. The message names the path without its query.
  for (std::string_view target : {"/admin/status", "/admin/status?x=1", "/admin/status?shallow=1"}) {
    for (auto auth : {std::optional<std::string_view>("Bearer k"), std::optional<std::string_view>()}) {
      RecordedAnswer r = call(target, auth, "PUT");
      EXPECT_EQ(r.status, 404) << target;
      EXPECT_EQ(r.body, body) << target;
    }
  }
}

// One pool thread leaves no spinning worker. The count is settled once per process, so
// it is computed afresh here from ORV_THREADS (no pool has started in this program).
TEST_F(AdminTest, OnePoolThreadHasNoSpinWorkers) {
  ::setenv("ORV_THREADS", "1", 1);
  // The environment and the thread count are both remembered, so both must be dropped for the new
  // value to show in the answer. The same two resets follow the unsetenv, so that later tests see
  // the normal count.
  env::resetForTests();
  par::testing::resetThreadCount();
  RecordedAnswer r = call("/admin/status");
  ::unsetenv("ORV_THREADS");
  env::resetForTests();
  par::testing::resetThreadCount();
  EXPECT_NE(r.body.find(R"("pool_threads":1,"spin_workers":0,"shared_workers":1})"), std::string::npos) << r.body;
}

// ---------------------------------------------------------------------------
// /admin/status in cluster mode: the peers asked in turn, the answers cached for 5 s
// ---------------------------------------------------------------------------

std::atomic<std::uint64_t> g_now{1000000000};
// The test moves time by adding nanoseconds to g_now. The start value, 1000000000, is one second.
std::uint64_t fakeNow() { return g_now.load(); }

TEST_F(AdminTest, PeerFanOutCacheAndShallow) {
  const std::string probe = "/admin/status?shallow=1";
  testsupport::ScriptServer full, sparse, failing;
  // Of the three models one is complete, one has no id and one is not an object. The last two are
  // not dropped: they come out with an empty id and 0 bytes.
  full.on(probe, testsupport::okBody(
                     R"({"memory":{"total_mb":32000,"available_mb":12000},"cpu":{"logical_cores":16,"load_avg":0.5},)"
                     R"("models":[{"id":"a","resident_bytes":123},{"x":1},7]})"));
  // A 200 answer whose members have the wrong kinds still makes the peer reachable. Its numbers
  // become null and its model list empty.
  sparse.on(probe, testsupport::okBody(R"({"memory":[1],"models":{"id":"x"}})"));
  // The body is valid JSON, so it is the 500 status that makes this peer unreachable.
  failing.on(probe, {testsupport::send("HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\n{}")});
  const std::uint16_t dead = deadPort();

  server::cluster::Cluster c;
  c.secret = "s3cret";
  c.advertise = {"10.9.8.7", 8081};
  // The order of addPeer is the order of the nodes in the answer, and expected_peers depends on
  // it.
  for (std::uint16_t p : {full.port(), dead, sparse.port(), failing.port()}) c.addPeer("127.0.0.1", p);
  handler.cluster = &c;
  handler.mono_ns = fakeNow;
  g_now = 1000000000;

  auto addr = [](std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); };
  const std::string expected_peers =
      R"([{"address":")" + addr(full.port()) +
      R"(","reachable":true,"mem_available_mb":12000,"mem_total_mb":32000,"cpu_load":0.5,"cpu_cores":16,)"
      R"("models":[{"id":"a","bytes":123},{"id":"","bytes":0},{"id":"","bytes":0}]},)"
      R"({"address":")" + addr(dead) +
      R"(","reachable":false,"mem_available_mb":null,"mem_total_mb":null,"cpu_load":null,"cpu_cores":null,"models":[]},)"
      R"({"address":")" + addr(sparse.port()) +
      R"(","reachable":true,"mem_available_mb":null,"mem_total_mb":null,"cpu_load":null,"cpu_cores":null,"models":[]},)"
      R"({"address":")" + addr(failing.port()) +
      R"(","reachable":false,"mem_available_mb":null,"mem_total_mb":null,"cpu_load":null,"cpu_cores":null,"models":[]}])";

  // Node 0 is the answering server itself. Its memory and load change from run to run, so just its
  // address is checked, and the peers after it are rebuilt into an array and compared as text.
  auto peersOf = [&](const RecordedAnswer& r) {
    j::Value v = parsed(r);
    auto nodes = j::get(v, "nodes")->items();
    j::Value rest = j::arr(arena);
    for (std::size_t i = 1; i < nodes.size(); ++i) (void)j::append(rest, nodes[i]);
    EXPECT_EQ(j::getStr(nodes[0], "address"), "10.9.8.7:8081");
    return text(arena, rest);
  };

  RecordedAnswer first = call("/admin/status");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(peersOf(first), expected_peers);
  j::Value v = parsed(first);
  EXPECT_EQ(j::getStr(v, "mode"), "cluster");
  // "peers" counts the four others, while "nodes" has five entries because it begins with the
  // server's own address.
  EXPECT_EQ(text(arena, *j::get(v, "cluster")),
            R"({"advertise":"10.9.8.7:8081","peers":4,"nodes":["10.9.8.7:8081",")" + addr(full.port()) + R"(",")" +
                addr(dead) + R"(",")" + addr(sparse.port()) + R"(",")" + addr(failing.port()) +
                R"("],"active_inference":0})");

  // Each live peer was asked once, with the cluster secret and without the client's key.
  for (auto* s : {&full, &sparse, &failing}) {
    auto seen = s->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // Peers are asked with shallow=1, which keeps a peer from asking its own peers in turn.
    EXPECT_EQ(seen[0].target, probe);
    EXPECT_NE(seen[0].head.find("\r\nX-ORV-Cluster: s3cret\r\n"), std::string::npos) << seen[0].head;
    EXPECT_EQ(seen[0].head.find("Authorization"), std::string::npos) << seen[0].head;
  }

  // Within 5 s of the gathering: the cached text, no peer asked; shallow asks nobody.
  g_now += 4999999999;
  // The clock now reads 5999999999, which is 4999999999 ns after the gathering and one nanosecond
  // short of 5 s.
  EXPECT_EQ(peersOf(call("/admin/status")), expected_peers);
  // The flag is found even when it is not the first parameter. The answer holds the server's own
  // node alone, yet the cluster block still counts four peers.
  RecordedAnswer shallow = call("/admin/status?x=2&shallow=1");
  EXPECT_EQ(j::get(parsed(shallow), "nodes")->items().size(), 1u);
  EXPECT_NE(shallow.body.find(R"("cluster":{"advertise":"10.9.8.7:8081","peers":4,)"), std::string::npos);
  EXPECT_EQ(full.seen().size(), 1u);
  EXPECT_EQ(sparse.seen().size(), 1u);

  // 5 s after the gathering began: asked again.
  g_now += 1;
  // At 6000000000 the age is exactly 5 s, and an answer of that age is no longer used.
  EXPECT_EQ(peersOf(call("/admin/status")), expected_peers);
  EXPECT_EQ(full.seen().size(), 2u);
  // A peer that failed before is asked again like the others.
  EXPECT_EQ(failing.seen().size(), 2u);
}

// ---------------------------------------------------------------------------
// Two real servers: the probe passes the peer's key checks with the cluster secret alone
// ---------------------------------------------------------------------------

class Node {
 public:
  Node(runtime::StubEngine* engine, std::string_view secret) {
    handler.engine.emplace(engine);
    handler.api_key = "k";
    cluster.secret = std::string(secret);
    handler.cluster = &cluster;
    // Port 0 lets the system choose a free port. The advertised address can therefore be filled in
    // only after init, and it is set before the thread starts to serve.
    auto s = http::Server::init(handler, "127.0.0.1", 0);
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
    cluster.advertise = {"127.0.0.1", server->port()};
    // The thread keeps a pointer to this Node. The class can be neither copied nor moved, because
    // of its unique_ptr and its declared destructor, so the pointer stays good until the join.
    runner = std::thread([this] { server->run(); });
  }
  ~Node() {
    // stop() has to come first, because join waits for run() to return. A std::thread destroyed
    // while still joinable would end the program.
    server->stop();
    runner.join();
  }
  std::uint16_t port() const { return server->port(); }

  http::Handler handler;
  server::cluster::Cluster cluster;
  std::unique_ptr<http::Server> server;
  std::thread runner;
};

// extra is spliced in between two header lines, so it must be empty or consist of whole lines that
// each end in CRLF.
support::Response get(std::uint16_t port, std::string_view target, std::string_view extra) {
  support::Client c(port);
  EXPECT_TRUE(c.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) +
                     "Content-Length: 0\r\n\r\n"));
  auto r = c.read();
  EXPECT_TRUE(r.has_value());
  return r.value_or(support::Response{});
}

TEST_F(AdminTest, PeerProbeOverTheWire) {
  // All three servers share the client key "k" and the same engine. The cluster secret is the one
  // difference between b and other, so it alone explains why other is refused.
  Node a(stub_.get(), "s3cret"), b(stub_.get(), "s3cret"), other(stub_.get(), "different");
  a.cluster.addPeer("127.0.0.1", b.port());
  a.cluster.addPeer("127.0.0.1", other.port());
  auto r = get(a.port(), "/admin/status", "Authorization: Bearer k\r\n");
  ASSERT_EQ(r.status, 200) << r.body;
  std::pmr::monotonic_buffer_resource ar;
  auto v = j::parse(ar, r.body);
  ASSERT_TRUE(v.has_value());
  auto nodes = j::get(*v, "nodes")->items();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(j::getStr(nodes[1], "address"), "127.0.0.1:" + std::to_string(b.port()));
  EXPECT_EQ(j::asBool(*j::get(nodes[1], "reachable")), true);  // b knows the secret
  EXPECT_EQ(text(ar, *j::get(nodes[1], "models")), R"([{"id":"m-two","bytes":0}])");
  EXPECT_EQ(j::asBool(*j::get(nodes[2], "reachable")), false);  // another secret: refused

  // The secret opens the status route only, and a wrong one opens nothing.
  EXPECT_EQ(get(b.port(), "/admin/status?shallow=1", "X-ORV-Cluster: s3cret\r\n").status, 200);
  EXPECT_EQ(get(b.port(), "/admin/status", "X-ORV-Cluster: nope\r\n").status, 401);
  EXPECT_EQ(get(b.port(), "/v1/models", "X-ORV-Cluster: s3cret\r\n").status, 401);
}

}  // namespace
