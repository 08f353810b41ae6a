// Flash-next weight products and delta-net block step, read from GGUF files as the
// engine reads them (in place from the mapping, rows split over the program's pool).
//
// Products: every type at the two shapes the blocks use most, 2560 -> 10240 and
// 10240 -> 2560 (input width x output rows), as GB/s of weight bytes and as a share of
// the streaming read measured first in the same run. Each file holds enough copies of
// the matrix that a pass never sits in cache. Delta-net: one block's whole step
// (projections, convolution, 48 head updates, output projection) and the scan alone,
// per token.
//
// Files go to $ORV_BENCH_DIR, else /dev/shm when it exists, else $TMPDIR or /tmp, and
// are removed when a benchmark moves on.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/flash_next/gdn.h"
#include "engine/flash_next/matvec.h"
#include "engine/quant.h"
#include "par.h"
#include "stream_read.h"
#include "support/fnx_gen.h"
#include "support/ggml_blocks.h"
#include "support/gguf_writer.h"

namespace {

namespace fnx = engine::flash_next;
using gguf::GgmlType;
using orvbench::BM_StreamRead;

constexpr std::size_t kMinBytes = std::size_t(256) << 20;

std::string benchDir() {
  if (const char* d = std::getenv("ORV_BENCH_DIR")) return d;
  if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  if (const char* d = std::getenv("TMPDIR")) return d;
  return "/tmp";
}

// One open file and the model over it; the file is removed with the object.
struct Opened {
  std::string path;
  std::unique_ptr<gguf::ModelFile> file;
  fnx::Model m;
  ~Opened() {
    file.reset();
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// A file of `copies` copies of one in x rows matrix of type t, named "w0", "w1", ...
// One file at a time stays alive.
Opened& productFile(GgmlType t, std::size_t in, std::size_t rows, std::size_t* copies) {
  static std::unique_ptr<Opened> cur;
  static std::string key;
  const std::string k = std::string(gguf::GgmlType_name(t)) + "_" + std::to_string(in) + "x" + std::to_string(rows);
  const std::size_t bytes = engine::quant::rowBytes(t, in) * rows;
  *copies = (kMinBytes + bytes - 1) / bytes;
  if (key == k && cur) return *cur;
  cur.reset();
  std::mt19937 rng(7);
  std::vector<std::uint8_t> one;
  if (t == GgmlType::F16 || t == GgmlType::BF16) {
    // Finite values in every element (random halves would hold NaN and infinities).
    one.resize(bytes);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    for (std::size_t i = 0; i < bytes; i += 2) {
      const float v = u(rng);
      std::uint16_t h = engine::quant::f32ToF16(v);
      if (t == GgmlType::BF16) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        h = static_cast<std::uint16_t>(bits >> 16);
      }
      std::memcpy(one.data() + i, &h, 2);
    }
  } else {
    one = kref::randomBlocks(rng, t, rows, in);
  }
  testsupport::GgufWriter w;
  w.add_str("general.architecture", "roza4zuv");
  for (std::size_t c = 0; c < *copies; ++c) w.add_tensor("w" + std::to_string(c), t, {in, rows}, one);
  auto o = std::make_unique<Opened>();
  o->path = benchDir() + "/orv_fnx_bench_" + std::to_string(::getpid()) + ".gguf";
  if (!w.write_file(o->path)) std::abort();
  o->file = std::move(*gguf::ModelFile::open(o->path));
  o->m = *fnx::Model::fromFile(*o->file);
  cur = std::move(o);
  key = k;
  return *cur;
}

const GgmlType kTypes[] = {GgmlType::Q5_1, GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::Q5_K, GgmlType::Q6_K,
                           GgmlType::IQ2_XS, GgmlType::IQ4_NL, GgmlType::Q4_0, GgmlType::F16};

// y = W x through the named-tensor entry (fused or naive as the engine chooses).
void BM_Product(benchmark::State& state) {
  const GgmlType t = kTypes[state.range(0)];
  const std::size_t in = std::size_t(state.range(1)), rows = std::size_t(state.range(2));
  std::size_t copies = 0;
  Opened& f = productFile(t, in, rows, &copies);
  std::mt19937 rng(9);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> x(in), y(rows);
  for (float& v : x) v = nd(rng);
  std::vector<std::string> names;
  for (std::size_t c = 0; c < copies; ++c) names.push_back("w" + std::to_string(c));
  std::size_t i = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!fnx::matvecDeq(f.m, names[i++ % copies], x, y)) state.SkipWithError("product failed");
    benchmark::ClobberMemory();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double bytes = double(engine::quant::rowBytes(t, in) * rows) * double(state.iterations());
  state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
  if (orvbench::stream_gbs() > 0 && secs > 0) state.counters["of_stream"] = bytes / secs / 1e9 / orvbench::stream_gbs();
  state.counters["threads"] = double(par::num_threads());
  state.SetLabel(std::string(gguf::GgmlType_name(t)) + (fnx::fusedOk(t, in) ? " fused" : " naive"));
}

void productArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"type", "in", "rows"});
  for (int shape = 0; shape < 2; ++shape)
    for (int t = 0; t < int(std::size(kTypes)); ++t) b->Args({t, shape == 0 ? 2560 : 10240, shape == 0 ? 10240 : 2560});
}

