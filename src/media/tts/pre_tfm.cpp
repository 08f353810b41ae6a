// The codec's pre-transformer: pre-norm layers of windowed causal self-attention with
// rotary positions and a gated SiLU feed-forward network over frame-rate columns.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory_resource>

#include "engine/javamath.h"
#include "media/libmath.h"
#include "media/tts/codec.h"
#include "media/tts/conv.h"
#include "media/tts/layers.h"
#include "par.h"

namespace media::tts {

namespace {

// 10000^(-2i/64) for i = 0 .. 31, rounded to f32.
constexpr std::array<float, 32> kPreRopeInvFreq{
    1.0f,          0.749894202f,   0.562341332f,   0.421696514f,   0.316227764f,   0.237137377f,    0.177827939f,
    0.133352146f,  0.100000001f,   0.0749894232f,  0.0562341325f,  0.0421696492f,  0.0316227749f,   0.0237137377f,
    0.0177827943f, 0.013335214f,   0.00999999978f, 0.00749894232f, 0.00562341325f, 0.00421696482f,  0.00316227763f,
    0.00237137382f, 0.00177827943f, 0.00133352145f, 0.00100000005f, 0.000749894185f, 0.000562341302f,
    0.000421696517f, 0.000316227757f, 0.00023713737f, 0.00017782794f, 0.00013335215f};

constexpr std::size_t kPreWindow = 72;  // the current column and the 71 before it
constexpr float kPreAttnScale = 0.125f;

std::span<const float> preWeight(const Codec& c, std::size_t l, const char* part) {
  return c.wtf("tok_dec.pre_tfm.blk.%zu.%s", l, part).value_or(std::span<const float>{});
}

// h[c][t] += scale[c] o[c][t] (the product rounded first) for every row of h.
void preResidual(RowList h, std::span<const float> scale, RowList o, std::size_t t_n) {
  par::run_coarse(h.size(), [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      const std::span<float> hr = h[c], orow = o[c];
      for (std::size_t t = 0; t < t_n; ++t) {
        const float p = scale[c] * orow[t];
        hr[t] = hr[t] + p;
      }
    }
  });
}

// Attention of every head for the t_n columns from t0 over the windowed keys into a
// (heads * 64 rows, zeroed): q and a hold those columns, k and v the columns from k0 on
// (k0 <= the first key any of them reads). The (head, column) pairs are spread over the
// pool; each range keeps its scores on its stack.
void preAttend(RowList q, RowList k, RowList v, RowList a, std::size_t heads, std::size_t t0, std::size_t t_n,
               std::size_t k0) {
  par::run(heads * t_n, [&](std::size_t i0, std::size_t i1) {
    std::array<float, kPreWindow> w;
    for (std::size_t i = i0; i < i1; ++i) {
      const std::size_t e = i / t_n, col = i % t_n, t = t0 + col, c0 = e * kPreHeadDim;
      const std::size_t start = t >= kPreWindow - 1 ? t - (kPreWindow - 1) : 0, n = t - start + 1;
      float* const s = w.data();
      for (std::size_t j = 0; j < n; ++j) s[j] = 0.0f;
      // Channel outer, key inner: every score still sums its 64 products in channel order.
      for (std::size_t c = 0; c < kPreHeadDim; ++c) {
        const float qc = q[c0 + c][col];
        const float* kr = k[c0 + c].data() + (start - k0);
        for (std::size_t j = 0; j < n; ++j) s[j] = s[j] + qc * kr[j];
      }
      float m = -std::numeric_limits<float>::infinity();
      for (std::size_t j = 0; j < n; ++j) {
        s[j] = kPreAttnScale * s[j];
        if (s[j] > m) m = s[j];  // a NaN never replaces a number
      }
      float total = 0.0f;
      for (std::size_t j = 0; j < n; ++j) {
        s[j] = libmath::expf(s[j] - m);
        total = total + s[j];
      }
      const float inv = 1.0f / total;
      for (std::size_t c = 0; c < kPreHeadDim; ++c) {
        const float* vr = v[c0 + c].data() + (start - k0);
        float acc = 0.0f;
        for (std::size_t j = 0; j < n; ++j) acc = acc + s[j] * vr[j];
        a[c0 + c][col] = inv * acc;
      }
    }
  });
}

// The columns [from, from + n) of every row of a, copied to dst (rows of n values).
void copyColumns(RowList dst, RowList a, std::size_t from, std::size_t n, std::size_t to = 0) {
  for (std::size_t r = 0; r < a.size(); ++r) std::memcpy(dst[r].data() + to, a[r].data() + from, n * sizeof(float));
}

// The keys (or values) the attention of the new columns reads: the past columns in
// front of the new ones (kept in *past), and the latest ones, up to the window, kept
// in *past for the next call. Without past columns, the new array itself.
Result<Array2d> preWithPast(std::pmr::memory_resource& gpa, Array2d& fresh, Array2d* past,
                            std::pmr::memory_resource* keep_mr, std::size_t t_n) {
  if (!past) return std::move(fresh);
  const std::size_t rows = fresh.size(), m = past->empty() ? 0 : (*past)[0].size(), all = m + t_n;
  auto cat = alloc2dUnset(gpa, rows, all);
  if (!cat) return cat;
  if (m) copyColumns(*cat, *past, 0, m);
  copyColumns(*cat, fresh, 0, t_n, m);
  free2d(fresh);
  const std::size_t keep = std::min(all, kPreWindow - 1);
  auto next = alloc2dUnset(*keep_mr, rows, keep);
  if (!next) return fail(next.error());
  copyColumns(*next, *cat, all - keep, keep);
  *past = std::move(*next);
  return cat;
}

}  // namespace

