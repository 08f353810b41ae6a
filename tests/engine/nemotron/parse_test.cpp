// ctest-labels: asan
// The document-parsing weights: tensor names, a whole load whose values equal the
// file's dequantised values whatever their stored type, and the loads refused for a
// missing or short tensor (nothing left allocated: the AddressSanitizer pass checks
// for leaks). With ORV_NPARSE_FULL=1, also a full-size file (sparse on disk, about
// 3.6 GB of f32 after load) through the loader.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory_resource>

#include "engine/nemotron/parse.h"
#include "engine/quant.h"
#include "runtime/runtime.h"
#include "support/gguf_writer.h"
#include "support/ref_quant.h"
#include "support/tmpdir.h"
#include "tokenizer/byte_level.h"

namespace {

namespace np = engine::nemotron_parse;
using gguf::GgmlType;

struct Item {
  std::string name;
  std::size_t count;
};

// Every tensor both loaders read, in their order, with the count read from it.
std::vector<Item> parseItems(const np::TrunkShape& t, const np::DecoderShape& d) {
  const std::size_t w = t.width;
  std::vector<Item> v = {{"v.model.patch_generator.embedder.weight", w * t.patch},
                         {"v.model.patch_generator.cls_token.token", t.cls_tokens * w},
                         {"v.model.patch_generator.pos_embed", t.positions * w}};
  for (std::size_t b = 0; b < 32; ++b) {
    const std::string p = "v.model.blocks." + std::to_string(b) + ".";
    for (const Item& it : std::initializer_list<Item>{{"norm1.weight", w}, {"norm1.bias", w}, {"norm2.weight", w},
                                                      {"norm2.bias", w}, {"attn.qkv.weight", 3 * w * w},
                                                      {"attn.qkv.bias", 3 * w}, {"attn.proj.weight", w * w},
                                                      {"attn.proj.bias", w}, {"mlp.fc1.weight", t.mlp * w},
                                                      {"mlp.fc1.bias", t.mlp}, {"mlp.fc2.weight", w * t.mlp},
                                                      {"mlp.fc2.bias", w}})
      v.push_back({p + it.name, it.count});
  }
  const std::size_t n = t.neck;
  for (const Item& it : std::initializer_list<Item>{
           {"neck.conv1.weight", n * w}, {"neck.conv1.bias", n}, {"neck.conv2.weight", t.conv2},
           {"neck.sum_proj.weight", n * t.sum_in}, {"neck.sum_proj.bias", n}, {"neck.norm1.weight", n},
           {"neck.norm1.bias", n}, {"neck.norm2.weight", n}, {"neck.norm2.bias", n}, {"neck.norm3.weight", n},
           {"neck.norm3.bias", n}})
    v.push_back(it);
  const std::size_t dd = d.dim * d.dim;
  for (const Item& it : std::initializer_list<Item>{{"token_embd.weight", d.vocab * d.dim},
                                                    {"dec.embd_norm.weight", d.dim}, {"dec.embd_norm.bias", d.dim},
                                                    {"dec.output_norm.weight", d.dim}, {"dec.output_norm.bias", d.dim}})
    v.push_back(it);
  for (std::size_t b = 0; b < 10; ++b) {
    const std::string p = "dec.blk." + std::to_string(b) + ".";
    for (const char* a : {"self_attn", "cross_attn"}) {
      for (const char* x : {"q", "k", "v", "o"}) {
        v.push_back({p + a + "_" + x + ".weight", dd});
        v.push_back({p + a + "_" + x + ".bias", d.dim});
      }
      v.push_back({p + a + "_norm.weight", d.dim});
      v.push_back({p + a + "_norm.bias", d.dim});
    }
    v.push_back({p + "ffn_up.weight", d.ffn * d.dim});
    v.push_back({p + "ffn_up.bias", d.ffn});
    v.push_back({p + "ffn_down.weight", d.dim * d.ffn});
    v.push_back({p + "ffn_down.bias", d.dim});
    v.push_back({p + "ffn_norm.weight", d.dim});
    v.push_back({p + "ffn_norm.bias", d.dim});
  }
  return v;
}

void addTokenizer(testsupport::GgufWriter& w) {
  std::vector<std::string> toks;
  for (unsigned b = 0; b < 256; ++b) toks.push_back(tokenizer::byte_level::encode_alloc(std::string(1, static_cast<char>(b))));
  w.add_str("tokenizer.ggml.model", "gpt2");
  w.add_str("tokenizer.ggml.pre", "qwen2");
  w.add_str_array("tokenizer.ggml.tokens", std::span<const std::string>(toks));
  w.add_str_array("tokenizer.ggml.merges", std::span<const std::string>());
}

const np::TrunkShape kSmallTrunk{16, 8, 2, 4, 32, 8, 32, 24};
const np::DecoderShape kSmallDecoder{50, 8, 16};

// A small file with every tensor; the type of a tensor is chosen by typeOf(name).
std::string writeSmall(const testsupport::TmpDir& dir, std::function<bool(Item&)> edit = {},
                       std::function<GgmlType(const std::string&)> typeOf = {}) {
  testsupport::GgufWriter w;
  w.add_str("general.architecture", "nemotron-parse");
  addTokenizer(w);
  std::uint32_t k = 1;
  for (Item it : parseItems(kSmallTrunk, kSmallDecoder)) {
    if (edit && !edit(it)) continue;
    std::vector<float> vals(it.count);
    for (std::size_t i = 0; i < vals.size(); ++i) vals[i] = std::sin(0.37f * static_cast<float>(i + k));
    ++k;
    GgmlType t = typeOf ? typeOf(it.name) : GgmlType::F32;
    if (!testsupport::quantFits(t, it.count)) t = GgmlType::F32;
    w.add_tensor(it.name, t, {it.count}, testsupport::quantizeRows(t, vals, it.count));
  }
  const std::string path = dir.file("parse.gguf");
  EXPECT_TRUE(w.write_file(path));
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

// ---- full size (opt-in) -------------------------------------------------------------------

// A full-size file whose tensors are zero Q4_0 blocks stored as holes: small on disk,
// the real counts after load.
void writeSparse(const std::string& path, const std::string& skip) {
  testsupport::GgufWriter w;
  w.add_str("general.architecture", "nemotron-parse");
  addTokenizer(w);
  std::uint64_t off = 0;
  std::vector<std::pair<std::string, std::uint64_t>> offs;
  for (const Item& it : parseItems({}, {})) {
    if (it.name == skip) continue;
    w.add_tensor(it.name, GgmlType::Q4_0, {it.count}, {});
    offs.emplace_back(it.name, off);
    off += (it.count / 32 * 18 + 31) / 32 * 32;
  }
  for (auto& [name, o] : offs) w.set_tensor_offset(name, o);
  testsupport::GgufWriter::Layout lay;
  ASSERT_TRUE(w.write_file(path, &lay));
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(lay.data_offset + off)), 0);
}

TEST(NemotronParse, FullSizeSparseFile) {
  const char* on = std::getenv("ORV_NPARSE_FULL");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "set ORV_NPARSE_FULL=1 (needs about 4 GB of memory)";
  testsupport::TmpDir dir;
  writeSparse(dir.file("full.gguf"), "");
  writeSparse(dir.file("nodec.gguf"), "dec.blk.9.ffn_norm.bias");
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
  EXPECT_EQ(re.msg, "model 'full' is a document parser and requires an image input");
  lm->release();
  EXPECT_TRUE(eng.unloadModel("full"));

  runtime::ErrMsg e2;
  auto bad = eng.getOrLoad("nodec", e2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(e2.msg, "load nodec: decoder: MissingTensor");
}

}  // namespace
