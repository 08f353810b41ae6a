// A stand-in GPU add-on for tests: the interface of the real add-ons with a vocabulary
// of 256 and a "model" that predicts the id after the last one it saw (mod 256), unless
// a script of ids is set. One source, built in variants by compile definitions:
//   FAKE_ABI=n            the interface version it reports at first (default 1)
//   FAKE_MEDIA            exports the version-2 media group
//   FAKE_NO_EVAL_MEDIA    ... but without orv_stream_eval_media
//   FAKE_MISSING_SYMBOL   lacks orv_stream_n_past
//   FAKE_PROBE_ERROR      the probe finds no device
//   FAKE_BACKEND="text"   the backend its probe reports (default "cuda")
//   FAKE_LONG_NAME        a device name that fills all 128 bytes, without a NUL
//   FAKE_INIT_FAIL        orv_backend_init gives no backend
// Extra exported controls ("orv_fake_*") let a test change the version, script the
// logits, make loading, stream opening or evaluation fail, and read what it was given.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#ifndef FAKE_ABI
#define FAKE_ABI 1
#endif
#ifndef FAKE_BACKEND
#define FAKE_BACKEND "cuda"
#endif

namespace {

struct FakeStream {
  std::uint32_t n_past = 0;
  std::size_t step = 0;  // evaluations done (index into the script)
};

struct Params {
  std::uint32_t n_ctx, n_batch;
  std::int32_t n_gpu_layers;
  std::uint32_t n_threads;
};

std::atomic<int> g_abi{FAKE_ABI};
std::atomic<int> g_fail_open{0};
std::atomic<int> g_fail_eval{0};  // 1: every eval, 2: every eval after the prompt
std::atomic<int> g_fail_load{0};
std::atomic<int> g_open{0};
std::atomic<int> g_opened{0};
std::atomic<int> g_models{0};
std::mutex g_mu;
std::vector<int> g_script;  // argmax id of each evaluation in turn; empty: next byte
Params g_last_params{};
std::string g_last_path;
int g_backend_token = 0;
int g_model_token = 0;

void put(char* err, std::size_t errlen, const char* text) {
  if (err != nullptr && errlen > 0) std::snprintf(err, errlen, "%s", text);
}

[[maybe_unused]] void copyText(char* dst, std::size_t cap, const char* text) {
  std::size_t n = std::strlen(text);
  std::memcpy(dst, text, n < cap ? n : cap);
}

}  // namespace

extern "C" {

int orv_fake_set(int abi, int fail_open, int fail_eval) {
  g_abi = abi;
  g_fail_open = fail_open;
  g_fail_eval = fail_eval;
  g_opened = 0;
  return 0;
}
void orv_fake_fail_load(int on) { g_fail_load = on; }
void orv_fake_script(const int* ids, int n) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_script.assign(ids, ids + n);
}
int orv_fake_open_streams() { return g_open.load(); }
int orv_fake_opened_streams() { return g_opened.load(); }
int orv_fake_live_models() { return g_models.load(); }
void* orv_fake_model() { return &g_model_token; }
// The parameters and path of the last model load.
void orv_fake_last_load(void* params_out, char* path_out, std::size_t cap) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::memcpy(params_out, &g_last_params, sizeof g_last_params);
  std::snprintf(path_out, cap, "%s", g_last_path.c_str());
}

std::int32_t orv_abi_version() { return g_abi.load(); }

std::int32_t orv_probe(void* out, char* err, std::size_t errlen) {
#ifdef FAKE_PROBE_ERROR
  (void)out;
  put(err, errlen, "fake: no device");
  return 1;
#else
  (void)err;
  (void)errlen;
  auto* info = static_cast<char*>(out);  // the 240-byte device record
  copyText(info + 0, 16, FAKE_BACKEND);
  copyText(info + 16, 16, "FakeVendor");
#ifdef FAKE_LONG_NAME
  std::memset(info + 32, 'N', 128);
#else
  copyText(info + 32, 128, "Fake GPU 9000");
#endif
  copyText(info + 160, 64, "GPU-0000-fake");
  std::uint64_t total = 24576, free_mb = 20000;
  std::memcpy(info + 224, &total, 8);
  std::memcpy(info + 232, &free_mb, 8);
  return 0;
#endif
}

void* orv_backend_init(char* err, std::size_t errlen) {
#ifdef FAKE_INIT_FAIL
  put(err, errlen, "fake: backend refused");
  return nullptr;
#else
  (void)err;
  (void)errlen;
  return &g_backend_token;
#endif
}
void orv_backend_free(void*) {}

void* orv_model_load(void* be, const char* path, const void* params, char* err, std::size_t errlen) {
  if (be != &g_backend_token || g_fail_load) {
    put(err, errlen, "fake: model refused");
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (params != nullptr) std::memcpy(&g_last_params, params, sizeof g_last_params);
    g_last_path = path != nullptr ? path : "";
  }
  ++g_models;
  return &g_model_token;
}
void orv_model_free(void* m) {
  if (m != nullptr) --g_models;
}
std::int32_t orv_model_n_vocab(void*) { return 256; }

void* orv_stream_open(void*, char* err, std::size_t errlen) {
  if (g_fail_open) {
    put(err, errlen, "fake: no free stream");
    return nullptr;
  }
  ++g_open;
  ++g_opened;
  return new FakeStream;
}
void orv_stream_free(void* s) {
  if (s == nullptr) return;
  --g_open;
  delete static_cast<FakeStream*>(s);
}
std::int32_t orv_stream_eval(void* sp, const std::int32_t* ids, std::uint32_t n, float* logits, char* err,
                             std::size_t errlen) {
  auto* s = static_cast<FakeStream*>(sp);
  if (g_fail_eval == 1 || (g_fail_eval == 2 && s->n_past > 0)) {
    put(err, errlen, "fake: eval refused");
    return 1;
  }
  if (n == 0) return 1;
  s->n_past += n;
  for (int i = 0; i < 256; ++i) logits[i] = 0.0f;
  int next = static_cast<int>((static_cast<std::uint32_t>(ids[n - 1]) + 1) % 256);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_script.empty()) next = g_script[s->step < g_script.size() ? s->step : g_script.size() - 1];
  }
  ++s->step;
  logits[next] = 10.0f;
  return 0;
}

#ifndef FAKE_MISSING_SYMBOL
std::uint32_t orv_stream_n_past(void* s) { return static_cast<FakeStream*>(s)->n_past; }
#endif

#ifdef FAKE_MEDIA
int g_media_token = 0;
void* orv_media_open(void*, const char*, std::uint32_t, char*, std::size_t) { return &g_media_token; }
void orv_media_free(void*) {}
std::int32_t orv_media_has_vision(void*) { return 1; }
std::int32_t orv_media_has_audio(void*) { return 0; }
std::int32_t orv_media_audio_rate(void*) { return 16000; }
const char* orv_media_marker() { return "<__media__>"; }
#ifndef FAKE_NO_EVAL_MEDIA
std::int32_t orv_stream_eval_media(void*, void*, const char*, const void*, std::uint32_t, float*, char* err,
                                   std::size_t errlen) {
  put(err, errlen, "fake: media not scripted");
  return 1;
}
#endif
#endif

}  // extern "C"
