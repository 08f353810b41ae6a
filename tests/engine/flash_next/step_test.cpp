// The flash-next one-token step on a full-size sparse file (three blocks with values,
// the others holes that leave the streams as they are): a step without logits advances
// the state exactly like one with them; a copy stands where its original stands; a
// Q4_0 head runs row by row in f64 (the fused head is the products' own test); the
// three debug dumps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "engine/flash_next/engine.h"
#include "engine/flash_next/moe.h"
#include "engine/quant.h"
#include "fsx.h"
#include "support/fnx_gen.h"
#include "support/tmpdir.h"

namespace {

namespace fnx = engine::flash_next;
using gguf::GgmlType;

struct Opened {
  std::unique_ptr<gguf::ModelFile> file;
  fnx::Model m;
};

class FlashNextStep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TmpDir();
    live_ = open("live.gguf", {GgmlType::Q8_0, GgmlType::Q4_0, {0, 1, 3}, {5, 17, 9}, 4096});
  }
  static void TearDownTestSuite() {
    delete live_;
    delete dir_;
  }
  static Opened* open(const std::string& name, const testsupport::FnxFile::Whole& w) {
    testsupport::FnxFile f(31);
    f.wholeModel(w);
    EXPECT_TRUE(f.write(dir_->file(name)));
    auto* o = new Opened;
    o->file = std::move(*gguf::ModelFile::open(dir_->file(name)));
    auto m = fnx::Model::fromFile(*o->file);
    EXPECT_TRUE(m) << errName(m.error());
    o->m = std::move(*m);
    return o;
  }
  static testsupport::TmpDir* dir_;
  static Opened* live_;
};
testsupport::TmpDir* FlashNextStep::dir_ = nullptr;
Opened* FlashNextStep::live_ = nullptr;

std::vector<float> readF32(const std::string& path) {
  auto b = fsx::readWholeAlloc(path);
  if (!b) return {};
  std::vector<float> v(b->size() / 4);
  std::memcpy(v.data(), b->data(), v.size() * 4);
  return v;
}

long fileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void expectSameState(const fnx::Engine& a, const fnx::Engine& b) {
  EXPECT_EQ(a.toks, b.toks);
  EXPECT_EQ(a.ple_hist, b.ple_hist);
  for (std::size_t l = 0; l < fnx::kBlocks; ++l) {
    EXPECT_EQ(a.kv_k[l], b.kv_k[l]) << l;
    EXPECT_EQ(a.kv_v[l], b.kv_v[l]) << l;
    ASSERT_EQ(a.gdn[l].has_value(), b.gdn[l].has_value());
    if (a.gdn[l]) {
      EXPECT_EQ(a.gdn[l]->seen, b.gdn[l]->seen);
      EXPECT_EQ(a.gdn[l]->ring, b.gdn[l]->ring) << l;
      EXPECT_EQ(a.gdn[l]->state, b.gdn[l]->state) << l;
    }
  }
}

