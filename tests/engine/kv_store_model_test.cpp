// The disk prefix store on a generated hybrid model in a temporary ORV_PFX_DIR: a
// prefix persisted by one process restores in a second one for a prompt of n + 1 ids
// (not n, never a 15-position prefix) and gives the tokens of a cold run; a model file
// of the same name and size but other contents drops the old snapshots at load; names
// that would escape the root give no store.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "engine/kv_store.h"
#include "engine/runner/runner.h"
#include "env.h"
#include "fsx.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

extern char** environ;

namespace {

namespace kst = engine::kv_store;
using engine::runner::GenerateOpts;
using engine::runner::HybridModel;

constexpr const char* kChildVar = "ORV_KVSTORE_TEST_MODEL";

testsupport::GenModel tinyModel(std::string name = "tiny") {
  auto r = testsupport::ModelRecipe::tiny("qwen35");
  r.pattern = "LALA";
  r.layers = 4;
  r.name = std::move(name);
  return testsupport::generateModel(r);
}

std::vector<std::uint32_t> prompt(std::size_t n, std::uint32_t salt = 0) { return testsupport::promptIds(n, salt); }
using testsupport::greedy;

void clearMemory(HybridModel& m) {
  std::lock_guard<std::mutex> lk(m.pfx_mu);
  m.pfx.deinit();
}

// Positions of the snapshots the memory cache holds.
std::vector<std::size_t> cachedPositions(HybridModel& m) {
  std::lock_guard<std::mutex> lk(m.pfx_mu);
  std::vector<std::size_t> v;
  for (std::size_t i = 0; i < m.pfx.len; ++i) v.push_back(m.pfx.entries[i].snap->n);
  return v;
}

struct PfxEnv {
  explicit PfxEnv(const std::string& dir) { setenv("ORV_PFX_DIR", dir.c_str(), 1); }
  ~PfxEnv() { unsetenv("ORV_PFX_DIR"); }
};

// Portable products: the store does not care, and loads stay quick (the child process
// inherits the setting).
class PortableEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("ORV_NATIVE", "0", 1);
    env::resetForTests();
  }
};
const auto* const kPortable = ::testing::AddGlobalTestEnvironment(new PortableEnv);

// A 15-position snapshot of a prompt, written as the generation loop's writer would.
void writeShortPrefix(HybridModel& m, std::span<const std::uint32_t> ids) {
  auto st = m.state(16, engine::kv_cache::Kind::fp16).value();
  std::vector<float> logits(m.vocab);
  m.prefillHybridBatch(ids, 0, 15, st, logits.data());
  kst::WriteCtx c;
  c.dir = m.disk->dir();
  c.compat = m.disk->compat();
  c.budget = m.disk->budget();
  c.toks.assign(ids.begin(), ids.begin() + 15);
  c.snap.reset(engine::runner::HybridSnapshot::capture(st, 15).value());
  c.now_s = kst::epochSeconds();
  kst::writeEntrySync(c);
}

