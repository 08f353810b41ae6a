// A temporary directory for one test: created under $TMPDIR (or /tmp) and removed
// with everything in it when the object goes away.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class TmpDir {
 public:
  TmpDir();  // aborts the process when no directory can be made
  ~TmpDir();
  TmpDir(const TmpDir&) = delete;
  TmpDir& operator=(const TmpDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name (the file is not created).
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace testsupport
