// The audio tower's conformer block in its two modes. Row mode fuses the steps of each
// sub-module per row with f32 products (a worker takes its rows in tiles of up to 16, so
// each weight row is read once per tile; every row keeps the bits of its own products);
// packed mode runs each linear as one int8 product over all rows, with passes over whole
// buffers between them. Every pass splits the rows over the pool and is complete before
// the next one starts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>

#include "engine/gemma4/audio_tower.h"
#include "engine/gemma4/fwd.h"
#include "engine/gemma4/tower_work.h"
#include "media/libmath.h"
#include "par.h"

namespace engine::gemma4_towers {

namespace {

namespace lm = media::libmath;

constexpr std::size_t kAudioTile = 16;  // rows a row-mode worker runs through each linear together

// x[i] = x[i] + s * y[i] (s = 1 gives the plain sum).
void addScaledRow(float* x, const float* y, float s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + s * y[i];
}

// out[i] = a[i] / (1 + expf(-b[i])) for n values (a == out allowed): silu when a == b,
// the gated unit otherwise; the exponentials eight at a time with expf's bits.
void sigmoidMul(const float* a, const float* b, float* out, std::size_t n) {
  constexpr std::size_t kStep = 64;
  float e[kStep];
  for (std::size_t i0 = 0; i0 < n; i0 += kStep) {
    const std::size_t m = std::min(kStep, n - i0);
    for (std::size_t j = 0; j < m; ++j) e[j] = -b[i0 + j];
    lm::expfRows(e, e, m);
    for (std::size_t j = 0; j < m; ++j) out[i0 + j] = a[i0 + j] / (1.0f + e[j]);
  }
}

void siluRow(float* x, std::size_t n) { sigmoidMul(x, x, x, n); }

// Runs body(r0, R, scratch) over tiles of up to 16 rows of [0, n), ranges on the pool,
// with `per_row` floats of scratch for each row of a tile; false when a worker could not
// take its scratch.
template <class F>
bool audioTiles(std::size_t n, std::size_t per_row, F&& body) {
  return detail::rowsWithScratch(n, std::min(n, kAudioTile) * per_row, [&](std::size_t s, std::size_t e, float* buf) {
    for (std::size_t r0 = s; r0 < e; r0 += kAudioTile) body(r0, std::min(kAudioTile, e - r0), buf);
  });
}

// Runs body(r) for every row of [0, n), ranges on the pool.
template <class F>
void audioRows(std::size_t n, F&& body) {
  par::run_coarse(n, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r) body(r);
  });
}

// One row of q scaled by q_scale * per_dim_scale[i] in every head, one of k by k_scale.
void scaleQK(const AudioTower& t, const ABlock& B, const AudioWork& w, float* q, float* k) {
  const std::size_t hd = t.hd;
  for (std::size_t h = 0; h < t.n_head; ++h)
    for (std::size_t i = 0; i < hd; ++i) {
      q[h * hd + i] = (w.q_scale * B.per_dim_scale[i]) * q[h * hd + i];
      k[h * hd + i] = w.k_scale * k[h * hd + i];
    }
}

// Scores of a full window (12 keys) of one head: lane jj of the three accumulators sums
// q[i] * (k_jj[i] + rel_jj[i]) over i in order, as the scalar loop does, four dimensions
// of four keys at a time (their sums k + rel turned so that a dimension spans the keys).
void audioScores12(const float* qh, const float* const* kj, const float* const* rj, std::size_t hd, float* s) {
  __m128 acc[3] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
  std::size_t i = 0;
  for (; i + 4 <= hd; i += 4)
    for (std::size_t g = 0; g < 3; ++g) {
      const std::size_t j = 4 * g;
      __m128 r0 = _mm_add_ps(_mm_loadu_ps(kj[j] + i), _mm_loadu_ps(rj[j] + i));
      __m128 r1 = _mm_add_ps(_mm_loadu_ps(kj[j + 1] + i), _mm_loadu_ps(rj[j + 1] + i));
      __m128 r2 = _mm_add_ps(_mm_loadu_ps(kj[j + 2] + i), _mm_loadu_ps(rj[j + 2] + i));
      __m128 r3 = _mm_add_ps(_mm_loadu_ps(kj[j + 3] + i), _mm_loadu_ps(rj[j + 3] + i));
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(_mm_set1_ps(qh[i]), r0));
      acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(_mm_set1_ps(qh[i + 1]), r1));
      acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(_mm_set1_ps(qh[i + 2]), r2));
      acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(_mm_set1_ps(qh[i + 3]), r3));
    }
  for (std::size_t g = 0; g < 3; ++g) _mm_storeu_ps(s + 4 * g, acc[g]);
  for (; i < hd; ++i)
    for (std::size_t jj = 0; jj < AudioTower::kWindow; ++jj) s[jj] = s[jj] + qh[i] * (kj[jj][i] + rj[jj][i]);
}

