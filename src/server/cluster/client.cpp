/*
 * Speaks HTTP/1.1 as a client over plain or TLS sockets, in two forms. The streaming form parses a
 * URL, connects, sends the request, reads just the response head and hands back the open
 * connection together with the body bytes that arrived with the head. The buffered form reads the
 * response up to a cap and closes the socket itself. Both connect through one loop over the
 * resolved addresses, which can refuse those that are not public. Returned text lives in the
 * caller's arena, and failures come back as empty results, or as OutOfMemory for a redirect
 * target.
 */
#include "server/cluster/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

namespace server::cluster {

namespace {

// Null means the system resolver and connect. The pointer is not owned, so a seam must outlive the
// connects that use it.
std::atomic<const NetSeam*> g_seam{nullptr};

// ASCII only and independent of the locale, as protocol names need.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Only `s` is folded, so `prefix` must be given in lower case; a capital letter in it would never
// match.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// `needle` is lower case.
bool containsNoCase(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (startsWithNoCase(s.substr(i), needle)) return true;
  }
  return false;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Bytes that may stand in a request line or the Host header: printable ASCII without the
// space. Anything else could end the line early (CR, LF) or smuggle text past a peer.
bool lineSafe(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
  }
  return true;
}

// A header value we write: no control bytes (CR and LF above all).
bool headerValueSafe(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// Digits only: a sign, a space or an empty string gives nothing. `max` must be at least 9, or `max
// - d` below could wrap around.
std::optional<std::uint64_t> parseDecimal(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `v` can neither overflow nor pass `max`. With max 65535 and v
    // 6553, the digit 5 passes (65530 / 10 = 6553), while 6 is refused (65529 / 10 = 6552).
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Reads a chunk size line as hexadecimal after trimming spaces and line ends: "1a\r\n" gives 1 *
// 16 + 10 = 26. Nothing is returned for an empty line or one with any other character.
std::optional<std::uint64_t> chunkSizeOf(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // The next shift would push out the top four bits if any were set, so a value that no longer
    // fits in 64 bits is refused instead of wrapping.
    if (v >> 60) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

// Strips chunked framing within the buffer and returns the length of the data now at its front.
// "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n" becomes "Wikipedia" and gives 9. The bytes behind that
// length are leftovers, so the caller must cut the buffer there.
std::size_t dechunkInPlace(std::span<char> data, std::uint64_t max_chunk) noexcept {
  std::string_view rest(data.data(), data.size());
  std::size_t out = 0;
  for (;;) {
    std::size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) break;
    auto size = chunkSizeOf(rest.substr(0, eol));
    // The zero-size chunk ends the body normally, and an unreadable or too large size ends it as
    // well. The chunks already moved are kept, and the caller cannot tell these endings apart.
    if (!size || *size == 0 || *size > max_chunk) break;
    rest.remove_prefix(eol + 2);
    // A chunk cut short by the end of the data is dropped whole. This comparison also proves that
    // the size fits in size_t before the cast.
    if (rest.size() < *size) break;
    const auto n = static_cast<std::size_t>(*size);
    // The write position never passes the read position: every chunk drops its size line.
    std::memmove(data.data() + out, rest.data(), n);
    out += n;
    rest.remove_prefix(n);
    if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  }
  return out;
}

namespace {

// The three bytes after the head's first space as a decimal status, or nothing.
std::optional<std::uint16_t> statusOf(std::string_view head) {
  // For "HTTP/1.1 404 Not Found" the space is at 8 and the three bytes from 9 give 404.
  std::size_t sp = head.find(' ');
  if (sp == std::string_view::npos || head.size() - sp - 1 < 3) return std::nullopt;
  auto v = parseDecimal(head.substr(sp + 1, 3), 999);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// Copies text into the arena so that it outlives the buffer it was cut from. With `nul` a
// terminator is stored behind the text but not counted in the view, which lets the data pointer
// serve as a C string. A failed allocation throws, and callers turn that into their own failure.
std::string_view copyTo(Arena& arena, std::string_view s, bool nul = false) {
  if (s.empty() && !nul) return {};
  char* p = static_cast<char*>(arena.allocate(s.size() + (nul ? 1 : 0), 1));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  if (nul) p[s.size()] = '\0';
  return {p, s.size()};
}

// Splits milliseconds into the two timeval fields: 1500 becomes 1 s and 500000 us. The microsecond
// part has to stay below one million. A timeout of 0 means that the socket waits without limit.
void setTimeouts(int fd, std::uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void setTimeoutSecs(int fd, std::uint32_t s) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(s);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The kernel may take only part of the bytes, so the view shrinks by what was accepted until
// nothing is left. An interrupted call is repeated; a timeout or any other error ends the send,
// possibly with some bytes already out.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without this flag, writing to a connection the peer has closed would raise SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Copies each result out of the resolver's list, so the list can be freed here on the normal path
// and on the out-of-memory path alike. Both IPv4 and IPv6 are asked for, and the resolver's order
// is kept.
std::optional<std::vector<ResolvedAddr>> systemResolve(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, port, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::vector<ResolvedAddr> out;
  try {
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      // An address larger than the storage would overrun it in the copy below.
      if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      ResolvedAddr r;
      std::memcpy(&r.addr, a->ai_addr, a->ai_addrlen);
      r.len = a->ai_addrlen;
      out.push_back(r);
    }
  } catch (const std::bad_alloc&) {
    ::freeaddrinfo(res);
    return std::nullopt;
  }
  ::freeaddrinfo(res);
  return out;
}

// Tries the resolved addresses in order and returns the first connected descriptor, which the
// caller then owns. The timeout applies to each address, so a host with three silent addresses can
// take three times as long, besides the lookup.
std::optional<int> connectLoop(std::string_view host, std::uint16_t port, std::uint32_t timeout_ms,
                               bool public_only) {
  std::string h;
  try {
    h.assign(host);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  // The name goes on as a C string, so an embedded NUL would cut it and a different host would be
  // looked up.
  if (h.empty() || h.find('\0') != std::string::npos) return std::nullopt;
  std::string p = std::to_string(port);
  // Loaded once, so that lookup and connect use the same seam even if it is swapped in between.
  const NetSeam* seam = g_seam.load();
  auto addrs = seam != nullptr ? seam->resolve(h.c_str(), p.c_str()) : systemResolve(h.c_str(), p.c_str());
  if (!addrs) return std::nullopt;
  for (const ResolvedAddr& a : *addrs) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&a.addr);
    // The check is on the very address handed to connect, not on the name, so no second lookup can
    // change the answer. Refused addresses are skipped and a later public one may still be used.
    if (public_only && !sockaddrIsPublic(sa, a.len)) continue;
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Set before connecting, because on Linux the send timeout also limits how long connect
    // blocks.
    setTimeouts(fd, timeout_ms);
    int rc = seam != nullptr ? seam->connect(fd, sa, a.len) : ::connect(fd, sa, a.len);
    if (rc == 0) return fd;
    ::close(fd);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The address guard: refused ranges as tables
// ---------------------------------------------------------------------------

struct V4Range {
  // In host byte order, with the bits beyond the prefix zero; otherwise the masked comparison
  // could never match.
  std::uint32_t net;
  unsigned bits;
};

// Not reachable on the public internet, or not one host: "this network", private,
// loopback, shared (carrier NAT), link-local, protocol assignments, benchmarking, and
// everything from 224.0.0.0 up (multicast, reserved, broadcast).
constexpr V4Range kRefusedV4[] = {
    {0x00000000u, 8},   // 0.0.0.0/8
    {0x0A000000u, 8},   // 10.0.0.0/8
    {0x7F000000u, 8},   // 127.0.0.0/8
    {0x64400000u, 10},  // 100.64.0.0/10
    {0xA9FE0000u, 16},  // 169.254.0.0/16
    {0xAC100000u, 12},  // 172.16.0.0/12
    {0xC0A80000u, 16},  // 192.168.0.0/16
    {0xC0000000u, 24},  // 192.0.0.0/24
    {0xC6120000u, 15},  // 198.18.0.0/15
    {0xE0000000u, 3},   // 224.0.0.0/3
};

struct V6Range {
  // In network order, first byte first; bytes left out of an initializer are zero.
  std::uint8_t net[16];
  unsigned bits;
};

constexpr V6Range kRefusedV6[] = {
    {{}, 128},                                        // ::
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // ::1
    {{0xFE, 0x80}, 10},                               // link-local
    {{0xFE, 0xC0}, 10},                               // site-local (deprecated, still routed internally)
    {{0xFC}, 7},                                      // unique local
    {{0xFF}, 8},                                      // multicast
};

// IPv6 forms that carry an IPv4 address, judged by the IPv4 rule: the prefix, and where
// the four IPv4 bytes start.
struct V6Embed {
  std::uint8_t net[16];
  unsigned bits;
  // Offset in bytes; four bytes are read from here, so it may be at most 12.
  unsigned v4_at;
};

constexpr V6Embed kEmbeddedV4[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96, 12},      // ::ffff:a.b.c.d (mapped)
    {{}, 96, 12},                                             // ::a.b.c.d (compatible)
    {{0x00, 0x64, 0xFF, 0x9B}, 96, 12},                       // 64:ff9b::a.b.c.d (NAT64)
    {{0x20, 0x02}, 16, 2},                                    // 2002:aabb:ccdd::/48 (6to4)
};

// Compares the whole bytes first, then the leading bits of the next one. For fe80::/10 that is one
// whole byte and two bits under the mask 0xC0, so a second byte from 0x80 to 0xBF matches.
bool v6InPrefix(const std::uint8_t* a, const std::uint8_t* net, unsigned bits) {
  unsigned full = bits / 8, rest = bits % 8;
  if (std::memcmp(a, net, full) != 0) return false;
  // Needed for 128 bits, where `full` is 16 and the access below would read past the address.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[full] & mask) == (net[full] & mask);
}

}  // namespace

bool ipv4IsPublic(std::uint32_t addr) {
  for (const V4Range& r : kRefusedV4) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for a prefix of no bits.
    std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    if ((addr & mask) == r.net) return false;
  }
  return true;
}

// Refuses whatever it cannot judge: a null pointer, another address family, or a length too short
// for the family's structure.
bool sockaddrIsPublic(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return ipv4IsPublic(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const std::uint8_t* a = in6->sin6_addr.s6_addr;
    for (const V6Range& r : kRefusedV6) {
      if (v6InPrefix(a, r.net, r.bits)) return false;
    }
    for (const V6Embed& e : kEmbeddedV4) {
      if (!v6InPrefix(a, e.net, e.bits)) continue;
      const std::uint8_t* b = a + e.v4_at;
      return ipv4IsPublic((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3]);
    }
    return true;
  }
  return false;
}

// Passing nullptr brings back the system calls.
void setNetSeamForTests(const NetSeam* seam) { g_seam.store(seam); }

// ---------------------------------------------------------------------------
// URLs and connections
// ---------------------------------------------------------------------------

std::optional<UrlParts> parseUrl(Arena& arena, std::string_view url) {
  if (url.size() < 7) return std::nullopt;
  UrlParts u;
  std::string_view rest;
  if (startsWithNoCase(url, "http://")) {
    u.port = 80;
    rest = url.substr(7);
  } else if (startsWithNoCase(url, "https://")) {
    u.port = 443;
    u.tls = true;
    rest = url.substr(8);
  } else {
    return std::nullopt;
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // User information ("user:password@") is never sent anywhere: a URL carrying it is
  // refused rather than "user@host" handed to name resolution as a host.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  // The last colon separates the port, so text after it that is not a number up to 65535 refuses
  // the whole URL, including an empty port as in "host:".
  if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto port = parseDecimal(authority.substr(colon + 1), 65535);
    if (!port) return std::nullopt;
    u.port = static_cast<std::uint16_t>(*port);
    host = authority.substr(0, colon);
  }
  // Host and path later go into the request head as they are, so bytes that could break its lines
  // are stopped here.
  if (host.empty() || !lineSafe(host) || !lineSafe(path)) return std::nullopt;
  try {
    // Terminated because name resolution and TLS work with C strings.
    u.host = copyTo(arena, host, true);
    u.path = copyTo(arena, path);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return u;
}

Result<std::string_view> absoluteLocation(Arena& arena, const UrlParts& from, std::string_view location) noexcept {
  try {
    if (startsWithNoCase(location, "http")) return copyTo(arena, location);
    std::string next;
    next.append(from.tls ? "https" : "http").append("://").append(from.host).append(":");
    next.append(std::to_string(from.port)).append(location);
    return copyTo(arena, next);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

std::optional<int> tcpConnect(std::string_view host, std::uint16_t port, std::uint32_t timeout_ms) {
  return connectLoop(host, port, timeout_ms, false);
}

std::optional<int> tcpConnectPublic(std::string_view host, std::uint16_t port, std::uint32_t timeout_ms) {
  return connectLoop(host, port, timeout_ms, true);
}

// Moves the handles and leaves the source empty, so that just one object closes them. The contents
// of `buf` do not move along: a span from an earlier read() still points into the old object.
ProxyConn::ProxyConn(ProxyConn&& o) noexcept : tls(o.tls), fd(o.fd), clean_end_(o.clean_end_) {
  o.tls = nullptr;
  o.fd = -1;
}

ProxyConn& ProxyConn::operator=(ProxyConn&& o) noexcept {
  if (this != &o) {
    // Releases the connection held so far, which would leak once its handles are overwritten.
    close();
    tls = o.tls;
    fd = o.fd;
    clean_end_ = o.clean_end_;
    o.tls = nullptr;
    o.fd = -1;
  }
  return *this;
}

// Returns the byte count, 0 when the peer ended the stream, or a negative value on failure, which
// includes a timeout.
long ProxyConn::receive(char* p, std::size_t n) {
  if (fd < 0) return -1;
  if (tls != nullptr) {
    // The TLS call takes an int, so larger requests are clamped; a short read is normal to
    // callers.
    int len = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    return orv_tls_read(reinterpret_cast<orv_tls_conn*>(tls), p, len);
  }
  for (;;) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : static_cast<long>(r);
  }
}

// The span points into `buf` and holds until the next read. Nothing is returned both at the end
// and on an error; `clean_end_` keeps the two apart, which matters for a body that ends with the
// connection.
std::optional<std::span<const char>> ProxyConn::read() {
  long n = receive(buf, sizeof buf);
  if (n > 0) return std::span<const char>(buf, static_cast<std::size_t>(n));
  clean_end_ = n == 0;
  return std::nullopt;
}

// May be called repeatedly, since each handle is cleared once released. The TLS session goes first
// because it runs over the descriptor.
void ProxyConn::close() {
  if (tls != nullptr) {
    orv_tls_client_close(tls);
    tls = nullptr;
  }
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// ---------------------------------------------------------------------------
// Streaming form
// ---------------------------------------------------------------------------

std::optional<ProxyHead> readHead(Arena& arena, ProxyConn& conn) {
  try {
    std::string acc;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      auto piece = conn.read();
      if (!piece) return std::nullopt;
      // The four-byte end mark may be split between two reads, so the search starts three bytes
      // before the new piece. This finds it without scanning the old bytes again.
      std::size_t from = acc.size() < 3 ? 0 : acc.size() - 3;
      acc.append(piece->data(), piece->size());
      end = acc.find("\r\n\r\n", from);
      if (end == std::string::npos && acc.size() > kMaxHeadBytes) return std::nullopt;
    }
    std::string_view head(acc.data(), end);
    ProxyHead h;
    // A status line that cannot be read is reported as 502, as from a bad upstream.
    h.status = statusOf(head).value_or(502);
    std::string_view content_type, location;
    bool has_type = false, has_location = false;
    std::string_view lines = head;
    while (!lines.empty()) {
      std::size_t eol = lines.find("\r\n");
      std::string_view line = lines.substr(0, eol);
      lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 2);
      if (startsWithNoCase(line, "content-type:")) {
        content_type = trimSpaces(line.substr(13));
        has_type = true;
      } else if (startsWithNoCase(line, "content-length:")) {
        // An unreadable length leaves the field as it was, as if the header were absent.
        if (auto v = parseDecimal(trimSpaces(line.substr(15)), SIZE_MAX)) h.content_length = static_cast<std::size_t>(*v);
      } else if (startsWithNoCase(line, "transfer-encoding:")) {
        h.chunked = containsNoCase(line, "chunked");
      } else if (startsWithNoCase(line, "location:")) {
        location = trimSpaces(line.substr(9));
        has_location = true;
      }
    }
    // The views so far point into `acc`, which ends with this function, so they are copied to the
    // arena.
    if (has_type) h.content_type = copyTo(arena, content_type);
    h.sse = containsNoCase(h.content_type, "text/event-stream");
    if (has_location) h.location = copyTo(arena, location);
    h.body_start = copyTo(arena, std::string_view(acc).substr(end + 4));
    return h;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Connects, does the TLS handshake if the URL asks for it, sends the request and waits for the
// response head. Any HTTP status counts as success here; nothing is returned only when no usable
// head was obtained. The path is a separate argument and the one in `url` is not used.
std::optional<Opened> openUrlMethodInner(Arena& arena, const UrlParts& url, std::string_view method,
                                         std::string_view path, std::optional<std::string_view> bearer,
                                         std::string_view body, std::uint32_t connect_timeout_ms,
                                         std::uint32_t read_timeout_s, bool public_only) {
  // Checked before connecting, so a value that could add lines to the head never causes any
  // traffic.
  if (!lineSafe(url.host) || !lineSafe(path) || !lineSafe(method) || (bearer && !headerValueSafe(*bearer))) {
    return std::nullopt;
  }
  auto fd = public_only ? tcpConnectPublic(url.host, url.port, connect_timeout_ms)
                        : tcpConnect(url.host, url.port, connect_timeout_ms);
  if (!fd) return std::nullopt;
  Opened op{ProxyConn(*fd, nullptr), ProxyHead{}};
  try {
    if (url.tls) {
      // The host name for SNI and the certificate check; a failed handshake is final.
      std::string host(url.host);
      char err[256];
      op.conn.tls = orv_tls_client_new(*fd, host.c_str(), err, sizeof err);
      if (op.conn.tls == nullptr) return std::nullopt;
    }
    // Comes after the handshake, which therefore still runs under the connect timeout. From here
    // on the limit is for each wait on the socket, not for the whole response, so a long stream
    // may go on as long as data keeps coming.
    setTimeoutSecs(*fd, read_timeout_s);
    std::string head;
    head.reserve(256 + path.size() + (bearer ? bearer->size() : 0));
    head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    head.append("Host: ").append(url.host).append(":").append(std::to_string(url.port)).append("\r\n");
    head.append("Connection: close\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\n");
    if (bearer) head.append("Authorization: Bearer ").append(*bearer).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    if (op.conn.tls != nullptr) {
      auto* t = reinterpret_cast<orv_tls_conn*>(op.conn.tls);
      // The lengths are passed as int below and must not be truncated.
      if (head.size() > INT_MAX || body.size() > INT_MAX) return std::nullopt;
      if (orv_tls_write(t, head.data(), static_cast<int>(head.size())) != static_cast<int>(head.size())) {
        return std::nullopt;
      }
      if (!body.empty() &&
          orv_tls_write(t, body.data(), static_cast<int>(body.size())) != static_cast<int>(body.size())) {
        return std::nullopt;
      }
    } else if (!sendAll(*fd, head) || !sendAll(*fd, body)) {
      return std::nullopt;
    }
    auto h = readHead(arena, op.conn);
    if (!h) return std::nullopt;
    op.head = *h;
    return op;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<Opened> openUrlMethod(Arena& arena, const UrlParts& url, std::string_view method, std::string_view path,
                                    std::optional<std::string_view> bearer, std::string_view body,
                                    std::uint32_t connect_timeout_ms, std::uint32_t read_timeout_s) {
  return openUrlMethodInner(arena, url, method, path, bearer, body, connect_timeout_ms, read_timeout_s, false);
}

std::optional<Opened> openUrlMethodPublic(Arena& arena, const UrlParts& url, std::string_view method,
                                          std::string_view path, std::optional<std::string_view> bearer,
                                          std::string_view body, std::uint32_t connect_timeout_ms,
                                          std::uint32_t read_timeout_s) {
  return openUrlMethodInner(arena, url, method, path, bearer, body, connect_timeout_ms, read_timeout_s, true);
}

std::optional<Opened> openUrl(Arena& arena, const UrlParts& url, std::string_view path,
                              std::optional<std::string_view> bearer, std::string_view body,
                              std::uint32_t connect_timeout_ms, std::uint32_t read_timeout_s) {
  return openUrlMethod(arena, url, "POST", path, bearer, body, connect_timeout_ms, read_timeout_s);
}

// ---------------------------------------------------------------------------
// Buffered form
// ---------------------------------------------------------------------------

namespace {

// Closes the descriptor on every way out of the buffered request, exceptions included. It cannot
// be copied, since two copies would close the same number twice.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

// Sends one request over plain TCP and collects the answer. `max_body` limits the raw bytes, with
// head and chunk framing counted in. A longer answer is cut, not refused, and can exceed the limit
// by up to one receive block, because the size is tested before each read.
std::optional<SmallResp> httpRequestCap(Arena& arena, std::string_view host, std::uint16_t port,
                                        std::string_view method, std::string_view path, std::string_view body,
                                        std::optional<std::string_view> secret,
                                        std::optional<std::string_view> authorization, std::uint32_t timeout_ms,
                                        std::size_t max_body) {
  if (!lineSafe(host) || !lineSafe(path) || !lineSafe(method) || (secret && !headerValueSafe(*secret)) ||
      (authorization && !headerValueSafe(*authorization))) {
    return std::nullopt;
  }
  auto fd = tcpConnect(host, port, timeout_ms);
  if (!fd) return std::nullopt;
  FdCloser closer(*fd);
  try {
    std::string head;
    head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    head.append("Host: ").append(host).append(":").append(std::to_string(port)).append("\r\n");
    head.append("Connection: close\r\nContent-Type: application/json\r\n");
    if (secret) head.append("X-ORV-Cluster: ").append(*secret).append("\r\n");
    // Written as given, so the caller supplies the scheme too, unlike the streaming form, which
    // adds "Bearer" itself.
    if (authorization) head.append("Authorization: ").append(*authorization).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    if (!sendAll(*fd, head) || !sendAll(*fd, body)) return std::nullopt;

    std::string acc;
    char block[kBufferedRecvBytes];
    while (acc.size() <= max_body) {
      ssize_t n = ::recv(*fd, block, sizeof block, 0);
      if (n < 0 && errno == EINTR) continue;
      // The request asks for the connection to be closed, so the end of the stream marks the end
      // of the answer. A timeout or error also stops here, and what has arrived is still parsed.
      if (n <= 0) break;
      acc.append(block, static_cast<std::size_t>(n));
    }
    std::size_t end = acc.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string_view all(acc);
    std::string_view headv = all.substr(0, end);
    SmallResp r;
    // An unreadable status becomes 0 here, not the 502 of the streaming form.
    r.status = statusOf(headv).value_or(0);
    std::string_view rest = all.substr(end + 4);
    if (containsNoCase(headv, "transfer-encoding: chunked")) {
      std::string body(rest);
      // The framing is removed in a private copy, which is then cut to the data length before it
      // goes to the arena.
      body.resize(dechunkInPlace(body));
      r.body = copyTo(arena, body);
    } else {
      r.body = copyTo(arena, rest);
    }
    return r;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<SmallResp> httpRequest(Arena& arena, std::string_view host, std::uint16_t port, std::string_view method,
                                     std::string_view path, std::string_view body,
                                     std::optional<std::string_view> secret,
                                     std::optional<std::string_view> authorization, std::uint32_t timeout_ms) {
  return httpRequestCap(arena, host, port, method, path, body, secret, authorization, timeout_ms, kDefaultBodyCap);
}

}  // namespace server::cluster
