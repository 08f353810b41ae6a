// Flash-next weight products: which path each type and width takes, the fused path
// equal to its row kernel on the quantised input and near the naive one for all seven
// fused types, the naive path an f64 dot rounded once, expert slices, the row split
// over four workers (wide products in chunks taken on demand), empty products and the
// errors of every entry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "engine/flash_next/matvec.h"
#include "engine/quant.h"
#include "kernels.h"
#include "par.h"
#include "support/fnx_gen.h"
#include "support/tmpdir.h"

namespace {

// Every product in this program runs on four workers (the pool reads this once).
const bool g_threads_set = [] { return ::setenv("ORV_THREADS", "4", 1) == 0; }();

namespace fnx = engine::flash_next;
using gguf::GgmlType;

struct Desc {
  std::string name;
  GgmlType ty;
  std::vector<std::uint64_t> dims;
};

// One file of weights and the model over it.
struct Weights {
  testsupport::TmpDir dir;
  std::unique_ptr<gguf::ModelFile> file;
  fnx::Model m;

  explicit Weights(const std::vector<Desc>& descs) {
    testsupport::FnxFile f(11);
    for (const Desc& d : descs) f.random(d.name, d.ty, d.dims);
    EXPECT_TRUE(f.write(dir.file("w.gguf")));
    file = std::move(*gguf::ModelFile::open(dir.file("w.gguf")));
    m = *fnx::Model::fromFile(*file);
  }
  const gguf::TensorEntry& t(std::string_view name) const { return *file->gguf().tensor(name); }
  std::uint64_t base(std::string_view name) const { return file->tensor_base(t(name)); }
  // Row r (of expert e) dequantised and dotted with x in f64 in index order.
  float f64Row(std::string_view name, std::size_t r, const std::vector<float>& x, std::size_t e = 0) const {
    const auto& te = t(name);
    const std::size_t in = te.dims[0], rows = te.dims[1];
    std::vector<float> row(in);
    engine::quant::dequantRow(file->mapping().data(), te.ty,
                              base(name) + (e * rows + r) * engine::quant::rowBytes(te.ty, in), in, row.data());
    double acc = 0;
    for (std::size_t i = 0; i < in; ++i) acc += static_cast<double>(row[i]) * static_cast<double>(x[i]);
    return static_cast<float>(acc);
  }
};

TEST(FlashNextProducts, AcceptanceTable) {
  struct Case {
    GgmlType t;
    std::size_t width;
    bool fused;
  };
  const Case cases[] = {
      {GgmlType::Q5_1, 2080, true},  {GgmlType::IQ4_NL, 2080, true}, {GgmlType::Q8_0, 2080, false},
      {GgmlType::Q8_0, 2560, true},  {GgmlType::Q5_1, 320, true},    {GgmlType::IQ4_NL, 320, true},
      {GgmlType::Q5_1, 48, false},   {GgmlType::Q4_K, 2560, true},   {GgmlType::Q4_K, 2688, false},
      {GgmlType::Q5_K, 10240, true}, {GgmlType::Q6_K, 6144, true},   {GgmlType::Q6_K, 6176, false},
      {GgmlType::IQ2_XS, 256, true}, {GgmlType::IQ2_XS, 288, false}, {GgmlType::F16, 2560, false},
      {GgmlType::BF16, 2560, false}, {GgmlType::F32, 2560, false},   {GgmlType::Q4_0, 2560, false},
      {GgmlType::Q2_K, 2560, false}, {GgmlType::Q3_K, 2560, false},  {GgmlType::IQ3_XXS, 2560, false},
      {GgmlType::IQ4_XS, 2560, false}, {GgmlType::MXFP4, 2560, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fnx::fusedOk(c.t, c.width), c.fused) << gguf::GgmlType_name(c.t) << " " << c.width;
}

// The fused product of every fused type equals its row kernel on the quantised input,
// and stays near the naive product (they differ only by the q8 input); a width off the
// type's rule takes the naive path; the naive path is the f64 dot rounded once.
TEST(FlashNextProducts, FusedAndNaivePaths) {
  const GgmlType fused[] = {GgmlType::Q5_1, GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::Q5_K,
                            GgmlType::Q6_K, GgmlType::IQ2_XS, GgmlType::IQ4_NL};
  std::vector<Desc> descs;
  for (GgmlType t : fused) descs.push_back({std::string(gguf::GgmlType_name(t)), t, {2560, 80}});
  descs.push_back({"q5_1_2080", GgmlType::Q5_1, {2080, 70}});
  descs.push_back({"iq4nl_2080", GgmlType::IQ4_NL, {2080, 70}});
  descs.push_back({"q8_0_2080", GgmlType::Q8_0, {2080, 70}});
  descs.push_back({"f16", GgmlType::F16, {300, 65}});
  descs.push_back({"bf16", GgmlType::BF16, {300, 65}});
  descs.push_back({"q4_0", GgmlType::Q4_0, {2560, 65}});
  Weights w(descs);

  auto check = [&](const std::string& name, bool want_fused) {
    const auto& t = w.t(name);
    const std::size_t in = t.dims[0], rows = t.dims[1];
    const auto x = testsupport::normals(in, 99);
    std::vector<float> got(rows, NAN), viaq(rows, NAN), naive(rows, NAN);
    ASSERT_TRUE(fnx::matvecDeq(w.m, name, x, got)) << name;
    fnx::QAct qa;
    qa.set(x.data(), in);
    EXPECT_EQ(qa.pad, (in + 255) / 256 * 256);
    ASSERT_TRUE(fnx::matvecDeqQ(w.m, name, x, qa, viaq)) << name;
    fnx::matvecDeqNaive(w.m, t.ty, w.base(name), in, rows, x.data(), naive.data());
    double worst = 0, mx = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      ASSERT_EQ(naive[r], w.f64Row(name, r, x)) << name << " row " << r;
      EXPECT_EQ(viaq[r], got[r]) << name << " row " << r;
      worst = std::max(worst, std::fabs(double(got[r]) - naive[r]));
      mx = std::max(mx, std::fabs(double(naive[r])));
    }
    if (!want_fused) {
      for (std::size_t r = 0; r < rows; ++r) EXPECT_EQ(got[r], naive[r]) << name << " row " << r;
      return;
    }
    EXPECT_GT(worst, 0.0) << name;  // the q8 input shows: this is not the naive path
    EXPECT_LT(worst, 0.03 * mx) << name;
    // The row kernel itself on the shared quantisation.
    std::vector<float> want(rows, NAN);
    const std::uint8_t* base = w.file->mapping().data() + w.base(name);
    switch (t.ty) {
      case GgmlType::Q5_1:
        for (std::size_t r = 0; r < rows; ++r)
          want[r] = engine::quant::dotQ5_1Q8(base + r * engine::quant::rowBytes(t.ty, in), qa.xq.data(),
                                             qa.xs.data(), qa.xsum.data(), in);
        break;
      case GgmlType::Q8_0: kernels::q80_gemv_fast_raw(base, qa.xq.data(), qa.xs.data(), want.data(), in, 0, rows); break;
      case GgmlType::Q4_K:
        kernels::q4k_gemv_fast_raw(base, qa.xq.data(), qa.xs.data(), qa.xsum.data(), want.data(), in, 0, rows);
        break;
      case GgmlType::Q5_K:
        kernels::q5k_gemv_fast_raw(base, qa.xq.data(), qa.xs.data(), qa.xsum.data(), want.data(), in, 0, rows);
        break;
      case GgmlType::Q6_K: kernels::q6k_gemv_fast_raw(base, qa.xq.data(), qa.xs.data(), want.data(), in, 0, rows); break;
      case GgmlType::IQ2_XS:
        kernels::iq2xs_gemv_fast_raw(base, qa.xq.data(), qa.xs.data(), want.data(), in, 0, rows);
        break;
      default: kernels::iq4nl_gemv_fast_raw(base, qa.xq.data(), qa.xs.data(), want.data(), in, 0, rows); break;
    }
    for (std::size_t r = 0; r < rows; ++r) EXPECT_EQ(got[r], want[r]) << name << " row " << r;
  };
  for (GgmlType t : fused) check(std::string(gguf::GgmlType_name(t)), true);
  check("q5_1_2080", true);   // zero-padded to 2304
  check("iq4nl_2080", true);
  check("q8_0_2080", false);  // Q8_0 only on multiples of 256
  check("f16", false);
  check("bf16", false);
  check("q4_0", false);
}

// The Q5_1 rows give the same bits with the vectorised and the portable block dots.
TEST(FlashNextProducts, Q5_1SameBitsOnEveryPath) {
  Weights w({{"q51", GgmlType::Q5_1, {2080, 70}}});
  const auto x = testsupport::normals(2080, 4);
  std::vector<float> fast(70), portable(70);
  ASSERT_TRUE(fnx::matvecDeq(w.m, "q51", x, fast));
  engine::quant::testing::forcePortableDots(true);
  ASSERT_TRUE(fnx::matvecDeq(w.m, "q51", x, portable));
  engine::quant::testing::forcePortableDots(false);
  for (std::size_t r = 0; r < 70; ++r) EXPECT_EQ(fast[r], portable[r]) << r;
}

TEST(FlashNextProducts, ExpertSlices) {
  Weights w({{"exps", GgmlType::Q8_0, {2560, 48, 3}},
             {"exps_q51", GgmlType::Q5_1, {640, 64, 4}},
             {"exps_f16", GgmlType::F16, {640, 64, 4}}});
  for (const char* name : {"exps", "exps_q51", "exps_f16"}) {
    const auto& t = w.t(name);
    const std::size_t in = t.dims[0], rows = t.dims[1], n = t.dims[2];
    const auto x = testsupport::normals(in, 3);
    fnx::QAct qa;
    qa.set(x.data(), in);
    // The whole stack as one matrix of n * rows rows.
    std::vector<float> whole(n * rows);
    if (!fnx::matvecFused(w.m, t.ty, w.base(name), n * rows, in, x.data(), whole.data()))
      fnx::matvecDeqNaive(w.m, t.ty, w.base(name), in, n * rows, x.data(), whole.data());
    for (std::size_t e = 0; e < n; ++e) {
      std::vector<float> a(rows), b(rows);
      ASSERT_TRUE(fnx::matvecDeqExpert(w.m, name, e, x, a));
      ASSERT_TRUE(fnx::matvecDeqExpertQ(w.m, name, e, qa, x, b));
      for (std::size_t r = 0; r < rows; ++r) {
        EXPECT_EQ(a[r], whole[e * rows + r]) << name << " expert " << e << " row " << r;
        EXPECT_EQ(b[r], whole[e * rows + r]) << name << " expert " << e << " row " << r;
      }
    }
    std::vector<float> keep(rows, 7.0f);
    auto st = fnx::matvecDeqExpert(w.m, name, n, x, keep);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Err::BadDimensions);
    for (float v : keep) EXPECT_EQ(v, 7.0f);
  }
}

