/*
 * Quantizes weight matrices to int8 codes with one scale per 256 values, and routes matrix and
 * vector products on them to the native kernels. A pack either stores its codes or keeps a pointer
 * to the GGML rows and derives the codes on demand from those rows and its scales; products test
 * for this before choosing a kernel. Scales, optional block sums and the optional tile copy are
 * made at packing time, and empty vectors stand for absent ones. Pooled products lay the input
 * codes out as tiles once and let workers claim runs of work. Interleaved repacks and raw blocks
 * have thin entry points of their own.
 */
#include "kernels.h"

#include <emmintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <string>
#include <vector>

#include "engine/quant.h"
#include "env.h"
#include "i8mm.h"
#include "i8mm_internal.h"
#include "par.h"

namespace kernels {

// Cached tier plus one, so that 0 can mean "not determined yet": tier 2 is stored as 3.
std::atomic<std::uint8_t> tier_state{0};

// True when ORV_I8MM is "0" or the word false in any case. Unset, empty or any other text leaves
// the native kernels on.
bool forcePure() {
  const auto v = env::get("ORV_I8MM");
  if (!v) return false;
  if (*v == "0") return true;
  // Fixes the length before the loop, which indexes five characters without further tests.
  if (v->size() != 5) return false;
  static constexpr char kFalse[] = "false";
  for (std::size_t i = 0; i < 5; ++i) {
    char c = (*v)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFalse[i]) return false;
  }
  return true;
}

// Determines the tier on first use and serves it from the cache afterwards, so a later change of
// the environment has no effect until resetTierForTests. Threads that arrive together may each
// work it out and store it; no lock is taken. Negative answers count as tier 0.
std::uint8_t nativeTier() {
  const std::uint8_t s = tier_state.load(std::memory_order_acquire);
  if (s != 0) return static_cast<std::uint8_t>(s - 1);
  int t = forcePure() ? 0 : orvandel_native_tier();
  if (t < 0) t = 0;
  tier_state.store(static_cast<std::uint8_t>(t + 1), std::memory_order_release);
  return static_cast<std::uint8_t>(t);
}

void resetTierForTests() {
  tier_state.store(0, std::memory_order_release);
  orv_test_reset_native_caches();
}

float round_ties_even(float x) {
  const float r = std::floor(x);
  const float d = x - r;  // exact for every float
  if (d > 0.5f) return r + 1.0f;
  if (d < 0.5f) return r;
  return std::fmod(r, 2.0f) == 0.0f ? r : r + 1.0f;
}

// Writes one scale and 256 codes per block, so that code * scale approximates the value. With a
// largest magnitude of 2.54 the scale is 0.02, and 1.0 becomes code 50. k is expected to be a
// multiple of 256; values after the last whole block are not touched.
void quant_row_q8(const float* x, std::size_t k, std::int8_t* q, float* s) {
  if (orvandel_native_tier() >= 2) return orv_avx512_quant_row_q8(x, k, q, s);
  // Four values at a time with the baseline SSE2 set (sixteen on tier 2, the same
  // operations lane for lane). The largest magnitude is
  // order-free (a NaN never wins: MAXPS returns its second operand then); codes are
  // the products inv * x, NaN made 0, clamped to +-127 and rounded by CVTPS2DQ under
  // the default round-to-nearest-even mode: clamping before rounding gives the same
  // code as round_ties_even followed by the clamp for every value.
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 lo = _mm_set1_ps(-127.0f), hi = _mm_set1_ps(127.0f);
  for (std::size_t b = 0; b < k / 256; ++b) {
    const float* xb = x + b * 256;
    __m128 m4 = _mm_setzero_ps();
    for (int i = 0; i < 256; i += 4) m4 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(xb + i), abs_mask), m4);
    alignas(16) float m[4];
    _mm_store_ps(m, m4);
    float amax = 0.0f;
    for (float v : m)
      if (v > amax) amax = v;
    const float scale = amax / 127.0f;
    // A block of zeros has scale 0; taking 0 as the inverse gives codes of 0 and avoids a division
    // by zero.
    const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
    s[b] = scale;
    const __m128 inv4 = _mm_set1_ps(inv);
    for (int i = 0; i < 256; i += 16) {
      __m128i c[4];
      for (int j = 0; j < 4; ++j) {
        __m128 v = _mm_mul_ps(inv4, _mm_loadu_ps(xb + i + 4 * j));
        // The comparison gives a mask of all ones for ordinary lanes and all zeros for NaN lanes,
        // so the AND clears just the NaNs.
        v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
        c[j] = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(v, lo), hi));
      }
      // Narrows four groups of four 32-bit codes to sixteen bytes in their original order. The
      // packs saturate, but the codes are already within +-127, so nothing is altered here and
      // -128 never appears.
      const __m128i p = _mm_packs_epi16(_mm_packs_epi32(c[0], c[1]), _mm_packs_epi32(c[2], c[3]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + b * 256 + i), p);
    }
  }
}

// One sum per block of 256 codes. Codes from quant_row_q8 add up to at most 256 * 127 = 32512 in
// magnitude, far inside 32 bits.
void code_block_sums(const std::int8_t* q, std::size_t blocks, std::int32_t* sums) {
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const std::int8_t* c = q + blk * 256;
    std::int32_t sum = 0;
    for (int i = 0; i < 256; ++i) sum += c[i];
    sums[blk] = sum;
  }
}

namespace {
constexpr std::size_t kHugePage = std::size_t(2) << 20;
// From this size on a block is placed for huge pages (smaller ones would mostly be tail).
constexpr std::size_t kHugeFrom = 2 * kHugePage;
// line_alloc and line_free both derive the alignment from the byte count here, because an aligned
// delete must name the alignment used by the matching new. Blocks of 4 MiB or more get 2 MiB
// alignment, smaller ones 64 bytes.
std::align_val_t lineAlign(std::size_t bytes) {
  return std::align_val_t{bytes >= kHugeFrom ? kHugePage : std::size_t(64)};
}
}  // namespace

// Throws std::bad_alloc when memory runs out. For 5 MiB the huge-page advice covers the first 4
// MiB. The advice is optional, so its result is ignored.
void* line_alloc(std::size_t bytes) {
  void* p = ::operator new(bytes, lineAlign(bytes));
  // Only whole 2 MiB stretches: the tail keeps small pages, so no memory is added.
  if (bytes >= kHugeFrom) (void)::madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
  return p;
}

// bytes must be the count that was passed to line_alloc; a different one could select another
// alignment.
void line_free(void* p, std::size_t bytes) noexcept { ::operator delete(p, lineAlign(bytes)); }

