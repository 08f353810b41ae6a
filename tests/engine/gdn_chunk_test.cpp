// ctest-labels: tsan;release
// Chunked gated delta-net against the per-token delta rule: outputs, final state
// matrices, ring and count, for blocks that fill one chunk, a chunk and one row,
// and several chunks with a short tail; fresh states and states already advanced
// token by token; both key-head mappings.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/gdn_chunk.h"
#include "engine/javamath.h"
#include "i8mm.h"

namespace {

namespace gc = engine::gdn_chunk;
using Rows = std::vector<std::vector<float>>;

// Weights handed alike to the reference and to the code under test. conv_w keeps the conv_k taps
// of a channel together, the last tap belonging to the newest row; ssm_a and ssm_dt have one entry
// per value head, and ssm_norm has hd entries shared by the heads.
struct Layer {
  gc::Dims d;
  std::vector<float> conv_w, ssm_a, ssm_dt, ssm_norm;
};

// ring holds conv_k rows, newest last. S holds one hd by hd matrix per value head, indexed [key
// position * hd + value position]. count tells how many of the newest ring rows are filled.
struct State {
  std::vector<float> ring, S;
  std::int32_t count = 0;
};

// Indexed by token first. Each qkv row is laid out as queries, keys, then values, before the
// convolution.
struct Block {
  Rows qkv, alpha, beta, z;
};

Layer makeLayer(gc::Dims d, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Layer ly{d, {}, {}, {}, {}};
  ly.conv_w.resize(d.convDim() * d.conv_k);
  for (auto& v : ly.conv_w) v = 0.6f * u(rng);
  for (std::size_t h = 0; h < d.vh; ++h) {
    // The result lies between -1.05 and -0.05. Multiplied by a positive softplus it gives a decay
    // factor below 1, so old state fades instead of growing over long blocks.
    ly.ssm_a.push_back(-0.05f - 0.5f * (u(rng) + 1.0f));  // log-decay scale below zero
    ly.ssm_dt.push_back(0.3f * u(rng));
  }
  for (std::size_t i = 0; i < d.hd; ++i) ly.ssm_norm.push_back(1.0f + 0.3f * u(rng));
  return ly;
}

// Zero rows give an empty block, which the cases without a pre-run rely on.
Block makeBlock(const gc::Dims& d, std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Block b;
  for (std::size_t t = 0; t < n; ++t) {
    std::vector<float> q(d.convDim()), a(d.vh), be(d.vh), z(d.vDim());
    for (auto& v : q) v = 1.5f * u(rng);
    for (auto& v : a) v = 2.0f * u(rng);
    for (auto& v : be) v = 2.0f * u(rng);
    for (auto& v : z) v = 2.0f * u(rng);
    b.qkv.push_back(q);
    b.alpha.push_back(a);
    b.beta.push_back(be);
    b.z.push_back(z);
  }
  return b;
}

State freshState(const gc::Dims& d) {
  return State{std::vector<float>(d.conv_k * d.convDim(), 0.0f), std::vector<float>(d.vh * d.hd * d.hd, 0.0f), 0};
}

float siluRef(float x) { return static_cast<float>(x / (1.0 + engine::javamath::exp(-static_cast<double>(x)))); }

// The single-token delta rule, written from its mathematics: ring advance,
// convolution over the newest rows, SiLU, L2 norms of queries and keys, decay,
// delta update, read-out and gated RMS norm.
std::vector<float> tokenStep(const Layer& ly, State& st, const std::vector<float>& qkv, const std::vector<float>& al,
                             const std::vector<float>& be, const std::vector<float>& z) {
  const auto& d = ly.d;
  const std::size_t K = d.conv_k, cd = d.convDim(), hd = d.hd, k_dim = d.kDim();
  // Moving the oldest row first lets each copy read a row that is not yet overwritten: with K = 4,
  // rows 1, 2, 3 go to 0, 1, 2 and row 3 is free for the new input.
  for (std::size_t r = 0; r + 1 < K; ++r)
    std::copy(st.ring.begin() + (r + 1) * cd, st.ring.begin() + (r + 2) * cd, st.ring.begin() + r * cd);
  std::copy(qkv.begin(), qkv.end(), st.ring.begin() + (K - 1) * cd);
  st.count = std::min<std::int32_t>(st.count + 1, static_cast<std::int32_t>(K));
  const std::size_t n = static_cast<std::size_t>(st.count);
  std::vector<float> cv(cd);
  for (std::size_t c = 0; c < cd; ++c) {
    float acc = 0.0f;
    // Until the ring is full only the newest n rows and their taps count: with K = 4 and n = 1,
    // tap 3 meets ring row 3 and the unfilled rows are not read.
    for (std::size_t j = 0; j < n; ++j) acc += ly.conv_w[c * K + (K - n) + j] * st.ring[(K - n + j) * cd + c];
    cv[c] = siluRef(acc);
  }
  for (std::size_t i = 0; i < d.kh; ++i) {
    // Queries and keys are normalised per head, values are not. With eps under the root, an
    // all-zero head stays zero instead of dividing by zero.
    for (std::size_t off : {i * hd, k_dim + i * hd}) {
      float ss = 0.0f;
      for (std::size_t p = 0; p < hd; ++p) ss += cv[off + p] * cv[off + p];
      const float inv = static_cast<float>(1.0 / std::sqrt(static_cast<double>(ss + d.eps)));
      for (std::size_t p = 0; p < hd; ++p) cv[off + p] *= inv;
    }
  }
  const float isd = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
  std::vector<float> y(d.vDim()), u(hd);
  for (std::size_t h = 0; h < d.vh; ++h) {
    // With 4 value heads on 2 key heads, the consecutive mapping gives 0, 0, 1, 1 and the other
    // one 0, 1, 0, 1.
    const std::size_t kk = d.gdn_consec ? h / (d.vh / d.kh) : h % d.kh;
    const float* q = cv.data() + kk * hd;
    const float* k = cv.data() + k_dim + kk * hd;
    const float* v = cv.data() + 2 * k_dim + h * hd;
    float* S = st.S.data() + h * hd * hd;
    const float a = al[h] + ly.ssm_dt[h];
    // Above 20 the exact softplus exceeds a by about 2e-9, far less than the float spacing there,
    // so a itself is the rounded result.
    const float sp = a > 20.0f ? a : static_cast<float>(std::log1p(std::exp(static_cast<double>(a))));
    const float g = static_cast<float>(std::exp(static_cast<double>(ly.ssm_a[h] * sp)));
    const float b = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(be[h]))));
    for (std::size_t e = 0; e < hd * hd; ++e) S[e] *= g;
    // u is what the already decayed state recalls for this key, so the decay has to come first.
    for (std::size_t j = 0; j < hd; ++j) {
      float acc = 0.0f;
      for (std::size_t p = 0; p < hd; ++p) acc += k[p] * S[p * hd + j];
      u[j] = acc;
    }
    // The whole of u must be known before S changes. For a unit key, the update moves the recall
    // from u towards v by the share b; b = 1 would make it v.
    for (std::size_t p = 0; p < hd; ++p)
      for (std::size_t j = 0; j < hd; ++j) S[p * hd + j] += (k[p] * (v[j] - u[j])) * b;
    // The read-out follows the update, so a token's output already includes its own write.
    for (std::size_t j = 0; j < hd; ++j) {
      float acc = 0.0f;
      for (std::size_t p = 0; p < hd; ++p) acc += S[p * hd + j] * q[p];
      y[h * hd + j] = acc * isd;
    }
  }
  std::vector<float> out(d.vDim());
  for (std::size_t h = 0; h < d.vh; ++h) {
    float ss = 0.0f;
    for (std::size_t j = 0; j < hd; ++j) ss += y[h * hd + j] * y[h * hd + j];
    const float r = static_cast<float>(1.0 / std::sqrt(static_cast<double>(ss / static_cast<float>(hd) + d.eps)));
    for (std::size_t j = 0; j < hd; ++j)
      out[h * hd + j] = ((r * y[h * hd + j]) * ly.ssm_norm[j]) * siluRef(z[h * hd + j]);
  }
  return out;
}

