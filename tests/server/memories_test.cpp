#include "server/memories.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory_resource>
#include <random>
#include <string>
#include <vector>

#include "api/jsonutil.h"
#include "fsx.h"
#include "support/tmpdir.h"

namespace m = server::memories;
namespace j = api::jsonutil;

namespace {

std::string readText(const std::string& path) {
  auto b = fsx::readWholeAlloc(path);
  return b ? std::string(b->begin(), b->end()) : std::string("<missing>");
}

std::int64_t g_now = 1000;
std::int64_t fakeClock() { return g_now; }

class MemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = m::MemoryStore::init(dir.file("memories"), "embed-model", 4);
    ASSERT_NE(store, nullptr);
    store->clock = fakeClock;
    g_now = 1000;
  }

  // A fake embedder: the vector `next` (or, when empty, 3 components derived from the text).
  m::MemoryStore::EmbedFn embedder() {
    return [this](std::string_view text) -> std::optional<std::vector<float>> {
      ++embeds;
      last_embedded = std::string(text);
      if (fail_embed) return std::nullopt;
      if (!next.empty()) return next;
      return std::vector<float>{1.0f, static_cast<float>(text.size()), 0.5f};
    };
  }

  bool add(std::string_view scope, std::string_view text, std::string_view kind = "manual") {
    return store->addWith(embedder(), scope, text, kind);
  }

  m::MemoryStore::Doc doc(std::string_view scope) {
    std::pmr::monotonic_buffer_resource arena;
    return store->loadDoc(arena, scope);
  }

  std::string file(std::string_view scope) { return store->dir + "/" + std::string(scope) + ".json"; }

  testsupport::TmpDir dir;
  std::unique_ptr<m::MemoryStore> store;
  std::vector<float> next;
  bool fail_embed = false;
  int embeds = 0;
  std::string last_embedded;
};

TEST_F(MemoryStoreTest, AddDedupesAndCountsChanges) {
  EXPECT_TRUE(add("u1", "likes tea"));
  EXPECT_TRUE(add("u1", "likes tea"));
  auto d = doc("u1");
  EXPECT_EQ(d.seq, 1u);
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].id, 1u);
  EXPECT_EQ(d.items[0].kind, "manual");
  EXPECT_EQ(d.items[0].created, 1000);

  EXPECT_TRUE(add("u1", "semantic fact", "semantic"));
  d = doc("u1");
  EXPECT_EQ(d.seq, 2u);
  EXPECT_EQ(d.items[1].id, 2u);

  // Refusals: nothing is embedded or stored.
  EXPECT_FALSE(add(".bad", "x"));
  EXPECT_FALSE(add("u1", ""));
  fail_embed = true;
  EXPECT_FALSE(add("u1", "new text"));
  EXPECT_EQ(doc("u1").seq, 2u);
}

TEST_F(MemoryStoreTest, EvictionAtTheCap) {
  // 512 semantic items; two share the smallest creation time, the first of them goes.
  m::MemoryStore::Doc full;
  for (std::uint64_t i = 0; i < m::kMaxItems; ++i) {
    full.seq = i + 1;
    std::int64_t created = 5000 - static_cast<std::int64_t>(i);
    if (i == 300 || i == 400) created = 10;
    full.items.push_back(m::Item{i + 1, "semantic", "t" + std::to_string(i), created, {1.0f}});
  }
  std::pmr::monotonic_buffer_resource arena;
  ASSERT_TRUE(store->writeDoc(arena, "s", full));
  ASSERT_TRUE(add("s", "fresh", "semantic"));
  auto d = doc("s");
  ASSERT_EQ(d.items.size(), m::kMaxItems);
  EXPECT_EQ(d.seq, 513u);
  EXPECT_EQ(d.items.back().id, 513u);
  EXPECT_EQ(d.items[300].text, "t301") << "item 300 (first of the tied oldest) was removed, order kept";
  EXPECT_EQ(d.items[399].text, "t400");

  // Manual items are kept while any other remains; all-manual loses the first.
  for (auto& it : full.items) it.kind = "manual";
  full.items[7].kind = "semantic";
  full.items[7].created = 999999;
  ASSERT_TRUE(store->writeDoc(arena, "mix", full));
  ASSERT_TRUE(add("mix", "x"));
  EXPECT_EQ(doc("mix").items[7].text, "t8");
  full.items[7].kind = "manual";
  ASSERT_TRUE(store->writeDoc(arena, "all", full));
  ASSERT_TRUE(add("all", "x"));
  EXPECT_EQ(doc("all").items.front().text, "t1");
}

TEST_F(MemoryStoreTest, TextCutAtACharacterBoundary) {
  // 1999 ASCII bytes then a 2-byte character: the character would end at byte 2001.
  std::string text(1999, 'a');
  text += "\xC3\xA9";
  text += "tail";
  ASSERT_TRUE(add("u", text));
  EXPECT_EQ(last_embedded.size(), 1999u);
  EXPECT_EQ(doc("u").items[0].text, std::string(1999, 'a'));
  // A character ending exactly at the limit is kept whole; adding the uncut text again is a duplicate.
  std::string exact(1998, 'b');
  exact += "\xC3\xA9";
  exact += "more";
  ASSERT_TRUE(add("v", exact));
  EXPECT_EQ(doc("v").items[0].text.size(), 2000u);
  ASSERT_TRUE(add("v", exact));
  EXPECT_EQ(doc("v").items.size(), 1u);
  EXPECT_EQ(m::cutUtf8("\xE2\x82\xAC\xE2\x82\xAC", 4), "\xE2\x82\xAC");
  EXPECT_EQ(m::cutUtf8("abc", 2), "ab");
}

