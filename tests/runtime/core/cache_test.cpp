// ctest-labels: asan
// The engine's cluster cache operations and the start-up hooks over them, on a
// generated tiny hybrid model with a disk prefix store: which advertised snapshots the
// engine wants, which pulled blobs it accepts (and writes), its ads and raw blobs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/kv_snapshot.h"
#include "engine/kv_store.h"
#include "engine/runner/runner.h"
#include "env.h"
#include "fsx.h"
#include "main.h"
#include "runtime/runtime.h"
#include "server/http.h"
#include "support/kv_snap.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace {

namespace ks = engine::kv_snapshot;
using Bytes = std::vector<std::uint8_t>;

// Holds a loaded tiny model together with the directory its files live in. Members are destroyed
// in reverse order, so the engine goes before dir does. The pointer m is borrowed from the engine
// and must not be used once eng is gone.
struct Rig {
  testsupport::TmpDir dir;
  std::unique_ptr<runtime::RealEngine> eng;
  engine::runner::HybridModel* m = nullptr;

  Rig() {
    // These variables must be set before the engine is built and the model loaded, because the
    // constructor clears them again before it returns. Each change of the environment is followed
    // by resetForTests.
    setenv("ORV_NATIVE", "0", 1);
    setenv("ORV_PFX_DIR", dir.file("pfx").c_str(), 1);
    // One MiB is 1048576 bytes; the "over the budget" row below offers 1048577.
    setenv("ORV_PFX_DISK_MAX_MB", "1", 1);
    env::resetForTests();
    auto r = testsupport::ModelRecipe::tiny("qwen35");
    r.pattern = "LALA";
    r.layers = 4;
    EXPECT_TRUE(testsupport::generateModel(r).write(dir.file("tiny.gguf")));
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir.path();
    cfg.default_model = "tiny";
    cfg.queue_timeout_ms = 5000;
    eng = std::make_unique<runtime::RealEngine>(cfg);
    runtime::ErrMsg e;
    auto got = eng->getOrLoad("tiny", e);
    EXPECT_TRUE(got) << e.msg;
    if (got) {
      // The reference is released right after this, so every later use of m relies on the engine
      // keeping the idle model loaded.
      m = (*got)->model;
      (*got)->release();
    }
    // The environment belongs to the whole process, so a later test would otherwise inherit a path
    // inside this rig's temporary directory.
    unsetenv("ORV_PFX_DIR");
    unsetenv("ORV_PFX_DISK_MAX_MB");
    unsetenv("ORV_NATIVE");
    env::resetForTests();
  }

  // A snapshot of the model after the first n ids, as a peer would send it.
  Bytes blob(std::span<const std::uint32_t> ids, std::size_t n, std::string_view compat = {}) {
    // The state has room for n + 1 positions while the prefill fills 0 to n - 1. The logits are
    // only an output buffer the prefill call is given; they are not read.
    auto st = m->state(n + 1, engine::kv_cache::Kind::fp16).value();
    std::vector<float> logits(m->vocab);
    m->prefillHybridBatch(ids, 0, n, st, logits.data());
    ks::SnapPtr snap(engine::runner::HybridSnapshot::capture(st, n).value());
    return ks::serializeEntry(compat.empty() ? m->disk->compat() : compat, ids.first(n), *snap).value();
  }
  // Counts directory entries without looking at names, so any stray file would shift the expected
  // totals too.
  std::size_t files() { return fsx::listDir(m->disk->dir()).value().size(); }
};

// The digest depends on the compat string as well as the ids. It is returned as a std::string so
// that the rows below can cut or extend it by one character.
std::string digestOf(std::string_view compat, std::span<const std::uint32_t> toks) {
  auto d = engine::kv_store::digestHex(compat, toks);
  return std::string(d.begin(), d.end());
}

