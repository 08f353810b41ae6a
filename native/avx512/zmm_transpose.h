// A 16 x 16 transpose of f32 registers and an 8 x 8 one of f64 registers, shared by the
// AVX-512 units that include them (internal linkage: each unit keeps its own copy,
// compiled with its own flags).
#pragma once

#include <immintrin.h>

namespace {

// r[i] lane j <- r[j] lane i. The loops are unrolled so that the tile stays in
// registers (rolled, they went through the stack at every stage).
__attribute__((always_inline)) inline void transpose16(__m512 r[16]) {
  __m512 t[16];
#pragma GCC unroll 8
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
#pragma GCC unroll 4
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t[i]), _mm512_castps_pd(t[i + 2])));
    r[i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t[i]), _mm512_castps_pd(t[i + 2])));
    r[i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t[i + 1]), _mm512_castps_pd(t[i + 3])));
    r[i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t[i + 1]), _mm512_castps_pd(t[i + 3])));
  }
  // Now r[4a + b] holds, per 128-bit lane L, the 4 x 4 block (rows 4a..4a+3 of lane
  // group L); exchange 128-bit lanes between the four groups.
#pragma GCC unroll 4
  for (int b = 0; b < 4; ++b) {
    const __m512 a0 = r[b], a1 = r[4 + b], a2 = r[8 + b], a3 = r[12 + b];
    const __m512 u0 = _mm512_shuffle_f32x4(a0, a1, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 u1 = _mm512_shuffle_f32x4(a0, a1, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512 u2 = _mm512_shuffle_f32x4(a2, a3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 u3 = _mm512_shuffle_f32x4(a2, a3, _MM_SHUFFLE(3, 2, 3, 2));
    t[b] = _mm512_shuffle_f32x4(u0, u2, _MM_SHUFFLE(2, 0, 2, 0));
    t[4 + b] = _mm512_shuffle_f32x4(u0, u2, _MM_SHUFFLE(3, 1, 3, 1));
    t[8 + b] = _mm512_shuffle_f32x4(u1, u3, _MM_SHUFFLE(2, 0, 2, 0));
    t[12 + b] = _mm512_shuffle_f32x4(u1, u3, _MM_SHUFFLE(3, 1, 3, 1));
  }
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) r[i] = t[i];
}

// out[j] lane i <- v[i] lane j, for eight registers of doubles (written out step by step
// so that everything stays in registers).
__attribute__((always_inline)) inline void transpose8d(const __m512d (&v)[8], __m512d (&out)[8]) {
  // a[2i], a[2i+1]: the even and odd lanes of v[2i] and v[2i+1] interleaved.
  const __m512d a0 = _mm512_unpacklo_pd(v[0], v[1]), a1 = _mm512_unpackhi_pd(v[0], v[1]);
  const __m512d a2 = _mm512_unpacklo_pd(v[2], v[3]), a3 = _mm512_unpackhi_pd(v[2], v[3]);
  const __m512d a4 = _mm512_unpacklo_pd(v[4], v[5]), a5 = _mm512_unpackhi_pd(v[4], v[5]);
  const __m512d a6 = _mm512_unpacklo_pd(v[6], v[7]), a7 = _mm512_unpackhi_pd(v[6], v[7]);
  // b0: lanes 0,4 of rows 0-3; b1: 2,6; b2: 1,5; b3: 3,7; b4..b7 the same for rows 4-7.
  const __m512d b0 = _mm512_shuffle_f64x2(a0, a2, 0x88), b1 = _mm512_shuffle_f64x2(a0, a2, 0xDD);
  const __m512d b2 = _mm512_shuffle_f64x2(a1, a3, 0x88), b3 = _mm512_shuffle_f64x2(a1, a3, 0xDD);
  const __m512d b4 = _mm512_shuffle_f64x2(a4, a6, 0x88), b5 = _mm512_shuffle_f64x2(a4, a6, 0xDD);
  const __m512d b6 = _mm512_shuffle_f64x2(a5, a7, 0x88), b7 = _mm512_shuffle_f64x2(a5, a7, 0xDD);
  out[0] = _mm512_shuffle_f64x2(b0, b4, 0x88);
  out[4] = _mm512_shuffle_f64x2(b0, b4, 0xDD);
  out[2] = _mm512_shuffle_f64x2(b1, b5, 0x88);
  out[6] = _mm512_shuffle_f64x2(b1, b5, 0xDD);
  out[1] = _mm512_shuffle_f64x2(b2, b6, 0x88);
  out[5] = _mm512_shuffle_f64x2(b2, b6, 0xDD);
  out[3] = _mm512_shuffle_f64x2(b3, b7, 0x88);
  out[7] = _mm512_shuffle_f64x2(b3, b7, 0xDD);
}

}  // namespace
