// Three server processes on loopback ports with one secret and one API key: C joins
// through A and learns B from A's answer; once A's health loop has found both peers
// alive, a streamed chat pinned to B by its user is forwarded there and relayed, served by
// B as a routed request and never forwarded again; /admin/status on A lists all three.
#include <gtest/gtest.h>

#include <chrono>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "server/cluster.h"
#include "server/cluster/client.h"
#include "support/server_proc.h"
#include "support/tmpdir.h"

namespace cl = server::cluster;
using namespace std::chrono_literals;
using testsupport::ServerProc;

namespace {

constexpr std::string_view kSecret = "three node secret";

std::string addrOf(int port) { return "127.0.0.1:" + std::to_string(port); }

std::optional<cl::SmallResp> ask(std::pmr::memory_resource& arena, int port, std::string_view method,
                                 std::string_view path, std::string_view body,
                                 std::optional<std::string_view> secret, std::optional<std::string_view> auth) {
  return cl::httpRequestCap(arena, "127.0.0.1", static_cast<std::uint16_t>(port), method, path, body, secret, auth,
                            10000, std::size_t{1} << 20);
}

TEST(ClusterThreeNodes, ForwardedStreamAndStatus) {
  testsupport::TmpDir dir;
  const int pa = testsupport::freePort(), pb = testsupport::freePort(), pc = testsupport::freePort();
  auto args = [&](int port, std::vector<std::string> more) {
    std::vector<std::string> a = {"--allow-stub",
                                  "-Dorvandel.config.server.port=" + std::to_string(port),
                                  "-Dorvandel.config.server.api-key=k",
                                  "-Dorvandel.config.model=m-x",
                                  "-Dorvandel.config.models-dir=" + dir.path(),
                                  "-Dorvandel.config.sessions-dir=",
                                  "-Dorvandel.config.cluster.advertise=" + addrOf(port),
                                  "-Dorvandel.config.cluster.secret=" + std::string(kSecret)};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::vector<std::pair<std::string, std::string>> env = {{"ORV_ROUTE_LOG", "1"}};
  ServerProc b(dir.path(), args(pb, {"-Dorvandel.config.cluster.peers=" + addrOf(pa)}), std::nullopt, false, env);
  ServerProc a(dir.path(), args(pa, {"-Dorvandel.config.cluster.peers=" + addrOf(pb)}), std::nullopt, false, env);
  ServerProc c(dir.path(), args(pc, {"-Dorvandel.config.cluster.seed=" + addrOf(pa)}), std::nullopt, false, env);
  for (ServerProc* p : {&a, &b, &c}) ASSERT_TRUE(p->waitFor("listening on")) << p->out << p->err;

  std::pmr::monotonic_buffer_resource arena;
  auto peersOf = [&](int port) {
    auto r = ask(arena, port, "GET", "/cluster/state", "", kSecret, std::nullopt);
    auto st = r && r->status == 200 ? cl::parseState(r->body) : std::nullopt;
    return st ? st->peers : std::vector<std::string>{};
  };
  // C joins A and learns B from A's answer; A learns C from the join.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((peersOf(pc).size() < 3 || peersOf(pa).size() < 3) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(peersOf(pa), (std::vector<std::string>{addrOf(pa), addrOf(pb), addrOf(pc)}));
  EXPECT_EQ(peersOf(pc), (std::vector<std::string>{addrOf(pc), addrOf(pa), addrOf(pb)}));

  // Users pinned among A and its alive peers [B, C]: "alice" goes to C only while both
  // are alive (hash mod 3 = 2; mod 2 = 0 keeps it here), "carol" to B (mod 3 = 1).
  const std::string proxied_c = "-> PROXY " + addrOf(pc) + "\n";
  while (a.err.find(proxied_c) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto r = ask(arena, pa, "POST", "/v1/embeddings", R"({"model":"m-x","input":"ping","user":"alice"})",
                 std::nullopt, "Bearer k");
    ASSERT_TRUE(r.has_value());
    a.waitFor("\x01", 100ms);  // collects A's output meanwhile
  }
  ASSERT_NE(a.err.find(proxied_c), std::string::npos) << a.err;

  const std::string chat = R"({"model":"m-x","stream":true,"user":"carol","messages":[{"role":"user","content":"hi"}]})";
  auto via_a = ask(arena, pa, "POST", "/v1/chat/completions", chat, std::nullopt, "Bearer k");
  ASSERT_TRUE(via_a.has_value());
  EXPECT_EQ(via_a->status, 200) << via_a->body;
  // B's stub answer in pieces, the stream ended by B's own marker.
  const std::string events(via_a->body);
  EXPECT_NE(events.find(R"("delta":{"content":"This "})"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("delta":{"content":"m-x."})"), std::string::npos) << events;
  EXPECT_TRUE(events.ends_with("data: [DONE]\n\n")) << events;
  a.waitFor("\x01", 300ms);
  b.waitFor("\x01", 300ms);
  EXPECT_NE(a.err.find("cluster route: /v1/chat/completions model=m-x -> PROXY " + addrOf(pb) + "\n"),
            std::string::npos)
      << a.err;
  EXPECT_NE(b.err.find("cluster route: /v1/chat/completions model=m-x -> SERVED HERE (from peer)\n"),
            std::string::npos)
      << b.err;
  EXPECT_EQ(b.err.find("-> PROXY"), std::string::npos) << "a routed request is never forwarded again";

  // /admin/status on A: every node, reachable, its own entry first.
  auto status = ask(arena, pa, "GET", "/admin/status", "", std::nullopt, "Bearer k");
  ASSERT_TRUE(status && status->status == 200);
  std::string s(status->body);
  for (int port : {pa, pb, pc}) {
    EXPECT_NE(s.find(R"({"address":")" + addrOf(port) + R"(","reachable":true)"), std::string::npos) << s;
  }
  EXPECT_LT(s.find(R"({"address":")" + addrOf(pa)), s.find(R"({"address":")" + addrOf(pb)));
}

}  // namespace
