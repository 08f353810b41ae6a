// The tanh form of GELU times a second operand, sixteen values at a time, giving the
// bits of the scalar loop gate[i] = (0.5 x) (1 + tanhf(0.7978845834 (x + ((0.044715 x) x) x)))
// * up[i] with the C library's tanhf. That tanhf is the classic single-precision one:
// tanh(x) = 1 - 2 / (expm1(2|x|) + 2) for 1 <= |x| < 22 and -t / (t + 2) with
// t = expm1(-2|x|) below 1, expm1 by argument reduction k ln2 and a rational
// approximation on the remainder. Every branch is computed here for all lanes, in the
// same operation order (no fused multiply-adds), and the lanes pick theirs. Reached
// only on tier 2; the agreement with the library is checked over every float input
// (tests/native/gelu_test.cpp).
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "i8mm_internal.h"

namespace {

__m512 f(float v) { return _mm512_set1_ps(v); }
__m512i bitsOf(__m512 v) { return _mm512_castps_si512(v); }
__m512 fromBits(__m512i v) { return _mm512_castsi512_ps(v); }
__m512 add(__m512 a, __m512 b) { return _mm512_add_ps(a, b); }
__m512 sub(__m512 a, __m512 b) { return _mm512_sub_ps(a, b); }
__m512 mul(__m512 a, __m512 b) { return _mm512_mul_ps(a, b); }
__m512 div(__m512 a, __m512 b) { return _mm512_div_ps(a, b); }
__m512 neg(__m512 a) { return fromBits(_mm512_xor_si512(bitsOf(a), _mm512_set1_epi32(int(0x80000000u)))); }
__mmask16 geU(__m512i a, std::uint32_t b) { return _mm512_cmpge_epu32_mask(a, _mm512_set1_epi32(int(b))); }
__mmask16 ltU(__m512i a, std::uint32_t b) { return _mm512_cmplt_epu32_mask(a, _mm512_set1_epi32(int(b))); }
__mmask16 gtU(__m512i a, std::uint32_t b) { return _mm512_cmpgt_epu32_mask(a, _mm512_set1_epi32(int(b))); }

// expm1 of a, for the arguments tanh hands it: a = 2|x| in [2, 44) or a = -2|x| in (-2, 0).
__m512 expm1Tanh(__m512 a) {
  const float ln2_hi = 6.9313812256e-01f, ln2_lo = 9.0580006145e-06f, invln2 = 1.4426950216e+00f;
  const float Q1 = -3.3333335072e-02f, Q2 = 1.5873016091e-03f, Q3 = -7.9365076090e-05f, Q4 = 4.0082177293e-06f,
              Q5 = -2.0109921195e-07f;
  const __m512i hx = _mm512_and_si512(bitsOf(a), _mm512_set1_epi32(0x7fffffff));
  const __mmask16 neg = _mm512_movepi32_mask(bitsOf(a));
  // Argument reduction: k = -1 with a fixed split below 1.5 ln2 (negative a only), k
  // from invln2 * a +- 0.5 above it, k = 0 up to 0.5 ln2.
  const __mmask16 reduce = gtU(hx, 0x3eb17218);
  const __mmask16 kminus1 = reduce & ltU(hx, 0x3F851592);
  const __m512 half = _mm512_mask_blend_ps(neg, f(0.5f), f(-0.5f));
  __m512i k = _mm512_cvttps_epi32(add(mul(f(invln2), a), half));
  k = _mm512_mask_blend_epi32(kminus1, k, _mm512_set1_epi32(-1));
  k = _mm512_mask_blend_epi32(reduce, _mm512_setzero_si512(), k);
  const __m512 tk = _mm512_cvtepi32_ps(k);
  __m512 hi = sub(a, mul(tk, f(ln2_hi)));
  __m512 lo = mul(tk, f(ln2_lo));
  hi = _mm512_mask_blend_ps(kminus1, hi, add(a, f(ln2_hi)));
  lo = _mm512_mask_blend_ps(kminus1, lo, f(-ln2_lo));
  const __m512 xr0 = sub(hi, lo);
  const __m512 c = sub(sub(hi, xr0), lo);
  const __m512 x = _mm512_mask_blend_ps(reduce, a, xr0);

  const __m512 hfx = mul(f(0.5f), x);
  const __m512 hxs = mul(x, hfx);
  const __m512 r1 =
      add(f(1.0f),
          mul(hxs, add(f(Q1), mul(hxs, add(f(Q2), mul(hxs, add(f(Q3), mul(hxs, add(f(Q4), mul(hxs, f(Q5)))))))))));
  const __m512 t = sub(f(3.0f), mul(r1, hfx));
  __m512 e = mul(hxs, div(sub(r1, t), sub(f(6.0f), mul(x, t))));
  const __m512 r_k0 = sub(x, sub(mul(x, e), hxs));
  e = sub(mul(x, sub(e, c)), c);
  e = sub(e, hxs);
  const __m512 r_km1 = sub(mul(f(0.5f), sub(x, e)), f(0.5f));
  const __m512i kexp = _mm512_slli_epi32(k, 23);
  // k <= -2 or k > 56: y = 1 - (e - x), scaled by 2^k, minus 1.
  const __m512 r_far = sub(fromBits(_mm512_add_epi32(bitsOf(sub(f(1.0f), sub(e, x))), kexp)), f(1.0f));
  // 0 < k < 23: t = 1 - 2^-k, y = t - (e - x), scaled.
  const __m512 t_mid = fromBits(_mm512_sub_epi32(_mm512_set1_epi32(0x3f800000),
                                                 _mm512_srav_epi32(_mm512_set1_epi32(0x1000000), k)));
  const __m512 r_mid = fromBits(_mm512_add_epi32(bitsOf(sub(t_mid, sub(e, x))), kexp));
  // 23 <= k <= 56: t = 2^-k, y = (x - (e + t)) + 1, scaled.
  const __m512 t_top = fromBits(_mm512_slli_epi32(_mm512_sub_epi32(_mm512_set1_epi32(0x7f), k), 23));
  const __m512 r_top = fromBits(_mm512_add_epi32(bitsOf(add(sub(x, add(e, t_top)), f(1.0f))), kexp));

  const __mmask16 kle_m2 = _mm512_cmple_epi32_mask(k, _mm512_set1_epi32(-2));
  const __mmask16 kgt56 = _mm512_cmpgt_epi32_mask(k, _mm512_set1_epi32(56));
  const __mmask16 klt23 = _mm512_cmplt_epi32_mask(k, _mm512_set1_epi32(23));
  const __mmask16 kpos = _mm512_cmpgt_epi32_mask(k, _mm512_setzero_si512());
  __m512 r = r_top;
  r = _mm512_mask_blend_ps(kpos & klt23, r, r_mid);
  r = _mm512_mask_blend_ps(kle_m2 | kgt56, r, r_far);
  r = _mm512_mask_blend_ps(kminus1, r, r_km1);
  r = _mm512_mask_blend_ps(~reduce, r, r_k0);
  // |a| < 2^-25 and no reduction: a itself.
  r = _mm512_mask_blend_ps(~reduce & ltU(hx, 0x33000000), r, a);
  return r;
}

__m512 tanhV(__m512 x) {
  const __m512i jx = bitsOf(x);
  const __m512i ix = _mm512_and_si512(jx, _mm512_set1_epi32(0x7fffffff));
  const __m512 ax = fromBits(ix);
  const __mmask16 big = geU(ix, 0x3f800000);
  const __m512 two_ax = mul(f(2.0f), ax);
  const __m512 a = _mm512_mask_blend_ps(big, mul(f(-2.0f), ax), two_ax);
  const __m512 t = expm1Tanh(a);
  // 1 - 2 / (t + 2) for |x| >= 1, -t / (t + 2) below: one division serves both forms
  // (each lane divides its own numerator by the same t + 2).
  const __m512 q = div(_mm512_mask_blend_ps(big, neg(t), f(2.0f)), add(t, f(2.0f)));
  __m512 z = _mm512_mask_blend_ps(big, q, sub(f(1.0f), q));
  z = _mm512_mask_blend_ps(geU(ix, 0x41b00000), z, f(1.0f - 1e-30f));
  // -z for negative x.
  z = _mm512_mask_blend_ps(_mm512_movepi32_mask(jx), z, neg(z));
  // Tiny |x| (zero included): x (1 + x); infinities and NaN: 1 / x +- 1.
  z = _mm512_mask_blend_ps(ltU(ix, 0x24000000), z, mul(x, add(f(1.0f), x)));
  z = _mm512_mask_blend_ps(_mm512_cmpeq_epi32_mask(ix, _mm512_setzero_si512()), z, x);
  // The division for infinities and NaN only when a lane holds one.
  const __mmask16 nonfinite = geU(ix, 0x7f800000);
  if (nonfinite == 0) return z;
  const __m512 inv = div(f(1.0f), x);
  const __m512 special = _mm512_mask_blend_ps(_mm512_movepi32_mask(jx), add(inv, f(1.0f)), sub(inv, f(1.0f)));
  return _mm512_mask_blend_ps(nonfinite, z, special);
}

}  // namespace

void orv_avx512_gelu_tanh_mul(float* gate, const float* up, size_t n) {
  for (size_t i = 0; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - i)) - 1);
    const __m512 x = _mm512_maskz_loadu_ps(m, gate + i);
    const __m512 u = _mm512_maskz_loadu_ps(m, up + i);
    const __m512 inner = mul(f(0.7978845834f), add(x, mul(mul(mul(f(0.044715f), x), x), x)));
    const __m512 g = mul(mul(f(0.5f), x), add(f(1.0f), tanhV(inner)));
    _mm512_mask_storeu_ps(gate + i, m, mul(g, u));
  }
}
