// Embeddings and rerank on hybrid-runner models. Each input becomes a short chat-shaped
// prompt; its vector is the final-normed hidden state of the prompt's last position.
// The rerank judge reads how much the model prefers "yes" over "no" there.
//
// Every request takes a place in the engine's gate of embedding, rerank and scoring work,
// which lets max-inflight of them compute at once beside the generations. Text passes
// neither the admission gate nor the memory floor, and nothing is cached: each prompt
// runs in a fresh sequence state of its own, made from the heap and freed after the
// prompt. A request with pictures decodes them under an admission slot as well, and one
// picture budget for all its inputs.
//
// A request's work is bounded: the prompts without pictures are all made and counted
// against kMaxEmbedTokens before the first one runs, so a request over it is refused
// before it costs anything (a prompt with a picture is made, its picture encoded, at its
// turn and counted then); and the client's watch is asked before every prompt, so the
// work stops within one prompt once the client has gone.
#include <cmath>
#include <memory_resource>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/quant.h"
#include "engine/runner/runner.h"
#include "env.h"
#include "runtime/media/vision.h"
#include "runtime/runtime.h"

namespace runtime {

namespace {

constexpr std::string_view kJudge =
    "Judge whether the Document meets the requirements based on the Query and the Instruct provided. "
    "Note that the answer can only be \"yes\" or \"no\".";

// ORV_EMBED_SEQ set to anything (even "0" or empty) runs every prompt one id at a time.
bool embedSeq() {
  static env::Cached<bool> cache{[] { return env::isSet("ORV_EMBED_SEQ"); }};
  return cache.get();
}

// A prompt built piece by piece: every text is encoded on its own and appended, every
// special token is looked up by its exact vocabulary entry (absent: id 0).
struct PromptIds {
  const tokenizer::mod::Tokenizer& tok;
  std::vector<std::uint32_t> ids;
  Err err = Err::Failed;  // the first failure, when `ok` is false
  bool ok = true;

  void special(std::string_view text) { ids.push_back(tok.vocab.id(text).value_or(0)); }
  void text(std::string_view text) {
    if (!ok || text.empty()) return;
    if (auto st = tok.encode_text(text, ids); !st) {
      ok = false;
      err = st.error();
    }
  }
  // A whole system turn, then the opening of the user turn.
  void systemThenUser(std::string_view system) {
    special("<|im_start|>");
    text("system\n");
    text(system);
    special("<|im_end|>");
    text("\n");
    special("<|im_start|>");
    text("user\n");
  }
  // The end of the user turn and the opening of the answer.
  void answerTurn() {
    special("<|im_end|>");
    text("\n");
    special("<|im_start|>");
    text("assistant\n");
  }
  // Failed without words for text the tokenizer refuses, OutOfMemory as it is.
  std::unexpected<Err> failure() const { return fail(err == Err::OutOfMemory ? Err::OutOfMemory : Err::Failed); }
};

// The model's hybrid runner, or Failed "model '{s}' has no CPU weights".
Result<engine::runner::HybridModel*> cpuWeights(LoadedModel& lm, std::string_view id, ErrMsg& e) {
  if (lm.model != nullptr) return lm.model;
  return fail(invalidRequest(e, "model '" + std::string(id) + "' cannot embed or rerank (it has no CPU weights)"));
}

// "tokenizer.ggml.add_eos_token" stored as a boolean (default false), and
// "tokenizer.ggml.eos_token_id" when it is an integer within 32 bits.
std::optional<std::uint32_t> appendedEos(const LoadedModel& lm) {
  const gguf::Gguf& g = lm.mf->gguf();
  const gguf::MetadataValue* add = g.metadata("tokenizer.ggml.add_eos_token");
  if (add == nullptr || !add->as_bool().value_or(false)) return std::nullopt;
  const gguf::MetadataValue* eos = g.metadata("tokenizer.ggml.eos_token_id");
  if (eos == nullptr || eos->as_bool()) return std::nullopt;
  return eos->as_u32();
}

// The image of an input, when it has one, appended to the prompt.
Status appendImage(RealEngine& eng, Arena& arena, std::string_view id, PromptIds& p, const EmbedInput& in,
                   std::optional<MmSegment>& seg, ErrMsg& e) {
  if (!in.image) return {};
  auto s = eng.embedEncodeImage(arena, id, p.tok, *in.image, p.ids, e);
  if (!s) return fail(s.error());
  seg = std::move(*s);
  return {};
}

// A place in the gate of embedding work; for a request with pictures, an admission slot
// and a picture budget as well.
struct EmbedSlots {
  std::optional<EmbedHold> work;
  std::optional<AdmitHold> slot;
  std::optional<PictureBudget> pixels;

