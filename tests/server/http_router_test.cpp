// ctest-labels: tsan
#include <gtest/gtest.h>

#include <memory_resource>
#include <optional>
#include <string>
#include <thread>

#include "api/jsonutil.h"
#include "runtime/runtime.h"
#include "server/cluster.h"
#include "server/http.h"
#include "support/http_client.h"

namespace http = server::http;
namespace j = api::jsonutil;
using support::Client;

namespace {

// ---------------------------------------------------------------------------
// Direct dispatch with a recording responder
// ---------------------------------------------------------------------------

struct Recorded {
  // Counts answers given through either of the first two table entries. dispatch expects exactly
  // 1, so a route that answers twice or not at all fails; tests of helpers that hand the work back
  // expect 0.
  int calls = 0;
  // Stays 0 until an answer arrives, which no HTTP status equals, so a missing answer cannot pass
  // for a real one.
  int status = 0;
  std::string body;
};

// Stands in for a connection: the first two entries store what they are given and the two bool
// entries report false. The second entry drops its extra string argument, so a test using this
// table can check the status and body of such an answer but not that argument.
const http::Responder::VTable kRecordVTable = {
    [](void* ctx, std::uint16_t status, std::string_view body) {
      auto* r = static_cast<Recorded*>(ctx);
      ++r->calls;
      r->status = status;
      // The body arrives as a view, possibly into the arena that dispatch destroys on return, so
      // it is copied while it is still valid.
      r->body = std::string(body);
    },
    [](void* ctx, std::uint16_t status, std::string_view, std::string_view body) {
      auto* r = static_cast<Recorded*>(ctx);
      ++r->calls;
      r->status = status;
      r->body = std::string(body);
    },
    [](void*) { return false; },
    [](void*, std::string_view) { return false; },
    [](void*) {},
    nullptr,
    nullptr,
};

// Builds the expected error by plain concatenation, with nothing escaped, so a message that holds
// a quote or a backslash must be passed in already escaped. Comparisons are byte for byte: the
// order of the members and the null param are part of what the tests hold fixed.
std::string errorBody(std::string_view message, std::string_view type, std::string_view code) {
  return R"({"error":{"message":")" + std::string(message) + R"(","type":")" + std::string(type) +
         R"(","param":null,"code":")" + std::string(code) + R"("}})";
}

// The 501 body of a route that exists but has no engine behind it. The path is the one without its
// query, so "/v1/models?x=1" is answered with "/v1/models".
std::string notAvailableBody(std::string_view path) {
  return errorBody(std::string(path) + " is not available on this server", "server_error", "not_implemented");
}

// The 405 body, which names the method the client sent and not the one the route would take.
const std::string kMethodBody(std::string_view method) {
  return errorBody(std::string(method) + " is not supported here", "invalid_request_error", "method_not_allowed");
}

// The console page and the root descriptor (for a client that does not ask for HTML).
std::string_view consolePage() { return http::Handler::webAssets()[0].bytes; }
// Compared whole, so a change to the served name, version or endpoint list must be made here too.
// The list is shorter than the route table: "/v1/embeddings" and "/v1/rerank", for example, are
// routes that it leaves out.
const std::string kDescriptor =
    R"({"name":"Orvandel Inference Server","version":"1.4.0","backend":"cpu","api":"openai-compatible","endpoints":)"
    R"(["/v1/chat/completions","/v1/completions","/v1/models","/v1/models/load","/v1/models/unload","/v1/tokenize",)"
    R"("/v1/audio/speech","/v1/audio/transcriptions","/health","/console"]})";

// The 401 written by the route itself. The connection's gate has a different 401 body (kConn401 in
// the socket tests), and comparing bodies is how those tests tell which of the two checks refused
// a request.
const std::string kPrecheck401 = errorBody("Invalid or missing API key. Provide a valid Authorization: Bearer key.",
                                           "authentication_error", "unauthorized");

// Calls the handler directly, with no socket and no connection-level key gate. A fresh handler has
// no key, engine or cluster, so a test sets only what it needs before it dispatches. gtest builds
// a new fixture for each test, so those settings do not carry over to the next one.
class RouterTest : public ::testing::Test {
 protected:
  // Sends one request through handleInner and returns the recorded answer. An empty auth means
  // that no Authorization header was sent, which is distinct from an empty header. The request
  // holds views of the arguments, which only need to last for the call.
  Recorded dispatch(std::string_view method, std::string_view target, std::optional<std::string_view> auth = {},
                    std::string_view body = {}) {
    std::pmr::monotonic_buffer_resource arena;
    http::Request req;
    req.method = method;
    req.target = target;
    req.authorization = auth;
    req.body = body;
    req.routed = routed;
    req.cluster_token = token;
    Recorded rec;
    // A value here means the handler dealt with the request itself. An error would mean it was
    // handed back to the caller, as engineError does for out of memory, and the answer count below
    // would not hold.
    auto s = handler.handleInner(arena, req, http::Responder{&rec, &kRecordVTable});
    EXPECT_TRUE(s.has_value());
    EXPECT_EQ(rec.calls, 1) << method << " " << target;
    return rec;
  }

  http::Handler handler;
  // Both this flag and the token are copied into each request that dispatch builds, so a value set
  // for one call stays in force until the test changes it.
  bool routed = false;
  std::optional<std::string_view> token;
};

