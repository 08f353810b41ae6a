// Attention keys and values of one sequence: per layer one key row and one value
// row of kv_dim values per position, kept as binary16 (fp16) or as 8-bit / 4-bit
// codes with a binary16 scale and minimum per block of 32 values (q8, q4).
//
// Row layout of layer l, position p, element e (block b = e / 32):
//   fp16  k_f[l][p * kv_dim + e]
//   q8    code k_q[l][p * kv_dim + e]; scale k_s[l][p * nblk + b]; minimum k_m[l][p * nblk + b]
//   q4    code in byte (p * kv_dim + e) / 2 of k_q[l], low nibble for even e;
//         scales and minimums as for q8.
// A decoded value is f32(scale) * code + f32(minimum). The native attention
// kernels read the fp16 and q8 layouts directly, so they are fixed.
//
// A cache belongs to one sequence and is never locked; readers of different
// heads may share it while nobody writes the layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "err.h"

namespace engine::kv_cache {

// Stored as one byte in snapshot files.
enum class Kind : std::uint8_t { fp16 = 0, q8 = 1, q4 = 2 };

// The engine's configuration value for the KV kind, ignoring ASCII case:
// "4", "q4", "kv4" -> q4; "8", "q8", "kv8" -> q8; anything else (or none) -> fp16.
Kind Kind_fromFlag(std::optional<std::string_view> flag);

// Quantises one row x (kv_dim values) into position pos of the given code,
// scale and minimum arrays (kind q8 or q4; kv_dim a multiple of 32).
void writeQ(Kind kind, std::size_t kv_dim, std::size_t nblk, std::span<std::uint8_t> codes,
            std::span<std::uint16_t> scales, std::span<std::uint16_t> minimums, std::size_t pos,
            std::span<const float> x);

// Base arrays of one fp16 layer.
struct F16Layer {
  std::span<const std::uint16_t> k;
  std::span<const std::uint16_t> v;
};

// Base arrays of one q8 layer (codes at p * kv_dim + head offset, scales and
// minimums at p * nblk + head offset / 32).
struct Q8Layer {
  std::span<const std::uint8_t> k_codes;
  std::span<const std::uint16_t> k_scales;
  std::span<const std::uint16_t> k_mins;
  std::span<const std::uint8_t> v_codes;
  std::span<const std::uint16_t> v_scales;
  std::span<const std::uint16_t> v_mins;
  std::size_t nblk;
};

class KvCache {
 public:
  template <class T>
  using PerLayer = std::vector<std::vector<T>>;

  std::size_t layers = 0;
  std::size_t kv_dim = 0;
  std::size_t cap = 0;
  std::size_t nblk = 0;
  PerLayer<std::uint16_t> k_f, v_f;
  PerLayer<std::uint8_t> k_q, v_q;
  PerLayer<std::uint16_t> k_s, v_s;
  PerLayer<std::uint16_t> k_m, v_m;
  Kind kind = Kind::fp16;
  // Which layers hold rows (1) and which not (0). Kept beside the arrays because
  // a cache of cap 0 has empty arrays on its live layers too.
  std::vector<std::uint8_t> live_layers;

  // Zero-filled arrays of the kind for every layer whose live entry is true
  // (every layer when live is empty); other layers get empty arrays.
  // OutOfMemory when the heap is exhausted (nothing is kept).
  static Result<KvCache> allocMasked(Kind kind, std::size_t layers, std::size_t kv_dim, std::size_t cap,
                                     std::span<const bool> live = {});
  static Result<KvCache> alloc(Kind kind, std::size_t layers, std::size_t kv_dim, std::size_t cap) {
    return allocMasked(kind, layers, kv_dim, cap);
  }

  // 2 bytes per element of k_f, v_f, k_s, v_s, k_m, v_m and 1 per element of
  // k_q, v_q, over all layers.
  std::size_t bytes() const;

  // A layer is live when it was allocated with storage (its key arrays are
  // non-empty whenever cap > 0).
  bool layerLive(std::size_t l) const;

  // Stores position pos of layer from f32 key and value rows of kv_dim values.
  void write(std::size_t layer, std::size_t pos, std::span<const float> k, std::span<const float> v);

  // Decodes hd values of the key (is_k) or value row of layer at pos, starting
  // at element head_off, into out[0 .. hd).
  void read(bool is_k, std::size_t layer, std::size_t pos, std::size_t head_off, std::size_t hd,
            float* out) const;
  void readK(std::size_t layer, std::size_t pos, std::size_t head_off, std::span<float> out) const {
    read(true, layer, pos, head_off, out.size(), out.data());
  }
  void readV(std::size_t layer, std::size_t pos, std::size_t head_off, std::span<float> out) const {
    read(false, layer, pos, head_off, out.size(), out.data());
  }

  // Layer views for the native attention kernels; absent for other kinds (and
  // for layers out of range).
  std::optional<F16Layer> f16Layer(std::size_t layer) const;
  std::optional<Q8Layer> q8Layer(std::size_t layer) const;

  // Copies positions 0 .. n-1 of every layer live here from src (same kind,
  // kv_dim and layers, live on the same layers, both caps >= n).
  void copyPrefixFrom(const KvCache& src, std::size_t n);

  // A new cache of cap n, live on the same layers, holding positions 0 .. n-1.
  Result<KvCache> prefixCopy(std::size_t n) const;
};

}  // namespace engine::kv_cache
