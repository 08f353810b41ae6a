#include "gguf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "support/gguf_writer.h"
#include "support/tmpdir.h"

namespace {

using gguf::GgmlType;
using gguf::Gguf;
using gguf::MetadataValue;
using gguf::ModelFile;
using testsupport::GgufType;
using testsupport::GgufValue;
using testsupport::GgufWriter;
using testsupport::TmpDir;

TEST(Gguf, RoundTripOfEveryValueKindAndTensors) {
  GgufWriter w;
  w.add_str("general.architecture", "qwen35")
      .add_u8("k.u8", 200)
      .add_i8("k.i8", -5)
      .add_u16("k.u16", 60000)
      .add_i16("k.i16", -30000)
      .add_u32("k.u32", 4000000000u)
      .add_i32("k.i32", -2)
      .add_f32("k.f32", 1.5f)
      .add_bool("k.bool", true)
      .add_u64("k.u64", 1ull << 40)
      .add_i64("k.i64", -(1ll << 40))
      .add_f64("k.f64", 0.25)
      .add(std::string(1, 'a') + "u8s", GgufValue::array(GgufType::U8, {GgufValue::u8(1), GgufValue::u8(2)}))
      .add_i32_array("k.i32s", {-1, 7})
      .add_u32_array("k.u32s", {3, 4, 5})
      .add_f32_array("k.f32s", {0.5f})
      .add_bool_array("k.bools", {true, false})
      .add_str_array("k.strs", {"a", "", "\xC3\xA9"});
  const std::vector<std::int64_t> i64s = {-1, 2};
  const std::vector<double> f64s = {3.0};
  w.add_i64_array("k.i64s", i64s).add_f64_array("k.f64s", f64s);

  std::vector<std::uint8_t> q8(2 * 8 * 34, 0x11);
  w.add_tensor("blk.0.attn_q.weight", GgmlType::Q8_0, {64, 8}, q8);
  const float vals[] = {1, 2, 3};
  w.add_tensor_f32("output_norm.weight", {3}, vals);
  w.add_tensor("scalar", GgmlType::F32, {}, std::vector<std::uint8_t>(4, 0));

  GgufWriter::Layout lay;
  auto bytes = w.bytes(&lay);
  auto g = Gguf::parse(bytes);
  ASSERT_TRUE(g) << errName(g.error());
  EXPECT_EQ(g->version, 3u);
  EXPECT_EQ(g->alignment, 32u);
  EXPECT_EQ(g->tensor_data_offset, lay.data_offset);
  EXPECT_EQ(g->tensor_data_offset % 32, 0u);
  ASSERT_EQ(g->metadata_map.size(), 20u);
  EXPECT_EQ(g->metadata_map.items()[0].first, "general.architecture");
  EXPECT_EQ(g->metadata("general.architecture")->as_str(), "qwen35");
  EXPECT_EQ(g->metadata("k.u8")->kind(), MetadataValue::uint8);
  EXPECT_EQ(g->metadata("k.i8")->as_i64(), -5);
  EXPECT_EQ(g->metadata("k.u16")->as_i64(), 60000);
  EXPECT_EQ(g->metadata("k.i16")->as_i64(), -30000);
  EXPECT_EQ(g->metadata("k.u32")->as_u32(), 4000000000u);
  EXPECT_EQ(g->metadata("k.i32")->as_i64(), -2);
  EXPECT_EQ(g->metadata("k.f32")->as_f64(), 1.5);
  EXPECT_EQ(g->metadata("k.bool")->as_bool(), true);
  EXPECT_EQ(g->metadata("k.u64")->as_i64(), 1ll << 40);
  EXPECT_EQ(g->metadata("k.i64")->as_i64(), -(1ll << 40));
  EXPECT_EQ(g->metadata("k.f64")->as_f64(), 0.25);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(g->metadata("au8s")->v), (std::vector<std::uint8_t>{1, 2}));
  auto i32s = g->metadata("k.i32s")->as_i32_array();
  ASSERT_TRUE(i32s);
  EXPECT_EQ(std::vector<std::int32_t>(i32s->begin(), i32s->end()), (std::vector<std::int32_t>{-1, 7}));
  EXPECT_EQ(g->metadata("k.u32s")->as_u32_array()->size(), 3u);
  EXPECT_EQ(std::get<std::vector<float>>(g->metadata("k.f32s")->v)[0], 0.5f);
  auto bools = g->metadata("k.bools")->as_bool_array();
  ASSERT_TRUE(bools);
  EXPECT_EQ(std::vector<std::uint8_t>(bools->begin(), bools->end()), (std::vector<std::uint8_t>{1, 0}));
  auto strs = g->metadata("k.strs")->as_str_array();
  ASSERT_TRUE(strs);
  ASSERT_EQ(strs->size(), 3u);
  EXPECT_EQ((*strs)[2], "\xC3\xA9");
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(g->metadata("k.i64s")->v), i64s);
  EXPECT_EQ(std::get<std::vector<double>>(g->metadata("k.f64s")->v), f64s);
  EXPECT_EQ(g->metadata("missing"), nullptr);

  ASSERT_EQ(g->tensors().size(), 3u);
  EXPECT_EQ(g->tensors()[0].first, "blk.0.attn_q.weight");
  EXPECT_EQ(g->tensors()[1].first, "output_norm.weight");
  const auto* q = g->tensor("blk.0.attn_q.weight");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->ty, GgmlType::Q8_0);
  EXPECT_EQ(q->dims, (std::vector<std::uint64_t>{64, 8}));
  EXPECT_EQ(q->element_count(), 512u);
  EXPECT_EQ(q->rows(), 8u);
  EXPECT_EQ(q->offset, 0u);
  const auto* n = g->tensor("output_norm.weight");
  EXPECT_EQ(n->offset, 544u);  // 2*8*34 = 544 is already a multiple of 32
  EXPECT_EQ(g->tensor("scalar")->element_count(), 1u);
  EXPECT_EQ(g->tensor("scalar")->offset, 576u);
  EXPECT_TRUE(g->has_tensor("scalar"));
  EXPECT_FALSE(g->has_tensor("nope"));
  EXPECT_EQ(g->tensor("nope"), nullptr);
}

