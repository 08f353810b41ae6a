// AVX-512 copy of the frame DFT (native/dft_frames.inc): sixteen bins per vector, six
// frames by two vectors per block (24 sums in registers).
#include <immintrin.h>

#include <cstddef>

#include "i8mm_internal.h"

namespace {

struct V {
  using T = __m512;
  static constexpr size_t kW = 16;
  static T zero() { return _mm512_setzero_ps(); }
  static T load(const float* p) { return _mm512_loadu_ps(p); }
  static T bcast(float x) { return _mm512_set1_ps(x); }
  static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  static T add(T a, T b) { return _mm512_add_ps(a, b); }
  static void store(float* p, T x) { _mm512_storeu_ps(p, x); }
};
constexpr size_t kF = 6, kB = 2;

#include "dft_frames.inc"

}  // namespace

void orv_avx512_dft_frames(const float* v, size_t frames, size_t n_fft, const float* cs, size_t stride, float* out) {
  dftAll(v, frames, n_fft, cs, stride, out);
}
