// Tier-1 form of the speech codec's transposed convolution (see native/tts_conv.h and the
// shared body, native/tts_convt.inc): eight positions per vector, a blend for the inputs
// that compare equal to 0.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <span>

#include "tts_conv.h"

namespace orv_native {

namespace {

struct V {
  using T = __m256;
  static constexpr int kW = 8;
  // As many vectors as the sixteen registers hold beside the input and its products.
  static constexpr int blocks(int S) { return S <= 3 ? 4 : S == 4 ? 3 : S == 5 ? 2 : 1; }
  static T set1(float v) { return _mm256_set1_ps(v); }
  static T loadu(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, T v) { _mm256_store_ps(p, v); }
  static T window(const float* row, long start, long t_n) {
    const long lo = std::max(0L, -start), hi = std::min(8L, t_n - start);
    if (lo == 0 && hi == 8) return _mm256_loadu_ps(row + start);
    alignas(32) float v[8] = {};
    for (long l = lo; l < hi; ++l) v[l] = row[start + l];
    return _mm256_load_ps(v);
  }
  using M = __m256;
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static M nonzero(T x) { return _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_NEQ_UQ); }
  static T addWhere(T acc, M m, T p) { return _mm256_blendv_ps(acc, _mm256_add_ps(acc, p), m); }
};

#include "tts_convt.inc"

}  // namespace

bool avx2ConvTransposeRows(const std::span<float>* x, std::size_t in_c, std::size_t t_n, const float* w,
                           std::size_t out_c, std::size_t k, std::size_t s, const float* bias, std::size_t o0,
                           std::size_t o1, const std::span<float>* y, std::size_t len_out) {
  return ttsConvTransposeRows(x, in_c, t_n, w, out_c, k, s, bias, o0, o1, y, len_out);
}

}  // namespace orv_native
