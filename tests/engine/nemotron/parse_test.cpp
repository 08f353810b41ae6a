// ctest-labels: asan
// The document-parsing weights: tensor names, a whole load whose values equal the
// file's dequantised values whatever their stored type, and the loads refused for a
// missing or short tensor (nothing left allocated: the AddressSanitizer pass checks
// for leaks). With ORV_NPARSE_FULL=1, also a full-size file (sparse on disk, about
// 3.6 GB of f32 after load) through the loader; with ORV_NPARSE_FULL_FORWARD=1, the
// trunk and a whole document request at the real sizes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory_resource>

#include "engine/nemotron/parse.h"
#include "engine/nemotron/parse_page.h"
#include "engine/quant.h"
#include "api/base64.h"
#include "runtime/runtime.h"
#include "support/image_enc.h"
#include "support/nparse_gen.h"
#include "support/tmpdir.h"

namespace {

namespace np = engine::nemotron_parse;
using gguf::GgmlType;

using Item = testsupport::ParseItem;
using testsupport::kSmallDecoder;
using testsupport::kSmallTrunk;
using testsupport::parseItems;

// A small file with every tensor; the type of a tensor is chosen by typeOf(name).
std::string writeSmall(const testsupport::TmpDir& dir, std::function<bool(Item&)> edit = {},
                       std::function<GgmlType(const std::string&)> typeOf = {}) {
  const std::string path = dir.file("parse.gguf");
  EXPECT_TRUE(testsupport::writeParseFile(path, {kSmallTrunk, kSmallDecoder, std::move(edit), std::move(typeOf), {}}));
  return path;
}

TEST(NemotronParse, Names) {
  EXPECT_EQ(np::VisionTrunk::tn(31, "mlp.fc2.bias"), "v.model.blocks.31.mlp.fc2.bias");
  EXPECT_EQ(np::VisionTrunk::tn(0, "norm1.weight"), "v.model.blocks.0.norm1.weight");
  EXPECT_EQ(np::Decoder::tn(9, "cross_attn_norm.bias"), "dec.blk.9.cross_attn_norm.bias");
  EXPECT_EQ(np::Decoder::tn(0, "ffn_up.weight"), "dec.blk.0.ffn_up.weight");
}

// A whole load: every array holds the file's values as dequantRow gives them, F16,
// BF16 and Q8_0 tensors included.
TEST(NemotronParse, LoadsTheFilesValues) {
  testsupport::TmpDir dir;
  auto typeOf = [](const std::string& name) {
    if (name.find("qkv.weight") != std::string::npos) return GgmlType::F16;
    if (name.find("fc1.weight") != std::string::npos) return GgmlType::BF16;
    if (name.find("ffn_up.weight") != std::string::npos || name == "token_embd.weight") return GgmlType::Q8_0;
    return GgmlType::F32;
  };
  auto f = gguf::ModelFile::open(writeSmall(dir, {}, typeOf));
  ASSERT_TRUE(f);
  auto trunk = np::VisionTrunk::load(**f, kSmallTrunk);
  ASSERT_TRUE(trunk);
  auto dec = np::Decoder::load(**f, kSmallDecoder);
  ASSERT_TRUE(dec);
  auto expect = [&](const std::string& name, const std::vector<float>& got) {
    const auto* t = (*f)->gguf().tensor(name);
    ASSERT_NE(t, nullptr) << name;
    std::vector<float> want(t->element_count());
    engine::quant::dequantRow((*f)->mapping().data(), t->ty, (*f)->tensor_base(*t), want.size(), want.data());
    EXPECT_EQ(got, want) << name;
  };
  expect("v.model.patch_generator.embedder.weight", (*trunk)->embedder);
  expect("v.model.patch_generator.pos_embed", (*trunk)->pos);
  expect("v.model.blocks.31.attn.qkv.weight", (*trunk)->blocks[31].qkv_w);
  expect("v.model.blocks.7.mlp.fc1.weight", (*trunk)->blocks[7].up_w);
  expect("v.model.blocks.31.mlp.fc2.bias", (*trunk)->blocks[31].dn_b);
  expect("neck.norm3.bias", (*trunk)->n3_b);
  expect("token_embd.weight", (*dec)->tok_embd);
  expect("dec.blk.9.ffn_up.weight", (*dec)->blocks[9].up_w);
  expect("dec.blk.9.ffn_norm.bias", (*dec)->blocks[9].fn_nb);
  expect("dec.blk.0.cross_attn_o.bias", (*dec)->blocks[0].ca_ob);
  (*trunk)->deinit();
  EXPECT_TRUE((*trunk)->pos.empty());
  EXPECT_TRUE((*trunk)->blocks[31].qkv_w.empty());
}

TEST(NemotronParse, MissingAndShortTensorsAreRefused) {
  struct Case {
    std::string name;
    std::function<bool(Item&)> edit;
    Err trunk, dec;  // Failed: loads
  };
  const Case cases[] = {
      {"no neck.norm3.bias", [](Item& it) { return it.name != "neck.norm3.bias"; }, Err::MissingTensor, Err::Failed},
      {"no embedder", [](Item& it) { return it.name != "v.model.patch_generator.embedder.weight"; },
       Err::MissingTensor, Err::Failed},
      {"short block 31 projection",
       [](Item& it) {
         if (it.name == "v.model.blocks.31.attn.proj.weight") it.count -= 1;
         return true;
       },
       Err::BadDimensions, Err::Failed},
      {"no last decoder tensor", [](Item& it) { return it.name != "dec.blk.9.ffn_norm.bias"; }, Err::Failed,
       Err::MissingTensor},
      {"short token embedding",
       [](Item& it) {
         if (it.name == "token_embd.weight") it.count -= 8;
         return true;
       },
       Err::Failed, Err::BadDimensions},
  };
  for (const Case& c : cases) {
    testsupport::TmpDir dir;
    auto f = gguf::ModelFile::open(writeSmall(dir, c.edit));
    ASSERT_TRUE(f) << c.name;
    auto trunk = np::VisionTrunk::load(**f, kSmallTrunk);
    auto dec = np::Decoder::load(**f, kSmallDecoder);
    EXPECT_EQ(trunk ? Err::Failed : trunk.error(), c.trunk) << c.name;
    EXPECT_EQ(dec ? Err::Failed : dec.error(), c.dec) << c.name;
  }
}

// The loader's words for a refused trunk (the file's first trunk tensor is short, so
// nothing large is read before the refusal).
TEST(NemotronParse, LoaderText) {
  testsupport::TmpDir dir;
  writeSmall(dir, [](Item& it) {
    if (it.name == "v.model.patch_generator.embedder.weight") it.count = 10;
    return true;
  });
  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir.path();
  runtime::RealEngine eng(cfg);
  runtime::ErrMsg e;
  auto got = eng.getOrLoad("parse", e);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Err::Failed);
  EXPECT_EQ(e.msg, "load parse: vision trunk: BadDimensions");
}

