/*
 * Checks a presented token against the configured secret and lists the node's peers, as text for
 * other nodes or as a vector of addresses. Both listings hold `mu` while they walk the peers.
 */
#include "server/cluster.h"

#include "api/jsonutil.h"

namespace server::cluster {

bool tokenEq(const std::optional<std::string>& secret, std::optional<std::string_view> token) {
  // An unset or empty secret matches nothing, not even an empty token.
  if (!secret || secret->empty() || !token) return false;
  std::string_view a = *secret, b = *token;
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the full length, so the time taken does not show where the first
  // mismatch lies.
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

namespace {

void appendAddr(std::string& out, std::string_view host, std::uint16_t port) {
  api::jsonutil::appendString(out, std::string(host) + ":" + std::to_string(port));
}

}  // namespace

std::string Cluster::peersJsonArray() const {
  std::string out;
  // The node's own address comes first, so each peer can lead with a comma. No brackets are added.
  appendAddr(out, advertise.host, advertise.port);
  std::lock_guard lock(mu);
  for (const Peer& p : peers) {
    out.push_back(',');
    appendAddr(out, p.host, p.port);
  }
  return out;
}

std::vector<Addr> Cluster::peerAddrs() const {
  std::lock_guard lock(mu);
  std::vector<Addr> out;
  out.reserve(peers.size());
  for (const Peer& p : peers) out.push_back(Addr{p.host, p.port});
  return out;
}

}  // namespace server::cluster
