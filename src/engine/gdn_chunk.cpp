// Chunked gated delta-net over a block of rows. The delta rule runs 64 rows at a
// time: inside a chunk the decays are exponentials of cumulative log-decays, the
// corrected values come from one forward substitution, and the state matrix of a
// head is read and written once per chunk instead of once per token.
#include "engine/gdn_chunk.h"

#include <algorithm>
#include <cmath>

#include "engine/javamath.h"
#include "engine/runner/internal.h"
#include "par.h"

namespace engine::gdn_chunk {

namespace {
// Also the row stride of A and Qk in headChunked, which holds even when the last chunk has fewer
// rows.
constexpr std::size_t kChunk = 64;

float expF(float x) { return static_cast<float>(javamath::exp(static_cast<double>(x))); }
}  // namespace

float softplusF(float x) {
  // The exact value exceeds x by about exp(-x), some 2e-9 at 20, which is far below one f32 step
  // there; the early return also keeps exp from overflowing for large x.
  if (x > 20.0f) return x;
  return static_cast<float>(std::log1p(javamath::exp(static_cast<double>(x))));
}

float sigmoidF(float x) { return static_cast<float>(1.0 / (1.0 + javamath::exp(-static_cast<double>(x)))); }

void convBatch(RowsIn qkv, const float* conv_w, float* ring, std::int32_t& conv_count, RowsOut cv, const Dims& d) {
  const std::size_t t_n = qkv.size(), K = d.conv_k, cd = d.convDim(), k_dim = d.kDim(), hd = d.hd;
  // A negative count is treated as an empty history.
  const std::size_t cc0 = static_cast<std::size_t>(std::max<std::int32_t>(conv_count, 0));
  par::run(t_n, [&](std::size_t s, std::size_t e_row) {
    for (std::size_t t = s; t < e_row; ++t) {
      // Taps that would reach before the first row seen are left out, so stale ring rows do not
      // enter the sum: with a count of 0, row 0 uses only the last tap.
      const std::size_t valid = std::min(cc0 + t + 1, K);
      float* out = cv[t].data();
      for (std::size_t c = 0; c < cd; ++c) {
        float acc = 0.0f;
        for (std::size_t i = K - valid; i < K; ++i) {
          // e is the age of the input under tap i, 0 for the row itself. Ages beyond the block's
          // start come from the ring: with K = 4 and t = 1, e = 2 reads ring row 3, the newest,
          // and e = 3 reads row 2.
          const std::size_t e = K - 1 - i;
          const float in = e <= t ? qkv[t - e][c] : ring[(K + t - e) * cd + c];
          acc += in * conv_w[c * K + i];
        }
        out[c] = runner::silu(acc);
      }
      // Only the query and key columns are normalised; the value columns keep their SiLU output.
      // With eps inside the root, an all-zero vector stays zero instead of dividing by zero.
      for (std::size_t j = 0; j < d.kh; ++j) {
        float* q = out + j * hd;
        float* k = out + k_dim + j * hd;
        float sq = 0.0f, sk = 0.0f;
        for (std::size_t p = 0; p < hd; ++p) sq += q[p] * q[p];
        for (std::size_t p = 0; p < hd; ++p) sk += k[p] * k[p];
        const float qi = static_cast<float>(1.0 / std::sqrt(static_cast<double>(sq + d.eps)));
        const float ki = static_cast<float>(1.0 / std::sqrt(static_cast<double>(sk + d.eps)));
        for (std::size_t p = 0; p < hd; ++p) q[p] *= qi;
        for (std::size_t p = 0; p < hd; ++p) k[p] *= ki;
      }
    }
  });
  // Ring rows in increasing order: row r reads the old row r + t_n, not yet written.
  for (std::size_t r = 0; r < K; ++r) {
    // The shift must follow the convolution, which still reads the old ring. With K = 4 and t_n =
    // 2, rows 0 and 1 take old rows 2 and 3, and rows 2 and 3 take qkv[0] and qkv[1].
    float* dst = ring + r * cd;
    if (r + t_n >= K) {
      const std::vector<float>& src = qkv[r + t_n - K];
      std::copy(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(cd), dst);
    } else {
      std::copy(ring + (r + t_n) * cd, ring + (r + t_n + 1) * cd, dst);
    }
  }
  conv_count = static_cast<std::int32_t>(std::min(cc0 + t_n, K));
}

// Solves the token-by-token recurrence for one chunk against the state S at its start: first the
// corrected values Vn, then the outputs, then S itself. It touches only head h's matrix and output
// columns, so different heads can run at the same time.
void headChunked(std::size_t h, RowsIn cv, RowsIn alpha, RowsIn beta, const float* ssm_a, const float* ssm_dt,
                 float* ssm_state, RowsOut out, const Dims& d, float inv_sqrt_dk) {
  const std::size_t t_n = cv.size(), hd = d.hd, k_dim = d.kDim();
  // With kh = 2 and vh = 4, value heads 0 to 3 use key heads 0, 0, 1, 1 when consecutive and 0, 1,
  // 0, 1 otherwise. The consecutive form needs vh to be at least kh, or it divides by zero.
  const std::size_t kk = d.gdn_consec ? h / (d.vh / d.kh) : h % d.kh;
  const std::size_t q_off = kk * hd, k_off = k_dim + kk * hd, v_off = 2 * k_dim + h * hd, o_off = h * hd;
  float* S = ssm_state + h * hd * hd;

  std::vector<float> g = runner::scratch<float>(t_n), b = runner::scratch<float>(t_n);
  for (std::size_t t = 0; t < t_n; ++t) {
    // g is the token's log-decay, applied to the state before its update; b scales how much of the
    // correction is written.
    g[t] = ssm_a[h] * softplusF(alpha[t][h] + ssm_dt[h]);
    b[t] = sigmoidF(beta[t][h]);
  }
  std::vector<float> gc = runner::scratch<float>(kChunk);
  std::vector<float> A = runner::scratch<float>(kChunk * kChunk), Qk = runner::scratch<float>(kChunk * kChunk);
  std::vector<float> U = runner::scratch<float>(kChunk * hd), W = runner::scratch<float>(kChunk * hd),
                     Vn = runner::scratch<float>(kChunk * hd);

  for (std::size_t t0 = 0; t0 < t_n; t0 += kChunk) {
    const std::size_t L = std::min(kChunk, t_n - t0);
    auto qv = [&](std::size_t i) { return cv[t0 + i].data() + q_off; };
    auto kv = [&](std::size_t i) { return cv[t0 + i].data() + k_off; };
    auto vv = [&](std::size_t i) { return cv[t0 + i].data() + v_off; };

    // The sum restarts in each chunk because S already carries the decay of earlier chunks.
    // exp(gc[i] - gc[j]) is then the decay that row j's update has undergone by row i.
    float run = 0.0f;
    for (std::size_t i = 0; i < L; ++i) {
      run += g[t0 + i];
      gc[i] = run;
    }
    for (std::size_t i = 0; i < L; ++i) {
      const float* ki = kv(i);
      const float* qi = qv(i);
      for (std::size_t j = 0; j <= i; ++j) {
        const float* kj = kv(j);
        float dk = 0.0f, dq = 0.0f;
        for (std::size_t p = 0; p < hd; ++p) dk += ki[p] * kj[p];
        for (std::size_t p = 0; p < hd; ++p) dq += qi[p] * kj[p];
        const float dec = expF(gc[i] - gc[j]);
        // A holds how strongly row j's write is read back by key i, so it is strictly lower
        // triangular. Qk includes the diagonal because a row's output sees its own update. Entries
        // above these are neither written nor read.
        if (j < i) A[i * kChunk + j] = (dk * b[t0 + i]) * dec;
        Qk[i * kChunk + j] = inv_sqrt_dk * (dq * dec);
      }
    }
    // Forward substitution for Vn = U - W * S, keeping the part that depends on S separate so that
    // S is not needed here. Rows must go in increasing order, as row i uses finished rows j < i.
    // For width 1, keys 1, b = 0.5, no decay, S = 0 and values 2 and 4: U0 = 1, A = 0.5, U1 = 2 -
    // 0.5 = 1.5, the same as 0.5 * (4 - 1) step by step.
    for (std::size_t i = 0; i < L; ++i) {
      const float ge = expF(gc[i]);
      const float bi = b[t0 + i];
      const float* vi = vv(i);
      const float* ki = kv(i);
      float* Ui = U.data() + i * hd;
      float* Wi = W.data() + i * hd;
      for (std::size_t x = 0; x < hd; ++x) {
        Ui[x] = bi * vi[x];
        Wi[x] = (bi * ki[x]) * ge;
      }
      for (std::size_t j = 0; j < i; ++j) {
        const float a = A[i * kChunk + j];
        if (a == 0.0f) continue;
        const float* Uj = U.data() + j * hd;
        const float* Wj = W.data() + j * hd;
        for (std::size_t x = 0; x < hd; ++x) {
          Ui[x] -= a * Uj[x];
          Wi[x] -= a * Wj[x];
        }
      }
    }
    // Row p of S belongs to key dimension p and its columns to value dimensions. S must still be
    // the chunk's starting state here.
    for (std::size_t i = 0; i < L; ++i) {
      float* Vi = Vn.data() + i * hd;
      const float* Ui = U.data() + i * hd;
      const float* Wi = W.data() + i * hd;
      std::copy(Ui, Ui + hd, Vi);
      for (std::size_t p = 0; p < hd; ++p) {
        const float c = Wi[p];
        if (c == 0.0f) continue;
        const float* Sp = S + p * hd;
        for (std::size_t x = 0; x < hd; ++x) Vi[x] -= c * Sp[x];
      }
    }
    // Each output is the query's read of the starting state, decayed up to row i, plus its reads
    // of the updates from rows 0 to i. This has to finish before S is changed below.
    for (std::size_t i = 0; i < L; ++i) {
      const float ge = expF(gc[i]);
      const float* qi = qv(i);
      float* o = out[t0 + i].data() + o_off;
      std::fill(o, o + hd, 0.0f);
      for (std::size_t p = 0; p < hd; ++p) {
        const float c = inv_sqrt_dk * (ge * qi[p]);
        const float* Sp = S + p * hd;
        for (std::size_t x = 0; x < hd; ++x) o[x] += c * Sp[x];
      }
      for (std::size_t j = 0; j <= i; ++j) {
        const float c = Qk[i * kChunk + j];
        if (c == 0.0f) continue;
        const float* Vj = Vn.data() + j * hd;
        for (std::size_t x = 0; x < hd; ++x) o[x] += c * Vj[x];
      }
    }
    // Moves S to the chunk's last row: the old state takes the whole chunk's decay, and update i
    // only the decay of the rows after it, so the last update is added undecayed.
    const float gl = gc[L - 1];
    const float decay = expF(gl);
    for (std::size_t e = 0; e < hd * hd; ++e) S[e] *= decay;
    for (std::size_t i = 0; i < L; ++i) {
      const float gd = expF(gl - gc[i]);
      const float* ki = kv(i);
      const float* Vi = Vn.data() + i * hd;
      for (std::size_t p = 0; p < hd; ++p) {
        const float c = gd * ki[p];
        if (c == 0.0f) continue;
        float* Sp = S + p * hd;
        for (std::size_t x = 0; x < hd; ++x) Sp[x] += c * Vi[x];
      }
    }
  }
}

void ssmChunkedBatch(RowsIn qkv, RowsIn alpha, RowsIn beta, RowsIn z, const float* conv_w, const float* ssm_a,
                     const float* ssm_dt, const float* ssm_norm, float* ring, float* ssm_state,
                     std::int32_t& conv_count, RowsOut normed, const Dims& d) {
  const std::size_t t_n = qkv.size();
  // An empty block leaves the ring, the count and the state matrices untouched.
  if (t_n == 0) return;
  const std::size_t hd = d.hd, v_dim = d.vDim();
  // Scales the query's reads of the state; a head width of 64 gives 0.125.
  const float inv_sqrt_dk = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
  std::vector<std::vector<float>> cv(t_n), out(t_n);
  try {
    for (std::size_t t = 0; t < t_n; ++t) {
      cv[t].assign(d.convDim(), 0.0f);
      out[t].assign(v_dim, 0.0f);
    }
  } catch (const std::bad_alloc&) {
    panic("OOM");
  }
  // The heads read the finished rows of cv and the last pass reads the finished head outputs, so
  // these three passes must run in this order.
  convBatch(qkv, conv_w, ring, conv_count, cv, d);
  par::run_coarse(d.vh, [&](std::size_t h0, std::size_t h1) {
    for (std::size_t h = h0; h < h1; ++h)
      headChunked(h, cv, alpha, beta, ssm_a, ssm_dt, ssm_state, out, d, inv_sqrt_dk);
  });
  par::run(t_n, [&](std::size_t s, std::size_t e) {
    for (std::size_t t = s; t < e; ++t) {
      for (std::size_t h = 0; h < d.vh; ++h) {
        const float* y = out[t].data() + h * hd;
        float ss = 0.0f;
        for (std::size_t x = 0; x < hd; ++x) ss += y[x] * y[x];
        // The mean square is taken per head and row, with eps keeping the root above zero for an
        // all-zero output. The ssm_norm weights are indexed by x alone, so all value heads share
        // them, while z has its own gate for each head.
        const float ms = ss / static_cast<float>(hd) + d.eps;
        const float r = static_cast<float>(1.0 / std::sqrt(static_cast<double>(ms)));
        float* dst = normed[t].data() + h * hd;
        const float* zz = z[t].data() + h * hd;
        for (std::size_t x = 0; x < hd; ++x) dst[x] = ((r * y[x]) * ssm_norm[x]) * runner::silu(zz[x]);
      }
    }
  });
}

}  // namespace engine::gdn_chunk
