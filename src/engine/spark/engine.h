// The state of one spark sequence and the forward pass of one token; the prompt prefill
// over 64-row chunks; the weight products and small helpers the step, the prefill and the
// batched step share.
//
// Every weight product takes one of three routes, first available wins: the decode form
// of a Q4_K or Q6_K matrix (its rows in the file through the raw-block kernels, the bits
// of the interleaved ones; activation quantised with engine::quant::quantQ8, rounding
// half up, with sums), the int8 pack (kernels::quant_row_q8, rounding half to even), the
// raw rows of the file. Single-token decode prefers the decode forms; the prefill uses
// int8 packs only.
//
// Numerics: f32 values; norm sums, softmax sums and the raw-row products accumulate in
// f64. Attention scores are the query-key dots (four-lane fused multiply-adds) times
// 1/16. An engine belongs to one request at a time; the model is shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/spark/model.h"
#include "err.h"

namespace engine::spark {

// One activation vector in the q8 format of the interleaved and raw-block kernels
// (codes, one scale per 256 values, one sum per 32), for inputs up to 16384 values.
struct Q8Act {
  std::int8_t q[kMaxIn];
  float s[kMaxIn / 256];
  std::int32_t sum[kMaxIn / 32];
};

// x[i] += y[i] for i < n.
inline void addRows(float* x, const float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] += y[i];
}

// out = (inv * x) * w with inv = 1 / sqrt(sum of squares / n + 1e-6) (sum in f64).
void rmsNormInto(float* out, const float* x, const float* w, std::size_t n);
// rmsNormInto on rows consecutive rows of n values on the calling thread, eight rows at
// once on tier 2 (each row's sum of squares still in position order).
void rmsNormRows(float* out, const float* x, std::size_t rows, const float* w, std::size_t n);
// rmsNormInto on every row (rows of dim values), over the pool from 64 rows on.
void rmsNormRowsPar(const float* in, const float* w, float* out, std::size_t rows, std::size_t dim);
// 0.5 x (1 + tanh(0.7978845834 (x + 0.044715 x^3))) in f32.
float geluTanh(float x);
// gate[i] = geluTanh(gate[i]) * up[i] on the calling thread (the native kernel where there
// is one: the same bits).
void geluMulRow(float* gate, const float* up, std::size_t n);
// geluMulRow over the pool from 64 values on.
void geluMulPar(float* gate, const float* up, std::size_t n);

// The product of a raw weight (its rows as stored in the file) with x: out gets one value
// per row. Q8_0, Q4_K and Q6_K rows whose width is a multiple of 256 run on the raw-block
// kernels over a q8 input; other rows are dequantised and dotted in f64. MissingTensor
// when the weight is absent (null).
Status matvecDeq(const Model& m, const gguf::TensorEntry* t, const float* x, float* out);
// The int8 pack on an activation quantised with kernels::quant_row_q8.
void gemvPackedQ(const PackedWeight& p, const std::int8_t* xq, const float* xs, float* out);
// The decode form on a q8 activation (sums unused by Q6_K rows).
void gemvIlQ(const IlPack& p, const std::int8_t* xq, const float* xs, const std::int32_t* xsum, float* out);
// gemvIlQ of two forms with the same input width on one activation, in one pool loop.
void gemvIlQ2(const IlPack& a, float* out_a, const IlPack& b, float* out_b, const std::int8_t* xq, const float* xs,
              const std::int32_t* xsum);
// gemvIlQ2 of the gate and up forms, then out_gate[i] = geluTanh(out_gate[i]) *
// out_up[i] (as geluMulPar), in one pool loop when both have the same rows.
void gemvIlQ2Gelu(const IlPack& gate, float* out_gate, const IlPack& up, float* out_up, const std::int8_t* xq,
                  const float* xs, const std::int32_t* xsum);
// The first available route of one weight: the decode form (unless the model forces
// int8 decoding), the int8 pack, the raw rows.
Status matvecIl(const Model& m, const IlPack* il, const PackedWeight* pack, const gguf::TensorEntry* raw,
                const float* x, float* out);

// An f32 array whose elements start uninitialised (memory is touched only where written).
struct FloatArray {
  std::unique_ptr<float[]> p;
  std::size_t n = 0;
  float* data() { return p.get(); }
  const float* data() const { return p.get(); }
  std::size_t size() const { return n; }
};

struct StepBatchScratch;
struct StepReq;

class Engine {
 public:
  // A sequence of at most max_ctx positions: key and value arrays of layers * max_ctx *
  // kv_w values (not cleared; only positions below n_past are read) and the scratch.
  // OutOfMemory, nothing kept.
  static Result<Engine> initCtx(const Model& m, std::size_t max_ctx);
  void deinit();

