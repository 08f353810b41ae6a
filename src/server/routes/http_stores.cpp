// The session and memory routes: list, read and delete stored sessions; list scopes, list a
// scope's memories, add a manual memory and delete one. Their answers are short literal
// bodies with an error shape of their own ({"error": text}).
#include <algorithm>
#include <limits>
#include <new>
#include <string>

#include "server/config.h"
#include "server/http.h"
#include "server/memories.h"
#include "server/sessions/sessions.h"

namespace server::http {

namespace j = api::jsonutil;

namespace {
// These bodies are complete JSON and go out as they stand, so a change here must keep the quotes
// and braces balanced by hand.
constexpr std::string_view kSessionsDisabled = R"({"error":"sessions disabled"})";
constexpr std::string_view kMemoriesDisabled = R"({"error":"memories disabled"})";
constexpr std::string_view kInvalidSessionId = R"({"error":"invalid session id"})";
constexpr std::string_view kNoSuchSession = R"({"error":"no such session"})";
constexpr std::string_view kDeleted = R"({"deleted":true})";

// {"<key>":["a","b"]}; the names follow the id rule, so none needs escaping.
std::string nameList(std::string_view key, const std::vector<std::string>& names) {
  std::string out = "{\"";
  out.append(key).append("\":[");
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The comma goes before an entry and is skipped at index 0, so an empty list still gives valid
    // JSON: {"sessions":[]}.
    if (i > 0) out.push_back(',');
    out.append("\"").append(names[i]).append("\"");
  }
  out.append("]}");
  return out;
}

// The answer for a document found damaged and set aside: 500 with {"error": words that
// name the set-aside copy by its file name in the store}.
Status damagedAnswer(Arena& arena, Responder responder, std::string_view what, std::string_view name,
                     std::string_view aside) {
  // The text is kept in a named local so that its bytes are still there when jsonValue serialises
  // the body below.
  const std::string text = server::sessions::damagedText(what, name, aside);
  j::Value body = j::obj(arena);
  if (!j::put(body, "error", j::str(text))) return fail(Err::OutOfMemory);
  return Handler::jsonValue(arena, responder, 500, body);
}
}  // namespace

