// The arithmetic pieces of the Gemma4 layer step: norms, rotary embedding, GELU, the
// f32 product over a raw tensor and attention over the key/value cache.
#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "engine/gemma4/fwd.h"
#include "engine/quant.h"
#include "kernels.h"
#include "par.h"

namespace engine::gemma4_dense {

namespace {

// out[i] += w * v[i] (multiply, then add), component by component.
void addScaled(float* __restrict out, const float* __restrict v, float w, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] += w * v[i];
}

float rmsInv(const float* x, std::size_t n, float eps) {
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  return static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + static_cast<double>(eps)));
}

}  // namespace

namespace {

void rmsScale(float* out, const float* x, std::size_t n, std::span<const float> w, float inv) {
  if (w.empty()) {
    for (std::size_t i = 0; i < n; ++i) out[i] = inv * x[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = (inv * x[i]) * w[i];
  }
}

}  // namespace

void rmsInto(float* out, const float* x, std::size_t n, std::span<const float> w, float eps) {
  rmsScale(out, x, n, w, rmsInv(x, n, eps));
}

void rmsRowsInto(float* out, const float* x, std::size_t n, std::size_t j0, std::size_t j1, std::span<const float> w,
                 float eps) {
  // Eight rows at a time natively (their sums side by side in one register).
  if (kernels::nativeTier() >= 2) {
    for (std::size_t j = j0; j < j1; j += 8)
      kernels::rms_rows_f32(out + j * n, x + j * n, n, std::min<std::size_t>(8, j1 - j), w, eps);
    return;
  }
  // Four rows' sums side by side: each is rmsInv's in-order f64 sum, but the four
  // independent chains overlap instead of waiting on one add at a time.
  for (std::size_t j = j0; j < j1; j += 4) {
    const std::size_t nr = std::min<std::size_t>(4, j1 - j);
    const float* r[4];
    for (std::size_t k = 0; k < 4; ++k) r[k] = x + (j + std::min(k, nr - 1)) * n;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      s0 += static_cast<double>(r[0][i]) * static_cast<double>(r[0][i]);
      s1 += static_cast<double>(r[1][i]) * static_cast<double>(r[1][i]);
      s2 += static_cast<double>(r[2][i]) * static_cast<double>(r[2][i]);
      s3 += static_cast<double>(r[3][i]) * static_cast<double>(r[3][i]);
    }
    const double ss[4] = {s0, s1, s2, s3};
    for (std::size_t k = 0; k < nr; ++k) {
      const float inv = static_cast<float>(1.0 / std::sqrt(ss[k] / static_cast<double>(n) + static_cast<double>(eps)));
      rmsScale(out + (j + k) * n, x + (j + k) * n, n, w, inv);
    }
  }
}


void ropeFreqs(std::size_t hd, float theta, std::span<const float> factors, float* e) {
  for (std::size_t i = 0; i < hd / 2; ++i) {
    e[i] = static_cast<float>(
        std::pow(static_cast<double>(theta), static_cast<double>(i) * -2.0 / static_cast<double>(hd)));
    if (!factors.empty()) e[i] = e[i] / factors[i];
  }
}

void ropeAngles(const float* e, std::size_t half, std::size_t pos, float* c, float* s) {
  const float p = static_cast<float>(pos);
  for (std::size_t i = 0; i < half; ++i) {
    const float angle = e[i] * p;
    s[i] = std::sin(angle);
    c[i] = std::cos(angle);
  }
}

void addInto(float* x, const float* y, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(x + i, _mm_add_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i)));
  for (; i < n; ++i) x[i] = x[i] + y[i];
}

void addScaleInto(float* x, const float* y, float s, std::size_t n) {
  const __m128 s4 = _mm_set1_ps(s);
  std::size_t i = 0;
  if (y) {
    for (; i + 4 <= n; i += 4)
      _mm_storeu_ps(x + i, _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i)), s4));
    for (; i < n; ++i) x[i] = (x[i] + y[i]) * s;
  } else {
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(x + i, _mm_mul_ps(_mm_loadu_ps(x + i), s4));
    for (; i < n; ++i) x[i] = x[i] * s;
  }
}

