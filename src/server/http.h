// The HTTP/1.1 front door: the listening socket and accept loop, one detached thread per
// connection that reads requests in a keep-alive loop (one arena per request), the two
// connection-level gates (bearer key, body cap) with their fixed answers, the
// Responder through which every handler answers (whole JSON, raw bytes, event streams),
// and the Handler with its route table, shared route checks and engine error mapping
// (the router lives in http_router.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/error_mapper.h"
#include "api/jsonutil.h"
#include "backend/mod.h"
#include "err.h"
#include "runtime/runtime.h"

namespace server::cluster {
class Cluster;
struct Opened;
struct Addr;
}
namespace server::sessions {
class SessionStore;
}
namespace server::tls {
class Server;
}
namespace server::memories {
class MemoryStore;
}

namespace server::http {

using Arena = std::pmr::memory_resource;

inline constexpr std::size_t kIoBufferBytes = 16384;  // reader and writer buffers; also the head limit
inline constexpr std::size_t kAuthDrainBytes = 65536;    // body bytes read before a 401
inline constexpr std::size_t kCapDrainBytes = 262144;    // body bytes read past the cap before a 413
inline constexpr std::size_t kSmallBodyCap = 8388608;    // body cap of the paths without large bodies
inline constexpr std::size_t kThreadStackBytes = 16777216;

inline constexpr std::string_view kUnauthorizedBody =
    R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})";
// The 413 answer for a body over the route's cap, naming the cap.
std::string tooLargeBody(std::size_t cap);
inline constexpr std::string_view kOutOfMemoryBody =
    R"({"error":{"message":"Native generation failed: out of memory","type":"server_error","param":null,"code":"native_generation_failed"}})";

// ---------------------------------------------------------------------------
// Byte streams. A connection reads and writes through a Stream, so a TLS stream can take
// the socket's place without the HTTP layer noticing. The stream record owns the
// connection's two buffers: request heads are read into the read buffer (so a head is at
// most its length) and answers are built in the write buffer.
// ---------------------------------------------------------------------------

class Stream {
 public:
  virtual ~Stream() = default;
  // Up to n (> 0) bytes into buf: the count read (> 0), 0 at end of stream, -1 on failure
  // (an expired receive timeout included).
  virtual std::ptrdiff_t read(char* buf, std::size_t n) = 0;
  // All n bytes, or false on failure.
  virtual bool writeAll(const char* buf, std::size_t n) = 0;
  // Writes the first `buffered` bytes of the write buffer, then each span of `data` in
  // order, the last one `splat` times (not at all for 0). False at the first failure;
  // what was written stays written. By default through writeAll.
  virtual bool drain(std::size_t buffered, std::span<const std::string_view> data, std::size_t splat);
  // Bounds the reads that follow as a whole (none when empty): past `until`, a read that has
  // to wait for the peer fails however steadily the peer trickles bytes. A plain socket
  // needs nothing (each read hands over what arrived and the caller looks at the clock);
  // a stream whose reads wait for whole records must end them itself.
  virtual void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> until) {}

  char* readBuffer() { return rbuf_; }
  char* writeBuffer() { return wbuf_; }

 private:
  char rbuf_[kIoBufferBytes];
  char wbuf_[kIoBufferBytes];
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

// Buffered writer over a Stream, in the stream's write buffer. The first failure sticks:
// every later call fails.
class Writer {
 public:
  explicit Writer(Stream& stream) : stream_(stream), buf_(stream.writeBuffer()) {}
  bool write(std::string_view bytes);
  bool flush();
  bool failed() const { return failed_; }

 private:
  Stream& stream_;
  char* const buf_;
  std::size_t len_ = 0;
  bool failed_ = false;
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
  // The body's own bytes, writable and followed by a NUL byte, when the connection read
  // them (null otherwise): a handler may parse them in place instead of copying them.
  char* body_bytes = nullptr;
  bool routed = false;  // an X-ORV-Routed header was present, whatever its value
};

