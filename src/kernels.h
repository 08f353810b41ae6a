// The main program's side of the native int8 kernels: the CPU tier it uses, packed int8
// weights, and thin wrappers that hand packs and slices to the native entry points
// (native/i8mm.h). Callers check nativeTier() > 0 before using any wrapper.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "err.h"

namespace kernels {

// 0 until first computed, then tier + 1.
extern std::atomic<std::uint8_t> tier_state;

// ORV_I8MM is "0", or "false" in any ASCII case: the main program uses no native kernel.
bool forcePure();

// The tier the main program uses: 0 when forcePure(), else orvandel_native_tier().
// Computed once; cheap afterwards.
std::uint8_t nativeTier();

// Forget the cached tiers (this module's and the native library's) so the next call
// reads the CPU and the environment again. Tests only.
void resetTierForTests();

// Rounds to the nearest integer, exact halves to the even neighbour, in single precision.
float round_ties_even(float x);

// Quantises k values (k/256 whole blocks) to codes in [-127, 127] and one scale
// (amax / 127) per block, rounding with round_ties_even.
void quant_row_q8(const float* x, std::size_t k, std::int8_t* q, float* s);

// A dense weight matrix as int8 codes with one f32 scale per 256 values.
struct PackedWeight {
  std::vector<std::int8_t> q;      // n x k codes, row-major
  std::vector<float> s;            // n x k/256 scales
  std::size_t n = 0;               // rows (output features)
  std::size_t k = 0;               // row length (input features), a multiple of 256
  std::vector<std::int32_t> wsum;  // n x k/256 block sums of the codes, or empty
  std::vector<std::int8_t> bp;     // the codes in the AMX weight tile layout, or empty

  // w holds n rows of k floats. Errors: BadDimensions (k not a multiple of 256, or w
  // shorter than n*k), OutOfMemory.
  static Result<PackedWeight> pack(std::span<const float> w, std::size_t n, std::size_t k);
  // Frees the storage; the pack is empty afterwards.
  void deinit();

  const std::int32_t* wsumOpt() const { return wsum.empty() ? nullptr : wsum.data(); }
  const std::int8_t* bpOpt() const { return bp.empty() ? nullptr : bp.data(); }

  // ORV_W8SUMS is not exactly "0" (read on every pack).
  static bool wsumEnabled();
  // ORV_AMX_CACHE is exactly "1" (read on every pack); pack() also needs n % 16 == 0
  // and the AMX tile path usable.
  static bool amxCacheEnabled();
};

// Optional block sums and tile copies of the three feed-forward packs; an empty span
// reaches the native code as null.
struct FfnSums {
  std::span<const std::int32_t> g, u, d;
  std::span<const std::int8_t> gbp, ubp, dbp;
};

// out (m x w.n) = the GEMM of m f32 rows (m x w.k) with the pack.
void gemm_f32(const PackedWeight& w, const float* x, std::size_t m, float* out);
// out (m x w.n) = the GEMM of m rows already quantised (codes m x w.k, scales m x w.k/256).
void gemm_i8(const PackedWeight& w, const std::int8_t* codes, const float* scales, std::size_t m, float* out);
// out (m x gate.k) = down(silu(x gate^T) * (x up^T)) for m f32 rows of gate.k values;
// gate and up are FFN x DIM packs, down DIM x FFN.
void ffn_swiglu_f32(const PackedWeight& gate, const PackedWeight& up, const PackedWeight& down, const float* x,
                    std::size_t m, float* out, const FfnSums* sums = nullptr);

// Attention rows over the KV cache (see native/i8mm.h); n is q.size() or out.size().
float attn_dot_f16(std::span<const float> q, std::span<const std::uint16_t> k);
void attn_axpy_f16(std::span<float> out, std::span<const std::uint16_t> v, float w);
float attn_dot_q8(std::span<const float> q, std::span<const std::uint8_t> kq, std::span<const std::uint16_t> ksc,
                  std::span<const std::uint16_t> kmn, std::size_t blk0);
void attn_axpy_q8(std::span<float> out, std::span<const std::uint8_t> vq, std::span<const std::uint16_t> vsc,
                  std::span<const std::uint16_t> vmn, std::size_t blk0, float w);

}  // namespace kernels
