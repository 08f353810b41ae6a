// Generated Gemma4 files: orvandel-mkmodel writes files the loader and the tokenizer
// take, with the layout its options ask for and the turn, thinking and tool tokens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "engine/gemma4/model.h"
#include "support/gemma4_gen.h"
#include "support/tmpdir.h"
#include "tokenizer/mod.h"

namespace {

using engine::gemma4_dense::Gemma4Model;
using engine::gemma4_dense::LayerKind;
using gguf::GgmlType;

// Runs the built command-line tool through the shell and opens its output with the real loader, so
// option parsing, file writing and loading are checked together. Each row pairs a set of options
// with the model fields they should produce.
TEST(Gemma4Generator, ToolWritesLoadableFiles) {
  testsupport::TmpDir dir;
  const std::string tool = std::string(ORV_BINARY_DIR) + "/orvandel-mkmodel";
  struct Row {
    std::string args;
    std::function<void(const Gemma4Model&)> check;
  };
  const Row rows[] = {
      {"--arch gemma4 --preset tiny --type Q4_0 --pattern SSSGSG --shared-kv 2 --ple 64 --no-global-v --window 64 "
       "--softcap 0",
       [](const Gemma4Model& m) {
         // The six letters of the pattern set the layer count, as no --layers is given. Sharing
         // two layers makes the first four own their caches; layer 4 (S) then reads layer 2 and
         // layer 5 (G) reads layer 3, the last earlier owner of the same kind.
         EXPECT_EQ(m.n_layers, 6u);
         EXPECT_EQ(m.layer[3].kind, LayerKind::global);
         EXPECT_EQ(m.kv_from_start, 4u);
         EXPECT_EQ(m.layer[4].kv_src, 2u);
         EXPECT_EQ(m.layer[5].kv_src, 3u);
         // With --no-global-v the global layers carry no value weights.
         EXPECT_FALSE(m.layer[3].v_w);
         EXPECT_EQ(m.ple_dim, 64u);
         EXPECT_EQ(m.swa_window, 64u);
         EXPECT_EQ(m.softcap, 0.0f);
         EXPECT_EQ(m.layer[0].q_w.ty, GgmlType::Q4_0);
       }},
      {"--arch gemma4 --preset tiny --layers 7 --experts 4 --top-k 2 --expert-ffn 128 --seed 3",
       [](const Gemma4Model& m) {
         EXPECT_EQ(m.n_layers, 7u);
         EXPECT_EQ(m.layer[5].kind, LayerKind::global);  // beyond the written pattern: every sixth
         EXPECT_EQ(m.n_expert, 4u);
         EXPECT_TRUE(m.layer[0].isMoe());
         // No --softcap is passed in this row, so the preset's own cap has to come through.
         EXPECT_EQ(m.softcap, 30.0f);
       }},
  };
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    const std::string out = dir.file("g" + std::to_string(i++) + ".gguf");
    ASSERT_EQ(std::system((tool + " " + r.args + " -o " + out).c_str()), 0);
    auto lm = testsupport::openGemma4(out);
    // The check below dereferences the model, so a failed load must end the test here.
    ASSERT_TRUE(lm.has_value()) << errName(lm.error());
    r.check(*lm->model);
  }
  // Rejected options must give a non-zero exit: experts without the other expert options, then a
  // pattern with a letter other than S or G. A shell that cannot find the tool also returns
  // non-zero, but the rows above have already shown that it runs.
  EXPECT_NE(std::system((tool + " --arch gemma4 --experts 4 -o " + dir.file("x.gguf") + " 2>/dev/null").c_str()), 0);
  EXPECT_NE(std::system((tool + " --arch gemma4 --pattern SAG -o " + dir.file("x.gguf") + " 2>/dev/null").c_str()), 0);
}

// Writes the file in-process, then builds the tokenizer from its metadata alone; no model is
// loaded.
TEST(Gemma4Generator, VocabularyCarriesTheChatTokens) {
  testsupport::TmpDir dir;
  const std::string path = dir.file("v.gguf");
  ASSERT_TRUE(testsupport::generateGemma4(testsupport::Gemma4Recipe::tiny()).write(path).has_value());
  auto f = gguf::ModelFile::open(path);
  ASSERT_TRUE(f.has_value());
  auto tok = tokenizer::mod::Tokenizer::from_gguf((*f)->gguf());
  ASSERT_TRUE(tok.has_value());
  using V = testsupport::Gemma4Vocab;
  const std::pair<const char*, std::uint32_t> fixed[] = {
      {"<pad>", V::pad}, {"<eos>", V::eos},           {"<bos>", V::bos},           {"<|think|>", V::think},
      {"<|channel>", V::chan_open}, {"<channel|>", V::chan_close}, {"<|turn>", V::turn_open}, {"<turn|>", V::turn_close}};
  // These tokens must sit at the ids the test support constants name, whereas the tool and media
  // tokens below only have to exist.
  for (auto [text, id] : fixed) EXPECT_EQ(tok->vocab.id(text), std::optional<std::uint32_t>(id)) << text;
  for (const char* t : {"<|tool>", "<tool|>", "<|tool_call>", "<tool_call|>", "<|tool_response>", "<tool_response|>",
                        "<|\"|>", "<|image|>", "<|audio|>", "<|video|>"})
    EXPECT_TRUE(tok->vocab.id(t).has_value()) << t;
  // Text round-trips through the file's tokenizer (byte fallback for what has no piece).
  const std::string text = "Hello world, the weather in Paris? \xC3\xA9t\xC3\xA9";
  // The escaped bytes are two-byte UTF-8 characters, so a decoder that dropped or split a byte
  // would not return the same string. Equality also rules out any extra leading text from
  // encoding.
  auto ids = tok->encode(text);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(tok->decode(*ids), text);
}

}  // namespace