// A whole answer's body handed over piece by piece: `next` sets the next piece and
// returns true, or returns false after the last one.
struct BodyPieces {
  void* ctx = nullptr;
  bool (*next)(void* ctx, std::string_view& piece) = nullptr;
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
    // The entries below are optional: null unless the responder fills them in.
    bool (*clientGone)(void* ctx) = nullptr;
    // without it the pieces are joined and sent through `json`
    void (*jsonPieces)(void* ctx, std::uint16_t status, std::size_t length, BodyPieces pieces) = nullptr;
    bool (*backlogged)(void* ctx) = nullptr;
    bool (*holdJson)(void* ctx) = nullptr;
  };

  void* ctx;
  const VTable* vtable;

  // A whole JSON answer (content-length, single flush). Failures are recorded, not returned.
  void json(std::uint16_t status, std::string_view body) const { vtable->json(ctx, status, body); }
  // A whole JSON answer of exactly `length` bytes, written as its pieces come, so that a
  // large answer never sits in memory whole. Pieces that do not add up to `length` break
  // the connection.
  void jsonPieces(std::uint16_t status, std::size_t length, BodyPieces pieces) const;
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
  // True once the client has closed its connection (asked without waiting; false when
  // the responder cannot tell).
  bool clientGone() const { return vtable->clientGone != nullptr && vtable->clientGone(ctx); }
  // True while the client's connection takes no more bytes (its send buffer is full: the
  // client stopped reading); false when the responder cannot tell. Asked without waiting,
  // and the one call that may overlap another on the same Responder.
  bool backlogged() const { return vtable->backlogged != nullptr && vtable->backlogged(ctx); }
  // Sends the head of a 200 JSON answer now, its body to follow in chunks, for an answer
  // that takes long to compute. sseWrite then sends bytes ahead of the body (whitespace
  // only), and json or jsonPieces with status 200 completes it; an answer with any other
  // status can no longer be given, so the connection ends with the body cut short and
  // the client sees a failure, never a success. False when it could not be sent (or this
  // responder cannot hold an answer).
  bool holdJson() const { return vtable->holdJson != nullptr && vtable->holdJson(ctx); }
  // The watch a generation keeps on this responder's client; the responder must outlive
  // the generation.
  runtime::ClientWatch watch() const {
    return runtime::ClientWatch{const_cast<Responder*>(this),
                                [](void* c) { return static_cast<const Responder*>(c)->clientGone(); }};
  }
};

// The interim answer to "Expect: 100-continue", sent before the body is read.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The connection's view of the request being answered, shared by the connection thread
// and the HttpResponder.
struct Exchange {
  Writer* out = nullptr;
  int fd = -1;               // the connection's socket, watched for the client leaving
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
  // No further request can follow on the connection: a write failed, or a body was left
  // unfinished (a stream or a held answer whose run ended without its last chunk).
  bool broken() const { return broken_ || body_writer_ != BodyWriter::none; }

  static const Responder::VTable vtable;

 private:
  enum class BodyWriter : std::uint8_t { none, chunked, discard };

  static void jsonImpl(void* ctx, std::uint16_t status, std::string_view body);
  static void rawImpl(void* ctx, std::uint16_t status, std::string_view content_type, std::string_view body);
  static bool sseStartImpl(void* ctx);
  static bool sseWriteImpl(void* ctx, std::string_view bytes);
  static void sseEndImpl(void* ctx);
  static bool clientGoneImpl(void* ctx);
  static bool backloggedImpl(void* ctx);
  static void jsonPiecesImpl(void* ctx, std::uint16_t status, std::size_t length, BodyPieces pieces);
  static bool holdJsonImpl(void* ctx);
  bool openChunked(std::string_view content_type_lines);
  // The end of a held answer: the body as its last chunk for status 200, otherwise the
  // connection ends with the body cut short.
  void finishHeld(std::uint16_t status, BodyPieces pieces);
  void whole(std::uint16_t status, std::string_view content_type, std::string_view body);
  bool keepAlive();
  bool secondAnswer();

  Exchange& request_;
  BodyWriter body_writer_ = BodyWriter::none;
  bool chunk_open_ = false;  // a chunk's closing CRLF is still owed
  bool held_ = false;        // a JSON answer's head went out before its body
  bool broken_ = false;
};

