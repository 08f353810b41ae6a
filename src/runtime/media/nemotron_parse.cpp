// The document-parsing run: a chat request with one page picture on a "nemotron-parse"
// model. The picture goes onto the page canvas, through the vision trunk and its neck,
// and the greedy decoder writes the page's markup; the answer is the texts of the
// markup's regions. The request's messages and sampling settings play no part.
#include <algorithm>
#include <memory_resource>
#include <new>
#include <string>

#include "engine/nemotron/parse.h"
#include "engine/nemotron/parse_page.h"
#include "engine/nemotron/parse_regions.h"
#include "engine/pmr_buffer.h"
#include "par.h"
#include "runtime/media/vision.h"
#include "runtime/runtime.h"

namespace runtime {

namespace {

namespace np = engine::nemotron_parse;

// The trunk's geometry on the page canvas: 16-pixel patches, 128 x 104 of them, the
// summary of three class tokens, and the 3329 rows of memory the neck makes of them.
constexpr std::size_t kNpSummary = 3840;
constexpr std::size_t kNpGridH = 128, kNpGridW = 104;
constexpr std::size_t kNpMemoryRows = kNpGridH * kNpGridW / 4 + 1;
// Generated tokens: 1024 when the request names no limit, never more than 9000.
constexpr std::size_t kNpDefaultNew = 1024, kNpMaxNew = 9000;

}  // namespace

NparseSteps defaultNparseSteps() {
  NparseSteps s;
  s.forward = [](const np::VisionTrunk& t, std::pmr::memory_resource& gpa, std::span<const float> canvas,
                 std::span<float> summary, std::size_t h_px, std::size_t w_px, const NparseSteps::KeepGoing& keep_going) {
    return t.forward(gpa, canvas, summary, h_px, w_px, keep_going);
  };
  s.neck = [](const np::VisionTrunk& t, std::pmr::memory_resource& gpa, std::span<const float> features,
              std::span<const float> summary, std::size_t hp, std::size_t wp) {
    return t.neck(gpa, features, summary, hp, wp);
  };
  s.generate = [](const np::Decoder& d, std::pmr::memory_resource& gpa, std::span<const float> memory,
                  std::size_t n_kv, std::size_t max_new, std::uint32_t eos, float rep_penalty,
                  const NparseSteps::KeepGoing& keep_going) {
    return d.generateCached(gpa, memory, n_kv, max_new, eos, rep_penalty, keep_going);
  };
  return s;
}

Result<GenResult> RealEngine::nemotronParseRun(Arena& arena, const GenRequest& req, LoadedModel& lm,
                                               const Media& media, const StreamSink* sink, ErrMsg& e) noexcept {
  try {
    if (media.kind != Media::Kind::image) {
      return fail(invalidRequest(e, "model '" + lm.id + "' parses document images only (no audio/video/text)"));
    }
    if (auto st = admit(0, e); !st) return fail(st.error());
    AdmitHold slot{*this};
    auto guard = par::ActiveGuard::enter();
    PictureBudget picture_budget;
    // A client that leaves stops the trunk and the decoder between their blocks and steps.
    const bool stay = cfg.continue_after_disconnect;
    const ClientWatch watch = stay ? ClientWatch{} : req.watch;
    const NparseSteps::KeepGoing keep_going = [&watch] { return !watch.isGone(); };
    // The trunk runs for minutes with nothing to send: its client has the answer's head
    // (and a stream's first event) before it, and a beat before every block.
    const NparseSteps::KeepGoing trunk_going = [&] { return !watch.isGone() && (req.hold.doBeat() || stay); };
    GenResult left;
    left.client_left = true;

    auto img = decodeGuarded(media.bytes, e);
    if (!img) return fail(img.error());
    auto canvas = engine::PmrArray<float>::make(arena, np::kCanvasValues);
    if (!canvas) return fail(canvas.error());
    const std::span<float> page(canvas->data(), canvas->size());
    if (auto st = np::preprocess(arena, img->rgb, img->width, img->height, page); !st) {
      return fail(withText(e, Err::Failed, "image preprocess failed"));
    }
    *img = media::png::Image{};
    if (!req.hold.doOpen() && !stay) return left;

    // Everything from here on comes from the general allocator and is freed on return.
    std::pmr::memory_resource& gpa = *std::pmr::get_default_resource();
    NparseSteps::Buf memory(&gpa);
    {
      auto summary = engine::pmrBuffer<float>(gpa, kNpSummary);
      if (!summary) return fail(summary.error());
      auto features =
          nparse_steps.forward(*lm.nparse_trunk, gpa, page, *summary, kNpGridH * 16, kNpGridW * 16, trunk_going);
      if (!features && features.error() == Err::ClientLeft) return left;
      if (!features) return fail(features.error());
      auto mem = nparse_steps.neck(*lm.nparse_trunk, gpa, *features, *summary, kNpGridH, kNpGridW);
      if (!mem) return fail(mem.error());
      memory = std::move(*mem);
    }
    canvas->reset();

    const std::size_t max_new = req.max_tokens == 0 ? kNpDefaultNew : std::min(req.max_tokens, kNpMaxNew);
    auto ids = nparse_steps.generate(*lm.nparse_dec, gpa, memory, kNpMemoryRows, max_new, np::kStopId,
                                     np::kRepPenalty, keep_going);
    if (!ids && ids.error() == Err::ClientLeft) return left;
    if (!ids) return fail(ids.error());
    NparseSteps::Buf{}.swap(memory);

    const std::string markup = lm.tok ? lm.tok->decode_bytes(*ids) : std::string();
    auto regions = np::parseRegions(gpa, markup);
    if (!regions) return fail(regions.error());
    std::string joined;
    if (regions->empty()) {
      joined = markup;
    } else {
      for (std::size_t i = 0; i < regions->size(); ++i) {
        if (i > 0) joined += "\n\n";
        joined += (*regions)[i].text;
      }
    }
    // A cut on the length limit can end inside a character: the answer is made valid text.
    GenResult r;
    r.text = tokenizer::mod::utf8_lossy(joined);
    if (sink && sink->onToken) (void)sink->onToken(sink->ctx, r.text);
    r.finish_reason = !ids->empty() && ids->back() == np::kStopId ? "stop" : "length";
    r.prompt_tokens = np::kStartIds.size();
    r.completion_tokens = ids->size() > np::kStartIds.size() ? ids->size() - np::kStartIds.size() : 0;
    r.backend = "cpu";
    return r;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
