// The cluster node as the router sees it: the shared secret that every /cluster/ request
// and every request forwarded by a peer must carry, and the count of inference requests in
// progress on this node. Membership, health and routing decisions live here as well.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server::cluster {

// One prefix snapshot a peer advertises in its cluster state.
struct CachePeerAd {
  std::string model;
  std::string digest;
  std::size_t n = 0;
  std::uint64_t bytes = 0;  // size of the peer's file
  std::string compat;
};

// How the health loop reaches this node's disk prefix stores: `wants` for each snapshot
// a peer advertises (true: pull it), `accept` with the bytes then fetched from that peer
// (true: stored or not needed). Start-up installs the HTTP handler as the context.
struct CacheHook {
  void* ctx = nullptr;
  bool (*wants)(void* ctx, const CachePeerAd& ad) = nullptr;
  bool (*accept)(void* ctx, std::string_view model, std::span<const std::uint8_t> bytes) = nullptr;
};

// A node's address as peers reach it.
struct Addr {
  std::string host;
  std::uint16_t port = 0;
};

// A known peer, alive or not.
struct Peer {
  std::string host;
  std::uint16_t port = 0;
  bool alive = false;
};

class Cluster {
 public:
  // A cluster with an absent or empty secret trusts nobody: tokenEq then refuses every
  // token, so /cluster/ routes and forwarded requests are closed until a secret is set.
  std::optional<std::string> secret;
  std::atomic<std::uint32_t> active{0};  // inference requests being served on this node

  Addr advertise;           // this node's own address
  mutable std::mutex mu;    // guards `peers`; never held across network input or output
  std::vector<Peer> peers;  // in the order they became known

  // The comma-separated JSON strings "host:port" of this node's advertised address and
  // then every peer (alive or not), without the enclosing brackets; built under `mu`.
  std::string peersJsonArray() const;
  // Copies of every peer's address, taken under `mu`.
  std::vector<Addr> peerAddrs() const;
};

// Compares the cluster token a request carried with the configured secret. Equal only when
// both are present, the secret is not empty and every byte matches; the time taken depends
// only on the lengths, never on where the texts differ.
bool tokenEq(const std::optional<std::string>& secret, std::optional<std::string_view> token);

}  // namespace server::cluster