// The standard reason phrase of a status code; empty when the code has none.
std::string_view reasonPhrase(unsigned status);

// ---------------------------------------------------------------------------
// Handler seam
// ---------------------------------------------------------------------------

// The process-wide handler state, built once at start-up and shared read-only by every
// connection thread, with the route table and the helpers every route uses. The two
// virtual members are the connection thread's seam (tests of the listener replace them).
class Handler {
 public:
  virtual ~Handler() = default;

  std::optional<runtime::Engine> engine;     // absent: the engine routes answer "not available"
  std::optional<backend::mod::Selection> backend;  // the start-up backend decision, shown by /health
  std::optional<std::string> api_key;        // configured bearer key; absent: no key check
  server::cluster::Cluster* cluster = nullptr;  // absent: clustering off
  server::sessions::SessionStore* sessions = nullptr;  // absent: sessions off
  server::memories::MemoryStore* memories = nullptr;   // absent: memories off
  std::atomic<std::uint64_t> seq{0};                   // response id counter (nextId)
  bool admin_status = true;           // the /admin/status route is on ("admin-status")
  std::int64_t started_epoch_s = 0;   // wall-clock seconds at start-up
  // The large body cap (max-body-mb): a whole answer relayed from an outside endpoint
  // stops there with a 502.
  std::size_t max_body_bytes = std::size_t{64} << 20;

  // The peers' node entries of the last /admin/status, kept for kNodesTtlNs from the
  // start of the gathering that produced them (nodes_at 0: nothing kept).
  static constexpr std::size_t kNodesBufBytes = 16384;
  static constexpr std::uint64_t kNodesTtlNs = 5000000000;
  std::mutex nodes_mu;
  std::size_t nodes_len = 0;
  std::uint64_t nodes_at = 0;
  char nodes_buf[kNodesBufBytes];
  // Test seam: the monotonic clock of the node cache in ns (null: the steady clock).
  std::uint64_t (*mono_ns)() = nullptr;
  // The catalog: the directory downloads go to (absent: loads skip the catalog step) and
  // the download base, which may carry a token and is never shown whole.
  std::optional<std::string> models_dir;
  std::string models_url;

  // The connection's bearer gate, run after the head and before the body. False answers
  // the fixed 401 and closes the connection. Refuses exactly when a key is configured,
  // `pathNeedsBearer(path)` holds, the request is not a trusted forwarded one
  // (`trustedForward`) and the Authorization value does not carry the key.
  virtual bool bearerGate(const Request& request, std::string_view path);

  // Dispatches one request: the cluster token gate, then the route table. Returns an
  // error only when memory ran out.
  virtual Status handleInner(Arena& arena, const Request& request, Responder responder);

  // The route table behind the cluster steps: every route served on this node.
  Status dispatch(Arena& arena, const Request& request, std::string_view path, Responder responder);
  // An inference request on a cluster node: routed (unless a peer already did), then
  // forwarded to the chosen peer or served here with `active` counted around it.
  Status clusterServe(Arena& arena, const Request& request, std::string_view path, Responder responder);
  // Sends the request to a peer and relays its answer. False: connecting or sending
  // failed, nothing was answered and the request may be served here. Once the request
  // is out, a peer that sends no answer head gives 502 (serving it here as well could
  // run it twice).
  Result<bool> proxyTo(Arena& arena, const Request& request, const server::cluster::Addr& peer,
                       Responder responder);
  // Route log lines (ORV_ROUTE_LOG starting with "1"), on standard error.
  bool route_log = false;

  // handleInner, the 500 answer when it fails, then the memory log step.
  Status handle(Arena& arena, const Request& request, Responder responder);

  static bool pathNeedsBearer(std::string_view path);
  static bool pathAllowsLargeBody(std::string_view path);
  static std::size_t bodyCap(std::size_t max_body_bytes, std::string_view path);

