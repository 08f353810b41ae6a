// The serving side of orvandel-bench: Gemma4 and spark files decoded through the engine
// runtime's own generation loops, several requests at once (cross-request batching on
// and off) or one request with a draft model (speculation on and off).
#pragma once

#include <string>
#include <vector>

#include "bench_util.h"

namespace orvbench {

struct ServeOpts : RunOpts {
  std::vector<std::size_t> concurrent;  // request counts to measure (--concurrent 1,2,4)
  std::string draft;                    // --draft FILE (same directory as the model)
};

// For every request count, batching on then off: the requests start together, each
// prefills its own prompt and decodes greedily; one JSON line per run with the aggregate
// decode tokens per second, the median and mean gap between a request's tokens and the
// batcher's tick counts. With a draft: one request with speculation off, then on, and the
// speed-up.
int runServe(const ServeOpts& o);

}  // namespace orvbench
