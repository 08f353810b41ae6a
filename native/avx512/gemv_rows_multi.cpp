// Tier-2 product of int8 pack rows with several activation rows at once: each weight
// block is loaded once and met by up to four activation rows in turn (a second group of
// four finds it in the first level of cache), so a batch of rows reads the weights from
// memory once instead of once per row. The activations are turned unsigned once per
// call, and the block dots of four rows are reduced and scaled together in one vector.
// Per activation row the integer dots (exact), the correction by the weight sums and
// the float steps are those of the single-row kernel (native/avx512/gemv_vnni.cpp) in
// the same order, so every output has its bits. Calls that suit the register-blocked
// form (native/avx512/gemv_rows_block8.cpp: eight or more weight rows, 2 to 8 rows of
// activations) go there; this form takes the rest.
#include <immintrin.h>

#include <cstdint>

#include "gemv_internal.h"
#include "lane_sums.h"

namespace {

__m512i gmLd(const void* p) { return _mm512_loadu_si512(p); }
__m512i gmDp(__m512i acc, __m512i u8, __m512i s8) { return _mm512_dpbusd_epi32(acc, u8, s8); }

__m128i gmFold(__m512i l) {
  return _mm_add_epi32(_mm_add_epi32(_mm512_castsi512_si128(l), _mm512_extracti32x4_epi32(l, 1)),
                       _mm_add_epi32(_mm512_extracti32x4_epi32(l, 2), _mm512_extracti32x4_epi32(l, 3)));
}

constexpr int kGmPrefetch = 2048;
// Activation bytes turned unsigned on the stack at most; longer calls flip on the way.
constexpr int kGmFlipBytes = 65536;
// Lane 4i + m of the result = lane 4m + i of the input.
alignas(64) constexpr int32_t kGmIdxT[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
// Lane 4i + m of the result = lane i of the input.
alignas(64) constexpr int32_t kGmIdxRep[16] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};

// Activation block b of row m as unsigned bytes, quarter j.
template <bool kFlipped>
__m512i gmAct(const int8_t* am, int j, __m512i flip) {
  const __m512i v = gmLd(am + 64 * j);
  return kFlipped ? v : _mm512_xor_si512(v, flip);
}

// Rows m0 .. m0 + R - 1 of the activations (a: unsigned when kFlipped) times the
// four-block group at b0 (CNT blocks) of weight row w: the scaled block products added
// to c (lane m - m0) in block order. Each block's four rows are reduced together
// (dword 4L + m: row m's sum in 128-bit lane L), then the four blocks (dword 4i + m: row
// m's block i dot). corr and rsv hold block i's correction and weight scale in dwords
// 4i .. 4i + 3. R and CNT are constants so that every accumulator stays in a register.
template <bool kFlipped, int R, int CNT>
__m128 gmGroup4(const int8_t* a, const float* as, int K, int nb, int m0, const int8_t* w, int b0, __m512i corr,
                __m512 rsv, __m512i flip, __m512i idxT, __m128 c) {
  const __mmask8 mk = __mmask8((1u << CNT) - 1);
  __m512i l[4];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) l[i] = _mm512_setzero_si512();
#pragma GCC unroll 4
  for (int i = 0; i < CNT; ++i) {
    const int8_t* wb = w + 256 * (b0 + i);
    const __m512i w0 = gmLd(wb), w1 = gmLd(wb + 64), w2 = gmLd(wb + 128), w3 = gmLd(wb + 192);
    __m512i acc[4];
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) acc[m] = _mm512_setzero_si512();
#pragma GCC unroll 4
    for (int m = 0; m < R; ++m) {
      const int8_t* ab = a + long(m0 + m) * K + 256 * (b0 + i);
      __m512i p0 = gmDp(_mm512_setzero_si512(), gmAct<kFlipped>(ab, 0, flip), w0);
      __m512i p1 = gmDp(_mm512_setzero_si512(), gmAct<kFlipped>(ab, 1, flip), w1);
      p0 = gmDp(p0, gmAct<kFlipped>(ab, 2, flip), w2);
      p1 = gmDp(p1, gmAct<kFlipped>(ab, 3, flip), w3);
      acc[m] = _mm512_add_epi32(p0, p1);
    }
    l[i] = laneSums(acc[0], acc[1], acc[2], acc[3]);
  }
  const __m512i dots = _mm512_sub_epi32(comb4(l[0], l[1], l[2], l[3]), corr);
  // The activation scales, dword 4m + i, then 4i + m.
  __m512 asv = _mm512_setzero_ps();
#pragma GCC unroll 4
  for (int m = 0; m < R; ++m) {
    const __m128 s = _mm_maskz_loadu_ps(mk, as + long(m0 + m) * nb + b0);
    asv = _mm512_castsi512_ps(
        _mm512_mask_broadcast_i32x4(_mm512_castps_si512(asv), __mmask16(0xFu << (4 * m)), _mm_castps_si128(s)));
  }
  // t = (float(dot) * act_scale) * rhs_scale, dword 4i + m.
  const __m512 t = _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(dots), _mm512_permutexvar_ps(idxT, asv)), rsv);
  c = _mm_add_ps(c, _mm512_castps512_ps128(t));
  if (CNT > 1) c = _mm_add_ps(c, _mm512_extractf32x4_ps(t, 1));
  if (CNT > 2) c = _mm_add_ps(c, _mm512_extractf32x4_ps(t, 2));
  if (CNT > 3) c = _mm_add_ps(c, _mm512_extractf32x4_ps(t, 3));
  return c;
}

using GmGroupFn = __m128 (*)(const int8_t*, const float*, int, int, int, const int8_t*, int, __m512i, __m512, __m512i,
                             __m512i, __m128);

