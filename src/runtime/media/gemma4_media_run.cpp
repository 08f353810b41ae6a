// The Gemma4 media run: projector, encoding, the rendered prompt with the media spliced in
// where the client put them, the whole sequence fed once, then plain token-by-token
// sampling through the piece assembler straight to the caller's sink.
//
// The sequence fed for one media item: ids[0 .. P), then per input of the item (a picture,
// a frame, a clip) its begin marker, its soft tokens and its end marker, then
// ids[P + R .. end). P is the first placeholder of the item's kind (replaced: R = 1), else
// the position after the first "<|turn>" + "user\n", else the end of the prompt. Each
// further item goes at the next placeholder of its kind after the item before it, else
// right after that item. Pictures go through the span step (their rows see one another),
// audio row by row. Nothing of it is looked up in or offered to the prompt prefix cache.
#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/gemma4/fwd.h"
#include "engine/sampler.h"
#include "media/asr/wav.h"
#include "par.h"
#include "runtime/core/assembler.h"
#include "runtime/core/options.h"
#include "runtime/families/gemma4_loop.h"
#include "runtime/media/gemma4_media.h"
#include "runtime/media/vision.h"
#include "runtime/prompts/gemma4_template.h"
#include "tokenizer/mod.h"

namespace runtime {

namespace json = api::jsonutil;
namespace g4 = engine::gemma4_dense;

namespace {

std::atomic<std::vector<G4Fed>*> g4run_log{nullptr};
std::atomic<std::size_t> g4run_caches{0};

// The marker and placeholder ids of one input kind, looked up by text.
struct G4RunMarks {
  std::uint32_t begin = 0, end = 0;
  std::optional<std::uint32_t> placeholder;
};

G4RunMarks g4runMarks(const tokenizer::mod::Tokenizer& tok, Media::Kind kind) {
  const bool audio = kind == Media::Kind::audio;
  G4RunMarks k;
  k.begin = tok.vocab.id(audio ? "<|audio>" : "<|image>").value_or(0);
  k.end = tok.vocab.id(audio ? "<audio|>" : "<image|>").value_or(0);
  k.placeholder = tok.vocab.id(audio                               ? "<|audio|>"
                               : kind == Media::Kind::video_frames ? "<|video|>"
                                                                   : "<|image|>");
  return k;
}

// The splice point and whether the placeholder there is replaced.
struct G4RunSplice {
  std::size_t at = 0;
  bool replaced = false;
};

G4RunSplice g4runSplice(const tokenizer::mod::Tokenizer& tok, std::span<const std::uint32_t> ids,
                        std::optional<std::uint32_t> placeholder) {
  if (placeholder) {
    auto it = std::find(ids.begin(), ids.end(), *placeholder);
    if (it != ids.end()) return {static_cast<std::size_t>(it - ids.begin()), true};
  }
  const std::uint32_t turn = tok.vocab.id("<|turn>").value_or(105);
  auto user = tok.encode("user\n");
  const std::span<const std::uint32_t> u = user ? std::span<const std::uint32_t>(*user) : std::span<const std::uint32_t>();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != turn || i + 1 + u.size() > ids.size()) continue;
    if (std::equal(u.begin(), u.end(), ids.begin() + static_cast<std::ptrdiff_t>(i + 1)))
      return {i + 1 + u.size(), false};
  }
  return {ids.size(), false};
}

// The prompt the request's audio makes before anything is encoded: the prompt's ids
// without the placeholders the items replace, each input's begin and end markers, and
// the clips' soft tokens counted from their WAV headers (pictures' own soft tokens are
// known once encoded). Refused when that reaches the context cap; a clip whose header
// does not read is left to the encoding, which words its refusal.
Status g4runAudioFits(const G4Media& proj, std::span<const Media* const> all, std::span<const G4RunSplice> places,
                      std::size_t n_ids, std::size_t cap, ErrMsg& e) {
  std::size_t audio = 0, known = n_ids;
  for (std::size_t k = 0; k < all.size(); ++k) {
    const Media& m = *all[k];
    known -= places[k].replaced ? 1 : 0;
    switch (m.kind) {
      case Media::Kind::audio:
        if (auto n = media::asr::wav_length(m.bytes, 16000)) audio += proj.audioSoftTokens(*n);
        known += 2;
        break;
      case Media::Kind::image:
        known += 2;
        break;
      case Media::Kind::video_frames:
        known += 2 * m.frames.size();
        break;
      case Media::Kind::video_file:
        break;
    }
  }
  if (audio == 0 || known + audio < cap) return {};
  const std::size_t fits = cap > known + 1 ? (cap - known - 1) / kG4AudioTokensPerSecond : 0;
  return fail(withText(e, Err::Failed,
                       "context_length_exceeded: the audio is " + std::to_string(audio) + " soft tokens (" +
                           std::to_string(kG4AudioTokensPerSecond) + " a second), which with the prompt's other " +
                           std::to_string(known) + " tokens reach max-context " + std::to_string(cap) + "; about " +
                           std::to_string(fits) + " s of audio fits, send a shorter clip"));
}

