#include "server/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <http_parser.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "env.h"
#include "server/tls.h"

namespace server::http {

// ---------------------------------------------------------------------------
// Streams and the buffered writer
// ---------------------------------------------------------------------------

std::ptrdiff_t SocketStream::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return -1;
  }
}

bool SocketStream::writeAll(const char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool Stream::drain(std::size_t buffered, std::span<const std::string_view> data, std::size_t splat) {
  if (buffered > 0 && !writeAll(wbuf_, buffered)) return false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::size_t times = i + 1 == data.size() ? splat : 1;
    for (std::size_t k = 0; k < times && !data[i].empty(); ++k) {
      if (!writeAll(data[i].data(), data[i].size())) return false;
    }
  }
  return true;
}

bool Writer::write(std::string_view bytes) {
  if (failed_) return false;
  if (bytes.size() <= kIoBufferBytes - len_) {
    std::memcpy(buf_ + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return true;
  }
  if (bytes.size() < kIoBufferBytes) {
    if (!flush()) return false;
    std::memcpy(buf_, bytes.data(), bytes.size());
    len_ = bytes.size();
    return true;
  }
  // Too large to buffer: the buffered bytes, then these, straight from the caller.
  std::string_view span[1] = {bytes};
  if (!stream_.drain(len_, span, 1)) failed_ = true;
  len_ = 0;
  return !failed_;
}

bool Writer::flush() {
  if (failed_) return false;
  if (len_ > 0 && !stream_.drain(len_, {}, 0)) failed_ = true;
  len_ = 0;
  return !failed_;
}

// ---------------------------------------------------------------------------
// Responder
// ---------------------------------------------------------------------------

std::string_view reasonPhrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool writeDecimal(Writer& w, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return w.write({buf, static_cast<std::size_t>(r.ptr - buf)});
}

// Status line and the connection header; the caller adds its headers and the blank line.
bool writeHeadStart(Writer& w, std::uint16_t status, bool keep_alive) {
  unsigned code = status % 1024u;
  return w.write("HTTP/1.1 ") && writeDecimal(w, code) && w.write(" ") && w.write(reasonPhrase(code)) &&
         w.write("\r\n") && (keep_alive || w.write("connection: close\r\n"));
}

}  // namespace

const Responder::VTable HttpResponder::vtable = {
    &HttpResponder::jsonImpl,     &HttpResponder::rawImpl,    &HttpResponder::sseStartImpl,
    &HttpResponder::sseWriteImpl, &HttpResponder::sseEndImpl, &HttpResponder::clientGoneImpl,
    &HttpResponder::jsonPiecesImpl, &HttpResponder::backloggedImpl, &HttpResponder::holdJsonImpl,
};

void Responder::jsonPieces(std::uint16_t status, std::size_t length, BodyPieces pieces) const {
  if (vtable->jsonPieces != nullptr) {
    vtable->jsonPieces(ctx, status, length, pieces);
    return;
  }
  std::string body;
  body.reserve(length);
  std::string_view piece;
  while (pieces.next(pieces.ctx, piece)) body.append(piece);
  json(status, body);
}

void HttpResponder::jsonPiecesImpl(void* ctx, std::uint16_t status, std::size_t length, BodyPieces pieces) {
  auto* self = static_cast<HttpResponder*>(ctx);
  if (self->held_) {
    struct Counted {
      BodyPieces inner;
      std::size_t sent = 0;
    } counted{pieces};
    self->finishHeld(status, BodyPieces{&counted, [](void* c, std::string_view& piece) {
                                          auto* k = static_cast<Counted*>(c);
                                          if (!k->inner.next(k->inner.ctx, piece)) return false;
                                          k->sent += piece.size();
                                          return true;
                                        }});
    if (counted.sent != length) self->broken_ = true;
    return;
  }
  if (self->secondAnswer()) return;
  Writer& w = *self->request_.out;
  bool ok = writeHeadStart(w, status, self->keepAlive()) && w.write("content-length: ") && writeDecimal(w, length) &&
            w.write("\r\ncontent-type: application/json; charset=utf-8\r\n\r\n");
  std::size_t sent = 0;
  std::string_view piece;
  while (ok && pieces.next(pieces.ctx, piece)) {
    sent += piece.size();
    ok = sent <= length && (self->request_.head_method || w.write(piece));
  }
  ok = ok && sent == length && w.flush();
  if (!ok) self->broken_ = true;
}

