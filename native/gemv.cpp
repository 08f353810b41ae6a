// Exported GEMV entry points. The AVX-512 VNNI implementations are reached only when
// orvandel_native_tier() is 2; on lower tiers the same products run on the portable
// implementations (at tier 1 the int8 pack product and the K-quant products on AVX2
// kernels), so no caller can execute an AVX-512 instruction on a CPU or configuration
// below tier 2, nor an AVX2 one on tier 0.
//
// Limits the kernels themselves do not have: the several-row entry points take any M
// (rows beyond 8 run as further calls of at most 8), and the Q6_K 16-value activation
// sums are sized from K (on the stack up to K = 32768, on the heap above).
#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "err.h"
#include "gemv_internal.h"
#include "i8mm.h"

namespace {

// Null in normal running, which selects the real AVX-512 table; a non-null pointer replaces that
// table. It is read on the tier-2 path alone, so setting it has no effect on tiers 0 and 1.
std::atomic<const OrvGemvOps*> g_test_vnni{nullptr};

// Looks the table up afresh on every call instead of caching it, so a table swapped in through
// orv_test_set_gemv_vnni_ops is seen by the next lookup. Tiers 0 and 1 return before the
// replacement pointer is read, and any other tier value falls through to the AVX-512 path.
const OrvGemvOps* ops() {
  const int tier = orvandel_native_tier();
  if (tier == 0) return orv_gemv_scalar_ops();
  if (tier == 1) return orv_gemv_avx2_ops();
  // Acquire pairs with the release store in the setter: a thread that sees the new pointer also
  // sees the table contents written before it was stored.
  const OrvGemvOps* t = g_test_vnni.load(std::memory_order_acquire);
  return t ? t : orv_gemv_vnni_ops();
}

constexpr int kMaxRows = 8;         // activation rows per group pass
// The eight-row form, Sums16<kMaxRows>, therefore takes 8 * 2048 * 4 bytes = 64 KiB of stack,
// which matters if either constant grows.
constexpr int kStackSums = 2048;    // 16-value sums per row kept on the stack (K <= 32768)

// The 16-value sums of up to Rows activation rows of K codes, on the stack when they fit.
template <int Rows>
class Sums16 {
 public:
  // Expects M <= Rows and rows lying K codes apart. The sums come out row after row, K/16 per row,
  // so the sum for codes 16u .. 16u+15 of row m is at m * (K/16) + u. K/16 rounds down, so codes
  // past the last full 16 would not be summed.
  Sums16(const int8_t* act, int M, int K) {
    const size_t per = size_t(K / 16), total = per * size_t(M);
    int32_t* dst = stack_;
    // The test is on the total over all rows, not on each row. With Rows = 8 the stack holds 16384
    // sums, so K = 65536 (4096 sums per row) still fits for M = 4 but goes to the heap for M = 5.
    if (total > sizeof stack_ / sizeof stack_[0]) {
      try {
        heap_.resize(total);
      } catch (const std::bad_alloc&) {
        // An allocation failure ends in panic here, so bad_alloc does not travel out through the
        // entry points.
        panic("OOM");
      }
      dst = heap_.data();
    }
    for (int m = 0; m < M; ++m)
      for (size_t u = 0; u < per; ++u) {
        const int8_t* a = act + long(m) * K + 16 * u;
        // Sixteen int8 codes add up to between -2048 and 2032, far inside int32.
        int32_t s = 0;
        for (int i = 0; i < 16; ++i) s += a[i];
        dst[size_t(m) * per + u] = s;
      }
    // Points into this same object, either its stack array or its vector. The object must stay in
    // place and outlive the kernel call that reads data(); a copy would still point at the
    // original's storage.
    data_ = dst;
  }
  const int32_t* data() const { return data_; }

 private:
  int32_t stack_[Rows * kStackSums];
  std::vector<int32_t> heap_;
  const int32_t* data_ = nullptr;
};

// Reversed ranges count as empty too. Entry points test this first, so an empty call returns
// before any table lookup, activation sum or pointer arithmetic.
bool emptyRange(int a, int b) { return a >= b; }

}  // namespace

// Passing null restores the real table. While a replacement is set, i8mm_gemv_rows_multi also
// leaves its multi-row kernel and goes row by row through the replacement.
void orv_test_set_gemv_vnni_ops(const OrvGemvOps* t) { g_test_vnni.store(t, std::memory_order_release); }

// ---- interleaved K-quant groups ----------------------------------------------------