// Rounds a large request up to whole 2 MiB pages: 5 MiB becomes 6 MiB, while 3 MiB stays as it is.
// Sizes too close to SIZE_MAX are returned unchanged, since rounding them would wrap to a small
// number.
std::size_t line_huge_bytes(std::size_t bytes) {
  if (bytes < kHugeFrom || bytes > SIZE_MAX - kHugePage) return bytes;
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// Block sums are on by default, and only the exact text "0" turns them off; "false" does not.
bool PackedWeight::wsumEnabled() {
  const auto v = env::get("ORV_W8SUMS");
  return !(v && *v == "0");
}

namespace {
// ORV_QK_DERIVE is "1"/"0" or the word true/false (any case) for `on`.
bool qkDeriveIs(bool on) {
  // Unset or unrecognised text gives false for both values of `on`, which leaves a third state
  // where the CPU decides (see qkDerives).
  const auto v = env::get("ORV_QK_DERIVE");
  if (!v) return false;
  if (*v == (on ? "1" : "0")) return true;
  const std::string_view word = on ? "true" : "false";
  if (v->size() != word.size()) return false;
  // OR with 0x20 turns an upper-case ASCII letter into its lower-case form and leaves lower-case
  // ones alone; the equal lengths checked above keep both indexes in range.
  for (std::size_t i = 0; i < word.size(); ++i)
    if (((*v)[i] | 0x20) != word[i]) return false;
  return true;
}
}  // namespace

bool PackedWeight::qkDeriveEnabled() { return qkDeriveIs(true); }

bool PackedWeight::qkDeriveOff() { return qkDeriveIs(false); }

// Without a fast kernel for the type the answer is no, whatever the setting. Otherwise "1" forces
// deriving, "0" forbids it, and with neither it is chosen only where qkDerivesFast holds. So Q5_K
// derives only on request, while Q4_K may do so by itself.
bool PackedWeight::qkDerives(gguf::GgmlType t) {
  return qkFast(t) && (qkDeriveEnabled() || (!qkDeriveOff() && qkDerivesFast(t)));
}

// Off by default, and only the exact text "1" turns it on, because the tile copy takes as many
// bytes again as the codes.
bool PackedWeight::amxCacheEnabled() {
  const auto v = env::get("ORV_AMX_CACHE");
  return v && *v == "1";
}

namespace {

// Codes, scales and (when wanted) block sums of rows [r0, r1) of a pack, from their f32
// values; the codes go to the pack, or to `codes` (rows r0 .. r1-1) when it is given.
void quantRows(PackedWeight& p, const float* w, std::size_t r0, std::size_t r1, std::int8_t* codes = nullptr) {
  const std::size_t k = p.k, nb = k / 256;
  // Rows are numbered from the start of the pack, but a separate buffer begins at row r0. Shifting
  // its base back by r0 rows lets the same r * k index serve both: with r0 = 8, row 8 lands at the
  // buffer's first byte.
  std::int8_t* q = codes != nullptr ? codes - r0 * k : p.q.data();
  // w starts at row r0, whereas codes and scales are placed by absolute row. Calls for separate
  // row ranges write separate parts of the pack, so workers can run them side by side.
  for (std::size_t r = r0; r < r1; ++r) quant_row_q8(w + (r - r0) * k, k, q + r * k, p.s.data() + r * nb);
  // Sums are taken from the codes just written, so this has to follow the quantization. An empty
  // wsum means that sums are switched off.
  if (!p.wsum.empty()) code_block_sums(q + r0 * k, (r1 - r0) * nb, p.wsum.data() + r0 * nb);
}

// Allocates the storage of an n x k pack (the tile copy comes last, from the codes;
// without keep_codes there are no codes to store).
Status allocPack(PackedWeight& p, std::size_t n, std::size_t k, bool keep_codes = true) {
  p.n = n;
  p.k = k;
  // An empty matrix is a valid pack: the dimensions are set and the vectors stay empty.
  if (n == 0 || k == 0) return {};
  const std::size_t nb = k / 256;
  // Checks by division that n * k does not wrap before it is used as a size. The scale count n *
  // nb is smaller, so it needs no check of its own.
  if (n > SIZE_MAX / k) return fail(Err::OutOfMemory);
  try {
    if (keep_codes) p.q.resize(n * k);
    p.s.resize(n * nb);
    if (PackedWeight::wsumEnabled()) p.wsum.resize(n * nb);
  } catch (const std::bad_alloc&) {
    // Drops whatever was already allocated, so a failed pack is not left half filled.
    p = PackedWeight{};
    return fail(Err::OutOfMemory);
  }
  return {};
}

// The AMX tile copy, when switched on and usable.
Status tileCopy(PackedWeight& p) {
  // Having no copy is a normal outcome and returns success with bp empty. The copy needs rows in
  // whole sixteens, the switch turned on and a usable AMX unit.
  if (p.n == 0 || p.k == 0 || p.n % 16 != 0 || !PackedWeight::amxCacheEnabled() || i8mm_amx_usable() != 1) return {};
  try {
    p.bp.resize(p.n * p.k);
  } catch (const std::bad_alloc&) {
    p = PackedWeight{};
    return fail(Err::OutOfMemory);
  }
  // Reads the finished codes, so it must come after all rows are quantized.
  i8mm_amx_pack_b(p.q.data(), p.bp.data(), static_cast<std::int32_t>(p.n), static_cast<std::int32_t>(p.k));
  return {};
}

}  // namespace

// Packs an f32 matrix of n rows by k columns that is already in memory. The span may be longer
// than n * k; what follows is ignored.
Result<PackedWeight> PackedWeight::pack(std::span<const float> w, std::size_t n, std::size_t k) {
  if (k % 256 != 0) return fail(Err::BadDimensions);
  // Dividing the span's length by n avoids computing n * k, which could wrap for absurd
  // dimensions.
  if (n != 0 && k > w.size() / n) return fail(Err::BadDimensions);
  PackedWeight p;
  if (auto st = allocPack(p, n, k); !st) return fail(st.error());
  if (n == 0 || k == 0) return p;
  quantRows(p, w.data(), 0, n);
  if (auto st = tileCopy(p); !st) return fail(st.error());
  return p;
}

// Packs a matrix whose f32 values are produced a few rows at a time, so the whole f32 form never
// has to exist. `rows` is called with ctx from pool workers, possibly at the same time, and must
// write rows [r0, r1) from the start of the buffer it is given.
Result<PackedWeight> PackedWeight::packRowsImpl(std::size_t n, std::size_t k, void* ctx, RowFn rows,
                                                bool keep_codes) {
  if (k % 256 != 0) return fail(Err::BadDimensions);
  PackedWeight p;
  if (auto st = allocPack(p, n, k, keep_codes); !st) return fail(st.error());
  if (n == 0 || k == 0) return p;
  // Rows per step: about 256 KiB of f32 values, at least one row.
  const std::size_t step = std::max<std::size_t>(1, (std::size_t{64} << 10) / k);
  // Allocation failures are caught inside the worker and reported through this flag, so no
  // exception has to cross the pool.
  std::atomic<bool> oom{false};
  // The pool divides steps, not rows, so each worker's buffers need room for one step only and are
  // reused from one step to the next.
  par::run_coarse((n + step - 1) / step, [&](std::size_t a, std::size_t b) {
    std::vector<float> buf;
    std::vector<std::int8_t> codes;  // rows' codes when the pack does not keep them
    try {
      buf.resize(step * k);
      if (!keep_codes) codes.resize(step * k);
    } catch (const std::bad_alloc&) {
      oom.store(true);
      return;
    }
    for (std::size_t c = a; c < b; ++c) {
      // The last step may be shorter than the others.
      const std::size_t r0 = c * step, r1 = std::min(n, r0 + step);
      rows(ctx, r0, r1, buf.data());
      // Without kept codes they go to the worker's scratch buffer, serve to compute the block sums
      // and are overwritten by the next step; only scales and sums remain in the pack.
      quantRows(p, buf.data(), r0, r1, keep_codes ? nullptr : codes.data());
    }
  });
  if (oom.load()) return fail(Err::OutOfMemory);
  // The tile copy is a rearrangement of the stored codes, so a pack without them cannot have one.
  if (keep_codes) {
    if (auto st = tileCopy(p); !st) return fail(st.error());
  }
  return p;
}

bool PackedWeight::packsDirect(gguf::GgmlType ty) {
  using gguf::GgmlType;
  return ty == GgmlType::Q8_0 || ty == GgmlType::F16 || ty == GgmlType::BF16 || ty == GgmlType::F32;
}

// Packs rows straight from their file form, without an f32 copy of the matrix. rows must hold n
// rows back to back; the types accepted are those of packsDirect. The pack keeps no pointer to
// rows, unlike packQ40 and packQk.
Result<PackedWeight> PackedWeight::packDirect(const std::uint8_t* rows, gguf::GgmlType ty, std::size_t n,
                                              std::size_t k) {
  using gguf::GgmlType;
  if (!packsDirect(ty)) return fail(Err::UnsupportedTensorType);
  if (k % 256 != 0) return fail(Err::BadDimensions);
  PackedWeight p;
  if (auto st = allocPack(p, n, k); !st) return fail(st.error());
  if (n == 0 || k == 0) return p;
  // Bytes of 256 values: eight 34-byte Q8_0 blocks, or 256 plain values. Each worker
  // writes (and so first touches) the codes, scales and sums of its own rows.
  const std::size_t per = ty == GgmlType::Q8_0 ? 8 * 34 : ty == GgmlType::F32 ? 1024 : 512;
  // For Q8_0, 256 values take 8 * 34 = 272 bytes, so a row with k = 512 has 2 blocks and 544
  // bytes.
  const std::size_t nb = k / 256, rb = nb * per;
  // Only the wide kernel reads this. Q8_0 also gets 2 here, but on tier 2 it has already been sent
  // to its own kernel.
  const int kind = ty == GgmlType::F32 ? 0 : ty == GgmlType::F16 ? 1 : 2;
  const bool tier2 = orvandel_native_tier() >= 2;
  par::run_coarse(n, [&](std::size_t r0, std::size_t r1) {
    // Pointers to the first block of this worker's range. A null sums tells the code below not to
    // compute any.
    std::int32_t* sums = p.wsum.empty() ? nullptr : p.wsum.data() + r0 * nb;
    std::int8_t* q = p.q.data() + r0 * k;
    float* s = p.s.data() + r0 * nb;
    if (tier2 && ty == GgmlType::Q8_0) return orv_avx512_pack_q8_0(rows + r0 * rb, (r1 - r0) * nb, q, s, sums);
    if (tier2) return orv_avx512_pack_wide(rows + r0 * rb, kind, (r1 - r0) * nb, q, s, sums);
    alignas(64) float buf[256];
    // Below tier 2 each block is expanded to 256 floats on the stack and quantized again, so the
    // workers allocate nothing for their values.
    for (std::size_t b = r0 * nb; b < r1 * nb; ++b) {
      engine::quant::dequantRow(rows, ty, b * per, 256, buf);
      quant_row_q8(buf, 256, p.q.data() + b * 256, p.s.data() + b);
      if (sums != nullptr) code_block_sums(p.q.data() + b * 256, 1, p.wsum.data() + b);
    }
  });
  if (auto st = tileCopy(p); !st) return fail(st.error());
  return p;
}

// Makes a pack that stores scales and sums but no codes. The codes are computed once to obtain
// these and are then derived again from rows whenever a product needs them. rows is kept as a
// pointer, so it must outlive the pack and stay unchanged.
Result<PackedWeight> PackedWeight::packQ40(const std::uint8_t* rows, std::size_t n, std::size_t k) {
  const std::size_t rb = engine::quant::rowBytes(gguf::GgmlType::Q4_0, k);
  auto p = packRows(
      n, k,
      [&](std::size_t r0, std::size_t r1, float* dst) {
        engine::quant::dequantRow(rows, gguf::GgmlType::Q4_0, r0 * rb, (r1 - r0) * k, dst);
      },
      false);
  if (p) {
    // Setting this pointer is what sends codes() and gemv_rows() to the Q4_0 kernels.
    p->q40 = rows;
    // Whether every block is plain, a range of rows per worker.
    std::atomic<bool> plain{true};
    const std::size_t nb = k / 256;
    // A range that is not plain clears the flag, and nothing sets it again, so the order in which
    // workers finish does not matter. The result goes to gemv_rows, which hands it to the kernel.
    par::par_ranges(n, [&](std::size_t r0, std::size_t r1) {
      if (orv_q40_plain(rows + r0 * rb, p->s.data() + r0 * nb, static_cast<std::int32_t>(k),
                        static_cast<std::int32_t>(r1 - r0)) == 0)
        plain.store(false, std::memory_order_relaxed);
    });
    p->q40_plain = plain.load();
  }
  return p;
}

// The counterpart of packQ40 for Q4_K, Q5_K and Q6_K; other types are refused. Here too rows is
// borrowed and must outlive the pack. qk_type has to be stored with the pointer, because it tells
// the kernels how to read the bytes.
Result<PackedWeight> PackedWeight::packQk(gguf::GgmlType t, const std::uint8_t* rows, std::size_t n, std::size_t k) {
  if (t != gguf::GgmlType::Q4_K && t != gguf::GgmlType::Q5_K && t != gguf::GgmlType::Q6_K)
    return fail(Err::BadDimensions);
  const std::size_t rb = engine::quant::rowBytes(t, k);
  auto p = packRows(
      n, k, [&](std::size_t r0, std::size_t r1, float* dst) { engine::quant::dequantRow(rows, t, r0 * rb, (r1 - r0) * k, dst); },
      false);
  if (p) {
    p->qk = rows;
    p->qk_type = t;
    // Compares the source with the scales of the finished pack, so it can only run after packRows
    // has filled them. The answer is passed along with each later use of the rows.
    p->qk_plain = orv_qk_plain(static_cast<int>(t), rows, p->s.data(), static_cast<std::int32_t>(k),
                               static_cast<std::int32_t>(n)) != 0;
  }
  return p;
}

bool PackedWeight::qkFast(gguf::GgmlType t) { return orv_qk_fast(static_cast<int>(t)) != 0; }

bool PackedWeight::qkBytePermutes(gguf::GgmlType t) {
  // Needs the right type, a fast kernel for it and a CPU for which orv_q40_vbmi reports support.
  // Q6_K never qualifies.
  return (t == gguf::GgmlType::Q4_K || t == gguf::GgmlType::Q5_K) && qkFast(t) && orv_q40_vbmi() != 0;
}

bool PackedWeight::qkDerivesFast(gguf::GgmlType t) { return t == gguf::GgmlType::Q4_K && qkBytePermutes(t); }

// Writes the codes of rows [r0, r1) from the start of dst, which needs (r1 - r0) * k bytes. The
// source is the K-quant rows, the Q4_0 rows or the stored codes, in that order of preference.
void PackedWeight::codes(std::size_t r0, std::size_t r1, std::int8_t* dst) const {
  if (qk != nullptr) {
    orv_qk_codes(static_cast<int>(qk_type), qk, s.data(), static_cast<std::int32_t>(k), static_cast<std::int32_t>(r0),
                 static_cast<std::int32_t>(r1), dst, qk_plain ? 1 : 0);
    return;
  }
  if (q40 == nullptr) {
    std::memcpy(dst, q.data() + r0 * k, (r1 - r0) * k);
    return;
  }
  orv_q40_codes(q40, s.data(), static_cast<std::int32_t>(k), static_cast<std::int32_t>(r0),
                static_cast<std::int32_t>(r1), dst);
}

// Returns the codes of the whole matrix. Stored ones are returned in place; derived ones are
// computed on each call into a buffer that belongs to the calling thread and stays valid until
// that thread asks for the same slot again. slot must be 0, 1 or 2, which lets three packs be held
// at once.
const std::int8_t* PackedWeight::allCodes(int slot) const {
  if (!derived()) return q.data();
  thread_local std::vector<std::int8_t> bufs[3];
  // The reference binds the calling thread's buffer before the pool starts. Naming the
  // thread_local array inside the lambda would give each worker its own instead.
  std::vector<std::int8_t>& buf = bufs[slot];
  // The buffer grows to the largest matrix seen and is never shrunk.
  if (buf.size() < n * k) {
    try {
      buf.resize(n * k);
    } catch (const std::bad_alloc&) {
      // The function returns a bare pointer and has no way to report an error, so running out of
      // memory ends in a panic.
      panic("OOM");
    }
  }
  par::run(n, [&](std::size_t a, std::size_t b) { codes(a, b, buf.data() + a * k); });
  return buf.data();
}

// Releases the vectors and clears the borrowed pointers; the rows these pointed to are left alone.
// Calling it twice does no harm.
void PackedWeight::deinit() { *this = PackedWeight{}; }

namespace {
template <class T>
const T* orNull(std::span<const T> s) {
  // An empty span may still carry a non-null pointer, so emptiness is turned into an explicit null
  // for the kernels' optional arguments.
  return s.empty() ? nullptr : s.data();
}
}  // namespace

namespace {
// A pack that derives its codes hands the GEMM their source (PackedWeight::codes), so
// the codes are made a tile of rows at a time inside the product.
bool kernelsPackDerives(const PackedWeight& w) { return w.q.empty() && w.n != 0; }
// The source holds only the address of w, so the pack must stay in place for the whole product.
// The lambda captures nothing and can therefore be passed as a plain function pointer; the pack
// comes back through its first argument.
OrvRowSrc kernelsPackSrc(const PackedWeight& w) {
  return {&w, [](const void* c, std::int32_t r0, std::int32_t r1, std::int8_t* dst) {
            static_cast<const PackedWeight*>(c)->codes(static_cast<std::size_t>(r0), static_cast<std::size_t>(r1),
                                                       dst);
          }};
}
}  // namespace

void gemm_quant_row(const float* x, std::size_t k, std::int8_t* q, float* s) {
  orv_quant_row(x, static_cast<int>(k), q, s);
}

void swiglu(float* g, const float* u, std::size_t n) { orv_swiglu(g, u, static_cast<long>(n)); }

bool gemv_rows_as_gemm() { return orvandel_native_tier() >= 2; }

void gemm_f32(const PackedWeight& w, const float* x, std::size_t m, float* out) {
  // A pack without stored codes gives the kernel a row source, and that call takes no tile copy,
  // since such packs have none.
  if (kernelsPackDerives(w)) {
    const OrvRowSrc src = kernelsPackSrc(w);
    i8mm_gemm_f32_src(x, &src, w.s.data(), w.wsumOpt(), out, static_cast<std::int32_t>(m),
                      static_cast<std::int32_t>(w.n), static_cast<std::int32_t>(w.k));
    return;
  }
  i8mm_gemm_f32_pre(x, w.allCodes(), w.s.data(), w.wsumOpt(), w.bpOpt(), out, static_cast<std::int32_t>(m),
                    static_cast<std::int32_t>(w.n), static_cast<std::int32_t>(w.k));
}

// Like gemm_f32, but with the input already quantized: m rows of k codes, with k / 256 scales for
// each row. out receives m rows of n values.
void gemm_i8(const PackedWeight& w, const std::int8_t* codes, const float* scales, std::size_t m, float* out) {
  if (kernelsPackDerives(w)) {
    const OrvRowSrc src = kernelsPackSrc(w);
    i8mm_gemm_src(codes, scales, &src, w.s.data(), w.wsumOpt(), out, static_cast<std::int32_t>(m),
                  static_cast<std::int32_t>(w.n), static_cast<std::int32_t>(w.k));
    return;
  }
  i8mm_gemm_pre(codes, scales, w.allCodes(), w.s.data(), w.wsumOpt(), w.bpOpt(), out, static_cast<std::int32_t>(m),
                static_cast<std::int32_t>(w.n), static_cast<std::int32_t>(w.k));
}

// Decides whether a product can take the shared tile path: at least one whole block of 16 input
// rows, k in multiples of 64, weight rows in multiples of 16 and codes stored in row order. A pack
// that has its own tile copy is left to gemm_i8, which makes use of that copy.
bool gemm_i8_tiles_ok(const PackedWeight& w, std::size_t m) {
  return m >= 16 && w.k % 64 == 0 && w.n % 16 == 0 && w.bp.empty() && !w.derived() && !w.q.empty() &&
         i8mm_amx_rowmajor_usable() == 1;
}

// b0 and b1 count blocks of 16 rows, each of which is k / 64 tiles. With k = 1024 that is 16 tiles
// a block, so block 2 alone covers tiles 32 to 47. Separate block ranges can be laid out by
// separate callers.
void gemm_i8_tile_rows(const std::int8_t* codes, std::size_t k, std::size_t b0, std::size_t b1, std::int8_t* tiles) {
  const long per = static_cast<long>(k / 64);
  i8mm_amx_pack_b_range(codes, tiles, static_cast<std::int32_t>(k), static_cast<long>(b0) * per,
                        static_cast<long>(b1) * per);
}

void gemm_i8_tiled(std::span<const TiledProduct> ps, const std::int8_t* codes, const float* scales, std::size_t m,
                   const std::int8_t* tiles) {
  // tiles must already hold the first mfull rows of codes in tile layout, from layTiles or
  // gemm_i8_tile_rows; nothing here fills it.
  const std::size_t mfull = m / 16 * 16;
  const auto M = static_cast<std::int32_t>(mfull);
  // The tile items of every product that takes the tile path, as runs that each stay
  // within one product: every worker claims runs until none are left, so a worker slowed
  // by other load on its core does not hold up the rest (any thread gives an item the
  // same bits).
  std::size_t tiled[kPoolGroupMax], nt = 0;
  long first[kPoolGroupMax + 1], items[kPoolGroupMax], total = 0;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    // Products that cannot use tiles, or that come after the first kPoolGroupMax entries, are
    // computed at once by gemm_i8. The fixed arrays above therefore cannot overflow.
    if (i >= kPoolGroupMax || !gemm_i8_tiles_ok(*ps[i].w, m)) {
      gemm_i8(*ps[i].w, codes, scales, m, ps[i].out);
      continue;
    }
    items[nt] = i8mm_amx_rowmajor_items(M, static_cast<std::int32_t>(ps[i].w->n));
    total += items[nt];
    tiled[nt++] = i;
  }
  if (nt == 0) return;
  // About two runs per worker: a run's consecutive items are one stretch of weight rows,
  // which the memory streams best when it is long (shorter runs cost the 64-row product
  // several per cent), while a worker slowed by other load holds up at most one run.
  const long run = std::max<long>(1, std::min<long>(64, total / static_cast<long>(2 * par::num_threads())));
  first[0] = 0;
  // Running totals of runs: product t owns runs first[t] to first[t + 1] - 1. Items of 100 and 30
  // with a run of 40 give 3 and 1 runs, so first is 0, 3, 4.
  for (std::size_t t = 0; t < nt; ++t) first[t + 1] = first[t] + (items[t] + run - 1) / run;
  std::atomic<long> next{0};
  // One call per thread. The range handed in is ignored because the shared counter gives out the
  // work, so the product is still completed if fewer workers take part.
  par::run_coarse(par::num_threads(), [&](std::size_t, std::size_t) {
    // fetch_add hands each run number to exactly one worker. Numbers past the last run end the
    // loop.
    for (long r = next.fetch_add(1); r < first[nt]; r = next.fetch_add(1)) {
      std::size_t t = 0;
      while (r >= first[t + 1]) ++t;
      const PackedWeight& w = *ps[tiled[t]].w;
      // Continuing the example of 100 and 30 items, run 2 is items 80 to 99 of the first product,
      // cut short by the minimum below, and run 3 is items 0 to 29 of the second.
      const long i0 = (r - first[t]) * run;
      i8mm_amx_rowmajor_run(tiles, scales, w.q.data(), w.s.data(), ps[tiled[t]].out, M,
                            static_cast<std::int32_t>(w.n), static_cast<std::int32_t>(w.k), i0,
                            std::min(items[t], i0 + run));
    }
  });
  // The rows after the last whole 16 take the row kernels, as in gemm_i8.
  if (mfull < m)
    for (std::size_t t = 0; t < nt; ++t) {
      const PackedWeight& w = *ps[tiled[t]].w;
      const auto N = static_cast<std::int32_t>(w.n), K = static_cast<std::int32_t>(w.k);
      // For m = 37 the tiles covered 32 rows and this handles the last 5. Codes, scales and output
      // are each advanced by 32 rows of their own width: k, k / 256 and n.
      i8mm_gemm_pre(codes + mfull * w.k, scales + mfull * (w.k / 256), w.q.data(), w.s.data(), w.wsumOpt(), nullptr,
                    ps[tiled[t]].out + mfull * w.n, static_cast<std::int32_t>(m - mfull), N, K);
    }
}