TEST(KvStoreModel, ASecondProcessRestoresThePersistedPrefix) {
  testsupport::TmpDir tmp;
  const std::string path = tmp.file("tiny.gguf");
  ASSERT_TRUE(tinyModel().write(path));
  PfxEnv pfx(tmp.file("pfx"));
  {
    auto lm = testsupport::openAndLoad(path);
    ASSERT_TRUE(lm.has_value());
    HybridModel& m = *lm->model;
    ASSERT_NE(m.disk, nullptr);
    EXPECT_EQ(m.disk->dir(), tmp.file("pfx") + "/tiny");
    // A 30-id prompt captures its first 29 positions; the writer puts them on disk.
    ASSERT_TRUE(engine::runner::generateIds(m, prompt(30), greedy(4), nullptr, GenerateOpts{}).has_value());
    writeShortPrefix(m, prompt(40, 3));
    kst::waitForWriters();
    auto files = fsx::listDir(m.disk->dir()).value();
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) EXPECT_EQ(f.size(), 51u) << f;
  }
  std::string var = std::string(kChildVar) + "=" + path;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(var.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=KvStoreModel.ChildRestoresFromDisk";
  char* argv[] = {const_cast<char*>("self"), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (its output is above)";
}

// Run by the test above in a fresh process (skipped otherwise).
TEST(KvStoreModel, ChildRestoresFromDisk) {
  const char* path = std::getenv(kChildVar);
  if (!path) GTEST_SKIP() << "runs as the second process of ASecondProcessRestoresThePersistedPrefix";
  auto lm = testsupport::openAndLoad(path);
  ASSERT_TRUE(lm.has_value());
  HybridModel& m = *lm->model;
  ASSERT_NE(m.disk, nullptr);
  ASSERT_EQ(m.disk->entries().size(), 2u);
  GenerateOpts off;
  off.prefix_cache = false;

  // Exactly n ids: the stored 29 positions would leave nothing to prefill.
  clearMemory(m);
  const auto n_ids = prompt(29);
  auto cold = engine::runner::generateIds(m, n_ids, greedy(6), nullptr, off);
  auto warm = engine::runner::generateIds(m, n_ids, greedy(6), nullptr, GenerateOpts{});
  ASSERT_TRUE(cold && warm);
  EXPECT_EQ(cachedPositions(m), (std::vector<std::size_t>{28})) << "only the run's own capture";
  EXPECT_EQ(warm->ids, cold->ids);

  // n + 1 ids: restored from disk (and cached in memory with the file's ids).
  clearMemory(m);
  const auto n1_ids = prompt(30);
  cold = engine::runner::generateIds(m, n1_ids, greedy(6), nullptr, off);
  warm = engine::runner::generateIds(m, n1_ids, greedy(6), nullptr, GenerateOpts{});
  ASSERT_TRUE(cold && warm);
  EXPECT_EQ(cachedPositions(m), (std::vector<std::size_t>{29}));
  {
    std::lock_guard<std::mutex> lk(m.pfx_mu);
    EXPECT_EQ(m.pfx.entries[0].toks, std::vector<std::uint32_t>(n1_ids.begin(), n1_ids.begin() + 29));
  }
  EXPECT_EQ(warm->ids, cold->ids) << "a restored prefix continues exactly like a cold prefill";

  // A 15-position prefix is never used, however long the prompt.
  clearMemory(m);
  warm = engine::runner::generateIds(m, prompt(40, 3), greedy(2), nullptr, GenerateOpts{});
  ASSERT_TRUE(warm);
  EXPECT_EQ(cachedPositions(m), (std::vector<std::size_t>{39}));
  kst::waitForWriters();
}

// Same stem and size, other header: the snapshots of the old file are deleted at load.
TEST(KvStoreModel, AnotherFileOfTheSameNameAndSizeDropsTheSnapshots) {
  testsupport::TmpDir tmp;
  const std::string path = tmp.file("tiny.gguf");
  PfxEnv pfx(tmp.file("pfx"));
  std::string compat_a;
  {
    auto lm = testsupport::writeAndLoad(tinyModel("aaaa"), path);
    ASSERT_TRUE(lm.has_value());
    ASSERT_TRUE(engine::runner::generateIds(*lm->model, prompt(30), greedy(1), nullptr, GenerateOpts{}));
    kst::waitForWriters();
    compat_a = lm->model->disk->compat();
    EXPECT_EQ(fsx::listDir(lm->model->disk->dir())->size(), 1u);
  }
  const std::uint64_t size_a = fsx::statPath(path.c_str()).size;
  {
    auto lm = testsupport::writeAndLoad(tinyModel("bbbb"), path);
    ASSERT_TRUE(lm.has_value());
    ASSERT_EQ(fsx::statPath(path.c_str()).size, size_a);
    const std::string compat_b = lm->model->disk->compat();
    EXPECT_NE(compat_b, compat_a);
    EXPECT_EQ(compat_b.substr(0, compat_b.find(";fp=")), compat_a.substr(0, compat_a.find(";fp=")));
    EXPECT_TRUE(fsx::listDir(lm->model->disk->dir())->empty());
    EXPECT_TRUE(lm->model->disk->entries().empty());
  }
}

TEST(KvStoreModel, NoStoreWithoutAUsableDirectoryOrStem) {
  testsupport::TmpDir tmp;
  ASSERT_TRUE(fsx::writeWhole(tmp.file("file"), "x"));
  const auto model = tinyModel();
  struct Row {
    const char* what;
    std::optional<std::string> pfx_dir;
    std::string file;
  };
  const Row rows[] = {
      {"unset", std::nullopt, "m.gguf"},
      {"empty", std::string(), "m.gguf"},
      {"root under a regular file", tmp.file("file") + "/pfx", "m.gguf"},
      {"stem '.'", tmp.file("pfx"), "..gguf"},
      {"empty stem", tmp.file("pfx"), ".gguf"},
      {"stem '..'", tmp.file("pfx"), "...gguf"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.pfx_dir)
      setenv("ORV_PFX_DIR", r.pfx_dir->c_str(), 1);
    else
      unsetenv("ORV_PFX_DIR");
    auto lm = testsupport::writeAndLoad(model, tmp.file(r.file));
    ASSERT_TRUE(lm.has_value()) << "the load never fails because of the store";
    EXPECT_EQ(lm->model->disk, nullptr);
  }
  unsetenv("ORV_PFX_DIR");
  EXPECT_TRUE(fsx::listDir(tmp.file("pfx")).value_or(std::vector<std::string>{}).empty())
      << "no store directory was made for a refused stem";
}

}  // namespace
