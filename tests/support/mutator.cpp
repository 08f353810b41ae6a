/*
 * Damages byte buffers at random, with all choices drawn from one 64-bit state. mutate picks a
 * number of rounds, and once applies one of nine operations per round, taking positions, lengths
 * and values from the same stream. Adding, removing or reordering draws therefore changes what an
 * existing seed replays. fuzzMore is independent of that state and bounds a driver's loop by count
 * or by time.
 */
#include "support/mutator.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace testsupport {

namespace {

// Narrow fields take just the low bytes: 0x100000000 written with width 4 stores four zeros.
constexpr std::uint64_t kBoundary[] = {
    0, 1, 2, 7, 8, 9, 16, 31, 32, 33, 48, 63, 64, 127, 128, 255, 256, 1023, 1024, 4096, 65535, 65536,
    0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFEull, 0xFFFFFFFFull, 0x100000000ull, 1ull << 40, 1ull << 62,
    0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFFFFFull};

// Little-endian, clipped at the end of the buffer: 0x1234 put at the last byte stores only 0x34.
void put(std::vector<std::uint8_t>& d, std::size_t at, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width && at + i < d.size(); ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Bytes past the end read as 0.
std::uint64_t get(const std::vector<std::uint8_t>& d, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width && at + i < d.size(); ++i) v |= static_cast<std::uint64_t>(d[at + i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t Mutator::next() {
  // splitmix64
  std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::span<const std::uint64_t> Mutator::boundaryValues() { return kBoundary; }

void Mutator::mutate(std::vector<std::uint8_t>& data, std::size_t max_ops,
                     std::span<const std::vector<std::uint8_t>> pool) {
  // Gives 1 to max_ops rounds; a max_ops of 0 still gives one.
  const std::size_t ops = 1 + below(max_ops == 0 ? 1 : max_ops);
  for (std::size_t i = 0; i < ops; ++i) once(data, pool);
}

void Mutator::once(std::vector<std::uint8_t>& d, std::span<const std::vector<std::uint8_t>> pool) {
  static constexpr std::size_t kWidths[] = {1, 2, 4, 8};
  const std::size_t n = d.size();
  switch (below(9)) {
    case 0:  // flip one bit
      if (n) d[below(n)] ^= static_cast<std::uint8_t>(1u << below(8));
      break;
    case 1:  // one random byte
      if (n) d[below(n)] = static_cast<std::uint8_t>(next());
      break;
    case 2: {  // a boundary value over an integer field
      if (!n) break;
      const std::size_t w = kWidths[below(4)];
      put(d, below(n), kBoundary[below(std::size(kBoundary))], w);
      break;
    }
    case 3: {  // a small step of a length or count
      if (!n) break;
      const std::size_t w = kWidths[2 + below(2)], at = below(n);
      // A step from -8 to 8 that wraps in unsigned arithmetic, so 0 minus 1 in a 4-byte field
      // becomes 0xFFFFFFFF.
      const std::int64_t step = static_cast<std::int64_t>(below(17)) - 8;
      put(d, at, get(d, at, w) + static_cast<std::uint64_t>(step), w);
      break;
    }
    case 4:  // cut
      // Keeps 0 to n bytes, so the input may end up empty or unchanged.
      d.resize(below(n + 1));
      break;
    case 5: {  // insert random bytes
      const std::size_t k = 1 + below(16), at = below(n + 1);
      std::vector<std::uint8_t> ins(k);
      for (auto& b : ins) b = static_cast<std::uint8_t>(next());
      d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
      break;
    }
    case 6: {  // delete a run
      if (!n) break;
      // at is below n, so at least one byte remains and the run cannot pass the end.
      const std::size_t at = below(n), k = 1 + below(std::min<std::size_t>(n - at, 32));
      d.erase(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + k));
      break;
    }
    case 7: {  // duplicate a run elsewhere
      if (!n) break;
      const std::size_t at = below(n), k = 1 + below(std::min<std::size_t>(n - at, 64)), to = below(n + 1);
      // Copied out first, since insert must not read from the vector it is growing.
      std::vector<std::uint8_t> run(d.begin() + static_cast<std::ptrdiff_t>(at),
                                    d.begin() + static_cast<std::ptrdiff_t>(at + k));
      d.insert(d.begin() + static_cast<std::ptrdiff_t>(to), run.begin(), run.end());
      break;
    }
    default: {  // splice: our head, another input's tail
      if (pool.empty()) break;
      const auto& o = pool[below(pool.size())];
      // d must not itself be an element of the pool, or the resize would also cut o.
      const std::size_t keep = below(n + 1), from = below(o.size() + 1);
      d.resize(keep);
      d.insert(d.end(), o.begin() + static_cast<std::ptrdiff_t>(from), o.end());
      break;
    }
  }
}

bool fuzzMore(std::size_t i, std::size_t iterations) {
  // Read once per process. Text that atof cannot parse gives 0, which selects the iteration count.
  static const double seconds = [] {
    const char* v = std::getenv("ORV_FUZZ_SECONDS");
    return v ? std::atof(v) : 0.0;
  }();
  if (seconds <= 0) return i < iterations;
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds;
}

}  // namespace testsupport
