// Softmax weights of attention score rows, giving the bits of the scalar loop: the
// largest score m (NaN never taken), e_t = exp(double(s_t - m)) with the fdlibm exp,
// s_t = float(e_t), the e_t added in position order into a double sum, then every
// s_t multiplied by float(1 / sum). The exp runs eight positions at once with every
// branch of the scalar function computed for all lanes in the same operation order
// (no fused multiply-adds) and the lanes picking theirs; the sums run eight rows at
// once, lane q keeping row q's in-order sum (eight exp vectors are transposed so that
// lane q holds row q's next term). Reached only on tier 2; the exp is checked against
// the scalar one over every float input (tests/native/softmax_test.cpp).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "avx512/exp_libm.h"
#include "avx512/exp_to_float.h"
#include "avx512/zmm_transpose.h"
#include "i8mm_internal.h"

namespace {

constexpr double fromWords(std::uint32_t hi, std::uint32_t lo) {
  return std::bit_cast<double>((std::uint64_t{hi} << 32) | lo);
}

__m512d d(double v) { return _mm512_set1_pd(v); }
__m512d add(__m512d a, __m512d b) { return _mm512_add_pd(a, b); }
__m512d sub(__m512d a, __m512d b) { return _mm512_sub_pd(a, b); }
__m512d mul(__m512d a, __m512d b) { return _mm512_mul_pd(a, b); }
__m512d div(__m512d a, __m512d b) { return _mm512_div_pd(a, b); }
__m512d pow2(__m512i k) { return _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(k, _mm512_set1_epi64(0x3ff)), 52)); }

// The fdlibm exp's reduction and rational approximation for eight lanes: |x| > ln2/2
// reduced by k ln2 (k = +-1 below 1.5 ln2, else k = trunc(x / ln2 +- 0.5)), then
// y = exp of the remainder, so that exp(x) = y 2^k (k = 0 without reduction).
struct ExpCore {
  __m512i k;
  __m512d y;
};

__attribute__((always_inline)) inline ExpCore expCore(__m512d x) {
  const double ln2_hi = fromWords(0x3fe62e42, 0xfee00000), ln2_lo = fromWords(0x3dea39ef, 0x35793c76),
               inv_ln2 = fromWords(0x3ff71547, 0x652b82fe);
  const double P1 = fromWords(0x3FC55555, 0x5555553E), P2 = fromWords(0xBF66C16C, 0x16BEBD93),
               P3 = fromWords(0x3F11566A, 0xAF25DE2C), P4 = fromWords(0xBEBBBD41, 0xC5D26BF1),
               P5 = fromWords(0x3E663769, 0x72BEA4D0);
  const __m512i bits = _mm512_castpd_si512(x);
  const __m512i hx = _mm512_and_si512(_mm512_srli_epi64(bits, 32), _mm512_set1_epi64(0x7fffffff));
  const __mmask8 neg = _mm512_movepi64_mask(bits);
  const __mmask8 reduce = _mm512_cmpgt_epu64_mask(hx, _mm512_set1_epi64(0x3fd62e42));
  const __mmask8 near = _mm512_cmplt_epu64_mask(hx, _mm512_set1_epi64(0x3ff0a2b2));
  const __m512d half = _mm512_mask_blend_pd(neg, d(0.5), d(-0.5));
  __m512i k = _mm512_cvtepi32_epi64(_mm512_cvttpd_epi32(add(mul(d(inv_ln2), x), half)));
  k = _mm512_mask_blend_epi64(near, k, _mm512_mask_blend_epi64(neg, _mm512_set1_epi64(1), _mm512_set1_epi64(-1)));
  k = _mm512_maskz_mov_epi64(reduce, k);
  const __m512d t = _mm512_cvtepi64_pd(k);
  const __m512d hi = _mm512_mask_blend_pd(reduce, x, sub(x, mul(t, d(ln2_hi))));
  const __m512d lo = _mm512_maskz_mov_pd(reduce, mul(t, d(ln2_lo)));
  const __m512d r = _mm512_mask_blend_pd(reduce, x, sub(hi, lo));
  const __m512d xx = mul(r, r);
  const __m512d c = sub(r, mul(xx, add(d(P1), mul(xx, add(d(P2), mul(xx, add(d(P3), mul(xx, add(d(P4), mul(xx, d(P5)))))))))));
  return {k, add(d(1.0), add(sub(div(mul(r, c), sub(d(2.0), c)), lo), hi))};
}

