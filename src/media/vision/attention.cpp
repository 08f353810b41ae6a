// Attention of the vision encoder: every token attends to the tokens of its own temporal
// group, heads spread over the thread pool in contiguous ranges.
//
// Bits: a score is the f32 sum of q[d]·k[d] in increasing d, times the scaling; the
// weights are exp(score - max) in f64 stored as f32, their f64 sum inverted once; an
// output is the f32 sum of (inv·e_j)·v_j in increasing j. The vector loops below keep
// every one of those sums in its own lane, so the result is that of the scalar loops.
#include <algorithm>
#include <cstring>

#include "engine/javamath.h"
#include "media/vision/encoder.h"
#include "par.h"

namespace media::vision {

namespace {

// Eight floats as one value: each lane is multiplied, then added, on its own.
typedef float VisAttnF8 __attribute__((vector_size(32)));

// Queries scored together against one pass over the transposed keys.
constexpr std::size_t kVisAttnQ = 4;

// v = p[0..7] (taken by reference: a vector value crosses no call).
void visAttnLoad(VisAttnF8& v, const float* p) { std::memcpy(&v, p, sizeof v); }

// Scores of R queries (q rows `ld` apart) against the seg keys of kt (hd rows of seg),
// times the scaling, into sc rows of seg.
template <std::size_t R>
void visAttnScores(const float* q, std::size_t ld, const float* kt, std::size_t seg, std::size_t hd, float scaling,
                   float* sc) {
  std::size_t j = 0;
  for (; j + 8 <= seg; j += 8) {
    VisAttnF8 acc[R];
    for (std::size_t r = 0; r < R; ++r) acc[r] = VisAttnF8{};
    for (std::size_t d = 0; d < hd; ++d) {
      VisAttnF8 kv;
      visAttnLoad(kv, kt + d * seg + j);
      for (std::size_t r = 0; r < R; ++r) {
        const VisAttnF8 p = q[r * ld + d] * kv;
        acc[r] = acc[r] + p;
      }
    }
    for (std::size_t r = 0; r < R; ++r) {
      const VisAttnF8 s = acc[r] * scaling;
      std::memcpy(sc + r * seg + j, &s, sizeof s);
    }
  }
  for (; j < seg; ++j) {
    for (std::size_t r = 0; r < R; ++r) {
      float s = 0.0f;
      for (std::size_t d = 0; d < hd; ++d) s = s + q[r * ld + d] * kt[d * seg + j];
      sc[r * seg + j] = s * scaling;
    }
  }
}

using VisAttnScoreFn = void (*)(const float*, std::size_t, const float*, std::size_t, std::size_t, float, float*);
constexpr VisAttnScoreFn kVisAttnScore[kVisAttnQ] = {visAttnScores<1>, visAttnScores<2>, visAttnScores<3>,
                                                      visAttnScores<4>};

// Softmax weights of one score row in place; returns the inverse of their f64 sum.
float visAttnWeights(float* sc, std::size_t seg) {
  float m = sc[0];
  for (std::size_t j = 1; j < seg; ++j) m = std::max(m, sc[j]);
  double sum = 0.0;
  const double md = m;
  for (std::size_t j = 0; j < seg; ++j) {
    const double e = engine::javamath::exp(static_cast<double>(sc[j]) - md);
    sum += e;
    sc[j] = static_cast<float>(e);
  }
  return static_cast<float>(1.0 / sum);
}

// out (hd values) = sum over j of (inv·e_j)·v_j, v rows `ld` apart.
void visAttnValues(const float* e, float inv, std::size_t seg, const float* v, std::size_t ld, std::size_t hd,
                   float* out) {
  std::size_t c = 0;
  for (; c + 32 <= hd; c += 32) {
    VisAttnF8 a0{}, a1{}, a2{}, a3{};
    for (std::size_t j = 0; j < seg; ++j) {
      const float w = inv * e[j];
      const float* vj = v + j * ld + c;
      VisAttnF8 v0, v1, v2, v3;
      visAttnLoad(v0, vj);
      visAttnLoad(v1, vj + 8);
      visAttnLoad(v2, vj + 16);
      visAttnLoad(v3, vj + 24);
      const VisAttnF8 p0 = w * v0, p1 = w * v1, p2 = w * v2, p3 = w * v3;
      a0 = a0 + p0;
      a1 = a1 + p1;
      a2 = a2 + p2;
      a3 = a3 + p3;
    }
    std::memcpy(out + c, &a0, sizeof a0);
    std::memcpy(out + c + 8, &a1, sizeof a1);
    std::memcpy(out + c + 16, &a2, sizeof a2);
    std::memcpy(out + c + 24, &a3, sizeof a3);
  }
  for (; c + 8 <= hd; c += 8) {
    VisAttnF8 a{};
    for (std::size_t j = 0; j < seg; ++j) {
      VisAttnF8 vv;
      visAttnLoad(vv, v + j * ld + c);
      const VisAttnF8 p = (inv * e[j]) * vv;
      a = a + p;
    }
    std::memcpy(out + c, &a, sizeof a);
  }
  for (; c < hd; ++c) {
    float a = 0.0f;
    for (std::size_t j = 0; j < seg; ++j) a = a + (inv * e[j]) * v[j * ld + c];
    out[c] = a;
  }
}

// Heads [hs, he) over every temporal group; scratch: hd·seg + kVisAttnQ·seg floats.
void visAttnHeads(const Encoder::AttnCtx& c, std::size_t hs, std::size_t he, float* scratch) {
  const std::size_t seg = c.seg, hd = c.hd, ld = c.ld;
  float* kt = scratch;
  float* sc = scratch + hd * seg;
  for (std::size_t h = hs; h < he; ++h) {
    for (std::size_t g0 = 0; g0 < c.n; g0 += seg) {
      for (std::size_t j = 0; j < seg; ++j) {
        const float* kj = c.k + (g0 + j) * ld + h * hd;
        for (std::size_t d = 0; d < hd; ++d) kt[d * seg + j] = kj[d];
      }
      for (std::size_t i0 = 0; i0 < seg; i0 += kVisAttnQ) {
        const std::size_t nq = std::min(kVisAttnQ, seg - i0);
        kVisAttnScore[nq - 1](c.q + (g0 + i0) * ld + h * hd, ld, kt, seg, hd, c.scaling, sc);
        for (std::size_t r = 0; r < nq; ++r) {
          float* row = sc + r * seg;
          const float inv = visAttnWeights(row, seg);
          visAttnValues(row, inv, seg, c.v + g0 * ld + h * hd, ld, hd, c.out + (g0 + i0 + r) * c.hid + h * hd);
        }
      }
    }
  }
}

}  // namespace

Status Encoder::attention(std::pmr::memory_resource& mem, const AttnCtx& c) const {
  if (c.n == 0 || c.seg == 0 || heads == 0) return {};
  const std::size_t ranges = std::max<std::size_t>(1, std::min(heads, par::num_threads()));
  const std::size_t per = c.hd * c.seg + kVisAttnQ * c.seg;
  std::pmr::vector<float> scratch(&mem);
  try {
    scratch.resize(ranges * per);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
  par::run_coarse(ranges, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r)
      visAttnHeads(c, r * heads / ranges, (r + 1) * heads / ranges, scratch.data() + r * per);
  });
  return {};
}

}  // namespace media::vision
