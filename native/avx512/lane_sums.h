// Dword sums of groups of 512-bit integer registers and the float steps of block sums, shared by the AVX-512 product
// units that include them (internal linkage: each unit keeps its own copy, compiled with
// its own flags). Integer sums are exact, so their grouping never shows in results.
#pragma once

#include <immintrin.h>

namespace {

// Lane 4i + r of the result = the sum over the four 128-bit lanes of a_i's dword r.
inline __m512i comb4(__m512i a0, __m512i a1, __m512i a2, __m512i a3) {
  const __m512i s01 = _mm512_add_epi32(_mm512_shuffle_i32x4(a0, a1, _MM_SHUFFLE(1, 0, 1, 0)),
                                       _mm512_shuffle_i32x4(a0, a1, _MM_SHUFFLE(3, 2, 3, 2)));
  const __m512i s23 = _mm512_add_epi32(_mm512_shuffle_i32x4(a2, a3, _MM_SHUFFLE(1, 0, 1, 0)),
                                       _mm512_shuffle_i32x4(a2, a3, _MM_SHUFFLE(3, 2, 3, 2)));
  return _mm512_add_epi32(_mm512_shuffle_i32x4(s01, s23, _MM_SHUFFLE(2, 0, 2, 0)),
                          _mm512_shuffle_i32x4(s01, s23, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Lane 4L + i of the result = the sum of the four dwords of a_i's 128-bit lane L.
inline __m512i laneSums(__m512i a0, __m512i a1, __m512i a2, __m512i a3) {
  const __m512i a = _mm512_add_epi32(_mm512_unpacklo_epi32(a0, a1), _mm512_unpackhi_epi32(a0, a1));
  const __m512i b = _mm512_add_epi32(_mm512_unpacklo_epi32(a2, a3), _mm512_unpackhi_epi32(a2, a3));
  return _mm512_add_epi32(_mm512_unpacklo_epi64(a, b), _mm512_unpackhi_epi64(a, b));
}

// The float steps of up to sixteen consecutive blocks of a row product, block i in lane
// i: (float(dot_i) * act_scale[i]) * weight_scale_i added to the running sum cm in
// block order, the blocks of an output wrapping at nb (bm counts the output's blocks so
// far); after an output's last block its sum goes to out[rm] and rm moves on.
inline void addBlockSums(__m512i dot, const float* act_scale, __m512 w_scale, int cnt, int nb, float& cm, int& bm,
                         int& rm, float* out) {
  alignas(64) float pf[16];
  _mm512_store_ps(pf, _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(dot), _mm512_loadu_ps(act_scale)), w_scale));
  for (int i = 0; i < cnt; ++i) {
    cm = cm + pf[i];
    if (++bm == nb) {
      out[rm++] = cm;
      cm = 0.0f;
      bm = 0;
    }
  }
}

// With at most eight blocks a row and a whole number of rows in sixteen units, every
// group of a range holds whole rows, and their sums run across vectors block by block
// (rowSums): true, and pick[j] for j < nb; else false.
inline bool rowPicks(int nb, __m512i pick[8]) {
  if (nb > 8 || 16 % nb != 0) return false;
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int j = 0; j < nb; ++j)
    pick[j] = _mm512_add_epi32(_mm512_mullo_epi32(lane, _mm512_set1_epi32(nb)), _mm512_set1_epi32(j));
  return true;
}

// addBlockSums for a group of whole rows (nb blocks each, nb at most 8 and a divisor of
// 16, the group starting at a row's first block): lane r of pick[j] is r * nb + j, so
// row r's sum (0 + block 0) + block 1 ... runs in lane r, in block order as the scalar
// steps add it: the same bits. Returns the row after the group's last.
inline int rowSums(__m512i dot, const float* act_scale, __m512 w_scale, int cnt, int nb, const __m512i* pick, int row,
                   float* out) {
  const __m512 pf = _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(dot), _mm512_loadu_ps(act_scale)), w_scale);
  __m512 acc = _mm512_setzero_ps();
  for (int j = 0; j < nb; ++j) acc = _mm512_add_ps(acc, _mm512_permutexvar_ps(pick[j], pf));
  const int rows = cnt / nb;
  _mm512_mask_storeu_ps(out + row, __mmask16((1u << rows) - 1), acc);
  return row + rows;
}

}  // namespace
