// The single-token step's buffers, input forms and routes (see step.h).
#include "engine/runner/step.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/quant.h"
#include "engine/runner/internal.h"
#include "kernels.h"

namespace engine::runner {

namespace {
constexpr std::size_t kAlign = 64;
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
}  // namespace

// The blocks come from std::aligned_alloc, so they have to go back through std::free rather than
// delete[].
void StepArena::Free::operator()(std::byte* p) const { std::free(p); }

// Bump allocation: sizes are rounded up to whole 64-byte steps, so 100 bytes take 128 and the next
// pointer stays aligned. A request for zero bytes still takes one step, which gives it an address
// of its own.
void* StepArena::takeBytes(std::size_t bytes) {
  bytes = (bytes + kAlign - 1) / kAlign * kAlign;
  if (bytes == 0) bytes = kAlign;
  // Blocks past cur_ exist once a Scope has rewound the position, so they are tried before a new
  // one is made. The tail left in a skipped block is unused until a rewind.
  while (cur_ < blocks_.size() && off_ + bytes > blocks_[cur_].cap) {
    ++cur_;
    off_ = 0;
  }
  if (cur_ == blocks_.size()) {
    const std::size_t cap = bytes > kBlockBytes ? bytes : kBlockBytes;
    Block b;
    // A request above 1 MiB gets a block of its own size. std::aligned_alloc needs a size that is
    // a multiple of the alignment.
    b.mem.reset(static_cast<std::byte*>(std::aligned_alloc(kAlign, (cap + kAlign - 1) / kAlign * kAlign)));
    if (!b.mem) panic("OOM");
    b.cap = cap;
    try {
      // Growing the vector moves only the owning pointers, not the memory they own, so addresses
      // already handed out stay valid.
      blocks_.push_back(std::move(b));
    } catch (const std::bad_alloc&) {
      panic("OOM");
    }
    off_ = 0;
  }
  std::byte* p = blocks_[cur_].mem.get() + off_;
  off_ += bytes;
  // A block reused after a rewind still holds old values, so clearing happens at each take.
  std::memset(p, 0, bytes);
  return p;
}

StepArena& stepArena() {
  thread_local StepArena a;
  return a;
}

// The contents are left over from earlier use, and a later call for the same slot with a larger n
// may move the buffer, so take the pointer afresh in each loop body.
float* threadFloats(ThreadSlot slot, std::size_t n) {
  thread_local std::array<std::vector<float>, static_cast<std::size_t>(ThreadSlot::count)> bufs;
  std::vector<float>& b = bufs[static_cast<std::size_t>(slot)];
  if (b.size() < n) {
    try {
      b.resize(n);
    } catch (const std::bad_alloc&) {
      panic("OOM");
    }
  }
  return b.data();
}

// The extra element covers a last partial group: cap 1000 gives 1000 / 256 + 1 = 4 scales and 1000
// / 32 + 1 = 32 sums.
void Act::alloc(std::size_t cap, StepArena& arena) {
  pq = arena.take<std::int8_t>(cap);
  ps = arena.take<float>(cap / 256 + 1);
  qq = arena.take<std::int8_t>(cap);
  qs = arena.take<float>(cap / 256 + 1);
  qsum = arena.take<std::int32_t>(cap / 32 + 1);
}

// Must finish before run() reads the same Act, since run() doesn't check the flags. It writes
// shared buffers without a lock, so one thread does it for the team.
void Act::prepare(const Route& r) {
  if (r.wantsPack() && !has_pack) {
    kernels::quant_row_q8(x, n, pq, ps);
    has_pack = true;
  }
  if (r.wantsQ8() && !has_q8) {
    quant::quantQ8(x, n, qq, qs, qsum);
    has_q8 = true;
  }
}

// The frame holds plain pointers into the arena, so it is usable only until the Scope around this
// call ends.
StepFrame StepFrame::make(const HybridModel& m, StepArena& arena) {
  StepFrame f;
  const std::size_t dim = m.dim, hd = m.hd, q_out = m.heads * hd, kv_out = m.kv * hd;
  const std::size_t cd = m.convDim(), v_dim = m.ssm_vh * m.ssm_state;
  // Room for every expert: the chosen ones of a token, or any list a caller hands over.
  const std::size_t experts = m.n_exp;
  // The hidden buffers serve one wide block or all experts side by side: 4 experts of 512 need
  // 2048 values.
  const std::size_t width = std::max({m.ffn, m.moe_sh, experts * m.moe, std::size_t{1}});
  f.xn = arena.take<float>(dim);
  f.xf = arena.take<float>(dim);
  f.y = arena.take<float>(dim);
  f.qp = arena.take<float>(m.qWidth());
  f.q = arena.take<float>(q_out);
  f.gate = arena.take<float>(q_out);
  f.k = arena.take<float>(kv_out);
  f.v = arena.take<float>(kv_out);
  f.att = arena.take<float>(q_out);
  f.qkv = arena.take<float>(cd);
  f.conv = arena.take<float>(cd);
  f.alpha = arena.take<float>(m.ssm_vh);
  f.beta = arena.take<float>(m.ssm_vh);
  f.z = arena.take<float>(v_dim);
  f.pre = arena.take<float>(v_dim);
  f.normed = arena.take<float>(v_dim);
  f.g = arena.take<float>(width);
  f.u = arena.take<float>(width);
  f.h = arena.take<float>(width);
  f.ey = arena.take<float>(std::max<std::size_t>(experts, 1) * dim);
  f.logits = arena.take<float>(std::max<std::size_t>(m.n_exp, 1));
  f.probs = arena.take<float>(std::max<std::size_t>(m.n_exp, 1));
  f.sel = arena.take<std::size_t>(std::max<std::size_t>(experts, 1));
  f.order = arena.take<std::size_t>(std::max<std::size_t>(experts, 1));
  f.wsel = arena.take<float>(std::max<std::size_t>(experts, 1));
  f.in.alloc(dim, arena);
  f.mid.alloc(std::max({q_out, v_dim, width}), arena);
  if (experts != 0) {
    f.exp_act = arena.take<Act>(experts);
    for (std::size_t i = 0; i < experts; ++i) {
      // take() returns only zeroed bytes, so each Act is constructed in place. Act owns nothing,
      // so the arena may rewind without running destructors.
      new (&f.exp_act[i]) Act();
      f.exp_act[i].alloc(m.moe, arena);
    }
  }
  return f;
}

// prepare() relies on this list: a kind whose run() case reads qq, qs or qsum has to appear here.
// The dequant and f32 kinds read a.x directly.
bool Route::wantsQ8() const {
  switch (kind) {
    case Kind::il4:
    case Kind::il5:
    case Kind::il6:
    case Kind::raw_q4k:
    case Kind::raw_q6k:
    case Kind::fused_q4k:
    case Kind::fused_q6k:
      return true;
    default:
      return false;
  }
}

// out is the start of the whole output, indexed by absolute row, so members with disjoint item
// ranges write different rows.
void Route::run(const Act& a, float* out, std::size_t s, std::size_t e) const {
  if (s >= e) return;
  const auto* data = static_cast<const std::uint8_t*>(w);
  switch (kind) {
    case Kind::none:
      return;
    case Kind::il4:
      static_cast<const kernels::Q4il*>(w)->gemv(a.qq, a.qs, a.qsum, out, s, e);
      return;
    case Kind::il5:
      static_cast<const kernels::Q5il*>(w)->gemv(a.qq, a.qs, a.qsum, out, s, e);
      return;
    case Kind::il6:
      static_cast<const kernels::Q6il*>(w)->gemv(a.qq, a.qs, out, s, e);
      return;
    case Kind::raw_q4k:
      kernels::q4k_gemv_fast_raw(data + base, a.qq, a.qs, a.qsum, out, cols, s, e);
      return;
    case Kind::raw_q6k:
      kernels::q6k_gemv_fast_raw(data + base, a.qq, a.qs, out, cols, s, e);
      return;
    case Kind::pack:
      static_cast<const kernels::PackedWeight*>(w)->gemv_rows(a.pq, a.ps, out, s, e);
      return;
    case Kind::fused_q4k: {
      const std::size_t rb = quant::rowBytes(ty, cols);
      for (std::size_t r = s; r < e; ++r) out[r] = quant::dotQ4kQ8(data, base + r * rb, cols, a.qq, a.qs, a.qsum);
      return;
    }
    case Kind::fused_q6k: {
      const std::size_t rb = quant::rowBytes(ty, cols);
      for (std::size_t r = s; r < e; ++r) out[r] = quant::dotQ6kQ8(data, base + r * rb, cols, a.qq, a.qs);
      return;
    }
    case Kind::dequant: {
      const std::size_t rb = quant::rowBytes(ty, cols);
      // The decoded row lives in the calling thread's own slot, so members can decode different
      // rows at the same time.
      float* row = threadFloats(ThreadSlot::row, cols);
      for (std::size_t r = s; r < e; ++r) {
        quant::dequantRow(data, ty, base + r * rb, cols, row);
        out[r] = quant::dot(row, a.x, cols);
      }
      return;
    }
    case Kind::f32: {
      const auto* m = static_cast<const float*>(w);
      for (std::size_t r = s; r < e; ++r) out[r] = quant::dotOff(a.x, m, r * cols, cols);
      return;
    }
  }
}

Route objectRoute(Route::Kind kind, const void* w, std::size_t rows, std::size_t cols) {
  Route r;
  r.kind = kind;
  r.w = w;
  r.rows = rows;
  r.cols = cols;
  return r;
}

// w is the start of the mapping and base the tensor's offset in it, so the route is valid only
// while the model's file stays mapped.
Route fileRoute(Route::Kind kind, const HybridModel& m, T t, std::size_t rows, std::size_t cols) {
  Route r;
  r.kind = kind;
  r.w = m.file->mapping().data();
  r.base = t.base;
  r.ty = t.ty;
  r.rows = rows;
  r.cols = cols;
  return r;
}

// Counts work units, not rows: 64 rows add 16 items as an interleaved repack but 64 as f32.
// forRouteParts counts the same way, so the total is its upper bound.
std::size_t totalItems(std::span<const Route* const> routes) {
  std::size_t n = 0;
  for (const Route* r : routes) n += r->items();
  return n;
}

}  // namespace engine::runner