namespace {
// The whole 16-row blocks of m rows of k codes in tile layout, over the pool.
void layTiles(const std::int8_t* codes, std::size_t k, std::size_t m, std::int8_t* tiles) {
  // The work is counted in tiles of 64 codes by 16 rows: m = 37 and k = 1024 give 2 * 16 = 32.
  // Rows after the last whole 16 are not laid out.
  par::run_coarse(m / 16 * (k / 64), [&](std::size_t s, std::size_t e) {
    i8mm_amx_pack_b_range(codes, tiles, static_cast<std::int32_t>(k), static_cast<long>(s), static_cast<long>(e));
  });
}
}  // namespace

void gemm_i8_pool(const PackedWeight& w, const std::int8_t* codes, const float* scales, std::size_t m, float* out,
                  std::int8_t* tiles) {
  // On this fallback the tile buffer is neither read nor written.
  if (!gemm_i8_tiles_ok(w, m)) {
    gemm_i8(w, codes, scales, m, out);
    return;
  }
  layTiles(codes, w.k, m, tiles);
  const TiledProduct p{&w, out};
  gemm_i8_tiled({&p, 1}, codes, scales, m, tiles);
}

// Multiplies one input by several weight matrices, laying its tiles out once for the whole group
// instead of once per product. out[j] receives the product with w[j].
void gemm_i8_pool_group(std::span<const PackedWeight* const> w, std::span<float* const> out,
                        const std::int8_t* codes, const float* scales, std::size_t m, std::int8_t* tiles) {
  const std::size_t g = w.size();
  bool grouped = g > 0 && g <= kPoolGroupMax && out.size() == g;
  bool any_tiled = false;
  for (std::size_t j = 0; grouped && j < g; ++j) {
    // The tile layout depends on k, so one buffer can serve the group only if each matrix has the
    // same k.
    grouped = w[j]->k == w[0]->k;
    any_tiled = any_tiled || gemm_i8_tiles_ok(*w[j], m);
  }
  if (!grouped || !any_tiled) {
    // Groups that are too large, mismatched or without any tile product are computed one after
    // another. The smaller of the two counts is used, so neither list is read past its end.
    for (std::size_t j = 0; j < std::min(g, out.size()); ++j) gemm_i8_pool(*w[j], codes, scales, m, out[j], tiles);
    return;
  }
  layTiles(codes, w[0]->k, m, tiles);
  TiledProduct ps[kPoolGroupMax];
  for (std::size_t j = 0; j < g; ++j) ps[j] = {w[j], out[j]};
  gemm_i8_tiled({ps, g}, codes, scales, m, tiles);
}

