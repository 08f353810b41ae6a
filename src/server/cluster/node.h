// One node's view of its cluster: its own address, the peers it knows with their health
// and load, the shared secret every cluster call carries, the optional prefix router,
// the routing weights and counters, and the hooks through which the health loop reaches
// the disk prefix stores and the document stores. Created once at start-up from the
// "cluster" configuration group and never freed.
//
// Locking: `mu` guards `peers` and every field of every Peer; it is held only for short
// copies and updates, never across network input or output, and always before the
// prefix router's own lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"
#include "server/prefix_router.h"

namespace server::config {
class ProviderConfig;
}

namespace server::cluster {

// Peers a node keeps at most. Every peer then has its own forwarding count, and a cycle
// of the health loop probes a bounded list (a peer that is down costs its time-outs).
inline constexpr std::size_t kMaxPeers = 64;
// A learned peer (known only from another peer's list) is forgotten after this many
// failed probes in a row, about ten seconds of cycles and more with time-outs: long
// enough for a node's restart to be missed only rarely.
inline constexpr std::uint32_t kForgetAfterFailures = 5;
// A forgotten address is not learned again from peers' lists for this many health cycles
// (a minute or more). A join or the configuration adds it at any time.
inline constexpr std::uint64_t kForgetHoldCycles = 30;
// Document pulls per health cycle: requests in all and requests to one peer, whatever
// their outcome, and documents accepted.
inline constexpr std::size_t kPullsPerCycle = 16;
inline constexpr std::size_t kPullsPerPeer = 8;
inline constexpr std::size_t kAcceptsPerCycle = 4;
// Longest host name or address a peer may have.
inline constexpr std::size_t kMaxHostBytes = 255;

// A node's address as peers reach it.
struct Addr {
  std::string host;
  std::uint16_t port = 0;
};

// A known peer, alive or not.
struct Peer {
  std::string host;                 // empty: a free slot, left by a forgotten peer
  std::vector<std::string> models;  // loaded at its last successful probe
  std::uint32_t load = 0;           // its "active" at the last successful probe; 0 after a failed one
  std::uint16_t port = 0;
  bool alive = false;           // the last probe succeeded; false until the first one
  std::uint32_t failures = 0;   // probes failed in a row
  bool learned = false;         // known only from another peer's list: neither configured nor joined
  bool proven = false;          // a learned peer has shown it holds the secret (see provesSecret)

  bool vacant() const { return host.empty(); }
};

// One prefix snapshot a peer advertises in its cluster state.
struct CachePeerAd {
  std::string model;
  std::string digest;
  std::size_t n = 0;
  std::uint64_t bytes = 0;  // size of the peer's file
  std::string compat;
};

// One session ('s') or memory ('m') document a peer advertises.
struct FilePeerAd {
  std::string name;
  std::uint64_t rev = 0;
  std::uint64_t bytes = 0;
  char kind = 0;
};

// How the health loop reaches this node's disk prefix stores: `wants` for each snapshot
// a peer advertises (true: pull it), `accept` with the bytes then fetched from that peer
// (true: stored or not needed). Start-up installs the HTTP handler as the context.
struct CacheHook {
  void* ctx = nullptr;
  bool (*wants)(void* ctx, const CachePeerAd& ad) = nullptr;
  bool (*accept)(void* ctx, std::string_view model, std::span<const std::uint8_t> bytes) = nullptr;
};

// How the health loop reaches the session ('s') and memory ('m') stores: the local
// revision of a document, and a pulled document handed over (true: stored).
struct SyncHook {
  void* ctx = nullptr;
  std::uint64_t (*local_rev)(void* ctx, std::uint8_t kind, std::string_view name) = nullptr;
  bool (*accept)(void* ctx, std::uint8_t kind, std::string_view name, std::string_view bytes) = nullptr;
};

// The part of a request body the prefix router keys on: from the earliest of the quoted
// names "messages", "prompt" and "input" to the end, else the whole body.
std::string_view routingKey(std::string_view body);

// The "cluster" configuration group, keys matched exactly; texts as written.
struct ClusterConfig {
  std::optional<std::string> peers;
  std::optional<std::string> seed;
  std::optional<std::string> secret;
  std::optional<std::string> advertise;
  bool prefix = true;  // off only for "false" and "0"

