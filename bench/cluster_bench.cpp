// Cluster costs on this machine:
//  - the routing decision (cost mode, 3 alive peers, ~1 KiB keys sharing prefixes) under
//    1 and 8 contending threads;
//  - a request and a streamed chat (the stub engine's 9 events) served by a node directly,
//    against the same request forwarded by another node and relayed (both on loopback);
//  - one health cycle with one live peer and 0, 1 or 4 dead peers that accept the
//    connection and never answer (each costs the probe's 1.5 s time-out).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "server/cluster.h"
#include "server/cluster/client.h"
#include "server/http.h"

namespace cl = server::cluster;
namespace http = server::http;

namespace {

std::string addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::unique_ptr<cl::Cluster> routingNode() {
  auto c = cl::Cluster::init("p1:1,p2:1,p3:1", std::nullopt, "self:1", "s", true).value();
  for (std::size_t i = 0; i < c->peers.size(); ++i) {
    c->peers[i].alive = true;
    c->peers[i].load = static_cast<std::uint32_t>(i);
    c->peers[i].models = {"m"};
  }
  return c;
}

cl::Cluster& sharedRoutingNode() {
  static std::unique_ptr<cl::Cluster> c = routingNode();
  return *c;
}

void BM_RouteDecision(benchmark::State& state) {
  cl::Cluster& c = sharedRoutingNode();
  std::vector<std::string> keys;
  for (int i = 0; i < 64; ++i) {
    keys.push_back("\"messages\":[{\"role\":\"system\",\"content\":\"" + std::string(600, 's') + "\"},{\"content\":\"" +
                   std::to_string(i % 8) + std::string(300, 'u') + std::to_string(i) + "\"}]}");
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    auto r = c.route("m", std::nullopt, keys[i++ % keys.size()], false);
    c.routeDone(r.charged);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RouteDecision)->Threads(1)->Threads(8)->UseRealTime();

// A stub-engine server on loopback with a cluster node (no health thread).
struct Node {
  explicit Node(runtime::StubEngine* engine) {
    handler.engine.emplace(engine);
    server = std::move(http::Server::init(handler, "127.0.0.1", 0).value());
    cluster = cl::Cluster::init(std::nullopt, std::nullopt, addr(server->port()), "s", true).value();
    handler.cluster = cluster.get();
    runner = std::thread([this] { server->run(); });
  }
  ~Node() {
    server->stop();
    runner.join();
  }
  http::Handler handler;
  std::unique_ptr<cl::Cluster> cluster;
  std::unique_ptr<http::Server> server;
  std::thread runner;
};

struct Pair {
  Pair() {
    std::vector<std::string> ids = {"m", "other"};
    stub = std::move(runtime::StubEngine::init(ids).value());
    runtime::ErrMsg e;
    (void)stub->loadModel("m", e);
    served = std::make_unique<Node>(stub.get());
    front = std::make_unique<Node>(stub.get());
    front->cluster->addPeer("127.0.0.1", served->server->port());
    front->cluster->peers[0].alive = true;
    front->cluster->peers[0].models = {"other"};  // a model only the peer "has"
  }
  std::unique_ptr<runtime::StubEngine> stub;
  std::unique_ptr<Node> served, front;
};

// arg 0: direct to the serving node; 1: through the front node. arg 1: streamed.
void BM_Forward(benchmark::State& state) {
  static Pair pair;
  const bool via_front = state.range(0) == 1;
  const bool stream = state.range(1) == 1;
  const std::uint16_t port = via_front ? pair.front->server->port() : pair.served->server->port();
  const std::string body = std::string(R"({"model":"other","stream":)") + (stream ? "true" : "false") +
                           R"(,"messages":[{"role":"user","content":"hi"}]})";
  for (auto _ : state) {
    std::pmr::monotonic_buffer_resource arena;
    auto r = cl::httpRequest(arena, "127.0.0.1", port, "POST", "/v1/chat/completions", body, std::nullopt,
                             std::nullopt, 10000);
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  state.SetLabel(std::string(via_front ? "forwarded" : "direct") + (stream ? ", streamed (9 events)" : ", whole"));
}
BENCHMARK(BM_Forward)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->UseRealTime();

// A listening socket that never accepts: connecting works, no answer ever comes.
struct Silent {
  Silent() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

void BM_HealthCycle(benchmark::State& state) {
  std::vector<std::string> ids = {"m"};
  auto stub = std::move(runtime::StubEngine::init(ids).value());
  Node live(stub.get());
  std::vector<std::unique_ptr<Silent>> dead;
  for (int i = 0; i < state.range(0); ++i) dead.push_back(std::make_unique<Silent>());
  auto c = cl::Cluster::init(addr(live.server->port()), std::nullopt, "127.0.0.1:1", "s", true).value();
  for (const auto& d : dead) c->addPeer("127.0.0.1", d->port);
  for (auto _ : state) c->healthCycle();
  state.SetLabel(std::to_string(state.range(0)) + " dead peer(s)");
}
BENCHMARK(BM_HealthCycle)->Arg(0)->Arg(1)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
