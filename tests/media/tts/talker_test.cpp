// The speech talker and code predictor: loading generated files whose matrices are
// stored as F32, BF16, F16 and Q8_0 (bf16 truncation, the sizes from the file's keys,
// the rotary table), missing and short tensors refused with nothing left mapped or
// allocated, the transformer step and the text projection against an independent f64
// model, the attention's edge cases, failed scratch reservations before any pool work,
// and the same bits on 1, 2 and 8 threads (child processes).
// ctest-labels: asan
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/javamath.h"
#include "engine/quant.h"
#include "media/tts/array2d.h"
#include "media/tts/talker.h"
#include "par.h"
#include "support/budget_resource.h"
#include "support/tmpdir.h"
#include "support/tts_talker_gen.h"
#include "support/tts_ref.h"
#include "tokenizer/mod.h"

namespace {

namespace tts = media::tts;
namespace ref = testsupport::tts_ref;
using gguf::GgmlType;
using testsupport::TalkerRecipe;
using testsupport::TmpDir;

// Loads small generated talker files and checks what the loader keeps, what it refuses, and the
// arithmetic run on the tables. The loading tests build their own files, often with one tensor or
// key edited, and watch memory through a budgeted resource and mappings through /proc. The step
// tests share one model set up for the suite, comparing it with a double-precision reference fed
// the same seeded inputs. The thread test starts this binary again with other thread counts, and
// the child writes raw result bits to a file for the parent to compare.
struct EightThreads : ::testing::Environment {
  void SetUp() override {
    // A child of the thread test gets its count on its command line; overwriting it here would
    // make each dump an eight-thread run and the comparison would prove nothing.
    if (!std::getenv("ORV_TALKER_DUMP")) setenv("ORV_THREADS", "8", 1);
    par::testing::resetThreadCount();
  }
};
// Registered while statics are initialised, so SetUp runs before the first test. GoogleTest owns
// the object and deletes it.
const auto* const kEightThreads = ::testing::AddGlobalTestEnvironment(new EightThreads);

std::pmr::memory_resource& heap() { return *std::pmr::new_delete_resource(); }

// Ids 0 to 299 are valid. The tests read the last row, and use 300 itself as the first id that
// must be refused.
constexpr std::size_t kTextRows = 300;

TalkerRecipe tinyRecipe(GgmlType mat, GgmlType embd = GgmlType::F16) {
  TalkerRecipe r = TalkerRecipe::tiny();
  r.mat_type = mat;
  r.embd_type = embd;
  r.text_rows = kTextRows;
  return r;
}

// Reports a failed load without ending the test, since a function returning a value cannot use
// ASSERT. It then returns a null pointer, so callers must check the result before using it.
tts::TalkerPtr loadOk(const std::string& path) {
  auto t = tts::Talker::load(heap(), path);
  EXPECT_TRUE(t.has_value()) << (t ? "" : errName(t.error()));
  return t ? std::move(*t) : tts::TalkerPtr(nullptr, tts::TalkerDeleter{&heap()});
}

// Looks for the path as a substring of the process's map lines (Linux only). A path that begins
// another mapped file's path would match too.
bool mapped(const std::string& path) {
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line))
    if (line.find(path) != std::string::npos) return true;
  return false;
}

// Widening is exact: each bf16 value is a float, and each float is a double. The reference
// therefore starts from the very weights the talker holds, and differences come from the
// arithmetic alone.
std::vector<double> widen(std::span<const std::uint16_t> w) {
  std::vector<double> v(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) v[i] = engine::quant::bf16ToF32(w[i]);
  return v;
}
std::vector<double> widen(std::span<const float> w) { return {w.begin(), w.end()}; }

// Fills the reference layers by position. The fields are all vectors of double, so two swapped
// entries would still compile and show up only as wrong results.
std::vector<ref::LmLayer> refLayers(std::span<const tts::Layer> ls) {
  std::vector<ref::LmLayer> out;
  for (const tts::Layer& L : ls)
    out.push_back({widen(L.attn_norm), widen(L.ffn_norm), widen(L.qn), widen(L.kn), widen(L.q_w), widen(L.k_w),
                   widen(L.v_w), widen(L.o_w), widen(L.gate_w), widen(L.up_w), widen(L.down_w)});
  return out;
}