// Attention of row t over its window into a (n_embd values), head by head.
void attnRowAudio(const AudioTower& t, const ABlock& B, std::size_t tr, const float* q, const float* k,
                  const float* v, float* a) {
  const std::size_t d = t.n_embd, hd = t.hd;
  const std::size_t lo = std::min(tr, AudioTower::kWindow - 1), n = lo + 1, j0 = tr - lo;
  for (std::size_t h = 0; h < t.n_head; ++h) {
    const std::size_t col = h * hd;
    const float* qh = q + tr * d + col;
    // Key jj is row j0 + jj at distance lo - jj; its score a sum over i in order.
    const float* kj[AudioTower::kWindow];
    const float* rj[AudioTower::kWindow];
    float s[AudioTower::kWindow] = {};
    for (std::size_t jj = 0; jj < n; ++jj) {
      kj[jj] = k + (j0 + jj) * d + col;
      rj[jj] = B.rel.data() + (lo - jj) * d + col;
    }
    if (n == AudioTower::kWindow) {
      audioScores12(qh, kj, rj, hd, s);
    } else {
      for (std::size_t i = 0; i < hd; ++i) {
        const float qi = qh[i];
        for (std::size_t jj = 0; jj < n; ++jj) s[jj] = s[jj] + qi * (kj[jj][i] + rj[jj][i]);
      }
    }
    float m = -kF32Max;
    for (std::size_t jj = 0; jj < n; ++jj) {
      s[jj] = AudioTower::kCap * lm::tanhf(s[jj] / AudioTower::kCap);
      m = std::max(m, s[jj]);  // a NaN score never becomes the maximum
    }
    float sum = 0.0f;
    for (std::size_t jj = 0; jj < n; ++jj) {
      s[jj] = lm::expf(s[jj] - m);
      sum = sum + s[jj];
    }
    float* out = a + col;
    std::fill(out, out + hd, 0.0f);
    for (std::size_t jj = 0; jj < n; ++jj) {
      const float p = s[jj] / sum;
      const float* vj = v + (j0 + jj) * d + col;
      const __m128 p4 = _mm_set1_ps(p);
      std::size_t c = 0;
      for (; c + 4 <= hd; c += 4)
        _mm_storeu_ps(out + c, _mm_add_ps(_mm_loadu_ps(out + c), _mm_mul_ps(p4, _mm_loadu_ps(vj + c))));
      for (; c < hd; ++c) out[c] = out[c] + p * vj[c];
    }
  }
}

// g row r = p[c] * sigmoid(p[d + c]) from the pw1 row p.
void gateRow(const float* p, float* g, std::size_t d) { sigmoidMul(p, p + d, g, d); }

// The causal depthwise taps of row t over g, then the norm and silu, into s.
void depthwiseRow(const AudioTower& t, const ABlock& B, const float* g, std::size_t tr, float* s) {
  const std::size_t d = t.n_embd;
  std::fill(s, s + d, 0.0f);
  for (std::size_t k = 0; k < AudioTower::kTaps; ++k) {
    if (tr + k < AudioTower::kTaps - 1) continue;  // row t - 4 + k before the chunk
    const float* gr = g + (tr + k - (AudioTower::kTaps - 1)) * d;
    for (std::size_t c = 0; c < d; ++c) s[c] = s[c] + B.dw[c * AudioTower::kTaps + k] * gr[c];
  }
  TowerOps::rmsW({s, d}, B.conv_post_norm, t.eps);
  siluRow(s, d);
}

}  // namespace

float AudioTower::silu(float x) { return x / (1.0f + lm::expf(-x)); }

void AudioTower::rmsRows(const float* X, float* Xn, std::size_t n, std::span<const float> w) const {
  const std::size_t d = n_embd;
  par::run_coarse(n, [&](std::size_t s, std::size_t e) { gemma4_dense::rmsRowsInto(Xn, X, d, s, e, w, eps); });
}

