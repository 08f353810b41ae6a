// The seams of the document-parsing run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <span>
#include <vector>

#include "err.h"
#include "runtime/core/forward.h"

namespace runtime {

// The model steps of the document-parsing run: the trunk's forward over the canvas, its
// neck, and the greedy decoder. The forward and the decoder ask keep_going between their
// blocks and steps (false: ClientLeft). The defaults are the model's own; tests script them.
struct NparseSteps {
  using Buf = std::pmr::vector<float>;
  using KeepGoing = std::function<bool()>;
  std::function<Result<Buf>(const engine::nemotron_parse::VisionTrunk& t, std::pmr::memory_resource& gpa,
                            std::span<const float> canvas, std::span<float> summary, std::size_t h_px,
                            std::size_t w_px, const KeepGoing& keep_going)>
      forward;
  std::function<Result<Buf>(const engine::nemotron_parse::VisionTrunk& t, std::pmr::memory_resource& gpa,
                            std::span<const float> features, std::span<const float> summary, std::size_t hp,
                            std::size_t wp)>
      neck;
  std::function<Result<std::pmr::vector<std::uint32_t>>(const engine::nemotron_parse::Decoder& d,
                                                        std::pmr::memory_resource& gpa,
                                                        std::span<const float> memory, std::size_t n_kv,
                                                        std::size_t max_new, std::uint32_t eos, float rep_penalty,
                                                        const KeepGoing& keep_going)>
      generate;
};
NparseSteps defaultNparseSteps();

}  // namespace runtime