// A missing tensor is MissingTensor from every entry, and sizes that do not match the
// tensor are BadDimensions; the output stays as it was.
TEST(FlashNextProducts, ErrorsLeaveTheOutputAlone) {
  Weights w({{"w", GgmlType::Q8_0, {256, 16}}, {"v", GgmlType::F32, {16}}});
  const auto x = testsupport::normals(256, 1);
  fnx::QAct qa;
  qa.set(x.data(), 256);
  std::vector<float> y(16, 7.0f);
  auto missing = [&](auto&& call) {
    std::fill(y.begin(), y.end(), 7.0f);
    Status st = call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Err::MissingTensor);
    for (float v : y) EXPECT_EQ(v, 7.0f);
  };
  missing([&] { return fnx::matvecDeq(w.m, "absent", x, y); });
  missing([&] { return fnx::matvecDeqQ(w.m, "absent", x, qa, y); });
  missing([&] { return fnx::matvecDeqExpert(w.m, "absent", 0, x, y); });
  missing([&] { return fnx::matvecDeqExpertQ(w.m, "absent", 0, qa, x, y); });
  missing([&] { return fnx::deqVec(w.m, "absent", y); });
  missing([&] { return fnx::deqAll(w.m, "absent", y); });
  missing([&] { return w.m.embedRow(0, y); });
  EXPECT_EQ(w.m.tensorAbs("absent").error(), Err::MissingTensor);

  auto bad = [&](Status st) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Err::BadDimensions);
  };
  std::vector<float> short_y(15, 7.0f), short_x(255);
  bad(fnx::matvecDeq(w.m, "w", x, short_y));
  bad(fnx::matvecDeq(w.m, "w", short_x, y));
  fnx::QAct other;
  other.set(x.data(), 128);
  bad(fnx::matvecDeqQ(w.m, "w", x, other, y));
  bad(fnx::deqVec(w.m, "v", short_y));
  for (float v : short_y) EXPECT_EQ(v, 7.0f);
  ASSERT_TRUE(fnx::deqVec(w.m, "v", y));
}

