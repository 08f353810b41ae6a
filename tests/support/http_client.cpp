/*
 * Speaks raw HTTP over one loopback socket, through the TLS wrapper when a host name was given.
 * Received bytes gather in buf_ through fill(); read() cuts the head off the front and readBody()
 * the body, and what is left over stays there for the next answer.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tls_wrapper.h"

namespace support {

Client::Client(std::uint16_t port, const char* tls_hostname) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  timeval tv{10, 0};
  // Set before the handshake, so that reads on the socket during it are bounded too.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connected && tls_hostname != nullptr) {
    char err[256] = {};
    tls_ = orv_tls_client_new(fd_, tls_hostname, err, sizeof err);
    if (tls_ == nullptr) {
      connected = false;
      tls_error = err;
    }
  }
}

void Client::setReadTimeout(int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void Client::close() {
  // The session runs over the socket, so it ends while the descriptor is still open. Resetting
  // both members makes a second close(), such as the destructor's, do nothing.
  if (tls_ != nullptr) orv_tls_client_close(tls_);
  tls_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

long Client::receive(char* buf, std::size_t n) {
  if (tls_ != nullptr) return orv_tls_read(reinterpret_cast<orv_tls_conn*>(tls_), buf, static_cast<int>(n));
  ssize_t r = ::recv(fd_, buf, n, 0);
  // A reset counts as an end, while a timeout stays -1; closedByServer() relies on that
  // difference.
  return r < 0 && errno == ECONNRESET ? 0 : r;
}

bool Client::send(std::string_view s) {
  if (tls_ != nullptr) {
    return orv_tls_write(reinterpret_cast<orv_tls_conn*>(tls_), s.data(), static_cast<int>(s.size())) ==
           static_cast<int>(s.size());
  }
  while (!s.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the process. A partial send is continued by the loop.
    ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<Response> Client::read(bool head_only) {
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  Response r;
  r.head = buf_.substr(0, end + 4);
  buf_.erase(0, end + 4);
  // The status code follows the 9 characters of "HTTP/1.1 ".
  r.status = std::atoi(r.head.c_str() + 9);
  // A 100 answer has no body; the final answer is left for the next read().
  if (head_only || r.head.starts_with("HTTP/1.1 100 ")) return r;
  if (!readBody(r)) return std::nullopt;
  return r;
}

bool Client::readBody(Response& r) {
  std::size_t end;
  if (r.has("transfer-encoding: chunked")) {
    while ((end = buf_.find("0\r\n\r\n")) == std::string::npos || (end != 0 && buf_[end - 1] != '\n')) {
      if (!fill()) return false;
    }
    // The body keeps its chunk framing; unchunk() takes the data out.
    r.body = buf_.substr(0, end + 5);
    buf_.erase(0, end + 5);
    return true;
  }
  std::size_t cl = r.head.find("content-length: ");
  std::size_t len = cl == std::string::npos ? 0 : std::strtoul(r.head.c_str() + cl + 16, nullptr, 10);
  while (buf_.size() < len) {
    if (!fill()) return false;
  }
  r.body = buf_.substr(0, len);
  buf_.erase(0, len);
  return true;
}

std::string unchunk(std::string_view s) {
  std::string out;
  for (;;) {
    std::size_t eol = s.find("\r\n");
    if (eol == std::string_view::npos) return out + "<no size line>";
    std::size_t n = std::stoul(std::string(s.substr(0, eol)), nullptr, 16);
    if (n == 0) return out;
    out += s.substr(eol + 2, n);
    // For "5\r\nhello\r\n0\r\n\r\n", eol is 1 and n is 5: the data starts at 3, and 10 bytes are
    // dropped, leaving the zero-size line that ends the loop.
    s.remove_prefix(eol + 2 + n + 2);
  }
}

bool Client::closedByServer() {
  // Buffered bytes are still unread data, so the socket need not be asked.
  if (!buf_.empty()) return false;
  char c;
  return receive(&c, 1) == 0;
}

bool Client::fill() {
  char tmp[65536];
  long n = receive(tmp, sizeof tmp);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

}  // namespace support
