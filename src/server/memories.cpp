/*
 * Keeps remembered texts as one JSON document per scope in a directory and finds the ones that
 * best fit a query. A change loads the whole document, edits it and writes it back atomically, all
 * under one mutex, and the Found state of the load decides whether the file may be replaced.
 * Recall loads under the mutex but ranks outside it, joining vector similarity and word matching,
 * with an optional reranker on top. The seq of a document grows with each local change, and raw
 * documents from elsewhere replace the stored one only with a higher seq.
 */
#include "server/memories.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <new>

#include "api/jsonutil.h"
#include "runtime/runtime.h"
#include "utf8.h"

namespace server::memories {

namespace j = api::jsonutil;

namespace {

// A view without a copy: the byte vector must outlive it.
std::string_view asText(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Adds the quotes and escapes along with the text. A failure is thrown as bad_alloc so that
// serialise needs no error result; writeDoc catches it and reports false.
void appendJsonString(std::string& out, std::string_view s, Arena& arena) {
  auto t = j::stringify(arena, j::str(s));
  if (!t) throw std::bad_alloc();
  out.append(*t);
}

// The shortest plain decimal that reads back (through a double) to the same f32.
void appendF32(std::string& out, float f) {
  // JSON has no form for NaN or infinity, so one such component must not make the whole document
  // unreadable.
  if (!std::isfinite(f)) f = 0.0f;
  char buf[64];
  // Writes 0.5 as "0.5" and 1 as "1". Fixed notation grows long at the ends of the range, with 39
  // digits for the largest float and some 46 decimals for tiny ones, and still fits the 64 bytes,
  // so the error code is not looked at.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Reads one document by the reading rules: whatever does not fit is skipped or zeroed.
MemoryStore::Doc docFrom(const j::Value& root) {
  // Reading does not fail as a whole: an item without a text or an integer id is left out and the
  // others stay. Since writes store what was read here, the next change to the document also drops
  // the skipped items from the file.
  MemoryStore::Doc doc;
  if (auto s = j::get(root, "seq")) {
    // A plain cast would turn -1 into 18446744073709551615, a seq that no other document could
    // beat.
    if (auto i = j::asI64(*s)) doc.seq = *i < 0 ? 0 : static_cast<std::uint64_t>(*i);
  }
  auto items = j::get(root, "items");
  if (!items || items->kind() != j::Kind::array) return doc;
  for (const j::Value& v : items->items()) {
    if (v.kind() != j::Kind::object) continue;
    auto text = j::getStr(v, "text");
    auto idv = j::get(v, "id");
    auto id = idv ? j::asI64(*idv) : std::nullopt;
    if (!text || !id) continue;
    Item it;
    it.id = *id < 0 ? 0 : static_cast<std::uint64_t>(*id);
    it.text = std::string(*text);
    // An item without a kind becomes "semantic" and may thus be evicted when the scope is full;
    // addWith spares "manual" ones.
    it.kind = std::string(j::getStr(v, "kind").value_or("semantic"));
    if (auto c = j::get(v, "created")) it.created = j::asI64(*c).value_or(0);
    if (auto vec = j::get(v, "vec"); vec && vec->kind() == j::Kind::array) {
      // A component that is not a number is stored as 0 rather than skipped, so the ones after it
      // keep their positions.
      it.vec.reserve(vec->items().size());
      for (const j::Value& x : vec->items()) it.vec.push_back(static_cast<float>(j::asF64(x).value_or(0.0)));
    }
    doc.items.push_back(std::move(it));
  }
  return doc;
}

}  // namespace

// Cuts first and scales after, so the part that is kept has length 1: {3, 4} has the square sum
// 25, scale 0.2, and becomes {0.6, 0.8}. A zero or empty vector gets scale 0 instead of a division
// by zero.
std::vector<float> normTruncate(std::span<const float> v) {
  std::vector<float> out(v.begin(), v.begin() + std::min(v.size(), kMaxVecComponents));
  float sum = 0.0f;
  for (float x : out) sum += x * x;
  float scale = sum > 0.0f ? 1.0f / std::sqrt(sum) : 0.0f;
  for (float& x : out) x *= scale;
  return out;
}

// Just the dot product, which equals the cosine only when both sides have length 1, as
// normTruncate leaves them. With unequal lengths the extra components of the longer side are
// ignored.
float cosine(std::span<const float> a, std::span<const float> b) {
  std::size_t m = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < m; ++i) sum += a[i] * b[i];
  return sum;
}

// Cuts to at most max_bytes without splitting a character. "aé" is the bytes 61 C3 A9; with a
// limit of 2 the cut falls on A9, the step back reaches C3 at 1, and 1 + 2 is beyond 2, so "a" is
// left. The early return guarantees that text[max_bytes] exists.
std::string_view cutUtf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the sequence the cut falls in; keep
  // that sequence only when it ends within the limit.
  std::size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::uint32_t cp = 0;
  std::size_t len = utf8::decode(text, start, cp);
  if (len == 0 || start + len > end) end = start;
  return text.substr(0, end);
}

// Reports trouble as a null pointer, not by an exception. An existing directory is listed once, so
// one that cannot be read is noticed at start and not at the first recall.
std::unique_ptr<MemoryStore> MemoryStore::init(std::string_view dir, std::string_view embed_model,
                                               std::size_t top_k) {
  try {
    if (dir.size() >= server::sessions::kPathBuf) return nullptr;
    auto made = fsx::makeDir(dir);
    if (made == fsx::MakeDirResult::err) return nullptr;
    if (made == fsx::MakeDirResult::exists && !fsx::listDir(dir)) return nullptr;
    // Temporary files of writes cut short by a kill: no document, only disk space.
    fsx::deleteEndingIn(dir, ".json.tmp");
    std::unique_ptr<MemoryStore> s(new MemoryStore());
    s->dir = std::string(dir);
    s->embed_model = std::string(embed_model);
    s->top_k = top_k;
    return s;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::optional<std::string> MemoryStore::pathFor(std::string_view scope) const {
  return server::sessions::docPath(dir, scope);
}

// A clock that is set takes the place of the system time in seconds. Eviction compares these
// values, so it must use the same unit as the stored ones.
std::int64_t MemoryStore::now() const { return clock != nullptr ? clock() : static_cast<std::int64_t>(::time(nullptr)); }

// Writes the member names that docFrom reads back, so the two must change together. Only kind and
// text go through the JSON escaper; the rest are numbers. Throws bad_alloc when memory runs out.
std::string MemoryStore::serialise(const Doc& doc) {
  std::pmr::monotonic_buffer_resource arena;
  std::string out = "{\"v\":1,\"seq\":" + std::to_string(doc.seq) + ",\"items\":[";
  for (std::size_t i = 0; i < doc.items.size(); ++i) {
    const Item& it = doc.items[i];
    if (i > 0) out.push_back(',');
    out.append("{\"id\":").append(std::to_string(it.id)).append(",\"kind\":");
    appendJsonString(out, it.kind, arena);
    out.append(",\"text\":");
    appendJsonString(out, it.text, arena);
    out.append(",\"created\":").append(std::to_string(it.created)).append(",\"vec\":[");
    for (std::size_t k = 0; k < it.vec.size(); ++k) {
      if (k > 0) out.push_back(',');
      appendF32(out, it.vec[k]);
    }
    out.append("]}");
  }
  out.append("]}");
  return out;
}

// The caller must hold mu. An empty document comes back in each case but ok, so found alone tells
// the cases apart: missing may be started afresh, unreadable means the file must be left alone,
// unparsable means a damaged copy was set aside. Callers that pass no found see them all as an
// empty scope.
MemoryStore::Doc MemoryStore::loadDoc(Arena& arena, std::string_view scope, Found* found) {
  auto set = [&](Found f) {
    if (found != nullptr) *found = f;
  };
  auto path = pathFor(scope);
  if (!path) {
    set(Found::unreadable);
    return {};
  }
  fsx::ReadWhole file = reader(*path);
  if (file.status != fsx::ReadStatus::ok) {
    // A scope whose damaged document was set aside stays damaged until a person deals
    // with the copy.
    if (file.status == fsx::ReadStatus::missing && server::sessions::damagedAside(dir, scope)) {
      set(Found::unparsable);
      return {};
    }
    set(file.status == fsx::ReadStatus::missing ? Found::missing : Found::unreadable);
    return {};
  }
  auto root = j::parse(arena, asText(file.bytes));
  // Has to stand before the test for a missing root, which would otherwise report damage as lack
  // of memory. If the damaged file could not be moved aside it is still in place, hence
  // unreadable, which keeps writers off it.
  if (server::sessions::damagedDoc(root)) {
    // Kept aside for a person to look at; the scope is refused meanwhile.
    set(server::sessions::setAsideDamaged("memories", *path) ? Found::unparsable : Found::unreadable);
    return {};
  }
  if (!root) {
    set(Found::unreadable);  // out of memory: nothing is known about the file
    return {};
  }
  set(Found::ok);
  // Texts and vectors are copied out of the parse tree, so the document may outlive the arena;
  // recallWith depends on that.
  return docFrom(*root);
}

// Callers keep mu locked from their load up to this write. Letting go in between would allow
// another change to be overwritten.
bool MemoryStore::writeDoc(Arena&, std::string_view scope, const Doc& doc) {
  auto path = pathFor(scope);
  if (!path) return false;
  try {
    return server::sessions::SessionStore::writeAtomic(*path, serialise(doc));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The function carries its own copies of the engine object and the model name and does not refer
// back to the store. Each failure becomes nullopt, and the error text is dropped; an empty result
// counts as failure too, because the first vector is taken.
MemoryStore::EmbedFn MemoryStore::engineEmbedder(const runtime::Engine& engine) const {
  return [engine, model = embed_model](std::string_view t) -> std::optional<std::vector<float>> {
    std::size_t tokens = 0;
    runtime::ErrMsg e;
    auto r = engine.embedTexts(model, t, tokens, e);
    if (!r || r->empty()) return std::nullopt;
    return std::move((*r)[0]);
  };
}

// Built like the embedder. The number of scores is not checked here; recallWith handles a list
// that is shorter or longer than the documents.
MemoryStore::RerankFn MemoryStore::engineReranker(const runtime::Engine& engine) const {
  return [engine, model = rerank_model](std::string_view query,
                                        std::span<const std::string_view> docs) -> std::optional<std::vector<float>> {
    std::size_t tokens = 0;
    runtime::ErrMsg e;
    auto r = engine.rerankPairs(model, query, docs, tokens, e);
    if (!r) return std::nullopt;
    return std::move(*r);
  };
}

bool MemoryStore::add(const runtime::Engine& engine, std::string_view scope, std::string_view text,
                      std::string_view kind) {
  return addWith(engineEmbedder(engine), scope, text, kind);
}

// True means the text is in the scope afterwards, whether it was added now or was there before.
// False means that nothing was stored.
bool MemoryStore::addWith(const EmbedFn& embed, std::string_view scope, std::string_view text,
                          std::string_view kind) {
  if (!validScope(scope) || text.empty()) return false;
  try {
    text = cutUtf8(text, kMaxTextBytes);
    // Embedding runs before the mutex is taken, so a slow engine does not hold up other scopes.
    // The price is that a text already stored is embedded for nothing.
    auto v = embed(text);
    if (!v) return false;
    std::vector<float> vec = normTruncate(*v);
    std::pmr::monotonic_buffer_resource arena;
    std::lock_guard lock(mu);
    Found found = Found::ok;
    Doc doc = loadDoc(arena, scope, &found);
    // A document that exists but cannot be read may hold a user's memories: leave it. A
    // damaged one has been set aside by the load and is not started afresh either.
    if (found == Found::unreadable || found == Found::unparsable) return false;
    // Compares with the cut text, so two long texts that agree up to the limit count as one. The
    // stored item keeps its kind and time, and the file is not written.
    for (const Item& it : doc.items) {
      if (it.text == text) return true;
    }
    // Makes room by dropping the oldest item that is not "manual"; victim equal to the size means
    // none found yet. With manual at 5 and semantic at 9 and 7, the one at 7 goes. Equal times
    // drop the earlier in the list. It is a loop because acceptRaw sets no limit on the items, so
    // several may have to go.
    while (doc.items.size() >= kMaxItems) {
      std::size_t victim = doc.items.size();
      for (std::size_t i = 0; i < doc.items.size(); ++i) {
        if (doc.items[i].kind == "manual") continue;
        if (victim == doc.items.size() || doc.items[i].created < doc.items[victim].created) victim = i;
      }
      // Only manual items are left: the first in the list goes, since new ones are appended at the
      // end.
      if (victim == doc.items.size()) victim = 0;
      doc.items.erase(doc.items.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    // The raised seq is also the new item's id. As remove raises it too, ids are not handed out
    // again: from seq 4, a removal makes 5 and the next item gets 6.
    doc.seq += 1;
    doc.items.push_back(Item{doc.seq, std::string(kind), std::string(text), now(), std::move(vec)});
    return writeDoc(arena, scope, doc);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// True only when an item was taken out and the shorter document was written; an unknown id leaves
// the file as it was.
bool MemoryStore::remove(std::string_view scope, std::uint64_t id) {
  if (!validScope(scope)) return false;
  try {
    std::pmr::monotonic_buffer_resource arena;
    std::lock_guard lock(mu);
    Found found = Found::ok;
    Doc doc = loadDoc(arena, scope, &found);
    if (found != Found::ok) return false;  // nothing to remove, or a file we must not overwrite
    for (std::size_t i = 0; i < doc.items.size(); ++i) {
      if (doc.items[i].id != id) continue;
      doc.items.erase(doc.items.begin() + static_cast<std::ptrdiff_t>(i));
      // acceptRaw takes nothing but a higher seq, so without this step a copy held elsewhere would
      // not give way to the shorter document.
      doc.seq += 1;
      return writeDoc(arena, scope, doc);
    }
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::vector<std::string> MemoryStore::listScopes(Arena&) {
  std::vector<std::string> scopes;
  auto names = fsx::listDir(dir);
  if (!names) return scopes;
  for (const std::string& n : *names) {
    // "work.json" stands for the scope "work". The size test comes first because the subtraction
    // is unsigned and would wrap for shorter names.
    if (n.size() < 5 || n.substr(n.size() - 5) != ".json") continue;
    std::string stem = n.substr(0, n.size() - 5);
    if (!validScope(stem)) continue;
    // Only regular files are documents (a FIFO of the name is not one).
    auto path = pathFor(stem);
    if (path && fsx::statPath(path->c_str()).is_file) scopes.push_back(std::move(stem));
  }
  return scopes;
}

// The mutex is taken anew for each scope, so other calls can get in between and the list is no
// snapshot. A damaged or unreadable document is listed with the seq of an empty one. The size is
// read after the lock is released and may belong to a later write than the seq.
std::vector<SyncAd> MemoryStore::listAds(Arena& arena, std::size_t max) {
  std::vector<SyncAd> ads;
  for (std::string& s : listScopes(arena)) {
    if (ads.size() >= max) break;
    auto path = pathFor(s);
    if (!path) continue;
    std::uint64_t seq = 0;
    {
      // A fresh arena for each scope frees one parsed document before the next is loaded.
      std::pmr::monotonic_buffer_resource scratch;
      std::lock_guard lock(mu);
      seq = loadDoc(scratch, s).seq;
    }
    fsx::Stat st = fsx::statPath(path->c_str());
    ads.push_back(SyncAd{std::move(s), seq, st.ok ? st.size : 0});
  }
  return ads;
}

// Missing, damaged and unreadable documents give the same answer, that of an empty document.
std::uint64_t MemoryStore::localRev(std::string_view scope) {
  if (!validScope(scope)) return 0;
  std::pmr::monotonic_buffer_resource arena;
  std::lock_guard lock(mu);
  return loadDoc(arena, scope).seq;
}

// Stores a document byte for byte if its seq is higher than the local one: against a local 7, 7 is
// refused and 8 is written, so receiving the same document twice changes nothing. Single items are
// not checked here; docFrom skips the unusable ones on loading.
bool MemoryStore::acceptRaw(std::string_view scope, std::string_view bytes) {
  if (!validScope(scope)) return false;
  try {
    std::pmr::monotonic_buffer_resource arena;
    auto incoming = j::parse(arena, bytes);
    if (!incoming || incoming->kind() != j::Kind::object) return false;
    // A "seq" that is missing or not an integer counts as 0, refused as any below 1.
    auto s = j::get(*incoming, "seq");
    const std::int64_t seq = s ? j::asI64(*s).value_or(0) : 0;
    auto items = j::get(*incoming, "items");
    if (seq <= 0 || !items || items->kind() != j::Kind::array) return false;
    auto path = pathFor(scope);
    if (!path) return false;
    std::lock_guard lock(mu);
    Found found = Found::ok;
    Doc local = loadDoc(arena, scope, &found);
    // The other states go on. For a missing document or a damaged one set aside, local is empty,
    // so a received document can fill the gap.
    if (found == Found::unreadable) return false;  // it may be the newer document
    if (local.seq >= static_cast<std::uint64_t>(seq)) return false;
    // The bytes are not serialised anew, so members this code does not know survive until the next
    // local change.
    return server::sessions::SessionStore::writeAtomic(*path, bytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Works on the directory and mutex it is given, not on a store's own. The mutex must be the one
// that the directory's writers use. A bad name and a failed read both give nullopt.
std::optional<std::vector<std::uint8_t>> MemoryStore::readRaw(std::string_view dir, std::mutex& lock,
                                                               std::string_view name) {
  if (!server::sessions::validId(name)) return std::nullopt;
  auto path = server::sessions::docPath(dir, name);
  if (!path) return std::nullopt;
  std::lock_guard guard(lock);
  return fsx::readWholeAlloc(*path);
}

// ---------------------------------------------------------------------------
// Recall
// ---------------------------------------------------------------------------

namespace {
// Bytes from 0x80 up are not word bytes, so "café" yields the term "caf". Query and items are
// split by the same rule and still match each other.
bool isWordByte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::vector<std::string> terms(std::string_view text) {
  std::vector<std::string> out;
  MemoryStore::TermIter it{text};
  while (auto t = it.next()) out.push_back(std::move(*t));
  return out;
}

// Item indices ordered by score, highest first; equal scores keep item order.
std::vector<std::size_t> rankOrder(const std::vector<float>& scores) {
  // Sorts indices and leaves the scores in place: {0.2, 0.9, 0.2} gives 1, 0, 2.
  std::vector<std::size_t> order(scores.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  return order;
}
}  // namespace

// Each call goes on from where the last one stopped. Runs of a single byte are skipped and
// capitals are lowered: "A B12 x-ray" gives "b12", then "ray", then nullopt.
std::optional<std::string> MemoryStore::TermIter::next() {
  for (;;) {
    while (i < s.size() && !isWordByte(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size()) return std::nullopt;
    std::size_t start = i;
    while (i < s.size() && isWordByte(static_cast<unsigned char>(s[i]))) ++i;
    if (i - start < 2) continue;
    std::string t(s.substr(start, i - start));
    for (char& c : t) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return t;
  }
}

// The term must already be in lower case and at least two bytes long, as next returns them, or it
// matches nothing. "the" occurs twice in "The other the".
std::size_t MemoryStore::termFreq(std::string_view term, std::string_view text) {
  std::size_t n = 0;
  TermIter it{text};
  while (auto t = it.next()) n += *t == term ? 1 : 0;
  return n;
}

// Gives one BM25 score per item, summed over the query's terms; a term repeated in the query
// counts each time. Items without a shared term stay at 0, which addRrf passes over.
std::vector<float> MemoryStore::bm25Scores(const std::vector<Item>& items, std::string_view query) {
  std::vector<float> score(items.size(), 0.0f);
  const auto q = terms(query);
  if (q.empty() || items.empty()) return score;
  const double n = static_cast<double>(items.size());
  std::vector<std::vector<std::string>> docs;
  docs.reserve(items.size());
  double total = 0;
  for (const Item& it : items) {
    docs.push_back(terms(it.text));
    total += static_cast<double>(docs.back().size());
  }
  // Zero when no item has a term. It is then not divided by, because df is 0 for each query term
  // and the loop skips it.
  const double avgdl = total / n;
  std::vector<std::size_t> tf(items.size());
  for (const std::string& t : q) {
    std::size_t df = 0;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      tf[i] = static_cast<std::size_t>(std::count(docs[i].begin(), docs[i].end(), t));
      df += tf[i] > 0 ? 1 : 0;
    }
    if (df == 0) continue;
    const double d = static_cast<double>(df);
    // Rare terms weigh more: among 3 items, a term found in one gets ln(1 + 2.5 / 1.5), about
    // 0.98, and one found in all three ln(1 + 0.5 / 3.5), about 0.13. The added 1 keeps the weight
    // above zero even then.
    const double idf = std::log(1.0 + (n - d + 0.5) / (d + 0.5));
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (tf[i] == 0) continue;
      const double f = static_cast<double>(tf[i]);
      const double dl = static_cast<double>(docs[i].size());
      // For an item of average length the bracket is 1, so a single occurrence scores exactly idf.
      // Longer items score less for the same count, and repeated hits add less and less.
      const double s = idf * f * (kBm25K1 + 1.0) / (f + kBm25K1 * ((1.0 - kBm25B) + kBm25B * dl / avgdl));
      score[i] += static_cast<float>(s);
    }
  }
  return score;
}

// Adds 1 / (kRrfK + rank), with ranks from 0. Only the place counts, not the size of the score,
// which lets cosine and BM25 be summed despite their different scales. For {0, 2.5, 1.1}, item 1
// gets 1 / kRrfK, item 2 gets 1 / (kRrfK + 1) and item 0 nothing. fused must be as long as scores.
void MemoryStore::addRrf(std::vector<float>& fused, const std::vector<float>& scores) {
  const auto order = rankOrder(scores);
  for (std::size_t r = 0; r < order.size(); ++r) {
    if (scores[order[r]] > 0.0f) fused[order[r]] += 1.0f / (kRrfK + static_cast<float>(r));
  }
}

std::optional<std::vector<std::string>> MemoryStore::recall(const runtime::Engine& engine, std::string_view scope,
                                                            std::string_view query) {
  RerankFn rerank;
  if (!rerank_model.empty()) rerank = engineReranker(engine);
  return recallWith(engineEmbedder(engine), rerank, scope, query);
}

// Ranks the items twice, by vector and by words, fuses the ranks, and lets the reranker choose
// among the best. A failed embedding ends the recall with nullopt, while a failed rerank only
// falls back to the fused order.
std::optional<std::vector<std::string>> MemoryStore::recallWith(const EmbedFn& embed, const RerankFn& rerank,
                                                                std::string_view scope, std::string_view query) {
  if (!validScope(scope) || query.empty()) return std::nullopt;
  try {
    Doc doc;
    {
      // The lock covers the load alone. Embedding and reranking then work on a private copy, and a
      // change made meanwhile is not seen.
      std::pmr::monotonic_buffer_resource arena;
      std::lock_guard lock(mu);
      doc = loadDoc(arena, scope);
    }
    if (doc.items.empty()) return std::nullopt;
    const std::string_view q = cutUtf8(query, kQueryBytes);
    auto v = embed(q);
    if (!v) return std::nullopt;
    const std::vector<float> qv = normTruncate(*v);

    const std::size_t n = doc.items.size();
    std::vector<float> dense(n);
    // An item without a vector gets -1, which addRrf ignores. It can still be found by its words.
    for (std::size_t i = 0; i < n; ++i) dense[i] = doc.items[i].vec.empty() ? -1.0f : cosine(qv, doc.items[i].vec);
    std::vector<float> fused(n, 0.0f);
    addRrf(fused, dense);
    addRrf(fused, bm25Scores(doc.items, q));
    // There is no lower limit on the score: when few items match, the others follow in document
    // order and can fill the remaining places.
    const auto order = rankOrder(fused);

    // Takes more than top_k so that the reranker has a choice. A top_k of 10 asks for 20 or more,
    // and a scope of 12 items gives 12.
    const std::size_t cand = std::min(n, std::max(kMinCandidates, 2 * top_k));
    // These are views into doc, which must stay unchanged until the chosen texts are copied to
    // out.
    std::vector<std::string_view> candidates;
    for (std::size_t r = 0; r < cand; ++r) candidates.push_back(doc.items[order[r]].text);

    std::vector<std::string> out;
    // A single candidate has no order to improve, so the call is saved.
    if (!rerank_model.empty() && rerank && candidates.size() >= 2) {
      if (auto scores = rerank(q, candidates)) {
        const auto by = rankOrder(*scores);
        // The reranker may return another number of scores than it got texts. With fewer, only
        // scored candidates are returned; with more, the loop stops at the first index that has no
        // candidate.
        const std::size_t k = std::min(top_k, scores->size());
        for (std::size_t r = 0; r < k && by[r] < candidates.size(); ++r) out.emplace_back(candidates[by[r]]);
        return out;
      }
    }
    const std::size_t k = std::min(top_k, cand);
    if (k == 0) return std::nullopt;
    for (std::size_t r = 0; r < k; ++r) out.emplace_back(candidates[r]);
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace server::memories
