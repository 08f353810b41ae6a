// The batched Gemma4 decode step and its raw-block helpers.
#include "engine/gemma4/step_batch.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "engine/quant.h"
#include "kernels.h"
#include "par.h"

namespace engine::gemma4_dense {

using gguf::GgmlType;

namespace {



// The products of one group for all rows of the tick.
class Groups {
 public:
  // rp_ rounds the row count up to even, so 3 rows become 4 and 4 stay 4. The int8 path works on
  // rp_ rows, the raw-block path on rn_.
  Groups(const Gemma4Model& m, StepBatchScratch& s, std::size_t rn) : m_(m), s_(s), rn_(rn), rp_(rn + rn % 2) {}

  // Raw-block mode of the tick and every weight admitted for in_len.
  bool raw(bool w4, std::size_t in_len, std::initializer_list<std::optional<T>> ws) const {
    // The group goes raw as a whole or not at all, because its products share one staged input.
    // Absent optional weights are skipped, so a layer without its own keys or values can still
    // qualify.
    if (!w4) return false;
    for (const auto& w : ws)
      if (w && !Fwd::w4Supported(w->ty, in_len)) return false;
    return true;
  }
  // Input rows of in_len at `in` (room for a padding row) for the int8 GEMMs.
  void setInt8(float* in, std::size_t in_len) {
    // The buffer is reused between groups, so the padding row may hold old values and is cleared
    // each time. With 3 rows, row index 3 is zeroed.
    if (rn_ % 2 == 1) std::fill(in + rn_ * in_len, in + (rn_ + 1) * in_len, 0.0f);
    s_.ba.set(in, rp_, in_len);
  }
  void gemm(const PackedWeight& p, float* out) { s_.ba.gemm(p, out); }
  // The staged rows stay in the scratch until the next stage call, so gemvRaw must follow the
  // stage of its own input, with the same in_len.
  void stage(const float* in, std::size_t in_len) { w4BatchStage(s_, in, rn_, in_len); }
  void gemvRaw(T w, std::size_t out_len, std::size_t in_len, float* out) {
    w4BatchGemv(m_, s_, w, out_len, in_len, rn_, out, out_len);
  }