TEST_F(MemoryStoreTest, VectorsAreCutNormalisedAndReadBackExactly) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  next.resize(2048);
  for (float& x : next) x = u(rng);
  ASSERT_TRUE(add("v", "long vector"));
  auto d = doc("v");
  ASSERT_EQ(d.items[0].vec.size(), m::kMaxVecComponents);
  auto want = m::normTruncate(next);
  ASSERT_EQ(want.size(), 256u);
  double len = 0;
  for (float x : want) len += double(x) * x;
  EXPECT_NEAR(len, 1.0, 1e-5);
  for (std::size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(std::memcmp(&d.items[0].vec[i], &want[i], 4), 0) << "component " << i << " reads back bit for bit";
  }
  next.assign(10, 0.0f);
  ASSERT_TRUE(add("v", "zero"));
  EXPECT_EQ(doc("v").items[1].vec, std::vector<float>(10, 0.0f));
  // Every number is plain decimal.
  const std::string text = readText(file("v"));
  std::size_t at = text.find("\"vec\":[");
  ASSERT_NE(at, std::string::npos);
  std::string nums = text.substr(at + 7, text.find(']', at) - at - 7);
  EXPECT_EQ(nums.find_first_of("eE"), std::string::npos) << nums.substr(0, 200);
}

TEST_F(MemoryStoreTest, RemoveAndReadingRules) {
  ASSERT_TRUE(add("r", "one"));
  ASSERT_TRUE(add("r", "two"));
  const std::string before = readText(file("r"));
  EXPECT_FALSE(store->remove("r", 99));
  EXPECT_EQ(readText(file("r")), before) << "a missing id leaves the file unchanged";
  EXPECT_FALSE(store->remove("a/b", 1));
  EXPECT_TRUE(store->remove("r", 1));
  auto d = doc("r");
  EXPECT_EQ(d.seq, 3u);
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].text, "two");

  // Items without a text or an integer id drop out; odd members read with defaults.
  ASSERT_TRUE(fsx::writeWhole(file("odd"),
                              R"({"seq":-4,"items":[{"id":1},{"text":"x","id":"2"},)"
                              R"({"text":"ok","id":-5,"vec":[1,"a",2.5,null]},{"text":"k","id":3,"kind":7,"created":1.5}]})"));
  d = doc("odd");
  EXPECT_EQ(d.seq, 0u);
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].id, 0u);
  EXPECT_EQ(d.items[0].kind, "semantic");
  EXPECT_EQ(d.items[0].vec, (std::vector<float>{1.0f, 0.0f, 2.5f, 0.0f}));
  EXPECT_EQ(d.items[1].created, 0);
}

// A read error is not an empty scope: nothing is written over the file. An unparsable
// document is moved aside before the scope starts afresh.
TEST_F(MemoryStoreTest, UnreadableIsKeptAndUnparsableIsSetAside) {
  ASSERT_TRUE(add("k", "precious"));
  const std::string before = readText(file("k"));
  store->reader = [](std::string_view) { return fsx::ReadWhole{fsx::ReadStatus::failed, {}}; };
  EXPECT_FALSE(add("k", "other"));
  EXPECT_FALSE(store->remove("k", 1));
  EXPECT_FALSE(store->acceptRaw("k", R"({"v":1,"seq":99,"items":[]})"));
  store->reader = fsx::readWholeStatus;
  EXPECT_EQ(readText(file("k")), before);

  ASSERT_TRUE(fsx::writeWhole(file("broken"), "{not json"));
  ASSERT_TRUE(add("broken", "fresh start"));
  EXPECT_EQ(readText(file("broken") + ".bad"), "{not json");
  EXPECT_EQ(doc("broken").seq, 1u);
  std::pmr::monotonic_buffer_resource arena;
  auto scopes = store->listScopes(arena);
  EXPECT_EQ(std::count(scopes.begin(), scopes.end(), "broken"), 1) << "the set-aside copy is not a scope";
}

TEST_F(MemoryStoreTest, ReplicationAndAds) {
  std::pmr::monotonic_buffer_resource arena;
  m::MemoryStore::Doc d;
  d.seq = 5;
  ASSERT_TRUE(store->writeDoc(arena, "p", d));
  EXPECT_FALSE(store->acceptRaw("p", R"({"v":1,"seq":5,"items":[]})"));
  EXPECT_FALSE(store->acceptRaw("p", R"({"v":1,"seq":6})")) << "no items member";
  EXPECT_FALSE(store->acceptRaw("p", R"({"v":1,"seq":0,"items":[]})"));
  d.seq = 4;
  ASSERT_TRUE(store->writeDoc(arena, "p", d));
  const std::string peer = R"({"v":1,"seq":5,"items":[{"id":5,"kind":"manual","text":"t","created":1,"vec":[1]}]})";
  EXPECT_TRUE(store->acceptRaw("p", peer));
  EXPECT_EQ(readText(file("p")), peer);
  EXPECT_EQ(store->localRev("p"), 5u);
  EXPECT_EQ(store->localRev("missing"), 0u);

  auto ads = store->listAds(arena);
  ASSERT_EQ(ads.size(), 1u);
  EXPECT_EQ(ads[0].name, "p");
  EXPECT_EQ(ads[0].rev, 5u);
  EXPECT_EQ(ads[0].bytes, peer.size());
  auto raw = store->readRaw("p");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::string(raw->begin(), raw->end()), peer);
}

}  // namespace
