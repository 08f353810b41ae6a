// The 64-bit Wyhash of the cluster's user pinning: version 4 of the algorithm with its
// original default secret (0xa0761d6478bd642f, ...), full 128-bit multiply folded by XOR,
// little-endian reads; the variant the algorithm's published test vectors describe.
// Every node of a cluster must hash the same way, so the tests pin those vectors and the
// result must never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace server::cluster {

std::uint64_t wyhash(std::string_view bytes, std::uint64_t seed);

// The seed of the user hash in the routing decision.
inline constexpr std::uint64_t kUserHashSeed = 1441;

}  // namespace server::cluster
