// Video frames through ffmpeg in a private working directory that is removed on every
// exit, and the start-up sweep of the directories a killed server left behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <new>
#include <algorithm>
#include <memory>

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
    std::string path = workDirPath(root, getpid(), t ^ (s * 0x9E3779B97F4A7C15ULL));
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

constexpr std::string_view kDirPrefix = "orvandel-vid-";

// The owner of a working directory's name: "orvandel-vid-" + a process id in decimal
// without a leading zero + "-" + one to sixteen lower-case hexadecimal digits, nothing
// else; none for any other name.
std::optional<pid_t> ownerOf(std::string_view name) {
  if (!name.starts_with(kDirPrefix)) return std::nullopt;
  name.remove_prefix(kDirPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || name[0] == '0') return std::nullopt;
  pid_t pid = 0;
  const auto r = std::from_chars(name.data(), name.data() + dash, pid);
  if (r.ec != std::errc() || r.ptr != name.data() + dash || pid <= 0) return std::nullopt;
  const std::string_view hex = name.substr(dash + 1);
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  for (const char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return pid;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The entry names of an open directory, "." and ".." left out.
std::vector<std::string> namesIn(DIR* d) {
  std::vector<std::string> out;
  while (const dirent* e = readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  return out;
}

// Unlinks the entries of the directory `name` under rootfd, then the directory; opened
// without following a link, and its entries unlinked, never followed. Whether the
// directory is gone.
bool removeFlatAt(int rootfd, const std::string& name) {
  const int fd = openat(rootfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DirHandle d(fdopendir(fd));
  if (!d) {
    close(fd);
    return false;
  }
  for (const std::string& entry : namesIn(d.get())) unlinkat(fd, entry.c_str(), 0);
  d.reset();
  return unlinkat(rootfd, name.c_str(), AT_REMOVEDIR) == 0;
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

std::string workDirPath(std::string_view root, pid_t owner, std::uint64_t stamp) {
  char hex[17];
  const auto r = std::to_chars(hex, hex + sizeof hex, stamp, 16);
  std::string path(root);
  path += "/";
  path += kDirPrefix;
  path += std::to_string(owner);
  path += '-';
  path.append(hex, r.ptr);
  return path;
}

std::size_t sweepWorkDirs(std::string_view root) noexcept {
  try {
    const std::string dir = root.empty() ? std::string("/") : std::string(root);
    DirHandle d(opendir(dir.c_str()));
    if (!d) return 0;
    const int rootfd = dirfd(d.get());
    const pid_t self = getpid();
    std::size_t removed = 0;
    for (const std::string& name : namesIn(d.get())) {
      const auto owner = ownerOf(name);
      if (!owner || *owner == self) continue;
      struct stat st {};
      if (fstatat(rootfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
      // Only a process that is gone: a live one (of any user) may be extracting now.
      // Servers in other process-id namespaces sharing this root are not told apart.
      if (kill(*owner, 0) == 0 || errno != ESRCH) continue;
      if (removeFlatAt(rootfd, name)) ++removed;
    }
    return removed;
  } catch (const std::bad_alloc&) {
    return 0;
  }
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
