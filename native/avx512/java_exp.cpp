// AVX-512 forms of engine::javamath::expDiffs and expNegs: eight of fdlibm's exp at a
// time, each lane taking the branch the scalar exp takes for its argument and the same
// operations on the same operands in the same order (no fused multiply-add), so every
// result has the scalar exp's bits (the AVX2 form's steps, native/avx2/java_exp.cpp, on
// twice the lanes). A group with an argument of magnitude 708.39 or more (or a NaN) goes
// to the scalar exp whole.
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engine/javamath.h"

namespace engine::javamath::avx512 {

namespace {

using namespace detail;  // exp's constants

// exp of the eight lanes of x, none of magnitude 708.39 or more, none a NaN.
inline __m512d exp8(__m512d x) {
  const __m512i bits = _mm512_castpd_si512(x);
  const __m512i hx = _mm512_and_si512(_mm512_srli_epi64(bits, 32), _mm512_set1_epi64(0x7fffffff));
  const __mmask8 neg = _mm512_cmplt_epi64_mask(bits, _mm512_setzero_si512());
  // |x| <= 2^-28: 1 + x; |x| <= ln2 / 2: k = 0; below 1.5 ln2: k = 1 or -1; else k is
  // x / ln2 rounded half away from zero (a truncation of x / ln2 + 0.5 or - 0.5).
  const __mmask8 tiny = _mm512_cmplt_epi64_mask(hx, _mm512_set1_epi64(0x3e300001));
  const __mmask8 near = _mm512_cmplt_epi64_mask(hx, _mm512_set1_epi64(0x3fd62e43));
  const __mmask8 small = _mm512_cmplt_epi64_mask(hx, _mm512_set1_epi64(0x3ff0a2b2));
  const __m512d half = _mm512_mask_blend_pd(neg, _mm512_set1_pd(0.5), _mm512_set1_pd(-0.5));
  const __m256i kr = _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(kInvLn2), x), half));
  __m512d t = _mm512_cvtepi32_pd(kr);
  t = _mm512_mask_blend_pd(small, t, _mm512_mask_blend_pd(neg, _mm512_set1_pd(1.0), _mm512_set1_pd(-1.0)));
  t = _mm512_mask_blend_pd(near, t, _mm512_setzero_pd());
  // With k = 0 these are hi = x, lo = 0 and x itself, as the scalar form takes them.
  const __m512d hi = _mm512_sub_pd(x, _mm512_mul_pd(t, _mm512_set1_pd(kLn2Hi)));
  const __m512d lo = _mm512_mul_pd(t, _mm512_set1_pd(kLn2Lo));
  const __m512d r = _mm512_sub_pd(hi, lo);
  const __m512d xx = _mm512_mul_pd(r, r);
  __m512d p = _mm512_mul_pd(xx, _mm512_set1_pd(P5));
  p = _mm512_mul_pd(xx, _mm512_add_pd(_mm512_set1_pd(P4), p));
  p = _mm512_mul_pd(xx, _mm512_add_pd(_mm512_set1_pd(P3), p));
  p = _mm512_mul_pd(xx, _mm512_add_pd(_mm512_set1_pd(P2), p));
  p = _mm512_mul_pd(xx, _mm512_add_pd(_mm512_set1_pd(P1), p));
  const __m512d c = _mm512_sub_pd(r, p);
  const __m512d q = _mm512_div_pd(_mm512_mul_pd(r, c), _mm512_sub_pd(_mm512_set1_pd(2.0), c));
  const __m512d y = _mm512_add_pd(_mm512_set1_pd(1.0), _mm512_add_pd(_mm512_sub_pd(q, lo), hi));
  // y * 2^k, exact for these k (|k| <= 1022); 2^0 = 1 leaves y as it is.
  const __m512i k64 = _mm512_cvtepi32_epi64(_mm512_cvttpd_epi32(t));
  const __m512d scale = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(k64, _mm512_set1_epi64(0x3ff)), 52));
  return _mm512_mask_blend_pd(tiny, _mm512_mul_pd(y, scale), _mm512_add_pd(_mm512_set1_pd(1.0), x));
}

// e[j] = exp(arg(x_j)) for the first n / 8 * 8 values, x_j the widened float j of `in`
// (arg a vector step that leaves the argument exactly as its scalar form makes it),
// a group with an argument of magnitude 708.39 or more going to one(j); returns how
// many were done.
template <class Arg, class One>
std::size_t expGroups(const float* in, std::size_t n, double* e, Arg arg, One one) {
  const __m512d limit = _mm512_set1_pd(fromWords(0x4086232b, 0));
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m512d x = arg(_mm256_loadu_ps(in + j));
    // Not below the limit (NaN included): the scalar exp for all eight.
    if (_mm512_cmp_pd_mask(_mm512_abs_pd(x), limit, _CMP_NLT_UQ) != 0) {
      for (std::size_t i = j; i < j + 8; ++i) e[i] = one(i);
      continue;
    }
    _mm512_storeu_pd(e + j, exp8(x));
  }
  return j;
}

}  // namespace

std::size_t expDiffs(const float* s, std::size_t n, float m, double* e) {
  const __m256 vm = _mm256_set1_ps(m);
  return expGroups(
      s, n, e, [&](__m256 v) { return _mm512_cvtps_pd(_mm256_sub_ps(v, vm)); },
      [&](std::size_t i) { return exp(static_cast<double>(s[i] - m)); });
}

std::size_t expNegs(const float* g, std::size_t n, double* e) {
  const __m512d sign = _mm512_set1_pd(-0.0);
  return expGroups(
      g, n, e, [&](__m256 v) { return _mm512_xor_pd(_mm512_cvtps_pd(v), sign); },
      [&](std::size_t i) { return exp(-static_cast<double>(g[i])); });
}

}  // namespace engine::javamath::avx512
