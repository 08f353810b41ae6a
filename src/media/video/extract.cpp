// Video frames through ffmpeg in a private working directory that is removed on every
// exit.
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <new>
#include <algorithm>

#include "fsx.h"
#include "media/image.h"
#include "media/video.h"

namespace media::video {

std::atomic<std::uint64_t> vid_seq{0};

namespace {

std::atomic<ClockFn> g_clock{&realtimeNs};

constexpr int kDirAttempts = 16;
constexpr std::size_t kMaxPath = 4096;

// The ordinary video containers; playlists and concat lists are not among them, so the
// input cannot make ffmpeg open other files or network addresses.
constexpr const char* kFormats = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,flv,mpegts,ogg";

// Removes the working directory (flat) when the call ends, however it ends.
struct DirGuard {
  std::string path;
  ~DirGuard() {
    if (!path.empty()) fsx::deleteFlatTree(path);
  }
};

// A fresh working directory under root; IoFailed after 16 taken names, on any other
// failure, or for an over-long path.
Result<std::string> makeWorkDir(const std::string& root) {
  const ClockFn clock = g_clock.load();
  for (int attempt = 0; attempt < kDirAttempts; ++attempt) {
    const std::uint64_t t = clock();
    const std::uint64_t s = vid_seq.fetch_add(1);
    std::string path = workDirPath(root, t ^ (s * 0x9E3779B97F4A7C15ULL));
    if (path.size() >= kMaxPath) return fail(Err::IoFailed);
    switch (fsx::makeDir(path)) {
      case fsx::MakeDirResult::ok:
        return path;
      case fsx::MakeDirResult::exists:
        continue;
      case fsx::MakeDirResult::err:
        return fail(Err::IoFailed);
    }
  }
  return fail(Err::IoFailed);
}

}  // namespace

std::uint64_t realtimeNs() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

ClockFn setClock(ClockFn fn) noexcept { return g_clock.exchange(fn ? fn : &realtimeNs); }

std::string tempRoot() {
  const char* v = std::getenv("TMPDIR");
  return v ? std::string(v) : std::string("/tmp");
}

std::string workDirPath(std::string_view root, std::uint64_t stamp) {
  char hex[17];
  const auto r = std::to_chars(hex, hex + sizeof hex, stamp, 16);
  std::string path(root);
  path += "/orvandel-vid-";
  path.append(hex, r.ptr);
  return path;
}

std::vector<std::string> ffmpegArgs(const std::string& program, std::string_view dir, double fps,
                                    std::size_t max_frames, std::size_t max_side) {
  char fps_text[32];
  const auto r = std::to_chars(fps_text, fps_text + sizeof fps_text, fps);  // shortest form
  const std::string side = std::to_string(max_side);
  std::string filter = "fps=" + std::string(fps_text, r.ptr) + ",scale='if(gt(iw,ih),min(" + side +
                       ",iw),-2)':'if(gt(iw,ih),-2,min(" + side + ",ih))'";
  const std::string d(dir);
  return {program,  "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file", "-format_whitelist",
          kFormats, "-i",           d + "/input", "-vf",  std::move(filter),  "-vsync", "vfr",
          "-frames:v", std::to_string(max_frames), d + "/f_%05d.png"};
}

Result<std::vector<Frame>> extract(std::pmr::memory_resource& gpa, const std::string& program,
                                   std::span<const std::uint8_t> bytes, double fps, std::size_t max_frames,
                                   std::size_t max_side) noexcept {
  try {
    auto dir = makeWorkDir(tempRoot());
    if (!dir) return fail(dir.error());
    DirGuard guard{*dir};

    if (!fsx::writeWhole(*dir + "/input", bytes)) return fail(Err::IoFailed);

    const auto status = runChild(ffmpegArgs(program, *dir, fps, max_frames, max_side));
    if (!status) return fail(status.error());
    if (*status != 0) return fail(Err::FfmpegFailed);

    auto names = fsx::listDir(*dir);
    if (!names) return fail(Err::IoFailed);
    std::erase_if(*names, [](const std::string& n) { return !n.ends_with(".png"); });
    if (names->empty()) return fail(Err::NoFrames);
    std::sort(names->begin(), names->end());  // bytewise: frame order

    std::vector<Frame> frames;
    for (const std::string& name : *names) {
      std::optional<std::vector<std::uint8_t>> file = fsx::readWholeAlloc(*dir + "/" + name);
      if (!file || file->empty()) return fail(Err::IoFailed);
      auto img = media::image::decode(gpa, *file);
      file.reset();
      if (!img) return fail(Err::DecodeFailed);
      if (!frames.empty() && (img->width != frames.front().width || img->height != frames.front().height)) {
        continue;
      }
      frames.push_back(std::move(*img));
    }
    return frames;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::video
