// A linear congruential generator that yields exactly the sequence of java.util.Random for
// the same seed, so seeded sampling reproduces across runs and implementations.
#pragma once

#include <cstdint>

namespace engine::javarandom {

inline constexpr std::uint64_t MULT = 0x5DEECE66DULL;
inline constexpr std::uint64_t ADD = 0xBULL;
inline constexpr std::uint64_t MASK = (1ULL << 48) - 1;

struct JavaRandom {
  std::uint64_t seed = 0;  // 48 significant bits

  // The seed is taken as its 64-bit two's-complement pattern.
  static JavaRandom init(std::int64_t s);

  // The next `bits` (1 to 32) random bits, in the low bits of the result.
  std::uint32_t next(int bits);

  // A double uniformly drawn from [0, 1) on the 2^-53 grid.
  double nextDouble();
};

}  // namespace engine::javarandom
