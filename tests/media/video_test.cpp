// Video frame extraction: real ffmpeg on clips made at test time (skipped when ffmpeg is
// missing), a recording stand-in program for the argument list, the child's descriptors
// and the failure paths, and the working-directory naming.
// ctest-labels: asan
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fsx.h"
#include "media/video.h"
#include "support/env_set.h"
#include "support/image_enc.h"
#include "support/script_server.h"
#include "support/tmpdir.h"

namespace {

namespace fs = std::filesystem;
namespace video = media::video;
using testsupport::Bytes;

std::size_t openFds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// No child of this process is left, running or unreaped.
bool noChildren() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

Bytes fileBytes(const std::string& path) { return fsx::readWholeAlloc(path).value_or(Bytes{}); }

// No working directory left under the root (test directories may sit beside them).
bool dirEmpty(const std::string& root) {
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().string().starts_with("orvandel-vid-")) return false;
  }
  return true;
}

// A work root under a test directory, in force as TMPDIR for the object's life.
struct Root {
  testsupport::TmpDir tmp;
  std::string root = tmp.file("root");
  std::unique_ptr<testsupport::EnvSet> env;
  Root() {
    fs::create_directory(root);
    env = std::make_unique<testsupport::EnvSet>("TMPDIR", root.c_str());
  }
};

Result<std::vector<video::Frame>> run(const std::string& program, const Bytes& bytes) {
  return video::extract(*std::pmr::new_delete_resource(), program, bytes, 1.0, 16, 448);
}

// Whether the process runs (a zombie no longer does).
bool running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(f, text)) return false;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Whether the process stops running within `limit`.
bool endsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The process id a script wrote to `path`, once the file is there (at most `limit`).
std::optional<pid_t> pidFrom(const std::string& path, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = readText(path);
    if (!text.empty()) return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// Script text that writes the shell's own process id (which an exec keeps) to `path`,
// whole or not at all.
std::string writePid(const std::string& path, const char* pid = "$$") {
  return std::string("echo ") + pid + " > '" + path + ".part' && mv '" + path + ".part' '" + path + "'";
}

// A process id that was in use a moment ago and is no longer.
pid_t deadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// ---- real ffmpeg ----------------------------------------------------------------------------

bool haveFfmpeg() { return video::ffmpeg_available("ffmpeg"); }

#define NEED_FFMPEG() \
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed"

// A clip from ffmpeg's test source, written to `out`.
void makeClip(const std::string& out, const std::string& size, int seconds, const std::string& codec,
              std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=" + size + ":rate=2:duration=" + std::to_string(seconds),
                                   "-pix_fmt", "yuv420p", "-c:v", codec};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(out);
  const auto st = video::runQuiet(args);
  ASSERT_TRUE(st && *st == 0) << "making " << out;
}

struct SizeCase {
  std::string size, file, codec;
  int seconds;
  std::size_t frames, w, h;
};

TEST(VideoFfmpeg, FrameCountAndScalingAcrossContainers) {
  NEED_FFMPEG();
  Root r;
  const SizeCase cases[] = {
      {"1920x1080", "land.mp4", "mpeg4", 20, 16, 448, 252},
      {"1080x1920", "port.mp4", "mpeg4", 3, 3, 252, 448},
      {"320x240", "small.mp4", "mpeg4", 3, 3, 320, 240},
      {"320x240", "small.webm", "libvpx", 2, 2, 320, 240},
      {"320x240", "small.mkv", "mpeg4", 2, 2, 320, 240},
      {"320x240", "small.avi", "mpeg4", 2, 2, 320, 240},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.file);
    makeClip(r.tmp.file(c.file), c.size, c.seconds, c.codec);
    const std::size_t fds = openFds();
    auto got = run("ffmpeg", fileBytes(r.tmp.file(c.file)));
    ASSERT_TRUE(got) << errName(got.error());
    EXPECT_EQ(got->size(), c.frames);
    for (const auto& f : *got) {
      EXPECT_EQ(f.width, c.w);
      EXPECT_EQ(f.height, c.h);
      EXPECT_EQ(f.rgb.size(), c.w * c.h);
    }
    EXPECT_EQ(openFds(), fds);
    EXPECT_TRUE(noChildren());
    EXPECT_TRUE(dirEmpty(r.root));
  }
}