  // One token at position n_past: its keys and values appended, n_past advanced, and with
  // logits (131072 values) the output head. MissingTensor (n_past unchanged, the position
  // possibly part written), InvalidData for an id past the embedding. The caller keeps
  // n_past below max_ctx.
  Status stepInner(std::uint32_t token, float* logits);
  Status stepLogits(std::uint32_t token, float* logits) { return stepInner(token, logits); }
  // The prompt tokens from position n_past on; with logits, those after the last token.
  // With packs, chunks of up to 64 rows run through int8 matrix products; without, one
  // step per token. OutOfMemory, MissingTensor, InvalidData.
  Status prefill(std::span<const std::uint32_t> toks, float* logits);

  // Final norm of a hidden vector and the tied output product into 131072 logits.
  Status lmHead(const float* hidden, float* logits);
  // Rotates the queries and keys of qkv in place at position pos and writes the keys and
  // values of the position into the cache of block l.
  void ropeAppendOne(std::size_t l, std::size_t pos, float* qkv);
  // Attention of query head h (its 256 values at q + h * 256) at position pos of block l
  // into out + h * 256, using the score row `scores` (at least min(pos + 1, window)
  // values on sliding-window blocks, pos + 1 on full ones).
  void attendHead(std::size_t l, std::size_t pos, const float* q, std::size_t h, float* out, float* scores) const;
  // attendHead for the nh query heads h0 .. h0 + nh - 1, which share one KV head, at the
  // nr (1 .. 4) consecutive positions pos, pos + 1, ... (the same bits): the queries of
  // position pos + r at q + r * qstride, its output at out + r * ostride, head h0 + i
  // using the score row at scores + r * sstride + i * ld (ld at least pos + nr). The key
  // and value rows are read once for all of them.
  void attendRows(std::size_t l, std::size_t pos, std::size_t nr, const float* q, std::size_t qstride,
                  std::size_t h0, std::size_t nh, float* out, std::size_t ostride, float* scores,
                  std::size_t sstride, std::size_t ld) const;
  // ropeAppendOne, then attendHead for every query head (head h uses score row h of
  // max_ctx values), the query heads of each KV head split over the pool.
  void ropeAppendAttend(std::size_t l, std::size_t pos, float* qkv, float* att, float* scores);
  // g = attn_gate times xn (one value per head); head h of att is scaled by sigmoid(g[h]).
  Status headGate(std::size_t l, const float* xn, float* att) const;
  // The head gate's factors alone: s[h] = sigmoid(g[h]) for every query head.
  Status headGateScales(std::size_t l, const float* xn, float* s) const;

  const Model& model() const { return *m; }
  float* keys(std::size_t l, std::size_t pos) { return kv_k.data() + (l * max_ctx + pos) * m->d.kv_w; }
  float* values(std::size_t l, std::size_t pos) { return kv_v.data() + (l * max_ctx + pos) * m->d.kv_w; }
  const float* keys(std::size_t l, std::size_t pos) const { return kv_k.data() + (l * max_ctx + pos) * m->d.kv_w; }
  const float* values(std::size_t l, std::size_t pos) const {
    return kv_v.data() + (l * max_ctx + pos) * m->d.kv_w;
  }

  const Model* m = nullptr;
  std::size_t max_ctx = 0;
  std::size_t n_past = 0;
  FloatArray kv_k, kv_v;
  // x (dim), xn (dim), t (dim), qkv (qkv_w), att (q_w), gate (ffn), up (ffn), scores
  // (heads * max_ctx).
  std::vector<float> scratch;

 private:
  // The batched step attends with each row's own score rows.
  friend Status stepBatch(const Model& m, StepBatchScratch& s, std::span<const StepReq> rows);

  float* x() { return scratch.data(); }
  float* xn() { return x() + m->d.dim; }
  float* t() { return xn() + m->d.dim; }
  float* qkv() { return t() + m->d.dim; }
  float* att() { return qkv() + m->d.qkv_w; }
  float* gate() { return att() + m->d.q_w; }
  float* up() { return gate() + m->d.ffn; }
  float* scores() { return up() + m->d.ffn; }
  // The norm weights of a block (packed copy, else dequantised into t).
  Result<const float*> normWeights(const std::vector<float>* packed, const gguf::TensorEntry* raw);
  // gate = geluTanh(gate) * up of the feed-forward products of xn.
  Status ffnGateUp(std::size_t l);
  Status prefillChunked(std::span<const std::uint32_t> toks, float* logits);
};

}  // namespace engine::spark