void q4kil_gemv(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                int32_t K, int32_t gStart, int32_t gEnd) {
  if (emptyRange(gStart, gEnd)) return;
  // A single activation row: M is 1 and outStride 0, since row 0's outputs start at out whatever
  // the stride.
  ops()->q4kil(packed, act, act_scale, act_sum, out, 1, 0, K, gStart, gEnd);
}

void q5kil_gemv(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                int32_t K, int32_t gStart, int32_t gEnd) {
  if (emptyRange(gStart, gEnd)) return;
  ops()->q5kil(packed, act, act_scale, act_sum, out, 1, 0, K, gStart, gEnd);
}

void q6kil_gemv(const uint8_t* packed, const int8_t* act, const float* act_scale, float* out, int32_t K,
                int32_t gStart, int32_t gEnd) {
  if (emptyRange(gStart, gEnd)) return;
  // Unlike the Q4_K and Q5_K forms there is no act_sum parameter: this kernel needs sums over 16
  // codes, not 32, and they are built here from act.
  const Sums16<1> xs(act, 1, K);
  ops()->q6kil(packed, act, act_scale, xs.data(), out, 1, 0, K, gStart, gEnd);
}

void q4kil_gemv_multi(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* act_sum,
                      float* out, int32_t M, int32_t outStride, int32_t K, int32_t gStart, int32_t gEnd) {
  if (emptyRange(gStart, gEnd)) return;
  for (int m0 = 0; m0 < M; m0 += kMaxRows) {
    // The last pass takes the remainder: M = 19 runs as 8, 8 and 3 rows. With M <= 0 the loop body
    // does not run and out is left untouched.
    const int rows = M - m0 < kMaxRows ? M - m0 : kMaxRows;
    // Each pointer moves by its own row length: K codes, K/256 scales, K/32 sums. For K = 512 and
    // m0 = 8 that is 4096 codes, 16 scales and 128 sums. The divisions truncate, so the steps
    // match the data only when K is a multiple of 256. The weights and group range stay the same
    // for every pass.
    ops()->q4kil(packed, act + long(m0) * K, act_scale + long(m0) * (K / 256), act_sum + long(m0) * (K / 32),
                 out + long(m0) * outStride, rows, outStride, K, gStart, gEnd);
  }
}

namespace {

// A sixteen-row kernel over M activation rows, call(m0, rows) taking rows m0 .. m0 + rows
// - 1, at most kMaxRows a call.
template <class Fn>
void sixteenMulti(Fn call, int32_t M, int32_t gStart, int32_t gEnd) {
  if (emptyRange(gStart, gEnd)) return;
  for (int m0 = 0; m0 < M; m0 += kMaxRows) call(m0, M - m0 < kMaxRows ? M - m0 : kMaxRows);
}

// The sixteen-row Q4_0 or Q8_0 kernel (which: the table's entry) over M activation rows of
// block records.
void raw16Multi(decltype(&OrvGemvOps::q80x16) which, const uint8_t* packed, const uint8_t* act, float* out,
                int32_t M, int32_t outStride, int32_t K, int32_t gStart, int32_t gEnd) {
  // Looked up once before the loop, so all passes of this call use the same kernel even if the
  // test table changes meanwhile.
  const auto fn = ops()->*which;
  sixteenMulti(
      [&](int m0, int rows) {
        // Activations are byte records here, with no separate scale or sum arrays, so one byte
        // offset moves everything belonging to a row.
        fn(packed, act + m0 * raw16_act_bytes(K), out + long(m0) * outStride, rows, outStride, K, gStart, gEnd);
      },
      M, gStart, gEnd);
}

}  // namespace

void q4k16_gemv_multi(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* act_sum,
                      float* out, int32_t M, int32_t outStride, int32_t K, int32_t gStart, int32_t gEnd) {
  // Activation rows are spaced by K rounded up to whole 256-code blocks, while the kernel still
  // receives the true K. For K = 300, P is 512, so each row takes 512 codes, 2 scales and 16 sums.
  const long P = (long(K) + 255) / 256 * 256;
  sixteenMulti(
      [&](int m0, int rows) {
        ops()->q4k16(packed, act + m0 * P, act_scale + m0 * (P / 256), act_sum + m0 * (P / 32),
                     out + long(m0) * outStride, rows, outStride, K, gStart, gEnd);
      },
      M, gStart, gEnd);
}

