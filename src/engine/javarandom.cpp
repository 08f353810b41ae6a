/*
 * Scrambles a seed into 48-bit state and steps it before every draw; nextDouble joins a 26-bit and
 * a 27-bit draw, so their order fixes the result.
 */
#include "engine/javarandom.h"

namespace engine::javarandom {

JavaRandom JavaRandom::init(std::int64_t s) {
  return JavaRandom{(static_cast<std::uint64_t>(s) ^ MULT) & MASK};
}

std::uint32_t JavaRandom::next(int bits) {
  seed = (seed * MULT + ADD) & MASK;
  return static_cast<std::uint32_t>(seed >> (48 - bits));
}

double JavaRandom::nextDouble() {
  const std::uint64_t hi = next(26);
  const std::uint64_t lo = next(27);
  return static_cast<double>((hi << 27) + lo) * 0x1.0p-53;
}

}  // namespace engine::javarandom
