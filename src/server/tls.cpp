/*
 * Runs server-side TLS over the C wrapper. Server owns the context and turns an accepted socket
 * into a Conn, which comes back in a Handle whose deleter calls Conn::close. The Stream overrides
 * are thin layers over streamImpl and drainImpl, which cut transfers to lengths the wrapper can
 * take and turn its return codes into errors.
 */
#include "server/tls.h"

#include <algorithm>
#include <new>

namespace server::tls {

const Wire& wrapperWire() {
  // Static because each Conn keeps a pointer to the table it was given.
  static const Wire wire{&orv_tls_read, &orv_tls_write, &orv_tls_close, &orv_tls_set_read_deadline};
  return wire;
}

// ---------------------------------------------------------------------------
// Conn
// ---------------------------------------------------------------------------

Result<Conn::Handle> Conn::create(orv_tls_conn* raw, std::pmr::memory_resource& gpa, const Wire& wire) {
  void* mem = nullptr;
  try {
    mem = gpa.allocate(sizeof(Conn), alignof(Conn));
  } catch (const std::bad_alloc&) {
    // create owns `raw` from the call on, also when it fails, so accept has nothing to clean up.
    wire.close(raw);
    return fail(Err::OutOfMemory);
  }
  return Handle(new (mem) Conn(raw, gpa, wire));
}

Result<std::size_t> Conn::streamImpl(std::span<char> dest, std::size_t limit) {
  std::size_t n = std::min({dest.size(), limit, kMaxWrapperIo});
  // Must return before the wrapper call: there a result of 0 means the end of the stream, not an
  // empty read.
  if (n == 0) return 0;
  int r = wire_->read(raw_, dest.data(), static_cast<int>(n));
  if (r < 0) return fail(Err::ReadFailed);
  if (r == 0) return fail(Err::EndOfStream);
  return static_cast<std::size_t>(r);
}

// One run of bytes in wrapper-sized pieces, each of which must be written whole.
bool Conn::writeExact(const char* p, std::size_t n) {
  // 3,000,000,000 bytes go out as 2,147,483,647 and then 852,516,353.
  while (n > 0) {
    int len = static_cast<int>(std::min(n, kMaxWrapperIo));
    if (wire_->write(raw_, p, len) != len) return false;
    p += len;
    n -= static_cast<std::size_t>(len);
  }
  return true;
}

Result<std::size_t> Conn::drainImpl(std::size_t buffered, std::span<const std::string_view> data,
                                    std::size_t splat) {
  if (buffered > 0 && !writeExact(writeBuffer(), buffered)) return fail(Err::WriteFailed);
  std::size_t consumed = 0;
  // Written as i + 1 so that empty `data` doesn't wrap around. For {"ab", "c"} with splat 3 the
  // wire gets "abccc" and the result is 5; the buffered bytes are not counted.
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    if (!writeExact(data[i].data(), data[i].size())) return fail(Err::WriteFailed);
    consumed += data[i].size();
  }
  if (!data.empty()) {
    std::string_view last = data.back();
    for (std::size_t k = 0; k < splat && !last.empty(); ++k) {
      if (!writeExact(last.data(), last.size())) return fail(Err::WriteFailed);
    }
    consumed += last.size() * splat;
  }
  return consumed;
}

void Conn::close() {
  wire_->close(raw_);
  // Copied out first, since the member is gone once the destructor has run and the memory must go
  // back to the same resource. The object must not be used after this call, and a Handle makes it
  // by itself.
  std::pmr::memory_resource* gpa = gpa_;
  this->~Conn();
  gpa->deallocate(this, sizeof(Conn), alignof(Conn));
}

std::ptrdiff_t Conn::read(char* buf, std::size_t n) {
  // The end of the stream becomes 0 and any other error -1. Asking for 0 bytes also gives 0.
  auto r = streamImpl({buf, n}, n);
  if (r) return static_cast<std::ptrdiff_t>(*r);
  return r.error() == Err::EndOfStream ? 0 : -1;
}

bool Conn::writeAll(const char* buf, std::size_t n) {
  std::string_view span[1] = {{buf, n}};
  return drainImpl(0, span, 1).has_value();
}

bool Conn::drain(std::size_t buffered, std::span<const std::string_view> data, std::size_t splat) {
  return drainImpl(buffered, data, splat).has_value();
}

void Conn::setReadDeadline(std::optional<std::chrono::steady_clock::time_point> until) {
  long long ns = 0;  // no bound
  if (until) {
    // A deadline already past still bounds: the next read that waits fails at once.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - std::chrono::steady_clock::now());
    // The wrapper takes 0 as no bound, so a deadline 5 ms in the past is passed as 1 ns instead.
    ns = std::max<long long>(left.count(), 1);
  }
  wire_->set_read_deadline(raw_, ns);
}

// ---------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------

namespace {
constexpr std::size_t kErrBytes = 256;
}

std::expected<Server, std::string> Server::init(const std::string& cert_path, const std::string& key_path) {
  char err[kErrBytes] = {};
  orv_tls_server* ctx = orv_tls_server_new(cert_path.c_str(), key_path.c_str(), err, sizeof err);
  if (ctx == nullptr) return std::unexpected(std::string(err));
  return Server(ctx);
}

Server& Server::operator=(Server&& other) noexcept {
  // Self-assignment would otherwise free the context and keep using it. Clearing `other` leaves
  // each context with one owner.
  if (this != &other) {
    orv_tls_server_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

Server::~Server() { orv_tls_server_free(ctx_); }

std::expected<Conn::Handle, std::string> Server::accept(int fd, std::pmr::memory_resource& gpa) const {
  char err[kErrBytes] = {};
  orv_tls_conn* raw = orv_tls_accept(ctx_, fd, err, sizeof err);
  if (raw == nullptr) return std::unexpected(std::string(err));
  auto conn = Conn::create(raw, gpa);
  if (!conn) return std::unexpected(std::string("out of memory"));
  return std::move(*conn);
}

}  // namespace server::tls
