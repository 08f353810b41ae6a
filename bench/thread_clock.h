// CPU time of the calling thread in milliseconds: single-threaded work measured this way
// hardly moves with other load on a shared machine.
#pragma once

#include <time.h>

inline double threadMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
