// Flash-next model handle: full-size output head and embedding table (sparse files,
// the holes read as zero blocks) are accepted, and the shapes the step would overrun
// or misread with are refused when the model is made; embedding rows by id.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

#include "engine/flash_next/model.h"
#include "support/fnx_gen.h"
#include "support/tmpdir.h"

namespace {

namespace fnx = engine::flash_next;
using gguf::GgmlType;

struct Made {
  testsupport::TmpDir dir;
  std::unique_ptr<gguf::ModelFile> file;
  Result<fnx::Model> model = fail(Err::Failed);
  std::uint64_t allocated = 0, size = 0;  // bytes on disk, apparent size
};

template <class Build>
std::unique_ptr<Made> make(Build build) {
  auto m = std::make_unique<Made>();
  testsupport::FnxFile f(1);
  build(f);
  const std::string path = m->dir.file("m.gguf");
  EXPECT_TRUE(f.write(path));
  struct stat sb {};
  EXPECT_EQ(::stat(path.c_str(), &sb), 0);
  m->allocated = static_cast<std::uint64_t>(sb.st_blocks) * 512;
  m->size = static_cast<std::uint64_t>(sb.st_size);
  auto file = gguf::ModelFile::open(path);
  EXPECT_TRUE(file);
  m->file = std::move(*file);
  m->model = fnx::Model::fromFile(*m->file);
  return m;
}

void headAndTable(testsupport::FnxFile& f, std::uint64_t out_w, std::uint64_t out_rows, std::uint64_t emb_w) {
  f.hole("output.weight", GgmlType::Q8_0, {out_w, out_rows});
  f.hole("token_embd.weight", GgmlType::Q8_0, {emb_w, 248320});
}

TEST(FlashNextModel, FullSizeHeadAndTable) {
  auto m = make([](testsupport::FnxFile& f) {
    headAndTable(f, 2560, 248320, 2560);
    f.tensor("blk.0.ssm_a", GgmlType::F32, {48}, 1.0f);
  });
  ASSERT_TRUE(m->model);
  EXPECT_GT(m->size, 2 * std::uint64_t{248320} * 2720);  // two tables of 675 MB
  EXPECT_LT(m->allocated, std::uint64_t{16} << 20);       // written as holes
  // The last row of the table reads as zeros; an id past it is refused.
  std::vector<float> row(2560, 7.0f);
  ASSERT_TRUE(m->model->embedRow(248319, row));
  for (float v : row) ASSERT_EQ(v, 0.0f);
  std::fill(row.begin(), row.end(), 7.0f);
  EXPECT_EQ(m->model->embedRow(248320, row).error(), Err::MissingMetadata);
  EXPECT_EQ(m->model->embedRow(0xFFFFFFFFu, row).error(), Err::MissingMetadata);
  for (float v : row) EXPECT_EQ(v, 7.0f);
}

TEST(FlashNextModel, ShapesTheStepCannotUseAreRefused) {
  struct Case {
    const char* what;
    std::uint64_t out_w, out_rows, emb_w;
  };
  const Case cases[] = {
      {"output one row short", 2560, 248319, 2560},
      {"output one row long", 2560, 248321, 2560},
      {"output rows too narrow", 2048, 248320, 2560},
      {"embedding rows too narrow", 2560, 248320, 2048},
  };
  for (const Case& c : cases) {
    auto m = make([&](testsupport::FnxFile& f) { headAndTable(f, c.out_w, c.out_rows, c.emb_w); });
    ASSERT_FALSE(m->model) << c.what;
    EXPECT_EQ(m->model.error(), Err::MissingMetadata) << c.what;
  }
  // A type the row readers do not know.
  auto q41 = make([](testsupport::FnxFile& f) { f.hole("blk.0.attn_qkv.weight", GgmlType::Q4_1, {2560, 10240}); });
  ASSERT_FALSE(q41->model);
  EXPECT_EQ(q41->model.error(), Err::UnsupportedTensorType);
  // A file without the head and table is a model; the step reports what it lacks.
  auto bare = make([](testsupport::FnxFile&) {});
  ASSERT_TRUE(bare->model);
  std::vector<float> row(2560);
  EXPECT_EQ(bare->model->embedRow(0, row).error(), Err::MissingTensor);
  EXPECT_EQ(bare->model->tensorAbs("output.weight").error(), Err::MissingTensor);
}

}  // namespace