// The stream changes size midway: every frame comes out at the first size.
TEST(VideoFfmpeg, ResolutionChangeKeepsFirstSize) {
  NEED_FFMPEG();
  Root r;
  makeClip(r.tmp.file("a.ts"), "320x240", 3, "mpeg2video");
  makeClip(r.tmp.file("b.ts"), "160x120", 3, "mpeg2video", {"-output_ts_offset", "3"});
  Bytes both = fileBytes(r.tmp.file("a.ts"));
  const Bytes b = fileBytes(r.tmp.file("b.ts"));
  both.insert(both.end(), b.begin(), b.end());
  auto got = run("ffmpeg", both);
  ASSERT_TRUE(got) << errName(got.error());
  ASSERT_GE(got->size(), 3u);
  for (const auto& f : *got) EXPECT_TRUE(f.width == 320 && f.height == 240);
}

TEST(VideoFfmpeg, GarbageAndMissingProgram) {
  NEED_FFMPEG();
  Root r;
  Bytes junk(4096);
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(i * 131 + 7);
  auto got = run("ffmpeg", junk);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Err::FfmpegFailed);
  EXPECT_TRUE(dirEmpty(r.root));

  makeClip(r.tmp.file("c.mp4"), "320x240", 1, "mpeg4");
  const std::string missing = r.tmp.file("no-such-ffmpeg");
  EXPECT_FALSE(video::ffmpeg_available(missing));
  EXPECT_FALSE(video::ffmpeg_available("orvandel-no-such-program"));
  for (const std::string& prog : {missing, std::string("orvandel-no-such-program")}) {
    got = run(prog, fileBytes(r.tmp.file("c.mp4")));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Err::FfmpegFailed);
  }
  EXPECT_TRUE(dirEmpty(r.root));
  EXPECT_TRUE(noChildren());
}

// Playlists and concat lists may name network addresses or other files; neither is
// followed.
TEST(VideoFfmpeg, ListsCannotReachOutside) {
  NEED_FFMPEG();
  Root r;
  makeClip(r.tmp.file("seg.ts"), "320x240", 2, "mpeg2video");
  makeClip(r.tmp.file("other.mp4"), "320x240", 2, "mpeg4");
  const Bytes seg = fileBytes(r.tmp.file("seg.ts"));
  testsupport::ScriptServer server;
  server.on("/seg.ts", testsupport::okBody(std::string(seg.begin(), seg.end())));

  auto hls = [](const std::string& uri) {
    const std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + uri +
                          "\n#EXT-X-ENDLIST\n";
    return Bytes(t.begin(), t.end());
  };
  const std::string concat = "ffconcat version 1.0\nfile '" + r.tmp.file("other.mp4") + "'\n";
  const Bytes inputs[] = {hls(server.base() + "/seg.ts"), hls(r.tmp.file("seg.ts")),
                          Bytes(concat.begin(), concat.end())};
  for (const Bytes& in : inputs) {
    auto got = run("ffmpeg", in);
    EXPECT_FALSE(got) << "frames from " << std::string(in.begin(), in.end());
    EXPECT_TRUE(dirEmpty(r.root));
  }
  EXPECT_EQ(server.connections(), 0u);
}

// ---- a recording stand-in program -------------------------------------------------------------

// A shell script that writes what it received into `rec` and then acts as `body` says.
// It finds its output pattern as the last argument and the input after "-i".
struct Fake {
  testsupport::TmpDir tmp;
  std::string rec = tmp.path();
  std::string program = tmp.file("fake-ffmpeg");

  explicit Fake(const std::string& body) {
    const std::string script =
        "#!/bin/sh\n"
        "rec='" + rec + "'\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$rec/args\"\n"
        "prev=; in=; for a in \"$@\"; do [ \"$prev\" = -i ] && in=$a; prev=$a; last=$a; done\n"
        "dir=$(dirname \"$in\")\n"
        "readlink /proc/self/fd/0 > \"$rec/stdin\"\n"
        "ls /proc/self/fd > \"$rec/fds\"\n"
        "stat -c %a \"$dir\" > \"$rec/dirmode\"\n"
        "stat -c %a \"$in\" > \"$rec/inmode\"\n"
        "echo \"$dir\" > \"$rec/dir.$(basename \"$dir\")\"\n"
        "frame() { printf \"$last\" \"$1\"; }\n" +
        body + "\n";
    std::ofstream(program) << script;
    ::chmod(program.c_str(), 0700);
  }
  std::string file(const char* name) const { return tmp.file(name); }
  bool ran() const { return fs::exists(file("args")); }
};

