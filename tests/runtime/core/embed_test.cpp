// Embeddings and rerank on a generated tiny hybrid model: the prompt ids, the two run
// paths, the positions of an image block, the judge prompt and its score, the refusals,
// and the bounds on a request's work (its token cap, its client leaving, the number at
// work at once); every call leaves the model's reference count where it was.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/embed_fixture.h"

namespace {

using embfix::EnvSet;
using embfix::Rig;
using runtime::EmbedInput;
using runtime::ErrMsg;

std::vector<std::uint32_t> cat(std::initializer_list<std::vector<std::uint32_t>> parts) {
  std::vector<std::uint32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

// With the empty instruction, "hi" becomes the chat-shaped prompt piece by piece, and
// the counter grows by its length; embedTexts is that same call.
TEST(Embed, PromptIdsOfHiWithTheEmptyInstruction) {
  Rig rig;
  const std::uint32_t s = rig.special("<|im_start|>"), e = rig.special("<|im_end|>");
  const auto want = cat({{s}, rig.enc("system\n"), {e}, rig.enc("\n"), {s}, rig.enc("user\n"), rig.enc("hi"), {e},
                         rig.enc("\n"), {s}, rig.enc("assistant\n")});
  ErrMsg err;
  std::optional<runtime::MmSegment> seg;
  auto ids = rig.eng->embedPromptIds(rig.arena, rig.lm(), EmbedInput{"hi", std::nullopt}, "", seg, err);
  ASSERT_TRUE(ids) << err.msg;
  EXPECT_EQ(*ids, want);
  EXPECT_FALSE(seg);

  runtime::Engine front(rig.eng.get());
  std::size_t tokens = 5;
  auto v = front.embedTexts("tiny", "hi", tokens, err);
  ASSERT_TRUE(v) << err.msg;
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].size(), rig.lm().model->dim);
  EXPECT_EQ(tokens, 5 + want.size());
  // Raw vectors: final-normed hidden states, not unit vectors.
  EXPECT_GT(std::abs(norm((*v)[0]) - 1.0), 1e-3);

  // An empty list gives nothing and counts nothing; the instruction sits between the
  // role line and the end token.
  tokens = 0;
  auto none = rig.eng->embedInputs(rig.arena, "tiny", {}, "x", tokens, err);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(tokens, 0u);
  auto with = rig.eng->embedPromptIds(rig.arena, rig.lm(), EmbedInput{"hi", std::nullopt}, "Find it", seg, err);
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, cat({{s}, rig.enc("system\n"), rig.enc("Find it"), {e}, rig.enc("\n"), {s}, rig.enc("user\n"),
                        rig.enc("hi"), {e}, rig.enc("\n"), {s}, rig.enc("assistant\n")}));
  rig.expectRest("embed");
}

