// One position through the dense decoder: norms, projections (f32 products or int8 packs),
// three-axis rotary embedding, attention over the cache, SwiGLU feed-forward from the
// file's quantised rows or the packs, and the logits.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "engine/dense.h"
#include "engine/dense/row_ranges.h"
#include "engine/javamath.h"
#include "engine/quant.h"
#include "engine/runner/internal.h"
#include "i8mm.h"
#include "par.h"

namespace engine::dense {

using gguf::GgmlType;

using detail::denseRowRanges;

namespace {

// Scores whose exponentials are taken at a time (a buffer on the stack).
constexpr std::size_t kExpRun = 64;
constexpr std::size_t kRun = DenseBlockScratch::kRun;

// Several packs of the same width against one activation x, their rows in one fan-out
// (x quantised once; each row's product is the one nativeProj computes).
template <std::size_t N>
void denseProjGroup(const kernels::PackedWeight* const (&ps)[N], float* const (&outs)[N], const float* x,
                    std::int8_t* codes, float* scales) {
  // The packs share one width, so the first pack's k serves for all, and the codes must be
  // complete before the fan-out reads them.
  kernels::quant_row_q8(x, ps[0]->k, codes, scales);
  std::size_t lens[N];
  for (std::size_t i = 0; i < N; ++i) lens[i] = ps[i]->n;
  detail::groupRanges(lens, [&](std::size_t i, std::size_t lo, std::size_t hi) {
    // gemv_rows takes the whole output and absolute row numbers, unlike dots in denseMatvecGroup,
    // which needs its output shifted by lo.
    ps[i]->gemv_rows(codes, scales, outs[i], lo, hi);
  });
}

// Several matrices against one activation x in one fan-out, each row as matvec makes it.
template <std::size_t N>
void denseMatvecGroup(const DenseMatrix* const (&ws)[N], const std::size_t (&lens)[N], float* const (&outs)[N],
                      const float* x) {
  detail::groupRanges(lens, [&](std::size_t i, std::size_t lo, std::size_t hi) {
    ws[i]->dots(x, lo, hi, outs[i] + lo);
  });
}

// Every binary16 pattern's f32 value (exact), for the attention's per-value reads of an
// fp16 cache.
const float* denseHalfTable() {
  // Built once on the first call and read-only afterwards, so pool jobs can share it; the index is
  // the 16-bit pattern itself, hence 65536 entries.
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (std::size_t h = 0; h < t.size(); ++h) t[h] = quant::f16ToF32(static_cast<std::uint16_t>(h));
    return t;
  }();
  return table.data();
}

template <class T>
void denseResize(std::vector<T>& v, std::size_t n) {
  // assign zeroes as well as sizes; a length beyond the vector's limit throws length_error, which
  // make turns into OutOfMemory.
  v.assign(n, T{});
}

}  // namespace

