// ctest-labels: tsan
#include "runtime/core/async_sink.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using runtime::AsyncSink;
using runtime::StreamSink;

// A client stream that records what it receives. It can hold the delivery thread
// inside a write (a client that stops reading) and refuse the n-th piece.
struct Client {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;  // "t:" answer pieces, "r:" reasoning pieces
  bool hold = false;             // block inside the next write until released
  bool in_write = false;
  std::size_t refuse_at = 0;     // 1-based piece number to refuse; 0 never
  std::atomic<bool> backlog{false};  // what the backlog probe answers
  int tid = 0;                       // the delivering thread, from its first write

  bool take(std::string tag, std::string_view piece) {
    std::unique_lock<std::mutex> lk(mu);
    if (tid == 0) tid = static_cast<int>(syscall(SYS_gettid));
    got.push_back(tag + std::string(piece));
    in_write = true;
    cv.notify_all();
    cv.wait(lk, [&] { return !hold; });
    in_write = false;
    bool ok = refuse_at == 0 || got.size() < refuse_at;
    cv.notify_all();
    return ok;
  }
  static bool onToken(void* c, std::string_view p) { return static_cast<Client*>(c)->take("t:", p); }
  static bool onReasoning(void* c, std::string_view p) { return static_cast<Client*>(c)->take("r:", p); }

  static bool backlogged(void* c) { return static_cast<Client*>(c)->backlog.load(); }

  StreamSink sink(bool with_reasoning = true) {
    return StreamSink{this, &Client::onToken, with_reasoning ? &Client::onReasoning : nullptr};
  }
  // The sink of a connection that can say whether the client takes bytes.
  StreamSink probedSink() { return StreamSink{this, &Client::onToken, &Client::onReasoning, &Client::backlogged}; }
  void waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return got.size() >= n; });
  }
  void waitIdle(std::size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return got.size() >= n && !in_write; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    hold = false;
    cv.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lk(mu);
    return got;
  }
};

std::vector<std::string> answers(std::size_t from, std::size_t to) {
  std::vector<std::string> v;
  for (std::size_t i = from; i <= to; ++i) v.push_back("t:p" + std::to_string(i));
  return v;
}

TEST(AsyncSink, CloseDeliversEveryQueuedPieceInOrder) {
  Client c;
  c.hold = true;
  AsyncSink a(c.sink());
  a.start();
  ASSERT_FALSE(a.syncFallback());
  StreamSink s = a.sink();
  ASSERT_TRUE(s.onToken(s.ctx, "p1"));
  c.waitFor(1);  // the delivery thread is now stuck in the first write
  for (int i = 2; i <= 11; ++i) ASSERT_TRUE(s.onToken(s.ctx, "p" + std::to_string(i)));
  c.release();
  a.close();
  EXPECT_EQ(c.snapshot(), answers(1, 11));
  EXPECT_FALSE(a.overflowed());
  EXPECT_TRUE(a.alive());
}

TEST(AsyncSink, ClientFallingBehindOverflowsAndIsCutOff) {
  Client c;
  c.hold = true;
  AsyncSink a(c.sink());
  a.start();
  StreamSink s = a.sink();
  ASSERT_TRUE(s.onToken(s.ctx, "p1"));
  c.waitFor(1);
  for (int i = 2; i <= 65; ++i) ASSERT_TRUE(s.onToken(s.ctx, "p" + std::to_string(i))) << i;
  EXPECT_FALSE(a.overflowed());
  EXPECT_FALSE(s.onToken(s.ctx, "p66"));  // the 65th piece behind
  EXPECT_TRUE(a.overflowed());
  EXPECT_FALSE(s.onToken(s.ctx, "p67"));
  c.release();
  a.close();
  // The blocked write completes; the 64 queued pieces are dropped undelivered.
  EXPECT_EQ(c.snapshot(), answers(1, 1));
  EXPECT_TRUE(a.overflowed());
  EXPECT_FALSE(a.alive());
}

TEST(AsyncSink, OnlyABackloggedClientIsCutOff) {
  // The delivery thread is held inside its first write, as a thread that has not been
  // scheduled would be, while 200 more pieces arrive. A connection that still takes
  // bytes loses none of them; one whose client stopped reading is cut at 64 behind.
  for (bool backlog : {false, true}) {
    SCOPED_TRACE(backlog);
    Client c;
    c.hold = true;
    c.backlog = backlog;
    AsyncSink a(c.probedSink());
    a.start();
    StreamSink s = a.sink();
    ASSERT_TRUE(s.onToken(s.ctx, "p1"));
    c.waitFor(1);
    int accepted = 1;
    for (int i = 2; i <= 201 && s.onToken(s.ctx, "p" + std::to_string(i)); ++i) ++accepted;
    c.release();
    a.close();
    if (backlog) {
      EXPECT_EQ(accepted, 65);
      EXPECT_TRUE(a.overflowed());
      EXPECT_EQ(c.snapshot(), answers(1, 1));
    } else {
      EXPECT_EQ(accepted, 201);
      EXPECT_FALSE(a.overflowed());
      EXPECT_TRUE(a.alive());
      EXPECT_EQ(c.snapshot(), answers(1, 201));
    }
  }
}

