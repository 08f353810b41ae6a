// ctest-labels: asan
// Model file loading on synthetic GGUF files: open errors, the CPU tensor-type check,
// family dispatch by architecture, the host check of flash-next and the record fields.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/fixture.h"
#include "fsx.h"
#include "engine/gemma4/gemma4_pack.h"
#include "engine/gemma4/model.h"
#include "support/gemma4_gen.h"
#include "support/gguf_writer.h"
#include "support/model_gen.h"

namespace {

using runtime::ErrMsg;
using runtime::RealEngine;
using runtime::RealEngineConfig;

// Each rig has its own temporary directory and an engine that looks for models there, so a test
// offers a model by writing "<id>.gguf" into it. Members are destroyed in reverse order, so the
// engine goes before the directory that holds its files.
struct LoadRig {
  testsupport::TmpDir dir;
  std::unique_ptr<RealEngine> eng;
  explicit LoadRig(RealEngineConfig cfg = {}) {
    cfg.models_dir = dir.path();
    cfg.default_model = "m";
    cfg.queue_timeout_ms = 1000;
    eng = std::make_unique<RealEngine>(cfg);
  }
  // Loads "<id>.gguf" written from the desc; returns the error text ("" on success).
  std::string load(const std::string& id, const rtfix::ModelDesc& desc, Err* code = nullptr) {
    // The file is written anew on each call, so a loop whose loads fail can keep the id "m". Loops
    // that expect several successes in one rig use a fresh id for each file.
    rtfix::writeModel(dir.file(id + ".gguf"), desc);
    ErrMsg e;
    auto r = eng->getOrLoad(id, e);
    // Gives back just the caller's reference; the model stays registered with the engine until it
    // is unloaded.
    if (r) {
      (*r)->release();
      return "";
    }
    // The code is written on failure alone. Callers preset it to a value other than the expected
    // one, so a matching result proves that the load set it.
    if (code) *code = r.error();
    return e.msg;
  }
};

TEST(Loader, TensorTypesWithoutACpuKernelAreRefused) {
  using T = gguf::GgmlType;
  LoadRig rig;
  rtfix::FakeState fake;
  // One fake row without an architecture list takes any file, so a refusal in this test comes from
  // the tensor-type check and not from dispatch.
  rig.eng->families = {rtfix::fakeFamily(fake)};
  for (T t : {T::Q4_1, T::Q5_0, T::Q8_1, T::Q8_K, T::IQ2_XXS, T::I32, T::F64, T::TQ1_0, T::NVFP4}) {
    rtfix::ModelDesc desc;
    desc.tensor_type = t;
    Err code = Err::OutOfMemory;
    std::string text = rig.load("m", desc, &code);
    EXPECT_EQ(code, Err::Failed);
    // The escaped bytes are a UTF-8 em dash. The text names the tensor and its type, so the whole
    // message is compared for each type.
    EXPECT_EQ(text, "load m: tensor 'tok_embd.weight' has unsupported ggml type " +
                        std::string(gguf::GgmlType_name(t)) +
                        " (no CPU kernel in this build \xE2\x80\x94 re-quantize to a supported format, e.g. Q4_K_M/Q8_0)");
  }
  // The check runs before the family's builder: nine refused files leave the load counter at zero.
  EXPECT_EQ(fake.loads.load(), 0);
  for (T t : {T::F32, T::F16, T::Q4_0, T::Q5_1, T::Q8_0, T::Q2_K, T::Q3_K, T::Q4_K, T::Q5_K, T::Q6_K, T::IQ2_XS,
              T::IQ3_XXS, T::IQ4_NL, T::IQ4_XS, T::BF16, T::MXFP4}) {
    rtfix::ModelDesc desc;
    desc.tensor_type = t;
    // The enum's number makes the id unique, so each type gets its own file and its own load.
    std::string id = "ok" + std::to_string(static_cast<int>(t));
    EXPECT_EQ(rig.load(id, desc), "") << gguf::GgmlType_name(t);
  }
  // Sixteen types are listed above and each reached the family once. Adding a type to that list
  // means raising this number.
  EXPECT_EQ(fake.loads.load(), 16);
}

TEST(Loader, UnreadableFileIsAnOpenError) {
  LoadRig rig;
  ASSERT_TRUE(fsx::writeWhole(rig.dir.file("junk.gguf"), std::string_view("this is not a model file")));
  // Opening the file directly yields the error that the engine should wrap, so the expected text
  // follows the parser's error name and does not hard-code it.
  auto direct = gguf::ModelFile::open(rig.dir.file("junk.gguf"));
  ASSERT_FALSE(direct.has_value());
  ErrMsg e;
  auto r = rig.eng->getOrLoad("junk", e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Err::Failed);
  EXPECT_EQ(e.msg, "open " + rig.dir.file("junk.gguf") + ": " + std::string(errName(direct.error())));
}

// A file with none of a family's metadata or tensors fails in that family's words.
TEST(Loader, FamiliesRefuseFilesWithoutTheirMetadata) {
  struct Case {
    std::string arch;
    std::string text;
  };
  // Some families write their whole message themselves, such as the "missing dim metadata" texts.
  // Where the text starts with "load m: ", the model id comes first and an error name ends it.
  const Case cases[] = {
      {"spark2_5", "spark2_5 gguf missing dim metadata"},
      {"gemma4", "load m: MissingMetadata"},
      {"nemotron_h", "nemotron gguf missing dim metadata"},
      {"nemotron_h_moe", "nemotron gguf missing dim metadata"},
      {"nemotron-parse", "load m: vision trunk: MissingTensor"},
  };
  LoadRig rig;
  // Reports a fixed 256 GiB, so the outcome does not depend on the memory of the machine that runs
  // the test.
  rig.eng->hooks.total_ram_bytes = [] { return std::optional<std::uint64_t>(256ull << 30); };
  for (const Case& c : cases) {
    rtfix::ModelDesc desc;
    desc.arch = c.arch;
    Err code = Err::OutOfMemory;
    EXPECT_EQ(rig.load("m", desc, &code), c.text);
    EXPECT_EQ(code, Err::Failed);
  }
  // A failed load must leave no trace: neither a registered model nor a load still counted as in
  // progress.
  EXPECT_TRUE(rig.eng->loadedModelIds().value().empty());
  EXPECT_EQ(rig.eng->loadingCount(), 0u);
}

// Loads "<id>.gguf" written from a Gemma4 recipe; the model stays referenced by the caller
// on success (release it), the text is set on failure.
runtime::LoadedModel* loadGemma4(LoadRig& rig, const std::string& id, const testsupport::Gemma4Recipe& r,
                                 std::string* text, std::string* err_out = nullptr) {
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns a pointer. If the write fails, the load below fails too and the caller
  // sees nullptr.
  EXPECT_TRUE(testsupport::generateGemma4(r).write(rig.dir.file(id + ".gguf")).has_value());
  ErrMsg e;
  // Capturing starts after the file is generated, so the captured text covers just the load and
  // can be compared exactly.
  testing::internal::CaptureStderr();
  auto got = rig.eng->getOrLoad(id, e);
  const std::string err = testing::internal::GetCapturedStderr();
  if (err_out) *err_out = err;
  *text = e.msg;
  return got ? *got : nullptr;
}

TEST(Loader, Gemma4RowBuildsTheModelAndItsPacks) {
  LoadRig rig;
  std::string text, err;
  auto tiny = testsupport::Gemma4Recipe::tiny();
  runtime::LoadedModel* lm = loadGemma4(rig, "g", tiny, &text, &err);
  ASSERT_NE(lm, nullptr) << text;
  // A Gemma4 model fills g4 and leaves the general model pointer null; code that reads the record
  // must check which one is set.
  ASSERT_NE(lm->g4, nullptr);
  EXPECT_EQ(lm->model, nullptr);
  EXPECT_EQ(lm->template_, runtime::ChatTemplate::gemma4);
  EXPECT_EQ(lm->vocab, lm->g4->vocab);
  EXPECT_EQ(lm->eos, 1);
  EXPECT_EQ(lm->bos, std::optional<std::uint32_t>(2));
  // The list starts with the end-of-sequence id 1, followed by the token that closes a turn.
  EXPECT_EQ(lm->end_of_turn, (std::vector<std::uint32_t>{1, testsupport::Gemma4Vocab::turn_close}));
  ASSERT_NE(lm->g4->packs, nullptr);
  EXPECT_GT(lm->g4->packedBytes(), 0u);
  // The charge is the mapped file plus the packs built from it, so memory accounting sees both.
  EXPECT_EQ(lm->bytes, lm->mf->mapping().size() + lm->g4->packedBytes());
  // A load whose packs succeed prints nothing; the failure case in the next test prints one line.
  EXPECT_EQ(err, "");
  // The file's own tokenizer: one merged piece for a word of the vocabulary.
  const auto word = lm->tok->vocab.id("\xE2\x96\x81Hello");
  ASSERT_TRUE(word.has_value());
  // The vocabulary spells a leading space as U+2581, the three escaped bytes above, so " Hello"
  // must come back as that single id.
  EXPECT_EQ(lm->tok->encode(" Hello").value(), std::vector<std::uint32_t>{*word});
  lm->release();

  // Per-layer inputs choose the other prompt format.
  auto ple = tiny;
  ple.ple_dim = 64;
  lm = loadGemma4(rig, "ge", ple, &text);
  ASSERT_NE(lm, nullptr) << text;
  EXPECT_EQ(lm->template_, runtime::ChatTemplate::gemma4_e);
  lm->release();
}

TEST(Loader, Gemma4WithoutPacks) {
  auto tiny = testsupport::Gemma4Recipe::tiny();
  {
    // Switched off: the bytes charged are the file's alone.
    LoadRig rig;
    // A value that merely starts with 0 switches the packs off too; it need not be exactly "0".
    setenv("ORV_G4_PACKS", "0yes", 1);
    std::string text;
    runtime::LoadedModel* lm = loadGemma4(rig, "g", tiny, &text);
    // Unset before the first ASSERT, which would return early on failure and leave the variable
    // set for later tests in the process.
    unsetenv("ORV_G4_PACKS");
    ASSERT_NE(lm, nullptr) << text;
    EXPECT_EQ(lm->g4->packs, nullptr);
    EXPECT_EQ(lm->bytes, lm->mf->mapping().size());
    lm->release();
  }
  {
    // Packs that cannot be built: one line, and the model serves without them.
    LoadRig rig;
    // Makes pack building fail partway. The setting lives outside the rig, so it is put back to -1
    // right after the load and ahead of any ASSERT that could leave the test early.
    engine::gemma4_pack::testing::failPackAt(3);
    std::string text, err;
    runtime::LoadedModel* lm = loadGemma4(rig, "g", tiny, &text, &err);
    engine::gemma4_pack::testing::failPackAt(-1);
    ASSERT_NE(lm, nullptr) << text;
    EXPECT_EQ(err, "gemma4 g: int8 packs unavailable (out of memory); serving the slower dequant path\n");
    // A failed build leaves no partial packs behind: the pointer is null, the packed size is zero
    // and the charge falls back to the file size.
    EXPECT_EQ(lm->g4->packs, nullptr);
    EXPECT_EQ(lm->g4->packedBytes(), 0u);
    EXPECT_EQ(lm->bytes, lm->mf->mapping().size());
    lm->release();
  }
}

TEST(Loader, Gemma4RefusalsInWords) {
  LoadRig rig;
  std::string text;
  auto moe = testsupport::Gemma4Recipe::tiny();
  moe.n_expert = 4;
  moe.top_k = 2;
  moe.expert_ffn = 128;
  // Expert models load like dense ones.
  runtime::LoadedModel* lm = loadGemma4(rig, "moe", moe, &text);
  ASSERT_NE(lm, nullptr) << text;
  EXPECT_TRUE(lm->g4->hasMoe());
  EXPECT_NE(lm->g4->packs, nullptr);
  lm->release();
  // Unloaded here so that the empty id list at the end speaks for the refused model alone.
  ASSERT_TRUE(rig.eng->unloadModel("moe"));
  auto shared = testsupport::Gemma4Recipe::tiny();
  shared.shared_kv = 4;  // every layer shared
  EXPECT_EQ(loadGemma4(rig, "bad", shared, &text), nullptr);
  EXPECT_EQ(text, "load bad: MissingMetadata");
  EXPECT_TRUE(rig.eng->loadedModelIds().value().empty());
}

TEST(Loader, FlashNextNeedsALargeHost) {
  struct Case {
    std::optional<std::uint64_t> total;
    std::string want;
  };
  // An empty string is what the rig's load returns on success.
  const std::string loads;  // past the check the family row builds the model
  // The threshold is 110000 MiB. One byte less is refused and reported as 107 GB, because 110000 /
  // 1024 = 107.4 is cut down to a whole number. A reported total of 0 is treated like an
  // unreadable one.
  const Case cases[] = {
      {64ull << 30, "model 'big' requires a ~128GB-RAM host (roza4zuv tier; this host has 64 GB)"},
      {110000ull * 1024 * 1024 - 1, "model 'big' requires a ~128GB-RAM host (roza4zuv tier; this host has 107 GB)"},
      {110000ull * 1024 * 1024, loads},  // exactly the threshold passes the check
      {std::nullopt, loads},             // unreadable: the check is skipped
      {0, loads},
  };
  for (const Case& c : cases) {
    LoadRig rig;
    rig.eng->hooks.total_ram_bytes = [&c] { return c.total; };
    rtfix::ModelDesc desc;
    desc.arch = "roza4zuv";
    EXPECT_EQ(rig.load("big", desc), c.want);
    // Refused hosts have no model to inspect, so the remaining checks run for the passing rows.
    if (!c.want.empty()) continue;
    ErrMsg e;
    // The rig's load already gave its reference back, so a new one is taken to read the record and
    // released at the end.
    auto lm = rig.eng->getOrLoad("big", e);
    ASSERT_TRUE(lm) << e.msg;
    EXPECT_NE((*lm)->fnx, nullptr);
    EXPECT_EQ((*lm)->template_, runtime::ChatTemplate::qwen38);
    EXPECT_EQ((*lm)->vocab, 248320u);
    EXPECT_EQ((*lm)->eos, 248044);
    EXPECT_FALSE((*lm)->bos);
    EXPECT_EQ((*lm)->end_of_turn.front(), 248044u);
    (*lm)->release();
  }
}

TEST(Loader, DispatchByArchitectureWithAFallbackRow) {
  LoadRig rig;
  rtfix::FakeState first, second, rest;
  // The last row names no architecture and so serves as the fallback for whatever the first two do
  // not list.
  rig.eng->families = {rtfix::fakeFamily(first, {"alpha"}), rtfix::fakeFamily(second, {"beta", "gamma"}),
                       rtfix::fakeFamily(rest)};
  struct Case {
    std::string arch;
    rtfix::FakeState* want;
  };
  // Matching is exact and case-sensitive: "Alpha" does not reach the "alpha" row but falls through
  // to the last one, as does an empty architecture.
  const Case cases[] = {{"alpha", &first}, {"gamma", &second}, {"beta", &second},
                        {"Alpha", &rest},  {"", &rest},        {"delta", &rest}};
  int i = 0;
  for (const Case& c : cases) {
    // Several cases share a counter, so each one checks for a rise of one and not for a total.
    int before = c.want->loads.load();
    rtfix::ModelDesc desc;
    desc.arch = c.arch;
    EXPECT_EQ(rig.load("m" + std::to_string(i++), desc), "");
    EXPECT_EQ(c.want->loads.load(), before + 1) << c.arch;
  }
  // Without a fallback row an unknown architecture has no family.
  rig.eng->families = {rtfix::fakeFamily(first, {"alpha"})};
  rtfix::ModelDesc desc;
  desc.arch = "delta";
  EXPECT_EQ(rig.load("z", desc), "load z: no model family for architecture 'delta'");
}

TEST(Loader, RecordFieldsComeFromTheFamilyAndTheFile) {
  LoadRig rig;
  std::atomic<int> alive{0};
  // Counts its live instances, which lets the test see when the engine destroys the family object.
  struct Obj : runtime::FamilyModel {
    std::atomic<int>& n;
    explicit Obj(std::atomic<int>& a) : n(a) { ++n; }
    ~Obj() override { --n; }
  };
  rig.eng->families = {runtime::Family{
      "fake", {}, [&](RealEngine&, std::string_view, const gguf::ModelFile&, ErrMsg&) -> Result<runtime::FamilyBuild> {
        runtime::FamilyBuild b;
        b.obj = std::make_unique<Obj>(alive);
        b.template_ = runtime::ChatTemplate::qwen38;
        b.vocab = 300;
        b.eos = 257;
        b.bos = 256;
        b.end_of_turn = {257};
        b.stop_texts = {"<|im_end|>", "<none>", "<|eot|>"};
        // Added to the file size in the record's byte count, for memory that a family allocates
        // beyond the mapped file.
        b.extra_bytes = 4096;
        return b;
      }}};
  rig.eng->hooks.wall_s = [] { return std::int64_t{1234}; };
  rtfix::ModelDesc desc;
  desc.extra_tokens = {"<|bos|>", "<|eot|>", "<|im_end|>"};  // ids 256, 257, 258
  rtfix::writeModel(rig.dir.file("m.gguf"), desc);
  ErrMsg e;
  auto r = rig.eng->getOrLoad("m", e);
  ASSERT_TRUE(r.has_value()) << e.msg;
  runtime::LoadedModel* m = *r;
  // One reference belongs to the registry and one to this caller.
  EXPECT_EQ(m->refs.load(), 2u);
  EXPECT_EQ(m->id, "m");
  EXPECT_EQ(m->template_, runtime::ChatTemplate::qwen38);
  EXPECT_EQ(m->vocab, 300u);
  EXPECT_EQ(m->eos, 257);
  EXPECT_EQ(m->bos, 256u);
  EXPECT_EQ(m->bytes, std::filesystem::file_size(rig.dir.file("m.gguf")) + 4096);
  EXPECT_EQ(m->loaded_at_s, 1234);
  ASSERT_NE(m->mf, nullptr);
  ASSERT_NE(m->tok, nullptr);
  // Stop texts found in the vocabulary are appended once, in order.
  EXPECT_EQ(m->end_of_turn, (std::vector<std::uint32_t>{257, 258}));
  EXPECT_EQ(alive.load(), 1);
  m->release();
  EXPECT_TRUE(rig.eng->unloadModel("m"));
  // With the caller's reference released first, unloading drops the last one and destroys the
  // family object.
  EXPECT_EQ(alive.load(), 0);
}

TEST(Loader, ModelWithoutTokenizerMetadataFailsWithTheTokenizerText) {
  LoadRig rig;
  rtfix::FakeState fake;
  rig.eng->families = {rtfix::fakeFamily(fake)};
  rtfix::ModelDesc desc;
  desc.tokenizer = false;
  // The prefix is "tokenizer m:" here and not "load m:", which tells a tokenizer failure from a
  // family failure.
  EXPECT_EQ(rig.load("m", desc), "tokenizer m: MissingMetadata");
  EXPECT_EQ(fake.alive.load(), 0);  // the family object went with the failed load
}

TEST(Loader, FamilyOutOfMemoryIsReported) {
  LoadRig rig;
  rig.eng->families = {runtime::Family{
      "fake", {}, [](RealEngine&, std::string_view, const gguf::ModelFile&, ErrMsg&) -> Result<runtime::FamilyBuild> {
        return fail(Err::OutOfMemory);
      }}};
  Err code = Err::Unsupported;
  EXPECT_EQ(rig.load("m", {}, &code), "load m: OutOfMemory");
  // The family's own error survives in the text alone; the returned code is Failed whatever the
  // builder returned here.
  EXPECT_EQ(code, Err::Failed);
}

TEST(Loader, TokenIdsFromMetadataNeverWrap) {
  struct Case {
    testsupport::GgufValue eos;  // type 255 = absent
    std::optional<std::uint32_t> id;
    std::vector<std::uint32_t> nemotron;
  };
  using V = testsupport::GgufValue;
  // Ids must fit 32 bits: 2^32 + 2 cut to 32 bits would pass for token 2, so it counts as absent,
  // as do -1 and a string. The Nemotron list is the file's id followed by 11, with 11 not repeated
  // when the file names it too.
  const Case cases[] = {
      {V::raw(255, {}), std::nullopt, {11}},
      {V::u32(2), 2, {2, 11}},
      {V::i64(11), 11, {11}},
      {V::u64((1ull << 32) + 2), std::nullopt, {11}},  // would wrap to 2
      {V::i32(-1), std::nullopt, {11}},
      {V::u64(0xFFFFFFFFull), 0xFFFFFFFFu, {0xFFFFFFFFu, 11}},
      {V::str("2"), std::nullopt, {11}},
  };
  for (const Case& c : cases) {
    testsupport::GgufWriter w;
    w.add_str("general.architecture", "nemotron_h");
    // Type 255 is this table's marker for leaving the key out of the file altogether.
    if (c.eos.type != 255) w.add("tokenizer.ggml.eos_token_id", c.eos);
    auto bytes = w.bytes();
    auto g = gguf::Gguf::parse(bytes);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(runtime::tokenIdFromMeta(*g, "tokenizer.ggml.eos_token_id"), c.id);
    // Starts at a value that no row expects, so the check below proves it was written. Without a
    // usable id in the file it becomes 11, the first entry of the list.
    std::int64_t eos = -5;
    EXPECT_EQ(runtime::nemotronStopIds(*g, &eos), c.nemotron);
    EXPECT_EQ(eos, static_cast<std::int64_t>(c.nemotron[0]));
  }
}

}  // namespace

