// ctest-labels: asan;release
// Mutation fuzzing of model loading: generated files of every family (hybrid, Nemotron-H,
// Gemma4, spark, flash-next) and reference model files are damaged field by field (counts, lengths, hyper-parameters, type ids,
// extents, offsets, key and name bytes, truncation) and each damaged file goes through
// the whole load path of the engine: GGUF parse, the CPU type check, the family load,
// the tokenizer, a two-token generation and the unload. Any crash, sanitizer report,
// hang or load that runs out of memory is a finding. Media files (vision and speech
// projectors, the speech decoder, talker and codec, the Nemotron tower and the
// document-parsing model) go through the engine call that loads each for a request.
//
// By default a short run (a fixed number of iterations) belongs to the suite. The long
// run is opt-in, one family per test (--gtest_filter=LoaderFuzz.Gemma4Models or
// LoaderFuzz.MediaModels):
//   ORV_FUZZ_SECONDS=600  run this long (the iteration count is then unlimited)
//   ORV_FUZZ_SEED=N       base seed (default 1); iteration i uses seed N and i
//   ORV_FUZZ_ONLY=I       replay iteration I alone
//   ORV_FUZZ_OUT=DIR      where a finding's file is kept (default the temp directory)
//   ORV_FUZZ_AS_MB=M      address space the run may add (default 2048 MiB)
// Every run limits the address space it may add (setrlimit RLIMIT_AS), so a loader that
// sizes memory from a lying count fails here instead of exhausting the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory_resource>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/flash_next/ple.h"
#include "engine/nemotron/parse.h"
#include "engine/nemotron/vl.h"
#include "env.h"
#include "fsx.h"
#include "runtime/media/vision.h"
#include "runtime/runtime.h"
#include "support/audio_gen.h"
#include "support/dense_gen.h"
#include "support/fnx_gen.h"
#include "support/gemma4_gen.h"
#include "support/gemma4_towers_gen.h"
#include "support/gguf_fields.h"
#include "support/model_gen.h"
#include "support/mutator.h"
#include "support/nemotron_vl_gen.h"
#include "support/nparse_gen.h"
#include "support/proc_status.h"
#include "support/shared_models.h"
#include "support/small_engine.h"
#include "support/spark_gen.h"
#include "support/tmpdir.h"
#include "support/tts_gen.h"
#include "support/tts_talker_gen.h"
#include "support/vision_gen.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define ORV_FUZZ_SANITIZED 1
#else
#define ORV_FUZZ_SANITIZED 0
#endif

