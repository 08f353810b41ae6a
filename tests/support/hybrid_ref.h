// An f64 reference of a whole hybrid model written from the mathematics of its
// layers (RMS norms, gated attention with rotary embedding, the gated delta-net
// recurrence, SwiGLU, routed and shared experts). Weights are read from the file
// by tensor name and dequantised; every other step runs in double precision with
// the platform's math library. Positions are text positions (one rotary position).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/runner/runner.h"
#include "gguf.h"

namespace testsupport {

class HybridRef {
 public:
  // Sizes and flags come from the loaded model (m.gdn_consec may be changed by the
  // caller beforehand); weights come from f.
  HybridRef(const gguf::ModelFile& f, const engine::runner::HybridModel& m);
  ~HybridRef();
  HybridRef(const HybridRef&) = delete;
  HybridRef& operator=(const HybridRef&) = delete;

  // Logits after each token of ids, from a fresh sequence.
  std::vector<std::vector<double>> run(const std::vector<std::uint32_t>& ids);

  // The delta-net layer l on a normed input; advances the reference's own state.
  std::vector<double> deltaNet(std::size_t l, const std::vector<double>& xn);
  // The feed-forward block of layer l (dense or experts) on a normed input.
  std::vector<double> ffn(std::size_t l, const std::vector<double>& xf) const;

 private:
  struct Impl;
  Impl* p_;
};

// Logits after each token of ids, run through forwardHybridMm on a fresh state.
std::vector<std::vector<float>> runForward(const engine::runner::HybridModel& m, const std::vector<std::uint32_t>& ids);

// The whole named tensor in f64, row after row, dequantised from the file (aborts when
// the tensor is absent). Shared by the model references.
std::vector<double> tensorF64(const gguf::ModelFile& f, const std::string& name);

// The rows x x.size() row-major matrix w (from element off) times x, in f64.
std::vector<double> refMatvec(const std::vector<double>& w, std::size_t rows, const std::vector<double>& x,
                              std::size_t off = 0);
// x[i] / sqrt(mean of the n squares + eps) * g[i] for i < n, in f64.
std::vector<double> refRms(const double* x, std::size_t n, const std::vector<double>& g, double eps);

// Largest |a - b| over the largest |b| of one vector.
double relErr(std::span<const float> got, std::span<const double> want);
// Largest |a - b| over the largest |b|, per row, the worst row.
double worstRelative(const std::vector<std::vector<float>>& got, const std::vector<std::vector<double>>& want);

}  // namespace testsupport
