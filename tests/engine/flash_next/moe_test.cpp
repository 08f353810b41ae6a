// Flash-next mixture of experts on a file that holds only the picked experts' slices:
// the router's softmax and pick order (ties to the lower index, also at the tenth
// place), renormalised weights, the output against an f64 rendering of the block, the
// shared gate of an orthogonal gate vector, and the debug dumps in their private
// directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/flash_next/matvec.h"
#include "engine/flash_next/moe.h"
#include "engine/javamath.h"
#include "engine/quant.h"
#include "fsx.h"
#include "support/fnx_gen.h"
#include "support/hybrid_ref.h"
#include "support/tmpdir.h"

namespace {

namespace fnx = engine::flash_next;
using gguf::GgmlType;
using Vec = std::vector<double>;

constexpr std::size_t H = 2560, W = 640, E = 512;

// Router targets: expert -> its value r. 37/200 and 150/300 tie inside the ten; 100 and
// 450 tie for the tenth place, so 450 is not picked (its slices stay holes).
const std::vector<std::pair<std::size_t, float>> kTargets = {
    {500, 5.0f}, {37, 4.0f}, {200, 4.0f}, {3, 3.5f}, {77, 3.0f}, {411, 2.5f},
    {300, 2.0f}, {150, 2.0f}, {9, 1.5f}, {100, 1.2f}, {450, 1.2f}};
const std::uint32_t kOrder[10] = {500, 37, 200, 3, 77, 411, 150, 300, 9, 100};

struct MoeFile {
  testsupport::TmpDir dir;
  std::unique_ptr<gguf::ModelFile> file;
  fnx::Model m;
  std::vector<float> x;  // the input: zero in its upper half
  std::vector<float> router;

  // shared_down: the shared expert's down projection (Q5_1: random blocks, a type with
  // a fused product at this width).
  explicit MoeFile(GgmlType shared_down = GgmlType::Q8_0) {
    x = testsupport::normals(H, 11);
    for (std::size_t i = H / 2; i < H; ++i) x[i] = 0.0f;
    double xx = 0;
    for (float v : x) xx += double(v) * v;
    // Row j = a_j · x / (x·x): its product with x is a_j up to rounding, and equal rows
    // give exactly equal values.
    router.assign(H * E, 0.0f);
    for (auto [j, a] : kTargets)
      for (std::size_t i = 0; i < H; ++i) router[j * H + i] = static_cast<float>(a * x[i] / xx);

    testsupport::FnxFile f(21);
    f.values(fnx::tname(0, "ffn_gate_inp.weight"), GgmlType::F32, {H, E}, router);
    const std::vector<std::size_t> picked(std::begin(kOrder), std::end(kOrder));
    f.slices(fnx::tname(0, "ffn_gate_exps.weight"), GgmlType::Q8_0, {H, W, E}, picked, 2.0f);
    f.slices(fnx::tname(0, "ffn_up_exps.weight"), GgmlType::Q8_0, {H, W, E}, picked, 2.0f);
    f.slices(fnx::tname(0, "ffn_down_exps.weight"), GgmlType::Q8_0, {W, H, E}, picked);
    f.mat(fnx::tname(0, "ffn_gate_shexp.weight"), GgmlType::Q8_0, H, W, 2.0f);
    f.mat(fnx::tname(0, "ffn_up_shexp.weight"), GgmlType::Q8_0, H, W, 2.0f);
    if (shared_down == GgmlType::Q8_0)
      f.mat(fnx::tname(0, "ffn_down_shexp.weight"), GgmlType::Q8_0, W, H);
    else
      f.random(fnx::tname(0, "ffn_down_shexp.weight"), shared_down, {W, H});
    // The shared gate vector lives where the input is zero: orthogonal to it.
    std::vector<float> v = testsupport::normals(H, 12);
    for (std::size_t i = 0; i < H / 2; ++i) v[i] = 0.0f;
    f.values(fnx::tname(0, "ffn_gate_inp_shexp.weight"), GgmlType::F32, {H}, v);
    EXPECT_TRUE(f.write(dir.file("moe.gguf")));
    file = std::move(*gguf::ModelFile::open(dir.file("moe.gguf")));
    m = *fnx::Model::fromFile(*file);
  }

  // Rows [0, rows) of expert e of a stack, in f64.
  Vec slice(const std::string& name, std::size_t e) const {
    const auto* t = file->gguf().tensor(name);
    const std::size_t in = t->dims[0], rows = t->dims[1];
    const std::size_t rb = engine::quant::rowBytes(t->ty, in);
    std::vector<float> row(in);
    Vec out;
    for (std::size_t r = 0; r < rows; ++r) {
      engine::quant::dequantRow(file->mapping().data(), t->ty, file->tensor_base(*t) + (e * rows + r) * rb, in,
                                row.data());
      out.insert(out.end(), row.begin(), row.end());
    }
    return out;
  }
};

Vec matvec(const Vec& w, const Vec& x, std::size_t rows) {
  const std::size_t in = x.size();
  Vec y(rows, 0.0);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t i = 0; i < in; ++i) y[r] += w[r * in + i] * x[i];
  return y;
}