// Runs the three products of a SwiGLU feed-forward layer in one native call. The sizes come from
// gate alone, so up must have the same shape and down the reverse one; this is not checked.
void ffn_swiglu_f32(const PackedWeight& gate, const PackedWeight& up, const PackedWeight& down, const float* x,
                    std::size_t m, float* out, const FfnSums* sums) {
  const auto M = static_cast<std::int32_t>(m);
  const auto DIM = static_cast<std::int32_t>(gate.k);
  const auto FFN = static_cast<std::int32_t>(gate.n);
  // One deriving pack is enough to send all three this way. Each pack then passes either its row
  // source or, with a null source, its stored codes.
  if (kernelsPackDerives(gate) || kernelsPackDerives(up) || kernelsPackDerives(down)) {
    const OrvRowSrc gs = kernelsPackSrc(gate), us = kernelsPackSrc(up), ds = kernelsPackSrc(down);
    // Empty spans become null pointers in orNull, so missing sums need no separate call here.
    const FfnSums none{};
    const FfnSums& sm = sums != nullptr ? *sums : none;
    ffn_swiglu_i8mm_f32_src(x, gate.q.data(), kernelsPackDerives(gate) ? &gs : nullptr, gate.s.data(), up.q.data(),
                            kernelsPackDerives(up) ? &us : nullptr, up.s.data(), down.q.data(),
                            kernelsPackDerives(down) ? &ds : nullptr, down.s.data(), orNull(sm.g), orNull(sm.u),
                            orNull(sm.d), orNull(sm.gbp), orNull(sm.ubp), orNull(sm.dbp), out, M, DIM, FFN);
    return;
  }
  const std::int8_t *gq = gate.q.data(), *uq = up.q.data(), *dq = down.q.data();
  if (sums != nullptr) {
    ffn_swiglu_i8mm_f32_pre(x, gq, gate.s.data(), uq, up.s.data(), dq, down.s.data(), orNull(sums->g), orNull(sums->u),
                            orNull(sums->d), orNull(sums->gbp), orNull(sums->ubp), orNull(sums->dbp), out, M, DIM, FFN);
  } else {
    ffn_swiglu_i8mm_f32(x, gq, gate.s.data(), uq, up.s.data(), dq, down.s.data(), out, M, DIM, FFN);
  }
}

