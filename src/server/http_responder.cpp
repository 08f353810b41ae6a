// The byte streams under a connection (plain socket or TLS), the buffered writer over
// them, and the responder through which a route answers: whole bodies, JSON built in
// pieces, and event streams in chunks.
#include "server/http.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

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

}  // namespace server::http
