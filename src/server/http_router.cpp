// The route table and the helpers every route shares: the method and key check, the JSON
// body reader, the error writers, the engine error mapping, the bearer check and the
// inference-path class.
#include <new>

#include "server/cluster.h"
#include "server/http.h"
#include "server/sessions/sessions.h"

namespace server::http {

namespace j = api::jsonutil;
namespace em = api::error_mapper;

// Cuts the query off: "/v1/models?x=1" gives "/v1/models". Without a '?', find returns npos and
// substr keeps the whole target. The result is a view into the target, so it must not outlive the
// request's text.
std::string_view routingPath(std::string_view target) { return target.substr(0, target.find('?')); }

// ---------------------------------------------------------------------------
// Authentication and route classes
// ---------------------------------------------------------------------------

namespace {

// A fixed ASCII set, so the answer does not depend on the locale and a negative char needs no
// cast.
bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Equal texts, in time that depends only on the two lengths: every position up to the
// longer length is compared (wrapping around the shorter side), and the length
// difference is folded in as well.
bool constantTimeEq(std::string_view a, std::string_view b) {
  // The length difference has to count by itself. For "ab" and "abab" the wrap-around makes each
  // compared pair equal, and only 2 ^ 4 = 6 keeps diff from ending at zero.
  std::size_t diff = a.size() ^ b.size();
  std::size_t n = a.size() > b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    // An empty side is read as zero bytes, which also keeps the modulo from dividing by zero.
    unsigned char x = a.empty() ? 0 : static_cast<unsigned char>(a[i % a.size()]);
    unsigned char y = b.empty() ? 0 : static_cast<unsigned char>(b[i % b.size()]);
    diff |= static_cast<std::size_t>(x ^ y);
  }
  return diff == 0;
}

}  // namespace

// Without a configured key the check passes whatever the header holds. Otherwise the header must
// be the word "bearer" in any letter case, a space, and the key: for the key "abc", "BEARER  abc "
// passes, since blanks around the token are trimmed before the comparison.
bool Handler::checkAuthHeader(std::optional<std::string_view> key, std::optional<std::string_view> header) {
  if (!key) return true;
  // Seven is the length of "bearer " with its space. The test lets the code below read h[0] to
  // h[6] and call substr(7) without leaving the header.
  if (!header || header->size() < 7) return false;
  std::string_view h = *header;
  static constexpr char kWord[] = "bearer";
  for (std::size_t i = 0; i < 6; ++i) {
    char c = h[i];
    // Only this copy is folded to lower case; the token keeps its case and must match the key
    // exactly.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kWord[i]) return false;
  }
  // The first separator must be a real space. A tab is refused here, although further blanks of
  // the other kinds are trimmed below.
  if (h[6] != ' ') return false;
  std::string_view token = h.substr(7);
  while (!token.empty() && isAsciiSpace(token.front())) token.remove_prefix(1);
  while (!token.empty() && isAsciiSpace(token.back())) token.remove_suffix(1);
  return constantTimeEq(token, *key);
}

// Whole-path matches, so a trailing slash or a sub-path does not count. handleInner uses the
// answer to choose clusterServe over dispatch, and each path named here has a route in dispatch
// for servers without a cluster. A new inference route needs an entry in both places.
bool Handler::isInferencePath(std::string_view path) {
  return path == "/v1/chat/completions" || path == "/v1/completions" || path == "/v1/audio/speech" ||
         path == "/v1/audio/transcriptions" || path == "/v1/images/edits" || path == "/v1/embeddings" ||
         path == "/v1/rerank" || path == "/v1/score";
}

// The routed flag alone proves nothing; the token must match the cluster secret too. The null test
// has to stand before the secret is read.
bool Handler::trustedForward(const Request& request) const {
  return request.routed && cluster != nullptr && cluster::tokenEq(cluster->secret, request.cluster_token);
}

// Gives a verdict only and writes no answer, so the caller must send the refusal. The client's
// header is looked at last, after the cases that need no key: none configured, a path that takes
// none, a forwarded request, a peer's probe.
bool Handler::bearerGate(const Request& request, std::string_view path) {
  if (!api_key || !pathNeedsBearer(path) || trustedForward(request)) return true;
  // A peer's status probe is authenticated by the cluster secret, never by a client's key.
  if (path == "/admin/status" && fromClusterPeer(request)) return true;
  return checkAuthHeader(std::string_view(*api_key), request.authorization);
}