// "tokenizer.ggml.add_eos_token" counts only as a boolean; a vocabulary without
// "<|im_start|>" uses id 0 in its place.
TEST(Embed, EosSwitchAndMissingStartToken) {
  struct Case {
    std::string name;
    std::optional<testsupport::GgufValue> add_eos;
    bool ends_with_eos;
  };
  const Case cases[] = {
      {"bool true", testsupport::GgufValue::boolean(true), true},
      {"bool false", testsupport::GgufValue::boolean(false), false},
      {"integer 1", testsupport::GgufValue::u32(1), false},
      {"absent", std::nullopt, false},
  };
  for (const Case& c : cases) {
    Rig rig({}, embfix::recipe(), [&](testsupport::GenModel& m) {
      if (c.add_eos) m.set("tokenizer.ggml.add_eos_token", *c.add_eos);
    });
    ErrMsg err;
    std::optional<runtime::MmSegment> seg;
    auto ids = rig.eng->embedPromptIds(rig.arena, rig.lm(), EmbedInput{"hi", std::nullopt}, "", seg, err);
    ASSERT_TRUE(ids) << c.name;
    const std::uint32_t eos = static_cast<std::uint32_t>(rig.lm().eos);
    const auto tail = rig.enc("assistant\n");
    ASSERT_GE(ids->size(), tail.size() + 1);
    if (c.ends_with_eos) {
      EXPECT_EQ(ids->back(), eos) << c.name;
      EXPECT_TRUE(std::equal(tail.begin(), tail.end(), ids->end() - 1 - static_cast<std::ptrdiff_t>(tail.size())));
    } else {
      EXPECT_TRUE(std::equal(tail.begin(), tail.end(), ids->end() - static_cast<std::ptrdiff_t>(tail.size())))
          << c.name;
    }
  }

  auto r = embfix::recipe();
  r.drop_specials = {"<|im_start|>"};
  Rig rig({}, r);
  ErrMsg err;
  std::optional<runtime::MmSegment> seg;
  auto ids = rig.eng->embedPromptIds(rig.arena, rig.lm(), EmbedInput{"hi", std::nullopt}, "", seg, err);
  ASSERT_TRUE(ids);
  EXPECT_EQ((*ids)[0], 0u);
  EXPECT_EQ(std::count(ids->begin(), ids->end(), 0u), 3);
  std::size_t tokens = 0;
  EXPECT_TRUE(rig.eng->embedInputs(rig.arena, "tiny", std::vector<EmbedInput>{{"hi", std::nullopt}}, "", tokens, err));
}

// The block path and the one-id-at-a-time path give the same vector up to rounding;
// any value of ORV_EMBED_SEQ, "0" included, selects the second.
TEST(Embed, BatchedAndSequentialPathsAgree) {
  Rig rig;
  const std::vector<EmbedInput> in = {{"hello world, the answer is in the model", std::nullopt}, {"x", std::nullopt}};
  ErrMsg err;
  std::size_t tb = 0, ts = 0;
  std::vector<std::vector<float>> batched, sequential;
  {
    EnvSet off("ORV_EMBED_SEQ", nullptr);
    auto v = rig.eng->embedInputs(rig.arena, "tiny", in, "Represent it.", tb, err);
    ASSERT_TRUE(v) << err.msg;
    batched = *v;
  }
  {
    EnvSet on("ORV_EMBED_SEQ", "0");
    auto v = rig.eng->embedInputs(rig.arena, "tiny", in, "Represent it.", ts, err);
    ASSERT_TRUE(v) << err.msg;
    sequential = *v;
  }
  EXPECT_EQ(tb, ts);
  ASSERT_EQ(batched.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    ASSERT_EQ(batched[k].size(), sequential[k].size());
    double worst = 0;
    for (std::size_t i = 0; i < batched[k].size(); ++i)
      worst = std::max(worst, static_cast<double>(std::abs(batched[k][i] - sequential[k][i])));
    EXPECT_LT(worst, 1e-4) << "input " << k;
  }
  EXPECT_NE(batched[0], batched[1]);
  rig.expectRest("paths");
}

// Positions of an image block: a 2 x 3 grid after five ids, and the id after it.
TEST(Embed, PositionsOfAnImageBlock) {
  const std::uint32_t P = 99;
  const std::vector<std::uint32_t> ids = {1, 2, 3, 4, 5, P, P, P, P, P, P, 7};
  auto pos = runtime::mmPositions(ids, P, 1, 2, 3);
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->t, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 5, 5, 5, 5, 5, 8}));
  EXPECT_EQ(pos->h, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 5, 5, 6, 6, 6, 8}));
  EXPECT_EQ(pos->w, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 5, 6, 7, 8}));
  EXPECT_EQ(pos->next, 9);

  // Two frames: the second frame one step later in time; a block cut short by the end
  // of the prompt writes only what exists; an empty grid still moves on.
  auto two = runtime::mmPositions(std::vector<std::uint32_t>{P, P, P, P, 1}, P, 2, 1, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->t, (std::vector<std::int32_t>{0, 0, 1, 1, 2}));
  EXPECT_EQ(two->w, (std::vector<std::int32_t>{0, 1, 0, 1, 2}));
  auto cut = runtime::mmPositions(std::vector<std::uint32_t>{1, P, P}, P, 1, 2, 2);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->h, (std::vector<std::int32_t>{0, 1, 1}));
  EXPECT_EQ(cut->next, 3);
  auto empty = runtime::mmPositions(std::vector<std::uint32_t>{P, 1}, P, 0, 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->t, (std::vector<std::int32_t>{0, 0}));
  auto text = runtime::mmPositions(std::vector<std::uint32_t>{P, 1}, std::nullopt, 1, 2, 3);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->t, (std::vector<std::int32_t>{0, 1}));
}

