// Attention-row entry points: the AVX2 unit on tier 1 and up, otherwise portable code
// that performs the same floating-point operations in the same order.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/javamath.h"
#include "engine/quant.h"
#include "expf_table.h"
#include "i8mm.h"
#include "i8mm_internal.h"

namespace {

float halfToFloat(uint16_t h) { return engine::quant::f16ToF32(h); }

// ((a0 + a4) + (a1 + a5)) + ((a2 + a6) + (a3 + a7)), the AVX2 reduction order.
float reduce8(const float* a) { return ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7])); }

// Lane l of acc gathers the elements whose index is l modulo 8, each added with one rounding, and
// the lanes meet only in reduce8. The tail is then added straight to the reduced sum in index
// order. With n = 19, two passes cover 0 to 15 and the tail takes 16, 17 and 18; with n below 8
// the tail does all the work. Changing the grouping would change the rounded result and break
// agreement with orv_avx2_attn_dot_f16.
float dotF16(const float* q, const uint16_t* k, int n) {
  float acc[8] = {};
  int i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) acc[l] = std::fma(q[i + l], halfToFloat(k[i + l]), acc[l]);
  float d = reduce8(acc);
  for (; i < n; ++i) d += halfToFloat(k[i]) * q[i];
  return d;
}

// Full groups of eight use a fused step, while the tail is written as a multiply followed by an
// add, just as the AVX2 kernel splits them. Folding both loops into one form could change the last
// bits of some elements.
void axpyF16(float* out, const uint16_t* v, float w, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) out[i + l] = std::fma(w, halfToFloat(v[i + l]), out[i + l]);
  for (; i < n; ++i) out[i] += w * halfToFloat(v[i]);
}

// A code c in block b stands for c * scale + min, so the block's dot product is scale * sum(q * c)
// + min * sum(q), and the codes never need expanding one by one. With 32 values of q = 1, codes of
// 2, scale 0.5 and min 1, that is 0.5 * 64 + 1 * 32 = 64. blk0 offsets only the scale and min
// arrays; q and kq must already point at the first block. Only whole blocks of 32 are read, so n =
// 70 uses 64 elements.
float dotQ8(const float* q, const uint8_t* kq, const uint16_t* ksc, const uint16_t* kmn, int blk0, int n) {
  if (n < 32) return 0.0f;
  float d = 0.0f;
  for (int b = 0; b < n / 32; ++b) {
    const float* qb = q + 32 * b;
    const uint8_t* cb = kq + 32 * b;
    float sd[8] = {}, sq[8] = {};
    for (int g = 0; g < 4; ++g)
      for (int l = 0; l < 8; ++l) {
        sd[l] = std::fma(qb[8 * g + l], float(cb[8 * g + l]), sd[l]);
        sq[l] = sq[l] + qb[8 * g + l];
      }
    const float t1 = reduce8(sd) * halfToFloat(ksc[blk0 + b]);
    const float t2 = reduce8(sq) * halfToFloat(kmn[blk0 + b]);
    d += t1 + t2;
  }
  return d;
}

// The weight is folded into the block's scale and min once, so each element costs one fused step
// and one add. With w = 2, scale 0.5 and min 1, a is 1 and c is 2, and code 3 adds 3 * 1 + 2 = 5.
// The add to out rounds separately, as in the AVX2 kernel. As in dotQ8, blk0 applies to vsc and
// vmn alone, and elements after the last whole block stay untouched.
void axpyQ8(float* out, const uint8_t* vq, const uint16_t* vsc, const uint16_t* vmn, int blk0, float w, int n) {
  if (n < 32) return;
  for (int b = 0; b < n / 32; ++b) {
    const float a = w * halfToFloat(vsc[blk0 + b]);
    const float c = w * halfToFloat(vmn[blk0 + b]);
    for (int i = 0; i < 32; ++i) out[32 * b + i] = std::fma(float(vq[32 * b + i]), a, c) + out[32 * b + i];
  }
}

}  // namespace

float orv_attn_dot_f16(const float* q, const uint16_t* k, int32_t n) {
  if (orvandel_native_tier() >= 1) return orv_avx2_attn_dot_f16(q, k, n);
  return dotF16(q, k, n);
}

void orv_attn_axpy_f16(float* out, const uint16_t* v, float w, int32_t n) {
  if (orvandel_native_tier() >= 1) return orv_avx2_attn_axpy_f16(out, v, w, n);
  axpyF16(out, v, w, n);
}