namespace {

TEST(Loader, TokenizeWithTheModelsTokenizerReleasesTheModel) {
  LoadRig rig;
  rtfix::FakeState fake;
  rig.eng->families = {rtfix::fakeFamily(fake)};
  rtfix::writeModel(rig.dir.file("m.gguf"));
  runtime::Engine eng(rig.eng.get());
  ErrMsg e;
  // The model is loaded on demand by this call. The plain letters map to their byte values, 97 and
  // 98.
  EXPECT_EQ(eng.tokenize("", "ab", e).value(), (std::vector<std::uint32_t>{97, 98}));  // "" is the default
  // The byte 0xFF cannot occur in UTF-8, so the text is refused although the model itself is fine.
  auto bad = eng.tokenize("m", "a\xFF", e);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), Err::Failed);
  EXPECT_EQ(e.msg, "text is not valid UTF-8");
  auto missing = eng.tokenize("nothere", "a", e);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Err::ModelNotFound);
  EXPECT_EQ(e.msg, "nothere");
  // Only the registry's reference is left.
  ASSERT_TRUE(rig.eng->unloadModel("m"));
  // The object is gone only if both calls on "m" gave their reference back, including the one that
  // failed.
  EXPECT_EQ(fake.alive.load(), 0);
  EXPECT_EQ(fake.loads.load(), 1);
}

}  // namespace


