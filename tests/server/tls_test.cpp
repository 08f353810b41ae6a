// ctest-labels: asan
// The TLS connection stream over a scripted fake of the wrapper calls: fill and drain
// results, byte order on the wire, the 2 GiB wrapper limit, and closing (the record goes
// back to its allocator even after a failed write).
#include "server/tls.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

namespace tls = server::tls;
namespace http = server::http;

namespace {

// What the fake wrapper is told to answer, and what it saw.
struct Script {
  std::deque<int> reads;        // results of the next reads (> 0: that many bytes of 'r')
  std::vector<int> read_asks;   // the lengths asked
  std::deque<int> write_results;  // results of the next writes; empty: write everything
  std::vector<int> write_lens;  // the lengths given
  std::string wire;             // bytes written, for writes small enough to copy
  int closes = 0;
};

Script& script(orv_tls_conn* c) { return *reinterpret_cast<Script*>(c); }

int fakeRead(orv_tls_conn* c, void* buf, int len) {
  Script& s = script(c);
  s.read_asks.push_back(len);
  int r = s.reads.empty() ? 0 : s.reads.front();
  if (!s.reads.empty()) s.reads.pop_front();
  if (r > 0) std::memset(buf, 'r', static_cast<std::size_t>(r));
  return r;
}

int fakeWrite(orv_tls_conn* c, const void* buf, int len) {
  Script& s = script(c);
  s.write_lens.push_back(len);
  int r = len;
  if (!s.write_results.empty()) {
    r = s.write_results.front();
    s.write_results.pop_front();
  }
  // Huge spans are address space only: never touched.
  if (r > 0 && len <= (1 << 20)) s.wire.append(static_cast<const char*>(buf), static_cast<std::size_t>(r));
  return r;
}

void fakeClose(orv_tls_conn* c) { ++script(c).closes; }

void fakeDeadline(orv_tls_conn*, long long) {}

const tls::Wire kFake{&fakeRead, &fakeWrite, &fakeClose, &fakeDeadline};

// Counts what goes through it, so a test can see the record freed.
class CountingResource final : public std::pmr::memory_resource {
 public:
  int allocs = 0, frees = 0;
  bool refuse = false;

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    if (refuse) throw std::bad_alloc();
    ++allocs;
    return std::pmr::new_delete_resource()->allocate(n, align);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    ++frees;
    std::pmr::new_delete_resource()->deallocate(p, n, align);
  }
  bool do_is_equal(const memory_resource& o) const noexcept override { return this == &o; }
};

// Address space of more than 2 GiB that is never backed by memory unless touched.
struct HugeRegion {
  static constexpr std::size_t kBytes = (std::size_t{1} << 31) + 4096;
  HugeRegion() {
    p = static_cast<char*>(mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  }
  ~HugeRegion() {
    if (p != MAP_FAILED) munmap(p, kBytes);
  }
  char* p;
};

class TlsStream : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = tls::Conn::create(reinterpret_cast<orv_tls_conn*>(&s), gpa, kFake);
    ASSERT_TRUE(c.has_value());
    conn = std::move(*c);
  }
  Script s;
  CountingResource gpa;
  tls::Conn::Handle conn;
};

TEST_F(TlsStream, FillTable) {
  struct Row {
    const char* what;
    int result;               // the wrapper's answer
    std::size_t dest, limit;  // free space and the caller's limit
    int asked;                // what the wrapper must be asked for
    std::optional<std::size_t> got;
    Err err;
  };
  const Row rows[] = {
      {"short read", 3, 16, 100, 16, 3, Err::Failed},
      {"limit below the space", 5, 16, 5, 5, 5, Err::Failed},
      {"end of stream", 0, 16, 100, 16, std::nullopt, Err::EndOfStream},
      {"read failure", -1, 16, 100, 16, std::nullopt, Err::ReadFailed},
  };
  for (const Row& r : rows) {
    s.reads = {r.result};
    s.read_asks.clear();
    std::vector<char> dest(r.dest);
    auto got = conn->streamImpl(dest, r.limit);
    ASSERT_EQ(s.read_asks.size(), 1u) << r.what;
    EXPECT_EQ(s.read_asks[0], r.asked) << r.what;
    if (r.got) {
      ASSERT_TRUE(got.has_value()) << r.what;
      EXPECT_EQ(*got, *r.got) << r.what;
      EXPECT_EQ(std::string(dest.data(), *got), std::string(*got, 'r'));
    } else {
      ASSERT_FALSE(got.has_value()) << r.what;
      EXPECT_EQ(got.error(), r.err) << r.what;
    }
  }

  // The stream view the HTTP layer uses: count, 0 at the end, -1 on failure.
  char buf[8];
  s.reads = {2, 0, -1};
  EXPECT_EQ(conn->read(buf, sizeof buf), 2);
  EXPECT_EQ(conn->read(buf, sizeof buf), 0);
  EXPECT_EQ(conn->read(buf, sizeof buf), -1);

  // No room: nothing is asked of the wrapper.
  s.read_asks.clear();
  EXPECT_EQ(conn->streamImpl({}, 100).value_or(99), 0u);
  EXPECT_TRUE(s.read_asks.empty());

  // One read never asks for more than the wrapper's 32-bit length.
  HugeRegion huge;
  ASSERT_NE(huge.p, MAP_FAILED);
  s.reads = {7};
  s.read_asks.clear();
  EXPECT_EQ(conn->streamImpl({huge.p, HugeRegion::kBytes}, SIZE_MAX).value_or(0), 7u);
  ASSERT_EQ(s.read_asks.size(), 1u);
  EXPECT_EQ(s.read_asks[0], INT_MAX);
}

