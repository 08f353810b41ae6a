// The HTTP/1.1 front door: the listening socket and accept loop, one detached thread per
// connection that reads requests in a keep-alive loop (one arena per request), the two
// connection-level gates (bearer key, body cap) with their fixed answers, and the
// Responder through which every handler answers (whole JSON, raw bytes, event streams).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "err.h"

namespace server::http {

using Arena = std::pmr::memory_resource;

inline constexpr std::size_t kIoBufferBytes = 16384;  // reader and writer buffers; also the head limit
inline constexpr std::size_t kAuthDrainBytes = 65536;    // body bytes read before a 401
inline constexpr std::size_t kCapDrainBytes = 262144;    // body bytes read past the cap before a 413
inline constexpr std::size_t kSmallBodyCap = 8388608;    // body cap of the paths without large bodies
inline constexpr std::size_t kThreadStackBytes = 16777216;

inline constexpr std::string_view kUnauthorizedBody =
    R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})";
inline constexpr std::string_view kTooLargeBody =
    R"({"error":{"message":"request body too large","type":"invalid_request_error","code":"payload_too_large"}})";
inline constexpr std::string_view kOutOfMemoryBody =
    R"({"error":{"message":"Native generation failed: out of memory","type":"server_error","param":null,"code":"native_generation_failed"}})";

// ---------------------------------------------------------------------------
// Byte streams. A connection reads and writes through a Stream, so a TLS stream can take
// the socket's place without the HTTP layer noticing.
// ---------------------------------------------------------------------------

class Stream {
 public:
  virtual ~Stream() = default;
  // Up to n bytes into buf: the count read (> 0), 0 at end of stream, -1 on failure
  // (an expired receive timeout included).
  virtual std::ptrdiff_t read(char* buf, std::size_t n) = 0;
  // All n bytes, or false on failure.
  virtual bool writeAll(const char* buf, std::size_t n) = 0;
};

// A connected socket; does not own the descriptor. Writes never raise SIGPIPE.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  std::ptrdiff_t read(char* buf, std::size_t n) override;
  bool writeAll(const char* buf, std::size_t n) override;

 private:
  int fd_;
};

// Buffered writer over a Stream. The first failure sticks: every later call fails.
class Writer {
 public:
  explicit Writer(Stream& stream) : stream_(stream) {}
  bool write(std::string_view bytes);
  bool flush();
  bool failed() const { return failed_; }

 private:
  Stream& stream_;
  std::size_t len_ = 0;
  bool failed_ = false;
  char buf_[kIoBufferBytes];
};

// ---------------------------------------------------------------------------
// Requests and answers
// ---------------------------------------------------------------------------

// One parsed request as every handler sees it; every text is a copy in the request arena.
struct Request {
  std::string_view method;  // "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"
  std::string_view target;  // exactly as sent, query string included
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> accept;
  std::optional<std::string_view> cluster_token;  // X-ORV-Cluster
  std::string_view body;
  bool routed = false;  // an X-ORV-Routed header was present, whatever its value
};

// The response sink handed to every handler: a context and a table of operations,
// passed by value. Calls on one Responder must never overlap.
struct Responder {
  struct VTable {
    void (*json)(void* ctx, std::uint16_t status, std::string_view body);
    void (*raw)(void* ctx, std::uint16_t status, std::string_view content_type, std::string_view body);
    bool (*sseStart)(void* ctx);
    bool (*sseWrite)(void* ctx, std::string_view bytes);
    void (*sseEnd)(void* ctx);
  };

  void* ctx;
  const VTable* vtable;

  // A whole JSON answer (content-length, single flush). Failures are recorded, not returned.
  void json(std::uint16_t status, std::string_view body) const { vtable->json(ctx, status, body); }
  // A whole answer of the given content type.
  void raw(std::uint16_t status, std::string_view content_type, std::string_view body) const {
    vtable->raw(ctx, status, content_type, body);
  }
  // Opens a 200 event stream; false when it could not be opened.
  bool sseStart() const { return vtable->sseStart(ctx); }
  // One chunk, flushed to the socket before returning; false once the client is gone.
  bool sseWrite(std::string_view bytes) const { return vtable->sseWrite(ctx, bytes); }
  // Ends the chunked body.
  void sseEnd() const { vtable->sseEnd(ctx); }
};

// The connection's view of the request being answered, shared by the connection thread
// and the HttpResponder.
struct Exchange {
  Writer* out = nullptr;
  bool head_method = false;  // a HEAD request: heads in full, no body bytes
  bool keep_alive = false;   // the client allows keep-alive; cleared once an answer says close
  bool body_done = true;     // the request body was consumed to its end
  std::optional<std::string_view> expect;  // an Expect value not yet answered
  bool answered = false;     // an answer head was started
};