namespace {

TEST(Loader, TinyHybridModelLoadsServesAndIsReleased) {
  RealEngineConfig cfg;
  // An unusual number, so that finding it later in the model's mem_floor_mb proves the setting was
  // passed through.
  cfg.min_free_mb = 777;
  LoadRig rig(cfg);
  auto gm = testsupport::generateModel(testsupport::ModelRecipe::tiny("qwen35"));
  ASSERT_TRUE(gm.write(rig.dir.file("tiny.gguf")).has_value());
  // One generated model is edited between writes and yields three files; this one differs from the
  // first in a single metadata value.
  gm.set("qwen35.nextn_predict_layers", testsupport::GgufValue::u32(1));
  ASSERT_TRUE(gm.write(rig.dir.file("tiny38.gguf")).has_value());
  // Puts the earlier edit back, so the missing block count is the one defect in the broken file.
  gm.set("qwen35.nextn_predict_layers", testsupport::GgufValue::u32(0));
  gm.erase("qwen35.block_count");
  ASSERT_TRUE(gm.write(rig.dir.file("broken.gguf")).has_value());

  ErrMsg e;
  auto r = rig.eng->getOrLoad("tiny", e);
  ASSERT_TRUE(r.has_value()) << e.msg;
  runtime::LoadedModel* m = *r;
  ASSERT_NE(m->model, nullptr);
  EXPECT_EQ(m->template_, runtime::ChatTemplate::chatml);
  EXPECT_EQ(m->vocab, m->model->vocab);
  EXPECT_EQ(m->eos, m->model->eos);
  EXPECT_EQ(m->bos, m->model->bos);
  EXPECT_EQ(m->end_of_turn, m->model->end_of_turn);
  EXPECT_EQ(m->model->mem_floor_mb, 777u);
  EXPECT_EQ(m->bytes, std::filesystem::file_size(rig.dir.file("tiny.gguf")));
  ASSERT_NE(m->tok, nullptr);
  // Tokenizing by id works while this test still holds its own reference to the same model.
  auto ids = rig.eng->tokenize("tiny", "hello world", e);
  ASSERT_TRUE(ids.has_value()) << e.msg;
  EXPECT_FALSE(ids->empty());
  m->release();

  auto r38 = rig.eng->getOrLoad("tiny38", e);
  ASSERT_TRUE(r38.has_value()) << e.msg;
  // The changed prediction-layer count is what selects this template in place of chatml.
  EXPECT_EQ((*r38)->template_, runtime::ChatTemplate::qwen38);
  (*r38)->release();

  auto broken = rig.eng->getOrLoad("broken", e);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), Err::Failed);
  EXPECT_EQ(e.msg, "load broken: MissingBlockCount");

  auto stats = rig.eng->adminStats();
  ASSERT_TRUE(stats.has_value());
  // The two good models are counted even though their callers released them; the broken one is
  // not.
  EXPECT_EQ(stats->models.size(), 2u);
  EXPECT_EQ(stats->reclaimable_bytes, 0u);
  // Unloading drops the last references; the sanitizer build checks that nothing leaks.
  EXPECT_TRUE(rig.eng->unloadModel("tiny"));
  EXPECT_TRUE(rig.eng->unloadModel("tiny38"));
  EXPECT_TRUE(rig.eng->loadedModelIds().value().empty());
}

}  // namespace