namespace {

// Kernel teams sleep at once between calls, as in the server (set before OpenMP starts).
const bool kBlocktime = (setenv("KMP_BLOCKTIME", "0", 0), true);

using testsupport::Field;
using testsupport::FieldKind;
using Rng = testsupport::Mutator;  // splitmix64, replayable from a seed

// ---------------------------------------------------------------------------------
// The process-wide view of the iteration in flight, for the death callback and the
// watchdog: what to print and which file to keep when the process is about to end.
// ---------------------------------------------------------------------------------

char g_what[512];
char g_file[512];
char g_keep[512];

void keepFinding() {
  std::fprintf(stderr, "\n[fuzz] finding in %s\n", g_what);
  std::ifstream in(g_file, std::ios::binary);
  std::ofstream out(g_keep, std::ios::binary);
  if (in && out) {
    out << in.rdbuf();
    std::fprintf(stderr, "[fuzz] damaged file kept as %s\n", g_keep);
  }
}

// ---------------------------------------------------------------------------------
// Mutations
// ---------------------------------------------------------------------------------

std::uint64_t interesting(Rng& rng, std::uint64_t old) {
  // Layer counts that once sized gigabytes before any tensor was looked at.
  static constexpr std::uint64_t kCounts[] = {200000000, 20000000, 3200000000ull, 3, 4, 5};
  const auto edges = testsupport::Mutator::boundaryValues();
  switch (rng.next() % 9) {
    case 0: return old + 1;
    case 1: return old - 1;
    case 2: return old * 2;
    case 3: return old / 2;
    case 4: return rng.next();
    case 5: return kCounts[rng.below(std::size(kCounts))];
    default: return edges[rng.below(edges.size())];
  }
}

std::uint64_t floatBits(Rng& rng, const Field& f) {
  static constexpr double kValues[] = {0.0, -0.0, -1.0, 1e-45, 1e38, 3.4e38, 1e300, -1e300,
                                       __builtin_nan(""), __builtin_inf(), -__builtin_inf(), 5e6, 1e-6};
  const double d = kValues[rng.next() % (sizeof kValues / sizeof kValues[0])];
  if (f.width == 4) {
    float x = static_cast<float>(d);
    std::uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
  }
  std::uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// Fields grouped by what they are, so every group is drawn often whatever its size
// (a vocabulary has many thousands of strings, the header two counts).
struct FieldGroups {
  std::vector<std::vector<const Field*>> groups;
  explicit FieldGroups(const std::vector<Field>& fields) {
    auto group = [](FieldKind k) -> std::size_t {
      switch (k) {
        case FieldKind::value: return 0;  // hyper-parameters and ids
        case FieldKind::dim: return 1;
        case FieldKind::tensor_type: return 2;
        case FieldKind::tensor_count:
        case FieldKind::kv_count:
        case FieldKind::array_count:
        case FieldKind::dim_count: return 3;
        case FieldKind::key_length:
        case FieldKind::string_length:
        case FieldKind::name_length: return 4;
        case FieldKind::value_type:
        case FieldKind::array_type: return 5;
        case FieldKind::tensor_offset: return 6;
        case FieldKind::name_bytes:
        case FieldKind::key_bytes: return 7;
        case FieldKind::string_bytes: return 8;
      }
      return 8;
    };
    groups.resize(9);
    for (const Field& f : fields) groups[group(f.kind)].push_back(&f);
  }
  const Field* pick(Rng& rng) const {
    // Hyper-parameters, extents and types most often.
    static constexpr unsigned kWeights[] = {30, 15, 10, 10, 6, 5, 5, 10, 4};
    unsigned r = static_cast<unsigned>(rng.next() % 95);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (r < kWeights[g]) return groups[g].empty() ? nullptr : groups[g][rng.next() % groups[g].size()];
      r -= kWeights[g];
    }
    return nullptr;
  }
};

// One change to the image; its description is appended to `what`.
void mutate(Rng& rng, std::vector<std::uint8_t>& img, const std::vector<Field>& fields,
            const FieldGroups& groups, std::string& what) {
  const unsigned op = static_cast<unsigned>(rng.next() % 20);
  if (op == 0) {
    // Truncation, at a field boundary or anywhere.
    std::size_t at = rng.next() % 2 ? fields[rng.next() % fields.size()].offset : rng.next() % img.size();
    img.resize(at);
    what += " truncate@" + std::to_string(at);
    return;
  }
  if (op == 1) {
    // Byte-level damage anywhere: flips, values over integers, cuts, inserted runs.
    rng.mutate(img, 1);
    what += " bytes";
    return;
  }
  const Field* fp = groups.pick(rng);
  if (fp == nullptr) return;
  const Field& f = *fp;
  if (f.offset + f.width > img.size()) return;
  what += std::string(" ") + testsupport::fieldKindName(f.kind) + "[" + std::string(f.owner) + "]";
  switch (f.kind) {
    case FieldKind::key_bytes:
    case FieldKind::string_bytes:
    case FieldKind::name_bytes: {
      std::size_t at = f.offset + rng.next() % f.width;
      switch (rng.next() % 4) {
        case 0: img[at] = static_cast<std::uint8_t>('0' + rng.next() % 10); break;  // another layer number
        case 1: img[at] = 0xFF; break;                                        // invalid UTF-8
        case 2: img[at] = static_cast<std::uint8_t>('A' + rng.next() % 26); break;
        default: img[at] ^= static_cast<std::uint8_t>(1u << (rng.next() % 8)); break;
      }
      return;
    }
    case FieldKind::value_type:
    case FieldKind::array_type:
    case FieldKind::tensor_type:
      testsupport::putField(img, f, rng.next() % 3 ? rng.next() % 48 : interesting(rng, testsupport::getField(img, f)));
      return;
    case FieldKind::value:
      if (f.is_float && rng.next() % 2) {
        testsupport::putField(img, f, floatBits(rng, f));
        return;
      }
      testsupport::putField(img, f, interesting(rng, testsupport::getField(img, f)));
      return;
    case FieldKind::tensor_offset: {
      const std::uint64_t old = testsupport::getField(img, f);
      const std::uint64_t v = rng.next() % 2 ? old + 32 * (rng.next() % 64) - 32 * 32 : interesting(rng, old);
      testsupport::putField(img, f, v);
      return;
    }
    default:
      testsupport::putField(img, f, interesting(rng, testsupport::getField(img, f)));
      return;
  }
}

// ---------------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------------

struct Seed {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::vector<Field> fields;
  std::unique_ptr<FieldGroups> groups;
  bool generate = true;  // false: a seed without the weights to answer is only loaded
  // A media file: the name the damaged copy takes in the models directory (its own bytes
  // go back after the iteration, as the file beside another kind's) and the engine call
  // that loads it and lets it go again. Empty: the text model "m.gguf" through getOrLoad.
  std::string file;
  std::function<Status(runtime::RealEngine&, runtime::ErrMsg&)> load;
};

struct Tally {
  std::map<std::string, std::size_t> outcomes;
  std::size_t iterations = 0, loaded = 0, generated = 0;
};

// The engine's configuration and what the models directory holds besides the seeds.
struct EngineSetup {
  std::function<void(runtime::RealEngineConfig&)> tune;
  std::function<void(runtime::RealEngine&, const testsupport::TmpDir&)> prepare;
};

class Fuzz {
 public:
  explicit Fuzz(std::vector<Seed> seeds, const EngineSetup& setup = {}) : seeds_(std::move(seeds)) {
    eng_ = testsupport::smallEngine(dir_.path(), setup.tune);
    if (setup.prepare) setup.prepare(*eng_, dir_);
    for (const Seed& s : seeds_) {
      if (!s.file.empty() && !fsx::writeWhole(dir_.file(s.file), std::span<const std::uint8_t>(s.bytes))) {
        ADD_FAILURE() << "cannot write " << s.file;
      }
    }
    path_ = dir_.file("m.gguf");
    std::snprintf(g_file, sizeof g_file, "%s", path_.c_str());
  }