// An input with an image runs one id at a time with the encoder's rows spliced at the
// placeholders: the result equals the runner fed those rows at the positions written
// out by hand. Text that spells the placeholder stays text.
TEST(Embed, ImageInputSplicesTheEncoderRows) {
  Rig rig;
  embfix::FakeVision fv;  // 4 x 6 patches: a 2 x 3 merged grid
  fv.deepstack = 2;
  fv.install(*rig.eng);
  rig.addProjector();
  const std::uint8_t png[] = {1, 2, 3};
  ErrMsg err;
  std::optional<runtime::MmSegment> seg;
  auto ids = rig.eng->embedPromptIds(rig.arena, rig.lm(), EmbedInput{"tail", std::span<const std::uint8_t>(png)}, "",
                                     seg, err);
  ASSERT_TRUE(ids) << err.msg;
  ASSERT_TRUE(seg);
  const std::uint32_t pad = rig.special("<|image_pad|>");
  EXPECT_EQ(seg->pad_tok, pad);
  EXPECT_EQ(std::count(ids->begin(), ids->end(), pad), 6);
  auto vs = std::find(ids->begin(), ids->end(), rig.special("<|vision_start|>"));
  ASSERT_NE(vs, ids->end());
  const std::size_t b = static_cast<std::size_t>(vs - ids->begin()) + 1;  // first pad
  EXPECT_EQ((*ids)[b + 6], rig.special("<|vision_end|>"));

  // The positions by hand: ids before the block count up; the block is 2 rows of 3.
  const std::size_t n = ids->size();
  std::vector<std::int32_t> t(n), h(n), w(n);
  for (std::size_t i = 0; i < b; ++i) t[i] = h[i] = w[i] = static_cast<std::int32_t>(i);
  for (std::size_t j = 0; j < 6; ++j) {
    t[b + j] = static_cast<std::int32_t>(b);
    h[b + j] = static_cast<std::int32_t>(b + j / 3);
    w[b + j] = static_cast<std::int32_t>(b + j % 3);
  }
  for (std::size_t i = b + 6; i < n; ++i) t[i] = h[i] = w[i] = static_cast<std::int32_t>(i - 6 + 3);
  engine::runner::HybridModel& m = *rig.lm().model;
  std::vector<float> want(m.dim);
  std::vector<std::span<const float>> ds(seg->deepstack.begin(), seg->deepstack.end());
  ASSERT_TRUE(m.embedMmHidden(*ids, t, h, w, seg->embeds, ds, pad, engine::kv_cache::Kind::fp16, want.data()));

  std::size_t tokens = 0;
  auto got = rig.eng->embedInputs(rig.arena, "tiny",
                                  std::vector<EmbedInput>{{"tail", std::span<const std::uint8_t>(png)}}, "", tokens,
                                  err);
  ASSERT_TRUE(got) << err.msg;
  EXPECT_EQ((*got)[0], want);
  EXPECT_EQ(tokens, n);
  EXPECT_EQ(fv.loads, 1) << "the encoder is loaded once and kept";

  // The placeholder's text in the user's words is ordinary text.
  std::optional<runtime::MmSegment> none;
  auto plain = rig.eng->embedPromptIds(rig.arena, rig.lm(), EmbedInput{"<|image_pad|>", std::nullopt}, "", none, err);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::count(plain->begin(), plain->end(), pad), 0);
  EXPECT_TRUE(rig.eng->embedInputs(rig.arena, "tiny", std::vector<EmbedInput>{{"<|image_pad|>", std::nullopt}}, "",
                                   tokens, err));

  // An encoder whose rows do not match the placeholders is refused in words.
  embfix::Rig rig2;
  embfix::FakeVision bad;
  bad.rows = 5;
  bad.install(*rig2.eng);
  rig2.addProjector();
  auto mism = rig2.eng->embedInputs(rig2.arena, "tiny",
                                    std::vector<EmbedInput>{{"", std::span<const std::uint8_t>(png)}}, "", tokens, err);
  ASSERT_FALSE(mism);
  EXPECT_EQ(mism.error(), Err::Failed);
  EXPECT_EQ(err.msg, runtime::kRowsMismatchText);
  rig.expectRest("image");
  rig2.expectRest("mismatch");
}