// One record per 32 codes, after rounding K up to a multiple of 256: K = 300 gives 512 / 32 = 16
// records. raw16Multi steps between rows by this size, so activation buffers must be laid out with
// it.
size_t raw16_act_bytes(int32_t K) { return size_t((K + 255) / 256 * 256 / 32) * kRaw16ActRecord; }

void q40x16_gemv_multi(const uint8_t* packed, const uint8_t* act, float* out, int32_t M, int32_t outStride, int32_t K,
                       int32_t gStart, int32_t gEnd) {
  raw16Multi(&OrvGemvOps::q40x16, packed, act, out, M, outStride, K, gStart, gEnd);
}

void q80x16_gemv_multi(const uint8_t* packed, const uint8_t* act, float* out, int32_t M, int32_t outStride, int32_t K,
                       int32_t gStart, int32_t gEnd) {
  raw16Multi(&OrvGemvOps::q80x16, packed, act, out, M, outStride, K, gStart, gEnd);
}

void q5kil_gemv_multi(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* act_sum,
                      float* out, int32_t M, int32_t outStride, int32_t K, int32_t gStart, int32_t gEnd) {
  if (emptyRange(gStart, gEnd)) return;
  for (int m0 = 0; m0 < M; m0 += kMaxRows) {
    const int rows = M - m0 < kMaxRows ? M - m0 : kMaxRows;
    ops()->q5kil(packed, act + long(m0) * K, act_scale + long(m0) * (K / 256), act_sum + long(m0) * (K / 32),
                 out + long(m0) * outStride, rows, outStride, K, gStart, gEnd);
  }
}

void q6kil_gemv_multi(const uint8_t* packed, const int8_t* act, const float* act_scale, float* out, int32_t M,
                      int32_t outStride, int32_t K, int32_t gStart, int32_t gEnd) {
  if (emptyRange(gStart, gEnd)) return;
  for (int m0 = 0; m0 < M; m0 += kMaxRows) {
    const int rows = M - m0 < kMaxRows ? M - m0 : kMaxRows;
    const int8_t* a = act + long(m0) * K;
    // Rebuilt for each pass from that pass's first row, so xs.data() is passed without an m0
    // offset, unlike the scales. It lives until the end of the loop body, past the kernel call
    // that reads it.
    const Sums16<kMaxRows> xs(a, rows, K);
    ops()->q6kil(packed, a, act_scale + long(m0) * (K / 256), xs.data(), out + long(m0) * outStride, rows, outStride,
                 K, gStart, gEnd);
  }
}

void q40il_gemv(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                int32_t K, int32_t gStart, int32_t gEnd) {
  if (emptyRange(gStart, gEnd)) return;
  ops()->q40il(packed, act, act_scale, act_sum, out, K, gStart, gEnd);
}

// ---- int8 pack rows ------------------------------------------------------------------

void i8mm_gemv_rows_ws(const int8_t* act, const float* act_scale, const int8_t* rhs, const float* rhs_scale,
                       const int32_t* wsum, float* out, int32_t N, int32_t K, int32_t nStart, int32_t nEnd) {
  if (emptyRange(nStart, nEnd)) return;
  // Tier 1 bypasses the table for this product, because the AVX2 table keeps the portable row
  // kernel. The AVX2 kernel takes no wsum, so the caller's block sums go unused on this tier.
  if (orvandel_native_tier() == 1) {
    i8mm_gemv_rows_avx2(act, act_scale, rhs, rhs_scale, out, N, K, nStart, nEnd);
    return;
  }
  ops()->gemv_rows(act, act_scale, rhs, rhs_scale, wsum, out, N, K, nStart, nEnd);
}

