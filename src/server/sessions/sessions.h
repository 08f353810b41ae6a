// Server-side conversations: one compact JSON document per session in a directory,
// rewritten atomically on every change, deleted by a tombstone document, and counted by a
// revision that cluster replication compares between nodes.
//
// Document: {"v":1,"rev":N,"summary":"...","turns":[...]}; tombstone: {"v":1,"rev":N,"deleted":true}.
// Turns are kept exactly as the client sent them, numbers included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <unordered_set>

#include "api/jsonutil.h"
#include "err.h"
#include "fsx.h"

namespace runtime {
class Engine;
struct GenRequest;
}  // namespace runtime

namespace server::memories {
class MemoryStore;
}

namespace server::sessions {

using Arena = std::pmr::memory_resource;

// Paths are formed in buffers of this size; a path that does not fit fails its operation.
inline constexpr std::size_t kPathBuf = 4096;

// 1 to 64 bytes of ASCII letters, digits, ".", "_" and "-", not beginning with ".".
// Also the memory scope rule.
bool validId(std::string_view id);

// "{dir}/{name}.json", or nothing when it does not fit the path buffer.
std::optional<std::string> docPath(std::string_view dir, std::string_view name);

// Whether a parse shows damaged bytes: anything but a JSON object, except for running out
// of memory, which says nothing about the bytes.
bool damagedDoc(const Result<api::jsonutil::Value>& doc);
// Moves the damaged document at `path` to "{path}.bad", where it is kept for a person to
// look at, and says so in one line on standard error naming both paths after `what`
// ("sessions", "memories"). False when it cannot be moved: the caller then leaves it.
bool setAsideDamaged(std::string_view what, std::string_view path);
// The file name (relative to the store's directory) of the set-aside copy of document
// `name` while the document stays damaged: "{name}.json" is gone and "{name}.json.bad" is
// still there. Until a person restores or removes the copy, the name is answered as
// damaged, never taken for a new, empty document. Nothing otherwise.
std::optional<std::string> damagedAside(std::string_view dir, std::string_view name);
// The words a client is told about such a document: "<what> '<name>' is damaged: its
// stored document was moved aside to <aside>; an operator must restore or remove that
// file before it can be used again".
std::string damagedText(std::string_view what, std::string_view name, std::string_view aside);

// A session as read from its document; strings and values live in the caller's arena.
struct Loaded {
  std::string_view summary;               // "" when missing or not a string
  std::span<const api::jsonutil::Value> turns;  // empty when missing or not an array
  std::uint64_t rev = 0;                  // integer "rev"; negative or missing reads 0
};

// One advertised document of the cluster state.
struct SyncAd {
  std::string name;
  std::uint64_t rev = 0;
  std::uint64_t bytes = 0;
};

// The fixed texts of compaction and fact extraction.
inline constexpr std::string_view kSummaryPrefix = "Summary of the earlier conversation: ";
inline constexpr std::string_view kCompactSystem =
    "You maintain a running summary of a conversation. Produce a concise summary (under 200 words) preserving all "
    "facts, names, numbers, decisions, and open questions. Output only the summary.";
inline constexpr std::string_view kCompactHead = "Existing summary:\n";
inline constexpr std::string_view kCompactSeparator = "\n\nNew turns to fold in:\n";
inline constexpr std::string_view kFactSystem =
    "Extract up to 5 durable facts worth remembering about the user or their situation from this conversation "
    "(preferences, names, projects, constraints, decisions). One short fact per line, no numbering. If nothing "
    "durable, output exactly NONE.";

inline constexpr std::size_t kMinCompactTurns = 4;
inline constexpr std::size_t kFoldedContentBytes = 2000;
inline constexpr std::size_t kFoldPromptBytes = 24000;
inline constexpr std::size_t kSummaryMaxTokens = 300;
inline constexpr std::size_t kFactMaxTokens = 200;
inline constexpr std::size_t kMaxFacts = 5;
inline constexpr std::size_t kMinFactBytes = 8;

// One whole generation, as compaction asks the engine for it; nothing on any failure.
using GenerateFn = std::function<std::optional<std::string>(Arena& arena, const runtime::GenRequest& req)>;
// One text embedded (the memory store's embedding); nothing on failure.
using EmbedFn = std::function<std::optional<std::vector<float>>(std::string_view text)>;

// The engine front's generation as a GenerateFn.
GenerateFn engineGenerate(const runtime::Engine& engine);

// Puts the stored conversation in front of the request: the request's leading system
// messages, a summary message when there is a summary, the stored turns, then the rest of
// the request's messages, written back into body's "messages". Returns that rest (the new
// turns). A body without a "messages" array is left alone and gives no new turns.
Result<std::vector<api::jsonutil::Value>> assemble(Arena& arena, api::jsonutil::Value& body, const Loaded& loaded);
// The request's messages after its leading system messages (what assemble returns),
// without rewriting anything.
std::vector<api::jsonutil::Value> newTurns(const api::jsonutil::Value& body);

// Asks for durable facts about the user in `transcript` and stores up to five of them as
// "semantic" memories of `scope`.
void extractFacts(server::memories::MemoryStore* mem, const GenerateFn& generate, const EmbedFn& embed, Arena& arena,
                  std::string_view model, std::string_view scope, std::string_view transcript);

class SessionStore {
 public:
  // One compaction's inputs, owned by its thread.
  struct CompactCtx {
    SessionStore* store = nullptr;
    GenerateFn generate;
    EmbedFn embed;
    std::string id;
    std::string model;
    std::string scope;
  };

