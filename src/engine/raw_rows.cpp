#include "engine/raw_rows.h"

#include <algorithm>
#include <cstring>

#include "engine/quant.h"
#include "kernels.h"

namespace engine::raw_rows {

using gguf::GgmlType;

std::size_t quantPadded(const float* x, std::size_t n, float* buf, std::int8_t* xq, float* xs, std::int32_t* xsum) {
  const std::size_t pad = (n + 255) / 256 * 256;
  if (pad != n) {
    std::memcpy(buf, x, n * sizeof(float));
    std::fill(buf + n, buf + pad, 0.0f);
    x = buf;
  }
  quant::quantQ8(x, pad, xq, xs, xsum);
  return pad;
}

void fusedRows(GgmlType t, const std::uint8_t* w, const std::int8_t* xq, const float* xs, const std::int32_t* xsum,
               float* y, std::size_t in, std::size_t s, std::size_t e) {
  switch (t) {
    case GgmlType::Q4_0: kernels::q40_gemv_fast_raw(w, xq, xs, xsum, y, in, s, e); break;
    case GgmlType::Q8_0: kernels::q80_gemv_fast_raw(w, xq, xs, y, in, s, e); break;
    case GgmlType::Q4_K: kernels::q4k_gemv_fast_raw(w, xq, xs, xsum, y, in, s, e); break;
    case GgmlType::Q5_K: kernels::q5k_gemv_fast_raw(w, xq, xs, xsum, y, in, s, e); break;
    case GgmlType::Q6_K: kernels::q6k_gemv_fast_raw(w, xq, xs, y, in, s, e); break;
    case GgmlType::IQ2_XS: kernels::iq2xs_gemv_fast_raw(w, xq, xs, y, in, s, e); break;
    case GgmlType::IQ4_NL: kernels::iq4nl_gemv_fast_raw(w, xq, xs, y, in, s, e); break;
    case GgmlType::Q5_1: {
      const std::size_t rb = quant::rowBytes(t, in);
      for (std::size_t r = s; r < e; ++r) y[r] = quant::dotQ5_1Q8(w + r * rb, xq, xs, xsum, in);
      break;
    }
    default: break;
  }
}

void naiveRows(const std::uint8_t* data, GgmlType t, std::uint64_t base, std::size_t in, const float* x, float* y,
               std::size_t s, std::size_t e, float* row) {
  const std::size_t rb = quant::rowBytes(t, in);
  for (std::size_t r = s; r < e; ++r) {
    quant::dequantRow(data, t, base + r * rb, in, row);
    double acc = 0.0;
    for (std::size_t i = 0; i < in; ++i) acc += static_cast<double>(row[i]) * static_cast<double>(x[i]);
    y[r] = static_cast<float>(acc);
  }
}

}  // namespace engine::raw_rows
