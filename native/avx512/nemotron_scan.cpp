// AVX-512 form of the Mamba-2 head scan of engine::nemotron over several positions
// (scan.h, scanHeadRows). The head's state is held in a layout of four channels per
// vector while the rows pass: entry n of channel p at ((p / 4) (ds / 4) + n / 4) 16 +
// 4 (p % 4) + n % 4, so one vector carries the four lanes of four channels, each lane
// with the products, sums and fused accumulation of the four-lane form, in its order;
// two rows at a time where they can, each state vector loaded and stored once for both.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>

namespace engine::nemotron::avx512 {

namespace {

// Channels [4 q0, 4 (q0 + U)) of one position: U vectors of four channels each.
template <int U>
__attribute__((always_inline)) inline void nmtScanQuads(float* il, const float* xs, const float* B, const float* C,
                                                        float dt, __m512 va, float d_skip, std::size_t ds,
                                                        std::size_t q0, float* y) {
  const __m512i spread = _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
  const std::size_t nq = ds / 4;
  __m512 vdtx[U], acc[U];
  for (int u = 0; u < U; ++u) {
    const __m128 dtx = _mm_mul_ps(_mm_set1_ps(dt), _mm_loadu_ps(xs + 4 * (q0 + u)));
    vdtx[u] = _mm512_permutexvar_ps(spread, _mm512_castps128_ps512(dtx));
    acc[u] = _mm512_setzero_ps();
  }
  for (std::size_t n = 0; n < nq; ++n) {
    const __m512 b = _mm512_broadcast_f32x4(_mm_loadu_ps(B + 4 * n));
    const __m512 c = _mm512_broadcast_f32x4(_mm_loadu_ps(C + 4 * n));
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) {
      float* s = il + ((q0 + u) * nq + n) * 16;
      const __m512 sn = _mm512_add_ps(_mm512_mul_ps(va, _mm512_loadu_ps(s)), _mm512_mul_ps(vdtx[u], b));
      _mm512_storeu_ps(s, sn);
      acc[u] = _mm512_fmadd_ps(sn, c, acc[u]);
    }
  }
  for (int u = 0; u < U; ++u) {
    alignas(64) float l[16];
    _mm512_store_ps(l, acc[u]);
    for (int k = 0; k < 4; ++k) {
      const std::size_t p = 4 * (q0 + u) + k;
      const float skip = xs[p] * d_skip;
      y[p] = (((l[4 * k] + l[4 * k + 1]) + l[4 * k + 2]) + l[4 * k + 3]) + skip;
    }
  }
}

// The same for two positions in a row (R = 2): each state vector is loaded once, advanced
// by the first position, read out, advanced by the second, read out, and stored once:
// the same operations per lane as two passes, without the store and load between them.
template <int U>
__attribute__((always_inline)) inline void nmtScanQuads2(float* il, const float* const xs[2], const float* const B[2],
                                                         const float* const C[2], const float dt[2], const __m512 va[2],
                                                         float d_skip, std::size_t ds, std::size_t q0, float* const y[2]) {
  const __m512i spread = _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
  const std::size_t nq = ds / 4;
  __m512 vdtx[2][U], acc[2][U];
  for (int k = 0; k < 2; ++k)
    for (int u = 0; u < U; ++u) {
      const __m128 dtx = _mm_mul_ps(_mm_set1_ps(dt[k]), _mm_loadu_ps(xs[k] + 4 * (q0 + u)));
      vdtx[k][u] = _mm512_permutexvar_ps(spread, _mm512_castps128_ps512(dtx));
      acc[k][u] = _mm512_setzero_ps();
    }
  for (std::size_t n = 0; n < nq; ++n) {
    const __m512 b0 = _mm512_broadcast_f32x4(_mm_loadu_ps(B[0] + 4 * n));
    const __m512 c0 = _mm512_broadcast_f32x4(_mm_loadu_ps(C[0] + 4 * n));
    const __m512 b1 = _mm512_broadcast_f32x4(_mm_loadu_ps(B[1] + 4 * n));
    const __m512 c1 = _mm512_broadcast_f32x4(_mm_loadu_ps(C[1] + 4 * n));
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) {
      float* s = il + ((q0 + u) * nq + n) * 16;
      const __m512 s1 = _mm512_add_ps(_mm512_mul_ps(va[0], _mm512_loadu_ps(s)), _mm512_mul_ps(vdtx[0][u], b0));
      acc[0][u] = _mm512_fmadd_ps(s1, c0, acc[0][u]);
      const __m512 s2 = _mm512_add_ps(_mm512_mul_ps(va[1], s1), _mm512_mul_ps(vdtx[1][u], b1));
      _mm512_storeu_ps(s, s2);
      acc[1][u] = _mm512_fmadd_ps(s2, c1, acc[1][u]);
    }
  }
  for (int k = 0; k < 2; ++k)
    for (int u = 0; u < U; ++u) {
      alignas(64) float l[16];
      _mm512_store_ps(l, acc[k][u]);
      for (int j = 0; j < 4; ++j) {
        const std::size_t p = 4 * (q0 + u) + j;
        const float skip = xs[k][p] * d_skip;
        y[k][p] = (((l[4 * j] + l[4 * j + 1]) + l[4 * j + 2]) + l[4 * j + 3]) + skip;
      }
    }
}

}  // namespace

