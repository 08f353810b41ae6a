// The AMX weight-tile copy with AVX-512: each 1024-byte tile is a 16 x 16 transpose of
// 4-byte groups, done in registers instead of 256 separate 4-byte copies.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "i8mm_internal.h"

#include "avx512/zmm_transpose.h"

void orv_avx512_tile_pack(const int8_t* W, int8_t* Bp, int32_t K, long t0, long t1) {
  const long tilesK = K / 64;
  for (long t = t0; t < t1; ++t) {
    const long tn = t / tilesK, tk = t % tilesK;
    __m512 r[16];
    for (int j = 0; j < 16; ++j) r[j] = _mm512_castsi512_ps(_mm512_loadu_si512(W + (tn * 16 + j) * long(K) + tk * 64));
    transpose16(r);
    int8_t* dst = Bp + t * 1024;
    for (int i = 0; i < 16; ++i) _mm512_storeu_si512(dst + i * 64, _mm512_castps_si512(r[i]));
  }
}
