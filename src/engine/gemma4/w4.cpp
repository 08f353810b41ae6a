// Raw-block (W4) products: the activation quantised once to q8 blocks, then a kernel of
// the weight's block type forms the dot products straight from the stored GGUF blocks.
// An interleaved Q4_0 copy, when the model holds one for the tensor, takes the place of
// the row-wise Q4_0 kernel; below the int8 tier Q4_0 and Q8_0 run as portable row dots.
#include <algorithm>

#include "engine/gemma4/fwd.h"
#include "engine/quant.h"
#include "kernels.h"
#include "par.h"

namespace engine::gemma4_dense {

using gguf::GgmlType;

bool Fwd::w4Supported(GgmlType ty, std::size_t in_len) {
  switch (ty) {
    case GgmlType::Q4_0: return in_len % 32 == 0;
    case GgmlType::Q8_0: return w4Mode() == W4Mode::only && in_len % 32 == 0;
    case GgmlType::Q4_K:
    case GgmlType::Q6_K: return in_len % 256 == 0;
    default: return false;
  }
}

void Fwd::w4Stage(const float* x, std::size_t len) {
  const std::size_t n = (len + 255) / 256 * 256;
  const float* src = x;
  if (n != len) {
    std::fill(w4_pad.begin(), w4_pad.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
    std::copy(x, x + len, w4_pad.begin());
    src = w4_pad.data();
  }
  quant::quantQ8(src, n, w4_q.data(), w4_s.data(), w4_sum.data());
  w4_len = len;
}

void Fwd::fusedQ40Matvec(std::span<const std::uint8_t> data, std::uint64_t base, std::size_t out_len,
                         std::size_t in_len, const std::int8_t* xq, const float* xs, const std::int32_t* xsum,
                         float* out) {
  const std::size_t row_bytes = quant::rowBytes(GgmlType::Q4_0, in_len);
  par::par_rows_into(std::span<float>(out, out_len), [&](std::size_t r) {
    return quant::dotQ4_0Q8(data.data(), base + r * row_bytes, in_len, xq, xs, xsum);
  });
}

void Fwd::w4Gemv(T w, std::size_t out_len, std::size_t in_len, float* out) {
  const std::int8_t* xq = w4_q.data();
  const float* xs = w4_s.data();
  const std::int32_t* xsum = w4_sum.data();
  if (!m->q40il.empty()) {
    if (auto it = m->q40il.find(w.base); it != m->q40il.end()) {
      const kernels::Q40il& il = it->second;
      par::par_ranges(il.n / 4, [&](std::size_t gs, std::size_t ge) { il.gemv(xq, xs, xsum, out, gs, ge); });
      return;
    }
  }
  const std::uint8_t* wp = m->data() + w.base;
  const bool int8_tier = kernels::nativeTier() >= 2;
  if (!int8_tier && w.ty == GgmlType::Q4_0) {
    fusedQ40Matvec(m->file->mapping(), w.base, out_len, in_len, xq, xs, xsum, out);
    return;
  }
  if (!int8_tier && w.ty == GgmlType::Q8_0) {
    const std::size_t row_bytes = quant::rowBytes(GgmlType::Q8_0, in_len);
    par::par_rows_into(std::span<float>(out, out_len),
                       [&](std::size_t r) { return quant::dotQ8_0Q8(wp + r * row_bytes, in_len, xq, xs); });
    return;
  }
  par::par_ranges(out_len, [&](std::size_t rs, std::size_t re) {
    switch (w.ty) {
      case GgmlType::Q4_0: kernels::q40_gemv_fast_raw(wp, xq, xs, xsum, out, in_len, rs, re); break;
      case GgmlType::Q8_0: kernels::q80_gemv_fast_raw(wp, xq, xs, out, in_len, rs, re); break;
      case GgmlType::Q4_K: kernels::q4k_gemv_fast_raw(wp, xq, xs, xsum, out, in_len, rs, re); break;
      case GgmlType::Q6_K: kernels::q6k_gemv_fast_raw(wp, xq, xs, out, in_len, rs, re); break;
      default: break;  // never admitted
    }
  });
}

}  // namespace engine::gemma4_dense
