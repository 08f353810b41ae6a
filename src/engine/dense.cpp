#include "engine/dense.h"

#include <new>

#include "engine/quant.h"
#include "par.h"

namespace engine::dense {

void DenseModel::matvecF32(const float* w, std::size_t out_len, std::size_t in_len, const float* x, float* out) {
  par::run(out_len, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r) out[r] = quant::dotOff(x, w, r * in_len, in_len);
  });
}

Result<std::vector<float>> DenseModel::dequantTensor(const gguf::ModelFile& file, std::string_view name) {
  const gguf::TensorEntry* t = file.gguf().tensor(name);
  if (!t) return fail(Err::MissingTensor);
  if (!quant::supported(t->ty)) return fail(Err::UnsupportedTensorType);
  std::uint64_t count = 1;
  for (std::uint64_t d : t->dims)
    if (__builtin_mul_overflow(count, d, &count)) return fail(Err::OutOfMemory);
  std::uint64_t byte_count = 0;
  if (__builtin_mul_overflow(count, sizeof(float), &byte_count) || count > std::vector<float>().max_size())
    return fail(Err::OutOfMemory);
  std::vector<float> out;
  try {
    out.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  quant::dequantRow(file.mapping().data(), t->ty, file.tensor_base(*t), static_cast<std::size_t>(count), out.data());
  return out;
}

}  // namespace engine::dense
