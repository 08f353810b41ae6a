// Engine front, error text, stub engine, host facts and model lists.
#include "runtime/runtime.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory_resource>
#include <new>
#include <thread>

#include "fsx.h"

#include "engine/runner/runner.h"

namespace runtime {

// ---- error text ------------------------------------------------------------------

Status ErrMsg::set(std::string_view text) noexcept {
  try {
    // The copy is made first and moved in afterwards, so when memory runs out the previous message
    // is still intact.
    std::string copy(text);
    msg = std::move(copy);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Stores the text and hands back the code to fail with. If the text cannot be stored, OutOfMemory
// replaces the code, so a caller never reports the intended error with a stale message.
Err withText(ErrMsg& e, Err code, std::string_view text) noexcept {
  if (auto st = e.set(text); !st) return st.error();
  return code;
}

// The prefix is part of the stored text because displayError prints the detail of Failed as it is:
// "bad size" reaches the client side as "invalid_request: bad size".
Err invalidRequest(ErrMsg& e, std::string_view text) noexcept {
  try {
    std::string words = "invalid_request: ";
    words.append(text);
    return withText(e, Err::Failed, words);
  } catch (const std::bad_alloc&) {
    return Err::OutOfMemory;
  }
}

// strnlen stops at the buffer size, so a message that fills the buffer without a terminator is
// still read within bounds. buf must not be null.
std::string addonText(const char* buf) { return std::string(buf, ::strnlen(buf, kAddonErrBuf)); }

// Puts a fixed prefix before the detail for the codes with wording of their own. Failed has no
// prefix, as its detail is already the full message; OutOfMemory drops the detail; the remaining
// codes use their errName. ModelNotFound with detail "x" gives "model_not_found: no model for id
// 'x'".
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
        out.append(detail);
        break;
      case Err::OutOfMemory:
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

// ---- host facts -------------------------------------------------------------------------

std::optional<std::uint64_t> totalRamBytes() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return std::nullopt;
  // The kernel counts memory in blocks of mem_unit bytes. Both factors are widened before the
  // product, so it cannot wrap where unsigned long has 32 bits.
  std::uint64_t bytes = static_cast<std::uint64_t>(si.totalram) * static_cast<std::uint64_t>(si.mem_unit);
  // A total of zero is reported as unknown, so callers have one case to handle.
  if (bytes == 0) return std::nullopt;
  return bytes;
}

std::optional<std::uint64_t> totalMemMb() {
  auto bytes = totalRamBytes();
  if (!bytes) return std::nullopt;
  // Shifting by 20 divides by 1048576 and rounds down: 8589934592 bytes give 8192.
  return *bytes >> 20;
}

std::size_t logicalCpus() {
  // The standard lets hardware_concurrency return 0 when the count is unknown; 1 stands in, so the
  // result can be used as a divisor or a thread count.
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Collects the host's memory figures and clocks behind replaceable functions. Code that goes
// through the hooks, such as adminStats with wall_s, can be given other values.
HostHooks defaultHostHooks() {
  HostHooks h;
  h.available_mem_mb = [] { return engine::runner::availableMemMb(); };
  h.total_ram_bytes = [] { return totalRamBytes(); };
  // The steady clock never goes backwards, which suits measuring durations; its zero point is
  // arbitrary, so the values mean nothing as dates.
  h.mono_ns = [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  // Whole seconds since the Unix epoch, in the same unit adminStats subtracts loaded_at_s in. This
  // clock can jump when the system time is set.
  h.wall_s = [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  return h;
}

// ---- lists --------------------------------------------------------------------------------

bool isFile(const std::string& path) noexcept {
  // c_str() would end at an embedded zero byte, and the check would then answer for a shorter path
  // than the one given.
  if (path.find('\0') != std::string::npos) return false;
  fsx::Stat st = fsx::statPath(path.c_str());
  return st.ok && st.is_file;
}

Status appendGgufStems(std::string_view dir, std::vector<std::string>& ids) noexcept {
  try {
    auto names = fsx::listDir(dir);
    // A directory that cannot be listed adds no ids and is not an error, so the caller still gets
    // the ids it already had.
    if (!names) return {};
    constexpr std::string_view suffix = ".gguf";
    for (const std::string& name : *names) {
      if (name.size() < suffix.size() || !std::string_view(name).ends_with(suffix)) continue;
      // The id is the file name without its suffix: "small.gguf" gives "small". The suffix test is
      // case-sensitive.
      std::string_view stem = std::string_view(name).substr(0, name.size() - suffix.size());
      // Projector files sit next to the models they belong to and are not models that can be
      // chosen by id, so a stem with this word anywhere in it is left out.
      if (stem.find("mmproj") != std::string_view::npos) continue;
      // The search covers what the caller put in beforehand as well, so an id already in the list
      // is not repeated. The cost is linear for each file.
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
    // The default model comes first and is listed even when the directory has no file for it;
    // appendGgufStems then skips its stem if it finds one.
    ids.push_back(cfg.default_model);
    if (auto st = appendGgufStems(cfg.models_dir, ids); !st) return fail(st.error());
    return ids;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::vector<std::string>> RealEngine::loadedModelIds() const noexcept {
  try {
    // The ids are copied under the lock, so the returned list does not depend on models that are
    // unloaded afterwards.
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
    // One reading of the clock, taken before the lock, serves all models, so their ages are
    // comparable.
    std::int64_t now = hooks.wall_s();
    AdminStats st;
    st.min_free_mb = cfg.min_free_mb;
    std::lock_guard<std::mutex> lock(models_mu_);
    st.models.reserve(models_.size());
    for (const LoadedModel* m : models_) {
      // A model may have no family object; it then adds nothing to the reclaimable total but is
      // still listed below.
      if (m->family) st.reclaimable_bytes += m->family->reclaimableBytes();
      // A load time of 0 or less counts as unset and gives 0 rather than the seconds since the
      // epoch. Loaded at 1000 and asked at 1060 gives 60.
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
  // The ids are copied into the engine, so the caller's span need not outlive this call.
  try {
    return std::make_unique<StubEngine>(std::vector<std::string>(ids.begin(), ids.end()));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// The gate that the stub's model operations pass first. The bare id is stored as the message
// because displayError puts it between quotes for ModelNotFound. models_ is read without mu_, as
// no method here changes it after construction.
Status StubEngine::checkModel(std::string_view id, ErrMsg& e) const noexcept {
  if (std::find(models_.begin(), models_.end(), id) != models_.end()) return {};
  if (auto st = e.set(id); !st) return st;
  return fail(Err::ModelNotFound);
}

Status StubEngine::loadModel(std::string_view id, ErrMsg& e) noexcept {
  if (auto st = checkModel(id, e); !st) return st;
  try {
    std::lock_guard<std::mutex> lock(mu_);
    // Loading twice keeps a single entry, so one unloadModel is enough to remove it.
    if (std::find(loaded_.begin(), loaded_.end(), id) == loaded_.end()) loaded_.emplace_back(id);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// There is no checkModel here: an unknown id and a known one that is not loaded both give false.
bool StubEngine::unloadModel(std::string_view id) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(loaded_.begin(), loaded_.end(), id);
  if (it == loaded_.end()) return false;
  loaded_.erase(it);
  return true;
}

// One id per byte, not per character, so the count equals the text's size in bytes: "é" in UTF-8
// gives 195 and 169.
Result<std::vector<std::uint32_t>> StubEngine::tokenize(std::string_view id, std::string_view text,
                                                        ErrMsg& e) const noexcept {
  if (auto st = checkModel(id, e); !st) return fail(st.error());
  try {
    std::vector<std::uint32_t> ids;
    ids.reserve(text.size());
    // Without the cast a signed char would be extended: byte 195 would become 4294967235.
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
    return loaded_;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<AdminStats> StubEngine::adminStats() const noexcept {
  try {
    AdminStats st;
    std::lock_guard<std::mutex> lock(mu_);
    // The stub holds no weights and records no load time, so both figures are 0.
    for (const std::string& id : loaded_) st.models.push_back(AdminModel{id, 0, 0});
    return st;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Gives each text the same unit vector, 1 followed by seven zeros, so any two texts have a cosine
// similarity of 1.
Result<std::vector<std::vector<float>>> StubEngine::embed(std::string_view id, std::span<const std::string_view> texts,
                                                          std::size_t& tokens, ErrMsg& e) const noexcept {
  if (auto st = checkModel(id, e); !st) return fail(st.error());
  try {
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    for (std::string_view t : texts) {
      std::vector<float> v(8, 0.0f);
      v[0] = 1.0f;
      out.push_back(std::move(v));
      // The count is added to the caller's value, not assigned, so tokens must be initialised
      // before the call. A text of 8 bytes adds 8 / 4 + 1 = 3, and an empty one adds 1.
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
    // Equal scores for all documents, one per document in input order; the token estimate is the
    // one embed uses.
    std::vector<float> out(docs.size(), 0.5f);
    for (std::string_view d : docs) tokens += d.size() / 4 + 1;
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Gives choice i the weight 1 / (i + 1) and divides by the sum, so the scores fall with the
// position and add up to 1. For n = 2 the sum is 1.5 and the scores are about 0.667 and 0.333.
Result<std::vector<double>> StubEngine::score(std::string_view id, std::size_t n, std::size_t& tokens,
                                              ErrMsg& e) const noexcept {
  if (auto st = checkModel(id, e); !st) return fail(st.error());
  try {
    std::vector<double> out(n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += 1.0 / static_cast<double>(i + 1);
    // With n = 0 neither loop runs, so the zero sum is never used as a divisor and the result is
    // empty.
    for (std::size_t i = 0; i < n; ++i) out[i] = (1.0 / static_cast<double>(i + 1)) / sum;
    tokens += 16;
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- JSON pieces ------------------------------------------------------------------------------

namespace {

namespace json = api::jsonutil;

// A copy of the bytes in the arena (JSON strings refer to their bytes).
std::string_view arenaCopy(Arena& arena, std::string_view s) {
  // An empty view needs no bytes, and leaving here avoids a zero-size request and a memcpy from a
  // possibly null pointer.
  if (s.empty()) return {};
  char* p = static_cast<char*>(arena.allocate(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

// Throws std::bad_alloc when an append fails, so it must be called inside a try block, as
// healthObject does.
json::Value idArray(Arena& arena, const std::vector<std::string>& ids) {
  json::Value a = json::arr(arena);
  for (const std::string& id : ids) {
    if (!json::append(a, json::str(arenaCopy(arena, id)))) throw std::bad_alloc();
  }
  return a;
}

// Turns a failed put into the exception that allocation failures raise, so healthObject needs one
// catch instead of a check after each member.
void putOrThrow(json::Value& o, std::string_view key, json::Value v) {
  if (!json::put(o, key, v)) throw std::bad_alloc();
}

// Takes the two lists as results, so both engines can pass their calls straight in; the first
// error, models before loaded, becomes the answer. The strings are copied into the arena because
// the lists are temporaries of the caller.
Result<json::Value> healthObject(Arena& arena, bool stub, std::string_view backend,
                                 const Result<std::vector<std::string>>& models,
                                 const Result<std::vector<std::string>>& loaded) noexcept {
  if (!models) return fail(models.error());
  if (!loaded) return fail(loaded.error());
  try {
    json::Value o = json::obj(arena);
    putOrThrow(o, "available", json::boolean(!stub));
    // The "stub" member is present for the stub engine alone; a real engine leaves it out instead
    // of writing false.
    if (stub) putOrThrow(o, "stub", json::boolean(true));
    putOrThrow(o, "backend", json::str(arenaCopy(arena, backend)));
    putOrThrow(o, "models", idArray(arena, *models));
    putOrThrow(o, "loaded", idArray(arena, *loaded));
    return o;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace

Result<json::Value> RealEngine::health(Arena& arena) const noexcept {
  // The configured backend name counts only when there is an adapter; without one the engine
  // reports "cpu".
  std::string_view backend = adapter != nullptr ? std::string_view(cfg.gpu_backend_name) : "cpu";
  return healthObject(arena, false, backend, availableModelIds(), loadedModelIds());
}

Result<json::Value> StubEngine::health(Arena& arena) const noexcept {
  return healthObject(arena, true, "cpu", availableModelIds(), loadedModelIds());
}

// Builds the canned answer that generate and generateStream share: a call of the first tool if the
// request has a usable one, else a fixed sentence naming the model. It does not check the model,
// so callers run checkModel first.
Result<GenResult> StubEngine::result(Arena& arena, const GenRequest& req) const noexcept {
  try {
    GenResult r;
    bool tool = false;
    if (auto tools = json::get(req.raw, "tools"); tools && tools->kind() == json::Kind::array) {
      auto items = tools->items();
      // Only the first tool is looked at; if it is not an object with a "function" member, the
      // plain sentence is used even when later tools are well formed.
      if (!items.empty() && items[0].kind() == json::Kind::object) {
        if (auto fn = json::get(items[0], "function")) {
          // The name goes into JSON text, so it is escaped as a JSON string.
          std::string_view name = json::getStr(*fn, "name").value_or(std::string_view{});
          auto quoted = json::stringify(arena, json::str(name));
          if (!quoted) return fail(quoted.error());
          // stringify returns the name with its surrounding quotes, and the template below has its
          // own, so the first and last characters are cut off. The escapes inside stay.
          std::string_view inner = quoted->substr(1, quoted->size() - 2);
          r.text.append("<tool_call>{\"name\": \"").append(inner).append(
              "\", \"arguments\": {\"input\": \"stub\"}}</tool_call>");
          tool = true;
        }
      }
    }
    if (!tool) r.text.append("This is a stub response from ").append(req.model).append(".");
    r.finish_reason = "stop";
    // Fixed figures: they do not depend on the prompt or on the length of the text.
    r.prompt_tokens = 7;
    r.completion_tokens = 8;
    r.backend = "cpu";
    return r;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<GenResult> StubEngine::generate(Arena& arena, const GenRequest& req, ErrMsg& e) const noexcept {
  if (auto st = checkModel(req.model, e); !st) return fail(st.error());
  return result(arena, req);
}

Result<GenResult> StubEngine::generateStream(Arena& arena, const GenRequest& req, const StreamSink& sink,
                                             ErrMsg& e) const noexcept {
  if (auto st = checkModel(req.model, e); !st) return fail(st.error());
  auto r = result(arena, req);
  if (!r) return r;
  // A view into r, which stays unchanged until the loop is done.
  std::string_view text = r->text;
  // Each piece ends after a space or at the end of the text: "This is a" is sent as "This ", "is
  // ", "a". Joined together the pieces give the full text again. Without a callback nothing is
  // sent.
  while (!text.empty() && sink.onToken) {
    std::size_t sp = text.find(' ');
    std::size_t n = sp == std::string_view::npos ? text.size() : sp + 1;
    // A false return from the callback ends the sending, but the caller still receives the
    // complete result.
    if (!sink.onToken(sink.ctx, text.substr(0, n))) break;
    text.remove_prefix(n);
  }
  return r;
}

// ---- the front ----------------------------------------------------------------------------

Result<std::vector<std::string>> Engine::availableModelIds() const noexcept {
  return isStub() ? stub()->availableModelIds() : real()->availableModelIds();
}
Result<std::vector<std::string>> Engine::loadedModelIds() const noexcept {
  return isStub() ? stub()->loadedModelIds() : real()->loadedModelIds();
}
std::string_view Engine::speechFileUse(std::string_view id) const noexcept {
  // The stub has no speech files, so the answer is an empty view.
  return isStub() ? std::string_view() : real()->speechFileUse(id);
}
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

Result<json::Value> Engine::health(Arena& arena) const noexcept {
  return isStub() ? stub()->health(arena) : real()->health(arena);
}

Result<GenResult> Engine::generate(Arena& arena, const GenRequest& req, ErrMsg& e) const noexcept {
  if (isStub()) return stub()->generate(arena, req, e);
  // Both kinds of generation use the same run; a null sink selects the one without streaming.
  return real()->run(arena, req, nullptr, e);
}

Result<GenResult> Engine::generateStream(Arena& arena, const GenRequest& req, const StreamSink& sink,
                                         ErrMsg& e) const noexcept {
  if (isStub()) return stub()->generateStream(arena, req, sink, e);
  // The sink is passed by address and belongs to the caller, so it has to stay alive until run
  // returns.
  return real()->run(arena, req, &sink, e);
}

// The real operations work in an arena of their own: the front's callers (the memory
// store, the routes) hand over plain values.
Result<std::vector<std::vector<float>>> Engine::embedTexts(std::string_view id, std::string_view text,
                                                           std::size_t& tokens, ErrMsg& e) const noexcept {
  // A span of one over the parameter itself, valid for the length of this call.
  if (isStub()) return stub()->embed(id, std::span<const std::string_view>(&text, 1), tokens, e);
  const EmbedInput in{text, std::nullopt};
  // Goes through embedInputs, which supplies the arena, with no instruction.
  return embedInputs(id, std::span<const EmbedInput>(&in, 1), {}, tokens, e);
}

Result<std::vector<float>> Engine::rerankPairs(std::string_view id, std::string_view query,
                                               std::span<const std::string_view> docs, std::size_t& tokens,
                                               ErrMsg& e) const noexcept {
  // The stub's scores ignore the query, so it is not passed on.
  if (isStub()) return stub()->rerank(id, docs, tokens, e);
  try {
    std::vector<EmbedInput> inputs;
    inputs.reserve(docs.size());
    // The inputs refer to the caller's texts without copying them; the list itself has to last
    // until rerankInputs returns.
    for (std::string_view d : docs) inputs.push_back(EmbedInput{d, std::nullopt});
    return rerankInputs(id, EmbedInput{query, std::nullopt}, inputs, {}, tokens, e);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

namespace {

// Reduces inputs to their texts, which is what the stub's methods take. The other member is
// dropped, and the views stay valid as long as the inputs' text does.
Result<std::vector<std::string_view>> textsOf(std::span<const EmbedInput> inputs) noexcept {
  try {
    std::vector<std::string_view> t;
    t.reserve(inputs.size());
    for (const EmbedInput& in : inputs) t.push_back(in.text);
    return t;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Passes an error through unchanged and otherwise copies the scores into doubles, which hold any
// float value exactly. This gives the real engine's scores the type that the stub's score returns.
Result<std::vector<double>> widened(Result<std::vector<float>> r) noexcept {
  if (!r) return fail(r.error());
  try {
    return std::vector<double>(r->begin(), r->end());
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace

Result<std::vector<std::vector<float>>> Engine::embedInputs(std::string_view id, std::span<const EmbedInput> inputs,
                                                            std::string_view instruction, std::size_t& tokens,
                                                            ErrMsg& e, ClientWatch watch) const noexcept {
  if (!isStub()) {
    // The arena is released when this call returns. The result is made of vectors that own their
    // floats, so none of it depends on the arena.
    std::pmr::monotonic_buffer_resource arena;
    return real()->embedInputs(arena, id, inputs, instruction, tokens, e, watch);
  }
  auto texts = textsOf(inputs);
  if (!texts) return fail(texts.error());
  return stub()->embed(id, *texts, tokens, e);
}

Result<std::vector<float>> Engine::rerankInputs(std::string_view id, const EmbedInput& query,
                                                std::span<const EmbedInput> docs, std::string_view instruction,
                                                std::size_t& tokens, ErrMsg& e, ClientWatch watch) const noexcept {
  if (!isStub()) {
    std::pmr::monotonic_buffer_resource arena;
    return real()->rerankInputs(arena, id, query, docs, instruction, tokens, e, watch);
  }
  auto texts = textsOf(docs);
  // The stub ranks by document count alone, so the query and the instruction have no effect here.
  if (!texts) return fail(texts.error());
  return stub()->rerank(id, *texts, tokens, e);
}

Result<std::vector<double>> Engine::scoreChoices(std::string_view id, std::string_view question,
                                                 std::span<const std::string_view> choices,
                                                 std::string_view instruction, std::size_t& tokens,
                                                 ErrMsg& e) const noexcept {
  // Stub scores depend on the number of choices and their positions, not on the question or the
  // wording.
  if (isStub()) return stub()->score(id, choices.size(), tokens, e);
  std::pmr::monotonic_buffer_resource arena;
  return widened(real()->scoreChoices(arena, id, question, choices, instruction, tokens, e));
}

Result<std::vector<double>> Engine::scoreLabelIds(std::string_view id, std::string_view query,
                                                  std::span<const std::uint64_t> label_ids, bool apply_softmax,
                                                  std::size_t& tokens, ErrMsg& e) const noexcept {
  // apply_softmax has no effect for the stub, whose scores already add up to 1.
  if (isStub()) return stub()->score(id, label_ids.size(), tokens, e);
  std::pmr::monotonic_buffer_resource arena;
  return widened(real()->scoreLabelIds(arena, id, query, label_ids, apply_softmax, tokens, e));
}

Result<std::span<const std::uint8_t>> Engine::synthesizeSpeech(Arena& arena, std::string_view text,
                                                               std::optional<std::string_view> voice, ErrMsg& e,
                                                               ClientWatch watch) const noexcept {
  if (isStub()) {
    // The message is set before the error is returned, so Unavailable comes with its text; if
    // storing it fails, that error is returned instead.
    if (auto st = e.set(kStubTtsText); !st) return fail(st.error());
    return fail(Err::Unavailable);
  }
  // An installed synthesize function takes precedence over the engine's own speech model. It
  // receives no ClientWatch, so the watch applies to the model path alone.
  if (!real()->speech.synthesize) return real()->synthesizeTts(arena, text, voice, e, watch);
  auto wav = real()->speech.synthesize(text, voice, e);
  if (!wav) return fail(wav.error());
  try {
    // The bytes move to the arena because wav ends with this call while the returned span lives
    // on. The extra byte keeps the request above zero for an empty result and is not part of the
    // span.
    auto* keep = static_cast<std::uint8_t*>(arena.allocate(wav->size() + 1, 1));
    std::copy(wav->begin(), wav->end(), keep);
    return std::span<const std::uint8_t>(keep, wav->size());
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::string> Engine::transcribeAudio(std::span<const std::uint8_t> wav, std::string_view prompt, ErrMsg& e,
                                            ClientWatch watch) const noexcept {
  if (isStub()) {
    if (auto st = e.set(kStubAsrText); !st) return fail(st.error());
    return fail(Err::Unavailable);
  }
  // As with speech output, an installed function comes first and is called without the watch.
  if (real()->speech.transcribe) return real()->speech.transcribe(wav, prompt, e);
  try {
    std::pmr::monotonic_buffer_resource arena;
    auto text = real()->transcribeWav(arena, wav, prompt, e, watch);
    if (!text) return fail(text.error());
    // The copy is made while the local arena still exists, so the returned string does not rely on
    // memory released at the end of this block.
    return std::string(*text);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::vector<std::uint8_t>> Engine::editImage(std::span<const std::uint8_t> image, std::string_view prompt,
                                                    std::uint32_t out_w, std::uint32_t out_h, std::uint32_t steps,
                                                    std::int64_t seed, ErrMsg& e) const noexcept {
  if (isStub()) {
    if (auto st = e.set(kStubImageText); !st) return fail(st.error());
    return fail(Err::Unavailable);
  }
  // Size, step count and seed are handed on as received; the front does no range checks of its
  // own.
  return real()->editImage(image, prompt, out_w, out_h, steps, seed, e);
}

}  // namespace runtime