// A tiny PNG of w x h pixels saved beside the fake, for it to copy.
std::string savePng(const Fake& f, const char* name, int w, int h) {
  Bytes rgba(static_cast<std::size_t>(w * h * 4), 200);
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  const Bytes png = testsupport::encodePng(w, h, rgba);
  const std::string p = f.file(name);
  EXPECT_TRUE(fsx::writeWhole(p, png));
  return p;
}

TEST(VideoFake, ArgumentsStreamsAndModes) {
  Root r;
  Fake fake("cp \"$rec/a.png\" \"$(frame 1)\"");
  savePng(fake, "a.png", 8, 6);
  // Descriptors this process holds without close-on-exec never reach the child.
  const int plain = ::open("/dev/null", O_RDONLY);
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(sock, 1), 0);

  const Bytes video = {1, 2, 3};
  auto got = run(fake.program, video);
  ::close(plain);
  ::close(sock);
  ASSERT_TRUE(got) << errName(got.error());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].width, 8u);

  const auto args = lines(readText(fake.file("args")));
  ASSERT_EQ(args.size(), 16u);  // the program itself is not among "$@"
  const std::string dir = args[8].substr(0, args[8].size() - 6);
  EXPECT_TRUE(dir.starts_with(r.root + "/orvandel-vid-" + std::to_string(getpid()) + "-")) << dir;
  const std::vector<std::string> want = {
      "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file", "-format_whitelist",
      "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,flv,mpegts,ogg", "-i", dir + "/input", "-vf",
      "fps=1,scale='if(gt(iw,ih),min(448,iw),-2)':'if(gt(iw,ih),-2,min(448,ih))'", "-vsync", "vfr",
      "-frames:v", "16", dir + "/f_%05d.png"};
  EXPECT_EQ(args, want);
  EXPECT_EQ(video::ffmpegArgs("ff", "/d", 1.0, 16, 448).size(), 17u);
  EXPECT_EQ(video::ffmpegArgs("ff", "/d", 0.5, 4, 224)[11],
            "fps=0.5,scale='if(gt(iw,ih),min(224,iw),-2)':'if(gt(iw,ih),-2,min(224,ih))'");
  EXPECT_EQ(readText(fake.file("stdin")), "/dev/null\n");
  // ls's own directory handle is the 3.
  EXPECT_EQ(lines(readText(fake.file("fds"))), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(readText(fake.file("dirmode")), "700\n");
  EXPECT_EQ(readText(fake.file("inmode")), "600\n");
  EXPECT_TRUE(dirEmpty(r.root));
  EXPECT_TRUE(noChildren());
}

TEST(VideoFake, FailuresLeaveNothingBehind) {
  Root r;
  struct Case {
    const char* name;
    std::string body;
    Err want;
  } cases[] = {
      {"no frames", "exit 0", Err::NoFrames},
      {"only other files", ": > \"$dir/f_00001.jpg\"", Err::NoFrames},
      {"not a picture", "echo nope > \"$(frame 1)\"", Err::DecodeFailed},
      {"bad second frame", "cp \"$rec/a.png\" \"$(frame 1)\"; echo x > \"$(frame 2)\"", Err::DecodeFailed},
      {"empty frame", ": > \"$(frame 1)\"", Err::IoFailed},
      {"non-zero exit", "exit 3", Err::FfmpegFailed},
      {"killed", "kill -9 $$", Err::FfmpegSpawnFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake(c.body);
    savePng(fake, "a.png", 4, 4);
    const std::size_t fds = openFds();
    auto got = run(fake.program, Bytes{9});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
    EXPECT_TRUE(dirEmpty(r.root));
    EXPECT_EQ(openFds(), fds);
    EXPECT_TRUE(noChildren());
  }
}

// Frames of another size than the first are dropped; the rest keep name order.
TEST(VideoFake, FramesOfOtherSizesSkipped) {
  Root r;
  Fake fake(
      "cp \"$rec/a.png\" \"$(frame 1)\"; cp \"$rec/b.png\" \"$(frame 2)\"; cp \"$rec/c.png\" \"$(frame 10)\"; "
      "cp \"$rec/b.png\" \"$(frame 3)\"");
  savePng(fake, "a.png", 8, 6);
  savePng(fake, "b.png", 4, 4);
  {
    Bytes rgba(8 * 6 * 4, 0);
    ASSERT_TRUE(fsx::writeWhole(fake.file("c.png"), testsupport::encodePng(8, 6, rgba)));
  }
  auto got = run(fake.program, Bytes{1});
  ASSERT_TRUE(got) << errName(got.error());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].rgb[0], 0xC8C8C8u);
  EXPECT_EQ((*got)[1].rgb[0], 0xFFFFFFu);  // transparent black onto white, frame 10 last
}

