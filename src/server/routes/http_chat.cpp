// The generation routes: chat completions (whole and streamed), text completions,
// tokenisation and model load / unload, with the id, token-limit and tool-name helpers
// they share.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>

#include "api/arena_text.h"
#include "server/memories.h"
#include "server/sessions/sessions.h"
#include "api/response_mapper.h"
#include "api/sse.h"
#include "api/tool_call_parser.h"
#include "server/http.h"

namespace server::http {

namespace j = api::jsonutil;
namespace em = api::error_mapper;
namespace rm = api::response_mapper;

namespace {

// The blank line made by the two newlines ends the event. It follows the finish chunk or an error
// event, and is left out when the client has gone or memory ran out.
constexpr std::string_view kDone = "data: [DONE]\n\n";
// The raw string needs its x delimiter because the message itself contains a closing bracket
// followed by a quote, which would end a plain raw string early.
constexpr std::string_view kInvalidSessionBody =
    R"x({"error":{"message":"invalid session id ([A-Za-z0-9._-]{1,64}, no leading dot)","type":"invalid_request_error"}})x";

// Takes the builder's Result directly, so that a failure to build the error body is passed on as a
// failure instead of being sent.
Status answer(Arena& arena, Responder responder, Result<em::ApiError> error) {
  if (!error) return fail(error.error());
  return Handler::apiError(arena, responder, *error);
}

// The "model" string, else the first available id, else the empty text.
std::string settleModel(const j::Value& body, const std::vector<std::string>& available) {
  if (auto m = j::getStr(body, "model")) return std::string(*m);
  return available.empty() ? std::string() : available.front();
}

rm::CompletionResult completionResult(const runtime::GenResult& r, std::uint64_t total_ms) {
  rm::CompletionResult c;
  c.text = r.text;
  c.finish_reason = r.finish_reason;
  c.prompt_tokens = r.prompt_tokens;
  c.completion_tokens = r.completion_tokens;
  c.backend = r.backend;
  c.reasoning = r.reasoning;
  c.total_time_ms = total_ms;
  return c;
}

// A clock that was set back gives 0 here, not a huge unsigned number. Parts of a millisecond are
// dropped: 1999999 ns count as 1 ms.
std::uint64_t msSince(std::int64_t t0_ns) {
  std::int64_t d = j::epochNanos() - t0_ns;
  return d > 0 ? static_cast<std::uint64_t>(d) / 1000000 : 0;
}

// Frames one chunk with the given delta and writes it; the write result is returned.
Result<bool> writeChunk(Arena& arena, Responder rsp, std::string_view id, std::string_view model,
                        std::int64_t created, const j::Value& delta, std::optional<std::string_view> finish) {
  auto chunk = rm::chatChunk(arena, id, model, created, delta, finish);
  if (!chunk) return fail(chunk.error());
  auto frame = api::sse::frameChunk(arena, *chunk);
  if (!frame) return fail(frame.error());
  return rsp.sseWrite(*frame);
}

// Takes the chunk as a Result so that calls to the chunk builders can be nested in it. An error
// means that the frame could not be built; a false value comes from the write itself, and
// StreamCtx takes it as the end of the client.
Result<bool> writeFrame(Arena& arena, Responder rsp, Result<j::Value> chunk) {
  if (!chunk) return fail(chunk.error());
  auto frame = api::sse::frameChunk(arena, *chunk);
  if (!frame) return fail(frame.error());
  return rsp.sseWrite(*frame);
}

// Builds a delta that carries a single key, such as "content" or "reasoning_content".
Result<j::Value> oneMember(Arena& arena, std::string_view key, j::Value value) {
  j::Value o = j::obj(arena);
  if (auto s = j::put(o, key, value); !s) return fail(s.error());
  return o;
}

// The first delta of a stream: it names the role and has empty content, so the chunks after it
// need to carry just their own text.
Result<j::Value> opener(Arena& arena) {
  j::Value o = j::obj(arena);
  if (!j::put(o, "role", j::str("assistant")) || !j::put(o, "content", j::str(""))) return fail(Err::OutOfMemory);
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

std::int64_t epochSecs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads the token limit; 0 stands for no usable one, be it missing, zero, negative or not an
// integer. max_completion_tokens wins by being present, not by being valid: with "x" there and
// max_tokens 50, the result is 0.
std::uint32_t maxTokensFrom(const j::Value& body) {
  auto v = j::get(body, "max_completion_tokens");
  if (!v) v = j::get(body, "max_tokens");
  if (!v) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (v->kind() == j::Kind::integer) {
    std::int64_t n = v->intValue();
    if (n <= 0) return 0;
    // Capped before the cast, which would otherwise wrap: 5000000000 becomes 4294967295, not
    // 705032704.
    return static_cast<std::uint32_t>(n < kMax ? n : kMax);
  }
  // An integer beyond 64 bits is kept as its text: positive ones take the cap.
  if (v->kind() == j::Kind::number_string) {
    std::string_view t = v->text();
    // Digits alone are accepted, so a sign, a fraction or an exponent gives 0, as in
    // "-99999999999999999999" or "1e30".
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    // A text made of zeros alone is still zero and must not take the cap below.
    if (t.find_first_not_of('0') == std::string_view::npos) return 0;
    return static_cast<std::uint32_t>(kMax);
  }
  return 0;
}

// The id is the time in milliseconds in hex, a dash and a running number in decimal: at 1000 ms
// with seq at 0 it is "3e8-1". The running number keeps ids apart within one millisecond. At most
// 16 + 1 + 20 characters and the terminator are written, so the buffer cannot overflow.
Result<std::string_view> Handler::nextId(Arena& arena) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::uint64_t n = seq.fetch_add(1) + 1;
  char buf[64];
  int len = std::snprintf(buf, sizeof buf, "%llx-%llu", static_cast<unsigned long long>(ms),
                          static_cast<unsigned long long>(n));
  return em::join(arena, {std::string_view(buf, static_cast<std::size_t>(len))});
}

// Collects the distinct function names in the order they first appear. An empty list makes
// chatCompletions skip tool-call parsing and stream token by token. Entries without a function
// object or a name are passed over, not refused. The names are views, so the parsed body has to
// outlive them.
Result<std::vector<std::string_view>> Handler::toolNames(Arena&, const j::Value& body) {
  try {
    std::vector<std::string_view> names;
    // With "none", in either letter case, the request is handled as if it had listed no tools,
    // even when it did.
    if (auto choice = j::getStr(body, "tool_choice"); choice && equalsNoCase(api::arena_text::trim6(*choice), "none")) {
      return names;
    }
    auto tools = j::get(body, "tools");
    if (!tools || tools->kind() != j::Kind::array) return names;
    for (const j::Value& t : tools->items()) {
      auto fn = j::get(t, "function");
      if (!fn || fn->kind() != j::Kind::object) continue;
      auto name = j::getStr(*fn, "name");
      if (!name) continue;
      bool seen = false;
      for (std::string_view n : names) seen = seen || n == *name;
      if (!seen) names.push_back(*name);
    }
    return names;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Searches from the end, and the first user message met decides. If that one has no content the
// result is empty; an earlier user message is not tried. Content that is not a string, such as a
// list of parts, is returned as its JSON text.
Result<std::optional<std::string_view>> Handler::lastUserText(Arena& arena, const j::Value& messages) {
  auto items = messages.items();
  // The index is tested before it is lowered, so an empty list never enters the loop and the
  // unsigned value is not used after wrapping below 0.
  for (std::size_t i = items.size(); i-- > 0;) {
    const j::Value& m = items[i];
    if (m.kind() != j::Kind::object) continue;
    auto role = j::getStr(m, "role");
    if (!role || *role != "user") continue;
    auto content = j::get(m, "content");
    if (!content) return std::optional<std::string_view>();
    if (content->kind() == j::Kind::string) return std::optional<std::string_view>(content->text());
    auto text = j::stringify(arena, *content);
    if (!text) return fail(text.error());
    return std::optional<std::string_view>(*text);
  }
  return std::optional<std::string_view>();
}

// Prepares a request that names a session: work becomes what the engine runs on, and the returned
// context holds what sessionAppend stores later. An empty optional has one meaning, an invalid id,
// which the caller answers with 400. Failures to build values come back as errors.
Result<std::optional<Handler::SessCtx>> Handler::joinSession(Arena& arena, std::string_view original,
                                                             const j::Value& body, j::Value& work,
                                                             std::string_view sid, std::string_view model) {
  if (!server::sessions::validId(sid)) return std::optional<SessCtx>();
  try {
    server::sessions::Loaded loaded;  // a missing or deleted session is an empty one
    if (auto l = sessions->load(arena, sid)) loaded = *l;
    auto fresh = server::sessions::assemble(arena, work, loaded);
    if (!fresh) return fail(fresh.error());
    j::Value fresh_array = j::arr(arena);
    for (const j::Value& t : *fresh) {
      if (!j::append(fresh_array, t)) return fail(Err::OutOfMemory);
    }

    SessCtx ctx;
    ctx.store = sessions;
    ctx.id = sid;
    ctx.model = model;
    // Recall and compaction both use this scope, so sessions that send the same "user" share it.
    // Without a "user" string the session id serves, and the session stands alone.
    ctx.scope = j::getStr(body, "user").value_or(sid);
    // The session keeps the turns exactly as the client sent them, numbers included, so
    // they are taken from a second reading of the body that keeps number texts.
    ctx.new_turns = fresh_array;
    std::string_view text = original;
    // These three bytes are the UTF-8 byte order mark, which is not part of the JSON text.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (auto verbatim = text.empty() ? Result<j::Value>(fail(Err::SyntaxError)) : j::parseKeepingNumberText(arena, text)) {
      auto exact = server::sessions::newTurns(*verbatim);
      // The second reading replaces the turns just when both readings agree on their number;
      // otherwise the first set stays, so that the stored turns match those that were run.
      if (exact.size() == fresh->size()) {
        j::Value exact_array = j::arr(arena);
        for (const j::Value& t : exact) {
          if (!j::append(exact_array, t)) return fail(Err::OutOfMemory);
        }
        ctx.new_turns = exact_array;
      }
    }

    // Recall searches with the last user text among the new turns, not among the stored history. A
    // recall that fails is skipped and the request goes on without memories.
    if (memories != nullptr && engine) {
      auto last = lastUserText(arena, fresh_array);
      if (!last) return fail(last.error());
      if (*last) {
        if (auto recalled = memories->recall(*engine, ctx.scope, **last)) {
          // Changes work but not ctx.new_turns, so the recalled text reaches the engine without
          // being written into the session as a turn.
          if (auto s = injectMemories(arena, work, fresh->size(), *recalled); !s) return fail(s.error());
        }
      }
    }
    return std::optional<SessCtx>(ctx);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Stores the new turns together with the generated text, then checks whether the session has
// outgrown its limits. Without a session it does nothing. A failed append is not reported, so the
// client still gets the answer that was generated.
Status Handler::sessionAppend(const std::optional<SessCtx>& sess, std::string_view text) {
  if (!sess || sess->store == nullptr) return {};
  auto appended = sess->store->append(sess->id, sess->new_turns.items(), text);
  if (!appended) return {};
  const auto [bytes, count] = *appended;
  const auto& store = *sess->store;
  // Both limits are exceeded, not reached: with max_turns 40, count 40 passes and 41 starts
  // compaction. A max_turns of 0 turns the count limit off and leaves the byte limit.
  if (bytes > store.compact_bytes || (store.max_turns != 0 && count > store.max_turns)) {
    if (engine) sess->store->compactAsync(*engine, sess->id, sess->model, sess->scope);
  }
  return {};
}

// Gives the heading and one dashed line per memory: for "a" and "b" the heading is followed by the
// lines "- a" and "- b".
std::string Handler::memoryText(std::span<const std::string> memories) {
  std::string text = "Long-term memory (may be relevant):";
  for (const std::string& m : memories) text.append("\n- ").append(m);
  return text;
}

// Puts the memories into one system message placed between the stored history and the new turns.
// With 5 messages of which 2 are new, it goes in at index 3 and the list grows to 6. Nothing
// changes when there are no memories or "messages" is not an array.
Status Handler::injectMemories(Arena& arena, j::Value& body, std::size_t new_turns,
                               std::span<const std::string> memories) {
  try {
    auto messages = j::get(body, "messages");
    if (!messages || messages->kind() != j::Kind::array || memories.empty()) return {};
    auto items = messages->items();
    // Guards the subtraction below, which is unsigned and would wrap to a huge index.
    if (items.size() < new_turns) return {};
    const std::string text = memoryText(memories);
    j::Value m = j::obj(arena);
    // text is a local string that is gone after the return, while the message lives on in body, so
    // its characters are copied into the arena.
    if (!j::put(m, "role", j::str("system")) || !j::put(m, "content", j::str(api::arena_text::copy(arena, text)))) {
      return fail(Err::OutOfMemory);
    }
    j::Value out = j::arr(arena);
    const std::size_t at = items.size() - new_turns;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i == at && !j::append(out, m)) return fail(Err::OutOfMemory);
      if (!j::append(out, items[i])) return fail(Err::OutOfMemory);
    }
    // With no new turns the insert position lies past the last element, which the loop never
    // reaches, so the message is appended here.
    if (at == items.size() && !j::append(out, m)) return fail(Err::OutOfMemory);
    // The new list is put in place as the last step, so a failure while it is being built leaves
    // the body's "messages" as they were.
    if (!j::put(body, "messages", out)) return fail(Err::OutOfMemory);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// The common start of the POST routes, with three outcomes: an error, an empty optional when the
// request needs no further work from the route, or the parsed body. Callers must test both levels
// before they use the value. It also ensures that engine is set for the code after it.
Result<std::optional<j::Value>> Handler::postJsonBody(Arena& arena, const Request& request, Responder responder,
                                                      std::string_view path, bool in_place) {
  if (!engine) {
    if (auto st = notAvailable(arena, request, path, "POST", true, responder); !st) return fail(st.error());
    return std::optional<j::Value>{};
  }
  auto go = precheck(arena, request, "POST", true, responder);
  if (!go) return fail(go.error());
  if (!*go) return std::optional<j::Value>{};
  // With in_place the reader is handed the request's own bytes, so request.body must not be taken
  // for the original text afterwards. Otherwise it gets null and the text stays as it came.
  return readJsonBody(arena, request.body, responder, in_place ? request.body_bytes : nullptr);
}

// ---------------------------------------------------------------------------
// Chat completions
// ---------------------------------------------------------------------------

Status Handler::chatCompletions(Arena& arena, const Request& request, Responder responder) {
  // A request that may name a session is parsed from a copy, so that its text stays intact
  // for the session store, which keeps the turns exactly as sent.
  const bool keep_text = sessions != nullptr && request.body.find("session") != std::string_view::npos;
  auto parsed = postJsonBody(arena, request, responder, "/v1/chat/completions", !keep_text);
  if (!parsed) return fail(parsed.error());
  if (!*parsed) return {};
  const j::Value& body = **parsed;
  // A "messages" of another kind would run as an empty text prompt and fail as the
  // server's error; it is the request's.
  if (auto msgs = j::get(body, "messages"); msgs && msgs->kind() != j::Kind::array) {
    return answer(arena, responder, em::badRequest(arena, "'messages' must be an array"));
  }

  auto available = engine->availableModelIds();
  if (!available) return fail(available.error());
  // When the engine has no models and the request names none, the name is empty, the search below
  // finds nothing, and the client is told that the model was not found.
  std::string model_s = settleModel(body, *available);
  bool known = false;
  for (const std::string& id : *available) known = known || id == model_s;
  auto model = em::join(arena, {model_s});
  if (!model) return fail(model.error());
  if (!known) return answer(arena, responder, em::modelNotFound(arena, *model));

  auto next = nextId(arena);
  if (!next) return fail(next.error());
  auto id = rm::chatId(arena, *next);
  if (!id) return fail(id.error());
  std::int64_t created = epochSecs();

  auto tool_names = toolNames(arena, body);
  if (!tool_names) return fail(tool_names.error());

  auto stream_v = j::get(body, "stream");
  // Just the JSON value true asks for a stream; the text "true" or the number 1 gets a whole
  // answer.
  bool stream = stream_v && stream_v->kind() == j::Kind::boolean && stream_v->boolValue();

  // The working body: a new top-level object with the same members, so the session and
  // memory steps can replace "messages" without touching the request.
  j::Value work = j::obj(arena);
  for (const j::Member& m : body.members()) {
    if (auto s = j::put(work, m.key, m.value); !s) return fail(s.error());
  }

  std::optional<SessCtx> sess;
  if (sessions != nullptr) {
    if (auto sid = j::getStr(body, "session")) {
      // After an in-place parse the bytes may no longer be the text that was sent, so an empty
      // text is passed in place of the original.
      auto joined = joinSession(arena, keep_text ? request.body : std::string_view(), body, work, *sid, *model);
      if (!joined) return fail(joined.error());
      if (!*joined) {
        responder.json(400, kInvalidSessionBody);
        return {};
      }
      // A session whose document was found damaged is not continued as a new, empty one.
      if (auto aside = sessions->damagedName(*sid)) {
        // joinSession goes on with an empty session when the load fails, so this check is what
        // stops such a request before anything is generated or appended.
        const std::string text = server::sessions::damagedText("session", *sid, *aside);
        auto msg = em::join(arena, {text});
        if (!msg) return fail(msg.error());
        return Handler::apiError(arena, responder, em::err(arena, 500, "server_error", "session_damaged", *msg));
      }
      sess = **joined;
    }
  }

  runtime::GenRequest gen;
  try {
    gen.model = model_s;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  // The engine gets work and not body, since the session history and the memories were added to
  // work.
  gen.raw = work;
  gen.max_tokens = maxTokensFrom(work);
  gen.stream = stream;
  gen.watch = responder.watch();

  // Both streamed paths leave before gen.hold is set below. streamChat installs its own hold,
  // which sends events, while streamChatWithTools runs without one; the JSON hold would send the
  // wrong kind of head for a stream.
  if (stream) {
    if (!tool_names->empty()) return streamChatWithTools(arena, gen, *id, *model, created, *tool_names, sess, responder);
    return streamChat(arena, gen, *id, *model, created, sess, responder);
  }
  // A whole answer that waits through a long run has its head sent first and spaces
  // ahead of its body meanwhile.
  gen.hold = runtime::RunHold{&responder, [](void* r) { return static_cast<const Responder*>(r)->holdJson(); },
                              [](void* r) { return static_cast<const Responder*>(r)->sseWrite(" "); }};

  // Taken right before the call, so the reported time covers generate, including a wait inside it,
  // but not the parsing and session work above.
  std::int64_t t0 = j::epochNanos();
  runtime::ErrMsg e;
  auto result = engine->generate(arena, gen, e);
  if (!result) return engineError(arena, responder, result.error(), e.msg);
  // The text is stored as generated, before tool calls are taken out of it. A failure here ends
  // the request before an answer is built.
  if (auto s = sessionAppend(sess, result->text); !s) return s;
  // Stopped because the client left: the turn and the text generated so far are stored
  // above, but nothing is answered (the connection ends).
  if (result->client_left) return {};
  rm::CompletionResult cr = completionResult(*result, msSince(t0));

  if (!tool_names->empty()) {
    // Runs just when the request offered tools, and looks for the names collected from it. If no
    // call is found, control falls through to the plain completion, which uses the untouched text.
    auto out = api::tool_call_parser::parseWithKnown(arena, result->text,
                                                     std::span<const std::string_view>(*tool_names));
    if (!out) return fail(out.error());
    if (!out->tool_calls.empty()) {
      auto v = rm::chatCompletionWithToolCalls(arena, *id, *model, created, cr, out->tool_calls, out->content);
      if (!v) return fail(v.error());
      return jsonValue(arena, responder, 200, *v);
    }
  }
  auto v = rm::chatCompletion(arena, *id, *model, created, cr);
  if (!v) return fail(v.error());
  return jsonValue(arena, responder, 200, *v);
}

// ---------------------------------------------------------------------------
// Streamed chat
// ---------------------------------------------------------------------------

Handler::StreamCtx::StreamCtx(Responder rsp_, std::string_view id_, std::string_view model_, std::int64_t created_,
                              std::pmr::memory_resource* upstream)
    : frame_arena(frame_buf, sizeof frame_buf, upstream), rsp(rsp_), id(id_), model(model_), created(created_) {}

// Sends one piece of text as one event. The copy, the delta and the frame are all built in
// frame_arena, which is emptied after each piece, so a long answer does not pile up memory in the
// request's arena. The key decides whether the piece counts as answer or reasoning.
Status Handler::StreamCtx::onTokenInner(std::string_view piece, std::string_view key) {
  // Empties the arena on each way out, early returns and exceptions included. Nothing built in
  // frame_arena may therefore be kept beyond this call.
  struct Empty {
    std::pmr::monotonic_buffer_resource& a;
    ~Empty() { a.release(); }
  } empty{frame_arena};
  try {
    // Sends the opener if onOpen has not done so yet, so that the role comes before the first
    // text. The write may find the client gone, hence the second look at alive.
    if (auto s = sendOpener(); !s) return s;
    if (!alive) return {};
    std::string_view copy = api::arena_text::copy(frame_arena, piece);
    auto delta = oneMember(frame_arena, key, j::str(copy));
    if (!delta) return fail(delta.error());
    auto w = writeChunk(frame_arena, rsp, id, model, created, *delta, std::nullopt);
    if (!w) return fail(w.error());
    // A refused write is no error: it clears alive, and from then on the callbacks return false
    // without writing.
    if (!*w) alive = false;
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Shared by onOpen and onTokenInner, whichever comes first, so the opener goes out at most once.
// It allocates from frame_arena but does not empty it; that is left to the caller.
Status Handler::StreamCtx::sendOpener() {
  if (!first) return {};
  // Cleared before the write, so an opener that failed is not tried again.
  first = false;
  auto w = writeFrame(frame_arena, rsp, [&]() -> Result<j::Value> {
    auto d = opener(frame_arena);
    if (!d) return d;
    return rm::chatChunk(frame_arena, id, model, created, *d, std::nullopt);
  }());
  if (!w) return fail(w.error());
  if (!*w) alive = false;
  return {};
}

// The hold's opening callback, given to the engine by streamChat. It sends the opener before there
// is a token, so that a waiting client already sees the stream begin. The result tells whether the
// stream can still be written to.
bool Handler::StreamCtx::onOpen(void* p) {
  auto* ctx = static_cast<Handler::StreamCtx*>(p);
  if (!ctx->alive) return false;
  struct Empty {
    std::pmr::monotonic_buffer_resource& a;
    ~Empty() { a.release(); }
  } empty{ctx->frame_arena};
  try {
    if (auto s = ctx->sendOpener(); !s) {
      ctx->alive = false;
      // alive alone would look like a client that left. oom lets streamChat tell the two apart and
      // end without closing events.
      ctx->oom = true;
    }
  } catch (const std::bad_alloc&) {
    ctx->alive = false;
    ctx->oom = true;
  }
  return ctx->alive;
}

// A comment line: every event-stream reader skips it.
bool Handler::StreamCtx::onBeat(void* p) {
  auto* ctx = static_cast<Handler::StreamCtx*>(p);
  // alive is tested first, so that nothing is written after an earlier write has failed.
  if (ctx->alive && !ctx->rsp.sseWrite(": keep-alive\n\n")) ctx->alive = false;
  return ctx->alive;
}

namespace {
// Common body of onToken and onReasoning. A callback can return no more than a bool, so a failure
// is kept in the context's flags, where streamChat finds it after the run.
bool deliver(void* p, std::string_view piece, std::string_view key) {
  auto* ctx = static_cast<Handler::StreamCtx*>(p);
  if (!ctx->alive) return false;
  if (auto s = ctx->onTokenInner(piece, key); !s) {
    ctx->alive = false;
    ctx->oom = true;
    return false;
  }
  return ctx->alive;
}
}  // namespace

// Answer text and reasoning travel under different delta keys, so a client can keep them apart.
bool Handler::StreamCtx::onToken(void* ctx, std::string_view piece) { return deliver(ctx, piece, "content"); }
bool Handler::StreamCtx::onReasoning(void* ctx, std::string_view piece) {
  return deliver(ctx, piece, "reasoning_content");
}
bool Handler::StreamCtx::backlogged(void* ctx) { return static_cast<Handler::StreamCtx*>(ctx)->rsp.backlogged(); }

// Streams the answer while it is generated. The head is sent before the run, so from there on the
// status code is fixed and a failure can be told just as an event. The order at the end matters:
// store the exchange, check for a client that left, send the finish chunk, then [DONE].
Status Handler::streamChat(Arena& arena, const runtime::GenRequest& req, std::string_view id, std::string_view model,
                           std::int64_t created, const std::optional<SessCtx>& sess, Responder responder) {
  // If the stream cannot be started there is no one to write to, so the engine is not run at all.
  if (!responder.sseStart()) return {};
  std::unique_ptr<StreamCtx> ctx;
  try {
    // Kept on the heap since it carries its own frame buffer. The sink and the hold both point to
    // it and its arena points into it, so it must neither move nor be freed before generateStream
    // returns.
    ctx = std::make_unique<StreamCtx>(responder, id, model, created);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  runtime::ErrMsg e;
  runtime::StreamSink sink{ctx.get(), &StreamCtx::onToken, &StreamCtx::onReasoning, &StreamCtx::backlogged};
  // The request is const, so the hold is attached to a copy.
  runtime::GenRequest held = req;
  // The hold and the sink share one context, so a beat that finds the client gone also stops the
  // token callbacks, and the other way round.
  held.hold = runtime::RunHold{ctx.get(), &StreamCtx::onOpen, &StreamCtx::onBeat};
  auto result = engine->generateStream(arena, held, sink, e);
  // Memory ran out with the 200 head already sent: no closing events; the connection
  // cannot carry another answer and ends after this request.
  if (ctx->oom) return fail(Err::OutOfMemory);
  // The 200 head is already out, so the error goes as an event of its own, followed by [DONE], and
  // the request counts as handled.
  if (!result) {
    if (result.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
    auto text = runtime::displayError(result.error(), e.msg);
    if (!text) return fail(text.error());
    auto copy = em::join(arena, {*text});
    if (!copy) return fail(copy.error());
    auto mapped = mapEngineError(arena, result.error(), *copy);  // the body engineError would send
    if (!mapped) return fail(mapped.error());
    auto frame = api::sse::frameChunk(arena, mapped->body);
    if (!frame) return fail(frame.error());
    responder.sseWrite(*frame);
    responder.sseWrite(kDone);
    responder.sseEnd();
    return {};
  }
  // The exchange is stored before the closing events go out: a client that sends its next
  // request as soon as it reads the finish reason or [DONE] finds its last exchange there.
  // A client that left keeps its turn and the text generated so far in the session.
  if (auto s = sessionAppend(sess, result->text); !s) return s;
  // Stopped because the client left: a cut answer, never closed as complete.
  if (result->client_left) return {};
  // The closing chunk has an empty delta and is the one that carries the finish reason.
  auto empty = j::obj(arena);
  // Just a failure to build the frame is returned; a false from the write is ignored, as there is
  // nothing left to stop.
  auto w = writeChunk(arena, responder, id, model, created, empty, std::string_view(result->finish_reason));
  if (!w) return fail(w.error());
  responder.sseWrite(kDone);
  responder.sseEnd();
  return {};
}

// Used when the request offers tools. The parser works on the whole text, so the answer is
// generated completely first and then sent as a short series of chunks: the opener, the reasoning
// if there is some, the tool calls or the text, and the finish reason.
Status Handler::streamChatWithTools(Arena& arena, const runtime::GenRequest& req, std::string_view id,
                                    std::string_view model, std::int64_t created,
                                    std::span<const std::string_view> tool_names, const std::optional<SessCtx>& sess,
                                    Responder responder) {
  runtime::ErrMsg e;
  // No head has been sent yet, so an engine error can still be answered with its own status,
  // unlike in streamChat.
  auto result = engine->generate(arena, req, e);
  if (!result) return engineError(arena, responder, result.error(), e.msg);
  if (auto s = sessionAppend(sess, result->text); !s) return s;
  // A client that left gets no stream: its cut answer is stored, never replayed as complete.
  if (result->client_left) return {};
  auto out = api::tool_call_parser::parseWithKnown(arena, result->text, tool_names);
  if (!out) return fail(out.error());
  // Started after generation, storing and parsing, the steps that can fail for reasons other than
  // the sending itself.
  if (!responder.sseStart()) return {};

  auto op = opener(arena);
  if (!op) return fail(op.error());
  if (auto w = writeChunk(arena, responder, id, model, created, *op, std::nullopt); !w) return fail(w.error());
  if (!result->reasoning.empty()) {
    auto d = oneMember(arena, "reasoning_content", j::str(result->reasoning));
    if (!d) return fail(d.error());
    if (auto w = writeChunk(arena, responder, id, model, created, *d, std::nullopt); !w) return fail(w.error());
  }
  std::string_view finish = result->finish_reason;
  if (!out->tool_calls.empty()) {
    // Each call takes two frames with the same index i, first its start and then its arguments, so
    // two calls give four frames numbered 0, 0, 1, 1.
    for (std::size_t i = 0; i < out->tool_calls.size(); ++i) {
      const auto& call = out->tool_calls[i];
      if (auto w = writeFrame(arena, responder, rm::chatChunkToolCallStart(arena, id, model, created, i, call)); !w) {
        return fail(w.error());
      }
      if (auto w = writeFrame(arena, responder, rm::chatChunkToolCallArgs(arena, id, model, created, i, call)); !w) {
        return fail(w.error());
      }
    }
    // Replaces the engine's own finish reason, since the answer now ends in calls.
    finish = "tool_calls";
  } else if (!out->content.empty()) {
    auto d = oneMember(arena, "content", j::str(out->content));
    if (!d) return fail(d.error());
    if (auto w = writeChunk(arena, responder, id, model, created, *d, std::nullopt); !w) return fail(w.error());
  }
  if (auto w = writeChunk(arena, responder, id, model, created, j::obj(arena), finish); !w) return fail(w.error());
  responder.sseWrite(kDone);
  responder.sseEnd();
  return {};
}

// ---------------------------------------------------------------------------
// Text completions
// ---------------------------------------------------------------------------

Status Handler::completions(Arena& arena, const Request& request, Responder responder) {
  auto parsed = postJsonBody(arena, request, responder, "/v1/completions");
  if (!parsed) return fail(parsed.error());
  if (!*parsed) return {};
  const j::Value& body = **parsed;
  // A prompt of another kind, such as a list, is refused here in the same way as a missing one.
  if (!j::getStr(body, "prompt")) {
    return answer(arena, responder,
                  em::err(arena, 400, "invalid_request_error", "bad_request", "'prompt' (string) is required"));
  }
  auto available = engine->availableModelIds();
  if (!available) return fail(available.error());
  // Unlike in chatCompletions, the name is not compared with the available ids; an unknown one
  // goes to generate, and whatever error that gives is answered by engineError.
  std::string model_s = settleModel(body, *available);
  auto model = em::join(arena, {model_s});
  if (!model) return fail(model.error());

  auto next = nextId(arena);
  if (!next) return fail(next.error());
  auto id = rm::completionId(arena, *next);
  if (!id) return fail(id.error());
  std::int64_t created = epochSecs();

  runtime::GenRequest gen;
  try {
    gen.model = model_s;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  gen.raw = body;
  gen.max_tokens = maxTokensFrom(body);
  // This route does not look at "stream" and answers with one whole body.
  gen.stream = false;
  gen.watch = responder.watch();
  runtime::ErrMsg e;
  std::int64_t t0 = j::epochNanos();
  auto result = engine->generate(arena, gen, e);
  if (!result) return engineError(arena, responder, result.error(), e.msg);
  if (result->client_left) return {};
  rm::CompletionResult cr = completionResult(*result, msSince(t0));
  auto v = rm::textCompletion(arena, *id, *model, created, cr);
  if (!v) return fail(v.error());
  return jsonValue(arena, responder, 200, *v);
}

// ---------------------------------------------------------------------------
// Tokenize
// ---------------------------------------------------------------------------

Status Handler::tokenize(Arena& arena, const Request& request, Responder responder) {
  auto parsed = postJsonBody(arena, request, responder, "/v1/tokenize");
  if (!parsed) return fail(parsed.error());
  if (!*parsed) return {};
  const j::Value& body = **parsed;

  // Stays a view into the body or the arena, both of which last for the request. It remains empty
  // if the request names no model and none is available, and the engine then decides.
  std::string_view model;
  if (auto m = j::get(body, "model")) {
    if (m->kind() == j::Kind::string) {
      model = m->text();
    } else {
      // A model that is not a string is used as its JSON text, so the number 7 becomes "7".
      auto t = j::stringify(arena, *m);
      if (!t) return fail(t.error());
      model = *t;
    }
  } else {
    auto available = engine->availableModelIds();
    if (!available) return fail(available.error());
    if (!available->empty()) {
      // The list of ids ends with this block, so the chosen name is joined into the arena to
      // outlive it.
      auto c = em::join(arena, {available->front()});
      if (!c) return fail(c.error());
      model = *c;
    }
  }
  auto text = j::getStr(body, "text");
  if (!text) {
    return answer(arena, responder,
                  em::err(arena, 400, "invalid_request_error", "bad_request", "'text' (string) is required"));
  }
  runtime::ErrMsg e;
  auto ids = engine->tokenize(model, *text, e);
  if (!ids) return engineError(arena, responder, ids.error(), e.msg);
  // {"model":...,"tokens":N,"ids":[...]}, written as it is produced: the ids stay in
  // their compact form (four bytes each) and their text never exists whole.
  auto quoted = j::stringify(arena, j::str(model));
  if (!quoted) return fail(quoted.error());
  // Room for the 20 digits of the largest 64-bit count. to_chars writes no terminator, so the
  // length comes from the returned pointer.
  char count[24];
  const std::string_view count_text(count, static_cast<std::size_t>(std::to_chars(count, count + sizeof count, ids->size()).ptr - count));
  // For a model m and two ids this gives {"model":"m","tokens":2,"ids":[ and the list and the
  // closing brackets follow as separate pieces.
  auto head = em::join(arena, {R"({"model":)", *quoted, R"(,"tokens":)", count_text, R"(,"ids":[)"});
  if (!head) return fail(head.error());
  // Produces the body step by step: more is called again and again, and stage and next remember
  // where it stopped. A piece made of ids is a view into buf, which the next call overwrites, so
  // it has to be used up before then.
  struct Pieces {
    std::string_view head;
    std::span<const std::uint32_t> ids;
    std::size_t next = 0;
    int stage = 0;  // 0 head, 1 ids, 2 tail, 3 done
    char buf[16384];
    // Counts decimal digits without writing them: 0 has 1 and 4294967295 has 10. The length worked
    // out below relies on this matching what to_chars writes.
    static std::size_t digits(std::uint32_t v) {
      std::size_t n = 1;
      while (v >= 10) {
        v /= 10;
        ++n;
      }
      return n;
    }
    static bool more(void* c, std::string_view& piece) {
      auto* p = static_cast<Pieces*>(c);
      switch (p->stage) {
        case 0:
          // With no ids the middle stage is skipped, which avoids handing out an empty piece.
          p->stage = p->ids.empty() ? 2 : 1;
          piece = p->head;
          return true;
        case 1: {
          std::size_t len = 0;
          // 11 is the most one id can take, a comma and ten digits, so an id is never split
          // between pieces and to_chars cannot run out of room.
          while (p->next < p->ids.size() && len + 11 <= sizeof p->buf) {
            // Depends on the position in the whole list, not in the buffer, so the comma is also
            // written when an id opens a new buffer.
            if (p->next > 0) p->buf[len++] = ',';
            len = static_cast<std::size_t>(std::to_chars(p->buf + len, p->buf + sizeof p->buf, p->ids[p->next]).ptr - p->buf);
            ++p->next;
          }
          // As long as ids remain the stage stays at 1, and the next call refills the buffer from
          // next.
          if (p->next == p->ids.size()) p->stage = 2;
          piece = std::string_view(p->buf, len);
          return true;
        }
        case 2:
          p->stage = 3;
          piece = "]}";
          return true;
        default:
          return false;
      }
    }
  };
  // Too large to put on the stack lightly, with its 16384-byte buffer. Written without
  // parentheses, new leaves that buffer unfilled instead of clearing it, and nothrow turns a
  // failed allocation into the error below.
  std::unique_ptr<Pieces> pieces(new (std::nothrow) Pieces);
  if (!pieces) return fail(Err::OutOfMemory);
  pieces->head = *head;
  // Borrows the ids from the local result, so pieces and ids must both stay alive until jsonPieces
  // is done with them.
  pieces->ids = *ids;
  // The length is given before the pieces are made, so it has to be exact: head, the two closing
  // characters, one comma fewer than there are ids, and the digits. For ids 7 and 42 that is 2 + 1
  // + 1 + 2 = 6 after the head, the size of "7,42]}".
  std::size_t length = head->size() + 2 + (ids->empty() ? 0 : ids->size() - 1);
  for (std::uint32_t t : *ids) length += Pieces::digits(t);
  responder.jsonPieces(200, length, BodyPieces{pieces.get(), &Pieces::more});
  return {};
}

// ---------------------------------------------------------------------------
// Model load and unload
// ---------------------------------------------------------------------------

Status Handler::modelAdmin(Arena& arena, const Request& request, Responder responder, bool load) {
  // Load and unload share this code, so the path comes from the request itself.
  auto parsed = postJsonBody(arena, request, responder, routingPath(request.target));
  if (!parsed) return fail(parsed.error());
  if (!*parsed) return {};
  const j::Value& body = **parsed;

  auto required = [&]() { return answer(arena, responder, em::badRequest(arena, "'model' is required")); };
  auto mv = j::get(body, "model");
  // A null model counts as missing, and so does a string that is empty after trimming.
  if (!mv || mv->isNull()) return required();
  std::string_view id;
  if (mv->kind() == j::Kind::string) {
    id = api::arena_text::trim6(mv->text());
    if (id.empty()) return required();
  } else {
    auto t = j::stringify(arena, *mv);
    if (!t) return fail(t.error());
    id = *t;
  }

  std::string_view status;
  if (load) {
    // Has to come before the check of available ids, which could otherwise refuse a catalog model
    // that is not on disk yet before its download is started.
    auto answered = catalogStep(arena, id, responder);
    if (!answered) return fail(answered.error());
    if (*answered) return {};
    auto available = engine->availableModelIds();
    if (!available) return fail(available.error());
    bool known = false;
    for (const std::string& a : *available) known = known || a == id;
    if (!known) return answer(arena, responder, em::modelNotFound(arena, id));
    runtime::ErrMsg e;
    if (auto s = engine->loadModel(id, e); !s) return engineError(arena, responder, s.error(), e.msg);
    status = "loaded";
  } else {
    // Unloading a model that is not loaded is no error: the answer is still 200, with "not_loaded"
    // as its status.
    status = engine->unloadModel(id) ? "unloaded" : "not_loaded";
  }

  // Read after the load or unload, so the list in the answer shows the state that followed it.
  auto loaded = engine->loadedModelIds();
  if (!loaded) return fail(loaded.error());
  try {
    j::Value list = j::arr(arena);
    for (const std::string& l : *loaded) {
      // The strings belong to the local list, so each is joined into the arena before the JSON
      // refers to it.
      auto c = em::join(arena, {l});
      if (!c) return fail(c.error());
      if (auto s = j::append(list, j::str(*c)); !s) return s;
    }
    j::Value o = j::obj(arena);
    if (!j::put(o, "model", j::str(id)) || !j::put(o, "status", j::str(status)) || !j::put(o, "loaded", list)) {
      return fail(Err::OutOfMemory);
    }
    return jsonValue(arena, responder, 200, o);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace server::http
