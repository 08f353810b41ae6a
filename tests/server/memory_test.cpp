// Memory a request costs, measured on the built server program over a socket: the peak
// resident size a request adds (the process's high-water mark, reset before each
// request) as a multiple of its body, for tokenize and chat bodies on the stub engine and
// on a generated model; and a client that never reads a large answer, which is dropped
// after the timeout with the answer's memory given back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

using namespace std::chrono_literals;

namespace {

const std::string kBinary = ORV_BINARY_DIR "/orvandel";

// The server program on a free port, with the given extra properties.
class Server {
 public:
  Server(const std::string& cwd, std::vector<std::string> props, bool stub) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      close(out[0]);
      if (chdir(cwd.c_str()) != 0) _exit(120);
      if (stub) setenv("ORV_ALLOW_STUB", "1", 1);
      props.insert(props.begin(), {"-Dorvandel.config.server.port=0", "-Dorvandel.config.min-ram-gb=0"});
      std::vector<char*> argv{const_cast<char*>(kBinary.c_str())};
      for (auto& p : props) argv.push_back(p.data());
      argv.push_back(nullptr);
      execv(kBinary.c_str(), argv.data());
      _exit(121);
    }
    close(out[1]);
    // The listening line carries the port.
    std::string seen;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (port == 0 && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
      auto at = seen.find("listening on http://127.0.0.1:");
      if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
        port = static_cast<std::uint16_t>(std::atoi(seen.c_str() + at + 30));
      }
    }
    out_ = out[0];
  }
  ~Server() {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    close(out_);
  }

  // Resident and peak resident size in bytes.
  std::uint64_t status(const char* key) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with(key)) return std::strtoull(line.c_str() + std::strlen(key) + 1, nullptr, 10) * 1024;
    }
    return 0;
  }
  void resetPeak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

  std::uint16_t port = 0;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Peak resident bytes one request adds, and its answer's status.
struct Cost {
  int status = 0;
  double times_body = 0;
};
Cost measure(const Server& s, std::string_view path, const std::string& body) {
  s.resetPeak();
  const std::uint64_t base = s.status("VmRSS");
  support::Client c(s.port);
  c.setReadTimeout(120);
  std::thread sender([&] { c.send(post(path, body)); });
  auto r = c.read();
  sender.join();
  Cost cost;
  cost.status = r ? r->status : 0;
  const std::uint64_t peak = s.status("VmHWM");
  cost.times_body = peak > base ? static_cast<double>(peak - base) / static_cast<double>(body.size()) : 0.0;
  return cost;
}

// Text of English-like words, `bytes` long.
std::string words(std::size_t bytes) {
  const std::string w = "hello world the quick brown fox jumps over a lazy dog ";
  std::string t;
  t.reserve(bytes + w.size());
  while (t.size() < bytes) t += w;
  t.resize(bytes);
  return t;
}

struct Shape {
  const char* name;
  const char* path;
  std::string body;
  double limit;  // peak extra memory as a multiple of the body
};

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  const std::size_t eight_mib = (std::size_t{8} << 20) - 4096;  // under the 8 MiB cap of /v1/tokenize
  out.push_back({"tokenize 8 MiB text", "/v1/tokenize", R"({"text":")" + words(eight_mib) + R"("})", 8.0});
  out.push_back({"chat 60 MB message", "/v1/chat/completions",
                 R"({"messages":[{"role":"user","content":")" + words(60000000) + R"("}],"max_tokens":2})", 8.0});
  // Many small values: each costs a 16-byte value however few bytes it takes in the body.
  std::string bias = R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2,"logit_bias":{)";
  for (int i = 0; i < 500000; ++i) bias += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  bias += "}}";
  out.push_back({"chat 500k logit_bias entries", "/v1/chat/completions", bias, 12.0});
  return out;
}

// Each shape on a fresh server, so that memory an earlier request left to the allocator
// does not hide what this one needs.
template <class Start>
void runShapes(Start start) {
  for (const Shape& sh : shapes()) {
    auto s = start();
    ASSERT_NE(s->port, 0);
    // First use loads the model and warms the allocator.
    ASSERT_EQ(measure(*s, "/v1/tokenize", R"({"text":"warm up"})").status, 200);
    Cost c = measure(*s, sh.path, sh.body);
    std::printf("  %-32s body %6.1f MB  status %d  peak extra %.1fx the body\n", sh.name, sh.body.size() / 1e6,
                c.status, c.times_body);
    EXPECT_GT(c.status, 0) << sh.name;
    EXPECT_LE(c.times_body, sh.limit) << sh.name;
  }
}

TEST(RequestMemory, StubEngine) {
  testsupport::TmpDir dir;
  runShapes([&] { return std::make_unique<Server>(dir.path(), std::vector<std::string>{}, true); });
}

TEST(RequestMemory, GeneratedModel) {
  testsupport::TmpDir dir;
  ASSERT_EQ(mkdir(dir.file("models").c_str(), 0755), 0);
  ASSERT_TRUE(testsupport::generateModel(testsupport::ModelRecipe::tiny("qwen35")).write(dir.file("models/tiny.gguf")));
  runShapes([&] {
    return std::make_unique<Server>(dir.path(), std::vector<std::string>{"-Dorvandel.config.model=tiny"}, false);
  });
}

// A client that asks for a large answer and reads none of it: once the socket buffers
// are full the server's write waits; after read-timeout-s it gives up, the connection
// ends and the answer's memory is given back.
TEST(RequestMemory, AClientThatNeverReadsIsDroppedAndItsMemoryFreed) {
  testsupport::TmpDir dir;
  Server s(dir.path(), {"-Dorvandel.config.read-timeout-s=1"}, true);
  ASSERT_NE(s.port, 0);
  ASSERT_EQ(measure(s, "/v1/tokenize", R"({"text":"warm up"})").status, 200);
  const std::uint64_t base = s.status("VmRSS");
  std::vector<std::unique_ptr<support::Client>> stalled;
  const std::string body = R"({"text":")" + words((std::size_t{8} << 20) - 4096) + R"("})";
  for (int i = 0; i < 4; ++i) {
    auto c = std::make_unique<support::Client>(s.port);
    // Nothing is read: the answer (about 30 MB) cannot leave.
    ASSERT_TRUE(c->send(post("/v1/tokenize", body)));
    stalled.push_back(std::move(c));
  }
  // While they stall, the server holds what their answers are made of...
  std::uint64_t held = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    held = std::max(held, s.status("VmRSS"));
    if (held > base + (std::uint64_t{64} << 20)) break;
    std::this_thread::sleep_for(20ms);
  }
  // ...and gives all of it back once the timeout has dropped them.
  std::uint64_t now = held;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    now = s.status("VmRSS");
    if (now <= base + (std::uint64_t{16} << 20)) break;
    std::this_thread::sleep_for(100ms);
  }
  std::printf("  resident: %.1f MB before, %.1f MB with four stalled clients, %.1f MB after the timeout\n", base / 1e6,
              held / 1e6, now / 1e6);
  EXPECT_GT(held, base + (std::uint64_t{64} << 20)) << "the stalled answers were held";
  EXPECT_LE(now, base + (std::uint64_t{16} << 20)) << "and freed once the clients were dropped";
}

}  // namespace