  // The store over `dir` (created with mode 0700 when missing); nothing when the path is
  // too long, the directory cannot be made or memory runs out. Temporary files left by
  // writes that were cut short are removed.
  static std::unique_ptr<SessionStore> init(std::string_view dir, std::size_t compact_bytes);

  std::string dir;
  std::size_t compact_bytes = 0;
  std::size_t max_turns = 0;                 // 0: no turn limit
  server::memories::MemoryStore* mem = nullptr;  // receives extracted facts; absent when memories are off
  std::string summary_model;                 // empty: the requesting model
  std::mutex mu;                             // every read and read-modify-write of a session file

  // Whole-file reads go through this (tests inject failures).
  fsx::ReadWhole (*reader)(std::string_view path) = fsx::readWholeStatus;

  std::optional<std::string> pathFor(std::string_view id) const;

  // Nothing for an invalid id, a missing, unreadable or damaged file, or a tombstone. A
  // damaged file is set aside (setAsideDamaged); so are those that append, delete_ and
  // acceptRaw meet before they write, which never write over one. append and delete_
  // then refuse the session for as long as it stays damaged (damagedName); acceptRaw may
  // put a peer's copy in its place.
  std::optional<Loaded> load(Arena& arena, std::string_view id);
  // damagedAside for a session id.
  std::optional<std::string> damagedName(std::string_view id) const;
  // Nothing when the bytes are not a JSON object or "deleted" is true.
  static std::optional<Loaded> parseDoc(Arena& arena, std::string_view bytes);

  // Writes "{path}.tmp" (mode 0600) and renames it onto the path; a failed rename removes
  // the temporary file.
  static bool writeAtomic(std::string_view path, std::string_view bytes);

  // Appends the request's new turns and {"role":"assistant","content":answer}; returns the
  // byte length of the serialised turns array and the number of turns, or nothing when
  // nothing was written.
  std::optional<std::pair<std::size_t, std::size_t>> append(std::string_view id,
                                                            std::span<const api::jsonutil::Value> new_turns,
                                                            std::string_view answer);

  // The ids of the live sessions, in directory order.
  std::vector<std::string> list(Arena& arena);
  // Writes a tombstone; false when the session is missing, unreadable, already deleted or
  // the write fails. (`delete` itself is a keyword.)
  bool delete_(std::string_view id);

  // Every document, tombstones included, for the cluster state: at most `max` of them,
  // the first in directory order (later files are not read).
  std::vector<SyncAd> listAds(Arena& arena, std::size_t max = SIZE_MAX);
  // The local revision as replication compares it; 0 when invalid, missing or without rev.
  std::uint64_t localRev(std::string_view id);
  // Stores a peer's document when its rev is above 0 and above the local one.
  bool acceptRaw(std::string_view id, std::string_view bytes);
  // The raw document bytes, or nothing.
  std::optional<std::vector<std::uint8_t>> readRaw(std::string_view name);

  // Starts a background compaction of session `id`: the older half of its turns is folded
  // into the summary by `summary_model` (else the request's model) and, with a memory
  // store, facts are extracted into `scope`. Returns at once; at most one compaction per
  // session runs at a time (a trigger while one runs is dropped, the next append over the
  // limit tries again).
  void compactAsync(const runtime::Engine& engine, std::string_view id, std::string_view request_model,
                    std::string_view scope);
  void compactAsyncWith(GenerateFn generate, EmbedFn embed, std::string_view id, std::string_view request_model,
                        std::string_view scope);
  // The body of one compaction thread: compactOnce, then the session is free again.
  static void compactMain(std::unique_ptr<CompactCtx> ctx);
  void compactOnce(const CompactCtx& ctx);

  // Compactions started so far, and a wait until none runs (tests and shutdown checks).
  std::atomic<std::uint64_t> compactions_started{0};
  void waitForCompactions();

 private:
  SessionStore() = default;
  // load, setting a damaged file aside only when asked (listing leaves files alone).
  std::optional<Loaded> loadChecked(Arena& arena, std::string_view id, bool set_aside);
  bool claimCompaction(std::string_view id);
  void releaseCompaction(const std::string& id);

  std::mutex compact_mu_;
  std::condition_variable compact_cv_;
  std::unordered_set<std::string> compacting_;
};

// The integer "rev" of a parsed document: negative reads as 0; absent when missing or
// not an integer.
std::optional<std::uint64_t> revOf(const api::jsonutil::Value& doc);

}  // namespace server::sessions