// The length comes from q alone, so k must hold at least as many values. The other attention
// wrappers likewise take their count from the float span.
float attn_dot_f16(std::span<const float> q, std::span<const std::uint16_t> k) {
  return orv_attn_dot_f16(q.data(), k.data(), static_cast<std::int32_t>(q.size()));
}

void attn_axpy_f16(std::span<float> out, std::span<const std::uint16_t> v, float w) {
  orv_attn_axpy_f16(out.data(), v.data(), w, static_cast<std::int32_t>(out.size()));
}

float attn_dot_q8(std::span<const float> q, std::span<const std::uint8_t> kq, std::span<const std::uint16_t> ksc,
                  std::span<const std::uint16_t> kmn, std::size_t blk0) {
  return orv_attn_dot_q8(q.data(), kq.data(), ksc.data(), kmn.data(), static_cast<std::int32_t>(blk0),
                         static_cast<std::int32_t>(q.size()));
}

void attn_axpy_q8(std::span<float> out, std::span<const std::uint8_t> vq, std::span<const std::uint16_t> vsc,
                  std::span<const std::uint16_t> vmn, std::size_t blk0, float w) {
  orv_attn_axpy_q8(out.data(), vq.data(), vsc.data(), vmn.data(), static_cast<std::int32_t>(blk0), w,
                   static_cast<std::int32_t>(out.size()));
}