void ropeApply(float* v, std::size_t hd, const float* c, const float* s) {
  const std::size_t half = hd / 2;
  std::size_t i = 0;
  // Four components at a time: each the same products and difference (or sum).
  for (; i + 4 <= half; i += 4) {
    const __m128 a = _mm_loadu_ps(v + i), b = _mm_loadu_ps(v + i + half);
    const __m128 cc = _mm_loadu_ps(c + i), ss = _mm_loadu_ps(s + i);
    _mm_storeu_ps(v + i, _mm_sub_ps(_mm_mul_ps(a, cc), _mm_mul_ps(b, ss)));
    _mm_storeu_ps(v + i + half, _mm_add_ps(_mm_mul_ps(a, ss), _mm_mul_ps(b, cc)));
  }
  for (; i < half; ++i) {
    const float a = v[i], b = v[i + half];
    v[i] = a * c[i] - b * s[i];
    v[i + half] = a * s[i] + b * c[i];
  }
}

void ropeHead(float* v, std::size_t hd, std::size_t pos, float theta, std::span<const float> factors) {
  std::vector<float> e(hd / 2), c(hd / 2), s(hd / 2);
  ropeFreqs(hd, theta, factors, e.data());
  ropeAngles(e.data(), hd / 2, pos, c.data(), s.data());
  ropeApply(v, hd, c.data(), s.data());
}

float geluTanh(float x) {
  const float u = (x + x * (x * (x * 0.044715f))) * 0.7978846f;
  return (0.5f * x) * (1.0f + std::tanh(u));
}

void geluMul(float* g, const float* u, std::size_t n) {
  // The native form gives the bits of geluTanh(g) * u (same expression, same order, the
  // C library's tanhf reproduced).
  if (kernels::nativeTier() > 0) return kernels::gelu_tanh_mul(g, u, n);
  for (std::size_t i = 0; i < n; ++i) g[i] = geluTanh(g[i]) * u[i];
}

void geluGate(float* g, const float* u, std::size_t n) {
  par::run(n, [&](std::size_t s, std::size_t e) { geluMul(g + s, u + s, e - s); });
}

void parMatvec(std::span<const std::uint8_t> data, T w, std::size_t out_len, std::size_t in_len, const float* x,
               float* y, ChunkRows& rows) {
  const std::size_t row_bytes = quant::rowBytes(w.ty, in_len);
  rows.rewind();
  par::run(out_len, [&](std::size_t rs, std::size_t re) {
    float* row = rows.claim();
    for (std::size_t r = rs; r < re; ++r) {
      quant::dequantRow(data.data(), w.ty, w.base + r * row_bytes, in_len, row);
      y[r] = quant::dot(row, x, in_len);
    }
  });
}

void Fwd::gemvSerial(const PackedWeight& pack, float* out) const {
  pack.gemv_rows(qa.q.data(), qa.s.data(), out, 0, pack.n);
}