// The connection is broken (reset, or closed both ways): the answer can no longer reach
// the client. A client that only shut its sending side after the request (a half-close)
// still waits for its answer and is not gone; a client that closed its socket whole is
// seen once a write to it fails.
bool HttpResponder::clientGoneImpl(void* ctx) {
  const int fd = static_cast<HttpResponder*>(ctx)->request_.fd;
  if (fd < 0) return false;
  pollfd p{fd, 0, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  return (p.revents & (POLLHUP | POLLERR)) != 0;
}

// The socket's send buffer has no room: the client has not taken what was sent. A broken
// connection counts too, since no write to it can complete.
bool HttpResponder::backloggedImpl(void* ctx) {
  const int fd = static_cast<HttpResponder*>(ctx)->request_.fd;
  if (fd < 0) return false;
  pollfd p{fd, POLLOUT, 0};
  const int r = ::poll(&p, 1, 0);
  if (r < 0) return false;
  return r == 0 || (p.revents & POLLOUT) == 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
}

// The connection stays usable only when the client allows keep-alive and its body was
// consumed to the end; otherwise the answer says close and the connection ends after it.
bool HttpResponder::keepAlive() {
  bool ka = request_.keep_alive && request_.body_done;
  if (!ka) request_.keep_alive = false;
  return ka;
}

// One answer per request: a second one would be read by the client as the answer to its
// next request. It is not written; the connection ends after the request instead.
bool HttpResponder::secondAnswer() {
  if (!request_.answered) {
    request_.answered = true;
    return false;
  }
  broken_ = true;
  body_writer_ = BodyWriter::none;
  return true;
}

void HttpResponder::whole(std::uint16_t status, std::string_view content_type, std::string_view body) {
  if (held_) {
    struct One {
      std::string_view body;
      bool given = false;
    } one{body};
    finishHeld(status, BodyPieces{&one, [](void* c, std::string_view& piece) {
                                    auto* o = static_cast<One*>(c);
                                    if (o->given) return false;
                                    o->given = true;
                                    piece = o->body;
                                    return true;
                                  }});
    return;
  }
  if (secondAnswer()) return;
  Writer& w = *request_.out;
  bool ok = writeHeadStart(w, status, keepAlive()) && w.write("content-length: ") && writeDecimal(w, body.size()) &&
            w.write("\r\ncontent-type: ") && w.write(content_type) && w.write("\r\n\r\n") &&
            (request_.head_method || w.write(body)) && w.flush();
  if (!ok) broken_ = true;
}

void HttpResponder::jsonImpl(void* ctx, std::uint16_t status, std::string_view body) {
  static_cast<HttpResponder*>(ctx)->whole(status, "application/json; charset=utf-8", body);
}

void HttpResponder::rawImpl(void* ctx, std::uint16_t status, std::string_view content_type, std::string_view body) {
  static_cast<HttpResponder*>(ctx)->whole(status, content_type, body);
}

// The head of a 200 answer with a chunked body; the caller's header lines end with the
// blank line. Not flushed.
bool HttpResponder::openChunked(std::string_view content_type_lines) {
  Exchange& x = request_;
  Writer& w = *x.out;
  if (secondAnswer()) return false;
  if (x.expect) {
    if (!equalsNoCase(*x.expect, "100-continue") || !w.write(kContinue)) {
      broken_ = true;
      return false;
    }
    x.expect.reset();
  }
  bool ok = writeHeadStart(w, 200, keepAlive()) && w.write("transfer-encoding: chunked\r\n") &&
            w.write(content_type_lines);
  if (!ok) {
    broken_ = true;
    return false;
  }
  body_writer_ = x.head_method ? BodyWriter::discard : BodyWriter::chunked;
  chunk_open_ = false;
  return true;
}

bool HttpResponder::sseStartImpl(void* ctx) {
  // The head is not flushed here: it leaves with the first event.
  return static_cast<HttpResponder*>(ctx)->openChunked(
      "content-type: text/event-stream; charset=utf-8\r\n"
      "cache-control: no-cache\r\n"
      "X-Accel-Buffering: no\r\n\r\n");
}

bool HttpResponder::holdJsonImpl(void* ctx) {
  auto* self = static_cast<HttpResponder*>(ctx);
  if (!self->openChunked("content-type: application/json; charset=utf-8\r\n\r\n")) return false;
  self->held_ = true;
  if (!self->request_.out->flush()) {
    self->broken_ = true;
    self->body_writer_ = BodyWriter::none;
    return false;
  }
  return true;
}

void HttpResponder::finishHeld(std::uint16_t status, BodyPieces pieces) {
  held_ = false;
  if (status != 200) {
    broken_ = true;
    body_writer_ = BodyWriter::none;
    return;
  }
  std::string_view piece;
  bool ok = true;
  while (ok && pieces.next(pieces.ctx, piece)) ok = piece.empty() || sseWriteImpl(this, piece);
  if (ok) sseEndImpl(this);
}

bool HttpResponder::sseWriteImpl(void* ctx, std::string_view bytes) {
  auto* self = static_cast<HttpResponder*>(ctx);
  if (self->body_writer_ == BodyWriter::none) return false;
  Writer& w = *self->request_.out;
  bool ok = true;
  // Each call is one chunk: 8 lower-case hex digits of length, CRLF, the data; the
  // chunk's closing CRLF leaves in front of the next chunk (or the last chunk). An
  // empty call writes no chunk, since a zero-length chunk would end the body.
  if (self->body_writer_ == BodyWriter::chunked && !bytes.empty()) {
    char hdr[24];
    std::snprintf(hdr, sizeof hdr, "%08zx\r\n", bytes.size());
    ok = (!self->chunk_open_ || w.write("\r\n")) && w.write(hdr) && w.write(bytes);
    self->chunk_open_ = true;
  }
  ok = ok && w.flush();
  if (!ok) {
    self->broken_ = true;
    self->body_writer_ = BodyWriter::none;
    return false;
  }
  return true;
}

void HttpResponder::sseEndImpl(void* ctx) {
  auto* self = static_cast<HttpResponder*>(ctx);
  if (self->body_writer_ == BodyWriter::none) return;
  Writer& w = *self->request_.out;
  bool ok = true;
  if (self->body_writer_ == BodyWriter::chunked) {
    ok = (!self->chunk_open_ || w.write("\r\n")) && w.write("0\r\n\r\n");
  }
  ok = ok && w.flush();
  if (!ok) self->broken_ = true;
  self->body_writer_ = BodyWriter::none;
  self->chunk_open_ = false;
}

// ---------------------------------------------------------------------------
// Handler helpers
// ---------------------------------------------------------------------------

bool Handler::pathNeedsBearer(std::string_view path) {
  if (path == "/health" || path == "/" || path == "/console") return false;
  if (path.starts_with("/console/") || path.starts_with("/cluster/")) return false;
  return true;
}

bool Handler::pathAllowsLargeBody(std::string_view path) {
  return path == "/v1/chat/completions" || path == "/v1/audio/transcriptions" || path == "/v1/images/edits";
}

std::string tooLargeBody(std::size_t cap) {
  return R"x({"error":{"message":"request body too large (the limit for this route is )x" + std::to_string(cap) +
         R"x( bytes; send a smaller body)","type":"invalid_request_error","code":"payload_too_large"}})x";
}

