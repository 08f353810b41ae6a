// The Gemma4 side of orvandel-bench.
#pragma once

#include <string>

#include "bench_util.h"

namespace engine::gemma4_dense {
struct Gemma4Model;
}

namespace orvbench {

struct Gemma4Opts : RunOpts {
  std::string kv;     // "f32" (default) or "f16"/"fp16"
  bool packs = true;  // false: the dequantising products only
  bool repeat = false;  // also the time to the first token of the same prompt from the prefix cache
};

// Weight bytes one step reads, by the product rule of the step: a group whose weights the
// raw-block kernels admit (raw-block mode on) reads the file's blocks, else each matrix its
// int8 pack, else the file's blocks; the per-layer embedding by one row, experts by their
// share; with head, the token embedding in full as the output matrix.
std::uint64_t gemma4StepBytes(const engine::gemma4_dense::Gemma4Model& m, bool head);

// Whether the file's architecture is "gemma4".
bool isGemma4(const std::string& path);
// Loads (and packs) the model, runs the prompt as the generation loop does (batched from 8
// tokens with packs, else token by token), decodes greedily and prints one JSON line with
// the weight bytes one decode step reads and the prefill's int8 operations per second.
int runGemma4(const Gemma4Opts& o);

}  // namespace orvbench
