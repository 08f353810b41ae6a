// An f64 reference of a Gemma4 decoder written from the mathematics of its layers:
// scaled embeddings, per-layer input embeddings, RMS norms, per-head query/key norms,
// half-split rotary embedding (with frequency factors on global layers), unscaled
// grouped-query attention over a sliding or global window, keys doubling as values
// where a layer has no value projection, shared key/value layers, GELU-gated
// feed-forward with the mixture of experts beside it (softmax router, top-k, scaled and
// normalised mixing), layer output scales and the final soft cap. Sizes and layer kinds are
// read from the file's own metadata, weights by tensor name (dequantised); every other
// step runs in double precision with the platform's math library.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "gguf.h"

namespace testsupport {

class Gemma4Ref {
 public:
  explicit Gemma4Ref(const gguf::ModelFile& f);
  ~Gemma4Ref();
  Gemma4Ref(const Gemma4Ref&) = delete;
  Gemma4Ref& operator=(const Gemma4Ref&) = delete;

  // Sliding window used instead of the file's (to show a test notices a wrong window).
  std::optional<std::size_t> window_override;

  // Logits after each token of ids, from a fresh sequence at position 0.
  std::vector<std::vector<double>> run(const std::vector<std::uint32_t>& ids);

 private:
  struct Impl;
  Impl* p_;
};

}  // namespace testsupport