float orv_attn_dot_q8(const float* q, const uint8_t* kq, const uint16_t* ksc, const uint16_t* kmn, int32_t blk0,
                      int32_t n) {
  if (orvandel_native_tier() >= 1) return orv_avx2_attn_dot_q8(q, kq, ksc, kmn, blk0, n);
  return dotQ8(q, kq, ksc, kmn, blk0, n);
}

void orv_attn_axpy_q8(float* out, const uint8_t* vq, const uint16_t* vsc, const uint16_t* vmn, int32_t blk0,
                      float w, int32_t n) {
  if (orvandel_native_tier() >= 1) return orv_avx2_attn_axpy_q8(out, vq, vsc, vmn, blk0, w, n);
  axpyQ8(out, vq, vsc, vmn, blk0, w, n);
}

// Each score is one sum in dimension order with a separate multiply and add, which is what every
// lane of the AVX2 tile computes. dotF16 sums in eight fused lanes, so using it here could change
// the bits. stride counts uint16_t elements, not bytes, and positions from lens[i] onward in
// scores[i] are not written.
void orv_attn_scores_f16_rows(const float* const* q, int nq, const uint16_t* k, size_t stride, const int* lens,
                              int hd, float scale, float* const* scores) {
  const int tier = orvandel_native_tier();
  if (tier >= 2) return orv_avx512_attn_scores_f16_rows(q, nq, k, stride, lens, hd, scale, scores);
  if (tier == 1) return orv_avx2_attn_scores_f16_rows(q, nq, k, stride, lens, hd, scale, scores);
  for (int i = 0; i < nq; ++i)
    for (int t = 0; t < lens[i]; ++t) {
      const uint16_t* kr = k + size_t(t) * stride;
      float acc = 0.0f;
      for (int j = 0; j < hd; ++j) acc = acc + halfToFloat(kr[j]) * q[i][j];
      scores[i][t] = acc * scale;
    }
}

void orv_attn_values_f16_rows(float* const* out, int nq, const uint16_t* v, size_t stride, const int* lens, int hd,
                              const float* const* w) {
  const int tier = orvandel_native_tier();
  if (tier >= 2) return orv_avx512_attn_values_f16_rows(out, nq, v, stride, lens, hd, w);
  if (tier == 1) return orv_avx2_attn_values_f16_rows(out, nq, v, stride, lens, hd, w);
  for (int i = 0; i < nq; ++i) {
    // Clearing first means a query with a length of zero yields a zero vector. It also means out
    // must not overlap the weights or the rows, which are read afterwards.
    for (int j = 0; j < hd; ++j) out[i][j] = 0.0f;
    for (int t = 0; t < lens[i]; ++t) {
      const uint16_t* vr = v + size_t(t) * stride;
      for (int j = 0; j < hd; ++j) out[i][j] = w[i][t] * halfToFloat(vr[j]) + out[i][j];
    }
  }
}

namespace {

// The portable softmax loop of both forms: the largest score (a NaN never taken), e =
// expo(double(s - m)) stored as s and added in position order, then weigh(s, len, sum).
template <class Exp, class Weigh>
void softmaxLoop(float* const* scores, int nq, const int* lens, Exp expo, Weigh weigh) {
  for (int i = 0; i < nq; ++i) {
    float* s = scores[i];
    const int len = lens[i];
    float mx = -std::numeric_limits<float>::infinity();
    for (int t = 0; t < len; ++t)
      if (s[t] > mx) mx = s[t];
    double sum = 0.0;
    for (int t = 0; t < len; ++t) {
      // The subtraction happens in float, before widening. For finite scores the largest maps to
      // exp(0) = 1, so no term overflows and the sum is at least 1.
      const double e = expo(static_cast<double>(s[t] - mx));
      s[t] = static_cast<float>(e);
      // The unrounded double goes into the sum, not the float just stored in s[t].
      sum += e;
    }
    weigh(s, len, sum);
  }
}

}  // namespace

// Tier 1 has no kernel of its own here and takes the portable loop. This form multiplies by a
// reciprocal already rounded to float, whereas orv_attn_softmax_rows_libm divides in double, so
// the two can differ in the last bit even for equal exponentials.
void orv_attn_softmax_rows(float* const* scores, int nq, const int* lens) {
  if (orvandel_native_tier() >= 2) return orv_avx512_attn_softmax_rows(scores, nq, lens);
  softmaxLoop(
      scores, nq, lens, [](double x) { return engine::javamath::exp(x); },
      [](float* s, int len, double sum) {
        const float inv = static_cast<float>(1.0 / sum);
        for (int t = 0; t < len; ++t) s[t] = inv * s[t];
      });
}

