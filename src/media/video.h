// Frames of a video: decoded pictures laid out as the image decoder's pictures (width,
// height and one 0x00RRGGBB word per pixel, rows top to bottom), so either kind of
// picture feeds the vision encoder.
//
// The server does not decode video itself: `extract` writes the bytes into a private
// directory, has an external ffmpeg sample and scale frames into PNG files there, and
// reads them back. The child runs with a fixed argument list (no shell), its standard
// streams on /dev/null, no other descriptor, and under a wall-clock limit after which it
// is killed and reaped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"
#include "media/png.h"

namespace media::video {

using Frame = media::png::Image;

// Counts directory-name attempts of every extraction in the process.
extern std::atomic<std::uint64_t> vid_seq;

// How long a child may run before it is killed.
inline constexpr std::chrono::milliseconds kChildTimeLimit{60000};

// The limit in force (kChildTimeLimit unless a test shortened it); the setter returns the
// previous value.
std::chrono::milliseconds childTimeLimit() noexcept;
std::chrono::milliseconds setChildTimeLimit(std::chrono::milliseconds limit) noexcept;

// The real-time clock in nanoseconds, the source of directory stamps; tests swap it
// (the setter returns the previous source).
using ClockFn = std::uint64_t (*)() noexcept;
std::uint64_t realtimeNs() noexcept;
ClockFn setClock(ClockFn fn) noexcept;

// Runs args[0] (searched on PATH when it has no slash) with args[1..]: no shell, standard
// input, output and error on /dev/null, no other descriptor. The exit status when the
// child exited normally (127 when the program could not be executed); none when it could
// not be started or waited for, was ended by a signal, or ran past childTimeLimit (it is
// then killed and reaped).
std::optional<std::uint8_t> runQuiet(std::span<const std::string> args) noexcept;

// Whether `program -version` exits with status 0.
bool ffmpeg_available(const std::string& program) noexcept;

// The root of the working directories: TMPDIR as set (even when empty), else "/tmp".
std::string tempRoot();
// root + "/orvandel-vid-" + the stamp in lower-case hexadecimal.
std::string workDirPath(std::string_view root, std::uint64_t stamp);

// The ffmpeg arguments of one extraction (the program first).
std::vector<std::string> ffmpegArgs(const std::string& program, std::string_view dir, double fps,
                                    std::size_t max_frames, std::size_t max_side);

// Up to `max_frames` frames, `fps` per second from the start, the longer side at most
// `max_side` (never enlarged), all of the first frame's size, in presentation order; the
// pixels come from `gpa`. Errors: IoFailed (working directory, input file, listing or a
// frame file), FfmpegSpawnFailed (not started, ended by a signal or killed at the time
// limit), FfmpegFailed (non-zero exit), NoFrames, DecodeFailed, OutOfMemory. The working
// directory is gone when the call returns.
Result<std::vector<Frame>> extract(std::pmr::memory_resource& gpa, const std::string& program,
                                   std::span<const std::uint8_t> bytes, double fps, std::size_t max_frames,
                                   std::size_t max_side) noexcept;

}  // namespace media::video
