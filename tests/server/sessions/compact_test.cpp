// ctest-labels: asan;tsan
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

#include "api/jsonutil.h"
#include "runtime/runtime.h"
#include "server/memories.h"
#include "server/sessions/sessions.h"
#include "support/tmpdir.h"

namespace s = server::sessions;
namespace j = api::jsonutil;

namespace {

// The arena dies on return, so the text is copied into an owned string first.
std::string text(const j::Value& v) {
  std::pmr::monotonic_buffer_resource arena;
  return std::string(*j::stringify(arena, v));
}

// ---------------------------------------------------------------------------
// Assembly
// ---------------------------------------------------------------------------

TEST(Assemble, StoredConversationGoesInFrontOfTheNewTurns) {
  std::pmr::monotonic_buffer_resource arena;
  auto stored = j::parse(arena, R"({"rev":3,"summary":"S","turns":[{"role":"user","content":"old"},{"role":"assistant","content":"a"}]})");
  auto loaded = s::SessionStore::parseDoc(arena, *j::stringify(arena, *stored));
  ASSERT_TRUE(loaded.has_value());
  struct Row {
    const char* body;
    const char* messages;  // after assembly
    const char* fresh;     // returned new turns
  } rows[] = {
      {R"({"messages":[{"role":"system","content":"sys"},{"role":"system","content":"sys2"},{"role":"user","content":"q"},{"role":"user","content":"q2"}]})",
       R"([{"role":"system","content":"sys"},{"role":"system","content":"sys2"},{"role":"system","content":"Summary of the earlier conversation: S"},{"role":"user","content":"old"},{"role":"assistant","content":"a"},{"role":"user","content":"q"},{"role":"user","content":"q2"}])",
       R"([{"role":"user","content":"q"},{"role":"user","content":"q2"}])"},
      // No leading system message: the summary comes first.
      {R"({"messages":[{"role":"user","content":"q"}]})",
       R"([{"role":"system","content":"Summary of the earlier conversation: S"},{"role":"user","content":"old"},{"role":"assistant","content":"a"},{"role":"user","content":"q"}])",
       R"([{"role":"user","content":"q"}])"},
      // A first message without a role ends the system run at once.
      {R"({"messages":[{"content":"x"},{"role":"system","content":"late"}]})",
       R"([{"role":"system","content":"Summary of the earlier conversation: S"},{"role":"user","content":"old"},{"role":"assistant","content":"a"},{"content":"x"},{"role":"system","content":"late"}])",
       R"([{"content":"x"},{"role":"system","content":"late"}])"},
  };
  // assemble rewrites "messages" inside the body it is given, so each row parses its own body,
  // while the loaded session is shared by all rows.
  for (const Row& r : rows) {
    auto body = j::parse(arena, r.body);
    auto fresh = s::assemble(arena, *body, *loaded);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(text(*j::get(*body, "messages")), r.messages) << r.body;
    j::Value arr = j::arr(arena);
    for (const auto& v : *fresh) ASSERT_TRUE(j::append(arr, v));
    EXPECT_EQ(text(arr), r.fresh) << r.body;
    // newTurns, run on a freshly parsed body that was never assembled, has to pick out the same
    // turns that assemble returned.
    EXPECT_EQ(text(arr), text([&] {
                j::Value a = j::arr(arena);
                for (const auto& v : s::newTurns(*j::parse(arena, r.body))) (void)j::append(a, v);
                return a;
              }()));
  }
  // Without a "messages" array nothing changes; an empty session adds nothing.
  auto body = j::parse(arena, R"({"messages":"hi"})");
  EXPECT_TRUE(s::assemble(arena, *body, *loaded)->empty());
  EXPECT_EQ(text(*body), R"({"messages":"hi"})");
  body = j::parse(arena, R"({"messages":[{"role":"user","content":"q"}]})");
  ASSERT_TRUE(s::assemble(arena, *body, s::Loaded{}).has_value());
  EXPECT_EQ(text(*body), R"({"messages":[{"role":"user","content":"q"}]})");
}

// ---------------------------------------------------------------------------
// Compaction with a scripted engine
// ---------------------------------------------------------------------------

struct Call {
  // One recorded engine request. The strings are copies, so they can be read after the request's
  // arena is gone.
  std::string model;
  std::size_t max_tokens;
  std::string system, user;
  std::string body;
};

class CompactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = s::SessionStore::init(dir.file("s"), 24000);
    ASSERT_NE(store, nullptr);
  }

  // Answers the summary request with `summary` and the fact request with `facts`.
  s::GenerateFn scripted() {
    // The lambda holds the fixture by pointer and reads summary, facts and the hooks without a
    // lock, so tests set these only while no compaction is running.
    return [this](s::Arena& arena, const runtime::GenRequest& req) -> std::optional<std::string> {
      Call c;
      c.model = req.model;
      c.max_tokens = req.max_tokens;
      auto msgs = j::get(req.raw, "messages")->items();
      c.system = std::string(*j::getStr(msgs[0], "content"));
      c.user = std::string(*j::getStr(msgs[1], "content"));
      c.body = std::string(*j::stringify(arena, req.raw));
      {
        // The lock covers just the push and is released before the hook below, which may block for
        // a long time or call back into the store.
        std::lock_guard lock(mu);
        calls.push_back(c);
      }
      // The system prompt tells the summary request from the fact request. The hook runs after the
      // call is recorded and before it is answered, which lets a test act while the summary is
      // still pending.
      if (during_summary && c.system == s::kCompactSystem) during_summary();
      if (fail_summary && c.system == s::kCompactSystem) return std::nullopt;
      return c.system == s::kCompactSystem ? summary : facts;
    };
  }

  // Writes the document directly at revision 7, replacing what was there, so a completed
  // compaction shows up as revision 8. Content is the turn's index followed by the filler: turn 3
  // with 5 bytes is an assistant turn "3xxxxx". summary_text goes in unescaped and must not hold
  // quotes or backslashes.
  void seed(std::size_t turns, std::size_t content_bytes = 5, std::string_view summary_text = "") {
    std::string doc = R"({"v":1,"rev":7,"summary":")" + std::string(summary_text) + R"(","turns":[)";
    for (std::size_t i = 0; i < turns; ++i) {
      if (i > 0) doc += ",";
      doc += R"({"role":")" + std::string(i % 2 ? "assistant" : "user") + R"(","content":")" + std::to_string(i) +
             std::string(content_bytes, 'x') + R"("})";
    }
    doc += "]}";
    ASSERT_TRUE(s::SessionStore::writeAtomic(*store->pathFor("c"), doc));
  }

  // Loads into the fixture's arena, so the returned turns stay valid until the test ends. A failed
  // load is reported and yields an empty session.
  s::Loaded loadNow() {
    auto l = store->load(arena, "c");
    EXPECT_TRUE(l.has_value());
    return l.value_or(s::Loaded{});
  }

  // Waits for the background work to end, after which calls and the stored document can be read
  // without locking.
  void compact(s::EmbedFn embed = {}) {
    store->compactAsyncWith(scripted(), std::move(embed), "c", "req-model", "scope1");
    store->waitForCompactions();
  }

  // Declared before the store so that the directory outlives it. The members below the store are
  // destroyed before it, so a compaction that uses them must have finished by the end of the test.
  testsupport::TmpDir dir;
  std::unique_ptr<s::SessionStore> store;
  std::pmr::monotonic_buffer_resource arena;
  std::mutex mu;
  std::vector<Call> calls;
  std::string summary = "the summary";
  std::string facts = "NONE";
  bool fail_summary = false;
  std::function<void()> during_summary;
};

