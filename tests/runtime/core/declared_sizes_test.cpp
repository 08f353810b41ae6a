// ctest-labels: asan
// Model files whose metadata declares counts their tensors cannot back (a block count of
// millions, a feed-forward or state width of 2^28, expert widths without experts, a
// vocabulary without its head) go through the engine's whole load path for every
// family. Each is refused with its error before anything is sized from the count, or
// (a width no weight reads) sizes nothing: the peak resident memory of the load and a
// first request stays small. A tensor with no elements loads without
// handing a null buffer to a copy (the UBSan half of the sanitizer pass reports that).
#include <gtest/gtest.h>

#include <functional>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "engine/flash_next/ple.h"
#include "runtime/runtime.h"
#include "support/fnx_gen.h"
#include "support/gemma4_gen.h"
#include "support/model_gen.h"
#include "support/proc_status.h"
#include "support/small_engine.h"
#include "support/spark_gen.h"
#include "support/tmpdir.h"

namespace {

using testsupport::GenModel;
using testsupport::GgufType;
using testsupport::GgufValue;

GgufValue i32s(std::vector<std::int32_t> v) {
  std::vector<GgufValue> e;
  for (std::int32_t x : v) e.push_back(GgufValue::i32(x));
  return GgufValue::array(GgufType::I32, e);
}

testsupport::Gemma4Recipe gemma4() { return testsupport::Gemma4Recipe::tiny(); }
testsupport::NemotronRecipe nemotron() { return testsupport::NemotronRecipe::tiny("nemotron_h"); }

struct Case {
  std::string name;
  std::function<GenModel()> make;
  std::function<void(GenModel&)> edit;
  std::optional<Err> error;  // none: the load succeeds
};

std::vector<Case> cases() {
  const auto g4 = [] { return testsupport::generateGemma4(gemma4()); };
  const auto spark = [] { return testsupport::generateSpark(testsupport::SparkRecipe::tiny()); };
  const auto nh = [] { return testsupport::generateNemotron(nemotron()); };
  const auto moe = [] { return testsupport::generateModel(testsupport::ModelRecipe::tiny("qwen35moe")); };
  // Layers "MAMF": layer 1 is the attention layer, layer 3 the feed-forward one.
  const std::int32_t ffn = static_cast<std::int32_t>(nemotron().ffn), kv = static_cast<std::int32_t>(nemotron().kv);
  return {
      {"gemma4_layers", g4, [](GenModel& m) { m.set("gemma4.block_count", GgufValue::u32(5000000)); },
       Err::MissingTensor},
      {"gemma4_no_layers_wide_ffn", g4,
       [](GenModel& m) {
         m.set("gemma4.block_count", GgufValue::u32(0));
         m.set("gemma4.feed_forward_length", GgufValue::u32(1u << 28));
       },
       std::nullopt},  // no layer's weights back the width: it sizes nothing
      {"gemma4_ffn", g4, [](GenModel& m) { m.set("gemma4.feed_forward_length", GgufValue::u64(1ull << 62)); },
       Err::BadDimensions},
      {"gemma4_heads", g4, [](GenModel& m) { m.set("gemma4.attention.head_count", GgufValue::u64(1ull << 60)); },
       Err::BadDimensions},
      {"gemma4_experts_without_expert_layers", g4,
       [](GenModel& m) {
         m.set("gemma4.expert_count", GgufValue::u32(4));
         m.set("gemma4.expert_used_count", GgufValue::u32(2));
         m.set("gemma4.expert_feed_forward_length", GgufValue::u64(1ull << 36));
       },
       Err::BadDimensions},
      {"gemma4_empty_tensor", g4,
       [](GenModel& m) {
         auto* t = m.tensor("blk.0.layer_output_scale.weight");
         ASSERT_NE(t, nullptr);
         t->ty = gguf::GgmlType::F32;
         t->dims = {0};
         t->bytes.clear();
       },
       std::nullopt},
      // An expert model's dense width backs no tensor, yet sizes every step's scratch.
      {"hybrid_moe_ffn", moe, [](GenModel& m) { m.set("qwen35moe.feed_forward_length", GgufValue::u32(1u << 30)); },
       Err::BadDimensions},
      {"spark_layers", spark, [](GenModel& m) { m.set("spark2_5.block_count", GgufValue::u32(5000000)); },
       Err::MissingTensor},
      {"spark_ffn", spark, [](GenModel& m) { m.set("spark2_5.feed_forward_length", GgufValue::u32(1u << 28)); },
       Err::BadDimensions},
      {"nemotron_ffn_on_attention_layer", nh,
       [ffn, kv](GenModel& m) {
         m.set("nemotron_h.feed_forward_length", i32s({0, 1 << 28, 0, ffn}));
         m.set("nemotron_h.attention.head_count_kv", i32s({0, kv, 0, 0}));
       },
       std::nullopt},  // the attention layer's width sizes nothing
      {"nemotron_state", nh, [](GenModel& m) { m.set("nemotron_h.ssm.state_size", GgufValue::u32(1u << 28)); },
       Err::BadDimensions},
      {"nemotron_vocab_without_head", nh,
       [](GenModel& m) {
         m.eraseTensor("output.weight");
         m.set("nemotron_h.vocab_size", GgufValue::u64(1ull << 40));
       },
       Err::BadDimensions},
  };
}

class DeclaredSizes : public ::testing::Test {
 protected:
  DeclaredSizes() : eng_(testsupport::smallEngine(dir_.path())) {}

