// An f64 reference of a whole spark model written from the mathematics of its blocks:
// RMS norms (epsilon 1e-6, weights as stored), the fused query/key/value projection,
// rotary embedding of the whole head (base 10000) on sliding-window blocks and of its
// first 64 values (base 5,000,000) on every fourth block, softmax attention scaled by
// 1/16 over the last 512 positions or over all of them, grouped key/value heads, the
// sigmoid gate per head, the GELU-tanh gated feed-forward and the output head tied to
// the token embedding. Weights are read from the file by tensor name and dequantised;
// every other step runs in double precision with the platform's math library.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gguf.h"

namespace testsupport {

class SparkRef {
 public:
  // Sizes from the file's metadata; weights from f.
  explicit SparkRef(const gguf::ModelFile& f);
  ~SparkRef();
  SparkRef(const SparkRef&) = delete;
  SparkRef& operator=(const SparkRef&) = delete;

  // One token at the next position; the 131072 logits after it.
  std::vector<double> step(std::uint32_t token);
  // Logits after each token of ids, continuing the sequence.
  std::vector<std::vector<double>> run(const std::vector<std::uint32_t>& ids);

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};

}  // namespace testsupport
