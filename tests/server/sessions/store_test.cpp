// ctest-labels: asan;tsan
#include "server/sessions/sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "api/jsonutil.h"
#include "fsx.h"
#include "support/fifo_guard.h"
#include "support/tmpdir.h"

namespace s = server::sessions;
namespace j = api::jsonutil;

namespace {

std::string readText(const std::string& path) {
  auto b = fsx::readWholeAlloc(path);
  return b ? std::string(b->begin(), b->end()) : std::string("<missing>");
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = s::SessionStore::init(dir.file("sessions"), 24000);
    ASSERT_NE(store, nullptr);
  }

  // Appends the turns given as a JSON array text.
  std::optional<std::pair<std::size_t, std::size_t>> append(std::string_view id, std::string_view turns_json,
                                                            std::string_view answer) {
    std::pmr::monotonic_buffer_resource arena;
    auto v = j::parseKeepingNumberText(arena, turns_json);
    EXPECT_TRUE(v.has_value());
    return store->append(id, v->items(), answer);
  }

  std::string file(std::string_view id) { return store->dir + "/" + std::string(id) + ".json"; }

  testsupport::TmpDir dir;
  std::unique_ptr<s::SessionStore> store;
};

TEST(SessionIds, Rule) {
  const std::string max(64, 'a');
  struct Row {
    std::string id;
    bool ok;
  } rows[] = {
      {max, true}, {max + "a", false}, {"a.b_c-D9", true}, {"x.", true},      {".x", false},
      {"a/b", false}, {"a b", false},   {"", false},        {"..", false},     {"é", false},
  };
  for (const Row& r : rows) EXPECT_EQ(s::validId(r.id), r.ok) << r.id;
}

TEST_F(SessionStoreTest, AppendLoadDeleteAndTheRevisionTrail) {
  // The first answered request: rev 1, empty summary, the new turns plus the answer. The
  // turns are kept exactly as sent, number texts included.
  auto r = append("s1", R"([{"role":"user","content":"hi","x":1.50,"n":7}])", "hello");
  ASSERT_TRUE(r.has_value());
  const std::string want1 =
      R"({"v":1,"rev":1,"summary":"","turns":[{"role":"user","content":"hi","x":1.50,"n":7},)"
      R"({"role":"assistant","content":"hello"}]})";
  EXPECT_EQ(readText(file("s1")), want1);
  EXPECT_EQ(r->second, 2u);
  EXPECT_EQ(r->first, std::string(R"([{"role":"user","content":"hi","x":1.50,"n":7},{"role":"assistant","content":"hello"}])").size());

  ASSERT_TRUE(append("s1", R"([{"role":"user","content":"again"}])", "ok"));
  std::pmr::monotonic_buffer_resource arena;
  auto l = store->load(arena, "s1");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->rev, 2u);
  EXPECT_EQ(l->summary, "");
  ASSERT_EQ(l->turns.size(), 4u);
  EXPECT_EQ(*j::getStr(l->turns[2], "content"), "again");
  EXPECT_EQ(store->localRev("s1"), 2u);

  // Delete twice: a tombstone at rev 3, then a refusal that leaves it alone.
  EXPECT_TRUE(store->delete_("s1"));
  EXPECT_EQ(readText(file("s1")), R"({"v":1,"rev":3,"deleted":true})");
  EXPECT_FALSE(store->delete_("s1"));
  EXPECT_EQ(readText(file("s1")), R"({"v":1,"rev":3,"deleted":true})");
  EXPECT_FALSE(store->load(arena, "s1").has_value());
  EXPECT_EQ(store->localRev("s1"), 3u) << "tombstones count with their revision";

  // Used again after its deletion: a fresh conversation above the tombstone's revision.
  ASSERT_TRUE(append("s1", R"([{"role":"user","content":"back"}])", "yes"));
  l = store->load(arena, "s1");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->rev, 4u);
  EXPECT_EQ(l->turns.size(), 2u);

  // Nothing is left behind under a temporary name; documents are private.
  auto names = fsx::listDir(store->dir);
  ASSERT_TRUE(names.has_value());
  for (const std::string& n : *names) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
  EXPECT_EQ(modeOf(file("s1")), 0600u);
  EXPECT_EQ(modeOf(store->dir), 0700u);
}

