// Projection dispatch onto the native kernels: interleaved 4-row repacks, the
// direct kernels on the file's K-quant blocks and int8 packs.
#include "engine/dense.h"
#include "engine/quant.h"
#include "engine/runner/runner.h"
#include "engine/runner/internal.h"
#include "env.h"
#include "kernels.h"
#include "par.h"

namespace engine::runner {

using gguf::GgmlType;

namespace {

std::uint8_t w4Mask() {
  auto v = env::get("ORV_W4");
  if (!v || *v == "0" || asciiIeq(*v, "false")) return 0;
  if (*v == "1" || asciiIeq(*v, "true")) return 0xF;
  std::uint8_t m = 0;
  std::string_view rest = *v;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (asciiIeq(item, "ffn")) m |= 1u << static_cast<int>(W4Class::ffn);
    if (asciiIeq(item, "lm")) m |= 1u << static_cast<int>(W4Class::lm);
    if (asciiIeq(item, "ssm")) m |= 1u << static_cast<int>(W4Class::ssm);
    if (asciiIeq(item, "attn")) m |= 1u << static_cast<int>(W4Class::attn);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return m;
}

}  // namespace

bool rawBlockKernels() { return kernels::nativeTier() >= 2; }

bool w4Enabled(W4Class c) {
  static env::Cached<std::uint8_t> w4_cache{w4Mask};
  return (w4_cache.get() >> static_cast<int>(c)) & 1u;
}

void HybridModel::q4ilProj(const kernels::Q4il& r, const std::int8_t* xq, const float* xs, const std::int32_t* xsum,
                           float* out) {
  if (r.n < 4) return;
  par::run(r.n / 4, [&](std::size_t s, std::size_t e) { r.gemv(xq, xs, xsum, out, s, e); });
}

void HybridModel::q5ilProj(const kernels::Q5il& r, const std::int8_t* xq, const float* xs, const std::int32_t* xsum,
                           float* out) {
  if (r.n < 4) return;
  par::run(r.n / 4, [&](std::size_t s, std::size_t e) { r.gemv(xq, xs, xsum, out, s, e); });
}

void HybridModel::q6ilProj(const kernels::Q6il& r, const std::int8_t* xq, const float* xs, float* out) {
  if (r.n < 4) return;
  par::run(r.n / 4, [&](std::size_t s, std::size_t e) { r.gemv(xq, xs, out, s, e); });
}

void HybridModel::q4ilMatvec(const kernels::Q4il& r, const float* x, float* out) {
  Q8Buf a(x, r.k);
  q4ilProj(r, a.q.data(), a.s.data(), a.sum.data(), out);
}

void HybridModel::q5ilMatvec(const kernels::Q5il& r, const float* x, float* out) {
  Q8Buf a(x, r.k);
  q5ilProj(r, a.q.data(), a.s.data(), a.sum.data(), out);
}

void HybridModel::q6ilMatvec(const kernels::Q6il& r, const float* x, float* out) {
  Q8Buf a(x, r.k);
  q6ilProj(r, a.q.data(), a.s.data(), out);
}

void HybridModel::nativeProj(const kernels::PackedWeight& pack, const float* x, float* out) {
  std::vector<std::int8_t> q = scratch<std::int8_t>(pack.k);
  std::vector<float> s = scratch<float>(pack.k / 256);
  kernels::quant_row_q8(x, pack.k, q.data(), s.data());
  par::run(pack.n, [&](std::size_t a, std::size_t b) { pack.gemv_rows(q.data(), s.data(), out, a, b); });
}

bool HybridModel::directQuantMatvec(T t, std::size_t out_len, std::size_t in_len, const float* x, QAct* qa,
                                    float* out) const {
  if (in_len % 256 != 0 || (t.ty != GgmlType::Q4_K && t.ty != GgmlType::Q6_K)) return false;
  if (!rawBlockKernels()) return false;
  std::optional<Q8Buf> own;
  const std::int8_t* xq;
  const float* xs;
  const std::int32_t* xsum;
  if (qa) {
    qa->fill();
    xq = qa->xq.data();
    xs = qa->xs.data();
    xsum = qa->xsum.data();
  } else {
    own.emplace(x, in_len);
    xq = own->q.data();
    xs = own->s.data();
    xsum = own->sum.data();
  }
  const std::uint8_t* w = file->mapping().data() + t.base;
  if (t.ty == GgmlType::Q4_K) {
    par::run(out_len, [&](std::size_t s, std::size_t e) { kernels::q4k_gemv_fast_raw(w, xq, xs, xsum, out, in_len, s, e); });
  } else {
    par::run(out_len, [&](std::size_t s, std::size_t e) { kernels::q6k_gemv_fast_raw(w, xq, xs, out, in_len, s, e); });
  }
  return true;
}

void HybridModel::projW4(W4Class cls, T t, const kernels::Q4il* q4il, const kernels::Q5il* q5il,
                         const kernels::Q6il* q6il, const kernels::PackedWeight* pack, std::size_t out_len,
                         std::size_t in_len, const float* x, float* out, QAct* qa, const F32Copies* w_f32,
                         std::size_t layer) const {
  if (q4il) {
    if (qa) {
      qa->fill();
      q4ilProj(*q4il, qa->xq.data(), qa->xs.data(), qa->xsum.data(), out);
    } else {
      q4ilMatvec(*q4il, x, out);
    }
    return;
  }
  if (q5il) {
    if (qa) {
      qa->fill();
      q5ilProj(*q5il, qa->xq.data(), qa->xs.data(), qa->xsum.data(), out);
    } else {
      q5ilMatvec(*q5il, x, out);
    }
    return;
  }
  if (q6il) {
    if (qa) {
      qa->fill();
      q6ilProj(*q6il, qa->xq.data(), qa->xs.data(), out);
    } else {
      q6ilMatvec(*q6il, x, out);
    }
    return;
  }
  if (w4Enabled(cls) && directQuantMatvec(t, out_len, in_len, x, qa, out)) return;
  if (pack) {
    nativeProj(*pack, x, out);
  } else if (w_f32 && (*w_f32)[layer].size() == out_len * in_len) {
    dense::DenseModel::matvecF32((*w_f32)[layer].data(), out_len, in_len, x, out);
  } else {
    panic("native projection without its int8 pack");
  }
}

}  // namespace engine::runner
