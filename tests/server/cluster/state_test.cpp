// The state document over real sources: a real engine with three loaded models whose
// disk stores hold ten snapshots each, and session and memory stores with more documents
// than the document lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory_resource>
#include <string>
#include <vector>

#include "engine/kv_store.h"
#include "env.h"
#include "fsx.h"
#include "runtime/runtime.h"
#include "server/cluster.h"
#include "server/http.h"
#include "server/memories.h"
#include "server/sessions/sessions.h"
#include "support/kv_snap.h"
#include "support/model_gen.h"
#include "support/recording_responder.h"
#include "support/tmpdir.h"

namespace cl = server::cluster;
namespace kst = engine::kv_store;

namespace {

// GET /cluster/state on the handler, read back.
cl::Cluster::State stateOf(server::http::Handler& h) {
  std::pmr::monotonic_buffer_resource arena;
  server::http::Request req;
  req.method = "GET";
  req.target = "/cluster/state";
  // The same "k" that both tests hand to Cluster::init as its fourth argument.
  req.cluster_token = "k";
  testsupport::RecordedAnswer a;
  EXPECT_TRUE(h.handleInner(arena, req, a.responder()).has_value());
  EXPECT_EQ(a.status, 200);
  auto st = cl::parseState(a.body);
  EXPECT_TRUE(st.has_value()) << a.body;
  // A gtest ASSERT cannot be used in a function that returns a value, so a failed parse yields an
  // empty State here and the callers' size assertions stop the test.
  return st.value_or(cl::Cluster::State{});
}

// Thirty snapshots exist, ten per model, and eight per model are expected: those of 25 down to 18
// positions. The ones of 17 and 16 are left out.
TEST(ClusterStateDocument, ThreeModelsOfTenSnapshotsGive24Ads) {
  testsupport::TmpDir dir;
  auto recipe = testsupport::ModelRecipe::tiny("qwen35");
  ASSERT_TRUE(testsupport::generateModel(recipe).write(dir.file("a.gguf")));
  std::filesystem::copy_file(dir.file("a.gguf"), dir.file("b.gguf"));
  std::filesystem::copy_file(dir.file("a.gguf"), dir.file("c.gguf"));
  setenv("ORV_NATIVE", "0", 1);
  setenv("ORV_PFX_DIR", dir.file("pfx").c_str(), 1);
  env::resetForTests();
  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir.path();
  cfg.default_model = "a";
  cfg.queue_timeout_ms = 5000;
  runtime::RealEngine eng(cfg);
  for (const char* id : {"a", "b", "c"}) {
    runtime::ErrMsg e;
    // The handle is released at once; what follows reaches the model's disk store by id.
    auto got = eng.getOrLoad(id, e);
    ASSERT_TRUE(got.has_value()) << e.msg;
    (*got)->release();
    // Ten snapshots of 16 .. 25 positions, written as the generation loop's writers do.
    kst::DiskStore* store = eng.diskOf(id);
    ASSERT_NE(store, nullptr);
    for (std::size_t n = 16; n < 26; ++n) {
      kst::WriteCtx ctx;
      // Directory, compat and budget come from the engine's own store, so the entries land where
      // that engine keeps this model's snapshots.
      ctx.dir = store->dir();
      ctx.compat = store->compat();
      ctx.budget = store->budget();
      // The digest check below rebuilds these tokens with the same call, so the arguments in both
      // places must agree.
      ctx.toks = testsupport::snapTokens(n, n);
      testsupport::SnapRecipe snap;
      snap.n = n;
      ctx.snap = testsupport::makeSnapshot(snap);
      // Times rise with n, from 1016 to 1025, so the longest snapshot is also the latest.
      ctx.now_s = 1000 + n;
      kst::writeEntrySync(ctx);
    }
  }
  // setenv acts on the whole process, so both variables are removed again for the tests that
  // follow.
  unsetenv("ORV_PFX_DIR");
  unsetenv("ORV_NATIVE");
  env::resetForTests();

  auto node = cl::Cluster::init(std::nullopt, std::nullopt, "127.0.0.1:1", "k", false).value();
  server::http::Handler h;
  h.engine = runtime::Engine(&eng);
  // The handler gets a plain pointer; node keeps ownership and must outlive the requests.
  h.cluster = node.get();
  cl::Cluster::State st = stateOf(h);
  ASSERT_EQ(st.loaded.size(), 3u);
  // Fatal, because the loop indexes both lists by these sizes.
  ASSERT_EQ(st.cache.size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) {
    const cl::CachePeerAd& ad = st.cache[i];
    // Entry 17, for example, belongs to loaded[2] and is second in its group: 25 - 17 % 8 = 24
    // positions.
    EXPECT_EQ(ad.model, st.loaded[i / 8]) << i << ": registry order, 8 per model";
    EXPECT_EQ(ad.n, 25 - i % 8) << i << ": most positions first";
    EXPECT_EQ(ad.digest.size(), 32u);
    EXPECT_EQ(ad.compat, eng.diskOf(ad.model)->compat());
    EXPECT_EQ(ad.digest, std::string(kst::digestHex(ad.compat, testsupport::snapTokens(ad.n, ad.n)).data(), 32));
    // The advertised size must match the blob the engine returns for the same model and digest.
    auto blob = eng.cacheBlob(ad.model, ad.digest);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(ad.bytes, blob->size());
  }
}

// Of 70 valid sessions and 40 scopes, six sessions and eight scopes are dropped.
TEST(ClusterStateDocument, FilesAreCapped) {
  testsupport::TmpDir dir;
  auto sessions = server::sessions::SessionStore::init(dir.file("sessions"), 24000);
  auto memories = server::memories::MemoryStore::init(dir.file("memories"), "embed", 4);
  ASSERT_NE(sessions, nullptr);
  ASSERT_NE(memories, nullptr);
  for (int i = 0; i < 70; ++i) {
    // The revision follows from the name, s0 holding 1 and s69 holding 70, so it can be checked
    // whatever order the files are listed in. Scopes use an offset of 100 instead, which tells the
    // two kinds apart.
    ASSERT_TRUE(fsx::writeWhole(dir.file("sessions/s" + std::to_string(i) + ".json"),
                                R"({"v":1,"rev":)" + std::to_string(i + 1) + R"(,"summary":"","turns":[]})"));
  }
  ASSERT_TRUE(fsx::writeWhole(dir.file("sessions/.hidden.json"), R"({"v":1,"rev":9})"));  // not a valid id
  ASSERT_TRUE(fsx::writeWhole(dir.file("sessions/notes.txt"), "x"));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(fsx::writeWhole(dir.file("memories/u" + std::to_string(i) + ".json"),
                                R"({"scope":"u)" + std::to_string(i) + R"(","seq":)" + std::to_string(i + 100) +
                                    R"(,"items":[]})"));
  }
  auto node = cl::Cluster::init(std::nullopt, std::nullopt, "127.0.0.1:1", "k", false).value();
  server::http::Handler h;
  h.cluster = node.get();
  h.sessions = sessions.get();
  h.memories = memories.get();
  cl::Cluster::State st = stateOf(h);
  ASSERT_EQ(st.files.size(), 96u);

