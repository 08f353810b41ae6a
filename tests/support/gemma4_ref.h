// An f64 reference of a Gemma4 decoder written from the mathematics of its layers:
// scaled embeddings, per-layer input embeddings, RMS norms, per-head query/key norms,
// half-split rotary embedding (with frequency factors on global layers), unscaled
// grouped-query attention over a sliding or global window, keys doubling as values
// where a layer has no value projection, shared key/value layers, GELU-gated
// feed-forward with the mixture of experts beside it (softmax router, top-k, scaled and
// normalised mixing), layer output scales and the final soft cap; soft-token rows alone
// or as a span whose rows attend to one another. Sizes and layer kinds are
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

  // One piece of a fed sequence: a token id; soft-token rows entering unscaled (per-layer
  // inputs as for token id 0), each on its own as a token is (rows); or the rows of one
  // span, which go through the layers together, each row attending to every row of the
  // span (span).
  struct Fed {
    enum class Kind { token, rows, span };
    Kind kind = Kind::token;
    std::uint32_t id = 0;
    std::vector<std::vector<double>> rows;
  };
  // Logits after each fed position (tokens and rows alike), from position 0.
  std::vector<std::vector<double>> runFed(const std::vector<Fed>& feed);
  // The keys of an own-KV layer at every position of the last run.
  const std::vector<std::vector<double>>& keysOf(std::size_t layer) const;

 private:
  struct Impl;
  Impl* p_;
};

}  // namespace testsupport
