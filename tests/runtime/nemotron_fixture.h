// Shared pieces of the Nemotron-H runtime tests: an engine over a generated model and
// direct calls of the generation loop.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/nemotron/engine.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "runtime/runtime.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace nmtfix {

namespace json = api::jsonutil;
using engine::runner::GenOutput;
using engine::sampler::Sampling;
using runtime::RealEngine;
using testsupport::GenModel;
using testsupport::NemotronRecipe;

inline constexpr std::uint32_t kMarker = 131072;

// Members end in reverse order, so the engine is gone before the directory that holds its model
// file. gen and slots dereference lm and need a load that succeeded.
struct Rig {
  testsupport::TmpDir dir;
  std::unique_ptr<RealEngine> eng;
  runtime::LoadedModel* lm = nullptr;  // kept alive by the registry

  // A zero limit in cfg counts as unset and is replaced, so a test cannot ask for zero; models_dir
  // and default_model are overwritten in any case. Checks use EXPECT because ASSERT cannot return
  // from a constructor.
  explicit Rig(const GenModel& m, runtime::RealEngineConfig cfg = {}) {
    EXPECT_TRUE(m.write(dir.file("nemo.gguf")));
    cfg.models_dir = dir.path();
    cfg.default_model = "nemo";
    if (cfg.max_inflight == 0) cfg.max_inflight = 4;
    if (cfg.queue_timeout_ms == 0) cfg.queue_timeout_ms = 5000;
    if (cfg.max_tokens_cap == 0) cfg.max_tokens_cap = 4096;
    eng = std::make_unique<RealEngine>(cfg);
    runtime::ErrMsg e;
    auto got = eng->getOrLoad("nemo", e);
    EXPECT_TRUE(got) << e.msg;
    if (got) {
      lm = *got;
      lm->release();
    }
  }
  explicit Rig(runtime::RealEngineConfig cfg = {})
      : Rig(testsupport::generateNemotron(NemotronRecipe::tiny("nemotron_h_moe")), cfg) {}

  struct Out {
    Result<GenOutput> r;
    std::string err;
  };
  // Hands back the result together with its message and asserts nothing, so a test can examine
  // failures as well.
  Out gen(const std::vector<std::uint32_t>& ids, Sampling sp, std::optional<std::span<const float>> img = {},
          const engine::runner::TokenSink& sink = {}) {
    runtime::ErrMsg e;
    auto r = eng->nemotronGenerateIdsImg(*lm, ids, sp, sink, img, e);
    return {std::move(r), e.msg};
  }
  // The token lists held by the four cache slots (empty for an empty slot).
  std::vector<std::vector<std::uint32_t>> slots() const {
    std::vector<std::vector<std::uint32_t>> v;
    // Keeps slot order, so index i is cache slot i.
    for (const auto& s : lm->nmt_cache) v.push_back(s ? s->toks() : std::vector<std::uint32_t>{});
    return v;
  }
};

// Sets the token limit alone; everything else rests on the defaults of Sampling.
inline Sampling greedy(std::size_t max_tokens) {
  Sampling sp;
  sp.max_tokens = max_tokens;
  return sp;
}

// Inner blanks stay: " a b\n" has its first kept character at 1 and its last at 3, giving "a b".
// Text of blanks alone gives an empty string.
inline std::string trimWs(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// Ids rise in steps of 3: seq(10, 3) is 10, 13, 16.
inline std::vector<std::uint32_t> seq(std::uint32_t start, std::size_t n) {
  std::vector<std::uint32_t> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(start + static_cast<std::uint32_t>(i) * 3);
  return v;
}
// Takes a by value, so the caller's list is unchanged.
inline std::vector<std::uint32_t> cat(std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace nmtfix