  // True when the configured key is absent, or the header is "bearer" (any case), one
  // space and the key, with ASCII whitespace around the key ignored. The comparison takes
  // the same time whatever the contents.
  static bool checkAuthHeader(std::optional<std::string_view> key, std::optional<std::string_view> header);
  // Exactly one of the eight inference paths (no prefix, query or case variants).
  static bool isInferencePath(std::string_view path);
  // A request forwarded by a peer: it carries the routed marker and a valid cluster token
  // of a configured cluster. Only such requests skip the connection's key check.
  bool trustedForward(const Request& request) const;

  // --- helpers shared by the routes ---------------------------------------------------
  // Method, then key: true = go on; false = a 405 or 401 answer has been written.
  Result<bool> precheck(Arena& arena, const Request& request, std::string_view method, bool key_required,
                        Responder responder) const;
  // The /cluster/ routes: method, then 404 without a cluster; false = answered.
  Result<bool> clusterPrecheck(Arena& arena, const Request& request, std::string_view method,
                               Responder responder) const;
  // The body as a JSON object (a leading byte-order mark skipped), or absent after a 400.
  // With `in_place` (the body's own writable bytes, NUL-terminated) the body is parsed in
  // place: its strings stay where they are instead of being copied.
  static Result<std::optional<api::jsonutil::Value>> readJsonBody(Arena& arena, std::string_view body,
                                                                  Responder responder, char* in_place = nullptr);
  // The start of an inference POST route: "not available" without an engine, then the
  // method and key checks, then the JSON body; absent once an answer has been written.
  Result<std::optional<api::jsonutil::Value>> postJsonBody(Arena& arena, const Request& request,
                                                            Responder responder, std::string_view path, bool in_place = true);
  // 404 for an unknown path.
  static Status fallback(Arena& arena, std::string_view path, Responder responder);
  static Status apiError(Arena& arena, Responder responder, const api::error_mapper::ApiError& error);
  // The same for an error object that may have failed to build (its failure is returned).
  static Status apiError(Arena& arena, Responder responder, Result<api::error_mapper::ApiError> error);
  static Status jsonValue(Arena& arena, Responder responder, std::uint16_t status, const api::jsonutil::Value& value);
  // Answers an engine failure: OutOfMemory is returned unanswered; any other code becomes
  // its display text and the mapped status and error object (chosen by the code).
  static Status engineError(Arena& arena, Responder responder, Err code, std::string_view detail);

  // --- routes ----------------------------------------------------------------------------
  Status clusterState(Arena& arena, const Request& request, Responder responder);
  Status clusterJoin(Arena& arena, const Request& request, Responder responder);
  Status clusterKv(Arena& arena, const Request& request, std::string_view path, Responder responder);
  Status clusterSync(Arena& arena, const Request& request, std::string_view path, Responder responder);
  Status sessionsApi(Arena& arena, const Request& request, std::string_view path, Responder responder);
  Status memoriesApi(Arena& arena, const Request& request, std::string_view path, Responder responder);
  Status chatCompletions(Arena& arena, const Request& request, Responder responder);
  Status completions(Arena& arena, const Request& request, Responder responder);
  Status models(Arena& arena, const Request& request, Responder responder);
  Status modelAdmin(Arena& arena, const Request& request, Responder responder, bool load);
  Status tokenize(Arena& arena, const Request& request, Responder responder);
  Status embeddings(Arena& arena, const Request& request, Responder responder);
  Status rerank(Arena& arena, const Request& request, Responder responder);
  Status score(Arena& arena, const Request& request, Responder responder);
  Status audioSpeech(Arena& arena, const Request& request, Responder responder);
  Status audioTranscriptions(Arena& arena, const Request& request, Responder responder);
  Status imagesEdits(Arena& arena, const Request& request, Responder responder);
  Status health(Arena& arena, const Request& request, Responder responder);
  Status adminStatus(Arena& arena, const Request& request, Responder responder);
  Status adminCatalog(Arena& arena, const Request& request, Responder responder);
  Status proxyChat(Arena& arena, const Request& request, Responder responder);
  Status console(Arena& arena, const Request& request, std::string_view path, Responder responder);
  Status root(Arena& arena, const Request& request, Responder responder);

