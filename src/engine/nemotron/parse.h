// Weights of the document-parsing model ("nemotron-parse"): an encoder-decoder whose
// vision trunk turns a page image into features and whose text decoder, with
// cross-attention, writes the page's regions as text. Both halves are dequantised once
// at load into plain f32 arrays owned by their record; the running code reads only
// these arrays. Shapes are fixed: each loader reads a fixed number of values from every
// named tensor, in the file's storage order (first dimension fastest).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>

#include "engine/nemotron/model.h"
#include "engine/pmr_buffer.h"
#include "err.h"
#include "gguf.h"

namespace engine::nemotron_parse {

using engine::nemotron::F32s;

inline constexpr std::size_t kTrunkBlocks = 32;
inline constexpr std::size_t kDecoderBlocks = 10;

// The value counts of the trunk's tensors (the real model's by default; tests shrink
// them), and the attention head count, which no count implies. The forward derives its
// geometry from them: a patch of `patch` values is 3 channels of a square of side
// sqrt(patch / 3) pixels, the position table is a square of sqrt(positions) entries a
// side, the summary is the first sum_in / width class tokens.
struct TrunkShape {
  std::size_t width = 1280, patch = 768, cls_tokens = 8, positions = 16384, mlp = 5120;
  std::size_t neck = 1024, conv2 = 4194304, sum_in = 3840;
  std::size_t heads = 16;
};
struct DecoderShape {
  std::size_t vocab = 72256, dim = 1024, ffn = 4096;
};

// One trunk block ("v.model.blocks.{d}.{suffix}").
struct VBlock {
  F32s ln1_w, ln1_b, ln2_w, ln2_b, qkv_w, qkv_b, o_w, o_b, up_w, up_b, dn_w, dn_b;
};

struct VisionTrunk {
  F32s embedder, cls, pos;
  std::array<VBlock, kTrunkBlocks> blocks;
  F32s c1_w, c1_b, c2_w, sp_w, sp_b, n1_w, n1_b, n2_w, n2_b, n3_w, n3_b;
  TrunkShape shape;  // the counts it was loaded with

  using Buf = std::pmr::vector<float>;

  // The patch features of a planar canvas of 3 x h_px x w_px: (h_px / side) x
  // (w_px / side) rows of `width`, the patch tokens after the last block, in patch order
  // (row by row from the top left). `summary` receives the first sum_in / width class
  // tokens after the last block, end to end. Every buffer comes from gpa; only the
  // features outlive the call. BadDimensions for a canvas or summary of the wrong size
  // or a grid the position table cannot cover; keep_going, when set, is asked before
  // every block (false: ClientLeft); otherwise only OutOfMemory.
  Result<Buf> forward(std::pmr::memory_resource& gpa, std::span<const float> canvas, std::span<float> summary,
                      std::size_t h_px, std::size_t w_px, const std::function<bool()>& keep_going = {}) const;
  // The decoder's memory from the features of an hp x wp grid and the summary:
  // hp * wp / 4 + 1 rows of `neck` (groups of four adjacent patches along a row in
  // reading order, then the summary row). BadDimensions for sizes that do not match.
  Result<Buf> neck(std::pmr::memory_resource& gpa, std::span<const float> features, std::span<const float> summary,
                   std::size_t hp, std::size_t wp) const;

  // rows rows of in, each of w.size() values, normalised into out (in == out allowed):
  // f64 mean and population variance, epsilon 1e-6, scaled by w and shifted by b.
  static void layerNorm(const float* in, float* out, std::size_t rows, std::span<const float> w,
                        std::span<const float> b);
  // The head-major copies of Q, K and V and the score rows of an attention over n
  // tokens, taken once for every block of a forward (each block writes them whole).
  struct AttnScratch {
    PmrArray<float> q, k, v, scores;
    std::size_t n = 0, chunks = 1;  // tokens, and chunks of queries with score rows of their own
  };
  Result<AttnScratch> attnScratch(std::pmr::memory_resource& gpa, std::size_t n) const;
  // Self-attention of n tokens over `heads` heads, no mask, from the rows of qkv (n x
  // 3 * width: Q, K, V) into out (n x width), in a scratch made for n tokens.
  void attention(AttnScratch& scratch, const float* qkv, float* out) const;
  // The same with its scratch from gpa, freed before it returns; only OutOfMemory.
  Status attention(std::pmr::memory_resource& gpa, const float* qkv, float* out, std::size_t n) const;
  // The exact GELU through erf (both evaluated in f64).
  static float geluExact(float x);
  // v[i] = geluExact(v[i]) and x[i] = x[i] + y[i] for i < n, split over the pool.
  static void geluAll(float* v, std::size_t n);
  static void addInto(float* x, const float* y, std::size_t n);
  // erf by the rational approximation 7.1.26 of Abramowitz and Stegun (|error| < 1.5e-7).
  static double erf(double x);

