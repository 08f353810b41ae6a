// Frames of a video: decoded pictures laid out as the image decoder's pictures (width,
// height and one 0x00RRGGBB word per pixel, rows top to bottom), so either kind of
// picture feeds the vision encoder.
//
// The server does not decode video itself: `extract` writes the bytes into a private
// directory, has an external ffmpeg sample and scale frames into PNG files there, and
// reads them back. The child runs with a fixed argument list (no shell), its standard
// streams on /dev/null, no other descriptor, in a process group of its own, under memory
// and CPU limits and a wall-clock limit after which its group is killed and it is reaped;
// it is killed when the server dies. Each directory's name carries the server's process
// id, so a later start can remove what a killed server left behind.
#pragma once

#include <sys/types.h>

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

// Private writable memory a child may map (heap, anonymous maps, thread stacks). A data
// limit rather than an address-space one: ffmpeg's threads each reserve a large arena of
// address space they mostly never touch, so address space grows with the core count
// much faster than the memory a decode needs (1080p H.264 on four cores already maps
// close to a gigabyte). A gigabyte of data leaves room for 4K and 8K H.264
// with up to 16 decoder threads; past it allocations fail and ffmpeg exits with an error.
inline constexpr std::uint64_t kChildDataLimit = std::uint64_t{1} << 30;
// Seconds of CPU time a child may use beyond the wall-clock limit in force, for the
// threads of a decode that overlap; at the limit the kernel kills it.
inline constexpr std::uint64_t kChildCpuMarginSeconds = 10;
// The CPU limit of the next child: the time limit in whole seconds, rounded up, plus
// the margin.
std::uint64_t childCpuLimitSeconds() noexcept;

// The real-time clock in nanoseconds, the source of directory stamps; tests swap it
// (the setter returns the previous source).
using ClockFn = std::uint64_t (*)() noexcept;
std::uint64_t realtimeNs() noexcept;
ClockFn setClock(ClockFn fn) noexcept;

// Runs args[0] (searched on PATH when it has no slash) with args[1..]: no shell, standard
// input, output and error on /dev/null, no other descriptor, its own process group, the
// limits above, and SIGKILL should the server die first. The exit status when the child
// exited normally (127 when the program could not be executed). Errors: FfmpegTimedOut
// when it ran past childTimeLimit (its group is then killed and it is reaped) or was
// stopped at its CPU limit; FfmpegSpawnFailed when it could not be started or waited for,
// or was ended by another signal.
Result<std::uint8_t> runChild(std::span<const std::string> args) noexcept;
// runChild's status, none for either error.
std::optional<std::uint8_t> runQuiet(std::span<const std::string> args) noexcept;

// Whether `program -version` exits with status 0.
bool ffmpeg_available(const std::string& program) noexcept;

// The root of the working directories: TMPDIR as set (even when empty), else "/tmp".
std::string tempRoot();
// root + "/orvandel-vid-" + the owner's process id in decimal + "-" + the stamp in
// lower-case hexadecimal.
std::string workDirPath(std::string_view root, pid_t owner, std::uint64_t stamp);

// Removes the working directories under root (its entries named as workDirPath names
// them) that are directories of this user, not symbolic links, and whose owner process
// no longer exists, with the files in them; the number removed. Anything else, and any
// directory of a live process (this one included), stays. Called once at start.
std::size_t sweepWorkDirs(std::string_view root) noexcept;

// The ffmpeg arguments of one extraction (the program first).
std::vector<std::string> ffmpegArgs(const std::string& program, std::string_view dir, double fps,
                                    std::size_t max_frames, std::size_t max_side);

// Up to `max_frames` frames, `fps` per second from the start, the longer side at most
// `max_side` (never enlarged), all of the first frame's size, in presentation order; the
// pixels come from `gpa`. Errors: IoFailed (working directory, input file, listing or a
// frame file), FfmpegTimedOut and FfmpegSpawnFailed as runChild gives them, FfmpegFailed
// (non-zero exit), NoFrames, DecodeFailed, OutOfMemory. The working directory is gone
// when the call returns.
Result<std::vector<Frame>> extract(std::pmr::memory_resource& gpa, const std::string& program,
                                   std::span<const std::uint8_t> bytes, double fps, std::size_t max_frames,
                                   std::size_t max_side) noexcept;

}  // namespace media::video
