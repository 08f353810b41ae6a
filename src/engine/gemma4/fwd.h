// The per-request side of the Gemma4 forward pass: the scratch of one token (Fwd), the
// keys and values of every position so far (KvCache) and the one-token layer stack.
//
//   auto fwd = Fwd::init(model);            // once per generation
//   auto cache = KvCache::init(model, cap); // cap = prompt + token budget
//   for (token : prompt) fwd->step(*cache, token, {});   // cache->len advances by one
//   fwd->step(*cache, last, logits);        // logits: vocab floats
//
// Both objects are sized once from the widest layer, so a step allocates nothing. A Fwd
// and its cache are used by one thread at a time; the model is only read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "chunk_rows.h"
#include "engine/gemma4/gemma4_pack.h"
#include "engine/gemma4/moe.h"
#include "engine/gemma4/model.h"
#include "err.h"

namespace engine::gemma4_dense {

// n rounded up to a whole number of 256-value blocks.
inline std::size_t r256(std::size_t n) { return (n + 255) / 256 * 256; }
// The pack when present, else null.
inline const kernels::PackedWeight* opt(const std::optional<kernels::PackedWeight>& p) { return p ? &*p : nullptr; }

// Per-worker scratch rows of the parallel loops (src/chunk_rows.h).
using par::ChunkRows;

// ORV_G4_KV, read at every call: unset, "off", "f32" (any case), "0" or "false" (any
// case) give f32; anything else (the empty string included) gives f16.
KvElem kvElem();

struct KvCache {
  // Per layer; layers without their own key projection have all four empty.
  std::vector<std::vector<float>> k, v;                // elem f32: cap * kvh * hd each
  std::vector<std::vector<std::uint16_t>> kh, vh;      // elem f16: binary16
  std::size_t cap = 0;                                 // positions it can hold
  std::size_t len = 0;                                 // positions written (next position)
  KvElem elem = KvElem::f32;
  ChunkRows scores;  // attention scores, one row of cap per chunk of heads

  static Result<KvCache> init(const Gemma4Model& m, std::size_t cap);
  // Stores one position of layer li: kvd key and value floats at index pos * kvd
  // (binary16 rounded to nearest even in an f16 cache).
  void writeKv(std::size_t li, std::size_t pos, std::size_t kvd, const float* key, const float* value);
  // The bytes of layer li's key (value) storage of the active element type.
  std::span<const std::uint8_t> kRaw(std::size_t li) const;
  std::span<const std::uint8_t> vRaw(std::size_t li) const;
  std::span<std::uint8_t> kBytes(std::size_t li);
  std::span<std::uint8_t> vBytes(std::size_t li);
};

// Buffers of Fwd::moeRoutedRows for up to `rows` rows.
struct MoeRows {
  std::vector<gemma4_moe::Routed> routed;  // per row
  std::vector<std::int8_t> xq, aq;         // q8 expert inputs per row, activations per slot
  std::vector<float> xs, as, gu, dn;
  std::vector<std::int32_t> xsum, asum;
  std::vector<std::uint32_t> users;  // per expert: slot count, then the slots
  ChunkRows work;                    // per-worker scratch

  // Empty for a model without experts. OutOfMemory.
  static Result<MoeRows> init(const Gemma4Model& m, std::size_t rows);
};

struct StepBatchScratch;
struct StepReq;

struct Fwd {
  const Gemma4Model* m = nullptr;
  std::vector<float> x;         // dim: residual stream
  std::vector<float> xn;        // dim: normalised copy
  std::vector<float> q;         // widest query width
  std::vector<float> kproj;     // widest key/value width
  std::vector<float> vbuf;      // widest key/value width
  std::vector<float> attn;      // widest query width
  std::vector<float> ff;        // dim: normalised feed-forward input
  std::vector<float> act_gate;  // ffn (2 * expert_ffn when wider)
  std::vector<float> act_up;    // ffn (expert_ffn when wider)
  std::vector<float> down;      // dim
  gemma4_pack::QuantAct qa;     // int8 copy of the activation of a product group
  // Raw-block staging (q8 activation format) and its zero-padded input copy.
  std::vector<std::int8_t> w4_q;
  std::vector<float> w4_s;
  std::vector<std::int32_t> w4_sum;
  std::vector<float> w4_pad;
  std::size_t w4_len = 0;
  std::vector<float> ple, ple_tmp;  // ple_dim * n_layers
  // Mixture-of-experts scratch (empty without experts).
  std::vector<float> moe_mlp, moe_tmp, moe_logits, moe_scratch;
  std::vector<std::int8_t> moe_xq;
  std::vector<float> moe_xs;
  std::vector<std::int32_t> moe_xsum;
  std::vector<float> moe_apad;
  std::vector<std::int8_t> moe_aq;
  std::vector<float> moe_as;
  std::vector<std::int32_t> moe_asum;
  std::vector<float> moe_gu, moe_dnout;
  std::vector<std::int8_t> moe_aq8;
  std::vector<float> moe_as8;
  std::vector<std::int32_t> moe_asum8;
  ChunkRows rows;  // dequantised weight rows of parMatvec

