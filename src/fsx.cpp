#include "fsx.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace fsx {
namespace {

constexpr std::size_t kPathBuf = 4096;

// A path copied into a stack buffer with its terminating NUL. A path that does not
// fit, or that holds a NUL byte (the system would see only the part before it),
// leaves the buffer unusable.
class CPath {
 public:
  explicit CPath(std::string_view p) {
    if (p.size() >= kPathBuf || p.find('\0') != std::string_view::npos) return;
    std::memcpy(buf_, p.data(), p.size());
    buf_[p.size()] = '\0';
    ok_ = true;
  }
  // dir + "/" + name
  CPath(std::string_view dir, std::string_view name) {
    std::size_t len = dir.size() + 1 + name.size();
    if (len >= kPathBuf || dir.find('\0') != std::string_view::npos) return;
    std::memcpy(buf_, dir.data(), dir.size());
    buf_[dir.size()] = '/';
    std::memcpy(buf_ + dir.size() + 1, name.data(), name.size());
    buf_[len] = '\0';
    ok_ = true;
  }
  bool ok() const { return ok_; }
  const char* c_str() const { return buf_; }

 private:
  char buf_[kPathBuf];
  bool ok_ = false;
};

Stat fromStatx(const struct statx& sx) {
  return Stat{static_cast<std::uint64_t>(sx.stx_size), S_ISREG(sx.stx_mode), true};
}

}  // namespace

Stat statPath(const char* path) {
  struct statx sx;
  if (path == nullptr || statx(AT_FDCWD, path, 0, STATX_TYPE | STATX_SIZE, &sx) != 0) return Stat{};
  return fromStatx(sx);
}

std::optional<Stat> statFd(int fd) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &sx) != 0) return std::nullopt;
  return fromStatx(sx);
}

std::optional<std::uint64_t> handleSize(int fd) {
  auto st = statFd(fd);
  if (!st) return std::nullopt;
  return st->size;
}

std::optional<int> openRead(std::string_view path) {
  CPath p(path);
  if (!p.ok()) return std::nullopt;
  // Without O_NONBLOCK the open of a FIFO waits for a writer that may never come; on a
  // regular file the flag changes nothing.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  return fd;
}

std::optional<int> openCreate(std::string_view path) {
  CPath p(path);
  if (!p.ok()) return std::nullopt;
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  return fd;
}

void closeHandle(int fd) { ::close(fd); }

bool readAll(int fd, std::span<std::uint8_t> buf) {
  std::size_t at = 0;
  while (at < buf.size()) {
    ssize_t k = ::read(fd, buf.data() + at, buf.size() - at);
    // A signal that interrupts the read says nothing about the file: try again, so a
    // good file is never taken for a broken one.
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    at += static_cast<std::size_t>(k);
  }
  return true;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t k = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    at += static_cast<std::size_t>(k);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> readWholeAlloc(std::string_view path) {
  ReadWhole r = readWholeStatus(path);
  if (r.status != ReadStatus::ok) return std::nullopt;
  return std::move(r.bytes);
}

ReadWhole readWholeStatus(std::string_view path) {
  ReadWhole r;
  errno = 0;
  auto fd = openRead(path);
  if (!fd) {
    r.status = errno == ENOENT ? ReadStatus::missing : ReadStatus::failed;
    return r;
  }
  // Only a regular file has a whole to read: a FIFO, device or directory of the name is
  // an unreadable file.
  auto st = statFd(*fd);
  if (!st || !st->is_file) {
    closeHandle(*fd);
    return r;
  }
  const std::optional<std::uint64_t> size = st->size;
  if (*size > 0) {
    try {
      r.bytes.resize(static_cast<std::size_t>(*size));
    } catch (const std::bad_alloc&) {
      closeHandle(*fd);
      return r;
    } catch (const std::length_error&) {
      closeHandle(*fd);
      return r;
    }
    if (!readAll(*fd, r.bytes)) {
      closeHandle(*fd);
      r.bytes.clear();
      return r;
    }
  }
  closeHandle(*fd);
  r.status = ReadStatus::ok;
  return r;
}

bool writeWhole(std::string_view path, std::span<const std::uint8_t> bytes) {
  auto fd = openCreate(path);
  if (!fd) return false;
  bool ok = writeAll(*fd, bytes);
  closeHandle(*fd);
  return ok;
}

bool writeWhole(std::string_view path, std::string_view text) {
  return writeWhole(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool renamePath(std::string_view from, std::string_view to) {
  CPath a(from);
  if (!a.ok()) return false;
  CPath b(to);
  if (!b.ok()) return false;
  return ::rename(a.c_str(), b.c_str()) == 0;
}

bool deletePath(std::string_view path) {
  CPath p(path);
  return p.ok() && ::unlink(p.c_str()) == 0;
}

MakeDirResult makeDir(std::string_view path) {
  CPath p(path);
  if (!p.ok()) return MakeDirResult::err;
  if (::mkdir(p.c_str(), 0700) == 0) return MakeDirResult::ok;
  return errno == EEXIST ? MakeDirResult::exists : MakeDirResult::err;
}

std::optional<std::vector<std::string>> listDir(std::string_view path) {
  CPath p(path);
  if (!p.ok()) return std::nullopt;
  DIR* dir = ::opendir(p.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  try {
    for (;;) {
      // readdir answers null both at the end and on a failure; only errno tells them
      // apart, and a listing cut short by a failure must not pass for a whole one.
      errno = 0;
      const dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) {
          ::closedir(dir);
          return std::nullopt;
        }
        break;
      }
      std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
  } catch (const std::bad_alloc&) {
    ::closedir(dir);
    return std::nullopt;
  }
  ::closedir(dir);
  return names;
}

void deleteFlatTree(std::string_view path) {
  if (auto names = listDir(path)) {
    for (const std::string& name : *names) {
      CPath entry(path, name);
      if (entry.ok()) ::unlink(entry.c_str());
    }
  }
  CPath p(path);
  if (p.ok()) ::rmdir(p.c_str());
}

void deleteEndingIn(std::string_view dir, std::string_view suffix) {
  auto names = listDir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.size() <= suffix.size() || !std::string_view(name).ends_with(suffix)) continue;
    CPath entry(dir, name);
    if (entry.ok()) ::unlink(entry.c_str());
  }
}

}  // namespace fsx