 private:
  const Gemma4Model& m_;
  StepBatchScratch& s_;
  std::size_t rn_, rp_;
};

}  // namespace

// Sizes the buffers for the widest layer, so one scratch serves all layers of a tick of up to
// max_r requests. If an allocation fails, the partly built scratch is released and OutOfMemory is
// returned.
Result<std::unique_ptr<StepBatchScratch>> StepBatchScratch::init(const Gemma4Model& m, std::size_t max_r) {
  std::size_t max_q = 0, max_kv = 0;
  for (const Layer& L : m.layer) {
    max_q = std::max(max_q, m.heads * L.hd);
    max_kv = std::max(max_kv, L.kvh * L.hd);
  }
  // Covers the widths that enter a product as input: dim for {q, k, v}, {gate, up} and the head,
  // the query width for o, and ffn for down. Key/value width is only an output, so it is left out.
  const std::size_t kmax = r256(std::max({m.dim, m.ffn, max_q}));
  // One more row than the tick holds: the zero row that makes an odd count even.
  const std::size_t rows = max_r + max_r % 2;
  try {
    auto s = std::make_unique<StepBatchScratch>();
    auto ba = gemma4_pack::BatchAct::init(rows, kmax);
    if (!ba) return fail(ba.error());
    s->ba = std::move(*ba);
    s->xn.assign(rows * kmax, 0.0f);
    s->qb.assign(rows * max_q, 0.0f);
    s->kb.assign(rows * max_kv, 0.0f);
    s->vb.assign(rows * max_kv, 0.0f);
    s->at.assign(rows * max_q, 0.0f);
    s->ob.assign(rows * m.dim, 0.0f);
    s->gb.assign(rows * m.ffn, 0.0f);
    s->ub.assign(rows * m.ffn, 0.0f);
    s->db.assign(rows * m.dim, 0.0f);
    s->lg.assign(rows * m.vocab, 0.0f);
    s->wq.assign(rows * kmax, 0);
    s->ws.assign(rows * (kmax / 256), 0.0f);
    s->wsum.assign(rows * (kmax / 32), 0);
    s->wpad.assign(kmax, 0.0f);
    s->cap = max_r;
    s->kmax = kmax;
    return s;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

void StepBatchScratch::deinit() { *this = StepBatchScratch{}; }

// Quantises each input row into consecutive slots of wq, ws and wsum. With a padded width of 512,
// a row takes 512 codes, 2 scales and 16 sums, so row 3 begins at 1536, 6 and 48. w4BatchGemv
// recomputes these offsets from in_len.
void w4BatchStage(StepBatchScratch& s, const float* src, std::size_t rn, std::size_t in_len) {
  const std::size_t kp = r256(in_len);
  for (std::size_t r = 0; r < rn; ++r) {
    const float* row = src + r * in_len;
    if (kp != in_len) {
      // Source rows lie in_len apart, so quantising kp values in place would run into the next
      // row. The pad is cleared for every row before the copy, which keeps the tail zero.
      std::fill(s.wpad.begin(), s.wpad.begin() + static_cast<std::ptrdiff_t>(kp), 0.0f);
      std::copy(row, row + in_len, s.wpad.begin());
      row = s.wpad.data();
    }
    quant::quantQ8(row, kp, s.wq.data() + r * kp, s.ws.data() + r * (kp / 256), s.wsum.data() + r * (kp / 32));
  }
  s.wlen = in_len;
}

// Multiplies one matrix with every staged row, writing row r at out + r * out_stride. An
// interleaved form registered under the weight's offset is preferred, then the fused Q4_0 product
// on kernel tiers below 2, then the raw kernel of the weight's type.
void w4BatchGemv(const Gemma4Model& m, StepBatchScratch& s, T w, std::size_t out_len, std::size_t in_len,
                 std::size_t rn, float* out, std::size_t out_stride) {
  const std::size_t kp = r256(in_len);
  auto xq = [&](std::size_t r) { return s.wq.data() + r * kp; };
  auto xs = [&](std::size_t r) { return s.ws.data() + r * (kp / 256); };
  auto xsum = [&](std::size_t r) { return s.wsum.data() + r * (kp / 32); };
  if (!m.q40il.empty()) {
    if (auto it = m.q40il.find(w.base); it != m.q40il.end()) {
      // Each group range is read once from memory and serves every row while cached.
      const kernels::Q40il& il = it->second;
      par::par_ranges(il.n / 4, [&](std::size_t gs, std::size_t ge) {
        for (std::size_t r = 0; r < rn; ++r) il.gemv(xq(r), xs(r), xsum(r), out + r * out_stride, gs, ge);
      });
      return;
    }
  }
  const std::uint8_t* wp = m.data() + w.base;
  if (kernels::nativeTier() < 2 && w.ty == GgmlType::Q4_0) {
    for (std::size_t r = 0; r < rn; ++r)
      Fwd::fusedQ40Matvec(m.file->mapping(), w.base, out_len, in_len, xq(r), xs(r), xsum(r), out + r * out_stride);
    return;
  }
  // Work is split by output index rather than by request, so each range of weight rows is applied
  // to all requests before the thread moves on.
  par::par_ranges(out_len, [&](std::size_t rs, std::size_t re) {
    for (std::size_t r = 0; r < rn; ++r) {
      float* o = out + r * out_stride;
      switch (w.ty) {
        case GgmlType::Q4_0: kernels::q40_gemv_fast_raw(wp, xq(r), xs(r), xsum(r), o, in_len, rs, re); break;
        case GgmlType::Q8_0: kernels::q80_gemv_fast_raw(wp, xq(r), xs(r), o, in_len, rs, re); break;
        case GgmlType::Q4_K: kernels::q4k_gemv_fast_raw(wp, xq(r), xs(r), xsum(r), o, in_len, rs, re); break;
        case GgmlType::Q6_K: kernels::q6k_gemv_fast_raw(wp, xq(r), xs(r), o, in_len, rs, re); break;
        default: break;  // never admitted
      }
    }
  });
}

// Runs one token for each request, keeping them in step layer by layer so that the large products
// are shared. Hidden state stays in each request's own Fwd, and the scratch only carries the
// inputs and outputs of the shared products. The row count must not exceed the scratch's cap.
// Groups that are not raw need the model's int8 packs; only the down projection can fall back to
// f32.
void stepBatch(const Gemma4Model& m, StepBatchScratch& s, std::span<const StepReq> rows) {
  const std::size_t R = rows.size(), dim = m.dim;
  Groups g(m, s, R);
  // computePle reads x as the bare embedding, so it has to run before any layer changes x.
  // perLayerInput later takes its slice of the result in each layer.
  for (const StepReq& q : rows) {
    q.fwd->embed(q.token, q.fwd->x.data());
    if (m.ple_dim > 0) q.fwd->computePle(q.token);
  }
  // Read once, so every group of the tick is judged under the same mode.
  const bool w4 = w4Mode() != W4Mode::off || q40ilEnabled();
  for (std::size_t li = 0; li < m.n_layers; ++li) {
    const Layer& L = m.layer[li];
    const LayerPacks* lp = m.packs ? &m.packs->layer[li] : nullptr;
    const std::size_t hd = L.hd, qd = m.heads * hd, kvd = L.kvh * hd, F = L.ffn;

    // Attention: {q, k, v} for all rows, then each row over its own cache.
    for (std::size_t r = 0; r < R; ++r) rmsInto(s.xn.data() + r * dim, rows[r].fwd->x.data(), dim, L.attn_norm, m.eps);
    if (g.raw(w4, dim, {L.q_w, L.k_w, L.v_w})) {
      g.stage(s.xn.data(), dim);
      g.gemvRaw(L.q_w, qd, dim, s.qb.data());
      if (L.k_w) g.gemvRaw(*L.k_w, kvd, dim, s.kb.data());
      if (L.v_w) g.gemvRaw(*L.v_w, kvd, dim, s.vb.data());
    } else {
      g.setInt8(s.xn.data(), dim);
      g.gemm(lp->q, s.qb.data());
      if (L.k_w) g.gemm(*lp->k, s.kb.data());
      if (L.v_w) g.gemm(*lp->v, s.vb.data());
    }
    // Keys double as values: the raw key projection, before its norm and rotation.
    if (L.k_w && !L.v_w) std::copy(s.kb.begin(), s.kb.begin() + static_cast<std::ptrdiff_t>(R * kvd), s.vb.begin());
    // Requests may stand at different positions, so rotation, window and cache are handled per
    // row. The cache write must precede attnOver because the span includes the current position:
    // in a sliding layer with a window of 512, position 600 gives start 89 and 512 positions.
    for (std::size_t r = 0; r < R; ++r) {
      Fwd& f = *rows[r].fwd;
      KvCache& c = *rows[r].cache;
      const std::size_t pos = c.len;
      float* qrow = s.qb.data() + r * qd;
      float* krow = L.k_w ? s.kb.data() + r * kvd : nullptr;
      float* vrow = s.vb.data() + r * kvd;
      f.qkNormRope(li, qrow, krow, vrow, pos);
      if (L.k_w) c.writeKv(li, pos, kvd, krow, vrow);
      std::copy(qrow, qrow + qd, f.q.begin());
      const std::size_t start = f.windowStart(L, pos);
      f.attnOver(c, L, start, pos + 1 - start);
      // Packs the attention results qd apart, so that the output projection can again take all
      // rows as one input.
      std::copy(f.attn.begin(), f.attn.begin() + static_cast<std::ptrdiff_t>(qd), s.at.begin() + r * qd);
    }
    if (g.raw(w4, qd, {L.o_w})) {
      g.stage(s.at.data(), qd);
      g.gemvRaw(L.o_w, dim, qd, s.ob.data());
    } else {
      g.setInt8(s.at.data(), qd);
      g.gemm(lp->o, s.ob.data());
    }
    for (std::size_t r = 0; r < R; ++r) {
      Fwd& f = *rows[r].fwd;
      rmsInto(f.xn.data(), s.ob.data() + r * dim, dim, L.attn_post_norm, m.eps);
      addInto(f.x.data(), f.xn.data(), dim);
    }

    // Feed-forward.
    if (L.isMoe()) {
      // The mixture layers run request by request, each leaving its result in its own Fwd's down,
      // which the next loop normalises and adds to x.
      for (const StepReq& q : rows) q.fwd->moeFfn(L, li);
      for (const StepReq& q : rows) {
        Fwd& f = *q.fwd;
        rmsInto(f.xn.data(), f.down.data(), dim, L.ffn_post_norm, m.eps);
        addInto(f.x.data(), f.xn.data(), dim);
      }
    } else {
      for (std::size_t r = 0; r < R; ++r) rmsInto(s.xn.data() + r * dim, rows[r].fwd->x.data(), dim, L.ffn_norm, m.eps);
      if (g.raw(w4, dim, {L.gate_w, L.up_w})) {
        g.stage(s.xn.data(), dim);
        g.gemvRaw(L.gate_w, F, dim, s.gb.data());
        g.gemvRaw(L.up_w, F, dim, s.ub.data());
      } else {
        g.setInt8(s.xn.data(), dim);
        g.gemm(lp->gate, s.gb.data());
        g.gemm(lp->up, s.ub.data());
      }
      // The gated product is left in gb, which then serves as the input of the down projection.
      for (std::size_t r = 0; r < R; ++r) geluGate(s.gb.data() + r * F, s.ub.data() + r * F, F);
      if (g.raw(w4, F, {L.down_w})) {
        g.stage(s.gb.data(), F);
        g.gemvRaw(L.down_w, dim, F, s.db.data());
      } else if (const PackedWeight* dp = lp ? opt(lp->down) : nullptr) {
        g.setInt8(s.gb.data(), F);
        g.gemm(*dp, s.db.data());
      } else {
        for (std::size_t r = 0; r < R; ++r)
          parMatvec(m.file->mapping(), L.down_w, dim, F, s.gb.data() + r * F, s.db.data() + r * dim,
                    rows[r].fwd->rows);
      }
      for (std::size_t r = 0; r < R; ++r) {
        Fwd& f = *rows[r].fwd;
        rmsInto(f.xn.data(), s.db.data() + r * dim, dim, L.ffn_post_norm, m.eps);
        addInto(f.x.data(), f.xn.data(), dim);
      }
    }

    // The output scale comes last, so it also applies to what perLayerInput added to x.
    for (const StepReq& q : rows) {
      Fwd& f = *q.fwd;
      if (m.ple_dim > 0) f.perLayerInput(L, lp, li);
      addScaleInto(f.x.data(), nullptr, L.out_scale, dim);
    }
  }
  // Lengths advance only after the last layer, since each layer takes its write position from len.
  for (const StepReq& q : rows) q.cache->len += 1;

  // The output head for all rows.
  for (std::size_t r = 0; r < R; ++r) rmsInto(s.xn.data() + r * dim, rows[r].fwd->x.data(), dim, m.out_norm, m.eps);
  // The embedding table doubles as the output matrix.
  if (g.raw(w4, dim, {m.embd})) {
    g.stage(s.xn.data(), dim);
    g.gemvRaw(m.embd, m.vocab, dim, s.lg.data());
  } else {
    g.setInt8(s.xn.data(), dim);
    g.gemm(m.packs->lm, s.lg.data());
  }
  // Each request's logits span must hold at least vocab values; the soft cap is applied to that
  // copy, not to the scratch.
  for (std::size_t r = 0; r < R; ++r) {
    const float* src = s.lg.data() + r * m.vocab;
    std::copy(src, src + m.vocab, rows[r].logits.begin());
    rows[r].fwd->softcap(rows[r].logits.data(), m.vocab);
  }
}

}  // namespace engine::gemma4_dense
