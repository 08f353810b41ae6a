// Nemotron-H sequence state: creation, deep copies, and the per-position frame
// (embedding row, layers, final norm and output head).
#include "engine/nemotron/engine.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "engine/nemotron/matvec.h"
#include "engine/quant.h"
#include "engine/runner/internal.h"

namespace engine::nemotron {

// Holds the state of one sequence and advances it by one position per step. A step records an id,
// writes an embedding row to x() and calls runLayers, which norms the stream into xn(), runs the
// layer for its kind and adds out() back to x(). The layers share one scratch allocation, so steps
// on an engine must not overlap. The states and lists carry over from position to position, and
// clone copies just these onto a newly initialized engine.
void rmsNormInto(float* out, const float* x, const float* w, std::size_t n) {
  const float inv = runner::rmsInv(x, n, kEps);
  for (std::size_t i = 0; i < n; ++i) out[i] = (inv * x[i]) * w[i];
}

Result<std::unique_ptr<Engine>> Engine::init(const Model& m) {
  if (!m.cache) return fail(Err::Failed);  // only models whose load finished run
  try {
    std::unique_ptr<Engine> e(new Engine(m));
    const Dims& d = m.d;
    const std::size_t L = d.layers;
    e->conv_state.resize(L);
    e->ssm_state.resize(L);
    e->kv_k.resize(L);
    e->kv_v.resize(L);
    for (std::size_t l = 0; l < L; ++l) {
      if (d.kinds[l] != LayerKind::mamba) continue;
      e->conv_state[l].assign(3 * d.conv_dim, 0.0f);
      e->ssm_state[l].assign(d.ssm_heads * d.ssm_head_dim * d.d_state, 0.0f);
    }
    // Must cover the regions that x() to work() carve out: three rows of dim, then zxbcdt, conv
    // and y. The fourth dim, maxFfn and the two attention widths remain for work().
    const std::size_t len = 4 * d.dim + d.d_in_proj + d.conv_dim + d.d_inner + d.maxFfn() +
                            2 * d.attn_heads * d.attn_head_dim;
    e->scratch_.assign(len, 0.0f);
    e->q_.resize(2);
    if (d.n_experts > 0) {
      // One slot per chosen expert plus one for the shared expert: top_k 4 gives 5.
      const std::size_t nj = d.top_k + 1;
      e->moe_ = std::make_unique<MoeBuffers>();
      e->moe_->h.assign(nj * d.maxFfn(), 0.0f);
      e->moe_->d.assign(nj * d.dim, 0.0f);
      e->moe_->q.resize(nj);
    }
    return e;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::unique_ptr<Engine>> Engine::clone() const {
  // Scratch and expert buffers come new from init and scores_ starts empty, since they hold
  // working values only.
  auto c = init(*m_);
  if (!c) return c;
  try {
    Engine& e = **c;
    e.conv_state = conv_state;
    e.ssm_state = ssm_state;
    e.kv_k = kv_k;
    e.kv_v = kv_v;
    e.toks_ = toks_;
    e.n_past_ = n_past_;
    return c;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);  // the partial copy is freed with c
  }
}

void Engine::deinit() {
  // Swapping with an empty temporary releases the memory, where clear() would keep the capacity.
  // x() has no storage afterwards, so no step may follow.
  for (auto* a : {&conv_state, &ssm_state, &kv_k, &kv_v}) std::vector<F32s>().swap(*a);
  std::vector<std::uint32_t>().swap(toks_);
  F32s().swap(scratch_);
  std::vector<QAct>().swap(q_);
  F32s().swap(scores_);
  moe_.reset();
  n_past_ = 0;
}

std::size_t Engine::elementCount() const {
  std::size_t n = toks_.size() + scratch_.size();
  for (const auto* a : {&conv_state, &ssm_state, &kv_k, &kv_v})
    for (const F32s& v : *a) n += v.size();
  return n;
}

Status Engine::stepInner(std::uint32_t token, float* logits) {
  const Model& m = *m_;
  if (!m.embd) return fail(Err::MissingTensor);
  // Checked before the push, so a refused id leaves the token list as it was.
  if (token >= m.embd->rows()) return fail(Err::InvalidData);
  try {
    toks_.push_back(token);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  const std::uint64_t row = m.absOf(*m.embd) + token * quant::rowBytes(m.embd->ty, m.d.dim);
  quant::dequantRow(m.bytes(), m.embd->ty, row, m.d.dim, x());
  return runLayers(logits);
}

Status Engine::stepEmbed(std::uint32_t marker, const float* row, float* logits) {
  try {
    toks_.push_back(marker);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  std::copy(row, row + m_->d.dim, x());
  return runLayers(logits);
}

Status Engine::runLayers(float* logits) {
  const Model& m = *m_;
  const Dims& d = m.d;
  const Cache& c = *m.cache;
  for (std::size_t l = 0; l < d.layers; ++l) {
    // The clock is read only while timing is on; the span takes in the norm but not the residual
    // sum below.
    const auto t0 = layer_times ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    rmsNormInto(xn(), x(), c.attn_norm[l].data(), d.dim);
    Status st;
    switch (d.kinds[l]) {
      case LayerKind::mamba: st = mambaStep(l); break;
      case LayerKind::attention: st = attnStep(l); break;
      case LayerKind::moe: st = m.usesExperts(l) ? moeBlock(l) : ffnStep(l); break;
    }
    if (!st) return st;
    if (layer_times) {
      const auto k = static_cast<std::size_t>(d.kinds[l]);
      layer_times->ns[k] += static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
      ++layer_times->count[k];
    }
    float* xs = x();
    const float* o = out();
    for (std::size_t i = 0; i < d.dim; ++i) xs[i] = xs[i] + o[i];
  }
  // Counted only once every layer has succeeded; until then n_past_ is the number of positions
  // before this one.
  ++n_past_;
  if (logits) {
    if (!m.output) return fail(Err::MissingTensor);
    // The final norm goes to xn(), so residual() still gives the stream as the layers left it.
    rmsNormInto(xn(), x(), c.out_norm.data(), d.dim);
    matvecTensor(m, *m.output, 0, xn(), nullptr, logits);
  }
  return {};
}

}  // namespace engine::nemotron
