// The talker's transformer step, its attention, the bf16 matrix-vector product and the
// text projection.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "chunk_rows.h"
#include "engine/javamath.h"
#include "engine/quant.h"
#include "media/tts/talker.h"
#include "par.h"

namespace media::tts {

namespace {

constexpr float kTalkerAttnScale = 0.088388346f;  // 1 / sqrt(128)
// The single 1e-6f widened, not the double 1e-6: the two differ in their low digits, and the norms
// add this exact value to the mean square.
constexpr double kTalkerEps = static_cast<double>(1e-6f);

// out = RMS norm of v (m values) with weight w.
void talkerRms(const float* v, const float* w, std::size_t m, float* out) {
  // The squares are summed in double and the inverse root is rounded to single once, before the
  // products. An all-zero v gives inv = 1 / sqrt(1e-6), about 1000, and so a zero output instead
  // of a division by zero.
  double ss = 0;
  for (std::size_t i = 0; i < m; ++i) ss += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  const float inv = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(m) + kTalkerEps));
  for (std::size_t i = 0; i < m; ++i) out[i] = (inv * v[i]) * w[i];
}

// In-place RMS norm of every 128-value head with the shared weight.
void talkerHeadRms(float* v, std::size_t n_heads, const float* w) {
  for (std::size_t h = 0; h < n_heads; ++h) {
    float* x = v + h * kTalkerHeadDim;
    double ss = 0;
    for (std::size_t i = 0; i < kTalkerHeadDim; ++i) ss += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    // 0.0078125 is 1/128, the mean over one head; it must change together with kTalkerHeadDim.
    const float inv = static_cast<float>(1.0 / std::sqrt(ss * 0.0078125 + kTalkerEps));
    for (std::size_t i = 0; i < kTalkerHeadDim; ++i) x[i] = (inv * x[i]) * w[i];
  }
}

// y / (1 + exp(-y)), worked in double. For a very negative y such as -1000 the exponential becomes
// infinite and the quotient goes to zero, not to NaN.
float talkerSilu(float y) {
  const double d = y;
  return static_cast<float>(d / (1.0 + engine::javamath::exp(-d)));
}

}  // namespace

// Each chunk writes only out[s, e) but reads the whole of x, so out must not overlap x.
void matvecBf16(const std::uint16_t* w, std::size_t out_len, std::size_t in_len, const float* x, float* out) {
  par::run(out_len, [&](std::size_t s, std::size_t e) {
    engine::quant::dotBf16Rows(w + s * in_len, in_len, e - s, x, in_len, out + s);
  });
}

namespace {

// Rows [s, e) of the query, key and value products of one input taken as one range of
// qw + 2 kvw rows (in_len values each), each row as matvecBf16 makes it.
void qkvRows(const Layer& L, std::size_t qw, std::size_t kvw, std::size_t in_len, const float* x, float* q, float* k,
             float* v, std::size_t s, std::size_t e) {
  // With qw = 2048 and kvw = 256, the range [2000, 2400) covers query rows 2000 to 2047, all 256
  // key rows and value rows 0 to 95. One joint range lets a single loop balance three products of
  // unequal size.
  const std::uint16_t* const ws[3] = {L.q_w.data(), L.k_w.data(), L.v_w.data()};
  const std::size_t lens[3] = {qw, kvw, kvw};
  float* const outs[3] = {q, k, v};
  std::size_t base = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t lo = std::max(s, base), hi = std::min(e, base + lens[i]);
    // A range that misses this matrix has lo >= hi; without the test the unsigned hi - lo would
    // wrap to a huge row count.
    if (lo < hi)
      engine::quant::dotBf16Rows(ws[i] + (lo - base) * in_len, in_len, hi - lo, x, in_len, outs[i] + lo - base);
    base += lens[i];
  }
}

// g[s, e) = silu(gate x) * (up x) (u keeps the up products).
void gateUpRows(const Layer& L, std::size_t dim, const float* x, float* g, float* u, std::size_t s, std::size_t e) {
  // g first holds the raw gate products and is overwritten in place below, so both products for
  // [s, e) must be complete before the SiLU loop.
  engine::quant::dotBf16Rows(L.gate_w.data() + s * dim, dim, e - s, x, dim, g + s);
  engine::quant::dotBf16Rows(L.up_w.data() + s * dim, dim, e - s, x, dim, u + s);
  for (std::size_t i = s; i < e; ++i) g[i] = talkerSilu(g[i]) * u[i];
}

