// Video frame extraction on a 20-second 1920 x 1080 clip made by ffmpeg at start: the
// wall time of media::video::extract, the bare ffmpeg run with the same arguments (the
// yardstick, measured in the same run) and the decoding of its 16 PNG frames, as shares
// of the whole, and the peak resident size during extract. Best of several rounds.
//   build-bench/bench/bench_video [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory_resource>
#include <string>
#include <vector>

#include "fsx.h"
#include "media/image.h"
#include "media/video.h"
#include "support/proc_status.h"
#include "support/tmpdir.h"

namespace {

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (!media::video::ffmpeg_available("ffmpeg")) die("ffmpeg is not installed");
  testsupport::TmpDir tmp;
  const std::string clip = tmp.file("clip.mp4");
  const std::vector<std::string> make = {"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
                                         "testsrc=size=1920x1080:rate=25:duration=20", "-pix_fmt", "yuv420p",
                                         "-c:v", "libx264", "-preset", "veryfast", clip};
  if (media::video::runQuiet(make) != std::optional<std::uint8_t>(0)) die("making the clip failed");
  const auto bytes = fsx::readWholeAlloc(clip);
  if (!bytes) die("reading the clip failed");

  double best_extract = 1e30, best_ffmpeg = 1e30, best_decode = 1e30;
  std::uint64_t peak_kb = 0;
  for (int r = 0; r < rounds; ++r) {
    testsupport::resetPeakRss();
    const double t0 = nowMs();
    auto frames = media::video::extract(*std::pmr::new_delete_resource(), "ffmpeg", *bytes, 1.0, 16, 448);
    const double t1 = nowMs();
    if (!frames || frames->size() != 16) die("extract failed");
    peak_kb = std::max(peak_kb, testsupport::procStatusKb("VmHWM"));
    best_extract = std::min(best_extract, t1 - t0);

    // The same work in two halves: ffmpeg alone, then decoding its frames.
    const std::string dir = tmp.file("run" + std::to_string(r));
    std::filesystem::create_directory(dir);
    if (!fsx::writeWhole(dir + "/input", *bytes)) die("writing the input failed");
    const double f0 = nowMs();
    if (media::video::runQuiet(media::video::ffmpegArgs("ffmpeg", dir, 1.0, 16, 448)) !=
        std::optional<std::uint8_t>(0)) {
      die("ffmpeg failed");
    }
    const double f1 = nowMs();
    std::vector<std::vector<std::uint8_t>> pngs;
    for (int i = 1; i <= 16; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/f_%05d.png", i);
      auto b = fsx::readWholeAlloc(dir + name);
      if (!b) die("frame missing");
      pngs.push_back(std::move(*b));
    }
    const double d0 = nowMs();
    for (const auto& p : pngs) {
      if (!media::image::decode(*std::pmr::new_delete_resource(), p)) die("frame decode failed");
    }
    const double d1 = nowMs();
    fsx::deleteFlatTree(dir);
    best_ffmpeg = std::min(best_ffmpeg, f1 - f0);
    best_decode = std::min(best_decode, d1 - d0);
  }
  std::printf("clip: 20 s, 1920 x 1080, %zu bytes; 16 frames of 448 x 252\n", bytes->size());
  std::printf("yardstick: bare ffmpeg run %.1f ms\n", best_ffmpeg);
  std::printf("extract              %8.1f ms  ratio to ffmpeg %.3f\n", best_extract, best_extract / best_ffmpeg);
  std::printf("decode of 16 frames  %8.1f ms  ratio to ffmpeg %.4f\n", best_decode, best_decode / best_ffmpeg);
  std::printf("share of ffmpeg in ffmpeg + decode: %.1f %%\n", 100.0 * best_ffmpeg / (best_ffmpeg + best_decode));
  std::printf("peak RSS during extract: %llu kB\n", static_cast<unsigned long long>(peak_kb));
  return 0;
}
