// Model file loading: open the GGUF file, refuse tensor types without a CPU kernel,
// choose the model family by architecture, build the tokenizer, fill the loaded-model
// record and enter it into the registry.
#include <algorithm>
#include <cstdio>
#include <new>

#include "runtime/families/flash_next.h"
#include "runtime/runtime.h"

#include "engine/gemma4/model.h"
#include "engine/quant.h"
#include "engine/runner/runner.h"

namespace runtime {

namespace {

std::string_view archOf(const gguf::Gguf& g) {
  if (const gguf::MetadataValue* v = g.metadata("general.architecture")) {
    if (auto s = v->as_str()) return *s;
  }
  return {};
}

// flash-next runs only on hosts with about 128 GB of RAM.
Result<FamilyBuild> loadFlashNext(RealEngine& eng, std::string_view id, const gguf::ModelFile& mf, ErrMsg& e) {
  constexpr std::uint64_t kMinBytes = 110000ull * 1024 * 1024;
  if (std::optional<std::uint64_t> total = eng.hooks.total_ram_bytes(); total && *total > 0 && *total < kMinBytes) {
    std::string text = "model '" + std::string(id) + "' requires a ~128GB-RAM host (roza4zuv tier; this host has " +
                       std::to_string(*total >> 30) + " GB)";
    if (auto st = e.set(text); !st) return fail(st.error());
    return fail(Err::Failed);
  }
  return loadFlashNextModel(eng, id, mf, e);
}

// The hybrid runner: attention and gated delta-net models, the family of every
// architecture no other row takes.
class HybridFamily : public FamilyModel {
 public:
  explicit HybridFamily(std::unique_ptr<engine::runner::HybridModel> m) : m_(std::move(m)) {}
  std::size_t reclaimableBytes() const override { return m_->pooledStateBytes() + m_->prefixCacheBytes(); }
  void bind(LoadedModel& lm) override { lm.model = m_.get(); }

 private:
  std::unique_ptr<engine::runner::HybridModel> m_;
};

Result<FamilyBuild> loadHybrid(RealEngine& eng, std::string_view id, const gguf::ModelFile& mf, ErrMsg& e) {
  auto loaded = engine::runner::HybridModel::load(mf);
  if (!loaded) return loadFailed(e, id, loaded.error());
  engine::runner::HybridModel& m = **loaded;
  m.mem_floor_mb = eng.cfg.min_free_mb;
  FamilyBuild b;
  b.template_ = ChatTemplate::chatml;
  if (const gguf::MetadataValue* v = mf.gguf().metadata("qwen35.nextn_predict_layers")) {
    if (auto n = v->as_i64(); n && *n > 0) b.template_ = ChatTemplate::qwen38;
  }
  b.vocab = m.vocab;
  b.eos = m.eos;
  b.bos = m.bos;
  b.end_of_turn = m.end_of_turn;
  b.obj = std::make_unique<HybridFamily>(std::move(*loaded));
  return b;
}

class Gemma4Family : public FamilyModel {
 public:
  explicit Gemma4Family(std::unique_ptr<engine::gemma4_dense::Gemma4Model> m) : m_(std::move(m)) {}
  std::size_t reclaimableBytes() const override { return m_->pfx.bytes(); }
  void bind(LoadedModel& lm) override { lm.g4 = m_.get(); }