void AudioTower::postResidual(float* X, float* O, std::size_t n, std::span<const float> w, float scale) const {
  const std::size_t d = n_embd;
  audioRows(n, [&](std::size_t r) {
    float* o = O + r * d;
    if (!w.empty()) rmsW({o, d}, w, eps);
    addScaledRow(X + r * d, o, scale, d);
  });
}

Status AudioTower::ffnPassF32(float* X, std::size_t n, std::span<const float> pre, const CW& up, const CW& down,
                              std::span<const float> post) const {
  const std::size_t d = n_embd, f = up.out;
  const bool ok = audioTiles(n, d + f + std::max(d, f), [&](std::size_t r0, std::size_t R, float* buf) {
    float* z = buf;           // R x d: normalised rows, then the contraction
    float* u = z + R * d;     // R x f
    float* stage = u + R * f;  // R x max(d, f)
    std::memcpy(z, X + r0 * d, R * d * sizeof(float));
    for (std::size_t r = 0; r < R; ++r) rmsW({z + r * d, d}, pre, eps);
    mvRows(up, R, z, u, stage);
    siluRow(u, R * f);
    mvRows(down, R, u, z, stage);
    for (std::size_t r = 0; r < R; ++r) {
      rmsW({z + r * d, d}, post, eps);
      addScaledRow(X + (r0 + r) * d, z + r * d, 0.5f, d);
    }
  });
  if (!ok) return fail(Err::OutOfMemory);
  return {};
}

Status AudioTower::ffnPass(bool packed, float* X, std::size_t n, std::span<const float> pre, const CW& up,
                           const CW& down, std::span<const float> post, AudioWork& w) const {
  if (!packed) return ffnPassF32(X, n, pre, up, down, post);
  const std::size_t f = up.out;
  rmsRows(X, w.fn.data(), n, pre);
  if (auto s = mvB(up, n, &w.sc, w.fn.data(), w.fh.data()); !s) return s;
  audioRows(n, [&](std::size_t r) { siluRow(w.fh.data() + r * f, f); });
  if (auto s = mvB(down, n, &w.sc, w.fh.data(), w.fn.data()); !s) return s;
  postResidual(X, w.fn.data(), n, post, 0.5f);
  return {};
}

void AudioTower::attention(const ABlock& B, std::size_t t2, const float* q, const float* k, const float* v,
                           float* a) const {
  audioRows(t2, [&](std::size_t r) { attnRowAudio(*this, B, r, q, k, v, a + r * n_embd); });
}

Result<AudioWork> AudioTower::makeWork(std::size_t t2, bool packed) const {
  const std::size_t d = n_embd, f = ffn;
  AudioWork w;
  w.rows = t2;
  w.packed = packed;
  w.q_scale = static_cast<float>((1.0 / std::sqrt(static_cast<double>(hd))) / 0.6931471805599453);
  w.k_scale = kKScale;
  if (!detail::takeRows(w.q, t2 * d) || !detail::takeRows(w.k, t2 * d) || !detail::takeRows(w.v, t2 * d) ||
      !detail::takeRows(w.g, t2 * d))
    return fail(Err::OutOfMemory);
  if (!packed) return w;
  if (!detail::takeRows(w.xn, t2 * d) || !detail::takeRows(w.o, t2 * d) || !detail::takeRows(w.p, t2 * 2 * d) ||
      !detail::takeRows(w.fn, t2 * d) || !detail::takeRows(w.fh, t2 * f))
    return fail(Err::OutOfMemory);
  std::vector<float> probe;  // the scratch counts as one buffer for the test hook
  if (!detail::takeBuffer(probe, 0)) return fail(Err::OutOfMemory);
  auto sc = gemma4_pack::Scratch::init(t2, std::max({head_mid, f, d}), std::max({out_dim, head_mid, 2 * d, f}));
  if (!sc) return fail(sc.error());
  w.sc = std::move(*sc);
  return w;
}

