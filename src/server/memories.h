// Long-term memories per scope (a user name, else a session id): short texts with an
// embedding vector, one compact JSON document per scope, rewritten atomically on every
// change and counted by a sequence number that cluster replication compares.
//
// Document: {"v":1,"seq":N,"items":[{"id","kind","text","created","vec"}, ...]}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fsx.h"
#include "server/sessions/sessions.h"

namespace runtime {
class Engine;
}

namespace server::memories {

using Arena = std::pmr::memory_resource;

inline constexpr std::size_t kMaxItems = 512;
inline constexpr std::size_t kMaxTextBytes = 2000;
inline constexpr std::size_t kMaxVecComponents = 256;

// The session id rule.
inline bool validScope(std::string_view scope) { return server::sessions::validId(scope); }

struct Item {
  std::uint64_t id = 0;
  std::string kind;
  std::string text;
  std::int64_t created = 0;  // Unix seconds
  std::vector<float> vec;
};

using SyncAd = server::sessions::SyncAd;

// The first min(256, n) components scaled to length 1 (sum of squares in f32, in order);
// an all-zero vector stays zero.
std::vector<float> normTruncate(std::span<const float> v);

// The longest prefix of `text` of at most `max_bytes` that does not end inside a UTF-8
// sequence.
std::string_view cutUtf8(std::string_view text, std::size_t max_bytes);

// Dot product over the common length, summed in order in f32 (0 when either is empty).
float cosine(std::span<const float> a, std::span<const float> b);

class MemoryStore {
 public:
  // The word tokenizer of recall: maximal runs of ASCII letters and digits of at least two
  // bytes, lower-cased; every other byte (each byte of a multi-byte character included)
  // separates words.
  struct TermIter {
    std::string_view s;
    std::size_t i = 0;
    std::optional<std::string> next();
  };
  static std::size_t termFreq(std::string_view term, std::string_view text);

  // Recall constants.
  static constexpr std::size_t kQueryBytes = 2000;
  static constexpr double kBm25K1 = 1.2;
  static constexpr double kBm25B = 0.75;
  static constexpr float kRrfK = 60.0f;
  static constexpr std::size_t kMinCandidates = 8;

  struct Doc {
    std::uint64_t seq = 0;
    std::vector<Item> items;
  };

  // How a scope document was found: writers must not take an unreadable file for an
  // empty scope. unparsable: damaged, set aside now or earlier (sessions::damagedAside).
  enum class Found : std::uint8_t { ok, missing, unreadable, unparsable };

  // Embeds one text; nothing on failure.
  using EmbedFn = server::sessions::EmbedFn;
  // Rerank scores of `docs` against `query`, one per document; nothing on failure.
  using RerankFn = std::function<std::optional<std::vector<float>>(std::string_view query,
                                                                   std::span<const std::string_view> docs)>;

  // The engine front's embedding with `embed_model` and rerank with `rerank_model`.
  EmbedFn engineEmbedder(const runtime::Engine& engine) const;
  RerankFn engineReranker(const runtime::Engine& engine) const;

  static std::unique_ptr<MemoryStore> init(std::string_view dir, std::string_view embed_model, std::size_t top_k);

  std::string dir;
  std::string embed_model;
  std::string rerank_model;  // empty: no rerank in recall
  std::size_t top_k = 4;
  std::mutex mu;  // every read and read-modify-write of a scope file

  // Seams for tests: whole-file reads and the wall clock (Unix seconds).
  fsx::ReadWhole (*reader)(std::string_view path) = fsx::readWholeStatus;
  std::int64_t (*clock)() = nullptr;  // null: time()

  std::optional<std::string> pathFor(std::string_view scope) const;

  // Embeds `text` with `embed_model` and stores it; false when the scope is invalid, the
  // text empty, the embedding fails or the document cannot be written.
  bool add(const runtime::Engine& engine, std::string_view scope, std::string_view text, std::string_view kind);
  bool addWith(const EmbedFn& embed, std::string_view scope, std::string_view text, std::string_view kind);
  bool remove(std::string_view scope, std::uint64_t id);

  // The scope document by the reading rules; missing, unreadable or damaged reads as
  // empty. A damaged file is set aside (server::sessions::setAsideDamaged; unreadable
  // when that fails). Callers hold `mu`.
  Doc loadDoc(Arena& arena, std::string_view scope, Found* found = nullptr);
  bool writeDoc(Arena& arena, std::string_view scope, const Doc& doc);

  std::vector<std::string> listScopes(Arena& arena);
  // The cluster state's ads: at most `max` scopes, the first in listing order.
  std::vector<SyncAd> listAds(Arena& arena, std::size_t max = SIZE_MAX);
  std::uint64_t localRev(std::string_view scope);
  bool acceptRaw(std::string_view scope, std::string_view bytes);

  // The raw bytes of "{dir}/{name}.json" read under `lock`; one routine for both stores.
  static std::optional<std::vector<std::uint8_t>> readRaw(std::string_view dir, std::mutex& lock,
                                                          std::string_view name);
  std::optional<std::vector<std::uint8_t>> readRaw(std::string_view name) { return readRaw(dir, mu, name); }

  // The memories of `scope` most relevant to `query`, at most `top_k`, in relevance order:
  // dense (embedding) and lexical (BM25) rankings fused by reciprocal rank, then reordered
  // by the rerank model when one is set. Nothing when there is nothing to recall or the
  // embedding fails.
  std::optional<std::vector<std::string>> recall(const runtime::Engine& engine, std::string_view scope,
                                                 std::string_view query);
  std::optional<std::vector<std::string>> recallWith(const EmbedFn& embed, const RerankFn& rerank,
                                                     std::string_view scope, std::string_view query);
  // BM25 of every item's text against the query's words (one f32 per item).
  static std::vector<float> bm25Scores(const std::vector<Item>& items, std::string_view query);
  // Adds one ranking's reciprocal-rank shares: the item at rank r (0 first, stable on ties)
  // gets 1 / (60 + r) when its score is above 0.
  static void addRrf(std::vector<float>& fused, const std::vector<float>& scores);

  // The serialised document.
  static std::string serialise(const Doc& doc);

 private:
  MemoryStore() = default;
  std::int64_t now() const;
};

}  // namespace server::memories