TEST(VideoFake, ChildOverTheLimitIsKilledAndReaped) {
  Root r;
  Fake fake("exec sleep 30");
  const auto old = video::setChildTimeLimit(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  auto got = run(fake.program, Bytes{1});
  const auto took = std::chrono::steady_clock::now() - t0;
  video::setChildTimeLimit(old);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Err::FfmpegTimedOut);
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(noChildren());
  EXPECT_TRUE(dirEmpty(r.root));

  Fake slow_version("exec sleep 30");
  video::setChildTimeLimit(std::chrono::milliseconds(300));
  EXPECT_FALSE(video::ffmpeg_available(slow_version.program));
  video::setChildTimeLimit(old);
  EXPECT_TRUE(noChildren());
}

TEST(VideoRunQuiet, Statuses) {
  const std::vector<std::string> t = {"true"}, f = {"false"}, sh = {"sh", "-c", "exit 42"},
                                 missing = {"/nonexistent/prog"}, sig = {"sh", "-c", "kill -TERM $$"};
  EXPECT_EQ(video::runQuiet(t), std::optional<std::uint8_t>(0));
  EXPECT_EQ(video::runQuiet(f), std::optional<std::uint8_t>(1));
  EXPECT_EQ(video::runQuiet(sh), std::optional<std::uint8_t>(42));
  EXPECT_EQ(video::runQuiet(missing), std::optional<std::uint8_t>(127));
  EXPECT_EQ(video::runQuiet(sig), std::nullopt);
  EXPECT_EQ(video::runQuiet(std::vector<std::string>{}), std::nullopt);
  EXPECT_TRUE(video::ffmpeg_available("true"));
  EXPECT_FALSE(video::ffmpeg_available("false"));
  EXPECT_TRUE(noChildren());
}

// ---- the child's process ------------------------------------------------------------------

// A server killed with SIGKILL while its child runs takes the child along; nothing is left
// running with the client's video.
TEST(VideoChild, DiesWithItsServer) {
  testsupport::TmpDir tmp;
  const std::string pidfile = tmp.file("child.pid");
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    video::setChildTimeLimit(std::chrono::minutes(10));
    const std::vector<std::string> args = {"sh", "-c", writePid(pidfile) + " && exec sleep 300"};
    video::runQuiet(args);
    _exit(0);
  }
  const auto child = pidFrom(pidfile, std::chrono::seconds(60));
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ASSERT_TRUE(child) << "the child never wrote its process id";
  const bool ended = endsWithin(*child, std::chrono::seconds(30));
  if (!ended) ::kill(*child, SIGKILL);
  EXPECT_TRUE(ended) << "the child outlived its server";
}

