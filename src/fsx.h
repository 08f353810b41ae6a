// Small synchronous POSIX file helpers used across the server: whole-file read and
// write, rename, delete, directory creation, listing and flat removal, and stat.
//
// No operation logs or returns an error code: failure is an empty optional, false,
// MakeDirResult::err, an all-zero Stat, or silence. Every path except statPath's is
// copied into a 4096-byte buffer with a terminating NUL, so a path of 4096 bytes or
// more (or one holding a NUL byte) fails at once, before any system call. Every
// descriptor opened by an operation is closed before it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fsx {

enum class MakeDirResult : std::uint8_t { ok = 0, exists = 1, err = 2 };

// Type and size of a path or descriptor; all zero/false when the stat failed.
struct Stat {
  std::uint64_t size = 0;
  bool is_file = false;
  bool ok = false;
};

// Status of a NUL-terminated path, following symbolic links.
Stat statPath(const char* path);

// The whole file; an empty file gives an empty array. Anything but a regular file (a
// FIFO, a device, a directory) is unreadable, and never waited on.
std::optional<std::vector<std::uint8_t>> readWholeAlloc(std::string_view path);

// The whole file, telling a file that does not exist from one that could not be read:
// stores that rewrite documents must not take a passing read error for "no document".
enum class ReadStatus : std::uint8_t { ok = 0, missing = 1, failed = 2 };
struct ReadWhole {
  ReadStatus status = ReadStatus::failed;
  std::vector<std::uint8_t> bytes;  // the contents when ok
};
ReadWhole readWholeStatus(std::string_view path);

// Creates or truncates the file (mode 0600) and writes all bytes. Nothing is synced
// and nothing goes through a temporary name.
bool writeWhole(std::string_view path, std::span<const std::uint8_t> bytes);
bool writeWhole(std::string_view path, std::string_view text);

bool renamePath(std::string_view from, std::string_view to);
bool deletePath(std::string_view path);

// mkdir with mode 0700; exists when the name is already taken by anything.
MakeDirResult makeDir(std::string_view path);

// Entry names except "." and "..", in the order the directory yields them; none when
// the directory cannot be opened or reading it fails part-way.
std::optional<std::vector<std::string>> listDir(std::string_view path);

// Unlinks every entry of the directory, then removes it; subdirectories are not
// descended into (so a directory holding one stays). Failures are ignored.
void deleteFlatTree(std::string_view path);

// Unlinks every entry of the directory whose name is longer than `suffix` and ends in
// it (the temporary files a killed writer left behind). Failures are ignored.
void deleteEndingIn(std::string_view dir, std::string_view suffix);

// Read-only, close-on-exec, non-blocking (a FIFO opens at once).
std::optional<int> openRead(std::string_view path);
// Write-only, create, truncate, close-on-exec, mode 0600.
std::optional<int> openCreate(std::string_view path);

// Type and size of an open descriptor.
std::optional<Stat> statFd(int fd);
std::optional<std::uint64_t> handleSize(int fd);

// Fills buf completely; end of file or a failed read is false. A read interrupted by a
// signal is tried again.
bool readAll(int fd, std::span<std::uint8_t> buf);
// Writes every byte; a write of 0 bytes or a failed one is false (one interrupted by a
// signal is tried again).
bool writeAll(int fd, std::span<const std::uint8_t> bytes);

// close(); errors ignored.
void closeHandle(int fd);

}  // namespace fsx