  // OutOfMemory.
  static Result<Fwd> init(const Gemma4Model& m);

  // One token at position cache.len: embedding, per-layer inputs, every layer; the cache
  // advances by one. logits empty: no output head; else vocab floats.
  void step(KvCache& cache, std::uint32_t token, std::span<float> logits);
  // The layer stack for the embedding in x (and per-layer inputs in ple).
  void runLayers(KvCache& cache, std::span<float> logits);
  // ple for the token from the scaled embedding in x.
  void computePle(std::uint32_t token);

  // ---- soft tokens (rows a media encoder made, taken unscaled) ----
  // One row (dim floats) at position cache.len: per-layer inputs as for token 0 when the
  // model has them, then the layer stack without logits; the cache advances by one.
  void stepEmbed(KvCache& cache, std::span<const float> row);
  // n rows (n * dim floats) at positions p0 = cache.len onwards, layer by layer: every
  // row's keys and values of a layer are written before any row attends, and row r
  // attends over [window start of p0 + r, p0 + n), so the rows see one another in both
  // directions. Each row's products stay single-row ones. No logits; the cache advances
  // by n. OutOfMemory (buffers taken before any layer runs) and BadDimensions (rows not
  // whole, or more than the cache holds) leave the cache unchanged.
  Status stepSpan(KvCache& cache, std::span<const float> rows);
  // Attention of the queries in q over positions start .. start + n_pos - 1 of the cache
  // of L's kv_src layer, into attn. No 1/sqrt(hd) scaling.
  void attnOver(KvCache& cache, const Layer& L, std::size_t start, std::size_t n_pos);
  // The same for nrow rows of queries Q (positions pos0 ..., each over its own window)
  // into ATT (both heads * hd per row), every row and head in one parallel loop.
  // With blocks (one slot per worker of 4 * (heads / kvh) * (pos0 + nrow) floats or more)
  // and where attnBlocksApply holds, rows go in blocks of up to four that share each key
  // and value row read (the same bits).
  // rows_done, when given with blocks, is called on the worker that finishes the last head
  // of a row block, with the block's rows [j0, j1) (their outputs complete); the result
  // says whether it was (the row-block path ran).
  struct RowsDone {
    void* ctx;
    void (*fn)(void* ctx, std::size_t j0, std::size_t j1);
  };
  bool attnRows(KvCache& cache, const Layer& L, std::size_t pos0, std::size_t nrow, const float* Q, float* ATT,
                ChunkRows* blocks = nullptr, const RowsDone* rows_done = nullptr);
  // The f32 cache, a native tier, a head size a multiple of 16 up to 512.
  static bool attnBlocksApply(const KvCache& cache, const Layer& L);
  static constexpr std::size_t kAttnBlockMaxHead = 512;
  // The int8 product on the calling thread only, with the activation held in qa.
  void gemvSerial(const PackedWeight& pack, float* out) const;

  // ---- raw-block (W4) products straight from the file's blocks ----
  // Whether a weight of this type multiplies an input of in_len values by the raw-block
  // kernels: Q4_0 (in_len % 32 == 0), Q8_0 (only in W4 mode "only", in_len % 32 == 0),
  // Q4_K and Q6_K (in_len % 256 == 0); no other type.
  static bool w4Supported(gguf::GgmlType ty, std::size_t in_len);
  // Quantises len values of x into the staging (q8 activation format), zero-padded to
  // a multiple of 256.
  void w4Stage(const float* x, std::size_t len);
  // out (out_len) = W x for the staged activation of in_len values; w4Supported holds.
  void w4Gemv(T w, std::size_t out_len, std::size_t in_len, float* out);
  // Q4_0 rows at base times a q8 activation given explicitly (rows over the pool from 64).
  static void fusedQ40Matvec(std::span<const std::uint8_t> data, std::uint64_t base, std::size_t out_len,
                             std::size_t in_len, const std::int8_t* xq, const float* xs, const std::int32_t* xsum,
                             float* out);

