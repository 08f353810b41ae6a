// Seams of the GEMV family (interleaved K-quant groups, raw GGML blocks, int8 packs).
// The exported entry points (native/gemv.cpp) pick one table of implementations per
// call: the AVX-512 VNNI table on tier 2 only, the AVX2 table on tier 1, the portable
// table otherwise. All tables compute the same integer dot products and the same float
// steps in the same order, so their outputs are identical. Declarations only (see i8mm_internal.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Group kernels take the whole packed matrix and a group range; `M` activation rows
// (1..8) lie one after another, row m's outputs start at out + m*outStride.
// Row kernels take the first weight row and a row range; outputs at out[n].
// `xsum16` holds, per activation row, the sums of its codes over each 16 values
// (K/16 entries per row), built by the entry point.
struct OrvGemvOps {
  void (*q4kil)(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                int M, long outStride, int K, int gStart, int gEnd);
  void (*q5kil)(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                int M, long outStride, int K, int gStart, int gEnd);
  void (*q6kil)(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* xsum16, float* out,
                int M, long outStride, int K, int gStart, int gEnd);
  void (*q40il)(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                int K, int gStart, int gEnd);
  // Pack rows; wsum may be null (the block sums are then computed on the way).
  void (*gemv_rows)(const int8_t* act, const float* act_scale, const int8_t* rhs, const float* rhs_scale,
                    const int32_t* wsum, float* out, int N, int K, int nStart, int nEnd);
  void (*q4k)(const uint8_t* w, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out, int K,
              int nStart, int nEnd);
  void (*q5k)(const uint8_t* w, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out, int K,
              int nStart, int nEnd);
  void (*q6k)(const uint8_t* w, const int8_t* act, const float* act_scale, const int32_t* xsum16, float* out, int K,
              int nStart, int nEnd);
  void (*q40)(const uint8_t* w, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out, int K,
              int nStart, int nEnd);
  void (*q80)(const uint8_t* w, const int8_t* act, const float* act_scale, float* out, int K, int nStart, int nEnd);
  void (*iq4nl)(const uint8_t* w, const int8_t* act, const float* act_scale, float* out, int K, int nStart, int nEnd);
  void (*iq2xs)(const uint8_t* w, const int8_t* act, const float* act_scale, float* out, int K, int nStart, int nEnd);
  // Sixteen-row Q4_K groups (q4k16_repack), M activation rows (1..8).
  void (*q4k16)(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                int M, long outStride, int K, int gStart, int gEnd);
  // Sixteen-row Q4_0 and Q8_0 groups (q40x16_repack, q80x16_repack), M activation rows
  // (1..8) in block records (raw16_act_row).
  void (*q40x16)(const uint8_t* packed, const uint8_t* act, float* out, int M, long outStride, int K, int gStart,
                 int gEnd);
  void (*q80x16)(const uint8_t* packed, const uint8_t* act, float* out, int M, long outStride, int K, int gStart,
                 int gEnd);
};

// Activation rows of one call of the multi-row pack kernel at most.
inline constexpr int kOrvGemvMultiRows = 8;
// Pack rows [nStart, nEnd) times M (1..kOrvGemvMultiRows) activation rows (codes K
// apart, scales K/256 apart); row m's outputs at outs[m][n]. The single-row pack
// kernel's bits for every row. AVX-512 VNNI, tier 2 only (native/avx512/gemv_rows_multi.cpp).
void orv_gemv_rows_multi_vnni(const int8_t* act, const float* act_scale, int M, const int8_t* rhs,
                              const float* rhs_scale, const int32_t* wsum, float* const* outs, int K, int nStart,
                              int nEnd);

// orv_gemv_rows_multi_vnni's register-blocked form (eight weight rows per pass) for 2 to 8
// activation rows, the same bits; false when the call does not suit it (too few weight
// rows, or activations too long for its stack buffers) and nothing was written.
// Tier 2 only (native/avx512/gemv_rows_block8.cpp).
bool orv_gemv_rows_block8_vnni(const int8_t* act, const float* act_scale, int M, const int8_t* rhs,
                               const float* rhs_scale, const int32_t* wsum, float* const* outs, int K, int nStart,
                               int nEnd);
