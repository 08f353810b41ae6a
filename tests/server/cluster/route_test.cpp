// ctest-labels: tsan
// The routing decision with fixed alive sets: dead clusters keep everything here, the
// whole-edge prefix credit against load, models only peers hold, the user pin, round
// robin in plain mode, and the charges that every decision leaves until its release.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "server/cluster.h"
#include "server/cluster/wyhash.h"

namespace cl = server::cluster;
using cl::Cluster;

namespace {

struct PeerSetup {
  bool alive;
  std::uint32_t load;
  std::vector<std::string> models;
};

// A node "self:1" with the given peers p1:1, p2:1, ... and their health as a probe left it.
std::unique_ptr<Cluster> node(const std::vector<PeerSetup>& setups, bool prefix = true) {
  std::string list;
  for (std::size_t i = 0; i < setups.size(); ++i) list += "p" + std::to_string(i + 1) + ":1,";
  auto c = Cluster::init(list, std::nullopt, "self:1", "s", prefix).value();
  for (std::size_t i = 0; i < setups.size(); ++i) {
    c->peers[i].alive = setups[i].alive;
    c->peers[i].load = setups[i].load;
    c->peers[i].models = setups[i].models;
  }
  return c;
}

// The worker a choice names: 0 here, i + 1 for peer "p<i+1>".
std::uint32_t worker(const Cluster::RouteChoice& r) {
  if (!r.target) return 0;
  return static_cast<std::uint32_t>(std::stoul(r.target->host.substr(1)));
}

void expectIdle(const Cluster& c) {
  EXPECT_EQ(c.self_out.load(), 0u);
  for (const auto& p : c.peer_out) EXPECT_EQ(p.load(), 0u);
}

std::string key(char fill, std::size_t shared, std::string_view tail) {
  return "\"messages\":" + std::string(shared, fill) + std::string(tail);
}

TEST(ClusterRoute, RoutingKey) {
  EXPECT_EQ(cl::routingKey(R"({"model":"m","messages":[1],"prompt":"x"})"), R"("messages":[1],"prompt":"x"})");
  EXPECT_EQ(cl::routingKey(R"({"input":"a","messages":[]})"), R"("input":"a","messages":[]})");
  EXPECT_EQ(cl::routingKey(R"({"model":"m","prompts":"x"})"), R"({"model":"m","prompts":"x"})") << "whole body";
}

TEST(ClusterRoute, NothingAliveKeepsEverythingHereUncharged) {
  for (bool prefix : {true, false}) {
    auto c = node({{false, 0, {"m"}}, {false, 0, {}}}, prefix);
    for (std::optional<std::string_view> user : {std::optional<std::string_view>(), std::optional<std::string_view>("u")}) {
      auto r = c->route("m", user, "\"messages\":[]", false);
      EXPECT_FALSE(r.target);
      EXPECT_FALSE(r.charged);
    }
    expectIdle(*c);
    EXPECT_EQ(c->prefix ? c->prefix->nodeCount() : 1u, 1u) << "nothing inserted";
  }
}

TEST(ClusterRoute, WholeEdgeCreditAgainstLoad) {
  auto c = node({{true, 0, {}}, {true, 0, {}}});
  // A first request with an empty tree: every score is 0, this node wins the tie.
  auto first = c->route(std::nullopt, std::nullopt, key('a', 300, "first"), false);
  EXPECT_EQ(worker(first), 0u);
  EXPECT_EQ(first.charged, 0u);
  c->routeDone(first.charged);

  // K served by peer 1: one leaf holding all of K (beside the first request's leaf).
  const std::string k = key('b', 200, "KKKK");
  c->prefix->insert(k, 1);
  // A key sharing 200+ bytes with K, then different: the leaf matches only partly and
  // earns nothing, so the tie stays here; the insert splits the leaf.
  auto second = c->route(std::nullopt, std::nullopt, key('b', 200, "LLLL"), false);
  EXPECT_EQ(worker(second), 0u);
  // A third one fully matches the split node (owners: peer 1 and this node) and earns its
  // length. Here already carries the second request (self_out 1): peer 1 wins.
  auto third = c->route(std::nullopt, std::nullopt, key('b', 200, "MMMM"), false);
  EXPECT_EQ(worker(third), 1u);
  EXPECT_EQ(third.charged, 1u);
  EXPECT_EQ(c->peer_out[0].load(), 1u);
  c->routeDone(second.charged);
  c->routeDone(third.charged);
  // An owner with credit c = 211 beats a node without credit while its load exceeds that
  // node's by less than c / 8 (this node, an owner too, kept out of the way by its load).
  c->self_out = 100;
  c->peers[0].load = 26;  // 211 - 208 = 3 > 0
  auto fourth = c->route(std::nullopt, std::nullopt, key('b', 200, "NNNN"), false);
  EXPECT_EQ(worker(fourth), 1u);
  c->routeDone(fourth.charged);
  c->peers[0].load = 27;  // 211 - 216 < 0: peer 2 without credit and load 0 wins
  auto fifth = c->route(std::nullopt, std::nullopt, key('b', 200, "OOOO"), false);
  EXPECT_EQ(worker(fifth), 2u);
  c->routeDone(fifth.charged);
  c->self_out = 0;
  expectIdle(*c);
}

TEST(ClusterRoute, ShortPrefixesEarnNothing) {
  auto c = node({{true, 3, {}}, {true, 0, {}}});
  const std::string k100 = key('x', 89, "");   // 100 bytes with the key name
  const std::string k128 = key('y', 117, "");  // 128 bytes
  ASSERT_EQ(k100.size(), 100u);
  ASSERT_EQ(k128.size(), 128u);
  c->prefix->insert(k100, 1);
  c->prefix->insert(k128, 1);
  c->self_out = 1;
  // 100 matched bytes: no credit, the lowest load (peer 2 at 0) wins.
  auto short_one = c->route(std::nullopt, std::nullopt, k100, false);
  EXPECT_EQ(worker(short_one), 2u);
  // 128 bytes: peer 1 earns 128 - 3 x 8 = 104 and wins despite its load.
  auto long_one = c->route(std::nullopt, std::nullopt, k128, false);
  EXPECT_EQ(worker(long_one), 1u);
  c->routeDone(short_one.charged);
  c->routeDone(long_one.charged);
  c->self_out = 0;
  expectIdle(*c);
}

TEST(ClusterRoute, ModelsPeersHold) {
  // Cost mode: a model only peer 2 has goes there, though peer 1 is lighter; a model
  // loaded here as well lets this node compete again.
  auto c = node({{true, 0, {"other"}}, {true, 5, {"m"}}});
  for (int i = 0; i < 3; ++i) {
    auto r = c->route("m", std::nullopt, key('k', 10, std::to_string(i)), false);
    EXPECT_EQ(worker(r), 2u);
    c->routeDone(r.charged);
  }
  EXPECT_EQ(worker(c->route("m", std::nullopt, "\"prompt\":\"z\"", true)), 0u);
  c->routeDone(0);
  // A model nobody has: everyone competes, the lightest wins (here, on the tie).
  auto none = c->route("nobody", std::nullopt, "\"prompt\":\"y\"", false);
  EXPECT_EQ(worker(none), 0u);
  c->routeDone(none.charged);
  expectIdle(*c);

  // Plain mode: resident here stays here; peers' models go round robin over their
  // holders; a model nobody has goes round robin over everyone, on the same counter.
  auto p = node({{true, 0, {"m"}}, {false, 0, {"m"}}, {true, 0, {"m"}}, {true, 0, {}}}, false);
  EXPECT_EQ(worker(p->route("m", std::nullopt, "", true)), 0u);
  std::vector<std::uint32_t> got;
  for (int i = 0; i < 4; ++i) got.push_back(worker(p->route("m", std::nullopt, "", false)));
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 3, 1, 3}));
  got.clear();
  for (int i = 0; i < 4; ++i) got.push_back(worker(p->route("x", std::nullopt, "", false)));
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 1, 3, 4})) << "rr continues at 4";
  expectIdle(*p);
}