  static ClusterConfig read(const server::config::ProviderConfig& entries);
  // A node is made only when peers, seed or advertise is present (even empty); a secret
  // alone makes none.
  bool wanted() const { return peers || seed || advertise; }
};

// A host as peers may name it: 1 to kMaxHostBytes bytes of ASCII letters, digits, ".",
// "-", "_", ":" and "%" (names, IPv4 and IPv6 literals). Anything else (quotes, controls,
// spaces, slashes, non-ASCII) could break the documents and requests it is written into.
bool validHost(std::string_view host);

// The variable's value as f64 after ASCII whitespace is trimmed, or `def` when it is
// unset or does not parse as a whole.
double envF64(const char* name, double def);

class Cluster {
 public:
  // What a peer's state document says (see parseState in protocol.h).
  struct State {
    std::vector<std::string> loaded;
    std::vector<std::string> peers;
    std::vector<CachePeerAd> cache;
    std::vector<FilePeerAd> files;
    std::uint32_t active = 0;
  };

  // What addPeer did.
  enum class Added : std::uint8_t { added, known, full, bad, held };

  // A node from the configuration texts. Errors: MissingSecret (no secret, or an empty
  // one: cluster mode requires it), BadSecret (a secret a header cannot carry as it is:
  // control bytes, or white space at either end), BadPeer (an advertise, seed or peers
  // entry that does not parse), TooManyPeers (more than kMaxPeers configured peers),
  // OutOfMemory. With prefix routing asked for, the router is made (the node runs without
  // one when that fails) and the weights are read from the environment.
  static Result<std::unique_ptr<Cluster>> init(std::optional<std::string_view> peers,
                                               std::optional<std::string_view> seed, std::string_view advertise,
                                               std::optional<std::string_view> secret, bool prefix_route);

  // "host:port" with ASCII whitespace trimmed at both ends, split at the last ":"; the
  // port a decimal u16, the host valid (validHost). Errors: BadPeer, OutOfMemory.
  static Result<Addr> parseAddr(std::string_view text);

  // Adds a peer unless it is this node (same bytes as `advertise`), already known, the
  // list is full or the host is not valid. Host comparison is byte-wise. A `learned` peer
  // (from another peer's list) is not added while its address is held after being
  // forgotten, nor into a full list. Any other (configured, the seed, a join) takes the
  // place of the learned peer with the most failed probes in a row when the list is full,
  // and makes a learned entry of its address a member in its own right.
  Added addPeer(std::string_view host, std::uint16_t port, bool learned = false);
  // Known peers (free slots not counted).
  std::size_t peerCount() const;
  // The comma-separated JSON strings "host:port" of this node's advertised address and
  // then every peer (alive or not), without the enclosing brackets; built under `mu`.
  // Every string goes through the JSON writer.
  std::string peersJsonArray() const;
  // Copies of every peer's address, taken under `mu`.
  std::vector<Addr> peerAddrs() const;
  // Whether the peer at this address may be sent the secret: a configured or joined peer,
  // or a learned one that has proved it holds the secret. False for an unknown address.
  bool trusted(const Addr& peer) const;
  // Records that the learned peer at this address has proved it holds the secret.
  void markProven(const Addr& peer);
  // A copy of a peer's address (a routing target); none when memory runs out.
  static std::optional<Addr> dupAddr(const Peer& peer);

  // Where an inference request goes: `target` absent serves it here; `charged` is the
  // worker id whose load was raised (release it with routeDone when the request ends).
  struct RouteChoice {
    std::optional<Addr> target;
    std::optional<std::uint32_t> charged;
  };
  // The routing decision under `mu` (the router's lock inside it). Cost mode needs the
  // prefix router and a non-empty key; plain mode neither inserts nor charges.
  RouteChoice route(std::optional<std::string_view> model, std::optional<std::string_view> user,
                    std::string_view key, bool resident_locally);
  // Releases a charge of `route` (nothing for none); a counter is lowered only from above 0.
  void routeDone(std::optional<std::uint32_t> id);

  // A snapshot or a document a peer offers, collected during one health cycle.
  struct PullCand {
    Addr peer;
    CachePeerAd ad;
  };
  struct FileCand {
    Addr peer;
    FilePeerAd ad;
  };

