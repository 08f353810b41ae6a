// A block of prompt rows through the dense decoder. Each product reads a weight row once
// and applies it to every row of the block with the one-row arithmetic, so each output
// has the bits the one-position pass gives it; the rest runs every row through the
// one-position steps: norms and rotary row by row, the attention of each head's rows over
// the cache (a few rows at a time over the cache widened once per block).
#include <algorithm>
#include <new>

#include "engine/dense.h"
#include "engine/dense/row_ranges.h"
#include "engine/quant.h"
#include "engine/runner/internal.h"
#include "par.h"

namespace engine::dense {

using detail::denseRowRanges;
using gguf::GgmlType;

namespace {

// Rows per item of the pool's residual and norm passes (the norm's sums run this many
// rows side by side).
constexpr std::size_t kNormRun = 8;

// Output rows per claimed piece of a block product (total rows over all its outputs):
// about three pieces per thread, and never fewer rows than make the kernel's set-up of the
// block's activation rows, done once per piece, small beside the piece's products.
std::size_t projPiece(std::size_t total) {
  const std::size_t per = total / (3 * par::num_threads());
  return std::max<std::size_t>(64, (per + 15) / 16 * 16);
}

// out_i[t * lens[i] + r] = quant::dotOff(x + t * ws[i]->in, row r of ws[i]) for every row
// t of x: the matrices' rows in one fan-out, each weight row read once for all of x.
template <std::size_t N>
void blockMatvecGroup(const DenseMatrix* const (&ws)[N], const std::size_t (&lens)[N], float* const (&outs)[N],
                      const float* x, std::size_t rows) {
  detail::groupRanges(lens, [&](std::size_t i, std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) ws[i]->rowDots(r, x, rows, outs[i] + r, lens[i]);
  });
}

// Packs of the same width against each row of x (in_len apart), row t of pack i into
// outs[i] + t * ps[i]->n: the rows quantised as nativeProj does, then every pack's rows
// read once for the block (gemv_rows_multi gives gemv_rows' bits).
template <std::size_t N>
void blockProjGroup(const kernels::PackedWeight* const (&ps)[N], float* const (&outs)[N], const float* x,
                    std::size_t in_len, std::size_t rows, DenseBlockScratch& b) {
  static_assert(N <= DenseBlockScratch::kGroupMax);
  const std::size_t k = ps[0]->k;
  par::run_coarse(rows, [&](std::size_t ts, std::size_t te) {
    for (std::size_t t = ts; t < te; ++t)
      kernels::quant_row_q8(x + t * in_len, k, b.codes.data() + t * k, b.scales.data() + t * (k / 256));
  });
  std::size_t lens[N];
  for (std::size_t i = 0; i < N; ++i) {
    lens[i] = ps[i]->n;
    for (std::size_t t = 0; t < rows; ++t) b.outs[i * b.rows + t] = outs[i] + t * ps[i]->n;
  }
  std::size_t total = 0;
  for (std::size_t n : lens) total += n;
  detail::claimedGroupRanges(lens, projPiece(total), [&](std::size_t i, std::size_t lo, std::size_t hi) {
    ps[i]->gemv_rows_multi(b.codes.data(), b.scales.data(), rows, b.outs.data() + i * b.rows, lo, hi);
  });
}

}  // namespace