void attn_scores_f32(const AttnRows& a, const float* k, std::size_t stride, std::size_t len, float scale) {
  orv_attn_scores_f32x4(a.q, a.qstride, static_cast<int>(a.nr), static_cast<int>(a.nq), k, stride,
                        static_cast<int>(len), static_cast<int>(a.hd), scale, a.scores, a.sstride, a.ld);
}

void attn_values_f32(const AttnRows& a, const float* v, std::size_t stride, const int* lo, const int* hi, float* out,
                     std::size_t ostride) {
  orv_attn_values_f32(out, ostride, static_cast<int>(a.nr), static_cast<int>(a.nq), v, stride, lo, hi,
                      static_cast<int>(a.hd), a.scores, a.sstride, a.ld);
}

void attn_softmax_rows_libm(float* const* rows, std::size_t n, const int* lens) {
  orv_attn_softmax_rows_libm(rows, static_cast<int>(n), lens);
}

void gelu_tanh_mul(float* gate, const float* up, std::size_t n) { orv_gelu_tanh_mul(gate, up, n); }

// An empty w is passed on as null, meaning that no weights are given.
void rms_rows_f32(float* out, const float* x, std::size_t n, std::size_t rows, std::span<const float> w, float eps) {
  orv_rms_rows_f32(out, x, n, static_cast<int>(rows), w.empty() ? nullptr : w.data(), eps);
}

namespace {

// Inputs where a different exp algorithm or operation order shows: both ends of the
// vector path's range and of the float exponents, zeros, subnormals, values around the
// table's steps (multiples of ln2 / 32), an irregular sweep over [-88, 88], and the only
// two floats where the same algorithm without fused multiply-adds (the library's form
// for older machines) rounds differently (found by trying every float).
std::vector<float> expfProbes() {
  std::vector<float> x;
  for (std::uint32_t b : {0x00000000u, 0x80000000u, 0x00000001u, 0x80000001u, 0x00800000u, 0x33000000u, 0xb3000000u,
                          0x3f800000u, 0xbf800000u, 0x42afffffu, 0xc2afffffu, 0x42b00000u, 0xc2b00000u, 0x42b17217u,
                          0x42b17218u, 0xc2cff1b4u, 0xc2cff1b5u, 0xc2ce8ecfu, 0x7f800000u, 0xff800000u, 0xc27c65d9u,
                          0x4202422fu})
    x.push_back(std::bit_cast<float>(b));
  for (int k = -4064; k <= 4064; k += 127) {
    // The range k = -4064 to 4064 spans about -88 to 88. Below, adding u to the bits of a nonzero
    // c gives the floats right next to it.
    const float c = static_cast<float>(k * 0.021660849392498290);  // k ln2 / 32
    for (int u = -2; u <= 2; ++u) x.push_back(std::bit_cast<float>(std::bit_cast<std::uint32_t>(c) + u));
  }
  // A fixed start value makes the sweep the same on each run, so the outcome does not vary by
  // chance.
  std::uint32_t v = 12345;
  for (int i = 0; i < 256; ++i) {
    v = v * 1664525u + 1013904223u;
    // v >> 8 keeps 24 bits, which a float holds exactly. Scaling by 2^-24 brings it into 0 to 1,
    // so the middle value 2^23 maps to 0.
    x.push_back(-88.0f + 176.0f * static_cast<float>(v >> 8) * 0x1p-24f);
  }
  return x;
}

}  // namespace

bool expf_matches_library() {
  // Worked out once per process, on the first call, and kept; resetTierForTests does not clear it.
  static const bool same = [] {
    if (nativeTier() < 2) return false;
    const std::vector<float> x = expfProbes();
    std::vector<float> got(x.size());
    orv_expf(x.data(), got.data(), x.size());
    // Compares bit patterns rather than values, so a zero of the wrong sign counts as a difference
    // and NaNs are comparable at all.
    for (std::size_t i = 0; i < x.size(); ++i)
      if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(std::exp(x[i]))) return false;
    return true;
  }();
  return same;
}

void attn_softmax_f32(const AttnRows& a, const int* lo, const int* hi) {
  orv_attn_softmax_f32(a.scores, a.sstride, a.ld, static_cast<int>(a.nr), static_cast<int>(a.nq), lo, hi);
}