void g4runRecord(G4Fed::How how, std::uint32_t id, std::size_t count, bool logits) {
  if (std::vector<G4Fed>* log = g4run_log.load(std::memory_order_acquire))
    log->push_back(G4Fed{how, id, count, logits});
}

}  // namespace

void testing::g4RecordFeeds(std::vector<G4Fed>* log) noexcept { g4run_log.store(log, std::memory_order_release); }
std::size_t testing::g4MediaCaches() noexcept { return g4run_caches.load(std::memory_order_relaxed); }

Result<GenResult> RealEngine::gemma4MediaRun(Arena& arena, const GenRequest& req, LoadedModel& lm, const Media& media,
                                             const StreamSink* sink, ErrMsg& e) noexcept {
  try {
    if (lm.g4 == nullptr || !lm.tok) {
      return fail(withText(e, Err::Failed, "audio input requires a gemma 12B-class model"));
    }
    g4::Gemma4Model& m = *lm.g4;
    if (auto st = admit(0, e); !st) return fail(st.error());
    AdmitHold slot{*this};
    auto active = par::ActiveGuard::enter();
    PictureBudget picture_budget;

    auto proj = g4MediaProjector(arena, lm, e);
    if (!proj) return fail(proj.error());
    // Every media item of the request, in the order the client sent them.
    std::vector<const Media*> all{&media};
    for (const Media& more : media.more) all.push_back(&more);

    // The raw messages, media parts included: the renderer puts a placeholder where each stands.
    std::span<const json::Value> msgs;
    if (req.raw.kind() == json::Kind::object) {
      if (auto v = json::get(req.raw, "messages"); v && v->kind() == json::Kind::array) msgs = v->items();
    }
    auto ids = renderGemma4Native(arena, *lm.tok, msgs, toolItemsFrom(req.raw), thinkFrom(cfg.think_default, req.raw),
                                  lm.template_ == ChatTemplate::gemma4);
    if (!ids) {
      if (ids.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      return fail(withText(e, Err::Failed, "prompt render failed"));
    }
    const std::span<const std::uint32_t> all_ids(*ids);

    // Where each item goes: the next placeholder of its kind; the first one without a
    // placeholder at the point of g4runSplice, a later one right after the item before it.
    std::vector<G4RunMarks> marks;
    std::vector<G4RunSplice> places;
    marks.reserve(all.size());
    places.reserve(all.size());
    for (std::size_t k = 0, from = 0; k < all.size(); ++k) {
      const G4RunMarks mk = g4runMarks(*lm.tok, all[k]->kind);
      G4RunSplice at{from, false};
      if (k == 0) {
        at = g4runSplice(*lm.tok, all_ids, mk.placeholder);
      } else if (mk.placeholder) {
        auto it = std::find(all_ids.begin() + static_cast<std::ptrdiff_t>(from), all_ids.end(), *mk.placeholder);
        if (it != all_ids.end()) at = {static_cast<std::size_t>(it - all_ids.begin()), true};
      }
      marks.push_back(mk);
      places.push_back(at);
      from = at.at + (at.replaced ? 1 : 0);
    }

    // The text model's context cap holds for the whole multimodal prompt. Audio is
    // weighed from its WAV headers before anything is encoded: a clip that cannot fit
    // costs no encoder time.
    const std::size_t cap = opts.max_context != 0 ? opts.max_context : 8192;
    if (auto st = g4runAudioFits(**proj, all, places, all_ids.size(), cap, e); !st) return fail(st.error());

    std::vector<G4MediaItems> encs;
    encs.reserve(all.size());
    for (const Media* item : all) {
      auto enc = gemma4MediaEncode(arena, lm, **proj, *item, e);
      if (!enc) return fail(enc.error());
      encs.push_back(std::move(*enc));
    }
    const std::size_t width = (*proj)->width();
    auto sp = samplingFrom(cfg.max_tokens_cap, arena, req.raw, req.max_tokens);
    if (!sp) return fail(sp.error());

    // What is fed, in order: runs of prompt ids and media items.
    struct G4Op {
      std::span<const std::uint32_t> ids;
      const G4MediaItems* enc = nullptr;
      G4RunMarks mk{};
      bool audio = false;
    };
    std::vector<G4Op> plan;
    std::size_t from = 0, items = 0, soft = 0, placeholders = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
      const G4RunSplice at = places[k];
      if (at.at > from) plan.push_back(G4Op{all_ids.subspan(from, at.at - from)});
      plan.push_back(G4Op{{}, &encs[k], marks[k], all[k]->kind == Media::Kind::audio});
      from = at.at + (at.replaced ? 1 : 0);
      placeholders += at.replaced ? 1 : 0;
      items += encs[k].count;
      soft += encs[k].soft_tokens;
    }
    if (from < all_ids.size()) plan.push_back(G4Op{all_ids.subspan(from)});
    const std::size_t prompt_tokens = all_ids.size() - placeholders + soft + 2 * items;

    // Every id fed must name a row of the embedding.
    auto outside = [&](std::uint32_t id) { return id >= m.vocab; };
    for (const G4Op& op : plan) {
      if (std::any_of(op.ids.begin(), op.ids.end(), outside)) return fail(Err::InvalidData);
      if (op.enc != nullptr && op.enc->count > 0 && (outside(op.mk.begin) || outside(op.mk.end))) {
        return fail(Err::InvalidData);
      }
    }
    if (prompt_tokens == 0) return fail(withText(e, Err::Failed, "prompt render failed"));
    if (prompt_tokens >= cap) {
      return fail(withText(e, Err::Failed,
                           "context_length_exceeded: multimodal prompt is " + std::to_string(prompt_tokens) + " tokens"));
    }
    sp->max_tokens = std::min(sp->max_tokens, cap - prompt_tokens);

    auto cache = g4::KvCache::init(m, ids->size() + soft + 2 * items + sp->max_tokens + 8);
    if (!cache) return fail(Err::OutOfMemory);
    g4run_caches.fetch_add(1, std::memory_order_relaxed);
    auto fwd = g4::Fwd::init(m);
    if (!fwd) return fail(Err::OutOfMemory);
    std::vector<float> logits(m.vocab, 0.0f);

    std::vector<std::string_view> stops(sp->stops.begin(), sp->stops.end());
    PieceAssembler pa(arena, PieceDecoder::of(*lm.tok), std::move(stops));
    pa.follow(sink, req.watch, cfg.continue_after_disconnect);
    const engine::runner::TokenSink ts{&pa, &PieceAssembler::emit, &PieceAssembler::wanted};
    auto ended = [&]() -> Result<GenResult> {
      pa.finish();
      if (pa.oom) return fail(Err::OutOfMemory);
      return assembledResult(pa, "stop", prompt_tokens, "cpu");
    };

    // Ids stepped one at a time; logits after the last one when `last` asks for them.
    const bool batch = m.packs != nullptr && g4::batchPrefillEnabled();
    auto feedIds = [&](std::span<const std::uint32_t> run, bool last) -> Status {
      if (run.empty()) return {};
      if (batch && run.size() >= kBatchPrefillMin) {
        for (std::size_t i = 0; i < run.size(); ++i)
          g4runRecord(G4Fed::How::prefill, run[i], 1, last && i + 1 == run.size());
        if (auto st = fwd->prefill(*cache, run, last ? std::span<float>(logits) : std::span<float>()); !st)
          return fail(Err::OutOfMemory);
        return {};
      }
      for (std::size_t i = 0; i < run.size(); ++i) {
        const bool lg = last && i + 1 == run.size();
        g4runRecord(G4Fed::How::step, run[i], 1, lg);
        fwd->step(*cache, run[i], lg ? std::span<float>(logits) : std::span<float>());
      }
      return {};
    };

    // The last thing fed computes the logits of the first token: a run of ids, or the
    // end marker of the last input of an item. An item with no inputs feeds nothing.
    std::size_t last_op = plan.size();
    for (std::size_t i = plan.size(); i-- > 0;) {
      if (plan[i].enc == nullptr || plan[i].enc->count > 0) {
        last_op = i;
        break;
      }
    }
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const G4Op& op = plan[i];
      const bool last = i == last_op;
      // A client gone before a part of the prompt ends the run as a refused first token would.
      if (op.enc == nullptr) {
        if (!ts.stillWanted()) return ended();
        if (auto st = feedIds(op.ids, last); !st) return fail(st.error());
        continue;
      }
      for (std::size_t k = 0; k < op.enc->count; ++k) {
        if (!ts.stillWanted()) return ended();
        const std::span<const float> rows(op.enc->items[k]);
        const std::size_t n = width == 0 ? 0 : rows.size() / width;
        g4runRecord(G4Fed::How::step, op.mk.begin, 1, false);
        fwd->step(*cache, op.mk.begin, {});
        if (op.audio) {
          for (std::size_t r = 0; r < n; ++r) {
            g4runRecord(G4Fed::How::embed, 0, 1, false);
            fwd->stepEmbed(*cache, rows.subspan(r * width, width));
          }
        } else {
          g4runRecord(G4Fed::How::span, 0, n, false);
          if (auto st = fwd->stepSpan(*cache, rows.first(n * width)); !st) return fail(st.error());
        }
        const bool lg = last && k + 1 == op.enc->count;
        g4runRecord(G4Fed::How::step, op.mk.end, 1, lg);
        fwd->step(*cache, op.mk.end, lg ? std::span<float>(logits) : std::span<float>());
      }
    }

    auto smp0 = engine::sampler::CpuSampler::init(*sp, lm.eos, lm.end_of_turn, *ids);
    if (!smp0) return fail(smp0.error());
    SamplerLease smp{std::move(*smp0)};
    engine::runner::GenOutput out;
    out.prompt_tokens = prompt_tokens;
    out.finish = "length";
    std::size_t gen = 0;
    auto st = gemma4PlainLoop(smp.s, logits, ts, sp->max_tokens, gen, out,
                              [&](std::uint32_t id) { fwd->step(*cache, id, logits); });
    if (!st) return fail(st.error());
    pa.finish();
    if (pa.oom) return fail(Err::OutOfMemory);
    return assembledResult(pa, out.finish, prompt_tokens, "cpu");
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