// The only Responder implementation: HTTP/1.1 answers on the connection's writer.
class HttpResponder {
 public:
  explicit HttpResponder(Exchange& request) : request_(request) {}
  HttpResponder(const HttpResponder&) = delete;
  HttpResponder& operator=(const HttpResponder&) = delete;

  Responder responder() { return Responder{this, &vtable}; }
  bool broken() const { return broken_; }

  static const Responder::VTable vtable;

 private:
  enum class BodyWriter : std::uint8_t { none, chunked, discard };

  static void jsonImpl(void* ctx, std::uint16_t status, std::string_view body);
  static void rawImpl(void* ctx, std::uint16_t status, std::string_view content_type, std::string_view body);
  static bool sseStartImpl(void* ctx);
  static bool sseWriteImpl(void* ctx, std::string_view bytes);
  static void sseEndImpl(void* ctx);
  void whole(std::uint16_t status, std::string_view content_type, std::string_view body);
  bool keepAlive();
  bool secondAnswer();

  Exchange& request_;
  BodyWriter body_writer_ = BodyWriter::none;
  bool chunk_open_ = false;  // a chunk's closing CRLF is still owed
  bool broken_ = false;
};

// The standard reason phrase of a status code; empty when the code has none.
std::string_view reasonPhrase(unsigned status);

// ---------------------------------------------------------------------------
// Handler seam
// ---------------------------------------------------------------------------

// The request-independent handler state every connection thread calls into. The route
// table supplies `handleInner` and the connection-level key decision `bearerGate`.
class Handler {
 public:
  virtual ~Handler() = default;

  // The connection's bearer gate, run after the head and before the body. False answers
  // the fixed 401 and closes the connection. It must refuse exactly when a key is
  // configured, the request is not a trusted forwarded one, `pathNeedsBearer(path)` holds
  // and the Authorization value does not carry the key.
  virtual bool bearerGate(const Request& request, std::string_view path) = 0;

  // Dispatches one request; returns an error only when memory ran out.
  virtual Status handleInner(Arena& arena, const Request& request, Responder responder) = 0;

  // handleInner, the 500 answer when it fails, then the memory log step.
  Status handle(Arena& arena, const Request& request, Responder responder);

  static bool pathNeedsBearer(std::string_view path);
  static bool pathAllowsLargeBody(std::string_view path);
  static std::size_t bodyCap(std::size_t max_body_bytes, std::string_view path);
};

// Memory log step after a dispatched request (only when ORV_MEMLOG is set).
void memlogTick();

// Broken-pipe and I/O-possible signals get a handler that does nothing, so writing to a
// closed socket fails instead of ending the process. Idempotent.
void neutraliseSignals();

// ---------------------------------------------------------------------------
// Listener
// ---------------------------------------------------------------------------

class Server {
 public:
  // Binds `host` (an IPv4 or IPv6 literal, never resolved) and `port` (0 picks a free
  // one) with address and port reuse, backlog 128. ListenFailed when the host is not an
  // address or the socket, bind or listen fails.
  static Result<std::unique_ptr<Server>> init(Handler& handler, std::string_view host, std::uint16_t port);

  // Stops accepting, ends open connections and waits for their threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The accept loop; returns only once the listening socket stops listening (stop()).
  void run();
  // Shuts the listening socket down so that run() returns.
  void stop();
  std::uint16_t port() const { return port_; }

  // The connection thread body.
  static void connMain(Server& server, int fd);

  Handler& handler;
  std::size_t max_conns = 0;  // 0: unlimited, and active_conns is never touched
  std::atomic<std::size_t> active_conns{0};
  std::size_t max_body_bytes = std::size_t{64} << 20;
  std::uint32_t read_timeout_s = 0;  // 0: no receive timeout

 private:
  Server(Handler& h, int fd, std::uint16_t port) : handler(h), listen_fd_(fd), port_(port) {}
  void serve(int fd);
  void threadStarted(int fd);
  void threadEnded(int fd);

  int listen_fd_;
  std::uint16_t port_;
  std::atomic<bool> stopping_{false};
  // Connection threads alive and their sockets, so the destructor can end and await them.
  std::mutex live_mu_;
  std::condition_variable live_cv_;
  std::size_t live_threads_ = 0;
  std::unordered_set<int> live_fds_;
};

}  // namespace server::http
