// ctest-labels: asan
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
#include "support/fifo_guard.h"
#include "support/tmpdir.h"

namespace m = server::memories;
namespace j = api::jsonutil;

namespace {

// An absent file comes back as the text "<missing>", so a test can assert that a file is gone with
// the same equality check it uses for contents. An empty file still reads as "".
std::string readText(const std::string& path) {
  auto b = fsx::readWholeAlloc(path);
  return b ? std::string(b->begin(), b->end()) : std::string("<missing>");
}

// Lives at namespace scope because fakeClock is a free function without captures. SetUp puts it
// back to 1000, which is the creation time the tests expect on added items.
std::int64_t g_now = 1000;
std::int64_t fakeClock() { return g_now; }

class MemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 4 is the number of recall results: CandidatesRerankAndFallback gets four texts until it
    // sets top_k to 6.
    store = m::MemoryStore::init(dir.file("memories"), "embed-model", 4);
    ASSERT_NE(store, nullptr);
    store->clock = fakeClock;
    g_now = 1000;
  }

  // A fake embedder: the vector `next` (or, when empty, 3 components derived from the text).
  m::MemoryStore::EmbedFn embedder() {
    // The lambda captures the fixture, so it must not outlive the test. The call is recorded
    // before the failure check, so last_embedded is also set by an attempt that fails, and
    // fail_embed wins over a vector in next.
    return [this](std::string_view text) -> std::optional<std::vector<float>> {
      ++embeds;
      last_embedded = std::string(text);
      if (fail_embed) return std::nullopt;
      if (!next.empty()) return next;
      return std::vector<float>{1.0f, static_cast<float>(text.size()), 0.5f};
    };
  }

  // True means the text is in the store afterwards, not that something was written: a duplicate
  // also returns true.
  bool add(std::string_view scope, std::string_view text, std::string_view kind = "manual") {
    return store->addWith(embedder(), scope, text, kind);
  }

  // Loads through the file on each call, so a test sees what was stored. The arena ends with this
  // function, so the returned Doc has to own its data.
  m::MemoryStore::Doc doc(std::string_view scope) {
    std::pmr::monotonic_buffer_resource arena;
    return store->loadDoc(arena, scope);
  }

  std::string file(std::string_view scope) { return store->dir + "/" + std::string(scope) + ".json"; }

  // Declared before store and therefore destroyed after it, so the directory object outlives the
  // store working in it.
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
  // seq counts changes rather than calls: the second add succeeded but left it at 1.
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
  // created falls as the index rises, down to 4489 at index 511, so position and age disagree. The
  // value 10 at 300 and 400 is the minimum, also below the 1000 that the fake clock gives the new
  // item.
  for (std::uint64_t i = 0; i < m::kMaxItems; ++i) {
    full.seq = i + 1;
    std::int64_t created = 5000 - static_cast<std::int64_t>(i);
    if (i == 300 || i == 400) created = 10;
    full.items.push_back(m::Item{i + 1, "semantic", "t" + std::to_string(i), created, {1.0f}});
  }
  std::pmr::monotonic_buffer_resource arena;
  // writeDoc stores the document as given, which fills the scope to the cap without 512 separate
  // adds.
  ASSERT_TRUE(store->writeDoc(arena, "s", full));
  ASSERT_TRUE(add("s", "fresh", "semantic"));
  auto d = doc("s");
  ASSERT_EQ(d.items.size(), m::kMaxItems);
  EXPECT_EQ(d.seq, 513u);
  // A new item takes the raised seq as its id, so ids keep growing after an eviction and 513 does
  // not clash with a stored one.
  EXPECT_EQ(d.items.back().id, 513u);
  EXPECT_EQ(d.items[300].text, "t301") << "item 300 (first of the tied oldest) was removed, order kept";
  // Index 400 moved down by one and still holds t400, so the second of the tied items survived.
  EXPECT_EQ(d.items[399].text, "t400");

  // Manual items are kept while any other remains; all-manual loses the first.
  for (auto& it : full.items) it.kind = "manual";
  // The one semantic item gets the newest time of all, so it can be chosen for its kind but not
  // for its age.
  full.items[7].kind = "semantic";
  full.items[7].created = 999999;
  ASSERT_TRUE(store->writeDoc(arena, "mix", full));
  ASSERT_TRUE(add("mix", "x"));
  EXPECT_EQ(doc("mix").items[7].text, "t8");
  // With manual items alone, position decides and not age: t0 goes, although items 300 and 400
  // still carry the much older time 10.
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
  // The cut comes before the embedding, so the vector describes the same 1999 bytes that are
  // stored.
  EXPECT_EQ(last_embedded.size(), 1999u);
  EXPECT_EQ(doc("u").items[0].text, std::string(1999, 'a'));
  // A character ending exactly at the limit is kept whole; adding the uncut text again is a duplicate.
  std::string exact(1998, 'b');
  // 1998 + 2 = 2000 bytes, so the character just fits and "more" is what gets cut off.
  exact += "\xC3\xA9";
  exact += "more";
  ASSERT_TRUE(add("v", exact));
  EXPECT_EQ(doc("v").items[0].text.size(), 2000u);
  // The duplicate check has to compare the cut text: the uncut argument would never equal the 2000
  // bytes stored.
  ASSERT_TRUE(add("v", exact));
  EXPECT_EQ(doc("v").items.size(), 1u);
  // Two 3-byte characters with a limit of 4: the limit falls inside the second one, so the cut
  // goes back to byte 3.
  EXPECT_EQ(m::cutUtf8("\xE2\x82\xAC\xE2\x82\xAC", 4), "\xE2\x82\xAC");
  EXPECT_EQ(m::cutUtf8("abc", 2), "ab");
}