// An empty vector gives 0. A NaN is passed over here, as comparing with it is false, but it still
// fails the ASSERT_NEAR in expectClose.
float maxAbs(const std::vector<float>& v) {
  float m = 0.0f;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

void expectClose(const std::vector<float>& got, const std::vector<float>& want, float rel, const char* what,
                 std::size_t row) {
  ASSERT_EQ(got.size(), want.size());
  // The tolerance scales with the row's largest value but has a floor: at rel 2e-4, a peak of 3
  // allows 6e-4 and a peak of 0.1 still allows 2e-4. A failed ASSERT leaves only this helper, so
  // the calling test goes on.
  const float tol = rel * std::max(1.0f, maxAbs(want));
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol) << what << " row " << row << " index " << i;
}

struct Case {
  std::size_t pre;   // tokens advanced one at a time before the block
  std::size_t rows;  // block length
  bool consec;
};

class ChunkedVsTokens : public ::testing::TestWithParam<Case> {};

TEST_P(ChunkedVsTokens, SameOutputsStateAndRing) {
  const Case c = GetParam();
  gc::Dims d{2, 4, 16, 4, 1e-6f, c.consec};
  const Layer ly = makeLayer(d, 11);
  const Block pre = makeBlock(d, c.pre, 21), blk = makeBlock(d, c.rows, 22);
  State ref = freshState(d), got = freshState(d);
  // Both states are advanced by the same reference code, so they are identical when the block
  // starts and a later difference comes from the chunked call.
  for (std::size_t t = 0; t < c.pre; ++t) {
    tokenStep(ly, ref, pre.qkv[t], pre.alpha[t], pre.beta[t], pre.z[t]);
    tokenStep(ly, got, pre.qkv[t], pre.alpha[t], pre.beta[t], pre.z[t]);
  }
  Rows want;
  for (std::size_t t = 0; t < c.rows; ++t) want.push_back(tokenStep(ly, ref, blk.qkv[t], blk.alpha[t], blk.beta[t], blk.z[t]));

  // The fill value makes an output row that the batch call leaves unwritten stand out.
  Rows normed(c.rows, std::vector<float>(d.vDim(), -7.0f));
  gc::ssmChunkedBatch(blk.qkv, blk.alpha, blk.beta, blk.z, ly.conv_w.data(), ly.ssm_a.data(), ly.ssm_dt.data(),
                      ly.ssm_norm.data(), got.ring.data(), got.S.data(), got.count, normed, d);
  for (std::size_t t = 0; t < c.rows; ++t) expectClose(normed[t], want[t], 2e-4f, "normed", t);
  expectClose(got.S, ref.S, 2e-4f, "state", 0);
  EXPECT_EQ(got.count, ref.count);
  // Ring rows hold copies of inputs, so they match exactly where meaningful.
  const std::size_t cd = d.convDim(), live = static_cast<std::size_t>(ref.count);
  // Rows older than the live count are skipped: with K = 4 and two tokens seen, only rows 2 and 3
  // are compared.
  for (std::size_t r = d.conv_k - live; r < d.conv_k; ++r)
    for (std::size_t i = 0; i < cd; ++i) ASSERT_EQ(got.ring[r * cd + i], ref.ring[r * cd + i]) << r;

  // The next token, one at a time, continues from the chunked state.
  const Block nxt = makeBlock(d, 1, 23);
  // The reference step reads the chunked result directly, which also checks that ring order,
  // matrix layout and count mean the same to both.
  auto a = tokenStep(ly, ref, nxt.qkv[0], nxt.alpha[0], nxt.beta[0], nxt.z[0]);
  auto b = tokenStep(ly, got, nxt.qkv[0], nxt.alpha[0], nxt.beta[0], nxt.z[0]);
  expectClose(b, a, 2e-4f, "next token", 0);
}