template <bool kFlipped, int R>
GmGroupFn gmGroupFor(int cnt) {
  switch (cnt) {
    case 1:
      return &gmGroup4<kFlipped, R, 1>;
    case 2:
      return &gmGroup4<kFlipped, R, 2>;
    case 3:
      return &gmGroup4<kFlipped, R, 3>;
    default:
      return &gmGroup4<kFlipped, R, 4>;
  }
}

// The group kernel for R rows (1 .. 4) and cnt blocks (1 .. 4).
template <bool kFlipped>
GmGroupFn gmGroupFor(int rows, int cnt) {
  switch (rows) {
    case 1:
      return gmGroupFor<kFlipped, 1>(cnt);
    case 2:
      return gmGroupFor<kFlipped, 2>(cnt);
    case 3:
      return gmGroupFor<kFlipped, 3>(cnt);
    default:
      return gmGroupFor<kFlipped, 4>(cnt);
  }
}

template <bool kFlipped>
void gmRows(const int8_t* a, const float* as, int M, const int8_t* rhs, const float* rs, const int32_t* wsum,
            float* const* outs, int K, int nStart, int nEnd) {
  const int nb = K / 256;
  const __m512i flip = _mm512_set1_epi8(int8_t(0x80)), ones = _mm512_set1_epi8(1);
  const __m512i idxT = _mm512_load_si512(kGmIdxT), idxRep = _mm512_load_si512(kGmIdxRep);
  const int groups = (M + 3) / 4;
  // The whole-group kernels of the (at most two) groups of rows.
  GmGroupFn full[2] = {nullptr, nullptr};
  for (int g = 0; g < groups; ++g) full[g] = gmGroupFor<kFlipped>(M - 4 * g < 4 ? M - 4 * g : 4, 4);
  for (int n = nStart; n < nEnd; ++n) {
    const int8_t* w = rhs + long(n) * K;
    const float* rsn = rs + long(n) * nb;
    __m128 c[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
    for (int b0 = 0; b0 < nb; b0 += 4) {
      const int cnt = nb - b0 < 4 ? nb - b0 : 4;
      for (int i = 0; i < cnt; ++i) {
        const int8_t* wb = w + 256 * (b0 + i);
        for (int s = 0; s < 256; s += 64)
          _mm_prefetch(reinterpret_cast<const char*>(wb + s + kGmPrefetch), _MM_HINT_T0);
      }
      const __mmask8 mk = __mmask8((1u << cnt) - 1);
      __m128i wsv;
      if (wsum != nullptr) {
        wsv = _mm_maskz_loadu_epi32(mk, wsum + long(n) * nb + b0);
      } else {
        __m512i ws[4];
        for (int i = 0; i < 4; ++i) {
          ws[i] = _mm512_setzero_si512();
          if (i >= cnt) continue;
          const int8_t* wb = w + 256 * (b0 + i);
          const __m512i q0 = gmDp(gmDp(_mm512_setzero_si512(), ones, gmLd(wb)), ones, gmLd(wb + 128));
          const __m512i q1 = gmDp(gmDp(_mm512_setzero_si512(), ones, gmLd(wb + 64)), ones, gmLd(wb + 192));
          ws[i] = _mm512_add_epi32(q0, q1);
        }
        wsv = gmFold(laneSums(ws[0], ws[1], ws[2], ws[3]));
      }
      // Block i's correction and weight scale in dwords 4i .. 4i + 3.
      const __m512i corr = _mm512_permutexvar_epi32(idxRep, _mm512_zextsi128_si512(_mm_slli_epi32(wsv, 7)));
      const __m512 rsv = _mm512_permutexvar_ps(idxRep, _mm512_zextps128_ps512(_mm_maskz_loadu_ps(mk, rsn + b0)));
      for (int g = 0; g < groups; ++g) {
        const GmGroupFn fn = cnt == 4 ? full[g] : gmGroupFor<kFlipped>(M - 4 * g < 4 ? M - 4 * g : 4, cnt);
        c[g] = fn(a, as, K, nb, 4 * g, w, b0, corr, rsv, flip, idxT, c[g]);
      }
    }
    for (int g = 0; g < groups; ++g) {
      alignas(16) float cf[4];
      _mm_store_ps(cf, c[g]);
      const int rows = M - 4 * g < 4 ? M - 4 * g : 4;
      for (int m = 0; m < rows; ++m) outs[4 * g + m][n] = cf[m];
    }
  }
}

}  // namespace

void orv_gemv_rows_multi_vnni(const int8_t* act, const float* as, int M, const int8_t* rhs, const float* rs,
                              const int32_t* wsum, float* const* outs, int K, int nStart, int nEnd) {
  const int nb = K / 256;
  if (nb == 0) {
    for (int m = 0; m < M; ++m)
      for (int n = nStart; n < nEnd; ++n) outs[m][n] = 0.0f;
    return;
  }
  if (orv_gemv_rows_block8_vnni(act, as, M, rhs, rs, wsum, outs, K, nStart, nEnd)) return;
  const long bytes = long(M) * K;
  if (bytes > kGmFlipBytes || nEnd - nStart < 4) {
    gmRows<false>(act, as, M, rhs, rs, wsum, outs, K, nStart, nEnd);
    return;
  }
  alignas(64) int8_t flipped[kGmFlipBytes];
  const __m512i flip = _mm512_set1_epi8(int8_t(0x80));
  for (long i = 0; i < bytes; i += 64) _mm512_store_si512(flipped + i, _mm512_xor_si512(gmLd(act + i), flip));
  gmRows<true>(flipped, as, M, rhs, rs, wsum, outs, K, nStart, nEnd);
}
