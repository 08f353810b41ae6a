// The copy of the C library's double exp (native/exp_libm.inc) four lanes at a time,
// for the AVX2 units that include it (internal linkage, own copy per unit). Masks are
// vectors of all-ones and all-zeros lanes.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstdint>

namespace {

namespace libm_exp {

struct V {
  using D = __m256d;
  using I = __m256i;
  using M = __m256i;
  static D d(double v) { return _mm256_set1_pd(v); }
  static I q(std::uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
  static I bits(D x) { return _mm256_castpd_si256(x); }
  static D real(I x) { return _mm256_castsi256_pd(x); }
  static D add(D a, D b) { return _mm256_add_pd(a, b); }
  static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
  static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
  static D fma(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
  static I iadd(I a, I b) { return _mm256_add_epi64(a, b); }
  static I isub(I a, I b) { return _mm256_sub_epi64(a, b); }
  static I iand(I a, I b) { return _mm256_and_si256(a, b); }
  template <int S>
  static I shl(I x) {
    return _mm256_slli_epi64(x, S);
  }
  template <int S>
  static I shr(I x) {
    return _mm256_srli_epi64(x, S);
  }
  // Four loads of an entry's two words rather than two gathers, which are slow on some
  // CPUs of this tier.
  static void lookup(const std::uint64_t* tab, I j, D& tail, I& scale) {
    alignas(32) std::uint64_t at[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), j);
    const __m128i e0 = _mm_load_si128(reinterpret_cast<const __m128i*>(tab + 2 * at[0]));
    const __m128i e1 = _mm_load_si128(reinterpret_cast<const __m128i*>(tab + 2 * at[1]));
    const __m128i e2 = _mm_load_si128(reinterpret_cast<const __m128i*>(tab + 2 * at[2]));
    const __m128i e3 = _mm_load_si128(reinterpret_cast<const __m128i*>(tab + 2 * at[3]));
    const __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(e0), e2, 1);  // tail 0, scale 0, tail 2, scale 2
    const __m256i b = _mm256_inserti128_si256(_mm256_castsi128_si256(e1), e3, 1);
    tail = _mm256_castsi256_pd(_mm256_unpacklo_epi64(a, b));
    scale = _mm256_unpackhi_epi64(a, b);
  }
  // Signed comparisons: both operands lie below 2^63.
  static M ltSmall(I a, I b) { return _mm256_cmpgt_epi64(b, a); }
  static M gtSmall(I a, I b) { return _mm256_cmpgt_epi64(a, b); }
  static M eq(I a, I b) { return _mm256_cmpeq_epi64(a, b); }
  static M any(I a, I b) {
    const I none = _mm256_cmpeq_epi64(_mm256_and_si256(a, b), _mm256_setzero_si256());
    return _mm256_xor_si256(none, _mm256_set1_epi64x(-1));
  }
  static M neq(D a, D b) { return _mm256_castpd_si256(_mm256_cmp_pd(a, b, _CMP_NEQ_UQ)); }
  static M lt(D a, D b) { return _mm256_castpd_si256(_mm256_cmp_pd(a, b, _CMP_LT_OQ)); }
  static M negative(D x) { return _mm256_cmpgt_epi64(_mm256_setzero_si256(), _mm256_castpd_si256(x)); }
  static M both(M a, M b) { return _mm256_and_si256(a, b); }
  static M butNot(M a, M b) { return _mm256_andnot_si256(b, a); }
  static bool all(M m) { return _mm256_movemask_pd(_mm256_castsi256_pd(m)) == 0xF; }
  static D blend(M m, D a, D b) { return _mm256_blendv_pd(a, b, _mm256_castsi256_pd(m)); }
  static D keep(M m, D a) { return _mm256_and_pd(_mm256_castsi256_pd(m), a); }
};

#include "exp_libm.inc"

}  // namespace libm_exp

}  // namespace
