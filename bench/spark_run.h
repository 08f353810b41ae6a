// The spark side of orvandel-bench.
#pragma once

#include <string>

#include "bench_util.h"

namespace orvbench {

struct SparkOpts : RunOpts {
  bool packs = true;  // false: every product on the file's own rows
};

// Whether the file's architecture is "spark2_5".
bool isSpark(const std::string& path);
// Loads (and packs) the model, prefills the prompt in 64-row chunks, decodes greedily and
// prints one JSON line: the weight bytes one decode step reads and, with --stream, its
// share of the streaming read and the prefill's int8 operations as a share of the
// machine's int8 GEMM rate. ORV_SPARK_IL=0 leaves out the interleaved copies, so the
// int8 packs serve decoding as well.
int runSpark(const SparkOpts& o);

}  // namespace orvbench
