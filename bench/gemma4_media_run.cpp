#include "gemma4_media_run.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory_resource>
#include <string>
#include <vector>

#include "api/base64.h"
#include "api/jsonutil.h"
#include "engine/gemma4/fwd.h"
#include "gemma4_run.h"
#include "par.h"
#include "runtime/core/options.h"
#include "runtime/media/gemma4_media.h"
#include "runtime/media/vision.h"
#include "runtime/runtime.h"
#include "stream_core.h"
#include "support/gemma4_gen.h"
#include "support/gemma4_towers_gen.h"
#include "support/image_enc.h"

namespace orvbench {

namespace {

namespace fs = std::filesystem;
namespace g4 = engine::gemma4_dense;
using SteadyClock = std::chrono::steady_clock;

// Arrival times of a run's pieces or tokens.
struct Stamps {
  std::vector<SteadyClock::time_point> at;
  static bool onPiece(void* c, std::string_view) {
    static_cast<Stamps*>(c)->at.push_back(SteadyClock::now());
    return true;
  }
  static bool onId(void* c, std::uint32_t) { return onPiece(c, {}); }
  // Tokens per second over the arrivals: `tokens` counted from the first arrival to the
  // last (a piece may carry more than one token when a character spans several).
  double tps(std::size_t tokens) const {
    if (at.size() < 2 || tokens < 2) return 0.0;
    return static_cast<double>(tokens - 1) / std::chrono::duration<double>(at.back() - at.front()).count();
  }
};

// A 1920 x 1080 picture with colour ramps, as PNG.
testsupport::Bytes benchPicture() {
  const int w = 1920, h = 1080;
  testsupport::Bytes px(static_cast<std::size_t>(w) * h * 4);
  std::size_t k = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      px[k++] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      px[k++] = static_cast<std::uint8_t>(y * 255 / (h - 1));
      px[k++] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
      px[k++] = 255;
    }
  return testsupport::encodePng(w, h, px);
}

// Seconds of one span of `rows` through a fresh cache after a short prefix.
double spanSeconds(g4::Gemma4Model& m, std::span<const float> rows) {
  auto fwd = g4::Fwd::init(m);
  auto cache = g4::KvCache::init(m, rows.size() / m.dim + 16);
  if (!fwd || !cache) return 0.0;
  for (std::uint32_t id : {2u, 105u, 300u, 301u}) fwd->step(*cache, id % m.vocab, {});
  const auto t0 = Clock::now();
  if (!fwd->stepSpan(*cache, rows)) return 0.0;
  return secs(t0, Clock::now());
}

}  // namespace

