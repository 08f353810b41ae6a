// float(exp(double(x))) of the library's exp for eight floats without calling it:
// a short table-and-polynomial exp good to 2^-42 of the value, then rounded to float. The
// library's result is within 2^-52 of the exact value, so the two round alike unless the
// short one falls within 2^-41 of a halfway point between two floats; those lanes, the
// arguments whose result is a subnormal float, those above 80, and NaN are reported so
// that the caller takes the library's copy for them. Arguments at or below -104 give +0,
// as the library's exp rounded to float does (e^-104 < 2^-150, half the least subnormal
// float).
// Internal linkage: each AVX-512 unit that includes it keeps its own copy.
#pragma once

#include <immintrin.h>

#include <cmath>

namespace {

namespace exp_to_float {

// 2^(j / 16), j = 0 .. 15, in two registers of eight.
struct Table {
  __m512d lo, hi;
};

inline Table table() {
  alignas(64) double t[16];
  for (int j = 0; j < 16; ++j) t[j] = std::exp2(double(j) / 16.0);
  return {_mm512_load_pd(t), _mm512_load_pd(t + 8)};
}

// The short exp of xd = double(x) rounded to float (as doubles, exact in float), and in
// *bad the lanes whose rounding the short exp cannot settle.
__attribute__((always_inline)) inline __m512d expRounded(__m512d xd, const Table& tab, __mmask8* bad) {
  const __m512d shift = _mm512_set1_pd(0x1.8p52);
  // k = round(x * 16 / ln 2), r = x - k ln 2 / 16 in two steps (|r| <= ln 2 / 32).
  const __m512d kd = _mm512_fmadd_pd(xd, _mm512_set1_pd(0x1.71547652b82fep+4), shift);
  const __m512i ki = _mm512_castpd_si512(kd);
  const __m512d k = _mm512_sub_pd(kd, shift);
  __m512d r = _mm512_fnmadd_pd(k, _mm512_set1_pd(0x1.62e42fefa39efp-5), xd);
  r = _mm512_fnmadd_pd(k, _mm512_set1_pd(0x1.abc9e3b39803fp-60), r);
  // e^r to degree 5 (the next term is below 2^-42.6 of the sum), in two halves so that
  // the chain of dependent steps stays short: (1 + r) + r^2 (1/2 + r/6) + r^4 (1/24 + r/120).
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d a = _mm512_fmadd_pd(r, _mm512_set1_pd(1.0 / 6), _mm512_set1_pd(0.5));
  const __m512d b = _mm512_fmadd_pd(r, _mm512_set1_pd(1.0 / 120), _mm512_set1_pd(1.0 / 24));
  const __m512d c = _mm512_fmadd_pd(r2, a, _mm512_add_pd(r, _mm512_set1_pd(1.0)));
  const __m512d p = _mm512_fmadd_pd(_mm512_mul_pd(r2, r2), b, c);
  // 2^(k / 16) = 2^(j / 16) 2^((k - j) / 16), j = k mod 16: the table's word with
  // (k - j) / 16 added to its exponent.
  const __m512i j = _mm512_and_si512(ki, _mm512_set1_epi64(15));
  const __m512i t = _mm512_castpd_si512(_mm512_permutex2var_pd(tab.lo, j, tab.hi));
  const __m512i e = _mm512_slli_epi64(_mm512_andnot_si512(_mm512_set1_epi64(15), ki), 48);
  const __m512d y = _mm512_mul_pd(_mm512_castsi512_pd(_mm512_add_epi64(t, e)), p);
  // The 29 bits below a float's last: within 2^12 of half a float's step is too close to
  // call (the two exps differ by at most about 2^10.7 of those units).
  const __m512i low = _mm512_and_si512(_mm512_castpd_si512(y), _mm512_set1_epi64(0x1FFFFFFF));
  const __mmask8 nearHalf = _mm512_cmple_epu64_mask(
      _mm512_sub_epi64(_mm512_add_epi64(low, _mm512_set1_epi64(4096)), _mm512_set1_epi64(0x10000000)),
      _mm512_set1_epi64(8192));
  // Normal float results only (x > -87 gives more than 2^-125.6); x <= -104 gives +0.
  const __mmask8 normal = _mm512_cmp_pd_mask(xd, _mm512_set1_pd(-87.0), _CMP_GT_OQ) &
                          _mm512_cmp_pd_mask(xd, _mm512_set1_pd(80.0), _CMP_LT_OQ);
  const __mmask8 zero = _mm512_cmp_pd_mask(xd, _mm512_set1_pd(-104.0), _CMP_LE_OQ);
  *bad = __mmask8(~(normal | zero) | (nearHalf & normal));
  return _mm512_cvtps_pd(_mm512_cvtpd_ps(_mm512_maskz_mov_pd(normal, y)));
}

}  // namespace exp_to_float

}  // namespace