Result<DenseBlockScratch> DenseBlockScratch::make(const DenseModel& m, std::size_t rows, std::size_t positions) {
  DenseBlockScratch b;
  try {
    const std::size_t qd = m.heads * m.hd, kd = m.kvDim();
    auto take = [rows](auto& v, std::size_t per) { v.assign(rows * per, {}); };
    for (auto* v : {&b.xn, &b.proj, &b.xf, &b.y}) take(*v, m.dim);
    for (auto* v : {&b.q, &b.att}) take(*v, qd);
    for (auto* v : {&b.k, &b.v}) take(*v, kd);
    for (auto* v : {&b.g, &b.u, &b.a}) take(*v, m.ffn);
    take(b.rc, m.hd / 2);
    take(b.rs, m.hd / 2);
    b.code_len = std::max({m.dim, m.ffn, qd});
    take(b.codes, b.code_len);
    take(b.scales, b.code_len / 256 + 1);
    take(b.sums, b.code_len / 32 + 1);
    b.outs.assign(kGroupMax * rows, nullptr);
    b.kt_len = (positions + 7) / 8 * 8;  // the scores read whole vectors of eight positions
    b.kt.assign(m.kvDim() * b.kt_len, 0.0f);
    b.vw.assign(m.kvDim() * b.kt_len, 0.0f);
    if (b.kt_len > 0) b.sc.assign(std::min(par::num_threads(), m.heads) * kRun * b.kt_len, 0.0f);
    b.rows = rows;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
  return b;
}

void DenseModel::forwardBlock(DenseScratch& s, DenseBlockScratch& b, float* x, std::size_t rows, std::size_t pos0,
                              const std::int32_t* pos, kv_cache::KvCache& kv, float* logits) const {
  const std::size_t qd = heads * hd, kd = kvDim(), half = hd / 2;
  const DensePack* np = native ? &*native : nullptr;
  par::run_coarse(rows, [&](std::size_t ts, std::size_t te) {
    for (std::size_t t = ts; t < te; ++t)
      ropeTables(pos[t], pos[t], pos[t], b.rc.data() + t * half, b.rs.data() + t * half);
  });
  // Rows [ts, te) of x with y added (when given), then normed with w into out: rows are
  // independent, each with the one-row arithmetic, so the pool takes them in runs.
  auto addNorm = [&](const float* y, const float* w, float* out) {
    par::run_coarse((rows + kNormRun - 1) / kNormRun, [&](std::size_t is, std::size_t ie) {
      const std::size_t ts = is * kNormRun, te = std::min(rows, ie * kNormRun);
      if (y != nullptr)
        for (std::size_t i = ts * dim; i < te * dim; ++i) x[i] += y[i];
      if (w != nullptr)
        runner::rmsRows([&](std::size_t t) { return x + t * dim; }, [&](std::size_t t) { return out + t * dim; }, ts,
                        te, w, dim, eps);
    });
  };
  for (std::size_t l = 0; l < layers; ++l) {
    if (l == 0) addNorm(nullptr, attn_norm[l].data(), b.xn.data());
    if (np) {
      blockProjGroup({&np->q[l], &np->k[l], &np->v[l]}, {b.q.data(), b.k.data(), b.v.data()}, b.xn.data(), dim, rows,
                     b);
    } else {
      blockMatvecGroup({&q_w[l], &k_w[l], &v_w[l]}, {qd, kd, kd}, {b.q.data(), b.k.data(), b.v.data()}, b.xn.data(),
                       rows);
    }
    // Rows are independent here: each its own norms, rotation and cache row.
    par::run_coarse(rows, [&](std::size_t ts, std::size_t te) {
      for (std::size_t t = ts; t < te; ++t) {
        float* q = b.q.data() + t * qd;
        float* k = b.k.data() + t * kd;
        headRms(q, heads, qn[l].data());
        headRms(k, this->kv, kn[l].data());
        mrope(q, heads, b.rc.data() + t * half, b.rs.data() + t * half);
        mrope(k, this->kv, b.rc.data() + t * half, b.rs.data() + t * half);
        kv.write(l, pos0 + t, {k, kd}, {b.v.data() + t * kd, kd});
      }
    });
    // Each row attends over the cache up to its own position, as the one-position pass.
    attentionRows(s, b, b.q.data(), b.att.data(), rows, l, pos0, kv);
    if (np)
      blockProjGroup({&np->o[l]}, {b.proj.data()}, b.att.data(), qd, rows, b);
    else
      blockMatvecGroup({&o_w[l]}, {dim}, {b.proj.data()}, b.att.data(), rows);
    addNorm(b.proj.data(), ffn_norm[l].data(), b.xf.data());
    if (np)
      blockNativeFfn(b, l, rows);
    else
      blockDenseFfn(s, b, l, rows);
    // The next layer's attention norm rides the residual's pass.
    addNorm(b.y.data(), l + 1 < layers ? attn_norm[l + 1].data() : nullptr, b.xn.data());
  }
  if (logits == nullptr || rows == 0) return;
  rmsInto(s.xn.data(), x + (rows - 1) * dim, out_norm.data(), dim);
  if (np)
    nativeProj(np->lm, s.xn.data(), s.codes.data(), s.scales.data(), logits);
  else
    matvec(output_w, vocab, s.xn.data(), logits);
}

void DenseModel::blockNativeFfn(DenseBlockScratch& b, std::size_t layer, std::size_t rows) const {
  const DensePack& np = *native;
  blockProjGroup({&np.gate[layer], &np.up[layer]}, {b.g.data(), b.u.data()}, b.xf.data(), dim, rows, b);
  par::run_coarse(rows, [&](std::size_t ts, std::size_t te) {
    runner::siluMul(b.g.data() + ts * ffn, b.u.data() + ts * ffn, b.a.data() + ts * ffn, (te - ts) * ffn);
  });
  blockProjGroup({&np.down[layer]}, {b.y.data()}, b.a.data(), ffn, rows, b);
}

void DenseModel::blockDenseFfn(DenseScratch& s, DenseBlockScratch& b, std::size_t layer, std::size_t rows) const {
  const std::uint8_t* data = file->mapping().data();
  const runner::T gt = gate_ffn[layer], ut = up_ffn[layer], dt = down_ffn[layer];
  const std::size_t rg = quant::rowBytes(gt.ty, dim), ru = quant::rowBytes(ut.ty, dim),
                    rd = quant::rowBytes(dt.ty, ffn);
  const std::size_t cl = b.code_len, sl = cl / 256 + 1, ul = cl / 32 + 1;
  const std::int8_t* codes = b.codes.data();
  const float* scales = b.scales.data();
  const std::int32_t* sums = b.sums.data();
  // Each row's q8 form of in (rows of n values), as the one-row products make it.
  auto quantRows = [&](const float* in, std::size_t n) {
    par::run_coarse(rows, [&](std::size_t ts, std::size_t te) {
      for (std::size_t t = ts; t < te; ++t)
        quant::quantQ8(in + t * n, n, b.codes.data() + t * cl, b.scales.data() + t * sl, b.sums.data() + t * ul);
    });
  };
  // Weight row r of w (row_bytes each, n values) dequantised into `row`, then its dot with
  // every row of in (rows of n values) into out[t * stride + r].
  auto rowDots = [&](const runner::T& w, std::size_t row_bytes, std::size_t r, std::size_t n, const float* in,
                     float* out, std::size_t stride, float* row) {
    quant::dequantRow(data, w.ty, w.base + r * row_bytes, n, row);
    for (std::size_t t = 0; t < rows; ++t) out[t * stride + r] = quant::dot(row, in + t * n, n);
  };
  if (gt.ty == GgmlType::Q4_K && ut.ty == GgmlType::Q4_K) {
    quantRows(b.xf.data(), dim);
    denseRowRanges(ffn, s.workers, [&](std::size_t, std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) {
        quant::dotQ4kQ8Rows(data, gt.base + r * rg, dim, rows, codes, cl, scales, sl, sums, ul, b.g.data() + r, ffn);
        quant::dotQ4kQ8Rows(data, ut.base + r * ru, dim, rows, codes, cl, scales, sl, sums, ul, b.u.data() + r, ffn);
      }
      for (std::size_t t = 0; t < rows; ++t) {
        const std::size_t at = t * ffn + r0;
        runner::siluMul(b.g.data() + at, b.u.data() + at, b.a.data() + at, r1 - r0);
      }
    });
  } else {
    denseRowRanges(ffn, s.workers, [&](std::size_t slot, std::size_t r0, std::size_t r1) {
      float* row = s.rows.data() + slot * s.row_len;
      for (std::size_t r = r0; r < r1; ++r) {
        rowDots(gt, rg, r, dim, b.xf.data(), b.g.data(), ffn, row);
        rowDots(ut, ru, r, dim, b.xf.data(), b.a.data(), ffn, row);
      }
      for (std::size_t t = 0; t < rows; ++t) {
        const std::size_t at = t * ffn + r0;
        runner::siluMul(b.g.data() + at, b.a.data() + at, b.a.data() + at, r1 - r0);
      }
    });
  }
  if (dt.ty == GgmlType::Q6_K) {
    quantRows(b.a.data(), ffn);
    denseRowRanges(dim, s.workers, [&](std::size_t, std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r)
        quant::dotQ6kQ8Rows(data, dt.base + r * rd, ffn, rows, codes, cl, scales, sl, b.y.data() + r, dim);
    });
  } else {
    denseRowRanges(dim, s.workers, [&](std::size_t slot, std::size_t r0, std::size_t r1) {
      float* row = s.rows.data() + slot * s.row_len;
      for (std::size_t r = r0; r < r1; ++r) rowDots(dt, rd, r, ffn, b.a.data(), b.y.data(), dim, row);
    });
  }
}

}  // namespace engine::dense