// Serves the list path and the single-session path. The path must be exactly "/v1/sessions" or
// begin with "/v1/sessions/": the prefix is cut off by length without being compared, and a
// shorter path would make substr throw std::out_of_range, which the handler below does not catch.
Status Handler::sessionsApi(Arena& arena, const Request& request, std::string_view path, Responder responder) {
  if (sessions == nullptr) {
    responder.json(404, kSessionsDisabled);
    return {};
  }
  const bool del = request.method == "DELETE";
  // Any method other than DELETE is checked as GET. The result has three outcomes: an error is
  // passed up, false ends the request with nothing more written here, and true lets it go on.
  auto go = precheck(arena, request, del ? "DELETE" : "GET", true, responder);
  if (!go) return fail(go.error());
  if (!*go) return {};
  try {
    if (path == "/v1/sessions") {
      responder.json(200, nameList("sessions", sessions->list(arena)));
      return {};
    }
    std::string_view id = path.substr(std::string_view("/v1/sessions/").size());
    // For "/v1/sessions/" the id is empty, and an empty id breaks the one-byte minimum, so it gets
    // 400 and not the list.
    if (!server::sessions::validId(id)) {
      responder.json(400, kInvalidSessionId);
      return {};
    }
    if (del) {
      // The store is tried first and damage is looked up afterwards, because delete_ itself may be
      // what finds the damaged file and moves it aside. Asking damagedName earlier would miss that
      // case and answer 404.
      if (sessions->delete_(id)) {
        responder.json(200, kDeleted);
      } else if (auto aside = sessions->damagedName(id)) {
        return damagedAnswer(arena, responder, "session", id, *aside);
      } else {
        responder.json(404, kNoSuchSession);
      }
      return {};
    }
    auto loaded = sessions->load(arena, id);
    if (!loaded) {
      // Load returns nothing for missing, deleted and damaged sessions alike. This lookup
      // separates the damaged ones, which get a 500 naming the copy, from the rest, which get 404.
      if (auto aside = sessions->damagedName(id)) return damagedAnswer(arena, responder, "session", id, *aside);
      responder.json(404, kNoSuchSession);
      return {};
    }
    j::Value turns = j::arr(arena);
    for (const j::Value& t : loaded->turns) {
      if (!j::append(turns, t)) return fail(Err::OutOfMemory);
    }
    j::Value body = j::obj(arena);
    if (!j::put(body, "id", j::str(id)) || !j::put(body, "summary", j::str(loaded->summary)) ||
        !j::put(body, "turns", turns)) {
      return fail(Err::OutOfMemory);
    }
    return jsonValue(arena, responder, 200, body);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Splits on the path first and the method second, and each branch runs its own precheck before it
// touches the store. As in sessionsApi, a path other than "/v1/memories" must begin with
// "/v1/memories/", since the prefix is removed by length.
Status Handler::memoriesApi(Arena& arena, const Request& request, std::string_view path, Responder responder) {
  if (memories == nullptr) {
    responder.json(404, kMemoriesDisabled);
    return {};
  }
  try {
    if (path == "/v1/memories") {
      if (request.method == "GET") {
        auto go = precheck(arena, request, "GET", true, responder);
        if (!go) return fail(go.error());
        if (!*go) return {};
        responder.json(200, nameList("scopes", memories->listScopes(arena)));
        return {};
      }
      // Whatever is not GET on this path is checked as POST.
      auto go = precheck(arena, request, "POST", true, responder);
      if (!go) return fail(go.error());
      if (!*go) return {};
      // The body is wrapped twice: the outer result carries an error to pass up, and an empty
      // inner value ends the request here. Hence the double dereference below.
      auto body = readJsonBody(arena, request.body, responder);
      if (!body) return fail(body.error());
      if (!*body) return {};
      auto scope = j::getStr(**body, "scope");
      // "user" is a second name for the scope and is read only when "scope" yields nothing:
      // {"user":"team1","text":"x"} stores into scope team1, and with both present "scope" wins.
      if (!scope) scope = j::getStr(**body, "user");
      if (!scope) {
        responder.json(400, R"({"error":"missing scope"})");
        return {};
      }
      auto text = j::getStr(**body, "text");
      if (!text) {
        responder.json(400, R"({"error":"missing text"})");
        return {};
      }
      // The scope is checked before the store is used, so the damagedAside call below also gets a
      // name that follows the id rule.
      if (!server::memories::validScope(*scope)) {
        responder.json(400, R"({"error":"invalid scope"})");
        return {};
      }
      // An empty text is never stored: the request's fault, which no retry mends.
      if (text->empty()) {
        responder.json(400, R"({"error":"embed/store failed"})");
        return {};
      }
      // Without an engine, add is not called and the request falls through to the failure answers.
      // Damage is looked up only after a failure, so the client learns whether an operator has to
      // act or the embedding or store step failed.
      if (engine && memories->add(*engine, *scope, *text, "manual")) {
        responder.json(200, R"({"added":true})");
      } else if (auto aside = server::sessions::damagedAside(memories->dir, *scope)) {
        return damagedAnswer(arena, responder, "memory scope", *scope, *aside);
      } else {
        responder.json(500, R"({"error":"embed/store failed"})");
      }
      return {};
    }

    std::string_view rest = path.substr(std::string_view("/v1/memories/").size());
    if (request.method == "DELETE") {
      auto go = precheck(arena, request, "DELETE", true, responder);
      if (!go) return fail(go.error());
      if (!*go) return {};
      // The first slash divides scope from id: "notes/12" gives scope "notes" and id 12. A path
      // without a slash is refused, so a whole scope cannot be deleted this way.
      std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) {
        responder.json(400, R"({"error":"want /v1/memories/<scope>/<id>"})");
        return {};
      }
      // The limit is the full unsigned 64-bit range, so large ids are not turned away here.
      auto id = server::config::parseUnsigned(rest.substr(slash + 1), std::numeric_limits<std::uint64_t>::max());
      if (!id) {
        responder.json(400, R"({"error":"bad id"})");
        return {};
      }
      const std::string_view scope = rest.substr(0, slash);
      // Declared outside the condition so that it can be assigned after the scope check. An
      // invalid scope short-circuits past the directory lookup and ends in 404.
      std::optional<std::string> aside;
      if (memories->remove(scope, *id)) {
        responder.json(200, kDeleted);
      } else if (server::memories::validScope(scope) &&
                 (aside = server::sessions::damagedAside(memories->dir, scope))) {
        return damagedAnswer(arena, responder, "memory scope", scope, *aside);
      } else {
        responder.json(404, R"({"error":"not found"})");
      }
      return {};
    }
    auto go = precheck(arena, request, "GET", true, responder);
    if (!go) return fail(go.error());
    if (!*go) return {};
    if (!server::memories::validScope(rest)) {
      responder.json(400, R"({"error":"invalid scope"})");
      return {};
    }
    server::memories::MemoryStore::Doc doc;
    auto found = server::memories::MemoryStore::Found::ok;
    {
      // The lock covers just the read. The answer is built from the local doc, so serialising it
      // does not hold up other users of the store.
      std::lock_guard lock(memories->mu);
      doc = memories->loadDoc(arena, rest, &found);
    }
    if (found == server::memories::MemoryStore::Found::unparsable) {
      // A 500 needs both an unparsable document and a set-aside copy. In other cases control goes
      // on and lists whatever items doc holds.
      if (auto aside = server::sessions::damagedAside(memories->dir, rest)) {
        return damagedAnswer(arena, responder, "memory scope", rest, *aside);
      }
    }
    j::Value list = j::arr(arena);
    for (const auto& it : doc.items) {
      j::Value m = j::obj(arena);
      auto id_text = std::to_string(it.id);
      // The digits are copied into the arena because id_text ends with this pass of the loop,
      // while the list is serialised after the loop.
      auto id_copy = static_cast<char*>(arena.allocate(id_text.size(), 1));
      std::copy(id_text.begin(), id_text.end(), id_copy);
      if (!j::put(m, "id", j::Value::numberString({id_copy, id_text.size()})) ||
          !j::put(m, "kind", j::str(it.kind)) || !j::put(m, "text", j::str(it.text)) ||
          !j::put(m, "created", j::int_(it.created)) || !j::append(list, m)) {
        return fail(Err::OutOfMemory);
      }
    }
    j::Value body = j::obj(arena);
    if (!j::put(body, "scope", j::str(rest)) || !j::put(body, "memories", list)) return fail(Err::OutOfMemory);
    // The items' strings live in `doc` until the answer is written.
    return jsonValue(arena, responder, 200, body);
  } catch (const std::bad_alloc&) {
    // List building and arena allocation can throw. Turning that into a status keeps
    // std::bad_alloc from leaving the handler.
    return fail(Err::OutOfMemory);
  }
}

}  // namespace server::http
