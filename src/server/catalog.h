// The built-in model catalog: a fixed table of models the server can fetch by itself, a
// progress slot per row, and the background download that fetches a row's missing files
// from the download base into the models directory (".part" first, renamed when whole)
// and then loads the model into the engine.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "err.h"
#include "runtime/runtime.h"
#include "server/cluster/client.h"

namespace server::catalog {

using Arena = std::pmr::memory_resource;

// The download base when ORVANDEL_MODELS_URL is not set.
inline constexpr std::string_view kDefaultModelsUrl = "https://models.orvandel.invalid/gguf";

// Headroom left on the models file system beyond a row's approximate size.
inline constexpr std::uint64_t kDiskMarginBytes = 2147483648u;  // 2 GiB
inline constexpr std::size_t kErrBufBytes = 224;
inline constexpr int kRedirectBudget = 5;  // the fifth redirect fails: at most 4 are followed
inline constexpr std::size_t kFinalPathMax = 1024;
inline constexpr std::size_t kPartPathMax = 1040;

struct Entry {
  std::string_view id;    // model id = file stem
  std::string_view name;  // display name
  std::string_view desc;
  std::span<const std::string_view> files;  // file names in the models directory
  std::uint64_t approx_bytes;               // approximate total download size
};

inline constexpr std::size_t kRows = 20;
extern const std::array<Entry, kRows> CATALOG;

enum class State : std::uint8_t { idle = 0, downloading = 1, loading = 2, err = 3 };
std::string_view stateName(State s);

enum class StartResult : std::uint8_t { started = 0, already_active = 1 };

// A row's download progress. Counters and state are read without a lock; the error text
// is written and copied under `mu`.
struct Slot {
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> bytes_total{0};  // approx_bytes at start, raised as bytes pass it, = bytes_done once loaded
  std::mutex mu;
  std::size_t err_len = 0;
  std::atomic<std::uint8_t> state{0};  // State
  char err_buf[kErrBufBytes] = {};
};

// One per catalog row, for the life of the process.
extern std::array<Slot, kRows> slots;

// A snapshot of one slot.
struct SlotStatus {
  State state = State::idle;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::string_view> error;  // in state err only (a copy in the arena)
};

// The row of an id (exact, case-sensitive).
std::optional<std::size_t> find(std::string_view id);
// "{dir}/{file}" is a regular file (links followed).
bool fileExists(std::string_view dir, std::string_view file);
// Every file of the row exists.
bool onDisk(std::string_view dir, std::size_t row);
// Bytes available to the process on the file system holding dir: available blocks times
// the fragment size (the block size when that is 0); nothing when it cannot be queried.
std::optional<std::uint64_t> freeDiskBytes(std::string_view dir);
// Free space unknown, or at least approx_bytes + 2 GiB (saturating).
bool diskSpaceOk(std::string_view dir, std::size_t row);
// State, counters and, in state err, the error text. OutOfMemory only.
Result<SlotStatus> status(Arena& arena, std::size_t row);

// Starts the row's download thread unless the row is downloading or loading already.
// A start that fails (no memory, no thread) leaves the row in err with its reason.
StartResult startDownload(runtime::Engine engine, std::size_t row, std::string_view dir, std::string_view base);

// The text (cut to 224 bytes, never inside a UTF-8 character) under `mu`, then state err.
void setErr(Slot& slot, std::string_view text);
// Deletes a file, ignoring every failure.
void unlinkQuiet(const std::string& path);

// The download thread's work: each missing file of the row in table order, then the load.
// When the load fails for anything but a lack of room (memory, model budget, backend),
// the files this download fetched are deleted, so the next load request downloads them
// again; the row shows the load's error. A base on a host under the reserved name
// "invalid" (the built-in one) fails at once with words naming ORVANDEL_MODELS_URL.
void runDownload(runtime::Engine engine, std::size_t row, const std::string& dir, const std::string& base);
// One file from "{base without trailing /}/{file}", following at most 4 redirects (never
// from https to http), streamed into "{dir}/{file}". Errors: BadUrl, HostUnreachable
// (also for a host under the reserved name "invalid", which is never looked up),
// HttpStatus, TooManyRedirects, WriteFailed, Truncated, OutOfMemory. Bytes are counted
// in the row's slot.
Status fetchToFile(std::string_view base, std::string_view dir, std::string_view file, std::size_t row);
// The body of an answered 200 into "{dir}/{file}.part", renamed onto "{dir}/{file}" when
// known complete: exactly Content-Length bytes (bytes past them are dropped), or a
// chunked body with its zero-size chunk; else Truncated (a body with neither too) and no
// ".part" left behind.
Status streamBody(cluster::Opened& op, std::string_view dir, std::string_view file, std::size_t row);

// Removes chunked framing from a download body as it arrives and writes the data.
struct StreamDechunker {
  std::size_t remaining = 0;  // bytes left in the current chunk
  std::size_t line_len = 0;   // bytes collected of the current size line
  bool chunked = false;
  bool done = false;          // the zero-size chunk was seen
  char line[32] = {};

  // Data bytes written; Truncated for a size line that is not hexadecimal, WriteFailed.
  Result<std::size_t> feed(std::span<const char> bytes, int fd, std::size_t row);
  // All bytes to fd (partial writes retried), then counted in the row's slot.
  static Status write(int fd, std::span<const char> bytes, std::size_t row);
};

// Test seams. The free-space query (nullptr restores statvfs), and a reset of every slot
// to idle (only while no download runs).
void setFreeBytesHookForTests(std::function<std::optional<std::uint64_t>(std::string_view dir)> hook);
void resetSlotsForTests();

}  // namespace server::catalog
