// Sets (or, with nullptr, removes) one environment variable for a test's scope and puts
// the old value back afterwards; both times the cached switches are told to read the
// environment again.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "env.h"

namespace testsupport {

struct EnvSet {
  std::string name;
  std::optional<std::string> old;
  EnvSet(const char* n, const char* v) : name(n) {
    if (const char* o = std::getenv(n)) old = o;
    if (v) setenv(n, v, 1);
    else unsetenv(n);
    env::resetForTests();
  }
  ~EnvSet() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
    env::resetForTests();
  }
  EnvSet(const EnvSet&) = delete;
  EnvSet& operator=(const EnvSet&) = delete;
};

}  // namespace testsupport
