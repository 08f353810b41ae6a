// ctest-labels: asan;tsan
// The disk prefix store on hand-made snapshots: names, digests and the budget switch;
// the writer (51-character names, modes, duplicates, budget trimming down to 0); the
// index at opening (foreign files deleted, damaged ones kept); lookup (longest prefix,
// ties, another KV kind, a damaged file dropped at first use); the refresh that makes
// this run's writes visible; peer blobs; the cap on writer threads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <string>

#include "engine/kv_store.h"
#include "env.h"
#include "fsx.h"
#include "support/kv_snap.h"
#include "support/pattern.h"
#include "support/tmpdir.h"

namespace {

namespace ks = engine::kv_snapshot;
namespace kst = engine::kv_store;
namespace pattern = testsupport::pattern;
using engine::kv_cache::Kind;
using Bytes = std::vector<std::uint8_t>;
using testsupport::SnapRecipe;

constexpr std::string_view kCompat = "gguf=m;bytes=4242;fp=ffeeddccbbaa99887766554433221100";

std::string digestOf(std::span<const std::uint32_t> toks, std::string_view compat = kCompat) {
  auto d = kst::digestHex(compat, toks);
  return std::string(d.begin(), d.end());
}

SnapRecipe recipeOf(std::size_t n, Kind kind = Kind::fp16, std::uint64_t seed = 1) {
  SnapRecipe s;
  s.n = n;
  s.kind = kind;
  s.seed = seed;
  return s;
}

// A snapshot file image of the prompt's first n ids.
Bytes image(std::span<const std::uint32_t> prompt, std::size_t n, Kind kind = Kind::fp16,
            std::string_view compat = kCompat, std::uint64_t seed = 1) {
  auto snap = testsupport::makeSnapshot(recipeOf(n, kind, seed));
  return ks::serializeEntry(compat, prompt.first(n), *snap).value();
}

std::vector<std::string> names(const std::string& dir) {
  auto v = fsx::listDir(dir).value_or(std::vector<std::string>{});
  std::sort(v.begin(), v.end());
  return v;
}

std::unique_ptr<kst::DiskStore> open(const std::string& dir, std::size_t budget = 1u << 30) {
  return kst::DiskStore::init(budget, dir, kCompat, recipeOf(1).shape());
}

kst::WriteCtx writeCtx(const std::string& dir, std::span<const std::uint32_t> toks, std::uint64_t now,
                       std::size_t budget = 1u << 30, Kind kind = Kind::fp16) {
  kst::WriteCtx c;
  c.dir = dir;
  c.compat = kCompat;
  c.budget = budget;
  c.toks.assign(toks.begin(), toks.end());
  c.snap = testsupport::makeSnapshot(recipeOf(toks.size(), kind));
  c.now_s = now;
  return c;
}

std::uint64_t sizeOf(const std::string& path) { return fsx::statPath(path.c_str()).size; }

TEST(KvStoreNames, StemsDigestsNamesAndBudget) {
  const std::pair<const char*, std::optional<std::string>> stems[] = {
      {"/models/qwen.gguf", "qwen"}, {"a.b.gguf", "a.b"}, {"noext", "noext"}, {"dir.x/model", "model"},
      {"..gguf", std::nullopt},      {".gguf", std::nullopt}, {"...gguf", std::nullopt}, {"/m/", std::nullopt}};
  for (const auto& [path, want] : stems) EXPECT_EQ(kst::stemOf(path), want) << path;

  EXPECT_EQ(digestOf({}, ""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(digestOf({}, "abc"), "ba7816bf8f01cfea414140de5dae2223");
  const std::uint32_t ids[] = {1, 2, 0xFFFFFFFF};
  EXPECT_EQ(digestOf(ids, "x"), "a65a5027972d6cc79e742326eb81790d") << "compat, then the ids as u32 LE";

  const std::string d(32, 'a');
  EXPECT_EQ(kst::fileName(1700000000, d), "001700000000-" + d + ".orvkv");
  EXPECT_EQ(kst::fileName(1700000000, d).size(), 51u);
  EXPECT_EQ(kst::fileName(1234567890123, d).size(), 52u) << "a longer time is written in full";
  EXPECT_EQ(kst::DiskStore::digestFromName("1-" + d + ".orvkv"), d);
  EXPECT_EQ(kst::DiskStore::digestFromName("x-" + d + ".orvk"), std::nullopt);
  EXPECT_EQ(kst::DiskStore::digestFromName(d + ".orvkv"), std::nullopt);

  // The compat string binds a snapshot to the file's name, size and header bytes.
  const Bytes h1{1, 2, 3}, h2{1, 2, 4};
  EXPECT_TRUE(kst::compatString("m", 10, h1).starts_with("gguf=m;bytes=10;fp="));
  EXPECT_NE(kst::compatString("m", 10, h1), kst::compatString("m", 10, h2));

  const std::pair<const char*, std::size_t> budgets[] = {
      {"0", 0}, {"12", 12u << 20}, {"-1", 4096ull << 20}, {"+5", 4096ull << 20}, {"1_0", 4096ull << 20},
      {"", 4096ull << 20}, {"abc", 4096ull << 20}, {"99999999999999999999999", 4096ull << 20}};
  for (const auto& [v, want] : budgets) {
    setenv("ORV_PFX_DISK_MAX_MB", v, 1);
    EXPECT_EQ(kst::diskBudgetBytes(), want) << v;
  }
  unsetenv("ORV_PFX_DISK_MAX_MB");
  EXPECT_EQ(kst::diskBudgetBytes(), 4096ull << 20);
}

TEST(KvStoreWriter, NamesModesDuplicatesAndBudget) {
  testsupport::TmpDir tmp;
  const std::string dir = tmp.file("pfx");
  ASSERT_EQ(fsx::makeDir(dir), fsx::MakeDirResult::ok);
  const auto a = testsupport::snapTokens(20, 1), b = testsupport::snapTokens(20, 2), c = testsupport::snapTokens(20, 3);
  const std::string da = digestOf(a), db = digestOf(b), dc = digestOf(c);

  kst::writeEntrySync(writeCtx(dir, a, 100));
  ASSERT_EQ(names(dir), (std::vector<std::string>{"000000000100-" + da + ".orvkv"}));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/" + names(dir)[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(pattern::matches(names(dir)[0], "[0-9]{12}-[0-9a-f]{32}\\.orvkv"));

  // A newer file of the same prefix, in another kind, replaces the older one.
  kst::writeEntrySync(writeCtx(dir, a, 200, 1u << 30, Kind::q8));
  kst::writeEntrySync(writeCtx(dir, b, 300));
  EXPECT_EQ(names(dir), (std::vector<std::string>{"000000000200-" + da + ".orvkv", "000000000300-" + db + ".orvkv"}));

  // Over budget: the oldest go first until the rest fits.
  const std::uint64_t sb = sizeOf(dir + "/000000000300-" + db + ".orvkv");
  kst::writeEntrySync(writeCtx(dir, c, 400, 2 * sb));
  EXPECT_EQ(names(dir), (std::vector<std::string>{"000000000300-" + db + ".orvkv", "000000000400-" + dc + ".orvkv"}));
  // Budget 0: every file goes, the new one included; other names are not touched.
  ASSERT_TRUE(fsx::writeWhole(dir + "/notes.txt", "x"));
  kst::writeEntrySync(writeCtx(dir, a, 500, 0));
  EXPECT_EQ(names(dir), (std::vector<std::string>{"notes.txt"}));
}

// A directory of mixed files: which are indexed, deleted or kept at opening.
TEST(KvStoreIndex, OpeningKeepsDamagedFilesAndDeletesForeignOnes) {
  testsupport::TmpDir tmp;
  const std::string dir = tmp.file("pfx");
  ASSERT_EQ(fsx::makeDir(dir), fsx::MakeDirResult::ok);
  const auto p = testsupport::snapTokens(40, 5);
  const Bytes good = image(p, 20);
  auto put = [&](const std::string& name, const Bytes& bytes) { ASSERT_TRUE(fsx::writeWhole(dir + "/" + name, bytes)); };
  auto named = [](char c, int t = 1) { return kst::fileName(t, std::string(32, c)); };
  put(named('a'), good);
  put(named('b'), image(p, 20, Kind::fp16, "gguf=other;bytes=1"));  // another model
  Bytes magic = good;
  magic[0] ^= 1;
  put(named('c'), magic);
  Bytes version = good;
  version[8] = 2;
  put(named('d'), version);
  Bytes numerics = good;
  numerics[12] = 2;
  put(named('e'), numerics);
  put(named('f'), Bytes(good.begin(), good.begin() + 90));  // cut short
  put(named('g') + ".tmp", good);                            // a write cut short by a kill
  put("short-abc.orvkv", good);                            // no digest
  put(std::string(80, '1') + "-" + std::string(60, 'h') + ".orvkv", good);  // longer than the name buffer

  auto s = open(dir);
  ASSERT_NE(s, nullptr);
  auto idx = s->entries();
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_EQ(idx[0].name, named('a'));
  EXPECT_EQ(idx[0].n, 20u);
  auto left = names(dir);
  for (char c : {'b', 'c', 'd', 'e'}) EXPECT_EQ(std::count(left.begin(), left.end(), named(c)), 0) << c;
  EXPECT_EQ(std::count(left.begin(), left.end(), named('g') + ".tmp"), 0) << "temporary files are removed";
  EXPECT_EQ(left.size(), 4u) << "the damaged, misnamed and long-named files stay";
}

TEST(KvStoreLookup, LongestPrefixTiesKindsAndDamagedFiles) {
  testsupport::TmpDir tmp;
  const std::string dir = tmp.file("pfx");
  ASSERT_EQ(fsx::makeDir(dir), fsx::MakeDirResult::ok);
  const auto p = testsupport::snapTokens(60, 9);
  auto put = [&](char c, const Bytes& bytes) {
    ASSERT_TRUE(fsx::writeWhole(dir + "/" + kst::fileName(1, std::string(32, c)), bytes));
  };
  put('a', image(p, 20));
  put('b', image(p, 30, Kind::fp16, kCompat, 1));
  put('c', image(p, 30, Kind::fp16, kCompat, 2));  // same prefix, other contents
  put('d', image(p, 40, Kind::q8));
  put('e', image(p, 15));
  auto s = open(dir);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->entries().size(), 5u);

  // n = 40 is of another kind: ignored by lookup, yet advertised.
  auto hit = s->lookup(Kind::fp16, kst::MIN_REUSE, p);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->snap->n, 30u);
  // Of the two n = 30 entries the earlier in the index is read.
  std::uint64_t seed_of_first = 0;
  for (const auto& e : s->entries())
    if (e.n == 30) {
      seed_of_first = e.name[13] == 'b' ? 1 : 2;
      break;
    }
  EXPECT_TRUE(testsupport::sameSnapshot(*hit->snap, *testsupport::makeSnapshot(recipeOf(30, Kind::fp16, seed_of_first))));
  auto ads = s->topAds();
  ASSERT_EQ(ads.size(), 5u);
  EXPECT_EQ(ads[0].n, 40u);
  EXPECT_EQ(ads[4].n, 15u);

  // At least one prompt id is always left to prefill; 15 positions are never enough.
  EXPECT_EQ(s->lookup(Kind::fp16, kst::MIN_REUSE, std::span(p).first(30))->snap->n, 20u);
  EXPECT_EQ(s->lookup(Kind::fp16, kst::MIN_REUSE, std::span(p).first(21))->snap->n, 20u);
  EXPECT_FALSE(s->lookup(Kind::fp16, kst::MIN_REUSE, std::span(p).first(20)).has_value());
  auto q = p;
  q[17] ^= 1;  // diverges inside the 20-token prefix: only the 15-token entry matches
  EXPECT_FALSE(s->lookup(Kind::fp16, kst::MIN_REUSE, q).has_value());
  EXPECT_TRUE(s->lookup(Kind::q8, kst::MIN_REUSE, p).has_value());

  // A flipped bit in the KV rows: indexed (heads carry no CRC check), dropped when read.
  const std::string fa = dir + "/" + kst::fileName(1, std::string(32, 'a'));
  Bytes bad = fsx::readWholeAlloc(fa).value();
  bad[bad.size() / 2] ^= 0x10;  // inside the KV rows
  ASSERT_TRUE(fsx::writeWhole(fa, bad));
  auto s2 = open(dir);
  ASSERT_EQ(s2->entries().size(), 5u);
  EXPECT_FALSE(s2->lookup(Kind::fp16, kst::MIN_REUSE, std::span(p).first(25)).has_value());
  EXPECT_FALSE(fsx::statPath(fa.c_str()).ok) << "deleted at the first lookup";
  for (const auto& e : s2->entries()) EXPECT_EQ(e.dead, e.n == 20) << e.name;
  // A file gone from disk: marked dead, nothing else happens.
  const std::string fd = dir + "/" + kst::fileName(1, std::string(32, 'd'));
  ASSERT_TRUE(fsx::deletePath(fd));
  EXPECT_FALSE(s2->lookup(Kind::q8, kst::MIN_REUSE, p).has_value());
  EXPECT_EQ(s2->topAds().size(), 3u);
}

TEST(KvStoreRefresh, AWriteOfThisRunIsFoundAfterARefresh) {
  testsupport::TmpDir tmp;
  auto s = open(tmp.file("pfx"));
  ASSERT_NE(s, nullptr);
  const auto p = testsupport::snapTokens(30, 4);
  auto snap = testsupport::makeSnapshot(recipeOf(29));
  kst::persistAsync(*s, p, snap.release());
  kst::waitForWriters();
  ASSERT_EQ(names(s->dir()).size(), 1u);
  EXPECT_FALSE(s->lookup(Kind::fp16, kst::MIN_REUSE, p).has_value()) << "writers leave the index alone";
  auto ads = s->topAds();
  ASSERT_EQ(ads.size(), 1u);
  EXPECT_EQ(std::string(ads[0].digest.begin(), ads[0].digest.end()), digestOf(std::span(p).first(29)));
  auto hit = s->lookup(Kind::fp16, kst::MIN_REUSE, p);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->toks, std::vector<std::uint32_t>(p.begin(), p.begin() + 29));
  // The raw bytes a peer would be served.
  auto blob = s->readBlobByDigest(digestOf(std::span(p).first(29)));
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(*blob, fsx::readWholeAlloc(s->dir() + "/" + names(s->dir())[0]).value());
  EXPECT_FALSE(s->readBlobByDigest(std::string(32, '0')).has_value());
}

