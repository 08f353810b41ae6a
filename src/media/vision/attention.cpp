// Attention of the vision encoder: every token attends to the tokens of its own temporal
// group, heads spread over the thread pool in contiguous ranges.
//
// Bits: a score is the f32 sum of q[d]·k[d] in increasing d, times the scaling; the
// weights are exp(score - max) (the difference of the two f32 values, its exp taken in
// f64) stored as f32, their f64 sum inverted once; an output is the f32 sum of
// (inv·e_j)·v_j in increasing j. The native kernels keep every
// one of those sums in its own lane, so the result is that of the scalar loops whatever
// the CPU.
#include <algorithm>
#include <climits>
#include <cstring>

#include "i8mm.h"
#include "i8mm_internal.h"
#include "media/vision/encoder.h"
#include "par.h"

namespace media::vision {

namespace {

// Queries taken together: scored four at a time against one pass over the keys, their
// weights computed eight at a time, their values summed four at a time.
constexpr std::size_t kVisAttnQ = 8, kVisAttnPass = 4;

// Working rows of one head range.
struct VisAttnScratch {
  float* kt;  // hd rows of seg: the group's keys of one head, transposed
  float* vg;  // seg rows of hd: the group's values of one head, side by side
  float* sc;  // kVisAttnQ rows of seg: scores, then weights
};

// out (hd values) = sum over j of w_j·v_j in increasing j, v rows `ld` apart (the form
// for head sizes the native kernel does not take).
void visAttnValues(const float* w, std::size_t seg, const float* v, std::size_t ld, std::size_t hd, float* out) {
  for (std::size_t c = 0; c < hd; ++c) out[c] = 0.0f;
  for (std::size_t j = 0; j < seg; ++j)
    for (std::size_t c = 0; c < hd; ++c) out[c] = out[c] + w[j] * v[j * ld + c];
}

// Heads [hs, he) over every temporal group.
void visAttnHeads(const Encoder::AttnCtx& c, std::size_t hs, std::size_t he, const VisAttnScratch& s) {
  const std::size_t seg = c.seg, hd = c.hd, ld = c.ld;
  const bool native_values = hd % 16 == 0 && hd <= static_cast<std::size_t>(kAttnF32MaxHead);
  int lo[kVisAttnQ], hi[kVisAttnQ];
  float* rows[kVisAttnQ];
  for (std::size_t r = 0; r < kVisAttnQ; ++r) {
    lo[r] = 0;
    hi[r] = static_cast<int>(seg);
    rows[r] = s.sc + r * seg;
  }
  for (std::size_t h = hs; h < he; ++h) {
    for (std::size_t g0 = 0; g0 < c.n; g0 += seg) {
      for (std::size_t j = 0; j < seg; ++j) {
        const float* kj = c.k + (g0 + j) * ld + h * hd;
        for (std::size_t d = 0; d < hd; ++d) s.kt[d * seg + j] = kj[d];
        std::memcpy(s.vg + j * hd, c.v + (g0 + j) * ld + h * hd, hd * sizeof(float));
      }
      for (std::size_t i0 = 0; i0 < seg; i0 += kVisAttnQ) {
        const std::size_t nq = std::min(kVisAttnQ, seg - i0);
        for (std::size_t p = 0; p < nq; p += kVisAttnPass) {
          orv_vit_scores_f32(c.q + (g0 + i0 + p) * ld + h * hd, ld, static_cast<int>(std::min(kVisAttnPass, nq - p)),
                             s.kt, static_cast<int>(seg), static_cast<int>(hd), c.scaling, rows[p]);
        }
        // Weights already multiplied by the inverse of their sum.
        orv_attn_softmax_rows(rows, static_cast<int>(nq), hi);
        for (std::size_t p = 0; p < nq; p += kVisAttnPass) {
          const std::size_t np = std::min(kVisAttnPass, nq - p);
          float* out = c.out + (g0 + i0 + p) * c.hid + h * hd;
          if (native_values) {
            orv_attn_values_f32(out, c.hid, static_cast<int>(np), 1, s.vg, hd, lo, hi, static_cast<int>(hd), rows[p],
                                seg, seg);
          } else {
            for (std::size_t r = 0; r < np; ++r) visAttnValues(rows[p + r], seg, s.vg, hd, hd, out + r * c.hid);
          }
        }
      }
    }
  }
}

}  // namespace

Status Encoder::attention(std::pmr::memory_resource& mem, const AttnCtx& c) const {
  if (c.n == 0 || c.seg == 0 || heads == 0) return {};
  // The kernels take i32 sizes.
  if (c.seg > static_cast<std::size_t>(INT32_MAX) || c.hd > static_cast<std::size_t>(INT32_MAX))
    return fail(Err::BadDimensions);
  const std::size_t ranges = std::max<std::size_t>(1, std::min(heads, par::num_threads()));
  const std::size_t per = 2 * c.hd * c.seg + kVisAttnQ * c.seg;
  std::pmr::vector<float> fs(&mem);
  try {
    fs.resize(ranges * per);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
  par::run_coarse(ranges, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r) {
      float* base = fs.data() + r * per;
      const VisAttnScratch sc{base, base + c.hd * c.seg, base + 2 * c.hd * c.seg};
      visAttnHeads(c, r * heads / ranges, (r + 1) * heads / ranges, sc);
    }
  });
  return {};
}

}  // namespace media::vision