// Every row of the table: the right method with the key reaches the route; the right
// method without the key gets the route's 401 (key rows only); a wrong method gets 405
// naming it, before any key check.
TEST_F(RouterTest, RouteTableMethodsAndKeys) {
  // Needed for the 401 half of the table: with no key configured the key rows would answer the
  // same with and without the header.
  handler.api_key = "k";
  // No engine or cluster is attached, so 501 shows that a request got as far as its route, and the
  // cluster rows answer 404. "/admin/proxy-chat" gives 400 instead, because it reads the request
  // body, empty here, before anything else can refuse it.
  struct Row {
    const char* path;
    const char* method;  // "" = any method
    bool key;
    int status;  // answer of the right method with the key
    std::string body;
  } rows[] = {
      {"/cluster/state", "GET", false, 404, R"({"error":"clustering disabled"})"},
      {"/cluster/join", "POST", false, 404, R"({"error":"clustering disabled"})"},
      {"/cluster/kv/m/0123", "GET", false, 404, R"({"error":"clustering disabled"})"},
      {"/cluster/sync/s/x", "GET", false, 404, R"({"error":"clustering disabled"})"},
      {"/v1/chat/completions", "POST", true, 501, notAvailableBody("/v1/chat/completions")},
      {"/v1/completions", "POST", true, 501, notAvailableBody("/v1/completions")},
      {"/v1/models", "GET", true, 501, notAvailableBody("/v1/models")},
      {"/v1/models/load", "POST", true, 501, notAvailableBody("/v1/models/load")},
      {"/v1/models/unload", "POST", true, 501, notAvailableBody("/v1/models/unload")},
      {"/v1/tokenize", "POST", true, 501, notAvailableBody("/v1/tokenize")},
      {"/v1/embeddings", "POST", true, 501, notAvailableBody("/v1/embeddings")},
      {"/v1/rerank", "POST", true, 501, notAvailableBody("/v1/rerank")},
      {"/v1/score", "POST", true, 501, notAvailableBody("/v1/score")},
      {"/v1/audio/speech", "POST", true, 501, notAvailableBody("/v1/audio/speech")},
      {"/v1/audio/transcriptions", "POST", true, 501, notAvailableBody("/v1/audio/transcriptions")},
      {"/v1/images/edits", "POST", true, 501, notAvailableBody("/v1/images/edits")},
      {"/health", "GET", false, 501, notAvailableBody("/health")},
      {"/admin/status", "GET", true, 501, notAvailableBody("/admin/status")},
      {"/admin/load", "POST", true, 501, notAvailableBody("/admin/load")},
      {"/admin/unload", "POST", true, 501, notAvailableBody("/admin/unload")},
      {"/admin/catalog", "GET", true, 501, notAvailableBody("/admin/catalog")},
      {"/admin/proxy-chat", "POST", true, 400, errorBody("request body is empty", "invalid_request_error", "bad_request")},
      {"/console", "GET", false, 200, std::string(consolePage())},
      {"/console/", "GET", false, 200, std::string(consolePage())},
      {"/console/app.js", "GET", false, 404,
       errorBody("Unknown console asset: app.js", "invalid_request_error", "not_found")},
      {"/", "", false, 200, kDescriptor},
  };
  for (const Row& r : rows) {
    // PATCH stands for "any method" on the row that names none, as a method that no other row
    // uses.
    std::string m = *r.method ? r.method : "PATCH";
    Recorded ok = dispatch(m, r.path, "Bearer k");
    EXPECT_EQ(ok.status, r.status) << r.path;
    EXPECT_EQ(ok.body, r.body) << r.path;

    // The same request without the header. Key rows must give the route's own 401 body; open rows
    // must keep the status they had with the key.
    Recorded nokey = dispatch(m, r.path);
    if (r.key) {
      EXPECT_EQ(nokey.status, 401) << r.path;
      EXPECT_EQ(nokey.body, kPrecheck401) << r.path;
    } else {
      EXPECT_EQ(nokey.status, r.status) << r.path;
    }

    if (*r.method) {
      // Picks a method the row does not accept: PUT for GET rows, GET for POST rows. As no key is
      // sent either, a key row would show 401 here if the key were checked before the method.
      std::string wrong = std::string(r.method) == "GET" ? "PUT" : "GET";
      Recorded bad = dispatch(wrong, r.path);  // no key either: the method is checked first
      EXPECT_EQ(bad.status, 405) << r.path;
      EXPECT_EQ(bad.body, kMethodBody(wrong)) << r.path;
    } else {
      for (const char* any : {"GET", "POST", "DELETE", "OPTIONS"}) EXPECT_EQ(dispatch(any, r.path).status, r.status) << any;
    }
  }
}

