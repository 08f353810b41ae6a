// Shared pieces of the embedding, rerank, scoring and media tests: an engine over a
// generated tiny hybrid model whose vocabulary has the chat tokens, "yes", "no", the
// single-byte letters and the vision tokens; fake vision steps that hand out pictures of
// a chosen patch grid; and a family that binds any family field of a loaded model.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "engine/runner/runner.h"
#include "env.h"
#include "runtime/fixture.h"
#include "runtime/media/vision.h"
#include "runtime/runtime.h"
#include "support/gguf_writer.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace embfix {

namespace json = api::jsonutil;

// The tiny generated model with the rerank answers in its vocabulary.
inline testsupport::ModelRecipe recipe() {
  auto r = testsupport::ModelRecipe::tiny("qwen35");
  r.extra_words = {"yes", "no"};
  return r;
}

// Sets (or unsets, for a null value) an environment switch for the life of the object.
class EnvSet {
 public:
  EnvSet(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
    env::resetForTests();
  }
  ~EnvSet() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
    env::resetForTests();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A vision encoder whose rows are a fixed function of their index (row k, column c:
// 0.01 * sin(k + 0.1 c)), of the given width, with `deepstack` extra blocks; `rows`
// overrides the row count (else one per merged patch of the grid).
class FakeEncoder : public media::vision::VisionEncoder {
 public:
  FakeEncoder(std::size_t dim, std::size_t deepstack = 0) : dim_(dim), deepstack_(deepstack) {}
  std::optional<std::size_t> rows;
  mutable int calls = 0;

  Result<media::vision::VisResult> forward(std::pmr::memory_resource&, const media::vision::PreResult& pre) const override {
    ++calls;
    const std::size_t n = rows.value_or(pre.grid_t * (pre.grid_h / 2) * (pre.grid_w / 2));
    media::vision::VisResult r;
    r.n_embeds = n;
    r.image_embeds.resize(n * dim_);
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t c = 0; c < dim_; ++c)
        r.image_embeds[k * dim_ + c] = 0.01f * std::sin(static_cast<float>(k) + 0.1f * static_cast<float>(c));
    for (std::size_t d = 0; d < deepstack_; ++d) {
      std::vector<float> block(n * dim_);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.001f * static_cast<float>((i + d) % 7);
      r.deepstack_features.push_back(std::move(block));
    }
    return r;
  }

 private:
  std::size_t dim_;
  std::size_t deepstack_;
};

// Installs fake vision steps on an engine: every picture decodes to a 1 x 1 frame,
// preprocesses to the grid (grid_h, grid_w) (video: grid_t frames), and the projector
// loads as a FakeEncoder of the model width. Counters show which steps ran.
struct FakeVision {
  std::size_t grid_t = 1, grid_h = 4, grid_w = 6;
  std::size_t dim = 256;
  std::size_t deepstack = 0;
  std::optional<std::size_t> rows;
  int decodes = 0, preprocesses = 0, videos = 0, extracts = 0, loads = 0;
  std::optional<Err> extract_error;
  bool ffmpeg = true;

  void install(runtime::RealEngine& eng) {
    auto& vb = eng.mediaSteps().vision;
    vb.load_mmproj = [this](const std::string&) -> Result<std::unique_ptr<media::vision::VisionEncoder>> {
      ++loads;
      auto enc = std::make_unique<FakeEncoder>(dim, deepstack);
      enc->rows = rows;
      return std::unique_ptr<media::vision::VisionEncoder>(std::move(enc));
    };
    vb.decode = [this](runtime::Arena&, std::span<const std::uint8_t>, runtime::ErrMsg&)
        -> Result<media::video::Frame> {
      ++decodes;
      return media::video::Frame{1, 1, std::pmr::vector<std::uint32_t>{0x00FFFFFF}};
    };
    vb.preprocess = [this](runtime::Arena&, const media::video::Frame&) -> Result<media::vision::PreResult> {
      ++preprocesses;
      media::vision::PreResult p;
      p.grid_t = 1;
      p.grid_h = grid_h;
      p.grid_w = grid_w;
      return p;
    };
    vb.preprocess_video = [this](runtime::Arena&,
                                 std::span<const media::video::Frame> frames) -> Result<media::vision::PreResult> {
      ++videos;
      if (frames.empty()) return fail(Err::NoFrames);
      media::vision::PreResult p;
      p.grid_t = grid_t;
      p.grid_h = grid_h;
      p.grid_w = grid_w;
      return p;
    };
    vb.ffmpeg_available = [this](const std::string&) { return ffmpeg; };
    vb.extract = [this](runtime::Arena&, const std::string&,
                        std::span<const std::uint8_t>) -> Result<std::vector<media::video::Frame>> {
      ++extracts;
      if (extract_error) return fail(*extract_error);
      return std::vector<media::video::Frame>(2, media::video::Frame{1, 1, std::pmr::vector<std::uint32_t>{0}});
    };
  }
};

// An engine over a directory holding the tiny model "tiny" (and whatever a test adds).
struct Rig {
  testsupport::TmpDir dir;
  std::pmr::monotonic_buffer_resource arena;
  std::unique_ptr<runtime::RealEngine> eng;

