// The AMX weight-tile copy with AVX-512: each 1024-byte tile is a 16 x 16 transpose of
// 4-byte groups, done in registers instead of 256 separate 4-byte copies.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "i8mm_internal.h"

namespace {

// Swaps the off-diagonal s x s blocks of each pair of rows (j, j + s), bit s of j clear:
// after the steps s = 8, 4, 2, 1 the 16 rows hold the transpose.
template <int s>
void transposeStep(__m512i (&r)[16]) {
  alignas(64) int32_t lo[16], hi[16];
  for (int i = 0; i < 16; ++i) {
    lo[i] = (i & s) ? 16 + i - s : i;
    hi[i] = (i & s) ? 16 + i : i + s;
  }
  const __m512i ilo = _mm512_load_si512(lo), ihi = _mm512_load_si512(hi);
  for (int j = 0; j < 16; ++j) {
    if (j & s) continue;
    const __m512i a = r[j], b = r[j + s];
    r[j] = _mm512_permutex2var_epi32(a, ilo, b);
    r[j + s] = _mm512_permutex2var_epi32(a, ihi, b);
  }
}

}  // namespace

void orv_avx512_tile_pack(const int8_t* W, int8_t* Bp, int32_t K, long t0, long t1) {
  const long tilesK = K / 64;
  for (long t = t0; t < t1; ++t) {
    const long tn = t / tilesK, tk = t % tilesK;
    __m512i r[16];
    for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_si512(W + (tn * 16 + j) * long(K) + tk * 64);
    transposeStep<8>(r);
    transposeStep<4>(r);
    transposeStep<2>(r);
    transposeStep<1>(r);
    int8_t* dst = Bp + t * 1024;
    for (int i = 0; i < 16; ++i) _mm512_storeu_si512(dst + i * 64, r[i]);
  }
}
