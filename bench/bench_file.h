// The input file of a benchmark: the path in an environment variable, else a generated
// file written once under $TMPDIR (or /tmp) and reused by later runs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace orvbench {

// write(path) returns true on success; a failed write ends the program.
template <class Write>
std::string benchFile(const char* env_var, const char* subdir, const char* name, Write&& write) {
  if (const char* p = std::getenv(env_var)) return p;
  namespace fs = std::filesystem;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp ? tmp : "/tmp") / subdir;
  const fs::path file = dir / name;
  if (!fs::exists(file)) {
    fs::create_directories(dir);
    std::fprintf(stderr, "writing the bench input to %s\n", file.c_str());
    if (!write(file.string())) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      std::exit(1);
    }
  }
  return file.string();
}

}  // namespace orvbench
