// AVX-512 form of the Mamba-2 head scan of engine::nemotron over several positions
// (scan.h, scanHeadRows). The head's state is held in a layout of four channels per
// vector while the rows pass: entry n of channel p at ((p / 4) (ds / 4) + n / 4) 16 +
// 4 (p % 4) + n % 4, so one vector carries the four lanes of four channels, each lane
// with the products, sums and fused accumulation of the four-lane form, in its order.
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

}  // namespace

// hd and ds multiples of 4; il has room for hd * ds floats.
void scanHeadRows(float* state, float* il, const float* xs, const float* B, const float* C, std::size_t in_stride,
                  const float* dt, const float* dA, float d_skip, std::size_t hd, std::size_t ds, std::size_t rows,
                  float* y, std::size_t y_stride) {
  const std::size_t nq = ds / 4, pq = hd / 4;
  for (std::size_t p = 0; p < hd; ++p)
    for (std::size_t n = 0; n < ds; ++n) il[((p / 4) * nq + n / 4) * 16 + 4 * (p % 4) + n % 4] = state[p * ds + n];
  for (std::size_t r = 0; r < rows; ++r) {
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
