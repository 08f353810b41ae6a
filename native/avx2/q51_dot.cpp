// AVX2 form of engine::quant::dotQ5_1Q8. Only the integer dot of each 32-value block is
// vectorised (exact in integers: products of 5-bit values and codes fit 16 bits, pairs
// are summed in 16 bits and widened to 32); the f32 block terms are added in block
// order exactly as the portable form adds them, so both give the same bits.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/quant.h"

namespace engine::quant::avx2 {

float dotQ5_1Q8(const std::uint8_t* row, const std::int8_t* codes, const float* scales, const std::int32_t* sums,
                std::size_t k) {
  // Byte i of the expanded high bits takes bit i of qh: shuffle byte i / 8 of qh into
  // place, keep bit i % 8, and turn it into the value 16.
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3,
                                          3, 3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  const __m256i sixteen = _mm256_set1_epi8(16);
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  float acc = 0.0f;
  const std::size_t nb = k / 32;
  for (std::size_t b = 0; b < nb; ++b) {
    const std::uint8_t* p = row + b * 24;
    std::uint32_t qh;
    std::memcpy(&qh, p + 4, 4);
    const __m128i qs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    const __m256i nib = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(qs, 4), low4), _mm_and_si128(qs, low4));
    const __m256i hb = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(qh)), spread);
    const __m256i high = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(hb, bit), bit), sixteen);
    const __m256i q = _mm256_or_si256(nib, high);
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 32 * b));
    const __m256i s32 = _mm256_madd_epi16(_mm256_maddubs_epi16(q, c), ones);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(s32), _mm256_extracti128_si256(s32, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    const std::int32_t I = _mm_cvtsi128_si32(s);
    const float d = f16At(p, 0);
    const float m = f16At(p, 2);
    acc = acc + (m * static_cast<float>(sums[b]) + d * static_cast<float>(I)) * scales[b / 8];
  }
  return acc;
}

}  // namespace engine::quant::avx2