TEST(AsyncSink, PiecesPilingUpRaiseTheDelivery) {
  // Delivery starts at the lowest priority; 16 pieces behind, it is raised back to the
  // caller's, so that a machine busy with other work cannot starve it.
  if (geteuid() != 0) GTEST_SKIP() << "lowering a thread and raising it again needs the right to";
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  ASSERT_EQ(errno, 0);
  auto niceOf = [](int tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); };
  Client c;
  c.hold = true;
  AsyncSink a(c.probedSink());
  a.start();
  StreamSink s = a.sink();
  ASSERT_TRUE(s.onToken(s.ctx, "p1"));
  c.waitFor(1);
  const int tid = [&] {
    std::lock_guard<std::mutex> lk(c.mu);
    return c.tid;
  }();
  EXPECT_EQ(niceOf(tid), 19);
  for (int i = 2; i <= 16; ++i) ASSERT_TRUE(s.onToken(s.ctx, "p" + std::to_string(i)));
  EXPECT_EQ(niceOf(tid), 19);  // 15 behind
  ASSERT_TRUE(s.onToken(s.ctx, "p17"));
  EXPECT_EQ(niceOf(tid), own);  // 16 behind
  c.release();
  a.close();
  EXPECT_EQ(c.snapshot(), answers(1, 17));
}

TEST(AsyncSink, RefusedPieceEndsDelivery) {
  Client c;
  c.refuse_at = 3;
  AsyncSink a(c.sink());
  a.start();
  StreamSink s = a.sink();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(s.onToken(s.ctx, "p" + std::to_string(i)));
  c.waitIdle(3);
  // The refusal is recorded right after the write returns; wait for it.
  while (a.alive()) std::this_thread::yield();
  EXPECT_FALSE(s.onToken(s.ctx, "p4"));
  a.close();
  EXPECT_EQ(c.snapshot(), answers(1, 3));
  EXPECT_FALSE(a.overflowed());
}

TEST(AsyncSink, ReasoningAndAnswerShareOneQueue) {
  Client c;
  AsyncSink a(c.sink());
  a.start();
  StreamSink s = a.sink();
  ASSERT_NE(s.onReasoning, nullptr);
  EXPECT_TRUE(s.onReasoning(s.ctx, "think"));
  EXPECT_TRUE(s.onToken(s.ctx, ""));
  EXPECT_TRUE(s.onToken(s.ctx, "answer"));
  a.close();
  EXPECT_EQ(c.snapshot(), (std::vector<std::string>{"r:think", "t:", "t:answer"}));

  Client plain;
  AsyncSink b(plain.sink(/*with_reasoning=*/false));
  EXPECT_EQ(b.sink().onReasoning, nullptr);
  b.close();  // never started: close still returns
}

TEST(AsyncSink, WithoutThreadPiecesAreDeliveredInline) {
  runtime::async_sink_testing::fail_thread_start = true;
  Client c;
  c.refuse_at = 2;
  AsyncSink a(c.sink());
  a.start();
  runtime::async_sink_testing::fail_thread_start = false;
  ASSERT_TRUE(a.syncFallback());
  StreamSink s = a.sink();
  EXPECT_TRUE(s.onToken(s.ctx, "p1"));
  EXPECT_EQ(c.snapshot().size(), 1u);  // delivered before the push returned
  EXPECT_FALSE(s.onToken(s.ctx, "p2"));  // the client's own answer
  a.close();
  EXPECT_EQ(c.snapshot(), answers(1, 2));
}

TEST(AsyncSink, ManyPiecesFromAFastProducer) {
  // A live client that keeps up: no piece lost, order kept, close joins cleanly.
  Client c;
  AsyncSink a(c.sink());
  a.start();
  StreamSink s = a.sink();
  int pushed = 0;
  for (int i = 1; i <= 2000; ++i) {
    if (!s.onToken(s.ctx, "p" + std::to_string(i))) break;
    ++pushed;
    if (i % 32 == 0) c.waitFor(static_cast<std::size_t>(i));  // keep under 64 behind
  }
  a.close();
  EXPECT_EQ(pushed, 2000);
  EXPECT_EQ(c.snapshot(), answers(1, 2000));
}

TEST(AsyncSink, DeliveryRunsAtTheLowestPriority) {
  // The delivery thread must not take a core from the threads computing the next
  // token: it lowers itself to nice 19 (when the process could raise it back, as root
  // always can), and never runs above its creator.
  struct NiceProbe {
    std::mutex mu;
    int nice = -100;
    static bool onToken(void* c, std::string_view) {
      auto* p = static_cast<NiceProbe*>(c);
      errno = 0;
      const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
      std::lock_guard<std::mutex> lk(p->mu);
      p->nice = errno == 0 ? n : -100;
      return true;
    }
  } probe;
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  ASSERT_EQ(errno, 0);
  AsyncSink a(StreamSink{&probe, &NiceProbe::onToken, nullptr});
  a.start();
  ASSERT_FALSE(a.syncFallback());
  StreamSink s = a.sink();
  ASSERT_TRUE(s.onToken(s.ctx, "p1"));
  a.close();
  std::lock_guard<std::mutex> lk(probe.mu);
  EXPECT_GE(probe.nice, own);
  if (geteuid() == 0) {
    EXPECT_EQ(probe.nice, 19);
  }
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), own);  // the caller's unchanged
}

}  // namespace
