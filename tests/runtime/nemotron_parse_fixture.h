// Shared pieces of the document-parsing run tests: a model file whose vocabulary has the
// decoder's start and stop ids, a family row that binds an empty trunk and decoder, and
// scripted model steps (the trunk and neck hand back small buffers, the decoder the
// start ids followed by a script cut to max_new) that record what they were given.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

#include "api/base64.h"
#include "engine/nemotron/parse.h"
#include "runtime/runtime.h"
#include "support/image_enc.h"
#include "support/model_gen_parts.h"

namespace npfix {

namespace np = engine::nemotron_parse;

// A model file of the architecture "nemotron_parse_fake": a byte-level vocabulary of
// 50011 tokens with "<s>", "<pad>", "</s>" at ids 0 to 2 and control tokens at the other
// start ids (50001, 50004, 50008, 50010).
inline void writeParseModel(const std::string& path) {
  namespace gen = testsupport::gen;
  static const gen::Special specials[] = {{"<s>", 3}, {"<pad>", 3}, {"</s>", 3}};
  gen::Vocab v = gen::buildVocab(50011, specials, /*specials_first=*/true);
  for (std::uint32_t id : {50001u, 50004u, 50008u, 50010u}) {
    v.tokens[id] = "<start_" + std::to_string(id) + ">";
    v.types[id] = 3;
  }
  testsupport::GenModel m;
  m.set("general.architecture", testsupport::GgufValue::str("nemotron_parse_fake"));
  m.set("tokenizer.ggml.model", testsupport::GgufValue::str("gpt2"));
  m.set("tokenizer.ggml.pre", testsupport::GgufValue::str("qwen2"));
  m.set("tokenizer.ggml.add_bos_token", testsupport::GgufValue::boolean(false));
  gen::setVocab(m, v);
  EXPECT_TRUE(m.write(path).has_value());
}

class ParseFakeFamily : public runtime::FamilyModel {
 public:
  void bind(runtime::LoadedModel& lm) override {
    lm.nparse_trunk = &trunk_;
    lm.nparse_dec = &dec_;
  }

 private:
  np::VisionTrunk trunk_;
  np::Decoder dec_;
};

// The family row of the fake architecture: an empty trunk and decoder (only the scripted
// steps ever see them).
inline runtime::Family parseFamily() {
  return runtime::Family{"nemotron-parse-fake", {"nemotron_parse_fake"},
                         [](runtime::RealEngine&, std::string_view, const gguf::ModelFile&,
                            runtime::ErrMsg&) -> Result<runtime::FamilyBuild> {
                           runtime::FamilyBuild b;
                           b.obj = std::make_unique<ParseFakeFamily>();
                           b.vocab = 72256;
                           b.eos = 2;
                           b.end_of_turn = {2};
                           return b;
                         }};
}

// Scripted steps: the decoder answers the start ids and then `script`, cut to max_new.
struct Script {
  std::atomic<int> forwards{0}, necks{0}, gens{0};
  std::size_t steps = 0;  // scripted ids handed out, all calls
  std::mutex mu;
  std::vector<std::uint32_t> script;
  std::size_t max_new = 0, n_kv = 0;      // the last decoder call's arguments
  float canvas_first = 0, canvas_last = 0;  // corners of the last canvas
  Err fail_forward = Err::Failed;           // Failed: the forward succeeds
  int trunk_blocks = 0;                     // the forward asks its receiver this often, as before blocks
  std::function<void()> before_trunk;       // optional: runs as the forward starts

  void install(runtime::RealEngine& eng) {
    eng.nparse_steps.forward = [this](const np::VisionTrunk&, std::pmr::memory_resource& gpa,
                                      std::span<const float> canvas, std::span<float> summary, std::size_t,
                                      std::size_t, const runtime::NparseSteps::KeepGoing& keep_going)
        -> Result<runtime::NparseSteps::Buf> {
      ++forwards;
      if (before_trunk) before_trunk();
      if (fail_forward != Err::Failed) return fail(fail_forward);
      for (int b = 0; b < trunk_blocks; ++b) {
        if (keep_going && !keep_going()) return fail(Err::ClientLeft);
      }
      {
        std::lock_guard<std::mutex> lk(mu);
        canvas_first = canvas.front();
        canvas_last = canvas.back();
      }
      std::fill(summary.begin(), summary.end(), 0.5f);
      return runtime::NparseSteps::Buf(64, 1.0f, &gpa);
    };
    eng.nparse_steps.neck = [this](const np::VisionTrunk&, std::pmr::memory_resource& gpa, std::span<const float>,
                                   std::span<const float>, std::size_t, std::size_t) -> Result<runtime::NparseSteps::Buf> {
      ++necks;
      return runtime::NparseSteps::Buf(32, 2.0f, &gpa);
    };
    eng.nparse_steps.generate = [this](const np::Decoder&, std::pmr::memory_resource& gpa, std::span<const float>,
                                       std::size_t n_kv_in, std::size_t max_new_in, std::uint32_t, float,
                                       const runtime::NparseSteps::KeepGoing& keep_going)
        -> Result<std::pmr::vector<std::uint32_t>> {
      ++gens;
      std::lock_guard<std::mutex> lk(mu);
      max_new = max_new_in;
      n_kv = n_kv_in;
      std::pmr::vector<std::uint32_t> ids(np::kStartIds.begin(), np::kStartIds.end(), &gpa);
      // One scripted id per step, the receiver asked before each as the decoder does.
      for (std::size_t i = 0; i < script.size() && i < max_new_in; ++i) {
        if (keep_going && !keep_going()) return fail(Err::ClientLeft);
        ids.push_back(script[i]);
        ++steps;
      }
      return ids;
    };
  }
};

// The script of a markup text: its ids, then the stop id when `stop`.
inline std::vector<std::uint32_t> markupScript(const tokenizer::mod::Tokenizer& tok, std::string_view text,
                                               bool stop) {
  std::vector<std::uint32_t> ids;
  EXPECT_TRUE(tok.encode_text(text, ids).has_value()) << text;
  if (stop) ids.push_back(np::kStopId);
  return ids;
}

inline std::string pngDataUrl(int w, int h) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 200);
  std::pmr::monotonic_buffer_resource arena;
  return "data:image/png;base64," + std::string(*api::base64::encode(arena, testsupport::encodePng(w, h, rgba)));
}

}  // namespace npfix