  // One iteration: a damaged copy of a seed through the whole path.
  void iterate(std::uint64_t base, std::uint64_t i, Tally& t) {
    Rng rng(base * 0x9E3779B97F4A7C15ull + i);
    const Seed& s = seeds_[rng.next() % seeds_.size()];
    std::vector<std::uint8_t> img = s.bytes;
    std::string what = "seed " + std::to_string(base) + " iteration " + std::to_string(i) + " file " + s.name + ":";
    // Mostly one change, so that many damaged files still load and generate.
    const unsigned roll = static_cast<unsigned>(rng.next() % 20);
    const unsigned n = roll < 12 ? 1 : roll < 17 ? 2 : roll < 19 ? 3 : 4;
    for (unsigned k = 0; k < n && !img.empty(); ++k) mutate(rng, img, s.fields, *s.groups, what);
    std::snprintf(g_what, sizeof g_what, "%s", what.c_str());
    const std::string path = s.file.empty() ? path_ : dir_.file(s.file);
    std::snprintf(g_file, sizeof g_file, "%s", path.c_str());
    if (!fsx::writeWhole(path, std::span<const std::uint8_t>(img))) {
      ADD_FAILURE() << "cannot write " << path;
      return;
    }
    ++t.iterations;
    started_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto t0 = std::chrono::steady_clock::now();
    std::string outcome = s.load ? onceMedia(t, s) : once(t, s.generate);
    started_.store(0);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (secs > slowest_) {
      slowest_ = secs;
      std::snprintf(slowest_what_, sizeof slowest_what_, "%s -> %s", what.c_str(), outcome.c_str());
    }
    ++t.outcomes[outcome];
    if (outcome.find("OutOfMemory") != std::string::npos) {
      keepFinding();
      ADD_FAILURE() << what << ": the load ran out of memory (" << outcome << ")";
    }
    if (!s.file.empty() && !fsx::writeWhole(path, std::span<const std::uint8_t>(s.bytes))) {
      ADD_FAILURE() << "cannot restore " << path;
    }
  }