// exp of eight doubles, lane for lane the fdlibm algorithm: the core above, then the
// scaling by 2^k in the scalar order (one step, or two steps beyond the normal exponents
// so a subnormal result rounds once); 1 + x below 2^-28; NaN, overflow and underflow as
// the scalar function returns them.
__attribute__((always_inline)) inline __m512d expV(__m512d x) {
  const double overflow = fromWords(0x40862E42, 0xFEFA39EF), underflow = fromWords(0xc0874910, 0xD52D3051);
  const __m512i hx =
      _mm512_and_si512(_mm512_srli_epi64(_mm512_castpd_si512(x), 32), _mm512_set1_epi64(0x7fffffff));
  const __mmask8 tiny = _mm512_cmple_epu64_mask(hx, _mm512_set1_epi64(0x3e300000));
  const auto [k, y] = expCore(x);

  // y 2^k: one product inside the normal exponents; beyond them a first exact step by
  // 2^1023 or 2^-969 and the rest in the second product.
  const __mmask8 up = _mm512_cmpgt_epi64_mask(k, _mm512_set1_epi64(1023));
  const __mmask8 down = _mm512_cmplt_epi64_mask(k, _mm512_set1_epi64(-1022));
  __m512d y1 = _mm512_mask_mul_pd(y, up, y, d(0x1p1023));
  y1 = _mm512_mask_mul_pd(y1, down, y1, d(0x1p-1022 * 0x1p53));
  __m512i k1 = _mm512_mask_sub_epi64(k, up, k, _mm512_set1_epi64(1023));
  k1 = _mm512_mask_add_epi64(k1, down, k1, _mm512_set1_epi64(1022 - 53));
  __m512d e = mul(y1, pow2(k1));
  e = _mm512_mask_blend_pd(_mm512_cmpeq_epi64_mask(k, _mm512_setzero_si512()), e, y);

  e = _mm512_mask_blend_pd(tiny, e, add(d(1.0), x));
  e = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, d(overflow), _CMP_GT_OQ), e, mul(x, d(0x1p1023)));
  e = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, d(underflow), _CMP_LT_OQ), e, _mm512_setzero_pd());
  return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q), e, add(x, x));
}

// expV for eight lanes that all lie in 2^-28 < |x| < 708.39 (none tiny, none NaN, no
// result near the ends of the exponent range, so 2^k is one exact factor): the core and
// one product (k = 0 without reduction: y times 1, exact).
__attribute__((always_inline)) inline __m512d expInside(__m512d x) {
  const auto [k, y] = expCore(x);
  return mul(y, pow2(k));
}

// expV, through expInside when every lane allows it.
__attribute__((always_inline)) inline __m512d expAny(__m512d x) {
  const __m512i hx =
      _mm512_and_si512(_mm512_srli_epi64(_mm512_castpd_si512(x), 32), _mm512_set1_epi64(0x7fffffff));
  const __mmask8 inside = _mm512_cmpgt_epu64_mask(hx, _mm512_set1_epi64(0x3e300000)) &
                          _mm512_cmplt_epu64_mask(hx, _mm512_set1_epi64(0x4086232b));
  return inside == 0xFF ? expInside(x) : expV(x);
}

__mmask16 tailMask16(int n) { return n >= 16 ? __mmask16(0xFFFF) : n <= 0 ? __mmask16(0) : __mmask16((1u << n) - 1); }
__mmask8 tailMask8(int n) { return n >= 8 ? __mmask8(0xFF) : n <= 0 ? __mmask8(0) : __mmask8((1u << n) - 1); }

// The largest of n scores, as the scalar "if (s > m) m = s" from -inf finds it: a NaN
// score never wins (max_ps returns its second operand, the running maximum, when the
// first is NaN). Equal zeros of either sign give the same differences' exponentials.
float rowMax(const float* s, int n) {
  const __m512 ninf = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  __m512 m = ninf;
  for (int t = 0; t < n; t += 16) m = _mm512_max_ps(_mm512_mask_loadu_ps(ninf, tailMask16(n - t), s + t), m);
  return _mm512_reduce_max_ps(m);
}

// The two forms of the weights: the fdlibm exp with every s multiplied by float(1 / sum),
// and the C library's exp with every s = float(double(s) / sum).
struct FdlibmWeights {
  static __m512d exp(__m512d x) { return expAny(x); }
  static void scale(float* row, int len, double sum) {
    const __m512 inv = _mm512_set1_ps(static_cast<float>(1.0 / sum));
    for (int t = 0; t < len; t += 16) {
      const __mmask16 m = tailMask16(len - t);
      _mm512_mask_storeu_ps(row + t, m, _mm512_mul_ps(inv, _mm512_maskz_loadu_ps(m, row + t)));
    }
  }
};

struct LibmWeights {
  static __m512d exp(__m512d x) { return libm_exp::exp(x); }
  static void scale(float* row, int len, double sum) {
    const __m512d s = _mm512_set1_pd(sum);
    for (int t = 0; t < len; t += 8) {
      const __mmask8 m = tailMask8(len - t);
      const __m512d v = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(m, row + t));
      _mm256_mask_storeu_ps(row + t, m, _mm512_cvtpd_ps(_mm512_div_pd(v, s)));
    }
  }
};