Result<DenseScratch> DenseScratch::make(const DenseModel& m, std::size_t cap) {
  DenseScratch s;
  try {
    const std::size_t qd = m.heads * m.hd, kd = m.kvDim();
    for (auto* v : {&s.xn, &s.proj, &s.xf, &s.y}) denseResize(*v, m.dim);
    for (auto* v : {&s.q, &s.att}) denseResize(*v, qd);
    for (auto* v : {&s.k, &s.v}) denseResize(*v, kd);
    for (auto* v : {&s.g, &s.u, &s.a}) denseResize(*v, m.ffn);
    // The codes hold the q8 form of whichever activation is being multiplied: dim values for most
    // products, ffn for the down projection and heads * hd for the attention output. One buffer of
    // the widest serves them in turn.
    const std::size_t widest = std::max({m.dim, m.ffn, qd});
    denseResize(s.codes, widest);
    // One scale per 256 values and one sum per 32, plus one for a remainder: 1000 values get 4
    // scales and 32 sums.
    denseResize(s.scales, widest / 256 + 1);
    denseResize(s.sums, widest / 32 + 1);
    s.workers = std::max<std::size_t>(1, par::num_threads());
    // A dequantised weight row has dim values for gate and up and ffn values for down, so a
    // worker's buffer must fit the longer.
    s.row_len = std::max(m.dim, m.ffn);
    denseResize(s.rows, s.workers * s.row_len);
    s.cap = cap;
    denseResize(s.scores, m.heads * cap);
    // Each head gets 2 * hd values: attendHead decodes keys into the first half and values into
    // the second.
    denseResize(s.krow, 2 * qd);
    denseResize(s.rc, m.hd / 2);
    denseResize(s.rs, m.hd / 2);
    (void)denseHalfTable();  // made here, before any pool job reads it
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
  return s;
}

Status DenseModel::embed(std::uint32_t id, float* out) const {
  // Rows are found by offset alone, so an id past the vocabulary would read bytes outside the
  // embedding.
  if (id >= vocab) return fail(Err::InvalidData);
  const std::size_t rb = quant::rowBytes(embd.ty, dim);
  quant::dequantRow(file->mapping().data(), embd.ty, embd.base + static_cast<std::size_t>(id) * rb, dim, out);
  return {};
}

void DenseModel::rmsInto(float* out, const float* x, const float* w, std::size_t n) const {
  // The factor is taken from all of x before out is written, so out may be x itself, as headRms
  // relies on. Keep the grouping (r * x) * w: another order of the products rounds differently.
  const float r = runner::rmsInv(x, n, eps);
  for (std::size_t i = 0; i < n; ++i) out[i] = (r * x[i]) * w[i];
}

void DenseModel::headRms(float* x, std::size_t n_heads, const float* w) const {
  for (std::size_t h = 0; h < n_heads; ++h) rmsInto(x + h * hd, x + h * hd, w, hd);
}

void DenseModel::ropeTables(std::int32_t pt, std::int32_t ph, std::int32_t pw, float* c, float* s) const {
  const std::size_t half = hd / 2;
  for (std::size_t i = 0; i < half; ++i) {
    std::int32_t comp = pt;
    // The first 60 indices cycle through the three components, so index 4 takes ph, and those from
    // 60 up take pt. With three equal components, as forwardBlock passes them, the choice makes no
    // difference.
    if (i < 60) comp = i % 3 == 0 ? pt : (i % 3 == 1 ? ph : pw);
    // The product is rounded to float before it is widened; multiplying in double would change the
    // angle's bits.
    const double angle = static_cast<double>(static_cast<float>(comp) * inv_f[i]);
    c[i] = static_cast<float>(javamath::cos(angle));
    s[i] = static_cast<float>(javamath::sin(angle));
  }
}

void DenseModel::mrope(float* v, std::size_t n_heads, const float* c, const float* s) const {
  if (hd < 2) return;
  runner::rotateHalfHeads(v, n_heads, hd, hd / 2, c, s);
}

namespace {

// sc[0 .. len) made the exponentials of their differences from the largest, in place;
// returns the reciprocal of their sum (the weights are inv * sc[t]).
float softmaxRun(float* sc, std::size_t len) {
  // Subtracting the largest score keeps the exponentials at or below 1, so they cannot overflow.
  // Scores 1 and 3 become about 0.135 and 1, the reciprocal is about 0.881, and the weights come
  // to 0.119 and 0.881.
  float mx = -std::numeric_limits<float>::infinity();
  for (std::size_t t = 0; t < len; ++t)
    if (sc[t] > mx) mx = sc[t];
  double z = 0.0;
  for (std::size_t t0 = 0; t0 < len; t0 += kExpRun) {
    const std::size_t n = std::min(kExpRun, len - t0);
    double e[kExpRun];
    javamath::expDiffs(sc + t0, n, mx, e);
    for (std::size_t t = 0; t < n; ++t) {
      sc[t0 + t] = static_cast<float>(e[t]);
      // The sum takes the double, not the rounded float stored in sc, so rounding each term does
      // not add up over a long context.
      z += e[t];
    }
  }
  return static_cast<float>(1.0 / z);
}

}  // namespace

void DenseModel::attendHead(std::size_t layer, std::size_t pos, std::size_t h, const float* qh, float* out, float* sc,
                            float* row, const kv_cache::KvCache& kv) const {
  // Query heads share kv heads in groups, which needs heads to be a multiple of the kv count. Only
  // pos + 1 rows are read: during a block the cache already holds later rows, and this bound keeps
  // them out of the result.
  const std::size_t group = heads / this->kv, len = pos + 1, kvd = kvDim();
  const float scale = 1.0f / static_cast<float>(std::sqrt(static_cast<double>(hd)));
  const bool f16 = kv.kind == kv_cache::Kind::fp16;
  const float* half = denseHalfTable();
  // Start of the shared kv head within a cache row: 16 heads over 8 kv heads of 128 values put
  // head 5 on kv head 2, at offset 256.
  const std::size_t off = h / group * hd;
  if (f16) {
    orv_f16_attn_scores(qh, kv.k_f[layer].data() + off, kvd, len, hd, scale, half, sc);
  } else {
    for (std::size_t t = 0; t < len; ++t) {
      // Other cache kinds are decoded one position at a time into row, keys here and values in its
      // second half below.
      kv.readK(layer, t, off, {row, hd});
      float acc = 0.0f;
      for (std::size_t d = 0; d < hd; ++d) acc += qh[d] * row[d];
      sc[t] = scale * acc;
    }
  }
  // From here sc holds unnormalised weights; both branches below must still multiply them by inv.
  const float inv = softmaxRun(sc, len);
  if (f16) {
    orv_f16_attn_values(sc, inv, kv.v_f[layer].data() + off, kvd, len, hd, half, out);
    return;
  }
  std::fill(out, out + hd, 0.0f);
  for (std::size_t t = 0; t < len; ++t) {
    const float w = inv * sc[t];
    kv.readV(layer, t, off, {row + hd, hd});
    for (std::size_t d = 0; d < hd; ++d) out[d] += w * row[hd + d];
  }
}

void DenseModel::attention(DenseScratch& s, std::size_t layer, std::size_t pos, const kv_cache::KvCache& kv) const {
  // Each head reads its own part of q and writes its own parts of att, scores and krow, so heads
  // can run in any order.
  par::run_coarse(heads, [&](std::size_t hs, std::size_t he) {
    for (std::size_t h = hs; h < he; ++h)
      attendHead(layer, pos, h, s.q.data() + h * hd, s.att.data() + h * hd, s.scores.data() + h * s.cap,
                 s.krow.data() + h * 2 * hd, kv);
  });
}

void DenseModel::attentionRows(DenseScratch& s, DenseBlockScratch& b, const float* q, float* att, std::size_t rows,
                               std::size_t layer, std::size_t pos0, const kv_cache::KvCache& kv) const {
  const std::size_t qd = heads * hd, group = heads / this->kv, len = pos0 + rows, kvd = kvDim();
  // Widening pays for itself across the block's rows and query heads, but needs every position to
  // fit in kt_len; otherwise each row goes through attendHead on the cache itself.
  const bool widen = kv.kind == kv_cache::Kind::fp16 && len <= b.kt_len;
  const float* half = denseHalfTable();
  if (widen) {
    // Each kv head's rows widened once for every query head and row of the block, in
    // stretches of positions spread over the pool.
    constexpr std::size_t kStretch = 64;
    const std::size_t stretches = (len + kStretch - 1) / kStretch;
    par::run_coarse(this->kv * stretches, [&](std::size_t is, std::size_t ie) {
      for (std::size_t i = is; i < ie; ++i) {
        // Items run through the stretches of one kv head, then the next. With 150 positions there
        // are 3 stretches, so item 5 is kv head 1, positions 128 to 149. No two items write the
        // same values.
        const std::size_t j = i / stretches, t0 = i % stretches * kStretch, t1 = std::min(len, t0 + kStretch);
        orv_f16_widen_rows(kv.k_f[layer].data() + j * hd, kv.v_f[layer].data() + j * hd, kvd, t0, t1, hd, half,
                           b.kt.data() + j * hd * b.kt_len, b.kt_len, b.vw.data() + j * b.kt_len * hd);
      }
    });
  }
  // Each head's rows in runs of up to kRun, which read the widened rows once for all of
  // them; equal shares of the runs over up to one chunk per head.
  const std::size_t runs = (rows + kRun - 1) / kRun, items = heads * runs;
  // Chunks index the scores and krow buffers, which have one place per head, so there may not be
  // more chunks than heads.
  std::size_t chunks = std::min({s.workers, heads, items});
  // b.sc was sized from the thread count when the block scratch was made; this keeps each chunk
  // within it.
  if (widen) chunks = std::min(chunks, b.sc.size() / (kRun * b.kt_len));
  const float scale = 1.0f / static_cast<float>(std::sqrt(static_cast<double>(hd)));
  par::run_coarse(chunks, [&](std::size_t cs, std::size_t ce) {
    // Scratch is picked by the first chunk of the claimed range. Ranges do not overlap, so no two
    // jobs share a place, and the chunks within a range use it one after another.
    float* sc = widen ? b.sc.data() + cs * kRun * b.kt_len : s.scores.data() + cs * s.cap;
    float* krow = s.krow.data() + cs * 2 * hd;
    for (std::size_t c = cs; c < ce; ++c)
      for (std::size_t i = c * items / chunks; i < (c + 1) * items / chunks; ++i) {
        // Items count the runs of one head before moving to the next: 10 rows make 3 runs, so item
        // 5 is head 1 from row 8 with 2 rows left.
        const std::size_t h = i / runs, t0 = i % runs * kRun, n = std::min(kRun, rows - t0), j = h / group;
        const float* qh = q + t0 * qd + h * hd;
        float* out = att + t0 * qd + h * hd;
        if (widen) {
          const float* kt = b.kt.data() + j * hd * b.kt_len;
          const float* vw = b.vw.data() + j * b.kt_len * hd;
          // Positions the run's first row may see; each later row sees one more. With pos0 100 and
          // t0 4 the four rows attend over 105, 106, 107 and 108 positions.
          const std::size_t len0 = pos0 + t0 + 1;
          float inv[kRun];
          bool nan = orv_f32t_attn_scores_rows(qh, qd, n, kt, b.kt_len, len0, hd, scale, sc, b.kt_len);
          if (!nan) {
            // Each row is normalised over its own length, since the rows of a run see different
            // numbers of positions.
            for (std::size_t r = 0; r < n; ++r) inv[r] = softmaxRun(sc + r * b.kt_len, len0 + r);
            nan = orv_f32_attn_values_rows(sc, b.kt_len, inv, n, vw, len0, hd, out, qd);
          }
          if (!nan) continue;
          // A NaN anywhere: each row as the one-position pass takes it.
        }
        // The usual path when the cache was not widened. After a NaN it recomputes the run's rows
        // from the cache, overwriting the scores and any outputs already written.
        for (std::size_t r = 0; r < n; ++r)
          attendHead(layer, pos0 + t0 + r, h, qh + r * qd, out + r * qd, sc, krow, kv);
      }
  });
}

void DenseModel::nativeProj(const kernels::PackedWeight& p, const float* x, std::int8_t* codes, float* scales,
                            float* out) {
  // Quantising overwrites codes and scales, so the q8 form of an earlier activation is gone after
  // this call. It finishes before the rows are split because each worker reads the whole of it.
  kernels::quant_row_q8(x, p.k, codes, scales);
  par::run(p.n, [&](std::size_t s, std::size_t e) { p.gemv_rows(codes, scales, out, s, e); });
}

void DenseModel::nativeFfn(DenseScratch& s, std::size_t layer) const {
  const DensePack& np = *native;
  denseProjGroup({&np.gate[layer], &np.up[layer]}, {s.g.data(), s.u.data()}, s.xf.data(), s.codes.data(),
                 s.scales.data());
  runner::siluMul(s.g.data(), s.u.data(), s.a.data(), ffn);
  // The down projection reuses the codes that held xf, which is possible because gate and up are
  // finished by now.
  nativeProj(np.down[layer], s.a.data(), s.codes.data(), s.scales.data(), s.y.data());
}

void DenseModel::denseFfn(DenseScratch& s, std::size_t layer) const {
  const std::uint8_t* data = file->mapping().data();
  const runner::T gt = gate_ffn[layer], ut = up_ffn[layer], dt = down_ffn[layer];
  // Gate and up have ffn rows of dim values, down has dim rows of ffn values; the byte strides
  // follow from that.
  const std::size_t rg = quant::rowBytes(gt.ty, dim), ru = quant::rowBytes(ut.ty, dim), rd = quant::rowBytes(dt.ty, ffn);
  const std::int8_t* codes = s.codes.data();
  const float* scales = s.scales.data();
  const std::int32_t* sums = s.sums.data();
  const float* xf = s.xf.data();
  // One q8 form of xf serves both matrices, so both must be Q4_K; a mixed pair takes the
  // dequantising path.
  if (gt.ty == GgmlType::Q4_K && ut.ty == GgmlType::Q4_K) {
    quant::quantQ8(xf, dim, s.codes.data(), s.scales.data(), s.sums.data());
    denseRowRanges(ffn, s.workers, [&](std::size_t, std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) {
        s.g[r] = quant::dotQ4kQ8(data, gt.base + r * rg, dim, codes, scales, sums);
        s.u[r] = quant::dotQ4kQ8(data, ut.base + r * ru, dim, codes, scales, sums);
      }
      runner::siluMul(s.g.data() + r0, s.u.data() + r0, s.a.data() + r0, r1 - r0);
    });
  } else {
    denseRowRanges(ffn, s.workers, [&](std::size_t slot, std::size_t r0, std::size_t r1) {
      // The slot gives each concurrent range its own row buffer. Gate and up share it, so the
      // gate's dot has to be taken before the up row is decoded over it.
      float* row = s.rows.data() + slot * s.row_len;
      for (std::size_t r = r0; r < r1; ++r) {
        quant::dequantRow(data, gt.ty, gt.base + r * rg, dim, row);
        s.g[r] = quant::dot(row, xf, dim);
        quant::dequantRow(data, ut.ty, ut.base + r * ru, dim, row);
        s.u[r] = quant::dot(row, xf, dim);
      }
      runner::siluMul(s.g.data() + r0, s.u.data() + r0, s.a.data() + r0, r1 - r0);
    });
  }
  const float* a = s.a.data();
  // Down is chosen by its own type, whatever path gate and up took. The whole of a must be ready
  // first, as each down row reads all ffn values.
  if (dt.ty == GgmlType::Q6_K) {
    quant::quantQ8(a, ffn, s.codes.data(), s.scales.data(), s.sums.data());
    denseRowRanges(dim, s.workers, [&](std::size_t, std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) s.y[r] = quant::dotQ6kQ8(data, dt.base + r * rd, ffn, codes, scales);
    });
  } else {
    denseRowRanges(dim, s.workers, [&](std::size_t slot, std::size_t r0, std::size_t r1) {
      float* row = s.rows.data() + slot * s.row_len;
      for (std::size_t r = r0; r < r1; ++r) {
        quant::dequantRow(data, dt.ty, dt.base + r * rd, ffn, row);
        s.y[r] = quant::dot(row, a, ffn);
      }
    });
  }
}

