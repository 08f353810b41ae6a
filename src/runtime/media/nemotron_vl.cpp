// The Nemotron vision-language image run: a chat request with one picture on a
// Nemotron-H model. The model's image tower is loaded from its projector file on first
// use and kept with the model; the picture becomes 256 rows of 5120 values that the
// Nemotron-H loop feeds in place of the prompt's image placeholder.
#include <algorithm>
#include <mutex>
#include <new>
#include <string>

#include "engine/nemotron/model.h"
#include "engine/nemotron/vl.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "par.h"
#include "runtime/core/assembler.h"
#include "runtime/core/options.h"
#include "runtime/media/vision.h"
#include "runtime/prompts/splice.h"
#include "runtime/runtime.h"

namespace runtime {

namespace {

namespace json = api::jsonutil;
namespace nvl = engine::nemotron_vl;

// The placeholder id the generator replaces with the picture's rows, and the width the
// rows have.
constexpr std::uint32_t kVlImageId = 131072;
constexpr std::size_t kVlRowWidth = 5120;
// Thinking opens with id 12 and closes with id 13.
constexpr std::uint32_t kVlThinkOpen = 12, kVlThinkClose = 13;

// The turn markers and the placeholder; then the thinking markers, which only the
// template writes, so that a prompt with thinking on ends in the id that opens it.
constexpr std::string_view kVlSplice[] = {"<SPECIAL_10>", "<SPECIAL_11>", "<image>", "<think>", "</think>"};

// The messages of a body, or none when "messages" is absent or not an array.
std::span<const json::Value> vlMessages(const json::Value& body) {
  std::optional<json::Value> m = json::get(body, "messages");
  if (!m || m->kind() != json::Kind::array) return {};
  return m->items();
}

// Client text as plain text, except that each "<image>" inside it is written as markup
// so it still becomes a placeholder.
void vlUserText(api::marked_text::Builder& t, std::string_view s) {
  constexpr std::string_view kImage = "<image>";
  for (;;) {
    const std::size_t at = s.find(kImage);
    if (at == std::string_view::npos) break;
    t.plain(s.substr(0, at));
    t.markup(kImage);
    s.remove_prefix(at + kImage.size());
  }
  t.plain(s);
}

}  // namespace

void NmtVisionFree::operator()(engine::nemotron_vl::VisionTower* t) const noexcept {
  if (t) t->deinit();
  delete t;
}

NmtVisionSteps defaultNmtVisionSteps() {
  NmtVisionSteps s;
  s.load = [](const gguf::ModelFile& mf) -> Result<NmtVisionPtr> {
    auto t = nvl::VisionTower::load(mf);
    if (!t) return fail(t.error());
    return NmtVisionPtr(t->release());
  };
  s.embeds = [](const nvl::VisionTower& t, std::span<const float> pixels) { return t.imageEmbeds(pixels); };
  s.generate = [](RealEngine& eng, LoadedModel& lm, std::span<const std::uint32_t> ids,
                  const engine::sampler::Sampling& sp, const engine::runner::TokenSink& sink,
                  std::span<const float> img, ErrMsg& e) {
    return eng.nemotronGenerateIdsImg(lm, ids, sp, sink, img, e);
  };
  return s;
}

// ---- message text --------------------------------------------------------------------------

std::string RealEngine::visionMsgText(const std::optional<json::Value>& content) {
  if (!content) return {};
  if (content->kind() == json::Kind::string) return std::string(content->text());
  std::string out;
  if (content->kind() != json::Kind::array) return out;
  for (const json::Value& part : content->items()) {
    if (part.kind() != json::Kind::object || json::getStr(part, "type") != std::optional<std::string_view>("text"))
      continue;
    std::optional<std::string_view> text = json::getStr(part, "text");
    if (!text) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(*text);
  }
  return out;
}

std::string RealEngine::visionUserText(const json::Value& body) {
  std::string text;
  for (const json::Value& m : vlMessages(body)) {
    if (m.kind() == json::Kind::object && json::getStr(m, "role") == std::optional<std::string_view>("user"))
      text = visionMsgText(json::get(m, "content"));
  }
  return text;
}

std::string RealEngine::visionSystemText(const json::Value& body) {
  for (const json::Value& m : vlMessages(body)) {
    if (m.kind() == json::Kind::object && json::getStr(m, "role") == std::optional<std::string_view>("system"))
      return visionMsgText(json::get(m, "content"));
  }
  return {};
}

// ---- prompt --------------------------------------------------------------------------------

Result<std::vector<std::uint32_t>> RealEngine::renderNemotronVL(const tokenizer::mod::Tokenizer& tok,
                                                                std::string_view system, std::string_view user,
                                                                bool think) {
  try {
    api::marked_text::Builder t;
    t.markup("<SPECIAL_10>System\n\n");
    if (!system.empty()) {
      t.plain(system);
      t.markup("\n\n");
    }
    t.markup("<SPECIAL_11>User\n<image>\n");
    vlUserText(t, user);
    t.markup("\n<SPECIAL_11>Assistant\n");
    t.markup(think ? "<think>\n" : "<think></think>");
    std::vector<std::uint32_t> ids;
    if (auto st = splice(tok, t, kVlSplice, /*byte_level_fallback=*/false, ids); !st) return fail(st.error());
    return ids;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- tower ---------------------------------------------------------------------------------

Result<const nvl::VisionTower*> RealEngine::nemotronVisionTower(LoadedModel& lm, ErrMsg& e) noexcept {
  try {
    std::lock_guard<std::mutex> lock(lm.nmt_vision_mu);
    if (lm.nmt_vision) return lm.nmt_vision.get();
    const std::string path = cfg.models_dir + "/" + lm.id + "-mmproj.gguf";
    auto mf = gguf::ModelFile::open(path);
    if (!mf) return fail(withText(e, Err::Failed, "vision mmproj not found for '" + lm.id + "' (" + path + ")"));
    auto t = nmt_vision_steps.load ? nmt_vision_steps.load(**mf) : Result<NmtVisionPtr>(fail(Err::Unavailable));
    mf->reset();  // the tower keeps no reference to the file
    if (!t) {
      if (t.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      return fail(withText(e, Err::Failed,
                           "vision tower load failed for '" + lm.id + "': " + std::string(errName(t.error()))));
    }
    lm.nmt_vision = std::move(*t);
    return lm.nmt_vision.get();
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- the run -------------------------------------------------------------------------------

Result<GenResult> RealEngine::nemotronVisionRun(Arena& arena, const GenRequest& req, LoadedModel& lm,
                                                const Media& media, const StreamSink* sink, ErrMsg& e) noexcept {
  try {
    if (media.kind != Media::Kind::image) {
      return fail(invalidRequest(e, "model '" + lm.id + "' supports image input only (no audio/video yet)"));
    }
    // Checked before anything is loaded or admitted: without the placeholder at the id
    // the generator looks for, the picture would silently be left out of the answer, and
    // the rows fit only a model of their width.
    if (!lm.tok || lm.tok->vocab.id("<image>") != std::optional<std::uint32_t>(kVlImageId)) {
      return fail(invalidRequest(e, "model '" + lm.id + "' does not take pictures (no <image> token " +
                                        std::to_string(kVlImageId) + " in its vocabulary)"));
    }
    if (!lm.nmt || lm.nmt->d.dim != kVlRowWidth) return fail(withText(e, Err::Failed, "nemotron vision forward failed"));

    auto tower = nemotronVisionTower(lm, e);
    if (!tower) return fail(tower.error());

    if (auto st = admit(0, e); !st) return fail(st.error());
    AdmitHold slot{*this};
    auto guard = par::ActiveGuard::enter();
    PictureBudget picture_budget;

    auto img = decodeGuarded(media.bytes, e);
    if (!img) return fail(img.error());
    std::pmr::vector<float> pixels(&arena);
    pixels.resize(512 * 512 * 3);
    if (auto st = nvl::preprocess(*img, pixels); !st) return fail(withText(e, Err::Failed, "image preprocess failed"));
    std::vector<float> embeds;
    {
      auto got = nmt_vision_steps.embeds(**tower, pixels);
      if (!got) return fail(got.error());
      embeds = std::move(*got);
    }
    pixels = std::pmr::vector<float>(&arena);

    auto sp = samplingFrom(cfg.max_tokens_cap, arena, req.raw, req.max_tokens);
    if (!sp) return fail(sp.error());
    const bool think = thinkFrom(cfg.think_default, req.raw);
    const std::string user = visionUserText(req.raw), system = visionSystemText(req.raw);
    auto ids = renderNemotronVL(*lm.tok, system, user, think);
    if (!ids) {
      if (ids.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      return fail(withText(e, Err::Failed, "prompt is not valid UTF-8"));
    }

    std::vector<std::string_view> stops(sp->stops.begin(), sp->stops.end());
    PieceAssembler pa(arena, PieceDecoder::of(*lm.tok), std::move(stops));
    pa.follow(sink, req.watch, cfg.continue_after_disconnect);
    pa.think_close = kVlThinkClose;
    auto mark = std::find_if(ids->rbegin(), ids->rend(),
                             [](std::uint32_t t) { return t == kVlThinkOpen || t == kVlThinkClose; });
    pa.reasoning = mark != ids->rend() && *mark == kVlThinkOpen;

    engine::runner::TokenSink ts{&pa, &PieceAssembler::emit, &PieceAssembler::wanted};
    auto out = nmt_vision_steps.generate(*this, lm, *ids, *sp, ts, embeds, e);
    pa.finish();
    embeds = std::vector<float>{};
    if (!out) return fail(out.error());
    out->ids = {};
    if (pa.oom) return fail(Err::OutOfMemory);

    return assembledResult(pa, out->finish, out->prompt_tokens, "cpu");
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