  // The first 64 sessions in directory order, then the first 32 scopes in listing order.
  std::vector<std::string> listed;
  const std::vector<std::string> names = fsx::listDir(dir.file("sessions")).value();
  for (const std::string& n : names) {
    // The suffix test comes first, so size() - 5 cannot wrap around on a shorter name.
    if (n.ends_with(".json") && server::sessions::validId(n.substr(0, n.size() - 5))) listed.push_back(n);
  }
  std::pmr::monotonic_buffer_resource arena;
  std::vector<std::string> scopes = memories->listScopes(arena);
  for (std::size_t i = 0; i < 96; ++i) {
    const cl::FilePeerAd& f = st.files[i];
    if (i < 64) {
      EXPECT_EQ(f.kind, 's');
      EXPECT_EQ(f.name + ".json", listed[i]);
      // Dropping the leading letter leaves the number: s41 must carry revision 42.
      EXPECT_EQ(f.rev, std::stoul(f.name.substr(1)) + 1);
      EXPECT_EQ(f.bytes, fsx::statPath(dir.file("sessions/" + listed[i]).c_str()).size);
    } else {
      EXPECT_EQ(f.kind, 'm');
      // Entries 64 to 95 map to scopes 0 to 31.
      EXPECT_EQ(f.name, scopes[i - 64]);
      EXPECT_EQ(f.rev, std::stoul(f.name.substr(1)) + 100);
      EXPECT_EQ(f.bytes, fsx::statPath(dir.file("memories/" + f.name + ".json").c_str()).size);
    }
  }

  // A session file that is not JSON is listed with revision 0 and its real size; a
  // negative revision reads as 0 as well.
  testsupport::TmpDir small;
  auto few = server::sessions::SessionStore::init(small.file("sessions"), 24000);
  ASSERT_TRUE(fsx::writeWhole(small.file("sessions/junk.json"), "not json at all"));
  ASSERT_TRUE(fsx::writeWhole(small.file("sessions/neg.json"), R"({"rev":-4})"));
  h.sessions = few.get();
  // Without a memory store, both expected entries must be sessions.
  h.memories = nullptr;
  st = stateOf(h);
  ASSERT_EQ(st.files.size(), 2u);
  for (const cl::FilePeerAd& f : st.files) {
    EXPECT_EQ(f.rev, 0u) << f.name;
    // The two files are told apart by name, so their order does not matter; the sizes are the
    // lengths of the texts written above.
    EXPECT_EQ(f.bytes, f.name == "junk" ? 15u : 10u) << f.name;
  }
}

}  // namespace
