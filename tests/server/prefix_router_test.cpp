// ctest-labels: tsan
// The prefix router: keys cut at 8192 bytes, edge splits that keep the old owners on the
// shared part, the 32-owner list, credit for whole edges only, and least-recently-visited
// leaf eviction at the node budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "server/prefix_router.h"

namespace pr = server::prefix_router;

namespace {

std::vector<std::uint32_t> owners(const pr::Match& m) {
  return std::vector<std::uint32_t>(m.owners.begin(), m.owners.begin() + static_cast<std::ptrdiff_t>(m.n_owners));
}

std::vector<std::uint32_t> ids(const pr::Node& n) {
  std::vector<std::uint32_t> v;
  for (std::size_t i = 0; i < n.n_owners; ++i) v.push_back(n.owners[i].id);
  return v;
}

// The edges of a node's children, in order.
std::vector<std::string> edges(const pr::Node& n) {
  std::vector<std::string> v;
  for (const pr::Node* c : n.children) v.push_back(c->edge);
  return v;
}

using V = std::vector<std::uint32_t>;
using E = std::vector<std::string>;

TEST(PrefixRouter, LongKeysAreCutAt8192Bytes) {
  auto r = pr::PrefixRouter::init();
  ASSERT_NE(r, nullptr);
  std::string key(10000, 'k');
  key[9000] = 'x';  // beyond the cut: cannot matter
  r->insert(key, 3);
  ASSERT_EQ(r->root->children.size(), 1u);
  EXPECT_EQ(r->root->children[0]->edge, std::string(8192, 'k'));
  EXPECT_EQ(r->nodeCount(), 2u);
  // Every key agreeing on the first 8192 bytes matches all of them.
  std::string other(9500, 'k');
  pr::Match m = r->match(other);
  EXPECT_EQ(m.len, 8192u);
  EXPECT_EQ(owners(m), V{3});
}

TEST(PrefixRouter, SplitKeepsOwnersOnTheSharedPart) {
  auto r = pr::PrefixRouter::init();
  r->insert("abcd", 1);
  r->insert("abxy", 2);
  ASSERT_EQ(edges(*r->root), E{"ab"});
  const pr::Node& mid = *r->root->children[0];
  EXPECT_EQ(ids(mid), (V{1, 2}));  // the old owner copied onto the middle node, then the new one
  EXPECT_EQ(edges(mid), (E{"cd", "xy"}));
  EXPECT_EQ(ids(*mid.children[0]), V{1});
  EXPECT_EQ(ids(*mid.children[1]), V{2});
  EXPECT_EQ(r->nodeCount(), 4u);

  // A key that is a prefix of an edge splits it without a new leaf.
  r->insert("a", 5);
  ASSERT_EQ(edges(*r->root), E{"a"});
  EXPECT_EQ(ids(*r->root->children[0]), (V{1, 2, 5}));
  EXPECT_EQ(edges(*r->root->children[0]), E{"b"});
  EXPECT_EQ(r->nodeCount(), 5u);

  // Inserting an existing path again adds no node; owners stay unique.
  r->insert("abcd", 1);
  EXPECT_EQ(r->nodeCount(), 5u);
  EXPECT_EQ(owners(r->match("abcd")), V{1});
  EXPECT_EQ(owners(r->match("ab")), (V{1, 2}));  // the deepest whole edge is "b" now
  EXPECT_EQ(owners(r->match("a")), (V{1, 2, 5}));
}

TEST(PrefixRouter, The33rdOwnerReplacesTheOldest) {
  auto r = pr::PrefixRouter::init();
  for (std::uint32_t w = 0; w < 32; ++w) r->insert("shared", w);
  r->insert("shared", 0);  // worker 0 is fresh again: worker 1 is now the oldest
  r->insert("shared", 99);
  V got = owners(r->match("shared"));
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[1], 99u) << "the slot of worker 1, the oldest";
  EXPECT_EQ(std::count(got.begin(), got.end(), 0u), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), 1u), 0);
}

