/*
 * Plays scripted byte sequences as answers to HTTP requests on a loopback socket, plain or TLS. A
 * constructor opens the listener and starts the accept thread, which gives every connection it
 * takes on a worker thread. The worker reads one request, records it, copies the script registered
 * for its target and runs the steps through Wire. One mutex guards the scripts, the recorded
 * requests, the live sockets and the two flags; it is not held during network reads and writes. A
 * target's script must be registered before its request arrives, because it is looked up once per
 * connection.
 */
#include "support/script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>

#include "tls_wrapper.h"

namespace testsupport {

Step send(std::string bytes) { return Step{Step::Kind::send, std::move(bytes), 0}; }
Step drip(std::string bytes) { return Step{Step::Kind::drip, std::move(bytes), 0}; }
Step pause(std::size_t ms) { return Step{Step::Kind::pause, {}, ms}; }
Step pattern(std::size_t n) { return Step{Step::Kind::pattern, {}, n}; }
Step hold() { return Step{Step::Kind::hold, {}, 0}; }
Step reset() { return Step{Step::Kind::reset, {}, 0}; }

namespace {

// The bulk bytes repeat with a prime period, so a write is a slice of one table and a
// shifted or dropped piece still shows in a comparison.
constexpr std::size_t kPatternPeriod = 65521;

// Built on first use by a 32-bit xorshift generator with a fixed seed, taking the top byte of each
// state, so every run yields the same bytes. Initialisation of a static local is thread-safe, so
// workers and the test thread may both be first to call this.
const std::string& patternTable() {
  static const std::string table = [] {
    std::string t(kPatternPeriod, '\0');
    std::uint32_t x = 0x9E3779B9u;
    for (char& c : t) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x >> 24);
    }
    return t;
  }();
  return table;
}

}  // namespace

// Index 65521 wraps to table entry 0, so the offset can exceed the table size freely.
char patternByte(std::uint64_t i) { return patternTable()[i % kPatternPeriod]; }

std::string patternBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = patternByte(i);
  return s;
}

Script okBody(const std::string& body) {
  return {send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)};
}

// The body is a pattern step rather than a string, so a large n costs no memory beyond the shared
// table.
Script okPattern(std::size_t n) {
  return {send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(n) +
               "\r\nConnection: close\r\n\r\n"),
          pattern(n)};
}

// Chunk sizes are written in hex: 26 bytes are announced as "1a". An empty string among the chunks
// produces "0" and a blank line, which a client reads as the end of the body. Without final_chunk
// the connection closes with the body unterminated.
Script chunkedBody(const std::vector<std::string>& chunks, bool final_chunk) {
  std::string s = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  char size[32];
  for (const std::string& c : chunks) {
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    s += size + c + "\r\n";
  }
  if (final_chunk) s += "0\r\n\r\n";
  return {send(s)};
}

Script redirect(const std::string& location, int status) {
  return {send("HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")};
}

Script statusOnly(int status) {
  return {send("HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")};
}

ScriptServer::ScriptServer() { start(); }

ScriptServer::ScriptServer(const std::string& cert_path, const std::string& key_path) {
  char err[256];
  // The TLS context has to exist before start(), because workers read tls_ without the lock.
  tls_ = orv_tls_server_new(cert_path.c_str(), key_path.c_str(), err, sizeof err);
  if (tls_ == nullptr) {
    std::fprintf(stderr, "script server: %s\n", err);
    std::abort();
  }
  start();
}

void ScriptServer::start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one; getsockname reads it back for base() and
  // port().
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0) {
    std::perror("script server: bind/listen");
    std::abort();
  }
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. The flags are set and live sockets shut down first, which wakes workers
// blocked in a read, a write or a hold. The acceptor is joined before the workers because it
// appends to workers_, and the TLS context is freed only when no worker can still use it.
ScriptServer::~ScriptServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    released_ = true;
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  for (std::thread& t : workers_) t.join();
  ::close(listen_fd_);
  if (tls_ != nullptr) orv_tls_server_free(tls_);
}

std::string ScriptServer::base() const {
  return (tls_ != nullptr ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Replaces an earlier script for the same target; a connection that already copied the old one
// finishes with it.
void ScriptServer::on(const std::string& target, Script script) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[target] = std::move(script);
}

void ScriptServer::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<ScriptServer::Seen> ScriptServer::seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

std::vector<std::string> ScriptServer::targets() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> t;
  for (const Seen& s : seen_) t.push_back(s.target);
  return t;
}

std::size_t ScriptServer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

void ScriptServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // The destructor may have run through live_ between accept4 and this lock. This socket would
    // then miss its shutdown, so it is closed here and gets no worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    live_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

// Reads and writes of one connection, plain or TLS.
struct Wire {
  int fd;
  orv_tls_conn* tls;
  long read(char* p, std::size_t n) const {
    if (tls != nullptr) return orv_tls_read(tls, p, static_cast<int>(n));
    return ::recv(fd, p, n, 0);
  }
  bool write(const char* p, std::size_t n) const {
    if (n == 0) return true;
    if (tls != nullptr) return orv_tls_write(tls, p, static_cast<int>(n)) == static_cast<int>(n);
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error; a SIGPIPE would end the whole
      // test process. The loop continues after partial sends.
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
};

// Searches a lowercased copy, with the leading line break in the needle so that only the start of
// a header line matches. The needle is 17 characters long, and strtoull skips the space after it:
// "Content-Length: 42" gives 42. A missing header counts as 0.
std::size_t contentLength(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

}  // namespace

void ScriptServer::serve(int fd) {
  // Ten seconds without progress fail a socket call, so a silent client cannot keep the worker
  // alive for good.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  orv_tls_conn* conn = nullptr;
  if (tls_ != nullptr) {
    char err[256];
    conn = orv_tls_accept(tls_, fd, err, sizeof err);
  }
  if (tls_ == nullptr || conn != nullptr) {
    Wire w{fd, conn};
    std::string got;
    char buf[16384];
    std::size_t end = std::string::npos;
    while (end == std::string::npos && got.size() < (1u << 20)) {
      long n = w.read(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      // The whole buffer is searched after each read, so a blank line split between two reads is
      // still found. Reading stops once 1 MiB has arrived without one.
      end = got.find("\r\n\r\n");
    }
    if (end != std::string::npos) {
      Seen s;
      s.head = got.substr(0, end + 4);
      // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which gives the target "/a?b=1".
      std::size_t sp1 = s.head.find(' '), sp2 = s.head.find(' ', sp1 + 1);
      s.method = s.head.substr(0, sp1);
      s.target = s.head.substr(sp1 + 1, sp2 - sp1 - 1);
      s.body = got.substr(end + 4);
      std::size_t want = contentLength(s.head);
      // Part of the body may have come with the head; only the rest is read. A body cut short is
      // recorded as far as it came.
      while (s.body.size() < want) {
        long n = w.read(buf, sizeof buf);
        if (n <= 0) break;
        s.body.append(buf, static_cast<std::size_t>(n));
      }
      Script script;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the answer starts, so a client holding any response byte can already
        // find its request in seen().
        seen_.push_back(s);
        auto it = scripts_.find(s.target);
        script = it != scripts_.end() ? it->second : statusOnly(404);
      }
      runScript(fd, conn, script);
    }
  }
  if (conn != nullptr) orv_tls_close(conn);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Erased before the close: once closed, the number may be reused, and the destructor could
    // then shut down an unrelated descriptor.
    live_.erase(fd);
  }
  ::close(fd);
}

// Runs the steps in order; a failed write ends the script. A reset step arms the socket
// so that closing it sends a reset.
void ScriptServer::runScript(int fd, orv_tls_conn* conn, const Script& script) {
  Wire w{fd, conn};
  for (const Step& st : script) {
    switch (st.kind) {
      case Step::Kind::send:
        if (!w.write(st.bytes.data(), st.bytes.size())) return;
        break;
      case Step::Kind::drip:
        for (char c : st.bytes) {
          if (!w.write(&c, 1)) return;
        }
        break;
      case Step::Kind::pause:
        std::this_thread::sleep_for(std::chrono::milliseconds(st.n));
        break;
      case Step::Kind::pattern: {
        const std::string& table = patternTable();
        for (std::size_t off = 0; off < st.n;) {
          std::size_t at = off % kPatternPeriod;
          // Each write ends at the table's end: n = 70000 goes out as 65521 and then 4479 bytes.
          std::size_t k = std::min(kPatternPeriod - at, st.n - off);
          if (!w.write(table.data() + at, k)) return;
          off += k;
        }
        break;
      }
      case Step::Kind::hold: {
        std::unique_lock<std::mutex> lock(mu_);
        // The wait gives up the mutex, so other connections continue meanwhile; if released_ is
        // already set it returns at once.
        cv_.wait(lock, [this] { return released_; });
        break;
      }
      case Step::Kind::reset: {
        // Linger with a zero timeout makes close() discard unsent data and send RST. Steps after
        // this one are not run.
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        return;
      }
    }
  }
}

}  // namespace testsupport
