// Projection dispatch onto the native kernels: interleaved 4-row repacks, the
// direct kernels on the file's K-quant blocks and int8 packs.
#include "engine/dense.h"
#include "engine/quant.h"
#include "engine/runner/runner.h"
#include "engine/runner/internal.h"
#include "engine/runner/step.h"
#include "env.h"
#include "kernels.h"
#include "par.h"

namespace engine::runner {

using gguf::GgmlType;

namespace {

// Builds a mask with one bit per W4Class from ORV_W4. Unset, "0" and "false" give no bits, "1" and
// "true" give the low four, and any other text is read as a comma-separated list of class names.
// "ffn,lm" sets the ffn and lm bits; a name that matches none of the four is skipped without an
// error.
std::uint8_t w4Mask() {
  auto v = env::get("ORV_W4");
  if (!v || *v == "0" || asciiIeq(*v, "false")) return 0;
  // 0xF covers bits 0 to 3, so a W4Class with a value of 4 or more would stay off here.
  if (*v == "1" || asciiIeq(*v, "true")) return 0xF;
  std::uint8_t m = 0;
  std::string_view rest = *v;
  while (true) {
    std::size_t comma = rest.find(',');
    // Without a comma, find returns npos and substr takes the rest, so the last item is still
    // tested before the loop breaks.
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

// Gates directQuantApplies: below tier 2, projRoute and lmRoute skip the raw block routes.
bool rawBlockKernels() { return kernels::nativeTier() >= 2; }

bool w4Enabled(W4Class c) {
  // One cache serves all classes, since the mask holds every class's bit and each call shifts down
  // its own.
  static env::Cached<std::uint8_t> w4_cache{w4Mask};
  return (w4_cache.get() >> static_cast<int>(c)) & 1u;
}

// The pool splits groups of four rows, so s and e count groups and not rows: 64 rows give the
// range 0 to 16. The division rounds down, so rows after the last full group are not computed
// here.
void HybridModel::q4ilProj(const kernels::Q4il& r, const std::int8_t* xq, const float* xs, const std::int32_t* xsum,
                           float* out) {
  // Fewer than four rows make no group, and out is left as it was.
  if (r.n < 4) return;
  par::run(r.n / 4, [&](std::size_t s, std::size_t e) { r.gemv(xq, xs, xsum, out, s, e); });
}

void HybridModel::q5ilProj(const kernels::Q5il& r, const std::int8_t* xq, const float* xs, const std::int32_t* xsum,
                           float* out) {
  if (r.n < 4) return;
  par::run(r.n / 4, [&](std::size_t s, std::size_t e) { r.gemv(xq, xs, xsum, out, s, e); });
}

// Same split into four-row groups, but this kernel takes no sums of the quantised input.
void HybridModel::q6ilProj(const kernels::Q6il& r, const std::int8_t* xq, const float* xs, float* out) {
  if (r.n < 4) return;
  par::run(r.n / 4, [&](std::size_t s, std::size_t e) { r.gemv(xq, xs, out, s, e); });
}

// Quantises x over r.k columns into a local buffer, which stays alive until the product is done.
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

// Quantises x once, then all row ranges read the same codes. There is one scale per 256 values, so
// pack.k = 512 gives 512 codes and 2 scales.
void HybridModel::nativeProj(const kernels::PackedWeight& pack, const float* x, float* out) {
  std::vector<std::int8_t> q = scratch<std::int8_t>(pack.k);
  std::vector<float> s = scratch<float>(pack.k / 256);
  kernels::quant_row_q8(x, pack.k, q.data(), s.data());
  par::run(pack.n, [&](std::size_t a, std::size_t b) { pack.gemv_rows(q.data(), s.data(), out, a, b); });
}

// The width must be a multiple of 256 so that a row is made of whole K-quant blocks and a row
// range can start on a block boundary.
bool directQuantApplies(T t, std::size_t in_len) {
  return in_len % 256 == 0 && (t.ty == GgmlType::Q4_K || t.ty == GgmlType::Q6_K) && rawBlockKernels();
}

// Returns false before touching out when the tensor does not qualify, so the caller must then take
// another route. When qa is given its codes are used and x is not read.
bool HybridModel::directQuantMatvec(T t, std::size_t out_len, std::size_t in_len, const float* x, QAct* qa,
                                    float* out) const {
  if (!directQuantApplies(t, in_len)) return false;
  // Declared outside the branch because the raw pointers taken from it are used by the loops
  // further down.
  std::optional<Q8Buf> own;
  const std::int8_t* xq;
  const float* xs;
  const std::int32_t* xsum;
  if (qa) {
    // Filled before the pointers are taken, so they refer to the finished buffers.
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

// Picks the kernel in a fixed order: the f32 copy when native mode is off, then an interleaved
// repack, the file's own blocks if the class is enabled, the int8 pack, and last an f32 copy of
// the right size.
Route projRoute(const HybridModel& m, W4Class cls, T t, const kernels::Q4il* q4il, const kernels::Q5il* q5il,
                const kernels::Q6il* q6il, const kernels::PackedWeight* pack, std::size_t out_len, std::size_t in_len,
                const F32Copies* w_f32, std::size_t layer) {
  if (!m.native.on) {
    if (w_f32 == nullptr) panic("projection without its f32 copy");
    return f32Route((*w_f32)[layer].data(), out_len, in_len);
  }
  if (q4il) return objectRoute(Route::Kind::il4, q4il, q4il->n, in_len);
  if (q5il) return objectRoute(Route::Kind::il5, q5il, q5il->n, in_len);
  if (q6il) return objectRoute(Route::Kind::il6, q6il, q6il->n, in_len);
  if (w4Enabled(cls) && directQuantApplies(t, in_len))
    return fileRoute(t.ty == GgmlType::Q4_K ? Route::Kind::raw_q4k : Route::Kind::raw_q6k, m, t, out_len, in_len);
  if (pack) return packRoute(*pack);
  // Indexing w_f32 dequantises the layer on first use, so even this size test can build the copy.
  // An unbound entry has size 0 and falls through to the panic.
  if (w_f32 && (*w_f32)[layer].size() == out_len * in_len) return f32Route((*w_f32)[layer].data(), out_len, in_len);
  panic("native projection without its int8 pack");
}

Route quantRowsRoute(const HybridModel& m, T t, std::size_t out_len, std::size_t in_len) {
  if (t.ty == GgmlType::Q4_K) return fileRoute(Route::Kind::fused_q4k, m, t, out_len, in_len);
  if (t.ty == GgmlType::Q6_K) return fileRoute(Route::Kind::fused_q6k, m, t, out_len, in_len);
  return fileRoute(Route::Kind::dequant, m, t, out_len, in_len);
}

// Unlike projRoute this does not panic when nothing native fits: it ends in quantRowsRoute, which
// has a route for any type.
Route lmRoute(const HybridModel& m, T t, std::size_t out_len, std::size_t in_len) {
  const NativePack& np = m.native;
  if (np.on) {
    if (np.lm_il6 && np.lm_il6->n == out_len && np.lm_il6->k == in_len)
      return objectRoute(Route::Kind::il6, &*np.lm_il6, out_len, in_len);
    // The raw route has two places in the order: ahead of the int8 pack when the lm class is
    // enabled, behind it otherwise. Both returns test direct, so the empty Route is not handed
    // out.
    const bool direct = directQuantApplies(t, in_len);
    const Route raw =
        direct ? fileRoute(t.ty == GgmlType::Q4_K ? Route::Kind::raw_q4k : Route::Kind::raw_q6k, m, t, out_len, in_len)
               : Route{};
    if (direct && w4Enabled(W4Class::lm)) return raw;
    if (np.lm && np.lm->n == out_len && np.lm->k == in_len) return packRoute(*np.lm);
    if (direct) return raw;
  }
  return quantRowsRoute(m, t, out_len, in_len);
}

// The input is set and prepared in the serial part because the ranges of the loop all read the
// same prepared forms.
void productStep(par::Team& tm, Act& a, const Route& r, const float* x, float* out) {
  tm.serial([&] {
    a.set(x, r.cols);
    a.prepare(r);
  });
  tm.loop(r.items(), [&](std::size_t s, std::size_t e) { r.run(a, out, s, e); });
}

// Each range computes into f.y and then stores or adds only its own rows to out. s and e count
// route items, so rowOf turns them into row numbers before out is indexed.
void outputStep(par::Team& tm, StepFrame& f, const Route& r, const float* x, float* out, bool add) {
  tm.serial([&] {
    f.mid.set(x, r.cols);
    f.mid.prepare(r);
  });
  tm.loop(r.items(), [&](std::size_t s, std::size_t e) {
    r.run(f.mid, f.y, s, e);
    for (std::size_t i = r.rowOf(s); i < r.rowOf(e); ++i) out[i] = add ? out[i] + f.y[i] : f.y[i];
  });
}

// One product on the pools, its input forms from the calling thread's arena.
void productOnPools(const Route& r, const float* x, float* out) {
  // The scope opens before a.alloc, so the input buffers belong to it, and the team finishes
  // before it closes.
  StepArena& arena = stepArena();
  StepArena::Scope scope(arena);
  Act a;
  a.alloc(r.cols, arena);
  par::team([&](par::Team& tm) { productStep(tm, a, r, x, out); });
}

// Chooses the route with projRoute and runs it at once; w_f32 may be null only in native mode.
void HybridModel::projW4(W4Class cls, T t, const kernels::Q4il* q4il, const kernels::Q5il* q5il,
                         const kernels::Q6il* q6il, const kernels::PackedWeight* pack, std::size_t out_len,
                         std::size_t in_len, const float* x, float* out, QAct* qa, const F32Copies* w_f32,
                         std::size_t layer) const {
  (void)qa;  // the q8 form is made once per call (the same codes)
  productOnPools(projRoute(*this, cls, t, q4il, q5il, q6il, pack, out_len, in_len, w_f32, layer), x, out);
}

}  // namespace engine::runner