TEST_F(SessionStoreTest, ListHidesTombstonesAndOddFilesButAdsShowThem) {
  ASSERT_TRUE(append("live", R"([])", "a"));
  ASSERT_TRUE(append("gone", R"([])", "b"));
  ASSERT_TRUE(store->delete_("gone"));
  ASSERT_TRUE(fsx::writeWhole(file("arr"), "[1,2]"));
  ASSERT_TRUE(fsx::writeWhole(file("norev"), R"({"turns":[]})"));
  ASSERT_TRUE(fsx::writeWhole(file(".hidden"), R"({"rev":9})"));
  ASSERT_TRUE(fsx::writeWhole(store->dir + "/notes.txt", "x"));

  std::pmr::monotonic_buffer_resource arena;
  auto ids = store->list(arena);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"live", "norev"}));

  auto ads = store->listAds(arena);
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> got;
  for (const auto& a : ads) got[a.name] = {a.rev, a.bytes};
  ASSERT_EQ(got.size(), 4u);  // live, gone, arr, norev; never ".hidden"
  EXPECT_EQ(got["gone"].first, 2u);
  EXPECT_EQ(got["gone"].second, readText(file("gone")).size());
  EXPECT_EQ(got["arr"].first, 0u);
  EXPECT_EQ(got["norev"].first, 0u);

  // A document without "rev" continues at 1. An array is damaged: set aside, and refused
  // until the set-aside copy is dealt with; only then does the session start at 1.
  ASSERT_TRUE(append("norev", R"([])", "x"));
  EXPECT_EQ(store->localRev("norev"), 1u);
  EXPECT_FALSE(store->load(arena, "arr").has_value());
  EXPECT_EQ(store->damagedName("arr"), std::optional<std::string>("arr.json.bad"));
  EXPECT_FALSE(append("arr", R"([])", "x"));
  fsx::deletePath(file("arr") + ".bad");
  EXPECT_EQ(store->damagedName("arr"), std::nullopt);
  ASSERT_TRUE(append("arr", R"([])", "x"));
  EXPECT_EQ(store->localRev("arr"), 1u);
}

// Revisions far above what a session reaches by itself (a peer's document or an edited
// file can carry them) go on by one, and the document written stays readable.
TEST_F(SessionStoreTest, LargeRevisionsGoOnByOne) {
  for (std::uint64_t rev : {std::uint64_t{1000000000000000}, std::uint64_t{1} << 53}) {
    const std::string id = "r" + std::to_string(rev);
    ASSERT_TRUE(store->acceptRaw(id, R"({"v":1,"rev":)" + std::to_string(rev) + R"(,"summary":"","turns":[]})"));
    ASSERT_TRUE(append(id, R"([{"role":"user","content":"q"}])", "a"));
    EXPECT_EQ(readText(file(id)), R"({"v":1,"rev":)" + std::to_string(rev + 1) +
                                      R"(,"summary":"","turns":[{"role":"user","content":"q"},)"
                                      R"({"role":"assistant","content":"a"}]})");
    std::pmr::monotonic_buffer_resource arena;
    auto l = store->load(arena, id);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->rev, rev + 1);
  }
}

