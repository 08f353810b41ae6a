#include "fsx.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/fifo_guard.h"

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A fresh temporary directory per test, removed with everything below it.
class Fsx : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv_fsx_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)std::system(cmd.c_str());
  }
  std::string at(std::string_view name) const { return dir + "/" + std::string(name); }
  // A path of exactly len bytes under dir: nested 200-byte directories, then a file name.
  std::string pathOfLength(std::size_t len) {
    std::string p = dir;
    while (len - p.size() > 250) {
      p += "/" + std::string(200, 'd');
      fsx::makeDir(p);
    }
    p += "/" + std::string(len - p.size() - 1, 'f');
    return p;
  }

  std::string dir;
};

TEST_F(Fsx, PathOf4095BytesIsTriedAnd4096FailsEverywhere) {
  const std::string p4095 = pathOfLength(4095);
  ASSERT_EQ(p4095.size(), 4095u);
  EXPECT_TRUE(fsx::writeWhole(p4095, "abc"));
  EXPECT_EQ(fsx::readWholeAlloc(p4095), bytes("abc"));
  EXPECT_TRUE(fsx::statPath(p4095.c_str()).ok);

  const std::string p4096 = p4095 + "x";
  const std::string shortp = at("short");
  ASSERT_TRUE(fsx::writeWhole(shortp, "s"));
  EXPECT_FALSE(fsx::readWholeAlloc(p4096));
  EXPECT_FALSE(fsx::writeWhole(p4096, "abc"));
  EXPECT_EQ(fsx::makeDir(p4096), fsx::MakeDirResult::err);
  EXPECT_FALSE(fsx::renamePath(p4095, p4096));
  EXPECT_FALSE(fsx::renamePath(p4096, shortp));
  EXPECT_FALSE(fsx::deletePath(p4096));
  EXPECT_FALSE(fsx::listDir(p4096));
  EXPECT_FALSE(fsx::openRead(p4096));
  EXPECT_FALSE(fsx::openCreate(p4096));
  // Nothing moved.
  EXPECT_EQ(fsx::readWholeAlloc(p4095), bytes("abc"));
  EXPECT_EQ(fsx::readWholeAlloc(shortp), bytes("s"));

  EXPECT_TRUE(fsx::deletePath(p4095));
  EXPECT_EQ(fsx::makeDir(p4095), fsx::MakeDirResult::ok);
}

TEST_F(Fsx, PathWithNulByteIsRefused) {
  // Handing it over would act on the shorter path before the NUL.
  const std::string p = at("a") + std::string(1, '\0') + "b";
  EXPECT_FALSE(fsx::writeWhole(p, "x"));
  EXPECT_FALSE(fsx::statPath(at("a").c_str()).ok);
  EXPECT_EQ(fsx::makeDir(p), fsx::MakeDirResult::err);
  ASSERT_TRUE(fsx::writeWhole(at("a"), "keep"));
  EXPECT_FALSE(fsx::deletePath(p));
  EXPECT_FALSE(fsx::readWholeAlloc(p));
  EXPECT_EQ(fsx::readWholeAlloc(at("a")), bytes("keep"));
}