// Every bf16 table of the talker, in a fixed order.
std::vector<std::span<const std::uint16_t>> bf16Tables(const tts::Talker& t) {
  // Entry 0 is the query matrix of talker layer 0, which the closeness check relies on. Two
  // talkers can be compared index by index only because the order here is fixed.
  std::vector<std::span<const std::uint16_t>> v;
  for (auto layers : {t.layers, t.cp_layers})
    for (const tts::Layer& L : layers)
      for (auto s : {L.q_w, L.k_w, L.v_w, L.o_w, L.gate_w, L.up_w, L.down_w}) v.push_back(s);
  for (auto s : t.cp_codec_embd) v.push_back(s);
  for (auto s : t.cp_lm_head) v.push_back(s);
  for (auto s : {t.codec_embd, t.codec_head, t.mtp_proj_w, t.tp_fc1_w, t.tp_fc2_w}) v.push_back(s);
  return v;
}

// Repeatable values in [-1, 1), the same in parent and child processes. The generator wraps modulo
// 2^64, which is well defined for unsigned types.
std::vector<float> inputVec(std::size_t n, std::uint64_t seed) {
  std::vector<float> v(n);
  std::uint64_t s = seed * 2654435761u + 7;
  for (float& x : v) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The top 24 bits are centred and scaled: 0 gives -1, 2^23 gives 0, and 2^24 - 1 gives 1 -
    // 2^-23. Each of these integers fits a float exactly, so no rounding enters.
    x = static_cast<float>(static_cast<std::int64_t>(s >> 40) - (1 << 23)) / float(1 << 23);
  }
  return v;
}

// Key and value arrays for one model, a pair per layer with one row per position. Rows start at
// zero, which the failed-reservation test uses to see that nothing was written.
struct Cache {
  std::vector<tts::Array2d> k, v;
  Cache(std::size_t layers, std::size_t rows, std::size_t width) {
    for (std::size_t l = 0; l < layers; ++l) {
      k.push_back(*tts::alloc2dConst(heap(), rows, width));
      v.push_back(*tts::alloc2dConst(heap(), rows, width));
    }
  }
};

// The limit is relative to the largest wanted value, not to each element, so elements near zero
// through cancellation do not fail on harmless rounding. A failed size check leaves this helper
// but not the calling test.
void expectClose(std::span<const float> got, const std::vector<double>& want, double rel, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double big = 0, err = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    big = std::max(big, std::fabs(want[i]));
    err = std::max(err, std::fabs(got[i] - want[i]));
  }
  EXPECT_LE(err, rel * big) << what;
}

// Six positions of the talker and six of the predictor, then the projections of a few
// ids, as raw bits.
std::vector<float> runAll(const tts::Talker& t) {
  // The order of the appended results is part of the contract: parent and child compare them as
  // one run of bytes.
  std::vector<float> out;
  for (int which = 0; which < 2; ++which) {
    const tts::LmDims& d = which == 0 ? t.dims.talker : t.dims.code_pred;
    // One cache serves all six positions of a model, since later positions attend to the rows of
    // earlier ones. The two models need separate caches, as their shapes may differ.
    Cache c(d.layers, 6, d.kv_heads * tts::kTalkerHeadDim);
    for (std::size_t pos = 0; pos < 6; ++pos) {
      const auto x = inputVec(d.dim, 10 * which + pos);
      auto y = t.step(heap(), which == 0 ? t.layers : t.cp_layers, d, x, pos, c.k, c.v,
                      which == 0 ? t.out_norm : t.cp_out_norm);
      out.insert(out.end(), y->begin(), y->end());
    }
  }
  for (std::uint32_t id : {0u, 7u, 299u}) {
    auto y = t.tproj(heap(), id);
    out.insert(out.end(), y->begin(), y->end());
  }
  return out;
}

// ---- loading ---------------------------------------------------------------------------

