// The document trunk's neck: width reduction, four adjacent patches merged along each
// row, and the summary row.
#include <cstdint>
#include <cstring>

#include "engine/nemotron/parse.h"
#include "engine/pmr_buffer.h"
#include "i8mm.h"

namespace engine::nemotron_parse {

// Turns the trunk's patch features and its summary vector into rows of one common width C. Patches
// are projected from W to C and normalised, every four neighbours in a grid row are joined and
// projected back to C, and the summary gets its own projection and norm. The result holds G merged
// rows in grid order, then the summary as row G.
Result<VisionTrunk::Buf> VisionTrunk::neck(std::pmr::memory_resource& gpa, std::span<const float> features,
                                           std::span<const float> summary, std::size_t hp, std::size_t wp) const {
  const TrunkShape& s = shape;
  const std::size_t W = s.width, C = s.neck, np = hp * wp, G = np / 4, gw = wp / 4;
  // A width divisible by 4 keeps each group inside one grid row, and the products are bounded
  // because the kernel takes 32-bit sizes.
  if (wp % 4 != 0 || features.size() != np * W || summary.size() != s.sum_in || s.conv2 != C * 4 * C ||
      np * W > std::size_t(INT32_MAX) || np * C > std::size_t(INT32_MAX))
    return fail(Err::BadDimensions);
  auto memory = pmrBuffer<float>(gpa, (G + 1) * C);
  if (!memory) return fail(memory.error());
  auto zero = pmrBuffer<float>(gpa, C);
  if (!zero) return fail(zero.error());
  auto gathered = pmrBuffer<float>(gpa, G * 4 * C);
  if (!gathered) return fail(gathered.error());
  {
    auto y1 = pmrBuffer<float>(gpa, np * C);
    if (!y1) return fail(y1.error());
    vit_gemm_f32(features.data(), c1_w.data(), c1_b.data(), y1->data(), std::int32_t(np), std::int32_t(W),
                 std::int32_t(C));
    // Normalising in place works because layerNorm finishes a row's statistics before writing that
    // row.
    layerNorm(y1->data(), y1->data(), np, n1_w, n1_b);
    // Gathered row r * gw + g: value ch * 4 + k from patch (r, 4g + k).
    for (std::size_t r = 0; r < hp; ++r)
      for (std::size_t g = 0; g < gw; ++g) {
        // With wp = 8, r = 1 and g = 1 this is merged row 3, filled from patches 12 to 15.
        float* dst = gathered->data() + (r * gw + g) * 4 * C;
        for (std::size_t k = 0; k < 4; ++k) {
          const float* src = y1->data() + (r * wp + 4 * g + k) * C;
          for (std::size_t ch = 0; ch < C; ++ch) dst[ch * 4 + k] = src[ch];
        }
      }
  }
  {
    auto y2 = pmrBuffer<float>(gpa, G * C);
    if (!y2) return fail(y2.error());
    vit_gemm_f32(gathered->data(), c2_w.data(), zero->data(), y2->data(), std::int32_t(G), std::int32_t(4 * C),
                 std::int32_t(C));
    layerNorm(y2->data(), memory->data(), G, n2_w, n2_b);
  }
  auto sum = pmrBuffer<float>(gpa, C);
  if (!sum) return fail(sum.error());
  vit_gemm_f32(summary.data(), sp_w.data(), sp_b.data(), sum->data(), 1, std::int32_t(s.sum_in), std::int32_t(C));
  layerNorm(sum->data(), memory->data() + G * C, 1, n3_w, n3_b);
  return memory;
}

}  // namespace engine::nemotron_parse