void Fwd::attnHead(const KvCache& cache, const Layer& L, const float* qh, std::size_t h, float* out,
                   std::size_t start, std::size_t n_pos, float* sc) const {
  const std::size_t hd = L.hd, kvd = L.kvh * hd, d = h / (m->heads / L.kvh), src = L.kv_src;
  const bool kf16 = !cache.kh[src].empty(), vf16 = !cache.vh[src].empty();
  const bool fast = kernels::nativeTier() >= 2;
  // f32 rows through the row-block kernels where they apply: the bits of quant::dot per
  // key row, and of the in-order sums of weighted value rows below.
  const bool rows_native = kernels::nativeTier() > 0 && hd % 16 == 0 && hd <= kAttnBlockMaxHead;
  const kernels::AttnRows one{1, 1, hd, qh, 0, sc, 0, 0};
  if (!kf16 && rows_native)
    kernels::attn_scores_f32(one, cache.k[src].data() + start * kvd + d * hd, kvd, n_pos, 1.0f);
  else if (!kf16)
    quant::dotRows(qh, cache.k[src].data() + start * kvd + d * hd, kvd, hd, n_pos, sc);
  for (std::size_t p = 0; p < n_pos && kf16; ++p) {
    const std::size_t off = (start + p) * kvd + d * hd;
    if (fast) {
      sc[p] = kernels::attn_dot_f16({qh, hd}, {cache.kh[src].data() + off, hd});
    } else {
      const std::uint16_t* kk = cache.kh[src].data() + off;
      float s = 0.0f;
      for (std::size_t i = 0; i < hd; ++i) s += qh[i] * quant::f16ToF32(kk[i]);
      sc[p] = s;
    }
  }
  // The weights: exp(score - largest) / sum, the sum in position order; sixteen
  // exponentials and quotients at a time where they give the library's bits.
  const bool vec = kernels::expf_matches_library();
  float sum = 1.0f;
  const int lo = 0, hi = static_cast<int>(n_pos);
  if (vec) {
    kernels::attn_softmax_f32(one, &lo, &hi);
  } else {
    float mx = -3.4028235e38f;
    for (std::size_t p = 0; p < n_pos; ++p) mx = sc[p] > mx ? sc[p] : mx;
    sum = 0.0f;
    for (std::size_t p = 0; p < n_pos; ++p) {
      sc[p] = std::exp(sc[p] - mx);
      sum += sc[p];
    }
  }
  if (!vf16 && rows_native) {
    if (!vec)
      for (std::size_t p = 0; p < n_pos; ++p) sc[p] = sc[p] / sum;
    kernels::attn_values_f32(one, cache.v[src].data() + start * kvd + d * hd, kvd, &lo, &hi, out, 0);
    return;
  }
  for (std::size_t i = 0; i < hd; ++i) out[i] = 0.0f;
  for (std::size_t p = 0; p < n_pos; ++p) {
    const float wgt = vec ? sc[p] : sc[p] / sum;
    const std::size_t off = (start + p) * kvd + d * hd;
    if (!vf16) {
      addScaled(out, cache.v[src].data() + off, wgt, hd);
    } else if (fast) {
      kernels::attn_axpy_f16({out, hd}, {cache.vh[src].data() + off, hd}, wgt);
    } else {
      const std::uint16_t* vv = cache.vh[src].data() + off;
      for (std::size_t i = 0; i < hd; ++i) out[i] += wgt * quant::f16ToF32(vv[i]);
    }
  }
}

void Fwd::attnOver(KvCache& cache, const Layer& L, std::size_t start, std::size_t n_pos) {
  const std::size_t hd = L.hd;
  cache.scores.rewind();
  par::run_coarse(m->heads, [&](std::size_t hs, std::size_t he) {
    float* sc = cache.scores.claim();
    for (std::size_t h = hs; h < he; ++h) attnHead(cache, L, q.data() + h * hd, h, attn.data() + h * hd, start, n_pos, sc);
  });
}

bool Fwd::attnBlocksApply(const KvCache& cache, const Layer& L) {
  const std::size_t src = L.kv_src;
  return kernels::nativeTier() > 0 && cache.kh[src].empty() && cache.vh[src].empty() && L.hd % 16 == 0 &&
         L.hd <= kAttnBlockMaxHead;
}