TEST(TtsTalkerLoad, StoredTypesSizesAndRotaryTable) {
  TmpDir dir;
  std::vector<tts::TalkerPtr> loaded;
  // The order matters below: index 0 is F32, 1 is BF16, 2 is F16 and 3 is Q8_0. File names carry
  // the type number, so no file is overwritten while an earlier talker still maps it.
  for (GgmlType ty : {GgmlType::F32, GgmlType::BF16, GgmlType::F16, GgmlType::Q8_0}) {
    const std::string path = dir.file(std::string("t") + std::to_string(int(ty)) + ".gguf");
    ASSERT_TRUE(testsupport::writeTalkerFile(tinyRecipe(ty), path).has_value());
    loaded.push_back(loadOk(path));
    ASSERT_TRUE(loaded.back());
  }
  const tts::Talker& t = *loaded[0];
  EXPECT_EQ(t.dims.talker.layers, 2u);
  EXPECT_EQ(t.dims.talker.dim, 32u);
  EXPECT_EQ(t.dims.code_pred.ffn, 64u);
  EXPECT_EQ(t.layers.size(), 2u);
  EXPECT_EQ(t.cp_layers.size(), 2u);
  ASSERT_EQ(t.cp_codec_embd.size(), 15u);
  EXPECT_EQ(t.cp_codec_embd[14].size(), 2048u * 32);
  // 256 outputs by 32 inputs: two query heads of 128 values each.
  EXPECT_EQ(t.layers[1].q_w.size(), 256u * 32);
  EXPECT_EQ(t.text_embd.ty, GgmlType::F16);
  // A row's size in bytes: 32 values of two bytes in F16.
  EXPECT_EQ(t.text_embd_row, 64u);
  EXPECT_EQ(t.text_embd_rows, kTextRows);

  // F32 and BF16 sources hold the same bf16-exact values: identical tables.
  const auto a = bf16Tables(*loaded[0]), b = bf16Tables(*loaded[1]);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].size(), b[i].size()) << i;
    EXPECT_EQ(std::memcmp(a[i].data(), b[i].data(), a[i].size_bytes()), 0) << "table " << i;
  }
  // F16 and Q8_0 sources are close to them.
  for (std::size_t k : {2u, 3u}) {
    // Only the first table is compared, against the one from the F32 file, with an absolute limit
    // on the error.
    const auto c = bf16Tables(*loaded[k]);
    double err = 0;
    for (std::size_t i = 0; i < c[0].size(); ++i)
      err = std::max(err, double(std::fabs(engine::quant::bf16ToF32(c[0][i]) - engine::quant::bf16ToF32(a[0][i]))));
    EXPECT_LT(err, 0.02) << "type " << k;
  }

  // The file's byte-level vocabulary: text encodes to its byte values.
  auto tok = tokenizer::mod::Tokenizer::from_gguf(t.file->gguf());
  ASSERT_TRUE(tok.has_value());
  auto ids = tok->encode("hi!");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{104, 105, 33}));

  // Half the head width of 128, one frequency for each pair of values.
  ASSERT_EQ(t.inv_freq.size(), 64u);
  EXPECT_EQ(t.inv_freq[0], 1.0f);
  // Entry i is 1e6 to the power -2i/128, so the last has exponent -126/128 and is about 1.24e-6.
  // The check is exact: the table must hold the double result rounded once to float.
  EXPECT_EQ(t.inv_freq[63], static_cast<float>(std::pow(1e6, -126.0 / 128)));
  for (std::size_t i = 1; i < 64; ++i) EXPECT_LT(t.inv_freq[i], t.inv_freq[i - 1]);
}

TEST(TtsTalkerLoad, Bf16KeepsTheUpperHalfTruncated) {
  TmpDir dir;
  testsupport::GenModel m = testsupport::generateTalker(tinyRecipe(GgmlType::F32));
  // The recipe stores matrices as F32, so the tensor's bytes are plain 32-bit patterns and the
  // first four weights can be overwritten directly.
  testsupport::GenTensor* q = m.tensor("talker.blk.0.attn_q.weight");
  ASSERT_NE(q, nullptr);
  // The third pattern tells truncation from rounding to nearest, which would give 0x3F81. The
  // fourth is its negative: dropping the low half moves it towards zero to 0xBF80, where rounding
  // down would give 0xBF81.
  const std::uint32_t bits[4] = {0x3F800000u, 0x3F800001u, 0x3F80FFFFu, 0xBF80FFFFu};
  std::memcpy(q->bytes.data(), bits, sizeof bits);
  const std::string path = dir.file("t.gguf");
  ASSERT_TRUE(m.write(path).has_value());
  auto t = loadOk(path);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->layers[0].q_w[0], 0x3F80u);
  EXPECT_EQ(t->layers[0].q_w[1], 0x3F80u);
  EXPECT_EQ(t->layers[0].q_w[2], 0x3F80u);
  EXPECT_EQ(t->layers[0].q_w[3], 0xBF80u);
}

