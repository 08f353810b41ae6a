// Runs one test of this test binary again in child processes, once per ORV_THREADS value
// (the pool reads it once per process), each writing its results to the file named by
// the variable `dump_var`, and returns those files' contents in the order of `threads`.
// A child that fails or cannot start leaves an empty string.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/tmpdir.h"

namespace testsupport {

inline std::vector<std::string> childDumps(const std::string& filter, const std::string& dump_var,
                                           std::initializer_list<const char*> threads) {
  TmpDir dir;
  std::vector<std::string> dumps;
  for (const char* n : threads) {
    const std::string file = dir.file(std::string("t") + n);
    const std::string cmd = std::string("ORV_THREADS=") + n + " OMP_NUM_THREADS=" + n + " " + dump_var + "=" + file +
                            " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=" + filter +
                            " > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      dumps.emplace_back();
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    dumps.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return dumps;
}

}  // namespace testsupport
