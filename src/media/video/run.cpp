// The quiet child-process runner of video extraction: posix_spawn with file actions only,
// so no code of ours runs between fork and exec, and a wall-clock bound on the wait.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "media/video.h"

extern char** environ;

namespace media::video {

namespace {

std::atomic<std::int64_t> g_limit_ms{kChildTimeLimit.count()};

// Owns the file actions of one spawn.
struct FileActions {
  posix_spawn_file_actions_t fa;
  bool ok = false;
  FileActions() { ok = posix_spawn_file_actions_init(&fa) == 0; }
  ~FileActions() {
    if (ok) posix_spawn_file_actions_destroy(&fa);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

void sleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Blocking wait for pid, retried when a signal interrupts it.
void reap(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::chrono::milliseconds childTimeLimit() noexcept { return std::chrono::milliseconds(g_limit_ms.load()); }

std::chrono::milliseconds setChildTimeLimit(std::chrono::milliseconds limit) noexcept {
  return std::chrono::milliseconds(g_limit_ms.exchange(limit.count()));
}

std::optional<std::uint8_t> runQuiet(std::span<const std::string> args) noexcept {
  try {
    if (args.empty() || args[0].empty()) return std::nullopt;
    // Every string is ready before the spawn.
    std::vector<std::string> copies(args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(copies.size() + 1);
    for (std::string& s : copies) {
      if (s.find('\0') != std::string::npos) return std::nullopt;
      argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    FileActions fa;
    if (!fa.ok) return std::nullopt;
    if (posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3) != 0) {
      return std::nullopt;
    }
    pid_t pid = -1;
    // glibc reports a failed exec as the spawn's error and reaps that child itself; it
    // counts as the child's status 127. Only a child that could not be made (no process
    // slot, no memory) gives no status.
    if (const int rc = posix_spawnp(&pid, copies[0].c_str(), &fa.fa, nullptr, argv.data(), environ); rc != 0) {
      if (rc == EAGAIN || rc == ENOMEM) return std::nullopt;
      return std::uint8_t{127};
    }

    const auto deadline = std::chrono::steady_clock::now() + childTimeLimit();
    int status = 0;
    long nap = 1;
    for (;;) {
      const pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) break;
      // A failed wait means the child is no longer ours to wait for (nor to signal).
      if (got < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        reap(pid, status);
        return std::nullopt;  // ended by our signal
      }
      sleepMs(nap);
      nap = std::min(nap * 2, 20L);
    }
    if (WIFEXITED(status)) return static_cast<std::uint8_t>(WEXITSTATUS(status));
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool ffmpeg_available(const std::string& program) noexcept {
  try {
    const std::string args[] = {program, "-version"};
    const auto st = runQuiet(args);
    return st && *st == 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace media::video