// hd and ds multiples of 4; il has room for hd * ds floats.
void scanHeadRows(float* state, float* il, const float* xs, const float* B, const float* C, std::size_t in_stride,
                  const float* dt, const float* dA, float d_skip, std::size_t hd, std::size_t ds, std::size_t rows,
                  float* y, std::size_t y_stride) {
  const std::size_t nq = ds / 4, pq = hd / 4;
  for (std::size_t p = 0; p < hd; ++p)
    for (std::size_t n = 0; n < ds; ++n) il[((p / 4) * nq + n / 4) * 16 + 4 * (p % 4) + n % 4] = state[p * ds + n];
  std::size_t r = 0;
  for (; r + 2 <= rows; r += 2) {
    const std::size_t o0 = r * in_stride, o1 = o0 + in_stride;
    const float* const xr[2] = {xs + o0, xs + o1};
    const float* const br[2] = {B + o0, B + o1};
    const float* const cr[2] = {C + o0, C + o1};
    const __m512 va[2] = {_mm512_set1_ps(dA[r]), _mm512_set1_ps(dA[r + 1])};
    float* const yr[2] = {y + r * y_stride, y + (r + 1) * y_stride};
    std::size_t q = 0;
    for (; q + 4 <= pq; q += 4) nmtScanQuads2<4>(il, xr, br, cr, dt + r, va, d_skip, ds, q, yr);
    for (; q < pq; ++q) nmtScanQuads2<1>(il, xr, br, cr, dt + r, va, d_skip, ds, q, yr);
  }
  for (; r < rows; ++r) {
    const std::size_t o = r * in_stride;
    const __m512 va = _mm512_set1_ps(dA[r]);
    float* yr = y + r * y_stride;
    std::size_t q = 0;
    for (; q + 8 <= pq; q += 8) nmtScanQuads<8>(il, xs + o, B + o, C + o, dt[r], va, d_skip, ds, q, yr);
    for (; q + 4 <= pq; q += 4) nmtScanQuads<4>(il, xs + o, B + o, C + o, dt[r], va, d_skip, ds, q, yr);
    for (; q < pq; ++q) nmtScanQuads<1>(il, xs + o, B + o, C + o, dt[r], va, d_skip, ds, q, yr);
  }
  for (std::size_t p = 0; p < hd; ++p)
    for (std::size_t n = 0; n < ds; ++n) state[p * ds + n] = il[((p / 4) * nq + n / 4) * 16 + 4 * (p % 4) + n % 4];
}

}  // namespace engine::nemotron::avx512
