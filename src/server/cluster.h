// The cluster node as the router sees it: the shared secret that every /cluster/ request
// and every request forwarded by a peer must carry, and the count of inference requests in
// progress on this node. Membership, health and routing decisions live here as well.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server::cluster {

class Cluster {
 public:
  // A cluster with an absent or empty secret trusts nobody: tokenEq then refuses every
  // token, so /cluster/ routes and forwarded requests are closed until a secret is set.
  std::optional<std::string> secret;
  std::atomic<std::uint32_t> active{0};  // inference requests being served on this node
};

// Compares the cluster token a request carried with the configured secret. Equal only when
// both are present, the secret is not empty and every byte matches; the time taken depends
// only on the lengths, never on where the texts differ.
bool tokenEq(const std::optional<std::string>& secret, std::optional<std::string_view> token);

}  // namespace server::cluster
