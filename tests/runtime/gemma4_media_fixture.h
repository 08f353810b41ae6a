// Shared pieces of the Gemma4 media tests: an engine over generated tiny Gemma4 models with
// a projector file of a chosen kind beside them, and the projector files themselves.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "runtime/media/gemma4_media.h"
#include "runtime/media/vision.h"
#include "runtime/runtime.h"
#include "support/gemma4_gen.h"
#include "support/gemma4_towers_gen.h"
#include "support/tmpdir.h"

namespace g4mfix {

inline const std::string kId = "g4-tiny";

// A unified projector of the tiny model's width whose position table covers canvases of
// up to 24 cells a side (1152 pixels). Generated once per shape and process.
inline const testsupport::GenModel& unified(std::uint32_t dim = 256, std::uint32_t pos_size = 24) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, testsupport::GenModel> made;
  auto it = made.find({dim, pos_size});
  if (it == made.end()) {
    testsupport::MediaProjectorRecipe r;
    r.dim = dim;
    r.pos_size = pos_size;
    it = made.emplace(std::make_pair(dim, pos_size), testsupport::generateMediaProjector(r)).first;
  }
  return it->second;
}

// The tiny Gemma4 model at the given width. Generated once per width and process.
inline const testsupport::GenModel& textModel(std::uint32_t dim) {
  static std::map<std::uint32_t, testsupport::GenModel> made;
  auto it = made.find(dim);
  if (it == made.end()) {
    auto r = testsupport::Gemma4Recipe::tiny();
    r.dim = dim;
    it = made.emplace(dim, testsupport::generateGemma4(r)).first;
  }
  return it->second;
}

// A vision tower of 16-pixel patches (one soft token per 48 x 48 cell, as the unified
// form) covering 512-pixel canvases, with soft tokens of the model's width.
inline testsupport::VisionTowerRecipe visionRecipe() {
  auto r = testsupport::VisionTowerRecipe::tiny();
  r.patch = 16;
  r.pos_size = 32;
  r.out_dim = 256;
  return r;
}
inline const testsupport::GenModel& towered() {
  static const testsupport::GenModel m = testsupport::generateVisionTower(visionRecipe());
  return m;
}
inline const testsupport::GenModel& toweredWithAudio() {
  static const testsupport::GenModel m = [] {
    auto a = testsupport::AudioTowerRecipe::tiny();
    a.out_dim = 256;
    a.projection_dim = 256;
    return testsupport::generateMediaTowers(visionRecipe(), a);
  }();
  return m;
}

// An engine whose models directory holds the tiny Gemma4 model under each id, and a
// projector beside the first when one is given. The rig holds one reference to that model.
struct Rig {
  testsupport::TmpDir dir;
  std::unique_ptr<runtime::RealEngine> eng;
  runtime::LoadedModel* lm = nullptr;
  std::pmr::monotonic_buffer_resource arena;

  // proj: the projector file's contents, or null for none; text_model: the Gemma4 file
  // (null: the tiny recipe's); tune: changes to the engine's configuration.
  explicit Rig(const testsupport::GenModel* proj, std::vector<std::string> ids = {kId},
               const testsupport::GenModel* text_model = nullptr,
               const std::function<void(runtime::RealEngineConfig&)>& tune = {}) {
    static const auto tiny = testsupport::generateGemma4(testsupport::Gemma4Recipe::tiny());
    const testsupport::GenModel& model = text_model ? *text_model : tiny;
    for (const std::string& id : ids) EXPECT_TRUE(model.write(dir.file(id + ".gguf")).has_value());
    if (proj != nullptr) writeProjector(*proj, ids.front());
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir.path();
    cfg.default_model = ids.front();
    cfg.max_inflight = 4;
    cfg.queue_timeout_ms = 5000;
    cfg.max_tokens_cap = 64;
    if (tune) tune(cfg);
    eng = std::make_unique<runtime::RealEngine>(cfg);
    eng->hooks.total_ram_bytes = [] { return std::optional<std::uint64_t>(128ull << 30); };
    lm = load(ids.front());
  }
  explicit Rig(const testsupport::GenModel& proj, std::vector<std::string> ids = {kId}) : Rig(&proj, std::move(ids)) {}
  ~Rig() {
    if (lm) lm->release();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The model with one reference taken for the caller.
  runtime::LoadedModel* load(const std::string& id) {
    runtime::ErrMsg e;
    auto got = eng->getOrLoad(id, e);
    EXPECT_TRUE(got.has_value()) << e.msg;
    return got ? *got : nullptr;
  }
  void writeProjector(const testsupport::GenModel& m, const std::string& id = kId) {
    EXPECT_TRUE(m.write(dir.file(id + "-mmproj.gguf")).has_value());
  }
};

}  // namespace g4mfix