// A batch gives every product the bits it gets alone: fused on a shared QAct, naive
// (in place and dequantised first), a fresh quantisation through quantiseFor, expert
// slices and row counts off the 256-row chunks; errors as for the lone products.
TEST(FlashNextProducts, BatchEqualsLoneProducts) {
  ASSERT_TRUE(g_threads_set);
  Weights w({{"q4k", GgmlType::Q4_K, {2560, 640, 3}},
             {"q8", GgmlType::Q8_0, {640, 2560, 2}},
             {"q51", GgmlType::Q5_1, {640, 300}},
             {"f16", GgmlType::F16, {320, 1030}},
             {"q6k", GgmlType::Q6_K, {2560, 48}}});
  const auto x = testsupport::normals(2560, 3), a = testsupport::normals(640, 4), b = testsupport::normals(320, 5);
  fnx::QAct qa;
  qa.set(x.data(), 2560);
  std::vector<float> y0(640), y1(2560), y2(300), y3(1030), y4(48);
  std::vector<fnx::RowJob> jobs;
  auto add = [&](const char* name, std::size_t e, std::span<const float> in, const fnx::QAct* q, std::vector<float>& y) {
    auto j = fnx::rowJob(w.m, name, e, in, q, y);
    ASSERT_TRUE(j) << name;
    jobs.push_back(*j);
  };
  add("q4k", 2, x, &qa, y0);
  add("q8", 1, a, nullptr, y1);
  add("q51", 0, a, nullptr, y2);
  add("f16", 0, b, nullptr, y3);
  add("q6k", 0, x, &qa, y4);
  fnx::QAct fresh;
  fnx::quantiseFor(jobs[2], fresh);  // Q5_1 at 640 has a fused kernel
  EXPECT_EQ(jobs[2].qa, &fresh);
  fnx::QAct unused;
  fnx::quantiseFor(jobs[3], unused);  // F16 has none
  EXPECT_EQ(jobs[3].qa, nullptr);
  fnx::runJobs(w.m, jobs);
  fnx::runJobs(w.m, {});  // nothing to run

  auto lone = [&](const char* name, std::size_t e, std::span<const float> in, std::size_t rows) {
    std::vector<float> y(rows);
    EXPECT_TRUE(fnx::matvecDeqExpert(w.m, name, e, in, y));
    return y;
  };
  EXPECT_EQ(y0, [&] {
    std::vector<float> y(640);
    EXPECT_TRUE(fnx::matvecDeqExpertQ(w.m, "q4k", 2, qa, x, y));
    return y;
  }());
  EXPECT_EQ(y1, lone("q8", 1, a, 2560));
  EXPECT_EQ(y2, lone("q51", 0, a, 300));
  EXPECT_EQ(y3, lone("f16", 0, b, 1030));
  EXPECT_EQ(y4, lone("q6k", 0, x, 48));

  std::vector<float> wrong(10);
  EXPECT_EQ(fnx::rowJob(w.m, "q8", 2, a, nullptr, y1).error(), Err::BadDimensions);
  EXPECT_EQ(fnx::rowJob(w.m, "q8", 0, a, nullptr, wrong).error(), Err::BadDimensions);
  EXPECT_EQ(fnx::rowJob(w.m, "q8", 0, a, &qa, y1).error(), Err::BadDimensions);
  EXPECT_EQ(fnx::rowJob(w.m, "none", 0, a, nullptr, y1).error(), Err::MissingTensor);
}