TEST(TtsTalkerLoad, MissingShortAndMalformedRefusedWithNothingLeft) {
  TmpDir dir;
  const testsupport::GenModel base = testsupport::generateTalker(tinyRecipe(GgmlType::Q8_0));
  // Each edit is a lambda without captures, so it converts to a plain function pointer. It changes
  // one thing in an otherwise loadable model, which ties the expected error to that change.
  struct Case {
    const char* what;
    void (*edit)(testsupport::GenModel&);
    Err want;
  };
  const Case cases[] = {
      {"last predictor layer's ffn_down", [](testsupport::GenModel& m) { m.eraseTensor("code_pred.blk.1.ffn_down.weight"); },
       Err::MissingTensor},
      {"text embedding", [](testsupport::GenModel& m) { m.eraseTensor("talker.text_embd.weight"); },
       Err::MissingTensor},
      {"codec head one row short",
       [](testsupport::GenModel& m) {
         testsupport::GenTensor* t = m.tensor("talker.codec_head.weight");
         // Dimensions and bytes shrink together, so the file stays consistent and the refusal must
         // come from the expected row count. Dividing the size by 3072 gives one row's bytes
         // whatever the stored type.
         t->dims = {32, 3071};
         t->bytes.resize(t->bytes.size() / 3072 * 3071);
       },
       Err::MissingTensor},
      // Q4_1 is a type the row converter refuses: a short tensor of that type is turned
      // away by its count before anything reads it.
      {"codec head one row short, in a type nothing reads",
       [](testsupport::GenModel& m) {
         // A row of 32 values is one Q4_1 block of 20 bytes: a two-byte scale, a two-byte minimum
         // and 16 bytes of 4-bit codes. MissingTensor rather than UnsupportedTensorType shows the
         // count was checked first.
         testsupport::GenTensor* t = m.tensor("talker.codec_head.weight");
         *t = {t->name, GgmlType::Q4_1, {32, 3071}, std::vector<std::uint8_t>(3071 * 20, 0)};
       },
       Err::MissingTensor},
      {"text embedding in a type rows cannot be converted from",
       [](testsupport::GenModel& m) {
         // All the rows are present here, so the type is the one thing left to refuse.
         testsupport::GenTensor* t = m.tensor("talker.text_embd.weight");
         *t = {t->name, GgmlType::Q4_1, {32, kTextRows}, std::vector<std::uint8_t>(kTextRows * 20, 0)};
       },
       Err::UnsupportedTensorType},
      {"predictor table 14", [](testsupport::GenModel& m) { m.eraseTensor("code_pred.lm_head.14.weight"); },
       Err::MissingTensor},
      // Layer counts the file's tensors do not back, refused before a list is sized.
      {"predictor layer count past the tensors",
       [](testsupport::GenModel& m) { m.set("orvandel.tts.code_pred.layers", testsupport::GgufValue::u32(3200000000u)); },
       Err::MissingTensor},
      {"talker layer count past the tensors",
       [](testsupport::GenModel& m) { m.set("orvandel.tts.talker.layers", testsupport::GgufValue::u32(3200000000u)); },
       Err::MissingTensor},
      {"query heads not a multiple of the kv heads",
       [](testsupport::GenModel& m) { m.set("orvandel.tts.talker.kv_heads", testsupport::GgufValue::u32(3)); },
       Err::BadDimensions},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, or the edits would pile up and an earlier one could cause the
    // error.
    testsupport::GenModel m = base;
    c.edit(m);
    const std::string path = dir.file("bad.gguf");
    ASSERT_TRUE(m.write(path).has_value()) << c.what;
    // Ample for the tiny model, but less than 3.2 billion layers would need at even one byte each.
    // Sizing a list from the bad layer count would end in an allocation failure instead of
    // MissingTensor.
    testsupport::BudgetResource budget(std::size_t(1) << 30);
    auto t = tts::Talker::load(budget, path);
    ASSERT_FALSE(t.has_value()) << c.what;
    EXPECT_EQ(t.error(), c.want) << c.what;
    EXPECT_EQ(budget.live(), 0u) << c.what;
    EXPECT_FALSE(mapped(path)) << c.what;
  }
  // A file that loads: mapped for the talker's life, gone after deinit.
  const std::string path = dir.file("good.gguf");
  ASSERT_TRUE(base.write(path).has_value());
  // Declared outside the inner scope because the talker gives its memory back to it on
  // destruction; the checks after the scope then see what is left.
  testsupport::BudgetResource budget(std::size_t(1) << 30);
  {
    auto t = tts::Talker::load(budget, path);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(mapped(path));
    EXPECT_GT(budget.live(), 0u);
  }
  EXPECT_FALSE(mapped(path));
  EXPECT_EQ(budget.live(), 0u);
  EXPECT_FALSE(tts::Talker::load(heap(), dir.file("absent.gguf")).has_value());
}

