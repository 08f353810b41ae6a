// Shared pieces of the Nemotron vision-language run tests: a model file whose vocabulary
// has the image run's markers, a family row that binds a Nemotron-H record of a chosen
// width without weights, and fakes of the run's three steps (tower load, embedding,
// generation) that count, record and emit scripted ids.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

#include "api/base64.h"
#include "engine/nemotron/model.h"
#include "engine/nemotron/vl.h"
#include "engine/runner/runner.h"
#include "runtime/runtime.h"
#include "support/gguf_writer.h"
#include "support/image_enc.h"
#include "support/model_gen_parts.h"

namespace nvlfix {

// Chat specials at the lowest ids as the vision-language models have them (10 and 11
// open the system and user turns, 12 and 13 open and close thinking).
inline const testsupport::gen::Special kVlSpecials[] = {
    {"<unk>", 3},          {"<s>", 3},          {"</s>", 3},         {"<SPECIAL_3>", 3}, {"<SPECIAL_4>", 3},
    {"<SPECIAL_5>", 3},    {"<SPECIAL_6>", 3},  {"<SPECIAL_7>", 3},  {"<SPECIAL_8>", 3}, {"<SPECIAL_9>", 3},
    {"<SPECIAL_10>", 3},   {"<SPECIAL_11>", 3}, {"<think>", 3},      {"</think>", 3},
};
inline constexpr std::uint32_t kImageId = 131072;

// A model file of architecture "nemotron_vl_fake" whose vocabulary has "<image>" at
// image_id (appended after filler up to that id).
inline void writeVlModel(const std::string& path, std::uint32_t image_id = kImageId) {
  namespace gen = testsupport::gen;
  gen::Vocab v = gen::buildVocab(image_id, kVlSpecials, /*specials_first=*/true);
  v.tokens.push_back("<image>");
  v.types.push_back(3);
  testsupport::GenModel m;
  m.set("general.architecture", testsupport::GgufValue::str("nemotron_vl_fake"));
  m.set("tokenizer.ggml.model", testsupport::GgufValue::str("gpt2"));
  m.set("tokenizer.ggml.pre", testsupport::GgufValue::str("tekken"));
  m.set("tokenizer.ggml.add_bos_token", testsupport::GgufValue::boolean(false));
  gen::setVocab(m, v);
  m.set("tokenizer.ggml.eos_token_id", testsupport::GgufValue::u32(2));
  EXPECT_TRUE(m.write(path).has_value());
}

// A projector file that opens (its contents are the fake loader's business).
inline void writeProjector(const std::string& path) {
  testsupport::GgufWriter w;
  w.add_str("clip.projector_type", "nemotron_v2_vl");
  EXPECT_TRUE(w.write_file(path).has_value());
}

class WidthFamily : public runtime::FamilyModel {
 public:
  explicit WidthFamily(std::size_t dim) : m_(std::make_unique<engine::nemotron::Model>()) { m_->d.dim = dim; }
  void bind(runtime::LoadedModel& lm) override { lm.nmt = m_.get(); }

 private:
  std::unique_ptr<engine::nemotron::Model> m_;
};

// The family row of the fake architecture: a Nemotron-H record of width `dim`.
inline runtime::Family widthFamily(std::size_t dim) {
  return runtime::Family{"nemotron-vl-fake", {"nemotron_vl_fake"},
                         [dim](runtime::RealEngine&, std::string_view, const gguf::ModelFile&,
                               runtime::ErrMsg&) -> Result<runtime::FamilyBuild> {
                           runtime::FamilyBuild b;
                           b.obj = std::make_unique<WidthFamily>(dim);
                           b.template_ = runtime::ChatTemplate::nemotron;
                           b.vocab = kImageId + 1;
                           b.eos = 2;
                           b.end_of_turn = {2};
                           return b;
                         }};
}

// Fakes of the run's steps.
struct Fakes {
  std::atomic<int> loads{0}, embeds{0}, gens{0};
  Err load_error = Err::Failed;  // Failed: the load succeeds
  std::mutex mu;
  std::vector<std::uint32_t> ids;      // the last prompt
  const float* img = nullptr;          // the last embedding rows handed to the generator
  const float* made = nullptr;         // the last rows the embedding step made
  std::vector<std::uint32_t> script;   // emitted by the generator, in order
  std::size_t prompt_tokens = 0;       // reported by the generator (0: prompt ids + 255)
  int load_delay_ms = 0;

  void install(runtime::RealEngine& eng) {
    eng.nmt_vision_steps.load = [this](const gguf::ModelFile&) -> Result<runtime::NmtVisionPtr> {
      if (load_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(load_delay_ms));
      ++loads;
      if (load_error != Err::Failed) return fail(load_error);
      return runtime::NmtVisionPtr(new engine::nemotron_vl::VisionTower);
    };
    eng.nmt_vision_steps.embeds = [this](const engine::nemotron_vl::VisionTower&,
                                         std::span<const float> px) -> Result<std::vector<float>> {
      ++embeds;
      std::vector<float> rows(256 * 5120, 0.25f);
      rows[0] = px.empty() ? 0.0f : px[0];
      std::lock_guard<std::mutex> lk(mu);
      made = rows.data();
      return rows;
    };
    eng.nmt_vision_steps.generate = [this](runtime::RealEngine&, runtime::LoadedModel&,
                                           std::span<const std::uint32_t> p, const engine::sampler::Sampling&,
                                           const engine::runner::TokenSink& sink, std::span<const float> rows,
                                           runtime::ErrMsg&) -> Result<engine::runner::GenOutput> {
      ++gens;
      {
        std::lock_guard<std::mutex> lk(mu);
        ids.assign(p.begin(), p.end());
        img = rows.data();
      }
      engine::runner::GenOutput out;
      out.prompt_tokens = prompt_tokens ? prompt_tokens : p.size() + 255;
      for (std::uint32_t id : script) {
        out.ids.push_back(id);
        ++out.gen_tokens;
        if (!sink.emit(sink.ctx, id)) {
          out.finish = "stop";
          return out;
        }
      }
      out.finish = "length";
      return out;
    };
  }
};

inline std::string b64(const std::vector<std::uint8_t>& bytes) {
  std::pmr::monotonic_buffer_resource arena;
  return std::string(*api::base64::encode(arena, bytes));
}

// A PNG data URL of a w x h picture.
inline std::string pngUrl(int w, int h) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 200);
  return "data:image/png;base64," + b64(testsupport::encodePng(w, h, rgba));
}

}  // namespace nvlfix
