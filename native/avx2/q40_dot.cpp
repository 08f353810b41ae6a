// AVX2 form of engine::quant::dotQ4_0Q8. Only the integer dot of each 32-value block is
// vectorised (exact in integers: products of 4-bit values and codes fit 16 bits, pairs
// are summed in 16 bits and widened to 32); the f32 block terms are added in block
// order exactly as the portable form adds them, so both give the same bits. The block
// scale is widened by F16C (exact).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engine/quant.h"

namespace engine::quant::avx2 {

float dotQ4_0Q8(const std::uint8_t* w, std::size_t off, std::size_t in_len, const std::int8_t* codes,
                const float* scales, const std::int32_t* sums) {
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  float acc = 0.0f;
  const std::size_t nb = in_len / 32;
  for (std::size_t i = 0; i < nb; ++i) {
    const std::uint8_t* p = w + off + i * 18;
    // Low nibbles (values 0-15) against codes 0-15, high nibbles against codes 16-31.
    const __m128i qs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    const __m256i q = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(qs, 4), low4), _mm_and_si128(qs, low4));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 32 * i));
    const __m256i s32 = _mm256_madd_epi16(_mm256_maddubs_epi16(q, c), ones);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(s32), _mm256_extracti128_si256(s32, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    const std::int32_t I = _mm_cvtsi128_si32(s);
    const float d = _cvtsh_ss(u16At(p, 0));  // F16C widening: exact, as f16At
    acc = acc + (d * scales[i / 8]) * static_cast<float>(I - 8 * sums[i]);
  }
  return acc;
}

}  // namespace engine::quant::avx2
