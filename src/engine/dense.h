// Dense (decoder-only) transformer: a plain stack of attention and SwiGLU layers with
// per-head query/key norms and three-axis rotary positions, held in memory for
// single-sequence decoding (the speech recogniser's text decoder), plus the f32
// matrix-vector product and whole-tensor dequantisation other families share.
//
// DenseModel::load reads a "qwen3asr" file (keys under "qwen3asr.llm") or a plain
// decoder of any other architecture name. Norms become f32 at load; the attention
// weights and the logits matrix are read in place where the file stores them as F16 or
// Q8_0 and become f32 otherwise (the products' bits are the same either way); the
// feed-forward matrices and the token embedding stay in the mapped file.
// Where the int8 kernels run (tier 2) and the widths allow, every projection also
// gets an int8 pack. A loaded model is read-only and shared by concurrent passes,
// each with its own cache and DenseScratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/kv_cache.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "err.h"
#include "gguf.h"
#include "kernels.h"

namespace engine::dense {

// Int8 packs of every projection: one per layer in each array, and the logits matrix.
struct DensePack {
  std::vector<kernels::PackedWeight> q, k, v, o, gate, up, down;
  kernels::PackedWeight lm;
  void deinit();
};

struct DenseModel;

// A weight matrix of rows of `in` values, row-major as stored: read in place from the
// mapping where the stored type has an in-place dotOff (quant::dotOffStoredType), else
// an f32 copy. Each product is quant::dotOff of the row's f32 values, whichever holds it.
struct DenseMatrix {
  std::vector<float> f32;              // the copy; empty when read in place
  const std::uint8_t* stored = nullptr;  // row 0 in the mapping when read in place
  gguf::GgmlType ty = gguf::GgmlType::F32;
  std::size_t in = 0, row_bytes = 0;  // row_bytes: of a row as read (4 * in for the copy)

  // out[r - r0] = quant::dotOff(x, row r) for r in [r0, r1).
  void dots(const float* x, std::size_t r0, std::size_t r1, float* out) const;
  // out[t * out_stride] = quant::dotOff(x + t * in, row r) for t < x_rows.
  void rowDots(std::size_t r, const float* x, std::size_t x_rows, float* out, std::size_t out_stride) const;
};

// Everything one forward pass writes besides the cache and its outputs, taken once
// before the first pass of a sequence (so pool jobs never allocate): activations,
// the q8 form of an activation, one row buffer per pool worker for the dequantising
// products and the attention scores of every head for up to `cap` positions.
struct DenseScratch {
  std::vector<float> xn, q, k, v, att, proj, xf, g, u, a, y;
  std::vector<std::int8_t> codes;
  std::vector<float> scales;
  std::vector<std::int32_t> sums;
  std::vector<float> rows;    // workers x widest row
  std::vector<float> scores;  // heads x cap
  std::vector<float> krow;    // heads x hd, decoded cache rows
  std::vector<float> rc, rs;  // cosines and sines of the position's rotary angles
  std::size_t workers = 1, row_len = 0, cap = 0;

  // OutOfMemory when the heap is exhausted.
  static Result<DenseScratch> make(const DenseModel& m, std::size_t cap);
};

// What a block of prompt rows writes besides the cache and DenseScratch: each row's
// activations, one after another, and their q8 forms, for up to `rows` rows.
struct DenseBlockScratch {
  std::vector<float> xn, q, k, v, att, proj, xf, g, u, a, y;
  std::vector<float> rc, rs;  // each row's rotary cosines and sines
  std::vector<std::int8_t> codes;
  std::vector<float> scales;
  std::vector<std::int32_t> sums;
  // Each row's output for up to kGroupMax packs read together, rows apart per pack.
  static constexpr std::size_t kGroupMax = 3;
  std::vector<float*> outs;
  // The fp16 cache widened to f32 for a block's attention, per kv head: keys dimension by
  // dimension (kt_len apart), values row by row; for prompts of up to kt_len positions.
  std::vector<float> kt, vw;
  std::size_t kt_len = 0;
  // Rows of one head that attend over the widened cache together, and their scores
  // (kt_len apart) for each of up to one worker per head.
  static constexpr std::size_t kRun = 4;
  std::vector<float> sc;
  std::size_t rows = 0, code_len = 0;  // code_len: codes per row (scales and sums follow)

