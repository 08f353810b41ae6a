// The server's own outgoing HTTP/1.1 client, used for catalog downloads, remote media,
// the admin chat proxy and every call between cluster nodes. Two forms:
//  - streaming (openUrl*): one request over http or https, the response head parsed, and
//    the open connection handed to the caller, who reads the body in 16 KiB pieces;
//  - buffered (httpRequestCap / httpRequest): plain HTTP to a host and port, the whole
//    answer read up to a cap and chunked framing removed.
// Every request opens a fresh connection and asks the server to close it; no pooling, no
// proxies, no redirects followed here (callers read `location` and call again).
// Failures are an absent result only. Strings of the results live in the caller's arena.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "err.h"
#include "tls_wrapper.h"

namespace server::cluster {

using Arena = std::pmr::memory_resource;

// ---------------------------------------------------------------------------
// Settings of the callers (time-outs in ms for connecting, whole seconds for reading on
// the streaming form; the buffered form uses one value for everything).
// ---------------------------------------------------------------------------

inline constexpr std::uint32_t kDownloadConnectMs = 10000;  // catalog download
inline constexpr std::uint32_t kDownloadReadS = 300;
inline constexpr std::uint32_t kMediaConnectMs = 10000;  // remote media fetch (public addresses only)
inline constexpr std::uint32_t kMediaReadS = 30;
inline constexpr std::uint32_t kProxyConnectMs = 5000;  // admin chat proxy
inline constexpr std::uint32_t kProxyReadS = 120;
inline constexpr std::uint32_t kJoinMs = 3000;          // POST /cluster/join
inline constexpr std::uint32_t kProbeMs = 1500;         // GET /cluster/state
inline constexpr std::uint32_t kKvPullMs = 30000;       // GET /cluster/kv/{model}/{digest}
inline constexpr std::size_t kKvPullCap = 536870912;    // 512 MiB
inline constexpr std::uint32_t kDocPullMs = 10000;      // GET /cluster/sync/{kind}/{name}
inline constexpr std::size_t kDocPullCap = 8388608;     // 8 MiB
inline constexpr std::uint32_t kStatusFanoutMs = 1000;  // GET /admin/status?shallow=1 on peers
inline constexpr std::uint32_t kForwardConnectMs = 5000;  // request forwarding to a peer
inline constexpr std::uint32_t kForwardReadS = 3600;

inline constexpr std::size_t kDefaultBodyCap = 1048576;  // httpRequest
inline constexpr std::size_t kConnBufBytes = 16384;      // one streaming read
inline constexpr std::size_t kMaxHeadBytes = 65536;      // a longer unfinished head fails
inline constexpr std::size_t kBufferedRecvBytes = 8192;  // one buffered receive

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// A parsed http or https URL.
struct UrlParts {
  std::string_view host;  // as written; the arena copy is followed by a NUL (host.data() is a C string)
  std::string_view path;  // from the first "/" after the authority, query included; may be empty
  std::uint16_t port = 0;  // explicit, else 80 or 443
  bool tls = false;
};

// One open outgoing connection: a socket, a TLS session over it for https, and the
// buffer every read fills. Owns both; closed at the latest when destroyed.
class ProxyConn {
 public:
  ProxyConn() = default;
  ProxyConn(int fd, orv_tls_client* tls) : tls(tls), fd(fd) {}
  ProxyConn(ProxyConn&& o) noexcept;
  ProxyConn& operator=(ProxyConn&& o) noexcept;
  ProxyConn(const ProxyConn&) = delete;
  ProxyConn& operator=(const ProxyConn&) = delete;
  ~ProxyConn() { close(); }

  // One receive into `buf`: the bytes read, or nothing at end of stream, on an error or
  // when the socket's time-out expires.
  std::optional<std::span<const char>> read();
  // Ends TLS (when present), then closes the socket. Idempotent.
  void close();
  // After read() gave nothing: true when the peer ended the stream in order, false when
  // the read failed or timed out.
  bool endedCleanly() const { return clean_end_; }

  // Up to n bytes into p: the count, 0 at end of stream, -1 on failure (time-out included).
  long receive(char* p, std::size_t n);

  orv_tls_client* tls = nullptr;
  int fd = -1;
  char buf[kConnBufBytes];

