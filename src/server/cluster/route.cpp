// The routing decision: which node serves an inference request. Cost mode (a prefix
// router and a key) weighs the credit of a warm prompt prefix against load and records
// every choice in the router; plain mode pins users, follows loaded models and otherwise
// goes round robin. Everything is decided under the peer lock; the router's own lock is
// taken inside it.
#include <algorithm>
#include <cmath>
#include <limits>

#include "server/cluster/node.h"
#include "server/cluster/wyhash.h"

namespace server::cluster {

std::string_view routingKey(std::string_view body) {
  std::size_t first = std::string_view::npos;
  for (std::string_view name : {"\"messages\"", "\"prompt\"", "\"input\""}) {
    first = std::min(first, body.find(name));
  }
  return first == std::string_view::npos ? body : body.substr(first);
}

namespace {

bool lists(const Peer& p, std::string_view model) {
  return std::find(p.models.begin(), p.models.end(), model) != p.models.end();
}

bool owns(const server::prefix_router::Match& m, std::uint32_t id) {
  return std::find(m.owners.begin(), m.owners.begin() + static_cast<std::ptrdiff_t>(m.n_owners), id) !=
         m.owners.begin() + static_cast<std::ptrdiff_t>(m.n_owners);
}

}  // namespace

std::uint32_t Cluster::nthAlive(std::size_t k) const {
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (peers[i].alive && --k == 0) return static_cast<std::uint32_t>(i + 1);
  }
  return 0;
}

std::uint32_t Cluster::userWorker(std::string_view user, std::size_t healthy) const {
  return nthAlive(wyhash(user, kUserHashSeed) % (healthy + 1));
}

std::uint32_t Cluster::routeCost(std::optional<std::string_view> model, std::optional<std::string_view> user,
                                 std::string_view key, bool resident_locally, std::size_t healthy) {
  const server::prefix_router::Match m = prefix->match(key);
  std::uint32_t chosen = 0;
  if (user) {
    chosen = userWorker(*user, healthy);
  } else {
    bool any_resident = false;
    if (model) {
      any_resident = resident_locally;
      for (const Peer& p : peers) any_resident = any_resident || (p.alive && lists(p, *model));
    }
    const double credit = m.len >= prefix_min ? static_cast<double>(m.len) : 0.0;
    bool have_best = false;
    double best_score = -std::numeric_limits<double>::infinity();
    std::uint64_t best_load = 0xFFFFFFFF;
    // This node cannot win when the model is loaded somewhere, but not here.
    if (!any_resident || resident_locally) {
      const std::uint32_t load = self_out.load();
      best_score = (owns(m, 0) ? credit : 0.0) * w_prefix - static_cast<double>(load) * w_load;
      best_load = load;
      have_best = true;
    }
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const Peer& p = peers[i];
      if (!p.alive || (any_resident && !lists(p, *model))) continue;
      std::uint64_t load = p.load;
      if (i < kMaxPeers) load = std::max<std::uint64_t>(load, peer_out[i].load());
      const auto id = static_cast<std::uint32_t>(i + 1);
      const double score = (owns(m, id) ? credit : 0.0) * w_prefix - static_cast<double>(load) * w_load;
      if (!have_best || score > best_score || (score == best_score && load < best_load)) {
        have_best = true;
        best_score = score;
        best_load = load;
        chosen = id;
      }
    }
  }
  prefix->insert(key, chosen);
  if (chosen == 0) {
    self_out.fetch_add(1);
  } else if (chosen <= kMaxPeers) {
    peer_out[chosen - 1].fetch_add(1);
  }
  return chosen;
}

Cluster::RouteChoice Cluster::route(std::optional<std::string_view> model, std::optional<std::string_view> user,
                                    std::string_view key, bool resident_locally) {
  RouteChoice out;
  std::lock_guard lock(mu);
  std::size_t healthy = 0;
  for (const Peer& p : peers) healthy += p.alive ? 1 : 0;
  if (healthy == 0) return out;

  std::uint32_t chosen = 0;
  if (prefix && !key.empty()) {
    chosen = routeCost(model, user, key, resident_locally, healthy);
    if (chosen == 0 || chosen <= kMaxPeers) out.charged = chosen;
  } else if (user) {
    chosen = userWorker(*user, healthy);
  } else if (model && resident_locally) {
    chosen = 0;
  } else {
    std::size_t holders = 0;
    if (model) {
      for (const Peer& p : peers) holders += p.alive && lists(p, *model) ? 1 : 0;
    }
    if (holders > 0) {
      std::size_t pick = rr.fetch_add(1) % holders;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (peers[i].alive && lists(peers[i], *model) && pick-- == 0) {
          chosen = static_cast<std::uint32_t>(i + 1);
          break;
        }
      }
    } else {
      chosen = nthAlive(rr.fetch_add(1) % (healthy + 1));
    }
  }
  if (chosen != 0 && chosen <= peers.size()) {
    out.target = dupAddr(peers[chosen - 1]);
    // Without a copy of the address the request stays here, its charge released.
    if (!out.target) {
      routeDone(out.charged);
      out.charged.reset();
    }
  }
  return out;
}

void Cluster::routeDone(std::optional<std::uint32_t> id) {
  if (!id) return;
  std::atomic<std::uint32_t>* counter = nullptr;
  if (*id == 0) {
    counter = &self_out;
  } else if (*id <= kMaxPeers) {
    counter = &peer_out[*id - 1];
  }
  if (counter == nullptr) return;
  // Lowered only from above zero, so a stray release can never wrap the count.
  std::uint32_t v = counter->load();
  while (v > 0 && !counter->compare_exchange_weak(v, v - 1)) {
  }
}

}  // namespace server::cluster