  // The trunk from the file: MissingTensor at the first absent tensor, BadDimensions
  // for a tensor holding fewer values than are read, OutOfMemory. Nothing stays
  // allocated on failure.
  static Result<std::unique_ptr<VisionTrunk>> load(const gguf::ModelFile& mf, const TrunkShape& s = {});
  // count values of the named tensor (see nemotron::dequantCount).
  static Result<F32s> deqAlloc(const gguf::ModelFile& mf, std::string_view name, std::size_t count);
  // "v.model.blocks.{d}.{suffix}", the index in decimal.
  static std::string tn(std::size_t block, std::string_view suffix);
  // Frees every array.
  void deinit();
};

// One decoder block ("dec.blk.{d}.{suffix}").
struct DBlock {
  F32s sa_qw, sa_qb, sa_kw, sa_kb, sa_vw, sa_vb, sa_ow, sa_ob, sa_nw, sa_nb;
  F32s ca_qw, ca_qb, ca_kw, ca_kb, ca_vw, ca_vb, ca_ow, ca_ob, ca_nw, ca_nb;
  F32s up_w, up_b, dn_w, dn_b, fn_nw, fn_nb;
};

// The ids that open every output, in order, and the decoder's fixed numbers: 16
// attention heads (queries scaled by 0.125), embeddings scaled by 32.
inline constexpr std::array<std::uint32_t, 6> kStartIds = {2, 0, 50004, 50008, 50001, 50010};
inline constexpr std::uint32_t kStopId = 2;
inline constexpr float kRepPenalty = 1.1f;
inline constexpr std::size_t kDecoderHeads = 16;

struct Decoder {
  F32s tok_embd, embd_nw, embd_nb, out_nw, out_nb;
  std::array<DBlock, kDecoderBlocks> blocks;
  DecoderShape shape;  // the counts it was loaded with

  using Ids = std::pmr::vector<std::uint32_t>;

  // Greedy decoding over the memory (n_kv rows of `dim`): the six start ids, then at most
  // max_new generated ids, the last of which is eos when decoding stopped on it. Every
  // distinct id of the list so far has its logit penalised once per step. Self-attention
  // keys and values are cached, so each step after the first runs one row. The list
  // comes from gpa and belongs to the caller; all working memory comes from gpa and is
  // released before return. keep_going, when set, is asked before every step (false:
  // ClientLeft). OutOfMemory (nothing left allocated); BadDimensions for a memory
  // shorter than n_kv rows.
  Result<Ids> generateCached(std::pmr::memory_resource& gpa, std::span<const float> memory, std::size_t n_kv,
                             std::size_t max_new, std::uint32_t eos, float rep_penalty,
                             const std::function<bool()>& keep_going = {}) const;
  // Attention of nq query rows (row i is position q_base + i) over the first nkv rows of
  // k and v, 16 heads of dim / 16 columns, all rows `dim` wide. Causal: row i sees keys
  // 0 .. q_base + i. A row that sees no key gets zeros. The score rows come from gpa and
  // are freed before return; only OutOfMemory. head_major: k and v are held by head
  // instead (head h's nkv rows of dim / 16 values from h * nkv * dim / 16), with the
  // same results.
  Status mha(std::pmr::memory_resource& gpa, const float* q, const float* k, const float* v, float* out,
             std::size_t nq, std::size_t nkv, bool causal, std::size_t q_base, bool head_major = false) const;
  // Divides each positive logit of a distinct id of `ids` by the penalty and multiplies
  // the others by it, once per id however often it occurs. `seen` holds one zero byte
  // per logit and is zero again on return.
  static void repetitionPenalty(std::span<float> logits, std::span<const std::uint32_t> ids, float penalty,
                                std::span<std::uint8_t> seen);
  // The index of the first largest logit; NaN never wins (0 when nothing beats -inf).
  static std::size_t argmaxFirst(std::span<const float> logits);

  static Result<std::unique_ptr<Decoder>> load(const gguf::ModelFile& mf, const DecoderShape& s = {});
  static Result<F32s> deqAlloc(const gguf::ModelFile& mf, std::string_view name, std::size_t count);
  // "dec.blk.{d}.{suffix}", the index as one decimal digit (blocks 0 to 9).
  static std::string tn(std::size_t block, std::string_view suffix);
  void deinit();
};

// One request's decoding state, from gpa: the cross keys and values of every layer, the
// self-attention cache of `cap` rows per layer, the row buffers and the logits.
// generateCached runs on it; tests read its logits.
class DecodeState {
 public:
  static Result<DecodeState> init(const Decoder& d, std::pmr::memory_resource& gpa, std::span<const float> memory,
                                  std::size_t n_kv, std::size_t cap);
  // The forward of ids[processed ..] (at most six rows, positions below cap), their keys
  // and values written to the cache. OutOfMemory; BadDimensions for rows out of range.
  Status forward(std::span<const std::uint32_t> ids, std::size_t processed);
  // The logits of the last row of the latest forward.
  std::span<float> logits();
  // One zero byte per logit, for the repetition penalty.
  std::span<std::uint8_t> seen() { return {seen_.data(), seen_.size()}; }

 private:
  using Buf = PmrArray<float>;
  const Decoder* d_ = nullptr;
  std::pmr::memory_resource* gpa_ = nullptr;
  std::size_t n_kv_ = 0, cap_ = 0, last_ = 0;
  std::array<Buf, kDecoderBlocks> ck_, cv_, sk_, sv_;
  Buf x_, h_, q_, a_, o_, u_, hl_, logits_, zero_;
  PmrArray<std::uint8_t> seen_;
};

}  // namespace engine::nemotron_parse
