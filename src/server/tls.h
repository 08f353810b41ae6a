// The TLS side of the listener: the server context made once at start-up from the
// certificate and key files, and the stream of one TLS connection, which the HTTP layer
// reads and writes exactly as it does a plain socket (server::http::Stream).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "err.h"
#include "server/http.h"
#include "tls_wrapper.h"

namespace server::tls {

// The most one wrapper call moves: the wrapper takes 32-bit signed lengths.
inline constexpr std::size_t kMaxWrapperIo = 2147483647;

// The wrapper calls a connection stream moves its bytes through. Production uses the
// wrapper's own; tests put a scripted fake in their place.
struct Wire {
  int (*read)(orv_tls_conn* conn, void* buf, int len);
  int (*write)(orv_tls_conn* conn, const void* buf, int len);
  void (*close)(orv_tls_conn* conn);
  void (*set_read_deadline)(orv_tls_conn* conn, long long ns);
};
const Wire& wrapperWire();

// A buffered byte stream in both directions over one handshaken server-side connection.
// Its two 16 KiB buffers are the Stream's: the HTTP layer reads heads into the read
// buffer and builds answers in the write buffer, and both go straight to the wrapper.
// Used by one connection thread; closed once.
class Conn final : public http::Stream {
 public:
  struct Closer {
    void operator()(Conn* c) const { c->close(); }
  };
  using Handle = std::unique_ptr<Conn, Closer>;

  // The stream record over `raw`, allocated from `gpa`. When it cannot be allocated the
  // wrapper connection is closed again and OutOfMemory returned.
  static Result<Handle> create(orv_tls_conn* raw, std::pmr::memory_resource& gpa, const Wire& wire = wrapperWire());

  // Fill: one wrapper read into `dest`, at most `limit` and 2^31 - 1 bytes. The count
  // read (fewer than asked is normal), EndOfStream when the peer ended the session
  // (close-notify or a closed connection), ReadFailed on an error. An empty destination
  // reads nothing and delivers 0.
  Result<std::size_t> streamImpl(std::span<char> dest, std::size_t limit);

  // Drain: the first `buffered` bytes of the write buffer, then every span of `data` but
  // the last in order, then the last span `splat` times; empty spans are skipped, and a
  // span of 2 GiB or more goes out in pieces the wrapper can take. Every wrapper write must
  // report exactly its length, else WriteFailed at once (what was written stays written).
  // The result is the count of bytes taken from `data` (the last span counted `splat`
  // times).
  Result<std::size_t> drainImpl(std::size_t buffered, std::span<const std::string_view> data, std::size_t splat);

  // Close-notify through the wrapper, then the record goes back to its allocator; also
  // after a failed write. The socket is the caller's to close afterwards.
  void close();

  // server::http::Stream
  std::ptrdiff_t read(char* buf, std::size_t n) override;
  bool writeAll(const char* buf, std::size_t n) override;
  bool drain(std::size_t buffered, std::span<const std::string_view> data, std::size_t splat) override;
  // The wrapper ends reads past `until` itself: its reads wait for whole records, which a
  // client may send a byte at a time.
  void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> until) override;

 private:
  Conn(orv_tls_conn* raw, std::pmr::memory_resource& gpa, const Wire& wire) : raw_(raw), gpa_(&gpa), wire_(&wire) {}
  ~Conn() override = default;
  bool writeExact(const char* p, std::size_t n);

  orv_tls_conn* raw_;
  std::pmr::memory_resource* gpa_;
  const Wire* wire_;
};

// The wrapper's server context. Made once at start-up; shared read-only by every
// connection thread.
class Server {
 public:
  // The context from the certificate chain and the (unencrypted) key file; on failure the
  // wrapper's text ("parse ssl-cert: ...", "parse ssl-key: ...", ...).
  static std::expected<Server, std::string> init(const std::string& cert_path, const std::string& key_path);

  Server(Server&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  Server& operator=(Server&& other) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The server-side handshake on an accepted socket and the stream over it, its record
  // allocated from `gpa`; on failure the wrapper's text ("handshake: ...") or
  // "out of memory".
  std::expected<Conn::Handle, std::string> accept(int fd, std::pmr::memory_resource& gpa) const;

  orv_tls_server* ctx() const { return ctx_; }

 private:
  explicit Server(orv_tls_server* ctx) : ctx_(ctx) {}
  orv_tls_server* ctx_;
};

}  // namespace server::tls
