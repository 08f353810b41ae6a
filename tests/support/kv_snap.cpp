/*
 * Builds hybrid snapshots whose contents depend on the recipe alone, and compares or re-checksums
 * them. One 64-bit state, started from the seed, runs through mix and fill, so the order in which
 * the arrays are filled decides what each one holds. shape and makeSnapshot read the pattern by
 * the same rule ('A' or not 'A') and have to stay in step. fixCrc works on encoded bytes and needs
 * no snapshot object.
 */
#include "support/kv_snap.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <type_traits>

#include "engine/runner/runner.h"

namespace testsupport {

namespace {

// A SplitMix64 step: the state moves on by an odd constant, so any seed, 0 included, gives a
// full-period stream.
std::uint64_t mix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

template <class V>
void fill(V&& v, std::uint64_t& s) {
  using T = std::remove_cvref_t<decltype(v[0])>;
  // One draw per element whatever its width, so the stream position after a row depends on its
  // length alone.
  for (auto& x : v) {
    const std::uint64_t r = mix(s);
    // Floats land on a 0.001 grid in [-1000, 1000] and are never NaN or infinite: a remainder of
    // 1500000 gives 500.0. Other types keep the low bits of the draw.
    if constexpr (std::is_same_v<T, float>)
      x = static_cast<float>(static_cast<std::int64_t>(r % 2000001) - 1000000) / 1000.0f;
    else
      x = static_cast<T>(r);
  }
}

}  // namespace

engine::kv_snapshot::Shape SnapRecipe::shape(std::uint64_t vocab) const {
  engine::kv_snapshot::Shape s;
  s.layers = pattern.size();
  s.kv_dim = kv_dim;
  for (char c : pattern) {
    const bool attn = c == 'A';
    s.live.push_back(attn ? 1 : 0);
    s.ring_len.push_back(attn ? 0 : ring_len);
    s.state_len.push_back(attn ? 0 : state_len);
  }
  s.max_fill = 4;
  s.vocab = vocab;
  return s;
}

engine::kv_snapshot::SnapPtr makeSnapshot(const SnapRecipe& recipe) {
  const std::size_t layers = recipe.pattern.size();
  // A plain bool array, because std::vector<bool> packs its bits and cannot back a span of bool.
  std::unique_ptr<bool[]> live(new bool[layers ? layers : 1]);
  for (std::size_t l = 0; l < layers; ++l) live[l] = recipe.pattern[l] == 'A';
  auto kv = engine::kv_cache::KvCache::allocMasked(recipe.kind, layers, recipe.kv_dim, recipe.n,
                                                   std::span<const bool>(live.get(), layers));
  if (!kv) std::abort();
  std::uint64_t s = recipe.seed;
  auto* snap = new engine::runner::HybridSnapshot();
  for (auto* a : {&kv->k_f, &kv->v_f, &kv->k_s, &kv->v_s, &kv->k_m, &kv->v_m})
    for (auto& row : *a) fill(row, s);
  for (auto* a : {&kv->k_q, &kv->v_q})
    for (auto& row : *a) fill(row, s);
  snap->kv = std::move(*kv);
  std::vector<std::size_t> ring_n(layers, 0), state_n(layers, 0);
  for (std::size_t l = 0; l < layers; ++l) {
    if (live[l]) continue;
    ring_n[l] = recipe.ring_len;
    state_n[l] = recipe.state_len;
  }
  // The rings and states are spans that get their lengths here, so this has to come before the
  // fill calls below, which write through the spans and cannot grow them.
  snap->layNew(ring_n, state_n);
  snap->conv_count.assign(layers, 0);
  for (std::size_t l = 0; l < layers; ++l) {
    if (live[l]) continue;
    fill(snap->conv_ring[l], s);
    fill(snap->ssm_state[l], s);
    snap->conv_count[l] = recipe.fill;
  }
  snap->n = recipe.n;
  return engine::kv_snapshot::SnapPtr(snap);
}

// The seed is a by-value copy that mix advances. vocab must not be 0, since it is the divisor.
std::vector<std::uint32_t> snapTokens(std::size_t n, std::uint64_t seed, std::uint32_t vocab) {
  std::vector<std::uint32_t> t(n);
  for (auto& x : t) x = static_cast<std::uint32_t>(mix(seed) % vocab);
  return t;
}

bool fixCrc(std::vector<std::uint8_t>& b) {
  if (b.size() < 20) return false;
  std::uint32_t c = 0;
  std::memcpy(&c, b.data() + 16, 4);
  // The u32 at offset 16 counts the bytes between the 20-byte header and the first section. Each
  // section is a 4-byte tag, an 8-byte length and its payload.
  std::size_t off = 20 + static_cast<std::size_t>(c);
  while (off + 12 <= b.size()) {
    std::uint32_t tag = 0;
    std::uint64_t len = 0;
    std::memcpy(&tag, b.data() + off, 4);
    std::memcpy(&len, b.data() + off + 4, 8);
    off += 12;
    if (tag == engine::kv_snapshot::TAG_END) {
      if (len != 4 || off + 4 > b.size()) return false;
      // The CRC leaves out the first 8 bytes and takes in the end section's own tag and length.
      // With c = 10 and one 50-byte section, the end tag sits at 92 and off is 104, so bytes 8 to
      // 103 are summed and the result goes to 104.
      const auto crc = static_cast<std::uint32_t>(crc32_z(0L, b.data() + 8, off - 8));
      std::memcpy(b.data() + off, &crc, 4);
      return true;
    }
    // Compared by subtraction because off + len could wrap for a huge length; the loop condition
    // keeps off within the buffer.
    if (len > b.size() - off) return false;
    off += static_cast<std::size_t>(len);
  }
  return false;
}

// Rows equal bit for bit (a NaN equals itself).
static bool sameRows(const std::vector<std::span<float>>& a, const std::vector<std::span<float>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    // An empty span may hold a null pointer, which memcmp must not be given even for zero bytes.
    if (!a[i].empty() && std::memcmp(a[i].data(), b[i].data(), 4 * a[i].size()) != 0) return false;
  }
  return true;
}

bool sameSnapshot(const engine::runner::HybridSnapshot& a, const engine::runner::HybridSnapshot& b) {
  const auto& x = a.kv;
  const auto& y = b.kv;
  // The KV arrays compare with their own ==; rings and states go through sameRows because
  // std::span has no ==.
  return a.n == b.n && x.kind == y.kind && x.layers == y.layers && x.kv_dim == y.kv_dim && x.nblk == y.nblk &&
         x.cap == y.cap && x.live_layers == y.live_layers && x.k_f == y.k_f && x.v_f == y.v_f && x.k_q == y.k_q &&
         x.v_q == y.v_q && x.k_s == y.k_s && x.v_s == y.v_s && x.k_m == y.k_m && x.v_m == y.v_m &&
         sameRows(a.conv_ring, b.conv_ring) && a.conv_count == b.conv_count && sameRows(a.ssm_state, b.ssm_state);
}

}  // namespace testsupport