TEST_F(CompactTest, FoldsTheOlderHalf) {
  struct Row {
    std::size_t turns;
    std::size_t kept;  // 0: no compaction at all
  } rows[] = {{3, 0}, {4, 2}, {9, 5}};
  // Half the turns, rounded down, are folded: 9 turns fold 4 and keep 5, 4 fold 2 and keep 2.
  // Three turns are too few, so the engine is not called and revision 7 stays.
  for (const Row& r : rows) {
    calls.clear();
    seed(r.turns);
    compact();
    auto l = loadNow();
    if (r.kept == 0) {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(l.rev, 7u);
      EXPECT_EQ(l.turns.size(), r.turns);
      continue;
    }
    EXPECT_EQ(l.rev, 8u) << r.turns;
    EXPECT_EQ(l.summary, "the summary");
    ASSERT_EQ(l.turns.size(), r.kept) << r.turns;
    // Contents start with their original index, so the first kept turn names the number folded:
    // "4" for nine turns. One character is enough while indexes stay below ten.
    EXPECT_EQ(j::getStr(l.turns[0], "content")->substr(0, 1), std::to_string(r.turns - r.kept));
    // With neither a memory store nor an embed function set, the summary is the only request.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].model, "req-model");
    EXPECT_EQ(calls[0].max_tokens, 300u);
    // The 50 characters pin the key order: model, then messages, with max_tokens closing the body.
    EXPECT_EQ(calls[0].body.substr(0, 50), R"({"model":"req-model","messages":[{"role":"system",)");
    EXPECT_NE(calls[0].body.find(R"(],"max_tokens":300})"), std::string::npos);
    // No summary yet: no head, no separator.
    std::string want;
    for (std::size_t i = 0; i < r.turns / 2; ++i) {
      want += std::string(i % 2 ? "assistant" : "user") + ": " + std::to_string(i) + "xxxxx\n";
    }
    EXPECT_EQ(calls[0].user, want);
  }
}