TEST(PrefixRouter, OnlyWholeEdgesEarnCredit) {
  auto r = pr::PrefixRouter::init();
  r->insert("abcdef", 1);
  const pr::Node* leaf = r->root->children[0];
  const std::uint64_t before = leaf->last;

  // A key leaving the edge part-way: nothing matched, yet the edge was visited.
  pr::Match m = r->match("abcxyz");
  EXPECT_EQ(m.len, 0u);
  EXPECT_EQ(m.n_owners, 0u);
  EXPECT_GT(leaf->last, before);
  // A key shorter than the edge: the same.
  EXPECT_EQ(r->match("abc").len, 0u);
  // No child for the first byte: nothing, nothing visited.
  const std::uint64_t seen = leaf->last;
  EXPECT_EQ(r->match("zzz").len, 0u);
  EXPECT_EQ(leaf->last, seen);

  // After a split the shared part is a whole edge of its own: credit for it alone.
  r->insert("abcxyz", 2);
  m = r->match("abcqqq");
  EXPECT_EQ(m.len, 3u);
  EXPECT_EQ(owners(m), (V{1, 2}));
  m = r->match("abcdefgh");  // the longer key passes the whole leaf
  EXPECT_EQ(m.len, 6u);
  EXPECT_EQ(owners(m), V{1});
}

TEST(PrefixRouter, EvictionTakesTheLeastRecentLeafNeverTheRoot) {
  auto r = pr::PrefixRouter::init(4);
  r->insert("a1", 1);  // root + 3 leaves = 4 nodes
  r->insert("b1", 1);
  r->insert("c1", 1);
  (void)r->match("a1");  // a1 is now more recent than b1
  r->insert("d1", 2);    // 5 nodes: the least recently visited leaf (b1) goes
  EXPECT_EQ(r->nodeCount(), 4u);
  EXPECT_EQ(edges(*r->root), (E{"a1", "c1", "d1"}));

  // A partial visit refreshes too: "c" touches c1, so a1 is the oldest now.
  (void)r->match("cz");
  r->insert("e1", 3);
  EXPECT_EQ(edges(*r->root), (E{"c1", "d1", "e1"}));

  // A parent whose children all went becomes a leaf with its owners and can go later.
  auto t = pr::PrefixRouter::init(3);
  t->insert("xa", 1);
  t->insert("xb", 2);  // root, "x", "a", "b": one over
  EXPECT_EQ(t->nodeCount(), 3u);
  EXPECT_EQ(edges(*t->root->children[0]), E{"b"});

  // With a budget of 1 only the root can stay: every new leaf goes at once.
  auto one = pr::PrefixRouter::init(1);
  one->insert("abc", 1);
  EXPECT_EQ(one->nodeCount(), 1u);
  EXPECT_TRUE(one->root->children.empty());
  EXPECT_EQ(one->match("abc").len, 0u);

  // A budget of 0 means no eviction.
  auto none = pr::PrefixRouter::init(0);
  for (char c = 'a'; c <= 'z'; ++c) none->insert(std::string(1, c), 1);
  EXPECT_EQ(none->nodeCount(), 27u);
}

TEST(PrefixRouter, DefaultBudgetHoldsUnderManyKeys) {
  auto r = pr::PrefixRouter::init();
  std::string key(300, 'p');
  for (std::uint32_t i = 0; i < 6000; ++i) {
    for (int d = 0; d < 4; ++d) key[200 + d] = static_cast<char>('a' + (i >> (d * 4) & 15));
    r->insert(key, i % 5);
  }
  EXPECT_EQ(r->nodeCount(), pr::kMaxNodes);  // full, and trimmed back after every insert
  EXPECT_EQ(r->match(key).len, 300u);  // the last key is the most recent: still there
}

// Several connection threads match and insert at once (ThreadSanitizer pass).
TEST(PrefixRouter, ConcurrentUse) {
  auto r = pr::PrefixRouter::init(64);
  std::vector<std::thread> ts;
  for (std::uint32_t t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      std::string key = "system prompt ";
      for (int i = 0; i < 500; ++i) {
        key.resize(14);
        key += std::to_string((i * 7 + static_cast<int>(t)) % 97);
        r->insert(key, t);
        (void)r->match(key);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_LE(r->nodeCount(), 64u);
}

}  // namespace