Status AudioTower::block(const ABlock& B, std::size_t t2, float* X, AudioWork& w) const {
  const std::size_t d = n_embd;
  float *q = w.q.data(), *k = w.k.data(), *v = w.v.data(), *g = w.g.data();
  if (auto s = ffnPass(w.packed, X, t2, B.ffn_norm, B.ffn_up, B.ffn_down, B.ffn_post, w); !s) return s;
  if (w.packed) {
    float *xn = w.xn.data(), *o = w.o.data(), *p = w.p.data();
    gemma4_pack::Scratch* sc = &w.sc;
    // Attention inputs, attention and its output.
    rmsRows(X, xn, t2, B.attn_pre);
    if (auto s = mvB(B.q, t2, sc, xn, q); !s) return s;
    if (auto s = mvB(B.k, t2, sc, xn, k); !s) return s;
    if (auto s = mvB(B.v, t2, sc, xn, v); !s) return s;
    audioRows(t2, [&](std::size_t r) { scaleQK(*this, B, w, q + r * d, k + r * d); });
    attention(B, t2, q, k, v, xn);
    if (auto s = mvB(B.o, t2, sc, xn, o); !s) return s;
    postResidual(X, o, t2, B.attn_post, 1.0f);
    // Convolution module: gated unit, depthwise taps, projection.
    rmsRows(X, xn, t2, B.conv_pre_norm);
    if (auto s = mvB(B.pw1, t2, sc, xn, p); !s) return s;
    audioRows(t2, [&](std::size_t r) { gateRow(p + r * 2 * d, g + r * d, d); });
    audioRows(t2, [&](std::size_t r) { depthwiseRow(*this, B, g, r, xn + r * d); });
    if (auto s = mvB(B.pw2, t2, sc, xn, o); !s) return s;
    postResidual(X, o, t2, {}, 1.0f);
  } else {
    // Attention inputs: normalised row, q, k, v, scales.
    bool ok = audioTiles(t2, 2 * d, [&](std::size_t r0, std::size_t R, float* buf) {
      float* z = buf;
      float* stage = z + R * d;
      std::memcpy(z, X + r0 * d, R * d * sizeof(float));
      for (std::size_t r = 0; r < R; ++r) rmsW({z + r * d, d}, B.attn_pre, eps);
      mvRows(B.q, R, z, q + r0 * d, stage);
      mvRows(B.k, R, z, k + r0 * d, stage);
      mvRows(B.v, R, z, v + r0 * d, stage);
      for (std::size_t r = r0; r < r0 + R; ++r) scaleQK(*this, B, w, q + r * d, k + r * d);
    });
    if (!ok) return fail(Err::OutOfMemory);
    // Attention and its output.
    ok = audioTiles(t2, 3 * d, [&](std::size_t r0, std::size_t R, float* buf) {
      float* a = buf;
      float* o = a + R * d;
      float* stage = o + R * d;
      for (std::size_t r = 0; r < R; ++r) attnRowAudio(*this, B, r0 + r, q, k, v, a + r * d);
      mvRows(B.o, R, a, o, stage);
      for (std::size_t r = 0; r < R; ++r) {
        rmsW({o + r * d, d}, B.attn_post, eps);
        addScaledRow(X + (r0 + r) * d, o + r * d, 1.0f, d);
      }
    });
    if (!ok) return fail(Err::OutOfMemory);
    // Gated unit.
    ok = audioTiles(t2, 4 * d, [&](std::size_t r0, std::size_t R, float* buf) {
      float* z = buf;
      float* p = z + R * d;
      float* stage = p + 2 * R * d;
      std::memcpy(z, X + r0 * d, R * d * sizeof(float));
      for (std::size_t r = 0; r < R; ++r) rmsW({z + r * d, d}, B.conv_pre_norm, eps);
      mvRows(B.pw1, R, z, p, stage);
      for (std::size_t r = 0; r < R; ++r) gateRow(p + r * 2 * d, g + (r0 + r) * d, d);
    });
    if (!ok) return fail(Err::OutOfMemory);
    // Depthwise taps and the projection.
    ok = audioTiles(t2, 3 * d, [&](std::size_t r0, std::size_t R, float* buf) {
      float* s = buf;
      float* o = s + R * d;
      float* stage = o + R * d;
      for (std::size_t r = 0; r < R; ++r) depthwiseRow(*this, B, g, r0 + r, s + r * d);
      mvRows(B.pw2, R, s, o, stage);
      for (std::size_t r = 0; r < R; ++r) addScaledRow(X + (r0 + r) * d, o + r * d, 1.0f, d);
    });
    if (!ok) return fail(Err::OutOfMemory);
  }
  if (auto s = ffnPass(w.packed, X, t2, B.ffn_norm_1, B.ffn_up_1, B.ffn_down_1, B.ffn_post_1, w); !s) return s;
  rmsRows(X, t2, d, B.ln2, eps);
  return {};
}

}  // namespace engine::gemma4_towers
