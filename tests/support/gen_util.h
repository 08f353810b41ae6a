// Pieces shared by the synthetic model generators: a fixed random stream and a writer
// of random tensors in any of the reference quantisers' formats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "err.h"
#include "gguf.h"
#include "support/gguf_writer.h"

namespace testsupport {

struct GenTensor;

// splitmix64: a fixed, library-independent stream.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1).
  float uni() { return static_cast<float>(static_cast<double>(next() >> 40) / 8388608.0 - 1.0); }
};

// Appends random tensors to a list.
struct TensorMaker {
  Rng rng;
  std::vector<GenTensor>* out;

  // t when rows of `cols` fit its blocks, else Q8_0, else F16.
  static gguf::GgmlType fit(gguf::GgmlType t, std::uint64_t cols);
  // bias + gain * uniform values, stored as type t (or its fallback, see fit).
  void tensor(const std::string& name, gguf::GgmlType t, std::vector<std::uint64_t> dims, float gain,
              float bias = 0);
  // rows x cols with values of magnitude up to gain / sqrt(cols).
  void mat(const std::string& name, gguf::GgmlType t, std::uint64_t cols, std::uint64_t rows, float gain = 1.0f);
  // An F32 vector of values near 1.
  void norm(const std::string& name, std::uint64_t n) { tensor(name, gguf::GgmlType::F32, {n}, 0.1f, 1.0f); }
};

// A string array value.
GgufValue strArray(const std::vector<std::string>& xs);
// An int32 array value.
GgufValue i32Array(const std::vector<std::int32_t>& xs);

// Opens a model file and loads it with load(file) into a record with members `file`
// and `model` (the file stays open while the model lives).
template <class Out, class Load>
Result<Out> openWith(const std::string& path, Load&& load) {
  Out lm;
  auto f = gguf::ModelFile::open(path);
  if (!f) return fail(f.error());
  lm.file = std::move(*f);
  auto m = load(*lm.file);
  if (!m) return fail(m.error());
  lm.model = std::move(*m);
  return lm;
}

}  // namespace testsupport
