/*
 * Checks counts by comparison or overflow-checked multiplication, before the caller allocates from
 * them.
 */
#include "engine/counts.h"

namespace engine::counts {

Status layersBacked(std::uint64_t layers, const gguf::Gguf& g) {
  if (layers > g.tensors().size()) return fail(Err::MissingTensor);
  return {};
}

Result<std::uint64_t> product(std::initializer_list<std::uint64_t> factors) {
  std::uint64_t n = 1;
  for (std::uint64_t f : factors) {
    // Factors multiply left to right, so order matters with a zero: {0, 2^40, 2^40} gives 0,
    // {2^40, 2^40, 0} fails.
    if (__builtin_mul_overflow(n, f, &n)) return fail(Err::BadDimensions);
  }
  return n;
}

Status fitsFile(std::uint64_t bytes, std::uint64_t file_bytes) {
  if (bytes > file_bytes) return fail(Err::BadDimensions);
  return {};
}

}  // namespace engine::counts
