// Which cluster worker most recently served requests sharing a prefix: a radix tree over
// routing keys (byte strings cut from request bodies) whose nodes remember up to 32
// owners, trimmed by evicting the least recently visited leaves beyond a node budget.
// The routing decision asks it for the owners of the longest wholly matched prefix so a
// request can go where its prompt prefix cache is warm.
//
// Worker ids: 0 is this node, i + 1 the peer at index i of the node's peer list.
// Locking: every operation takes `mu` itself; callers that also hold the cluster's peer
// lock take that one first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace server::prefix_router {

inline constexpr std::size_t kMaxOwners = 32;
inline constexpr std::size_t kMaxNodes = 4096;
inline constexpr std::size_t kMaxKey = 8192;

struct Owner {
  std::uint64_t tick = 0;  // router clock of the owner's latest use
  std::uint32_t id = 0;    // worker id
};

struct Node {
  std::string edge;             // key bytes from the parent to here; empty only for the root
  std::vector<Node*> children;  // insertion order; no two edges start with the same byte
  std::array<Owner, kMaxOwners> owners{};
  std::size_t n_owners = 0;
  std::uint64_t last = 0;  // router clock of the latest visit
};

struct Match {
  std::size_t len = 0;       // key bytes covered by wholly matched edges
  std::size_t n_owners = 0;  // owners of the deepest wholly matched node
  std::array<std::uint32_t, kMaxOwners> owners{};
};

class PrefixRouter {
 public:
  // A router holding only its root; none when memory runs out.
  static std::unique_ptr<PrefixRouter> init(std::size_t max_nodes = kMaxNodes, std::size_t max_key = kMaxKey);
  ~PrefixRouter();
  PrefixRouter(const PrefixRouter&) = delete;
  PrefixRouter& operator=(const PrefixRouter&) = delete;

  // Walks the key (cut to max_key bytes) from the root: only whole edges count, the
  // result names the deepest wholly matched node's owners. Every child the walk enters
  // has its `last` refreshed, also one whose edge matches only partly.
  Match match(std::string_view key);
  // Records that `worker` served the key (cut to max_key bytes): every node on its path
  // owns the worker afterwards, splitting an edge where the key leaves it; then trims
  // the tree back to max_nodes.
  void insert(std::string_view key, std::uint32_t worker);

  // Drops `worker` from the owners of every node: its id is about to name another peer,
  // which must not inherit credit for prefixes it never served. Best effort: when memory
  // for the walk runs out, the owners not reached stay.
  void forget(std::uint32_t worker);

  // Removes least recently visited leaves (never the root) until node_count <= max_nodes,
  // at most max_nodes of them per call. The caller holds `mu`.
  void evictIfNeeded();
  // The leaf below `node` (whose parent is `parent`) with the smallest `last`, the first
  // in depth-first children order on ties; `best`/`best_parent` carry the best so far.
  static void findLruLeaf(Node* node, Node* parent, Node*& best, Node*& best_parent);
  // Frees a node and its whole subtree.
  static void freeNode(Node* node);

  std::size_t nodeCount() {
    std::lock_guard lock(mu);
    return node_count;
  }

  std::mutex mu;  // guards the tree and the counters
  Node* root = nullptr;
  std::size_t node_count = 1;  // root included
  std::size_t max_nodes = kMaxNodes;
  std::uint64_t clock = 0;  // advanced by every match and insert
  std::size_t max_key = kMaxKey;

 private:
  PrefixRouter() = default;
};

}  // namespace server::prefix_router
