// The flash-next session file: a saved engine restores exactly; it serves a prompt only
// when at least one prompt token remains; truncation at every record boundary, a layer
// record of the wrong kind, a ring claiming more than four rows and another model's
// file are refused; the file is replaced whole; over-long paths create and write
// nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/flash_next/engine.h"
#include "fsx.h"
#include "support/tmpdir.h"

namespace {

namespace fnx = engine::flash_next;
using Ids = std::vector<std::uint32_t>;

// The session files are about 120 MB: keep them in memory-backed storage when there is.
std::string scratchRoot() {
  return std::filesystem::is_directory("/dev/shm") ? std::string("/dev/shm") : std::string();
}

struct Dir {
  std::string path;
  Dir() {
    std::string base = scratchRoot();
    if (base.empty()) base = std::filesystem::temp_directory_path().string();
    path = base + "/orv-sess-XXXXXX";
    if (!::mkdtemp(path.data())) std::abort();
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string file() const { return path + "/roza4zuv.fnxsess"; }
};

// An engine standing after n tokens with random contents in every array.
fnx::Engine filled(const fnx::Model& m, std::size_t n, std::uint32_t seed) {
  auto e = fnx::Engine::init(m);
  if (!e) std::abort();
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (std::size_t i = 0; i < n; ++i) e->toks.push_back(100 + static_cast<std::uint32_t>(i) * 7);
  e->ple_hist.resize(n * fnx::kStreamsW);
  for (float& v : e->ple_hist) v = u(g);
  for (std::size_t l = 0; l < fnx::kBlocks; ++l) {
    if (auto& st = e->gdn[l]) {
      st->seen = std::min<std::size_t>(n, 4);
      for (float& v : st->ring) v = u(g);
      for (std::size_t i = 0; i < st->state.size(); i += 97) st->state[i] = u(g);
    } else {
      e->kv_k[l].resize(n * fnx::kKvW);
      e->kv_v[l].resize(n * fnx::kKvW);
      for (float& v : e->kv_k[l]) v = u(g);
      for (float& v : e->kv_v[l]) v = u(g);
    }
  }
  return std::move(*e);
}

Ids promptOf(const fnx::Engine& e, std::size_t extra) {
  Ids p = e.toks;
  for (std::size_t i = 0; i < extra; ++i) p.push_back(9000 + static_cast<std::uint32_t>(i));
  return p;
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& b) {
  ASSERT_TRUE(fsx::writeWhole(path, b));
}

struct Models {
  fnx::Model a, b;
  Models() {
    a.compat = "gguf=one;bytes=100;fp=0123456789abcdef0123456789abcdef";
    b.compat = "gguf=one;bytes=100;fp=fedcba9876543210fedcba9876543210";
  }
};

TEST(FlashNextSession, RoundTripAndPromptRule) {
  Models ms;
  Dir d;
  fnx::Engine e = filled(ms.a, 3, 1);
  e.saveDiskAsync(d.path);
  fnx::testing::waitSessionWriters();
  // One file, mode 0600, no temporary left behind.
  std::size_t entries = 0;
  for (const auto& ent : std::filesystem::directory_iterator(d.path)) {
    ++entries;
    EXPECT_EQ(ent.path().filename(), "roza4zuv.fnxsess");
  }
  EXPECT_EQ(entries, 1u);
  struct stat st{};
  ASSERT_EQ(::stat(d.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<std::uint8_t> bytes = e.serializeAlloc();
  EXPECT_EQ(*fsx::readWholeAlloc(d.file()), bytes);
  // 36 delta-net records of 3,309,584 bytes each.
  EXPECT_EQ(bytes.size(), 4 + 4 + ms.a.compat.size() + 4 + 12 + 36 * 3309584 + 12 * (3 * 4 + 2 * 3 * 2048) + 4 +
                              3 * 40960);

  // n = P: nothing left to run, not used. P + 1: restored exactly.
  EXPECT_FALSE(fnx::Engine::loadDisk(ms.a, d.path, promptOf(e, 0)));
  auto r = fnx::Engine::loadDisk(ms.a, d.path, promptOf(e, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->toks, e.toks);
  EXPECT_EQ(r->ple_hist, e.ple_hist);
  for (std::size_t l = 0; l < fnx::kBlocks; ++l) {
    EXPECT_EQ(r->kv_k[l], e.kv_k[l]);
    EXPECT_EQ(r->kv_v[l], e.kv_v[l]);
    ASSERT_EQ(r->gdn[l].has_value(), e.gdn[l].has_value());
    if (e.gdn[l]) {
      EXPECT_EQ(r->gdn[l]->seen, 3u);
      EXPECT_EQ(r->gdn[l]->ring, e.gdn[l]->ring);
      EXPECT_EQ(r->gdn[l]->state, e.gdn[l]->state);
    }
  }
  EXPECT_EQ(r->scratch.size(), e.scratch.size());
  EXPECT_EQ(r->serializeAlloc(), bytes);
  // Tokens that do not prefix the prompt; another model's file (same tokens).
  Ids other = promptOf(e, 2);
  other[1] += 1;
  EXPECT_FALSE(fnx::Engine::loadDisk(ms.a, d.path, other));
  EXPECT_FALSE(fnx::Engine::loadDisk(ms.b, d.path, promptOf(e, 2)));
  // No file at all.
  Dir empty;
  EXPECT_FALSE(fnx::Engine::loadDisk(ms.a, empty.path, promptOf(e, 2)));

  // Two saves at once: the file is one of them whole, never a mix.
  fnx::Engine e2 = filled(ms.a, 5, 2);
  e2.saveDiskAsync(d.path);
  e.saveDiskAsync(d.path);
  fnx::testing::waitSessionWriters();
  const auto now = *fsx::readWholeAlloc(d.file());
  EXPECT_TRUE(now == bytes || now == e2.serializeAlloc());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path), std::filesystem::directory_iterator()), 1);
  e.deinit();
  e2.deinit();
  r->deinit();
}

TEST(FlashNextSession, DamagedFilesAreRefused) {
  Models ms;
  Dir d;
  fnx::Engine e = filled(ms.a, 2, 3);
  const std::vector<std::uint8_t> bytes = e.serializeAlloc();
  const Ids prompt = promptOf(e, 1);

  // Every boundary between fields and records, and one byte short of each.
  std::vector<std::size_t> cuts = {0, 3, 4, 8, 8 + ms.a.compat.size(), 12 + ms.a.compat.size()};
  std::size_t at = 12 + ms.a.compat.size() + 4 * e.toks.size();
  cuts.push_back(at);
  // Every record boundary; inside the records, each field boundary of the first record
  // of either kind (layers 0 and 3).
  for (std::size_t l = 0; l < fnx::kBlocks; ++l) {
    const std::vector<std::size_t> steps =
        e.gdn[l] ? std::vector<std::size_t>{4, 4, 4 + 4 * 40960, 4 + 4 * 786432}
                 : std::vector<std::size_t>{4, 4 + 4 * e.kv_k[l].size(), 4 + 4 * e.kv_v[l].size()};
    for (std::size_t i = 0; i < steps.size(); ++i) {
      at += steps[i];
      if (l == 0 || l == 3 || i + 1 == steps.size()) cuts.push_back(at);
    }
  }
  cuts.push_back(at += 4);  // the history count
  ASSERT_EQ(at + 4 * e.ple_hist.size(), bytes.size());
  std::vector<std::size_t> all = cuts;
  for (std::size_t i = 1; i < 12; ++i) all.push_back(cuts[i] - 1);  // inside the first records
  all.push_back(bytes.size() - 1);
  std::sort(all.begin(), all.end(), std::greater<>());
  // The shortest file there is (one position) still loads.
  {
    fnx::Engine one = filled(ms.a, 1, 4);
    writeBytes(d.file(), one.serializeAlloc());
    auto r = fnx::Engine::loadDisk(ms.a, d.path, promptOf(one, 1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->toks, one.toks);
    r->deinit();
    one.deinit();
  }
  writeBytes(d.file(), bytes);
  ASSERT_TRUE(fnx::Engine::loadDisk(ms.a, d.path, prompt));
  for (std::size_t c : all) {
    ASSERT_EQ(::truncate(d.file().c_str(), static_cast<off_t>(c)), 0);
    EXPECT_FALSE(fnx::Engine::loadDisk(ms.a, d.path, prompt)) << "cut at " << c;
  }

  // Edits of one word: a tag of the other kind, a ring claiming five rows, a history
  // or key list of the wrong length.
  const std::size_t rec0 = 12 + ms.a.compat.size() + 4 * e.toks.size();  // layer 0 (delta-net)
  const std::size_t rec3 = rec0 + 3 * (16 + 4 * (40960 + 786432));      // layer 3 (attention)
  auto put = [](std::vector<std::uint8_t> b, std::size_t off, std::uint32_t v) {
    std::memcpy(b.data() + off, &v, 4);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> b;
  };
  const std::size_t ple_at = bytes.size() - 4 * e.ple_hist.size() - 4;
  std::vector<std::uint8_t> short_ple(bytes.begin(), bytes.end() - 4 * fnx::kStreamsW);
  std::memcpy(short_ple.data() + ple_at, std::array<std::uint32_t, 1>{fnx::kStreamsW}.data(), 4);
  const Case cases[] = {
      {"attention tag at a delta-net layer", put(bytes, rec0, 2)},
      {"delta-net tag at an attention layer", put(bytes, rec3, 1)},
      {"unknown tag", put(bytes, rec0, 7)},
      {"five ring rows", put(bytes, rec0 + 4, 5)},
      {"ring count", put(bytes, rec0 + 8, 40959)},
      {"one history vector for two positions", short_ple},
      {"magic", put(bytes, 0, 0x464E5832)},
      {"n of 0", put(bytes, 8 + ms.a.compat.size(), 0)},
  };
  for (const Case& c : cases) {
    writeBytes(d.file(), c.b);
    EXPECT_FALSE(fnx::Engine::loadDisk(ms.a, d.path, prompt)) << c.what;
  }
  e.deinit();
}

TEST(FlashNextSession, LongPathsCreateAndWriteNothing) {
  Models ms;
  Dir d;
  // A parent chain, then a last component that makes the directory 4096 bytes: not
  // created. At 4095 bytes it is.
  std::string parent = d.path;
  while (parent.size() < 3900) parent += "/" + std::string(100, 'p');
  std::filesystem::create_directories(parent);
  const std::string at4096 = parent + "/" + std::string(4096 - parent.size() - 1, 'q');
  ASSERT_EQ(at4096.size(), 4096u);
  EXPECT_EQ(fnx::Engine::sessPath(at4096), at4096 + "/roza4zuv.fnxsess");
  struct stat st{};
  EXPECT_NE(::stat(at4096.c_str(), &st), 0);
  const std::string at4095 = at4096.substr(0, 4095);
  fnx::Engine::sessPath(at4095);
  EXPECT_TRUE(std::filesystem::is_directory(at4095));
  // A directory whose file path reaches 4096 bytes: nothing is written.
  fnx::Engine e = filled(ms.a, 1, 4);
  const std::string near = at4096.substr(0, 4096 - 17);  // + "/roza4zuv.fnxsess" = 4096
  e.saveDiskAsync(near);
  fnx::testing::waitSessionWriters();
  EXPECT_TRUE(std::filesystem::is_directory(near));
  EXPECT_TRUE(std::filesystem::is_empty(near));
  e.deinit();
}

}  // namespace
