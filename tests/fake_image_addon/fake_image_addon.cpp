// A stand-in image-generation add-on for tests. Its "edit" answers with a text that
// lists what it was given (sizes, steps, seed, the first input pixel, the prompt), so a
// test can check every value the server passes. Built in variants by compile
// definitions: FAKE_IMG_MISSING_SYMBOL lacks orv_img_buf_free. Extra exported controls
// ("orv_fake_img_*") set the version it reports, make opening or editing fail, hold an
// edit for a while, and count opens, edits in flight and buffers not handed back.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_abi{1};
std::atomic<int> g_fail_open{0};
std::atomic<int> g_fail_edit{0};  // 1: error, 2: success without data
std::atomic<int> g_hold_ms{0};
std::atomic<int> g_opens{0};
std::atomic<int> g_in_flight{0};
std::atomic<int> g_max_in_flight{0};
std::atomic<int> g_live_bufs{0};
int g_offload = -1;
int g_ctx_token = 0;

void put(char* err, std::size_t errlen, const char* text) {
  if (err != nullptr && errlen > 0) std::snprintf(err, errlen, "%s", text);
}

}  // namespace

extern "C" {

void orv_fake_img_set(int abi, int fail_open, int fail_edit, int hold_ms) {
  g_abi = abi;
  g_fail_open = fail_open;
  g_fail_edit = fail_edit;
  g_hold_ms = hold_ms;
}
int orv_fake_img_opens() { return g_opens.load(); }
int orv_fake_img_max_in_flight() { return g_max_in_flight.load(); }
int orv_fake_img_live_bufs() { return g_live_bufs.load(); }

std::int32_t orv_img_abi_version() { return g_abi.load(); }

void* orv_img_open(const char* diffusion, const char* llm, const char* vae, std::uint32_t, std::int32_t offload,
                   char* err, std::size_t errlen) {
  if (g_fail_open || diffusion == nullptr || llm == nullptr || vae == nullptr) {
    put(err, errlen, "fake: pipeline refused");
    return nullptr;
  }
  ++g_opens;
  g_offload = offload;
  return &g_ctx_token;
}

void orv_img_free(void*) {}

std::int32_t orv_img_edit(void* ctx, const std::uint8_t* rgb, std::uint32_t w, std::uint32_t h, const char* prompt,
                          const char* second, std::uint32_t out_w, std::uint32_t out_h, std::uint32_t steps, float f,
                          std::int64_t seed, std::uint8_t** out, std::size_t* out_len, char* err, std::size_t errlen) {
  int now = ++g_in_flight;
  for (int m = g_max_in_flight.load(); now > m && !g_max_in_flight.compare_exchange_weak(m, now);) {
  }
  if (g_hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_hold_ms.load()));
  std::int32_t rc = 0;
  if (ctx != &g_ctx_token || g_fail_edit == 1) {
    put(err, errlen, "fake: edit refused");
    rc = 1;
  } else if (g_fail_edit == 2) {
    *out = nullptr;
    *out_len = 0;
  } else {
    char buf[1024];
    int n = std::snprintf(buf, sizeof buf,
                          "in=%ux%u px0=%02x%02x%02x out=%ux%u steps=%u seed=%lld f=%g second=%s offload=%d prompt=%s",
                          w, h, rgb[0], rgb[1], rgb[2], out_w, out_h, steps, static_cast<long long>(seed),
                          static_cast<double>(f), second == nullptr ? "null" : second, g_offload, prompt);
    std::size_t len = static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1;
    *out = static_cast<std::uint8_t*>(std::malloc(len));
    std::memcpy(*out, buf, len);
    *out_len = len;
    ++g_live_bufs;
  }
  --g_in_flight;
  return rc;
}

#ifndef FAKE_IMG_MISSING_SYMBOL
void orv_img_buf_free(std::uint8_t* p) {
  if (p == nullptr) return;
  --g_live_bufs;
  std::free(p);
}
#endif

}  // extern "C"