// Routing looks only at the target up to its first "?", and every test is an exact,
// case-sensitive byte comparison.
TEST_F(RouterTest, PathsQueriesAndUnknownPaths) {
  // No key is configured for these rows, so a known route shows its 501 and not a 401.
  // "/health?probe=1&x=?" is cut at the first "?", a trailing slash makes "/v1/models/" a
  // different and unknown path, and "?only=query" leaves an empty path, so its message ends right
  // after the colon and space.
  struct Case {
    const char* target;
    int status;
    std::string body;
  } cases[] = {
      {"/v1/models?x=1", 501, notAvailableBody("/v1/models")},
      {"/health?probe=1&x=?", 501, notAvailableBody("/health")},
      {"/v1/models/", 404, errorBody("Unknown path: /v1/models/", "invalid_request_error", "not_found")},
      {"/v1/models/?x=1", 404, errorBody("Unknown path: /v1/models/", "invalid_request_error", "not_found")},
      {"/V1/models", 404, errorBody("Unknown path: /V1/models", "invalid_request_error", "not_found")},
      {"/consolex", 404, errorBody("Unknown path: /consolex", "invalid_request_error", "not_found")},
      {"/v1/sessionsx", 404, errorBody("Unknown path: /v1/sessionsx", "invalid_request_error", "not_found")},
      {"/cluster/kv", 404, errorBody("Unknown path: /cluster/kv", "invalid_request_error", "not_found")},
      {"/healthz", 404, errorBody("Unknown path: /healthz", "invalid_request_error", "not_found")},
      {"?only=query", 404, errorBody("Unknown path: ", "invalid_request_error", "not_found")},
      {"/v1/sessions", 404, R"({"error":"sessions disabled"})"},
      {"/v1/sessions/abc?x", 404, R"({"error":"sessions disabled"})"},
      {"/v1/memories", 404, R"({"error":"memories disabled"})"},
      {"/v1/memories/u/1", 404, R"({"error":"memories disabled"})"},
  };
  for (const Case& c : cases) {
    Recorded r = dispatch("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // The disabled stores answer before any method or key check.
  handler.api_key = "k";
  // PUT without a key on a server that has one: the "disabled" body shows that neither the 405 nor
  // the 401 came first.
  EXPECT_EQ(dispatch("PUT", "/v1/sessions").body, R"({"error":"sessions disabled"})");
  EXPECT_EQ(dispatch("PUT", "/v1/memories").body, R"({"error":"memories disabled"})");
}

TEST(SessionIds, ValidityTable) {
  // The length limit is pinned from both sides: 64 bytes pass and 65 fail, as does the empty id. A
  // dot is refused only at the front (".hidden" fails, "x." passes), and a slash, a space or a
  // byte outside ASCII is refused anywhere.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},          {"A-z_0.9", true},     {std::string(64, 'x'), true}, {"", false},
      {".hidden", false},   {"a/b", false},        {std::string(65, 'x'), false}, {"a b", false},
      {"caf\xC3\xA9", false}, {"x.", true},
  };
  for (const Case& c : cases) EXPECT_EQ(http::Handler::sessionIdValid(c.id), c.ok) << c.id;
}

// ---------------------------------------------------------------------------
// JSON body reader
// ---------------------------------------------------------------------------

TEST(ReadJsonBody, RefusalsAndTheByteOrderMark) {
  // A byte order mark in front of an object is skipped, but a body of nothing except the mark
  // counts as invalid JSON and not as empty. Text after the closing brace is refused too, while
  // blanks around the object are accepted.
  struct Case {
    std::string body;
    const char* message;  // nullptr: an object comes back, written as `object`
    const char* object = "";
  } cases[] = {
      {"", "request body is empty"},
      {"\xEF\xBB\xBF", "request body is not valid JSON"},
      {"{\"a\":1", "request body is not valid JSON"},
      {"{} x", "request body is not valid JSON"},
      {"[1,2]", "request body must be a JSON object"},
      {"\"s\"", "request body must be a JSON object"},
      {"\xEF\xBB\xBF{\"b\":2,\"a\":1}", nullptr, R"({"b":2,"a":1})"},
      {" {\"model\":\"m\"} ", nullptr, R"({"model":"m"})"},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource arena;
    Recorded rec;
    // The result has two layers. The outer one holds a value in every row here; the inner one is
    // empty when the reader has already written the 400 itself, so a caller that finds it empty
    // must return without answering again.
    auto v = http::Handler::readJsonBody(arena, c.body, http::Responder{&rec, &kRecordVTable});
    ASSERT_TRUE(v.has_value());
    if (c.message) {
      EXPECT_FALSE(v->has_value()) << c.body;
      EXPECT_EQ(rec.status, 400);
      EXPECT_EQ(rec.body, errorBody(c.message, "invalid_request_error", "bad_request")) << c.body;
    } else {
      ASSERT_TRUE(v->has_value()) << c.body;
      // On success the reader must write nothing, since the answer is still the route's to give.
      EXPECT_EQ(rec.calls, 0);
      // Writing the object back shows that its members keep the order they were sent in: "b"
      // before "a" stays that way.
      auto text = j::stringify(arena, **v);
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, c.object);
    }
  }
}

// ---------------------------------------------------------------------------
// Bearer check and inference paths
// ---------------------------------------------------------------------------

