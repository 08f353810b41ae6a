// AVX2 forms of engine::javamath::expDiffs and expNegs: four of fdlibm's exp at a time
// in the lanes of one vector, each lane taking the branch the scalar exp takes for its
// argument and the same operations on the same operands in the same order (no fused
// multiply-add), so every result has the scalar exp's bits. A group with an argument of
// magnitude 708.39 or more (or a NaN) goes to the scalar exp whole.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engine/javamath.h"

namespace engine::javamath::avx2 {

namespace {

using detail::fromWords;
using detail::kInvLn2;
using detail::kLn2Hi;
using detail::kLn2Lo;
using detail::P1;
using detail::P2;
using detail::P3;
using detail::P4;
using detail::P5;

// exp of the four lanes of x, none of magnitude 708.39 or more, none a NaN.
inline __m256d exp4(__m256d x) {
  const __m256i bits = _mm256_castpd_si256(x);
  const __m256i hx = _mm256_and_si256(_mm256_srli_epi64(bits, 32), _mm256_set1_epi64x(0x7fffffff));
  const __m256d neg = _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_setzero_si256(), bits));
  // |x| <= 2^-28: 1 + x; |x| <= ln2 / 2: k = 0; below 1.5 ln2: k = 1 or -1; else k is
  // x / ln2 rounded half away from zero (a truncation of x / ln2 + 0.5 or - 0.5).
  const __m256d tiny = _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(0x3e300001), hx));
  const __m256d near = _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(0x3fd62e43), hx));
  const __m256d small = _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(0x3ff0a2b2), hx));
  const __m256d half = _mm256_blendv_pd(_mm256_set1_pd(0.5), _mm256_set1_pd(-0.5), neg);
  const __m128i kr = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(kInvLn2), x), half));
  __m256d t = _mm256_cvtepi32_pd(kr);
  t = _mm256_blendv_pd(t, _mm256_blendv_pd(_mm256_set1_pd(1.0), _mm256_set1_pd(-1.0), neg), small);
  t = _mm256_blendv_pd(t, _mm256_setzero_pd(), near);
  // With k = 0 these are hi = x, lo = 0 and x itself, as the scalar form takes them.
  const __m256d hi = _mm256_sub_pd(x, _mm256_mul_pd(t, _mm256_set1_pd(kLn2Hi)));
  const __m256d lo = _mm256_mul_pd(t, _mm256_set1_pd(kLn2Lo));
  const __m256d r = _mm256_sub_pd(hi, lo);
  const __m256d xx = _mm256_mul_pd(r, r);
  __m256d p = _mm256_mul_pd(xx, _mm256_set1_pd(P5));
  p = _mm256_mul_pd(xx, _mm256_add_pd(_mm256_set1_pd(P4), p));
  p = _mm256_mul_pd(xx, _mm256_add_pd(_mm256_set1_pd(P3), p));
  p = _mm256_mul_pd(xx, _mm256_add_pd(_mm256_set1_pd(P2), p));
  p = _mm256_mul_pd(xx, _mm256_add_pd(_mm256_set1_pd(P1), p));
  const __m256d c = _mm256_sub_pd(r, p);
  const __m256d q = _mm256_div_pd(_mm256_mul_pd(r, c), _mm256_sub_pd(_mm256_set1_pd(2.0), c));
  const __m256d y = _mm256_add_pd(_mm256_set1_pd(1.0), _mm256_add_pd(_mm256_sub_pd(q, lo), hi));
  // y * 2^k, exact for these k (|k| <= 1022); 2^0 = 1 leaves y as it is.
  const __m256i k64 = _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(t));
  const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(k64, _mm256_set1_epi64x(0x3ff)), 52));
  return _mm256_blendv_pd(_mm256_mul_pd(y, scale), _mm256_add_pd(_mm256_set1_pd(1.0), x), tiny);
}

}  // namespace

namespace {

// e[j] = exp(arg(x_j)) for the first n / 4 * 4 values, x_j the widened float j of `in`
// (arg a vector step that leaves the argument exactly as its scalar form makes it),
// a group with an argument of magnitude 708.39 or more going to one(j); returns how
// many were done.
template <class Arg, class One>
std::size_t expGroups(const float* in, std::size_t n, double* e, Arg arg, One one) {
  const __m256d limit = _mm256_set1_pd(fromWords(0x4086232b, 0));
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m256d x = arg(_mm_loadu_ps(in + j));
    // Not below the limit (NaN included): the scalar exp for all four.
    if (_mm256_movemask_pd(_mm256_cmp_pd(_mm256_and_pd(x, abs_mask), limit, _CMP_NLT_UQ)) != 0) {
      for (std::size_t i = j; i < j + 4; ++i) e[i] = one(i);
      continue;
    }
    _mm256_storeu_pd(e + j, exp4(x));
  }
  return j;
}

}  // namespace

std::size_t expDiffs(const float* s, std::size_t n, float m, double* e) {
  const __m128 vm = _mm_set1_ps(m);
  return expGroups(
      s, n, e, [&](__m128 v) { return _mm256_cvtps_pd(_mm_sub_ps(v, vm)); },
      [&](std::size_t i) { return exp(static_cast<double>(s[i] - m)); });
}

std::size_t expNegs(const float* g, std::size_t n, double* e) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  return expGroups(
      g, n, e, [&](__m128 v) { return _mm256_xor_pd(_mm256_cvtps_pd(v), sign); },
      [&](std::size_t i) { return exp(-static_cast<double>(g[i])); });
}

}  // namespace engine::javamath::avx2