// Where the chunks of one product ran.
std::mutex g_mu;
std::vector<std::pair<std::size_t, std::size_t>> g_ranges;
std::set<par::testing::Where> g_where;
void record(par::testing::Where where, long, const void*, std::size_t s, std::size_t e) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_where.insert(where);
  g_ranges.emplace_back(s, e);
}
void startRecording() {
  g_where.clear();
  g_ranges.clear();
  par::testing::setChunkHook(record);
}
std::set<std::pair<std::size_t, std::size_t>> stopRecording() {
  par::testing::setChunkHook(nullptr);
  std::lock_guard<std::mutex> lk(g_mu);
  return {g_ranges.begin(), g_ranges.end()};
}

TEST(FlashNextProducts, RowSplitAndEmptyProducts) {
  ASSERT_TRUE(g_threads_set);
  ASSERT_EQ(par::num_threads(), 4u);
  Weights w({{"r63", GgmlType::Q8_0, {256, 63}}, {"r64", GgmlType::Q8_0, {256, 64}}, {"n64", GgmlType::F16, {32, 64}}});
  const auto x = testsupport::normals(256, 1);
  std::vector<float> y(64);
  for (const char* name : {"r63"}) {
    startRecording();
    ASSERT_TRUE(fnx::matvecDeq(w.m, name, x, std::span<float>(y).first(63)));
    const auto ranges = stopRecording();
    EXPECT_EQ(g_where, std::set<par::testing::Where>{par::testing::Where::inline_run});
    EXPECT_EQ(ranges, (std::set<std::pair<std::size_t, std::size_t>>{{0, 63}}));
  }
  const std::set<std::pair<std::size_t, std::size_t>> four = {{0, 16}, {16, 32}, {32, 48}, {48, 64}};
  startRecording();
  ASSERT_TRUE(fnx::matvecDeq(w.m, "r64", x, y));
  EXPECT_EQ(stopRecording(), four);
  EXPECT_FALSE(g_where.contains(par::testing::Where::inline_run));
  startRecording();
  ASSERT_TRUE(fnx::matvecDeq(w.m, "n64", std::span<const float>(x).first(32), y));
  EXPECT_EQ(stopRecording(), four);

  // No rows: nothing is written and no chunk is handed out, on every path.
  std::vector<float> untouched(4, 7.0f);
  fnx::QAct qa;
  qa.set(x.data(), 256);
  startRecording();
  EXPECT_TRUE(fnx::matvecFused(w.m, GgmlType::Q8_0, w.base("r64"), 0, 256, x.data(), untouched.data()));
  fnx::matvecFusedDispatch(w.m, GgmlType::Q8_0, w.base("r64"), 0, 256, qa, untouched.data());
  fnx::matvecDeqNaive(w.m, GgmlType::F16, w.base("n64"), 32, 0, x.data(), untouched.data());
  EXPECT_TRUE(stopRecording().empty());
  for (float v : untouched) EXPECT_EQ(v, 7.0f);
}