// Heads [h0, h1) of the attention of q over len cached rows into out (zeroed), with one
// score row of len values.
void attendHeads(const float* q, RowList k, RowList v, std::size_t len, std::size_t heads, std::size_t kv_heads,
                 float* out, float* score, std::size_t h0, std::size_t h1) {
  // Query heads per key/value head: 16 heads over 2 give 8, so heads 0 to 7 read key/value head 0
  // and 8 to 15 read head 1. heads must be a multiple of kv_heads, or the last heads would index
  // past the row.
  const std::size_t group = heads / kv_heads;
  for (std::size_t hq = h0; hq < h1; ++hq) {
    const std::size_t ko = (hq / group) * kTalkerHeadDim;
    const float* qh = q + hq * kTalkerHeadDim;
    float mx = -std::numeric_limits<float>::infinity();
    for (std::size_t t = 0; t < len; ++t) {
      const float* kr = k[t].data() + ko;
      float s = 0;
      for (std::size_t i = 0; i < kTalkerHeadDim; ++i) s += qh[i] * kr[i];
      s *= kTalkerAttnScale;
      score[t] = s;
      if (s > mx) mx = s;  // a NaN score is never the largest
    }
    double sum = 0;
    for (std::size_t t = 0; t < len; ++t) {
      // Subtracting the largest score makes the top exponential exp(0) = 1, so finite scores
      // cannot overflow and the sum is at least 1. The weights stay the same, since the shift
      // cancels in the division by the sum.
      const double e = engine::javamath::exp(static_cast<double>(score[t] - mx));
      score[t] = static_cast<float>(e);
      sum += e;
    }
    const float inv = static_cast<float>(1.0 / sum);
    float* oh = out + hq * kTalkerHeadDim;
    for (std::size_t t = 0; t < len; ++t) {
      const float p = inv * score[t];
      const float* vr = v[t].data() + ko;
      // Adds to what out already holds, which is why the caller has to zero it first.
      for (std::size_t i = 0; i < kTalkerHeadDim; ++i) oh[i] += p * vr[i];
    }
  }
}

}  // namespace

void attention(const float* q, RowList k, RowList v, std::size_t len, std::size_t heads, std::size_t kv_heads,
               float* out, par::ChunkRows& scores) {
  // Makes the reserved score rows available again, so one ChunkRows can serve many calls; it has
  // to happen before any chunk claims a row.
  scores.rewind();
  par::run_coarse(heads, [&](std::size_t h0, std::size_t h1) {
    attendHeads(q, k, v, len, heads, kv_heads, out, scores.claim(), h0, h1);
  });
}

Status attention(const float* q, RowList k, RowList v, std::size_t len, std::size_t heads, std::size_t kv_heads,
                 float* out, std::pmr::memory_resource& work) {
  // On failure this returns before out is touched.
  auto scores = par::ChunkRows::init(len, &work, false);
  if (!scores) return fail(scores.error());
  attention(q, k, v, len, heads, kv_heads, out, *scores);
  return {};
}

void Talker::rotary(float* v, std::size_t n_heads, std::size_t pos) const {
  constexpr std::size_t half = kTalkerHeadDim / 2;
  for (std::size_t h = 0; h < n_heads; ++h) {
    float* x = v + h * kTalkerHeadDim;
    for (std::size_t j = 0; j < half; ++j) {
      // The product is formed in single precision and only then widened for the cosine and sine.
      // At pos 0 the angle is 0 and the head is left unchanged.
      const double angle = static_cast<float>(pos) * inv_freq[j];
      const float c = static_cast<float>(engine::javamath::cos(angle));
      const float s = static_cast<float>(engine::javamath::sin(angle));
      // Both halves of the pair are read before either is written, as each result needs both old
      // values.
      const float a = x[j], b = x[j + half];
      x[j] = a * c - b * s;
      x[j + half] = a * s + b * c;
    }
  }
}

