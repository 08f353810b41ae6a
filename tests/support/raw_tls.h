// One end of a TLS connection made directly on Mbed TLS, for tests that need what the
// server's own wrapper never does: an old protocol version, a chosen cipher suite, no
// certificate check, and records sealed without being sent (to send them a byte at a time).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class RawTls {
 public:
  struct Options {
    bool server = false;
    int max_minor = 3;        // highest version spoken, as its minor number: 3 TLS 1.2, 2 TLS 1.1, 1 TLS 1.0
    std::vector<int> suites;  // cipher suite ids; empty: the library's defaults
    std::string cert, key;    // the server's own certificate and key files
  };

  // A session on the connected socket `fd`, which stays the caller's. A client checks no
  // certificate.
  RawTls(int fd, const Options& opts);
  ~RawTls();
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;

  // The handshake: 0, or the library's error code.
  int handshake();
  // The records that carry `plain`, sealed but not sent.
  std::string seal(std::string_view plain);
  // The next decrypted bytes (one read); empty at the end or on an error.
  std::string receive();

  struct Parts;  // the library's records, in the source

 private:
  std::unique_ptr<Parts> p_;
};

}  // namespace testsupport
