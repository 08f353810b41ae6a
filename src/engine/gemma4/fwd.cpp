// Forward buffers and the key/value cache of one Gemma4 generation.
#include "engine/gemma4/fwd.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "engine/quant.h"
#include "env.h"
#include "par.h"

namespace engine::gemma4_dense {

namespace {


// a * b without overflow, else OutOfMemory.
Result<std::size_t> mulChecked(std::size_t a, std::size_t b) {
  // Dividing the limit by 4 first leaves room for the product times sizeof(float) as well; a zero
  // a is tested first because it would be a divisor.
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / 4 / a) return fail(Err::OutOfMemory);
  return a * b;
}

}  // namespace

// ---- KvCache ---------------------------------------------------------------------------

KvElem kvElem() {
  const auto v = env::get("ORV_G4_KV");
  if (!v) return KvElem::f32;
  if (env::asciiIeq(*v, "off") || env::asciiIeq(*v, "f32") || *v == "0" || env::asciiIeq(*v, "false"))
    return KvElem::f32;
  return KvElem::f16;
}

Result<KvCache> KvCache::init(const Gemma4Model& m, std::size_t cap) {
  try {
    KvCache c;
    // Fixed here for the cache's life: kvElem reads the environment at every call, and a later
    // change must not alter how these arrays are read.
    c.elem = kvElem();
    c.cap = cap;
    c.k.resize(m.n_layers);
    c.v.resize(m.n_layers);
    c.kh.resize(m.n_layers);
    c.vh.resize(m.n_layers);
    for (std::size_t l = 0; l < m.n_layers; ++l) {
      const Layer& L = m.layer[l];
      if (!L.k_w) continue;
      auto n = mulChecked(cap, L.kvh * L.hd);
      if (!n) return fail(n.error());
      // Only the pair of the active type gets storage. With cap 4096 and kvh * hd = 512, each
      // array holds 2,097,152 values: 8 MiB as f32, 4 MiB as f16.
      if (c.elem == KvElem::f32) {
        c.k[l].assign(*n, 0.0f);
        c.v[l].assign(*n, 0.0f);
      } else {
        c.kh[l].assign(*n, 0);
        c.vh[l].assign(*n, 0);
      }
    }
    auto scores = ChunkRows::init(cap);
    if (!scores) return fail(scores.error());
    c.scores = std::move(*scores);
    return c;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Positions lie back to back, so with kvd 512 position 3 starts at element 1536. Nothing is
// checked here: the caller keeps pos below cap, passes kvd equal to the layer's kvh * hd and picks
// a layer that has its own storage. len is not advanced.
void KvCache::writeKv(std::size_t li, std::size_t pos, std::size_t kvd, const float* key, const float* value) {
  const std::size_t off = pos * kvd;
  if (elem == KvElem::f32) {
    std::memcpy(k[li].data() + off, key, kvd * sizeof(float));
    std::memcpy(v[li].data() + off, value, kvd * sizeof(float));
    return;
  }
  quant::f32ToF16Row(key, kh[li].data() + off, kvd);
  quant::f32ToF16Row(value, vh[li].data() + off, kvd);
}

namespace {
template <class V>
std::span<const std::uint8_t> bytesOf(const V& a) {
  return {reinterpret_cast<const std::uint8_t*>(a.data()), a.size() * sizeof(a[0])};
}
}  // namespace

// Spans the full capacity, not just the len positions written so far; the rest is still zero from
// init unless something wrote there.
std::span<const std::uint8_t> KvCache::kRaw(std::size_t li) const {
  return elem == KvElem::f32 ? bytesOf(k[li]) : bytesOf(kh[li]);
}

std::span<const std::uint8_t> KvCache::vRaw(std::size_t li) const {
  return elem == KvElem::f32 ? bytesOf(v[li]) : bytesOf(vh[li]);
}

std::span<std::uint8_t> KvCache::kBytes(std::size_t li) {
  const auto r = kRaw(li);
  // Casting const away is valid because this method is non-const, so the vectors behind the view
  // are writable.
  return {const_cast<std::uint8_t*>(r.data()), r.size()};
}

std::span<std::uint8_t> KvCache::vBytes(std::size_t li) {
  const auto r = vRaw(li);
  return {const_cast<std::uint8_t*>(r.data()), r.size()};
}

// ---- Fwd -------------------------------------------------------------------------------

Result<Fwd> Fwd::init(const Gemma4Model& m) {
  // Head sizes can differ between layers, so the maxima over all of them let one set of buffers
  // serve the whole stack.
  std::size_t max_q = 0, max_kv = 0;
  for (const Layer& L : m.layer) {
    max_q = std::max(max_q, m.heads * L.hd);
    max_kv = std::max(max_kv, L.kvh * L.hd);
  }
  const std::size_t max_in = std::max({m.dim, m.ffn, max_q});
  // The per-layer input product may also go through qa, with ple_dim values.
  const std::size_t qa_cap = r256(std::max(max_in, m.ple_dim));
  const bool moe = m.n_expert > 0;
  const std::size_t E = m.expert_ffn, k = m.n_expert_used;
  // The general expert path keeps an expert's 2E gate/up values in act_gate and its E
  // products in act_up.
  const std::size_t gate_len = moe ? std::max(m.ffn, 2 * E) : m.ffn;
  const std::size_t up_len = moe ? std::max(m.ffn, E) : m.ffn;
  const std::size_t ple_len = m.ple_dim * m.n_layers;
  const std::size_t apad = moe ? r256(std::max(m.ffn, E)) : 0, xq = moe ? r256(m.dim) : 0;
  // Each chosen expert's activations start on a 256-value boundary, so no two experts share a
  // block or its scale.
  const std::size_t slot = r256(E);
  try {
    Fwd f;
    // Only the address is kept: the model must outlive this object and stay where it is.
    f.m = &m;
    f.x.assign(m.dim, 0.0f);
    f.xn.assign(m.dim, 0.0f);
    f.q.assign(max_q, 0.0f);
    f.kproj.assign(max_kv, 0.0f);
    f.vbuf.assign(max_kv, 0.0f);
    f.attn.assign(max_q, 0.0f);
    f.ff.assign(m.dim, 0.0f);
    f.act_gate.assign(gate_len, 0.0f);
    f.act_up.assign(up_len, 0.0f);
    f.down.assign(m.dim, 0.0f);
    auto qa = gemma4_pack::QuantAct::init(qa_cap);
    if (!qa) return fail(qa.error());
    f.qa = std::move(*qa);
    // One scale goes with every 256 values and one sum with every 32. A widest input of 2600
    // rounds up to 2816 values, giving 11 scales and 88 sums.
    f.w4_q.assign(qa_cap, 0);
    f.w4_s.assign(qa_cap / 256, 0.0f);
    f.w4_sum.assign(qa_cap / 32, 0);
    f.w4_pad.assign(qa_cap, 0.0f);
    f.ple.assign(ple_len, 0.0f);
    f.ple_tmp.assign(ple_len, 0.0f);
    f.moe_mlp.assign(moe ? m.dim : 0, 0.0f);
    f.moe_tmp.assign(moe ? m.dim : 0, 0.0f);
    f.moe_logits.assign(m.n_expert, 0.0f);
    f.moe_scratch.assign(m.n_expert, 0.0f);
    f.moe_xq.assign(xq, 0);
    f.moe_xs.assign(xq / 256, 0.0f);
    f.moe_xsum.assign(xq / 32, 0);
    f.moe_apad.assign(apad, 0.0f);
    f.moe_aq.assign(apad, 0);
    f.moe_as.assign(apad / 256, 0.0f);
    f.moe_asum.assign(apad / 32, 0);
    f.moe_gu.assign(2 * k * E, 0.0f);
    f.moe_dnout.assign(k * m.dim, 0.0f);
    f.moe_aq8.assign(k * slot, 0);
    f.moe_as8.assign(k * slot / 256, 0.0f);
    // Eight sums per 256-value block. With E = 700 and k = 4, slot is 768, so there are 3072
    // values, 12 scales and 96 sums.
    f.moe_asum8.assign(k * slot / 256 * 8, 0);
    auto rows = ChunkRows::init(std::max({qa_cap, E, m.ple_dim}));
    if (!rows) return fail(rows.error());
    f.rows = std::move(*rows);
    std::size_t max_hd = 0;
    for (const Layer& L : m.layer) max_hd = std::max(max_hd, L.hd);
    f.rope_half = max_hd / 2;
    // Every layer gets the same stride, rope_half, whatever its own head size. If the widest head
    // is 256, the stride is 128, and a layer with heads of 128 fills the first 64 entries and
    // leaves the others zero.
    f.rope_e.assign(m.n_layers * f.rope_half, 0.0f);
    f.rope_cs.assign(2 * f.rope_half, 0.0f);
    for (std::size_t l = 0; l < m.n_layers; ++l) {
      const Layer& L = m.layer[l];
      // The frequencies do not depend on the position, so they are worked out once here; a step
      // only has to multiply them by its position.
      ropeFreqs(L.hd, L.kind == LayerKind::global ? m.theta_global : m.theta_swa, L.rope_freqs,
                f.rope_e.data() + l * f.rope_half);
    }
    return f;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace engine::gemma4_dense
