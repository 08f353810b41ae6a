// The main program's side of the native int8 kernels: the CPU tier it uses, packed int8
// weights, and thin wrappers that hand packs and slices to the native entry points
// (native/i8mm.h). Callers check nativeTier() > 0 before using any wrapper.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "err.h"

namespace gguf {
enum class GgmlType : std::uint32_t;
}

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
// sums[b] = the sum of the 256 codes of block b, for b < blocks (a pack's wsum).
void code_block_sums(const std::int8_t* q, std::size_t blocks, std::int32_t* sums);

// Storage whose first byte starts a 64-byte cache line. The tile product loads rows of
// k bytes (k a multiple of 256); when the first row starts on a line every row does, and
// each load reads one line instead of two. Blocks of several MiB (weight packs) start on
// a 2 MiB boundary and ask the kernel for huge pages over their whole 2 MiB stretches:
// a product streaming a pack then takes far fewer page-table misses.
void* line_alloc(std::size_t bytes);
void line_free(void* p, std::size_t bytes) noexcept;
// Bytes to ask of line_alloc for a block of `bytes` that should lie in huge pages
// whole, tail included: rounded up to whole 2 MiB where line_alloc places the block for
// them, else bytes.
std::size_t line_huge_bytes(std::size_t bytes);
template <class T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(line_alloc(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { line_free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const LineAllocator<U>&) const noexcept { return true; }
};
using LineBytes = std::vector<std::int8_t, LineAllocator<std::int8_t>>;
// The same storage, but growing leaves the new elements unset: for buffers written whole
// before they are read, whose first write is then the first touch of their pages (made on
// the threads that write them, once).
template <class T>
struct UnsetLineAllocator : LineAllocator<T> {
  UnsetLineAllocator() = default;
  template <class U>
  UnsetLineAllocator(const UnsetLineAllocator<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = UnsetLineAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(static_cast<A&&>(a)...);
  }
};
using UnsetLineBytes = std::vector<std::int8_t, UnsetLineAllocator<std::int8_t>>;

// A dense weight matrix as int8 codes with one f32 scale per 256 values.
struct PackedWeight {
  UnsetLineBytes q;                // n x k codes, row-major
  std::vector<float> s;            // n x k/256 scales
  std::size_t n = 0;               // rows (output features)
  std::size_t k = 0;               // row length (input features), a multiple of 256
  std::vector<std::int32_t> wsum;  // n x k/256 block sums of the codes, or empty
  LineBytes bp;                    // the codes in the AMX weight tile layout, or empty
  // Set: q is empty and the codes are derived, whenever a product reads them, from the
  // Q4_0 rows at q40 (n rows of k/32 blocks, in the model's mapped file); they equal
  // the codes pack() makes of those rows' dequantised values, so every product gives
  // the same bits, while the pack holds only its scales and sums.
  const std::uint8_t* q40 = nullptr;
  bool q40_plain = false;  // no block of the q40 rows needs the quantiser's NaN and clamp steps
  // Set: the same for rows of Q4_K, Q5_K or Q6_K blocks (qk_type) at qk.
  const std::uint8_t* qk = nullptr;
  gguf::GgmlType qk_type{};
  bool qk_plain = false;  // no block needs the quantiser's NaN and clamp steps
  // Whether the codes are derived (q40 or qk set).
  bool derived() const { return q40 != nullptr || qk != nullptr; }

  // w holds n rows of k floats. Errors: BadDimensions (k not a multiple of 256, or w
  // shorter than n*k), OutOfMemory.
  static Result<PackedWeight> pack(std::span<const float> w, std::size_t n, std::size_t k);
  // The same pack for an n x k matrix whose rows a source writes as f32 on demand:
  // rows(r0, r1, dst) fills rows [r0, r1) into dst (k values each). Row blocks are
  // produced and quantised in parallel on the thread pools, a few rows at a time, so
  // the whole f32 matrix never exists. Errors: BadDimensions (k not a multiple of
  // 256), OutOfMemory.
  // keep_codes false: the pack keeps only its scales and sums (see q40).
  template <class F>
  static Result<PackedWeight> packRows(std::size_t n, std::size_t k, F&& rows, bool keep_codes = true) {
    using Fn = std::remove_reference_t<F>;
    return packRowsImpl(
        n, k, const_cast<void*>(static_cast<const void*>(&rows)),
        [](void* c, std::size_t r0, std::size_t r1, float* dst) { (*static_cast<Fn*>(c))(r0, r1, dst); }, keep_codes);
  }
  using RowFn = void (*)(void* ctx, std::size_t r0, std::size_t r1, float* dst);
  static Result<PackedWeight> packRowsImpl(std::size_t n, std::size_t k, void* ctx, RowFn rows, bool keep_codes = true);
  // The pack of n rows of type ty at rows (k values each, a multiple of 256): the same
  // bytes as packRows over their dequantised rows, made from the file's values directly
  // on the thread pools, for the types packsDirect names (Q8_0, F16, BF16, F32). Errors
  // as pack(); UnsupportedTensorType for any other type.
  static Result<PackedWeight> packDirect(const std::uint8_t* rows, gguf::GgmlType ty, std::size_t n, std::size_t k);
  static bool packsDirect(gguf::GgmlType ty);
  // The pack of n rows of Q4_0 blocks at rows (k values each, a multiple of 256) with
  // derived codes (see q40): its scales and sums are made on the thread pools from the
  // dequantised rows; the rows must stay readable while the pack lives. Errors as pack().
  static Result<PackedWeight> packQ40(const std::uint8_t* rows, std::size_t n, std::size_t k);
  // The same for n rows of Q4_K, Q5_K or Q6_K blocks of type t (see qk).
  static Result<PackedWeight> packQk(gguf::GgmlType t, const std::uint8_t* rows, std::size_t n, std::size_t k);
  // Whether packQk's codes of type t are derived by this CPU's fast kernels (tier 2);
  // below, a portable form derives them, far slower than reading stored codes.
  static bool qkFast(gguf::GgmlType t);
  // Whether this CPU derives the codes of type t by byte permutes of per-sub-block
  // tables, in registers inside the GEMV: Q4_K and Q5_K on tier 2 with VBMI.
  static bool qkBytePermutes(gguf::GgmlType t);
  // Whether this CPU's products on derived codes of type t are at least as fast as on
  // stored ones: Q4_K where qkBytePermutes holds (its GEMV reads only the file's blocks).
  static bool qkDerivesFast(gguf::GgmlType t);
  // Whether an int8 pack of type t is to derive its codes (packQk) under ORV_QK_DERIVE
  // (read on every call): on, every type qkFast takes; off, none; unset, the types
  // qkDerivesFast names (deriving costs the other types' products more than their stored
  // codes' memory is worth).
  static bool qkDerives(gguf::GgmlType t);
  // The codes of rows [r0, r1) into dst (k per row), stored or derived.
  void codes(std::size_t r0, std::size_t r1, std::int8_t* dst) const;
  // The codes of every row: q itself, or one of the calling thread's three buffers
  // (slot 0 .. 2) filled with the derived codes, valid until that slot's next use.
  const std::int8_t* allCodes(int slot = 0) const;
  // Frees the storage; the pack is empty afterwards.
  void deinit();

  const std::int32_t* wsumOpt() const { return wsum.empty() ? nullptr : wsum.data(); }
  const std::int8_t* bpOpt() const { return bp.empty() ? nullptr : bp.data(); }

  // out[n_start .. n_end) = the pack's rows times one activation (codes k, scales k/256):
  // i8mm_gemv_rows_ws with the block sums when the pack has them, else i8mm_gemv_rows.
  void gemv_rows(const std::int8_t* act, const float* act_scale, float* out, std::size_t n_start,
                 std::size_t n_end) const;
  // gemv_rows for m activation rows (codes k apart, scales k/256 apart), row t's
  // outputs at outs[t]: each group of weight blocks is read once for all of them, and
  // every output has gemv_rows' bits.
  void gemv_rows_multi(const std::int8_t* act, const float* act_scale, std::size_t m, float* const* outs,
                       std::size_t n_start, std::size_t n_end) const;

  // ORV_W8SUMS is not exactly "0" (read on every pack).
  static bool wsumEnabled();
  // ORV_QK_DERIVE is "1" or "true" (any case): K-quant packs are to derive their codes
  // (packQk) rather than store them. Read on every call.
  static bool qkDeriveEnabled();
  // ORV_QK_DERIVE is "0" or "false" (any case): for models whose K-quant packs derive
  // their codes unless told otherwise.
  static bool qkDeriveOff();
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

// One f32 row (k a multiple of 256) to the codes and scales gemm_f32 and ffn_swiglu_f32
// make of their input rows, on the calling thread.
void gemm_quant_row(const float* x, std::size_t k, std::int8_t* q, float* s);
// ffn_swiglu_f32's step between its products, on the calling thread: g = silu(g) * u
// for n values, each on its own (gemm_quant_row then makes the down product's input).
void swiglu(float* g, const float* u, std::size_t n);
// Whether PackedWeight::gemv_rows_multi on gemm_quant_row's codes gives every output the
// bits gemm_f32 gives for fewer than 16 rows on this CPU (the same kernels' arithmetic).
bool gemv_rows_as_gemm();

// out (m x w.n) = the GEMM of m f32 rows (m x w.k) with the pack.
void gemm_f32(const PackedWeight& w, const float* x, std::size_t m, float* out);
// out (m x w.n) = the GEMM of m rows already quantised (codes m x w.k, scales m x w.k/256).
void gemm_i8(const PackedWeight& w, const std::int8_t* codes, const float* scales, std::size_t m, float* out);
// gemm_i8 (the same bits) with the tile path's work split over the par pools rather than
// the native kernel's own threads, so a chain of pool loops and products keeps one set
// of threads awake. tiles: scratch of at least m * w.k bytes. Where the tile path does
// not apply (no tile unit, a tile copy or derived codes, fewer than 16 rows) it is
// gemm_i8 itself.
void gemm_i8_pool(const PackedWeight& w, const std::int8_t* codes, const float* scales, std::size_t m, float* out,
                  std::int8_t* tiles);
// gemm_i8_pool in parts, for a caller that lays out its rows while it makes them and runs
// the products of several packs on one batch in one pool loop. gemm_i8_tiles_ok: the
// tile path applies to m rows and this pack. gemm_i8_tile_rows: the 16-row blocks
// [b0, b1) of the codes (k per row) in tile layout, on the calling thread (gemm_i8_pool's
// scratch layout). gemm_i8_tiled: out of every product, with the tile path where it
// applies (the whole 16-row blocks laid out already) and gemm_i8 where not: the same bits
// as gemm_i8_pool on each. Scratch for tiles should start on a cache line (LineBytes):
// tile rows that span two lines halve the tile loads' speed.
struct TiledProduct {
  const PackedWeight* w;
  float* out;
};
bool gemm_i8_tiles_ok(const PackedWeight& w, std::size_t m);
void gemm_i8_tile_rows(const std::int8_t* codes, std::size_t k, std::size_t b0, std::size_t b1, std::int8_t* tiles);
void gemm_i8_tiled(std::span<const TiledProduct> ps, const std::int8_t* codes, const float* scales, std::size_t m,
                   const std::int8_t* tiles);
// gemm_i8_pool for up to kPoolGroupMax packs of the same k that multiply the same rows
// (out[i] = the rows times w[i]): the rows are put in tile layout once and every pack's
// items are claimed from one loop (gemm_i8_tiled), so the group costs two pool loops. The
// same bits.
inline constexpr std::size_t kPoolGroupMax = 4;
void gemm_i8_pool_group(std::span<const PackedWeight* const> w, std::span<float* const> out,
                        const std::int8_t* codes, const float* scales, std::size_t m, std::int8_t* tiles);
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
// Attention of up to four query rows of nq queries each over shared f32 key and value
// rows (see orv_attn_scores_f32x4 / orv_attn_values_f32 in native/i8mm.h): query i of
// row r at q + r * qstride + i * hd, its scores (then weights) at scores + r * sstride
// + i * ld. attn_scores_f32 writes, for t < len, engine::quant::dot(query, key row t,
// hd) * scale bit for bit (hd a multiple of 4 up to 512); attn_values_f32 writes
// out + r * ostride + i * hd = the in-order sum over t in [lo[r], hi[r]) of weight t
// times value row t (hd a multiple of 16).
inline constexpr std::size_t kAttnMaxRows = 4;
struct AttnRows {
  std::size_t nr = 1, nq = 1, hd = 0;
  const float* q = nullptr;
  std::size_t qstride = 0;
  float* scores = nullptr;
  std::size_t sstride = 0, ld = 0;
};
void attn_scores_f32(const AttnRows& a, const float* k, std::size_t stride, std::size_t len, float scale);
void attn_values_f32(const AttnRows& a, const float* v, std::size_t stride, const int* lo, const int* hi, float* out,
                     std::size_t ostride);
// Softmax weights of n score rows in place (row i: lens[i] values from rows[i]), the bits
// of the scalar loop: the largest score m, e = std::exp(double(s - m)), s = float(e), the
// e added in position order into a double sum, then s = float(double(s) / sum).
void attn_softmax_rows_libm(float* const* rows, std::size_t n, const int* lens);

// Whether orv_expf (native/i8mm.h) gives the bits of this process's std::exp(float):
// tier 2 and the C library's fused-multiply-add expf, checked once on a few hundred
// inputs where another algorithm or operation order would show. attn_softmax_f32 may
// replace the scalar softmax loop (see orv_attn_softmax_f32) only where it holds.
bool expf_matches_library();
// Softmax weights in place of the scores of a (rows r over [lo[r], hi[r])).
void attn_softmax_f32(const AttnRows& a, const int* lo, const int* hi);

// RMS normalisation of up to eight rows of n values (see orv_rms_rows_f32): out row r =
// (inv_r * x row r) * w (w empty: inv_r * x), inv_r = float(1 / sqrt(in-order double sum
// of squares / n + eps)).
void rms_rows_f32(float* out, const float* x, std::size_t n, std::size_t rows, std::span<const float> w, float eps);

// gate[i] = GELU-tanh(gate[i]) * up[i] for i < n, the bits of the scalar f32 formula
// 0.5 x (1 + tanh(0.7978845834 (x + 0.044715 x^3))) * up (see orv_gelu_tanh_mul).
void gelu_tanh_mul(float* gate, const float* up, std::size_t n);

// ---- GEMV on packs, interleaved repacks and raw GGML blocks ----------------------------
// Activations are in the q8 format (codes, one scale per 256, one sum per 32). The
// interleaved and raw-block kernels use AVX-512 on tier 2 and portable code below it.

// i8mm_gemv_rows_ws (wsum non-null) or i8mm_gemv_rows on pack arrays.
void gemv_rows_raw(const std::int8_t* act, const float* act_scale, const std::int8_t* q, const float* s,
                   const std::int32_t* wsum, float* out, std::size_t n, std::size_t k, std::size_t n_start,
                   std::size_t n_end);

// Four weight rows re-arranged per group (see native/i8mm.h for the kernels). `data`
// holds n/4 groups of groupBytes(k) bytes.
struct Q4il {
  std::vector<std::uint8_t> data;
  std::size_t n = 0;  // rows, a multiple of 4
  std::size_t k = 0;  // row length, a multiple of 256
  static constexpr std::size_t kSrcBlock = 144, kDstBlock = 608;
  static std::size_t groupBytes(std::size_t k) { return k / 256 * kDstBlock; }
  static std::size_t rowBytes(std::size_t k) { return k / 256 * kSrcBlock; }
  // Repacks all groups of the n x k tensor at src on the thread pools. Errors:
  // BadDimensions (n % 4 or k % 256 not 0, or the matrix too large for the kernels'
  // 32-bit counts), OutOfMemory.
  static Result<Q4il> build(const std::uint8_t* src, std::size_t n, std::size_t k);
  // Group g from the tensor's rows 4g .. 4g+3 into data (sized by build).
  void repackGroup(const std::uint8_t* src, std::size_t g);
  void gemv(const std::int8_t* act, const float* act_scale, const std::int32_t* act_sum, float* out,
            std::size_t g_start, std::size_t g_end) const;
  // m activation rows (strides k, k/256, k/32): out[i*out_stride + 4g + r].
  void gemvMulti(const std::int8_t* act, const float* act_scale, const std::int32_t* act_sum, float* out,
                 std::size_t m, std::size_t out_stride, std::size_t g_start, std::size_t g_end) const;
};

struct Q5il {
  std::vector<std::uint8_t> data;
  std::size_t n = 0;
  std::size_t k = 0;
  static constexpr std::size_t kSrcBlock = 176, kDstBlock = 736;
  static std::size_t groupBytes(std::size_t k) { return k / 256 * kDstBlock; }
  static std::size_t rowBytes(std::size_t k) { return k / 256 * kSrcBlock; }
  static Result<Q5il> build(const std::uint8_t* src, std::size_t n, std::size_t k);
  void repackGroup(const std::uint8_t* src, std::size_t g);
  void gemv(const std::int8_t* act, const float* act_scale, const std::int32_t* act_sum, float* out,
            std::size_t g_start, std::size_t g_end) const;
  void gemvMulti(const std::int8_t* act, const float* act_scale, const std::int32_t* act_sum, float* out,
                 std::size_t m, std::size_t out_stride, std::size_t g_start, std::size_t g_end) const;
};

// The Q6_K kernels compute their own 16-value activation sums (act_sum is not needed).
struct Q6il {
  std::vector<std::uint8_t> data;
  std::size_t n = 0;
  std::size_t k = 0;
  static constexpr std::size_t kSrcBlock = 210, kDstBlock = 848;
  static std::size_t groupBytes(std::size_t k) { return k / 256 * kDstBlock; }
  static std::size_t rowBytes(std::size_t k) { return k / 256 * kSrcBlock; }
  static Result<Q6il> build(const std::uint8_t* src, std::size_t n, std::size_t k);
  void repackGroup(const std::uint8_t* src, std::size_t g);
  void gemv(const std::int8_t* act, const float* act_scale, float* out, std::size_t g_start,
            std::size_t g_end) const;
  void gemvMulti(const std::int8_t* act, const float* act_scale, float* out, std::size_t m, std::size_t out_stride,
                 std::size_t g_start, std::size_t g_end) const;
};

// Q4_0 rows, k a multiple of 32; a group holds superblocks() units of 8 blocks.
struct Q40il {
  std::vector<std::uint8_t> data;
  std::size_t n = 0;
  std::size_t k = 0;
  std::size_t superblocks() const { return (k / 32 + 7) / 8; }
  static std::size_t groupBytes(std::size_t k) { return (k / 32 + 7) / 8 * 576; }
  static std::size_t rowBytes(std::size_t k) { return k / 32 * 18; }
  static Result<Q40il> build(const std::uint8_t* src, std::size_t n, std::size_t k);
  void repackGroup(const std::uint8_t* src, std::size_t g);
  void gemv(const std::int8_t* act, const float* act_scale, const std::int32_t* act_sum, float* out,
            std::size_t g_start, std::size_t g_end) const;
  // Activation rows padded to whole superblocks: strides superblocks()*256, superblocks(),
  // superblocks()*8.
  void gemvMulti(const std::int8_t* act, const float* act_scale, const std::int32_t* act_sum, float* out,
                 std::size_t m, std::size_t out_stride, std::size_t g_start, std::size_t g_end) const;
};

// Raw GGML rows [n_start, n_end) of the tensor at w (row n at w + n * bytes per row).
void q4k_gemv_fast_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale,
                       const std::int32_t* act_sum, float* out, std::size_t k, std::size_t n_start, std::size_t n_end);
void q5k_gemv_fast_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale,
                       const std::int32_t* act_sum, float* out, std::size_t k, std::size_t n_start, std::size_t n_end);
void q6k_gemv_fast_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale, float* out,
                       std::size_t k, std::size_t n_start, std::size_t n_end);
void q40_gemv_fast_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale,
                       const std::int32_t* act_sum, float* out, std::size_t k, std::size_t n_start, std::size_t n_end);
void q80_gemv_fast_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale, float* out,
                       std::size_t k, std::size_t n_start, std::size_t n_end);
void iq4nl_gemv_fast_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale, float* out,
                         std::size_t k, std::size_t n_start, std::size_t n_end);
void iq2xs_gemv_fast_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale, float* out,
                         std::size_t k, std::size_t n_start, std::size_t n_end);
// The same kernels for the rows of one expert: w is that expert's first row.
void moe_gemv_q4k_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale,
                      const std::int32_t* act_sum, float* out, std::size_t k, std::size_t n_start, std::size_t n_end);
void moe_gemv_q6k_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale, float* out,
                      std::size_t k, std::size_t n_start, std::size_t n_end);

}  // namespace kernels
