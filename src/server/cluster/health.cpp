// The health thread of a node: every cycle it joins the seed (until that has worked once),
// probes each known peer with GET /cluster/state, records who is alive with its load and
// models, learns the peers' peers, and copies at most one prefix snapshot and four newer
// session or memory documents from the peers through the hooks start-up installed.
// Failures are silent: their only trace is a peer's alive flag and what was not pulled.
#include <algorithm>
#include <chrono>
#include <memory_resource>
#include <new>
#include <thread>

#include "server/cluster/client.h"
#include "server/cluster/node.h"
#include "server/cluster/protocol.h"
#include "sync.h"

namespace server::cluster {

namespace {

using Scratch = std::pmr::monotonic_buffer_resource;

std::optional<std::string_view> secretOf(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

void writeStderr(std::string_view line) {
  stderrWrite(line);
}

}  // namespace

bool Cluster::startHealth() {
  return sync_::spawnDetached([this] { healthLoop(); });
}

void Cluster::healthLoop() {
  for (;;) {
    healthCycle();
    if (cycle_sleep) {
      cycle_sleep();
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }
}

void Cluster::healthCycle() {
  cycles.fetch_add(1);
  try {
    if (seed && !joined.load()) (void)tryJoin();
    // Peers learned during this cycle are probed from the next one on.
    std::vector<Addr> targets = peerAddrs();
    std::vector<PullCand> cache;
    std::vector<FileCand> files;
    for (const Addr& a : targets) probePeer(a, cache, files);
    pullBest(cache);
    pullFiles(files);
  } catch (const std::bad_alloc&) {
    // The rest of this cycle is skipped; the next one starts afresh.
  }
}

bool Cluster::tryJoin() {
  Scratch arena;
  auto resp = httpRequest(arena, seed->host, seed->port, "POST", "/cluster/join", joinBody(advertise),
                          secretOf(secret), std::nullopt, kJoinMs);
  if (!resp || resp->status != 200) return false;
  (void)addPeer(seed->host, seed->port);
  // The seed's list is taken when it parses; the join counts as done either way.
  if (auto st = parseState(resp->body)) mergePeers(st->peers);
  joined.store(true);
  return true;
}

void Cluster::probePeer(const Addr& peer, std::vector<PullCand>& cache, std::vector<FileCand>& files) {
  Scratch arena;
  // A learned address may be anyone's: it is sent nothing carrying the secret before it
  // has shown that it holds the secret as well.
  if (!trusted(peer)) {
    auto nonce = newNonce();
    std::optional<SmallResp> answer;
    if (nonce && secret) {
      answer = httpRequest(arena, peer.host, peer.port, "GET", "/cluster/state?challenge=" + *nonce, "", std::nullopt,
                           std::nullopt, kProbeMs);
    }
    if (!answer || !provesSecret(*secret, *nonce, peer, answer->status, answer->body)) {
      updatePeer(peer, false, 0, nullptr);
      return;
    }
    markProven(peer);
  }
  auto resp = httpRequest(arena, peer.host, peer.port, "GET", "/cluster/state", "", secretOf(secret), std::nullopt,
                          kProbeMs);
  std::optional<State> st;
  if (resp && resp->status == 200) st = parseState(resp->body);
  if (!st) {
    updatePeer(peer, false, 0, nullptr);
    return;
  }
  updatePeer(peer, true, st->active, &st->loaded);
  mergePeers(st->peers);
  // No more ads are taken from one peer than a node writes into its state document.
  std::size_t n = 0;
  for (CachePeerAd& ad : st->cache) {
    if (n++ == kStateCacheAds) break;
    cache.push_back(PullCand{peer, std::move(ad)});
  }
  n = 0;
  for (FilePeerAd& ad : st->files) {
    if (n++ == kStateFileAds) break;
    files.push_back(FileCand{peer, std::move(ad)});
  }
}

void Cluster::updatePeer(const Addr& peer, bool alive, std::uint32_t load, std::vector<std::string>* models) {
  std::lock_guard lock(mu);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    Peer& p = peers[i];
    if (p.port != peer.port || p.host != peer.host) continue;
    p.alive = alive;
    p.load = load;
    if (models != nullptr) p.models = std::move(*models);
    if (alive) {
      p.failures = 0;
    } else if (p.failures < kForgetAfterFailures) {
      ++p.failures;
    }
    // A learned address that keeps failing is dropped: probing it would send the secret
    // there every cycle, and it would hold a slot a real node may need.
    if (p.learned && p.failures >= kForgetAfterFailures) {
      try {
        if (held.size() >= kMaxPeers) held.erase(held.begin());
        held.push_back(Held{Addr{p.host, p.port}, cycles.load() + kForgetHoldCycles});
      } catch (const std::bad_alloc&) {
        // Forgotten without the hold: it may be learned again at once.
      }
      vacate(i);
    }
    return;
  }
}

void Cluster::mergePeers(const std::vector<std::string>& list) {
  for (const std::string& entry : list) {
    // A learned peer receives requests and documents: it must pass the rules of a join
    // (host characters, a port from 1 to 65535); the list itself is bounded by addPeer.
    auto a = parseAddr(entry);
    if (!a || a->port == 0) continue;
    (void)addPeer(a->host, a->port, true);
  }
}

void Cluster::pullBest(const std::vector<PullCand>& cands) {
  if (!cache_hook || cands.empty()) return;
  const PullCand* best = nullptr;
  for (const PullCand& c : cands) {
    if (!cache_hook->wants(cache_hook->ctx, c.ad)) continue;
    if (best == nullptr || c.ad.n > best->ad.n) best = &c;
  }
  if (best == nullptr) return;
  std::string path = "/cluster/kv/" + best->ad.model + "/" + best->ad.digest;
  Scratch blob;  // freed as soon as the hook has seen the bytes
  auto resp = httpRequestCap(blob, best->peer.host, best->peer.port, "GET", path, "", secretOf(secret), std::nullopt,
                             kKvPullMs, kKvPullCap);
  if (!resp || resp->status != 200) return;
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(resp->body.data()), resp->body.size());
  if (!cache_hook->accept(cache_hook->ctx, best->ad.model, bytes)) return;
  std::string line = "cluster: pulled prefix cache " + best->ad.model + "/" + best->ad.digest + " (" +
                     std::to_string(best->ad.n) + " tokens, " + std::to_string(best->ad.bytes) + " bytes) from " +
                     best->peer.host + ":" + std::to_string(best->peer.port) + "\n";
  if (log) {
    log(line);
  } else {
    writeStderr(line);
  }
}

void Cluster::pullFiles(const std::vector<FileCand>& cands) {
  if (!sync_hook || cands.empty()) return;
  std::vector<const FileCand*> kept;
  for (const FileCand& c : cands) {
    if (c.ad.bytes > kDocPullCap) continue;
    if (c.ad.rev > sync_hook->local_rev(sync_hook->ctx, static_cast<std::uint8_t>(c.ad.kind), c.ad.name)) {
      kept.push_back(&c);
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const FileCand* a, const FileCand* b) { return a->ad.rev > b->ad.rev; });
  std::size_t accepted = 0, sent = 0;
  // Requests sent to each peer this cycle (a peer may offer many documents it then
  // refuses or fails to send: failed pulls do not count as accepted, but they are bounded).
  std::vector<std::pair<const Addr*, std::size_t>> per_peer;
  for (const FileCand* c : kept) {
    if (accepted == kAcceptsPerCycle || sent == kPullsPerCycle) break;
    auto it = std::find_if(per_peer.begin(), per_peer.end(), [&](const auto& e) {
      return e.first->port == c->peer.port && e.first->host == c->peer.host;
    });
    if (it == per_peer.end()) {
      per_peer.emplace_back(&c->peer, 0);
      it = per_peer.end() - 1;
    }
    if (it->second == kPullsPerPeer) continue;
    ++it->second;
    ++sent;
    std::string path = std::string("/cluster/sync/") + c->ad.kind + "/" + c->ad.name;
    Scratch arena;
    auto resp = httpRequestCap(arena, c->peer.host, c->peer.port, "GET", path, "", secretOf(secret), std::nullopt,
                               kDocPullMs, kDocPullCap);
    if (!resp || resp->status != 200) continue;
    if (sync_hook->accept(sync_hook->ctx, static_cast<std::uint8_t>(c->ad.kind), c->ad.name, resp->body)) ++accepted;
  }
}

}  // namespace server::cluster
