// The copy of the C library's double exp (native/exp_libm.inc) eight lanes at a time,
// for the AVX-512 units that include it (internal linkage, own copy per unit), and the
// SiLU of eight floats built on it.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstdint>

namespace {

namespace libm_exp {

struct V {
  using D = __m512d;
  using I = __m512i;
  using M = __mmask8;
  static D d(double v) { return _mm512_set1_pd(v); }
  static I q(std::uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }
  static I bits(D x) { return _mm512_castpd_si512(x); }
  static D real(I x) { return _mm512_castsi512_pd(x); }
  static D add(D a, D b) { return _mm512_add_pd(a, b); }
  static D sub(D a, D b) { return _mm512_sub_pd(a, b); }
  static D mul(D a, D b) { return _mm512_mul_pd(a, b); }
  static D fma(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
  static I iadd(I a, I b) { return _mm512_add_epi64(a, b); }
  static I isub(I a, I b) { return _mm512_sub_epi64(a, b); }
  static I iand(I a, I b) { return _mm512_and_si512(a, b); }
  template <int S>
  static I shl(I x) {
    return _mm512_slli_epi64(x, S);
  }
  template <int S>
  static I shr(I x) {
    return _mm512_srli_epi64(x, S);
  }
  // Each lane's pair of table words read as one 16-byte load: even lanes' pairs into the
  // four 128-bit lanes of a, odd lanes' into b, so that the low and high words of a and b
  // interleaved lane by lane are the tails and the scales in lane order (fewer loads
  // than two gathers of eight words).
  static void lookup(const std::uint64_t* tab, I j, D& tail, I& scale) {
    alignas(64) std::uint64_t at[8];
    _mm512_store_si512(at, j);
    const auto pair = [tab, &at](int i) { return reinterpret_cast<const __m128i*>(tab + 2 * at[i]); };
    __m512i a = _mm512_castsi128_si512(_mm_loadu_si128(pair(0)));
    __m512i b = _mm512_castsi128_si512(_mm_loadu_si128(pair(1)));
    a = _mm512_inserti64x2(a, _mm_loadu_si128(pair(2)), 1);
    b = _mm512_inserti64x2(b, _mm_loadu_si128(pair(3)), 1);
    a = _mm512_inserti64x2(a, _mm_loadu_si128(pair(4)), 2);
    b = _mm512_inserti64x2(b, _mm_loadu_si128(pair(5)), 2);
    a = _mm512_inserti64x2(a, _mm_loadu_si128(pair(6)), 3);
    b = _mm512_inserti64x2(b, _mm_loadu_si128(pair(7)), 3);
    tail = _mm512_castsi512_pd(_mm512_unpacklo_epi64(a, b));
    scale = _mm512_unpackhi_epi64(a, b);
  }
  static M ltSmall(I a, I b) { return _mm512_cmplt_epu64_mask(a, b); }
  static M gtSmall(I a, I b) { return _mm512_cmpgt_epu64_mask(a, b); }
  static M eq(I a, I b) { return _mm512_cmpeq_epi64_mask(a, b); }
  static M any(I a, I b) { return _mm512_test_epi64_mask(a, b); }
  static M neq(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_NEQ_UQ); }
  static M lt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  static M negative(D x) { return _mm512_movepi64_mask(_mm512_castpd_si512(x)); }
  static M both(M a, M b) { return a & b; }
  static M butNot(M a, M b) { return a & ~b; }
  static bool all(M m) { return m == 0xFF; }
  static D blend(M m, D a, D b) { return _mm512_mask_blend_pd(m, a, b); }
  static D keep(M m, D a) { return _mm512_maskz_mov_pd(m, a); }
};

#include "exp_libm.inc"

// float(double(x) / (exp(-double(x)) + 1)) for eight floats: the SiLU of the delta-net
// pieces, the same operations on the same operands as the scalar form.
__attribute__((always_inline)) inline __m256 silu(__m256 x) {
  const __m512d xd = _mm512_cvtps_pd(x);
  const __m512d e = exp(_mm512_xor_pd(xd, _mm512_set1_pd(-0.0)));
  return _mm512_cvtpd_ps(_mm512_div_pd(xd, _mm512_add_pd(e, _mm512_set1_pd(1.0))));
}

}  // namespace libm_exp

}  // namespace
