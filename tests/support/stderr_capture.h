// Standard error of this process captured into a temporary file for a test's scope:
// finish() puts the old standard error back and returns what was written meanwhile.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/tmpdir.h"

namespace testsupport {

class StderrCapture {
 public:
  StderrCapture() : path_(dir_.file("stderr.txt")) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    if (std::FILE* f = std::fopen(path_.c_str(), "w")) {
      ::dup2(::fileno(f), 2);
      std::fclose(f);
    }
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string finish() {
    restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  TmpDir dir_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace testsupport
