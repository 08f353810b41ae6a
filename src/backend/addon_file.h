// Opening add-on libraries. An add-on runs native code inside the server as soon as it
// is loaded, so only a file that nobody but root or the server's own user could have
// placed or changed is opened: a regular file owned by root or the effective user, not
// writable by group or others, in a directory that meets the same rule. Links are
// resolved first and the checked file itself is what the dynamic loader opens.
#pragma once

#include <string>
#include <string_view>

#include "err.h"

namespace backend::addon_file {

// Paths of 4096 bytes or more are refused before anything else.
inline constexpr std::size_t kMaxPath = 4096;

// The library handle (dlopen with lazy binding), or LibraryNotFound: a path too long,
// nothing at the path, a file that fails the ownership rule, or a library the dynamic
// loader refuses. lastError() then holds the words.
Result<void*> openLibrary(std::string_view path) noexcept;

// Why the file at `path` (resolved, absolute) may not be loaded, or empty when it may.
std::string unsafeReason(const std::string& resolved);

// The address of an exported symbol, or null when the library has none of that name.
void* findSymbol(void* lib, const char* name) noexcept;

// Sets `out` to the exported function `name`; false when the library lacks it.
template <class F>
bool resolve(void* lib, const char* name, F& out) noexcept {
  void* p = findSymbol(lib, name);
  if (p == nullptr) return false;
  out = reinterpret_cast<F>(p);
  return true;
}

// The words of this thread's last failed openLibrary: why the path could not be
// resolved, the refusal, or the dynamic loader's own error text; empty when it gave none.
const std::string& lastError() noexcept;

}  // namespace backend::addon_file
