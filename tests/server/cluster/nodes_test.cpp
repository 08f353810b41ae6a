// Server processes on loopback ports sharing one secret: the second joins the first,
// each lists the other in its state, and the first hands a prefix snapshot its disk store
// wrote to a caller with the token, and to nobody else; a third node serving the same
// model pulls that snapshot into its own store through its health loop. Also the
// start-up lines of the built program.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "fsx.h"
#include "server/cluster.h"
#include "server/cluster/client.h"
#include "support/server_proc.h"
#include "support/tmpdir.h"

namespace cl = server::cluster;
using namespace std::chrono_literals;
using testsupport::ServerProc;

namespace {

constexpr std::string_view kSecret = "one shared secret";

std::string listeningLine(int port) {
  return "Orvandel Inference Server listening on http://127.0.0.1:" + std::to_string(port) + "\n";
}

// One cluster call as a node makes it (the secret as X-ORV-Cluster when given).
std::optional<cl::SmallResp> ask(std::pmr::memory_resource& arena, int port, std::string_view method,
                                 std::string_view path, std::string_view body = {},
                                 std::optional<std::string_view> secret = kSecret) {
  return cl::httpRequestCap(arena, "127.0.0.1", static_cast<std::uint16_t>(port), method, path, body, secret,
                            std::nullopt, 10000, std::size_t{64} << 20);
}

std::vector<std::string> peersOf(std::pmr::memory_resource& arena, int port) {
  auto r = ask(arena, port, "GET", "/cluster/state");
  if (!r || r->status != 200) return {"<no answer>"};
  auto st = cl::parseState(r->body);
  return st ? st->peers : std::vector<std::string>{"<not a state>"};
}

TEST(ClusterNodes, TwoServersJoinAndShareASnapshot) {
  testsupport::TmpDir dir;
  ASSERT_TRUE(testsupport::writeTinyModel(dir));
  ASSERT_EQ(mkdir(dir.file("a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("b").c_str(), 0700), 0);
  const int pa = testsupport::freePort(), pb = testsupport::freePort();
  const std::string a_addr = "127.0.0.1:" + std::to_string(pa), b_addr = "127.0.0.1:" + std::to_string(pb);
  auto conf = [&](int port, const std::string& advertise) {
    return std::vector<std::string>{"-Dorvandel.config.server.port=" + std::to_string(port),
                                    "-Dorvandel.config.cluster.advertise=" + advertise,
                                    "-Dorvandel.config.cluster.secret=" + std::string(kSecret)};
  };
  // A serves the tiny model with a disk prefix store; B is a stub node that knows A.
  auto a_args = conf(pa, a_addr);
  a_args.insert(a_args.end(), {"-Dorvandel.config.model=tiny", "-Dorvandel.config.models-dir=" + dir.file("models"),
                               "-Dorvandel.config.min-ram-gb=0"});
  ServerProc a(dir.file("a"), a_args, std::nullopt, false, {{"ORV_PFX_DIR", dir.file("pfx")}});
  auto b_args = conf(pb, b_addr);
  b_args.insert(b_args.end(), {"--allow-stub", "-Dorvandel.config.cluster.peers=" + a_addr});
  ServerProc b(dir.file("b"), b_args);
  // C serves the same model with a store of its own and knows A: its health loop pulls
  // what A advertises once the model is loaded here.
  ASSERT_EQ(mkdir(dir.file("c").c_str(), 0700), 0);
  const int pc = testsupport::freePort();
  const std::string c_addr = "127.0.0.1:" + std::to_string(pc);
  auto c_args = conf(pc, c_addr);
  c_args.insert(c_args.end(), {"-Dorvandel.config.model=tiny", "-Dorvandel.config.models-dir=" + dir.file("models"),
                               "-Dorvandel.config.min-ram-gb=0", "-Dorvandel.config.cluster.peers=" + a_addr});
  ServerProc c(dir.file("c"), c_args, std::nullopt, false, {{"ORV_PFX_DIR", dir.file("pfxc")}});
  ASSERT_TRUE(c.waitFor(listeningLine(pc))) << c.out << c.err;
  ASSERT_TRUE(a.waitFor(listeningLine(pa))) << a.out << a.err;
  ASSERT_TRUE(b.waitFor(listeningLine(pb))) << b.out << b.err;
  EXPECT_NE(a.out.find("\ncluster: advertise " + a_addr + ", 0 peer(s), seed=none, auth=token, prefix-routing=on\n"),
            std::string::npos)
      << a.out;
  EXPECT_NE(b.out.find("\ncluster: advertise " + b_addr + ", 1 peer(s), seed=none, auth=token, prefix-routing=on\n"),
            std::string::npos)
      << b.out;
  EXPECT_EQ(a.out.find(kSecret), std::string::npos) << "the secret is never printed";
  EXPECT_EQ(a.err.find(kSecret), std::string::npos);

  // B joins A the way a node joins its seed.
  std::pmr::monotonic_buffer_resource arena;
  auto joined = ask(arena, pa, "POST", "/cluster/join", cl::joinBody(cl::Addr{"127.0.0.1", static_cast<std::uint16_t>(pb)}));
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->status, 200) << joined->body;
  EXPECT_EQ(peersOf(arena, pa), (std::vector<std::string>{a_addr, b_addr}));
  EXPECT_EQ(peersOf(arena, pb), (std::vector<std::string>{b_addr, a_addr}));
  // Without the token neither node says anything.
  auto no_token = ask(arena, pa, "GET", "/cluster/state", {}, std::nullopt);
  ASSERT_TRUE(no_token.has_value());
  EXPECT_EQ(no_token->status, 403);
  EXPECT_EQ(no_token->body, R"({"error":{"message":"invalid cluster token","type":"forbidden"}})");

  // A chat on A leaves a snapshot of its prompt in A's disk store; A's state advertises it.
  std::string prompt = "Tell me everything about the quiet harbour town, its boats and its people. ";
  auto chat = ask(arena, pa, "POST", "/v1/chat/completions",
                  R"({"model":"tiny","max_tokens":2,"messages":[{"role":"user","content":")" + prompt + prompt + R"("}]})",
                  std::nullopt);
  ASSERT_TRUE(chat.has_value());
  ASSERT_EQ(chat->status, 200) << chat->body;
  std::optional<cl::CachePeerAd> ad;
  for (auto end = std::chrono::steady_clock::now() + 60s; !ad && std::chrono::steady_clock::now() < end;) {
    auto r = ask(arena, pa, "GET", "/cluster/state");
    ASSERT_TRUE(r && r->status == 200);
    auto st = cl::parseState(r->body);
    ASSERT_TRUE(st.has_value()) << r->body;
    EXPECT_EQ(st->loaded, std::vector<std::string>{"tiny"});
    if (!st->cache.empty()) {
      ad = st->cache[0];
    } else {
      std::this_thread::sleep_for(50ms);  // the store's writer thread has not finished yet
    }
  }
  ASSERT_TRUE(ad.has_value()) << "no snapshot advertised";
  EXPECT_EQ(ad->model, "tiny");
  EXPECT_GE(ad->n, 17u);

  // The snapshot file as A's store wrote it.
  std::string file;
  const std::vector<std::string> names = fsx::listDir(dir.file("pfx/tiny")).value_or(std::vector<std::string>{});
  for (const std::string& n : names) {
    if (n.find(ad->digest) != std::string::npos) file = dir.file("pfx/tiny/" + n);
  }
  ASSERT_FALSE(file.empty());
  auto on_disk = fsx::readWholeAlloc(file);
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(ad->bytes, on_disk->size());

  // With the token: the file byte for byte, as an octet stream.
  const std::string kv = "/cluster/kv/tiny/" + ad->digest;
  auto raw = testsupport::roundTrip(pa, "GET " + kv + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-ORV-Cluster: " +
                                            std::string(kSecret) + "\r\n\r\n");
  EXPECT_EQ(raw.first, 200);
  EXPECT_NE(raw.second.find("\r\ncontent-type: application/octet-stream\r\n"), std::string::npos) << raw.second.substr(0, 300);
  auto blob = ask(arena, pa, "GET", kv);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->status, 200);
  EXPECT_TRUE(blob->body == std::string_view(reinterpret_cast<const char*>(on_disk->data()), on_disk->size()));
  // Without it, or with another secret: refused with the fixed body.
  for (std::optional<std::string_view> token : {std::optional<std::string_view>{}, std::optional<std::string_view>{"one shared secreT"}}) {
    auto refused = ask(arena, pa, "GET", kv, {}, token);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, R"({"error":{"message":"invalid cluster token","type":"forbidden"}})");
  }
  // C loads the model; its next health cycle pulls A's snapshot into C's own store, byte
  // for byte, and C advertises it in turn.
  auto load = ask(arena, pc, "POST", "/v1/models/load", R"({"model":"tiny"})", std::nullopt);
  ASSERT_TRUE(load.has_value());
  ASSERT_EQ(load->status, 200) << load->body;
  const std::string pulled = "cluster: pulled prefix cache tiny/" + ad->digest + " (" + std::to_string(ad->n) +
                             " tokens, " + std::to_string(ad->bytes) + " bytes) from " + a_addr + "\n";
  for (auto end = std::chrono::steady_clock::now() + 60s;
       c.err.find(pulled) == std::string::npos && std::chrono::steady_clock::now() < end;) {
    c.waitFor("\x01", 100ms);
  }
  ASSERT_NE(c.err.find(pulled), std::string::npos) << c.err;
  std::string c_file;
  for (const std::string& n : fsx::listDir(dir.file("pfxc/tiny")).value_or(std::vector<std::string>{})) {
    if (n.find(ad->digest) != std::string::npos) c_file = dir.file("pfxc/tiny/" + n);
  }
  ASSERT_FALSE(c_file.empty());
  EXPECT_TRUE(fsx::readWholeAlloc(c_file) == on_disk);
  auto c_state = ask(arena, pc, "GET", "/cluster/state");
  ASSERT_TRUE(c_state.has_value());
  auto c_st = cl::parseState(c_state->body);
  ASSERT_TRUE(c_st && !c_st->cache.empty()) << c_state->body;
  EXPECT_EQ(c_st->cache[0].digest, ad->digest);
  // The prompt then runs on C, which holds its prefix on disk now.
  auto c_chat = ask(arena, pc, "POST", "/v1/chat/completions",
                    R"({"model":"tiny","max_tokens":2,"messages":[{"role":"user","content":")" + prompt + prompt + R"("}]})",
                    std::nullopt);
  ASSERT_TRUE(c_chat.has_value());
  EXPECT_EQ(c_chat->status, 200) << c_chat->body;

  // An unknown digest of the right length.
  auto unknown = ask(arena, pa, "GET", "/cluster/kv/tiny/" + std::string(32, '0'));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, R"({"error":"unknown cache digest"})");
}