// Models of another family, unknown models, text the tokenizer refuses and images
// without a projector: each fails with its words and leaves nothing held.
TEST(Embed, Refusals) {
  Rig rig;
  embfix::writeByteModel(rig.dir.file("g.gguf"), "gemma4x");
  rig.eng->families.insert(rig.eng->families.begin(), embfix::binderFamily({"gemma4x"}, {}));
  const std::uint8_t png[] = {1};
  struct Case {
    std::string name, model;
    EmbedInput in;
    Err code;
    std::string text;
  };
  const Case cases[] = {
      {"another family", "g", {"hi", std::nullopt}, Err::Failed,
       "invalid_request: model 'g' cannot embed or rerank (it has no CPU weights)"},
      {"unknown", "nope", {"hi", std::nullopt}, Err::ModelNotFound, "nope"},
      {"bad utf-8", "tiny", {"a\xff", std::nullopt}, Err::Failed, ""},
      {"image without projector", "tiny", {"", std::span<const std::uint8_t>(png)}, Err::Failed,
       "invalid_request: no mmproj for model 'tiny' (vision not available)"},
  };
  for (const Case& c : cases) {
    ErrMsg err;
    std::size_t tokens = 0;
    auto r = rig.eng->embedInputs(rig.arena, c.model, std::vector<EmbedInput>{c.in}, "", tokens, err);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.code) << c.name;
    EXPECT_EQ(err.msg, c.text) << c.name;
    EXPECT_EQ(tokens, 0u) << c.name;
    auto rr = rig.eng->rerankInputs(rig.arena, c.model, c.in, std::vector<EmbedInput>{{"d", std::nullopt}}, "", tokens,
                                    err);
    ASSERT_FALSE(rr) << c.name;
    EXPECT_EQ(rr.error(), c.code) << c.name;
    rig.expectRest(c.name);
  }
}

// ---- rerank ------------------------------------------------------------------------------

constexpr std::string_view kJudge =
    "Judge whether the Document meets the requirements based on the Query and the Instruct provided. Note that the "
    "answer can only be \"yes\" or \"no\".";