  // A watchdog: an iteration running longer than `limit` is a hang.
  void watch(std::chrono::seconds limit) {
    watchdog_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lk(mu_);
      while (!stop_) {
        cv_.wait_for(lk, std::chrono::seconds(1));
        const auto t0 = started_.load();
        if (t0 == 0) continue;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        if (now - t0 > std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit).count()) {
          std::fprintf(stderr, "\n[fuzz] hang: one iteration ran longer than %lld s\n",
                       static_cast<long long>(limit.count()));
          keepFinding();
          std::_Exit(3);
        }
      }
    });
  }

  double slowest() const { return slowest_; }
  const char* slowestWhat() const { return slowest_what_; }

  ~Fuzz() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }

 private:
  std::string onceMedia(Tally& t, const Seed& s) {
    runtime::ErrMsg e;
    if (auto st = s.load(*eng_, e); !st) return std::string(errName(st.error())) + ": " + firstWords(e.msg);
    ++t.loaded;
    return "loaded";
  }

  std::string once(Tally& t, bool generate) {
    runtime::ErrMsg e;
    auto got = eng_->getOrLoad("m", e);
    if (!got) return std::string(errName(got.error())) + ": " + firstWords(e.msg);
    ++t.loaded;
    (*got)->release();
    if (!generate) {
      eng_->unloadModel("m");
      return "loaded";
    }
    std::pmr::monotonic_buffer_resource arena;
    auto body = api::jsonutil::parse(
        arena, R"({"messages":[{"role":"user","content":"Hello there, how are you?"}],"max_tokens":2})");
    runtime::GenRequest req;
    req.model = "m";
    req.raw = *body;
    req.max_tokens = 2;
    runtime::ErrMsg ge;
    auto r = eng_->run(arena, req, nullptr, ge);
    eng_->unloadModel("m");
    if (!r) return "loaded, run " + std::string(errName(r.error()));
    ++t.generated;
    return "loaded, generated";
  }

  // The error text up to its first digit, so outcomes group by kind.
  static std::string firstWords(const std::string& m) {
    std::string s = m;
    if (auto p = s.find(": "); p != std::string::npos && s.compare(0, 5, "open ") == 0) s = "open: " + s.substr(p + 2);
    if (auto p = s.find("tensor '"); p != std::string::npos) s = s.substr(0, p) + "tensor ...";
    return s.substr(0, 80);
  }

  testsupport::TmpDir dir_;
  std::vector<Seed> seeds_;
  std::unique_ptr<runtime::RealEngine> eng_;
  std::string path_;
  std::atomic<std::int64_t> started_{0};
  std::thread watchdog_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  double slowest_ = 0;
  char slowest_what_[640] = {};
};

Seed seedOf(std::string name, std::vector<std::uint8_t> bytes) {
  auto fields = testsupport::ggufFields(bytes);
  EXPECT_TRUE(fields) << name;
  Seed s{std::move(name), std::move(bytes), fields ? std::move(*fields) : std::vector<Field>{}, nullptr, true, {}, {}};
  s.groups = std::make_unique<FieldGroups>(s.fields);
  return s;
}

// In one read: a byte-wise stream copy of a projector's megabytes takes many seconds
// in the unoptimised sanitizer build.
std::vector<std::uint8_t> readAll(const std::string& path) {
  return fsx::readWholeAlloc(path).value_or(std::vector<std::uint8_t>{});
}

std::vector<Seed> generatedSeeds(const testsupport::TmpDir& dir) {
  std::vector<Seed> out;
  auto add = [&](std::string name, const testsupport::ModelRecipe& r) {
    const std::string p = dir.file(name + ".gguf");
    EXPECT_TRUE(testsupport::generateModel(r).write(p));
    out.push_back(seedOf(name, readAll(p)));
  };
  add("dense", testsupport::ModelRecipe::narrow("qwen35"));
  auto moe = testsupport::ModelRecipe::tiny("qwen35moe");
  moe.wtype = gguf::GgmlType::Q4_K;
  moe.ssm_ba = true;
  moe.tied = true;
  add("moe", moe);
  auto f16 = testsupport::ModelRecipe::narrow("qwen35");
  f16.wtype = gguf::GgmlType::F16;
  f16.pattern = "AALL";
  f16.ffn = 64;
  f16.gated = false;
  add("f16", f16);
  return out;
}

std::uint64_t envU64(const char* name, std::uint64_t def) {
  auto v = env::get(name);
  if (!v || v->empty()) return def;
  return std::strtoull(std::string(*v).c_str(), nullptr, 10);
}