int runGemma4Media(const RunOpts& o) {
  // The model and its projector side by side in a directory of their own.
  const fs::path model = fs::absolute(o.path);
  const std::string id = model.stem().string();
  const fs::path dir = fs::temp_directory_path() / ("orv_g4media_run_" + std::to_string(getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(d, e);
    }
  } cleanup{dir};
  fs::create_symlink(model, dir / (id + ".gguf"), ec);
  const fs::path beside = model.parent_path() / (id + "-mmproj.gguf");

  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir.string();
  cfg.default_model = id;
  cfg.max_inflight = 4;
  cfg.queue_timeout_ms = 600000;
  cfg.max_tokens_cap = 1 << 20;
  runtime::RealEngine eng(cfg);
  runtime::ErrMsg e;
  auto got = eng.getOrLoad(id, e);
  if (!got || !(*got)->g4) {
    std::fprintf(stderr, "cannot load %s as a Gemma4 model: %s\n", o.path.c_str(), e.msg.c_str());
    return 1;
  }
  runtime::ModelHold hold{*got};
  runtime::LoadedModel& lm = **got;
  g4::Gemma4Model& m = *lm.g4;
  if (fs::exists(beside)) {
    fs::create_symlink(beside, dir / (id + "-mmproj.gguf"), ec);
  } else {
    auto r = testsupport::MediaProjectorRecipe::bench();
    r.dim = static_cast<std::uint32_t>(m.dim);
    if (!testsupport::generateMediaProjector(r).write((dir / (id + "-mmproj.gguf")).string())) return 1;
  }
  std::pmr::monotonic_buffer_resource arena;
  const auto t_proj = Clock::now();
  auto proj = eng.g4MediaProjector(arena, lm, e);
  if (!proj) {
    std::fprintf(stderr, "projector: %s\n", e.msg.c_str());
    return 1;
  }
  const double proj_s = secs(t_proj, Clock::now());

  // One request body for both runs: greedy, the end tokens kept out so every run decodes m_gen.
  const testsupport::Bytes png = benchPicture();
  auto b64 = api::base64::encode(arena, png);
  if (!b64) return 1;
  const std::string bias = R"("temperature":0,"logit_bias":{")" + std::to_string(m.eos) + R"(":-100,"106":-100})";
  const std::string body = R"({"model":")" + id + R"(",)" + bias +
                           R"(,"messages":[{"role":"user","content":[{"type":"text","text":"Describe the picture."},)"
                           R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
                           std::string(*b64) + R"("}}]}]})";
  auto raw = api::jsonutil::parse(arena, body);
  if (!raw) return 1;
  runtime::GenRequest req;
  req.model = id;
  req.raw = *raw;
  req.max_tokens = o.m_gen;

  // Text-only decode of the same file with the same settings.
  auto sp = runtime::samplingFrom(cfg.max_tokens_cap, arena, req.raw, o.m_gen);
  if (!sp) return 1;
  Stamps text;
  const engine::runner::TokenSink ts{&text, &Stamps::onId, nullptr};
  // A text prompt as long as the media prompt (264 soft tokens and the words around them),
  // so both decodes attend over about the same cache.
  auto text_run = eng.gemma4GenerateIds(lm, syntheticIds(300, m.vocab), *sp, ts, e);
  if (!text_run) {
    std::fprintf(stderr, "text run: %s\n", e.msg.c_str());
    return 1;
  }

  // The whole media request through the run.
  Stamps pieces;
  const runtime::StreamSink sink{&pieces, &Stamps::onPiece};
  runtime::Media media;
  media.kind = runtime::Media::Kind::image;
  media.bytes = png;
  const auto t_run = Clock::now();
  auto res = eng.gemma4MediaRun(arena, req, lm, media, &sink, e);
  const double run_s = secs(t_run, Clock::now());
  if (!res) {
    std::fprintf(stderr, "media run: %s\n", e.msg.c_str());
    return 1;
  }
  const double ttft_s = pieces.at.empty() ? 0.0 : std::chrono::duration<double>(pieces.at.front() - t_run).count();

  // The span on its own: every row of the picture with packs, a few rows on f32 products.
  auto enc = eng.gemma4MediaEncode(arena, lm, **proj, media, e);
  if (!enc || enc->items.empty()) return 1;
  const std::span<const float> rows(enc->items[0]);
  const std::size_t n_rows = rows.size() / m.dim;
  auto guard = par::ActiveGuard::enter();
  const double span_s = spanSeconds(m, rows);
  const double span_gbs = span_s > 0 ? static_cast<double>(n_rows * gemma4StepBytes(m, false)) / span_s / 1e9 : 0.0;
  auto plain = testsupport::openGemma4(model.string());  // no packs built
  if (!plain) return 1;
  const std::size_t f32_rows = std::min<std::size_t>(8, n_rows);
  const double f32_s = spanSeconds(*plain->model, rows.first(f32_rows * m.dim));
  const double f32_gbs =
      f32_s > 0 ? static_cast<double>(f32_rows * gemma4StepBytes(*plain->model, false)) / f32_s / 1e9 : 0.0;
  guard.exit();

  const double media_tps = pieces.tps(res->completion_tokens), text_tps = text.tps(text_run->gen_tokens);
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "{\"model\":%s,\"family\":\"gemma4\",\"media\":\"picture 1920x1080\",\"threads\":%zu,"
                "\"native_packs\":%s,\"projector_packed_mb\":%.1f,\"projector_load_s\":%.3f,\"soft_tokens\":%zu,"
                "\"prompt_tokens\":%zu,\"gen_tokens\":%zu,\"run_s\":%.3f,\"ttft_s\":%.3f,\"media_decode_tps\":%.3f,"
                "\"text_decode_tps\":%.3f,\"decode_ratio\":%.3f,\"span_rows\":%zu,\"span_s\":%.3f,"
                "\"span_weight_gbs\":%.3f,\"f32_span_rows\":%zu,\"f32_span_s\":%.3f,\"f32_span_weight_gbs\":%.3f",
                jsonStr(o.path).c_str(), par::num_threads(), m.packs ? "true" : "false",
                static_cast<double>((*proj)->packedBytes()) / 1048576.0, proj_s, enc->soft_tokens, res->prompt_tokens,
                res->completion_tokens, run_s, ttft_s, media_tps, text_tps, text_tps > 0 ? media_tps / text_tps : 0.0,
                n_rows, span_s, span_gbs, f32_rows, f32_s, f32_gbs);
  std::string line = buf;
  if (o.stream) {
    const double gbs = streamReadGbs(5);
    std::snprintf(buf, sizeof buf, ",\"stream_gbs\":%.2f,\"span_share\":%.3f,\"f32_span_share\":%.3f", gbs,
                  gbs > 0 ? span_gbs / gbs : 0.0, gbs > 0 ? f32_gbs / gbs : 0.0);
    line += buf;
  }
  line += ",\"peak_rss_mb\":" + std::to_string(static_cast<long long>(peakRssMb())) + "}";
  std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace orvbench