  // Loads dir/<id>.gguf and, once loaded, asks for a two-token answer (whether one
  // comes depends on the weights the file holds); the load's error text (none when it
  // loaded), and the peak resident growth of load and request in MiB.
  std::optional<std::string> load(const std::string& id, std::uint64_t& peak_mb) {
    const bool peak = testsupport::resetPeakRss();
    const std::uint64_t before = testsupport::procStatusKb("VmRSS");
    runtime::ErrMsg e;
    auto got = eng_->getOrLoad(id, e);
    if (got) {
      (*got)->release();
      std::pmr::monotonic_buffer_resource arena;
      auto body = api::jsonutil::parse(arena, R"({"messages":[{"role":"user","content":"Hello there"}],"max_tokens":2})");
      runtime::GenRequest req;
      req.model = id;
      req.raw = *body;
      req.max_tokens = 2;
      runtime::ErrMsg ge;
      (void)eng_->run(arena, req, nullptr, ge);
      eng_->unloadModel(id);
    }
    const std::uint64_t hwm = testsupport::procStatusKb("VmHWM");
    peak_mb = peak && hwm > before ? (hwm - before) >> 10 : 0;
    if (!got) return e.msg;
    return std::nullopt;
  }

  testsupport::TmpDir dir_;
  std::unique_ptr<runtime::RealEngine> eng_;
};

TEST_F(DeclaredSizes, CountsTheTensorsCannotBackAreRefusedBeforeSizing) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    GenModel m = c.make();
    c.edit(m);
    ASSERT_TRUE(m.write(dir_.file(c.name + ".gguf")));
    std::uint64_t peak_mb = 0;
    const std::optional<std::string> got = load(c.name, peak_mb);
    if (c.error) {
      ASSERT_TRUE(got.has_value()) << "loaded";
      EXPECT_NE(got->find(errName(*c.error)), std::string::npos) << *got;
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
    // The files are a few MiB; a count trusted for sizing took gigabytes.
    EXPECT_LT(peak_mb, 256u);
  }
}

// Every dimension of the flash-next family is fixed; its only declared counts are the
// per-layer embedding's hash heads, held against the table.
TEST_F(DeclaredSizes, FlashNextHashHeadsBeyondTheTable) {
  testsupport::FnxFile f(5);
  f.tokenizer();
  std::vector<std::uint64_t> off, voc;
  for (std::uint64_t h = 0; h < 16; ++h) {
    off.push_back(4 * h);
    voc.push_back(h == 7 ? (1ull << 40) : 4);
  }
  namespace fnx = engine::flash_next;
  f.meta().add_u64_array(fnx::kPleMultKey, std::vector<std::uint64_t>{3, 5, 7});
  f.meta().add_u64_array(fnx::kPleOffsetKey, off);
  f.meta().add_u64_array(fnx::kPleVocabKey, voc);
  f.tensor(std::string(fnx::kPleTable), gguf::GgmlType::F32, {fnx::kPleRowW, 64}, 1.0f);
  ASSERT_TRUE(f.write(dir_.file("fnx.gguf")));
  std::uint64_t peak_mb = 0;
  const std::optional<std::string> got = load("fnx", peak_mb);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find(errName(Err::MissingMetadata)), std::string::npos) << *got;
  EXPECT_LT(peak_mb, 256u);
}

}  // namespace