// The judge prompt, piece by piece; the score is the two-way softmax of "yes" over "no"
// at its last position, which for a model with a tied head matches the logits.
TEST(Rerank, JudgePromptAndScore) {
  static_assert(kJudge.size() == 143);
  auto r = embfix::recipe();
  r.tied = true;
  Rig rig({}, r);
  const std::uint32_t s = rig.special("<|im_start|>"), e = rig.special("<|im_end|>");
  ErrMsg err;
  std::optional<runtime::MmSegment> seg;
  auto ids = rig.eng->rerankPromptIds(rig.arena, rig.lm(), EmbedInput{"what is it", std::nullopt},
                                      EmbedInput{"the answer", std::nullopt}, "", seg, err);
  ASSERT_TRUE(ids);
  const auto want = cat({{s}, rig.enc("system\n"), rig.enc(kJudge), {e}, rig.enc("\n"), {s}, rig.enc("user\n"),
                         rig.enc("<Instruct>: "), rig.enc("<Query>:"), rig.enc("what is it"), rig.enc("\n<Document>:"),
                         rig.enc("the answer"), {e}, rig.enc("\n"), {s}, rig.enc("assistant\n")});
  EXPECT_EQ(*ids, want);

  std::size_t tokens = 0;
  const std::vector<EmbedInput> docs = {{"the answer", std::nullopt}, {"hello world", std::nullopt}};
  auto scores = rig.eng->rerankInputs(rig.arena, "tiny", EmbedInput{"what is it", std::nullopt}, docs, "", tokens, err);
  ASSERT_TRUE(scores) << err.msg;
  ASSERT_EQ(scores->size(), 2u);
  EXPECT_GE(tokens, want.size() + 10);

  // The same probability from the full forward pass of the judge prompt.
  engine::runner::HybridModel& m = *rig.lm().model;
  auto st = m.state(want.size() + 1, engine::kv_cache::Kind::fp16);
  ASSERT_TRUE(st);
  std::vector<float> logits(m.vocab);
  m.prefillHybridBatch(want, 0, want.size(), *st, logits.data());
  const double d = static_cast<double>(logits[rig.special("yes")]) - logits[rig.special("no")];
  EXPECT_NEAR((*scores)[0], 1.0 / (1.0 + std::exp(-d)), 2e-3);
  st->deinit();

  // Empty documents: nothing scored, nothing counted.
  tokens = 0;
  auto none = rig.eng->rerankInputs(rig.arena, "tiny", EmbedInput{"q", std::nullopt}, {}, "", tokens, err);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(tokens, 0u);
  rig.expectRest("rerank");
}

// A model whose "yes" and "no" rows are equal scores every document exactly 0.5.
TEST(Rerank, EqualAnswersScoreOneHalf) {
  Rig rig;
  const std::uint32_t yes = rig.special("yes"), no = rig.special("no");
  // The same model with the embedding row of "yes" copied over the row of "no".
  testsupport::GenModel m = testsupport::generateModel(embfix::recipe());
  testsupport::GenTensor* t = m.tensor("token_embd.weight");
  ASSERT_NE(t, nullptr);
  const std::size_t row = t->bytes.size() / static_cast<std::size_t>(t->dims[1]);
  std::memcpy(t->bytes.data() + no * row, t->bytes.data() + yes * row, row);
  ASSERT_TRUE(m.write(rig.dir.file("same.gguf")));
  ErrMsg err;
  std::size_t n = 0;
  auto scores = rig.eng->rerankInputs(rig.arena, "same", EmbedInput{"q", std::nullopt},
                                      std::vector<EmbedInput>{{"a", std::nullopt}, {"b b b", std::nullopt}}, "i", n, err);
  ASSERT_TRUE(scores) << err.msg;
  EXPECT_EQ(*scores, (std::vector<float>{0.5f, 0.5f}));
}

// Refusals of the judge: a second image in a pair (wherever that document stands),
// and a vocabulary without single "yes" and "no" tokens even for no documents.
TEST(Rerank, Refusals) {
  Rig rig;
  const std::uint8_t png[] = {1};
  const EmbedInput img{"", std::span<const std::uint8_t>(png)};
  ErrMsg err;
  std::size_t tokens = 0;
  auto two = rig.eng->rerankInputs(rig.arena, "tiny", img, std::vector<EmbedInput>{{"a", std::nullopt}, img}, "",
                                   tokens, err);
  // The first document needs the query's image, which has no projector here.
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), Err::Failed);
  EXPECT_EQ(err.msg, "invalid_request: no mmproj for model 'tiny' (vision not available)");
  auto first = rig.eng->rerankInputs(rig.arena, "tiny", img, std::vector<EmbedInput>{img}, "", tokens, err);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), Err::Failed);
  EXPECT_EQ(err.msg, "at most one image per (query, document) pair in this release");

  Rig plain({}, testsupport::ModelRecipe::tiny("qwen35"));
  auto none = plain.eng->rerankInputs(plain.arena, "tiny", EmbedInput{"q", std::nullopt}, {}, "", tokens, err);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Err::Failed);
  EXPECT_EQ(err.msg, "invalid_request: model 'tiny' lacks yes/no tokens for reranking");
  rig.expectRest("rerank refusals");
  plain.expectRest("no yes/no");
}