// The model tool's document-parsing file: every tensor the loaders read, with the real
// counts, stored as holes.
TEST(NemotronParse, ToolWritesTheFullSizeFile) {
  testsupport::TmpDir dir;
  const std::string tool = std::string(ORV_BINARY_DIR) + "/orvandel-mkmodel";
  const std::string out = dir.file("full.gguf");
  ASSERT_EQ(std::system((tool + " --arch nemotron_parse -o " + out).c_str()), 0);
  EXPECT_NE(std::system((tool + " --arch nemotron_parse --layers 2 -o " + out + ".x 2>/dev/null").c_str()), 0);
  auto f = gguf::ModelFile::open(out);
  ASSERT_TRUE(f);
  for (const Item& it : parseItems({}, {})) {
    const auto* t = (*f)->gguf().tensor(it.name);
    ASSERT_NE(t, nullptr) << it.name;
    EXPECT_EQ(t->element_count(), it.count) << it.name;
  }
}

// ---- full size (opt-in) -------------------------------------------------------------------

TEST(NemotronParse, FullSizeSparseFile) {
  const char* on = std::getenv("ORV_NPARSE_FULL");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "set ORV_NPARSE_FULL=1 (needs about 4 GB of memory)";
  testsupport::TmpDir dir;
  ASSERT_TRUE(testsupport::writeSparse(dir.file("full.gguf"), ""));
  ASSERT_TRUE(testsupport::writeSparse(dir.file("nodec.gguf"), "dec.blk.9.ffn_norm.bias"));
  std::size_t floats = 0;
  for (const Item& it : parseItems({}, {})) floats += it.count;
  std::printf("full-size weights: %.2f GB of f32\n", static_cast<double>(floats) * 4 / 1e9);

  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir.path();
  runtime::RealEngine eng(cfg);
  runtime::ErrMsg e;
  auto got = eng.getOrLoad("full", e);
  ASSERT_TRUE(got) << e.msg;
  runtime::LoadedModel* lm = *got;
  ASSERT_NE(lm->nparse_trunk, nullptr);
  ASSERT_NE(lm->nparse_dec, nullptr);
  EXPECT_EQ(lm->nparse_trunk->pos.size(), 16384u * 1280);
  EXPECT_EQ(lm->nparse_dec->tok_embd.size(), 72256u * 1024);
  EXPECT_EQ(lm->nparse_dec->blocks[9].fn_nb.size(), 1024u);
  EXPECT_EQ(lm->vocab, 72256u);
  EXPECT_EQ(lm->end_of_turn, std::vector<std::uint32_t>{2});
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS after load: %.2f GB\n", static_cast<double>(ru.ru_maxrss) / 1e6);
  // A chat request to a document parser is refused in words.
  std::pmr::monotonic_buffer_resource arena;
  runtime::GenRequest req;
  req.model = "full";
  req.raw = *api::jsonutil::parse(arena, R"({"messages":[{"role":"user","content":"hi"}]})");
  runtime::ErrMsg re;
  auto r = eng.run(arena, req, nullptr, re);
  ASSERT_FALSE(r);
  EXPECT_EQ(re.msg, "invalid_request: model 'full' is a document parser and requires an image input");
  lm->release();
  EXPECT_TRUE(eng.unloadModel("full"));

  runtime::ErrMsg e2;
  auto bad = eng.getOrLoad("nodec", e2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(e2.msg, "load nodec: decoder: MissingTensor");
}

// With ORV_NPARSE_FULL_FORWARD=1: the full-size file of holes (every weight 0) runs a
// page that is all margin through the trunk and the neck at the real geometry: 3329 rows
// of finite values. Slow: about 45 TFLOP through the f32 products.
TEST(NemotronParse, FullSizeForward) {
  const char* on = std::getenv("ORV_NPARSE_FULL_FORWARD");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "set ORV_NPARSE_FULL_FORWARD=1 (about 5 GB, a long run)";
  testsupport::TmpDir dir;
  ASSERT_TRUE(testsupport::writeSparse(dir.file("full.gguf"), ""));
  auto f = gguf::ModelFile::open(dir.file("full.gguf"));
  ASSERT_TRUE(f);
  auto trunk = np::VisionTrunk::load(**f);
  ASSERT_TRUE(trunk);
  std::pmr::memory_resource& heap = *std::pmr::new_delete_resource();
  const std::vector<std::uint32_t> strip(100000, 0x000000u);  // a height that scales to nothing
  std::vector<float> canvas(np::kCanvasValues);
  ASSERT_TRUE(np::preprocess(heap, strip, 100000, 1, canvas).has_value());
  std::vector<float> summary(3840);
  auto feats = (*trunk)->forward(heap, canvas, summary, 2048, 1664);
  ASSERT_TRUE(feats.has_value());
  ASSERT_EQ(feats->size(), 13312u * 1280);
  auto memory = (*trunk)->neck(heap, *feats, summary, 128, 104);
  ASSERT_TRUE(memory.has_value());
  ASSERT_EQ(memory->size(), 3329u * 1024);
  for (float v : *memory) ASSERT_TRUE(std::isfinite(v));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS: %.2f GB\n", static_cast<double>(ru.ru_maxrss) / 1e6);
}

// With ORV_NPARSE_FULL_FORWARD=1: one whole document request on the full-size file of
// holes: a white page through the engine, the trunk, the neck and the decoder at the real
// sizes. Every weight is 0, so every logit is 0 and the decoder writes id 0 to the limit.
TEST(NemotronParse, FullSizeDocumentRequest) {
  const char* on = std::getenv("ORV_NPARSE_FULL_FORWARD");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "set ORV_NPARSE_FULL_FORWARD=1 (about 5 GB, a long run)";
  testsupport::TmpDir dir;
  ASSERT_TRUE(testsupport::writeSparse(dir.file("full.gguf"), ""));
  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir.path();
  cfg.max_inflight = 1;
  cfg.queue_timeout_ms = 1000;
  runtime::RealEngine eng(cfg);
  std::vector<std::uint8_t> rgba(64 * 48 * 4, 255);
  std::pmr::monotonic_buffer_resource arena;
  const std::string body = R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":")" +
                           std::string("data:image/png;base64,") +
                           std::string(*api::base64::encode(arena, testsupport::encodePng(64, 48, rgba))) + R"("}}]}]})";
  runtime::GenRequest req;
  req.model = "full";
  req.raw = *api::jsonutil::parse(arena, body);
  req.max_tokens = 16;
  runtime::ErrMsg e;
  auto r = eng.run(arena, req, nullptr, e);
  ASSERT_TRUE(r) << e.msg;
  EXPECT_EQ(r->finish_reason, "length");
  EXPECT_EQ(r->prompt_tokens, 6u);
  EXPECT_EQ(r->completion_tokens, 16u);
  EXPECT_EQ(r->backend, "cpu");
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS: %.2f GB\n", static_cast<double>(ru.ru_maxrss) / 1e6);
}

}  // namespace
