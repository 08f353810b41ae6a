// ctest-labels: asan;tsan
// The health loop, one cycle at a time: joins through the seed, probes with their alive
// flags, loads and models, peers learned through peers and forgotten when they never
// answer, the snapshot pull (largest first, one per cycle, with its log line) and the
// document pulls (newest first, four per cycle, bounded in requests, checked by the
// stores). Peers are real servers on loopback or scripted ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "fsx.h"
#include "main.h"
#include "runtime/runtime.h"
#include "server/cluster.h"
#include "server/cluster/client.h"
#include "server/http.h"
#include "server/memories.h"
#include "server/sessions/sessions.h"
#include "support/script_server.h"
#include "support/tmpdir.h"

namespace cl = server::cluster;
namespace http = server::http;
using cl::Cluster;
using testsupport::ScriptServer;

namespace {

constexpr std::string_view kSecret = "health-secret";

std::string addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A server on 127.0.0.1 with a stub engine and a cluster node knowing `peers`; its health
// thread is not started: the test runs cycles itself.
class Node {
 public:
  explicit Node(runtime::StubEngine* engine, std::string peers = "", std::optional<std::string> seed = std::nullopt) {
    handler.engine.emplace(engine);
    auto s = http::Server::init(handler, "127.0.0.1", 0);
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
    cluster = Cluster::init(peers, seed, addr(server->port()), kSecret, true).value();
    handler.cluster = cluster.get();
    runner = std::thread([this] { server->run(); });
  }
  ~Node() { stop(); }
  void stop() {
    if (!runner.joinable()) return;
    server->stop();
    runner.join();
  }
  std::uint16_t port() const { return server->port(); }

  const cl::Peer& peer(std::uint16_t port) const {
    for (const cl::Peer& p : cluster->peers) {
      if (p.port == port) return p;
    }
    static const cl::Peer none{"<none>", {}, 0, 0, false};
    return none;
  }
  std::vector<std::string> peerList() const {
    std::vector<std::string> out;
    for (const cl::Addr& a : cluster->peerAddrs()) out.push_back(a.host + ":" + std::to_string(a.port));
    return out;
  }

  http::Handler handler;
  std::unique_ptr<Cluster> cluster;
  std::unique_ptr<http::Server> server;
  std::thread runner;
};

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> ids = {"m-one", "m-two"};
    stub = std::move(runtime::StubEngine::init(ids).value());
    runtime::ErrMsg e;
    ASSERT_TRUE(stub->loadModel("m-two", e).has_value());
  }
  std::unique_ptr<runtime::StubEngine> stub;
};

std::size_t count(const ScriptServer& s, std::string_view target) {
  std::size_t n = 0;
  for (const std::string& t : s.targets()) n += t == target ? 1 : 0;
  return n;
}

std::string stateDoc(const cl::Cluster::State& st) { return cl::writeState(st); }

TEST_F(HealthTest, JoinRetriesUntilTheSeedAnswersThenNeverAgain) {
  for (bool parses : {false, true}) {
    ScriptServer seed;
    seed.on("/cluster/join", testsupport::statusOnly(503));
    Node a(stub.get(), "", addr(seed.port()));
    a.cluster->healthCycle();
    EXPECT_FALSE(a.cluster->joined.load());
    EXPECT_TRUE(a.peerList().empty());

    cl::Cluster::State st;
    // The seed's list: itself, this node (ignored), a learnable peer and entries that
    // break the join rules (skipped).
    st.peers = {addr(seed.port()), addr(a.port()), "127.0.0.2:1", "bad host:1", "10.1.2.4:0", "x\"y:2"};
    seed.on("/cluster/join", testsupport::okBody(parses ? stateDoc(st) : std::string("not a state")));
    a.cluster->healthCycle();
    EXPECT_TRUE(a.cluster->joined.load()) << "joined even when the answer does not parse";
    std::vector<std::string> want = {addr(seed.port())};
    if (parses) want.push_back("127.0.0.2:1");
    EXPECT_EQ(a.peerList(), want);

    a.cluster->healthCycle();
    EXPECT_EQ(count(seed, "/cluster/join"), 2u) << "never joined again";
    // The join carried this node's address and the secret.
    auto seen = seed.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].body, R"({"host":"127.0.0.1","port":)" + std::to_string(a.port()) + "}");
    EXPECT_NE(seen[0].head.find("X-ORV-Cluster: health-secret\r\n"), std::string::npos);
  }
}

