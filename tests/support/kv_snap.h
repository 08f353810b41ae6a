// Snapshots for the tests and benchmarks of the snapshot format and the disk store:
// hand-made snapshots of any shape filled from a seed, and the CRC repair that lets a
// damaged byte image reach the decoder instead of stopping at the checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/kv_snapshot.h"

namespace testsupport {

// Shape of a hand-made snapshot: one letter per layer ('A' attention with KV rows,
// 'L' delta-net with a ring and state matrices).
struct SnapRecipe {
  std::string pattern = "LALA";
  engine::kv_cache::Kind kind = engine::kv_cache::Kind::fp16;
  std::size_t kv_dim = 64;
  std::size_t n = 5;           // positions; the KV cap equals it
  std::size_t ring_len = 24;   // values per delta-net ring
  std::size_t state_len = 40;  // values per delta-net state
  std::int32_t fill = 3;       // ring fill count of the delta-net layers
  std::uint64_t seed = 1;

  // The shape a model of this recipe would demand (vocabulary as given).
  engine::kv_snapshot::Shape shape(std::uint64_t vocab = 1000) const;
};

// A snapshot of the recipe (rc 1) with every array filled from the seed.
engine::kv_snapshot::SnapPtr makeSnapshot(const SnapRecipe& recipe);

// Token ids 0 .. n-1 of a seed, all below `vocab`.
std::vector<std::uint32_t> snapTokens(std::size_t n, std::uint64_t seed = 7, std::uint32_t vocab = 1000);

// Rewrites the CRC of a snapshot image whose framing reaches an end section; false
// when no end section of length 4 with its 4 bytes can be found.
bool fixCrc(std::vector<std::uint8_t>& bytes);

// True when two snapshots hold the same n, kind, cap, live layers and arrays.
bool sameSnapshot(const engine::runner::HybridSnapshot& a, const engine::runner::HybridSnapshot& b);

}  // namespace testsupport