void DenseModel::forwardMm(DenseScratch& s, float* x, std::size_t pos, std::int32_t pt, std::int32_t ph,
                           std::int32_t pw, kv_cache::KvCache& kv, float* logits) const {
  const std::size_t qd = heads * hd, kd = kvDim();
  const DensePack* np = native ? &*native : nullptr;
  std::int8_t* codes = s.codes.data();
  float* scales = s.scales.data();
  // The tables depend on the position alone, so one set serves queries and keys in every layer.
  ropeTables(pt, ph, pw, s.rc.data(), s.rs.data());
  for (std::size_t l = 0; l < layers; ++l) {
    rmsInto(s.xn.data(), x, attn_norm[l].data(), dim);
    if (np) {
      denseProjGroup({&np->q[l], &np->k[l], &np->v[l]}, {s.q.data(), s.k.data(), s.v.data()}, s.xn.data(), codes,
                     scales);
    } else {
      denseMatvecGroup({&q_w[l], &k_w[l], &v_w[l]}, {qd, kd, kd}, {s.q.data(), s.k.data(), s.v.data()}, s.xn.data());
    }
    headRms(s.q.data(), heads, qn[l].data());
    // The parameter kv is the cache and hides the member of the same name, so the kv head count
    // has to be written this->kv.
    headRms(s.k.data(), this->kv, kn[l].data());
    mrope(s.q.data(), heads, s.rc.data(), s.rs.data());
    mrope(s.k.data(), this->kv, s.rc.data(), s.rs.data());
    // The position attends to itself too, so its normed and rotated key must be in the cache
    // before attention runs.
    kv.write(l, pos, s.k, s.v);
    attention(s, l, pos, kv);
    if (np) nativeProj(np->o[l], s.att.data(), codes, scales, s.proj.data());
    else matvec(o_w[l], dim, s.att.data(), s.proj.data());
    // The attention output joins the residual before the feed-forward norm reads it; swapping the
    // two would feed the layer a stale residual.
    for (std::size_t i = 0; i < dim; ++i) x[i] += s.proj[i];
    rmsInto(s.xf.data(), x, ffn_norm[l].data(), dim);
    if (np) nativeFfn(s, l);
    else denseFfn(s, l);
    for (std::size_t i = 0; i < dim; ++i) x[i] += s.y[i];
  }
  // x keeps the last layer's residual without this norm, and xn is free again for the result.
  // Logits are written on each call, so the pointer may not be null here, unlike in forwardBlock.
  rmsInto(s.xn.data(), x, out_norm.data(), dim);
  if (np) nativeProj(np->lm, s.xn.data(), codes, scales, logits);
  else matvec(output_w, vocab, s.xn.data(), logits);
}

}  // namespace engine::dense