std::size_t Handler::bodyCap(std::size_t max_body_bytes, std::string_view path) {
  if (pathAllowsLargeBody(path)) return max_body_bytes;
  return max_body_bytes < kSmallBodyCap ? max_body_bytes : kSmallBodyCap;
}

Status Handler::handle(Arena& arena, const Request& request, Responder responder) {
  Status s;
  try {
    s = handleInner(arena, request, responder);
  } catch (const std::bad_alloc&) {
    s = fail(Err::OutOfMemory);
  }
  if (!s) responder.json(500, kOutOfMemoryBody);
  memlogTick();
  return {};
}

namespace {
std::atomic<std::uint64_t> memlog_n{0};
env::Cached<bool> memlog_on{[] { return env::isSet("ORV_MEMLOG"); }};
}  // namespace

void memlogTick() {
  if (!memlog_on.get()) return;
  struct mallinfo2 mi = mallinfo2();
  std::uint64_t n = memlog_n.fetch_add(1, std::memory_order_relaxed) + 1;
  constexpr std::size_t kMb = 1048576;
  stderrPrintf("[memlog] req=%llu live_mb=%zu freeheld_mb=%zu mmap_mb=%zu\n",
               static_cast<unsigned long long>(n), mi.uordblks / kMb, mi.fordblks / kMb, mi.hblkhd / kMb);
}

