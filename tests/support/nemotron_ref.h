// An f64 reference of a whole Nemotron-H model written from the mathematics of its
// layers: RMS norms, the Mamba-2 layer (causal convolution of width 4, softplus time
// steps, the selective state update per head, the SiLU gate and the grouped RMS norm),
// attention without positional rotation, the squared-ReLU MLP and the sigmoid-routed
// mixture of experts with its shared expert. Weights are read from the file by tensor
// name and dequantised; every other step runs in double precision with the platform's
// math library.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/nemotron/model.h"
#include "gguf.h"
#include "support/hybrid_ref.h"  // relErr

namespace testsupport {

class NemotronRef {
 public:
  // Sizes and settings come from the loaded model's dimensions; weights from f.
  NemotronRef(const gguf::ModelFile& f, const engine::nemotron::Model& m);
  ~NemotronRef();
  NemotronRef(const NemotronRef&) = delete;
  NemotronRef& operator=(const NemotronRef&) = delete;

  // One position from a token id (its embedding row) or from a supplied row; returns
  // the logits after it.
  std::vector<double> step(std::uint32_t token);
  std::vector<double> stepRow(std::span<const float> row);
  // The residual stream after every layer for an input stream x (no embedding, no head).
  std::vector<double> layers(std::vector<double> x);
  // Logits after each token of ids, from a fresh sequence.
  std::vector<std::vector<double>> run(const std::vector<std::uint32_t>& ids);

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};

}  // namespace testsupport