// ---------------------------------------------------------------------------
// Engine error mapping
// ---------------------------------------------------------------------------

std::optional<std::string_view> extractSingleQuoted(std::string_view text) {
  // Takes the first non-empty quoted part: in "model '' or 'abc' missing" the empty pair is passed
  // over and "abc" comes back. A quote that is never closed gives nullopt. The result points into
  // the given text.
  std::string_view rest = text;
  for (;;) {
    std::size_t open = rest.find('\'');
    if (open == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(open + 1);
    std::size_t close = rest.find('\'');
    if (close == std::string_view::npos) return std::nullopt;
    if (close > 0) return rest.substr(0, close);
    rest.remove_prefix(1);  // an empty pair: try the next one
  }
}

namespace {

// A plain substring search without word boundaries: "capacity" is also found inside
// "model_capacity_exceeded". The callers therefore have to test the longer words first.
bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Passes on the quoted name when the text has one, else the whole text, so the answer is never
// built without a subject.
Result<em::ApiError> notFoundAnswer(Arena& arena, std::string_view text) {
  return em::modelNotFound(arena, extractSingleQuoted(text).value_or(text));
}

// Drops the leading kind from the text, as the answer states it in its own way: "overloaded: low
// on memory" is passed on as "low on memory". A text without the prefix goes through unchanged.
Result<em::ApiError> lowMemoryAnswer(Arena& arena, std::string_view text) {
  constexpr std::string_view kPrefix = "overloaded: ";
  return em::lowMemory(arena, text.starts_with(kPrefix) ? text.substr(kPrefix.size()) : text);
}

// The leading snake_case reason of an engine detail ("video_unavailable" of
// "video_unavailable: ffmpeg not found"), or empty when the text does not start with one.
std::string_view reasonWord(std::string_view text) {
  // The scan stops at the first byte that is not a lower-case letter, digit or underscore, and ":
  // " must follow right there. "Failed: x" gives empty because the capital stops it at 0, and "no
  // model: x" because a blank follows "no".
  std::size_t i = 0;
  while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= '0' && text[i] <= '9') || text[i] == '_')) ++i;
  if (i == 0 || !text.substr(i).starts_with(": ")) return {};
  return text.substr(0, i);
}

// Compares whole words on purpose of the order in mapEngineError: "video_unavailable" is not one
// of these and goes on to the unavailable test there.
bool isMediaReason(std::string_view reason) {
  return reason == "image" || reason == "image_too_large" || reason == "video" || reason == "video_too_large" ||
         reason == "wav";
}

}  // namespace

// For callers that have only a text. The first match wins, so the order is part of the result:
// "model_capacity_exceeded" must be tested before "capacity", and the memory text before
// "overloaded", because "overloaded: low on memory" holds both. A text that matches nothing
// becomes a generation failure.
Result<em::ApiError> mapEngineError(Arena& arena, std::string_view text) {
  if (has(text, "model_not_found")) return notFoundAnswer(arena, text);
  if (has(text, "model_capacity_exceeded")) return em::modelUnavailable(arena, text);
  if (has(text, "low on memory")) return lowMemoryAnswer(arena, text);
  if (has(text, "overloaded") || has(text, "capacity")) return em::overloaded(arena);
  if (has(text, "unavailable") || has(text, "not available")) return em::backendUnavailable(arena, text);
  if (has(text, "context_length_exceeded")) return em::contextLengthExceeded(arena, text);
  return em::generationFailed(arena, text);
}