// One delta-net block's file (large matrices as t) and a state that has seen a few
// tokens.
struct GdnBench {
  Opened f;
  fnx::GdnState st;
  explicit GdnBench(GgmlType t) {
    testsupport::FnxFile ff(3);
    ff.gdnBlock(0, t);
    f.path = benchDir() + "/orv_fnx_gdn_" + std::to_string(::getpid()) + ".gguf";
    if (!ff.write(f.path)) std::abort();
    f.file = std::move(*gguf::ModelFile::open(f.path));
    f.m = *fnx::Model::fromFile(*f.file);
    st.ring.assign(fnx::kGdnRing, 0.0f);
    st.state.assign(fnx::kGdnState, 0.0f);
  }
};

GdnBench& gdnFor(GgmlType t) {
  static std::unique_ptr<GdnBench> cur;
  static GgmlType have = GgmlType::F32;
  if (!cur || have != t) {
    cur.reset();
    cur = std::make_unique<GdnBench>(t);
    have = t;
  }
  return *cur;
}

// Milliseconds per token of one block (one call is one token).
void perToken(benchmark::State& state, std::chrono::steady_clock::time_point t0) {
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (state.iterations() > 0) state.counters["ms_per_token"] = secs * 1e3 / double(state.iterations());
}

const GgmlType kGdnTypes[] = {GgmlType::Q8_0, GgmlType::Q4_K};

void BM_GdnBlockStep(benchmark::State& state) {
  GdnBench& g = gdnFor(kGdnTypes[state.range(0)]);
  std::mt19937 rng(5);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> in(fnx::kHidden), out(fnx::kHidden);
  for (float& v : in) v = nd(rng);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!fnx::gdnBlock(g.f.m, 0, in, g.st, out)) state.SkipWithError("step failed");
    benchmark::ClobberMemory();
  }
  perToken(state, t0);
  // Weight bytes one step reads (the four projections and the output projection).
  double wbytes = 0;
  for (const char* s : {"attn_qkv.weight", "ssm_alpha.weight", "ssm_beta.weight", "attn_gate.weight", "ssm_out.weight"}) {
    const auto r = *g.f.m.tensorAbs(fnx::tname(0, s));
    wbytes += double(engine::quant::rowBytes(r.t->ty, r.width()) * r.rows());
  }
  state.counters["weight_GB/s"] = benchmark::Counter(wbytes * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
  state.counters["threads"] = double(par::num_threads());
  state.SetLabel(std::string("block step, weights ") + std::string(gguf::GgmlType_name(kGdnTypes[state.range(0)])));
}

void BM_GdnScanOnly(benchmark::State& state) {
  GdnBench& g = gdnFor(GgmlType::Q8_0);
  auto pr = std::make_unique<fnx::GdnProj>();
  std::mt19937 rng(6);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (float& v : pr->qkv) v = nd(rng);
  for (float& v : pr->alpha) v = nd(rng);
  for (float& v : pr->beta) v = nd(rng);
  for (float& v : pr->z) v = nd(rng);
  std::vector<float> out(fnx::kGdnValW);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!fnx::gdnScanStep(g.f.m, 0, g.st, *pr, out)) state.SkipWithError("scan failed");
    benchmark::ClobberMemory();
  }
  perToken(state, t0);
  state.counters["threads"] = double(par::num_threads());
  state.SetLabel("convolution, norms, 48 heads");
}

}  // namespace

BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Product)->Apply(productArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GdnBlockStep)->ArgName("type")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GdnScanOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
  setenv("KMP_BLOCKTIME", "0", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
