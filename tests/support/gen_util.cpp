/*
 * Draws random floats from the maker's stream, quantises them in rows of dims[0] values and
 * appends the result to the caller's list; the array helpers pack elements into a raw payload and
 * wrap it with its count.
 */
#include "support/gen_util.h"

#include <cmath>

#include "support/model_gen.h"
#include "support/ref_quant.h"

namespace testsupport {

using gguf::GgmlType;

GgmlType TensorMaker::fit(GgmlType t, std::uint64_t cols) {
  if (quantFits(t, cols)) return t;
  if (quantFits(GgmlType::Q8_0, cols)) return GgmlType::Q8_0;
  return GgmlType::F16;
}

void TensorMaker::tensor(const std::string& name, GgmlType t, std::vector<std::uint64_t> dims, float gain,
                         float bias) {
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  std::vector<float> vals(n);
  for (auto& x : vals) x = bias + gain * rng.uni();
  // The first extent is the row length, so dims must not be empty.
  const GgmlType ty = fit(t, dims[0]);
  out->push_back({name, ty, dims, quantizeRows(ty, vals, dims[0])});
}

void TensorMaker::mat(const std::string& name, GgmlType t, std::uint64_t cols, std::uint64_t rows, float gain) {
  // With 256 columns and gain 1 the values lie in [-0.0625, 0.0625).
  tensor(name, t, {cols, rows}, gain / std::sqrt(static_cast<float>(cols)));
}

GgufValue strArray(const std::vector<std::string>& xs) {
  std::vector<std::uint8_t> raw;
  for (const auto& s : xs) putStr(raw, s);
  return GgufValue::rawArray(static_cast<std::uint32_t>(GgufType::Str), xs.size(), raw);
}

GgufValue i32Array(const std::vector<std::int32_t>& xs) {
  std::vector<std::uint8_t> raw;
  for (auto v : xs) putU32(raw, static_cast<std::uint32_t>(v));
  return GgufValue::rawArray(static_cast<std::uint32_t>(GgufType::I32), xs.size(), raw);
}

}  // namespace testsupport