  explicit Rig(runtime::RealEngineConfig cfg = {}, testsupport::ModelRecipe r = recipe(),
               std::function<void(testsupport::GenModel&)> edit = {}) {
    testsupport::GenModel m = testsupport::generateModel(r);
    if (edit) edit(m);
    EXPECT_TRUE(m.write(dir.file("tiny.gguf")));
    cfg.models_dir = dir.path();
    if (cfg.default_model.empty()) cfg.default_model = "tiny";
    if (cfg.max_inflight == 0) cfg.max_inflight = 4;
    if (cfg.queue_timeout_ms == 0) cfg.queue_timeout_ms = 5000;
    if (cfg.max_tokens_cap == 0) cfg.max_tokens_cap = 64;
    eng = std::make_unique<runtime::RealEngine>(cfg);
  }

  // The loaded model (the registry keeps it; no reference is left with the caller).
  runtime::LoadedModel& lm(std::string_view id = "tiny") {
    runtime::ErrMsg e;
    auto got = eng->getOrLoad(id, e);
    EXPECT_TRUE(got) << e.msg;
    (*got)->release();
    return **got;
  }

  // Token ids of a text as the model's tokenizer encodes it.
  std::vector<std::uint32_t> enc(std::string_view text, std::string_view id = "tiny") {
    auto ids = lm(id).tok->encode(text);
    EXPECT_TRUE(ids) << text;
    return ids ? *ids : std::vector<std::uint32_t>{};
  }
  std::uint32_t special(std::string_view text, std::string_view id = "tiny") {
    auto v = lm(id).tok->vocab.id(text);
    EXPECT_TRUE(v) << text;
    return v.value_or(0);
  }

  // Nothing held: no admission slot, only the registry's reference on every model.
  void expectRest(std::string_view what) {
    EXPECT_EQ(eng->gateCount(), 0u) << what;
    auto loaded = eng->loadedModelIds();
    ASSERT_TRUE(loaded);
    for (const std::string& id : *loaded) EXPECT_EQ(lm(id).refs.load(), 1u) << what << " (" << id << ")";
  }

  void addProjector(std::string_view id = "tiny") {
    testsupport::GgufWriter w;
    w.add_str("general.architecture", "clip");
    ASSERT_TRUE(w.write_file(dir.file(std::string(id) + "-mmproj.gguf")));
  }

  runtime::GenRequest req(std::string_view body, std::string model = "tiny") {
    auto v = json::parse(arena, body);
    EXPECT_TRUE(v) << body;
    runtime::GenRequest r;
    r.model = std::move(model);
    r.raw = v ? *v : json::Value();
    r.max_tokens = 3;
    return r;
  }
};

// A family that binds whatever a test asks into the loaded model (dummy pointers for
// the families that are not built here), with a vocabulary of the 256 byte tokens.
struct Binder : runtime::FamilyModel {
  std::function<void(runtime::LoadedModel&)> fn;
  void bind(runtime::LoadedModel& lm) override {
    if (fn) fn(lm);
  }
};

inline runtime::Family binderFamily(std::vector<std::string> archs, std::function<void(runtime::LoadedModel&)> fn,
                                    runtime::ChatTemplate tmpl = runtime::ChatTemplate::chatml,
                                    std::size_t vocab = 256) {
  return runtime::Family{
      "binder", std::move(archs),
      [fn, tmpl, vocab](runtime::RealEngine&, std::string_view, const gguf::ModelFile&,
                        runtime::ErrMsg&) -> Result<runtime::FamilyBuild> {
        auto obj = std::make_unique<Binder>();
        obj->fn = fn;
        runtime::FamilyBuild b;
        b.obj = std::move(obj);
        b.vocab = vocab;
        b.template_ = tmpl;
        return b;
      }};
}

// A model file of the given architecture with a byte-level tokenizer of 256 tokens.
inline void writeByteModel(const std::string& path, std::string_view arch) {
  rtfix::ModelDesc d;
  d.arch = std::string(arch);
  rtfix::writeModel(path, d);
}

}  // namespace embfix