// ---- GEMV on packs, interleaved repacks and raw GGML blocks ----------------------------

namespace {

// Narrows without a check, so sizes must already fit in 31 bits. buildIl enforces this for the
// repacks.
std::int32_t i32(std::size_t v) { return static_cast<std::int32_t>(v); }

constexpr std::size_t kMaxCount = 0x7FFFFFFF;

// Allocates the record's data and repacks every group on the thread pools.
template <class R>
Result<R> buildIl(const std::uint8_t* src, std::size_t n, std::size_t k, std::size_t kMultiple) {
  // Rows are interleaved in groups of four, so n = 6 is refused. k must be a whole number of the
  // format's blocks, and both counts must fit the kernels' 32-bit arguments.
  if (n % 4 != 0 || k % kMultiple != 0 || k > kMaxCount || n / 4 > kMaxCount) return fail(Err::BadDimensions);
  R rec;
  rec.n = n;
  rec.k = k;
  const std::size_t groups = n / 4, gb = R::groupBytes(k);
  if (gb != 0 && groups > SIZE_MAX / gb) return fail(Err::OutOfMemory);
  try {
    rec.data.resize(groups * gb);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  // With no bytes per group there is nothing to repack, and the empty record is returned as valid.
  if (gb == 0) return rec;
  // Each group writes only its own stretch of data, so the workers need no locking.
  par::par_ranges(groups, [&](std::size_t s, std::size_t e) {
    for (std::size_t g = s; g < e; ++g) rec.repackGroup(src, g);
  });
  return rec;
}

template <class R, class F>
void repackRows(R& rec, const std::uint8_t* src, std::size_t g, F repack4, std::int32_t blocks) {
  // Group g is made of rows 4g to 4g + 3: group 3 reads rows 12 to 15 and writes at 3 *
  // groupBytes.
  const std::size_t rb = R::rowBytes(rec.k);
  const std::uint8_t* r0 = src + 4 * g * rb;
  repack4(r0, r0 + rb, r0 + 2 * rb, r0 + 3 * rb, blocks, rec.data.data() + g * R::groupBytes(rec.k));
}

}  // namespace

void PackedWeight::gemv_rows(const std::int8_t* act, const float* act_scale, float* out, std::size_t n_start,
                             std::size_t n_end) const {
  // Picks the kernel by where the codes come from, testing in the same order as codes(). Derived
  // packs work directly from the borrowed GGML rows.
  if (qk != nullptr) {
    orv_qk_gemv(static_cast<int>(qk_type), act, act_scale, qk, s.data(), wsumOpt(), out, i32(k), i32(n_start),
                i32(n_end), qk_plain ? 1 : 0);
    return;
  }
  if (q40 != nullptr) {
    orv_q40_gemv(act, act_scale, q40, s.data(), wsumOpt(), out, i32(k), i32(n_start), i32(n_end), q40_plain ? 1 : 0);
    return;
  }
  gemv_rows_raw(act, act_scale, q.data(), s.data(), wsumOpt(), out, n, k, n_start, n_end);
}

// Multiplies m activation rows by weight rows [n_start, n_end). Row t starts at act + t * k and
// act_scale + t * (k / 256), and outs[t] is indexed by absolute weight row, not from the start of
// the range.
void PackedWeight::gemv_rows_multi(const std::int8_t* act, const float* act_scale, std::size_t m, float* const* outs,
                                   std::size_t n_start, std::size_t n_end) const {
  if (derived()) {
    // Q4_0 rows on byte-permute CPUs: one derivation of each unit's codes meets every row.
    if (q40 != nullptr && m > 1 && orv_q40_vbmi() != 0) {
      orv_avx512vbmi_q40_gemv_multi(act, act_scale, i32(m), q40, s.data(), wsumOpt(), outs, i32(k), i32(n_start),
                                    i32(n_end), q40_plain ? 1 : 0);
      return;
    }
    // Q4_K and Q5_K rows on the same CPUs: likewise.
    if (qk != nullptr && m > 1 && qkBytePermutes(qk_type)) {
      (qk_type == gguf::GgmlType::Q4_K ? orv_avx512vbmi_q4k_gemv_multi : orv_avx512vbmi_q5k_gemv_multi)(
          act, act_scale, i32(m), qk, s.data(), wsumOpt(), outs, i32(k), i32(n_start), i32(n_end), qk_plain ? 1 : 0);
      return;
    }
    // One row takes the derived-code GEMV; several share one derivation of the range's
    // codes (the same codes, so the same bits as stored ones).
    constexpr std::size_t kMaxMulti = 8;
    // An empty range also goes this way, which keeps the subtraction below from wrapping. More
    // rows than kMaxMulti would not fit the pointer array, so they are computed one at a time.
    if (m == 1 || m > kMaxMulti || n_end <= n_start) {
      for (std::size_t t = 0; t < m; ++t) gemv_rows(act + t * k, act_scale + t * (k / 256), outs[t], n_start, n_end);
      return;
    }
    // One buffer per thread, kept between calls and only ever grown, so workers on different
    // ranges do not share it.
    thread_local std::vector<std::int8_t> range_codes;
    const std::size_t rows = n_end - n_start;
    if (range_codes.size() < rows * k) range_codes.resize(rows * k);
    codes(n_start, n_end, range_codes.data());
    float* shifted[kMaxMulti];
    // The derived codes start at row 0 of their buffer, so the kernel is called for rows 0 to
    // `rows`. For the range 100 to 164, its output 0 must land in outs[t][100]; scales and sums
    // are shifted by the same number of rows.
    for (std::size_t t = 0; t < m; ++t) shifted[t] = outs[t] + n_start;
    const std::size_t nb = k / 256;
    i8mm_gemv_rows_multi(act, act_scale, i32(m), range_codes.data(), s.data() + n_start * nb,
                         wsum.empty() ? nullptr : wsum.data() + n_start * nb, shifted, i32(rows), i32(k), 0,
                         i32(rows));
    return;
  }
  i8mm_gemv_rows_multi(act, act_scale, i32(m), q.data(), s.data(), wsumOpt(), outs, i32(n), i32(k), i32(n_start),
                       i32(n_end));
}

void gemv_rows_raw(const std::int8_t* act, const float* act_scale, const std::int8_t* q, const float* s,
                   const std::int32_t* wsum, float* out, std::size_t n, std::size_t k, std::size_t n_start,
                   std::size_t n_end) {
  // Without block sums a different kernel is called, one that takes no sums argument.
  if (wsum != nullptr)
    i8mm_gemv_rows_ws(act, act_scale, q, s, wsum, out, i32(n), i32(k), i32(n_start), i32(n_end));
  else
    i8mm_gemv_rows(act, act_scale, q, s, out, i32(n), i32(k), i32(n_start), i32(n_end));
}

// The three K formats come in blocks of 256 values, so k must be a multiple of 256; Q4_0 blocks
// have 32, and a multiple of 32 is enough.
Result<Q4il> Q4il::build(const std::uint8_t* src, std::size_t n, std::size_t k) { return buildIl<Q4il>(src, n, k, 256); }
Result<Q5il> Q5il::build(const std::uint8_t* src, std::size_t n, std::size_t k) { return buildIl<Q5il>(src, n, k, 256); }
Result<Q6il> Q6il::build(const std::uint8_t* src, std::size_t n, std::size_t k) { return buildIl<Q6il>(src, n, k, 256); }
Result<Q40il> Q40il::build(const std::uint8_t* src, std::size_t n, std::size_t k) {
  return buildIl<Q40il>(src, n, k, 32);
}

void Q4il::repackGroup(const std::uint8_t* src, std::size_t g) { repackRows(*this, src, g, q4kil_repack4, i32(k / 256)); }
void Q5il::repackGroup(const std::uint8_t* src, std::size_t g) { repackRows(*this, src, g, q5kil_repack4, i32(k / 256)); }
void Q6il::repackGroup(const std::uint8_t* src, std::size_t g) { repackRows(*this, src, g, q6kil_repack4, i32(k / 256)); }
void Q40il::repackGroup(const std::uint8_t* src, std::size_t g) { repackRows(*this, src, g, q40il_repack4, i32(k / 32)); }

// The range counts groups of four rows, not rows: groups 2 to 5 stand for weight rows 8 to 19. The
// same holds for the other interleaved formats.
void Q4il::gemv(const std::int8_t* act, const float* act_scale, const std::int32_t* act_sum, float* out,
                std::size_t g_start, std::size_t g_end) const {
  q4kil_gemv(data.data(), act, act_scale, act_sum, out, i32(k), i32(g_start), i32(g_end));
}
void Q4il::gemvMulti(const std::int8_t* act, const float* act_scale, const std::int32_t* act_sum, float* out,
                     std::size_t m, std::size_t out_stride, std::size_t g_start, std::size_t g_end) const {
  q4kil_gemv_multi(data.data(), act, act_scale, act_sum, out, i32(m), i32(out_stride), i32(k), i32(g_start),
                   i32(g_end));
}
void Q5il::gemv(const std::int8_t* act, const float* act_scale, const std::int32_t* act_sum, float* out,
                std::size_t g_start, std::size_t g_end) const {
  q5kil_gemv(data.data(), act, act_scale, act_sum, out, i32(k), i32(g_start), i32(g_end));
}
void Q5il::gemvMulti(const std::int8_t* act, const float* act_scale, const std::int32_t* act_sum, float* out,
                     std::size_t m, std::size_t out_stride, std::size_t g_start, std::size_t g_end) const {
  q5kil_gemv_multi(data.data(), act, act_scale, act_sum, out, i32(m), i32(out_stride), i32(k), i32(g_start),
                   i32(g_end));
}
// Q6_K takes no activation sums, unlike the other three interleaved formats.
void Q6il::gemv(const std::int8_t* act, const float* act_scale, float* out, std::size_t g_start,
                std::size_t g_end) const {
  q6kil_gemv(data.data(), act, act_scale, out, i32(k), i32(g_start), i32(g_end));
}
void Q6il::gemvMulti(const std::int8_t* act, const float* act_scale, float* out, std::size_t m,
                     std::size_t out_stride, std::size_t g_start, std::size_t g_end) const {
  q6kil_gemv_multi(data.data(), act, act_scale, out, i32(m), i32(out_stride), i32(k), i32(g_start), i32(g_end));
}
void Q40il::gemv(const std::int8_t* act, const float* act_scale, const std::int32_t* act_sum, float* out,
                 std::size_t g_start, std::size_t g_end) const {
  q40il_gemv(data.data(), act, act_scale, act_sum, out, i32(k), i32(g_start), i32(g_end));
}
void Q40il::gemvMulti(const std::int8_t* act, const float* act_scale, const std::int32_t* act_sum, float* out,
                      std::size_t m, std::size_t out_stride, std::size_t g_start, std::size_t g_end) const {
  const std::size_t sb = superblocks();
  // Runs the single-row kernel once per activation row. Each row moves on by 256 codes, 1 scale
  // and 8 sums per superblock: with 2 superblocks, row 1 starts at code 512, scale 2 and sum 16.
  for (std::size_t i = 0; i < m; ++i)
    q40il_gemv(data.data(), act + i * sb * 256, act_scale + i * sb, act_sum + i * sb * 8, out + i * out_stride, i32(k),
               i32(g_start), i32(g_end));
}

// The raw entry points read GGML rows as they stand, with no pack or repack, and their range
// counts single rows. Formats whose kernels need activation sums take act_sum; the others leave it
// out.
void q4k_gemv_fast_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale,
                       const std::int32_t* act_sum, float* out, std::size_t k, std::size_t n_start, std::size_t n_end) {
  q4k_gemv_fast(w, act, act_scale, act_sum, out, i32(k), i32(n_start), i32(n_end));
}
void q5k_gemv_fast_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale,
                       const std::int32_t* act_sum, float* out, std::size_t k, std::size_t n_start, std::size_t n_end) {
  q5k_gemv_fast(w, act, act_scale, act_sum, out, i32(k), i32(n_start), i32(n_end));
}
void q6k_gemv_fast_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale, float* out,
                       std::size_t k, std::size_t n_start, std::size_t n_end) {
  q6k_gemv_fast(w, act, act_scale, out, i32(k), i32(n_start), i32(n_end));
}
void q40_gemv_fast_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale,
                       const std::int32_t* act_sum, float* out, std::size_t k, std::size_t n_start, std::size_t n_end) {
  q40_gemv_fast(w, act, act_scale, act_sum, out, i32(k), i32(n_start), i32(n_end));
}
void q80_gemv_fast_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale, float* out,
                       std::size_t k, std::size_t n_start, std::size_t n_end) {
  q80_gemv_fast(w, act, act_scale, out, i32(k), i32(n_start), i32(n_end));
}
void iq4nl_gemv_fast_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale, float* out,
                         std::size_t k, std::size_t n_start, std::size_t n_end) {
  iq4nl_gemv_fast(w, act, act_scale, out, i32(k), i32(n_start), i32(n_end));
}
void iq2xs_gemv_fast_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale, float* out,
                         std::size_t k, std::size_t n_start, std::size_t n_end) {
  iq2xs_gemv_fast(w, act, act_scale, out, i32(k), i32(n_start), i32(n_end));
}
void moe_gemv_q4k_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale,
                      const std::int32_t* act_sum, float* out, std::size_t k, std::size_t n_start, std::size_t n_end) {
  moe_gemv_q4k(w, act, act_scale, act_sum, out, i32(k), i32(n_start), i32(n_end));
}
void moe_gemv_q6k_raw(const std::uint8_t* w, const std::int8_t* act, const float* act_scale, float* out,
                      std::size_t k, std::size_t n_start, std::size_t n_end) {
  moe_gemv_q6k(w, act, act_scale, out, i32(k), i32(n_start), i32(n_end));
}

}  // namespace kernels