// SwiGLU expert in f64.
Vec expert(const Vec& g, const Vec& u, const Vec& d, const Vec& x) {
  Vec a = matvec(g, x, W);
  const Vec up = matvec(u, x, W);
  for (std::size_t i = 0; i < W; ++i) a[i] = a[i] / (1.0 + std::exp(-a[i])) * up[i];
  return matvec(d, a, H);
}

template <class T>
std::vector<T> readArr(const std::string& path) {
  auto b = fsx::readWholeAlloc(path);
  if (!b) return {};
  std::vector<T> v(b->size() / sizeof(T));
  std::memcpy(v.data(), b->data(), v.size() * sizeof(T));
  return v;
}

TEST(FlashNextMoe, RouterTiesAndRenormalisation) {
  // Equal values: the lower index first, whatever the distance between them.
  std::array<float, 512> r{};
  const auto all = fnx::moeRoute(r);
  for (std::size_t k = 0; k < 10; ++k) {
    EXPECT_EQ(all.idx[k], k);
    EXPECT_FLOAT_EQ(all.w[k], 0.1f);
  }
  // One dominant expert keeps nearly all mass; the other nine share what is left, and
  // the ten weights still sum to 1 whatever mass the other 502 had.
  r.fill(0.0f);
  r[511] = 30.0f;
  r[17] = 1.0f;
  const auto dom = fnx::moeRoute(r);
  EXPECT_EQ(dom.idx[0], 511u);
  EXPECT_EQ(dom.idx[1], 17u);
  EXPECT_EQ(dom.idx[2], 0u);  // the rest tie at 0: from index 0 up, skipping used ones
  double sum = 0;
  for (float w : dom.w) sum += w;
  EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST(FlashNextMoe, SparseExpertsAgainstReference) {
  MoeFile f;
  // Reference: router products, softmax in f64, the order of kOrder.
  const Vec xd(f.x.begin(), f.x.end());
  Vec r(E, 0.0);
  for (std::size_t j = 0; j < E; ++j)
    for (std::size_t i = 0; i < H; ++i) r[j] += double(f.router[j * H + i]) * xd[i];
  double mx = -1e300, z = 0;
  for (double v : r) mx = std::max(mx, v);
  for (double v : r) z += std::exp(v - mx);
  double wsum = 0;
  for (auto j : kOrder) wsum += std::exp(r[j] - mx) / z;

  const std::string g = fnx::tname(0, "ffn_gate_exps.weight"), u = fnx::tname(0, "ffn_up_exps.weight"),
                    d = fnx::tname(0, "ffn_down_exps.weight");
  Vec want(H, 0.0);
  for (auto j : kOrder) {
    const double w = std::exp(r[j] - mx) / z / wsum;
    const Vec y = expert(f.slice(g, j), f.slice(u, j), f.slice(d, j), xd);
    for (std::size_t i = 0; i < H; ++i) want[i] += w * y[i];
  }
  const Vec sh = expert(testsupport::tensorF64(*f.file, fnx::tname(0, "ffn_gate_shexp.weight")),
                        testsupport::tensorF64(*f.file, fnx::tname(0, "ffn_up_shexp.weight")),
                        testsupport::tensorF64(*f.file, fnx::tname(0, "ffn_down_shexp.weight")), xd);
  for (std::size_t i = 0; i < H; ++i) want[i] += 0.5 * sh[i];

  ::setenv("ORV_FNX_MOE", "", 1);
  std::vector<float> out(H, 7.0f);
  ASSERT_TRUE(fnx::moeBlock(f.m, 0, f.x, out));
  ::unsetenv("ORV_FNX_MOE");
  EXPECT_LT(testsupport::relErr(out, want), 2e-2);

  // The dumps: in a private directory (0700), files 0600, contents as computed.
  const auto dir = fnx::dumpDir();
  ASSERT_TRUE(dir);
  struct stat st{};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto idx = readArr<std::uint32_t>(*dir + "/ours_moe.idx");
  ASSERT_EQ(idx.size(), 10u);
  for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(idx[k], kOrder[k]) << k;
  const auto wts = readArr<float>(*dir + "/ours_moe.wts");
  ASSERT_EQ(wts.size(), 10u);
  double s = 0;
  for (std::size_t k = 0; k < 10; ++k) {
    s += wts[k];
    EXPECT_NEAR(wts[k], std::exp(r[kOrder[k]] - mx) / z / wsum, 1e-6);
  }
  EXPECT_NEAR(s, 1.0, 1e-6);
  EXPECT_EQ(wts[1], wts[2]);  // the tie inside the ten
  const auto gate = readArr<float>(*dir + "/ours_moe.sharedgate");
  ASSERT_EQ(gate.size(), 1u);
  EXPECT_EQ(gate[0], 0.5f);
  EXPECT_EQ(readArr<float>(*dir + "/ours_moe.mixed"), f.x);
  EXPECT_EQ(readArr<float>(*dir + "/ours_moe.out"), out);
  ASSERT_EQ(::lstat((*dir + "/ours_moe.out").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without the variable nothing is rewritten.
  const std::string outPath = *dir + "/ours_moe.out";
  ASSERT_EQ(::unlink(outPath.c_str()), 0);
  ASSERT_TRUE(fnx::moeBlock(f.m, 0, f.x, out));
  EXPECT_NE(::lstat(outPath.c_str(), &st), 0);
}

// The block against its products run one at a time through the single-product entry
// points (each quantising its own input where the type has a fused kernel), with the
// activation and the weighted sum written out as the block defines them: bit for bit,
// for down projections read in place (Q8_0 at this width) and a fused one (a Q5_1
// shared expert, whose activation is quantised inside the batch by the worker that
// completes it).
TEST(FlashNextMoe, BatchedBlockGivesTheBitsOfOneProductAtATime) {
  for (GgmlType down : {GgmlType::Q8_0, GgmlType::Q5_1}) {
    MoeFile f(down);
    std::vector<float> r(E);
    ASSERT_TRUE(fnx::matvecDeq(f.m, fnx::tname(0, "ffn_gate_inp.weight"), f.x, r));
    const fnx::MoePicks pk = fnx::moeRoute(std::span<const float, E>(r.data(), E));
    std::vector<float> want(H, 0.0f), g(W), u(W), y(H);
    for (std::size_t k = 0; k <= 10; ++k) {
      const bool sh = k == 10;
      const std::size_t e = sh ? 0 : pk.idx[k];
      const auto name = [&](const char* exps, const char* shexp) { return fnx::tname(0, sh ? shexp : exps); };
      ASSERT_TRUE(fnx::matvecDeqExpert(f.m, name("ffn_gate_exps.weight", "ffn_gate_shexp.weight"), e, f.x, g));
      ASSERT_TRUE(fnx::matvecDeqExpert(f.m, name("ffn_up_exps.weight", "ffn_up_shexp.weight"), e, f.x, u));
      for (std::size_t i = 0; i < W; ++i) {
        const double gd = g[i];
        u[i] = static_cast<float>(gd / (1.0 + engine::javamath::exp(-gd)) * double(u[i]));
      }
      ASSERT_TRUE(fnx::matvecDeqExpert(f.m, name("ffn_down_exps.weight", "ffn_down_shexp.weight"), e, u, y));
      const float w = sh ? 0.5f : pk.w[k];  // the shared gate vector is orthogonal to x
      for (std::size_t i = 0; i < H; ++i) want[i] = w * y[i] + want[i];
    }
    std::vector<float> out(H);
    ASSERT_TRUE(fnx::moeBlock(f.m, 0, f.x, out));
    EXPECT_EQ(0, std::memcmp(out.data(), want.data(), H * sizeof(float))) << gguf::GgmlType_name(down);
  }
}

TEST(FlashNextMoe, DumpReplacesAPlantedLink) {
  // Even a link planted inside the private directory is replaced, never followed.
  const auto dir = fnx::dumpDir();
  ASSERT_TRUE(dir);
  testsupport::TmpDir other;
  const std::string victim = other.file("victim");
  ASSERT_TRUE(fsx::writeWhole(victim, std::string_view("keep")));
  const std::string link = *dir + "/ours_moe.wts";
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  const float w[2] = {1.0f, 2.0f};
  fnx::dumpPrivate("ours_moe.wts", w, sizeof w);
  EXPECT_EQ(*fsx::readWholeAlloc(victim), std::vector<std::uint8_t>({'k', 'e', 'e', 'p'}));
  struct stat st{};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 8);
}

TEST(FlashNextMoe, MissingTensor) {
  MoeFile f;
  std::vector<float> out(H);
  EXPECT_EQ(fnx::moeBlock(f.m, 1, f.x, out).error(), Err::MissingTensor);
  std::vector<float> short_in(100);
  EXPECT_EQ(fnx::moeBlock(f.m, 0, short_in, out).error(), Err::BadDimensions);
}

}  // namespace
