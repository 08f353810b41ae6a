// The flash-next side of orvandel-bench.
#pragma once

#include <string>

#include "bench_util.h"

namespace orvbench {

// Whether the file's architecture is "roza4zuv".
bool isFlashNext(const std::string& path);
// Loads the model through the engine's registry (the host's RAM check passed through
// its seam: the tool measures speed, not serving), runs the prompt in blocks
// (ORV_FNX_BLOCK), decodes greedily, and measures the time to the first
// token of a request without and with the engine cache. Prints one JSON line with the
// decode's weight bytes per second (of the expert stacks only the ten picked experts'
// share) and, with --stream, that figure against the streaming read.
int runFlashNext(const RunOpts& o);

}  // namespace orvbench