void orv_exp_fdlibm(const double* x, double* y, size_t n) {
  if (orvandel_native_tier() >= 2) return orv_avx512_exp_fdlibm(x, y, n);
  for (size_t i = 0; i < n; ++i) y[i] = engine::javamath::exp(x[i]);
}

void orv_silu_f32(const float* x, float* y, size_t n) {
  if (orvandel_native_tier() >= 2) return orv_avx512_silu_f32(x, y, n);
  for (size_t i = 0; i < n; ++i) {
    // Working in double keeps exp(-v) finite for inputs down to about -709, where a float
    // exponential would already overflow near -88.
    const double v = static_cast<double>(x[i]);
    y[i] = static_cast<float>(v / (1.0 + engine::javamath::exp(-v)));
  }
}

namespace {

// Whether copy gives the bits of the process's exp on inputs that reach every table
// entry and branch of the copied algorithm.
bool libmExpMatches(void (*copy)(const double*, double*, std::size_t)) {
  // Every table entry near both ends of its interval, the branch edges (2^-54, 512,
  // 1024, the subnormal and overflow limits), the specials, and a spread of others.
  std::vector<double> x;
  const double ln2 = 0.6931471805599453;
  // Dividing such an input by ln2 / 128 gives back k * 128 + i + 0.49, just short of the rounding
  // midpoint. For k = 2 and i = 5 that is 261.49, which rounds to 261 = 2 * 128 + 5 and so selects
  // entry 5. The two values of k cover both signs.
  for (int i = 0; i < 128; ++i)
    for (const double k : {-3.0, 2.0}) x.push_back((k * 128 + i + 0.49) * ln2 / 128);
  for (const double v : {0.0, 0x1p-54, 0x1.fffffffffffffp-55, 0x1p-60, 511.99, 512.0, 700.5, 709.78, 709.79,
                         1023.9, 1024.0, 1e300, -0x1p-54, -0.5, -1.0, -87.33, -511.99, -512.0, -708.39, -708.4,
                         -720.1, -744.44, -745.13, -745.14, -1023.9, -1024.0, -1e300,
                         std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
    x.push_back(v);
  // The seed is fixed and the unsigned arithmetic wraps, so every run tests the same inputs.
  std::uint64_t s = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 64; ++i) {
    s = s * 6364136223846793005u + 1442695040888963407u;
    // The top 53 bits scaled by 2^-53 give a fraction in [0, 1), which spreads the inputs from
    // -760 up to 720.
    x.push_back(-760.0 + 1480.0 * static_cast<double>(s >> 11) * 0x1p-53);
  }
  x.push_back(std::numeric_limits<double>::quiet_NaN());
  std::vector<double> got(x.size());
  copy(x.data(), got.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    double v = x[i];
    asm volatile("" : "+x"(v));  // the library's exp at run time, never a folded constant
    const double want = std::exp(v);
    // Results are compared as bits, so even a difference in the last place or in the sign of zero
    // fails. For NaN it is enough that both are NaN, whatever their payloads.
    const bool same = std::isnan(want) ? std::isnan(got[i])
                                       : std::bit_cast<std::uint64_t>(want) == std::bit_cast<std::uint64_t>(got[i]);
    if (!same) return false;
  }
  return true;
}

}  // namespace

// The tier test must come before the static, because initializing it runs AVX-512 code. The
// comparison happens once, on the first call that gets past the test, and later calls reuse the
// verdict.
bool orv_libm_exp_copied() {
  if (orvandel_native_tier() < 2) return false;
  static const bool ok = libmExpMatches(orv_avx512_exp_libm);
  return ok;
}

bool orv_libm_exp_copied_avx2() {
  if (orvandel_native_tier() < 1) return false;
  static const bool ok = libmExpMatches(orv_avx2_exp_libm);
  return ok;
}

// The two copies are judged separately, so a tier-2 machine whose AVX-512 copy fails the check can
// still use the AVX2 one. If neither matches, the library itself is called for each element.
void orv_exp_libm(const double* x, double* out, size_t n) {
  if (orvandel_native_tier() >= 2 && orv_libm_exp_copied()) return orv_avx512_exp_libm(x, out, n);
  if (orvandel_native_tier() >= 1 && orv_libm_exp_copied_avx2()) return orv_avx2_exp_libm(x, out, n);
  for (size_t i = 0; i < n; ++i) out[i] = std::exp(x[i]);
}

void orv_attn_softmax_rows_libm(float* const* scores, int nq, const int* lens) {
  if (orvandel_native_tier() >= 2 && orv_libm_exp_copied()) return orv_avx512_attn_softmax_rows_libm(scores, nq, lens);
  softmaxLoop(
      scores, nq, lens, [](double x) { return std::exp(x); },
      [](float* s, int len, double sum) {
        for (int t = 0; t < len; ++t) s[t] = static_cast<float>(static_cast<double>(s[t]) / sum);
      });
}

void orv_attn_scores_f16(const float* const* q, int nq, const uint16_t* k, size_t stride, int len, int hd, float scale,
                         float* const* scores) {
  // The array has a fixed size and nq is not checked, so callers must keep nq within
  // kAttnMaxQueries.
  int lens[kAttnMaxQueries];
  for (int i = 0; i < nq; ++i) lens[i] = len;
  orv_attn_scores_f16_rows(q, nq, k, stride, lens, hd, scale, scores);
}

void orv_attn_values_f16(float* const* out, int nq, const uint16_t* v, size_t stride, int len, int hd,
                         const float* const* w) {
  int lens[kAttnMaxQueries];
  for (int i = 0; i < nq; ++i) lens[i] = len;
  orv_attn_values_f16_rows(out, nq, v, stride, lens, hd, w);
}

// The keys are shared by all nr blocks; block r of the queries starts at r * qstride, with its
// queries hd floats apart. The sum runs in four fused lanes, so hd must be a multiple of 4: with
// hd = 6 the inner loop would read up to index 7.
void orv_attn_scores_f32x4(const float* q, size_t qstride, int nr, int nq, const float* k, size_t stride, int len,
                           int hd, float scale, float* scores, size_t sstride, size_t ld) {
  if (orvandel_native_tier() >= 2)
    return orv_avx512_attn_scores_f32x4(q, qstride, nr, nq, k, stride, len, hd, scale, scores, sstride, ld);
  for (int r = 0; r < nr; ++r)
    for (int i = 0; i < nq; ++i)
      for (int t = 0; t < len; ++t) {
        const float* qr = q + r * qstride + size_t(i) * hd;
        const float* kr = k + size_t(t) * stride;
        float l[4] = {};
        for (int j = 0; j < hd; j += 4)
          for (int c = 0; c < 4; ++c) l[c] = std::fma(qr[j + c], kr[j + c], l[c]);
        scores[r * sstride + size_t(i) * ld + t] = ((l[0] + l[1]) + (l[2] + l[3])) * scale;
      }
}

// Block r sums only positions lo[r] up to but not including hi[r]. t is an absolute position in
// both the value rows and the weight rows, so weights are not shifted to start at lo[r]. An empty
// range leaves zeros in the output.
void orv_attn_values_f32(float* out, size_t ostride, int nr, int nq, const float* v, size_t stride, const int* lo,
                         const int* hi, int hd, const float* w, size_t sstride, size_t ldw) {
  if (orvandel_native_tier() >= 2)
    return orv_avx512_attn_values_f32(out, ostride, nr, nq, v, stride, lo, hi, hd, w, sstride, ldw);
  for (int r = 0; r < nr; ++r)
    for (int i = 0; i < nq; ++i) {
      float* o = out + r * ostride + size_t(i) * hd;
      for (int j = 0; j < hd; ++j) o[j] = 0.0f;
      for (int t = lo[r]; t < hi[r]; ++t) {
        const float wt = w[r * sstride + size_t(i) * ldw + t];
        const float* vr = v + size_t(t) * stride;
        for (int j = 0; j < hd; ++j) o[j] += wt * vr[j];
      }
    }
}

namespace {

// One value of the C library's fused-multiply-add expf (see native/avx512/expf.cpp);
// std::fma rounds once as the instruction does.
float expfOne(float x) {
  auto d = [](std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
  };
  std::uint32_t xb;
  std::memcpy(&xb, &x, sizeof xb);
  // Masking off the sign tests the magnitude by its bits. Infinities and NaN have larger patterns
  // than any finite value, so they also go to the library, and the code below sees only moderate
  // finite inputs.
  if ((xb & 0x7fffffffu) >= 0x42b00000u) return std::exp(x);
  const double inv_ln2_n = d(kExpfInvLn2N), shift = d(kExpfShift);
  // Adding the large shift constant rounds the scaled input to an integer, which is left in the
  // low bits of kd; subtracting shift again recovers it as a double.
  const double xd = x, kd = std::fma(inv_ln2_n, xd, shift);
  std::uint64_t ki;
  std::memcpy(&ki, &kd, sizeof ki);
  // The product is recomputed inside the fused step, so the remainder is rounded only once.
  const double r = std::fma(inv_ln2_n, xd, -(kd - shift));
  // The low five bits of the integer pick the table entry, and the shift by 47 moves the remaining
  // bits into the exponent field at bit 52. For 70 = 2 * 32 + 6, entry 6 is used and the exponent
  // rises by 2. The low bits also land in the mantissa, which the table entries must already allow
  // for.
  const double s = d(kExpfTable[ki % 32] + (ki << 47));
  const double z = std::fma(d(kExpfC0), r, d(kExpfC1));
  const double r2 = r * r;
  double y = std::fma(d(kExpfC2), r, 1.0);
  y = std::fma(z, r2, y);
  return static_cast<float>(y * s);
}

}  // namespace

void orv_expf(const float* x, float* y, size_t n) {
  if (orvandel_native_tier() >= 2) return orv_avx512_expf(x, y, n);
  for (size_t i = 0; i < n; ++i) y[i] = expfOne(x[i]);
}

namespace {

// Eight floats as one value: each lane is multiplied, then added, on its own.
typedef float VitF8 __attribute__((vector_size(32)));

// The portable scores: keys eight at a time (one lane each), then one at a time.
template <int NR>
void vitScoresPortable(const float* q, size_t qstride, const float* kt, int len, int hd, float scale, float* out) {
  int j = 0;
  for (; j + 8 <= len; j += 8) {
    VitF8 acc[NR];
    for (int r = 0; r < NR; ++r) acc[r] = VitF8{};
    for (int d = 0; d < hd; ++d) {
      VitF8 k;
      // kt is stored by dimension, with len keys per row, so one load takes component d of eight
      // neighbouring keys. memcpy lets the address be unaligned.
      std::memcpy(&k, kt + size_t(d) * size_t(len) + j, sizeof k);
      for (int r = 0; r < NR; ++r) {
        const VitF8 p = q[size_t(r) * qstride + size_t(d)] * k;
        acc[r] = acc[r] + p;
      }
    }
    for (int r = 0; r < NR; ++r) {
      const VitF8 s = acc[r] * scale;
      std::memcpy(out + size_t(r) * size_t(len) + j, &s, sizeof s);
    }
  }
  // Leftover keys get the same sum in dimension order as a lane does. With len = 19, keys 16, 17
  // and 18 come through here.
  for (; j < len; ++j)
    for (int r = 0; r < NR; ++r) {
      float s = 0.0f;
      for (int d = 0; d < hd; ++d) s = s + q[size_t(r) * qstride + size_t(d)] * kt[size_t(d) * size_t(len) + j];
      out[size_t(r) * size_t(len) + j] = s * scale;
    }
}

}  // namespace

void orv_vit_scores_f32(const float* q, size_t qstride, int nr, const float* kt, int len, int hd, float scale,
                        float* scores) {
  if (orvandel_native_tier() >= 2) return orv_avx512_vit_scores_f32(q, qstride, nr, kt, len, hd, scale, scores);
  // The row count becomes a template argument so that the accumulator array has a fixed size. Any
  // value other than 1, 2 or 3 runs as four rows, so nr must lie between 1 and 4.
  switch (nr) {
    case 1: return vitScoresPortable<1>(q, qstride, kt, len, hd, scale, scores);
    case 2: return vitScoresPortable<2>(q, qstride, kt, len, hd, scale, scores);
    case 3: return vitScoresPortable<3>(q, qstride, kt, len, hd, scale, scores);
    default: return vitScoresPortable<4>(q, qstride, kt, len, hd, scale, scores);
  }
}

// Each row is normalized in place over lo[r] to hi[r] only; entries outside that range keep their
// old contents. Unlike softmaxLoop, the sum is kept in float and adds the stored values, and each
// entry is divided by it directly.
void orv_attn_softmax_f32(float* w, size_t sstride, size_t ld, int nr, int nq, const int* lo, const int* hi) {
  if (orvandel_native_tier() >= 2) return orv_avx512_attn_softmax_f32(w, sstride, ld, nr, nq, lo, hi);
  for (int r = 0; r < nr; ++r)
    for (int i = 0; i < nq; ++i) {
      float* s = w + size_t(r) * sstride + size_t(i) * ld;
      float mx = -3.4028235e38f;
      // A comparison with NaN is false, so a NaN score never becomes the maximum.
      for (int t = lo[r]; t < hi[r]; ++t) mx = s[t] > mx ? s[t] : mx;
      float sum = 0.0f;
      for (int t = lo[r]; t < hi[r]; ++t) {
        s[t] = expfOne(s[t] - mx);
        sum += s[t];
      }
      for (int t = lo[r]; t < hi[r]; ++t) s[t] = s[t] / sum;
    }
}
