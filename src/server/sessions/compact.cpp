// Assembly of a session request and background compaction: the older half of a long
// conversation is folded into a running summary by the model, and durable facts about the
// user are handed to the memory store.
#include <algorithm>
#include <new>

#include "runtime/runtime.h"
#include "server/memories.h"
#include "server/sessions/sessions.h"
#include "sync.h"

namespace server::sessions {

namespace j = api::jsonutil;

namespace {

// An item that is not an object counts as not system, so it ends the leading run in messagesOf and
// is treated as a turn.
bool isSystemMessage(const j::Value& m) {
  if (m.kind() != j::Kind::object) return false;
  auto role = j::getStr(m, "role");
  return role && *role == "system";
}

// {"model": model, "messages": [system, user], "max_tokens": n} and its request.
Result<runtime::GenRequest> request(Arena& arena, std::string_view model, std::string_view system,
                                    std::string_view user, std::size_t max_tokens) {
  try {
    j::Value sys = j::obj(arena), usr = j::obj(arena), msgs = j::arr(arena), body = j::obj(arena);
    if (!j::put(sys, "role", j::str("system")) || !j::put(sys, "content", j::str(system)) ||
        !j::put(usr, "role", j::str("user")) || !j::put(usr, "content", j::str(user)) || !j::append(msgs, sys) ||
        !j::append(msgs, usr) || !j::put(body, "model", j::str(model)) || !j::put(body, "messages", msgs) ||
        !j::put(body, "max_tokens", j::int_(static_cast<std::int64_t>(max_tokens)))) {
      return fail(Err::OutOfMemory);
    }
    // The request's raw body is built in the arena, so the arena must outlive the returned
    // request. The token limit is set both in the body and in the field, and the two must agree.
    runtime::GenRequest req;
    req.model = std::string(model);
    req.raw = body;
    req.max_tokens = max_tokens;
    req.stream = false;
    return req;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// The turn as one line of the folding prompt: "role: content\n", the content cut to 2000
// bytes at a character boundary.
void appendTurnLine(Arena& arena, std::string& prompt, const j::Value& turn) {
  // A turn without a readable role is folded as "user", and one that is not an object becomes the
  // line "user: " with no content.
  std::string_view role = "user";
  std::string_view content;
  if (turn.kind() == j::Kind::object) {
    if (auto r = j::getStr(turn, "role")) role = *r;
    if (auto c = j::get(turn, "content")) {
      if (c->kind() == j::Kind::string) {
        content = c->text();
      } else if (auto text = j::stringify(arena, *c)) {
        content = *text;
      } else {
        // Throwing abandons the whole compaction in compactMain. Going on with empty content would
        // count the turn as folded and remove it from the session without its words having reached
        // the summary.
        throw std::bad_alloc();
      }
    }
  }
  prompt.append(role).append(": ");
  prompt.append(server::memories::cutUtf8(content, kFoldedContentBytes));
  prompt.push_back('\n');
}

// Strips blanks and list marks from both ends, so "- Likes tea *" becomes "Likes tea". The result
// is a view into the same bytes, and marks inside the text stay.
std::string_view trimFact(std::string_view s) {
  auto strip = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '-' || c == '*'; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

GenerateFn engineGenerate(const runtime::Engine& engine) {
  // The engine is captured by value because the function runs later on the compaction thread, when
  // the caller's reference may be gone. The error message is dropped: callers just see that there
  // is no text.
  return [engine](Arena& arena, const runtime::GenRequest& req) -> std::optional<std::string> {
    runtime::ErrMsg e;
    auto r = engine.generate(arena, req, e);
    if (!r) return std::nullopt;
    return std::move(r->text);
  };
}

namespace {
// The messages array of a body and the length of its leading run of system messages.
std::optional<std::pair<std::span<const j::Value>, std::size_t>> messagesOf(const j::Value& body) {
  if (body.kind() != j::Kind::object) return std::nullopt;
  auto messages = j::get(body, "messages");
  if (!messages || messages->kind() != j::Kind::array) return std::nullopt;
  auto items = messages->items();
  // Only the unbroken run at the front counts. For system, system, user, system, user the length
  // is 2, and the later system message belongs to the turns.
  std::size_t lead = 0;
  while (lead < items.size() && isSystemMessage(items[lead])) ++lead;
  return std::pair{items, lead};
}
}  // namespace

std::vector<j::Value> newTurns(const j::Value& body) {
  std::vector<j::Value> fresh;
  // Uses the same split as assemble, so both give the same new turns for a body that has not been
  // rewritten. Call it before assemble, because afterwards the stored turns would count as new.
  if (auto m = messagesOf(body)) fresh.assign(m->first.begin() + static_cast<std::ptrdiff_t>(m->second), m->first.end());
  return fresh;
}

// Builds the new array apart from the body and puts it in as the last step, so a failure on the
// way leaves the old messages in place. With one leading system message, a summary, four stored
// turns and two new ones, the body ends with eight messages and two are returned.
Result<std::vector<j::Value>> assemble(Arena& arena, j::Value& body, const Loaded& loaded) {
  try {
    std::vector<j::Value> fresh;
    auto m = messagesOf(body);
    if (!m) return fresh;
    const auto [items, lead] = *m;

    j::Value out = j::arr(arena);
    for (std::size_t i = 0; i < lead; ++i) {
      if (!j::append(out, items[i])) return fail(Err::OutOfMemory);
    }
    if (!loaded.summary.empty()) {
      std::string text(kSummaryPrefix);
      text.append(loaded.summary);
      // The summary text is copied into the arena because the local string ends with this block,
      // while the body is used after the function returns.
      auto* copy = static_cast<char*>(arena.allocate(text.size(), 1));
      std::copy(text.begin(), text.end(), copy);
      j::Value m = j::obj(arena);
      if (!j::put(m, "role", j::str("system")) || !j::put(m, "content", j::str({copy, text.size()})) ||
          !j::append(out, m)) {
        return fail(Err::OutOfMemory);
      }
    }
    for (const j::Value& t : loaded.turns) {
      if (!j::append(out, t)) return fail(Err::OutOfMemory);
    }
    for (std::size_t i = lead; i < items.size(); ++i) {
      if (!j::append(out, items[i])) return fail(Err::OutOfMemory);
      fresh.push_back(items[i]);
    }
    if (!j::put(body, "messages", out)) return fail(Err::OutOfMemory);
    return fresh;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Works on a best-effort basis: without a store, a request or an answer it returns quietly, and
// the caller goes on with its summary.
void extractFacts(server::memories::MemoryStore* mem, const GenerateFn& generate, const EmbedFn& embed, Arena& arena,
                  std::string_view model, std::string_view scope, std::string_view transcript) {
  if (mem == nullptr) return;
  auto req = request(arena, model, kFactSystem, transcript, kFactMaxTokens);
  if (!req) return;
  auto text = generate(arena, *req);
  if (!text) return;
  std::size_t added = 0;
  std::string_view rest = *text;
  while (added < kMaxFacts) {
    std::size_t nl = rest.find('\n');
    std::string_view piece = trimFact(rest.substr(0, nl));
    // The minimum length also drops the agreed "nothing found" answer: NONE has 4 bytes, below the
    // 8 required. The counter rises for each piece handed to the store, whether or not it was
    // stored.
    if (piece.size() >= kMinFactBytes) {
      mem->addWith(embed, scope, piece, "semantic");
      ++added;
    }
    // The last line has no newline and must end the loop here. npos + 1 wraps to 0, so the next
    // step would remove nothing and read the same line again.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

void SessionStore::compactAsync(const runtime::Engine& engine, std::string_view id, std::string_view request_model,
                                std::string_view scope) {
  EmbedFn embed;
  // Without a memory store the embedder stays empty, and compactOnce then skips fact extraction.
  if (mem != nullptr) embed = mem->engineEmbedder(engine);
  compactAsyncWith(engineGenerate(engine), std::move(embed), id, request_model, scope);
}

bool SessionStore::claimCompaction(std::string_view id) {
  std::lock_guard lock(compact_mu_);
  // The insert reports false when the id is already present, so testing and claiming are one step
  // under the lock.
  return compacting_.emplace(id).second;
}

void SessionStore::releaseCompaction(const std::string& id) {
  std::lock_guard lock(compact_mu_);
  compacting_.erase(id);
  compact_cv_.notify_all();
}

// Waits for the compactions of all sessions, including ones claimed during the wait. The threads
// use the store through a plain pointer, so it must not be destroyed while one still runs.
void SessionStore::waitForCompactions() {
  std::unique_lock lock(compact_mu_);
  compact_cv_.wait(lock, [&] { return compacting_.empty(); });
}

void SessionStore::compactAsyncWith(GenerateFn generate, EmbedFn embed, std::string_view id,
                                    std::string_view request_model, std::string_view scope) {
  std::unique_ptr<CompactCtx> ctx;
  try {
    ctx = std::make_unique<CompactCtx>();
    ctx->store = this;
    ctx->generate = std::move(generate);
    ctx->embed = std::move(embed);
    ctx->id = std::string(id);
    ctx->model = std::string(summary_model.empty() ? request_model : std::string_view(summary_model));
    ctx->scope = std::string(scope);
    // The claim follows the copies, so running out of memory while making them leaves no id
    // claimed.
    if (!claimCompaction(id)) return;  // one already runs for this session
  } catch (const std::bad_alloc&) {
    return;
  }
  std::string claimed = ctx->id;
  // Ownership moves to the new thread, which wraps the pointer again. If the thread does not
  // start, the context is deleted here and the claim is given back through the separate copy of
  // the id.
  auto* raw = ctx.release();
  bool started = sync_::spawnDetached([raw] { compactMain(std::unique_ptr<CompactCtx>(raw)); });
  if (!started) {
    delete raw;
    releaseCompaction(claimed);
    return;
  }
  compactions_started.fetch_add(1);
}

void SessionStore::compactMain(std::unique_ptr<CompactCtx> ctx) {
  SessionStore* store = ctx->store;
  try {
    store->compactOnce(*ctx);
  } catch (const std::bad_alloc&) {
    // Nothing was written; the next append over the limit tries again.
  }
  // Reached after running out of memory as well. Without it the id would stay claimed, later
  // triggers for the session would be dropped and waitForCompactions would not return.
  store->releaseCompaction(ctx->id);
}

// Works in two phases: it reads the session and asks the model without holding mu here, then
// locks, reads again and writes only if the revision is unchanged. A slow generation therefore
// does not block other sessions, and the price is that a summary may be thrown away.
void SessionStore::compactOnce(const CompactCtx& ctx) {
  std::pmr::monotonic_buffer_resource arena;
  auto loaded = load(arena, ctx.id);
  if (!loaded) return;
  const std::size_t n = loaded->turns.size();
  if (n < kMinCompactTurns) return;
  // Rounds down, so the newer part is never the smaller one: 7 turns give 3 to fold and 4 to keep.
  const std::size_t half = n / 2;

  std::string prompt;
  if (!loaded->summary.empty()) {
    prompt.append(kCompactHead).append(loaded->summary).append(kCompactSeparator);
  }
  // Only the turns that actually went into the prompt are removed afterwards, so a turn
  // that did not fit stays in the conversation instead of being lost unsummarised.
  std::size_t folded = 0;
  while (folded < half) {
    appendTurnLine(arena, prompt, loaded->turns[folded]);
    ++folded;
    // Checked after the append, so at least one turn is folded and the prompt may pass the limit
    // by one line. With no summary and 40 long "user" turns, each line has 2007 bytes: 11 lines
    // make 22077, the 12th makes 24084 and stops the loop, and 28 turns stay.
    if (prompt.size() > kFoldPromptBytes) break;
  }

  auto req = request(arena, ctx.model, kCompactSystem, prompt, kSummaryMaxTokens);
  if (!req) return;
  auto summary = ctx.generate(arena, *req);
  if (!summary) return;

  // The facts are drawn from the same prompt, so from the old summary and the folded turns, not
  // from the turns that are kept.
  if (mem != nullptr && ctx.embed) extractFacts(mem, ctx.generate, ctx.embed, arena, ctx.model, ctx.scope, prompt);

  auto path = pathFor(ctx.id);
  if (!path) return;
  std::lock_guard lock(mu);
  fsx::ReadWhole file = reader(*path);
  if (file.status != fsx::ReadStatus::ok) return;
  // A session deleted meanwhile holds a tombstone, which parses to nothing, so the write below
  // cannot bring it back.
  auto now = parseDoc(arena, {reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()});
  if (!now || now->rev != loaded->rev) return;  // written meanwhile: this summary is stale
  j::Value turns = j::arr(arena);
  // Starts at folded, not at half, since the loop above may have stopped early. The equal revision
  // ensures that the index means the same turns as in the first read.
  for (std::size_t i = folded; i < now->turns.size(); ++i) {
    if (!j::append(turns, now->turns[i])) return;
  }
  // The revision rises by one so that peers, which accept just higher revisions, take the
  // compacted document. The named string keeps the digits alive until stringify has run.
  const std::string rev = std::to_string(now->rev + 1);
  j::Value doc = j::obj(arena);
  if (!j::put(doc, "v", j::int_(1)) || !j::put(doc, "rev", j::Value::numberString(rev)) ||
      !j::put(doc, "summary", j::str(*summary)) || !j::put(doc, "turns", turns)) {
    return;
  }
  auto text = j::stringify(arena, doc);
  if (!text) return;
  // Still under mu, so no other writer that takes the lock can come between the revision check and
  // this write.
  writeAtomic(*path, *text);
}

}  // namespace server::sessions