// Keeps a running sum h to which each layer adds its attention output and then its feed-forward
// output, normalising only the copies fed to those blocks. Attention reads cache rows 0 to pos, so
// positions have to be run in order from 0 against the same caches.
Result<std::pmr::vector<float>> Talker::step(std::pmr::memory_resource& gpa, std::span<const Layer> layers,
                                             const LmDims& d, std::span<const float> x, std::size_t pos,
                                             std::span<const Array2d> kc, std::span<const Array2d> vc,
                                             std::span<const float> final_norm,
                                             std::pmr::memory_resource& work) const {
  const std::size_t dim = d.dim, ffn = d.ffn, qw = d.heads * kTalkerHeadDim, kvw = d.kv_heads * kTalkerHeadDim;
  // Every scratch vector and the attention's score rows exist before any work starts.
  std::pmr::vector<float> scratch(&work), out(&gpa);
  par::ChunkRows scores;
  try {
    // The terms follow the order of the pointers carved out below: h, xn, q, k, v, att, g, u,
    // proj. A change to one list needs the same change in the other.
    scratch.resize(2 * dim + qw + 2 * kvw + qw + 2 * ffn + dim);
    out.resize(dim);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  // pos + 1 scores a row, because a position also attends to itself.
  auto sr = par::ChunkRows::init(pos + 1, &work, false);
  if (!sr) return fail(sr.error());
  scores = std::move(*sr);
  float* h = scratch.data();
  float* xn = h + dim;
  float* q = xn + dim;
  float* k = q + qw;
  float* v = k + kvw;
  float* att = v + kvw;
  float* g = att + qw;
  float* u = g + ffn;
  float* proj = u + ffn;
  // The layers update h in place, so the caller's input is copied, not modified.
  std::memcpy(h, x.data(), dim * sizeof(float));
  // The layers as one team: each product's rows and the heads split over its members,
  // the steps between them on one member (one barrier a step).
  par::team([&](par::Team& tm) {
    for (std::size_t l = 0; l < layers.size(); ++l) {
      const Layer& L = layers[l];
      tm.serial([&] { talkerRms(h, L.attn_norm.data(), dim, xn); });
      tm.loop(qw + 2 * kvw, [&](std::size_t s, std::size_t e) { qkvRows(L, qw, kvw, dim, xn, q, k, v, s, e); });
      tm.serial([&] {
        // Queries and keys are normalised before they are rotated, and the keys are cached already
        // rotated, so later steps use them as they stand. Values are cached without either
        // treatment.
        talkerHeadRms(q, d.heads, L.qn.data());
        talkerHeadRms(k, d.kv_heads, L.kn.data());
        rotary(q, d.heads, pos);
        rotary(k, d.kv_heads, pos);
        // Row pos has to be stored before the heads run, since they read the current position from
        // the cache and not from k and v.
        std::memcpy(kc[l][pos].data(), k, kvw * sizeof(float));
        std::memcpy(vc[l][pos].data(), v, kvw * sizeof(float));
        // att still holds the previous layer's result, and attendHeads accumulates into it.
        std::fill(att, att + qw, 0.0f);
        scores.rewind();
      });
      tm.loop(
          d.heads,
          [&](std::size_t h0, std::size_t h1) {
            attendHeads(q, kc[l], vc[l], pos + 1, d.heads, d.kv_heads, att, scores.claim(), h0, h1);
          },
          2);
      tm.loop(dim, [&](std::size_t s, std::size_t e) {
        engine::quant::dotBf16Rows(L.o_w.data() + s * qw, qw, e - s, att, qw, proj + s);
      });
      tm.serial([&] {
        for (std::size_t i = 0; i < dim; ++i) h[i] = h[i] + proj[i];
        // Must follow the addition above: the feed-forward block takes the norm of the sum that
        // already includes this layer's attention.
        talkerRms(h, L.ffn_norm.data(), dim, xn);
      });
      tm.loop(ffn, [&](std::size_t s, std::size_t e) { gateUpRows(L, dim, xn, g, u, s, e); });
      // Each output row reads the whole of g, so this needs its own loop after all gate rows are
      // done. proj is free for reuse because the attention output is already in h.
      tm.loop(dim, [&](std::size_t s, std::size_t e) {
        engine::quant::dotBf16Rows(L.down_w.data() + s * ffn, ffn, e - s, g, ffn, proj + s);
      });
      tm.serial([&] {
        for (std::size_t i = 0; i < dim; ++i) h[i] = h[i] + proj[i];
      });
    }
  });
  talkerRms(h, final_norm.data(), dim, out.data());
  return out;
}

Result<std::pmr::vector<float>> Talker::tproj(std::pmr::memory_resource& gpa, std::uint32_t id,
                                              std::pmr::memory_resource& work) const {
  // The row offset below is computed from id unchecked, so this test is what keeps the read inside
  // the tensor.
  if (id >= text_embd_rows) return fail(Err::InvalidData);
  const std::size_t td = dims.talker.dim;
  std::pmr::vector<float> scratch(&work), out(&gpa);
  try {
    scratch.resize(2 * td);
    out.resize(td);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  float* e = scratch.data();
  float* y = e + td;
  // The offset is in bytes from the start of the mapping: with rows of 2048 bytes, id 3 starts
  // 6144 bytes after base.
  engine::quant::dequantRow(file->mapping().data(), text_embd.ty,
                            static_cast<std::size_t>(text_embd.base) + std::size_t{id} * text_embd_row, td, e);
  matvecBf16(tp_fc1_w.data(), td, td, e, y);
  // The bias goes in before the SiLU here, while the second layer below ends with its bias and no
  // activation.
  for (std::size_t i = 0; i < td; ++i) y[i] = talkerSilu(y[i] + tp_fc1_b[i]);
  matvecBf16(tp_fc2_w.data(), td, td, y, out.data());
  for (std::size_t i = 0; i < td; ++i) out[i] = out[i] + tp_fc2_b[i];
  return out;
}

}  // namespace media::tts