void neutraliseSignals() {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
  sigaction(SIGIO, &sa, nullptr);
}

// ---------------------------------------------------------------------------
// Connection: head reading and parsing, body reading
// ---------------------------------------------------------------------------

namespace {

// Where the body bytes of the current request go. Collected bytes live in one heap
// block grown with realloc (large blocks move without a copy), followed by a NUL byte
// so the handler may parse the body in place; the block is freed after the request.
struct BodySink {
  enum class Mode : std::uint8_t { collect, discard } mode = Mode::discard;
  std::size_t cap = 0;      // collect: the body is accepted only when shorter than this
  char* data = nullptr;
  std::size_t len = 0;
  std::size_t alloc = 0;    // bytes of `data`, the NUL byte's place included
  std::size_t budget = 0;   // discard: bytes still allowed
  bool too_long = false;
  bool oom = false;

  BodySink() = default;
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;
  ~BodySink() { std::free(data); }

  static bool takeFn(void* ctx, const char* at, std::size_t n) { return static_cast<BodySink*>(ctx)->take(at, n); }

  // Room for `want` body bytes and the NUL byte.
  bool reserve(std::size_t want) {
    if (want + 1 <= alloc) return true;
    std::size_t grown = alloc ? alloc * 2 : 4096;
    if (grown < want + 1) grown = want + 1;
    if (grown > cap) grown = cap;  // the body stays below the cap: cap bytes hold it and the NUL
    void* nd = std::realloc(data, grown);
    if (nd == nullptr) return false;
    data = static_cast<char*>(nd);
    alloc = grown;
    return true;
  }

  // False stops the reader.
  bool take(const char* at, std::size_t n) {
    if (mode == Mode::discard) {
      if (n > budget) {
        budget = 0;
        return false;
      }
      budget -= n;
      return true;
    }
    if (len + n >= cap) {
      // The cap's worth has been read: too long, even if the body ends right here.
      std::size_t over = len + n - cap;
      too_long = true;
      mode = Mode::discard;
      budget = kCapDrainBytes;
      return take(at + n - over, over);
    }
    if (!reserve(len + n)) {
      oom = true;
      return false;
    }
    std::memcpy(data + len, at, n);
    len += n;
    data[len] = '\0';
    return true;
  }
};

class Connection {
 public:
  // `opened`: when the connection was accepted; the first head (and a TLS handshake before
  // it) must have arrived within the read timeout from then.
  Connection(Server& server, Stream& io, int fd, std::chrono::steady_clock::time_point opened)
      : server_(server), io_(io), out_(io), fd_(fd), head_from_(opened), rbuf_(io.readBuffer()) {
    http_parser_settings_init(&settings_);
    settings_.on_url = onUrl;
    settings_.on_header_field = onHeaderField;
    settings_.on_header_value = onHeaderValue;
    settings_.on_headers_complete = onHeadersComplete;
    settings_.on_message_complete = onMessageComplete;
  }

  void serve();

 private:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  // Reads until a whole head sits at the front of the buffer; its length, or 0 when the
  // connection must end (closed, failed or timed-out read, head of 16,384 bytes or more).
  std::size_t readHead();
  // Checks and parses the head; false when the connection must end (an answer the
  // check calls for has been written).
  bool parseHead(std::size_t head_len);
  enum class BodyEnd : std::uint8_t { done, failed, bad_framing, stopped };
  // Reads the body as the head frames it, handing its bytes to the sink: done at its
  // end; failed on a failed or timed-out read, an early end of stream, or when the whole
  // body does not arrive within the read timeout; bad_framing for a malformed chunked
  // body; stopped when the sink refused bytes.
  BodyEnd readBody(BodySink& sink);
  // Discards at most `limit` body bytes.
  void drainBody(std::size_t limit);
  void fixedAnswer(Exchange& x, std::uint16_t status, std::string_view body);
  // The next bytes of the stream into the read buffer (which must be drained); false at
  // the end of the stream or on a failed read.
  bool refill();

  static Connection& self(http_parser* p) { return *static_cast<Connection*>(p->data); }
  static int onUrl(http_parser* p, const char* at, std::size_t n);
  static int onHeaderField(http_parser* p, const char* at, std::size_t n);
  static int onHeaderValue(http_parser* p, const char* at, std::size_t n);
  static int onHeadersComplete(http_parser* p);
  static int onMessageComplete(http_parser* p);

