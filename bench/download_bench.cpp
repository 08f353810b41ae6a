// Catalog downloads from the scripted loopback server, over plain HTTP and over HTTPS
// (the test CA): MB/s of fetchToFile for a 256 MiB body into a temporary directory, and
// how far the process's resident memory rose above its level before the download while
// it ran (the body streams through one 16 KiB buffer, so it should stay flat). The
// machine's streaming read is measured first as the yardstick.
//   bench_download [--benchmark_filter=Download]
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "server/catalog.h"
#include "stream_read.h"
#include "support/script_server.h"
#include "support/test_certs.h"
#include "support/tmpdir.h"
#include "tls_wrapper.h"

namespace {

using orvbench::BM_StreamRead;

constexpr std::size_t kBodyBytes = std::size_t{256} << 20;

// VmRSS of this process in KiB.
long rssKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      kib = std::strtol(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

// Samples the resident size every 5 ms while alive; peak() is the highest seen.
class RssSampler {
 public:
  RssSampler() : thread_([this] {
      while (!stop_.load()) {
        long r = rssKiB();
        long p = peak_.load();
        if (r > p) peak_.store(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  ~RssSampler() {
    stop_.store(true);
    thread_.join();
  }
  long peak() const { return peak_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

void download(benchmark::State& state, bool tls) {
  testsupport::TmpDir dir;
  std::unique_ptr<testsupport::ScriptServer> server;
  testsupport::TestCerts certs;
  static const char* ca[2] = {nullptr, nullptr};
  if (tls) {
    certs = testsupport::makeTestCerts(dir.file("certs"));
    ca[0] = certs.ca.c_str();
    orv_tls_test_set_ca_files(ca);
    server = std::make_unique<testsupport::ScriptServer>(certs.cert, certs.key);
  } else {
    server = std::make_unique<testsupport::ScriptServer>();
  }
  server->on("/m/bench.gguf", testsupport::okPattern(kBodyBytes));
  const std::string base = server->base() + "/m";
  const std::string out = dir.file("bench.gguf");

  // One download outside the timing warms the page cache and the TLS code.
  server::catalog::resetSlotsForTests();
  if (!server::catalog::fetchToFile(base, dir.path(), "bench.gguf", 0)) {
    state.SkipWithError("download failed");
    return;
  }
  std::remove(out.c_str());
  long before = rssKiB();
  long peak = before;
  double secs = 0;
  for (auto _ : state) {
    RssSampler sampler;
    auto t0 = std::chrono::steady_clock::now();
    auto st = server::catalog::fetchToFile(base, dir.path(), "bench.gguf", 0);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!st) {
      state.SkipWithError("download failed");
      break;
    }
    peak = std::max(peak, sampler.peak());
    state.PauseTiming();
    std::remove(out.c_str());
    state.ResumeTiming();
  }
  orv_tls_test_set_ca_files(nullptr);
  state.SetBytesProcessed(static_cast<std::int64_t>(kBodyBytes) * state.iterations());
  const double rate = secs > 0 ? double(kBodyBytes) * double(state.iterations()) / secs : 0;
  state.counters["MB/s"] = rate / 1e6;
  state.counters["rss_rise_KiB"] = double(peak - before);
  // The download rate as a share of this run's streaming read rate.
  if (orvbench::stream_gbs() > 0) state.counters["of_stream"] = rate / (orvbench::stream_gbs() * 1e9);
}

void BM_DownloadHttp(benchmark::State& state) { download(state, false); }
void BM_DownloadHttps(benchmark::State& state) { download(state, true); }

}  // namespace

BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DownloadHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_DownloadHttps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

BENCHMARK_MAIN();