// The child leads a process group of its own and runs under the data and CPU limits, as
// it sees them itself.
TEST(VideoChild, OwnGroupAndLimits) {
  testsupport::TmpDir tmp;
  const std::string seen = tmp.file("seen");
  const std::vector<std::string> args = {
      "sh", "-c",
      "read -r pid comm state ppid pgrp rest < /proc/$$/stat; echo \"$pid $pgrp\" > '" + seen +
          "'; grep -E '^Max (cpu time|data size) ' /proc/$$/limits >> '" + seen + "'"};
  ASSERT_EQ(video::runQuiet(args), std::optional<std::uint8_t>(0));
  const auto got = lines(readText(seen));
  ASSERT_EQ(got.size(), 3u) << readText(seen);
  std::istringstream ids(got[0]);
  pid_t pid = 0, pgrp = 0;
  ids >> pid >> pgrp;
  EXPECT_EQ(pgrp, pid) << "the child is its group's leader";
  EXPECT_NE(pgrp, ::getpgrp());
  // "Max cpu time  <soft>  <hard>  seconds" and "Max data size  <soft>  <hard>  bytes".
  auto limitsOf = [&](const std::string& prefix) {
    for (const std::string& l : got) {
      if (!l.starts_with(prefix)) continue;
      std::istringstream in(l.substr(prefix.size()));
      std::string soft, hard;
      in >> soft >> hard;
      return std::pair(soft, hard);
    }
    return std::pair(std::string("missing"), std::string("missing"));
  };
  const std::string cpu = std::to_string(video::childCpuLimitSeconds());
  const std::string data = std::to_string(video::kChildDataLimit);
  EXPECT_EQ(cpu, std::to_string(std::chrono::duration_cast<std::chrono::seconds>(video::kChildTimeLimit).count() +
                                video::kChildCpuMarginSeconds));
  EXPECT_EQ(limitsOf("Max cpu time"), std::pair(cpu, cpu));
  EXPECT_EQ(limitsOf("Max data size"), std::pair(data, data));
  EXPECT_TRUE(noChildren());
}

// At the time limit the whole group goes, not only the program that was started: what it
// started in turn is killed too.
TEST(VideoChild, TimeOutKillsTheWholeGroup) {
  testsupport::TmpDir tmp;
  const std::string pidfile = tmp.file("grandchild.pid");
  const std::vector<std::string> args = {"sh", "-c", "sleep 300 & " + writePid(pidfile, "$!") + "; wait"};
  const auto old = video::setChildTimeLimit(std::chrono::seconds(5));
  const auto got = video::runQuiet(args);
  video::setChildTimeLimit(old);
  EXPECT_EQ(got, std::nullopt);
  const auto grandchild = pidFrom(pidfile, std::chrono::seconds(1));
  ASSERT_TRUE(grandchild) << "the script did not start its own child in 5 s";
  const bool ended = endsWithin(*grandchild, std::chrono::seconds(30));
  if (!ended) ::kill(*grandchild, SIGKILL);
  EXPECT_TRUE(ended) << "the child's own child outlived the time-out";
  EXPECT_TRUE(noChildren());
}

// ---- working directories ---------------------------------------------------------------------

std::uint64_t fixedClock() noexcept { return 0x0123456789ABCDEFULL; }

TEST(VideoDirs, RootAndNaming) {
  {
    testsupport::EnvSet env("TMPDIR", nullptr);
    EXPECT_EQ(video::tempRoot(), "/tmp");
  }
  {
    testsupport::EnvSet env("TMPDIR", "");
    EXPECT_EQ(video::tempRoot(), "");
    EXPECT_EQ(video::workDirPath(video::tempRoot(), 42, 0xabc), "/orvandel-vid-42-abc");
  }
  EXPECT_EQ(video::workDirPath("/r", 7, 0), "/r/orvandel-vid-7-0");
  EXPECT_EQ(video::workDirPath("/r", 2147483647, ~0ULL), "/r/orvandel-vid-2147483647-ffffffffffffffff");
}

TEST(VideoDirs, SixteenTakenNamesGiveIoFailed) {
  Root r;
  Fake fake("exit 0");
  const auto old = video::setClock(&fixedClock);
  const std::uint64_t s = video::vid_seq.load();
  for (std::uint64_t i = 0; i < 16; ++i) {
    ASSERT_TRUE(
        fs::create_directory(video::workDirPath(r.root, getpid(), fixedClock() ^ ((s + i) * 0x9E3779B97F4A7C15ULL))));
  }
  auto got = run(fake.program, Bytes{1});
  video::setClock(old);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Err::IoFailed);
  EXPECT_FALSE(fake.ran());
  EXPECT_EQ(video::vid_seq.load(), s + 16);

  // With one name fewer taken the 16th attempt succeeds.
  video::setClock(&fixedClock);
  const std::uint64_t s2 = video::vid_seq.load();
  for (std::uint64_t i = 0; i < 15; ++i) {
    fs::create_directory(video::workDirPath(r.root, getpid(), fixedClock() ^ ((s2 + i) * 0x9E3779B97F4A7C15ULL)));
  }
  got = run(fake.program, Bytes{1});
  video::setClock(old);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Err::NoFrames);
  EXPECT_TRUE(fake.ran());

  // A root that cannot hold directories, and an over-long root.
  testsupport::EnvSet bad("TMPDIR", (r.tmp.path() + "/missing/deeper").c_str());
  got = run(fake.program, Bytes{1});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Err::IoFailed);
  testsupport::EnvSet longer("TMPDIR", ("/" + std::string(4080, 'x')).c_str());
  got = run(fake.program, Bytes{1});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Err::IoFailed);
}

