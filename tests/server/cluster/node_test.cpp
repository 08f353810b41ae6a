// ctest-labels: tsan
// The cluster node: the configuration group, the peers list with its errors, the host
// rule and the peer cap (learned peers giving way, forgotten and held), the prefix switch
// and the weights it reads, the start-up step with its two lines and the hooks it installs.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "main.h"
#include "server/cluster.h"
#include "server/config.h"
#include "server/http.h"
#include "server/sessions/sessions.h"
#include "support/tmpdir.h"

namespace cl = server::cluster;
using cl::Cluster;

namespace {

std::vector<std::string> peerTexts(const Cluster& c) {
  std::vector<std::string> v;
  for (const cl::Addr& a : c.peerAddrs()) v.push_back(a.host + ":" + std::to_string(a.port));
  return v;
}

Result<std::unique_ptr<Cluster>> make(std::optional<std::string_view> peers, std::string_view advertise = "adv:9000",
                                      std::optional<std::string_view> secret = "s3cret", bool prefix = true) {
  return Cluster::init(peers, std::nullopt, advertise, secret, prefix);
}

TEST(ClusterNode, PeersListTable) {
  using V = std::vector<std::string>;
  struct Row {
    const char* peers;
    std::optional<Err> err;
    V want;
  } rows[] = {
      {" a:1 , ,b:2,\ta:1\n", std::nullopt, {"a:1", "b:2"}},  // trimmed, blanks and duplicates skipped
      {"", std::nullopt, {}},
      {" , ,", std::nullopt, {}},
      {"adv:9000,c:3", std::nullopt, {"c:3"}},            // this node itself is not listed
      {"ADV:9000", std::nullopt, {"ADV:9000"}},           // byte-wise: another spelling is another peer
      {"adv:9001", std::nullopt, {"adv:9001"}},           // same host, other port
      {"10.0.0.7:65535,::1:80", std::nullopt, {"10.0.0.7:65535", "::1:80"}},
      {"a", Err::BadPeer, {}},           // no port
      {"a:", Err::BadPeer, {}},          // ends in a colon
      {"a:70000", Err::BadPeer, {}},     // beyond u16
      {"a:1x", Err::BadPeer, {}},
      {"a:+1", Err::BadPeer, {}},
      {":80", Err::BadPeer, {}},         // empty host
      {"b:2,a b:1", Err::BadPeer, {}},   // a space inside the host
      {"\"x\":1", Err::BadPeer, {}},     // a quote inside the host
      {"x/y:1", Err::BadPeer, {}},
  };
  for (const Row& r : rows) {
    auto c = make(r.peers);
    if (r.err) {
      ASSERT_FALSE(c.has_value()) << r.peers;
      EXPECT_EQ(c.error(), *r.err) << r.peers;
      continue;
    }
    ASSERT_TRUE(c.has_value()) << r.peers << " " << errName(c.error());
    EXPECT_EQ(peerTexts(**c), r.want) << r.peers;
    EXPECT_EQ((*c)->peerCount(), r.want.size());
  }
  // Without a peers list: advertise alone makes a node without peers.
  auto alone = make(std::nullopt);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ((*alone)->peerCount(), 0u);
  EXPECT_EQ((*alone)->advertise.host, "adv");
  EXPECT_EQ((*alone)->advertise.port, 9000);
  EXPECT_FALSE((*alone)->seed.has_value());
}

TEST(ClusterNode, InitErrors) {
  // Cluster mode needs a non-empty secret that a header carries unchanged.
  EXPECT_EQ(make(std::nullopt, "adv:1", std::nullopt).error(), Err::MissingSecret);
  EXPECT_EQ(make(std::nullopt, "adv:1", "").error(), Err::MissingSecret);
  using namespace std::string_view_literals;
  for (std::string_view bad : {" lead"sv, "trail "sv, "tab\tin"sv, "line\nbreak"sv, "nul\0x"sv, "del\x7f"sv}) {
    EXPECT_EQ(make(std::nullopt, "adv:1", bad).error(), Err::BadSecret) << bad;
  }
  EXPECT_TRUE(make(std::nullopt, "adv:1", "two words").has_value());
  // Unparsable advertise or seed.
  EXPECT_EQ(make(std::nullopt, "adv").error(), Err::BadPeer);
  EXPECT_EQ(make(std::nullopt, "adv:99999").error(), Err::BadPeer);
  EXPECT_EQ(Cluster::init(std::nullopt, "seed", "adv:1", "s", true).error(), Err::BadPeer);
  auto seeded = Cluster::init(std::nullopt, " seed:7 ", "adv:1", "s", true);
  ASSERT_TRUE(seeded.has_value());
  EXPECT_EQ((*seeded)->seed->host, "seed");
  EXPECT_EQ((*seeded)->seed->port, 7);
  EXPECT_EQ((*seeded)->peerCount(), 0u) << "the seed becomes a peer only once joined";

  // The peer list is bounded: 64 configured peers are fine, 65 are refused.
  std::string many;
  for (int i = 1; i <= 65; ++i) many += "h" + std::to_string(i) + ":1,";
  EXPECT_EQ(make(many).error(), Err::TooManyPeers);
  many.resize(many.rfind("h65"));
  auto full = make(many);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ((*full)->peerCount(), cl::kMaxPeers);
}

TEST(ClusterNode, AddPeerOutcomes) {
  auto c = make("a:1").value();
  EXPECT_EQ(c->addPeer("adv", 9000), Cluster::Added::known);  // itself
  EXPECT_EQ(c->addPeer("a", 1), Cluster::Added::known);
  EXPECT_EQ(c->addPeer("a", 2), Cluster::Added::added);
  EXPECT_EQ(c->addPeer("bad host", 2), Cluster::Added::bad);
  EXPECT_EQ(c->addPeer("", 2), Cluster::Added::bad);
  EXPECT_EQ(c->addPeer(std::string(256, 'h'), 2), Cluster::Added::bad);
  EXPECT_EQ(c->addPeer(std::string(255, 'h'), 2), Cluster::Added::added);
  for (int i = 0; c->peerCount() < cl::kMaxPeers; ++i) c->addPeer("p" + std::to_string(i), 5);
  EXPECT_EQ(c->addPeer("one-more", 5), Cluster::Added::full);
  EXPECT_EQ(c->addPeer("a", 1), Cluster::Added::known) << "a known peer is still known when the list is full";
  EXPECT_EQ(c->peerCount(), cl::kMaxPeers);
  auto first = Cluster::dupAddr(c->peers[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->host, "a");
  EXPECT_EQ(first->port, 1);
}

// Learned peers fill only what is free: a full list refuses more of them, while a
// configured peer or a join takes the place of the learned peer with the most failed
// probes in a row; a join of a learned address makes it a member. Forgotten addresses are
// held against learning, not against joins, and their slots are reused in place, the
// router forgetting the old worker id.
TEST(ClusterNode, LearnedPeersGiveWay) {
  auto c = make("m:1").value();
  for (int i = 0; c->peerCount() < cl::kMaxPeers; ++i) {
    ASSERT_EQ(c->addPeer("l" + std::to_string(i), 5, true), Cluster::Added::added);
  }
  EXPECT_EQ(c->addPeer("late", 5, true), Cluster::Added::full);
  {
    std::lock_guard lock(c->mu);
    c->peers[3].failures = 2;
    c->peers[7].failures = 4;
    c->peers[9].failures = 4;
  }
  c->prefix->insert("key", 8);  // served by the peer at index 7
  EXPECT_EQ(c->addPeer("joiner", 7), Cluster::Added::added);
  EXPECT_EQ(peerTexts(*c)[7], "joiner:7") << "the most failing learned peer, the first of equals, gave way";
  EXPECT_EQ(c->prefix->match("key").n_owners, 0u) << "the new peer inherits no credit";
  EXPECT_FALSE(c->peers[7].learned);
  EXPECT_EQ(c->peers[7].failures, 0u);

  // A learned entry that joins becomes a member: never forgotten, never giving way.
  EXPECT_EQ(c->addPeer("l4", 5), Cluster::Added::known);
  EXPECT_FALSE(c->peers[5].learned);
  for (std::uint32_t i = 0; i < cl::kForgetAfterFailures; ++i) c->updatePeer(cl::Addr{"l4", 5}, false, 0, nullptr);
  EXPECT_EQ(peerTexts(*c)[5], "l4:5");

  // A learned peer failing kForgetAfterFailures probes in a row is forgotten and held.
  c->cycles = 100;
  for (std::uint32_t i = 0; i < cl::kForgetAfterFailures; ++i) {
    EXPECT_EQ(c->peerCount(), cl::kMaxPeers);
    c->updatePeer(cl::Addr{"l1", 5}, false, 0, nullptr);
  }
  EXPECT_EQ(c->peerCount(), cl::kMaxPeers - 1);
  EXPECT_TRUE(c->peers[2].vacant());
  EXPECT_EQ(c->peersJsonArray().find("l1:5"), std::string::npos);
  EXPECT_EQ(c->addPeer("l1", 5, true), Cluster::Added::held);
  c->cycles = 100 + cl::kForgetHoldCycles - 1;
  EXPECT_EQ(c->addPeer("l1", 5, true), Cluster::Added::held);
  c->cycles = 100 + cl::kForgetHoldCycles;
  EXPECT_EQ(c->addPeer("l1", 5, true), Cluster::Added::added) << "learned again once the hold is over";
  EXPECT_EQ(peerTexts(*c)[2], "l1:5") << "in the free slot";
  // A success resets the count; a join is never held.
  c->updatePeer(cl::Addr{"l1", 5}, false, 0, nullptr);
  c->updatePeer(cl::Addr{"l1", 5}, true, 0, nullptr);
  EXPECT_EQ(c->peers[2].failures, 0u);
  for (std::uint32_t i = 0; i < cl::kForgetAfterFailures; ++i) c->updatePeer(cl::Addr{"l1", 5}, false, 0, nullptr);
  EXPECT_TRUE(c->peers[2].vacant());
  EXPECT_EQ(c->addPeer("l1", 5), Cluster::Added::added);

  // Configured and joined peers only: nothing gives way.
  auto d = make("m:1").value();
  for (int i = 0; d->peerCount() < cl::kMaxPeers; ++i) d->addPeer("j" + std::to_string(i), 5);
  EXPECT_EQ(d->addPeer("joiner", 7), Cluster::Added::full);
}

TEST(ClusterNode, PeersJsonArrayWritesThroughTheJsonWriter) {
  auto c = make("b:2,a:1").value();
  EXPECT_EQ(c->peersJsonArray(), R"("adv:9000","b:2","a:1")");
  // Whatever bytes a host holds, the text stays valid JSON.
  c->advertise.host = "we\"ird\\\n";
  EXPECT_EQ(c->peersJsonArray(), R"("we\"ird\\\n:9000","b:2","a:1")");
}

// Joins, gossip and state documents change and read the list from many threads at once
// (ThreadSanitizer pass).
TEST(ClusterNode, ConcurrentMembership) {
  auto c = make(std::nullopt).value();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        c->addPeer("h" + std::to_string(i % 20), static_cast<std::uint16_t>(t % 2 + 1));
        (void)c->peersJsonArray();
        (void)c->peerAddrs();
        c->active.fetch_add(1);
        c->active.fetch_sub(1);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(c->peerCount(), 40u);
  EXPECT_EQ(c->active.load(), 0u);
}

TEST(ClusterNode, ValidHost) {
  for (std::string_view ok : {"a", "node-1.example.org", "10.0.0.7", "::1", "fe80::1%eth0", "under_score"}) {
    EXPECT_TRUE(cl::validHost(ok)) << ok;
  }
  for (std::string_view bad : {"", "a b", "a\"b", "a\\b", "a/b", "a\tb", "a\x01", "h\xc3\xa9", "[::1]", "a,b"}) {
    EXPECT_FALSE(cl::validHost(bad)) << bad;
  }
}

server::config::ServerConfig config(const std::string& text) {
  return server::config::ServerConfig::fromText(text, {}).value();
}

TEST(ClusterNode, ConfigurationGroup) {
  auto read = [](const std::string& text) { return cl::ClusterConfig::read(config(text).provider); };
  EXPECT_FALSE(read("").wanted());
  EXPECT_FALSE(read("cluster.secret=s\n").wanted()) << "a secret alone makes no node";
  EXPECT_TRUE(read("cluster.peers=\n").wanted()) << "present, even empty";
  EXPECT_TRUE(read("cluster.seed=x:1\n").wanted());
  EXPECT_TRUE(read("cluster.advertise=x:1\n").wanted());
  EXPECT_FALSE(read("cluster.Peers=x:1\ncluster.peer=x:1\n").wanted()) << "keys match exactly";
  // Prefix routing is off only for the exact texts "false" and "0".
  struct Row {
    const char* line;
    bool on;
  } rows[] = {{"", true}, {"cluster.prefix=False\n", true}, {"cluster.prefix=FALSE\n", true},
              {"cluster.prefix=no\n", true}, {"cluster.prefix=\n", true}, {"cluster.prefix=false\n", false},
              {"cluster.prefix=0\n", false}};
  for (const Row& r : rows) EXPECT_EQ(read(std::string("cluster.advertise=a:1\n") + r.line).prefix, r.on) << r.line;
  auto c = read("cluster.peers=a:1,b:2\ncluster.seed=s:3\ncluster.secret=k\ncluster.advertise=me:4\n");
  EXPECT_EQ(c.peers, "a:1,b:2");
  EXPECT_EQ(c.seed, "s:3");
  EXPECT_EQ(c.secret, "k");
  EXPECT_EQ(c.advertise, "me:4");
}

// Sets a variable for the scope of one check.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ClusterNode, WeightsAreReadOnlyWithPrefixRouting) {
  {
    EnvVar load("ORV_CLUSTER_W_LOAD", " 3.5 ");
    EnvVar pre("ORV_CLUSTER_W_PREFIX", "2");
    EnvVar res("ORV_CLUSTER_W_RESIDENT", "1e2");
    EnvVar min("ORV_CLUSTER_PREFIX_MIN", "200.9");
    auto on = make(std::nullopt).value();
    ASSERT_NE(on->prefix, nullptr);
    EXPECT_EQ(on->w_load, 3.5);
    EXPECT_EQ(on->w_prefix, 2.0);
    EXPECT_EQ(on->w_resident, 100.0);
    EXPECT_EQ(on->prefix_min, 200u);  // truncated toward zero
    EXPECT_EQ(on->prefix->max_nodes, 4096u);
    EXPECT_EQ(on->prefix->max_key, 8192u);
    auto off = make(std::nullopt, "adv:1", "s", false).value();
    EXPECT_EQ(off->prefix, nullptr);
    EXPECT_EQ(off->w_load, 8.0);
    EXPECT_EQ(off->w_prefix, 1.0);
    EXPECT_EQ(off->w_resident, 64.0);
    EXPECT_EQ(off->prefix_min, 128u);
  }
  struct Row {
    const char* value;
    double w_load;
    std::size_t prefix_min;
  } rows[] = {{"abc", 8, 128}, {"", 8, 128}, {"1x", 8, 128}, {"+4", 4, 4},     {"-5", -5, 0},
              {"nan", 8, 128}, {"inf", 8, 128},  {"0", 0, 0},    {"\t7\n", 7, 7}};
  for (const Row& r : rows) {
    EnvVar load("ORV_CLUSTER_W_LOAD", r.value);
    EnvVar min("ORV_CLUSTER_PREFIX_MIN", r.value);
    auto c = make(std::nullopt).value();
    if (std::string_view(r.value) == "nan" || std::string_view(r.value) == "inf") {
      // The weight takes what parses; the prefix minimum keeps its default.
      EXPECT_FALSE(c->w_load == 8) << r.value;
    } else {
      EXPECT_EQ(c->w_load, r.w_load) << r.value;
    }
    EXPECT_EQ(c->prefix_min, r.prefix_min) << r.value;
  }
  EXPECT_EQ(cl::envF64("ORV_CLUSTER_TEST_UNSET_VARIABLE", 1.25), 1.25);
}

// What start-up writes on one of its two streams.
class Capture {
 public:
  Capture() {
    if (pipe(fds_) != 0) std::abort();
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Capture() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  std::string text() {
    std::string s;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
  }

 private:
  int fds_[2];
};

// Nodes whose health thread was started live for the rest of the process, as in the server.
void keepForever(std::unique_ptr<Cluster> c) {
  static auto* kept = new std::vector<std::unique_ptr<Cluster>>();
  kept->push_back(std::move(c));
}

TEST(ClusterStartup, LinesAndHooks) {
  struct Row {
    std::string conf;
    std::string out;  // "" = no node
    std::string err;
  } rows[] = {
      {"cluster.advertise=127.0.0.1:9001\ncluster.secret=s3cret\n",
       "cluster: advertise 127.0.0.1:9001, 0 peer(s), seed=none, auth=token, prefix-routing=on\n", ""},
      {"server.port=8090\ncluster.peers=a:1, b:2\ncluster.seed=10.0.0.1:9000\ncluster.secret=s3cret\n"
       "cluster.prefix=false\n",
       "cluster: advertise 127.0.0.1:8090, 2 peer(s), seed=10.0.0.1:9000, auth=token, prefix-routing=off\n", ""},
      {"cluster.peers=a:1\n", "", "cluster config invalid (MissingSecret) \u2014 clustering disabled\n"},
      {"cluster.peers=a:1\ncluster.secret=\n", "", "cluster config invalid (MissingSecret) \u2014 clustering disabled\n"},
      {"cluster.peers=a\ncluster.secret=s\n", "", "cluster config invalid (BadPeer) \u2014 clustering disabled\n"},
      {"cluster.secret=s3cret\n", "", ""},  // a secret alone: nothing at all
      {"", "", ""},
  };
  for (const Row& r : rows) {
    auto cfg = config(r.conf);
    server::http::Handler handler;
    Capture o, e;
    main_::Out out(o.fd()), err(e.fd());
    auto node = main_::startCluster(handler, cfg, out, err);
    ASSERT_TRUE(node.has_value()) << r.conf;
    EXPECT_EQ(o.text(), r.out) << r.conf;
    EXPECT_EQ(e.text(), r.err) << r.conf;
    EXPECT_EQ(*node == nullptr, r.out.empty()) << r.conf;
    EXPECT_EQ(handler.cluster, node->get());
    if (*node) {
      const Cluster& c = **node;
      ASSERT_TRUE(c.cache_hook && c.sync_hook);
      EXPECT_EQ(c.cache_hook->ctx, &handler);
      EXPECT_EQ(c.cache_hook->wants, &main_::cacheHookWants);
      EXPECT_EQ(c.cache_hook->accept, &main_::cacheHookAccept);
      EXPECT_EQ(c.sync_hook->ctx, &handler);
      EXPECT_EQ(c.sync_hook->local_rev, &main_::syncHookLocalRev);
      EXPECT_EQ(c.sync_hook->accept, &main_::syncHookAccept);
      EXPECT_EQ(c.secret, "s3cret");
      handler.cluster = nullptr;
      keepForever(std::move(*node));
    }
  }
}

TEST(ClusterStartup, SyncHooksReachTheStores) {
  testsupport::TmpDir dir;
  server::http::Handler h;
  constexpr auto kNever = std::numeric_limits<std::uint64_t>::max();
  // Without stores nothing is ever wanted or taken.
  EXPECT_EQ(main_::syncHookLocalRev(&h, 's', "a"), kNever);
  EXPECT_EQ(main_::syncHookLocalRev(&h, 'm', "a"), kNever);
  EXPECT_FALSE(main_::syncHookAccept(&h, 's', "a", R"({"v":1,"rev":3})"));
  auto sessions = server::sessions::SessionStore::init(dir.file("s"), 24000);
  ASSERT_NE(sessions, nullptr);
  h.sessions = sessions.get();
  EXPECT_EQ(main_::syncHookLocalRev(&h, 's', "a"), 0u);
  EXPECT_TRUE(main_::syncHookAccept(&h, 's', "a", R"({"v":1,"rev":3,"summary":"","turns":[]})"));
  EXPECT_EQ(main_::syncHookLocalRev(&h, 's', "a"), 3u);
  EXPECT_FALSE(main_::syncHookAccept(&h, 's', "a", R"({"v":1,"rev":3,"summary":"","turns":[]})"));
  EXPECT_EQ(main_::syncHookLocalRev(&h, 'x', "a"), kNever);
  EXPECT_FALSE(main_::syncHookAccept(&h, 'x', "a", R"({"v":1,"rev":9})"));
  EXPECT_EQ(main_::syncHookLocalRev(&h, 'm', "a"), kNever) << "no memory store";
}

}  // namespace
