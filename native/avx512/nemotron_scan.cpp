// AVX-512 form of the Mamba-2 head scan of engine::nemotron over several positions
// (scan.h, scanHeadRows). The head's state is held in a layout of four channels per
// vector while the rows pass: entry n of channel p at ((p / 4) (ds / 4) + n / 4) 16 +
// 4 (p % 4) + n % 4, so one vector carries the four lanes of four channels, each lane
// with the products, sums and fused accumulation of the four-lane form, in its order;
// two rows at a time where they can, each state vector loaded and stored once for both.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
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

namespace engine::nemotron::avx512 {

// Channels [c0, c1) of the causal convolution for rows positions in order, before the
// SiLU: the sum of convChannels (layers.cpp), ((w0 · a + b) + w1 · b1) + w2 · b2) + w3 ·
// x, each product and sum rounded to f32, sixteen channels per vector. The inputs of
// row r are the raw rows r - 3 .. r, those before the block from the window r0, r1,
// r2, which then holds the last three.
void convRows(const float* w, const float* b, float* r0, float* r1, float* r2, const float* xbc,
              std::size_t in_stride, float* cv, std::size_t cv_stride, std::size_t rows, std::size_t c0,
              std::size_t c1) {
  const float* const win[3] = {r0, r1, r2};
  // Raw input j (j < 0: the window) of the block.
  auto raw = [&](std::ptrdiff_t j) { return j >= 0 ? xbc + static_cast<std::size_t>(j) * in_stride : win[j + 3]; };
  const __m512i taps = _mm512_set_epi32(60, 56, 52, 48, 44, 40, 36, 32, 28, 24, 20, 16, 12, 8, 4, 0);
  for (std::size_t ch = c0; ch < c1; ch += 16) {
    const __mmask16 k = c1 - ch >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (c1 - ch)) - 1);
    __m512 wk[4];
    for (int t = 0; t < 4; ++t) wk[t] = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), k, taps, w + 4 * ch + t, 4);
    const __m512 bias = _mm512_maskz_loadu_ps(k, b + ch);
    for (std::size_t r = 0; r < rows; ++r) {
      const auto j = static_cast<std::ptrdiff_t>(r);
      const __m512 a0 = _mm512_maskz_loadu_ps(k, raw(j - 3) + ch), a1 = _mm512_maskz_loadu_ps(k, raw(j - 2) + ch);
      const __m512 a2 = _mm512_maskz_loadu_ps(k, raw(j - 1) + ch), a3 = _mm512_maskz_loadu_ps(k, raw(j) + ch);
      __m512 acc = _mm512_add_ps(_mm512_mul_ps(wk[0], a0), bias);
      acc = _mm512_add_ps(acc, _mm512_mul_ps(wk[1], a1));
      acc = _mm512_add_ps(acc, _mm512_mul_ps(wk[2], a2));
      acc = _mm512_add_ps(acc, _mm512_mul_ps(wk[3], a3));
      _mm512_mask_storeu_ps(cv + r * cv_stride + ch, k, acc);
    }
  }
  // The new window, oldest first: each entry's source is at or after it, so it is
  // read before it is overwritten.
  const auto n = static_cast<std::ptrdiff_t>(rows);
  float* const dst[3] = {r0, r1, r2};
  for (std::ptrdiff_t t = 0; t < 3; ++t) {
    const float* src = raw(n - 3 + t);
    if (src != dst[t])
      for (std::size_t ch = c0; ch < c1; ++ch) dst[t][ch] = src[ch];
  }
}

}  // namespace engine::nemotron::avx512

namespace engine::nemotron::avx512 {

namespace {

// Values [0, 16 NV) of one head's output held in registers over every position.
template <int NV>
void nmtAttnValuesSlice(const float* w, const float* V, std::size_t kv_w, std::size_t T, float* out) {
  __m512 o[NV];
  for (int u = 0; u < NV; ++u) o[u] = _mm512_setzero_ps();
  std::size_t p = 0;
  for (; p + 4 <= T; p += 4) {
    const __m512 w0 = _mm512_set1_ps(w[p]), w1 = _mm512_set1_ps(w[p + 1]);
    const __m512 w2 = _mm512_set1_ps(w[p + 2]), w3 = _mm512_set1_ps(w[p + 3]);
    const float* v = V + p * kv_w;
#pragma GCC unroll 16
    for (int u = 0; u < NV; ++u) {
      __m512 acc = _mm512_add_ps(o[u], _mm512_mul_ps(w0, _mm512_loadu_ps(v + 16 * u)));
      acc = _mm512_add_ps(acc, _mm512_mul_ps(w1, _mm512_loadu_ps(v + kv_w + 16 * u)));
      acc = _mm512_add_ps(acc, _mm512_mul_ps(w2, _mm512_loadu_ps(v + 2 * kv_w + 16 * u)));
      o[u] = _mm512_add_ps(acc, _mm512_mul_ps(w3, _mm512_loadu_ps(v + 3 * kv_w + 16 * u)));
    }
  }
  for (; p < T; ++p) {
    const __m512 wp = _mm512_set1_ps(w[p]);
    const float* v = V + p * kv_w;
#pragma GCC unroll 16
    for (int u = 0; u < NV; ++u) o[u] = _mm512_add_ps(o[u], _mm512_mul_ps(wp, _mm512_loadu_ps(v + 16 * u)));
  }
  for (int u = 0; u < NV; ++u) _mm512_storeu_ps(out + 16 * u, o[u]);
}

}  // namespace

// out[i] = sum over positions p < T of w[p] · V[p kv_w + i], for i < hd (a multiple of
// 16): from 0, four positions per pass, ((((o + w0 v0) + w1 v1) + w2 v2) + w3 v3), then
// the last ones one at a time, each product and sum rounded to f32 (the order of the
// attention's loop in layers.cpp), the outputs kept in registers across the positions.
void attnValues(const float* w, const float* V, std::size_t kv_w, std::size_t hd, std::size_t T, float* out) {
  for (std::size_t i0 = 0; i0 < hd; i0 += 128) {
    switch (std::min<std::size_t>(8, (hd - i0) / 16)) {
      case 8: nmtAttnValuesSlice<8>(w, V + i0, kv_w, T, out + i0); break;
      case 7: nmtAttnValuesSlice<7>(w, V + i0, kv_w, T, out + i0); break;
      case 6: nmtAttnValuesSlice<6>(w, V + i0, kv_w, T, out + i0); break;
      case 5: nmtAttnValuesSlice<5>(w, V + i0, kv_w, T, out + i0); break;
      case 4: nmtAttnValuesSlice<4>(w, V + i0, kv_w, T, out + i0); break;
      case 3: nmtAttnValuesSlice<3>(w, V + i0, kv_w, T, out + i0); break;
      case 2: nmtAttnValuesSlice<2>(w, V + i0, kv_w, T, out + i0); break;
      default: nmtAttnValuesSlice<1>(w, V + i0, kv_w, T, out + i0); break;
    }
  }
}

}  // namespace engine::nemotron::avx512
