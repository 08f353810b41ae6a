#include "engine/nemotron/matvec.h"

#include <sched.h>

#include <algorithm>
#include <atomic>

#include "engine/quant.h"
#include "engine/raw_rows.h"
#include "par.h"

namespace engine::nemotron {

using gguf::GgmlType;

void QAct::set(const float* x, std::size_t n) {
  in = n;
  float buf[kMaxIn];
  pad = raw_rows::quantPadded(x, n, buf, xq.data(), xs.data(), xsum.data());
}

void quantBlocks(QAct& qa, const float* x, std::size_t s, std::size_t e) {
  quant::quantQ8(x + s, e - s, qa.xq.data() + s, qa.xs.data() + s / 256, qa.xsum.data() + s / 32);
}

bool fusedOk(GgmlType t, std::size_t in) {
  // An empty row has no blocks for a kernel to read; the plain path gives its 0.
  if (in == 0) return false;
  switch (t) {
    case GgmlType::Q4_0:
    case GgmlType::Q8_0: return in % 32 == 0;
    case GgmlType::Q4_K:
    case GgmlType::Q5_K:
    case GgmlType::Q6_K: return in % 256 == 0;
    default: return false;
  }
}

namespace {

// Rows [s, e) of one fused product.
void fusedRows(const Model& m, const FusedJob& j, std::size_t s, std::size_t e) {
  raw_rows::fusedRows(j.t, m.bytes() + j.base, j.qa->xq.data(), j.qa->xs.data(), j.qa->xsum.data(), j.out, j.in, s,
                      e);
}

}  // namespace

void matvecFusedDispatch(const Model& m, GgmlType t, std::uint64_t base, std::size_t out_n, std::size_t in,
                         const QAct& qa, float* out) {
  const FusedJob j{t, base, out_n, in, &qa, out};
  matvecFusedMany(m, std::span<const FusedJob>(&j, 1));
}

namespace {

// Waits until done holds target (every chunk of a piece has finished).
void waitDone(const std::atomic<std::size_t>& done, std::size_t target) {
  for (int i = 0; done.load(std::memory_order_acquire) < target; ++i) {
    if (i < 4096) {
      __builtin_ia32_pause();
    } else {
      sched_yield();
    }
  }
}

void fusedStageBody(void* ctx, std::size_t s, std::size_t e) {
  const FusedStage& f = *static_cast<const FusedStage*>(ctx);
  fusedRows(*f.m, f.j, s, e);
  if (f.done) f.done(f.done_ctx, s, e);
}

}  // namespace

void runChain(std::span<const ChainWork> ws) {
  if (ws.size() > kMaxChain) panic("nemotron: too many pieces in one chain");
  std::size_t first[kMaxChain + 1] = {};
  for (std::size_t k = 0; k < ws.size(); ++k) first[k + 1] = first[k] + (ws[k].n + ws[k].chunk - 1) / ws[k].chunk;
  const std::size_t total = first[ws.size()];
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done[kMaxChain] = {};  // finished chunks per piece
  par::run_coarse(par::num_threads(), [&](std::size_t, std::size_t) {
    std::size_t k = 0, ready = 0;  // pieces [0, ready) are known to be finished
    for (std::size_t c = next.fetch_add(1, std::memory_order_relaxed); c < total;
         c = next.fetch_add(1, std::memory_order_relaxed)) {
      while (c >= first[k + 1]) ++k;  // chunks are taken in rising order
      // Every chunk of an earlier piece was taken before this one, by a worker that
      // runs it to the end (its own waits are for pieces earlier still), so the wait
      // always ends.
      for (; ready < ws[k].after; ++ready) waitDone(done[ready], first[ready + 1] - first[ready]);
      const std::size_t s = (c - first[k]) * ws[k].chunk;
      ws[k].body(ws[k].ctx, s, std::min(s + ws[k].chunk, ws[k].n));
      done[k].fetch_add(1, std::memory_order_release);
    }
  });
}

ChainWork fusedWork(const FusedStage& f, std::size_t align, std::size_t after) {
  const std::size_t nt = par::num_threads();
  const std::size_t rb = std::max<std::size_t>(quant::rowBytes(f.j.t, f.j.in), 1);
  const std::size_t share = (f.j.out_n + nt - 1) / nt;
  // Long enough that a worker mostly streams rows it prefetched itself (the kernels
  // fetch the next row group ahead, which past a chunk's end belongs to another worker:
  // chunks of about 96 KiB read about a tenth slower per core than one run of rows),
  // short enough that a worker held up by another program leaves the rest to the others.
  std::size_t chunk = std::clamp<std::size_t>(std::min((std::size_t{256} << 10) / rb, share) / 8 * 8, 8, 4096);
  if (align > 1) chunk = (chunk + align - 1) / align * align;
  return ChainWork{f.j.out_n, chunk, &fusedStageBody, const_cast<FusedStage*>(&f), after};
}

void matvecFusedMany(const Model& m, std::span<const FusedJob> jobs) {
  std::size_t rows = 0;
  for (const FusedJob& j : jobs) rows += j.out_n;
  if (rows < 64) {  // the loop runs them on this thread
    par::par_ranges(rows, [&](std::size_t, std::size_t) {
      for (const FusedJob& j : jobs) fusedRows(m, j, 0, j.out_n);
    });
    return;
  }
  if (jobs.size() > kMaxChain) panic("nemotron: too many products in one pass");
  FusedStage fs[kMaxChain];
  ChainWork ws[kMaxChain];
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    fs[k] = FusedStage{&m, jobs[k], nullptr, nullptr};
    ws[k] = fusedWork(fs[k], 1, 0);
  }
  runChain(std::span<const ChainWork>(ws, jobs.size()));
}