// A damaged document (cut short by a full disk, say) is moved aside with one log line
// naming both paths, by every operation that would otherwise take it for no session and
// write over it; listing leaves it where it is. The session is then refused as damaged,
// never restarted at revision 1, until the copy is dealt with (a peer's document taken
// by replication puts a readable one in its place).
TEST_F(SessionStoreTest, DamagedDocumentIsSetAsideNeverWrittenOver) {
  const std::string cut = R"({"v":1,"rev":3,"summary":"","turns":[{"role":"user","content":"keep)";
  struct Row {
    const char* what;
    std::function<void()> op;
    std::string after;  // the document in place afterwards
  };
  std::pmr::monotonic_buffer_resource arena;
  const std::vector<Row> rows = {
      {"load", [&] { EXPECT_FALSE(store->load(arena, "d").has_value()); }, "<missing>"},
      {"append", [&] { EXPECT_FALSE(append("d", R"([])", "x").has_value()); }, "<missing>"},
      {"delete", [&] { EXPECT_FALSE(store->delete_("d")); }, "<missing>"},
      {"acceptRaw", [&] { EXPECT_TRUE(store->acceptRaw("d", R"({"rev":2,"turns":[]})")); }, R"({"rev":2,"turns":[]})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(fsx::writeWhole(file("d"), cut));
    fsx::deletePath(file("d") + ".bad");
    EXPECT_TRUE(store->list(arena).empty());
    EXPECT_EQ(readText(file("d")), cut) << "listing moves nothing";
    ::testing::internal::CaptureStderr();
    r.op();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(readText(file("d") + ".bad"), cut);
    EXPECT_EQ(readText(file("d")), r.after);
    EXPECT_EQ(log, "sessions: damaged document " + file("d") + " moved to " + file("d") + ".bad\n");
    if (r.after != "<missing>") {
      EXPECT_EQ(store->damagedName("d"), std::nullopt);
      continue;
    }
    EXPECT_EQ(store->damagedName("d"), std::optional<std::string>("d.json.bad"));
    // Every later use is refused the same way, and nothing is written.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(store->load(arena, "d").has_value());
    EXPECT_FALSE(append("d", R"([])", "x").has_value());
    EXPECT_FALSE(store->delete_("d"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readText(file("d")), "<missing>");
    EXPECT_EQ(readText(file("d") + ".bad"), cut);
  }
}

// A FIFO (or anything else that is not a regular file) named like a document is no
// session, and no operation waits on it.
TEST_F(SessionStoreTest, FifoNamedLikeADocumentIsSkipped) {
  ASSERT_TRUE(append("live", R"([])", "a"));
  testsupport::FifoGuard fifo(file("p"));
  ASSERT_TRUE(fifo.made());
  std::pmr::monotonic_buffer_resource arena;
  EXPECT_EQ(store->list(arena), (std::vector<std::string>{"live"}));
  auto ads = store->listAds(arena);
  ASSERT_EQ(ads.size(), 1u);
  EXPECT_EQ(ads[0].name, "live");
  EXPECT_FALSE(store->load(arena, "p").has_value());
  EXPECT_FALSE(append("p", R"([])", "a").has_value());
  EXPECT_FALSE(store->delete_("p"));
  EXPECT_FALSE(store->acceptRaw("p", R"({"rev":5,"turns":[]})"));
  EXPECT_EQ(store->localRev("p"), 0u);
  EXPECT_FALSE(store->readRaw("p").has_value());
  EXPECT_FALSE(fifo.released()) << "an operation waited on the FIFO";
  EXPECT_FALSE(fsx::statPath(file("p").c_str()).is_file) << "left in place";
}

// Temporary files of writes cut short by a kill are removed when the store opens.
TEST_F(SessionStoreTest, OpeningRemovesLeftoverTemporaryFiles) {
  ASSERT_TRUE(append("a", R"([])", "x"));
  const std::string doc = readText(file("a"));
  ASSERT_TRUE(fsx::writeWhole(file("a") + ".tmp", "{\"v\":1,\"rev\":2,"));
  ASSERT_TRUE(fsx::writeWhole(file("b") + ".tmp", std::string(1000, 'x')));
  ASSERT_TRUE(fsx::writeWhole(store->dir + "/notes.tmp", "mine"));
  auto again = s::SessionStore::init(store->dir, 24000);
  ASSERT_NE(again, nullptr);
  auto names = fsx::listDir(store->dir).value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "notes.tmp"}));
  EXPECT_EQ(readText(file("a")), doc);
}

