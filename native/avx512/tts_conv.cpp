// Tier-2 forms of the speech codec's convolutions (see native/tts_conv.h).
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "tts_conv.h"

namespace orv_native {

namespace {

constexpr int kTtsMr = 6;  // weight rows per register tile
constexpr int kTtsNc = 4;  // patch columns per register tile

// One tile: out[r][c] = the dotOff-ordered dot of w[r] and p[c] over n values.
void ttsDotTile(const float* const* w, const float* const* p, std::size_t n, float out[kTtsMr][kTtsNc]) {
  __m512 acc[kTtsMr][kTtsNc];
#pragma GCC unroll 8
  for (int r = 0; r < kTtsMr; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < kTtsNc; ++c) acc[r][c] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512 xv[kTtsNc];
#pragma GCC unroll 8
    for (int c = 0; c < kTtsNc; ++c) xv[c] = _mm512_loadu_ps(p[c] + i);
#pragma GCC unroll 8
    for (int r = 0; r < kTtsMr; ++r) {
      const __m512 wv = _mm512_loadu_ps(w[r] + i);
#pragma GCC unroll 8
      for (int c = 0; c < kTtsNc; ++c) acc[r][c] = _mm512_fmadd_ps(xv[c], wv, acc[r][c]);
    }
  }
  for (int r = 0; r < kTtsMr; ++r)
    for (int c = 0; c < kTtsNc; ++c) {
      alignas(64) float a[16];
      _mm512_store_ps(a, acc[r][c]);
      float l[4];
      for (int q = 0; q < 4; ++q) l[q] = ((a[q] + a[4 + q]) + a[8 + q]) + a[12 + q];
      std::size_t j = i;
      for (; j + 4 <= n; j += 4)
        for (int q = 0; q < 4; ++q) l[q] = std::fma(p[c][j + q], w[r][j + q], l[q]);
      float s = (l[0] + l[1]) + (l[2] + l[3]);
      for (; j < n; ++j) {
        const float pr = p[c][j] * w[r][j];
        s = s + pr;
      }
      out[r][c] = s;
    }
}

// Lanes l of x[row][start + l] for 0 <= start + l < t_n, zeros elsewhere (start may be
// below 0: the valid lanes are filled from the row's first value on).
inline __m512 ttsLoadWindow(const float* row, long start, long t_n, __mmask16& valid) {
  const long lo = std::max(0L, -start), hi = std::min(16L, t_n - start);
  if (hi <= lo) {
    valid = 0;
    return _mm512_setzero_ps();
  }
  const unsigned m = ((hi >= 16 ? 0xFFFFu : ((1u << hi) - 1u))) & ~((1u << lo) - 1u);
  valid = static_cast<__mmask16>(m);
  if (lo == 0) return _mm512_maskz_loadu_ps(valid, row + start);
  return _mm512_maskz_expandloadu_ps(valid, row);
}

template <int S, int M>
void ttsConvTRows(const std::span<float>* x, std::size_t in_c, std::size_t t_n, const float* w, std::size_t out_c,
                  std::size_t k, const float* bias, std::size_t o0, std::size_t o1, const std::span<float>* y,
                  std::size_t len_out) {
  constexpr int kH = S <= 4 ? 4 : 2;  // 16-position vectors per block
  const std::size_t j_n = (len_out + S - 1) / S;
  // Input positions per group: the rows' window stays in the caches while the group's
  // output rows are computed.
  std::size_t jg = (65536 / std::max<std::size_t>(in_c, 1)) / (16 * kH) * (16 * kH);
  jg = std::max<std::size_t>(jg, 16 * kH);
  const __m512 zero = _mm512_setzero_ps();
  for (std::size_t g0 = 0; g0 < j_n; g0 += jg) {
    const std::size_t g1 = std::min(j_n, g0 + jg);
    for (std::size_t o = o0; o < o1; ++o) {
      const float b = bias ? bias[o] : 0.0f;
      float* yo = y[o].data();
      for (std::size_t j0 = g0; j0 < g1; j0 += 16 * kH) {
        __m512 acc[kH][S];
#pragma GCC unroll 16
        for (int h = 0; h < kH; ++h)
#pragma GCC unroll 16
          for (int i = 0; i < S; ++i) acc[h][i] = _mm512_set1_ps(b);
        // Every window of the block inside the rows: plain loads.
        const bool interior = j0 + 1 >= static_cast<std::size_t>(M) && j0 + 16 * kH <= t_n;
        for (std::size_t c = 0; c < in_c; ++c) {
          const float* wr = w + (c * out_c + o) * k;
          const float* xr = x[c].data();
          if (interior) {
#pragma GCC unroll 4
            for (int m = M - 1; m >= 0; --m) {
#pragma GCC unroll 4
              for (int h = 0; h < kH; ++h) {
                const __m512 xv = _mm512_loadu_ps(xr + j0 + 16 * h - m);
                const __mmask16 nz = _mm512_cmp_ps_mask(xv, zero, _CMP_NEQ_UQ);
#pragma GCC unroll 16
                for (int i = 0; i < S; ++i) {
                  const __m512 pr = _mm512_mul_ps(xv, _mm512_set1_ps(wr[i + m * S]));
                  acc[h][i] = _mm512_mask_add_ps(acc[h][i], nz, acc[h][i], pr);
                }
              }
            }
            continue;
          }
#pragma GCC unroll 4
          for (int m = M - 1; m >= 0; --m) {
#pragma GCC unroll 4
            for (int h = 0; h < kH; ++h) {
              __mmask16 valid;
              const __m512 xv = ttsLoadWindow(xr, static_cast<long>(j0) + 16 * h - m, static_cast<long>(t_n), valid);
              const __mmask16 nz = _mm512_mask_cmp_ps_mask(valid, xv, zero, _CMP_NEQ_UQ);
#pragma GCC unroll 16
              for (int i = 0; i < S; ++i) {
                const __m512 pr = _mm512_mul_ps(xv, _mm512_set1_ps(wr[i + m * S]));
                acc[h][i] = _mm512_mask_add_ps(acc[h][i], nz, acc[h][i], pr);
              }
            }
          }
        }
        alignas(64) float tmp[S][16];
        for (int h = 0; h < kH; ++h) {
          for (int i = 0; i < S; ++i) _mm512_store_ps(tmp[i], acc[h][i]);
          for (int l = 0; l < 16; ++l) {
            const std::size_t p0 = (j0 + 16 * h + l) * S;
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

void avx512ConvDotTiles(const float* W, std::size_t rows, const float* P, std::size_t cols, std::size_t n,
                        const float* bias, const std::span<float>* y, std::size_t col0) {
  for (std::size_t o0 = 0; o0 < rows; o0 += kTtsMr) {
    const float* wr[kTtsMr];
    for (int r = 0; r < kTtsMr; ++r) wr[r] = W + std::min(o0 + r, rows - 1) * n;
    const int nr = static_cast<int>(std::min<std::size_t>(kTtsMr, rows - o0));
    for (std::size_t t0 = 0; t0 < cols; t0 += kTtsNc) {
      const float* pc[kTtsNc];
      for (int c = 0; c < kTtsNc; ++c) pc[c] = P + std::min(t0 + c, cols - 1) * n;
      const int nc = static_cast<int>(std::min<std::size_t>(kTtsNc, cols - t0));
      float out[kTtsMr][kTtsNc];
      ttsDotTile(wr, pc, n, out);
      for (int r = 0; r < nr; ++r) {
        const float b = bias ? bias[o0 + r] : 0.0f;
        float* yr = y[o0 + r].data() + col0 + t0;
        for (int c = 0; c < nc; ++c) yr[c] = b + out[r][c];
      }
    }
  }
}

bool avx512ConvTransposeRows(const std::span<float>* x, std::size_t in_c, std::size_t t_n, const float* w,
                             std::size_t out_c, std::size_t k, std::size_t s, const float* bias, std::size_t o0,
                             std::size_t o1, const std::span<float>* y, std::size_t len_out) {
#define TTS_CONVT_CASE(S_, M_)                                                       \
  if (s == S_ && k == M_ * S_) {                                                     \
    ttsConvTRows<S_, M_>(x, in_c, t_n, w, out_c, k, bias, o0, o1, y, len_out);       \
    return true;                                                                     \
  }
  TTS_CONVT_CASE(2, 1) TTS_CONVT_CASE(2, 2) TTS_CONVT_CASE(3, 1) TTS_CONVT_CASE(3, 2)
  TTS_CONVT_CASE(4, 1) TTS_CONVT_CASE(4, 2) TTS_CONVT_CASE(5, 1) TTS_CONVT_CASE(5, 2)
  TTS_CONVT_CASE(8, 1) TTS_CONVT_CASE(8, 2)
#undef TTS_CONVT_CASE
  return false;
}

}  // namespace orv_native