TEST_F(MemoryStoreTest, VectorsAreCutNormalisedAndReadBackExactly) {
  // The fixed seed gives the same vector on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  next.resize(2048);
  for (float& x : next) x = u(rng);
  ASSERT_TRUE(add("v", "long vector"));
  auto d = doc("v");
  ASSERT_EQ(d.items[0].vec.size(), m::kMaxVecComponents);
  // The expected vector comes from the store's own helper, so its size and unit length are checked
  // separately before it serves as the reference.
  auto want = m::normTruncate(next);
  ASSERT_EQ(want.size(), 256u);
  double len = 0;
  for (float x : want) len += double(x) * x;
  EXPECT_NEAR(len, 1.0, 1e-5);
  for (std::size_t i = 0; i < 256; ++i) {
    // Comparing bytes is stricter than ==, which would take 0.0 and -0.0 as equal.
    EXPECT_EQ(std::memcmp(&d.items[0].vec[i], &want[i], 4), 0) << "component " << i << " reads back bit for bit";
  }
  // A zero vector has no length to divide by; it must stay zero and not turn into NaN. It also
  // keeps its 10 components, so short vectors are not padded to 256.
  next.assign(10, 0.0f);
  ASSERT_TRUE(add("v", "zero"));
  EXPECT_EQ(doc("v").items[1].vec, std::vector<float>(10, 0.0f));
  // Every number is plain decimal.
  const std::string text = readText(file("v"));
  // Finds the first item's list, the one with random components. The 7 below is the length of the
  // searched text, so nums starts at the first number and ends before the bracket.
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
  // A scope name with a slash is refused; as a file name it would lead into another directory.
  EXPECT_FALSE(store->remove("a/b", 1));
  EXPECT_TRUE(store->remove("r", 1));
  auto d = doc("r");
  // Two adds and one removal make 3. A removal counts as a change, while the two refused ones did
  // not.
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
// document is moved aside, and the scope does not start afresh until the set-aside copy
// is dealt with.
TEST_F(MemoryStoreTest, UnreadableIsKeptAndUnparsableIsSetAside) {
  ASSERT_TRUE(add("k", "precious"));
  const std::string before = readText(file("k"));
  // Simulates a file that exists but cannot be read. If add took this for a missing scope, it
  // would write a new document over "precious".
  store->reader = [](std::string_view) { return fsx::ReadWhole{fsx::ReadStatus::failed, {}}; };
  EXPECT_FALSE(add("k", "other"));
  EXPECT_FALSE(store->remove("k", 1));
  // seq 99 is newer than the local 1 and the document is well formed, so the failed read is the
  // reason for the refusal.
  EXPECT_FALSE(store->acceptRaw("k", R"({"v":1,"seq":99,"items":[]})"));
  // The real reader has to be back before the next part, which depends on the store reading the
  // broken file itself.
  store->reader = fsx::readWholeStatus;
  EXPECT_EQ(readText(file("k")), before);

  ASSERT_TRUE(fsx::writeWhole(file("broken"), "{not json"));
  // This add meets the damage: it moves the file aside and still refuses, so the caller learns
  // that the text was not stored.
  EXPECT_FALSE(add("broken", "fresh start"));
  EXPECT_EQ(readText(file("broken") + ".bad"), "{not json");
  EXPECT_EQ(readText(file("broken")), "<missing>");
  EXPECT_FALSE(add("broken", "fresh start")) << "still refused once set aside";
  EXPECT_FALSE(store->remove("broken", 1));
  EXPECT_EQ(readText(file("broken")), "<missing>");
  // The result is the bare file name, without the directory.
  EXPECT_EQ(server::sessions::damagedAside(store->dir, "broken"), std::optional<std::string>("broken.json.bad"));
  // Deleting the copy is what lifts the refusal; the scope then starts again at seq 1.
  fsx::deletePath(file("broken") + ".bad");
  EXPECT_EQ(server::sessions::damagedAside(store->dir, "broken"), std::nullopt);
  ASSERT_TRUE(add("broken", "fresh start"));
  EXPECT_EQ(doc("broken").seq, 1u);
  std::pmr::monotonic_buffer_resource arena;
  auto scopes = store->listScopes(arena);
  EXPECT_EQ(std::count(scopes.begin(), scopes.end(), "broken"), 1) << "the set-aside copy is not a scope";
}

// A damaged scope is set aside at whatever read meets it (a listing of the scope
// included), with one log line naming both paths; it then reads as an empty scope.
TEST_F(MemoryStoreTest, DamagedScopeIsSetAsideWhenRead) {
  // JSON that stops in the middle of a string, as a partly written file would.
  const std::string cut = R"({"v":1,"seq":2,"items":[{"id":1,"kind":"manual","text":"tru)";
  ASSERT_TRUE(fsx::writeWhole(file("d"), cut));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(doc("d").items.empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "memories: damaged document " + file("d") + " moved to " + file("d") + ".bad\n");
  EXPECT_EQ(readText(file("d") + ".bad"), cut);
  EXPECT_EQ(readText(file("d")), "<missing>");
  // Revision 0 is also what a scope that never existed reports.
  EXPECT_EQ(store->localRev("d"), 0u);
}