// A read that fails (not a missing file) must never be taken for "no conversation".
TEST_F(SessionStoreTest, UnreadableFileIsNotOverwritten) {
  ASSERT_TRUE(append("s", R"([{"role":"user","content":"keep me"}])", "a"));
  const std::string before = readText(file("s"));
  store->reader = [](std::string_view) { return fsx::ReadWhole{fsx::ReadStatus::failed, {}}; };
  EXPECT_FALSE(append("s", R"([])", "b").has_value());
  EXPECT_FALSE(store->delete_("s"));
  EXPECT_FALSE(store->acceptRaw("s", R"({"v":1,"rev":50,"summary":"","turns":[]})"));
  EXPECT_EQ(store->localRev("s"), 0u);
  store->reader = fsx::readWholeStatus;
  EXPECT_EQ(readText(file("s")), before);
}

TEST_F(SessionStoreTest, AcceptRawRevisionRules) {
  ASSERT_TRUE(append("s", R"([])", "a"));
  ASSERT_TRUE(append("s", R"([])", "b"));  // local rev 2
  struct Row {
    const char* doc;
    bool accepted;
  } rows[] = {
      {R"({"rev":0,"turns":[]})", false},
      {R"({"rev":-3,"turns":[]})", false},
      {R"({"rev":"9"})", false},
      {R"([{"rev":9}])", false},
      {"not json", false},
      {R"({"v":1,"rev":9,"summary":""})", false},              // no turns
      {R"({"v":1,"rev":9,"turns":{}})", false},                // turns not a list
      {R"({"v":1,"rev":9,"deleted":false})", false},           // neither
      {R"({"v":1,"rev":2,"summary":"","turns":[]})", false},  // equal
      {R"({"v":1,"rev":3,"summary":"peer","turns":[]})", true},
      {R"({"v":1,"rev":4,"deleted":true})", true},  // tombstones replicate
      {R"({"v":1,"rev":4,"summary":"late","turns":[]})", false},
  };
  for (const Row& r : rows) EXPECT_EQ(store->acceptRaw("s", r.doc), r.accepted) << r.doc;
  EXPECT_EQ(readText(file("s")), R"({"v":1,"rev":4,"deleted":true})") << "stored byte for byte";
  EXPECT_FALSE(store->acceptRaw("../x", R"({"rev":9})"));
  EXPECT_TRUE(store->acceptRaw("new", R"({"rev":7,"turns":[]})"));
  EXPECT_EQ(store->localRev("new"), 7u);
  auto raw = store->readRaw("new");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::string(raw->begin(), raw->end()), R"({"rev":7,"turns":[]})");
  EXPECT_FALSE(store->readRaw("a/b").has_value());
  EXPECT_FALSE(store->readRaw("absent").has_value());
}

TEST_F(SessionStoreTest, InitAndPaths) {
  EXPECT_EQ(s::SessionStore::init(std::string(4096, 'd'), 1), nullptr);
  ASSERT_TRUE(fsx::writeWhole(dir.file("plain"), "x"));
  EXPECT_EQ(s::SessionStore::init(dir.file("plain"), 1), nullptr) << "a file is not a directory";
  EXPECT_NE(s::SessionStore::init(store->dir, 1), nullptr) << "an existing directory is fine";
  EXPECT_FALSE(s::docPath(std::string(4096 - 7, 'd'), "ab").has_value());
  EXPECT_TRUE(s::docPath(std::string(4096 - 9, 'd'), "a").has_value());
}

// Concurrent appends to one session are serialised by the store: every one lands.
TEST_F(SessionStoreTest, EightThreadsAppendingToOneSession) {
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string turn = R"([{"role":"user","content":")" + std::to_string(t) + "-" + std::to_string(i) + R"("}])";
        EXPECT_TRUE(append("shared", turn, "r").has_value());
      }
    });
  }
  for (auto& t : ts) t.join();
  std::pmr::monotonic_buffer_resource arena;
  auto l = store->load(arena, "shared");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->rev, static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(l->turns.size(), static_cast<std::size_t>(2 * kThreads * kEach));
}

}  // namespace