TEST(KvStorePeers, WantsAndAcceptBlob) {
  testsupport::TmpDir tmp;
  const auto p = testsupport::snapTokens(30, 6);
  const Bytes blob = image(p, 20);
  auto s = open(tmp.file("pfx"), 1u << 20);
  ASSERT_NE(s, nullptr);
  const std::string dg = digestOf(std::span(p).first(20));
  EXPECT_TRUE(s->wants(dg, blob.size()));
  EXPECT_FALSE(s->wants(dg, (1u << 20) + 1)) << "larger than the whole budget";

  Bytes bad = blob;
  bad[bad.size() - 1] ^= 1;
  EXPECT_FALSE(s->acceptBlob(bad)) << "bad CRC";
  Bytes longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(s->acceptBlob(longer)) << "a byte after the end section";
  EXPECT_FALSE(s->acceptBlob(image(p, 20, Kind::fp16, "gguf=other"))) << "another model";
  SnapRecipe wrong = recipeOf(20);
  wrong.pattern = "LAL";
  EXPECT_FALSE(s->acceptBlob(ks::serializeEntry(kCompat, std::span(p).first(20), *testsupport::makeSnapshot(wrong)).value()))
      << "does not fit the model";
  EXPECT_TRUE(names(s->dir()).empty());

  EXPECT_TRUE(s->acceptBlob(blob));
  ASSERT_EQ(names(s->dir()).size(), 1u);
  EXPECT_FALSE(s->wants(dg, blob.size())) << "held now";
  EXPECT_TRUE(s->lookup(Kind::fp16, kst::MIN_REUSE, p).has_value()) << "indexed at once";
  // Already held (in any kind): true, nothing written.
  EXPECT_TRUE(s->acceptBlob(image(p, 20, Kind::q8)));
  EXPECT_EQ(names(s->dir()).size(), 1u);
  // Over the budget: true, nothing written.
  auto small = open(tmp.file("small"), 100);
  EXPECT_TRUE(small->acceptBlob(blob));
  EXPECT_TRUE(names(small->dir()).empty());
}