TEST_F(HealthTest, ProbesGossipAndDeadPeers) {
  Node z(stub.get());
  Node b(stub.get(), addr(z.port()));
  Node a(stub.get(), addr(b.port()));
  b.cluster->active = 3;
  z.cluster->active = 2;

  // The first cycle probes B only and learns Z from B's list.
  a.cluster->healthCycle();
  EXPECT_EQ(a.peerList(), (std::vector<std::string>{addr(b.port()), addr(z.port())}));
  EXPECT_TRUE(a.peer(b.port()).alive);
  EXPECT_EQ(a.peer(b.port()).load, 3u);
  EXPECT_EQ(a.peer(b.port()).models, std::vector<std::string>{"m-two"});
  EXPECT_FALSE(a.peer(z.port()).alive) << "not routable before its own probe";
  auto r = a.cluster->route(std::nullopt, std::nullopt, "", false);  // plain round robin over here and B
  a.cluster->routeDone(r.charged);

  // The next cycle probes Z as well.
  a.cluster->healthCycle();
  EXPECT_TRUE(a.peer(z.port()).alive);
  EXPECT_EQ(a.peer(z.port()).load, 2u);

  // Z goes away: not alive, load 0, its models kept; it stays listed and comes back alive.
  z.stop();
  a.cluster->healthCycle();
  EXPECT_FALSE(a.peer(z.port()).alive);
  EXPECT_EQ(a.peer(z.port()).load, 0u);
  EXPECT_EQ(a.peer(z.port()).models, std::vector<std::string>{"m-two"});
  EXPECT_EQ(a.cluster->peerCount(), 2u);
  EXPECT_TRUE(a.peer(b.port()).alive);
}

// A scripted peer whose state advertises snapshots or documents.
void advertise(ScriptServer& peer, const cl::Cluster::State& st) {
  peer.on("/cluster/state", testsupport::okBody(stateDoc(st)));
}

TEST_F(HealthTest, LargestWantedSnapshotFirstOnePerCycle) {
  const std::string d500(32, '5'), d800(32, '8'), d900(32, '9');
  ScriptServer p1, p2;
  cl::Cluster::State s1, s2;
  s1.cache = {{"m", d500, 500, 11, "c"}, {"m", d900, 900, 12, "c"}};  // 900 is not wanted
  s2.cache = {{"m", d800, 800, 13, "c"}};
  advertise(p1, s1);
  advertise(p2, s2);
  p1.on("/cluster/kv/m/" + d500, testsupport::okBody("blob-500"));
  p2.on("/cluster/kv/m/" + d800, testsupport::statusOnly(404));

  Node a(stub.get(), addr(p1.port()) + "," + addr(p2.port()));
  struct Seen {
    std::vector<std::string> accepted;
    std::vector<std::string> have;
  } seen;
  a.cluster->cache_hook = cl::CacheHook{
      &seen,
      [](void* ctx, const cl::CachePeerAd& ad) {
        auto* s = static_cast<Seen*>(ctx);
        return ad.n != 900 && std::find(s->have.begin(), s->have.end(), ad.digest) == s->have.end();
      },
      [](void* ctx, std::string_view model, std::span<const std::uint8_t> bytes) {
        auto* s = static_cast<Seen*>(ctx);
        s->accepted.push_back(std::string(model) + "=" + std::string(bytes.begin(), bytes.end()));
        return true;
      }};
  std::vector<std::string> lines;
  a.cluster->log = [&](std::string_view l) { lines.emplace_back(l); };

  // The largest wanted (800) is tried first; its failed pull ends the cycle's snapshot step.
  a.cluster->healthCycle();
  EXPECT_EQ(count(p2, "/cluster/kv/m/" + d800), 1u);
  EXPECT_EQ(count(p1, "/cluster/kv/m/" + d500), 0u);
  EXPECT_TRUE(seen.accepted.empty());
  EXPECT_TRUE(lines.empty());

  p2.on("/cluster/kv/m/" + d800, testsupport::okBody("blob-800"));
  a.cluster->healthCycle();
  EXPECT_EQ(seen.accepted, std::vector<std::string>{"m=blob-800"});
  EXPECT_EQ(lines, std::vector<std::string>{"cluster: pulled prefix cache m/" + d800 + " (800 tokens, 13 bytes) from " +
                                            addr(p2.port()) + "\n"});
  seen.have.push_back(d800);
  a.cluster->healthCycle();
  EXPECT_EQ(seen.accepted, (std::vector<std::string>{"m=blob-800", "m=blob-500"}));
  seen.have.push_back(d500);
  a.cluster->healthCycle();
  EXPECT_EQ(seen.accepted.size(), 2u) << "nothing wanted any more";
  EXPECT_EQ(count(p1, "/cluster/kv/m/" + d900), 0u);
}

