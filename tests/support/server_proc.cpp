/*
 * Runs the server binary as a child process and talks to it over its output pipes and loopback
 * port. The constructor forks and execs, leaving the parent two non-blocking read ends; waitFor
 * then alternates between draining them and checking for exit, and exitStatus is built on it. The
 * wait result is stored once in status_, which tells the other methods that the child is already
 * reaped. The free functions find a port, send single requests and generate a model to serve.
 */
#include "support/server_proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

std::string serverBinary() { return ORV_BINARY_DIR "/orvandel"; }

ServerProc::ServerProc(const std::string& cwd, const std::vector<std::string>& args,
                       std::optional<std::string> allow_stub_env, bool stdout_closed,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string binary = serverBinary();
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) std::abort();
  if (stdout_closed) {
    // With the read end closed before the fork, neither process holds a reader for the pipe.
    // Opening /dev/null keeps out_fd_ a valid descriptor that reports end of file at once.
    close(out[0]);
    out[0] = open("/dev/null", O_RDONLY);
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    // Exit codes 120 and 121 tell a failed chdir and a failed exec apart in exitStatus. _exit
    // skips the exit handlers and stdio flushing inherited from the test process.
    if (chdir(cwd.c_str()) != 0) _exit(120);
    if (allow_stub_env) {
      setenv("ORV_ALLOW_STUB", allow_stub_env->c_str(), 1);
    } else {
      unsetenv("ORV_ALLOW_STUB");
    }
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(121);
  }
  // The parent must drop its write ends, or its reads would not see end of file after the child
  // exits.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

ServerProc::~ServerProc() {
  // A stored status means the pid was reaped and may belong to another process by now, so it must
  // not be signalled.
  if (!status_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  close(out_fd_);
  close(err_fd_);
}

bool ServerProc::waitFor(std::string_view marker, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    drain();
    // An empty marker never matches, which lets exitStatus use this loop purely to wait for the
    // end.
    if (!marker.empty() && out.find(marker) != std::string::npos) return true;
    if (reap()) {
      // Picks up what the child wrote between the last drain and its exit. The result is false
      // even if the marker is in that output.
      drain();
      return false;
    }
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // Waits at most 50 ms, so an exit or the deadline is noticed even without output.
    poll(p, 2, 50);
  }
  return false;
}

std::optional<int> ServerProc::exitStatus(std::chrono::milliseconds limit) {
  waitFor("", limit);
  // A child ended by a signal gives nullopt, as does one still running at the limit.
  if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

void ServerProc::drain() {
  char buf[4096];
  for (int fd : {out_fd_, err_fd_}) {
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      (fd == out_fd_ ? out : err).append(buf, static_cast<std::size_t>(n));
    }
  }
}

bool ServerProc::reap() {
  if (status_) return true;
  int st;
  if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
  return status_.has_value();
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::pair<int, std::string> roundTrip(int port, const std::string& req) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {-1, ""};
  }
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  // Reads until the peer closes, so a request should ask for "Connection: close", as get and post
  // do.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  int status = -1;
  // The prefix has 9 characters and atoi stops at the next space: "HTTP/1.1 404 Not Found" gives
  // 404.
  if (resp.starts_with("HTTP/1.1 ")) status = std::atoi(resp.c_str() + 9);
  return {status, resp};
}

std::pair<int, std::string> get(int port, const std::string& path) {
  return roundTrip(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

std::pair<int, std::string> post(int port, const std::string& path, const std::string& body) {
  return roundTrip(port, "POST " + path +
                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

bool writeTinyModel(const TmpDir& dir) {
  // Also fails when the directory already exists, so it works once per dir.
  if (mkdir(dir.file("models").c_str(), 0755) != 0) return false;
  std::string cmd = ORV_BINARY_DIR "/orvandel-mkmodel --preset tiny --arch qwen35 --type Q8_0 -o " +
                    dir.file("models/tiny.gguf") + " >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace testsupport
