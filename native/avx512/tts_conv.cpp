// Tier-2 forms of the speech codec's convolutions (see native/tts_conv.h).
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

#include "tts_conv.h"

namespace orv_native {

namespace {

// Computes speech codec convolutions with 16-float vectors. Plain convolution is a table of dot
// products between weight rows and patch columns: avx512ConvDotTiles cuts it into 6 x 4 tiles,
// ttsDotTile fills each one, and the valid part plus bias goes to the output spans. The transposed
// form passes its arguments straight to ttsConvTransposeRows and returns that result unchanged.
// The order of additions inside a dot is fixed, since regrouping them would change the float
// rounding.
constexpr int kTtsMr = 6;  // weight rows per register tile
constexpr int kTtsNc = 4;  // patch columns per register tile

// One tile: out[r][c] = the dotOff-ordered dot of w[r] and p[c] over n values.
void ttsDotTile(const float* const* w, const float* const* p, std::size_t n, float out[kTtsMr][kTtsNc]) {
  // 24 sums, four patch vectors and one weight vector take 29 of the 32 registers.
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
      // Folds sixteen lanes to four, lane q taking q, q + 4, q + 8 and q + 12 in that order, so
      // the four-wide steps below can carry on from the same sums. With n = 23, values 0-15 go
      // through the vectors, 16-19 through the fma step and 20-22 through the scalar loop.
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

struct V {
  using T = __m512;
  static constexpr int kW = 16;
  static constexpr int blocks(int S) { return S <= 4 ? 4 : 2; }
  static T set1(float v) { return _mm512_set1_ps(v); }
  static T loadu(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, T v) { _mm512_store_ps(p, v); }
  // Lanes l of row[start + l] for 0 <= start + l < t_n, zeros elsewhere (start may be
  // below 0: the valid lanes are filled from the row's first value on).
  static T window(const float* row, long start, long t_n) {
    const long lo = std::max(0L, -start), hi = std::min(16L, t_n - start);
    // Also keeps a negative hi away from the shifts below.
    if (hi <= lo) return _mm512_setzero_ps();
    // Bits lo to hi - 1 are set: start = -3 with t_n = 20 gives lo = 3, hi = 16 and mask 0xFFF8.
    // Masked-off lanes are not read from memory, so the row needs no padding.
    const unsigned m = ((hi >= 16 ? 0xFFFFu : ((1u << hi) - 1u))) & ~((1u << lo) - 1u);
    const auto valid = static_cast<__mmask16>(m);
    if (lo == 0) return _mm512_maskz_loadu_ps(valid, row + start);
    return _mm512_maskz_expandloadu_ps(valid, row);
  }
  using M = __mmask16;
  static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  // NaN counts as nonzero, and zero of either sign does not.
  static M nonzero(T x) { return _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_NEQ_UQ); }
  static T addWhere(T acc, M m, T p) { return _mm512_mask_add_ps(acc, m, acc, p); }
};

#include "tts_convt.inc"

}  // namespace

void avx512ConvDotTiles(const float* W, std::size_t rows, const float* P, std::size_t cols, std::size_t n,
                        const float* bias, const std::span<float>* y, std::size_t col0) {
  for (std::size_t o0 = 0; o0 < rows; o0 += kTtsMr) {
    const float* wr[kTtsMr];
    // A short last tile repeats the final row to keep the kernel's size fixed: with rows = 8 the
    // second tile reads rows 6, 7, 7, 7, 7, 7, and nr = 2 drops the repeats.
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
  return ttsConvTransposeRows(x, in_c, t_n, w, out_c, k, s, bias, o0, o1, y, len_out);
}

}  // namespace orv_native