// ---- step and projection ---------------------------------------------------------------

class TtsTalkerStep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TmpDir;
    // A child process of the thread test loads its parent's file.
    const char* given = std::getenv("ORV_TALKER_FILE");
    // A child reads the parent's file rather than writing one, so both processes run on the same
    // weights.
    path_ = given ? given : dir_->file("t.gguf");
    if (!given) {
      ASSERT_TRUE(testsupport::writeTalkerFile(tinyRecipe(GgmlType::BF16), path_).has_value());
    }
    // May hold a null talker after a failed load, which is why the tests of this suite check it
    // before calling t().
    talker_ = new tts::TalkerPtr(loadOk(path_));
  }
  static void TearDownTestSuite() {
    // The talker goes first, so its mapping ends before the directory holding the file does.
    delete talker_;
    delete dir_;
  }
  static const tts::Talker& t() { return **talker_; }
  static TmpDir* dir_;
  static std::string path_;
  static tts::TalkerPtr* talker_;
};
TmpDir* TtsTalkerStep::dir_ = nullptr;
std::string TtsTalkerStep::path_;
tts::TalkerPtr* TtsTalkerStep::talker_ = nullptr;

TEST_F(TtsTalkerStep, SixPositionsMatchTheF64Model) {
  ASSERT_TRUE(*talker_);
  for (int which = 0; which < 2; ++which) {
    const tts::LmDims& d = which == 0 ? t().dims.talker : t().dims.code_pred;
    const auto layers = which == 0 ? t().layers : t().cp_layers;
    const auto norm = which == 0 ? t().out_norm : t().cp_out_norm;
    const auto rl = refLayers(layers);
    const ref::LmShape shape{d.dim, d.ffn, d.heads, d.kv_heads};
    // The reference keeps its own keys and values. Reading the talker's cache instead would hide
    // an error in the rows that the step stores.
    std::vector<ref::Mat> rk(d.layers), rv(d.layers);
    Cache c(d.layers, 6, d.kv_heads * tts::kTalkerHeadDim);
    for (std::size_t pos = 0; pos < 6; ++pos) {
      const auto x = inputVec(d.dim, 10 * which + pos);
      auto y = t().step(heap(), layers, d, x, pos, c.k, c.v, norm);
      ASSERT_TRUE(y.has_value());
      const auto want = ref::lmStep(rl, shape, widen(std::span<const float>(x)), pos, rk, rv, widen(norm));
      expectClose(*y, want, 1e-4, (which ? "predictor pos " : "talker pos ") + std::to_string(pos));
      // The result is an RMS-normed vector: its mean square over the weights is ~1.
      double ss = 0;
      // RMS norm yields norm[i] * v[i] / rms(v). With norm[i] divided out, the squares sum to the
      // dimension: v = (3, 4) has a mean square of 12.5, and 9/12.5 + 16/12.5 = 2.
      for (std::size_t i = 0; i < d.dim; ++i) ss += std::pow((*y)[i] / norm[i], 2);
      EXPECT_NEAR(ss / d.dim, 1.0, 1e-3);
    }
  }
}

