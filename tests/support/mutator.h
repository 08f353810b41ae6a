// Byte-level mutations for the fuzz drivers of the test tree (clang's libFuzzer cannot
// build this code base with the Debian toolchain, so the drivers are plain loops):
// bit flips, random and boundary values written over integers of every width, small
// steps of length fields, cuts, inserted, deleted and duplicated runs, and splices of
// another input. Deterministic for a seed, so a failing iteration can be replayed.
//
//   testsupport::Mutator mut(seed);
//   for (std::size_t i = 0; testsupport::fuzzMore(i, 20000); ++i) {
//     auto data = seeds[mut.below(seeds.size())];
//     mut.mutate(data, 4, seeds);
//     target(data);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace testsupport {

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : s_(seed ? seed : 0x9E3779B97F4A7C15ull) {}

  std::uint64_t next();
  // Uniform in [0, n); 0 when n is 0.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

  // Applies 1 .. max_ops mutations in place (the size may change). `pool` supplies the
  // inputs that splices take their bytes from.
  void mutate(std::vector<std::uint8_t>& data, std::size_t max_ops = 4,
              std::span<const std::vector<std::uint8_t>> pool = {});

  // Values that sit on the edges of integer fields: 0, 1, sign and width boundaries.
  static std::span<const std::uint64_t> boundaryValues();

 private:
  void once(std::vector<std::uint8_t>& data, std::span<const std::vector<std::uint8_t>> pool);
  std::uint64_t s_;
};

// The loop condition of a fuzz driver: i below `iterations`, or, when ORV_FUZZ_SECONDS
// is set (the long opt-in run), until that many seconds have passed since the first call.
bool fuzzMore(std::size_t i, std::size_t iterations);

}  // namespace testsupport