// Only directories named as this server names them, of this user, not links, whose owner
// is gone, are removed at start, with what they hold; a link inside is unlinked, never
// followed.
TEST(VideoDirs, SweepRemovesOnlyWhatDeadServersLeft) {
  Root r;
  const pid_t dead = deadPid();
  const std::string d = std::to_string(dead);
  const std::string outside = r.tmp.file("outside");
  ASSERT_TRUE(fsx::writeWhole(outside, std::string_view("keep")));
  const std::string outside_dir = r.tmp.file("outside-dir");
  ASSERT_TRUE(fs::create_directory(outside_dir));
  ASSERT_TRUE(fsx::writeWhole(outside_dir + "/f_00001.png", std::string_view("keep")));

  const std::string left = video::workDirPath(r.root, dead, 0xabc);
  ASSERT_TRUE(fs::create_directory(left));
  ASSERT_TRUE(fsx::writeWhole(left + "/input", std::string_view("the client's video")));
  ASSERT_TRUE(fsx::writeWhole(left + "/f_00001.png", std::string_view("frame")));
  fs::create_symlink(outside, left + "/link");

  const std::vector<std::string> stays = {
      video::workDirPath(r.root, getpid(), 0xabc),  // this process
      video::workDirPath(r.root, 1, 0xabc),         // a live process
      r.root + "/orvandel-vid-abc",                 // no owner in the name
      r.root + "/orvandel-vid-0" + d + "-abc",      // not a name of ours
      r.root + "/orvandel-vid-" + d + "-",
      r.root + "/orvandel-vid-" + d + "-ABC",
      r.root + "/orvandel-vid-" + d + "-abcg",
      r.root + "/orvandel-vid-" + d + "-12345678901234567",
      r.root + "/orvandel-vid--" + d + "-abc",
      r.root + "/other-" + d + "-abc",
  };
  for (const std::string& dir : stays) {
    ASSERT_TRUE(fs::create_directory(dir)) << dir;
    ASSERT_TRUE(fsx::writeWhole(dir + "/input", std::string_view("x")));
  }
  // Names of a dead owner that are not directories: a link to one, and a file.
  const std::string link = video::workDirPath(r.root, dead, 0x1);
  fs::create_directory_symlink(outside_dir, link);
  const std::string file = video::workDirPath(r.root, dead, 0x2);
  ASSERT_TRUE(fsx::writeWhole(file, std::string_view("x")));

  EXPECT_EQ(video::sweepWorkDirs(r.root), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
  for (const std::string& dir : stays) EXPECT_TRUE(fs::exists(dir + "/input")) << dir;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(readText(outside), "keep");
  EXPECT_EQ(readText(outside_dir + "/f_00001.png"), "keep");
  // Nothing more to do a second time; a root that is not there is no error.
  EXPECT_EQ(video::sweepWorkDirs(r.root), 0u);
  EXPECT_EQ(video::sweepWorkDirs(r.tmp.file("missing")), 0u);
}

TEST(VideoDirs, ParallelExtractionsUseDistinctDirectories) {
  Root r;
  Fake fake("cp \"$rec/a.png\" \"$(frame 1)\"");
  savePng(fake, "a.png", 4, 4);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (run(fake.program, Bytes{1})) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  std::set<std::string> dirs;
  for (const auto& e : fs::directory_iterator(fake.rec)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("dir.")) dirs.insert(n);
  }
  EXPECT_EQ(dirs.size(), 8u);
  EXPECT_TRUE(dirEmpty(r.root));
  EXPECT_TRUE(noChildren());
}

}  // namespace