  // One embedding or rerank input: a string (its text), or an object with "text" and/or
  // "image" (a data URL, an http(s) URL the engine may fetch, or plain base64); none
  // for anything else, an object with neither, or an image that cannot be read.
  // Errors: OutOfMemory.
  Result<std::optional<runtime::EmbedInput>> parseEmbedInput(Arena& arena, const api::jsonutil::Value& v) const;
  // The catalog step of a load: for a catalog id whose files are not all in models_dir,
  // 507 when the disk is too small, else the download is started (or already running)
  // and 202 answers. True when it answered; false lets the load go on.
  Result<bool> catalogStep(Arena& arena, std::string_view id, Responder responder);
  // The download base as shown: without user-info, query or fragment.
  static std::string displayBase(std::string_view base);

  // A session id: 1 to 64 bytes of A-Z a-z 0-9 . _ -, not starting with a dot.
  static bool sessionIdValid(std::string_view id);

  // --- admin status ----------------------------------------------------------------------
  // The host figures of one status answer, read once for it.
  struct HostFigures {
    std::optional<std::uint64_t> mem_total_mb;      // runtime::totalMemMb
    std::optional<std::uint64_t> mem_available_mb;  // engine::runner::availableMemMb
    std::optional<double> load_avg;                 // loadAvg1
    std::size_t cpu_cores = 1;                      // runtime::logicalCpus
    static HostFigures read();
  };
  // This server's node entry: address, reachable, memory, load, cores and its models.
  Result<api::jsonutil::Value> selfNode(Arena& arena, const runtime::AdminStats& stats,
                                        const HostFigures& host) const;
  // The peers' node entries as a JSON array text (cluster mode), asked of each peer in
  // turn or taken from the node cache.
  Result<std::string_view> peerNodesJson(Arena& arena);
  // A request carrying the secret of this node's cluster: a peer's own status probe.
  bool fromClusterPeer(const Request& request) const;

  // --- relays ------------------------------------------------------------------------------
  // Relays one upstream answer: an event stream verbatim as this server's own event
  // stream, anything else whole with the upstream's status and content type. A whole
  // answer longer than `max_whole` bytes is dropped for a 502. With `cut_message`, an
  // event stream that ends before its "data: [DONE]" event (the upstream died or the
  // stream broke off) gets an error event with that message and then its own
  // "data: [DONE]", so the client can tell the answer is cut.
  static Status relayUpstream(Arena& arena, server::cluster::Opened& opened, Responder responder,
                              std::size_t max_whole, std::optional<std::string_view> cut_message = std::nullopt);

  // --- console -----------------------------------------------------------------------------
  // One file of the console, built into the executable.
  struct Asset {
    std::string_view name;
    std::string_view ct;  // content type
    std::string_view bytes;
  };
  static std::span<const Asset> webAssets();
  // The asset of that name with 200, or the 404 "Unknown console asset" (a name that is
  // empty, holds ".." or "/", or is not in the table).
  static Status serveWebResource(Arena& arena, Responder responder, std::string_view name);

  // --- chat and text completions ---------------------------------------------------------
  // The session a chat request joins: the store, the id, the request's own new turns, the
  // settled model and the memory scope.
  struct SessCtx {
    server::sessions::SessionStore* store = nullptr;
    std::string_view id;
    api::jsonutil::Value new_turns;
    std::string_view model;
    std::string_view scope;
  };

  // The state of one streamed chat answer, fed piece by piece by the engine. Frames are
  // built in a scratch arena that is emptied after every piece.
  struct StreamCtx {
    explicit StreamCtx(Responder rsp_, std::string_view id_, std::string_view model_, std::int64_t created_,
                       std::pmr::memory_resource* upstream = std::pmr::new_delete_resource());
    // Frames of ordinary pieces fit in the fixed buffer, which every reset keeps; larger
    // ones borrow from `upstream` until the reset after their piece.
    alignas(std::max_align_t) char frame_buf[16384];
    std::pmr::monotonic_buffer_resource frame_arena;
    Responder rsp;
    std::string_view id;
    std::string_view model;
    std::int64_t created = 0;
    bool first = true;   // the opener has not been sent yet
    bool alive = true;   // no write has failed
    bool oom = false;    // building a frame ran out of memory