TEST(CheckAuthHeader, CaseAndSpaceTable) {
  using O = std::optional<std::string_view>;
  // The check takes the scheme word in any case, wants a space as the seventh byte, trims
  // whitespace from both ends of the rest and compares that exactly. "Bearer  k3y" leaves " k3y"
  // after the seventh byte, which trims to "k3y" and matches. The two rows with a NUL give their
  // length, 11, because a view made from a plain literal would stop at that byte; NUL is not
  // trimmed, so both fail.
  struct Case {
    // No key at all and an empty key are different settings: the first accepts any header or none,
    // the second still wants a "Bearer " header whose trimmed token is empty.
    O key;
    O header;
    bool ok;
  } cases[] = {
      {std::nullopt, std::nullopt, true},          // no key configured: open
      {std::nullopt, O("garbage"), true},
      {O("k3y"), std::nullopt, false},             // missing header
      {O("k3y"), O(""), false},
      {O("k3y"), O("Bearer"), false},              // the word alone, 6 bytes
      {O("k3y"), O("Bearer "), false},             // empty token
      {O("k3y"), O("Bearer  \t "), false},         // blanks only
      {O("k3y"), O("Bearer k3y"), true},
      {O("k3y"), O("bearer k3y"), true},
      {O("k3y"), O("BEARER k3y"), true},
      {O("k3y"), O("bEaReR k3y"), true},
      {O("k3y"), O("Bearer  k3y"), true},          // the second blank is trimmed away
      {O("k3y"), O("Bearer k3y\t"), true},         // trailing tab
      {O("k3y"), O("Bearer \v\fk3y\r\n"), true},   // all six whitespace bytes
      {O("k3y"), O("Bearer\tk3y"), false},         // the seventh byte must be a space
      {O("k3y"), O("Bearerk3y"), false},
      {O("k3y"), O("Basic k3y"), false},
      {O("k3y"), O("Basic azN5Og=="), false},
      {O("k3y"), O("Bearer k3yk3y"), false},       // longer, starting with the key
      {O("k3y"), O("Bearer k3"), false},           // a prefix of the key
      {O("k3y"), O("Bearer K3Y"), false},          // the key itself is case-sensitive
      {O("k3y"), O("Bearer k 3y"), false},
      {O("k3y"), O("Bearer k3x"), false},
      {O(""), O("Bearer "), true},                 // an empty configured key: empty token
      {O("k3y"), O(std::string_view("Bearer \0k3y", 11)), false},
      {O("k3y"), O(std::string_view("Bearer k3y\0", 11)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::Handler::checkAuthHeader(c.key, c.header), c.ok)
        << (c.key ? *c.key : "<none>") << " / " << (c.header ? *c.header : "<none>");
  }
}

TEST(InferencePaths, Table) {
  // The match is exact and includes no query, so the caller has to cut the target at "?" first.
  // "/v1/chat/completions?x=1" is therefore refused here, although the router, which cuts it,
  // counts "/v1/score?x" as inference in the ActiveCount test.
  for (const char* p : {"/v1/chat/completions", "/v1/completions", "/v1/audio/speech", "/v1/audio/transcriptions",
                        "/v1/images/edits", "/v1/embeddings", "/v1/rerank", "/v1/score"}) {
    EXPECT_TRUE(http::Handler::isInferencePath(p)) << p;
  }
  // Near misses (trailing slash, query, other case, extra character) beside real routes that do
  // not count as inference, such as "/v1/tokenize", model loading and "/admin/proxy-chat".
  for (const char* p : {"/v1/chat/completions/", "/v1/chat/completions?x=1", "/V1/chat/completions", "/v1/tokenize",
                        "/v1/models", "/v1/models/load", "/v1/sessions", "/v1/memories", "/admin/proxy-chat",
                        "/cluster/state", "/v1/score2", "", "/"}) {
    EXPECT_FALSE(http::Handler::isInferencePath(p)) << p;
  }
}

// ---------------------------------------------------------------------------
// Engine error mapping
// ---------------------------------------------------------------------------

struct Mapped {
  int status;
  std::string body;
};

// Maps by the words of the text alone. The JSON body is written out and copied into a string
// before the arena that holds it goes away.
Mapped mapText(std::string_view text) {
  std::pmr::monotonic_buffer_resource arena;
  auto e = http::mapEngineError(arena, text);
  EXPECT_TRUE(e.has_value());
  auto s = j::stringify(arena, e->body);
  return {e->status, std::string(*s)};
}

// The overload that is given the engine's error code as well. The code picks the row, and the text
// can refine it only in the ways the code table below lists.
Mapped mapCode(Err code, std::string_view text) {
  std::pmr::monotonic_buffer_resource arena;
  auto e = http::mapEngineError(arena, code, text);
  EXPECT_TRUE(e.has_value());
  auto s = j::stringify(arena, e->body);
  return {e->status, std::string(*s)};
}

// The name is the first non-empty text in single quotes. When there is none, the mapping puts the
// whole error text in its place, which is why some rows pass a full message here.
std::string notFound(std::string_view name) {
  return errorBody("The model '" + std::string(name) +
                       "' does not exist or is not a configured Orvandel Native Inference model.",
                   "invalid_request_error", "model_not_found");
}
// A fixed body: the engine's own words, such as a queue timeout or the name of a loading model,
// are not repeated to the client.
const std::string kOverloaded429 =
    errorBody("Orvandel Native Inference is at capacity (max in-flight requests exceeded). Retry shortly.",
              "rate_limit_exceeded", "native_overloaded");
// Takes the detail without its "overloaded: " prefix, which the mapping strips: "overloaded:
// server low on memory (...)" is reported from "server" onward, and a text with no prefix is used
// as it is.
std::string lowMem(std::string_view d) {
  return errorBody("Orvandel Native Inference is shedding load: " + std::string(d) +
                       ". Retry shortly, or lower min-free-mb if this box has less RAM headroom.",
                   "service_unavailable", "native_low_memory");
}
// Unlike the low-memory body, this one keeps the engine's whole text, its "backend unavailable: "
// prefix included, so that phrase appears twice in the message with different capitals.
std::string backendUnavail(std::string_view t) {
  return errorBody("Native backend unavailable: " + std::string(t), "service_unavailable", "native_backend_unavailable");
}
std::string modelUnavail(std::string_view t) {
  return errorBody("Native model unavailable: " + std::string(t), "service_unavailable", "native_model_unavailable");
}
// The engine's text is the whole message, with no lead-in, so the client sees the reason word and
// the token count as the engine wrote them.
std::string tooLong(std::string_view t) {
  return errorBody(t, "invalid_request_error", "context_length_exceeded");
}
// The fallback for a text that no other row claims, the empty text included.
std::string genFailed(std::string_view t) {
  return errorBody("Native generation failed: " + std::string(t), "server_error", "native_generation_failed");
}

// Used for what the client sent and the engine could not use. The text is passed on as it stands,
// so a reason such as "image_too_large: " stays in the message.
std::string badReq(std::string_view t) { return errorBody(t, "invalid_request_error", "bad_request"); }

// The text table: first matching substring wins, case-sensitive.
TEST(MapEngineError, TextTable) {
  // The order of the rules shows where a text fits two of them. "model_not_found: x unavailable"
  // stays 404, and "overloaded: server low on memory" gives the 503 of low memory and not the 429
  // of a full server. "Unavailable thing" and "OVERLOADED" fall through to 500 because case
  // counts.
  struct Case {
    const char* text;
    int status;
    std::string body;
  } cases[] = {
      {"model_not_found: no model for id 'q35-9b'", 404, notFound("q35-9b")},
      {"model_not_found: no model for id ''", 404, notFound("model_not_found: no model for id ''")},
      {"model_not_found: no model for id 'a'b'", 404, notFound("a")},
      {"model_not_found: '' then 'second'", 404, notFound("second")},
      {"model_not_found: x unavailable", 404, notFound("model_not_found: x unavailable")},
      {"model_capacity_exceeded: x", 503, modelUnavail("model_capacity_exceeded: x")},
      {"overloaded: server low on memory (1 MB free + 0 MB reclaimable cache < 512 MB floor)", 503,
       lowMem("server low on memory (1 MB free + 0 MB reclaimable cache < 512 MB floor)")},
      {"low on memory", 503, lowMem("low on memory")},
      {"overloaded: max in-flight requests exceeded (queue timeout)", 429, kOverloaded429},
      {"at capacity", 429, kOverloaded429},
      {"backend unavailable: no gpu", 503, backendUnavail("backend unavailable: no gpu")},
      {"video_unavailable: ffmpeg not found", 503, backendUnavail("video_unavailable: ffmpeg not found")},
      {"vision not available", 503, backendUnavail("vision not available")},
      {"Unavailable thing", 500, genFailed("Unavailable thing")},
      {"OVERLOADED", 500, genFailed("OVERLOADED")},
      {"context_length_exceeded: prompt is 9000 tokens", 400, tooLong("context_length_exceeded: prompt is 9000 tokens")},
      {"out of memory", 500, genFailed("out of memory")},
      {"", 500, genFailed("")},
  };
  for (const Case& c : cases) {
    Mapped m = mapText(c.text);
    EXPECT_EQ(m.status, c.status) << c.text;
    EXPECT_EQ(m.body, c.body) << c.text;
  }
}

// Chosen by the engine's code, the status cannot be steered by a model id the client
// picked: the same display texts that the text table would send elsewhere stay on the
// code's row.
TEST(MapEngineError, CodeTableIgnoresClientWords) {
  // Overloaded still splits in two by its text: low memory gives 503, the rest 429, even when the
  // model's id contains "unavailable". For Failed, a reason word counts only at the very start:
  // "context_length_exceeded: ..." gives 400, but "gpt-context_length_exceeded" gives 500. The
  // "invalid_request: " prefix is removed from the message, and inside a quoted id it has no
  // effect.
  struct Case {
    Err code;
    const char* text;  // display text
    int status;
    std::string body;
  } cases[] = {
      {Err::ModelNotFound, "model_not_found: no model for id 'q35-9b'", 404, notFound("q35-9b")},
      {Err::ModelNotFound, "model_not_found: no model for id 'a'b'", 404, notFound("a")},
      {Err::ModelCapacityExceeded, "model_capacity_exceeded: x", 503, modelUnavail("model_capacity_exceeded: x")},
      {Err::Overloaded, "overloaded: server low on memory (1 MB free)", 503, lowMem("server low on memory (1 MB free)")},
      {Err::Overloaded, "overloaded: max in-flight requests exceeded (queue timeout)", 429, kOverloaded429},
      {Err::Overloaded, "overloaded: model 'x-unavailable' still loading (queue timeout)", 429, kOverloaded429},
      {Err::Unavailable, "backend unavailable: no mmproj for model 'm' (vision not available)", 503,
       backendUnavail("backend unavailable: no mmproj for model 'm' (vision not available)")},
      {Err::Unavailable, "backend unavailable: model_not_found-ish", 503,
       backendUnavail("backend unavailable: model_not_found-ish")},
      // A failed load reported to a waiter carries the bare id; its words do not count.
      {Err::Failed, "gpt-overloaded", 500, genFailed("gpt-overloaded")},
      {Err::Failed, "llama-unavailable", 500, genFailed("llama-unavailable")},
      {Err::Failed, "x-model_not_found", 500, genFailed("x-model_not_found")},
      {Err::Failed, "max-capacity", 500, genFailed("max-capacity")},
      {Err::Failed, "cannot load 'm-not available'", 500, genFailed("cannot load 'm-not available'")},
      // The engine's own reason word still refines a failure.
      {Err::Failed, "video_unavailable: ffmpeg not found", 503, backendUnavail("video_unavailable: ffmpeg not found")},
      {Err::Failed, "context_length_exceeded: prompt is 9000 tokens", 400,
       tooLong("context_length_exceeded: prompt is 9000 tokens")},
      {Err::Failed, "gpt-context_length_exceeded", 500, genFailed("gpt-context_length_exceeded")},
      {Err::Failed, "video_too_large: 'overloaded' frames", 400, badReq("video_too_large: 'overloaded' frames")},
      {Err::GpuInitFailed, "GpuInitFailed: x", 500, genFailed("GpuInitFailed: x")},
      // The engine's refusal of what the client sent is the client's error.
      {Err::Failed, "invalid_request: messages[0].content[1].image_url.url could not be resolved to image bytes", 400,
       errorBody("messages[0].content[1].image_url.url could not be resolved to image bytes", "invalid_request_error",
                 "bad_request")},
      {Err::Failed, "model 'invalid_request: x' has no CPU weights", 500,
       genFailed("model 'invalid_request: x' has no CPU weights")},
  };
  for (const Case& c : cases) {
    Mapped m = mapCode(c.code, c.text);
    EXPECT_EQ(m.status, c.status) << c.text;
    EXPECT_EQ(m.body, c.body) << c.text;
  }
  // The text table alone would have been steered by these ids.
  EXPECT_EQ(mapText("gpt-overloaded").status, 429);
  // Under Err::Failed the same three texts gave 500 in the table above, so 429, 503 and 404 here
  // show how far the two overloads part on one input.
  EXPECT_EQ(mapText("llama-unavailable").status, 503);
  EXPECT_EQ(mapText("x-model_not_found").status, 404);
}

TEST(ExtractSingleQuoted, Table) {
  using O = std::optional<std::string_view>;
  // Quotes are taken in pairs from the left, and an empty pair is skipped as a whole. In "'' 'b'"
  // the first pair is empty and the next gives "b"; in "'''x'" the third quote opens "x". A quote
  // left without a partner gives nothing, and in "id 'a'b'" the first closing quote ends the name,
  // so the result is "a".
  struct Case {
    const char* text;
    O want;
  } cases[] = {
      {"no quotes", std::nullopt}, {"one ' only", std::nullopt}, {"'abc'", O("abc")},
      {"x 'a' 'b'", O("a")},       {"'' 'b'", O("b")},          {"''''", std::nullopt},
      {"'' '", std::nullopt},      {"id 'a'b'", O("a")},         {"'''x'", O("x")},
  };
  for (const Case& c : cases) EXPECT_EQ(http::extractSingleQuoted(c.text), c.want) << c.text;
}

// ---------------------------------------------------------------------------
// Cluster token gate and the forwarded-request marker
// ---------------------------------------------------------------------------

TEST(ClusterToken, Comparison) {
  using S = std::optional<std::string>;
  using T = std::optional<std::string_view>;
  // The configured secret comes first, the token from the request second. Only an exact match
  // passes: the next lines try another case, one byte fewer, one byte more, and no token.
  EXPECT_TRUE(server::cluster::tokenEq(S("s3cret"), T("s3cret")));
  EXPECT_FALSE(server::cluster::tokenEq(S("s3cret"), T("s3creT")));
  EXPECT_FALSE(server::cluster::tokenEq(S("s3cret"), T("s3cre")));
  EXPECT_FALSE(server::cluster::tokenEq(S("s3cret"), T("s3crets")));
  EXPECT_FALSE(server::cluster::tokenEq(S("s3cret"), std::nullopt));
  // No secret, or an empty one, trusts nobody (not even a request without the header).
  EXPECT_FALSE(server::cluster::tokenEq(std::nullopt, std::nullopt));
  // Plain equality would accept these two empty strings, so an empty secret has to be ruled out
  // before the comparison counts.
  EXPECT_FALSE(server::cluster::tokenEq(S(""), T("")));
  EXPECT_FALSE(server::cluster::tokenEq(std::nullopt, T("")));
}

TEST_F(RouterTest, ClusterGateRefusesWithoutTheToken) {
  server::cluster::Cluster c;
  c.secret = "s3cret";
  // The handler keeps a plain pointer to a local of this test, so no request may be dispatched
  // once the test body has ended.
  handler.cluster = &c;
  // The gate's body has no param or code member, so errorBody cannot build it.
  const std::string k403 = R"({"error":{"message":"invalid cluster token","type":"forbidden"}})";
  // The gate covers two kinds of request: those under "/cluster/" and those that carry the
  // forwarding marker, whatever their path. "wrong!" has six bytes like the secret, so that row
  // fails on content and not on length. A 501 from "/health" means the request passed the gate and
  // found no engine.
  struct Case {
    const char* target;
    bool routed;
    std::optional<std::string_view> token;
    int status;
  } cases[] = {
      {"/cluster/state", false, std::nullopt, 403},
      {"/cluster/state", false, "wrong!", 403},
      {"/cluster/state", false, "s3cret", 200},  // through the gate to the route
      {"/cluster/kv/m/d", false, "s3cre", 403},
      {"/cluster/nothing", false, std::nullopt, 403},  // the gate comes before the 404
      {"/cluster/nothing", false, "s3cret", 404},
      {"/health", true, std::nullopt, 403},    // the marker without a token
      {"/health", true, "s3cret", 501},
      {"/health", false, std::nullopt, 501},   // ordinary traffic needs no token
  };
  for (const Case& cs : cases) {
    // dispatch reads these fixture fields, so each row must set both or it would run with the
    // values of the row before it.
    routed = cs.routed;
    token = cs.token;
    Recorded r = dispatch("GET", cs.target);
    EXPECT_EQ(r.status, cs.status) << cs.target << " routed=" << cs.routed;
    if (cs.status == 403) {
      EXPECT_EQ(r.body, k403);
    }
  }
  // A cluster without a secret refuses all of it, the header-less requests included.
  c.secret.reset();
  // Puts both fields back to a plain, unmarked request, so this check does not depend on what the
  // last row of the table happened to be.
  routed = false;
  token.reset();
  EXPECT_EQ(dispatch("GET", "/cluster/state").status, 403);
  c.secret = "";
  // The secret and the token are now equal, both empty, and the answer must still be 403.
  token = "";
  EXPECT_EQ(dispatch("GET", "/cluster/state").status, 403);
}

// The marker skips the connection's key check only together with a valid token.
TEST(BearerGate, ForwardedMarkerNeedsTheClusterToken) {
  http::Handler h;
  h.api_key = "k";
  server::cluster::Cluster c;
  c.secret = "s3cret";
  // Asks the key gate directly; true means the request may go on. The path serves as both target
  // and path, so it must carry no query.
  auto gate = [&](bool routed, std::optional<std::string_view> token, std::optional<std::string_view> auth,
                  std::string_view path) {
    http::Request r;
    r.method = "POST";
    r.target = path;
    r.routed = routed;
    r.cluster_token = token;
    r.authorization = auth;
    return h.bearerGate(r, path);
  };
  // No cluster: the marker means nothing.
  EXPECT_FALSE(gate(true, "s3cret", std::nullopt, "/v1/chat/completions"));
  // An ordinary valid key still passes when the marker is present, since with no cluster attached
  // the marker neither helps nor harms.
  EXPECT_TRUE(gate(true, std::nullopt, "Bearer k", "/v1/chat/completions"));
  // From here on a cluster with a secret is attached, so the marker together with the right token
  // can replace the key.
  h.cluster = &c;
  EXPECT_TRUE(gate(true, "s3cret", std::nullopt, "/v1/chat/completions"));
  EXPECT_FALSE(gate(true, "wrong", std::nullopt, "/v1/chat/completions"));
  EXPECT_FALSE(gate(true, std::nullopt, std::nullopt, "/v1/chat/completions"));
  EXPECT_FALSE(gate(false, "s3cret", std::nullopt, "/v1/chat/completions"));  // a token alone is no marker
  EXPECT_TRUE(gate(false, std::nullopt, std::nullopt, "/health"));
  // The key gate lets cluster paths through without a key. They are not open for that: the cluster
  // token is checked later, inside handleInner.
  EXPECT_TRUE(gate(false, std::nullopt, std::nullopt, "/cluster/state"));
  c.secret = "";
  // An empty token equals the empty secret, yet the marker must not open the gate. The key check
  // then applies and fails for want of a header.
  EXPECT_FALSE(gate(true, "", std::nullopt, "/v1/chat/completions"));
  // Without a configured key the gate is open.
  h.api_key.reset();
  EXPECT_TRUE(gate(false, std::nullopt, std::nullopt, "/v1/chat/completions"));
}

// The node counts inference requests only while their handler runs: the count is read
// at the moment the route writes its answer.
struct ActiveProbe {
  const server::cluster::Cluster* cluster;
  // Starts at a value that none of the cases expects, so a route that answers without calling the
  // probe's first entry fails the test and does not look like a count of 0.
  std::uint32_t seen = 99;
};

TEST(ActiveCount, RaisedOnlyAroundInferenceRoutes) {
  server::cluster::Cluster c;
  c.secret = "s3cret";
  http::Handler h;
  h.cluster = &c;
  static const http::Responder::VTable probe = {
      [](void* ctx, std::uint16_t, std::string_view) {
        auto* p = static_cast<ActiveProbe*>(ctx);
        // Runs inside the route, while handleInner has not yet returned, so it sees the count that
        // is in force during the request.
        p->seen = p->cluster->active.load();
      },
      [](void*, std::uint16_t, std::string_view, std::string_view) {},
      [](void*) { return false; },
      [](void*, std::string_view) { return false; },
      [](void*) {},
      nullptr,
      nullptr,
  };
  // An inference path is counted even though it only answers 501 here, and a query does not hide
  // it. The last group stays at 0: "/v1/models" refuses POST, "/v1/tokenize" is no inference path
  // and "/nowhere" is unknown.
  struct Case {
    const char* path;
    std::uint32_t during;
  } cases[] = {
      {"/v1/chat/completions", 1}, {"/v1/score?x", 1},  {"/v1/audio/speech", 1},
      {"/v1/models", 0},           {"/v1/tokenize", 0}, {"/nowhere", 0},
  };
  for (const Case& cs : cases) {
    std::pmr::monotonic_buffer_resource arena;
    http::Request r;
    r.method = "POST";
    r.target = cs.path;
    ActiveProbe p{&c};
    ASSERT_TRUE(h.handleInner(arena, r, http::Responder{&p, &probe}).has_value());
    EXPECT_EQ(p.seen, cs.during) << cs.path;
    // The count must be back at 0 after each request, or a node would go on looking busy after its
    // work was done.
    EXPECT_EQ(c.active.load(), 0u) << cs.path;
  }
  // Without a cluster nothing is counted (and nothing breaks).
  h.cluster = nullptr;
  std::pmr::monotonic_buffer_resource arena;
  http::Request r;
  r.method = "POST";
  r.target = "/v1/chat/completions";
  // The probe still watches the detached cluster: its count must stay at 0 while the route answers
  // as usual.
  ActiveProbe p{&c};
  ASSERT_TRUE(h.handleInner(arena, r, http::Responder{&p, &probe}).has_value());
  EXPECT_EQ(p.seen, 0u);
}

// ---------------------------------------------------------------------------
// Engine-backed routes and engine errors
// ---------------------------------------------------------------------------

TEST_F(RouterTest, HealthAndModelListOnTheStubEngine) {
  // Two models with only the second loaded, so the "models" and "loaded" lists differ and the
  // loaded flags in the listing are seen both false and true.
  std::vector<std::string> ids = {"m-one", "m-two"};
  auto stub = runtime::StubEngine::init(ids);
  ASSERT_TRUE(stub.has_value());
  // The handler is given a raw pointer while the stub stays owned by this test, so requests may be
  // dispatched only while the stub is in scope.
  handler.engine.emplace(stub->get());
  handler.api_key = "k";
  runtime::ErrMsg e;
  ASSERT_TRUE((*stub)->loadModel("m-two", e).has_value());

  Recorded h = dispatch("GET", "/health?probe");  // no key needed
  // A stub engine answers with a full body but reports itself unavailable, so a probe that looks
  // only at the status sees the server as down.
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.body, R"({"available":false,"stub":true,"backend":"cpu","models":["m-one","m-two"],"loaded":["m-two"]})");
  EXPECT_EQ(dispatch("POST", "/health").status, 405);

  Recorded m = dispatch("GET", "/v1/models", "Bearer k");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.body,
            R"({"object":"list","data":[{"id":"m-one","object":"model","created":0,"owned_by":"kestrawind","loaded":false},)"
            R"({"id":"m-two","object":"model","created":0,"owned_by":"kestrawind","loaded":true}]})");
  EXPECT_EQ(dispatch("GET", "/v1/models").status, 401);
  EXPECT_EQ(dispatch("POST", "/v1/models").status, 405);
}

