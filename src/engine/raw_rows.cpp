#include "engine/raw_rows.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/quant.h"
#include "i8mm_internal.h"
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

namespace {

// The kind the eight-row kernels read in place, or -1 (dequantised first).
int directKind(GgmlType t, std::size_t in) {
  switch (t) {
    case GgmlType::F32: return kOrvRowF32;
    case GgmlType::F16: return kOrvRowF16;
    case GgmlType::BF16: return kOrvRowBF16;
    case GgmlType::Q8_0: return in % 32 == 0 ? kOrvRowQ8_0 : -1;
    case GgmlType::Q4_0: return in % 32 == 0 ? kOrvRowQ4_0 : -1;
    default: return -1;
  }
}

}  // namespace

void naiveRows(const std::uint8_t* data, GgmlType t, std::uint64_t base, std::size_t in, const float* x, float* y,
               std::size_t s, std::size_t e, float* row) {
  const std::size_t rb = quant::rowBytes(t, in);
  std::size_t r = s;
  // Eight rows at a time: each row keeps its own sum in index order (the same bits as
  // one row at a time), and the eight independent sums keep the adder busy. With a
  // native tier the eight sums are the lanes of one vector (types read in place, others
  // dequantised into eight rows first); without one, narrow rows run the same loop in
  // plain code.
  constexpr std::size_t kGroup = 8, kGroupMaxIn = 2560;
  const std::uint8_t tier = kernels::nativeTier();
  const auto rowsF64 = tier >= 2 ? orv_avx512_rows_f64 : orv_avx2_rows_f64;
  const int kind = directKind(t, in);
  if (tier >= 1 && kind >= 0) {
    const std::size_t n = (e - s) / kGroup * kGroup;
    rowsF64(kind, data + base + r * rb, rb, in, x, y + r, n);
    r += n;
  } else if (in <= kGroupMaxIn) {
    static thread_local std::vector<float> rows(kGroup * kGroupMaxIn);
    float* const g = rows.data();
    for (; r + kGroup <= e; r += kGroup) {
      for (std::size_t k = 0; k < kGroup; ++k) quant::dequantRow(data, t, base + (r + k) * rb, in, g + k * in);
      if (tier >= 1) {
        rowsF64(kOrvRowF32, reinterpret_cast<const std::uint8_t*>(g), in * sizeof(float), in, x, y + r, kGroup);
        continue;
      }
      double acc[kGroup] = {};
      for (std::size_t i = 0; i < in; ++i) {
        const double xi = static_cast<double>(x[i]);
        for (std::size_t k = 0; k < kGroup; ++k) acc[k] += static_cast<double>(g[k * in + i]) * xi;
      }
      for (std::size_t k = 0; k < kGroup; ++k) y[r + k] = static_cast<float>(acc[k]);
    }
  }
  for (; r < e; ++r) {
    quant::dequantRow(data, t, base + r * rb, in, row);
    double acc = 0.0;
    for (std::size_t i = 0; i < in; ++i) acc += static_cast<double>(row[i]) * static_cast<double>(x[i]);
    y[r] = static_cast<float>(acc);
  }
}

// The widest input of naiveRowsMulti when no row buffer can be had.
constexpr std::size_t kMultiMaxIn = 24576;

void naiveRowsMulti(const std::uint8_t* data, GgmlType t, std::uint64_t base, std::size_t in, const float* x,
                    std::size_t xs, std::size_t m, float* y, std::size_t ys, std::size_t s, std::size_t e) {
  thread_local std::vector<float> tr, deq;
  thread_local std::vector<double> xd;
  const std::size_t rb = quant::rowBytes(t, in), n = (e - s) / 8 * 8;
  const std::uint8_t tier = kernels::nativeTier();
  std::size_t r = s;
  if (tier >= 1 && n > 0) {
    const int kind = directKind(t, in);
    bool room = true;
    try {
      if (tr.size() < n * in) tr.resize(n * in);
      if (xd.size() < 4 * in) xd.resize(4 * in);
      if (kind < 0 && deq.size() < n * in) deq.resize(n * in);
    } catch (const std::bad_alloc&) {
      room = false;  // every input takes the one-input loop below
    }
    if (room) {
      const auto multi = tier >= 2 ? orv_avx512_rows_f64_multi : orv_avx2_rows_f64_multi;
      if (kind >= 0) {
        multi(kind, data + base + s * rb, rb, in, n, x, xs, m, y + s, ys, tr.data(), xd.data());
      } else {
        for (std::size_t k = 0; k < n; ++k) quant::dequantRow(data, t, base + (s + k) * rb, in, deq.data() + k * in);
        multi(kOrvRowF32, reinterpret_cast<const std::uint8_t*>(deq.data()), in * sizeof(float), in, n, x, xs, m,
              y + s, ys, tr.data(), xd.data());
      }
      r += n;
    }
  }
  if (r == e) return;
  // The rest (every row without a native tier, else those past the last group of
  // eight): dequantised once, then every input on its own.
  const std::size_t rest = e - r;
  try {
    if (deq.size() < rest * in) deq.resize(rest * in);
    if (tr.size() < in) tr.resize(in);
  } catch (const std::bad_alloc&) {
    float one_row[kMultiMaxIn];  // the widest input a block product takes
    for (std::size_t i = 0; i < m; ++i) naiveRows(data, t, base, in, x + i * xs, y + i * ys, r, e, one_row);
    return;
  }
  for (std::size_t k = 0; k < rest; ++k) quant::dequantRow(data, t, base + (r + k) * rb, in, deq.data() + k * in);
  const auto* db = reinterpret_cast<const std::uint8_t*>(deq.data());
  for (std::size_t i = 0; i < m; ++i) naiveRows(db, GgmlType::F32, 0, in, x + i * xs, y + i * ys + r, 0, rest, tr.data());
}

}  // namespace engine::raw_rows