// A FIFO (or anything else that is not a regular file) named like a scope document is no
// scope, and no operation waits on it.
TEST_F(MemoryStoreTest, FifoNamedLikeADocumentIsSkipped) {
  ASSERT_TRUE(add("live", "a fact"));
  // Opening a FIFO for reading normally blocks until a writer opens it, so an operation that
  // opened this path like a plain file would hang.
  testsupport::FifoGuard fifo(file("p"));
  ASSERT_TRUE(fifo.made());
  std::pmr::monotonic_buffer_resource arena;
  EXPECT_EQ(store->listScopes(arena), (std::vector<std::string>{"live"}));
  auto ads = store->listAds(arena);
  ASSERT_EQ(ads.size(), 1u);
  EXPECT_EQ(ads[0].name, "live");
  EXPECT_FALSE(add("p", "a fact"));
  EXPECT_FALSE(store->remove("p", 1));
  EXPECT_FALSE(store->acceptRaw("p", R"({"v":1,"seq":5,"items":[]})"));
  EXPECT_EQ(store->localRev("p"), 0u);
  EXPECT_FALSE(store->readRaw("p").has_value());
  EXPECT_FALSE(store->recallWith(embedder(), {}, "p", "fact").has_value());
  // Checked last so that it covers the listings and all the calls above.
  EXPECT_FALSE(fifo.released()) << "an operation waited on the FIFO";
}

// Temporary files of writes cut short by a kill are removed when the store opens.
TEST_F(MemoryStoreTest, OpeningRemovesLeftoverTemporaryFiles) {
  ASSERT_TRUE(add("a", "kept"));
  ASSERT_TRUE(fsx::writeWhole(file("a") + ".tmp", "{\"v\":1,"));
  // This name ends in .tmp but does not have the form <scope>.json.tmp, so opening the store must
  // leave it alone.
  ASSERT_TRUE(fsx::writeWhole(store->dir + "/notes.tmp", "mine"));
  auto again = m::MemoryStore::init(store->dir, "embed-model", 4);
  ASSERT_NE(again, nullptr);
  auto names = fsx::listDir(store->dir).value();
  // Sorted so that the comparison does not depend on the order of the directory listing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "notes.tmp"}));
}