TEST(CacheHooks, WantsAcceptIndexAndBlobs) {
  Rig rig;
  ASSERT_NE(rig.m, nullptr);
  ASSERT_NE(rig.m->disk, nullptr);
  runtime::Engine eng(rig.eng.get());
  runtime::StubEngine stub_impl({"tiny"});
  runtime::Engine stub(&stub_impl);
  const std::string compat = rig.m->disk->compat();
  // The prompt is longer than both stored prefixes, 20 and 25 ids, so each of them leaves ids
  // still to compute when the whole prompt runs at the end.
  const auto p = testsupport::promptIds(30, 1);
  const Bytes good = rig.blob(p, 20);
  const std::string dg = digestOf(compat, std::span(p).first(20));

  struct WantRow {
    const char* what;
    runtime::Engine e;
    std::string model, digest;
    std::uint64_t bytes;
    std::string compat;
    bool want;
  };
  // Each refused row changes one argument of the last, wanted row, so a refusal can be traced to
  // that argument alone. Nothing has been accepted yet, which the last row depends on.
  const WantRow wants[] = {
      {"stub engine", stub, "tiny", dg, good.size(), compat, false},
      {"model not loaded", eng, "other", dg, good.size(), compat, false},
      {"digest of 31 bytes", eng, "tiny", dg.substr(1), good.size(), compat, false},
      {"digest of 33 bytes", eng, "tiny", dg + "0", good.size(), compat, false},
      {"compat differs", eng, "tiny", dg, good.size(), compat + "x", false},
      {"over the budget", eng, "tiny", dg, (1u << 20) + 1, compat, false},
      {"new prefix", eng, "tiny", dg, good.size(), compat, true},
  };
  for (const WantRow& r : wants) EXPECT_EQ(r.e.cacheWants(r.model, r.digest, r.bytes, r.compat), r.want) << r.what;

  Bytes bad_crc = good;
  // Flips a single bit in the middle and keeps the length, so the size cannot give the damage
  // away.
  bad_crc[bad_crc.size() / 2] ^= 4;
  testsupport::SnapRecipe other;  // the store's compat, another model's shape
  other.pattern = "LAL";
  const Bytes misfit =
      ks::serializeEntry(compat, std::span(p).first(5), *testsupport::makeSnapshot(other)).value();
  struct AcceptRow {
    const char* what;
    runtime::Engine e;
    std::string model;
    const Bytes* bytes;
    bool ok;
    std::size_t files_after;
  };
  // The order matters: files_after is a running total. The refused blobs must leave the directory
  // empty, the valid one brings it to 1, and sending it again must keep it at 1.
  const AcceptRow accepts[] = {
      {"stub engine", stub, "tiny", &good, false, 0},
      {"model not loaded", eng, "other", &good, false, 0},
      {"bad CRC", eng, "tiny", &bad_crc, false, 0},
      {"shape of another model", eng, "tiny", &misfit, false, 0},
      {"valid", eng, "tiny", &good, true, 1},
      {"already held: true, nothing written", eng, "tiny", &good, true, 1},
  };
  for (const AcceptRow& r : accepts) {
    EXPECT_EQ(r.e.cacheAccept(r.model, *r.bytes), r.ok) << r.what;
    EXPECT_EQ(rig.files(), r.files_after) << r.what;
  }
  // The same arguments as the "new prefix" row, with the opposite answer now that the blob is
  // stored.
  EXPECT_FALSE(eng.cacheWants("tiny", dg, good.size(), compat)) << "held now";

  // Ads and raw blobs for the cluster state and the cache route.
  auto ads = eng.cacheIndex();
  ASSERT_EQ(ads.size(), 1u);
  EXPECT_EQ(ads[0].model, "tiny");
  EXPECT_EQ(ads[0].n, 20u);
  EXPECT_EQ(ads[0].bytes, good.size());
  EXPECT_EQ(ads[0].compat, compat);
  EXPECT_EQ(std::string(ads[0].digest.begin(), ads[0].digest.end()), dg);
  EXPECT_EQ(eng.cacheBlob("tiny", dg), good);
  // This digest has the right length of 32 characters but names nothing stored, so the lookup
  // itself has to miss.
  EXPECT_FALSE(eng.cacheBlob("tiny", std::string(32, 'f')).has_value());
  EXPECT_FALSE(eng.cacheBlob("other", dg).has_value());
  EXPECT_TRUE(stub.cacheIndex().empty());
  EXPECT_FALSE(stub.cacheBlob("tiny", dg).has_value());

  // The hooks start-up hands to the cluster, with the handler as context.
  server::http::Handler h;
  // The hook is made once, while h has no engine. The assignments to h.engine below must show
  // through its context, so h has to outlive the hook.
  const server::cluster::CacheHook hook = main_::cacheHook(h);
  // Shares its first 20 ids with the stored blob but has a digest of its own, so it counts as new
  // and becomes the second file.
  const Bytes second = rig.blob(p, 25);
  server::cluster::CachePeerAd ad{"tiny", digestOf(compat, std::span(p).first(25)), 25, second.size(), compat};
  EXPECT_FALSE(hook.wants(hook.ctx, ad)) << "no engine";
  EXPECT_FALSE(hook.accept(hook.ctx, "tiny", second));
  h.engine = eng;
  EXPECT_TRUE(hook.wants(hook.ctx, ad));
  EXPECT_TRUE(hook.accept(hook.ctx, "tiny", second));
  EXPECT_FALSE(hook.wants(hook.ctx, ad));
  EXPECT_EQ(rig.files(), 2u);
  h.engine = stub;
  EXPECT_FALSE(hook.accept(hook.ctx, "tiny", second));

  // An accepted blob is indexed at once: it serves this node's next prompt from disk.
  {
    // Empties the in-memory prefix cache, leaving the files as the source for the next prompt. The
    // inner scope gives up pfx_mu before generateIds runs.
    std::lock_guard<std::mutex> lk(rig.m->pfx_mu);
    rig.m->pfx.deinit();
  }
  ASSERT_TRUE(engine::runner::generateIds(*rig.m, p, testsupport::greedy(1), nullptr, engine::runner::GenerateOpts{}));
  engine::kv_store::waitForWriters();
  std::lock_guard<std::mutex> lk(rig.m->pfx_mu);
  ASSERT_GE(rig.m->pfx.len, 1u);
  // Both files match the 30-id prompt; 25 shows that the longer prefix was restored, not the one
  // of 20.
  EXPECT_EQ(rig.m->pfx.entries[0].snap->n, 25u);
  EXPECT_EQ(rig.m->pfx.entries[0].toks.size(), 25u) << "the ids of the peer's file";
}

}  // namespace