 private:
  std::unique_ptr<engine::gemma4_dense::Gemma4Model> m_;
};

// Gemma4: the model, then its int8 packs unless ORV_G4_PACKS begins with '0'; packs that
// cannot be built leave the model on the slower dequantising products.
Result<FamilyBuild> loadGemma4(RealEngine&, std::string_view id, const gguf::ModelFile& mf, ErrMsg& e) {
  auto loaded = engine::gemma4_dense::Gemma4Model::load(mf);
  if (!loaded) return loadFailed(e, id, loaded.error());
  engine::gemma4_dense::Gemma4Model& m = **loaded;
  if (!engine::gemma4_dense::packsSwitchedOff()) {
    if (auto st = m.buildPacks(); !st) {
      stderrPrintf("gemma4 %.*s: int8 packs unavailable (out of memory); serving the slower dequant path\n",
                   static_cast<int>(id.size()), id.data());
    }
  }
  FamilyBuild b;
  b.template_ = m.ple_dim == 0 ? ChatTemplate::gemma4 : ChatTemplate::gemma4_e;
  b.vocab = m.vocab;
  b.eos = m.eos;
  b.bos = m.bos;
  b.end_of_turn = {m.eos};
  b.stop_texts = {"<turn|>"};
  b.extra_bytes = m.packedBytes();
  b.obj = std::make_unique<Gemma4Family>(std::move(*loaded));
  return b;
}

}  // namespace

std::unexpected<Err> loadFailed(ErrMsg& e, std::string_view id, Err code, std::string_view missing_dims) {
  if (code == Err::MissingMetadata && !missing_dims.empty()) return fail(withText(e, code, missing_dims));
  return fail(withText(e, code, "load " + std::string(id) + ": " + std::string(errName(code))));
}

std::optional<std::uint32_t> tokenIdFromMeta(const gguf::Gguf& g, std::string_view key) {
  const gguf::MetadataValue* v = g.metadata(key);
  if (!v) return std::nullopt;
  return v->as_u32();
}

std::vector<std::uint32_t> nemotronStopIds(const gguf::Gguf& g, std::int64_t* eos_out) {
  std::uint32_t eos = tokenIdFromMeta(g, "tokenizer.ggml.eos_token_id").value_or(11);
  if (eos_out) *eos_out = eos;
  std::vector<std::uint32_t> ids{eos};
  if (eos != 11) ids.push_back(11);
  return ids;
}

// What each row fixes once its family code is part of the build (Gemma4, flash-next,
// spark and the hybrid runner are built: see loadGemma4, loadFlashNextModel, loadSpark
// and loadHybrid):
//   roza4zuv        after the host check: template qwen38, vocab 248320, eos 248044, no
//                   bos, stops [248044] + "<|im_end|>".
//   nemotron_h(_moe) template nemotron, vocab from the model, nemotronStopIds, no bos.
//   nemotron-parse  template chatml, vocab 72256, eos 2, no bos, stops [2].
//   anything else   the hybrid runner.
std::vector<Family> builtinFamilies() {
  std::vector<Family> t;
  t.push_back(Family{"Gemma4", {"gemma4"}, loadGemma4});
  t.push_back(Family{"flash-next", {"roza4zuv"}, loadFlashNext});
  t.push_back(Family{"spark", {"spark2_5"}, loadSpark});
  t.push_back(Family{"Nemotron-H", {"nemotron_h_moe", "nemotron_h"}, loadNemotronH});
  t.push_back(Family{"Nemotron document-parsing", {"nemotron-parse"}, loadNemotronParse});
  t.push_back(Family{"hybrid runner", {}, loadHybrid});
  return t;
}

Result<LoadedModel*> RealEngine::loadModelFile(std::string_view id, const std::string& path, ErrMsg& e) noexcept {
  try {
    return buildModel(id, path, e);
  } catch (const std::bad_alloc&) {
    // Whatever was built so far has been freed by its owners on the way out.
    (void)e.set("load " + std::string(id) + ": OutOfMemory");
    return fail(Err::OutOfMemory);
  }
}

Result<LoadedModel*> RealEngine::buildModel(std::string_view id, const std::string& path, ErrMsg& e) {
  auto failText = [&e](Err code, const std::string& text) -> Result<LoadedModel*> {
    if (auto st = e.set(text); !st) return fail(Err::OutOfMemory);
    return fail(code);
  };
  const std::string sid(id);

  // 1. Open and map.
  auto opened = gguf::ModelFile::open(path);
  if (!opened) return failText(Err::Failed, "open " + path + ": " + std::string(errName(opened.error())));
  std::unique_ptr<gguf::ModelFile> mf = std::move(*opened);
  const gguf::Gguf& g = mf->gguf();

  // 2.-6. With a GPU add-on attached every file goes to the add-on.
  if (adapter != nullptr) return buildAddonModel(id, path, std::move(mf), e);

  // 2. Every tensor needs a CPU kernel.
  for (const auto& [name, t] : g.tensors()) {
    if (!engine::quant::supported(t.ty)) {
      return failText(Err::Failed, "load " + sid + ": tensor '" + std::string(name) + "' has unsupported ggml type " +
                                       std::string(gguf::GgmlType_name(t.ty)) +
                                       " (no CPU kernel in this build \xE2\x80\x94 re-quantize to a supported format, "
                                       "e.g. Q4_K_M/Q8_0)");
    }
  }

  // 3.-5. The family row for the architecture (rows without architectures take the rest).
  std::string_view arch = archOf(g);
  const Family* row = nullptr;
  for (const Family& f : families) {
    if (!arch.empty() && std::find(f.archs.begin(), f.archs.end(), arch) != f.archs.end()) {
      row = &f;
      break;
    }
  }
  if (!row) {
    for (const Family& f : families) {
      if (f.archs.empty()) {
        row = &f;
        break;
      }
    }
  }
  if (!row || !row->load) {
    return failText(Err::Failed, "load " + sid + ": no model family for architecture '" + std::string(arch) + "'");
  }
  Result<FamilyBuild> built = row->load(*this, id, *mf, e);
  if (!built) {
    if (built.error() == Err::OutOfMemory) return failText(Err::OutOfMemory, "load " + sid + ": OutOfMemory");
    return fail(Err::Failed);
  }

  auto lm = std::make_unique<LoadedModel>();
  lm->family = std::move(built->obj);
  lm->template_ = built->template_;
  lm->vocab = built->vocab;
  lm->eos = built->eos;
  lm->bos = built->bos;
  return finishModel(std::move(lm), id, std::move(mf), std::move(built->end_of_turn), built->stop_texts,
                     built->extra_bytes, e);
}

Result<LoadedModel*> RealEngine::buildAddonModel(std::string_view id, const std::string& path,
                                                 std::unique_ptr<gguf::ModelFile> mf, ErrMsg& e) {
  const gguf::Gguf& g = mf->gguf();
  auto lm = std::make_unique<LoadedModel>();
  // 4.1 The add-on loads the model; the record frees it on every later failure.
  backend::gpu_loader::CModelParams params{};
  params.n_ctx = opts.max_context == 0 ? 8192u
                                       : static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_context, UINT32_MAX));
  params.n_batch = 512;
  params.n_gpu_layers = -1;
  params.n_threads = 0;
  char err[kAddonErrBuf] = {};
  backend::gpu_loader::Model gm = adapter->model_load(gpu_be, path.c_str(), &params, err, kAddonErrBuf);
  if (gm == nullptr) return fail(withText(e, Err::Failed, "gpu load " + std::string(id) + ": " + addonText(err)));
  lm->gpu_model = gm;
  lm->ad = adapter;
  lm->template_ = ChatTemplate::chatml;
  // 4.2-4.4 Vocabulary size and stop ids: the end-of-sequence id, then the first
  // "<|im_end|>" and "<|endoftext|>" tokens.
  lm->vocab = static_cast<std::size_t>(std::max<std::int32_t>(adapter->model_n_vocab(gm), 0));
  std::vector<std::uint32_t> stops;
  if (const gguf::MetadataValue* v = g.metadata("tokenizer.ggml.eos_token_id")) {
    if (auto n = v->as_i64()) lm->eos = *n;
  }
  if (lm->eos >= 0 && lm->eos <= UINT32_MAX) stops.push_back(static_cast<std::uint32_t>(lm->eos));
  if (const gguf::MetadataValue* v = g.metadata("tokenizer.ggml.tokens")) {
    if (auto tokens = v->as_str_array()) {
      std::optional<std::uint32_t> im_end, eot;
      for (std::size_t i = 0; i < tokens->size() && (!im_end || !eot); ++i) {
        if (!im_end && (*tokens)[i] == "<|im_end|>") im_end = static_cast<std::uint32_t>(i);
        if (!eot && (*tokens)[i] == "<|endoftext|>") eot = static_cast<std::uint32_t>(i);
      }
      for (auto tid : {im_end, eot}) {
        if (tid && std::find(stops.begin(), stops.end(), *tid) == stops.end()) stops.push_back(*tid);
      }
    }
  }
  // 6. The beginning-of-sequence id, unless the file says not to add one.
  lm->bos = tokenIdFromMeta(g, "tokenizer.ggml.bos_token_id");
  if (const gguf::MetadataValue* v = g.metadata("tokenizer.ggml.add_bos_token")) {
    if (v->as_bool() == std::optional<bool>(false)) lm->bos.reset();
  }
  return finishModel(std::move(lm), id, std::move(mf), std::move(stops), {}, 0, e);
}