TEST_F(CompactTest, ExistingSummaryAndTheConfiguredModel) {
  store->summary_model = "summariser";
  seed(4, 5, "before");
  compact();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].model, "summariser");
  EXPECT_EQ(calls[0].user, "Existing summary:\nbefore\n\nNew turns to fold in:\nuser: 0xxxxx\nassistant: 1xxxxx\n");
  EXPECT_EQ(calls[0].system, s::kCompactSystem);
}

// A turn that did not fit the folding prompt stays in the conversation.
TEST_F(CompactTest, LongTranscriptKeepsTheTurnsItCouldNotFold) {
  seed(40, 5000);
  compact();
  ASSERT_EQ(calls.size(), 1u);
  const std::string& p = calls[0].user;
  // Every line carries 2000 content bytes; the prompt stops once past 24000 bytes.
  std::size_t lines = static_cast<std::size_t>(std::count(p.begin(), p.end(), '\n'));
  EXPECT_EQ(lines, 12u);
  EXPECT_GT(p.size(), 24000u);
  auto l = loadNow();
  ASSERT_EQ(l.turns.size(), 40u - lines);
  EXPECT_EQ(j::getStr(l.turns[0], "content")->substr(0, 2), "12");
}

// A content cut at 2000 bytes never splits a character.
TEST_F(CompactTest, ContentCutAtACharacterBoundary) {
  // 1999 bytes plus a two-byte character make 2001. A cut at exactly 2000 would keep half of that
  // character, so the text ends at 1999.
  std::string content(1999, 'a');
  content += "\xC3\xA9";
  // Four entries fold two: the long string, and an array content that appears as its JSON text.
  // The entry without a role and the bare 7 fall in the kept half and serve to reach the count.
  std::string doc = R"({"v":1,"rev":1,"summary":"","turns":[{"role":"user","content":")" + content +
                    R"("},{"role":"user","content":[1,2]},{"content":"z"},7]})";
  ASSERT_TRUE(s::SessionStore::writeAtomic(*store->pathFor("c"), doc));
  compact();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].user, "user: " + std::string(1999, 'a') + "\nuser: [1,2]\n");
}