TEST_F(RouterTest, HealthOnTheRealEngineIsUp) {
  runtime::RealEngineConfig cfg;
  // The directory need not exist: the engine starts without any model, and health still answers
  // 200. The status therefore speaks for the engine and not for a model being ready.
  cfg.models_dir = "/nonexistent-models-dir";
  auto real = runtime::RealEngine::init(cfg);
  ASSERT_TRUE(real.has_value());
  handler.engine.emplace(real->get());
  Recorded h = dispatch("GET", "/health");
  EXPECT_EQ(h.status, 200);
  // Only the start of the body is compared, which leaves the members after "backend" free to
  // change.
  EXPECT_TRUE(h.body.starts_with(R"({"available":true,"backend":"cpu",)")) << h.body;
}

// engineError: display text by code, then the mapping by code; out of memory is handed
// back unanswered.
TEST(EngineError, AnswersByCode) {
  // The detail is the bare text, and engineError adds the words for the code before mapping it.
  // "a'b" becomes "... for id 'a'b'", from which the name "a" is read; an empty detail leaves an
  // empty pair of quotes, so the whole text is shown as the name. For media reasons the start must
  // match exactly: "images: x", "the image: x" and "Image: x" all stay 500.
  struct Case {
    Err code;
    const char* detail;
    int status;
    std::string body;
  } cases[] = {
      {Err::ModelNotFound, "q35-9b", 404, notFound("q35-9b")},
      {Err::ModelNotFound, "", 404, notFound("model_not_found: no model for id ''")},
      {Err::ModelNotFound, "a'b", 404, notFound("a")},
      {Err::ModelCapacityExceeded, "x", 503, modelUnavail("model_capacity_exceeded: x")},
      {Err::Overloaded, "server low on memory (1 MB free + 0 MB reclaimable cache < 9 MB floor)", 503,
       lowMem("server low on memory (1 MB free + 0 MB reclaimable cache < 9 MB floor)")},
      {Err::Overloaded, "max in-flight requests exceeded (queue timeout)", 429, kOverloaded429},
      {Err::Overloaded, "model 'low-memory-unavailable' still loading (queue timeout)", 429, kOverloaded429},
      {Err::Unavailable, "no gpu", 503, backendUnavail("backend unavailable: no gpu")},
      {Err::Failed, "text is not valid UTF-8", 500, genFailed("text is not valid UTF-8")},
      {Err::Failed, "mistral-unavailable", 500, genFailed("mistral-unavailable")},
      {Err::Failed, "video_unavailable: ffmpeg not found", 503, backendUnavail("video_unavailable: ffmpeg not found")},
      // Media the client sent that cannot be used: the client's fault, in the engine's
      // words; only the reason word at the start counts.
      {Err::Failed, "image: InvalidData", 400, badReq("image: InvalidData")},
      {Err::Failed, "image_too_large: 20971521 bytes", 400, badReq("image_too_large: 20971521 bytes")},
      {Err::Failed, "video: NoFrames", 400, badReq("video: NoFrames")},
      {Err::Failed, "video: FfmpegTimedOut (frame extraction is limited to 60 s)", 400,
       badReq("video: FfmpegTimedOut (frame extraction is limited to 60 s)")},
      {Err::Failed, "video_too_large: 209715201 bytes", 400, badReq("video_too_large: 209715201 bytes")},
      {Err::Failed, "wav: not a RIFF file", 400, badReq("wav: not a RIFF file")},
      {Err::Failed, "image_unavailable: x", 503, backendUnavail("image_unavailable: x")},
      {Err::Failed, "images: x", 500, genFailed("images: x")},
      {Err::Failed, "the image: x", 500, genFailed("the image: x")},
      {Err::Failed, "Image: x", 500, genFailed("Image: x")},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource arena;
    Recorded rec;
    auto s = http::Handler::engineError(arena, http::Responder{&rec, &kRecordVTable}, c.code, c.detail);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(rec.status, c.status) << c.detail;
    EXPECT_EQ(rec.body, c.body) << c.detail;
  }
  std::pmr::monotonic_buffer_resource arena;
  Recorded rec;
  auto s = http::Handler::engineError(arena, http::Responder{&rec, &kRecordVTable}, Err::OutOfMemory, "");
  // Out of memory comes back as the error itself with nothing written, so the caller still has to
  // end the request. Compare the rows above, which return a value once they have answered.
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), Err::OutOfMemory);
  EXPECT_EQ(rec.calls, 0);
}