std::optional<FusedJob> fusedJob(const Model& m, const gguf::TensorEntry& t, std::size_t expert, const QAct& qa,
                                 float* out) {
  const std::size_t in = t.dims[0];
  if (!fusedOk(t.ty, in)) return std::nullopt;
  const std::size_t out_n = t.dims.size() > 1 ? t.dims[1] : 1;
  return FusedJob{t.ty, m.absOf(t) + expert * out_n * quant::rowBytes(t.ty, in), out_n, in, &qa, out};
}

bool matvecFused(const Model& m, GgmlType t, std::uint64_t base, std::size_t out_n, std::size_t in, const float* x,
                 float* out) {
  if (!fusedOk(t, in)) return false;
  QAct qa;
  qa.set(x, in);
  matvecFusedDispatch(m, t, base, out_n, in, qa, out);
  return true;
}

void matvecDeqNaive(const Model& m, GgmlType t, std::uint64_t base, std::size_t in, std::size_t out_n, const float* x,
                    float* out) {
  par::par_ranges(out_n, [&](std::size_t s, std::size_t e) {
    float row[kMaxIn];
    raw_rows::naiveRows(m.bytes(), t, base, in, x, out, s, e, row);
  });
}

void matvecTensor(const Model& m, const gguf::TensorEntry& t, std::size_t expert, const float* x, const QAct* qa,
                  float* out) {
  const std::size_t in = t.dims[0];
  const std::size_t out_n = t.dims.size() > 1 ? t.dims[1] : 1;
  const std::uint64_t base = m.absOf(t) + expert * out_n * quant::rowBytes(t.ty, in);
  if (qa && fusedOk(t.ty, in)) {
    matvecFusedDispatch(m, t.ty, base, out_n, in, *qa, out);
  } else if (qa || !matvecFused(m, t.ty, base, out_n, in, x, out)) {
    matvecDeqNaive(m, t.ty, base, in, out_n, x, out);
  }
}

namespace {

Status byName(const Model& m, std::string_view name, std::size_t expert, const float* x, const QAct* qa, float* out) {
  const gguf::TensorEntry* t = m.tensorAbs(name);
  if (!t) return fail(Err::MissingTensor);
  const std::size_t experts = t->dims.size() > 2 ? t->dims[2] : 1;
  if (t->dims.empty() || t->dims[0] > kMaxIn || expert >= experts) return fail(Err::BadDimensions);
  if (qa && qa->in != t->dims[0]) return fail(Err::BadDimensions);
  matvecTensor(m, *t, expert, x, qa, out);
  return {};
}

}  // namespace

Status matvecDeq(const Model& m, std::string_view name, const float* x, float* out) {
  return byName(m, name, 0, x, nullptr, out);
}
Status matvecDeqQ(const Model& m, std::string_view name, const float* x, const QAct& qa, float* out) {
  return byName(m, name, 0, x, &qa, out);
}
Status matvecDeqExpert(const Model& m, std::string_view name, std::size_t expert, const float* x, float* out) {
  return byName(m, name, expert, x, nullptr, out);
}
Status matvecDeqExpertQ(const Model& m, std::string_view name, std::size_t expert, const float* x, const QAct& qa,
                        float* out) {
  return byName(m, name, expert, x, &qa, out);
}

}  // namespace engine::nemotron
