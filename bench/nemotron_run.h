// The Nemotron-H side of orvandel-bench.
#pragma once

#include <string>

#include "bench_util.h"

namespace orvbench {

using NemotronOpts = RunOpts;

// Whether the file's architecture is "nemotron_h" or "nemotron_h_moe".
bool isNemotron(const std::string& path);
// Loads the model through the engine's registry, runs the prompt in blocks of positions,
// decodes greedily, times each layer kind while decoding, and measures the time to the
// first token of a request without and with a cached prefix. Prints one JSON line.
int runNemotron(const NemotronOpts& o);

}  // namespace orvbench
