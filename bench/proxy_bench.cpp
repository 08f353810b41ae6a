// What relaying through /admin/proxy-chat adds to each event of a stream. An in-process
// event source on 127.0.0.1 sends events, each carrying the steady-clock time at which it
// was written, spaced so that none are coalesced; the client notes when each arrives,
// once reading the source directly and once through this server's proxy (both on this
// machine). Reported per event: median and 99th percentile of the delay, direct and
// proxied, and the difference of the medians.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/http.h"

namespace {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int listenLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// An event source: each connection's request is read up to its blank line (and body), then
// `events` events "data: <ns>\n\n" follow, `gap_us` apart, and the connection closes.
class Source {
 public:
  Source(int events, int gap_us) : events_(events), gap_us_(gap_us) {
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~Source() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t cl = got.find("Content-Length: ");
      std::size_t want = cl == std::string::npos ? 0 : std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      while (got.size() < got.find("\r\n\r\n") + 4 + want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      writeAll(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
      for (int i = 0; i < events_ && !stop_; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(gap_us_));
        writeAll(c, "data: " + std::to_string(nowNs()) + "\n\n");
      }
      writeAll(c, "data: [DONE]\n\n");
      ::close(c);
    }
  }

  int events_, gap_us_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends `request` to port and reads to the end, noting the delay of every timestamped
// event in microseconds.
std::vector<double> delays(std::uint16_t port, const std::string& request) {
  int fd = connectLoopback(port);
  writeAll(fd, request);
  std::vector<double> out;
  std::string buf;
  char tmp[16384];
  std::size_t scan = 0;
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    const std::int64_t at = nowNs();
    buf.append(tmp, static_cast<std::size_t>(n));
    for (std::size_t p; (p = buf.find("data: ", scan)) != std::string::npos;) {
      std::size_t end = buf.find("\n\n", p);
      if (end == std::string::npos) break;
      const char* digits = buf.c_str() + p + 6;
      if (*digits >= '0' && *digits <= '9') out.push_back(static_cast<double>(at - std::strtoll(digits, nullptr, 10)) / 1e3);
      scan = end + 2;
    }
  }
  ::close(fd);
  return out;
}

double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_ProxyAddedLatencyPerEvent(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  Source source(events, 500);
  server::http::Handler handler;
  auto srv = server::http::Server::init(handler, "127.0.0.1", 0);
  if (!srv) std::abort();
  std::unique_ptr<server::http::Server> server = std::move(*srv);
  std::thread runner([&] { server->run(); });

  const std::string direct = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const std::string body = R"({"base_url":"http://127.0.0.1:)" + std::to_string(source.port()) +
                           R"(/v1","model":"m","messages":[{"role":"user","content":"hi"}]})";
  const std::string proxied = "POST /admin/proxy-chat HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<double> d, p;
  for (auto _ : state) {
    auto a = delays(source.port(), direct);
    auto b = delays(server->port(), proxied);
    d.insert(d.end(), a.begin(), a.end());
    p.insert(p.end(), b.begin(), b.end());
  }
  server->stop();
  runner.join();
  state.counters["events"] = static_cast<double>(p.size());
  state.counters["direct_p50_us"] = pct(d, 0.5);
  state.counters["direct_p99_us"] = pct(d, 0.99);
  state.counters["proxy_p50_us"] = pct(p, 0.5);
  state.counters["proxy_p99_us"] = pct(p, 0.99);
  state.counters["added_p50_us"] = pct(p, 0.5) - pct(d, 0.5);
}
BENCHMARK(BM_ProxyAddedLatencyPerEvent)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