// Steps are costly at full size (every block's products run, holes or not), so one test
// walks through the paths: engine a steps without then with logits, engine b with
// logits twice (with every dump on), a copy of a after its first step must match.
TEST_F(FlashNextStep, StepsHeadAndDumps) {
  const fnx::Model& m = live_->m;
  auto a = fnx::Engine::init(m), b = fnx::Engine::init(m);
  ASSERT_TRUE(a && b);
  std::vector<float> la(fnx::kVocab, -1.0f), lb0(fnx::kVocab), lb(fnx::kVocab);
  const std::string ld = dir_->file("ld"), hid = dir_->file("hid");
  ::setenv("ORV_FNX_LDUMP", ld.c_str(), 1);
  ::setenv("ORV_FNX_HID", hid.c_str(), 1);
  ::setenv("ORV_FNX_MOE", "1", 1);
  ASSERT_TRUE(a->stepInner(5, nullptr));
  // The first position: one token, one history vector, one key row per attention
  // block, one ring row per delta-net block.
  EXPECT_EQ(a->toks, std::vector<std::uint32_t>{5});
  EXPECT_EQ(a->ple_hist.size(), 10240u);
  EXPECT_EQ(a->kv_k[3].size(), 512u);
  EXPECT_EQ(a->kv_v[47].size(), 512u);
  EXPECT_EQ(a->gdn[0]->seen, 1u);
  // Without logits: neither the layer nor the hidden dump; the expert dump runs.
  EXPECT_EQ(fileSize(ld + ".0"), -1);
  EXPECT_EQ(fileSize(hid), -1);
  const auto md = fnx::dumpDir();
  ASSERT_TRUE(md);
  EXPECT_EQ(fileSize(*md + "/ours_moe.mixed"), 10240);
  EXPECT_EQ(fileSize(*md + "/ours_moe.idx"), 40);
  EXPECT_EQ(fileSize(*md + "/ours_moe.wts"), 40);
  EXPECT_EQ(fileSize(*md + "/ours_moe.out"), 10240);
  EXPECT_EQ(fileSize(*md + "/ours_moe.sharedgate"), 4);

  ASSERT_TRUE(b->stepLogits(5, lb0));
  expectSameState(*a, *b);
  for (std::size_t l = 0; l < 48; ++l) EXPECT_EQ(fileSize(ld + "." + std::to_string(l)), 40960) << l;
  EXPECT_EQ(fileSize(hid), 10240);
  EXPECT_NE(readF32(ld + ".0"), readF32(ld + ".47"));
  ::unsetenv("ORV_FNX_MOE");

  // A copy stands where the original stands, with its own scratch.
  auto c = a->clone();
  ASSERT_TRUE(c);
  expectSameState(*a, *c);
  EXPECT_EQ(c->scratch.size(), a->scratch.size());
  EXPECT_NE(c->scratch.data(), a->scratch.data());
  EXPECT_EQ(c->elementCount(), a->elementCount());

  // a's second step (the first with logits) dumps its hidden vector; b's writes its
  // layer dumps to a value of about 600 characters, where "{value}.{l}" does not fit 512
  // bytes: every block writes the value itself, each overwriting the last.
  ::unsetenv("ORV_FNX_LDUMP");
  ASSERT_TRUE(a->stepInnerOpt(17, la.data()));
  ::unsetenv("ORV_FNX_HID");
  std::string deep = dir_->file("d");
  while (deep.size() < 560) deep += "/" + std::string(60, 'x');
  std::filesystem::create_directories(deep);
  const std::string bare = deep + "/layers";
  ASSERT_GT(bare.size(), 512u);
  ASSERT_LT(bare.size(), 700u);
  ::setenv("ORV_FNX_LDUMP", bare.c_str(), 1);
  ASSERT_TRUE(b->stepLogits(17, lb));
  ::unsetenv("ORV_FNX_LDUMP");
  EXPECT_EQ(fileSize(bare), 40960);
  EXPECT_EQ(fileSize(bare + ".0"), -1);
  EXPECT_EQ(fileSize(bare + ".47"), -1);

  EXPECT_EQ(la, lb);
  expectSameState(*a, *b);
  EXPECT_EQ(a->gdn[0]->seen, 2u);
  float moved = 0;
  for (float v : a->gdn[0]->state) moved = std::max(moved, std::fabs(v));
  EXPECT_GT(moved, 0.0f);
  // The head rows written change with the position; hole rows are 0.
  EXPECT_NE(la, lb0);
  EXPECT_EQ(la[100000], 0.0f);

  // A Q4_0 head takes the plain path: every row dequantised and summed in f64 in index
  // order, then rounded: the same bits as that sum done here on the dumped hidden vector.
  const std::vector<float> h = readF32(hid);
  ASSERT_EQ(h.size(), 2560u);
  const auto* t = live_->file->gguf().tensor("output.weight");
  ASSERT_EQ(t->ty, GgmlType::Q4_0);
  const std::size_t rb = engine::quant::rowBytes(t->ty, 2560);
  std::vector<float> row(2560);
  std::size_t nonzero = 0;
  for (std::size_t r = 0; r < 4096; ++r) {
    engine::quant::dequantRow(live_->file->mapping().data(), t->ty, live_->file->tensor_base(*t) + r * rb, 2560,
                              row.data());
    double acc = 0;
    for (std::size_t i = 0; i < 2560; ++i) acc += double(row[i]) * double(h[i]);
    ASSERT_EQ(la[r], static_cast<float>(acc)) << r;
    nonzero += la[r] != 0.0f;
  }
  EXPECT_GT(nonzero, 4000u);

  // A logits array of the wrong length is refused before anything moves.
  std::vector<float> small(10);
  EXPECT_EQ(a->stepLogits(9, small).error(), Err::BadDimensions);
  EXPECT_EQ(a->toks.size(), 2u);
  a->deinit();
  b->deinit();
  c->deinit();
}

}  // namespace
