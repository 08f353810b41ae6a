#include "server/memories.h"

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

std::string_view asText(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void appendJsonString(std::string& out, std::string_view s, Arena& arena) {
  auto t = j::stringify(arena, j::str(s));
  if (!t) throw std::bad_alloc();
  out.append(*t);
}

// The shortest plain decimal that reads back (through a double) to the same f32.
void appendF32(std::string& out, float f) {
  if (!std::isfinite(f)) f = 0.0f;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Reads one document by the reading rules: whatever does not fit is skipped or zeroed.
MemoryStore::Doc docFrom(const j::Value& root) {
  MemoryStore::Doc doc;
  if (auto s = j::get(root, "seq")) {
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
    it.kind = std::string(j::getStr(v, "kind").value_or("semantic"));
    if (auto c = j::get(v, "created")) it.created = j::asI64(*c).value_or(0);
    if (auto vec = j::get(v, "vec"); vec && vec->kind() == j::Kind::array) {
      it.vec.reserve(vec->items().size());
      for (const j::Value& x : vec->items()) it.vec.push_back(static_cast<float>(j::asF64(x).value_or(0.0)));
    }
    doc.items.push_back(std::move(it));
  }
  return doc;
}

}  // namespace

std::vector<float> normTruncate(std::span<const float> v) {
  std::vector<float> out(v.begin(), v.begin() + std::min(v.size(), kMaxVecComponents));
  float sum = 0.0f;
  for (float x : out) sum += x * x;
  float scale = sum > 0.0f ? 1.0f / std::sqrt(sum) : 0.0f;
  for (float& x : out) x *= scale;
  return out;
}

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

std::unique_ptr<MemoryStore> MemoryStore::init(std::string_view dir, std::string_view embed_model,
                                               std::size_t top_k) {
  try {
    if (dir.size() >= server::sessions::kPathBuf) return nullptr;
    auto made = fsx::makeDir(dir);
    if (made == fsx::MakeDirResult::err) return nullptr;
    if (made == fsx::MakeDirResult::exists && !fsx::listDir(dir)) return nullptr;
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

std::int64_t MemoryStore::now() const { return clock != nullptr ? clock() : static_cast<std::int64_t>(::time(nullptr)); }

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
    set(file.status == fsx::ReadStatus::missing ? Found::missing : Found::unreadable);
    return {};
  }
  auto root = j::parse(arena, asText(file.bytes));
  if (!root || root->kind() != j::Kind::object) {
    set(Found::unparsable);
    return {};
  }
  set(Found::ok);
  return docFrom(*root);
}

bool MemoryStore::writeDoc(Arena&, std::string_view scope, const Doc& doc) {
  auto path = pathFor(scope);
  if (!path) return false;
  try {
    return server::sessions::SessionStore::writeAtomic(*path, serialise(doc));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool MemoryStore::setAside(std::string_view path) {
  std::string bad(path);
  bad.append(".bad");
  return fsx::renamePath(path, bad);
}

bool MemoryStore::add(const runtime::Engine& engine, std::string_view scope, std::string_view text,
                      std::string_view kind) {
  return addWith(
      [&](std::string_view t) -> std::optional<std::vector<float>> {
        std::size_t tokens = 0;
        runtime::ErrMsg e;
        auto r = engine.embedTexts(embed_model, t, tokens, e);
        if (!r || r->empty()) return std::nullopt;
        return std::move((*r)[0]);
      },
      scope, text, kind);
}

bool MemoryStore::addWith(const EmbedFn& embed, std::string_view scope, std::string_view text,
                          std::string_view kind) {
  if (!validScope(scope) || text.empty()) return false;
  try {
    text = cutUtf8(text, kMaxTextBytes);
    auto v = embed(text);
    if (!v) return false;
    std::vector<float> vec = normTruncate(*v);
    std::pmr::monotonic_buffer_resource arena;
    std::lock_guard lock(mu);
    Found found = Found::ok;
    Doc doc = loadDoc(arena, scope, &found);
    // A document that exists but cannot be read may hold a user's memories: leave it.
    if (found == Found::unreadable) return false;
    if (found == Found::unparsable) {
      auto path = pathFor(scope);
      if (!path || !setAside(*path)) return false;
    }
    for (const Item& it : doc.items) {
      if (it.text == text) return true;
    }
    while (doc.items.size() >= kMaxItems) {
      std::size_t victim = doc.items.size();
      for (std::size_t i = 0; i < doc.items.size(); ++i) {
        if (doc.items[i].kind == "manual") continue;
        if (victim == doc.items.size() || doc.items[i].created < doc.items[victim].created) victim = i;
      }
      if (victim == doc.items.size()) victim = 0;
      doc.items.erase(doc.items.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    doc.seq += 1;
    doc.items.push_back(Item{doc.seq, std::string(kind), std::string(text), now(), std::move(vec)});
    return writeDoc(arena, scope, doc);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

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
    if (n.size() < 5 || n.substr(n.size() - 5) != ".json") continue;
    std::string stem = n.substr(0, n.size() - 5);
    if (validScope(stem)) scopes.push_back(std::move(stem));
  }
  return scopes;
}

std::vector<SyncAd> MemoryStore::listAds(Arena& arena) {
  std::vector<SyncAd> ads;
  for (std::string& s : listScopes(arena)) {
    auto path = pathFor(s);
    if (!path) continue;
    std::uint64_t seq = 0;
    {
      std::pmr::monotonic_buffer_resource scratch;
      std::lock_guard lock(mu);
      seq = loadDoc(scratch, s).seq;
    }
    fsx::Stat st = fsx::statPath(path->c_str());
    ads.push_back(SyncAd{std::move(s), seq, st.ok ? st.size : 0});
  }
  return ads;
}

std::uint64_t MemoryStore::localRev(std::string_view scope) {
  if (!validScope(scope)) return 0;
  std::pmr::monotonic_buffer_resource arena;
  std::lock_guard lock(mu);
  return loadDoc(arena, scope).seq;
}

bool MemoryStore::acceptRaw(std::string_view scope, std::string_view bytes) {
  if (!validScope(scope)) return false;
  try {
    std::pmr::monotonic_buffer_resource arena;
    auto incoming = j::parse(arena, bytes);
    if (!incoming || incoming->kind() != j::Kind::object) return false;
    auto s = j::get(*incoming, "seq");
    auto seq = s ? j::asI64(*s) : std::nullopt;
    if (!seq || *seq <= 0 || !j::get(*incoming, "items")) return false;
    auto path = pathFor(scope);
    if (!path) return false;
    std::lock_guard lock(mu);
    Found found = Found::ok;
    Doc local = loadDoc(arena, scope, &found);
    if (found == Found::unreadable) return false;  // it may be the newer document
    if (local.seq >= static_cast<std::uint64_t>(*seq)) return false;
    return server::sessions::SessionStore::writeAtomic(*path, bytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::optional<std::vector<std::uint8_t>> MemoryStore::readRaw(std::string_view dir, std::mutex& lock,
                                                               std::string_view name) {
  if (!server::sessions::validId(name)) return std::nullopt;
  auto path = server::sessions::docPath(dir, name);
  if (!path) return std::nullopt;
  std::lock_guard guard(lock);
  return fsx::readWholeAlloc(*path);
}

}  // namespace server::memories
