// Inference requests on a cluster node: the routing inputs scanned from the raw body, the
// routing decision, the forward to the chosen peer with its answer relayed back, and the
// local service with the node's `active` count around it.
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <new>
#include <string>

#include "server/cluster.h"
#include "server/cluster/client.h"
#include "server/http.h"

namespace server::http {

namespace em = api::error_mapper;

namespace {

// A body the routing inputs are read from: its content type holds "json" in any case.
bool jsonTyped(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Adding 4 to the index, rather than subtracting it from the size, keeps the unsigned arithmetic
  // from wrapping when the type is shorter than four characters. For "application/json" (16
  // characters) the match comes at i = 12, the last start allowed.
  for (std::size_t i = 0; i + 4 <= content_type->size(); ++i) {
    if (equalsNoCase(content_type->substr(i, 4), "json")) return true;
  }
  return false;
}

// Counts an inference request on this cluster node while its handler runs.
class ActiveCount {
 public:
  explicit ActiveCount(cluster::Cluster& c) : c_(c) { c_.active.fetch_add(1); }
  ~ActiveCount() { c_.active.fetch_sub(1); }
  // A copy would lower the count a second time for a single increment.
  ActiveCount(const ActiveCount&) = delete;
  ActiveCount& operator=(const ActiveCount&) = delete;

 private:
  cluster::Cluster& c_;
};

// The line is built whole and handed over in one write; a request without a model shows "?".
void routeLine(std::string_view path, std::optional<std::string_view> model, std::string_view tail) {
  std::string line = "cluster route: ";
  line.append(path).append(" model=").append(model.value_or("?")).append(" -> ").append(tail).push_back('\n');
  stderrWrite(line);
}

// Writes all of `bytes`; false when a send fails or writes nothing.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed send instead of a SIGPIPE
    // that would end the process. A send may take only part of the bytes, so the loop goes on with
    // the rest.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// False means nothing has reached the client, so the caller can still serve the request here. True
// means the client was dealt with, be it by the relayed answer or a 502. An error means neither
// could be completed.
Result<bool> Handler::proxyTo(Arena& arena, const Request& request, const cluster::Addr& peer, Responder responder) {
  auto fd = cluster::tcpConnect(peer.host, peer.port, cluster::kForwardConnectMs);
  if (!fd) return false;
  cluster::Opened opened{cluster::ProxyConn(*fd, nullptr), {}};
  // The timeout bounds each receive, not the whole answer, so a long stream may outlast it as long
  // as bytes keep coming.
  timeval tv{static_cast<time_t>(cluster::kForwardReadS), 0};
  (void)::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::optional<std::string> head;
  try {
    head = cluster::forwardHead(cluster::ForwardRequest{request.method, request.target, request.body.size(),
                                                        request.content_type, request.authorization, request.accept},
                                peer, cluster->secret);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!head || !sendAll(*fd, *head) || !sendAll(*fd, request.body)) return false;
  auto answer = cluster::readHead(arena, opened.conn);
  // The peer has the full request by now and may have worked on it, so this ends in a 502 and not
  // in false, which would run the request again here.
  if (!answer) {
    auto msg = em::join(arena, {"cluster peer ", peer.host, ":", std::to_string(peer.port),
                                " did not answer a forwarded request"});
    if (!msg) return fail(msg.error());
    auto e = em::err(arena, 502, "server_error", "bad_gateway", *msg);
    if (!e) return fail(e.error());
    if (auto st = apiError(arena, responder, *e); !st) return fail(st.error());
    return true;
  }
  opened.head = *answer;
  // Built before the relay starts, since an allocation failure can still be returned before any
  // byte is sent. The relay uses it only for event streams that end without their done marker.
  auto cut = em::join(arena, {"cluster peer ", peer.host, ":", std::to_string(peer.port),
                              " ended the stream before it was complete"});
  if (!cut) return fail(cut.error());
  Status st = relayUpstream(arena, opened, responder, max_body_bytes, *cut);
  opened.conn.close();
  if (!st) return fail(st.error());
  return true;
}

Status Handler::clusterServe(Arena& arena, const Request& request, std::string_view path, Responder responder) {
  const bool json = jsonTyped(request.content_type);
  std::optional<std::string_view> model;
  // Scanned for requests from a peer too, because the log line below shows the model.
  if (json) model = cluster::scanJsonString(request.body, "model");
  std::optional<std::uint32_t> charged;
  // A request already routed by a peer skips the routing choice and is served here, so it cannot
  // be passed from node to node.
  if (!request.routed) {
    std::optional<std::string_view> user;
    std::string_view key;
    if (json && !request.body.empty()) {
      user = cluster::scanJsonString(request.body, "user");
      key = cluster::routingKey(request.body);
    }
    // Stays false when there is no model, no engine or no list of loaded ids.
    bool resident = false;
    if (model && engine) {
      if (auto ids = engine->loadedModelIds()) {
        for (const std::string& id : *ids) resident = resident || id == *model;
      }
    }
    cluster::Cluster::RouteChoice choice;
    try {
      choice = cluster->route(model, user, key, resident);
    } catch (const std::bad_alloc&) {
      return fail(Err::OutOfMemory);
    }
    charged = choice.charged;
    if (choice.target) {
      if (route_log) {
        routeLine(path, model, "PROXY " + choice.target->host + ":" + std::to_string(choice.target->port));
      }
      auto done = proxyTo(arena, request, *choice.target, responder);
      // Runs before the result is checked, so the charge is handed back on errors as well. If the
      // forward fell through, `charged` is then cleared so that the call at the end does not hand
      // it back twice.
      cluster->routeDone(charged);
      if (!done) return fail(done.error());
      if (*done) return {};
      charged.reset();  // served here after all, nothing charged
    }
  }
  if (route_log) routeLine(path, model, request.routed ? "SERVED HERE (from peer)" : "SERVED HERE (local)");
  Status st;
  {
    // The inner block ends the count before routeDone runs, and the destructor lowers it even if
    // dispatch throws.
    ActiveCount active(*cluster);
    st = dispatch(arena, request, path, responder);
  }
  cluster->routeDone(charged);
  return st;
}

}  // namespace server::http