// Here the error code decides and the text mostly serves as the message. The text can change the
// kind of answer in two cases only: Overloaded, where low memory has an answer of its own, and the
// default branch with its leading reason word.
Result<em::ApiError> mapEngineError(Arena& arena, Err code, std::string_view text) {
  switch (code) {
    case Err::ModelNotFound:
      return notFoundAnswer(arena, text);
    case Err::ModelCapacityExceeded:
      return em::modelUnavailable(arena, text);
    case Err::Overloaded:
      // The engine's own details: the memory floor text, the in-flight text, or a model
      // still loading (whose id cannot hold blanks).
      if (has(text, "low on memory")) return lowMemoryAnswer(arena, text);
      // The detail is dropped here; this answer takes no text.
      return em::overloaded(arena);
    case Err::Unavailable:
      return em::backendUnavailable(arena, text);
    default: {
      // Failed (and any other code): only the engine's leading reason word may refine the
      // answer; the rest of the text may quote what the client sent.
      std::string_view reason = reasonWord(text);
      // A detail such as "prompt 'overloaded' rejected" has no leading reason and ends here. The
      // text-only overload above would find "overloaded" in it and report a busy server.
      if (reason.empty()) return em::generationFailed(arena, text);
      // The engine's refusal of something the client sent (a media part it cannot use,
      // a logit bias beyond the token ids): the request's fault, answered as such.
      if (reason == "invalid_request") return em::badRequest(arena, text.substr(reason.size() + 2));
      // Media the client sent that does not decode or is too large: no retry can help.
      if (isMediaReason(reason)) return em::badRequest(arena, text);
      // From here on the words are looked for in the reason, not in the text, so quoted client
      // input cannot match. The order repeats that of the text-only overload for the same cause.
      if (has(reason, "model_not_found")) return notFoundAnswer(arena, text);
      if (has(reason, "model_capacity_exceeded")) return em::modelUnavailable(arena, text);
      if (has(reason, "overloaded") || has(reason, "capacity")) return em::overloaded(arena);
      // "video_unavailable: ffmpeg not found" arrives here: it is no media reason, but the word
      // contains "unavailable". The full text is passed on, cause included.
      if (has(reason, "unavailable")) return em::backendUnavailable(arena, text);
      if (reason == "context_length_exceeded") return em::contextLengthExceeded(arena, text);
      return em::generationFailed(arena, text);
    }
  }
}

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

Status Handler::apiError(Arena& arena, Responder responder, const em::ApiError& error) {
  return jsonValue(arena, responder, error.status, error.body);
}

// Lets callers hand over the result of an error builder directly. If building it failed, nothing
// is written and the failure goes up to the caller.
Status Handler::apiError(Arena& arena, Responder responder, Result<em::ApiError> error) {
  if (!error) return fail(error.error());
  return apiError(arena, responder, *error);
}

// The text is made in full before the responder is touched, so a failure here leaves the response
// unwritten.
Status Handler::jsonValue(Arena& arena, Responder responder, std::uint16_t status, const j::Value& value) {
  auto text = j::stringify(arena, value);
  if (!text) return fail(text.error());
  responder.json(status, *text);
  return {};
}

// Running out of memory is returned to the caller as a failure, not answered here, since an answer
// would need memory itself. Other codes are turned into a display text, and the mapping that takes
// both code and text picks the answer.
Status Handler::engineError(Arena& arena, Responder responder, Err code, std::string_view detail) {
  if (code == Err::OutOfMemory) return fail(Err::OutOfMemory);
  auto text = runtime::displayError(code, detail);
  if (!text) return fail(text.error());
  return Handler::apiError(arena, responder, mapEngineError(arena, code, *text));
}

// Has three outcomes. True means go on; false means the refusal has been written, so the caller
// must return without writing again; an error means that even the refusal failed. The method is
// tested before the key, so a wrong method gets 405 with or without a key.
Result<bool> Handler::precheck(Arena& arena, const Request& request, std::string_view method, bool key_required,
                               Responder responder) const {
  if (request.method != method) {
    auto msg = em::join(arena, {request.method, " is not supported here"});
    if (!msg) return fail(msg.error());
    auto s = Handler::apiError(arena, responder, em::err(arena, 405, "invalid_request_error", "method_not_allowed", *msg));
    if (!s) return fail(s.error());
    return false;
  }
  // An unset api_key is passed as nullopt, which checkAuthHeader takes as "no key needed".
  if (key_required && !checkAuthHeader(api_key ? std::optional<std::string_view>(*api_key) : std::nullopt,
                                       request.authorization)) {
    auto s = Handler::apiError(arena, responder, em::unauthorized(arena));
    if (!s) return fail(s.error());
    return false;
  }
  return true;
}