// Writers beyond the cap are skipped and their snapshot reference is let go at once.
TEST(KvStoreWriters, AtMostTwoRunAtOnce) {
  testsupport::TmpDir tmp;
  auto s = open(tmp.file("pfx"));
  ASSERT_NE(s, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  bool open_gate = false;
  kst::testing::setWriterGate([&] {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return open_gate; });
  });
  std::vector<ks::SnapPtr> snaps;
  for (int i = 0; i < 3; ++i) {
    snaps.push_back(testsupport::makeSnapshot(recipeOf(20, Kind::fp16, i + 1)));
    snaps.back()->retain();
    kst::persistAsync(*s, testsupport::snapTokens(21, i + 1), snaps.back().get());
  }
  EXPECT_EQ(kst::testing::activeWriters(), kst::MAX_WRITERS);
  EXPECT_EQ(snaps[2]->rc.load(), 1u) << "the third was not persisted";
  {
    std::lock_guard<std::mutex> lk(mu);
    open_gate = true;
  }
  cv.notify_all();
  kst::waitForWriters();
  kst::testing::setWriterGate(nullptr);
  EXPECT_EQ(names(s->dir()).size(), 2u);
  for (auto& sp : snaps) EXPECT_EQ(sp->rc.load(), 1u);
}

}  // namespace