Status applyRopeChan(RowList x, std::size_t heads, std::size_t hd, std::size_t t_n) {
  return applyRopeChanAt(x, heads, hd, 0, t_n);
}

Status applyRopeChanAt(RowList x, std::size_t heads, std::size_t hd, std::size_t t0, std::size_t t_n) {
  if (hd != kPreHeadDim || x.size() < heads * hd) return fail(Err::BadDimensions);
  for (std::size_t r = 0; r < heads * hd; ++r)
    if (x[r].size() < t_n) return fail(Err::BadDimensions);
  constexpr std::size_t half = kPreHeadDim / 2;
  std::array<float, half> cs{}, sn{};
  for (std::size_t t = 0; t < t_n; ++t) {
    for (std::size_t i = 0; i < half; ++i) {
      const float ang = static_cast<float>(t0 + t) * kPreRopeInvFreq[i];
      cs[i] = static_cast<float>(libmath::cos(static_cast<double>(ang)));
      sn[i] = static_cast<float>(libmath::sin(static_cast<double>(ang)));
    }
    for (std::size_t e = 0; e < heads; ++e)
      for (std::size_t i = 0; i < half; ++i) {
        float& a = x[e * hd + i][t];
        float& b = x[e * hd + half + i][t];
        const float av = a, bv = b;
        a = av * cs[i] - bv * sn[i];
        b = av * sn[i] + bv * cs[i];
      }
  }
  return {};
}

Status Codec::preBlock(std::pmr::memory_resource& gpa, RowList h, std::size_t l, std::size_t t_n) const {
  return preBlockAt(gpa, h, l, 0, t_n, nullptr);
}

