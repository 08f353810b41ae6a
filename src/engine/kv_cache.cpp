/*
 * Allocates, fills, decodes and copies per-layer key and value rows. allocMasked fixes the kind,
 * the dimensions and which layers have storage, and the other members index by those values, so
 * allocation comes first. write turns a float row into binary16 or, through writeQ, into codes
 * with a scale and minimum per 32 values; read reverses this for a slice of a row. prefixCopy
 * allocates a cache of another capacity and fills it through copyPrefixFrom, while the layer views
 * lend the arrays out without copying.
 */
#include "engine/kv_cache.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "engine/quant.h"

namespace engine::kv_cache {

namespace {

// ASCII only and independent of the locale; other bytes pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// One array family: an outer array of `layers` inner arrays, inner arrays of
// `inner` zeroed elements for live layers and empty ones otherwise.
template <class T>
void allocLayers(std::vector<std::vector<T>>& out, std::size_t inner, const std::vector<std::uint8_t>& live) {
  out.resize(live.size());
  for (std::size_t l = 0; l < live.size(); ++l)
    if (live[l]) out[l].assign(inner, T{0});
}

template <class T>
void copyPrefix(std::vector<T>& dst, const std::vector<T>& src, std::size_t count) {
  // Clamping to both sizes keeps a count larger than either array from running past its end.
  count = std::min({count, dst.size(), src.size()});
  std::copy_n(src.begin(), count, dst.begin());
}

template <class T>
std::size_t elementsOf(const std::vector<std::vector<T>>& a) {
  std::size_t n = 0;
  for (const auto& v : a) n += v.size();
  return n;
}

// Checked a * b for sizing arrays.
bool mulOverflows(std::size_t a, std::size_t b, std::size_t& out) { return __builtin_mul_overflow(a, b, &out); }

}  // namespace

Kind Kind_fromFlag(std::optional<std::string_view> flag) {
  if (!flag || flag->empty()) return Kind::fp16;
  const std::string_view f = *flag;
  // Matching goes by exact length, so a flag with a stray space such as " q8" has three
  // characters, matches neither kv4 nor kv8, and yields fp16.
  switch (f.size()) {
    case 1:
      if (f == "4") return Kind::q4;
      if (f == "8") return Kind::q8;
      break;
    case 2:
      if (equalsIgnoreCase(f, "q4")) return Kind::q4;
      if (equalsIgnoreCase(f, "q8")) return Kind::q8;
      break;
    case 3:
      if (equalsIgnoreCase(f, "kv4")) return Kind::q4;
      if (equalsIgnoreCase(f, "kv8")) return Kind::q8;
      break;
    default:
      break;
  }
  return Kind::fp16;
}

void writeQ(Kind kind, std::size_t kv_dim, std::size_t nblk, std::span<std::uint8_t> codes,
            std::span<std::uint16_t> scales, std::span<std::uint16_t> minimums, std::size_t pos,
            std::span<const float> x) {
  // The highest code, which is also the number of steps between a block's minimum and maximum.
  const int levels = kind == Kind::q4 ? 15 : 255;
  for (std::size_t b = 0; b < nblk; ++b) {
    const float* xb = x.data() + 32 * b;
    float mi = xb[0], ma = xb[0];
    for (int j = 1; j < 32; ++j) {
      if (xb[j] < mi) mi = xb[j];
      if (xb[j] > ma) ma = xb[j];
    }
    const float scale = (ma - mi) / static_cast<float>(levels);
    // A block of equal values has scale 0; inv 0 then gives code 0 throughout, and read returns
    // the minimum.
    const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
    // read decodes with these binary16 copies, while the codes below come from the unrounded scale
    // and minimum, so decoded values carry this rounding too.
    scales[pos * nblk + b] = quant::f32ToF16(scale);
    minimums[pos * nblk + b] = quant::f32ToF16(mi);
    for (int j = 0; j < 32; ++j) {
      const float t = (xb[j] - mi) * inv;
      // Rounds to nearest with halves going up: in a q4 block from 0 to 15 the scale is 1, so 2.5
      // gives floor(3.0) = 3. The sum is taken in double because in float a value just under 0.5
      // would round up to 1.
      const double r = std::floor(static_cast<double>(t) + 0.5);
      int code;
      // The range is tested before the cast, since converting NaN or an out-of-range double to int
      // is undefined.
      if (std::isnan(r) || r < 0.0) code = 0;
      else if (r > levels) code = levels;
      else code = static_cast<int>(r);
      const std::size_t e = pos * kv_dim + 32 * b + static_cast<std::size_t>(j);
      if (kind == Kind::q8) {
        codes[e] = static_cast<std::uint8_t>(code);
      } else if ((j & 1) == 0) {
        // The even element overwrites the whole byte, clearing what an earlier write left there,
        // and the odd one then ORs in its high nibble. The loop must therefore run in ascending
        // order.
        codes[e / 2] = static_cast<std::uint8_t>(code);
      } else {
        codes[e / 2] = static_cast<std::uint8_t>((code << 4) | codes[e / 2]);
      }
    }
  }
}

Result<KvCache> KvCache::allocMasked(Kind kind, std::size_t layers, std::size_t kv_dim, std::size_t cap,
                                     std::span<const bool> live) {
  KvCache c;
  c.layers = layers;
  c.kv_dim = kv_dim;
  c.cap = cap;
  c.nblk = kv_dim / 32;
  c.kind = kind;
  std::size_t row_elems = 0, scale_elems = 0;
  // A product that wraps would allocate arrays too small for the offsets used later, so it is
  // reported like an exhausted heap.
  if (mulOverflows(cap, kv_dim, row_elems) || mulOverflows(cap, c.nblk, scale_elems)) return fail(Err::OutOfMemory);
  try {
    c.live_layers.resize(layers);
    // Layers beyond the end of a non-empty mask shorter than layers are not live.
    for (std::size_t l = 0; l < layers; ++l) c.live_layers[l] = live.empty() || (l < live.size() && live[l]);
    if (kind == Kind::fp16) {
      allocLayers(c.k_f, row_elems, c.live_layers);
      allocLayers(c.v_f, row_elems, c.live_layers);
    } else {
      // q4 packs two codes per byte; kv_dim is a multiple of 32, so each row begins on a byte
      // boundary.
      const std::size_t code_bytes = kind == Kind::q8 ? row_elems : row_elems / 2;
      allocLayers(c.k_q, code_bytes, c.live_layers);
      allocLayers(c.v_q, code_bytes, c.live_layers);
      allocLayers(c.k_s, scale_elems, c.live_layers);
      allocLayers(c.v_s, scale_elems, c.live_layers);
      allocLayers(c.k_m, scale_elems, c.live_layers);
      allocLayers(c.v_m, scale_elems, c.live_layers);
    }
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
  return c;
}

std::size_t KvCache::bytes() const {
  return 2 * (elementsOf(k_f) + elementsOf(v_f) + elementsOf(k_s) + elementsOf(v_s) + elementsOf(k_m) +
              elementsOf(v_m)) +
         elementsOf(k_q) + elementsOf(v_q);
}

bool KvCache::layerLive(std::size_t l) const { return l < live_layers.size() && live_layers[l] != 0; }

// Needs a live layer and pos < cap, because pos goes straight into the row offset. Writing the
// same position again replaces its row.
void KvCache::write(std::size_t layer, std::size_t pos, std::span<const float> k, std::span<const float> v) {
  if (kind == Kind::fp16) {
    quant::f32ToF16Row(k.data(), k_f[layer].data() + pos * kv_dim, kv_dim);
    quant::f32ToF16Row(v.data(), v_f[layer].data() + pos * kv_dim, kv_dim);
    return;
  }
  writeQ(kind, kv_dim, nblk, k_q[layer], k_s[layer], k_m[layer], pos, k);
  writeQ(kind, kv_dim, nblk, v_q[layer], v_s[layer], v_m[layer], pos, v);
}

void KvCache::read(bool is_k, std::size_t layer, std::size_t pos, std::size_t head_off, std::size_t hd,
                   float* out) const {
  if (kind == Kind::fp16) {
    const std::uint16_t* src = (is_k ? k_f : v_f)[layer].data() + pos * kv_dim + head_off;
    for (std::size_t i = 0; i < hd; ++i) out[i] = quant::f16ToF32(src[i]);
    return;
  }
  const std::uint8_t* codes = (is_k ? k_q : v_q)[layer].data();
  const std::uint16_t* sc = (is_k ? k_s : v_s)[layer].data() + pos * nblk;
  const std::uint16_t* mn = (is_k ? k_m : v_m)[layer].data() + pos * nblk;
  const std::size_t row = pos * kv_dim;
  std::size_t i = 0;
  while (i < hd) {
    // One run of elements inside one block.
    const std::size_t e = head_off + i;
    const std::size_t b = e / 32;
    // A run stops at the block's end because the scale and minimum change there. With head_off 40
    // and hd 64 the runs are 24, 32 and 8 values, from blocks 1, 2 and 3.
    const std::size_t run = std::min(hd - i, 32 * (b + 1) - e);
    const float s = quant::f16ToF32(sc[b]);
    const float m = quant::f16ToF32(mn[b]);
    for (std::size_t r = 0; r < run; ++r) {
      const std::size_t idx = row + e + r;
      // For q4 the parity of idx picks the nibble, matching writeQ: even is low, odd is high.
      const unsigned code = kind == Kind::q8 ? codes[idx] : ((idx & 1) ? (codes[idx / 2] >> 4) : (codes[idx / 2] & 0xF));
      out[i + r] = s * static_cast<float>(code) + m;
    }
    i += run;
  }
}

std::optional<F16Layer> KvCache::f16Layer(std::size_t layer) const {
  if (kind != Kind::fp16 || layer >= k_f.size()) return std::nullopt;
  // The spans point into this cache's vectors, so they last only as long as those arrays. A layer
  // in range that is not live gives empty spans, not nullopt.
  return F16Layer{k_f[layer], v_f[layer]};
}

std::optional<Q8Layer> KvCache::q8Layer(std::size_t layer) const {
  if (kind != Kind::q8 || layer >= k_q.size()) return std::nullopt;
  return Q8Layer{k_q[layer], k_s[layer], k_m[layer], v_q[layer], v_s[layer], v_m[layer], nblk};
}

// Sizes and liveness come from the destination. The kinds must match because src has no per-layer
// entries at all in the arrays of another kind.
void KvCache::copyPrefixFrom(const KvCache& src, std::size_t n) {
  for (std::size_t l = 0; l < layers && l < src.layers; ++l) {
    if (!layerLive(l)) continue;
    if (kind == Kind::fp16) {
      copyPrefix(k_f[l], src.k_f[l], n * kv_dim);
      copyPrefix(v_f[l], src.v_f[l], n * kv_dim);
    } else {
      const std::size_t code_bytes = kind == Kind::q8 ? n * kv_dim : n * kv_dim / 2;
      copyPrefix(k_q[l], src.k_q[l], code_bytes);
      copyPrefix(v_q[l], src.v_q[l], code_bytes);
      copyPrefix(k_s[l], src.k_s[l], n * nblk);
      copyPrefix(v_s[l], src.v_s[l], n * nblk);
      copyPrefix(k_m[l], src.k_m[l], n * nblk);
      copyPrefix(v_m[l], src.v_m[l], n * nblk);
    }
  }
}

Result<KvCache> KvCache::prefixCopy(std::size_t n) const {
  // std::vector<bool> has no contiguous storage; hand a bool array over.
  std::unique_ptr<bool[]> live(new (std::nothrow) bool[layers == 0 ? 1 : layers]);
  if (!live) return fail(Err::OutOfMemory);
  for (std::size_t l = 0; l < layers; ++l) live[l] = layerLive(l);
  auto c = allocMasked(kind, layers, kv_dim, n, std::span<const bool>(live.get(), layers));
  if (!c) return c;
  // When n exceeds this cache's cap, copyPrefix stops at the source's end and the remaining
  // positions keep their zeros.
  c->copyPrefixFrom(*this, n);
  return c;
}

}  // namespace engine::kv_cache
