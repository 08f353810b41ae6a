// Serves /health and /admin/status of a cluster node with stand-in peers on 127.0.0.1 for
// a bounded time, so a load generator can measure the status route with the peer fan-out
// cached: a front node whose cluster knows `peers` other nodes (each a stub-engine server
// answering the shallow status probe), all with the API key "bench".
//   orvandel-statusload [seconds=30] [peers=3]      prints "listening on PORT"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "server/cluster.h"
#include "server/http.h"

namespace {

struct Node {
  server::http::Handler handler;
  server::cluster::Cluster cluster;
  std::unique_ptr<server::http::Server> server;
  std::thread runner;
};

bool start(Node& n, runtime::StubEngine* engine) {
  n.handler.engine.emplace(engine);
  n.handler.api_key = "bench";
  n.cluster.secret = "bench-secret";
  n.handler.cluster = &n.cluster;
  auto s = server::http::Server::init(n.handler, "127.0.0.1", 0);
  if (!s) return false;
  n.server = std::move(*s);
  n.cluster.advertise = {"127.0.0.1", n.server->port()};
  n.runner = std::thread([&n] { n.server->run(); });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 30;
  long peers = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 3;
  if (seconds <= 0 || seconds > 3600 || peers < 0 || peers > 64) {
    std::fprintf(stderr, "usage: orvandel-statusload [seconds 1..3600] [peers 0..64]\n");
    return 2;
  }
  std::vector<std::string> ids = {"stub-a", "stub-b"};
  auto stub = runtime::StubEngine::init(ids);
  if (!stub) return 1;
  runtime::ErrMsg e;
  (void)(*stub)->loadModel("stub-a", e);
  std::vector<std::unique_ptr<Node>> nodes;
  for (long i = 0; i <= peers; ++i) {
    nodes.push_back(std::make_unique<Node>());
    if (!start(*nodes.back(), stub->get())) {
      std::fprintf(stderr, "listen failed\n");
      return 1;
    }
  }
  Node& front = *nodes.front();
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    front.cluster.addPeer("127.0.0.1", nodes[i]->server->port());
  }
  std::printf("listening on %u\n", static_cast<unsigned>(front.server->port()));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (auto& n : nodes) n->server->stop();
  for (auto& n : nodes) n->runner.join();
  return 0;
}