TEST(Gguf, OpenMapsTheFileAndPointsIntoIt) {
  TmpDir dir;
  GgufWriter w;
  w.add_u32("general.alignment", 64).add_str("general.name", "tiny");
  const float vals[] = {1.f, -2.f, 3.5f, 4.f};
  w.add_tensor_f32("a", {2, 2}, vals);
  w.add_tensor_f32("b", {4}, vals);
  const std::string path = dir.file("m.gguf");
  ASSERT_TRUE(w.write_file(path));

  auto mf = ModelFile::open(path);
  ASSERT_TRUE(mf) << errName(mf.error());
  const ModelFile& f = **mf;
  EXPECT_EQ(f.path(), path);
  EXPECT_EQ(f.gguf().alignment, 64u);
  EXPECT_EQ(f.gguf().tensor_data_offset % 64, 0u);
  EXPECT_EQ(f.mapping().size(), std::filesystem::file_size(path));
  const auto* b = f.gguf().tensor("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->offset, 64u);
  EXPECT_EQ(f.tensor_base(*b), f.gguf().tensor_data_offset + 64);
  float got[4];
  std::memcpy(got, f.tensor_data(*b), sizeof(got));
  EXPECT_EQ(got[2], 3.5f);
  // Keys are slices into the mapping.
  auto name = f.gguf().metadata("general.name")->as_str();
  EXPECT_GE(reinterpret_cast<const std::uint8_t*>(name->data()), f.mapping().data());
  EXPECT_LT(reinterpret_cast<const std::uint8_t*>(name->data()), f.mapping().data() + f.mapping().size());
}

TEST(Gguf, ReferenceModelFromAnIndependentWriter) {
  const std::string path = std::string(ORV_SOURCE_DIR) + "/../shared/models/qwen35-tiny-q8_0.gguf";
  std::string p = path;
  if (!std::filesystem::exists(p)) p = "/work/shared/models/qwen35-tiny-q8_0.gguf";
  if (!std::filesystem::exists(p)) GTEST_SKIP() << "reference model not present";
  auto mf = ModelFile::open(p);
  ASSERT_TRUE(mf) << errName(mf.error());
  const Gguf& g = (*mf)->gguf();
  EXPECT_EQ(g.metadata("general.architecture")->as_str(), "qwen35");
  auto blocks = g.metadata("qwen35.block_count");
  ASSERT_NE(blocks, nullptr);
  EXPECT_EQ(blocks->as_u32(), 4u);
  auto tokens = g.metadata("tokenizer.ggml.tokens");
  ASSERT_NE(tokens, nullptr);
  ASSERT_TRUE(tokens->as_str_array());
  EXPECT_EQ(tokens->as_str_array()->size(), 151936u);
  EXPECT_GT(g.tensors().size(), 10u);
  bool q8 = false;
  for (const auto& [name, e] : g.tensors()) {
    EXPECT_LE(name.size(), 64u);
    EXPECT_EQ(e.offset % g.alignment, 0u);
    q8 |= e.ty == GgmlType::Q8_0;
  }
  EXPECT_TRUE(q8);
  EXPECT_TRUE(g.has_tensor("token_embd.weight"));
}

}  // namespace