// A peer that lists addresses nobody answers at: the node learns them while it has room,
// yet a join with the secret is still taken (a learned peer gives way), the learned ones
// are forgotten after kForgetAfterFailures failed probes in a row and are not learned
// again while held; configured and joined peers stay, answering or not.
TEST_F(HealthTest, LearnedPeersThatNeverAnswerAreForgotten) {
  std::uint16_t dead;
  {
    ScriptServer gone;
    dead = gone.port();
  }
  auto deadAt = [&](int host) { return "127.0.0." + std::to_string(host) + ":" + std::to_string(dead); };
  ScriptServer peer;
  cl::Cluster::State st;
  st.peers.push_back(addr(peer.port()));
  for (int i = 2; i < 2 + static_cast<int>(cl::kMaxPeers) - 1; ++i) st.peers.push_back(deadAt(i));
  advertise(peer, st);
  Node a(stub.get(), addr(peer.port()));
  a.cluster->healthCycle();
  ASSERT_EQ(a.cluster->peerCount(), cl::kMaxPeers) << "learned until the list is full";

  // A node joining with the secret is taken all the same, here one that never answers:
  // the first learned peer gives way.
  {
    std::pmr::monotonic_buffer_resource arena;
    auto r = cl::httpRequest(arena, "127.0.0.1", a.port(), "POST", "/cluster/join",
                             cl::joinBody(cl::Addr{"127.0.0.200", dead}), std::string(kSecret), std::nullopt, 5000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
  }
  std::vector<std::string> full = a.peerList();
  ASSERT_EQ(full.size(), cl::kMaxPeers);
  EXPECT_EQ(full[0], addr(peer.port())) << "the configured peer keeps its place";
  EXPECT_EQ(full[1], deadAt(200));
  EXPECT_EQ(std::find(full.begin(), full.end(), deadAt(2)), full.end());

  // Probed from the next cycle on, the learned ones fail until they are forgotten.
  for (std::uint32_t i = 1; i < cl::kForgetAfterFailures; ++i) a.cluster->healthCycle();
  EXPECT_EQ(a.cluster->peerCount(), cl::kMaxPeers) << "one failure short of being forgotten";
  a.cluster->healthCycle();
  EXPECT_EQ(a.peerList(), (std::vector<std::string>{addr(peer.port()), deadAt(200)}));
  EXPECT_EQ(a.peer(peer.port()).failures, 0u);
  EXPECT_EQ(a.peer(dead).failures, cl::kForgetAfterFailures) << "the joined peer counts its failures and stays";
  // The peer still lists them all: the forgotten ones are held, the one that only made
  // room for the join is learned again, into the first free slot.
  a.cluster->healthCycle();
  EXPECT_EQ(a.peerList(), (std::vector<std::string>{addr(peer.port()), deadAt(200), deadAt(2)}));
  EXPECT_EQ(a.cluster->peers.size(), cl::kMaxPeers) << "free slots stay, so every peer keeps its index";
}

// A listener posing as a peer, listed by a configured peer: it is challenged without the
// secret and, unable to answer, never receives the secret nor anything authenticated, is
// never routed to and in the end is forgotten. A real node learned the same way answers
// the challenge and is probed with the secret as usual.
TEST_F(HealthTest, LearnedPeersGetNoSecretBeforeTheyProveTheyHoldIt) {
  ScriptServer poser;
  cl::Cluster::State fake;
  fake.peers = {addr(poser.port())};
  advertise(poser, fake);  // answers a probe as a node would, had it been sent one
  poser.on("/admin/status?shallow=1", testsupport::okBody("{}"));
  Node real(stub.get());
  ScriptServer lister;
  cl::Cluster::State st;
  st.peers = {addr(lister.port()), addr(poser.port()), addr(real.port())};
  advertise(lister, st);
  Node a(stub.get(), addr(lister.port()));

  // Learned in the first cycle, challenged from the second on.
  for (std::uint32_t i = 0; i <= cl::kForgetAfterFailures; ++i) {
    a.cluster->healthCycle();
    if (i == 1) {
      EXPECT_TRUE(a.peer(real.port()).alive) << "the real node proved itself and was probed";
      EXPECT_FALSE(a.peer(poser.port()).alive);
      // The status fan-out asks the unproven peer without the secret.
      std::pmr::monotonic_buffer_resource arena;
      (void)a.handler.peerNodesJson(arena);
    }
    for (int k = 0; k < 4; ++k) {
      auto r = a.cluster->route(std::nullopt, std::nullopt, "", false);
      EXPECT_FALSE(r.target && r.target->port == poser.port()) << "never routed to";
      a.cluster->routeDone(r.charged);
    }
  }
  auto seen = poser.seen();
  ASSERT_FALSE(seen.empty());
  std::size_t challenges = 0;
  for (const auto& s : seen) {
    EXPECT_EQ(s.head.find("X-ORV-Cluster"), std::string::npos) << s.target;
    EXPECT_EQ(s.head.find(kSecret), std::string::npos) << s.target;
    if (s.target.starts_with("/cluster/state?challenge=")) ++challenges;
  }
  EXPECT_EQ(count(poser, "/cluster/state"), 0u);
  EXPECT_EQ(challenges + count(poser, "/admin/status?shallow=1"), seen.size());
  const std::vector<std::string> left = a.peerList();
  EXPECT_EQ(std::find(left.begin(), left.end(), addr(poser.port())), left.end())
      << "forgotten after failing its challenges";
  EXPECT_TRUE(a.peer(real.port()).alive);
}

class DocsTest : public HealthTest {
 protected:
  void SetUp() override {
    HealthTest::SetUp();
    sessions = server::sessions::SessionStore::init(dir.file("sessions"), 24000);
    memories = server::memories::MemoryStore::init(dir.file("memories"), "embed", 4);
    ASSERT_TRUE(sessions && memories);
  }
  void hook(Node& n) {
    n.handler.sessions = sessions.get();
    n.handler.memories = memories.get();
    n.cluster->sync_hook = main_::syncHook(n.handler);
  }
  std::string local(std::string_view kind, std::string_view name) {
    auto bytes = fsx::readWholeAlloc(dir.file(std::string(kind) + "/" + std::string(name) + ".json"));
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
  }
  testsupport::TmpDir dir;
  std::unique_ptr<server::sessions::SessionStore> sessions;
  std::unique_ptr<server::memories::MemoryStore> memories;
};

TEST_F(DocsTest, NewerDocumentsReplaceOlderOnesChecked) {
  const std::string s5 = R"({"v":1,"rev":5,"summary":"old","turns":[]})";
  ASSERT_TRUE(fsx::writeWhole(dir.file("sessions/s7.json"), s5));
  ASSERT_TRUE(fsx::writeWhole(dir.file("sessions/same.json"), R"({"v":1,"rev":5,"summary":"","turns":[]})"));
  ASSERT_TRUE(fsx::writeWhole(dir.file("sessions/gone.json"), R"({"v":1,"rev":4,"summary":"","turns":[]})"));
  const std::string s7 = R"({"v":1,"rev":7,"summary":"from the peer","turns":[{"role":"user","content":"hi"}]})";
  const std::string tomb = R"({"v":1,"rev":9,"deleted":true})";
  const std::string mem = R"({"scope":"scope1","seq":2,"items":[]})";

  ScriptServer peer;
  cl::Cluster::State st;
  st.files = {{"s7", 7, s7.size(), 's'},   {"same", 5, 40, 's'},     {"liar", 3, 20, 's'},
              {"gone", 9, tomb.size(), 's'}, {"big", 99, 8388609, 's'}, {"scope1", 2, mem.size(), 'm'}};
  advertise(peer, st);
  peer.on("/cluster/sync/s/s7", testsupport::okBody(s7));
  peer.on("/cluster/sync/s/same", testsupport::okBody(R"({"v":1,"rev":5,"summary":"peer","turns":[]})"));
  peer.on("/cluster/sync/s/liar", testsupport::okBody(R"({"v":1,"rev":0,"turns":[]})"));  // says 3, holds 0
  peer.on("/cluster/sync/s/gone", testsupport::okBody(tomb));
  peer.on("/cluster/sync/m/scope1", testsupport::okBody(mem));
  Node a(stub.get(), addr(peer.port()));
  hook(a);

  a.cluster->healthCycle();
  std::vector<std::string> pulls;
  for (const std::string& t : peer.targets()) {
    if (t.starts_with("/cluster/sync/")) pulls.push_back(t);
  }
  // Highest revisions first; not newer, or over 8 MiB: never asked for.
  EXPECT_EQ(pulls, (std::vector<std::string>{"/cluster/sync/s/gone", "/cluster/sync/s/s7", "/cluster/sync/s/liar",
                                             "/cluster/sync/m/scope1"}));
  EXPECT_EQ(local("sessions", "s7"), s7) << "rev 7 replaces rev 5 byte for byte";
  EXPECT_EQ(local("sessions", "gone"), tomb) << "tombstones replicate";
  EXPECT_EQ(local("sessions", "liar"), "<none>") << "rev 0 is refused";
  EXPECT_EQ(local("sessions", "same"), R"({"v":1,"rev":5,"summary":"","turns":[]})");
  EXPECT_EQ(local("memories", "scope1"), mem);
}

TEST_F(DocsTest, FourDocumentsPerCycle) {
  ScriptServer peer;
  cl::Cluster::State st;
  for (int r = 1; r <= 10; ++r) {
    const std::string name = "d" + std::to_string(r);
    const std::string doc = R"({"v":1,"rev":)" + std::to_string(r) + R"(,"summary":"","turns":[]})";
    st.files.push_back({name, static_cast<std::uint64_t>(r), doc.size(), 's'});
    peer.on("/cluster/sync/s/" + name, testsupport::okBody(doc));
  }
  // A failed pull does not count towards the four.
  peer.on("/cluster/sync/s/d8", testsupport::statusOnly(500));
  advertise(peer, st);
  Node a(stub.get(), addr(peer.port()));
  hook(a);
  auto stored = [&] {
    std::vector<int> revs;
    for (int r = 10; r >= 1; --r) {
      if (sessions->localRev("d" + std::to_string(r)) == static_cast<std::uint64_t>(r)) revs.push_back(r);
    }
    return revs;
  };
  a.cluster->healthCycle();
  EXPECT_EQ(stored(), (std::vector<int>{10, 9, 7, 6}));
  a.cluster->healthCycle();
  EXPECT_EQ(stored(), (std::vector<int>{10, 9, 7, 6, 5, 4, 3, 2}));
  a.cluster->healthCycle();
  EXPECT_EQ(stored(), (std::vector<int>{10, 9, 7, 6, 5, 4, 3, 2, 1}));
}

// Peers that offer more newer documents than can ever be pulled (here every pull
// fails): the requests of a cycle are bounded in all and per peer, and no more ads are
// taken from one peer than a state document holds.
TEST_F(DocsTest, PullsAreBoundedPerCycleAndPerPeer) {
  ScriptServer p1, p2, p3;
  auto offer = [](ScriptServer& p, int base) {
    std::string files;
    for (int i = 0; i < 200; ++i) {
      if (i > 0) files += ",";
      files += R"({"k":"s","n":"d)" + std::to_string(base + i) + R"(","r":)" + std::to_string(base + i) + R"(,"b":10})";
    }
    p.on("/cluster/state", testsupport::okBody(R"({"loaded":[],"peers":[],"active":0,"cache":[],"files":[)" + files + "]}"));
  };
  offer(p1, 2000);  // the highest revisions
  offer(p2, 1000);
  offer(p3, 1);
  Node a(stub.get(), addr(p1.port()) + "," + addr(p2.port()) + "," + addr(p3.port()));
  hook(a);
  auto pulls = [](const ScriptServer& p) {
    std::size_t n = 0;
    for (const std::string& t : p.targets()) n += t.starts_with("/cluster/sync/") ? 1 : 0;
    return n;
  };
  a.cluster->healthCycle();
  EXPECT_EQ(pulls(p1), cl::kPullsPerPeer);
  EXPECT_EQ(pulls(p2), cl::kPullsPerCycle - cl::kPullsPerPeer);
  EXPECT_EQ(pulls(p3), 0u);
  // Highest revisions first, among the ads taken: the peer's first kStateFileAds.
  std::vector<std::string> want;
  for (std::size_t i = 0; i < cl::kPullsPerPeer; ++i) {
    want.push_back("/cluster/sync/s/d" + std::to_string(2000 + cl::kStateFileAds - 1 - i));
  }
  std::vector<std::string> got;
  for (const std::string& t : p1.targets()) {
    if (t.starts_with("/cluster/sync/")) got.push_back(t);
  }
  EXPECT_EQ(got, want);
}

}  // namespace
