// Per-thread scratch buffers of the native kernels. Every thread that calls into the
// library owns 13 grow-only slots; a thread's OpenMP team shares them for the duration
// of one call. The buffers are freed when the thread ends.
#include <pthread.h>

#include <cstdint>
#include <cstdlib>

#include "err.h"
#include "i8mm.h"

namespace {

constexpr int kSlots = 15;

struct Registry {
  void* buf[kSlots];
  size_t cap[kSlots];
};

pthread_key_t g_key;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
thread_local Registry* t_reg = nullptr;

void stage_dtor(void* p) {
  auto* reg = static_cast<Registry*>(p);
  for (void* b : reg->buf) std::free(b);
  std::free(reg);
}

void makeKey() {
  if (pthread_key_create(&g_key, stage_dtor) != 0) panic("OOM");
}

Registry* registry() {
  if (t_reg != nullptr) return t_reg;
  pthread_once(&g_key_once, makeKey);
  auto* reg = static_cast<Registry*>(std::calloc(1, sizeof(Registry)));
  if (reg == nullptr) panic("OOM");
  if (pthread_setspecific(g_key, reg) != 0) {
    std::free(reg);
    panic("OOM");
  }
  t_reg = reg;
  return reg;
}

}  // namespace

void* stage_buf(int32_t slot, size_t bytes) {
  if (slot < 0 || slot >= kSlots) panic("stage_buf slot");
  Registry* reg = registry();
  if (bytes <= reg->cap[slot] && reg->buf[slot] != nullptr) return reg->buf[slot];
  // Grow with 25 % headroom. The kernels have no error path, so a buffer that cannot be
  // had (or whose size does not fit in size_t) stops the process instead of handing a
  // null or short buffer to code that would write through it.
  std::free(reg->buf[slot]);
  reg->buf[slot] = nullptr;
  reg->cap[slot] = 0;
  size_t want = bytes + bytes / 4;
  if (want < bytes || want > SIZE_MAX - 63) panic("OOM");
  if (want == 0) want = 64;
  void* p = std::aligned_alloc(64, (want + 63) / 64 * 64);
  if (p == nullptr) panic("OOM");
  reg->buf[slot] = p;
  reg->cap[slot] = want;
  return p;
}
