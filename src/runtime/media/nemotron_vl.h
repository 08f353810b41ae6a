// The seams of the Nemotron vision-language image run.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "err.h"
#include "gguf.h"
#include "runtime/core/errors.h"
#include "runtime/core/model.h"

namespace runtime {

// The steps of the Nemotron vision-language image run: the tower of an open projector
// file, the embedding rows of one preprocessed picture, and the generation loop fed
// with those rows. The defaults are the engine's own; tests put fakes here.
struct NmtVisionSteps {
  std::function<Result<NmtVisionPtr>(const gguf::ModelFile& mf)> load;
  std::function<Result<std::vector<float>>(const engine::nemotron_vl::VisionTower& t, std::span<const float> pixels)>
      embeds;
  std::function<Result<engine::runner::GenOutput>(RealEngine& eng, LoadedModel& lm, std::span<const std::uint32_t> ids,
                                                  const engine::sampler::Sampling& sp,
                                                  const engine::runner::TokenSink& sink, std::span<const float> img,
                                                  ErrMsg& e)>
      generate;
};
NmtVisionSteps defaultNmtVisionSteps();

}  // namespace runtime
