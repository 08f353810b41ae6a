/*
 * Loads a shared library only after its real path has passed an ownership and permission check.
 * openLibrary resolves the path, asks unsafeReason about the file and its directory, and calls
 * dlopen on that same resolved path. The words for a failure are kept in a per-thread string that
 * each openLibrary call first clears, so lastError must be read before the thread opens another
 * library.
 */
#include "backend/addon_file.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <new>

namespace backend::addon_file {

namespace {

thread_local std::string t_last_error;

void setLast(std::string text) noexcept {
  try {
    // The argument was already built by the caller, so running out of memory there is caught in
    // openLibrary, not here.
    t_last_error = std::move(text);
  } catch (const std::bad_alloc&) {
    t_last_error.clear();
  }
}

// Owned by root or by the user the server runs as, and not writable by group or others.
std::string ownerOrModeProblem(const struct stat& st, const std::string& what) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return what + " is owned by uid " + std::to_string(st.st_uid) + ", neither root nor the server's user";
  }
  // Mode 0755 passes; 0775 is refused because the group write bit is set.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return what + " is writable by group or others";
  return {};
}

}  // namespace

std::string unsafeReason(const std::string& resolved) {
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return resolved + " cannot be read";
  if (!S_ISREG(st.st_mode)) return resolved + " is not a regular file";
  if (std::string p = ownerOrModeProblem(st, resolved); !p.empty()) return p;
  // "/opt/x/a.so" gives "/opt/x"; "/a.so" gives an empty string, which stands for the root
  // directory.
  std::string dir = resolved.substr(0, resolved.find_last_of('/'));
  if (dir.empty()) dir = "/";
  struct stat ds {};
  if (::stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) return "directory " + dir + " cannot be read";
  return ownerOrModeProblem(ds, "directory " + dir);
}

Result<void*> openLibrary(std::string_view path) noexcept {
  setLast({});
  if (path.size() >= kMaxPath) return fail(Err::LibraryNotFound);
  try {
    const std::string p(path);
    // The C calls below stop at the first NUL and would act on a shorter path than the one given.
    if (p.find('\0') != std::string::npos) return fail(Err::LibraryNotFound);
    // Resolve links and relative parts; the file that was checked is the one opened.
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) {
      setLast(p + ": " + std::strerror(errno));
      return fail(Err::LibraryNotFound);
    }
    const std::string resolved(buf);
    if (std::string why = unsafeReason(resolved); !why.empty()) {
      setLast("refused: " + why);
      return fail(Err::LibraryNotFound);
    }
    void* lib = ::dlopen(resolved.c_str(), RTLD_LAZY);
    if (lib == nullptr) {
      // dlerror hands out its message once and then resets it, so the pointer is kept and tested
      // before use.
      const char* e = ::dlerror();
      setLast(e != nullptr ? std::string(e) : std::string());
      return fail(Err::LibraryNotFound);
    }
    return lib;
  } catch (const std::bad_alloc&) {
    return fail(Err::LibraryNotFound);
  }
}

void* findSymbol(void* lib, const char* name) noexcept { return ::dlsym(lib, name); }

const std::string& lastError() noexcept { return t_last_error; }

}  // namespace backend::addon_file
