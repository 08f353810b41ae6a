// The cluster endpoints every node serves on its client port: GET /cluster/state (the
// node's state document), POST /cluster/join (a node announcing itself), GET
// /cluster/kv/<model>/<digest> (a prefix snapshot file) and GET /cluster/sync/<kind>/<name>
// (a session or memory document). The token gate in front of them is the router's.
#include <new>

#include "server/cluster.h"
#include "server/http.h"
#include "server/memories.h"
#include "server/sessions/sessions.h"

namespace server::http {

namespace {

constexpr std::string_view kClusteringDisabled = R"({"error":"clustering disabled"})";
constexpr std::string_view kMissingHost = R"({"error":"missing host"})";
constexpr std::string_view kBadHost = R"({"error":"bad host"})";
constexpr std::string_view kMissingPort = R"({"error":"missing port"})";
constexpr std::string_view kPeerListFull = R"({"error":"peer list full"})";
constexpr std::string_view kKvWant = R"({"error":"want /cluster/kv/<model>/<digest>"})";
constexpr std::string_view kKvBad = R"({"error":"bad model/digest"})";
constexpr std::string_view kKvUnknown = R"({"error":"unknown cache digest"})";
constexpr std::string_view kSyncWant = R"({"error":"want /cluster/sync/<s|m>/<name>"})";
constexpr std::string_view kNotFound = R"({"error":"not found"})";

// The state document of this node. A source that fails (loaded ids, cache index, a
// store listing) leaves its part empty.
Status answerState(const Handler& h, Responder responder) {
  try {
    std::pmr::monotonic_buffer_resource scratch;
    cluster::Cluster::State st;
    const cluster::Cluster& c = *h.cluster;
    if (h.engine) {
      if (auto ids = h.engine->loadedModelIds()) st.loaded = std::move(*ids);
      for (const runtime::CacheAd& ad : h.engine->cacheIndex()) {
        if (st.cache.size() == cluster::kStateCacheAds) break;
        st.cache.push_back(cluster::CachePeerAd{ad.model, std::string(ad.digest.begin(), ad.digest.end()), ad.n,
                                                ad.bytes, ad.compat});
      }
    }
    st.peers.push_back(c.advertise.host + ":" + std::to_string(c.advertise.port));
    for (const cluster::Addr& a : c.peerAddrs()) st.peers.push_back(a.host + ":" + std::to_string(a.port));
    st.active = c.active.load();
    if (h.sessions != nullptr) {
      for (auto& ad : h.sessions->listAds(scratch, cluster::kStateSessionAds)) {
        st.files.push_back(cluster::FilePeerAd{std::move(ad.name), ad.rev, ad.bytes, 's'});
      }
    }
    if (h.memories != nullptr && st.files.size() < cluster::kStateFileAds) {
      for (auto& ad : h.memories->listAds(scratch, cluster::kStateFileAds - st.files.size())) {
        st.files.push_back(cluster::FilePeerAd{std::move(ad.name), ad.rev, ad.bytes, 'm'});
      }
    }
    std::string doc = cluster::writeState(st);
    responder.json(200, doc);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace

// The method check, then 404 on a server without a cluster. (The token was checked by
// the router before any of these routes.) False: answered here.
Result<bool> Handler::clusterPrecheck(Arena& arena, const Request& request, std::string_view method,
                                      Responder responder) const {
  auto go = precheck(arena, request, method, false, responder);
  if (!go || !*go) return go;
  if (cluster == nullptr) {
    responder.json(404, kClusteringDisabled);
    return false;
  }
  return true;
}

Status Handler::clusterState(Arena& arena, const Request& request, Responder responder) {
  auto go = clusterPrecheck(arena, request, "GET", responder);
  if (!go) return fail(go.error());
  if (!*go) return {};
  return answerState(*this, responder);
}

Status Handler::clusterJoin(Arena& arena, const Request& request, Responder responder) {
  auto go = clusterPrecheck(arena, request, "POST", responder);
  if (!go) return fail(go.error());
  if (!*go) return {};
  auto host = cluster::scanJsonString(request.body, "host");
  if (!host) {
    responder.json(400, kMissingHost);
    return {};
  }
  auto port = cluster::joinPort(request.body);
  if (!port) {
    responder.json(400, kMissingPort);
    return {};
  }
  // The host ends up in every peer's state document and in request lines: only names
  // and addresses are taken.
  if (!cluster::validHost(*host)) {
    responder.json(400, kBadHost);
    return {};
  }
  if (cluster->addPeer(*host, *port) == cluster::Cluster::Added::full) {
    responder.json(503, kPeerListFull);
    return {};
  }
  return answerState(*this, responder);
}

Status Handler::clusterKv(Arena& arena, const Request& request, std::string_view path, Responder responder) {
  auto go = clusterPrecheck(arena, request, "GET", responder);
  if (!go) return fail(go.error());
  if (!*go) return {};
  cluster::KvPath kv = cluster::splitKvPath(path.substr(std::string_view("/cluster/kv/").size()));
  if (kv.kind != cluster::KvPath::Kind::ok) {
    responder.json(400, kv.kind == cluster::KvPath::Kind::want ? kKvWant : kKvBad);
    return {};
  }
  std::optional<std::vector<std::uint8_t>> blob;
  if (engine) blob = engine->cacheBlob(kv.model, kv.digest);
  if (!blob) {
    responder.json(404, kKvUnknown);
    return {};
  }
  responder.raw(200, "application/octet-stream",
                std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
  return {};
}

Status Handler::clusterSync(Arena& arena, const Request& request, std::string_view path, Responder responder) {
  auto go = clusterPrecheck(arena, request, "GET", responder);
  if (!go) return fail(go.error());
  if (!*go) return {};
  auto sp = cluster::splitSyncPath(path.substr(std::string_view("/cluster/sync/").size()));
  if (!sp) {
    responder.json(400, kSyncWant);
    return {};
  }
  // Both stores read through the same raw read, which checks the name rule first.
  std::optional<std::vector<std::uint8_t>> doc;
  if (sp->kind == 's' && sessions != nullptr) doc = sessions->readRaw(sp->name);
  if (sp->kind == 'm' && memories != nullptr) doc = memories->readRaw(sp->name);
  if (!doc) {
    responder.json(404, kNotFound);
    return {};
  }
  responder.json(200, std::string_view(reinterpret_cast<const char*>(doc->data()), doc->size()));
  return {};
}

}  // namespace server::http
