// Tier-1 form of the speech codec's transposed convolution (see native/tts_conv.h): the
// tier-2 loop's register blocks with eight positions per vector. Each output value starts
// at its bias and takes its products in the portable order (input rows in order, then
// input positions in order), each rounded before it is added; a lane whose input compares
// equal to 0 keeps its sum, as the portable loop skips that input.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "tts_conv.h"

namespace orv_native {

namespace {

// Lanes l of x[row][start + l] for 0 <= start + l < t_n, zeros elsewhere (which the
// zero test then leaves out).
inline __m256 ttsWindow8(const float* row, long start, long t_n) {
  const long lo = std::max(0L, -start), hi = std::min(8L, t_n - start);
  if (lo == 0 && hi == 8) return _mm256_loadu_ps(row + start);
  alignas(32) float v[8] = {};
  for (long l = lo; l < hi; ++l) v[l] = row[start + l];
  return _mm256_load_ps(v);
}

// acc[i] += x * w[i] in the lanes where x is not 0 (a NaN counts as not 0).
template <int S>
inline void ttsAddTaps(__m256 xv, const float* w, __m256 acc[S]) {
  const __m256 nz = _mm256_cmp_ps(xv, _mm256_setzero_ps(), _CMP_NEQ_UQ);
#pragma GCC unroll 16
  for (int i = 0; i < S; ++i) {
    const __m256 pr = _mm256_mul_ps(xv, _mm256_set1_ps(w[i]));
    acc[i] = _mm256_blendv_ps(acc[i], _mm256_add_ps(acc[i], pr), nz);
  }
}

template <int S, int M>
void ttsConvTRows8(const std::span<float>* x, std::size_t in_c, std::size_t t_n, const float* w, std::size_t out_c,
                   std::size_t k, const float* bias, std::size_t o0, std::size_t o1, const std::span<float>* y,
                   std::size_t len_out) {
  // Vectors of eight positions per block: as many as the sixteen registers hold beside
  // the input and its products.
  constexpr int kH = S <= 3 ? 4 : S == 4 ? 3 : S == 5 ? 2 : 1;
  const std::size_t j_n = (len_out + S - 1) / S;
  // Input positions per group: the rows' window stays in the caches while the group's
  // output rows are computed.
  std::size_t jg = (65536 / std::max<std::size_t>(in_c, 1)) / (8 * kH) * (8 * kH);
  jg = std::max<std::size_t>(jg, 8 * kH);
  for (std::size_t g0 = 0; g0 < j_n; g0 += jg) {
    const std::size_t g1 = std::min(j_n, g0 + jg);
    for (std::size_t o = o0; o < o1; ++o) {
      const float b = bias ? bias[o] : 0.0f;
      float* yo = y[o].data();
      for (std::size_t j0 = g0; j0 < g1; j0 += 8 * kH) {
        __m256 acc[kH][S];
#pragma GCC unroll 16
        for (int h = 0; h < kH; ++h)
#pragma GCC unroll 16
          for (int i = 0; i < S; ++i) acc[h][i] = _mm256_set1_ps(b);
        // Every window of the block inside the rows: plain loads.
        const bool interior = j0 + 1 >= static_cast<std::size_t>(M) && j0 + 8 * kH <= t_n;
        for (std::size_t c = 0; c < in_c; ++c) {
          const float* wr = w + (c * out_c + o) * k;
          const float* xr = x[c].data();
#pragma GCC unroll 4
          for (int m = M - 1; m >= 0; --m) {
#pragma GCC unroll 4
            for (int h = 0; h < kH; ++h) {
              const long start = static_cast<long>(j0) + 8 * h - m;
              const __m256 xv = interior ? _mm256_loadu_ps(xr + start) : ttsWindow8(xr, start, static_cast<long>(t_n));
              ttsAddTaps<S>(xv, wr + m * S, acc[h]);
            }
          }
        }
        alignas(32) float tmp[S][8];
        for (int h = 0; h < kH; ++h) {
          for (int i = 0; i < S; ++i) _mm256_store_ps(tmp[i], acc[h][i]);
          for (int l = 0; l < 8; ++l) {
            const std::size_t p0 = (j0 + 8 * h + l) * S;
            if (p0 >= len_out) break;
            const int n = static_cast<int>(std::min<std::size_t>(S, len_out - p0));
            for (int i = 0; i < n; ++i) yo[p0 + i] = tmp[i][l];
          }
        }
      }
    }
  }
}

}  // namespace

bool avx2ConvTransposeRows(const std::span<float>* x, std::size_t in_c, std::size_t t_n, const float* w,
                           std::size_t out_c, std::size_t k, std::size_t s, const float* bias, std::size_t o0,
                           std::size_t o1, const std::span<float>* y, std::size_t len_out) {
#define TTS_CONVT8_CASE(S_, M_)                                                  \
  if (s == S_ && k == M_ * S_) {                                                 \
    ttsConvTRows8<S_, M_>(x, in_c, t_n, w, out_c, k, bias, o0, o1, y, len_out);  \
    return true;                                                                 \
  }
  TTS_CONVT8_CASE(2, 1) TTS_CONVT8_CASE(2, 2) TTS_CONVT8_CASE(3, 1) TTS_CONVT8_CASE(3, 2)
  TTS_CONVT8_CASE(4, 1) TTS_CONVT8_CASE(4, 2) TTS_CONVT8_CASE(5, 1) TTS_CONVT8_CASE(5, 2)
  TTS_CONVT8_CASE(8, 1) TTS_CONVT8_CASE(8, 2)
#undef TTS_CONVT8_CASE
  return false;
}

}  // namespace orv_native
