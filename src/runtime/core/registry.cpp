// The real engine's model registry and its admission gate.
#include <algorithm>
#include <chrono>
#include <new>

#include "runtime/media/gemma4_media.h"
#include "runtime/runtime.h"

namespace runtime {

namespace {

std::string mib(std::size_t v) { return std::to_string(v); }

}  // namespace

// ---- construction --------------------------------------------------------------------

static GenerateOpts deriveOpts(const RealEngineConfig& cfg) {
  // Runs in the constructor's initializer list on the caller's config, so the order in which cfg
  // and opts are declared does not matter.
  GenerateOpts o;
  o.max_context = cfg.max_context;
  // Kind_fromFlag takes an optional view, so the optional string is converted by hand; the view
  // points into cfg and lasts for this call.
  o.kv_kind = engine::kv_cache::Kind_fromFlag(cfg.kv_cache ? std::optional<std::string_view>(*cfg.kv_cache)
                                                             : std::nullopt);
  o.batch_prefill = true;
  o.use_batcher = cfg.use_batcher;
  o.prefix_cache = cfg.prefix_cache;
  return o;
}

RealEngine::RealEngine(const RealEngineConfig& c)
    : cfg(c), opts(deriveOpts(c)), families(builtinFamilies()), hooks(defaultHostHooks()) {}

// Models go before the add-on, because freeing a GPU model calls into it. Only the registry's
// references are dropped here: a model still held elsewhere would outlive the backend, so requests
// must have ended first.
RealEngine::~RealEngine() {
  std::vector<LoadedModel*> left;
  {
    std::lock_guard<std::mutex> lock(models_mu_);
    // Emptying the list under the mutex lets the releases, which may free whole models, run
    // without it.
    left.swap(models_);
  }
  for (LoadedModel* m : left) m->release();
  if (attached_) {
    attached_->backend_free(gpu_be);
    attached_->close();
  }
}

// Turns an allocation failure in the constructor into an error value; being noexcept, it would end
// the process on another kind of exception.
Result<std::unique_ptr<RealEngine>> RealEngine::init(const RealEngineConfig& c) noexcept {
  try {
    return std::make_unique<RealEngine>(c);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- loaded models ---------------------------------------------------------------------

LoadedModel::~LoadedModel() {
  // The tokenizer and the family object go before the file whose mapping they read;
  // cached sequence engines before the model they run.
  g4_media.reset();
  for (NmtEnginePtr& c : nmt_cache) c.reset();
  for (FnxEnginePtr& c : fnx_cache) c.reset();
  tok.reset();
  family.reset();
  // The add-on's projector belongs to its model and goes first.
  if (gpu_media != nullptr && ad != nullptr && ad->media_free != nullptr) ad->media_free(gpu_media);
  gpu_media = nullptr;
  // Called without a null check, unlike media_free: an add-on may lack media_free but must supply
  // model_free.
  if (gpu_model != nullptr && ad != nullptr) ad->model_free(gpu_model);
  gpu_model = nullptr;
  model = nullptr;
  g4 = nullptr;
  fnx = nullptr;
  spk = nullptr;
  nmt = nullptr;
  nparse_trunk = nullptr;
  nparse_dec = nullptr;
  end_of_turn.clear();
  mf.reset();
}

// fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
// acquire-release order makes the other holders' writes visible to the thread that deletes.
void LoadedModel::release() noexcept {
  if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// ---- registry ----------------------------------------------------------------------------

bool RealEngine::isSafeName(std::string_view id) noexcept {
  // The id becomes a file name under models_dir. With no slash in the allowed set, the path stays
  // a direct child of that directory: "chat-1.5" passes, ".chat", "a/b" and "a..b" do not.
  if (id.empty() || id.size() > 128 || id[0] == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return id.find("..") == std::string_view::npos;
}

// Returns an empty view when the id is none of the configured speech files. The words are
// literals, so the view outlives the call.
std::string_view RealEngine::speechFileUse(std::string_view id) const noexcept {
  struct Use {
    const std::optional<std::string>& name;
    std::string_view words;
  };
  const Use uses[] = {
      {cfg.tts_talker, "a speech synthesis model: use /v1/audio/speech"},
      {cfg.tts_codec, "the audio codec of speech synthesis: use /v1/audio/speech"},
      {cfg.asr_model, "a speech recognition model: use /v1/audio/transcriptions"},
      {cfg.asr_mmproj, "the audio encoder of speech recognition: use /v1/audio/transcriptions"},
  };
  for (const Use& u : uses) {
    if (!u.name) continue;
    // A configured name may carry the ".gguf" of its file or not; the id never does.
    std::string_view name = *u.name;
    if (name.ends_with(".gguf")) name.remove_suffix(5);
    if (name == id) return u.words;
  }
  return {};
}

// The caller must hold models_mu_. The pointer comes without a reference, so one must be taken
// before the mutex is let go.
LoadedModel* RealEngine::findLoaded(std::string_view id) const {
  for (LoadedModel* m : models_) {
    if (m->id == id) return m;
  }
  return nullptr;
}

// Ends in one of three ways: the model is already loaded, another request is loading it and this
// one waits, or this one loads it. On success the caller owns one reference and must release it.
Result<LoadedModel*> RealEngine::getOrLoad(std::string_view id_in, ErrMsg& e) noexcept {
  std::string_view id = id_in.empty() ? std::string_view(cfg.default_model) : id_in;
  // If even the error text cannot be stored, out of memory replaces the intended code.
  auto failWith = [&e](Err code, std::string_view text) -> Result<LoadedModel*> {
    if (auto st = e.set(text); !st) return fail(Err::OutOfMemory);
    return fail(code);
  };
  if (!isSafeName(id)) return failWith(Err::ModelNotFound, id);

  std::string key;
  std::string path;
  std::shared_ptr<LoadState> state;
  try {
    key.assign(id);
    std::unique_lock<std::mutex> lock(models_mu_);
    if (LoadedModel* m = findLoaded(id)) {
      m->last_used = hooks.mono_ns();
      // Relaxed is enough: the registry's own reference, guarded by the mutex, keeps the count
      // above zero here.
      m->refs.fetch_add(1, std::memory_order_relaxed);
      return m;
    }
    if (auto it = loading_.find(key); it != loading_.end()) {
      std::shared_ptr<LoadState> st = it->second;
      // Counted under the mutex, since the loader reads this number to take one reference per
      // waiter.
      ++st->waiters;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg.queue_timeout_ms);
      while (!st->done) {
        // A time-out that coincides with the end of the load still counts as success, because done
        // is checked again. Leaving early lowers the count under the mutex, so no reference is
        // taken for a request that has gone.
        if (st->cv.wait_until(lock, deadline) == std::cv_status::timeout && !st->done) {
          --st->waiters;
          lock.unlock();
          return failWith(Err::Overloaded, "model '" + key + "' still loading (queue timeout)");
        }
      }
      --st->waiters;
      // The loader took this waiter's reference when it finished: between its wake-up
      // and ours the model may have been evicted and released by everyone else.
      if (LoadedModel* m = st->result) {
        m->last_used = hooks.mono_ns();
        return m;
      }
      lock.unlock();
      return failWith(Err::Failed, id);
    }
    path = cfg.models_dir + "/" + key + ".gguf";
    if (!isFile(path)) {
      lock.unlock();
      return failWith(Err::ModelNotFound, id);
    }
    // The speech files live among the chat models but the CPU loader cannot run them as
    // one: say what they are for instead of failing to load them. (A GPU add-on loads
    // the recognition model this way for transcriptions.)
    std::string_view use = adapter == nullptr ? speechFileUse(key) : std::string_view();
    if (!use.empty()) {
      lock.unlock();
      return fail(invalidRequest(e, "model '" + key + "' is " + std::string(use)));
    }
    // Shared ownership keeps the state alive for waiters after the loader erases it from loading_.
    state = std::make_shared<LoadState>();
    // Entered before the mutex is released, so a second request for the same id finds it and waits
    // instead of loading the file twice.
    loading_.emplace(key, state);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }

  // From here on nothing may throw before the load state is marked done, or the
  // requests waiting on it would sleep until their time-out.
  Result<LoadedModel*> r = loadModelFile(id, path, e);
  {
    std::lock_guard<std::mutex> lock(models_mu_);
    loading_.erase(key);
    state->result = r ? *r : nullptr;
    // With three waiters the count rises by three in one step, before any of them can wake and use
    // the model.
    if (r) (*r)->refs.fetch_add(static_cast<std::uint32_t>(state->waiters), std::memory_order_relaxed);
    state->done = true;
    state->cv.notify_all();
  }
  // The load's own code is replaced by Failed, the same code the waiters receive.
  if (!r) return fail(Err::Failed);
  return *r;
}

// Drops the reference it got at once; the registry's own keeps the model loaded.
Status RealEngine::loadModel(std::string_view id, ErrMsg& e) noexcept {
  auto m = getOrLoad(id, e);
  if (!m) return fail(m.error());
  (*m)->release();
  return {};
}

bool RealEngine::unloadModel(std::string_view id_in) noexcept {
  std::string_view id = id_in.empty() ? std::string_view(cfg.default_model) : id_in;
  LoadedModel* victim = nullptr;
  {
    std::lock_guard<std::mutex> lock(models_mu_);
    auto it = std::find_if(models_.begin(), models_.end(), [&](const LoadedModel* m) { return m->id == id; });
    if (it == models_.end()) return false;
    victim = *it;
    models_.erase(it);
  }
  // Outside the mutex, so freeing a large model does not hold up other lookups. Requests still
  // running on it keep it alive until they release it.
  victim->release();
  return true;
}

// Must be called with models_mu_ held. It evicts the least recently used models until both limits
// allow the new one, then stores it, replacing an entry of the same id.
void RealEngine::evictAndInsert(LoadedModel* m) {
  // Room for the new entry first, so that running out of memory changes nothing.
  models_.reserve(models_.size() + 1);
  auto pickVictim = [this]() -> std::ptrdiff_t {
    std::ptrdiff_t best = -1;
    for (std::size_t i = 0; i < models_.size(); ++i) {
      // The strict comparison leaves a tie with the earlier entry.
      if (best < 0 || models_[i]->last_used < models_[static_cast<std::size_t>(best)]->last_used) {
        best = static_cast<std::ptrdiff_t>(i);
      }
    }
    return best;
  };
  auto evict = [this](std::ptrdiff_t i) {
    LoadedModel* v = models_[static_cast<std::size_t>(i)];
    models_.erase(models_.begin() + i);
    v->release();  // a victim nobody else holds is freed here, under the registry mutex
  };
  if (cfg.max_loaded_models != 0) {
    while (models_.size() >= cfg.max_loaded_models) {
      std::ptrdiff_t v = pickVictim();
      if (v < 0) break;
      evict(v);
    }
  }
  if (cfg.max_loaded_bytes != 0) {
    std::size_t total = 0;
    for (const LoadedModel* x : models_) total += x->bytes;
    // With a limit of 10, loaded sizes 4 (oldest) and 5 and a new model of 3, 12 is too much;
    // evicting the 4 leaves 8. A model larger than the limit empties the list and is still
    // inserted.
    while (m->bytes + total > cfg.max_loaded_bytes && !models_.empty()) {
      std::ptrdiff_t v = pickVictim();
      total -= models_[static_cast<std::size_t>(v)]->bytes;
      evict(v);
    }
  }
  for (auto& slot : models_) {
    if (slot->id == m->id) {
      LoadedModel* old = slot;
      slot = m;
      old->release();
      return;
    }
  }
  models_.push_back(m);
}

// Counts loads, not requests: one load with three waiters gives 1.
std::size_t RealEngine::loadingCount() const {
  std::lock_guard<std::mutex> lock(models_mu_);
  return loading_.size();
}

// ---- admission ----------------------------------------------------------------------------

Status RealEngine::shedIfLowMem(std::size_t pooled_mb, ErrMsg& e) noexcept {
  if (cfg.min_free_mb == 0) return {};
  std::optional<std::size_t> avail = hooks.available_mem_mb();
  // When free memory cannot be read, the request is let through.
  if (!avail) return {};
  // Cache that can be reclaimed counts as free: 300 free plus 200 pooled is refused under a floor
  // of 512, while 220 pooled passes.
  if (*avail + pooled_mb >= cfg.min_free_mb) return {};
  try {
    std::string text = "server low on memory (" + mib(*avail) + " MB free + " + mib(pooled_mb) +
                       " MB reclaimable cache < " + mib(cfg.min_free_mb) + " MB floor)";
    if (auto st = e.set(text); !st) return st;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  return fail(Err::Overloaded);
}

Status RealEngine::enterGate(Gate& g, std::string_view busy, ErrMsg& e) noexcept {
  // Fixed once, so repeated wake-ups do not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg.queue_timeout_ms);
  {
    std::unique_lock<std::mutex> lock(g.mu);
    while (g.n >= cfg.max_inflight) {
      // A slot freed just as the time runs out is still taken.
      if (g.cv.wait_until(lock, deadline) == std::cv_status::timeout && g.n >= cfg.max_inflight) {
        lock.unlock();
        if (auto st = e.set(busy); !st) return st;
        return fail(Err::Overloaded);
      }
    }
    ++g.n;
  }
  return {};
}

void RealEngine::leaveGate(Gate& g) noexcept {
  {
    std::lock_guard<std::mutex> lock(g.mu);
    // A leave without a matching enter stops at zero.
    if (g.n > 0) --g.n;
  }
  // One slot was freed, so one waiter is enough; notifying after the unlock spares it from
  // blocking on the mutex.
  g.cv.notify_one();
}

std::size_t RealEngine::holders(const Gate& g) {
  std::lock_guard<std::mutex> lock(g.mu);
  return g.n;
}

// Memory is checked before queueing, so a refusal of either kind holds no slot. Each success must
// be paired with admitRelease.
Status RealEngine::admit(std::size_t pooled_mb, ErrMsg& e) noexcept {
  if (auto st = shedIfLowMem(pooled_mb, e); !st) return st;
  return enterGate(gate_, "max in-flight requests exceeded (queue timeout)", e);
}

void RealEngine::admitRelease() noexcept { leaveGate(gate_); }

std::size_t RealEngine::gateCount() const { return holders(gate_); }

// Uses its own gate under the same limit, without the memory check: with max_inflight at 4, four
// of these can run beside four generations.
Status RealEngine::embedAdmit(ErrMsg& e) noexcept {
  return enterGate(embed_gate_, "max in-flight embedding, rerank and scoring requests exceeded (queue timeout)", e);
}

void RealEngine::embedRelease() noexcept { leaveGate(embed_gate_); }

std::size_t RealEngine::embedGateCount() const { return holders(embed_gate_); }

}  // namespace runtime