// The address space this run may still add, so a huge allocation fails fast.
void limitAddressSpace() {
  const std::uint64_t add_mb = envU64("ORV_FUZZ_AS_MB", 2048);
  rlimit rl{};
  getrlimit(RLIMIT_AS, &rl);
  const rlim_t want = static_cast<rlim_t>((testsupport::procStatusKb("VmSize") << 10) + (add_mb << 20));
  if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= want) {
    rl.rlim_cur = want;
    setrlimit(RLIMIT_AS, &rl);
  }
}

void runFuzz(std::vector<Seed> seeds, std::uint64_t short_iterations, const EngineSetup& setup = {}) {
  ASSERT_FALSE(seeds.empty());
  // A few malloc arenas: each reserves 64 MiB of address space.
  mallopt(M_ARENA_MAX, 2);
  std::snprintf(g_keep, sizeof g_keep, "%s/orv-fuzz-finding.gguf",
                env::get("ORV_FUZZ_OUT").value_or(env::get("TMPDIR").value_or("/tmp")).c_str());
#if ORV_FUZZ_SANITIZED
  __sanitizer_set_death_callback(keepFinding);
#endif
  const std::uint64_t seconds = envU64("ORV_FUZZ_SECONDS", 0);
  const std::uint64_t base = envU64("ORV_FUZZ_SEED", 1);
  const auto only = env::get("ORV_FUZZ_ONLY");

  Fuzz fz(std::move(seeds), setup);
  limitAddressSpace();
  fz.watch(std::chrono::seconds(ORV_FUZZ_SANITIZED ? 300 : 60));
  Tally t;
  const auto t0 = std::chrono::steady_clock::now();
  if (only && !only->empty()) {
    fz.iterate(base, envU64("ORV_FUZZ_ONLY", 0), t);
  } else {
    for (std::uint64_t i = 0;; ++i) {
      if (seconds == 0 && i >= short_iterations) break;
      if (seconds != 0 && std::chrono::steady_clock::now() - t0 > std::chrono::seconds(seconds)) break;
      fz.iterate(base, i, t);
      if (::testing::Test::HasFailure()) break;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("[fuzz] %zu iterations in %.1f s: %zu loaded, %zu generated; peak RSS %llu MiB\n", t.iterations, secs,
              t.loaded, t.generated, static_cast<unsigned long long>(testsupport::procStatusKb("VmHWM") >> 10));
  for (const auto& [k, n] : t.outcomes) std::printf("  %6zu  %s\n", n, k.c_str());
  std::printf("[fuzz] slowest iteration %.2f s: %s\n", fz.slowest(), fz.slowestWhat());
  // The whole run stays within 1 GiB of resident memory (sanitizers add their own
  // shadow and quarantine on top).
  if (!ORV_FUZZ_SANITIZED) {
    EXPECT_LT(testsupport::procStatusKb("VmHWM"), 1024ull * 1024);
  }
}

TEST(LoaderFuzz, GeneratedModels) {
  testsupport::TmpDir dir;
  runFuzz(generatedSeeds(dir), ORV_FUZZ_SANITIZED ? 80 : 150);
}

TEST(LoaderFuzz, NemotronModels) {
  testsupport::TmpDir dir;
  std::vector<Seed> seeds;
  for (const char* arch : {"nemotron_h", "nemotron_h_moe"}) {
    const std::string p = dir.file(std::string(arch) + ".gguf");
    ASSERT_TRUE(testsupport::generateNemotron(testsupport::NemotronRecipe::tiny(arch)).write(p));
    seeds.push_back(seedOf(arch, readAll(p)));
  }
  runFuzz(std::move(seeds), ORV_FUZZ_SANITIZED ? 20 : 40);
}

TEST(LoaderFuzz, Gemma4Models) {
  testsupport::TmpDir dir;
  std::vector<Seed> seeds;
  auto add = [&](std::string name, const testsupport::Gemma4Recipe& r) {
    const std::string p = dir.file(name + ".gguf");
    ASSERT_TRUE(testsupport::generateGemma4(r).write(p));
    seeds.push_back(seedOf(std::move(name), readAll(p)));
  };
  auto dense = testsupport::Gemma4Recipe::tiny();
  dense.dim = 64;
  dense.heads = 2;
  dense.hd_swa = 16;
  dense.hd_global = 32;
  dense.ffn = 64;
  add("gemma4", dense);
  // Per-layer inputs, shared key/value layers, per-layer widths and experts.
  auto rich = dense;
  rich.layers = 5;
  rich.pattern = "SSGSG";
  rich.pattern_type = testsupport::Gemma4Recipe::PatternType::int32;
  rich.ple_dim = 16;
  rich.shared_kv = 2;
  rich.ffn_layers = {64, 32, 64, 32, 64};
  rich.n_expert = 4;
  rich.top_k = 2;
  rich.expert_ffn = 32;
  rich.moe_first_dense = true;
  add("gemma4rich", rich);
  runFuzz(std::move(seeds), ORV_FUZZ_SANITIZED ? 20 : 40);
}

TEST(LoaderFuzz, SparkModels) {
  testsupport::TmpDir dir;
  auto r = testsupport::SparkRecipe::tiny();
  r.embd_type = gguf::GgmlType::Q4_K;  // the fixed vocabulary: the smallest embedding
  const std::string p = dir.file("spark.gguf");
  ASSERT_TRUE(testsupport::generateSpark(r).write(p));
  std::vector<Seed> seeds;
  seeds.push_back(seedOf("spark", readAll(p)));
  runFuzz(std::move(seeds), ORV_FUZZ_SANITIZED ? 3 : 8);
}

// Flash-next dimensions are fixed (a real file is tens of gigabytes): the seed carries
// a small tokenizer, the per-layer embedding's hash metadata and a small table, so the
// load and its checks run (no generation: it would stop at the first missing weight).
TEST(LoaderFuzz, FlashNextModels) {
  namespace fnx = engine::flash_next;
  testsupport::TmpDir dir;
  testsupport::FnxFile f(9);
  f.tokenizer(1024);
  std::vector<std::uint64_t> off, voc;
  for (std::uint64_t h = 0; h < 16; ++h) {
    off.push_back(4 * h);
    voc.push_back(4);
  }
  f.meta().add_u64_array(fnx::kPleMultKey, std::vector<std::uint64_t>{0x9E3779B97F4A7C15ull, 1000003ull, 7ull});
  f.meta().add_u64_array(fnx::kPleOffsetKey, off);
  f.meta().add_u64_array(fnx::kPleVocabKey, voc);
  f.tensor(std::string(fnx::kPleTable), gguf::GgmlType::F32, {fnx::kPleRowW, 64}, 1.0f);
  f.tensor("output_norm.weight", gguf::GgmlType::F32, {fnx::kHidden}, 0.5f, 1.0f);
  const std::string p = dir.file("fnx.gguf");
  ASSERT_TRUE(f.write(p));
  std::vector<Seed> seeds;
  seeds.push_back(seedOf("flash_next", readAll(p)));
  seeds.back().generate = false;
  runFuzz(std::move(seeds), ORV_FUZZ_SANITIZED ? 20 : 40);
}

// ---------------------------------------------------------------------------------
// Media files: each kind goes through the engine call that loads it for a request, then
// the engine lets it go so that the next iteration loads afresh.
// ---------------------------------------------------------------------------------

// A model loaded for the call and unloaded after it (the projectors hang off their model).
Status withModel(runtime::RealEngine& eng, const char* id, runtime::ErrMsg& e,
                 const std::function<Status(runtime::LoadedModel&)>& call) {
  auto lm = eng.getOrLoad(id, e);
  if (!lm) return fail(lm.error());
  Status st = call(**lm);
  (*lm)->release();
  eng.unloadModel(id);
  return st;
}

// The document-parsing family at the sizes of the generated file: the trunk and decoder
// loaders the built-in row calls, given the file's shapes instead of the full model's.
class SmallParseFamily : public runtime::FamilyModel {
 public:
  SmallParseFamily(std::unique_ptr<engine::nemotron_parse::VisionTrunk> t,
                   std::unique_ptr<engine::nemotron_parse::Decoder> d)
      : trunk_(std::move(t)), dec_(std::move(d)) {}
  void bind(runtime::LoadedModel& lm) override {
    lm.nparse_trunk = trunk_.get();
    lm.nparse_dec = dec_.get();
  }

 private:
  std::unique_ptr<engine::nemotron_parse::VisionTrunk> trunk_;
  std::unique_ptr<engine::nemotron_parse::Decoder> dec_;
};

runtime::Family smallParseFamily() {
  namespace np = engine::nemotron_parse;
  return runtime::Family{"small document-parsing", {"nemotron-parse"},
                         [](runtime::RealEngine&, std::string_view, const gguf::ModelFile& mf,
                            runtime::ErrMsg& e) -> Result<runtime::FamilyBuild> {
                           auto trunk = np::VisionTrunk::load(mf, testsupport::kSmallTrunk);
                           if (!trunk) return fail(runtime::withText(e, trunk.error(), "vision trunk"));
                           auto dec = np::Decoder::load(mf, testsupport::kSmallDecoder);
                           if (!dec) return fail(runtime::withText(e, dec.error(), "decoder"));
                           runtime::FamilyBuild b;
                           b.obj = std::make_unique<SmallParseFamily>(std::move(*trunk), std::move(*dec));
                           b.template_ = runtime::ChatTemplate::chatml;
                           b.vocab = testsupport::kSmallDecoder.vocab;
                           b.eos = 2;
                           b.end_of_turn = {2};
                           return b;
                         }};
}

// Every media file kind the engine loads, each seed a small generated file: the Qwen-VL
// vision projector, the Gemma4 unified projector and its towered forms (vision alone, and
// vision with audio), the speech decoder and its audio projector, the speech talker and
// codec, the Nemotron vision-language tower and the document-parsing model. The two
// Nemotron kinds are loaded at the generated file's sizes (the engine's own sizes are
// those of the full models, gigabytes of weights); everything else is the engine's path
// as it stands.
TEST(LoaderFuzz, MediaModels) {
  testsupport::TmpDir dir;
  std::vector<Seed> seeds;
  auto add = [&](std::string name, std::string file, const testsupport::GenModel& m,
                 std::function<Status(runtime::RealEngine&, runtime::ErrMsg&)> load) {
    const std::string p = dir.file(name + ".gguf");
    ASSERT_TRUE(m.write(p).has_value()) << name;
    seeds.push_back(seedOf(std::move(name), readAll(p)));
    seeds.back().file = std::move(file);
    seeds.back().load = std::move(load);
  };

  auto qwenVision = [](runtime::RealEngine& eng, runtime::ErrMsg& e) -> Status {
    auto enc = eng.visionTower("qvl", e);
    runtime::MediaSteps& ms = eng.mediaSteps();
    {
      std::lock_guard<std::mutex> lk(ms.towers_mu);
      ms.towers.clear();
    }
    if (!enc) return fail(enc.error());
    return {};
  };
  add("qwen_vl_mmproj", "qvl-mmproj.gguf", testsupport::generateQwenVision(testsupport::QwenVisionRecipe::tiny()),
      qwenVision);

  auto gemma = [](runtime::RealEngine& eng, runtime::ErrMsg& e) -> Status {
    return withModel(eng, "g4", e, [&](runtime::LoadedModel& lm) -> Status {
      std::pmr::monotonic_buffer_resource arena;
      auto p = eng.g4MediaProjector(arena, lm, e);
      if (!p) return fail(p.error());
      return {};
    });
  };
  testsupport::MediaProjectorRecipe unified;  // width 256, the tiny Gemma4's
  add("gemma4_unified", "g4-mmproj.gguf", testsupport::generateMediaProjector(unified), gemma);
  auto vision = testsupport::VisionTowerRecipe::tiny();
  vision.out_dim = 256;
  add("gemma4_vision_tower", "g4-mmproj.gguf", testsupport::generateVisionTower(vision), gemma);
  auto audio = testsupport::AudioTowerRecipe::tiny();
  audio.out_dim = 256;
  audio.projection_dim = 256;
  add("gemma4_towers", "g4-mmproj.gguf", testsupport::generateMediaTowers(vision, audio), gemma);

  auto speech = [](runtime::RealEngine& eng, runtime::ErrMsg& e) -> Status {
    std::pmr::monotonic_buffer_resource arena;
    auto s = eng.asrStack(arena, e);
    {
      std::lock_guard<std::mutex> lk(eng.asr_mu);
      eng.asr_stack.reset();
    }
    if (!s) return fail(s.error());
    return {};
  };
  add("asr_decoder", "speech.gguf", testsupport::generateDense(testsupport::DenseRecipe::narrow("qwen3asr")), speech);
  auto enc = testsupport::AudioRecipe::tiny();
  enc.layers = 1;
  enc.out = 64;  // the narrow decoder's width
  add("asr_projector", "speech-mmproj.gguf", testsupport::generateAudio(enc), speech);

  auto tts = [](runtime::RealEngine& eng, runtime::ErrMsg& e) -> Status {
    std::pmr::monotonic_buffer_resource arena;
    auto s = eng.ttsStack(arena, e);
    {
      std::lock_guard<std::mutex> lk(eng.tts_mu);
      eng.tts_stack.reset();
    }
    if (!s) return fail(s.error());
    return {};
  };
  auto talker = testsupport::TalkerRecipe::tiny();
  talker.embd_type = gguf::GgmlType::Q8_0;  // the fixed text vocabulary: the smallest embedding it takes
  add("tts_talker", "talker.gguf", testsupport::generateTalker(talker), tts);
  {
    testsupport::tts_gen::CodecFile f;
    f.dims = testsupport::tts_gen::tinyCodecDims();
    f.weights = testsupport::tts_gen::codecWeights(f.dims, 7);
    const std::string p = dir.file("tts_codec.gguf");
    ASSERT_TRUE(testsupport::tts_gen::writeCodecFile(p, f).has_value());
    seeds.push_back(seedOf("tts_codec", readAll(p)));
    seeds.back().file = "codec.gguf";
    seeds.back().load = tts;
  }

  const auto vl = testsupport::NemotronVlRecipe::reduced();
  add("nemotron_vl_mmproj", "nvl-mmproj.gguf", testsupport::generateNemotronVl(vl),
      [](runtime::RealEngine& eng, runtime::ErrMsg& e) -> Status {
        return withModel(eng, "nvl", e, [&](runtime::LoadedModel& lm) -> Status {
          auto t = eng.nemotronVisionTower(lm, e);
          if (!t) return fail(t.error());
          return {};
        });
      });
  {
    const std::string p = dir.file("nemotron_parse.gguf");
    ASSERT_TRUE(testsupport::writeParseFile(p, {}));
    seeds.push_back(seedOf("nemotron_parse", readAll(p)));
    seeds.back().file = "nparse.gguf";
    seeds.back().load = [](runtime::RealEngine& eng, runtime::ErrMsg& e) -> Status {
      return withModel(eng, "nparse", e, [](runtime::LoadedModel&) -> Status { return {}; });
    };
  }

  EngineSetup setup;
  setup.tune = [](runtime::RealEngineConfig& c) {
    c.asr_model = "speech";
    c.asr_mmproj = "speech-mmproj";
    c.tts_talker = "talker";
    c.tts_codec = "codec";
  };
  // The text models the projectors hang off, and the small Nemotron loaders.
  setup.prepare = [vl](runtime::RealEngine& eng, const testsupport::TmpDir& d) {
    EXPECT_TRUE(testsupport::generateGemma4(testsupport::Gemma4Recipe::tiny()).write(d.file("g4.gguf")).has_value());
    EXPECT_TRUE(testsupport::generateNemotron(testsupport::NemotronRecipe::tiny("nemotron_h"))
                    .write(d.file("nvl.gguf"))
                    .has_value());
    eng.nmt_vision_steps.load = [dims = vl.dims](const gguf::ModelFile& mf) -> Result<runtime::NmtVisionPtr> {
      auto t = engine::nemotron_vl::VisionTower::load(mf, dims);
      if (!t) return fail(t.error());
      return runtime::NmtVisionPtr(t->release());
    };
    eng.families.insert(eng.families.begin(), smallParseFamily());
  };
  runFuzz(std::move(seeds), ORV_FUZZ_SANITIZED ? 30 : 60, setup);
}

TEST(LoaderFuzz, ReferenceModels) {
  std::vector<Seed> seeds;
  for (const char* name : {"qwen35-tiny-q8_0.gguf", "qwen35moe-tiny-q4_0.gguf"}) {
    const std::string p = testsupport::referenceModel(name);
    if (!p.empty()) seeds.push_back(seedOf(name, readAll(p)));
  }
  if (seeds.empty()) GTEST_SKIP() << "reference models not found";
  runFuzz(std::move(seeds), ORV_FUZZ_SANITIZED ? 6 : 12);
}

}  // namespace