 private:
  bool clean_end_ = false;
};

// A parsed response head.
struct ProxyHead {
  std::string_view content_type = "application/json";  // the header's value, or this when absent
  std::optional<std::size_t> content_length;            // when the value parses as a decimal number
  std::optional<std::string_view> location;
  std::string_view body_start;  // body bytes that came with the head
  std::uint16_t status = 502;   // 502 when the status line cannot be read
  bool chunked = false;         // Transfer-Encoding names chunked
  bool sse = false;             // content_type holds text/event-stream
};

// A successful streaming request: the caller owns the connection.
struct Opened {
  ProxyConn conn;
  ProxyHead head;
};

// A buffered answer.
struct SmallResp {
  std::string_view body;
  std::uint16_t status = 0;  // 0 when the status line cannot be read
};

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

// "http://" or "https://" (any letter case), an authority up to the first "/", whose last
// ":" splits off a decimal port. Absent for another scheme, an empty host, user
// information ("user@" before the host), a port that is empty, not decimal or above
// 65535, and for a URL whose host or path holds a byte up to
// 0x20, 0x7F or a non-ASCII byte (such bytes would end up in the request line or Host
// header).
std::optional<UrlParts> parseUrl(Arena& arena, std::string_view url);

// Resolves host and port (any family, stream sockets) and connects to the first address
// that accepts, in the resolver's order. Each socket's receive and send time-outs are
// timeout_ms (which also bounds the connect). The connected socket, or nothing.
std::optional<int> tcpConnect(std::string_view host, std::uint16_t port, std::uint32_t timeout_ms);
// The same, trying only public addresses: the others are skipped without a connect.
std::optional<int> tcpConnectPublic(std::string_view host, std::uint16_t port, std::uint32_t timeout_ms);

// An IPv4 address (host byte order) that is not loopback, private, link-local, shared,
// "this network", protocol-assignment, benchmarking, multicast or reserved.
bool ipv4IsPublic(std::uint32_t addr);
// The same judgement for a socket address: IPv6 refuses ::, ::1, fe80::/10, fec0::/10,
// fc00::/7 and ff00::/8, and judges the IPv4 address embedded in ::ffff:a.b.c.d,
// ::a.b.c.d, 64:ff9b::a.b.c.d and 2002:aabb:ccdd:: by the IPv4 rule; other families are
// never public.
bool sockaddrIsPublic(const sockaddr* sa, socklen_t len);

// One request: connect (public addresses only with public_only), TLS with certificate
// checks for https (the handshake runs under the connect time-out), socket time-outs of
// read_timeout_s, the head and the body, then the response head. Nothing is written when
// the host, path, method or bearer key would break the request's lines.
std::optional<Opened> openUrlMethodInner(Arena& arena, const UrlParts& url, std::string_view method,
                                         std::string_view path, std::optional<std::string_view> bearer,
                                         std::string_view body, std::uint32_t connect_timeout_ms,
                                         std::uint32_t read_timeout_s, bool public_only);
std::optional<Opened> openUrlMethod(Arena& arena, const UrlParts& url, std::string_view method, std::string_view path,
                                    std::optional<std::string_view> bearer, std::string_view body,
                                    std::uint32_t connect_timeout_ms, std::uint32_t read_timeout_s);
std::optional<Opened> openUrlMethodPublic(Arena& arena, const UrlParts& url, std::string_view method,
                                          std::string_view path, std::optional<std::string_view> bearer,
                                          std::string_view body, std::uint32_t connect_timeout_ms,
                                          std::uint32_t read_timeout_s);
// openUrlMethod with POST.
std::optional<Opened> openUrl(Arena& arena, const UrlParts& url, std::string_view path,
                              std::optional<std::string_view> bearer, std::string_view body,
                              std::uint32_t connect_timeout_ms, std::uint32_t read_timeout_s);

// Reads until the blank line that ends the head (at most kMaxHeadBytes without it) and
// parses it; nothing when the stream ends or fails first.
std::optional<ProxyHead> readHead(Arena& arena, ProxyConn& conn);

// One plain-HTTP exchange with host:port: the whole answer read until the server closes
// (or past max_body bytes, which cuts it), the status and the body with chunked framing
// removed. The secret goes out as X-ORV-Cluster, the authorization value as the whole
// Authorization header. Nothing without a connection or a complete head.
std::optional<SmallResp> httpRequestCap(Arena& arena, std::string_view host, std::uint16_t port,
                                        std::string_view method, std::string_view path, std::string_view body,
                                        std::optional<std::string_view> secret,
                                        std::optional<std::string_view> authorization, std::uint32_t timeout_ms,
                                        std::size_t max_body);
std::optional<SmallResp> httpRequest(Arena& arena, std::string_view host, std::uint16_t port, std::string_view method,
                                     std::string_view path, std::string_view body,
                                     std::optional<std::string_view> secret,
                                     std::optional<std::string_view> authorization, std::uint32_t timeout_ms);

// Where a redirect leads from `from`: a location beginning with "http" (any letter case)
// as it stands, any other appended to "{scheme}://{host}:{port}" of `from` ("https" when
// it uses TLS). The text lives in the arena; it is not checked here (parseUrl judges it).
// OutOfMemory only.
Result<std::string_view> absoluteLocation(Arena& arena, const UrlParts& from, std::string_view location) noexcept;

// Chunked framing removed in place, as far as it reads: a size line (chunkSizeOf of the
// text before the next CR LF), that many bytes, an optional CR LF, repeated. Decoding
// stops at the zero-size chunk, a missing or unreadable size line, a size above
// max_chunk, or a chunk longer than what is left; what was decoded before the stop is
// kept. The decoded bytes are data[0, n) for the returned n.
std::size_t dechunkInPlace(std::span<char> data, std::uint64_t max_chunk = UINT64_MAX) noexcept;

// The size of a chunk-size line: hexadecimal once spaces, CR and LF are trimmed from both
// ends (chunk extensions are not understood); nothing for anything else or above 2^64.
std::optional<std::uint64_t> chunkSizeOf(std::string_view line);

// ---------------------------------------------------------------------------
// Test seam: name resolution and connect. Tests put a scripted resolver and a connect
// that records every attempt here, so the address guard can be shown without any traffic
// leaving the machine. Production never sets it.
// ---------------------------------------------------------------------------

struct ResolvedAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

struct NetSeam {
  // The addresses of host:port in order; nothing when the name does not resolve.
  std::function<std::optional<std::vector<ResolvedAddr>>(const char* host, const char* port)> resolve;
  // connect(2) on a fresh socket of the address's family: 0 on success, else -1.
  std::function<int(int fd, const sockaddr* sa, socklen_t len)> connect;
};

// nullptr restores the system's resolver and connect. The seam must outlive its use.
void setNetSeamForTests(const NetSeam* seam);

}  // namespace server::cluster
