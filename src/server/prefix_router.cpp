#include "server/prefix_router.h"

#include <algorithm>
#include <new>
#include <utility>

namespace server::prefix_router {

namespace {

std::string_view cap(std::string_view key, std::size_t max_key) {
  return key.size() > max_key ? key.substr(0, max_key) : key;
}

std::size_t commonPrefix(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The first child whose edge begins with byte c, or none.
Node* childFor(const Node& node, char c) {
  for (Node* ch : node.children) {
    if (!ch->edge.empty() && ch->edge[0] == c) return ch;
  }
  return nullptr;
}

// The worker becomes (or stays) an owner of the node with this tick; a full list gives
// up its oldest owner (the first on equal ticks).
void markOwner(Node& node, std::uint32_t worker, std::uint64_t tick) {
  for (std::size_t i = 0; i < node.n_owners; ++i) {
    if (node.owners[i].id == worker) {
      node.owners[i].tick = tick;
      return;
    }
  }
  if (node.n_owners < kMaxOwners) {
    node.owners[node.n_owners++] = Owner{tick, worker};
    return;
  }
  std::size_t oldest = 0;
  for (std::size_t i = 1; i < kMaxOwners; ++i) {
    if (node.owners[i].tick < node.owners[oldest].tick) oldest = i;
  }
  node.owners[oldest] = Owner{tick, worker};
}

}  // namespace

std::unique_ptr<PrefixRouter> PrefixRouter::init(std::size_t max_nodes, std::size_t max_key) {
  try {
    std::unique_ptr<PrefixRouter> r(new PrefixRouter());
    r->root = new Node();
    r->max_nodes = max_nodes;
    r->max_key = max_key;
    return r;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

PrefixRouter::~PrefixRouter() { freeNode(root); }

void PrefixRouter::freeNode(Node* node) {
  // Iterative, so a deep chain of single children cannot exhaust the stack.
  std::vector<Node*> pending;
  while (node != nullptr) {
    for (Node* ch : node->children) {
      try {
        pending.push_back(ch);
      } catch (const std::bad_alloc&) {
        freeNode(ch);  // rare: fall back to recursion for this subtree
      }
    }
    delete node;
    if (pending.empty()) break;
    node = pending.back();
    pending.pop_back();
  }
}

void PrefixRouter::forget(std::uint32_t worker) {
  std::lock_guard lock(mu);
  std::vector<Node*> pending;
  try {
    pending.push_back(root);
    while (!pending.empty()) {
      Node* n = pending.back();
      pending.pop_back();
      std::size_t kept = 0;
      for (std::size_t i = 0; i < n->n_owners; ++i) {
        if (n->owners[i].id != worker) n->owners[kept++] = n->owners[i];
      }
      n->n_owners = kept;
      for (Node* ch : n->children) pending.push_back(ch);
    }
  } catch (const std::bad_alloc&) {
  }
}

Match PrefixRouter::match(std::string_view key) {
  key = cap(key, max_key);
  std::lock_guard lock(mu);
  const std::uint64_t tick = ++clock;
  Match m;
  Node* cur = root;
  std::size_t pos = 0;
  while (pos < key.size()) {
    Node* child = childFor(*cur, key[pos]);
    if (child == nullptr) break;
    std::size_t c = commonPrefix(child->edge, key.substr(pos));
    child->last = tick;
    if (c < child->edge.size()) break;  // a partly matched edge earns nothing
    pos += c;
    cur = child;
    m.len = pos;
    m.n_owners = cur->n_owners;
    for (std::size_t i = 0; i < cur->n_owners; ++i) m.owners[i] = cur->owners[i].id;
  }
  return m;
}

void PrefixRouter::insert(std::string_view key, std::uint32_t worker) {
  key = cap(key, max_key);
  std::lock_guard lock(mu);
  const std::uint64_t tick = ++clock;

  // A new leaf for the rest of the key under `parent`; false when it cannot be added
  // (the tree is then as it was).
  auto addLeaf = [&](Node& parent, std::string_view rest) -> bool {
    Node* leaf = nullptr;
    try {
      leaf = new Node();
      leaf->edge.assign(rest);
      markOwner(*leaf, worker, tick);
      leaf->last = tick;
      parent.children.push_back(leaf);
    } catch (const std::bad_alloc&) {
      delete leaf;
      return false;
    }
    ++node_count;
    return true;
  };

  Node* cur = root;
  std::size_t pos = 0;
  bool consumed = true;
  bool leaf_failed = false;
  while (pos < key.size()) {
    cur->last = tick;
    Node* child = childFor(*cur, key[pos]);
    if (child == nullptr) {
      leaf_failed = !addLeaf(*cur, key.substr(pos));
      consumed = false;
      break;
    }
    std::size_t c = commonPrefix(child->edge, key.substr(pos));
    if (c == child->edge.size()) {
      markOwner(*child, worker, tick);
      child->last = tick;
      pos += c;
      cur = child;
      continue;
    }
    // Split the child's edge after the c shared bytes: a middle node takes the shared
    // part and the child's owners, the child keeps the rest below it.
    consumed = false;
    Node* mid = nullptr;
    try {
      mid = new Node();
      mid->edge.assign(child->edge, 0, c);
      mid->children.push_back(child);
    } catch (const std::bad_alloc&) {
      delete mid;
      break;  // nothing changed
    }
    mid->owners = child->owners;
    mid->n_owners = child->n_owners;
    mid->last = child->last;
    child->edge.erase(0, c);
    *std::find(cur->children.begin(), cur->children.end(), child) = mid;
    ++node_count;
    markOwner(*mid, worker, tick);
    mid->last = tick;
    if (pos + c < key.size()) leaf_failed = !addLeaf(*mid, key.substr(pos + c));
    break;
  }
  if (consumed) {
    markOwner(*cur, worker, tick);
    cur->last = tick;
  }
  if (!leaf_failed) evictIfNeeded();
}

void PrefixRouter::findLruLeaf(Node* node, Node* parent, Node*& best, Node*& best_parent) {
  // Depth-first in children order with an explicit stack (children pushed in reverse).
  std::vector<std::pair<Node*, Node*>> stack;
  try {
    stack.emplace_back(node, parent);
    while (!stack.empty()) {
      auto [n, p] = stack.back();
      stack.pop_back();
      if (n->children.empty()) {
        if (p != nullptr && (best == nullptr || n->last < best->last)) {
          best = n;
          best_parent = p;
        }
        continue;
      }
      for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.emplace_back(*it, n);
    }
  } catch (const std::bad_alloc&) {
    // The search ends with the best found so far.
  }
}

void PrefixRouter::evictIfNeeded() {
  if (max_nodes == 0 || node_count <= max_nodes) return;
  for (std::size_t removed = 0; node_count > max_nodes && removed < max_nodes; ++removed) {
    Node* best = nullptr;
    Node* best_parent = nullptr;
    findLruLeaf(root, nullptr, best, best_parent);
    if (best == nullptr) break;
    auto& siblings = best_parent->children;
    siblings.erase(std::find(siblings.begin(), siblings.end(), best));
    freeNode(best);
    --node_count;
  }
}

}  // namespace server::prefix_router
