// The state of one flash-next sequence: a convolution ring and a recurrent state per
// delta-net block, the keys and values of every position per attention block, the
// per-layer-embedding history, the tokens stepped so far and the mixes' scratch.
//
// Every array lives on the heap and is owned by the engine. A new engine is at
// position 0 with zeroed delta-net state (about 119 MB for the 36 blocks); each step
// appends one position and nothing is ever removed. One thread steps an engine at a
// time; the model is shared read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/flash_next/hc.h"
#include "engine/flash_next/model.h"
#include "err.h"

namespace engine::flash_next {

// One delta-net block's recurrent state.
struct GdnState {
  // The convolution inputs of the last four positions, oldest in row 0, newest in row 3
  // (4 rows of 10240).
  std::vector<float> ring;
  // 48 heads of 128 x 128 at h · 16384; element (i, j) (key index i, value index j) at
  // 128 i + j.
  std::vector<float> state;
  // Ring rows holding real inputs (rows 4 - seen .. 3), 0 to 4.
  std::size_t seen = 0;
};

// The projections of one delta-net step.
struct GdnProj {
  std::array<float, kGdnChannels> qkv;  // queries 0.., keys 2048.., values 4096..
  std::array<float, kGdnVHeads> alpha;
  std::array<float, kGdnVHeads> beta;
  std::array<float, kGdnValW> z;
};

struct Engine {
  const Model* m = nullptr;
  std::array<std::optional<GdnState>, kBlocks> gdn;  // present exactly for delta-net blocks
  // Attention blocks: 512 values per position (head 0 then head 1); keys after norm and
  // rotation, values as projected.
  std::array<std::vector<float>, kBlocks> kv_k, kv_v;
  std::vector<float> ple_hist;       // 10240 values per position
  std::vector<std::uint32_t> toks;   // one id per position stepped
  std::vector<float> scratch;        // kScratch values for the mixes

  // A fresh engine (OutOfMemory; nothing stays allocated on failure).
  static Result<Engine> init(const Model& m);
  // Frees every array; the engine is empty afterwards.
  void deinit();

  // The attention block l at position p (its cache holds exactly p rows on entry and
  // p + 1 on success): in and out 2560 values. MissingTensor, BadDimensions,
  // OutOfMemory; a failure before the cache append leaves the cache unchanged.
  Status attnStep(std::size_t l, std::size_t p, std::span<const float> in, std::span<float> out);
};

}  // namespace engine::flash_next