TEST_F(TtsTalkerStep, TextProjectionMatchesTheF64ModelForF16AndQ8) {
  ASSERT_TRUE(*talker_);
  for (GgmlType ty : {GgmlType::F16, GgmlType::Q8_0}) {
    // The generated model stays in memory, so the expected row can be read from its bytes without
    // going through the loaded talker.
    testsupport::GenModel m = testsupport::generateTalker(tinyRecipe(GgmlType::BF16, ty));
    const std::string path = dir_->file("p.gguf");
    ASSERT_TRUE(m.write(path).has_value());
    auto tk = loadOk(path);
    ASSERT_TRUE(tk);
    const testsupport::GenTensor* e = m.tensor("talker.text_embd.weight");
    for (std::uint32_t id : {0u, 151u, std::uint32_t(kTextRows - 1)}) {
      std::vector<float> row(32);
      // The offset counts bytes: row 151 starts at 151 * 64 = 9664 in F16, and at 151 * 34 = 5134
      // in Q8_0, where 32 codes share a two-byte scale.
      engine::quant::dequantRow(e->bytes.data(), ty, id * engine::quant::rowBytes(ty, 32), 32, row.data());
      const auto want = ref::textProj(widen(tk->tp_fc1_w), widen(tk->tp_fc1_b), widen(tk->tp_fc2_w),
                                      widen(tk->tp_fc2_b), widen(std::span<const float>(row)));
      auto got = tk->tproj(heap(), id);
      ASSERT_TRUE(got.has_value());
      expectClose(*got, want, 1e-5, "id " + std::to_string(id));
    }
    // The row count is the first id out of range; it must give an error, not a read past the
    // table.
    auto past = tk->tproj(heap(), kTextRows);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error(), Err::InvalidData);
  }
}

TEST_F(TtsTalkerStep, RotaryAtPositionZeroChangesNothing) {
  ASSERT_TRUE(*talker_);
  const auto v = inputVec(3 * 128, 4);
  auto w = v;
  // At position 0 the angles are all zero, so cosine is 1 and sine 0 and the bits must survive
  // unchanged.
  t().rotary(w.data(), 3, 0);
  EXPECT_EQ(std::memcmp(v.data(), w.data(), v.size() * sizeof(float)), 0);
  // Without this second call, a rotary that did nothing would pass.
  t().rotary(w.data(), 3, 5);
  EXPECT_NE(std::memcmp(v.data(), w.data(), v.size() * sizeof(float)), 0);
}

// At namespace scope because the hook is a lambda without captures, and atomic because chunks may
// run on several pool threads at once.
std::atomic<int> g_talker_chunks{0};

TEST_F(TtsTalkerStep, FailedScratchReservationStartsNoPoolWork) {
  ASSERT_TRUE(*talker_);
  const tts::LmDims& d = t().dims.talker;
  Cache c(d.layers, 2, 128);
  const auto x = inputVec(d.dim, 1);
  par::testing::setChunkHook([](par::testing::Where, long, const void*, std::size_t, std::size_t) { ++g_talker_chunks; });
  // With 0 bytes even the first request fails; 1024 leaves room for a small one but not for all
  // the step needs. Neither may start pool work.
  for (std::size_t budget_bytes : {std::size_t(0), std::size_t(1024)}) {
    testsupport::BudgetResource budget(budget_bytes);
    g_talker_chunks = 0;
    // The result comes from the heap and the scratch from the budget, so the error can only stem
    // from the scratch.
    auto y = t().step(heap(), t().layers, d, x, 1, c.k, c.v, t().out_norm, budget);
    ASSERT_FALSE(y.has_value());
    EXPECT_EQ(y.error(), Err::OutOfMemory);
    EXPECT_EQ(g_talker_chunks.load(), 0) << budget_bytes;
    EXPECT_EQ(budget.live(), 0u);
    // Row 1 belongs to the position being stepped. Still zero, it shows that the failed call left
    // no partial entry in the cache.
    for (float z : c.k[0][1]) ASSERT_EQ(z, 0.0f);
  }
  {
    testsupport::BudgetResource budget(0);
    std::vector<float> q(4 * 128, 1.0f), out(4 * 128, 0.0f);
    g_talker_chunks = 0;
    EXPECT_EQ(tts::attention(q.data(), c.k[0], c.v[0], 2, 4, 2, out.data(), budget).error(), Err::OutOfMemory);
    EXPECT_EQ(g_talker_chunks.load(), 0);
    for (float z : out) ASSERT_EQ(z, 0.0f);
  }
  // The hook is global to the process; left in place, it would go on counting in later tests.
  par::testing::setChunkHook(nullptr);
}