  Server& server_;
  Stream& io_;
  Writer out_;
  int fd_;
  http_parser parser_{};
  http_parser_settings settings_{};

  // Current head, as views into rbuf_ (valid until the body is read).
  std::string_view url_;
  std::vector<Field> fields_;
  bool last_was_value_ = false;
  bool bad_head_ = false;
  bool headers_done_ = false;
  HeadCheck framing_;

  // When the wait for the next head began: the connection's opening for the first one.
  std::optional<std::chrono::steady_clock::time_point> head_from_;
  std::size_t rpos_ = 0;
  std::size_t rlen_ = 0;
  char* const rbuf_;  // the stream's read buffer, kIoBufferBytes long
};

bool extend(std::string_view& v, const char* at, std::size_t n) {
  if (v.data() + v.size() != at) return false;
  v = std::string_view(v.data(), v.size() + n);
  return true;
}

int Connection::onUrl(http_parser* p, const char* at, std::size_t n) {
  Connection& c = self(p);
  if (c.url_.empty()) {
    c.url_ = {at, n};
  } else if (!extend(c.url_, at, n)) {
    c.bad_head_ = true;
  }
  return 0;
}

int Connection::onHeaderField(http_parser* p, const char* at, std::size_t n) {
  Connection& c = self(p);
  if (!c.last_was_value_ && !c.fields_.empty()) {
    if (!extend(c.fields_.back().name, at, n)) c.bad_head_ = true;
  } else {
    c.fields_.push_back(Field{{at, n}, {at + n, 0}});
  }
  c.last_was_value_ = false;
  return 0;
}

int Connection::onHeaderValue(http_parser* p, const char* at, std::size_t n) {
  Connection& c = self(p);
  if (c.fields_.empty()) {
    c.bad_head_ = true;
  } else if (c.last_was_value_) {
    // A value continued on a folded line: refused like any other malformed header.
    if (!extend(c.fields_.back().value, at, n)) c.bad_head_ = true;
  } else {
    c.fields_.back().value = {at, n};
  }
  c.last_was_value_ = true;
  return 0;
}

int Connection::onHeadersComplete(http_parser* p) {
  self(p).headers_done_ = true;
  return 0;
}

int Connection::onMessageComplete(http_parser* p) {
  // The parser reads heads only (bodies have their own reader): stop at the message's
  // end so that nothing behind the head is taken for part of it.
  http_parser_pause(p, 1);
  return 0;
}

// Bounds the stream's reads to `timeout_s` from `started` (none for 0).
void boundReads(Stream& io, std::uint32_t timeout_s, std::chrono::steady_clock::time_point started) {
  io.setReadDeadline(timeout_s == 0 ? std::nullopt : std::optional(started + std::chrono::seconds(timeout_s)));
}

std::size_t Connection::readHead() {
  using Clock = std::chrono::steady_clock;
  const auto started = head_from_.value_or(Clock::now());
  head_from_.reset();
  boundReads(io_, server_.read_timeout_s, started);
  std::size_t scanned = 0;
  for (;;) {
    // Empty lines in front of a request line are skipped.
    while (rpos_ < rlen_ && (rbuf_[rpos_] == '\r' || rbuf_[rpos_] == '\n')) ++rpos_;
    if (rpos_ > 0) {
      std::memmove(rbuf_, rbuf_ + rpos_, rlen_ - rpos_);
      rlen_ -= rpos_;
      scanned = scanned > rpos_ ? scanned - rpos_ : 0;
      rpos_ = 0;
    }
    // The head ends at the first empty line (CRLF CRLF, or bare LF LF).
    for (std::size_t i = scanned; i < rlen_; ++i) {
      if (rbuf_[i] != '\n') continue;
      std::size_t j = i + 1;
      if (j < rlen_ && rbuf_[j] == '\r') ++j;
      if (j < rlen_ && rbuf_[j] == '\n') {
        std::size_t len = j + 1;
        return len < kIoBufferBytes ? len : 0;
      }
    }
    scanned = rlen_ > 2 ? rlen_ - 2 : 0;
    if (rlen_ == kIoBufferBytes) return 0;
    std::ptrdiff_t n = io_.read(rbuf_ + rlen_, kIoBufferBytes - rlen_);
    if (n <= 0) return 0;
    rlen_ += static_cast<std::size_t>(n);
    // Every read is bounded by the receive timeout; the whole head is bounded by it too,
    // so a client trickling bytes cannot hold the connection.
    if (server_.read_timeout_s != 0 && rlen_ > 0 &&
        Clock::now() - started > std::chrono::seconds(server_.read_timeout_s)) {
      return 0;
    }
  }
}

bool Connection::parseHead(std::size_t head_len) {
  // The strict check first: a malformed request line ends the connection without an
  // answer, a malformed field line or contradictory framing with a 400, a coding this
  // server does not decode with a 501.
  framing_ = checkRequestHead(std::string_view(rbuf_, head_len));
  switch (framing_.verdict) {
    case HeadCheck::Verdict::ok:
      break;
    case HeadCheck::Verdict::bad_request_line:
      return false;
    case HeadCheck::Verdict::bad_field:
    case HeadCheck::Verdict::unsupported_coding: {
      Exchange x;
      x.out = &out_;
      fixedAnswer(x, framing_.verdict == HeadCheck::Verdict::bad_field ? 400 : 501,
                  framing_.verdict == HeadCheck::Verdict::bad_field ? kBadHeadBody : kCodingBody);
      return false;
    }
  }
  http_parser_init(&parser_, HTTP_REQUEST);
  parser_.data = this;
  url_ = {};
  fields_.clear();
  last_was_value_ = bad_head_ = headers_done_ = false;
  std::size_t used = http_parser_execute(&parser_, &settings_, rbuf_, head_len);
  http_errno e = HTTP_PARSER_ERRNO(&parser_);
  if (e != HPE_OK && e != HPE_PAUSED) return false;
  if (bad_head_ || !headers_done_ || used != head_len) return false;
  rpos_ = head_len;
  switch (parser_.method) {
    case HTTP_GET:
    case HTTP_HEAD:
    case HTTP_POST:
    case HTTP_PUT:
    case HTTP_DELETE:
    case HTTP_CONNECT:
    case HTTP_OPTIONS:
    case HTTP_TRACE:
    case HTTP_PATCH:
      return true;
    default:
      return false;
  }
}

bool Connection::refill() {
  rpos_ = rlen_ = 0;
  std::ptrdiff_t n = io_.read(rbuf_, kIoBufferBytes);
  if (n <= 0) return false;
  rlen_ = static_cast<std::size_t>(n);
  return true;
}

Connection::BodyEnd Connection::readBody(BodySink& sink) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  boundReads(io_, server_.read_timeout_s, started);
  // Every read is bounded by the receive timeout; the whole body is bounded by it too,
  // so a client trickling bytes cannot hold the connection (it ends at most twice the
  // timeout after the body began).
  auto more = [&]() -> bool {
    if (!refill()) return false;
    return server_.read_timeout_s == 0 || Clock::now() - started <= std::chrono::seconds(server_.read_timeout_s);
  };
  switch (framing_.framing) {
    case HeadCheck::Framing::none:
      return BodyEnd::done;
    case HeadCheck::Framing::length: {
      std::uint64_t left = framing_.content_length;
      if (sink.mode == BodySink::Mode::collect && left < sink.cap && !sink.reserve(static_cast<std::size_t>(left))) {
        sink.oom = true;
        return BodyEnd::stopped;
      }
      while (left > 0) {
        if (rpos_ == rlen_ && !more()) return BodyEnd::failed;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, rlen_ - rpos_));
        const bool ok = sink.take(rbuf_ + rpos_, n);
        rpos_ += n;
        left -= n;
        if (!ok) return BodyEnd::stopped;
      }
      return BodyEnd::done;
    }
    case HeadCheck::Framing::chunked: {
      ChunkDecoder dec;
      for (;;) {
        if (rpos_ == rlen_ && !more()) return BodyEnd::failed;
        auto r = dec.feed(std::string_view(rbuf_ + rpos_, rlen_ - rpos_), &BodySink::takeFn, &sink);
        rpos_ += r.consumed;
        switch (r.status) {
          case ChunkDecoder::Status::more: break;
          case ChunkDecoder::Status::done: return BodyEnd::done;
          case ChunkDecoder::Status::bad: return BodyEnd::bad_framing;
          case ChunkDecoder::Status::stopped: return BodyEnd::stopped;
        }
      }
    }
  }
  return BodyEnd::failed;
}