    static bool onToken(void* ctx, std::string_view piece);
    static bool onReasoning(void* ctx, std::string_view piece);
    static bool backlogged(void* ctx);
    // The opener ahead of a long run's first piece, and comment lines while it runs.
    static bool onOpen(void* ctx);
    static bool onBeat(void* ctx);
    // Sends the opener (once) and the piece under `key`; an error only for exhausted memory.
    Status onTokenInner(std::string_view piece, std::string_view key);
    // The opener, unless it went out already; an error only for exhausted memory.
    Status sendOpener();
  };

  // "<ms since the epoch in lower-case hex>-<seq after increment>".
  Result<std::string_view> nextId(Arena& arena);
  // The known tool names of a chat body: distinct function names in order of first
  // appearance; none when "tool_choice" reads "none".
  static Result<std::vector<std::string_view>> toolNames(Arena& arena, const api::jsonutil::Value& body);
  // The content of the last user message (its JSON text when not a string).
  static Result<std::optional<std::string_view>> lastUserText(Arena& arena, const api::jsonutil::Value& messages);

  Status streamChat(Arena& arena, const runtime::GenRequest& req, std::string_view id, std::string_view model,
                    std::int64_t created, const std::optional<SessCtx>& sess, Responder responder);
  Status streamChatWithTools(Arena& arena, const runtime::GenRequest& req, std::string_view id,
                             std::string_view model, std::int64_t created,
                             std::span<const std::string_view> tool_names, const std::optional<SessCtx>& sess,
                             Responder responder);
  // The session step of a chat request naming session `sid`: the stored conversation is
  // assembled in front of the working body's messages and recalled memories are injected.
  // Absent for an id that breaks the id rule (nothing has been changed then).
  // `original` is the body text as sent when it is still intact (not parsed in place): the
  // session then keeps the new turns' numbers exactly as written.
  Result<std::optional<SessCtx>> joinSession(Arena& arena, std::string_view original, const api::jsonutil::Value& body,
                                             api::jsonutil::Value& work, std::string_view sid, std::string_view model);
  // Appends the exchange to the request's session (nothing without one) and starts a
  // compaction when the stored turns pass the store's limits. Never fails the request.
  Status sessionAppend(const std::optional<SessCtx>& sess, std::string_view text);
  // Puts the recalled memories into the prompt as one system message right before the
  // request's `new_turns` last messages.
  static Status injectMemories(Arena& arena, api::jsonutil::Value& body, std::size_t new_turns,
                               std::span<const std::string> memories);
  // The memory message: "Long-term memory (may be relevant):" then "\n- " and each text.
  static std::string memoryText(std::span<const std::string> memories);

 private:
  // The answer of a route whose handler this server does not have: after the route's own
  // method and key check, 501 with a JSON error object naming the path.
  Status notAvailable(Arena& arena, const Request& request, std::string_view path, std::string_view method,
                      bool key_required, Responder responder) const;
};

// ---------------------------------------------------------------------------
// Multipart forms (the transcription and image-edit uploads)
// ---------------------------------------------------------------------------

// The parts of a form body that the server reads; both are slices of the body.
struct MultipartResult {
  std::string_view file;    // the content of the last part whose headers carry a file name
  std::string_view prompt;  // the last part named "prompt", ASCII whitespace trimmed
  // The last parts named "response_format" and "stream", blanks trimmed; absent when the
  // form has none. The transcription route refuses the values it cannot honour.
  std::optional<std::string_view> response_format;
  std::optional<std::string_view> stream;
};

