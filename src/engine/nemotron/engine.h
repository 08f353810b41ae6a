// The state of one Nemotron-H sequence and the forward pass of one position.
//
// A step carries one token's embedding (or an embedding row supplied from outside)
// through every layer in order — Mamba-2, attention or feed-forward, each behind an
// RMS pre-norm and added back into the residual stream — and, when asked, through the
// final norm and the output head into logits. Prompts run one position at a time.
// The model is shared read-only; an engine belongs to one request at a time, and a
// clone is an independent deep copy (the prefix snapshots of the decode loop).
//
// Numerics: f32 values; norm sums, attention dots, softmax sums and the plain products
// accumulate in f64. Norm epsilon 1e-5. No positional rotation: causality comes from
// the key/value lists holding only the positions processed so far.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/nemotron/matvec.h"
#include "engine/nemotron/model.h"
#include "err.h"

namespace engine::nemotron {

inline constexpr float kEps = 1e-5f;

// out_i = (inv * x_i) * w_i with inv = 1 / sqrt(mean of squares + 1e-5) (sum in f64).
void rmsNormInto(float* out, const float* x, const float* w, std::size_t n);
// max(v, 0) squared, in f32 (0 for NaN). The comparison becomes a mask, not a branch:
// half the values of a layer are negative in no order a predictor could follow.
inline float relu2(float v) {
  const std::uint32_t keep = 0u - static_cast<std::uint32_t>(v > 0.0f);
  const float r = std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) & keep);
  return r * r;
}

class Engine {
 public:
  // A fresh sequence: zero Mamba states, empty key/value and token lists, the scratch.
  // OutOfMemory only.
  static Result<std::unique_ptr<Engine>> init(const Model& m);
  // An independent copy of this engine's states, lists and position. OutOfMemory only.
  Result<std::unique_ptr<Engine>> clone() const;
  // Frees every state, list and the scratch (the engine is empty afterwards).
  void deinit();

  // One position from a token id: its embedding row, every layer, and the logits
  // (vocab values) when logits is not null. MissingTensor for a weight the file lacks,
  // InvalidData for an id past the embedding's rows, OutOfMemory.
  Status stepInner(std::uint32_t token, float* logits);
  Status stepLogits(std::uint32_t token, float* logits) { return stepInner(token, logits); }
  // One position from an embedding row supplied from outside (its first dim values);
  // records the marker id. Logits only when asked for.
  Status stepEmbed(std::uint32_t marker, const float* row, float* logits = nullptr);
  // The layers on the residual stream (residual(): its dim values are the input and,
  // afterwards, the output of the layers).
  Status runLayers(float* logits);
  float* residual() { return x(); }

  // A prompt position: a token id (its embedding row), or, with row set, an embedding
  // row supplied from outside (its first dim values) recorded under the id.
  struct PromptPos {
    std::uint32_t id = 0;
    const float* row = nullptr;
  };
  // The positions in blocks of up to `block` (below 2: one step each). Within a block
  // every product reads its weight once for all rows, the Mamba-2 convolution and scan
  // and the attention run position after position; the states, lists and logits (of
  // the last position, when logits is not null) are bit for bit those of stepping.
  // Errors as the steps; a block whose ids fail is refused before it runs (the blocks
  // before it stay done). keep_going, when set, is asked before every block (every
  // position when stepping): false stops the prompt there and prefill returns false.
  Result<bool> prefill(std::span<const PromptPos> pos, float* logits, std::size_t block,
                       const std::function<bool()>& keep_going = {});

  const Model& model() const { return *m_; }
  std::size_t nPast() const { return n_past_; }
  const std::vector<std::uint32_t>& toks() const { return toks_; }
  // Element count of the token list, scratch and every per-layer state and list.
  std::size_t elementCount() const;

  // Per-layer state (empty where the layer kind keeps none).
  // conv_state: the raw convolution inputs of the three previous positions, oldest
  // first (3 * conv_dim); ssm_state: (head, channel, state) at ((h * head_dim + p) *
  // d_state + n); kv_k / kv_v: kv_heads * head_dim values per position, head-major.
  std::vector<F32s> conv_state, ssm_state, kv_k, kv_v;

  // Wall time of each layer block by kind (mamba, attention, feed-forward), summed while
  // set; for benchmarks.
  struct LayerTimes {
    std::array<std::uint64_t, 3> ns{}, count{};
  };
  LayerTimes* layer_times = nullptr;

 private:
  explicit Engine(const Model& m) : m_(&m) {}
  Status mambaStep(std::size_t l);
  Status attnStep(std::size_t l);
  Status moeBlock(std::size_t l);
  // The expert products of moeBlock as one chain (false, nothing done, when a product
  // is not fused or a hidden width is not whole q8 blocks).
  bool moeChain(std::size_t l, std::size_t nj, const QAct& qa, const std::size_t* idx);
  Status ffnStep(std::size_t l);
  // The same layers for a block of rows (block.cpp; Block holds its buffers).
  struct Block;
  Status runBlock(Block& b, std::size_t rows, float* logits);
  Status mambaRows(Block& b, std::size_t l, std::size_t rows);
  Status attnRows(Block& b, std::size_t l, std::size_t rows);
  Status ffnRows(Block& b, std::size_t l, std::size_t rows);
  Status moeRows(Block& b, std::size_t l, std::size_t rows);
  // Scratch regions: x, xn, out (dim each), zxbcdt (d_in_proj), conv (conv_dim),
  // y (d_inner), then the work area (attention: q and its output; feed-forward: the
  // hidden values and an expert's output).
  float* x() { return scratch_.data(); }
  float* xn() { return scratch_.data() + m_->d.dim; }
  float* out() { return scratch_.data() + 2 * m_->d.dim; }
  float* zxbcdt() { return scratch_.data() + 3 * m_->d.dim; }
  float* conv() { return zxbcdt() + m_->d.d_in_proj; }
  float* y() { return conv() + m_->d.conv_dim; }
  float* work() { return y() + m_->d.d_inner; }

  // Working buffers of an expert layer: the hidden values of every chosen expert and the
  // shared one, their q8 forms and their outputs (so the products of all experts run as
  // one pass each).
  struct MoeBuffers {
    F32s h, d;
    std::vector<QAct> q;
  };

  const Model* m_;
  std::unique_ptr<MoeBuffers> moe_;
  // The q8 forms of a layer's input and of its middle values (a Mamba-2 block's gated
  // output, a dense feed-forward block's hidden values) for its one-pass chains.
  std::vector<QAct> q_;
  // Attention scores of every head over the positions so far (grown as needed).
  F32s scores_;
  std::size_t n_past_ = 0;
  std::vector<std::uint32_t> toks_;
  F32s scratch_;
};

}  // namespace engine::nemotron