TEST(TtsTalkerAttention, FirstPositionAndHeadGroups) {
  // Four query heads over two key/value heads, three positions.
  const std::size_t heads = 4, kvh = 2, len = 3;
  auto k = *tts::alloc2dConst(heap(), len, kvh * 128), v = *tts::alloc2dConst(heap(), len, kvh * 128);
  for (std::size_t t = 0; t < len; ++t) {
    // Keys and values use different seeds, so reading one in place of the other changes the
    // result.
    const auto kr = inputVec(kvh * 128, 100 + t), vr = inputVec(kvh * 128, 200 + t);
    std::copy(kr.begin(), kr.end(), k[t].begin());
    std::copy(vr.begin(), vr.end(), v[t].begin());
  }
  const auto q = inputVec(heads * 128, 7);

  // One position: every head's output is its value head's row 0.
  std::vector<float> out(heads * 128, 0.0f);
  ASSERT_TRUE(tts::attention(q.data(), k, v, 1, heads, kvh, out.data()).has_value());
  // Softmax over a single score is exactly 1, hence the exact comparison. Query head h reads
  // key/value head h / 2: head 3 takes values 128 to 255 of the row.
  for (std::size_t h = 0; h < heads; ++h)
    for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(out[h * 128 + i], v[0][h / 2 * 128 + i]) << h << " " << i;

  // Changing kv head kk changes exactly query heads 2kk and 2kk + 1.
  std::vector<float> base(heads * 128, 0.0f);
  ASSERT_TRUE(tts::attention(q.data(), k, v, len, heads, kvh, base.data()).has_value());
  for (std::size_t kk = 0; kk < kvh; ++kk) {
    // Cloned anew for each head, so that one key/value head at a time differs from the base run.
    auto k2 = *tts::clone2d(heap(), k), v2 = *tts::clone2d(heap(), v);
    for (std::size_t t = 0; t < len; ++t)
      for (std::size_t i = 0; i < 128; ++i) {
        k2[t][kk * 128 + i] += 0.5f;
        v2[t][kk * 128 + i] *= -2.0f;
      }
    std::vector<float> o2(heads * 128, 0.0f);
    ASSERT_TRUE(tts::attention(q.data(), k2, v2, len, heads, kvh, o2.data()).has_value());
    for (std::size_t h = 0; h < heads; ++h) {
      const bool same = std::memcmp(&o2[h * 128], &base[h * 128], 128 * sizeof(float)) == 0;
      // With kk = 1, heads 2 and 3 must change and heads 0 and 1 must keep their bits. This
      // catches both a wrong grouping and a leak between groups.
      EXPECT_EQ(same, h / 2 != kk) << "kv head " << kk << " query head " << h;
    }
  }
}

// ---- threads ---------------------------------------------------------------------------

// Writes runAll's bits to ORV_TALKER_DUMP (run by SameBitsOnOneTwoAndEightThreads).
TEST_F(TtsTalkerStep, DumpForThreadCounts) {
  // Unset in a normal run, where this test has nothing to check. The parent sets it for the child
  // it starts.
  const char* out = std::getenv("ORV_TALKER_DUMP");
  if (!out) GTEST_SKIP() << "child-process helper";
  ASSERT_TRUE(*talker_);
  const auto bits = runAll(t());
  std::ofstream f(out, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bits.data()), static_cast<std::streamsize>(bits.size() * sizeof(float)));
}

TEST_F(TtsTalkerStep, SameBitsOnOneTwoAndEightThreads) {
  // Keeps a child from starting children of its own.
  if (std::getenv("ORV_TALKER_DUMP")) GTEST_SKIP();
  ASSERT_TRUE(*talker_);
  // Computed in this process on eight threads, and the yardstick for all three children.
  const auto here = runAll(t());
  for (const char* n : {"1", "2", "8"}) {
    const std::string file = dir_->file(std::string("dump") + n);
    // The parent's process id names this test binary. With /proc/self/exe the shell would resolve
    // the link to itself. The assignments before the command reach the child alone and leave this
    // process's environment as it was.
    const std::string cmd = std::string("ORV_THREADS=") + n + " ORV_TALKER_DUMP=" + file + " ORV_TALKER_FILE=" + path_ + " /proc/" +
                            std::to_string(getpid()) + "/exe --gtest_filter=TtsTalkerStep.DumpForThreadCounts > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Checked before the bytes are compared, so an absent or short dump fails here and memcmp
    // stays within both buffers.
    ASSERT_EQ(got.size(), here.size() * sizeof(float)) << n;
    EXPECT_EQ(std::memcmp(got.data(), here.data(), got.size()), 0) << n << " threads";
  }
}

}  // namespace