TEST_F(TlsStream, DrainOrderSplatAndFailures) {
  // Buffered bytes first, then the spans in order; empty spans are skipped.
  std::memcpy(conn->writeBuffer(), "HEAD|", 5);
  std::string_view spans[] = {"a", "", "bc", "d"};
  auto n = conn->drainImpl(5, spans, 1);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(s.wire, "HEAD|abcd");
  EXPECT_EQ(s.write_lens, (std::vector<int>{5, 1, 2, 1}));

  // An empty buffer, one span, splat 3: the span three times.
  s.wire.clear();
  s.write_lens.clear();
  std::string_view one[] = {"xyz"};
  EXPECT_EQ(conn->drainImpl(0, one, 3).value_or(0), 9u);
  EXPECT_EQ(s.wire, "xyzxyzxyz");

  // Splat 0 writes every span but the last.
  s.wire.clear();
  std::string_view two[] = {"p", "q"};
  EXPECT_EQ(conn->drainImpl(0, two, 0).value_or(99), 1u);
  EXPECT_EQ(s.wire, "p");

  // A short write and a failed one both end the drain at once.
  for (int bad : {1, -1, 0}) {
    s.wire.clear();
    s.write_lens.clear();
    s.write_results = {2, bad};
    std::string_view three[] = {"ab", "cd", "ef"};
    auto r = conn->drainImpl(0, three, 1);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), Err::WriteFailed);
    EXPECT_EQ(s.write_lens.size(), 2u) << "nothing after the failed write";
    s.write_results = {bad};
    EXPECT_FALSE(conn->drain(0, three, 1));  // the Stream view reports it too
    s.write_results = {bad};
    EXPECT_FALSE(conn->writeAll("ab", 2));
  }
}

TEST_F(TlsStream, SpansOfTwoGibibytesGoOutInPieces) {
  HugeRegion huge;
  ASSERT_NE(huge.p, MAP_FAILED);
  std::size_t len = (std::size_t{1} << 31) + 5;
  std::memcpy(conn->writeBuffer(), "hi", 2);
  std::string_view spans[] = {{huge.p, len}};
  auto n = conn->drainImpl(2, spans, 2);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2 * len);
  EXPECT_EQ(s.write_lens, (std::vector<int>{2, INT_MAX, 6, INT_MAX, 6}));
}

TEST_F(TlsStream, HttpWriterOverTheStream) {
  // An answer larger than the write buffer: the buffered head, then the body straight
  // from the caller, in order and complete.
  http::Writer w(*conn);
  std::string body(40000, 'b');
  ASSERT_TRUE(w.write("HTTP/1.1 200 OK\r\n\r\n"));
  ASSERT_TRUE(w.write(body));
  ASSERT_TRUE(w.write("tail"));
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(s.wire, "HTTP/1.1 200 OK\r\n\r\n" + body + "tail");
  EXPECT_EQ(s.write_lens, (std::vector<int>{19, 40000, 4}));
}

TEST_F(TlsStream, CloseFreesTheRecordEvenAfterAFailedWrite) {
  s.write_results = {-1};
  std::string_view one[] = {"x"};
  EXPECT_FALSE(conn->drainImpl(0, one, 1).has_value());
  EXPECT_EQ(gpa.allocs, 1);
  conn.reset();  // close
  EXPECT_EQ(s.closes, 1);
  EXPECT_EQ(gpa.frees, 1);
}

TEST(TlsStreamCreate, NoMemoryForTheRecordClosesTheConnection) {
  Script s;
  CountingResource gpa;
  gpa.refuse = true;
  auto c = tls::Conn::create(reinterpret_cast<orv_tls_conn*>(&s), gpa, kFake);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), Err::OutOfMemory);
  EXPECT_EQ(s.closes, 1);
}

}  // namespace