  // For blocks of up to `rows` rows whose attention reads up to `positions` cache rows
  // through the widened cache (0: the attention reads the cache in place). OutOfMemory
  // when the heap is exhausted.
  static Result<DenseBlockScratch> make(const DenseModel& m, std::size_t rows, std::size_t positions = 0);
};

struct DenseModel {
  std::size_t dim = 0, layers = 0, heads = 0, kv = 0, hd = 0, vocab = 0, ffn = 0;
  std::vector<std::uint32_t> end_of_turn;
  std::int64_t eos = -1;
  DenseMatrix output_w;
  std::vector<float> out_norm;
  runner::T embd;
  const gguf::ModelFile* file = nullptr;  // not owned; outlives the model
  std::vector<std::vector<float>> attn_norm, ffn_norm, qn, kn;
  std::vector<DenseMatrix> q_w, k_w, v_w, o_w;
  std::vector<runner::T> gate_ffn, up_ffn, down_ffn;
  std::vector<float> inv_f;
  std::optional<DensePack> native;
  float theta = 0.0f, eps = 0.0f;
  std::optional<std::uint32_t> bos;

  DenseModel() = default;
  DenseModel(const DenseModel&) = delete;
  DenseModel& operator=(const DenseModel&) = delete;
  ~DenseModel() { deinit(); }

  // Reads the decoder from an open file, which must stay open while the model lives.
  // Errors: MissingMetadata, UnsupportedArch (experts or state-space layers),
  // MissingTensor (also for a tensor with fewer values than its shape needs),
  // BadDimensions (zero heads, kv heads, width or head width, or heads not a multiple
  // of the kv heads), NameTooLong, UnsupportedTensorType, OutOfMemory, or a pack's
  // error. Nothing is kept on failure.
  static Result<std::unique_ptr<DenseModel>> load(const gguf::ModelFile& file);
  // Frees packs and weights (the file stays open); the model is empty afterwards.
  void deinit();

  // One position: x (dim values, the residual stream, overwritten with the last
  // layer's residual) through every layer at cache row pos with rotary components
  // pt, ph, pw; logits receives vocab values. The cache holds layers x kvDim() rows
  // of at least pos + 1 positions; the scratch was made for this model with a cap
  // above pos.
  void forwardMm(DenseScratch& s, float* x, std::size_t pos, std::int32_t pt, std::int32_t ph, std::int32_t pw,
                 kv_cache::KvCache& kv, float* logits) const;
  // forwardMm for the rows positions pos0 .. pos0 + rows - 1 of a prompt, each row
  // of x (dim values apart) at rotary position pos[t] on all three axes: every weight
  // is read once for the block, and the cache, each row's residual and the logits
  // are forwardMm's bits. Only the last row's logits are made, and only when logits is
  // not null. The block scratch holds at least `rows` rows; s's cap is above the last
  // position.
  void forwardBlock(DenseScratch& s, DenseBlockScratch& b, float* x, std::size_t rows, std::size_t pos0,
                    const std::int32_t* pos, kv_cache::KvCache& kv, float* logits) const;
  // The token's embedding row (dim values); InvalidData for an id at or above vocab.
  Status embed(std::uint32_t id, float* out) const;
  std::size_t kvDim() const { return kv * hd; }

  // out (n values) = the pack's rows times x (p.k values, a multiple of 256), x
  // quantised into codes / scales first; rows split over the pool from 64 up.
  static void nativeProj(const kernels::PackedWeight& p, const float* x, std::int8_t* codes, float* scales,
                         float* out);

