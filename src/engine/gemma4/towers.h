// Pieces shared by the Gemma4 media towers (vision and audio encoders): the clamped linear
// layer with its optional int8 pack, its f32 and int8 application, the in-place RMS norms
// and the statistics line that both towers print on demand.
//
//   auto q = VisionTower::cw(file, "v.blk.0.attn_q", d, d);   // f32 weight + clamp
//   auto packed = packCW(*q);                                 // true: int8 pack attached
//   VisionTower::mv(*q, x, y, stage);                         // one row in f32
//   mvB(*q, n, &scratch, X, Y);                               // n rows in int8
//
// A linear's clamp limits its inputs and its outputs when any of its four scalar tensors
// exists; a NaN meeting an active clamp becomes the upper bound. After loading a linear is
// read-only and may be applied by any number of threads at once.
#pragma once

#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/gemma4/gemma4_pack.h"
#include "err.h"
#include "gguf.h"
#include "kernels.h"

namespace engine::gemma4_towers {

inline constexpr float kF32Max = 3.4028235e38f;

// The bounds of one clamped linear; each absent scalar keeps its default.
struct Clamp {
  float in_min = -kF32Max;
  float in_max = kF32Max;
  float out_min = -kF32Max;
  float out_max = kF32Max;
  bool active = false;  // any of the four scalar tensors exists

  gemma4_pack::ClampArg arg() const { return {in_min, in_max, out_min, out_max, active}; }
};

// One clamped linear: `out` rows of `in` weights (row o feeds output o).
struct CW {
  std::vector<float> w;
  std::size_t out = 0;
  std::size_t in = 0;
  std::optional<kernels::PackedWeight> pack;  // int8 copy of w, when packed
  Clamp c;
};

// max(min(v, hi), lo), where min and max give the other operand when one is NaN: a NaN
// becomes hi.
inline float clampTo(float v, float lo, float hi) { return std::fmax(std::fmin(v, hi), lo); }

// Rows of f32 values that start undefined: nothing is zeroed, so the pages are first
// touched by the pass that writes every value (on the pool's workers). Made by
// detail::takeRows.
struct RowBuf {
  std::unique_ptr<float[]> p;
  std::size_t n = 0;
  float* data() { return p.get(); }
  const float* data() const { return p.get(); }
};

// The outcome of a tower loader that found no error: a tower, or none and why (the file
// is of another kind, or lacks what the tower needs).
template <class T>
struct TowerLoad {
  std::unique_ptr<T> tower;
  Err reason = Err::MissingMetadata;  // meaningful only without a tower
  explicit operator bool() const { return tower != nullptr; }
};

// The helpers both towers share; each tower type derives from it, so they are reached as
// VisionTower::cw and the like.
struct TowerOps {
  // Longest tensor name the builder forms (with ".weight" or a clamp suffix).
  static constexpr std::size_t kNameMax = 128;

  // The linear `base` from the file: the weight base + ".weight" as f32 (its element
  // count must be out x in: BadDimensions), then the scalars base + ".input_min",
  // ".input_max", ".output_min", ".output_max" in that order. A name longer than 128
  // bytes, or an absent weight: MissingTensor. Errors of scalarAt pass on; OutOfMemory.
  static Result<CW> cw(const gguf::ModelFile& mf, std::string_view base, std::size_t out, std::size_t in);

  // The first element of the named tensor as f32, or none when the file has no such
  // tensor. F32, F16 and BF16 only (else UnsupportedTensorType); a tensor without
  // elements is BadDimensions.
  static Result<std::optional<float>> scalarAt(const gguf::ModelFile& mf, std::string_view name);

  // y (out values) = the linear applied to x (in values) in f32 with engine::quant::dot;
  // `stage` (at least in values) receives the clamped input when the clamp is active.
  static void mv(const CW& w, const float* x, float* y, float* stage);

  // mv on `rows` rows: X rows of `in` values, Y rows of `out`, each row's results the bits
  // of mv on that row; the weight rows are read once for up to 16 rows. `stage` (at least
  // rows x in values) receives the clamped inputs when the clamp is active.
  static void mvRows(const CW& w, std::size_t rows, const float* X, float* Y, float* stage);

  // In-place RMS norms of one row: sum of squares in f64 in index order, inverse root
  // rounded to f32, then (x * inv) * w with the weight as stored, or x * inv. A row of
  // length 0 is left as it is.
  static void rmsW(std::span<float> x, std::span<const float> w, float eps);
  static void rmsPlain(std::span<float> x, float eps);
  // rmsW (or rmsPlain, w empty) on `rows` consecutive rows of `len` values, the same bits
  // row by row.
  static void rmsRows(float* x, std::size_t rows, std::size_t len, std::span<const float> w, float eps);

  // One "ORVDUMP" line of summary statistics of `values` on standard error when
  // ORV_G4_TOWER_DUMP is set (to anything); looked up on every call.
  static void dumpStats(std::string_view tag, std::span<const float> values);
  // Whether dumpStats prints now (callers that would build a copy only to print it).
  static bool dumpEnabled();
};

// Attaches the int8 pack of w (rows padded to 256 columns): false, nothing attached, when
// `out` is odd; OutOfMemory.
Result<bool> packCW(CW& w);

// Y (n rows of `out`) = the linear applied to X (n rows of `in`) through one int8 clamped
// GEMM with the linear's pack; no f32 fallback. `sc` as gemmClamped takes it (null: its
// buffers are allocated for the call). OutOfMemory; Unsupported when w has no pack.
Status mvB(const CW& w, std::size_t n, gemma4_pack::Scratch* sc, const float* X, float* Y);

// Bytes of w's pack (0 without one).
std::size_t packBytes(const CW& w);

namespace testing {
// The n-th work buffer taken by a tower call (imageTokens, a vision layer, encodeChunk and
// the audio blocks) from now on (0 = the next) fails as if memory ran out; -1 switches off.
void failBufferAt(long n);
// The hook's countdown now: buffers still to be taken before the one that fails (-1: off).
long bufferCountdown();
}  // namespace testing

}  // namespace engine::gemma4_towers