// ---- bounds on a request's work --------------------------------------------------------------

namespace bounds {

// A client watch that says the client is gone from its question `leave_after` + 1 on,
// counting the questions (one before every prompt).
struct LeavingClient {
  std::size_t leave_after = SIZE_MAX;
  std::size_t asked = 0;
  runtime::ClientWatch watch() {
    return {this, [](void* c) {
              auto* self = static_cast<LeavingClient*>(c);
              return ++self->asked > self->leave_after;
            }};
  }
};

const std::string kOverCap = "invalid_request: the request's prompts come to more than 65536 tokens (each input "
                             "counted with its instruction and chat wrapping); send fewer or shorter inputs";

}  // namespace bounds

// Prompts of more tokens than a request may run are refused before the first of them runs
// (the watch, asked before every prompt, is never asked) and count nothing; one prompt
// fewer is taken and starts running.
TEST(EmbedBounds, PromptsOverTheTokenCapAreRefusedBeforeAnyRuns) {
  Rig rig;
  const EmbedInput in{"hello world", std::nullopt};
  ErrMsg err;
  std::optional<runtime::MmSegment> seg;
  const std::size_t embed_len = rig.eng->embedPromptIds(rig.arena, rig.lm(), in, "", seg, err)->size();
  const std::size_t rerank_len = rig.eng->rerankPromptIds(rig.arena, rig.lm(), in, in, "", seg, err)->size();
  struct Case {
    std::string name;
    std::size_t len;
    std::function<bool(const std::vector<EmbedInput>&, std::size_t&, runtime::ClientWatch)> run;
  };
  const Case cases[] = {
      {"embed", embed_len,
       [&](const std::vector<EmbedInput>& v, std::size_t& tokens, runtime::ClientWatch w) {
         auto r = rig.eng->embedInputs(rig.arena, "tiny", v, "", tokens, err, w);
         return r.has_value() || r.error() != Err::Failed;
       }},
      {"rerank", rerank_len,
       [&](const std::vector<EmbedInput>& v, std::size_t& tokens, runtime::ClientWatch w) {
         auto r = rig.eng->rerankInputs(rig.arena, "tiny", in, v, "", tokens, err, w);
         return r.has_value() || r.error() != Err::Failed;
       }},
  };
  for (const Case& c : cases) {
    const std::size_t fit = runtime::kMaxEmbedTokens / c.len;
    std::vector<EmbedInput> over(fit + 1, in);
    bounds::LeavingClient client;
    std::size_t tokens = 0;
    err.msg.clear();
    EXPECT_FALSE(c.run(over, tokens, client.watch())) << c.name;
    EXPECT_EQ(err.msg, bounds::kOverCap) << c.name;
    EXPECT_EQ(client.asked, 0u) << c.name << ": no prompt may run";
    EXPECT_EQ(tokens, 0u) << c.name;

    // At the cap the work starts; the client leaving at once ends it.
    over.pop_back();
    bounds::LeavingClient gone{0};
    EXPECT_TRUE(c.run(over, tokens, gone.watch())) << c.name << " " << err.msg;
    EXPECT_EQ(gone.asked, 1u) << c.name;
    rig.expectRest(c.name);
    EXPECT_EQ(rig.eng->embedGateCount(), 0u) << c.name;
  }
}