namespace {

// Lookups, refreshes, peer blobs and writers on one store at once (the ThreadSanitizer
// pass runs this): the index stays consistent and every snapshot reference comes back.
TEST(KvStoreConcurrency, IndexUsersAndWritersTogether) {
  testsupport::TmpDir tmp;
  auto s = open(tmp.file("pfx"));
  ASSERT_NE(s, nullptr);
  std::vector<std::vector<std::uint32_t>> prompts;
  std::vector<Bytes> blobs;
  for (std::uint64_t k = 0; k < 8; ++k) {
    prompts.push_back(testsupport::snapTokens(40, 100 + k));
    blobs.push_back(image(prompts.back(), 20 + k));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < blobs.size(); ++k) {
        const std::size_t i = (k + static_cast<std::size_t>(t) * 3) % blobs.size();
        switch (t) {
          case 0: EXPECT_TRUE(s->acceptBlob(blobs[i])); break;
          case 1: (void)s->lookup(Kind::fp16, kst::MIN_REUSE, prompts[i]); break;
          case 2: (void)s->topAds(); break;
          default: {
            auto snap = testsupport::makeSnapshot(recipeOf(30, Kind::fp16, i));
            kst::persistAsync(*s, prompts[i], snap.release());
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  kst::waitForWriters();
  for (const auto& p : prompts) {
    auto hit = s->lookup(Kind::fp16, kst::MIN_REUSE, p);
    ASSERT_TRUE(hit.has_value());
    EXPECT_GE(hit->snap->n, 20u);
  }
}

}  // namespace
