// Time to first token of a chat with a 448 x 448 picture on realistic shapes: the bench
// preset's hybrid model (written once to $TMPDIR/orv_prefix_bench/bench.gguf, shared with
// bench_prefix, or ORV_BENCH_MODEL) and a projector of the bench preset whose output
// width is that model's (written once under $TMPDIR/orv-bench, or ORV_VISION_TTFT_MMPROJ).
//
// The steps of the route, each the best of the rounds in wall time: decoding the PNG
// within the budgets, preprocessing, the encoder's forward and the multimodal prefill up
// to the first token (one position at a time). Each as a share of their sum. Then the
// prefill's rate against the same model's text prefill of a prompt just as long, and its
// weight bytes read per second (every weight but the token table, once per position) as
// a share of the streaming read measured in the same run.
#include "vision_ttft_cases.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory_resource>
#include <string>

#include "bench_file.h"
#include "engine/runner/runner.h"
#include "media/vision/encoder.h"
#include "media/vision/preprocess.h"
#include "par.h"
#include "runtime/media/vision.h"
#include "runtime/runtime.h"
#include "stream_read.h"
#include "support/model_gen.h"
#include "support/vision_gen.h"

namespace orvbench {

namespace {

using TtftClock = std::chrono::steady_clock;

double ttftSecsSince(TtftClock::time_point t0) {
  return std::chrono::duration<double>(TtftClock::now() - t0).count();
}

template <class F>
double bestSecs(int rounds, F&& f) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = TtftClock::now();
    if (!f()) return -1;
    best = std::min(best, ttftSecsSince(t0));
  }
  return best;
}

// Bytes of every weight the model reads at each prompt position: all tensors but the
// token table (the tied output head is read at the last position only).
double weightBytesPerPosition(const gguf::ModelFile& mf) {
  double total = 0;
  for (const auto& [name, t] : mf.gguf().tensors()) {
    if (name == "token_embd.weight") continue;
    const std::uint32_t be = gguf::GgmlType_blockElems(t.ty);
    if (be == 0) continue;
    total += static_cast<double>(t.element_count() / be) * gguf::GgmlType_blockBytes(t.ty);
  }
  return total;
}

}  // namespace

