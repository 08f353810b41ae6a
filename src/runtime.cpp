// Engine front, error text, stub engine, host facts and model lists.
#include "runtime.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <new>

#include "fsx.h"

namespace runtime {

// ---- error text ------------------------------------------------------------------

Status ErrMsg::set(std::string_view text) noexcept {
  // Either the whole new text is stored or the old one stays, and an allocation failure comes back
  // as a status because nothing may escape a noexcept method.
  try {
    std::string copy(text);
    // The copy is complete before msg changes, so a failed allocation leaves the previous text
    // intact, and text may even be a view into msg itself.
    msg = std::move(copy);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Turns an error code and its detail into one line of text: ModelNotFound with detail abc gives
// "model_not_found: no model for id 'abc'". Building the string can itself run out of memory,
// hence the Result.
Result<std::string> displayError(Err code, std::string_view detail) noexcept {
  try {
    std::string out;
    switch (code) {
      case Err::ModelNotFound:
        out.append("model_not_found: no model for id '").append(detail).append("'");
        break;
      case Err::ModelCapacityExceeded:
        out.append("model_capacity_exceeded: ").append(detail);
        break;
      case Err::Overloaded:
        out.append("overloaded: ").append(detail);
        break;
      case Err::Unavailable:
        out.append("backend unavailable: ").append(detail);
        break;
      case Err::Failed:
        // The detail stands alone here, without a prefix, so it must already be a full message.
        out.append(detail);
        break;
      case Err::OutOfMemory:
        // The detail is dropped for this code.
        out.append("out of memory");
        break;
      default:
        out.append(errName(code)).append(": ").append(detail);
        break;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- configuration -------------------------------------------------------------------

KvKind kvKindFromConfig(const std::optional<std::string>& text) {
  // A missing setting and an unrecognised one both end as fp16; neither is reported as an error.
  if (!text) return KvKind::fp16;
  std::string s = *text;
  // Folds ASCII letters only, independent of the locale, so "KV8" becomes "kv8" and selects q8.
  // Spaces are not trimmed, so " q8" falls through to fp16.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s == "4" || s == "q4" || s == "kv4") return KvKind::q4;
  if (s == "8" || s == "q8" || s == "kv8") return KvKind::q8;
  return KvKind::fp16;
}

// ---- host facts -------------------------------------------------------------------------

std::optional<std::size_t> parseMemAvailableMb(std::string_view text) {
  constexpr std::string_view key = "MemAvailable:";
  std::size_t at = 0;
  // Goes line by line so that the key counts only at the start of a line, not in the middle of
  // another one.
  while (at < text.size()) {
    std::size_t eol = text.find('\n', at);
    // A last line without a newline runs to the end of the text.
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(at, eol - at);
    if (line.starts_with(key)) {
      std::string_view rest = line.substr(key.size());
      std::size_t i = 0;
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      std::uint64_t kb = 0;
      auto [p, ec] = std::from_chars(rest.data() + i, rest.data() + rest.size(), kb);
      // No digits after the padding, or a number too large for 64 bits, gives no value instead of
      // a wrong one. Whatever follows the digits, such as the unit, is ignored.
      if (ec != std::errc() || p == rest.data() + i) return std::nullopt;
      // Kibibytes to mebibytes, rounded down: 2047 gives 1.
      return static_cast<std::size_t>(kb / 1024);
    }
    // After an unterminated last line this is one past the size, which ends the loop before find
    // or substr sees it.
    at = eol + 1;
  }
  return std::nullopt;
}

HostHooks defaultHostHooks() {
  HostHooks h;
  h.available_mem_mb = []() -> std::optional<std::size_t> {
    // The line sits near the top; the first 4 KiB are plenty.
    auto fd = fsx::openRead("/proc/meminfo");
    if (!fd) return std::nullopt;
    char buf[4096];
    std::size_t n = 0;
    // One read may return less than asked for, so reading goes on until end of file, an error or a
    // full buffer. After an error the bytes already read are still parsed, and an empty result
    // simply yields no value.
    for (;;) {
      ssize_t r = ::read(*fd, buf + n, sizeof buf - n);
      if (r <= 0) break;
      n += static_cast<std::size_t>(r);
      if (n == sizeof buf) break;
    }
    fsx::closeHandle(*fd);
    return parseMemAvailableMb(std::string_view(buf, n));
  };
  h.total_ram_bytes = []() -> std::optional<std::uint64_t> {
    struct sysinfo si;
    if (sysinfo(&si) != 0) return std::nullopt;
    // The kernel reports totalram in units of mem_unit bytes; widening first keeps the product in
    // 64 bits.
    return static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
  };
  h.mono_ns = [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  // Wall-clock seconds, which can jump when the system time is set; mono_ns is the one for
  // measuring intervals.
  h.wall_s = [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  return h;
}

// ---- lists --------------------------------------------------------------------------------

bool isFile(const std::string& path) noexcept {
  // c_str() would end at an embedded NUL, so a different, shorter path would be checked.
  if (path.find('\0') != std::string::npos) return false;
  fsx::Stat st = fsx::statPath(path.c_str());
  return st.ok && st.is_file;
}

// Appends to ids and keeps what is already there. If memory runs out part way, the stems added so
// far remain in ids.
Status appendGgufStems(std::string_view dir, std::vector<std::string>& ids) noexcept {
  try {
    auto names = fsx::listDir(dir);
    // A directory that cannot be listed counts as having no models, not as a failure.
    if (!names) return {};
    constexpr std::string_view suffix = ".gguf";
    for (const std::string& name : *names) {
      if (name.size() < suffix.size() || !std::string_view(name).ends_with(suffix)) continue;
      std::string_view stem = std::string_view(name).substr(0, name.size() - suffix.size());
      // Any stem containing mmproj is left out of the list, wherever in the name it occurs.
      if (stem.find("mmproj") != std::string_view::npos) continue;
      // Also compares with the entries the caller put in, so a default model whose file lies in
      // the directory appears once.
      if (std::find(ids.begin(), ids.end(), stem) != ids.end()) continue;
      ids.emplace_back(stem);
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::vector<std::string>> RealEngine::availableModelIds() const noexcept {
  try {
    std::vector<std::string> ids;
    // The default model comes first and is listed whether or not a file for it exists.
    ids.push_back(cfg.default_model);
    if (auto st = appendGgufStems(cfg.models_dir, ids); !st) return fail(st.error());
    return ids;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::vector<std::string>> RealEngine::loadedModelIds() const noexcept {
  try {
    // Held while the ids are copied, so the caller gets its own strings and needs no lock to read
    // them.
    std::lock_guard<std::mutex> lock(models_mu_);
    std::vector<std::string> ids;
    ids.reserve(models_.size());
    for (const LoadedModel* m : models_) ids.push_back(m->id);
    return ids;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<AdminStats> RealEngine::adminStats() const noexcept {
  try {
    std::int64_t now = hooks.wall_s();
    AdminStats st;
    st.min_free_mb = cfg.min_free_mb;
    std::lock_guard<std::mutex> lock(models_mu_);
    st.models.reserve(models_.size());
    for (const LoadedModel* m : models_) {
      // A model without a family adds nothing to the reclaimable total but is still listed below.
      if (m->family) st.reclaimable_bytes += m->family->reclaimableBytes();
      // Seconds since loading, on the same clock as now: loaded at 940 and asked at 1000 gives 60.
      // A load time of 0 or less reports 0.
      std::int64_t since = m->loaded_at_s > 0 ? now - m->loaded_at_s : 0;
      st.models.push_back(AdminModel{m->id, m->bytes, since});
    }
    return st;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- stub engine ---------------------------------------------------------------------------

Result<std::unique_ptr<StubEngine>> StubEngine::init(std::span<const std::string> ids) noexcept {
  try {
    // The ids are copied, so the caller's span need not outlive this call.
    return std::make_unique<StubEngine>(std::vector<std::string>(ids.begin(), ids.end()));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Status StubEngine::checkModel(std::string_view id, ErrMsg& e) const noexcept {
  if (std::find(models_.begin(), models_.end(), id) != models_.end()) return {};
  // The id becomes the error detail, the form displayError expects for ModelNotFound. If storing
  // it fails, that out-of-memory status is returned instead.
  if (auto st = e.set(id); !st) return st;
  return fail(Err::ModelNotFound);
}

Status StubEngine::loadModel(std::string_view id, ErrMsg& e) noexcept {
  if (auto st = checkModel(id, e); !st) return st;
  try {
    std::lock_guard<std::mutex> lock(mu_);
    // Loading a loaded model again succeeds without a second entry, so a single unloadModel is
    // enough to remove it.
    if (std::find(loaded_.begin(), loaded_.end(), id) == loaded_.end()) loaded_.emplace_back(id);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// False means the id was not loaded; an unknown id is not told apart from a known one that is
// idle.
bool StubEngine::unloadModel(std::string_view id) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(loaded_.begin(), loaded_.end(), id);
  if (it == loaded_.end()) return false;
  loaded_.erase(it);
  return true;
}

Result<std::vector<std::uint32_t>> StubEngine::tokenize(std::string_view id, std::string_view text,
                                                        ErrMsg& e) const noexcept {
  if (auto st = checkModel(id, e); !st) return fail(st.error());
  try {
    std::vector<std::uint32_t> ids;
    ids.reserve(text.size());
    // One token per byte. Going through unsigned char keeps bytes from 0x80 up in 128 to 255: 0xC3
    // gives 195, where a signed char would be sign-extended to 4294967235.
    for (char c : text) ids.push_back(static_cast<unsigned char>(c));
    return ids;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::vector<std::string>> StubEngine::availableModelIds() const noexcept {
  try {
    return models_;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::vector<std::string>> StubEngine::loadedModelIds() const noexcept {
  try {
    std::lock_guard<std::mutex> lock(mu_);
    // The returned copy is made before the lock is released.
    return loaded_;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<AdminStats> StubEngine::adminStats() const noexcept {
  try {
    AdminStats st;
    std::lock_guard<std::mutex> lock(mu_);
    // Stub models occupy no memory and keep no load time, so both figures are 0.
    for (const std::string& id : loaded_) st.models.push_back(AdminModel{id, 0, 0});
    return st;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::vector<std::vector<float>>> StubEngine::embed(std::string_view id, std::span<const std::string_view> texts,
                                                          std::size_t& tokens, ErrMsg& e) const noexcept {
  if (auto st = checkModel(id, e); !st) return fail(st.error());
  try {
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    for (std::string_view t : texts) {
      std::vector<float> v(8, 0.0f);
      // Every text gets the same vector of length 1, whatever it contains.
      v[0] = 1.0f;
      out.push_back(std::move(v));
      // Adds to the caller's count without resetting it. A text of 10 bytes counts 10 / 4 + 1 = 3,
      // and an empty one counts 1.
      tokens += t.size() / 4 + 1;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::vector<float>> StubEngine::rerank(std::string_view id, std::span<const std::string_view> docs,
                                              std::size_t& tokens, ErrMsg& e) const noexcept {
  if (auto st = checkModel(id, e); !st) return fail(st.error());
  try {
    // Every document gets the same score, so the result carries no ranking; tokens are counted as
    // in embed.
    std::vector<float> out(docs.size(), 0.5f);
    for (std::string_view d : docs) tokens += d.size() / 4 + 1;
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::vector<double>> StubEngine::score(std::string_view id, std::size_t n, std::size_t& tokens,
                                              ErrMsg& e) const noexcept {
  if (auto st = checkModel(id, e); !st) return fail(st.error());
  try {
    std::vector<double> out(n);
    double sum = 0.0;
    // The weights 1, 1/2, 1/3 and so on are summed first so that the scores fall with the index
    // and add up to 1. For n = 3 the sum is about 1.833 and the scores are about 0.545, 0.273 and
    // 0.182. With n = 0 neither loop runs, so nothing is divided by zero.
    for (std::size_t i = 0; i < n; ++i) sum += 1.0 / static_cast<double>(i + 1);
    for (std::size_t i = 0; i < n; ++i) out[i] = (1.0 / static_cast<double>(i + 1)) / sum;
    // A flat charge, independent of n.
    tokens += 16;
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- the front ----------------------------------------------------------------------------

Result<std::vector<std::string>> Engine::availableModelIds() const noexcept {
  // Each front method makes the same choice between the two engines and passes the result through
  // unchanged.
  return isStub() ? stub()->availableModelIds() : real()->availableModelIds();
}
Result<std::vector<std::string>> Engine::loadedModelIds() const noexcept {
  return isStub() ? stub()->loadedModelIds() : real()->loadedModelIds();
}
// const covers only the front itself; the engine behind it still changes its list of loaded
// models.
Status Engine::loadModel(std::string_view id, ErrMsg& e) const noexcept {
  return isStub() ? stub()->loadModel(id, e) : real()->loadModel(id, e);
}
bool Engine::unloadModel(std::string_view id) const noexcept {
  return isStub() ? stub()->unloadModel(id) : real()->unloadModel(id);
}
Result<std::vector<std::uint32_t>> Engine::tokenize(std::string_view id, std::string_view text,
                                                    ErrMsg& e) const noexcept {
  return isStub() ? stub()->tokenize(id, text, e) : real()->tokenize(id, text, e);
}
Result<AdminStats> Engine::adminStats() const noexcept {
  return isStub() ? stub()->adminStats() : real()->adminStats();
}

}  // namespace runtime
