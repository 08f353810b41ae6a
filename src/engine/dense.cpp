/*
 * Multiplies weight matrices with activations and decodes whole tensors to f32. matvec splits the
 * output rows over the pool and DenseMatrix::dots serves each range, from the mapped file when
 * stored is set and from the f32 copy otherwise; rowDots turns the loop round and takes one weight
 * row against several activation rows. dequantTensor checks type and size before it allocates,
 * then decodes in one call or in runs over the pool.
 */
#include "engine/dense.h"

#include <algorithm>
#include <new>

#include "engine/quant.h"
#include "par.h"

namespace engine::dense {

void DenseModel::matvecF32(const float* w, std::size_t out_len, std::size_t in_len, const float* x, float* out) {
  par::run(out_len, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r) out[r] = quant::dotOff(x, w, r * in_len, in_len);
  });
}

void DenseMatrix::dots(const float* x, std::size_t r0, std::size_t r1, float* out) const {
  if (r1 <= r0) return;
  if (stored) {
    quant::dotOffStored(x, stored + r0 * row_bytes, ty, in, r1 - r0, out);
    return;
  }
  for (std::size_t r = r0; r < r1; ++r) out[r - r0] = quant::dotOff(x, f32.data(), r * in, in);
}

void DenseMatrix::rowDots(std::size_t r, const float* x, std::size_t x_rows, float* out,
                          std::size_t out_stride) const {
  if (stored) quant::dotOffRowsStored(x, in, x_rows, stored + r * row_bytes, ty, in, out, out_stride);
  else quant::dotOffRows(x, in, x_rows, f32.data() + r * in, in, out, out_stride);
}

void DenseModel::matvec(const DenseMatrix& w, std::size_t out_len, const float* x, float* out) {
  // dots numbers its output from the range's first row, so out is shifted by s to put row r at
  // out[r].
  par::run(out_len, [&](std::size_t s, std::size_t e) { w.dots(x, s, e, out + s); });
}

Result<std::vector<float>> DenseModel::dequantTensor(const gguf::ModelFile& file, std::string_view name) {
  const gguf::TensorEntry* t = file.gguf().tensor(name);
  if (!t) return fail(Err::MissingTensor);
  if (!quant::supported(t->ty)) return fail(Err::UnsupportedTensorType);
  std::uint64_t count = 1;
  for (std::uint64_t d : t->dims)
    if (__builtin_mul_overflow(count, d, &count)) return fail(Err::OutOfMemory);
  std::uint64_t byte_count = 0;
  // The max_size check keeps resize from throwing length_error, which the catch below does not
  // take.
  if (__builtin_mul_overflow(count, sizeof(float), &byte_count) || count > std::vector<float>().max_size())
    return fail(Err::OutOfMemory);
  std::vector<float> out;
  try {
    out.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  // Large tensors are decoded in runs of whole blocks spread over the pool; every value is
  // decoded on its own, so the split does not change a bit.
  const std::size_t n = static_cast<std::size_t>(count), be = quant::blockElems(t->ty);
  // Rounded down to whole blocks so that each run starts on a block boundary; blocks of 256 values
  // leave it at 262144.
  const std::size_t run = (std::size_t{1} << 18) / be * be;
  const std::uint8_t* data = file.mapping().data();
  const std::uint64_t base = file.tensor_base(*t);
  if (n < 2 * run) {
    quant::dequantRow(data, t->ty, base, n, out.data());
    return out;
  }
  const std::size_t runs = (n + run - 1) / run;
  par::run_coarse(runs, [&](std::size_t rs, std::size_t re) {
    for (std::size_t r = rs; r < re; ++r) {
      // The last run takes what is left: 600000 values make 3 runs, the last 75712 long.
      const std::size_t first = r * run, len = std::min(run, n - first);
      quant::dequantRow(data, t->ty, base + quant::rowBytes(t->ty, first), len, out.data() + first);
    }
  });
  return out;
}

}  // namespace engine::dense