bool visionTtftCase(const std::vector<std::uint8_t>& png, int rounds) {
  const std::string model_path =
      benchFile("ORV_BENCH_MODEL", "orv_prefix_bench", "bench.gguf", [](const std::string& p) {
        return testsupport::generateModel(testsupport::ModelRecipe::bench("qwen35")).write(p).has_value();
      });
  auto lm = testsupport::openAndLoad(model_path);
  if (!lm) {
    std::fprintf(stderr, "cannot load %s: %s\n", model_path.c_str(), std::string(errName(lm.error())).c_str());
    return false;
  }
  engine::runner::HybridModel& m = *lm->model;
  const std::string proj_path = benchFile(
      "ORV_VISION_TTFT_MMPROJ", "orv-bench", ("qwen-vl-bench-mmproj-" + std::to_string(m.dim) + ".gguf").c_str(),
      [&](const std::string& p) {
        auto r = testsupport::QwenVisionRecipe::bench();
        r.out_hidden = static_cast<std::uint32_t>(m.dim);
        return testsupport::generateQwenVision(r).write(p).has_value();
      });
  std::pmr::memory_resource& heap = *std::pmr::new_delete_resource();
  auto enc = media::vision::load_mmproj(heap, proj_path);
  if (!enc) {
    std::fprintf(stderr, "cannot load %s: %s\n", proj_path.c_str(), std::string(errName(enc.error())).c_str());
    return false;
  }

  // The steps up to the encoder's rows.
  runtime::ErrMsg e;
  auto img = runtime::RealEngine::decodeGuarded(png, e);
  if (!img) return false;
  auto pre = media::vision::Preprocessor::preprocess(heap, img->width, img->height, img->rgb);
  if (!pre) return false;
  auto vres = (*enc)->forward(heap, *pre);
  if (!vres) return false;
  const double t_decode = bestSecs(rounds, [&] { return runtime::RealEngine::decodeGuarded(png, e).has_value(); });
  const double t_pre = bestSecs(rounds, [&] {
    return media::vision::Preprocessor::preprocess(heap, img->width, img->height, img->rgb).has_value();
  });
  const double t_enc = bestSecs(rounds, [&] { return (*enc)->forward(heap, *pre).has_value(); });

  // A prompt shaped like the route's: a user turn around the picture's pads, then the
  // assistant's opening (ordinary ids of the generated vocabulary stand for the words).
  const std::size_t mh = pre->grid_h / 2, mw = pre->grid_w / 2, n_vis = pre->grid_t * mh * mw;
  const std::uint32_t pad = 151655;
  std::vector<std::uint32_t> ids = testsupport::promptIds(5, 1);
  ids.insert(ids.end(), n_vis, pad);
  for (std::uint32_t id : testsupport::promptIds(20, 2)) ids.push_back(id);
  auto pos = runtime::mmPositions(ids, pad, pre->grid_t, mh, mw);
  if (!pos) return false;
  std::vector<std::span<const float>> ds(vres->deepstack_features.begin(), vres->deepstack_features.end());
  engine::sampler::Sampling sp;
  sp.max_tokens = 1;
  sp.ignore_eos = true;
  engine::runner::GenerateOpts go;
  go.prefix_cache = false;
  TtftClock::time_point first{};
  engine::runner::TokenSink sink{&first, [](void* c, std::uint32_t) {
                                   *static_cast<TtftClock::time_point*>(c) = TtftClock::now();
                                   return false;
                                 }};
  // Best time to the first token of each prompt kind.
  auto ttftOf = [&](auto&& run) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = TtftClock::now();
      auto out = run();
      if (!out || out->ids.empty()) return -1.0;
      best = std::min(best, std::chrono::duration<double>(first - t0).count());
    }
    return best;
  };
  const double t_prefill = ttftOf([&] {
    return engine::runner::generateMmIds(m, ids, vres->image_embeds, ds, pad, pos->t, pos->h, pos->w, pos->next, sp,
                                         &sink, go);
  });
  std::vector<std::uint32_t> text_ids = testsupport::promptIds(ids.size(), 3);
  const double t_text = ttftOf([&] { return engine::runner::generateIds(m, text_ids, sp, &sink, go); });
  if (t_decode < 0 || t_pre < 0 || t_enc < 0 || t_prefill < 0 || t_text < 0) return false;

  const double total = t_decode + t_pre + t_enc + t_prefill;
  const double wbytes = weightBytesPerPosition(*lm->file);
  const double prefill_gbs = wbytes * static_cast<double>(ids.size()) / t_prefill / 1e9;
  std::printf("\ntime to first token, 448 x 448 picture, %zu prompt ids (%zu pads), %zu threads\n", ids.size(), n_vis,
              par::num_threads());
  std::printf("%-12s %10s %8s\n", "step", "ms", "share");
  const std::pair<const char*, double> steps[] = {
      {"decode", t_decode}, {"preprocess", t_pre}, {"encode", t_enc}, {"prefill", t_prefill}};
  for (const auto& [name, t] : steps) std::printf("%-12s %10.1f %8.3f\n", name, t * 1e3, t / total);
  std::printf("%-12s %10.1f\n", "total", total * 1e3);
  // The image's own share of the prefill: its pads at the prompt's mean rate per id.
  const double t_img_prefill = t_prefill * static_cast<double>(n_vis) / static_cast<double>(ids.size());
  std::printf("encode+preprocess / prefill of the picture's ids: %.3f (target <= 1)\n",
              (t_enc + t_pre) / t_img_prefill);
  std::printf("multimodal prefill rate / text prefill rate (%zu ids, %.1f ms): %.3f (target >= 0.9)\n",
              text_ids.size(), t_text * 1e3, t_text / t_prefill);
  std::printf("prefill weight reads: %.1f MB per position, %.2f GB/s, %.3f of the streaming read (%.2f GB/s)\n",
              wbytes / 1e6, prefill_gbs, prefill_gbs / stream_gbs(), stream_gbs());
  return true;
}

}  // namespace orvbench
