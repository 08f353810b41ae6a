// Counts of a model file held against what the file can back, before the loader sizes
// memory from them.
#include <algorithm>

#include "engine/counts.h"
#include "engine/runner/runner.h"

namespace engine::runner {

// The metadata's counts size memory (per-layer arrays, the rotary table, the recurrent
// state of every sequence) before any tensor could contradict them, so each is first
// held against what the file can back: its tensors and its size.

Status checkLayerCount(std::uint64_t layers, const gguf::Gguf& g) { return counts::layersBacked(layers, g); }

Status checkSizesAgainstFile(const ArchConfig& c, std::uint64_t file_bytes) {
  // The rotary table: rope_dim / 2 floats.
  if (c.rope_dim / 2 > file_bytes / sizeof(float)) return fail(Err::BadDimensions);
  // A token step's feed-forward rows (the widest of the dense, shared and all experts'
  // widths) and its expert outputs, which every step's scratch holds.
  auto experts = counts::product({c.n_exp, c.moe});
  if (!experts) return fail(experts.error());
  const std::uint64_t width = std::max({c.ffn, c.moe_sh, *experts});
  for (auto n : {counts::product({width, std::uint64_t{sizeof(float)}}),
                 counts::product({c.n_exp, c.dim, std::uint64_t{sizeof(float)}})}) {
    if (!n) return fail(n.error());
    if (auto st = counts::fitsFile(*n, file_bytes); !st) return st;
  }
  // The recurrent state of one sequence: ssm_vh x d x d floats per delta-net layer.
  std::uint64_t ssm_layers = 0;
  for (auto a : c.attn_layer) ssm_layers += a ? 0 : 1;
  if (ssm_layers != 0) {
    auto n = counts::product({ssm_layers, c.ssm_vh, c.ssm_state, c.ssm_state, std::uint64_t{sizeof(float)}});
    if (!n) return fail(n.error());
    return counts::fitsFile(*n, file_bytes);
  }
  return {};
}

}  // namespace engine::runner
