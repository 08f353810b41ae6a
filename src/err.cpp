#include "err.h"

#include <cstdio>
#include <cstdlib>

std::string_view errName(Err e) noexcept {
  switch (e) {
#define ORV_ERR_NAME(name) \
  case Err::name:          \
    return #name;
    ORV_ERR_LIST(ORV_ERR_NAME)
#undef ORV_ERR_NAME
  }
  return "Unknown";
}

void panic(std::string_view msg) noexcept {
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}