// A product whose share per worker passes one chunk of weights goes as a batch of one:
// chunks taken on demand by the four members, the bits those of the row split.
TEST(FlashNextProducts, WideProductsTakeChunksOnDemand) {
  ASSERT_TRUE(g_threads_set);
  ASSERT_EQ(par::num_threads(), 4u);
  // Per worker: 40 rows of 2720 bytes and 50 rows of 2210 bytes, both past 96 KiB; 36
  // rows of 2720 bytes stay below it.
  Weights w({{"fused", GgmlType::Q8_0, {2560, 160}}, {"naive", GgmlType::Q8_0, {2080, 200}},
             {"small", GgmlType::Q8_0, {2560, 144}}});
  const std::set<std::pair<std::size_t, std::size_t>> members = {{0, 1}, {1, 2}, {2, 3}, {3, 4}};
  for (const char* name : {"fused", "naive", "small"}) {
    SCOPED_TRACE(name);
    const auto& t = w.t(name);
    const std::size_t in = t.dims[0], rows = t.dims[1];
    const auto x = testsupport::normals(in, 5);
    std::vector<float> got(rows, NAN), viaq(rows, NAN), split(rows, NAN);
    startRecording();
    ASSERT_TRUE(fnx::matvecDeq(w.m, name, x, got));
    const auto ranges = stopRecording();
    if (std::string_view(name) == "small") {
      const std::size_t q = rows / 4;
      const std::set<std::pair<std::size_t, std::size_t>> split4 = {{0, q}, {q, 2 * q}, {2 * q, 3 * q}, {3 * q, rows}};
      EXPECT_EQ(ranges, split4);
    } else {
      EXPECT_EQ(ranges, members);
    }
    fnx::QAct qa;
    qa.set(x.data(), in);
    ASSERT_TRUE(fnx::matvecDeqQ(w.m, name, x, qa, viaq));
    if (fnx::fusedOk(t.ty, in)) {
      fnx::matvecFusedDispatch(w.m, t.ty, w.base(name), rows, in, qa, split.data());
    } else {
      fnx::matvecDeqNaive(w.m, t.ty, w.base(name), in, rows, x.data(), split.data());
    }
    for (std::size_t r = 0; r < rows; ++r) {
      ASSERT_EQ(got[r], split[r]) << "row " << r;
      ASSERT_EQ(viaq[r], split[r]) << "row " << r;
    }
  }
}

}  // namespace
