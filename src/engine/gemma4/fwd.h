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
#include <span>
#include <vector>

#include "engine/gemma4/gemma4_pack.h"
#include "engine/gemma4/model.h"
#include "err.h"

namespace engine::gemma4_dense {

// Scratch rows for the chunks of one parallel loop: each chunk claims a row of its own.
// A loop never has more chunks than the pools have workers, so one row per worker is
// enough; the rows exist before the loop starts, so no worker ever allocates.
class ChunkRows {
 public:
  ChunkRows() = default;
  ChunkRows(ChunkRows&& o) noexcept;
  ChunkRows& operator=(ChunkRows&& o) noexcept;

  // One row of `width` floats per pool worker. OutOfMemory.
  static Result<ChunkRows> init(std::size_t width);
  // Called by the loop's owner before the loop; then every chunk claims once.
  void rewind() { next_.store(0, std::memory_order_relaxed); }
  float* claim();
  std::size_t width() const { return width_; }

 private:
  std::vector<float> buf_;
  std::size_t width_ = 0, slots_ = 0;
  std::atomic<std::size_t> next_{0};
};

enum class KvElem : std::uint8_t { f32 = 0, f16 = 1 };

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
};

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

  // OutOfMemory; Unsupported for a model with mixture-of-experts layers, whose block
  // this build does not run.
  static Result<Fwd> init(const Gemma4Model& m);

  // One token at position cache.len: embedding, per-layer inputs, every layer; the cache
  // advances by one. logits empty: no output head; else vocab floats.
  void step(KvCache& cache, std::uint32_t token, std::span<float> logits);
  // The layer stack for the embedding in x (and per-layer inputs in ple).
  void runLayers(KvCache& cache, std::span<float> logits);
  // ple for the token from the scaled embedding in x.
  void computePle(std::uint32_t token);
  // Attention of the queries in q over positions start .. start + n_pos - 1 of the cache
  // of L's kv_src layer, into attn. No 1/sqrt(hd) scaling.
  void attnOver(KvCache& cache, const Layer& L, std::size_t start, std::size_t n_pos);
  // The int8 product on the calling thread only, with the activation held in qa.
  void gemvSerial(const PackedWeight& pack, float* out) const;

 private:
  // y = W x: through the pack (x already quantised into qa) or the f32 product.
  void product(const PackedWeight* pack, T w, std::size_t out_len, std::size_t in_len, const float* in, float* y);
  void attention(KvCache& cache, const Layer& L, const LayerPacks* lp, std::size_t li, std::size_t pos);
  void feedForward(const Layer& L, const LayerPacks* lp);
  void perLayerInput(const Layer& L, const LayerPacks* lp, std::size_t li);
  void head(std::span<float> logits);
};

// y[r] = row r of the raw tensor w (out_len rows of in_len) dequantised, dot x; rows over
// the pool from 64 on. rows: one scratch row of at least in_len floats per chunk.
void parMatvec(std::span<const std::uint8_t> data, T w, std::size_t out_len, std::size_t in_len, const float* x,
               float* y, ChunkRows& rows);

// GELU with the tanh approximation, in f32.
float geluTanh(float x);

// RMS norm: sum of squares in f64, inverse root narrowed to f32, then (inv * x_i) * w_i
// (or inv * x_i without weight). An empty weight means none.
void rmsInto(float* out, const float* x, std::size_t n, std::span<const float> w, float eps);
void rmsSelfWeighted(float* v, std::size_t n, std::span<const float> w, float eps);
void rmsSelfUnweighted(float* v, std::size_t n, float eps);

// Rotary embedding of one head: component i turns with component i + hd/2 by the angle
// pos * theta^(-2i/hd) (divided by factors[i] when given).
void ropeHead(float* v, std::size_t hd, std::size_t pos, float theta, std::span<const float> factors);

}  // namespace engine::gemma4_dense