void Fwd::attnBlock(const KvCache& cache, const Layer& L, std::size_t pos, std::size_t nr, const float* Q,
                    std::size_t d, float* ATT, float* sc) const {
  const std::size_t hd = L.hd, kvd = L.kvh * hd, group = m->heads / L.kvh, qd = m->heads * hd, src = L.kv_src;
  // Key rows u0 .. pos + nr - 1 serve every row; row r reads [lo[r], hi[r]) of them.
  const std::size_t u0 = windowStart(L, pos), len = pos + nr - u0;
  int lo[kernels::kAttnMaxRows], hi[kernels::kAttnMaxRows];
  for (std::size_t r = 0; r < nr; ++r) {
    lo[r] = static_cast<int>(windowStart(L, pos + r) - u0);
    hi[r] = static_cast<int>(pos + r + 1 - u0);
  }
  const std::size_t ld = len, sstride = group * len;
  const kernels::AttnRows a{nr, group, hd, Q + d * group * hd, qd, sc, sstride, ld};
  // The bits of quant::dot per key row; the scale 1 leaves them as they are.
  kernels::attn_scores_f32(a, cache.k[src].data() + u0 * kvd + d * hd, kvd, len, 1.0f);
  // attnHead's softmax per query, each weight stored in place of its score (sixteen
  // exponentials at a time where they give the library's bits).
  if (kernels::expf_matches_library()) {
    kernels::attn_softmax_f32(a, lo, hi);
  } else {
    for (std::size_t r = 0; r < nr; ++r)
      for (std::size_t i = 0; i < group; ++i) {
        float* w = sc + r * sstride + i * ld;
        float mx = -3.4028235e38f;
        for (int p = lo[r]; p < hi[r]; ++p) mx = w[p] > mx ? w[p] : mx;
        float sum = 0.0f;
        for (int p = lo[r]; p < hi[r]; ++p) {
          w[p] = std::exp(w[p] - mx);
          sum += w[p];
        }
        for (int p = lo[r]; p < hi[r]; ++p) w[p] = w[p] / sum;
      }
  }
  kernels::attn_values_f32(a, cache.v[src].data() + u0 * kvd + d * hd, kvd, lo, hi, ATT + d * group * hd, qd);
}

bool Fwd::attnRows(KvCache& cache, const Layer& L, std::size_t pos0, std::size_t nrow, const float* Q, float* ATT,
                   ChunkRows* blocks, const RowsDone* rows_done) {
  const std::size_t hd = L.hd, qd = m->heads * hd;
  if (blocks && attnBlocksApply(cache, L)) {
    // Items of up to four rows and one key/value head, head after head and within a head
    // the longest (last) rows first; the workers claim them one at a time, so uneven
    // lengths still spread evenly, and a worker's next item mostly reads the same head's
    // keys and values, still in its cache.
    constexpr std::size_t R = kernels::kAttnMaxRows;
    const std::size_t nb = (nrow + R - 1) / R, items = nb * L.kvh;
    std::atomic<std::size_t> next{0};
    std::vector<std::atomic<std::size_t>> heads_done(rows_done ? nb : 0);
    blocks->rewind();
    par::run_coarse(std::min(items, par::num_threads()), [&](std::size_t, std::size_t) {
      float* sc = blocks->claim();
      for (std::size_t it = next.fetch_add(1, std::memory_order_relaxed); it < items;
           it = next.fetch_add(1, std::memory_order_relaxed)) {
        const std::size_t b = nb - 1 - it % nb, d = it / nb, j0 = b * R, nr = std::min(R, nrow - j0);
        attnBlock(cache, L, pos0 + j0, nr, Q + j0 * qd, d, ATT + j0 * qd, sc);
        if (rows_done && heads_done[b].fetch_add(1, std::memory_order_acq_rel) + 1 == L.kvh)
          rows_done->fn(rows_done->ctx, j0, j0 + nr);
      }
    });
    return true;
  }
  cache.scores.rewind();
  par::run_coarse(nrow * m->heads, [&](std::size_t s, std::size_t e) {
    float* sc = cache.scores.claim();
    for (std::size_t item = s; item < e; ++item) {
      const std::size_t j = item / m->heads, h = item % m->heads, pos = pos0 + j, start = windowStart(L, pos);
      attnHead(cache, L, Q + j * qd + h * hd, h, ATT + j * qd + h * hd, start, pos + 1 - start, sc);
    }
  });
  return false;
}

void Fwd::softcap(float* z, std::size_t n) const {
  const float cap = m->softcap;
  if (cap == 0.0f) return;
  par::run(n, [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i) z[i] = cap * std::tanh(z[i] / cap);
  });
}

}  // namespace engine::gemma4_dense