TEST_F(CompactTest, NothingIsWrittenWhenTheSessionMovedOnOrGenerationFailed) {
  seed(6);
  // The append lands while the summary is pending and takes the session from revision 7 to 8, with
  // 6 + 2 turns. The compaction started from revision 7, so its result is dropped.
  during_summary = [&] {
    std::pmr::monotonic_buffer_resource a;
    auto t = j::parse(a, R"([{"role":"user","content":"new"}])");
    ASSERT_TRUE(store->append("c", t->items(), "reply").has_value());
  };
  compact();
  auto l = loadNow();
  EXPECT_EQ(l.rev, 8u) << "only the append wrote";
  EXPECT_EQ(l.turns.size(), 8u);
  EXPECT_EQ(l.summary, "");

  during_summary = nullptr;
  fail_summary = true;
  compact();
  EXPECT_EQ(loadNow().turns.size(), 8u);
}

TEST_F(CompactTest, FactsGoToTheMemoryStore) {
  auto mem = server::memories::MemoryStore::init(dir.file("m"), "embed", 4);
  // The store gets a plain pointer, so no compaction may still be running when mem goes out of
  // scope; compact() waits for that.
  store->mem = mem.get();
  int embedded = 0;
  auto embed = [&](std::string_view) -> std::optional<std::vector<float>> {
    ++embedded;
    return std::vector<float>{1.0f};
  };
  seed(4);
  compact(embed);
  ASSERT_EQ(calls.size(), 2u) << "summary, then facts";
  EXPECT_EQ(calls[1].system, s::kFactSystem);
  EXPECT_EQ(calls[1].max_tokens, 200u);
  EXPECT_EQ(calls[1].user, calls[0].user) << "the transcript is the folding prompt";
  EXPECT_EQ(embedded, 0) << "NONE stores nothing";

  // Bullets and indentation are stripped, and the blank line and "short" are dropped. Of the seven
  // facts left, the first five are stored.
  facts = "- likes green tea\n* works on Orion\n  short\n\nlives in Lyon now\nfact number four\r\nfact number five\n"
          "fact number six\nfact number seven";
  // The first compaction left two turns, so the session is filled again to have something to fold.
  seed(4);
  compact(embed);
  std::pmr::monotonic_buffer_resource a;
  auto d = mem->loadDoc(a, "scope1");
  ASSERT_EQ(d.items.size(), 5u);
  EXPECT_EQ(d.items[0].text, "likes green tea");
  EXPECT_EQ(d.items[1].text, "works on Orion");
  EXPECT_EQ(d.items[2].text, "lives in Lyon now");
  EXPECT_EQ(d.items[4].text, "fact number five");
  EXPECT_EQ(d.items[0].kind, "semantic");
}

// A trigger while the session's compaction runs starts nothing.
TEST_F(CompactTest, OneCompactionPerSessionAtATime) {
  seed(6);
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  during_summary = [&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  store->compactAsyncWith(scripted(), {}, "c", "m", "s");
  {
    std::unique_lock lock(m);
    // Ensures the first compaction is inside its summary request before the second trigger. The
    // predicate also covers a notification sent before this wait began.
    cv.wait(lock, [&] { return entered; });
  }
  store->compactAsyncWith(scripted(), {}, "c", "m", "s");
  EXPECT_EQ(store->compactions_started.load(), 1u);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // The hook refers to this test's local mutex, condition variable and flags, so the compaction
  // must end before they do.
  store->waitForCompactions();
  EXPECT_EQ(calls.size(), 1u);
  during_summary = nullptr;
  compact();  // free again afterwards
  // The first run folded three of six turns. The three left are too few to fold, yet the new
  // trigger still counts as started.
  EXPECT_EQ(store->compactions_started.load(), 2u);
}

}  // namespace
