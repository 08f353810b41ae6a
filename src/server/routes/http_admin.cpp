// The two read-only report routes: /health, the liveness probe that needs no key, and
// /admin/status, the operator's view of memory, CPU, pools, resident models, identity and
// uptime, with one entry per cluster node (the peers asked in turn, cached for 5 s).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "engine/runner/runner.h"
#include "main.h"
#include "par.h"
#include "server/cluster.h"
#include "server/cluster/client.h"
#include "server/http.h"

namespace server::http {

namespace j = api::jsonutil;

// getloadavg returns how many samples it filled in, or -1 on failure, so a result below 1 covers
// both cases; the caller then gets no value, which optFloat later reports as null.
std::optional<double> loadAvg1() {
  double avg[1];
  if (::getloadavg(avg, 1) < 1) return std::nullopt;
  return avg[0];
}

namespace {

// An unknown figure is written as null instead of 0, so a reader of the report can tell "not
// measured" from a real zero.
j::Value optInt(std::optional<std::uint64_t> v) {
  return v ? j::int_(static_cast<std::int64_t>(*v)) : j::Value::null();
}

j::Value optFloat(std::optional<double> v) { return v ? j::Value::float_(*v) : j::Value::null(); }

// An arena copy of "host:port".
Result<std::string_view> addrText(Arena& arena, std::string_view host, std::uint16_t port) {
  // The std::to_string temporary dies at the end of this statement, so the returned view has to
  // point at the joined copy in the arena.
  return api::error_mapper::join(arena, {host, ":", std::to_string(port)});
}

// The start-up backend decision on the health answer: "backend_requested", "accelerated",
// "fallback" (text or null) and "device" (null, or the probed device).
Status putBackend(Arena& arena, j::Value& body, const backend::mod::Selection& b) {
  // Stays a null value unless a device was probed, so the "device" member is present in either
  // case.
  j::Value device;
  if (b.device) {
    device = j::obj(arena);
    const auto& d = *b.device;
    if (!j::put(device, "vendor", j::str(d.vendor)) || !j::put(device, "name", j::str(d.name)) ||
        !j::put(device, "uuid", j::str(d.uuid)) ||
        !j::put(device, "memory_total_mb", j::int_(static_cast<std::int64_t>(d.memory_total_mb))) ||
        !j::put(device, "memory_free_mb", j::int_(static_cast<std::int64_t>(d.memory_free_mb)))) {
      return fail(Err::OutOfMemory);
    }
  }
  j::Value fallback = b.fallback_reason ? j::str(*b.fallback_reason) : j::Value::null();
  if (!j::put(body, "backend_requested", j::str(backend::mod::Requested_str(b.requested))) ||
      !j::put(body, "accelerated", j::boolean(b.accelerated)) || !j::put(body, "fallback", fallback) ||
      !j::put(body, "device", device)) {
    return fail(Err::OutOfMemory);
  }
  return {};
}

}  // namespace

// Here the engine is tested before precheck. The false handed to precheck asks for no key, and
// when precheck answers false the route ends successfully without writing anything more.
Status Handler::health(Arena& arena, const Request& request, Responder responder) {
  if (!engine) return notAvailable(arena, request, "/health", "GET", false, responder);
  auto go = precheck(arena, request, "GET", false, responder);
  if (!go) return fail(go.error());
  if (!*go) return {};
  auto body = engine->health(arena);
  if (!body) return fail(body.error());
  // Members can only be put on an object, so a body of another kind goes out without the backend
  // fields.
  if (backend && body->kind() == j::Kind::object) {
    if (auto st = putBackend(arena, *body, *backend); !st) return st;
  }
  // Only a boolean true counts as up: a missing "available", or one of another type such as the
  // number 1, gives 503. The full body is sent with either status, so a failing probe still
  // carries its details.
  auto available = j::get(*body, "available");
  bool up = available && available->kind() == j::Kind::boolean && available->boolValue();
  return jsonValue(arena, responder, up ? 200 : 503, *body);
}

// The null test must come first, since the secret is read through `cluster`; a standalone server
// therefore never treats a request as coming from a peer.
bool Handler::fromClusterPeer(const Request& request) const {
  return cluster != nullptr && cluster::tokenEq(cluster->secret, request.cluster_token);
}

// Read once per report and passed on, so the "memory" and "cpu" sections and this node's own entry
// show the same numbers.
Handler::HostFigures Handler::HostFigures::read() {
  HostFigures h;
  h.mem_total_mb = runtime::totalMemMb();
  if (auto a = engine::runner::availableMemMb()) h.mem_available_mb = *a;
  h.load_avg = loadAvg1();
  h.cpu_cores = runtime::logicalCpus();
  return h;
}

// Builds this node's entry with the same member names that peerNode gives the peers, so "nodes"
// can be read uniformly. A change to the members here has to be made there too, in both of its
// branches.
Result<j::Value> Handler::selfNode(Arena& arena, const runtime::AdminStats& stats, const HostFigures& host) const {
  std::string_view address = "self";
  if (cluster != nullptr) {
    auto a = addrText(arena, cluster->advertise.host, cluster->advertise.port);
    if (!a) return fail(a.error());
    address = *a;
  }
  j::Value models = j::arr(arena);
  for (const runtime::AdminModel& m : stats.models) {
    j::Value e = j::obj(arena);
    if (!j::put(e, "id", j::str(m.id)) || !j::put(e, "bytes", j::int_(static_cast<std::int64_t>(m.bytes))) ||
        !j::append(models, e)) {
      return fail(Err::OutOfMemory);
    }
  }
  j::Value node = j::obj(arena);
  if (!j::put(node, "address", j::str(address)) || !j::put(node, "reachable", j::boolean(true)) ||
      !j::put(node, "mem_available_mb", optInt(host.mem_available_mb)) ||
      !j::put(node, "mem_total_mb", optInt(host.mem_total_mb)) || !j::put(node, "cpu_load", optFloat(host.load_avg)) ||
      !j::put(node, "cpu_cores", j::int_(static_cast<std::int64_t>(host.cpu_cores))) ||
      !j::put(node, "models", models)) {
    return fail(Err::OutOfMemory);
  }
  return node;
}

namespace {

// The "cluster" member in cluster mode: advertised address, peer count, node list and the
// inference requests in progress here.
Result<j::Value> clusterInfo(Arena& arena, const cluster::Cluster& c) {
  auto advertise = addrText(arena, c.advertise.host, c.advertise.port);
  if (!advertise) return fail(advertise.error());
  const std::size_t peers = c.peerCount();
  // peersJsonArray yields the elements without the enclosing brackets; they are added here so the
  // text can be parsed back into a value of this arena.
  std::string text = "[" + c.peersJsonArray() + "]";
  j::Value nodes = j::arr(arena);
  // Text that does not parse to an array leaves "nodes" as the empty array; only running out of
  // memory fails the request.
  if (auto parsed = j::parse(arena, text); parsed && parsed->kind() == j::Kind::array) {
    nodes = *parsed;
  } else if (!parsed && parsed.error() == Err::OutOfMemory) {
    return fail(Err::OutOfMemory);
  }
  j::Value o = j::obj(arena);
  if (!j::put(o, "advertise", j::str(*advertise)) || !j::put(o, "peers", j::int_(static_cast<std::int64_t>(peers))) ||
      !j::put(o, "nodes", nodes) || !j::put(o, "active_inference", j::int_(c.active.load()))) {
    return fail(Err::OutOfMemory);
  }
  return o;
}

}  // namespace

namespace {

// A steady clock is used because the value serves only to measure the age of the cached peer list,
// which must not jump when the system time is set.
std::uint64_t steadyNs() {
  auto t = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
}

// A member of an object as it is, or null.
j::Value memberOrNull(const j::Value& o, std::string_view key) { return j::get(o, key).value_or(j::Value::null()); }

// One peer's node entry from its shallow status answer (none: unreachable).
Result<j::Value> peerNode(Arena& arena, std::string_view address, const std::optional<cluster::SmallResp>& resp) {
  j::Value node = j::obj(arena);
  if (!j::put(node, "address", j::str(address))) return fail(Err::OutOfMemory);
  std::optional<j::Value> answer;
  // Any status but 200, and a body that is not JSON, leave `answer` empty, so a peer replying 401
  // is listed as unreachable just like one that gave no reply. Running out of memory is kept
  // apart, because it says nothing about the peer.
  if (resp && resp->status == 200) {
    auto parsed = j::parse(arena, resp->body);
    if (!parsed && parsed.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
    if (parsed) answer = *parsed;
  }
  j::Value models = j::arr(arena);
  // The unreachable entry has the same members as a reachable one, with null figures and an empty
  // model list, so readers need no special case for missing keys.
  if (!answer) {
    if (!j::put(node, "reachable", j::boolean(false)) || !j::put(node, "mem_available_mb", j::Value::null()) ||
        !j::put(node, "mem_total_mb", j::Value::null()) || !j::put(node, "cpu_load", j::Value::null()) ||
        !j::put(node, "cpu_cores", j::Value::null()) || !j::put(node, "models", models)) {
      return fail(Err::OutOfMemory);
    }
    return node;
  }
  // A section that is missing or not an object is replaced by an empty one, so the memberOrNull
  // lookups below give null instead of failing the whole entry.
  auto objectOr = [&](std::string_view key) {
    auto v = j::get(*answer, key);
    return v && v->kind() == j::Kind::object ? *v : j::obj(arena);
  };
  j::Value mem = objectOr("memory");
  j::Value cpu = objectOr("cpu");
  if (auto list = j::get(*answer, "models"); list && list->kind() == j::Kind::array) {
    // The peer's "resident_bytes" becomes "bytes", as in selfNode: {"id":"a","resident_bytes":5}
    // turns into {"id":"a","bytes":5}. An element that is not an object still gets an entry, with
    // an empty id and 0 bytes, so the list keeps its length.
    for (const j::Value& m : list->items()) {
      const bool is_obj = m.kind() == j::Kind::object;
      j::Value e = j::obj(arena);
      if (!j::put(e, "id", is_obj ? j::get(m, "id").value_or(j::str("")) : j::str("")) ||
          !j::put(e, "bytes", is_obj ? j::get(m, "resident_bytes").value_or(j::int_(0)) : j::int_(0)) ||
          !j::append(models, e)) {
        return fail(Err::OutOfMemory);
      }
    }
  }
  if (!j::put(node, "reachable", j::boolean(true)) ||
      !j::put(node, "mem_available_mb", memberOrNull(mem, "available_mb")) ||
      !j::put(node, "mem_total_mb", memberOrNull(mem, "total_mb")) ||
      !j::put(node, "cpu_load", memberOrNull(cpu, "load_avg")) ||
      !j::put(node, "cpu_cores", memberOrNull(cpu, "logical_cores")) || !j::put(node, "models", models)) {
    return fail(Err::OutOfMemory);
  }
  return node;
}

}  // namespace

// Caches the serialised text and not the value tree, since the tree lives in one request's arena
// while the buffer belongs to the handler. `cluster` must be set: it is dereferenced unchecked,
// and adminStatus calls this only in cluster mode.
Result<std::string_view> Handler::peerNodesJson(Arena& arena) {
  // Taken before the peers are asked, so the cache age includes the asking: if that takes 2 s, the
  // 5 s entry is served for about 3 s more.
  const std::uint64_t now = mono_ns != nullptr ? mono_ns() : steadyNs();
  {
    std::lock_guard lock(nodes_mu);
    // A nodes_at of 0 means nothing is stored yet. The subtraction is unsigned: if another request
    // stored 105 after this one read 100, the difference wraps to a huge number and counts as
    // expired, so the peers are simply asked again.
    if (nodes_at != 0 && now - nodes_at < kNodesTtlNs) {
      // Copied while the lock is held, because another request may overwrite nodes_buf as soon as
      // it is released.
      auto* copy = static_cast<char*>(arena.allocate(nodes_len == 0 ? 1 : nodes_len, 1));
      std::copy_n(nodes_buf, nodes_len, copy);
      return std::string_view(copy, nodes_len);
    }
  }
  // Asked one after the other, without any lock held. The probe is authenticated by the
  // cluster secret: a client's own Authorization never leaves this server.
  std::optional<std::string_view> secret;
  if (cluster->secret) secret = *cluster->secret;
  j::Value nodes = j::arr(arena);
  for (const cluster::Addr& peer : cluster->peerAddrs()) {
    auto address = addrText(arena, peer.host, peer.port);
    if (!address) return fail(address.error());
    // A learned peer that has not proved it holds the secret is asked without it.
    auto resp = cluster::httpRequest(arena, peer.host, peer.port, "GET", "/admin/status?shallow=1", "",
                                     cluster->trusted(peer) ? secret : std::nullopt, std::nullopt,
                                     cluster::kStatusFanoutMs);
    // A peer that does not answer still gets an entry, so one dead node does not fail the report.
    auto node = peerNode(arena, *address, resp);
    if (!node) return fail(node.error());
    if (!j::append(nodes, *node)) return fail(Err::OutOfMemory);
  }
  auto text = j::stringify(arena, nodes);
  if (!text) return fail(text.error());
  // The lock is taken again just for the store. Requests that missed the cache together each ask
  // the peers, and the last to finish leaves its text.
  std::lock_guard lock(nodes_mu);
  // A text too large for the buffer is returned in full but not stored, and the earlier entry
  // stays untouched; while the list is that long, requests past the expiry ask the peers anew.
  if (text->size() <= kNodesBufBytes) {
    std::copy_n(text->data(), text->size(), nodes_buf);
    nodes_len = text->size();
    nodes_at = now;
  }
  return *text;
}

// Collects every section as arena values and answers only once the whole body is built, so a
// failure midway sends no partial report.
Status Handler::adminStatus(Arena& arena, const Request& request, Responder responder) {
  // Switched off, the route does not exist (whatever the query said).
  if (!admin_status) return fallback(arena, "/admin/status", responder);
  // A peer's shallow probe carries the cluster secret instead of a client's key.
  auto go = precheck(arena, request, "GET", !fromClusterPeer(request), responder);
  if (!go) return fail(go.error());
  if (!*go) return {};
  if (!engine) return notAvailable(arena, request, "/admin/status", {}, true, responder);
  auto stats = engine->adminStats();
  if (!stats) return fail(stats.error());
  // The put and append calls report exhaustion by their result, while strings, vectors and the
  // arena throw; the handler below turns the throw into the same error.
  try {
    const HostFigures host = HostFigures::read();
    j::Value memory = j::obj(arena);
    if (!j::put(memory, "total_mb", optInt(host.mem_total_mb)) ||
        !j::put(memory, "available_mb", optInt(host.mem_available_mb)) ||
        !j::put(memory, "reclaimable_bytes", j::int_(static_cast<std::int64_t>(stats->reclaimable_bytes))) ||
        !j::put(memory, "min_free_mb", j::int_(static_cast<std::int64_t>(stats->min_free_mb)))) {
      return fail(Err::OutOfMemory);
    }

    // With 8 threads this reports 8 pool threads, 7 spin workers and 8 shared workers; the test
    // for 0 keeps the spin count from becoming -1.
    const auto n = static_cast<std::int64_t>(par::num_threads());
    j::Value cpu = j::obj(arena);
    if (!j::put(cpu, "logical_cores", j::int_(static_cast<std::int64_t>(host.cpu_cores))) ||
        !j::put(cpu, "load_avg", optFloat(host.load_avg)) || !j::put(cpu, "pool_threads", j::int_(n)) ||
        !j::put(cpu, "spin_workers", j::int_(n > 0 ? n - 1 : 0)) || !j::put(cpu, "shared_workers", j::int_(n))) {
      return fail(Err::OutOfMemory);
    }

    // Left null in standalone mode, so the "cluster" member is always there.
    j::Value cluster_v;
    if (cluster != nullptr) {
      auto c = clusterInfo(arena, *cluster);
      if (!c) return fail(c.error());
      cluster_v = *c;
    }

    // Peers read this answer through peerNode, which looks up "id" and "resident_bytes" here and
    // the figures in "memory" and "cpu"; renaming one of those members blanks it in the node lists
    // of the other servers.
    j::Value models = j::arr(arena);
    for (const runtime::AdminModel& m : stats->models) {
      j::Value e = j::obj(arena);
      if (!j::put(e, "id", j::str(m.id)) ||
          !j::put(e, "resident_bytes", j::int_(static_cast<std::int64_t>(m.bytes))) ||
          !j::put(e, "loaded_since_s", j::int_(m.loaded_since_s)) || !j::append(models, e)) {
        return fail(Err::OutOfMemory);
      }
    }

    auto self = selfNode(arena, *stats, host);
    if (!self) return fail(self.error());
    // This node comes first, followed by the peers in the order they were asked.
    j::Value nodes = j::arr(arena);
    if (!j::append(nodes, *self)) return fail(Err::OutOfMemory);
    // A shallow request lists only this node. peerNodesJson asks for that form; without it two
    // servers would each query the other again for every status request.
    const bool shallow = request.target.find("shallow=1") != std::string_view::npos;
    if (cluster != nullptr && !shallow) {
      auto text = peerNodesJson(arena);
      if (!text) return fail(text.error());
      auto peers = j::parse(arena, *text);
      if (!peers && peers.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      // Peer text that does not parse to an array leaves the list with just this node's entry.
      if (peers && peers->kind() == j::Kind::array) {
        for (const j::Value& p : peers->items()) {
          if (!j::append(nodes, p)) return fail(Err::OutOfMemory);
        }
      }
    }

    j::Value server = j::obj(arena);
    // With no backend selection recorded, the report names "cpu".
    std::string_view backend_name = backend ? backend::mod::BackendKind_str(backend->selected) : "cpu";
    if (!j::put(server, "name", j::str(main_::kProductName)) || !j::put(server, "version", j::str(main_::kVersion)) ||
        !j::put(server, "uptime_s", j::int_(epochSecs() - started_epoch_s)) ||
        !j::put(server, "backend", j::str(backend_name))) {
      return fail(Err::OutOfMemory);
    }

    j::Value body = j::obj(arena);
    if (!j::put(body, "memory", memory) || !j::put(body, "cpu", cpu) ||
        !j::put(body, "mode", j::str(cluster != nullptr ? "cluster" : "standalone")) ||
        !j::put(body, "cluster", cluster_v) || !j::put(body, "models", models) || !j::put(body, "nodes", nodes) ||
        !j::put(body, "server", server)) {
      return fail(Err::OutOfMemory);
    }
    return jsonValue(arena, responder, 200, body);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace server::http