TEST_F(MemoryStoreTest, ReplicationAndAds) {
  std::pmr::monotonic_buffer_resource arena;
  m::MemoryStore::Doc d;
  d.seq = 5;
  ASSERT_TRUE(store->writeDoc(arena, "p", d));
  // An equal seq is refused: a peer's document must be strictly newer than the local one.
  EXPECT_FALSE(store->acceptRaw("p", R"({"v":1,"seq":5,"items":[]})"));
  EXPECT_FALSE(store->acceptRaw("p", R"({"v":1,"seq":6})")) << "no items member";
  EXPECT_FALSE(store->acceptRaw("p", R"({"v":1,"seq":6,"items":{}})")) << "items not a list";
  EXPECT_FALSE(store->acceptRaw("p", R"({"v":1,"seq":0,"items":[]})"));
  // writeDoc does not compare revisions, so it can take the scope back to 4 and make the peer's 5
  // newer.
  d.seq = 4;
  ASSERT_TRUE(store->writeDoc(arena, "p", d));
  const std::string peer = R"({"v":1,"seq":5,"items":[{"id":5,"kind":"manual","text":"t","created":1,"vec":[1]}]})";
  EXPECT_TRUE(store->acceptRaw("p", peer));
  // The accepted bytes are stored as received, not parsed and written out again, so ads and
  // readRaw below can be compared with peer directly.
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

// ---------------------------------------------------------------------------
// Recall
// ---------------------------------------------------------------------------

TEST(Recall, Tokens) {
  // A term is a run of ASCII letters and digits, lowercased. Other bytes separate terms, including
  // both bytes of a UTF-8 accent, and runs of one character are dropped: "x_y-zz" leaves just
  // "zz".
  struct Row {
    const char* text;
    std::vector<std::string> terms;
  } rows[] = {
      {"Hello, WORLD 42x", {"hello", "world", "42x"}},
      {"a b c to", {"to"}},
      {"caf\xC3\xA9 au lait", {"caf", "au", "lait"}},
      {"na\xC3\xAFve", {"na", "ve"}},
      {"", {}},
      {"x_y-zz", {"zz"}},
  };
  for (const Row& r : rows) {
    m::MemoryStore::TermIter it{r.text};
    std::vector<std::string> got;
    while (auto t = it.next()) got.push_back(*t);
    EXPECT_EQ(got, r.terms) << r.text;
  }
  // Whole terms are compared, so TEAS does not count as tea.
  EXPECT_EQ(m::MemoryStore::termFreq("tea", "Tea, tea and TEAS"), 2u);
}

// BM25 on three items against a hand computation (k1 1.2, b 0.75).
TEST(Recall, Bm25MatchesAHandComputation) {
  std::vector<m::Item> items = {{1, "manual", "green tea", 0, {}},
                                {2, "manual", "tea tea time", 0, {}},
                                {3, "manual", "coffee", 0, {}}};
  auto score = m::MemoryStore::bm25Scores(items, "Tea please");
  // N 3, dl 2 3 1, avgdl 2; "tea": df 2, idf ln(1 + 1.5/2.5); "please": df 0.
  const double idf = std::log(1.0 + 1.5 / 2.5);
  // One "tea" in an item of average length: the length factor is 0.25 + 0.75 = 1, the fraction 2.2
  // / 2.2 = 1, and the score is the idf itself, about 0.470.
  const float s0 = static_cast<float>(idf * 1 * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 2 / 2.0)));
  // Two hits in three words: the length factor is 1.375, so 4.4 / 3.65 is about 1.205 and the
  // score about 0.567. The second hit adds far less than the first.
  const float s1 = static_cast<float>(idf * 2 * 2.2 / (2 + 1.2 * (0.25 + 0.75 * 3 / 2.0)));
  EXPECT_EQ(score, (std::vector<float>{s0, s1, 0.0f}));
  EXPECT_EQ(m::MemoryStore::bm25Scores(items, "a b"), (std::vector<float>{0, 0, 0})) << "no terms";
}

TEST(Recall, ReciprocalRankTiesKeepOlderItemsFirst) {
  std::vector<float> fused(4, 0.0f);
  m::MemoryStore::addRrf(fused, {0.5f, 0.9f, 0.5f, 0.0f});
  // Ranks count from 0 and add 1 / (60 + rank): 0.9 is first, then the two 0.5 in index order. The
  // score 0 gets no share at all, so an item without a match gains nothing from its position.
  EXPECT_EQ(fused, (std::vector<float>{1.0f / 61, 1.0f / 60, 1.0f / 62, 0.0f}));
  // Sums over the shared components without dividing by lengths: 1*4 + 2*5 = 14. It is a true
  // cosine just for unit vectors, which is why vectors are normalised before they are stored.
  EXPECT_EQ(m::cosine(std::vector<float>{1, 2, 3}, std::vector<float>{4, 5}), 14.0f);
  EXPECT_EQ(m::cosine({}, std::vector<float>{4, 5}), 0.0f);
}