// ---------------------------------------------------------------------------
// Over a socket: both 401 answers and the 405 before the key check
// ---------------------------------------------------------------------------

class RouterServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which the tests then ask the server for. The server
  // runs on a thread of its own because run() does not return until TearDown stops it.
  void SetUp() override {
    handler.api_key = "k3y";
    cl.secret = "s3cret";
    auto s = http::Server::init(handler, "127.0.0.1", 0);
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
    runner = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    // The order matters: stop lets run() return, join waits until it has, and only then is the
    // server destroyed. Destroying it earlier would pull it from under the running thread, and a
    // thread still joinable when the fixture is destroyed would end the program.
    server->stop();
    runner.join();
    server.reset();
  }
  // Each header line in extra must end with its own CRLF, because the Content-Length line follows
  // directly. That length is fixed at 0, so these requests carry no body.
  static std::string req(std::string_view method, std::string_view target, std::string_view extra = "") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) +
           "Content-Length: 0\r\n\r\n";
  }

  // Declared before the server, so it is destroyed after it. The cluster below has its secret from
  // SetUp on, but takes part only in a test that attaches it to the handler.
  http::Handler handler;
  server::cluster::Cluster cl;
  std::unique_ptr<http::Server> server;
  std::thread runner;
};

TEST_F(RouterServerTest, UnauthorizedBodiesAndMethodCheck) {
  const std::string kConn401 =
      R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})";
  {
    // The connection's gate: fixed 106-byte body, then the connection closes.
    Client c(server->port());
    // The path and method are valid and only the key is wrong, so the refusal can only be about
    // the key.
    ASSERT_TRUE(c.send(req("GET", "/v1/models", "Authorization: Bearer nope\r\n")));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, kConn401);
    // Holds the length fixed as well as the text, so an edit to the expected string alone is
    // noticed.
    EXPECT_EQ(r->body.size(), 106u);
    EXPECT_TRUE(r->has("connection: close"));
    EXPECT_TRUE(c.closedByServer());
  }
  {
    // With the key, a wrong method reaches the route's own check; a right one its answer;
    // a keep-alive connection carries on after both.
    Client c(server->port());
    // Three requests go out in one write, and the answers must come back in the same order. The
    // keys also take the lenient forms of the header table over the wire: a lower-case scheme, a
    // doubled space and a trailing tab.
    ASSERT_TRUE(c.send(req("PUT", "/v1/chat/completions", "Authorization: bearer  k3y\t\r\n") +
                       req("GET", "/v1/models?x=1", "Authorization: BEARER k3y\r\n") +
                       req("GET", "/nowhere?q", "Authorization: Bearer k3y\r\n")));
    auto a = c.read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 405);
    EXPECT_EQ(a->body, kMethodBody("PUT"));
    // A refusal by the route leaves the connection open, unlike the 401 from the connection's gate
    // above; the two reads that follow depend on that.
    EXPECT_FALSE(a->has("connection: close"));
    auto b = c.read();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->status, 501);
    EXPECT_EQ(b->body, notAvailableBody("/v1/models"));
    auto d = c.read();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->status, 404);
    EXPECT_EQ(d->body, errorBody("Unknown path: /nowhere", "invalid_request_error", "not_found"));
  }
  {
    // Open paths need no key; an unknown path does.
    Client c(server->port());
    ASSERT_TRUE(c.send(req("GET", "/health") + req("GET", "/cluster/state")));
    // 501 and not 401 is the point here: the request got past the key check and only lacked an
    // engine.
    EXPECT_EQ(c.read()->status, 501);
    EXPECT_EQ(c.read()->body, R"({"error":"clustering disabled"})");
  }
}

