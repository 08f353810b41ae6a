// The quiet child-process runner of video extraction. The child is made with vfork and
// runs only system-call wrappers before exec (no allocation, no lock): it asks for
// SIGKILL when the server goes, takes a process group of its own, gets its memory and CPU
// limits, its standard streams on /dev/null and no other descriptor. The wait is bounded
// by the wall clock; at the limit the whole group is killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "media/video.h"

extern char** environ;

namespace media::video {

namespace {

std::atomic<std::int64_t> g_limit_ms{kChildTimeLimit.count()};

void sleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Blocking wait for pid, retried when a signal interrupts it.
void reap(pid_t pid, int& status, rusage& ru) {
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
}

// Everything the child needs, made ready by the parent before the vfork.
struct ChildPlan {
  std::vector<std::string> candidates;  // the program's paths to try, in PATH order
  std::vector<char*> argv;
  char** envp = nullptr;
  pid_t parent = 0;
  rlimit data{};
  rlimit cpu{};
  sigset_t mask{};  // the spawning thread's mask, restored just before exec
  int max_fd = 0;   // closed one by one when close_range is missing
};

// The program's paths in the order execvp would try them.
std::vector<std::string> candidatesFor(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string_view dir = dirs.substr(at, end - at);
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + name);
    if (end == dirs.size()) break;
    at = end + 1;
  }
  return out;
}

// Our limit, never above the hard limit the server itself runs under.
rlimit within(int resource, rlim_t want) {
  rlimit cur{};
  if (getrlimit(resource, &cur) == 0 && cur.rlim_max != RLIM_INFINITY) want = std::min(want, cur.rlim_max);
  return rlimit{want, want};
}

// The child between vfork and exec. It shares the parent's memory while the spawning
// thread waits, so it only calls async-signal-safe system-call wrappers and touches
// nothing but the ready plan; it ends in exec or _exit.
[[noreturn, gnu::noinline, gnu::no_sanitize("address", "undefined")]] void childMain(const ChildPlan& p) noexcept {
  // SIGKILL when the spawning thread ends. That thread stays in runChild until the child
  // is reaped, so the signal comes only when the server itself dies. A server that died
  // before the request took hold has already handed the child to another parent.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != p.parent) _exit(127);
  if (setpgid(0, 0) != 0) _exit(127);
  if (setrlimit(RLIMIT_DATA, &p.data) != 0 || setrlimit(RLIMIT_CPU, &p.cpu) != 0) _exit(127);

  const int in = open("/dev/null", O_RDONLY);
  const int out = open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
  if (close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < p.max_fd; ++fd) close(fd);
  }

  // A handler of the server must not run here, in the server's memory, once the mask
  // opens: every caught signal goes back to its default (ignored ones stay ignored, as
  // exec keeps them).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) continue;
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  sigprocmask(SIG_SETMASK, &p.mask, nullptr);

  for (const std::string& c : p.candidates) execve(c.c_str(), p.argv.data(), p.envp);
  _exit(127);
}

// Seconds of CPU time used by a reaped child.
double cpuSeconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

std::chrono::milliseconds childTimeLimit() noexcept { return std::chrono::milliseconds(g_limit_ms.load()); }

std::chrono::milliseconds setChildTimeLimit(std::chrono::milliseconds limit) noexcept {
  return std::chrono::milliseconds(g_limit_ms.exchange(limit.count()));
}

std::uint64_t childCpuLimitSeconds() noexcept {
  const std::int64_t ms = std::max<std::int64_t>(g_limit_ms.load(), 0);
  return static_cast<std::uint64_t>((ms + 999) / 1000) + kChildCpuMarginSeconds;
}

Result<std::uint8_t> runChild(std::span<const std::string> args) noexcept {
  try {
    if (args.empty() || args[0].empty()) return fail(Err::FfmpegSpawnFailed);
    // Every string is ready before the vfork.
    std::vector<std::string> copies(args.begin(), args.end());
    ChildPlan plan;
    plan.argv.reserve(copies.size() + 1);
    for (std::string& s : copies) {
      if (s.find('\0') != std::string::npos) return fail(Err::FfmpegSpawnFailed);
      plan.argv.push_back(s.data());
    }
    plan.argv.push_back(nullptr);
    plan.candidates = candidatesFor(copies[0]);
    plan.envp = environ;
    plan.parent = getpid();
    const std::uint64_t cpu_limit = childCpuLimitSeconds();
    plan.data = within(RLIMIT_DATA, static_cast<rlim_t>(kChildDataLimit));
    plan.cpu = within(RLIMIT_CPU, static_cast<rlim_t>(cpu_limit));
    rlimit nofile{};
    plan.max_fd = getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(std::min<rlim_t>(nofile.rlim_cur, 1 << 20))
                      : 1 << 16;

    // No signal reaches a handler in the child before it has reset them.
    sigset_t all;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &plan.mask) != 0) return fail(Err::FfmpegSpawnFailed);
    const pid_t pid = vfork();
    if (pid == 0) childMain(plan);
    pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
    // A program that could not be executed ends the child with status 127.
    if (pid < 0) return fail(Err::FfmpegSpawnFailed);

    const auto deadline = std::chrono::steady_clock::now() + childTimeLimit();
    int status = 0;
    rusage ru{};
    long nap = 1;
    for (;;) {
      const pid_t got = wait4(pid, &status, WNOHANG, &ru);
      if (got == pid) break;
      // A failed wait means the child is no longer ours to wait for (nor to signal).
      if (got < 0 && errno != EINTR) return fail(Err::FfmpegSpawnFailed);
      if (std::chrono::steady_clock::now() >= deadline) {
        // The child leads its own group: whatever it started goes with it.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        reap(pid, status, ru);
        return fail(Err::FfmpegTimedOut);
      }
      sleepMs(nap);
      nap = std::min(nap * 2, 20L);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::uint8_t{0};
    // Killed (or told to stop) at its CPU limit: a time-out too.
    if (cpuSeconds(ru) + 0.1 >= static_cast<double>(plan.cpu.rlim_cur)) return fail(Err::FfmpegTimedOut);
    if (WIFEXITED(status)) return static_cast<std::uint8_t>(WEXITSTATUS(status));
    return fail(Err::FfmpegSpawnFailed);
  } catch (const std::bad_alloc&) {
    return fail(Err::FfmpegSpawnFailed);
  }
}

std::optional<std::uint8_t> runQuiet(std::span<const std::string> args) noexcept {
  const auto r = runChild(args);
  if (!r) return std::nullopt;
  return *r;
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