void i8mm_gemv_rows_multi(const int8_t* act, const float* act_scale, int32_t M, const int8_t* rhs,
                          const float* rhs_scale, const int32_t* wsum, float* const* outs, int32_t N, int32_t K,
                          int32_t nStart, int32_t nEnd) {
  // M is checked here as well, so no outs entry is read when there are no activation rows.
  if (emptyRange(nStart, nEnd) || M <= 0) return;
  const int nb = K / 256;
  // The multi-row kernel stands for the tier-2 table's own row kernel only.
  if (orvandel_native_tier() == 2 && ops() == orv_gemv_vnni_ops()) {
    for (int m0 = 0; m0 < M; m0 += kOrvGemvMultiRows) {
      const int rows = M - m0 < kOrvGemvMultiRows ? M - m0 : kOrvGemvMultiRows;
      // Reached when M leaves a remainder of one: M = 9 runs eight rows together, then this single
      // row; M = 1 comes straight here.
      if (rows == 1) {  // the row kernel itself: no group of four to fill
        ops()->gemv_rows(act + long(m0) * K, act_scale + long(m0) * nb, rhs, rhs_scale, wsum, outs[m0], N, K, nStart,
                         nEnd);
        continue;
      }
      // outs holds one pointer per activation row, so the pass moves along the pointer array
      // instead of using a stride, and the output rows need not be adjacent.
      orv_gemv_rows_multi_vnni(act + long(m0) * K, act_scale + long(m0) * nb, rows, rhs, rhs_scale, wsum, outs + m0,
                               K, nStart, nEnd);
    }
    return;
  }
  // Tiers 0 and 1, and tier 2 with a replaced table, work one row at a time; i8mm_gemv_rows_ws
  // then makes the tier choice for each row.
  for (int m = 0; m < M; ++m)
    i8mm_gemv_rows_ws(act + long(m) * K, act_scale + long(m) * nb, rhs, rhs_scale, wsum, outs[m], N, K, nStart, nEnd);
}

void i8mm_gemv_rows(const int8_t* act, const float* act_scale, const int8_t* rhs, const float* rhs_scale, float* out,
                    int32_t N, int32_t K, int32_t nStart, int32_t nEnd) {
  // The null wsum tells the table's row kernel to compute the block sums itself. Callers that hold
  // precomputed sums can use i8mm_gemv_rows_ws.
  i8mm_gemv_rows_ws(act, act_scale, rhs, rhs_scale, nullptr, out, N, K, nStart, nEnd);
}

// ---- raw GGML blocks -------------------------------------------------------------------

void moe_gemv_q4k(const uint8_t* w, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                  int32_t K, int32_t nStart, int32_t nEnd) {
  if (emptyRange(nStart, nEnd)) return;
  ops()->q4k(w, act, act_scale, act_sum, out, K, nStart, nEnd);
}

void q4k_gemv_fast(const uint8_t* w, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                   int32_t K, int32_t nStart, int32_t nEnd) {
  // Same product under a second name; the empty-range check happens in the callee.
  moe_gemv_q4k(w, act, act_scale, act_sum, out, K, nStart, nEnd);
}

void q5k_gemv_fast(const uint8_t* w, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                   int32_t K, int32_t nStart, int32_t nEnd) {
  if (emptyRange(nStart, nEnd)) return;
  ops()->q5k(w, act, act_scale, act_sum, out, K, nStart, nEnd);
}

void moe_gemv_q6k(const uint8_t* w, const int8_t* act, const float* act_scale, float* out, int32_t K, int32_t nStart,
                  int32_t nEnd) {
  if (emptyRange(nStart, nEnd)) return;
  // One row of sums, valid for the whole row range because they depend on the activations alone,
  // not on the weights.
  const Sums16<1> xs(act, 1, K);
  ops()->q6k(w, act, act_scale, xs.data(), out, K, nStart, nEnd);
}

void q6k_gemv_fast(const uint8_t* w, const int8_t* act, const float* act_scale, float* out, int32_t K, int32_t nStart,
                   int32_t nEnd) {
  moe_gemv_q6k(w, act, act_scale, out, K, nStart, nEnd);
}

void q40_gemv_fast(const uint8_t* w, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                   int32_t K, int32_t nStart, int32_t nEnd) {
  if (emptyRange(nStart, nEnd)) return;
  ops()->q40(w, act, act_scale, act_sum, out, K, nStart, nEnd);
}

void q80_gemv_fast(const uint8_t* w, const int8_t* act, const float* act_scale, float* out, int32_t K, int32_t nStart,
                   int32_t nEnd) {
  if (emptyRange(nStart, nEnd)) return;
  ops()->q80(w, act, act_scale, out, K, nStart, nEnd);
}

void iq4nl_gemv_fast(const uint8_t* w, const int8_t* act, const float* act_scale, float* out, int32_t K,
                     int32_t nStart, int32_t nEnd) {
  if (emptyRange(nStart, nEnd)) return;
  ops()->iq4nl(w, act, act_scale, out, K, nStart, nEnd);
}

void iq2xs_gemv_fast(const uint8_t* w, const int8_t* act, const float* act_scale, float* out, int32_t K,
                     int32_t nStart, int32_t nEnd) {
  if (emptyRange(nStart, nEnd)) return;
  ops()->iq2xs(w, act, act_scale, out, K, nStart, nEnd);
}
