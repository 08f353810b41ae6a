/*
 * Loads the clamped linears of the media towers, applies them in f32 or through an int8 pack, and
 * takes the towers' work buffers. cw reads a weight and its bounds from the model file; packCW may
 * then add an int8 copy beside the f32 weight, so mv and mvRows still work on a packed linear,
 * while mvB needs packCW to have returned true first. The buffer functions report a failed
 * allocation as false. They share one countdown across threads, g_fail_at, and step it before they
 * allocate.
 */
#include "engine/gemma4/towers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <stdexcept>
#include <cstdio>
#include <string>

#include "engine/dense.h"
#include "engine/gemma4/fwd.h"
#include "engine/gemma4/tower_work.h"
#include "engine/quant.h"
#include "env.h"

namespace engine::gemma4_towers {

namespace {

// base + suffix, or none when the name would pass the builder's limit.
std::optional<std::string> joinName(std::string_view base, std::string_view suffix) {
  // The whole name counts against kNameMax, suffix included. In cw the longest suffix,
  // .output_min, has 11 bytes, so a base of 117 bytes still loads, while one of 118 gets past
  // .weight (125) and fails at the output bounds (129).
  if (base.size() + suffix.size() > TowerOps::kNameMax) return std::nullopt;
  std::string s;
  s.reserve(base.size() + suffix.size());
  s.append(base).append(suffix);
  return s;
}

// "%.6f" of v, with a NaN of either sign written as "nan".
void appendFixed6(std::string& line, double v) {
  if (std::isnan(v)) {
    line += "nan";
    return;
  }
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.6f", v);
  // snprintf returns the length the full text would have, which can exceed the buffer: 1e100 needs
  // 108 characters, so n is 108 and 63 are appended.
  if (n > 0) line.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
  else line += "?";
}

std::atomic<long> g_fail_at{-1};

// Whether the test hook fails this buffer (counting it down).
bool failHookFires() {
  long at = g_fail_at.load(std::memory_order_relaxed);
  // A failed exchange reloads at, so concurrent takers each use up one count and a single one of
  // them sees 0. Set to 2, the hook lets two buffers through, fails the third and rests at -1,
  // which ends the loop for later calls.
  while (at >= 0) {
    if (g_fail_at.compare_exchange_weak(at, at - 1)) return at == 0;
  }
  return false;
}

}  // namespace

namespace detail {

bool takeBuffer(std::vector<float>& v, std::size_t n) {
  // The hook steps before the size is looked at, so a request for 0 floats counts as a buffer too.
  if (failHookFires()) return false;
  try {
    v.assign(n, 0.0f);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

bool growBuffer(std::vector<float>& v, std::size_t n) {
  if (failHookFires()) return false;
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

bool takeRows(RowBuf& b, std::size_t n) {
  if (failHookFires()) return false;
  // Unlike growBuffer, this drops the old rows in either outcome: reset frees them once the new
  // block has been requested, and a failed request leaves p null with n 0. Zero floats still give
  // a non-null pointer, so n = 0 succeeds.
  b.p.reset(new (std::nothrow) float[n]);
  b.n = b.p ? n : 0;
  return b.p != nullptr;
}

}  // namespace detail

namespace testing {
void failBufferAt(long n) { g_fail_at.store(n); }
long bufferCountdown() { return g_fail_at.load(); }
}  // namespace testing

Result<std::optional<float>> TowerOps::scalarAt(const gguf::ModelFile& mf, std::string_view name) {
  // An absent tensor is a success holding an empty optional, which lets cw tell a missing bound
  // from an unreadable one.
  Result<std::optional<float>> none{std::in_place, std::nullopt};
  const gguf::TensorEntry* t = mf.gguf().tensor(name);
  if (t == nullptr) return none;
  // One element of a block type has no defined reading of its own.
  if (t->ty != gguf::GgmlType::F32 && t->ty != gguf::GgmlType::F16 && t->ty != gguf::GgmlType::BF16)
    return fail(Err::UnsupportedTensorType);
  if (t->element_count() == 0) return fail(Err::BadDimensions);
  float v = 0.0f;
  quant::dequantRow(mf.mapping().data(), t->ty, mf.tensor_base(*t), 1, &v);
  return std::optional<float>{v};
}

Result<CW> TowerOps::cw(const gguf::ModelFile& mf, std::string_view base, std::size_t out, std::size_t in) {
  static constexpr std::string_view kSuffix[4] = {".input_min", ".input_max", ".output_min", ".output_max"};
  const auto wname = joinName(base, ".weight");
  if (!wname) return fail(Err::MissingTensor);
  CW r;
  auto w = dense::DenseModel::dequantTensor(mf, *wname);
  if (!w) return fail(w.error());
  std::size_t want = 0;
  // The overflow check comes first because a product that wrapped could equal the element count by
  // chance.
  if (__builtin_mul_overflow(out, in, &want) || w->size() != want) return fail(Err::BadDimensions);
  r.w = std::move(*w);
  r.out = out;
  r.in = in;
  float* bound[4] = {&r.c.in_min, &r.c.in_max, &r.c.out_min, &r.c.out_max};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto name = joinName(base, kSuffix[i]);
    if (!name) return fail(Err::MissingTensor);
    auto v = scalarAt(mf, *name);
    if (!v) return fail(v.error());
    if (*v) {
      *bound[i] = **v;
      // One bound is enough to switch on clamping of inputs and outputs. Absent bounds stay at
      // plus or minus kF32Max, so finite values pass them, but an infinity is cut to kF32Max.
      r.c.active = true;
    }
  }
  return r;
}

void TowerOps::mv(const CW& w, const float* x, float* y, float* stage) {
  const float* in = x;
  if (w.c.active) {
    for (std::size_t i = 0; i < w.in; ++i) stage[i] = clampTo(x[i], w.c.in_min, w.c.in_max);
    in = stage;
  }
  for (std::size_t o = 0; o < w.out; ++o) {
    float acc = quant::dot(w.w.data() + o * w.in, in, w.in);
    if (w.c.active) acc = clampTo(acc, w.c.out_min, w.c.out_max);
    y[o] = acc;
  }
}

void TowerOps::mvRows(const CW& w, std::size_t rows, const float* X, float* Y, float* stage) {
  const float* in = X;
  if (w.c.active) {
    for (std::size_t i = 0; i < rows * w.in; ++i) stage[i] = clampTo(X[i], w.c.in_min, w.c.in_max);
    in = stage;
  }
  // dot(w row, x) == dot(x, w row) bit for bit (the products are exact inside the fused
  // steps and commute), so dotRows against the shared weight row gives mv's bits.
  constexpr std::size_t kGroup = 16;
  // acc takes one result per row of a group. With 37 rows the groups are 16, 16 and 5.
  float acc[kGroup];
  for (std::size_t r0 = 0; r0 < rows; r0 += kGroup) {
    const std::size_t R = std::min(kGroup, rows - r0);
    const float* xr = in + r0 * w.in;
    float* yr = Y + r0 * w.out;
    for (std::size_t o = 0; o < w.out; ++o) {
      quant::dotRows(w.w.data() + o * w.in, xr, w.in, w.in, R, acc);
      for (std::size_t r = 0; r < R; ++r)
        yr[r * w.out + o] = w.c.active ? clampTo(acc[r], w.c.out_min, w.c.out_max) : acc[r];
    }
  }
}

void TowerOps::rmsW(std::span<float> x, std::span<const float> w, float eps) {
  if (x.empty()) return;
  gemma4_dense::rmsInto(x.data(), x.data(), x.size(), w, eps);
}

void TowerOps::rmsPlain(std::span<float> x, float eps) { rmsW(x, {}, eps); }

void TowerOps::rmsRows(float* x, std::size_t rows, std::size_t len, std::span<const float> w, float eps) {
  if (len == 0 || rows == 0) return;
  gemma4_dense::rmsRowsInto(x, x, len, 0, rows, w, eps);
}

bool TowerOps::dumpEnabled() { return env::isSet("ORV_G4_TOWER_DUMP"); }

void TowerOps::dumpStats(std::string_view tag, std::span<const float> values) {
  if (!dumpEnabled()) return;
  const std::size_t n = values.size();
  double sum = 0.0, asum = 0.0;
  for (float v : values) {
    sum += static_cast<double>(v);
    asum += std::fabs(static_cast<double>(v));
  }
  // An empty span divides 0 by 0, so both means print as nan while the samples print as 0.000000.
  const double nd = static_cast<double>(n);
  std::string line;
  try {
    line.reserve(tag.size() + 128);
    line += "ORVDUMP ";
    line += tag;
    if (tag.size() < 24) line.append(24 - tag.size(), ' ');
    line += " n=";
    line += std::to_string(n);
    line += " mean=";
    appendFixed6(line, sum / nd);
    line += " amean=";
    appendFixed6(line, asum / nd);
    static constexpr const char* kSample[3] = {" v0=", " v1=", " v2="};
    for (std::size_t i = 0; i < 3; ++i) {
      line += kSample[i];
      appendFixed6(line, i < n ? static_cast<double>(values[i]) : 0.0);
    }
    line += '\n';
  } catch (const std::bad_alloc&) {
    return;  // no memory for a diagnostic line: nothing is printed
  }
  stderrWrite(line);
}

Result<bool> packCW(CW& w) {
  if (w.out % 2 != 0) return false;
  auto p = gemma4_pack::packRowsPadded(w.w, w.out, w.in);
  if (!p) return fail(p.error());
  w.pack = std::move(*p);
  return true;
}

Status mvB(const CW& w, std::size_t n, gemma4_pack::Scratch* sc, const float* X, float* Y) {
  // The pack is dereferenced below, so its absence is tested here. The bounds travel with the call
  // through c.arg(), so the caller supplies no stage buffer as for mv.
  if (!w.pack) return fail(Err::Unsupported);
  return gemma4_pack::gemmClamped(*w.pack, X, n, w.in, w.c.arg(), sc, Y);
}

std::size_t packBytes(const CW& w) { return w.pack ? gemma4_pack::pwBytes(*w.pack) : 0; }

}  // namespace engine::gemma4_towers
