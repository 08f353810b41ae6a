#include "engine/flash_next/matvec.h"

#include <algorithm>
#include <atomic>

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

Result<RowJob> rowJob(const Model& m, std::string_view name, std::size_t e, std::span<const float> x, const QAct* qa,
                      std::span<float> y) {
  auto ref = m.tensorAbs(name);
  if (!ref) return fail(ref.error());
  const std::size_t in = ref->width(), rows = ref->rows();
  if (in > kMaxIn || x.size() != in || y.size() != rows || e >= ref->experts()) return fail(Err::BadDimensions);
  if (qa && qa->in != in) return fail(Err::BadDimensions);
  const GgmlType t = ref->t->ty;
  return RowJob{t, ref->abs + e * rows * quant::rowBytes(t, in), in, rows, x.data(), qa, y.data(), nullptr, nullptr};
}

namespace {

// Rows [s, e) of one job on this thread, fused on its QAct when fusedOk allows, else
// naive (row holds the widest input).
void jobRows(const Model& m, const RowJob& j, std::size_t s, std::size_t e, float* row) {
  if (j.qa && fusedOk(j.t, j.in)) {
    raw_rows::fusedRows(j.t, m.bytes() + j.base, j.qa->xq.data(), j.qa->xs.data(), j.qa->xsum.data(), j.y, j.in, s,
                        e);
  } else {
    raw_rows::naiveRows(m.bytes(), j.t, j.base, j.in, j.x, j.y, s, e, row);
  }
}

// Weights per chunk of a batch: long enough to stream, short enough that a few hundred
// rows of a wide product still spread over every worker.
constexpr std::size_t kChunkBytes = std::size_t{96} << 10;

// Runs the tensor's product on expert e's slice: fused on qa (or on a fresh
// quantisation of x) when fusedOk allows, else naive. A product whose share per worker
// would pass one chunk's weights runs as a batch of one, so that a worker slowed by
// another program holds up a chunk rather than a quarter of the matrix.
Status product(const Model& m, std::string_view name, std::size_t e, std::span<const float> x, const QAct* qa,
               std::span<float> y) {
  auto j = rowJob(m, name, e, x, qa, y);
  if (!j) return fail(j.error());
  const std::size_t nt = par::num_threads();
  if (j->rows >= 64 && nt > 1 && (j->rows + nt - 1) / nt * quant::rowBytes(j->t, j->in) > kChunkBytes) {
    QAct q;
    quantiseFor(*j, q);
    runJobs(m, std::span<const RowJob>(&*j, 1));
    return {};
  }
  if (qa && fusedOk(j->t, j->in)) {
    matvecFusedDispatch(m, j->t, j->base, j->rows, j->in, *qa, j->y);
  } else if (qa || !matvecFused(m, j->t, j->base, j->rows, j->in, j->x, j->y)) {
    matvecDeqNaive(m, j->t, j->base, j->in, j->rows, j->x, j->y);
  }
  return {};
}

}  // namespace

void quantiseFor(RowJob& j, QAct& q) {
  if (j.qa || !fusedOk(j.t, j.in)) return;
  q.set(j.x, j.in);
  j.qa = &q;
}

void runJobs(const Model& m, std::span<const RowJob> jobs) {
  // Chunks of about kChunkBytes of weights, a multiple of 8 rows (the naive path's
  // groups) from 8 to 512; numbered job after job: first[k] is job k's first chunk,
  // chunk[k] its rows per chunk.
  std::array<std::size_t, kMaxJobs + 1> first{};
  std::array<std::size_t, kMaxJobs> chunk{};
  if (jobs.size() > kMaxJobs) panic("flash-next: too many products in one batch");
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const std::size_t rb = std::max<std::size_t>(quant::rowBytes(jobs[k].t, jobs[k].in), 1);
    chunk[k] = std::clamp<std::size_t>(kChunkBytes / rb / 8 * 8, 8, 512);
    first[k + 1] = first[k] + (jobs[k].rows + chunk[k] - 1) / chunk[k];
  }
  const std::size_t total = first[jobs.size()];
  if (total == 0) return;
  std::atomic<std::size_t> next{0};
  par::run_coarse(par::num_threads(), [&](std::size_t, std::size_t) {
    float row[kMaxIn];
    std::size_t k = 0;
    for (std::size_t c = next.fetch_add(1, std::memory_order_relaxed); c < total;
         c = next.fetch_add(1, std::memory_order_relaxed)) {
      while (c >= first[k + 1]) ++k;  // chunks are taken in rising order
      const std::size_t s = (c - first[k]) * chunk[k];
      const std::size_t e = std::min(s + chunk[k], jobs[k].rows);
      jobRows(m, jobs[k], s, e, row);
      if (jobs[k].done) jobs[k].done(jobs[k].done_ctx, s, e);
    }
  });
}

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