// A value is the parsed object, an empty optional means the refusal has already been written, and
// an error means out of memory or a failed write of the refusal. When in_place is given it must
// point at the first byte of the same text as body, because the length and the skip are worked out
// from body.
Result<std::optional<j::Value>> Handler::readJsonBody(Arena& arena, std::string_view body, Responder responder,
                                                      char* in_place) {
  std::string_view message;
  if (body.empty()) {
    message = "request body is empty";
  } else {
    // A UTF-8 byte order mark is three bytes long and is not JSON. It has to be skipped on both
    // ways into the parser: body loses it through remove_prefix, in_place through the added
    // offset.
    std::size_t skip = body.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    body.remove_prefix(skip);
    auto v = in_place != nullptr ? j::parseInPlace(arena, in_place + skip, body.size()) : j::parse(arena, body);
    // Lack of memory says nothing about the body, so it must not be reported to the client as bad
    // JSON.
    if (!v && v.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
    if (!v) {
      message = "request body is not valid JSON";
    } else if (v->kind() != j::Kind::object) {
      message = "request body must be a JSON object";
    } else {
      return std::optional<j::Value>(*v);
    }
  }
  auto s = Handler::apiError(arena, responder, em::badRequest(arena, message));
  if (!s) return fail(s.error());
  return std::optional<j::Value>();
}

Status Handler::fallback(Arena& arena, std::string_view path, Responder responder) {
  auto msg = em::join(arena, {"Unknown path: ", path});
  if (!msg) return fail(msg.error());
  return Handler::apiError(arena, responder, em::err(arena, 404, "invalid_request_error", "not_found", *msg));
}

// The method and key checks run first, so a request that would be refused on a working route gets
// the same refusal here instead of 501. An empty method skips both checks, key_required included.
// A false precheck ends in success because its answer is already written.
Status Handler::notAvailable(Arena& arena, const Request& request, std::string_view path, std::string_view method,
                             bool key_required, Responder responder) const {
  if (!method.empty()) {
    auto go = precheck(arena, request, method, key_required, responder);
    if (!go) return fail(go.error());
    if (!*go) return {};
  }
  auto msg = em::join(arena, {path, " is not available on this server"});
  if (!msg) return fail(msg.error());
  return Handler::apiError(arena, responder, em::err(arena, 501, "server_error", "not_implemented", *msg));
}

bool Handler::sessionIdValid(std::string_view id) { return server::sessions::validId(id); }

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

namespace {

// The byte after the base must be a slash: "/v1/sessions" and "/v1/sessions/a" match,
// "/v1/sessionsa" does not.
bool exactOrUnder(std::string_view path, std::string_view base) {
  return path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

}  // namespace

// The order decides who serves a request. The cluster token gate comes first, then the cluster,
// session and memory routes, which are served here even with a cluster, then the inference paths
// that clusterServe takes, and last the local table in dispatch.
Status Handler::handleInner(Arena& arena, const Request& request, Responder responder) {
  std::string_view path = routingPath(request.target);

  // Cluster token gate: cluster traffic and requests forwarded by a peer carry the secret.
  if (cluster != nullptr && (request.routed || path.starts_with("/cluster/")) &&
      !cluster::tokenEq(cluster->secret, request.cluster_token)) {
    // A node that learned this one's address challenges it before it sends the secret:
    // the refusal then carries the proof that this node holds the secret as well.
    auto nonce = cluster::challengeOf(request.target);
    std::optional<std::string> proof;
    // The proof covers the caller's nonce and this node's advertised address, so it needs both a
    // nonce in the target and a secret. If either is absent the plain refusal is sent.
    if (nonce && cluster->secret) proof = cluster::proofOf(*cluster->secret, *nonce, cluster->advertise);
    if (!proof) {
      responder.json(403, kClusterTokenBody);
      return {};
    }
    // Adds a member to a finished JSON object by dropping its last brace: {"a":1} becomes
    // {"a":1,"proof":"..."}. This needs kClusterTokenBody to end exactly in its closing brace and
    // to hold at least one member already.
    auto body = em::join(arena, {kClusterTokenBody.substr(0, kClusterTokenBody.size() - 1), R"(,"proof":")", *proof,
                                 R"("})"});
    if (!body) return fail(body.error());
    responder.json(403, *body);
    return {};
  }

  // With a cluster set, a request reaches these routes only after its token has matched in the
  // gate above.
  if (path == "/cluster/state") return clusterState(arena, request, responder);
  if (path == "/cluster/join") return clusterJoin(arena, request, responder);
  if (path.starts_with("/cluster/kv/")) return clusterKv(arena, request, path, responder);
  if (path.starts_with("/cluster/sync/")) return clusterSync(arena, request, path, responder);
  if (exactOrUnder(path, "/v1/sessions")) return sessionsApi(arena, request, path, responder);
  if (exactOrUnder(path, "/v1/memories")) return memoriesApi(arena, request, path, responder);

  // With a cluster, inference requests may be served by a peer.
  if (cluster != nullptr && isInferencePath(path)) return clusterServe(arena, request, path, responder);
  return dispatch(arena, request, path, responder);
}

// The table of routes served on this node. Paths are compared whole, so "/health/" falls through
// to the 404; only the console takes sub-paths. The path must come without its query, as
// routingPath leaves it. The method is not looked at here, which leaves a wrong method on a known
// path to the route's own code, as models does through precheck.
Status Handler::dispatch(Arena& arena, const Request& request, std::string_view path, Responder responder) {
  if (path == "/v1/chat/completions") return chatCompletions(arena, request, responder);
  if (path == "/v1/completions") return completions(arena, request, responder);
  if (path == "/v1/models") return models(arena, request, responder);
  // The last argument tells load from unload. The two /admin paths below reach the same code with
  // the same flags, so a change to modelAdmin touches four routes.
  if (path == "/v1/models/load") return modelAdmin(arena, request, responder, true);
  if (path == "/v1/models/unload") return modelAdmin(arena, request, responder, false);
  if (path == "/v1/tokenize") return tokenize(arena, request, responder);
  if (path == "/v1/embeddings") return embeddings(arena, request, responder);
  if (path == "/v1/rerank") return rerank(arena, request, responder);
  if (path == "/v1/score") return score(arena, request, responder);
  if (path == "/v1/audio/speech") return audioSpeech(arena, request, responder);
  if (path == "/v1/audio/transcriptions") return audioTranscriptions(arena, request, responder);
  if (path == "/v1/images/edits") return imagesEdits(arena, request, responder);
  if (path == "/health") return health(arena, request, responder);
  if (path == "/admin/status") return adminStatus(arena, request, responder);
  if (path == "/admin/load") return modelAdmin(arena, request, responder, true);
  if (path == "/admin/unload") return modelAdmin(arena, request, responder, false);
  if (path == "/admin/catalog") return adminCatalog(arena, request, responder);
  if (path == "/admin/proxy-chat") return proxyChat(arena, request, responder);
  if (exactOrUnder(path, "/console")) return console(arena, request, path, responder);
  if (path == "/") return root(arena, request, responder);
  return fallback(arena, path, responder);
}

// ---------------------------------------------------------------------------
// Routes served here
// ---------------------------------------------------------------------------

Status Handler::models(Arena& arena, const Request& request, Responder responder) {
  // Passes the same method and key rule as the precheck below; the two must stay alike, or the
  // route would refuse differently with and without an engine.
  if (!engine) return notAvailable(arena, request, "/v1/models", "GET", true, responder);
  auto go = precheck(arena, request, "GET", true, responder);
  if (!go) return fail(go.error());
  if (!*go) return {};
  // The available ids decide what is listed, and the loaded ids only set the "loaded" flag. A
  // model that is loaded but not available does not show up.
  auto loaded = engine->loadedModelIds();
  if (!loaded) return fail(loaded.error());
  auto available = engine->availableModelIds();
  if (!available) return fail(available.error());
  // Allocation can fail in two ways below, by a false from put or append and by a thrown
  // bad_alloc; both leave as the same error.
  try {
    j::Value data = j::arr(arena);
    for (const std::string& id : *available) {
      // The talker, codec and recognition files sit beside the chat models but serve
      // only the audio routes: a model picker must not offer them.
      if (!engine->speechFileUse(id).empty()) continue;
      bool is_loaded = false;
      for (const std::string& l : *loaded) is_loaded = is_loaded || l == id;
      auto copy = em::join(arena, {id});
      if (!copy) return fail(copy.error());
      j::Value m = j::obj(arena);
      if (!j::put(m, "id", j::str(*copy)) || !j::put(m, "object", j::str("model")) ||
          !j::put(m, "created", j::int_(0)) || !j::put(m, "owned_by", j::str("kestrawind")) ||
          !j::put(m, "loaded", j::boolean(is_loaded)) || !j::append(data, m)) {
        return fail(Err::OutOfMemory);
      }
    }
    j::Value list = j::obj(arena);
    if (!j::put(list, "object", j::str("list")) || !j::put(list, "data", data)) return fail(Err::OutOfMemory);
    return jsonValue(arena, responder, 200, list);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace server::http