TEST_F(Fsx, ReadWholeAlloc) {
  ASSERT_TRUE(fsx::writeWhole(at("empty"), ""));
  auto empty = fsx::readWholeAlloc(at("empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  EXPECT_FALSE(fsx::readWholeAlloc(at("missing")));
  EXPECT_FALSE(fsx::readWholeAlloc(dir));  // opens, but reading a directory fails

  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(fsx::writeWhole(at("big"), big));
  EXPECT_EQ(fsx::readWholeAlloc(at("big")), bytes(big));
}

// A FIFO (or any other file that is not regular) under a file's name is unreadable at once:
// opening one for reading would otherwise wait for a writer.
TEST_F(Fsx, ReadWholeNeverWaitsOnAFifo) {
  testsupport::FifoGuard fifo(at("pipe.json"));
  ASSERT_TRUE(fifo.made());
  EXPECT_EQ(fsx::readWholeStatus(at("pipe.json")).status, fsx::ReadStatus::failed);
  EXPECT_FALSE(fsx::readWholeAlloc(at("pipe.json")).has_value());
  auto fd = fsx::openRead(at("pipe.json"));
  ASSERT_TRUE(fd.has_value());
  fsx::closeHandle(*fd);
  EXPECT_FALSE(fifo.released()) << "a read waited for a writer";
}

TEST_F(Fsx, ReadAllFailsAtEndOfFileAndWriteAllOnBadDescriptor) {
  // A file that is shorter than expected (it shrank after its size was taken).
  ASSERT_TRUE(fsx::writeWhole(at("f"), "12345"));
  auto fd = fsx::openRead(at("f"));
  ASSERT_TRUE(fd);
  std::vector<std::uint8_t> buf(8);
  EXPECT_FALSE(fsx::readAll(*fd, buf));
  fsx::closeHandle(*fd);

  fd = fsx::openRead(at("f"));
  ASSERT_TRUE(fd);
  buf.resize(5);
  EXPECT_TRUE(fsx::readAll(*fd, buf));
  EXPECT_EQ(buf, bytes("12345"));
  fsx::closeHandle(*fd);

  // Empty buffers succeed without touching the descriptor.
  EXPECT_TRUE(fsx::readAll(-1, {}));
  EXPECT_TRUE(fsx::writeAll(-1, {}));
  std::vector<std::uint8_t> one{1};
  EXPECT_FALSE(fsx::readAll(-1, one));
  EXPECT_FALSE(fsx::writeAll(-1, one));
}

TEST_F(Fsx, WriteWholeCreatesWithMode0600AndTruncates) {
  mode_t old = umask(0);
  EXPECT_TRUE(fsx::writeWhole(at("new"), ""));
  EXPECT_EQ(fsx::makeDir(at("sub")), fsx::MakeDirResult::ok);
  umask(old);
  struct stat st{};
  ASSERT_EQ(stat(at("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(stat(at("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(fsx::writeWhole(at("f"), "a long first content"));
  ASSERT_TRUE(fsx::writeWhole(at("f"), "short"));
  EXPECT_EQ(fsx::readWholeAlloc(at("f")), bytes("short"));
  EXPECT_FALSE(fsx::writeWhole(at("missing/f"), "x"));
}

TEST_F(Fsx, MakeDir) {
  ASSERT_TRUE(fsx::writeWhole(at("file"), "x"));
  struct Case {
    std::string path;
    fsx::MakeDirResult want;
  };
  const Case cases[] = {
      {at("d"), fsx::MakeDirResult::ok},
      {at("d"), fsx::MakeDirResult::exists},     // an existing directory
      {at("file"), fsx::MakeDirResult::exists},  // an existing regular file
      {at("no/such"), fsx::MakeDirResult::err},
      {at("file/sub"), fsx::MakeDirResult::err},
  };
  for (const Case& c : cases) EXPECT_EQ(fsx::makeDir(c.path), c.want) << c.path;
}

TEST_F(Fsx, ListDir) {
  auto empty = fsx::listDir(dir);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(fsx::listDir(at("missing")));

  ASSERT_TRUE(fsx::writeWhole(at("b.txt"), "1"));
  ASSERT_TRUE(fsx::writeWhole(at(".hidden"), "2"));
  ASSERT_EQ(fsx::makeDir(at("sub")), fsx::MakeDirResult::ok);
  ASSERT_EQ(symlink("b.txt", at("link").c_str()), 0);
  auto names = fsx::listDir(dir);
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "b.txt", "link", "sub"}));
  EXPECT_FALSE(fsx::listDir(at("b.txt")));  // not a directory
}

TEST_F(Fsx, StatPathAndDescriptor) {
  ASSERT_TRUE(fsx::writeWhole(at("f"), "0123456789"));
  ASSERT_EQ(symlink(at("f").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(symlink(at("gone").c_str(), at("dangling").c_str()), 0);
  struct Case {
    std::string path;
    fsx::Stat want;
  };
  const Case cases[] = {
      {at("f"), {10, true, true}},
      {at("link"), {10, true, true}},  // follows the link
      {at("missing"), {0, false, false}},
      {at("dangling"), {0, false, false}},
  };
  for (const Case& c : cases) {
    fsx::Stat st = fsx::statPath(c.path.c_str());
    EXPECT_EQ(st.size, c.want.size) << c.path;
    EXPECT_EQ(st.is_file, c.want.is_file) << c.path;
    EXPECT_EQ(st.ok, c.want.ok) << c.path;
  }
  fsx::Stat d = fsx::statPath(dir.c_str());
  EXPECT_TRUE(d.ok);
  EXPECT_FALSE(d.is_file);

  auto fd = fsx::openRead(at("f"));
  ASSERT_TRUE(fd);
  auto st = fsx::statFd(*fd);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_file);
  EXPECT_EQ(fsx::handleSize(*fd), 10u);
  fsx::closeHandle(*fd);
  EXPECT_FALSE(fsx::statFd(-1));
  EXPECT_FALSE(fsx::handleSize(-1));
}

TEST_F(Fsx, RenameAndDelete) {
  ASSERT_TRUE(fsx::writeWhole(at("tmp"), "new"));
  ASSERT_TRUE(fsx::writeWhole(at("final"), "old"));
  EXPECT_TRUE(fsx::renamePath(at("tmp"), at("final")));
  EXPECT_EQ(fsx::readWholeAlloc(at("final")), bytes("new"));
  EXPECT_FALSE(fsx::renamePath(at("tmp"), at("other")));
  EXPECT_TRUE(fsx::deletePath(at("final")));
  EXPECT_FALSE(fsx::deletePath(at("final")));
  EXPECT_FALSE(fsx::deletePath(dir));  // unlink does not remove directories
}

TEST_F(Fsx, DeleteFlatTree) {
  const std::string flat = at("flat");
  ASSERT_EQ(fsx::makeDir(flat), fsx::MakeDirResult::ok);
  for (const char* n : {"a", "b", ".c"}) ASSERT_TRUE(fsx::writeWhole(flat + "/" + n, "x"));
  fsx::deleteFlatTree(flat);
  EXPECT_FALSE(fsx::statPath(flat.c_str()).ok);

  // A subdirectory is not descended into: the files go, both directories stay.
  const std::string nested = at("nested");
  ASSERT_EQ(fsx::makeDir(nested), fsx::MakeDirResult::ok);
  ASSERT_EQ(fsx::makeDir(nested + "/sub"), fsx::MakeDirResult::ok);
  ASSERT_TRUE(fsx::writeWhole(nested + "/sub/inner", "x"));
  ASSERT_TRUE(fsx::writeWhole(nested + "/file", "x"));
  fsx::deleteFlatTree(nested);
  EXPECT_EQ(fsx::listDir(nested), (std::vector<std::string>{"sub"}));
  EXPECT_EQ(fsx::listDir(nested + "/sub"), (std::vector<std::string>{"inner"}));

  fsx::deleteFlatTree(at("missing"));  // silent
  // An entry whose joined path would not fit the 4096-byte buffer is skipped, so
  // the directory stays too. (Created relative to the directory: its absolute path
  // is too long for the system calls as well.)
  const std::string deep = pathOfLength(4000);
  ASSERT_EQ(fsx::makeDir(deep), fsx::MakeDirResult::ok);
  const std::string longName(95, 'n');
  ASSERT_EQ(deep.size() + 1 + longName.size(), 4096u);
  int dfd = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  int lfd = openat(dfd, longName.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(lfd, 0);
  close(lfd);
  ASSERT_TRUE(fsx::writeWhole(deep + "/short", "x"));
  fsx::deleteFlatTree(deep);
  EXPECT_EQ(fsx::listDir(deep), (std::vector<std::string>{longName}));
  unlinkat(dfd, longName.c_str(), 0);
  close(dfd);
}

}  // namespace

namespace {

std::atomic<int> g_signals{0};
void countSignal(int) { g_signals.fetch_add(1); }

// SIGUSR1 without SA_RESTART for the test's lifetime, so a blocked read or write
// returns EINTR when the signal lands.
struct InterruptingSignal {
  struct sigaction old {};
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = countSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &old);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &old, nullptr); }
};

// Signals the thread a few times while it is (most likely) blocked in a pipe read or
// write, then runs `release` to let it finish.
template <class Release>
void interruptThenRelease(pthread_t t, Release release) {
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(t, SIGUSR1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release();
}

}  // namespace

// A signal that interrupts a read or a write is not a failure: the transfer goes on
// (a lookup that took it for one would give up a good snapshot file).
TEST(FsxSignals, ReadAllAndWriteAllRetryAfterAnInterruptingSignal) {
  InterruptingSignal sig;
  {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::vector<std::uint8_t> got(5);
    std::atomic<bool> ok{false};
    std::thread reader([&] { ok = fsx::readAll(p[0], got); });
    const int before = g_signals.load();
    interruptThenRelease(reader.native_handle(), [&] { ASSERT_TRUE(fsx::writeAll(p[1], bytes("hello"))); });
    reader.join();
    EXPECT_GT(g_signals.load(), before);
    EXPECT_TRUE(ok.load());
    EXPECT_EQ(got, bytes("hello"));
    close(p[0]);
    close(p[1]);
  }
  {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int cap = fcntl(p[1], F_GETPIPE_SZ);
    ASSERT_GT(cap, 0);
    // More than the pipe holds: the writer blocks until the reader drains it.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(cap) * 3, 0x5a);
    std::atomic<bool> ok{false}, done{false};
    std::thread writer([&] {
      ok = fsx::writeAll(p[1], data);
      done = true;
    });
    std::vector<std::uint8_t> got;
    // Drain until the writer has finished (or given up) and the pipe is empty.
    interruptThenRelease(writer.native_handle(), [&] {
      std::uint8_t buf[65536];
      for (;;) {
        pollfd pf{p[0], POLLIN, 0};
        if (poll(&pf, 1, 50) > 0) {
          ssize_t k = read(p[0], buf, sizeof buf);
          if (k > 0) got.insert(got.end(), buf, buf + k);
        } else if (done) {
          break;
        }
      }
    });
    writer.join();
    EXPECT_TRUE(ok.load());
    EXPECT_EQ(got, data);
    close(p[0]);
    close(p[1]);
  }
}
