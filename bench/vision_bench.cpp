// Preprocessing time of a still picture for the vision encoder (resize, bicubic resampling,
// normalisation, patches) on one thread, as a ratio to decoding the same picture from PNG
// with media::image::decode in the same run (the yardstick). Pictures of 448 x 448 and
// 1920 x 1080; each time is the best of several runs in CPU time of the calling thread.
//
// Then the encoder's forward pass on a projector of realistic shape (generated once, see
// vision_forward_cases.cpp) for a 448 x 448 picture and a 16-frame video: wall time, the
// linear layers' FLOP rate as a fraction of vit_gemm_f32's rate at the same shapes in the
// same run, the share of attention, and preprocessing as a fraction of the forward.
//
// Last, the time to first token of a chat with a 448 x 448 picture on the bench model,
// split by step, against the streaming read (BM_StreamRead) of the same run (see
// vision_ttft_cases.cpp).
//   build/bench/bench_vision [rounds] [all|image|none|ttft]
// (image: the forward of the picture only, no video and no chat; none: preprocessing
// only; ttft: preprocessing and the chat, no forward cases)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <string>
#include <vector>

#include "media/image.h"
#include "media/vision/preprocess.h"
#include "stream_read.h"
#include "support/image_enc.h"
#include "thread_clock.h"
#include "vision_forward_cases.h"
#include "vision_ttft_cases.h"

namespace {

using testsupport::Bytes;

// Smooth gradients with a little texture (R, G, B, A bytes).
Bytes photo(std::uint32_t w, std::uint32_t h) {
  Bytes px(std::size_t{w} * h * 4);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>((x * 255 / w + ((seed >> 28) & 3)) & 0xFF);
      p[1] = static_cast<std::uint8_t>((y * 255 / h + ((x / 64) % 2) * 40) & 0xFF);
      p[2] = static_cast<std::uint8_t>(((x + y) / 16 * 7) & 0xFF);
      p[3] = 255;
    }
  }
  return px;
}

template <class F>
double bestMs(int rounds, F&& f) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = threadMs();
    if (!f()) {
      std::fprintf(stderr, "run failed\n");
      std::exit(1);
    }
    best = std::min(best, threadMs() - t0);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::pmr::memory_resource& heap = *std::pmr::new_delete_resource();
  std::printf("%-12s %12s %12s %8s\n", "picture", "decode ms", "preproc ms", "ratio");
  for (auto [w, h] : {std::pair{448u, 448u}, std::pair{1920u, 1080u}}) {
    const Bytes png = testsupport::encodePng(static_cast<int>(w), static_cast<int>(h), photo(w, h));
    auto img = media::image::decode(heap, png);
    if (!img) return 1;
    const double dec = bestMs(rounds, [&] { return media::image::decode(heap, png).has_value(); });
    const double pre = bestMs(rounds, [&] {
      return media::vision::Preprocessor::preprocess(heap, img->width, img->height, img->rgb).has_value();
    });
    std::printf("%4u x %-5u %12.2f %12.2f %8.2f\n", w, h, dec, pre, pre / dec);
  }
  const std::string fwd = argc > 2 ? argv[2] : "all";
  if (fwd == "none") return 0;
  if (fwd == "ttft" || fwd == "all") {
    // The yardstick first: the streaming read on all threads.
    int bargc = 1;
    char* bargv[] = {argv[0], nullptr};
    benchmark::Initialize(&bargc, bargv);
    benchmark::RegisterBenchmark("BM_StreamRead", orvbench::BM_StreamRead)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RunSpecifiedBenchmarks();
    if (!orvbench::visionTtftCase(testsupport::encodePng(448, 448, photo(448, 448)), rounds)) return 1;
    if (fwd == "ttft") return 0;
  }
  std::vector<media::video::Frame> frames;
  for (std::uint32_t f = 0; f < (fwd == "image" ? 1u : 16u); ++f) {
    Bytes px = photo(448, 448);
    for (std::size_t i = 0; i < px.size(); i += 4) px[i + 2] = static_cast<std::uint8_t>(px[i + 2] + f * 9);
    auto img = media::image::decode(heap, testsupport::encodePng(448, 448, px));
    if (!img) return 1;
    frames.push_back(std::move(*img));
  }
  return orvbench::visionForwardCases(frames, fwd == "image") ? 0 : 1;
}
