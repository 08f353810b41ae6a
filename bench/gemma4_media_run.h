// The Gemma4 media run side of orvandel-bench (--picture).
#pragma once

#include "bench_util.h"

namespace orvbench {

// A generated 1920 x 1080 picture through the engine's Gemma4 media run on the model (its
// "{id}-mmproj.gguf" beside it, else a generated unified projector of the model's width):
// the run's wall time, its decode tokens per second against the same file's text-only
// decode in the same run, and the picture's span step timed on its own, with int8 packs
// and on f32 products (a few rows), as weight bytes per second (a share of the streaming
// read with --stream). One JSON line.
int runGemma4Media(const RunOpts& o);

}  // namespace orvbench