// A Content-Type that names a form: its first 19 bytes are "multipart/form-data" in any
// letter case.
bool isFormData(std::optional<std::string_view> content_type);
// The value of the first "boundary=" parameter: a quoted value up to its closing quote,
// else up to ";" or white space; double quotes trimmed at both ends. May be empty.
std::optional<std::string_view> boundaryOf(std::string_view content_type);
// The file and prompt parts of a form body. A part's content ends right before the
// CR LF that precedes the next delimiter line ("--" + boundary); the preamble and the
// epilogue are skipped. Fails only with OutOfMemory.
Result<MultipartResult> parseMultipart(Arena& arena, std::string_view body, std::string_view boundary);

// ---------------------------------------------------------------------------
// Chunked transfer decoding of relayed answers
// ---------------------------------------------------------------------------

// Undoes chunked framing of an upstream body block by block, however the blocks split
// it (a chunk-size line may arrive in pieces, even between its CR and its LF), and hands
// the decoded bytes on: appended to `sink_buf` in collect mode, else written to the
// client's event stream when the sink says so. A body that is not chunked passes as it is.
struct Dechunker {
  // Where decoded bytes go when not collecting: the client's event stream, or nowhere.
  struct Sink {
    Responder responder;
    bool write = false;
  };

  std::size_t remaining = 0;    // data bytes of the current chunk still to pass on
  std::size_t pending_len = 0;  // bytes held in `pending`
  std::pmr::vector<char>* sink_buf = nullptr;  // collect mode
  std::size_t sink_cap = SIZE_MAX;             // collect mode: more than this is refused
  bool chunked = false;
  bool done = false;       // the zero-size chunk has been seen
  bool overflow = false;   // collect mode went past `sink_cap`
  bool pending_cr = false; // the last byte of the unfinished size line was a CR
  char pending[32];        // start of a chunk-size line cut by the end of a block
  // Bytes written to the event stream are watched for a line that begins with
  // "data: [DONE]" (the end event), however the blocks split it.
  bool done_event = false;      // seen
  bool line_start = true;       // the next byte begins a line
  std::size_t done_matched = 0; // bytes of the end event matched so far

  // Decodes one received block; false means stop (the client is gone, memory ran out,
  // or the collected answer passed its cap).
  bool feed(std::string_view bytes, Sink sink);

  // The size on a chunk-size line: hexadecimal after spaces, CR and LF are trimmed at both
  // ends; a chunk extension (";" and what follows) is ignored. None for anything else.
  static std::optional<std::uint64_t> sizeLine(std::string_view line);

 private:
  bool pass(std::string_view bytes, const Sink& sink);
  void watchDone(std::string_view bytes);
};

// The 1-minute load average, none when the system reports no sample.
std::optional<double> loadAvg1();

// The fixed refusal of a missing or wrong cluster token.
inline constexpr std::string_view kClusterTokenBody =
    R"({"error":{"message":"invalid cluster token","type":"forbidden"}})";

// The target up to its first "?".
std::string_view routingPath(std::string_view target);
// Equal bytes, ASCII letters compared without regard to case (header names and tokens).
bool equalsNoCase(std::string_view a, std::string_view b);

// The completion token limit of a body: "max_completion_tokens" when that key is present
// (whatever its value), else "max_tokens"; a positive integer, capped at 2^32 - 1, else 0.
std::uint32_t maxTokensFrom(const api::jsonutil::Value& body);
// Seconds of the real-time clock.
std::int64_t epochSecs();

// Maps an engine error's display text to a status and error object, by the first of these
// byte substrings it contains: "model_not_found" 404, "model_capacity_exceeded" 503,
// "low on memory" 503, "overloaded"/"capacity" 429, "unavailable"/"not available" 503,
// "context_length_exceeded" 400 (a client error no retry can mend), anything else 500.
Result<api::error_mapper::ApiError> mapEngineError(Arena& arena, std::string_view text);
// The same answers chosen by the engine's error code, for callers that hold it. Client
// text inside the display text (a model id, say) cannot steer the status: the code picks
// the row, and of a Failed detail only its leading reason word ("video_unavailable: ...")
// refines it.
Result<api::error_mapper::ApiError> mapEngineError(Arena& arena, Err code, std::string_view text);
// An embedding as answered: the vector cut to its first `dims` components (when that is
// fewer), then scaled to unit length in double precision (all zeros for a zero vector).
std::vector<double> embeddingAnswer(std::span<const float> v, std::optional<std::uint64_t> dims);
// Document indices by score, highest first, equal scores in document order and NaN
// scores last; the first top_n of them.
std::vector<std::size_t> rerankOrder(std::span<const float> scores, std::size_t top_n);
// The index of the highest probability (the first of equals; a NaN never wins over an
// earlier value), none for no values.
std::optional<std::size_t> scoreDecision(std::span<const double> probs);

