// f64 references of the flash-next attention and gated delta-net blocks, written from
// the mathematics of the blocks: RMS-normalised queries and keys with rotary
// embedding on the first 64 values of each head, grouped-query softmax attention with
// a sigmoid output gate; the causal convolution with SiLU, L2-normalised queries and
// keys, the decayed delta-rule state per value head, its readout and gated RMS norm.
// Weights are read from the file by tensor name and dequantised; every other step runs
// in double precision with the platform's math library. Each object keeps its own
// sequence state and takes one block input per token.
#pragma once

#include <cstddef>
#include <vector>

#include "gguf.h"

namespace testsupport {

class FnxAttnRef {
 public:
  FnxAttnRef(const gguf::ModelFile& f, std::size_t l);
  // The block output (2560) for the next position; also keeps the position's key and
  // value.
  std::vector<double> step(const std::vector<double>& in);
  // Keys of every position so far (512 each, after norm and rotation).
  const std::vector<std::vector<double>>& keys() const { return keys_; }

 private:
  std::vector<double> wq_, wk_, wv_, wo_, nq_, nk_;
  std::vector<std::vector<double>> keys_, vals_;
};

class FnxGdnRef {
 public:
  FnxGdnRef(const gguf::ModelFile& f, std::size_t l);
  // The block output (2560) for the next token (after "ssm_out").
  std::vector<double> step(const std::vector<double>& in);
  // The 6144 gated head outputs of the last step (before "ssm_out").
  const std::vector<double>& heads() const { return heads_; }

 private:
  std::vector<double> wqkv_, wa_, wb_, wz_, conv_, a_, dt_, norm_, wout_;
  std::vector<std::vector<double>> past_;  // projections of every token so far
  std::vector<double> S_, heads_;
};

}  // namespace testsupport
