// Serves the route table over the stub engine (one model id, "stub") on 127.0.0.1 for a
// bounded time, so an HTTP load generator can be pointed at it:
//   orvandel-httpload [seconds=30] [port=0]      prints "listening on PORT"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "server/http.h"

int main(int argc, char** argv) {
  long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 30;
  long port = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (seconds <= 0 || seconds > 3600 || port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: orvandel-httpload [seconds 1..3600] [port]\n");
    return 2;
  }
  std::vector<std::string> ids = {"stub"};
  auto stub = runtime::StubEngine::init(ids);
  if (!stub) {
    std::fprintf(stderr, "stub engine: %s\n", std::string(errName(stub.error())).c_str());
    return 1;
  }
  server::http::Handler handler;
  handler.engine.emplace(stub->get());
  auto server = server::http::Server::init(handler, "127.0.0.1", static_cast<std::uint16_t>(port));
  if (!server) {
    std::fprintf(stderr, "listen failed: %s\n", std::string(errName(server.error())).c_str());
    return 1;
  }
  std::printf("listening on %u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    (*server)->stop();
  });
  (*server)->run();
  stopper.join();
  return 0;
}