// The first non-empty run between two single quotes, or none.
std::optional<std::string_view> extractSingleQuoted(std::string_view text);

// Memory log step after a dispatched request (only when ORV_MEMLOG is set).
void memlogTick();

// Broken-pipe and I/O-possible signals get a handler that does nothing, so writing to a
// closed socket fails instead of ending the process. Idempotent.
void neutraliseSignals();

// ---------------------------------------------------------------------------
// Message framing (RFC 9112). The head parser and the body decoder below accept only
// what the standard allows, so no proxy in front can read a request's end elsewhere.
// ---------------------------------------------------------------------------

// The verdict on a request head (request line, field lines, the empty line) and the
// body framing it announces.
struct HeadCheck {
  enum class Verdict : std::uint8_t {
    ok,
    bad_request_line,    // not method SP target SP "HTTP/1." DIGIT: close without an answer
    bad_field,           // a malformed field line or contradictory framing: 400, then close
    unsupported_coding,  // a transfer coding other than chunked: 501, then close
  };
  enum class Framing : std::uint8_t { none, length, chunked };
  Verdict verdict = Verdict::ok;
  Framing framing = Framing::none;
  std::uint64_t content_length = 0;
};
// Field names are tokens directly followed by the colon; values hold no control bytes;
// no folded lines; lines end in CRLF or a bare LF, never a bare CR. Content-Length is
// digits only and given once; Transfer-Encoding must end in chunked and never comes
// with a Content-Length or in an HTTP/1.0 request.
HeadCheck checkRequestHead(std::string_view head);

// Where a body reader hands decoded bytes; false stops the reading.
using BodyTake = bool (*)(void* ctx, const char* data, std::size_t n);

// The strict decoder of a chunked body: hex sizes (at most 64 bits) with optional
// extensions, each chunk's data followed by exactly CRLF, the last chunk and a trailer
// section of well-formed field lines (read and dropped).
class ChunkDecoder {
 public:
  enum class Status : std::uint8_t { more, done, bad, stopped };
  struct Result {
    std::size_t consumed = 0;  // bytes of `in` used; after done, the rest is the next request
    Status status = Status::more;
  };
  Result feed(std::string_view in, BodyTake take, void* ctx);

 private:
  enum class State : std::uint8_t { size, ext, size_lf, data, data_cr, data_lf, trailer, trailer_lf, done, bad, stopped };
  static constexpr std::size_t kMaxLine = 4096;      // a size line's extensions
  static constexpr std::size_t kMaxTrailer = 16384;  // the whole trailer section
  State state_ = State::size;
  std::uint64_t size_ = 0;
  unsigned digits_ = 0;
  std::size_t line_ = 0;
  std::size_t trailer_ = 0;
  bool ext_named_ = false;
  bool colon_seen_ = false;
};

inline constexpr std::string_view kBadHeadBody =
    R"({"error":{"message":"malformed request header","type":"invalid_request_error","param":null,"code":"bad_request"}})";
inline constexpr std::string_view kBadChunkBody =
    R"({"error":{"message":"malformed chunked request body","type":"invalid_request_error","param":null,"code":"bad_request"}})";
inline constexpr std::string_view kCodingBody =
    R"({"error":{"message":"transfer coding not implemented","type":"server_error","param":null,"code":"not_implemented"}})";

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
  // 0: none. Bounds every read and every write of a connection, the arrival of a whole
  // head, and the arrival of a whole body.
  std::uint32_t read_timeout_s = 0;
  // Present when TLS is configured: every accepted socket is handshaken and served through
  // a TLS stream.
  const server::tls::Server* tls_srv = nullptr;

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
