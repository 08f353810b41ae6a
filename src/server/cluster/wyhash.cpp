#include "server/cluster/wyhash.h"

#include <cstddef>
#include <cstring>

namespace server::cluster {

namespace {

constexpr std::uint64_t kSecret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
                                      0x589965cc75374cc3ull};

// The full 128-bit product of a and b: low half into a, high half into b.
inline void mum(std::uint64_t& a, std::uint64_t& b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  a = static_cast<std::uint64_t>(r);
  b = static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  mum(a, b);
  return a ^ b;
}

// Little-endian loads (the host is x86-64, so a plain copy is little-endian).
inline std::uint64_t r8(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t r4(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One to three bytes: the first, the middle and the last.
inline std::uint64_t r3(const unsigned char* p, std::size_t k) {
  return (static_cast<std::uint64_t>(p[0]) << 16) | (static_cast<std::uint64_t>(p[k >> 1]) << 8) | p[k - 1];
}

}  // namespace

std::uint64_t wyhash(std::string_view bytes, std::uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  seed ^= mix(seed ^ kSecret[0], kSecret[1]);
  std::uint64_t a = 0, b = 0;
  if (len <= 16) {
    if (len >= 4) {
      a = (r4(p) << 32) | r4(p + ((len >> 3) << 2));
      b = (r4(p + len - 4) << 32) | r4(p + len - 4 - ((len >> 3) << 2));
    } else if (len > 0) {
      a = r3(p, len);
    }
  } else {
    std::size_t i = len;
    if (i >= 48) {
      std::uint64_t see1 = seed, see2 = seed;
      do {
        seed = mix(r8(p) ^ kSecret[1], r8(p + 8) ^ seed);
        see1 = mix(r8(p + 16) ^ kSecret[2], r8(p + 24) ^ see1);
        see2 = mix(r8(p + 32) ^ kSecret[3], r8(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i >= 48);
      seed ^= see1 ^ see2;
    }
    while (i > 16) {
      seed = mix(r8(p) ^ kSecret[1], r8(p + 8) ^ seed);
      i -= 16;
      p += 16;
    }
    a = r8(p + i - 16);
    b = r8(p + i - 8);
  }
  a ^= kSecret[1];
  b ^= seed;
  mum(a, b);
  return mix(a ^ kSecret[0] ^ len, b ^ kSecret[1]);
}

}  // namespace server::cluster