  // Starts the health thread (16 MiB stack, 4 KiB guard). False when it cannot be
  // started: the node then runs without health checks. The node must outlive the thread,
  // which runs for the rest of the process.
  bool startHealth();
  // The health thread's body: a cycle, then `sleep`, forever.
  void healthLoop();
  // One health cycle: the join through the seed while it has not worked, a probe of every
  // peer known at its start, one snapshot pull and up to four document pulls.
  void healthCycle();
  // One join attempt through the seed; true once it has worked.
  bool tryJoin();
  // Probes one peer with GET /cluster/state, records the outcome, learns its peers and
  // collects its ads. A learned peer that has not proved it holds the secret is first
  // challenged (without the secret); until it answers with the proof it counts as failed
  // and is sent nothing else.
  void probePeer(const Addr& peer, std::vector<PullCand>& cache, std::vector<FileCand>& files);
  // Sets a peer's health under `mu`; `models` replaces its list when given. A learned peer
  // whose probes failed kForgetAfterFailures times in a row is forgotten: its slot is
  // freed and its address held for kForgetHoldCycles cycles.
  void updatePeer(const Addr& peer, bool alive, std::uint32_t load, std::vector<std::string>* models);
  // addPeer, as learned, for every "host:port" of a peer's list that passes the join rules.
  void mergePeers(const std::vector<std::string>& list);
  // Pulls the wanted snapshot with the most tokens (at most one per cycle).
  void pullBest(const std::vector<PullCand>& cands);
  // Pulls newer documents of at most 8 MiB, highest revisions first: up to
  // kAcceptsPerCycle accepted, in at most kPullsPerCycle requests, kPullsPerPeer to one peer.
  void pullFiles(const std::vector<FileCand>& cands);

  // What the health thread does between cycles (two seconds of sleep; tests run cycles
  // on demand instead) and where its log line goes (standard error).
  std::function<void()> cycle_sleep;
  std::function<void(std::string_view line)> log;

  mutable std::mutex mu;     // guards `peers`, the fields of every Peer, and `held`
  // In the order they became known. A forgotten peer leaves a free slot that the next new
  // peer takes, so every other peer keeps its index, and with it its worker id.
  std::vector<Peer> peers;
  // Forgotten addresses, not learned again before the health cycle `until`; at most
  // kMaxPeers, the oldest dropped first.
  struct Held {
    Addr addr;
    std::uint64_t until = 0;
  };
  std::vector<Held> held;
  std::atomic<std::uint64_t> cycles{0};  // health cycles started
  std::atomic<std::size_t> rr{0};  // round-robin counter of the routing decision
  Addr advertise;                  // this node's own address as peers reach it
  std::optional<Addr> seed;        // a node to join at start-up
  std::optional<std::string> secret;  // the cluster token
  std::unique_ptr<server::prefix_router::PrefixRouter> prefix;  // present with prefix routing
  std::optional<CacheHook> cache_hook;
  std::optional<SyncHook> sync_hook;
  double w_prefix = 1;     // weight of the matched-prefix credit
  double w_resident = 64;  // read from the environment; no decision uses it
  double w_load = 8;       // weight of load
  std::size_t prefix_min = 128;  // shortest prefix match that earns credit, in bytes
  std::atomic<std::uint32_t> active{0};  // inference requests being served on this node
  std::array<std::atomic<std::uint32_t>, kMaxPeers> peer_out{};  // forwarded to peer i, still running
  std::atomic<std::uint32_t> self_out{0};  // kept here by the cost routing, still running
  std::atomic<bool> joined{false};          // the join through the seed has succeeded

 private:
  // Frees peer slot i and drops its worker id from the prefix router. Under `mu`.
  void vacate(std::size_t i);
  // The worker id of the k-th alive peer (from 1, list order); 0 for k = 0. Under `mu`.
  std::uint32_t nthAlive(std::size_t k) const;
  // The worker a user is pinned to among this node and the `healthy` alive peers.
  std::uint32_t userWorker(std::string_view user, std::size_t healthy) const;
  // Cost mode of `route`, under `mu`: the chosen worker, inserted and charged.
  std::uint32_t routeCost(std::optional<std::string_view> model, std::optional<std::string_view> user,
                          std::string_view key, bool resident_locally, std::size_t healthy);
};

}  // namespace server::cluster