  // ---- mixture of experts ----
  // The whole feed-forward block of an expert layer for the residual stream in x; the
  // block's output (before ffn_post_norm) is left in down.
  void moeFfn(const Layer& L, std::size_t li);
  // Its two halves: the dense branch into moe_mlp (after its post norm), then the router,
  // the experts and the sum of both branches into down.
  void moeDense(const Layer& L, std::size_t li);
  void moeRouted(const Layer& L);
  // moeRouted for nrow rows at once (residual rows X, dense branches MLP, results into
  // OUT, dim floats per row), each expert's rows read once for every row that chose it;
  // the same bits. Only where moeRowsApply holds (Q4_0 experts, dim a multiple of 256).
  bool moeRowsApply(const Layer& L) const;
  void moeRoutedRows(const Layer& L, MoeRows& s, const float* X, const float* MLP, std::size_t nrow,
                     float* OUT) const;

  // ---- batched prefill ----
  // Runs tokens (not empty) at positions cache.len onwards in chunks of kPrefillChunk rows
  // through the int8 packs (the model must have them) and advances the cache. logits
  // (vocab) receives the logits after the last token; all (tokens x vocab) the logits
  // after every token. OutOfMemory before any token ran, with the cache unchanged.
  Status prefillInner(KvCache& cache, std::span<const std::uint32_t> tokens, std::span<float> logits, float* all);
  Status prefill(KvCache& cache, std::span<const std::uint32_t> tokens, std::span<float> logits);
  Status prefillLogitsAll(KvCache& cache, std::span<const std::uint32_t> tokens, float* all);

 private:
  // The batched step runs each row's per-token parts on that row's own Fwd.
  friend void stepBatch(const Gemma4Model& m, StepBatchScratch& s, std::span<const StepReq> rows);

  // One projection of a group that shares its input.
  struct Proj {
    const PackedWeight* pack;  // the int8 pack, or null (f32 product)
    T w;
    std::size_t out_len;
    float* out;
  };
  // The products of one group: raw-block (one staging for the group), or per matrix its
  // int8 pack (the input quantised once) or the f32 product.
  void group(bool raw, const float* in, std::size_t in_len, std::initializer_list<Proj> ps);
  // Raw-block mode is on for this token and every weight of the group is admitted.
  bool rawGroup(std::size_t in_len, std::initializer_list<std::optional<T>> ws) const;
  void attention(KvCache& cache, const Layer& L, const LayerPacks* lp, std::size_t li, std::size_t pos);
  // attention's two halves around attnOver: the input norm, projections, per-head norms
  // and rotation at pos with the keys and values written there (own-KV layers), the
  // queries left in q; then the output projection of attn, its norm and the residual add.
  void attnProject(KvCache& cache, const Layer& L, const LayerPacks* lp, std::size_t li, std::size_t pos);
  void attnOut(const Layer& L, const LayerPacks* lp);
  // The rest of layer li after attention: feed-forward (dense or experts), its norm and
  // residual, the per-layer input block (ple) and the output scale.
  void layerRest(const Layer& L, const LayerPacks* lp, std::size_t li);
  void feedForward(const Layer& L, const LayerPacks* lp);
  void perLayerInput(const Layer& L, const LayerPacks* lp, std::size_t li);
  void head(std::span<float> logits);
  // The token's embedding row times sqrt(dim) into out (dim floats).
  void embed(std::uint32_t token, float* out) const;
  // Steps after the projection of the per-layer inputs: pl (ple_dim * n_layers) holds
  // ple_model_proj times the scaled embedding; it is scaled, normalised per layer and
  // mixed with the token's own per-layer embedding row (through ple_tmp).
  void pleFinish(float* pl, std::uint32_t token);
  // Per-head norms and rotary embedding of one position's queries, and, when krow is
  // given, of its keys (values get the unweighted norm).
  void qkNormRope(std::size_t li, float* qrow, float* krow, float* vrow, std::size_t pos);
  // The same with the angles in cs (hd floats) instead of rope_cs, for rows run in parallel.
  void qkNormRopeWith(std::size_t li, float* qrow, float* krow, float* vrow, std::size_t pos, float* cs) const;
  // First position the layer attends to from pos (0 for global layers).
  std::size_t windowStart(const Layer& L, std::size_t pos) const;
  // z = softcap * tanh(z / softcap) when the model has a soft cap.
  void softcap(float* z, std::size_t n) const;
  // Expert branch of moeFfn: the chosen experts mixed into down (cleared first).
  void moeExperts(const Layer& L, const gemma4_moe::Routed& r);

  // Attention of query head h (qh) over positions start .. start + n_pos - 1 into out;
  // sc: n_pos floats of scratch.
  void attnHead(const KvCache& cache, const Layer& L, const float* qh, std::size_t h, float* out, std::size_t start,
                std::size_t n_pos, float* sc) const;