Status Codec::preBlockAt(std::pmr::memory_resource& gpa, RowList h, std::size_t l, std::size_t t0, std::size_t t_n,
                         PreLayerPast* past) const {
  const std::size_t p = dims.pre_dim, heads = dims.pre_heads, qw = heads * kPreHeadDim, ff = dims.pre_ffn;
  const auto wl = [&](const char* part) { return preWeight(*this, l, part); };
  if (h.size() != p) return fail(Err::BadDimensions);
  // The columns before t0 that the window reaches must be the ones past holds.
  const std::size_t held = past && !past->k.empty() ? past->k[0].size() : 0;
  if (held != std::min(t0, kPreWindow - 1) || (past && past->v.size() != past->k.size())) return fail(Err::BadDimensions);
  if (held && (past->k.size() != qw || past->v[0].size() != held)) return fail(Err::BadDimensions);
  // Attention.
  {
    auto na = clone2d(gpa, h);
    if (!na) return fail(na.error());
    if (auto ok = rmsNormChan(*na, wl("attn_norm.weight"), t_n); !ok) return ok;
    auto q = linChan(gpa, *na, wl("attn_q.weight"), {}, p, qw, t_n);
    if (!q) return fail(q.error());
    auto k = linChan(gpa, *na, wl("attn_k.weight"), {}, p, qw, t_n);
    if (!k) return fail(k.error());
    auto v = linChan(gpa, *na, wl("attn_v.weight"), {}, p, qw, t_n);
    if (!v) return fail(v.error());
    free2d(*na);
    if (auto ok = applyRopeChanAt(*q, heads, kPreHeadDim, t0, t_n); !ok) return ok;
    if (auto ok = applyRopeChanAt(*k, heads, kPreHeadDim, t0, t_n); !ok) return ok;
    const std::size_t k0 = t0 - held;
    auto kw = preWithPast(gpa, *k, past ? &past->k : nullptr, past ? past->mr : nullptr, t_n);
    if (!kw) return fail(kw.error());
    auto vw = preWithPast(gpa, *v, past ? &past->v : nullptr, past ? past->mr : nullptr, t_n);
    if (!vw) return fail(vw.error());
    auto a = alloc2dConst(gpa, qw, t_n);
    if (!a) return fail(a.error());
    preAttend(*q, *kw, *vw, *a, heads, t0, t_n, k0);
    free2d(*q);
    free2d(*kw);
    free2d(*vw);
    auto o = linChan(gpa, *a, wl("attn_output.weight"), {}, qw, p, t_n);
    if (!o) return fail(o.error());
    preResidual(h, wl("attn_scale"), *o, t_n);
  }
  // Feed-forward network.
  auto nf = clone2d(gpa, h);
  if (!nf) return fail(nf.error());
  if (auto ok = rmsNormChan(*nf, wl("ffn_norm.weight"), t_n); !ok) return ok;
  auto g = linChan(gpa, *nf, wl("ffn_gate.weight"), {}, p, ff, t_n);
  if (!g) return fail(g.error());
  auto u = linChan(gpa, *nf, wl("ffn_up.weight"), {}, p, ff, t_n);
  if (!u) return fail(u.error());
  free2d(*nf);
  const RowList gl = *g, ul = *u;
  par::run_coarse(ff, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      const std::span<float> gr = gl[c], ur = ul[c];
      for (std::size_t t = 0; t < t_n; ++t) {
        const double x = gr[t];
        const float s = static_cast<float>(x / (1.0 + engine::javamath::exp(-x)));
        gr[t] = s * ur[t];
      }
    }
  });
  free2d(*u);
  auto dn = linChan(gpa, *g, wl("ffn_down.weight"), {}, ff, p, t_n);
  if (!dn) return fail(dn.error());
  preResidual(h, wl("ffn_scale"), *dn, t_n);
  return {};
}

Result<Array2d> Codec::preTransformer(std::pmr::memory_resource& gpa, RowList x, std::size_t t_n) const {
  return preTransformerAt(gpa, x, 0, t_n, {});
}

Result<Array2d> Codec::preTransformerAt(std::pmr::memory_resource& gpa, RowList x, std::size_t t0, std::size_t t_n,
                                        std::span<PreLayerPast> past) const {
  if (!past.empty() && past.size() < dims.pre_layers) return fail(Err::BadDimensions);
  bool whole = true;
  auto need = [&](std::string_view name, std::size_t n, std::size_t) {
    const auto v = wt(name);
    whole = v && v->size() >= n;
    return whole;
  };
  preTfmTensors(dims, need);
  if (!whole) return fail(Err::MissingTensor);
  const auto t = [&](const char* name) { return wt(name).value_or(std::span<const float>{}); };
  auto h = linChan(gpa, x, t("tok_dec.pre_tfm.input_proj.weight"), t("tok_dec.pre_tfm.input_proj.bias"),
                   dims.codec_latent, dims.pre_dim, t_n);
  if (!h) return h;
  for (std::size_t l = 0; l < dims.pre_layers; ++l)
    if (auto ok = preBlockAt(gpa, *h, l, t0, t_n, past.empty() ? nullptr : &past[l]); !ok) return fail(ok.error());
  if (auto ok = rmsNormChan(*h, t("tok_dec.pre_tfm.norm.weight"), t_n); !ok) return fail(ok.error());
  return linChan(gpa, *h, t("tok_dec.pre_tfm.output_proj.weight"), t("tok_dec.pre_tfm.output_proj.bias"),
                 dims.pre_dim, dims.codec_latent, t_n);
}

}  // namespace media::tts