// The watch is asked before every prompt: once the client has gone the work stops before
// the next prompt, with ClientLeft and nothing counted; with continue-after-disconnect the
// work runs to its end without asking.
TEST(EmbedBounds, WorkStopsWithinOnePromptOnceTheClientLeaves) {
  for (const bool keep_going : {false, true}) {
    runtime::RealEngineConfig cfg;
    cfg.continue_after_disconnect = keep_going;
    Rig rig(cfg);
    const std::vector<EmbedInput> in(6, EmbedInput{"hello world", std::nullopt});
    const EmbedInput query{"q", std::nullopt};
    for (const bool rerank : {false, true}) {
      const std::string name = std::string(rerank ? "rerank" : "embed") + (keep_going ? " kept" : "");
      bounds::LeavingClient client{2};
      ErrMsg err;
      std::size_t tokens = 0;
      auto count = [](const auto& r) -> Result<std::size_t> {
        if (!r) return fail(r.error());
        return r->size();
      };
      const Result<std::size_t> got =
          rerank ? count(rig.eng->rerankInputs(rig.arena, "tiny", query, in, "", tokens, err, client.watch()))
                 : count(rig.eng->embedInputs(rig.arena, "tiny", in, "", tokens, err, client.watch()));
      if (keep_going) {
        ASSERT_TRUE(got) << name << " " << err.msg;
        EXPECT_EQ(*got, in.size()) << name;
        EXPECT_EQ(client.asked, 0u) << name;
      } else {
        ASSERT_FALSE(got) << name;
        EXPECT_EQ(got.error(), Err::ClientLeft) << name;
        EXPECT_EQ(client.asked, 3u) << name << ": two prompts ran, the third was never started";
        EXPECT_EQ(tokens, 0u) << name;
      }
      rig.expectRest(name);
      EXPECT_EQ(rig.eng->embedGateCount(), 0u) << name;
    }
  }
}

// Embedding, rerank and scoring requests hold a place in a gate of their own while they
// work: past max-inflight of them the next waits queue-timeout and is turned away, while
// generations (which never wait for them) go on.
TEST(EmbedBounds, AtMostMaxInflightRequestsWorkAtOnce) {
  runtime::RealEngineConfig cfg;
  cfg.max_inflight = 1;
  cfg.queue_timeout_ms = 100;
  Rig rig(cfg);
  rig.lm();
  // A request held inside its work by its own watch until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, go = false;
  struct Hold {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& inside;
    bool& go;
  } hold{mu, cv, inside, go};
  runtime::ClientWatch held{&hold, [](void* c) {
                              auto& h = *static_cast<Hold*>(c);
                              std::unique_lock lk(h.mu);
                              h.inside = true;
                              h.cv.notify_all();
                              h.cv.wait(lk, [&] { return h.go; });
                              return false;
                            }};
  const std::vector<EmbedInput> in(2, EmbedInput{"hello world", std::nullopt});
  bool first_ok = false;
  std::thread first([&] {
    std::pmr::monotonic_buffer_resource arena;
    ErrMsg e;
    std::size_t n = 0;
    first_ok = rig.eng->embedInputs(arena, "tiny", in, "", n, e, held).has_value();
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return inside; });
  }
  EXPECT_EQ(rig.eng->embedGateCount(), 1u);
  const std::string busy = "max in-flight embedding, rerank and scoring requests exceeded (queue timeout)";
  ErrMsg err;
  std::size_t tokens = 0;
  auto embed = rig.eng->embedInputs(rig.arena, "tiny", in, "", tokens, err);
  ASSERT_FALSE(embed);
  EXPECT_EQ(embed.error(), Err::Overloaded);
  EXPECT_EQ(err.msg, busy);
  err.msg.clear();
  auto rerank = rig.eng->rerankInputs(rig.arena, "tiny", in[0], in, "", tokens, err);
  ASSERT_FALSE(rerank);
  EXPECT_EQ(rerank.error(), Err::Overloaded);
  EXPECT_EQ(err.msg, busy);
  err.msg.clear();
  const std::uint64_t labels[] = {5};
  auto score = rig.eng->scoreLabelIds(rig.arena, "tiny", "the question", labels, true, tokens, err);
  ASSERT_FALSE(score);
  EXPECT_EQ(score.error(), Err::Overloaded);
  EXPECT_EQ(err.msg, busy);
  EXPECT_EQ(tokens, 0u);

  auto gen = rig.eng->run(rig.arena, rig.req(R"({"prompt":"hello"})"), nullptr, err);
  EXPECT_TRUE(gen) << err.msg;
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_TRUE(first_ok);
  rig.expectRest("gate");
  EXPECT_EQ(rig.eng->embedGateCount(), 0u);
}

}  // namespace