TEST(ClusterRoute, MultipartGoesRoundRobin) {
  // A form body yields no model, user or key: plain round robin over here and the alive peers.
  for (bool prefix : {true, false}) {
    auto c = node({{true, 0, {}}, {false, 0, {}}, {true, 0, {}}}, prefix);
    std::vector<std::uint32_t> got;
    for (int i = 0; i < 6; ++i) {
      auto r = c->route(std::nullopt, std::nullopt, "", false);
      EXPECT_FALSE(r.charged);
      got.push_back(worker(r));
    }
    EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 1, 3, 0, 1, 3}));
    expectIdle(*c);
  }
}

TEST(ClusterRoute, OneUserOneNode) {
  // The pinned hash: every node of a cluster must send a user to the same place.
  EXPECT_EQ(cl::wyhash("alice", cl::kUserHashSeed), 16136329297467314966ull);  // mod 3: 2
  EXPECT_EQ(cl::wyhash("bob", cl::kUserHashSeed), 17630635754890910634ull);    // mod 3: 0
  EXPECT_EQ(cl::wyhash("carol", cl::kUserHashSeed), 6320356204596877342ull);   // mod 3: 1
  for (bool prefix : {true, false}) {
    // Alive peers 1 and 3: hash 0 is here, 1 the first alive peer, 2 the second.
    auto c = node({{true, 0, {}}, {false, 0, {}}, {true, 9, {"m"}}}, prefix);
    const std::uint32_t to_worker[3] = {0, 1, 3};
    for (std::string_view user : {"alice", "bob", "carol"}) {
      const std::uint32_t want = to_worker[cl::wyhash(user, cl::kUserHashSeed) % 3];
      for (int i = 0; i < 3; ++i) {
        // Whatever the model, the prefix or the load says.
        auto r = c->route("m", user, key('u', 200, std::to_string(i)), false);
        EXPECT_EQ(worker(r), want) << user;
        if (prefix) {
          EXPECT_EQ(r.charged, want) << "cost mode charges the pinned choice";
        } else {
          EXPECT_FALSE(r.charged);
        }
        c->routeDone(r.charged);
      }
    }
    expectIdle(*c);
  }
}

TEST(ClusterRoute, ReleasesNeverWrap) {
  auto c = node({{true, 0, {}}});
  c->routeDone(0);
  c->routeDone(1);
  c->routeDone(64);
  c->routeDone(65);
  c->routeDone(std::nullopt);
  expectIdle(*c);
}

// Connection threads decide at once (ThreadSanitizer pass); every charge is released.
TEST(ClusterRoute, ConcurrentDecisions) {
  auto c = node({{true, 0, {"m"}}, {true, 1, {}}, {true, 2, {"m"}}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::optional<std::string_view> model;
        if (i % 3 == 0) model = "m";
        auto r = c->route(model, std::nullopt, key('c', 130, std::to_string((t * 7 + i) % 23)), i % 5 == 0);
        c->routeDone(r.charged);
      }
    });
  }
  for (auto& th : threads) th.join();
  expectIdle(*c);
}

}  // namespace