  // out[r] = quant::dotOff(x, w, r * in_len, in_len) for r in [0, out_len); w is
  // an out_len x in_len row-major matrix. Rows are split over the thread pool
  // when out_len >= 64 and more than one worker exists (inline inside a pool
  // chunk). Allocates nothing.
  static void matvecF32(const float* w, std::size_t out_len, std::size_t in_len, const float* x, float* out);
  // out[r] = w.dots for r in [0, out_len), split over the pool as matvecF32.
  static void matvec(const DenseMatrix& w, std::size_t out_len, const float* x, float* out);

  // The named tensor, whole, as f32 values in the file's row-major order.
  // MissingTensor when absent, UnsupportedTensorType for an element type the
  // quant module does not handle, OutOfMemory when the array cannot be had.
  static Result<std::vector<float>> dequantTensor(const gguf::ModelFile& file, std::string_view name);
  // The named tensor's absolute data offset and type; MissingTensor when absent.
  static Result<runner::T> baseOf(const gguf::ModelFile& file, std::string_view name);

  // Steps of the pass (public for the tests).
  void rmsInto(float* out, const float* x, const float* w, std::size_t n) const;
  void headRms(float* x, std::size_t n_heads, const float* w) const;
  // c, s (hd / 2 values each): the rotary cosines and sines of one position, each
  // index taking the temporal, height or width component by its place.
  void ropeTables(std::int32_t pt, std::int32_t ph, std::int32_t pw, float* c, float* s) const;
  // Rotate-half rotary embedding of n_heads heads of hd values with those tables
  // (nothing when hd < 2).
  void mrope(float* v, std::size_t n_heads, const float* c, const float* s) const;
  // Head h of one position's attention over cache rows [0, pos]: qh (hd values) into out
  // (hd values); sc (pos + 1 values) and row (2 * hd values) are its scratch.
  void attendHead(std::size_t layer, std::size_t pos, std::size_t h, const float* qh, float* out, float* sc, float* row,
                  const kv_cache::KvCache& kv) const;
  // Every head of s.q at position pos into s.att, heads split over the pool.
  void attention(DenseScratch& s, std::size_t layer, std::size_t pos, const kv_cache::KvCache& kv) const;
  // attention for rows consecutive positions from pos0 at once: row t of q (heads * hd
  // values apart) at pos0 + t into row t of att; the cache already holds every row. Each
  // kv head's query heads run on one worker, through b's widened cache when the cache is
  // fp16 and b holds pos0 + rows positions, with the bits of attention either way.
  void attentionRows(DenseScratch& s, DenseBlockScratch& b, const float* q, float* att, std::size_t rows,
                     std::size_t layer, std::size_t pos0, const kv_cache::KvCache& kv) const;
  void nativeFfn(DenseScratch& s, std::size_t layer) const;
  void denseFfn(DenseScratch& s, std::size_t layer) const;
  // The feed-forward of the first `rows` rows of b.xf into b.y (forwardBlock's).
  void blockNativeFfn(DenseBlockScratch& b, std::size_t layer, std::size_t rows) const;
  void blockDenseFfn(DenseScratch& s, DenseBlockScratch& b, std::size_t layer, std::size_t rows) const;
};

// Runs the decoder over a prompt whose splice_token ids take the rows of `embeds`
// (dim values each, in order) and then samples up to sp0.max_tokens ids. positions
// holds one rotary position per prompt id; generated token k runs at rope_start + k.
// max_context 0 means no limit. The prompt runs in blocks of rows (forwardBlock); the
// sink is asked before every block (once it no longer wants tokens, nothing is
// generated). Errors: ContextLengthExceeded (prompt as long as
// max_context), InvalidData (a splice token without a row, or a prompt id outside the
// vocabulary, or fewer positions than ids), OutOfMemory, a sampler's error.
Result<runner::GenOutput> generateMmDense(const DenseModel& m, std::span<const std::uint32_t> ids,
                                          std::span<const float> embeds, std::uint32_t splice_token,
                                          std::span<const std::int32_t> positions, std::int32_t rope_start,
                                          const sampler::Sampling& sp0, const runner::TokenSink* sink,
                                          kv_cache::Kind kv_kind, std::size_t max_context);

}  // namespace engine::dense