  Status take(RealEngine& eng, bool pictures, ErrMsg& e) {
    if (auto st = eng.embedAdmit(e); !st) return st;
    work.emplace(eng);
    if (!pictures) return {};
    if (auto st = eng.admit(0, e); !st) return st;
    slot.emplace(eng);
    pixels.emplace();
    return {};
  }
};

// The prompt ids of a request, one list per input (empty until made), and their count so
// far, which must stay within kMaxEmbedTokens.
struct Prompts {
  std::vector<std::vector<std::uint32_t>> ids;
  std::size_t counted = 0;

  // Keeps the ids of input i and counts them; Failed (the client's to mend) once the
  // request's prompts come to more than the cap.
  Status keep(std::size_t i, std::vector<std::uint32_t> made, ErrMsg& e) {
    counted += made.size();
    ids[i] = std::move(made);
    if (counted <= kMaxEmbedTokens) return {};
    return fail(invalidRequest(e, "the request's prompts come to more than " + std::to_string(kMaxEmbedTokens) +
                                      " tokens (each input counted with its instruction and chat wrapping); send "
                                      "fewer or shorter inputs"));
  }
};

bool anyPicture(std::span<const EmbedInput> inputs) {
  for (const EmbedInput& in : inputs) {
    if (in.image) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::uint32_t>> RealEngine::embedPromptIds(Arena& arena, LoadedModel& lm, const EmbedInput& in,
                                                              std::string_view instruction,
                                                              std::optional<MmSegment>& seg, ErrMsg& e) noexcept {
  try {
    PromptIds p{*lm.tok, {}};
    p.systemThenUser(instruction);
    if (!p.ok) return p.failure();
    if (auto st = appendImage(*this, arena, lm.id, p, in, seg, e); !st) return fail(st.error());
    p.text(in.text);
    p.answerTurn();
    if (!p.ok) return p.failure();
    if (auto eos = appendedEos(lm)) p.ids.push_back(*eos);
    return std::move(p.ids);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::vector<float>> RealEngine::embedFinishIds(engine::runner::HybridModel& m,
                                                      std::span<const std::uint32_t> ids, const MmSegment* seg,
                                                      ErrMsg& e) noexcept {
  try {
    const std::size_t n = ids.size();
    std::vector<float> out(m.dim, 0.0f);
    if (n == 0) return out;
    if (seg == nullptr && !embedSeq()) {
      auto made = m.state(n + 1, opts.kv_kind);
      if (!made) return fail(Err::OutOfMemory);
      struct Owned {
        engine::runner::HybridState st;
        ~Owned() { st.deinit(); }
      } owned{std::move(*made)};
      m.prefillEmbedHidden(ids, owned.st, out.data());
      return out;
    }
    std::optional<std::uint32_t> pad;
    std::size_t gt = 0, mh = 0, mw = 0;
    if (seg != nullptr) {
      pad = seg->pad_tok;
      gt = seg->grid_t;
      mh = seg->mh;
      mw = seg->mw;
    }
    auto pos = mmPositions(ids, pad, gt, mh, mw);
    if (!pos) return fail(pos.error());
    std::vector<std::span<const float>> ds;
    std::span<const float> embeds;
    std::uint32_t splice = 0;
    if (seg != nullptr) {
      embeds = seg->embeds;
      for (const auto& block : seg->deepstack) ds.emplace_back(block);
      splice = seg->pad_tok;
    } else {
      // No image: a splice id no prompt holds.
      splice = static_cast<std::uint32_t>(m.vocab);
    }
    auto run = m.embedMmHidden(ids, pos->t, pos->h, pos->w, embeds, ds, splice, opts.kv_kind, out.data());
    if (!run) {
      if (run.error() == Err::InvalidData) {
        return fail(withText(e, Err::Failed, kRowsMismatchText));
      }
      return fail(run.error());
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::vector<std::vector<float>>> RealEngine::embedInputs(Arena& arena, std::string_view id,
                                                                std::span<const EmbedInput> inputs,
                                                                std::string_view instruction, std::size_t& tokens,
                                                                ErrMsg& e, ClientWatch watch) noexcept {
  if (cfg.continue_after_disconnect) watch = {};
  auto got = getOrLoad(id, e);
  if (!got) return fail(got.error());
  ModelHold ref{*got};
  LoadedModel& lm = **got;
  auto m = cpuWeights(lm, id, e);
  if (!m) return fail(m.error());
  try {
    Prompts p{std::vector<std::vector<std::uint32_t>>(inputs.size())};
    std::optional<MmSegment> none;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].image) continue;
      auto ids = embedPromptIds(arena, lm, inputs[i], instruction, none, e);
      if (!ids) return fail(ids.error());
      if (auto st = p.keep(i, std::move(*ids), e); !st) return fail(st.error());
    }
    EmbedSlots slots;
    if (auto st = slots.take(*this, anyPicture(inputs), e); !st) return fail(st.error());
    std::vector<std::vector<float>> out;
    out.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (watch.isGone()) return fail(Err::ClientLeft);
      std::optional<MmSegment> seg;
      if (inputs[i].image) {
        auto ids = embedPromptIds(arena, lm, inputs[i], instruction, seg, e);
        if (!ids) return fail(ids.error());
        if (auto st = p.keep(i, std::move(*ids), e); !st) return fail(st.error());
      }
      auto v = embedFinishIds(**m, p.ids[i], seg ? &*seg : nullptr, e);
      if (!v) return fail(v.error());
      out.push_back(std::move(*v));
      std::vector<std::uint32_t>().swap(p.ids[i]);
    }
    tokens += p.counted;
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- rerank ------------------------------------------------------------------------------

Result<std::vector<std::uint32_t>> RealEngine::rerankPromptIds(Arena& arena, LoadedModel& lm,
                                                               const EmbedInput& query, const EmbedInput& doc,
                                                               std::string_view instruction,
                                                               std::optional<MmSegment>& seg, ErrMsg& e) noexcept {
  try {
    PromptIds p{*lm.tok, {}};
    p.systemThenUser(kJudge);
    p.text("<Instruct>: ");
    p.text(instruction);
    p.text("<Query>:");
    if (!p.ok) return p.failure();
    if (auto st = appendImage(*this, arena, lm.id, p, query, seg, e); !st) return fail(st.error());
    p.text(query.text);
    p.text("\n<Document>:");
    if (!p.ok) return p.failure();
    if (auto st = appendImage(*this, arena, lm.id, p, doc, seg, e); !st) return fail(st.error());
    p.text(doc.text);
    p.answerTurn();
    if (!p.ok) return p.failure();
    return std::move(p.ids);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::vector<float>> RealEngine::rerankInputs(Arena& arena, std::string_view id, const EmbedInput& query,
                                                    std::span<const EmbedInput> docs, std::string_view instruction,
                                                    std::size_t& tokens, ErrMsg& e, ClientWatch watch) noexcept {
  if (cfg.continue_after_disconnect) watch = {};
  auto got = getOrLoad(id, e);
  if (!got) return fail(got.error());
  ModelHold ref{*got};
  LoadedModel& lm = **got;
  auto m = cpuWeights(lm, id, e);
  if (!m) return fail(m.error());
  const std::optional<std::uint32_t> yes = lm.tok->vocab.id("yes"), no = lm.tok->vocab.id("no");
  if (!yes || !no) {
    // A model that cannot rerank is the request's choice, not a fault of the server.
    return fail(invalidRequest(e, "model '" + std::string(id) + "' lacks yes/no tokens for reranking"));
  }
  try {
    engine::runner::HybridModel& hm = **m;
    // The embedding rows of the two answers serve as their output rows: a model whose
    // head is tied to its embeddings gives the exact logits of "yes" and "no".
    std::vector<float> yes_row(hm.dim), no_row(hm.dim);
    hm.embedRow(*yes, yes_row.data());
    hm.embedRow(*no, no_row.data());

    auto pictured = [&](const EmbedInput& doc) { return query.image || doc.image; };
    Prompts p{std::vector<std::vector<std::uint32_t>>(docs.size())};
    std::optional<MmSegment> none;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (pictured(docs[i])) continue;
      auto ids = rerankPromptIds(arena, lm, query, docs[i], instruction, none, e);
      if (!ids) return fail(ids.error());
      if (auto st = p.keep(i, std::move(*ids), e); !st) return fail(st.error());
    }
    EmbedSlots slots;
    if (auto st = slots.take(*this, query.image || anyPicture(docs), e); !st) return fail(st.error());
    std::vector<float> scores;
    scores.reserve(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (watch.isGone()) return fail(Err::ClientLeft);
      const EmbedInput& doc = docs[i];
      if (query.image && doc.image) {
        return fail(withText(e, Err::Failed, "at most one image per (query, document) pair in this release"));
      }
      std::optional<MmSegment> seg;
      if (pictured(doc)) {
        auto ids = rerankPromptIds(arena, lm, query, doc, instruction, seg, e);
        if (!ids) return fail(ids.error());
        if (auto st = p.keep(i, std::move(*ids), e); !st) return fail(st.error());
      }
      auto h = embedFinishIds(hm, p.ids[i], seg ? &*seg : nullptr, e);
      if (!h) return fail(h.error());
      double s = 0.0;
      for (std::size_t k = 0; k < hm.dim; ++k) {
        s += static_cast<double>((*h)[k]) * (static_cast<double>(yes_row[k]) - static_cast<double>(no_row[k]));
      }
      scores.push_back(static_cast<float>(1.0 / (1.0 + std::exp(-s))));
      std::vector<std::uint32_t>().swap(p.ids[i]);
    }
    tokens += p.counted;
    return scores;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