TEST(ClusterNodes, StartupWithoutASecretRunsWithoutACluster) {
  testsupport::TmpDir dir;
  const int port = testsupport::freePort();
  ServerProc p(dir.path(), {"--allow-stub", "-Dorvandel.config.server.port=" + std::to_string(port),
                            "-Dorvandel.config.cluster.peers=127.0.0.1:9"});
  ASSERT_TRUE(p.waitFor(listeningLine(port))) << p.out << p.err;
  EXPECT_NE(p.err.find("cluster config invalid (MissingSecret) \u2014 clustering disabled\n"), std::string::npos) << p.err;
  EXPECT_EQ(p.out.find("cluster:"), std::string::npos);
  auto state = testsupport::get(port, "/cluster/state");
  EXPECT_EQ(state.first, 404);
  EXPECT_TRUE(state.second.ends_with(R"({"error":"clustering disabled"})")) << state.second;

  // A peers entry that does not parse: the same line with its own error name.
  const int port2 = testsupport::freePort();
  ServerProc q(dir.path(), {"--allow-stub", "-Dorvandel.config.server.port=" + std::to_string(port2),
                            "-Dorvandel.config.cluster.peers=a:70000", "-Dorvandel.config.cluster.secret=s"});
  ASSERT_TRUE(q.waitFor(listeningLine(port2))) << q.out << q.err;
  EXPECT_NE(q.err.find("cluster config invalid (BadPeer) \u2014 clustering disabled\n"), std::string::npos) << q.err;
}

}  // namespace
