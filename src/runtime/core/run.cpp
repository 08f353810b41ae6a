// Execution of one chat or text-completion request on the real engine: memory floor,
// model reference, admission slot, sampling settings, prompt ids, the family's
// generation loop with the piece assembler as its token sink, and the result.
//
// Resources nest strictly and are given back in reverse order on every path:
// model reference, admission slot, asynchronous stream sink.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "api/tool_prompt_renderer.h"
#include "engine/guided.h"
#include "engine/runner/runner.h"
#include "engine/sampler.h"
#include "runtime/core/assembler.h"
#include "runtime/core/async_sink.h"
#include "runtime/core/options.h"
#include "runtime/families/decode_loop.h"
#include "runtime/families/flash_next.h"
#include "runtime/media/vision.h"
#include "runtime/prompts/chat_template.h"
#include "runtime/prompts/gemma4_template.h"
#include "runtime/prompts/messages.h"
#include "runtime/prompts/qwen38_template.h"
#include "runtime/runtime.h"

namespace runtime {

namespace json = api::jsonutil;

namespace {

engine::runner::GenerateOpts loopOpts(const GenerateOpts& o) {
  engine::runner::GenerateOpts g;
  g.max_context = o.max_context;
  g.kv_kind = o.kv_kind;
  g.batch_prefill = o.batch_prefill;
  g.use_batcher = o.use_batcher;
  g.prefix_cache = o.prefix_cache;
  return g;
}

}  // namespace

std::string_view trimAsciiWs(std::string_view s) noexcept {
  constexpr std::string_view ws = " \t\r\n";
  const std::size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

std::size_t reclaimableMb(const LoadedModel& lm) noexcept {
  if (lm.fnx || lm.spk || lm.nmt) return familyCacheBytes(lm) >> 20;
  return lm.family ? lm.family->reclaimableBytes() >> 20 : 0;
}

std::string contextExceededText(std::size_t n, std::size_t cap) {
  return "context_length_exceeded: prompt is " + std::to_string(n) + " tokens, which meets or exceeds max-context " +
         std::to_string(cap);
}

Result<const engine::guided::JsonMask*> RealEngine::jsonMask(LoadedModel& lm) noexcept {
  std::lock_guard<std::mutex> lk(lm.json_mu);
  if (lm.json_mask) return lm.json_mask.get();
  try {
    std::vector<std::string> pieces;
    pieces.reserve(lm.vocab);
    for (std::size_t id = 0; id < lm.vocab; ++id) {
      const std::uint32_t one[1] = {static_cast<std::uint32_t>(id)};
      pieces.push_back(lm.tok ? lm.tok->decode(one) : std::string());
    }
    auto built = engine::guided::JsonMask::init(std::span<const std::string>(pieces));
    if (!built) return fail(built.error());
    lm.json_mask = std::shared_ptr<const engine::guided::JsonMask>(std::move(*built));
    return lm.json_mask.get();
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<GenResult> RealEngine::run(Arena& arena, const GenRequest& req, const StreamSink* sink, ErrMsg& e) noexcept {
  try {
    // Media: a request that carries an image, video or audio is answered by the media route.
    auto media = extractMedia(arena, req.raw, e);
    if (!media) return fail(media.error());
    if (*media) return runVision(arena, req, **media, sink, e);

    if (auto st = shedIfLowMem(0, e); !st) return fail(st.error());
    auto got = getOrLoad(req.model, e);
    if (!got) return fail(got.error());
    ModelHold ref{*got};
    LoadedModel& lm = **got;
    if (auto why = logitBiasMistake(req.raw, lm.vocab, lm.id)) return fail(invalidRequest(e, *why));

    if (lm.nparse_dec) {
      return fail(invalidRequest(e, "model '" + lm.id + "' is a document parser and requires an image input"));
    }
    const bool gpu = lm.gpu_model != nullptr;
    if (gpu && adapter == nullptr) {
      return fail(withText(e, Err::Unavailable, "model '" + lm.id + "' needs the GPU add-on, which is not attached"));
    }
    if ((!gpu && !lm.model && !lm.nmt && !lm.g4 && !lm.spk && !lm.fnx) || !lm.tok) {
      return fail(withText(e, Err::Unavailable, "model '" + lm.id + "' has no generation engine in this build"));
    }

    if (auto st = admit(reclaimableMb(lm), e); !st) return fail(st.error());
    AdmitHold slot{*this};

    auto sp = samplingFrom(cfg.max_tokens_cap, arena, req.raw, req.max_tokens);
    if (!sp) return fail(sp.error());
    if (sp->json_mode) {
      auto mask = jsonMask(lm);
      if (!mask) return fail(mask.error());
      sp->json_mask = *mask;
    }

    // Prompt ids.
    std::vector<std::uint32_t> ids;
    auto msgs = messagesFrom(arena, req.raw);
    if (!msgs) return fail(msgs.error());
    const bool chat = msgs->has_value();
    if ((lm.template_ == ChatTemplate::chatml || !chat) && lm.bos) ids.push_back(*lm.bos);
    Result<std::vector<std::uint32_t>> rendered = std::vector<std::uint32_t>{};
    if (chat) {
      const bool think = thinkFrom(cfg.think_default, req.raw);
      // The native renderers read the request's messages and tools as sent.
      const std::span<const json::Value> raw_msgs = json::get(req.raw, "messages")->items();
      switch (lm.template_) {
        case ChatTemplate::gemma4:
        case ChatTemplate::gemma4_e:
          rendered = renderGemma4Native(arena, *lm.tok, raw_msgs, toolItemsFrom(req.raw), think,
                                        lm.template_ == ChatTemplate::gemma4);
          break;
        case ChatTemplate::qwen38:
          rendered = renderQwen38Native(arena, *lm.tok, raw_msgs, toolItemsFrom(req.raw), think,
                                        q38EffortFrom(req.raw));
          break;
        default: {
          std::vector<Msg> list = std::move(**msgs);
          if (auto tools = json::get(req.raw, "tools"); tools && !tools->items().empty()) {
            auto block =
                api::tool_prompt_renderer::systemBlockMarked(arena, tools->items(), json::get(req.raw, "tool_choice"));
            if (!block) return fail(block.error());
            if (*block) list.insert(list.begin(), Msg{"system", (*block)->text, (*block)->own});
          }
          rendered = renderChatTemplate(lm.template_, arena, *lm.tok, list, think);
        }
      }
    } else {
      std::string_view prompt = json::getStr(req.raw, "prompt").value_or(std::string_view{});
      std::vector<std::uint32_t> encoded;
      encoded.swap(ids);  // the BOS id, if any, stays in front
      if (auto st = lm.tok->encode_into(prompt, encoded); !st) {
        rendered = fail(st.error());
      } else {
        rendered = std::move(encoded);
      }
    }
    if (!rendered) {
      if (rendered.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
      return fail(withText(e, Err::Failed, "prompt is not valid UTF-8"));
    }
    // The rendered ids go behind what is already there (a BOS id) without a copy of
    // them where possible: a long prompt's ids are its largest array.
    if (ids.empty()) {
      ids = std::move(*rendered);
    } else {
      rendered->insert(rendered->begin(), ids.begin(), ids.end());
      ids = std::move(*rendered);
    }
    // Nothing to continue from (no BOS id and no text): say so rather than report a
    // context overflow.
    if (ids.empty()) return fail(invalidRequest(e, "prompt is empty"));

    // Streaming: Gemma4 models always stream through the asynchronous sink, hybrid models
    // when the batching thread is on; the others (the GPU add-on, spark and Nemotron
    // models) straight to the caller's sink.
    std::optional<AsyncSink> async;
    std::vector<std::string_view> stops(sp->stops.begin(), sp->stops.end());
    PieceAssembler pa(arena, PieceDecoder::of(*lm.tok), std::move(stops));
    if (sink) {
      if (!gpu && (lm.g4 || (opts.use_batcher && !lm.nmt && !lm.spk && !lm.fnx))) {
        async.emplace(*sink);
        async->start();
        pa.downstream = async->sink();
      } else {
        pa.downstream = *sink;
      }
    }
    pa.downstream_alive = true;
    pa.cancel_on_disconnect = !cfg.continue_after_disconnect;
    pa.watch = req.watch;
    // Nemotron chats close thinking with id 13, spark chats with id 4; either starts inside
    // it when the prompt's last think marker (12 or 3 opens, 13 or 4 closes) opens it.
    if (chat && !gpu && (lm.nmt || lm.spk)) {
      const std::uint32_t open = lm.nmt ? 12 : 3, close = lm.nmt ? 13 : 4;
      pa.think_close = close;
      auto lastMark =
          std::find_if(ids.rbegin(), ids.rend(), [&](std::uint32_t t) { return t == open || t == close; });
      pa.reasoning = lastMark != ids.rend() && *lastMark == open;
    }
    if (chat && !gpu && lm.fnx) {
      pa.think_close = FlashNextDecodeMask::kThinkClose;
      pa.reasoning = FlashNextDecodeMask::thinkingFrom(ids);
    }

    engine::runner::TokenSink ts{&pa, &PieceAssembler::emit, &PieceAssembler::wanted};
    auto out = gpu      ? adapterGenerateIds(lm, ids, *sp, ts, e)
               : lm.g4  ? gemma4GenerateIds(lm, ids, *sp, ts, e)
               : lm.nmt ? nemotronGenerateIds(lm, ids, *sp, ts, e)
               : lm.spk ? sparkGenerateIds(lm, ids, *sp, ts, e)
               : lm.fnx ? flashNextGenerateIds(lm, ids, *sp, ts, e)
                        : engine::runner::generateIds(*lm.model, ids, *sp, &ts, loopOpts(opts));
    pa.finish();
    if (async) async->close();
    if (!out) {
      // The add-on steps and the Gemma4, Nemotron, spark and flash-next loops set their own words.
      if (gpu || lm.g4 || lm.nmt || lm.spk || lm.fnx || out.error() == Err::OutOfMemory) return fail(out.error());
      return fail(withText(e, Err::Failed, contextExceededText(ids.size(), opts.max_context)));
    }
    out->ids = {};
    if (pa.oom) return fail(Err::OutOfMemory);
    // The batching thread ends a sequence with "error" when its sampler fails or its
    // step cannot get buffers: a failed generation, never a completed answer.
    if (out->finish == "error") return fail(withText(e, Err::Failed, "generation failed while decoding"));
    if (async && async->overflowed()) {
      // The client fell behind and lost pieces: the stream must not end as complete.
      return fail(withText(e, Err::Failed, "stream_overflow: the client fell " +
                                               std::to_string(AsyncSink::kSlots) + " pieces behind"));
    }

    return assembledResult(pa, out->finish, out->prompt_tokens, gpu ? cfg.gpu_backend_name : std::string("cpu"));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- GPU add-on generation ------------------------------------------------------------------

Result<engine::runner::GenOutput> RealEngine::adapterGenerateIds(LoadedModel& lm, std::span<const std::uint32_t> ids,
                                                                 const engine::sampler::Sampling& sp0,
                                                                 const engine::runner::TokenSink& sink,
                                                                 ErrMsg& e) noexcept {
  try {
    engine::sampler::Sampling sp = sp0;
    const std::size_t n = ids.size();
    if (opts.max_context != 0) {
      if (n >= opts.max_context) return fail(withText(e, Err::Failed, contextExceededText(n, opts.max_context)));
      if (n + sp.max_tokens > opts.max_context) sp.max_tokens = opts.max_context - n;
    }
    if (adapter == nullptr) return fail(withText(e, Err::Unavailable, "the GPU add-on is not attached"));
    char err[kAddonErrBuf] = {};
    backend::gpu_loader::Stream stream = adapter->stream_open(lm.gpu_model, err, kAddonErrBuf);
    if (stream == nullptr) return fail(withText(e, Err::Overloaded, "gpu stream unavailable: " + addonText(err)));
    struct StreamGuard {
      const backend::gpu_loader::Adapter* a;
      backend::gpu_loader::Stream s;
      ~StreamGuard() { a->stream_free(s); }
    } guard{adapter, stream};

    std::vector<float> logits(lm.vocab, 0.0f);
    std::vector<std::int32_t> prompt(ids.begin(), ids.end());
    if (adapter->stream_eval(stream, prompt.data(), static_cast<std::uint32_t>(n), logits.data(), err, kAddonErrBuf) != 0) {
      return fail(withText(e, Err::Failed, "gpu prefill failed: " + addonText(err)));
    }
    return adapterDecode(lm, stream, logits, ids, n, sp, sink, e);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<engine::runner::GenOutput> RealEngine::adapterDecode(LoadedModel& lm, backend::gpu_loader::Stream stream,
                                                            std::span<float> logits,
                                                            std::span<const std::uint32_t> prompt,
                                                            std::size_t prompt_tokens,
                                                            const engine::sampler::Sampling& sp,
                                                            const engine::runner::TokenSink& sink,
                                                            ErrMsg& e) noexcept {
  try {
    return sampleIds(
        lm, sp, prompt, prompt_tokens, logits, sink, [] { return true; },
        [&](std::uint32_t id) -> Status {
          const std::int32_t one = static_cast<std::int32_t>(id);
          char err[kAddonErrBuf] = {};
          if (adapter->stream_eval(stream, &one, 1, logits.data(), err, kAddonErrBuf) != 0) {
            return fail(withText(e, Err::Failed, "gpu decode failed: " + addonText(err)));
          }
          return {};
        });
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