// The same product over codes made eight weight rows at a time: fill(ctx, n0, count, dst)
// writes rows [n0, n0 + count) (count <= 8) of codes at dst (row r at dst + r * K, each
// block's 256 codes in any order that act's blocks share). rhs_scale and wsum index rows
// from 0, as a stored pack's. buf: 8 * K bytes, 64-byte aligned, for dst.
using OrvRowCodesFn = void (*)(const void* ctx, int n0, int count, int8_t* dst);
bool orv_gemv_rows_block8_fill_vnni(const int8_t* act, const float* act_scale, int M, OrvRowCodesFn fill,
                                    const void* ctx, int8_t* buf, const float* rhs_scale, const int32_t* wsum, float* const* outs,
                                    int K, int nStart, int nEnd);

// The AVX-512 VNNI implementations (native/avx512/gemv_vnni.cpp). Tier 2 only.
const OrvGemvOps* orv_gemv_vnni_ops(void);
// The sixteen-row Q4_K kernels (native/q4k16.cpp, native/avx512/q4k16.cpp).
void orv_q4k16_portable(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* asum, float* out,
                        int M, long outStride, int K, int gStart, int gEnd);
void orv_q4k16_vnni(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* asum, float* out, int M,
                    long outStride, int K, int gStart, int gEnd);
// q4k16_repack on tier 2 (the same bytes).
void orv_avx512_q4k16_repack(const uint8_t* rows, int K, uint8_t* dst);
// The sixteen-row Q4_0 and Q8_0 kernels (native/raw16.cpp, native/avx512/raw16.cpp).
void orv_q40x16_portable(const uint8_t* packed, const uint8_t* act, float* out, int M, long outStride, int K,
                         int gStart, int gEnd);
void orv_q80x16_portable(const uint8_t* packed, const uint8_t* act, float* out, int M, long outStride, int K,
                         int gStart, int gEnd);
void orv_q40x16_vnni(const uint8_t* packed, const uint8_t* act, float* out, int M, long outStride, int K, int gStart,
                     int gEnd);
void orv_q80x16_vnni(const uint8_t* packed, const uint8_t* act, float* out, int M, long outStride, int K, int gStart,
                     int gEnd);
// Blocks [j0, j1) of the sixteen-row Q8_0 (q8) or Q4_0 repack, portable; the whole repack
// on tier 2 (the same bytes).
void orv_raw16_repack_blocks(const uint8_t* rows, int K, bool q8, int j0, int j1, uint8_t* dst);
void orv_avx512_raw16_repack(const uint8_t* rows, int K, bool q8, uint8_t* dst);
// The portable implementations (native/gemv_scalar.cpp).
const OrvGemvOps* orv_gemv_scalar_ops(void);
// The portable table with the K-quant row and group kernels (q4k, q5k, q6k, q4kil, q5kil,
// q6kil) in AVX2 form (native/avx2/gemv_kquants.cpp). Tier 1 and above only.
const OrvGemvOps* orv_gemv_avx2_ops(void);
// Replaces the tier-2 table for tests (null: the AVX-512 table again).
void orv_test_set_gemv_vnni_ops(const OrvGemvOps* ops);

// GGML's IQ2_XS lookup tables (defined with the block formats in src/engine/quant.cpp).
namespace engine::quant {
extern const std::uint64_t iq2xs_grid[512];
extern const std::uint8_t ksigns_iq2xs[128];
}  // namespace engine::quant

// Q4_K / Q5_K packed 6-bit scales and minimums: bytes 0..7 of sm = scales of the eight
// 32-value sub-blocks, bytes 8..15 = minimums.
void orv_unpack_k4_scales(const uint8_t* packed12, uint8_t sm[16]);
// IEEE binary16 to f32, exact for every pattern.
float orv_half_to_float(uint16_t h);