Result<LoadedModel*> RealEngine::finishModel(std::unique_ptr<LoadedModel> lm, std::string_view id,
                                             std::unique_ptr<gguf::ModelFile> mf, std::vector<std::uint32_t> stops,
                                             std::span<const std::string> stop_texts, std::size_t extra_bytes,
                                             ErrMsg& e) {
  const std::string sid(id);
  // The record owns the file from here on and frees what it holds in the right order.
  lm->mf = std::move(mf);
  // 7. Tokenizer.
  {
    auto tok = tokenizer::mod::Tokenizer::from_gguf(lm->mf->gguf());
    if (!tok) {
      return fail(withText(e, Err::Failed, "tokenizer " + sid + ": " + std::string(errName(tok.error()))));
    }
    lm->tok = std::make_unique<tokenizer::mod::Tokenizer>(std::move(*tok));
  }

  // 8. Stop ids found by token text.
  for (const std::string& text : stop_texts) {
    if (std::optional<std::uint32_t> tid = lm->tok->vocab.id(text)) {
      if (std::find(stops.begin(), stops.end(), *tid) == stops.end()) stops.push_back(*tid);
    }
  }

  // 9. The record: one reference for the registry, one for the caller.
  lm->refs.store(2, std::memory_order_relaxed);
  lm->end_of_turn = std::move(stops);
  lm->id = sid;
  lm->bytes = lm->mf->mapping().size() + extra_bytes;
  lm->last_used = hooks.mono_ns();
  lm->loaded_at_s = hooks.wall_s();
  if (lm->family) lm->family->bind(*lm);

  // 10. Evict and insert under the registry mutex.
  {
    std::lock_guard<std::mutex> lock(models_mu_);
    evictAndInsert(lm.get());
  }
  return lm.release();
}

Result<std::vector<std::uint32_t>> RealEngine::tokenize(std::string_view id, std::string_view text,
                                                        ErrMsg& e) noexcept {
  auto got = getOrLoad(id, e);
  if (!got) return fail(got.error());
  LoadedModel* m = *got;
  Result<std::vector<std::uint32_t>> out = fail(Err::Failed);
  try {
    out = m->tok->encode(text);
  } catch (const std::bad_alloc&) {
    out = fail(Err::OutOfMemory);
  }
  m->release();
  if (!out && out.error() != Err::OutOfMemory) {
    if (auto st = e.set("text is not valid UTF-8"); !st) return fail(Err::OutOfMemory);
    return fail(Err::Failed);
  }
  return out;
}

}  // namespace runtime
