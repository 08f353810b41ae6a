// Int8 packing kit shared by the Gemma4 text model, the spark family and the Gemma4
// media towers: weights and activations in blocks of 256 values with one f32 scale per
// block (largest magnitude / 127, codes rounded half to even and clamped to -127..127,
// the rule of kernels::quant_row_q8), and the int8 products over them.
//
//   auto pw = gemma4_pack::packTensor(file.mapping(), t.ty, t.base, rows, cols);  // k % 256 == 0
//   auto qa = gemma4_pack::QuantAct::init(cols);
//   qa->set(x);              // x: cols floats
//   qa->gemv(*pw, y);        // y: rows floats
//
// Packs made here carry no block sums and no tile copy. The hot calls (set, gemm, gemv,
// gemmClamped with a Scratch) allocate nothing from the caller; a pack is read-only once
// made and may be shared by any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "err.h"
#include "gguf.h"
#include "kernels.h"

namespace engine::gemma4_pack {

inline constexpr std::size_t BLK = 256;

using kernels::PackedWeight;

// The n x k matrix of a GGUF tensor whose first row starts at byte `base` of the mapping
// `data`, decoded row by row and requantised. k must be a multiple of 256 and the type one
// engine::quant::dequantRow reads (the callers check both). OutOfMemory, nothing kept.
Result<PackedWeight> packTensor(std::span<const std::uint8_t> data, gguf::GgmlType ty, std::uint64_t base,
                                std::size_t n, std::size_t k);

// packTensor, except that Q4_0 rows on a machine whose kernels derive int8 codes from
// them as fast as they read stored ones (native tier 2) give a pack of derived codes
// (see PackedWeight::q40): the same codes and bits, but the pack holds only its scales
// and sums and reads the rows in place, so the mapping must outlive it. With kquants,
// Q4_K, Q5_K and Q6_K rows likewise where PackedWeight::qkFast holds (see
// PackedWeight::qk); the caller decides (ORV_QK_DERIVE).
Result<PackedWeight> packTensorInPlace(std::span<const std::uint8_t> data, gguf::GgmlType ty, std::uint64_t base,
                                       std::size_t n, std::size_t k, bool kquants = false);

// n rows of k_logical f32 values (row-major) packed with k = k_logical rounded up to 256;
// the padding columns get code 0. OutOfMemory, nothing kept.
Result<PackedWeight> packRowsPadded(std::span<const float> w, std::size_t n, std::size_t k_logical);

// Bytes a pack holds: its codes plus 4 per scale.
std::size_t pwBytes(const PackedWeight& p);

// Quantised activation rows for int8 matrix-matrix products.
struct BatchAct {
  std::vector<std::int8_t> q;  // capacity rows x padded width; row i of a batch at i * k
  std::vector<float> s;        // row i at i * (k / 256)
  std::size_t rows = 0;        // rows of the current batch
  std::size_t k = 0;           // width of the current batch

  // Room for max_rows rounded up to an even count, max_k rounded up to 256. OutOfMemory.
  static Result<BatchAct> init(std::size_t max_rows, std::size_t max_k);
  // Quantises rows x k floats of x (k a multiple of 256, within the capacity; unchecked).
  void set(const float* x, std::size_t rows, std::size_t k);
  // y[i * pack.n + j] = batch row i times pack row j (the native int8 GEMM, or the row
  // kernel of QuantAct::gemv for up to 8 rows: the same bits); the batch's k equals the
  // pack's and its row count is even.
  void gemm(const PackedWeight& pack, float* y) const;
  void deinit();
};

// One quantised activation vector for matrix-vector products.
struct QuantAct {
  std::vector<std::int8_t> q;
  std::vector<float> s;

  // Room for max_k rounded up to 256. OutOfMemory.
  static Result<QuantAct> init(std::size_t max_k);
  // Quantises x (its length a multiple of 256, within the capacity; unchecked).
  void set(std::span<const float> x);
  // out[j] = the activation times pack row j over the pack's k values. Rows are split over
  // the pool from 64 rows on (with two or more workers); fewer run on the calling thread.
  void gemv(const PackedWeight& pack, float* out) const;
  void deinit();
};

// Input and output clamps of gemmClamped; both apply only when active.
struct ClampArg {
  float in_min = 0, in_max = 0, out_min = 0, out_max = 0;
  bool active = false;
};

// Reusable buffers of gemmClamped.
struct Scratch {
  std::vector<std::int8_t> q;
  std::vector<float> s;
  std::vector<float> y;

  // For calls with at most max_rows rows, a pack k of at most max_kp rounded up to 256 and
  // a pack n of at most max_out: R = max_rows + (max_rows mod 2) rows of each. OutOfMemory.
  static Result<Scratch> init(std::size_t max_rows, std::size_t max_kp, std::size_t max_out);
  void deinit();
};

// Y (n rows of pw.n) = output clamp of ((X, n rows of in_len, after the input clamp) times
// the pack). in_len is at most pw.k; the missing columns count as zero. A NaN input becomes
// in_max and a NaN output out_max when the clamps are active. An odd n gets one extra
// all-zero row whose result is dropped. With a scratch its buffers are used unchecked;
// without one they are allocated here (OutOfMemory) and freed before returning.
Status gemmClamped(const PackedWeight& pw, const float* X, std::size_t n, std::size_t in_len, ClampArg c,
                   Scratch* scratch, float* Y);

// False below kernel tier 2; otherwise true unless ORV_G4_MEDIA_PACKS is exactly "0" or
// "false" in any letter case. Read on every call.
bool mediaPacksEnabled();

namespace testing {
// The n-th pack made from now on (0 = the next) fails with OutOfMemory; -1 switches off.
void failPackAt(long n);
// The n-th row stage of gemmClamped from now on (0 = the next) fails as if a worker could
// not get its staging row: the call returns OutOfMemory. -1 switches off.
void failRowStageAt(long n);
}  // namespace testing

}  // namespace engine::gemma4_pack