class RecallTest : public MemoryStoreTest {
 protected:
  // Items whose vectors point along axis i (dense score 1 for a query along the same axis).
  void fill(std::size_t n) {
    std::pmr::monotonic_buffer_resource arena;
    m::MemoryStore::Doc d;
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<float> v(n, 0.0f);
      v[i] = 1.0f;
      d.items.push_back(m::Item{i + 1, "semantic", "memory " + std::to_string(i), 0, v});
    }
    d.seq = n;
    ASSERT_TRUE(store->writeDoc(arena, "r", d));
  }
  m::MemoryStore::RerankFn reranker() {
    // Scores rise with the position, so the last candidate wins. The size is recorded before the
    // failure check, so failed calls are counted too.
    return [this](std::string_view, std::span<const std::string_view> docs) -> std::optional<std::vector<float>> {
      rerank_sizes.push_back(docs.size());
      if (fail_rerank) return std::nullopt;
      std::vector<float> scores;
      for (std::size_t i = 0; i < docs.size(); ++i) scores.push_back(static_cast<float>(i));  // reverses
      return scores;
    };
  }
  std::vector<std::size_t> rerank_sizes;
  bool fail_rerank = false;
};

TEST_F(RecallTest, CandidatesRerankAndFallback) {
  fill(20);
  next.assign(20, 0.0f);
  next[5] = 1.0f;  // closest to item 5
  // The word "query" occurs in no item, so the vectors alone decide the order here.
  auto r = store->recallWith(embedder(), {}, "r", "query");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0], "memory 5");
  EXPECT_EQ((*r)[1], "memory 0") << "ties keep the older items first";

  store->rerank_model = "judge";
  r = store->recallWith(embedder(), reranker(), "r", "query");
  // Twice top_k candidates go to the reranker: 8 for 4 results, and 12 below once top_k is 6.
  ASSERT_EQ(rerank_sizes, (std::vector<std::size_t>{8}));
  // The fused order is 5, 0, 1, 2, 3, 4, 6, 7, so item 7 is the last candidate and comes first
  // after the reversal.
  EXPECT_EQ(r->front(), "memory 7") << "the reranker reversed the eight candidates";
  store->top_k = 6;
  r = store->recallWith(embedder(), reranker(), "r", "query");
  EXPECT_EQ(rerank_sizes.back(), 12u);
  EXPECT_EQ(r->size(), 6u);

  fail_rerank = true;
  r = store->recallWith(embedder(), reranker(), "r", "query");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->front(), "memory 5") << "a failing rerank falls back to the fused order";
}

TEST_F(RecallTest, SmallScopesWordsAndEmptyVectors) {
  store->rerank_model = "judge";
  fill(1);
  EXPECT_EQ(store->recallWith(embedder(), reranker(), "r", "q")->size(), 1u);
  EXPECT_TRUE(rerank_sizes.empty()) << "one candidate skips rerank";

  // An item without a vector scores -1 densely but is still found by its words.
  std::pmr::monotonic_buffer_resource arena;
  m::MemoryStore::Doc d;
  d.items.push_back(m::Item{1, "manual", "likes jazz", 0, {1.0f, 0.0f}});
  d.items.push_back(m::Item{2, "manual", "lives in Paris", 0, {}});
  d.items.push_back(m::Item{3, "manual", "plays chess", 0, {0.0f, 1.0f}});
  d.seq = 3;
  ASSERT_TRUE(store->writeDoc(arena, "w", d));
  // The recalls below pass no reranker, so the model name is emptied again first.
  store->rerank_model.clear();
  // The stored vectors have two components, so the third has no partner and the dot products are
  // 0. The word match on "paris", found despite the capitals, decides first place; the other two
  // stay tied in stored order.
  next = {0.0f, 0.0f, 1.0f};  // no dense contribution at all
  auto r = store->recallWith(embedder(), {}, "w", "PARIS trip");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::string>{"lives in Paris", "likes jazz", "plays chess"}));

  // No result is reported as nullopt and not as an empty list: for a scope without items, for an
  // empty query and for a failed embedding.
  EXPECT_FALSE(store->recallWith(embedder(), {}, "empty", "x").has_value());
  EXPECT_FALSE(store->recallWith(embedder(), {}, "w", "").has_value());
  fail_embed = true;
  EXPECT_FALSE(store->recallWith(embedder(), {}, "w", "x").has_value());
  fail_embed = false;
  // The query is cut to 2000 bytes at a character boundary before embedding.
  std::string q(1999, 'q');
  q += "\xC3\xA9";
  ASSERT_TRUE(store->recallWith(embedder(), {}, "w", q).has_value());
  EXPECT_EQ(last_embedded, std::string(1999, 'q'));
}

}  // namespace
