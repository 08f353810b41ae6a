// A blocking HTTP/1.1 test client on 127.0.0.1, plain or over TLS: sends raw bytes and
// reads whole answers (content-length or chunked), so tests can check heads and bodies
// byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct orv_tls_client;

namespace support {

struct Response {
  int status = 0;
  std::string head;
  std::string body;
  bool has(std::string_view header_line) const { return head.find(std::string(header_line) + "\r\n") != std::string::npos; }
};

class Client {
 public:
  // Connects to 127.0.0.1:port; reads time out after 10 s. With a host name the
  // connection is TLS, verified for that name (the trusted CAs are the wrapper's:
  // orv_tls_test_set_ca_files); `connected` is false and `tls_error` says why when the
  // handshake fails.
  explicit Client(std::uint16_t port, const char* tls_hostname = nullptr);
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void close();
  // Reads time out after `seconds` instead (large bodies on a slow machine).
  void setReadTimeout(int seconds);

  bool send(std::string_view s);

  // One whole answer (content-length or chunked); nullopt when the connection ends first.
  std::optional<Response> read(bool head_only = false);
  // The body of an answer whose head `r` was read alone; false when the connection ends
  // first.
  bool readBody(Response& r);

  // True when the server ends the connection with nothing (more) to read: an orderly
  // close, or a reset when the server closed with request bytes still unread.
  bool closedByServer();

  bool connected = false;
  std::string tls_error;

 private:
  bool fill();
  // One receive of up to n bytes: the count, 0 at the end, -1 on failure.
  long receive(char* buf, std::size_t n);

  int fd_ = -1;
  orv_tls_client* tls_ = nullptr;
  std::string buf_;
};

// The data of a chunked body, read to its last chunk ("<no size line>" appended where
// the framing breaks off).
std::string unchunk(std::string_view chunked);

}  // namespace support