// The pre-runs start blocks from a partly filled ring as well as a full one, and the two-row block
// ends with the ring still partly filled.
INSTANTIATE_TEST_SUITE_P(Blocks, ChunkedVsTokens,
                         ::testing::Values(Case{0, 16, true}, Case{0, 64, false}, Case{0, 65, true},
                                           Case{0, 200, false}, Case{2, 16, false}, Case{7, 65, false},
                                           Case{5, 200, true}, Case{0, 2, false}));

// The native scan kernel, one call per token, agrees with the chunked block too
// (it uses the platform exponential; the chunked form the deterministic one).
TEST(GdnChunk, MatchesTheScanKernelTokenByToken) {
  gc::Dims d{2, 4, 32, 4, 1e-6f, true};
  const Layer ly = makeLayer(d, 5);
  const Block blk = makeBlock(d, 70, 6);
  State k = freshState(d), c = freshState(d);
  std::vector<float> y(d.vDim());
  Rows normed(blk.qkv.size(), std::vector<float>(d.vDim()));
  gc::ssmChunkedBatch(blk.qkv, blk.alpha, blk.beta, blk.z, ly.conv_w.data(), ly.ssm_a.data(), ly.ssm_dt.data(),
                      ly.ssm_norm.data(), c.ring.data(), c.S.data(), c.count, normed, d);
  // The kernel carries its ring, matrices and count in k from call to call, so tokens must be fed
  // in order. The chunked outputs are already complete and are only compared here.
  for (std::size_t t = 0; t < blk.qkv.size(); ++t) {
    // The literals near the end repeat one token and then the values of d, so a change to d above
    // must be made here too.
    ssm_scan_f32(blk.qkv[t].data(), blk.alpha[t].data(), blk.beta[t].data(), blk.z[t].data(), ly.conv_w.data(),
                 ly.ssm_a.data(), ly.ssm_dt.data(), ly.ssm_norm.data(), k.ring.data(), k.S.data(), &k.count,
                 y.data(), 1, 2, 4, 32, 4, 1, d.eps);
    expectClose(normed[t], y, 2e-4f, "kernel", t);
  }
  expectClose(c.S, k.S, 2e-4f, "state", 0);
}

TEST(GdnChunk, SoftplusPassesLargeInputsThrough) {
  EXPECT_EQ(gc::softplusF(20.0001f), 20.0001f);
  // At 20 the formula yields about 20 + 2e-9, which rounds to 20 in float, so the two branches
  // meet without a step.
  EXPECT_EQ(gc::softplusF(20.0f), static_cast<float>(std::log1p(engine::javamath::exp(20.0))));
  EXPECT_NEAR(gc::softplusF(0.0f), std::log(2.0f), 1e-7f);
  EXPECT_EQ(gc::sigmoidF(0.0f), 0.5f);
}

}  // namespace
