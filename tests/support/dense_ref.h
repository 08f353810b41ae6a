// An f64 reference of the dense decoder written from the mathematics of its layers:
// RMS norms, per-head query/key norms, rotary embedding whose rotary index i takes
// the temporal, height or width position by i mod 3 below index 60 (the temporal one
// above), attention with shared key/value heads, SwiGLU and the logits. Weights come
// from the file by tensor name, dequantised; everything else runs in double precision
// with the platform's math library. Keys and values may be stored rounded to binary16
// as a cache of that kind stores them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gguf.h"

namespace testsupport {

struct DenseRefSizes {
  std::size_t dim = 0, layers = 0, heads = 0, kv = 0, hd = 0, ffn = 0, vocab = 0;
  double theta = 1e6, eps = 1e-6;
};

class DenseRef {
 public:
  DenseRef(const gguf::ModelFile& f, const DenseRefSizes& sizes, bool kv_f16 = false);
  ~DenseRef();
  DenseRef(const DenseRef&) = delete;
  DenseRef& operator=(const DenseRef&) = delete;

  // The embedding row of a token.
  std::vector<double> embed(std::uint32_t id) const;
  // One position (the next after the previous calls): the logits.
  std::vector<double> step(const std::vector<double>& x, std::int32_t pt, std::int32_t ph, std::int32_t pw);

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};

}  // namespace testsupport
