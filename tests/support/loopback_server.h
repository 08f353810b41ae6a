// A server on 127.0.0.1 (a free port) over a test's handler, run on a thread of its own
// until the test stops it or the holder goes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <thread>

#include "server/http.h"

namespace support {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { stop(); }

  // Listens and starts serving; false, with nothing running, when the socket cannot be
  // opened.
  [[nodiscard]] bool start(server::http::Handler& handler) {
    auto s = server::http::Server::init(handler, "127.0.0.1", 0);
    if (!s.has_value()) return false;
    server_ = std::move(*s);
    runner_ = std::thread([this] { server_->run(); });
    return true;
  }
  // Stops the accept loop and waits for it; nothing when not running.
  void stop() {
    if (runner_.joinable()) {
      server_->stop();
      runner_.join();
    }
  }

  std::uint16_t port() const { return server_->port(); }
  server::http::Server* operator->() const { return server_.get(); }

 private:
  std::unique_ptr<server::http::Server> server_;
  std::thread runner_;
};

// A blocking socket connected to 127.0.0.1:port whose reads time out after
// read_timeout_s seconds (0: never); -1 on failure.
inline int connectLoopback(std::uint16_t port, int read_timeout_s = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (read_timeout_s > 0) {
    timeval tv{read_timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace support