// Up to eight rows: exponentials stored, in-order sums, then the scaling.
template <class W>
void softmaxBlock(float* const* s, int nq, const int* lens) {
  float* row[8];
  int len[8];
  float mx[8];
  int longest = 0;
  for (int q = 0; q < 8; ++q) {
    row[q] = q < nq ? s[q] : s[0];
    len[q] = q < nq ? lens[q] : 0;
    mx[q] = rowMax(row[q], len[q]);
    if (len[q] > longest) longest = len[q];
  }
  alignas(64) std::int64_t len64[8];
  for (int q = 0; q < 8; ++q) len64[q] = len[q];
  const __m512i lenv = _mm512_load_si512(len64);
  __m512d sum = _mm512_setzero_pd();
  for (int t = 0; t < longest; t += 8) {
    __m512d e[8], et[8];
    for (int q = 0; q < 8; ++q) {
      const __mmask8 m = tailMask8(len[q] - t);
      if (m == 0) {  // a row already ended (or no row): nothing to add
        e[q] = _mm512_setzero_pd();
        continue;
      }
      const __m256 x = _mm256_sub_ps(_mm256_maskz_loadu_ps(m, row[q] + t), _mm256_set1_ps(mx[q]));
      e[q] = W::exp(_mm512_cvtps_pd(x));
      _mm256_mask_storeu_ps(row[q] + t, m, _mm512_cvtpd_ps(e[q]));
    }
    transpose8d(e, et);
    for (int j = 0; j < 8; ++j)
      sum = _mm512_mask_add_pd(sum, _mm512_cmpgt_epi64_mask(lenv, _mm512_set1_epi64(t + j)), sum, et[j]);
  }
  alignas(64) double sums[8];
  _mm512_store_pd(sums, sum);
  for (int q = 0; q < nq; ++q) W::scale(row[q], len[q], sums[q]);
}

}  // namespace

void orv_avx512_attn_softmax_rows(float* const* scores, int nq, const int* lens) {
  for (int q = 0; q < nq; q += 8) softmaxBlock<FdlibmWeights>(scores + q, nq - q < 8 ? nq - q : 8, lens + q);
}

void orv_avx512_attn_softmax_rows_libm(float* const* scores, int nq, const int* lens) {
  for (int q = 0; q < nq; q += 8) softmaxBlock<LibmWeights>(scores + q, nq - q < 8 ? nq - q : 8, lens + q);
}

void orv_avx512_exp_widened(const float* x, double* out, size_t n) {
  for (size_t i = 0; i < n; i += 8) {
    const __mmask8 m = tailMask8(n - i >= 8 ? 8 : static_cast<int>(n - i));
    _mm512_mask_storeu_pd(out + i, m, expAny(_mm512_cvtps_pd(_mm256_maskz_loadu_ps(m, x + i))));
  }
}

void orv_avx512_exp_libm(const double* x, double* out, size_t n) {
  for (size_t i = 0; i < n; i += 8) {
    const __mmask8 m = tailMask8(n - i >= 8 ? 8 : static_cast<int>(n - i));
    _mm512_mask_storeu_pd(out + i, m, libm_exp::exp(_mm512_maskz_loadu_pd(m, x + i)));
  }
}

void orv_avx512_exp_to_float(const float* x, float* y, size_t n) {
  const exp_to_float::Table tab = exp_to_float::table();
  for (size_t i = 0; i < n; i += 8) {
    const __mmask8 m = tailMask8(n - i >= 8 ? 8 : static_cast<int>(n - i));
    const __m512d xd = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(m, x + i));
    __mmask8 bad;
    __m512d e = exp_to_float::expRounded(xd, tab, &bad);
    if (bad) e = libm_exp::exp(xd);
    _mm256_mask_storeu_ps(y + i, m, _mm512_cvtpd_ps(e));
  }
}

void orv_avx512_exp_fdlibm(const double* x, double* out, size_t n) {
  for (size_t i = 0; i < n; i += 8) {
    const __mmask8 m = tailMask8(n - i >= 8 ? 8 : static_cast<int>(n - i));
    _mm512_mask_storeu_pd(out + i, m, expAny(_mm512_maskz_loadu_pd(m, x + i)));
  }
}

void orv_avx512_silu_libm_f32(const float* x, float* y, size_t n) {
  for (size_t i = 0; i < n; i += 8) {
    const __mmask8 m = tailMask8(n - i >= 8 ? 8 : static_cast<int>(n - i));
    _mm256_mask_storeu_ps(y + i, m, libm_exp::silu(_mm256_maskz_loadu_ps(m, x + i)));
  }
}

// float(x / (1 + exp(-x))) in double, eight values at once: the same division of the
// same operands as the scalar form.
void orv_avx512_silu_f32(const float* x, float* y, size_t n) {
  for (size_t i = 0; i < n; i += 8) {
    const __mmask8 m = tailMask8(n - i >= 8 ? 8 : static_cast<int>(n - i));
    const __m512d xd = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(m, x + i));
    const __m512d e = expAny(_mm512_xor_pd(xd, d(-0.0)));
    _mm256_mask_storeu_ps(y + i, m, _mm512_cvtpd_ps(div(xd, add(d(1.0), e))));
  }
}