void Connection::drainBody(std::size_t limit) {
  BodySink drain;
  drain.mode = BodySink::Mode::discard;
  drain.budget = limit;
  (void)readBody(drain);
}

void Connection::fixedAnswer(Exchange& x, std::uint16_t status, std::string_view body) {
  x.keep_alive = false;
  HttpResponder r(x);
  r.responder().json(status, body);
}

void Connection::serve() {
  for (;;) {
    std::size_t head_len = readHead();
    if (head_len == 0) return;
    if (!parseHead(head_len)) return;

    Exchange x;
    x.out = &out_;
    x.fd = fd_;
    x.head_method = parser_.method == HTTP_HEAD;
    // An upgrade (CONNECT, Upgrade header) hands the rest of the stream to another
    // protocol: such a request is answered without a body and the connection ends.
    bool upgrade = parser_.upgrade != 0;
    x.keep_alive = !upgrade && http_should_keep_alive(&parser_) != 0;
    x.body_done = true;

    std::optional<std::string_view> expect;
    bool keep_going = false;
    {
      std::pmr::monotonic_buffer_resource arena(4096, std::pmr::new_delete_resource());
      try {
        auto copy = [&](std::string_view s) -> std::string_view {
          if (s.empty()) return {};
          char* p = static_cast<char*>(arena.allocate(s.size(), 1));
          std::memcpy(p, s.data(), s.size());
          return {p, s.size()};
        };
        auto trim = [](std::string_view v) {
          while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
          while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
          return v;
        };

        Request req;
        req.method = copy(http_method_str(static_cast<http_method>(parser_.method)));
        req.target = copy(url_);
        for (const Field& f : fields_) {
          std::string_view v = trim(f.value);
          if (equalsNoCase(f.name, "authorization")) {
            req.authorization = copy(v);
          } else if (equalsNoCase(f.name, "accept")) {
            req.accept = copy(v);
          } else if (equalsNoCase(f.name, "content-type")) {
            req.content_type = copy(v);
          } else if (equalsNoCase(f.name, "x-orv-cluster")) {
            req.cluster_token = copy(v);
          } else if (equalsNoCase(f.name, "x-orv-routed")) {
            req.routed = true;
          } else if (equalsNoCase(f.name, "expect")) {
            expect = v;
          }
        }
        std::string_view path = routingPath(req.target);

        // The interim answer to "100-continue" goes out when the body reader starts;
        // any other expectation ends the connection.
        auto startBody = [&]() -> bool {
          if (!expect) return true;
          if (!equalsNoCase(*expect, "100-continue")) return false;
          expect.reset();
          return out_.write(kContinue) && out_.flush();
        };

        if (!server_.handler.bearerGate(req, path)) {
          bool has_body = parser_.method == HTTP_POST || parser_.method == HTTP_PUT || parser_.method == HTTP_PATCH;
          if (has_body && !upgrade && startBody()) drainBody(kAuthDrainBytes);
          fixedAnswer(x, 401, kUnauthorizedBody);
          return;
        }

        if (!startBody()) return;

        BodySink body;
        body.mode = BodySink::Mode::collect;
        body.cap = Handler::bodyCap(server_.max_body_bytes, path);
        if (body.cap == 0) {
          // A cap of 0 refuses every request, bodies or not.
          body.too_long = true;
          body.mode = BodySink::Mode::discard;
          body.budget = kCapDrainBytes;
        }
        if (!upgrade) {
          BodyEnd end = readBody(body);
          if (body.too_long) {
            fixedAnswer(x, 413, tooLargeBody(body.cap));
            return;
          }
          if (end == BodyEnd::bad_framing) {
            fixedAnswer(x, 400, kBadChunkBody);
            return;
          }
          if (end != BodyEnd::done) return;  // failed or timed-out read, or no memory
        } else if (body.too_long) {
          fixedAnswer(x, 413, tooLargeBody(body.cap));
          return;
        }
        req.body = {body.data ? body.data : "", body.len};
        req.body_bytes = body.data;

        HttpResponder responder(x);
        server_.handler.handle(arena, req, responder.responder());
        // A handler that wrote nothing leaves the client waiting: end the connection.
        keep_going = !responder.broken() && x.keep_alive && x.answered;
      } catch (const std::bad_alloc&) {
        return;  // no memory for the head copies or the body: end without an answer
      }
    }  // the request arena goes here, everything the request allocated at once
    if (!keep_going) return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Listener
// ---------------------------------------------------------------------------

Result<std::unique_ptr<Server>> Server::init(Handler& handler, std::string_view host, std::uint16_t port) {
  neutraliseSignals();
  std::string h(host);
  sockaddr_storage ss{};
  socklen_t slen = 0;
  int family;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    family = AF_INET;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    slen = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    slen = sizeof(sockaddr_in6);
  } else {
    return fail(Err::ListenFailed);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Err::ListenFailed);
  int one = 1;
  // Address reuse lets a restart bind over connections still closing; port sharing is
  // never asked for, so a second server on a port in use fails to start.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), slen) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return fail(Err::ListenFailed);
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  std::uint16_t actual = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                           : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  try {
    return std::unique_ptr<Server>(new Server(handler, fd, actual));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return fail(Err::OutOfMemory);
  }
}

Server::~Server() {
  stop();
  std::unique_lock<std::mutex> lock(live_mu_);
  for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
  live_cv_.wait(lock, [this] { return live_threads_ == 0; });
  lock.unlock();
  ::close(listen_fd_);
}

void Server::stop() {
  if (!stopping_.exchange(true)) ::shutdown(listen_fd_, SHUT_RDWR);
}

namespace {

struct StartRecord {
  Server* server;
  int fd;
};

void* connThread(void* arg) {
  StartRecord rec = *static_cast<StartRecord*>(arg);
  Server::connMain(*rec.server, rec.fd);
  delete static_cast<StartRecord*>(arg);  // the very last step, as the server may be gone after
  return nullptr;
}

}  // namespace

void Server::threadStarted(int fd) {
  std::lock_guard<std::mutex> lock(live_mu_);
  ++live_threads_;
  live_fds_.insert(fd);
}

void Server::threadEnded(int fd) {
  std::lock_guard<std::mutex> lock(live_mu_);
  live_fds_.erase(fd);
  ::close(fd);
  --live_threads_;
  live_cv_.notify_all();
}

void Server::run() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (stopping_.load() || e == EINVAL || e == EBADF || e == ENOTSOCK) return;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or buffers: retrying at once would spin at full speed until
        // a connection ends. Back off, doubling up to a second.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(10) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (max_conns != 0) {
      std::size_t before = active_conns.fetch_add(1);
      if (before >= max_conns) {
        active_conns.fetch_sub(1);
        ::close(fd);
        continue;
      }
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (read_timeout_s != 0) {
      // Writes get the same bound as reads: a client that accepts nothing for that long
      // is dropped, and the answer's memory with it.
      timeval tv{};
      tv.tv_sec = read_timeout_s;
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    threadStarted(fd);
    auto* rec = new (std::nothrow) StartRecord{this, fd};
    bool started = false;
    if (rec != nullptr) {
      pthread_attr_t attr;
      if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setstacksize(&attr, kThreadStackBytes);
        pthread_attr_setguardsize(&attr, 4096);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t tid;
        started = pthread_create(&tid, &attr, connThread, rec) == 0;
        pthread_attr_destroy(&attr);
      }
    }
    if (!started) {
      delete rec;
      if (max_conns != 0) active_conns.fetch_sub(1);
      threadEnded(fd);
    }
  }
}

void Server::connMain(Server& server, int fd) {
  server.serve(fd);
  if (server.max_conns != 0) server.active_conns.fetch_sub(1);
  server.threadEnded(fd);
}

void Server::serve(int fd) {
  try {
    // The connection's byte stream: the socket, or a TLS stream over it when TLS is
    // configured. A failed handshake ends the connection silently. The TLS stream is
    // closed (close-notify, freed) on the way out, before the socket. The socket itself
    // is watched for the client leaving in either case.
    const auto opened = std::chrono::steady_clock::now();
    if (tls_srv != nullptr) {
      auto tls = tls_srv->accept(fd, *std::pmr::new_delete_resource());
      if (!tls) return;
      auto conn = std::make_unique<Connection>(*this, **tls, fd, opened);
      conn->serve();
      return;
    }
    auto io = std::make_unique<SocketStream>(fd);
    auto conn = std::make_unique<Connection>(*this, *io, fd, opened);
    conn->serve();
  } catch (const std::bad_alloc&) {
    // No memory for the connection state: the connection simply ends.
  }
}

}  // namespace server::http
