// Forward cases of the vision encoder on a projector of realistic shape (hidden 1024,
// depth 24, 16 heads, ffn 4096, out_hidden 2048, three taps), written once by the model
// generator under $TMPDIR/orv-bench (or the file named by ORV_VISION_BENCH_MMPROJ).
//
// Per case: the wall time of Encoder::forward (best of the runs); the same steps run one
// by one with a clock around each kind (linear layers, attention, the rest), which gives
// the linear layers' FLOP rate and attention's share; the vit_gemm_f32 yardstick at each
// linear shape of the case, FLOP-weighted, in the same run; and preprocessing (one
// thread) as a fraction of the forward.
#include "vision_forward_cases.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory_resource>

#include "bench_file.h"
#include "media/video/preprocess.h"
#include "media/vision/encoder.h"
#include "media/vision/preprocess.h"
#include "par.h"
#include "support/vision_gen.h"
#include "vit_gemm_rate.h"

namespace orvbench {

namespace {

using Clock = std::chrono::steady_clock;

double secsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct StepTimes {
  double linear = 0, attention = 0, rest = 0, linear_flops = 0;
  // Linear shapes with their FLOPs: (n, inp, out).
  std::vector<std::array<std::size_t, 3>> shapes;
};

// The forward's steps one by one, each kind under its own clock.
bool stagedForward(const media::vision::Encoder& enc, const media::vision::PreResult& pre, StepTimes& st) {
  std::pmr::memory_resource& mem = *std::pmr::new_delete_resource();
  const std::size_t n = pre.n, H = enc.hidden, hd = enc.head_dim, seg = pre.grid_h * pre.grid_w;
  const std::size_t ffn = enc.blocks.empty() ? 0 : enc.blocks[0].fc1.out;
  std::vector<float> x(n * H), h(n * H), qkv(n * 3 * H), att(n * H), big(n * ffn);
  auto lin = [&](const media::vision::Linear& l, const float* in, std::size_t rows, float* out) {
    const auto t0 = Clock::now();
    l.forward(in, rows, out);
    st.linear += secsSince(t0);
    st.linear_flops += 2.0 * double(rows) * double(l.inp) * double(l.out);
    st.shapes.push_back({rows, l.inp, l.out});
  };
  auto rest = [&](auto&& f) {
    const auto t0 = Clock::now();
    f();
    st.rest += secsSince(t0);
  };
  lin(enc.pe, pre.pixel_values.data(), n, x.data());
  media::vision::Encoder::Rope rope;
  rest([&] {
    enc.position_embeddings(pre.grid_h, pre.grid_w, h.data());  // (order aside, the same work)
    for (std::size_t i = 0; i < n * H; ++i) x[i] = x[i] + h[i % (seg * H)];
    rope = enc.rope_tables(mem, pre.grid_t, pre.grid_h, pre.grid_w);
  });
  const std::size_t half = hd / 2;
  for (const media::vision::Block& b : enc.blocks) {
    rest([&] { media::vision::layer_norm(x.data(), h.data(), n, H, b.n1w.data(), b.n1b.data()); });
    lin(b.qkv, h.data(), n, qkv.data());
    rest([&] {
      par::run(n, [&](std::size_t s, std::size_t e) {
        for (std::size_t i = s; i < e; ++i)
          for (std::size_t part = 0; part < 2; ++part)
            for (std::size_t hh = 0; hh < enc.heads; ++hh) {
              float* v = qkv.data() + i * 3 * H + part * H + hh * hd;
              for (std::size_t d = 0; d < half; ++d) {
                const float c = rope.cos[i * hd + d], sn = rope.sin[i * hd + d], a = v[d], bb = v[d + half];
                v[d] = a * c - bb * sn;
                v[d + half] = a * sn + bb * c;
              }
            }
      });
    });
    media::vision::Encoder::AttnCtx c{qkv.data(), qkv.data() + H, qkv.data() + 2 * H, 3 * H, att.data(), n, seg,
                                      H, hd, 1.0f / std::sqrt(float(hd))};
    const auto t0 = Clock::now();
    if (!enc.attention(mem, c)) return false;
    st.attention += secsSince(t0);
    lin(b.proj, att.data(), n, h.data());
    rest([&] {
      for (std::size_t i = 0; i < n * H; ++i) x[i] = x[i] + h[i];
      media::vision::layer_norm(x.data(), h.data(), n, H, b.n2w.data(), b.n2b.data());
    });
    lin(b.fc1, h.data(), n, big.data());
    rest([&] {
      par::run(n * ffn, [&](std::size_t s, std::size_t e) {
        for (std::size_t i = s; i < e; ++i) big[i] = media::vision::gelu_tanh(big[i]);
      });
    });
    lin(b.fc2, big.data(), n, h.data());
    rest([&] {
      for (std::size_t i = 0; i < n * H; ++i) x[i] = x[i] + h[i];
    });
  }
  // Mergers: their linears counted as the rest (small next to the blocks).
  const auto t0 = Clock::now();
  for (const media::vision::Deepstack& d : enc.deepstack)
    if (!media::vision::Encoder::apply_merger(H, enc.merge, mem, d.m, x.data(), n)) return false;
  if (!media::vision::Encoder::apply_merger(H, enc.merge, mem, enc.merger, x.data(), n)) return false;
  st.rest += secsSince(t0);
  return true;
}

// vit_gemm_f32 at each distinct shape, FLOP-weighted: total FLOPs / total yardstick time.
double yardstickGflops(const StepTimes& st) {
  std::vector<std::array<std::size_t, 3>> uniq;
  std::vector<double> count;
  for (const auto& s : st.shapes) {
    auto it = std::find(uniq.begin(), uniq.end(), s);
    if (it == uniq.end()) {
      uniq.push_back(s);
      count.push_back(1);
    } else {
      count[std::size_t(it - uniq.begin())] += 1;
    }
  }
  double flops = 0, secs = 0;
  for (std::size_t i = 0; i < uniq.size(); ++i) {
    const auto& s = uniq[i];
    const double f = 2.0 * double(s[0]) * double(s[1]) * double(s[2]);
    const double rate = vitGemmGflops(int(s[0]), int(s[1]), int(s[2]), 2);
    flops += f * count[i];
    secs += f * count[i] / (rate * 1e9);
  }
  return flops / secs / 1e9;
}

bool runCase(const char* name, const media::vision::Encoder& enc, const media::vision::PreResult& pre,
             double pre_secs) {
  std::pmr::memory_resource& mem = *std::pmr::new_delete_resource();
  const auto t0 = Clock::now();
  auto r = enc.forward(mem, pre);
  const double fwd = secsSince(t0);
  if (!r) {
    std::fprintf(stderr, "forward failed: %s\n", std::string(errName(r.error())).c_str());
    return false;
  }
  StepTimes st;
  if (!stagedForward(enc, pre, st)) return false;
  const double staged = st.linear + st.attention + st.rest;
  const double lin_rate = st.linear_flops / st.linear / 1e9;
  const double yard = yardstickGflops(st);
  std::printf("%-16s %6zu %9.2f %9.2f %9.2f %9.2f %9.1f %9.1f %7.2f %7.3f %8.4f\n", name, pre.n, fwd, staged,
              st.linear, st.attention, lin_rate, yard, lin_rate / yard, st.attention / staged, pre_secs / fwd);
  return true;
}

}  // namespace

bool visionForwardCases(const std::vector<media::video::Frame>& frames, bool image_only) {
  const std::string path = benchFile("ORV_VISION_BENCH_MMPROJ", "orv-bench", "qwen-vl-bench-mmproj.gguf",
                                     [](const std::string& p) {
                                       return testsupport::generateQwenVision(testsupport::QwenVisionRecipe::bench())
                                           .write(p)
                                           .has_value();
                                     });
  std::pmr::memory_resource& heap = *std::pmr::new_delete_resource();
  auto enc = media::vision::load_mmproj(heap, path);
  if (!enc) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), std::string(errName(enc.error())).c_str());
    return false;
  }
  std::printf("\nforward on %zu threads: times in s, rates in GFLOP/s\n", par::num_threads());
  std::printf("%-16s %6s %9s %9s %9s %9s %9s %9s %7s %7s %8s\n", "case", "n", "forward", "staged", "linear s",
              "attn s", "linear", "vit_gemm", "lin/vg", "attn", "pre/fwd");
  const media::video::Frame& f0 = frames[0];
  auto t0 = Clock::now();
  auto pre = media::vision::Preprocessor::preprocess(heap, f0.width, f0.height, f0.rgb);
  double pre_secs = secsSince(t0);
  if (!pre || !runCase("448x448 image", **enc, *pre, pre_secs)) return false;
  if (image_only) return true;
  t0 = Clock::now();
  auto vid = media::video::preprocess_video(heap, frames);
  pre_secs = secsSince(t0);
  return vid && runCase("16-frame video", **enc, *vid, pre_secs);
}

}  // namespace orvbench