  // Attention of rows pos .. pos + nr - 1 (nr at most four; queries Q, outputs ATT, both
  // heads * hd per row) for the query heads of key/value head d: scores of every query
  // against the shared key rows, attnHead's softmax, then the value sums. sc: scratch of
  // nr * (heads / kvh) * (nr + the first row's window) floats.
  void attnBlock(const KvCache& cache, const Layer& L, std::size_t pos, std::size_t nr, const float* Q,
                 std::size_t d, float* ATT, float* sc) const;

  bool w4_ = false;  // raw-block mode of the token being run
  // Rotary frequencies of every layer (rope_half per layer) and the cosines and sines of
  // the position being turned.
  std::vector<float> rope_e, rope_cs;
  std::size_t rope_half = 0;
};

// The chunks a batched prefill of n tokens runs: up to kPrefillChunk rows each, in order;
// the int8 GEMMs of a chunk take its rows rounded up to an even count (one zero row
// added). Every weight is read (and, for packs that derive their codes, decoded) once
// per chunk.
inline constexpr std::size_t kPrefillChunk = 128;
struct PrefillChunk {
  std::size_t start, rows, gemm_rows;
};
std::vector<PrefillChunk> prefillChunks(std::size_t n);

// ORV_G4_BATCH_PREFILL, read once: unset means on; "0", or "false" in any letter case,
// means off; anything else means on.
bool batchPrefillEnabled();

namespace testing {
// The next prefillInner fails its buffer allocation (once).
void failNextPrefillAlloc();
// The next stepSpan fails its buffer allocation (once).
void failNextSpanAlloc();
// Q4_0 experts take the general (dequantising, expert by expert) path as well.
void expertsGeneralPath(bool on);
bool expertsGeneralOnly();
}  // namespace testing

// y[r] = row r of the raw tensor w (out_len rows of in_len) dequantised, dot x; rows over
// the pool from 64 on. rows: one scratch row of at least in_len floats per chunk.
void parMatvec(std::span<const std::uint8_t> data, T w, std::size_t out_len, std::size_t in_len, const float* x,
               float* y, ChunkRows& rows);

// ys[t * ys_stride + r] = row r of the raw tensor w (out_len rows of in_len) dot
// xs[t * xs_stride ..] for t < t_n: each weight row dequantised once for every input row;
// weight rows over the pool. rows: one scratch row of at least in_len floats per chunk.
void parMatmulT(std::span<const std::uint8_t> data, T w, std::size_t out_len, std::size_t in_len, std::size_t t_n,
                const float* xs, std::size_t xs_stride, float* ys, std::size_t ys_stride, ChunkRows& rows);

// GELU with the tanh approximation, in f32.
float geluTanh(float x);

// RMS norm: sum of squares in f64, inverse root narrowed to f32, then (inv * x_i) * w_i
// (or inv * x_i without weight). An empty weight means none.
void rmsInto(float* out, const float* x, std::size_t n, std::span<const float> w, float eps);
// rmsInto for rows j0 .. j1 - 1 of x into the same rows of out (n values a row, the
// same bits row by row), several rows' sums computed together.
void rmsRowsInto(float* out, const float* x, std::size_t n, std::size_t j0, std::size_t j1, std::span<const float> w,
                 float eps);

// x[i] = x[i] + y[i] (the residual add) and x[i] = (x[i] + y[i]) * s (x[i] * s without
// y), four values at a time.
void addInto(float* x, const float* y, std::size_t n);
void addScaleInto(float* x, const float* y, float s, std::size_t n);

// Rotary embedding of one head: component i turns with component i + hd/2 by the angle
// pos * theta^(-2i/hd) (divided by factors[i] when given).
void ropeHead(float* v, std::size_t hd, std::size_t pos, float theta, std::span<const float> factors);
// Its three steps: the hd/2 frequencies e (f64 power narrowed, then divided by the factor),
// the cosines and sines of e * pos, and the turn of one head by them.
void ropeFreqs(std::size_t hd, float theta, std::span<const float> factors, float* e);
void ropeAngles(const float* e, std::size_t half, std::size_t pos, float* c, float* s);
void ropeApply(float* v, std::size_t hd, const float* c, const float* s);

// g[i] = geluTanh(g[i]) * u[i] for n values, over the pool from 64 on (geluMul: on the
// calling thread), sixteen at a time on a native tier (the same bits).
void geluGate(float* g, const float* u, std::size_t n);
void geluMul(float* g, const float* u, std::size_t n);

}  // namespace engine::gemma4_dense
