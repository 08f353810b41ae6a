#include "engine/flash_next/matvec.h"


#include "engine/quant.h"
#include "engine/raw_rows.h"
#include "par.h"

namespace engine::flash_next {

using gguf::GgmlType;

void QAct::set(const float* x, std::size_t n) {
  if (n > kMaxIn) panic("flash-next activation wider than 16384");
  in = n;
  float buf[kMaxIn];
  pad = raw_rows::quantPadded(x, n, buf, xq.data(), xs.data(), xsum.data());
}

bool fusedOk(GgmlType t, std::size_t width) {
  switch (t) {
    case GgmlType::Q5_1:
    case GgmlType::IQ4_NL: return width % 32 == 0;
    case GgmlType::Q8_0:
    case GgmlType::Q4_K:
    case GgmlType::Q5_K:
    case GgmlType::Q6_K:
    case GgmlType::IQ2_XS: return width % 256 == 0;
    default: return false;
  }
}

void matvecFusedDispatch(const Model& m, GgmlType t, std::uint64_t base, std::size_t out_len, std::size_t in,
                         const QAct& qa, float* y) {
  const std::uint8_t* w = m.bytes() + base;
  par::par_ranges(out_len, [&](std::size_t s, std::size_t e) {
    raw_rows::fusedRows(t, w, qa.xq.data(), qa.xs.data(), qa.xsum.data(), y, in, s, e);
  });
}

bool matvecFused(const Model& m, GgmlType t, std::uint64_t base, std::size_t out_len, std::size_t in, const float* x,
                 float* y) {
  if (!fusedOk(t, in)) return false;
  QAct qa;
  qa.set(x, in);
  matvecFusedDispatch(m, t, base, out_len, in, qa, y);
  return true;
}

void matvecDeqNaive(const Model& m, GgmlType t, std::uint64_t base, std::size_t in, std::size_t out_len,
                    const float* x, float* y) {
  if (in > kMaxIn) panic("flash-next weight rows wider than 16384");
  par::par_ranges(out_len, [&](std::size_t s, std::size_t e) {
    float row[kMaxIn];
    raw_rows::naiveRows(m.bytes(), t, base, in, x, y, s, e, row);
  });
}

namespace {

// Looks the tensor up, checks every size the product relies on, and runs it on
// expert e's slice: fused on qa (or on a fresh quantisation of x) when fusedOk allows,
// else naive.
Status product(const Model& m, std::string_view name, std::size_t e, std::span<const float> x, const QAct* qa,
               std::span<float> y) {
  auto ref = m.tensorAbs(name);
  if (!ref) return fail(ref.error());
  const std::size_t in = ref->width(), rows = ref->rows();
  if (in > kMaxIn || x.size() != in || y.size() != rows || e >= ref->experts()) return fail(Err::BadDimensions);
  if (qa && qa->in != in) return fail(Err::BadDimensions);
  const GgmlType t = ref->t->ty;
  const std::uint64_t base = ref->abs + e * rows * quant::rowBytes(t, in);
  if (qa && fusedOk(t, in)) {
    matvecFusedDispatch(m, t, base, rows, in, *qa, y.data());
  } else if (qa || !matvecFused(m, t, base, rows, in, x.data(), y.data())) {
    matvecDeqNaive(m, t, base, in, rows, x.data(), y.data());
  }
  return {};
}

}  // namespace

Status matvecDeq(const Model& m, std::string_view name, std::span<const float> x, std::span<float> y) {
  return product(m, name, 0, x, nullptr, y);
}
Status matvecDeqQ(const Model& m, std::string_view name, std::span<const float> x, const QAct& qa,
                  std::span<float> y) {
  return product(m, name, 0, x, &qa, y);
}
Status matvecDeqExpert(const Model& m, std::string_view name, std::size_t e, std::span<const float> x,
                       std::span<float> y) {
  return product(m, name, e, x, nullptr, y);
}
Status matvecDeqExpertQ(const Model& m, std::string_view name, std::size_t e, const QAct& qa,
                        std::span<const float> x, std::span<float> y) {
  return product(m, name, e, x, &qa, y);
}

Status deqVec(const Model& m, std::string_view name, std::span<float> out) {
  auto ref = m.tensorAbs(name);
  if (!ref) return fail(ref.error());
  if (ref->width() != out.size()) return fail(Err::BadDimensions);
  quant::dequantRow(m.bytes(), ref->t->ty, ref->abs, out.size(), out.data());
  return {};
}

Status deqAll(const Model& m, std::string_view name, std::span<float> out) {
  auto ref = m.tensorAbs(name);
  if (!ref) return fail(ref.error());
  if (ref->t->element_count() != out.size()) return fail(Err::BadDimensions);
  // Rows are whole blocks stored back to back, so the tensor reads as one long row.
  quant::dequantRow(m.bytes(), ref->t->ty, ref->abs, out.size(), out.data());
  return {};
}

}  // namespace engine::flash_next
