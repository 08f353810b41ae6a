/*
 * Builds a name template from the environment and lets mkdtemp make it unique.
 */
#include "support/tmpdir.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "err.h"

namespace testsupport {

TmpDir::TmpDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = (base && *base) ? base : "/tmp";
  tmpl += "/orv-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) panic("TmpDir: mkdtemp failed");
  path_ = buf.data();
}

TmpDir::~TmpDir() {
  // With an error code, a failed removal is ignored instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TmpDir::file(std::string_view name) const {
  std::string p = path_;
  p += '/';
  p += name;
  return p;
}

}  // namespace testsupport
