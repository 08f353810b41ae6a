// POST /admin/proxy-chat: a reduced chat request sent to an outside chat endpoint and its
// answer relayed back unchanged (an event stream as it comes, a whole answer with the
// endpoint's status and type), and the relay with its chunked-transfer decoder, which the
// cluster forwarder shares.
#include <algorithm>
#include <new>
#include <string>

#include "api/arena_text.h"
#include "api/sse.h"
#include "server/cluster/client.h"
#include "server/http.h"

namespace server::http {

namespace j = api::jsonutil;
namespace em = api::error_mapper;

// ---------------------------------------------------------------------------
// Chunked transfer decoding
// ---------------------------------------------------------------------------

std::optional<std::uint64_t> Dechunker::sizeLine(std::string_view line) {
  // Chunk extensions (";name=value") carry nothing this relay uses.
  return cluster::chunkSizeOf(line.substr(0, line.find(';')));
}

bool Dechunker::pass(std::string_view bytes, const Sink& sink) {
  if (bytes.empty()) return true;
  if (sink_buf != nullptr) {
    if (bytes.size() > sink_cap - std::min(sink_cap, sink_buf->size())) {
      overflow = true;
      return false;
    }
    try {
      sink_buf->insert(sink_buf->end(), bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  if (sink.write) {
    watchDone(bytes);
    return sink.responder.sseWrite(bytes);
  }
  return true;
}

void Dechunker::watchDone(std::string_view bytes) {
  constexpr std::string_view kEnd = "data: [DONE]";
  for (char c : bytes) {
    if (!done_event) {
      // No proper prefix of the marker is also its suffix: a mismatch restarts at zero.
      if (done_matched > 0 ? c == kEnd[done_matched] : (line_start && c == kEnd[0])) {
        done_event = ++done_matched == kEnd.size();
      } else {
        done_matched = 0;
      }
    }
    line_start = c == '\n';
  }
}

bool Dechunker::feed(std::string_view bytes, Sink sink) {
  if (!chunked) return pass(bytes, sink);
  while (!bytes.empty() && !done) {
    if (remaining > 0) {
      std::size_t n = std::min<std::size_t>(remaining, bytes.size());
      if (!pass(bytes.substr(0, n), sink)) return false;
      remaining -= n;
      bytes.remove_prefix(n);
      continue;
    }
    // A chunk-size line (or the CR LF after a chunk's data) starts here or continues the
    // piece held from the previous block. Its end is the first CR LF, whose CR may have
    // been the last byte of that block.
    std::size_t taken = 0;  // bytes of this block that belong to the line
    std::size_t skip = 0;   // bytes of this block up to and including the LF
    if (pending_cr && bytes.front() == '\n') {
      skip = 1;
    } else {
      std::size_t crlf = bytes.find("\r\n");
      if (crlf == std::string_view::npos) {
        std::size_t n = std::min(bytes.size(), sizeof pending - pending_len);
        std::copy_n(bytes.data(), n, pending + pending_len);
        pending_len += n;
        pending_cr = bytes.back() == '\r';
        return true;
      }
      taken = crlf;
      skip = crlf + 2;
    }
    char line[64];
    std::size_t len = std::min(pending_len, sizeof line);
    std::copy_n(pending, len, line);
    std::size_t more = std::min(taken, sizeof line - len);
    std::copy_n(bytes.data(), more, line + len);
    len += more;
    pending_len = 0;
    pending_cr = false;
    bytes.remove_prefix(skip);

    std::string_view text(line, len);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty()) continue;  // the CR LF that closes a chunk's data
    auto size = sizeLine(text);
    if (!size) continue;  // not a size line: skipped
    if (*size == 0) {
      done = true;  // the last chunk; trailers are ignored
      return true;
    }
    remaining = static_cast<std::size_t>(*size);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Relay
// ---------------------------------------------------------------------------

namespace {

Status answerError(Arena& arena, Responder responder, Result<em::ApiError> e) {
  if (!e) return fail(e.error());
  return Handler::apiError(arena, responder, *e);
}

Status badGateway(Arena& arena, Responder responder, std::string_view message) {
  return answerError(arena, responder, em::err(arena, 502, "server_error", "bad_gateway", message));
}

Status tooLarge(Arena& arena, Responder responder, std::size_t cap) {
  auto msg = em::join(arena, {"upstream answer exceeds ", std::to_string(cap), " bytes"});
  if (!msg) return fail(msg.error());
  return badGateway(arena, responder, *msg);
}

std::string_view asView(std::span<const char> s) { return {s.data(), s.size()}; }

}  // namespace

Status Handler::relayUpstream(Arena& arena, cluster::Opened& opened, Responder responder, std::size_t max_whole,
                              std::optional<std::string_view> cut_message) {
  const cluster::ProxyHead& head = opened.head;
  Dechunker dc;
  dc.chunked = head.chunked;

  if (head.sse) {
    // The upstream's own events, its end marker included, reach the client as they are.
    if (!responder.sseStart()) return {};
    Dechunker::Sink sink{responder, true};
    bool go = dc.feed(head.body_start, sink);
    while (go && !dc.done) {
      auto block = opened.conn.read();
      if (!block) break;
      go = dc.feed(asView(*block), sink);
    }
    // `go` still set: the upstream ended (or its chunked body did), not the client.
    if (go && cut_message && !dc.done_event) {
      auto e = em::err(arena, 502, "server_error", "bad_gateway", *cut_message);
      if (!e) return fail(e.error());
      auto frame = api::sse::frameChunk(arena, e->body);
      if (!frame) return fail(frame.error());
      if (responder.sseWrite(*frame)) responder.sseWrite("data: [DONE]\n\n");
    }
    responder.sseEnd();
    return {};
  }

  // A whole answer, collected up to the cap.
  if (head.content_length && *head.content_length > max_whole) return tooLarge(arena, responder, max_whole);
  std::pmr::vector<char> body(&arena);
  try {
    if (head.content_length) body.reserve(*head.content_length);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  dc.sink_buf = &body;
  dc.sink_cap = max_whole;
  Dechunker::Sink none{responder, false};
  bool go = dc.feed(head.body_start, none);
  auto wantMore = [&] { return !head.content_length || body.size() < *head.content_length; };
  while (go && !dc.done && wantMore()) {
    auto block = opened.conn.read();
    if (!block) break;
    go = dc.feed(asView(*block), none);
  }
  if (dc.overflow) return tooLarge(arena, responder, max_whole);
  if (!go) return fail(Err::OutOfMemory);
  responder.raw(head.status, head.content_type, std::string_view(body.data(), body.size()));
  return {};
}

// ---------------------------------------------------------------------------
// The route
// ---------------------------------------------------------------------------

namespace {

// The endpoint's chat path: a path already ending in /chat/completions as it is; one
// ending in /v1 gets /chat/completions; anything else (a bare host too) /v1/chat/completions.
// Trailing "/" are dropped first.
Result<std::string_view> chatPath(Arena& arena, std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.ends_with("/chat/completions")) return path;
  if (path.ends_with("/v1")) return em::join(arena, {path, "/chat/completions"});
  return em::join(arena, {path, "/v1/chat/completions"});
}

}  // namespace

Status Handler::proxyChat(Arena& arena, const Request& request, Responder responder) {
  auto go = precheck(arena, request, "POST", true, responder);
  if (!go) return fail(go.error());
  if (!*go) return {};
  auto parsed = readJsonBody(arena, request.body, responder);
  if (!parsed) return fail(parsed.error());
  if (!*parsed) return {};
  const j::Value& in = **parsed;
  auto bad = [&](std::string_view message) { return answerError(arena, responder, em::badRequest(arena, message)); };

  auto base = j::getStr(in, "base_url");
  if (!base) return bad("'base_url' (string) is required");
  // parseUrl also refuses a URL holding blanks, control characters (CR, LF, ...) or
  // non-ASCII bytes, so nothing can be smuggled into the request line or the headers.
  auto url = cluster::parseUrl(arena, api::arena_text::trim6(*base));
  if (!url) return bad("'base_url' must be an absolute http:// or https:// URL");
  auto model = j::get(in, "model");
  if (!model || model->kind() != j::Kind::string) return bad("'model' (string) is required");
  auto messages = j::get(in, "messages");
  if (!messages || messages->kind() != j::Kind::array) return bad("'messages' (array) is required");

  auto path = chatPath(arena, url->path);
  if (!path) return fail(path.error());

  bool stream = true;
  if (auto s = j::get(in, "stream")) stream = s->kind() == j::Kind::boolean && s->boolValue();
  j::Value out = j::obj(arena);
  if (!j::put(out, "model", *model) || !j::put(out, "messages", *messages) || !j::put(out, "stream", j::boolean(stream))) {
    return fail(Err::OutOfMemory);
  }
  for (std::string_view key : {"max_tokens", "temperature"}) {
    if (auto v = j::get(in, key); v && !j::put(out, key, *v)) return fail(Err::OutOfMemory);
  }
  auto body = j::stringify(arena, out);
  if (!body) return fail(body.error());

  std::optional<std::string_view> bearer;
  if (auto key = j::getStr(in, "api_key")) {
    std::string_view k = api::arena_text::trim6(*key);
    if (!k.empty()) bearer = k;
  }

  auto opened = cluster::openUrl(arena, *url, *path, bearer, *body, cluster::kProxyConnectMs, cluster::kProxyReadS);
  if (!opened) {
    auto msg = em::join(arena, {"external endpoint unreachable: ", url->host, ":", std::to_string(url->port)});
    if (!msg) return fail(msg.error());
    return badGateway(arena, responder, *msg);
  }
  Status st = relayUpstream(arena, *opened, responder, max_body_bytes);
  opened->conn.close();
  return st;
}

}  // namespace server::http