TEST_F(RouterServerTest, ForwardedRequestsNeedTheClusterToken) {
  // Set while the server is already running, but before the first client connects. The answers
  // below can come about only if the server works with this very handler, so later changes to the
  // fixture's handler take effect too.
  handler.cluster = &cl;
  const std::string kConn401 =
      R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})";
  {
    // The marker without the token: the key check applies, and fails.
    Client c(server->port());
    ASSERT_TRUE(c.send(req("POST", "/v1/chat/completions", "X-ORV-Routed: 1\r\n")));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, kConn401);
  }
  {
    // The marker with a wrong token but the right key: past the key, refused by the gate.
    Client c(server->port());
    // Two checks run in turn: the connection accepts the key, then handleInner sees the marker
    // with a bad token and answers 403. A valid key does not make up for a wrong cluster token.
    ASSERT_TRUE(c.send(req("POST", "/v1/chat/completions",
                           "X-ORV-Routed: 1\r\nX-ORV-Cluster: nope\r\nAuthorization: Bearer k3y\r\n")));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, R"({"error":{"message":"invalid cluster token","type":"forbidden"}})");
  }
  {
    // A trusted forward skips the connection's key check; the route still checks the
    // key the client sent along, with its own 401.
    Client c(server->port());
    // The body tells the two 401 answers apart: kPrecheck401 comes from the route, so the
    // connection's own key check was indeed passed over.
    ASSERT_TRUE(c.send(req("POST", "/v1/chat/completions", "X-ORV-Routed: 1\r\nX-ORV-Cluster: s3cret\r\n")));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, kPrecheck401);
    // Sent on the same connection, which works only because the route's 401 did not close it. With
    // token and key both right, the request reaches the route and gets 501 for want of an engine.
    ASSERT_TRUE(c.send(req("POST", "/v1/chat/completions",
                           "X-ORV-Routed: 1\r\nX-ORV-Cluster: s3cret\r\nAuthorization: Bearer k3y\r\n")));
    auto ok = c.read();
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->status, 501);
  }
}

}  // namespace
