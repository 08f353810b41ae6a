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
// The media group's controls (fake_addon.h) set its answers (vision, audio, rate, marker),
// make its calls fail with given words, and read the log of its calls: the prompt text,
// the items, the projector path and the counts of opens and frees. The stand-in reads
// the prompt the way a real add-on tokenizes it: one position per byte, `per_item`
// positions (4 unless set) for each marker, and it refuses a prompt whose markers do not
// match its items. The logits after the prompt favour the byte after its last one.
// A server started with the stand-in takes two settings from its environment:
// ORV_FAKE_GPU_SCRIPT (comma-separated ids, the script) and ORV_FAKE_GPU_HAS_AUDIO=1.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fake_addon.h"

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

// The media group: answers, failures and the log (all under g_mu).
struct MediaState {
  int has_vision = 1;
  int has_audio = 0;
  int rate = 16000;
  int per_item = 4;
  std::string marker = "<__media__>";
  std::string fail_media_open, fail_stream_open, fail_eval_media;  // empty: no failure
  int fail_eval_at = 0;  // the nth stream_eval call fails (0: none)
  std::string fail_eval_text;
  FakeMediaCounts counts{};
  std::string prompt, path;
  std::vector<FakeMediaItem> items;
  void (*on_eval_media)(void*) = nullptr;
  void* on_eval_media_ctx = nullptr;
};
MediaState g_media;

// The environment's settings, read once when the library is loaded.
const bool g_env_read = [] {
  if (const char* v = std::getenv("ORV_FAKE_GPU_SCRIPT")) {
    std::string list = v;
    std::size_t at = 0;
    while (at < list.size()) {
      std::size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      g_script.push_back(std::atoi(list.substr(at, comma - at).c_str()));
      at = comma + 1;
    }
  }
  if (const char* v = std::getenv("ORV_FAKE_GPU_HAS_AUDIO")) g_media.has_audio = std::atoi(v);
  return true;
}();

// The scripted id of a stream's next evaluation, or `fallback` without a script.
int scriptedNext(FakeStream& s, int fallback) {
  std::lock_guard<std::mutex> lock(g_mu);
  int next = fallback;
  if (!g_script.empty()) next = g_script[s.step < g_script.size() ? s.step : g_script.size() - 1];
  ++s.step;
  return next;
}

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
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_media.fail_stream_open.empty()) {
      put(err, errlen, g_media.fail_stream_open.c_str());
      return nullptr;
    }
  }
  ++g_open;
  ++g_opened;
  return new FakeStream;
}
void orv_stream_free(void* s) {
  if (s == nullptr) return;
  --g_open;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_media.counts.stream_free;
  }
  delete static_cast<FakeStream*>(s);
}
std::int32_t orv_stream_eval(void* sp, const std::int32_t* ids, std::uint32_t n, float* logits, char* err,
                             std::size_t errlen) {
  auto* s = static_cast<FakeStream*>(sp);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    const int call = ++g_media.counts.eval;
    if (g_media.fail_eval_at != 0 && call == g_media.fail_eval_at) {
      put(err, errlen, g_media.fail_eval_text.c_str());
      return 1;
    }
  }
  if (g_fail_eval == 1 || (g_fail_eval == 2 && s->n_past > 0)) {
    put(err, errlen, "fake: eval refused");
    return 1;
  }
  if (n == 0) return 1;
  s->n_past += n;
  for (int i = 0; i < 256; ++i) logits[i] = 0.0f;
  logits[scriptedNext(*s, static_cast<int>((static_cast<std::uint32_t>(ids[n - 1]) + 1) % 256))] = 10.0f;
  return 0;
}

// ---- controls of the media group ----

void orv_fake_media_reset() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_media = MediaState{};
  g_script.clear();
}
void orv_fake_media_caps(int has_vision, int has_audio, int rate, const char* marker) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_media.has_vision = has_vision;
  g_media.has_audio = has_audio;
  g_media.rate = rate;
  g_media.marker = marker != nullptr ? marker : "";
}
void orv_fake_media_fail(const char* media_open, const char* stream_open, const char* eval_media) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_media.fail_media_open = media_open != nullptr ? media_open : "";
  g_media.fail_stream_open = stream_open != nullptr ? stream_open : "";
  g_media.fail_eval_media = eval_media != nullptr ? eval_media : "";
}
void orv_fake_fail_eval_at(int nth, const char* text) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_media.fail_eval_at = nth;
  g_media.fail_eval_text = text != nullptr ? text : "";
}
void orv_fake_item_positions(int per_item) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_media.per_item = per_item;
}
void orv_fake_media_counts(FakeMediaCounts* out) {
  std::lock_guard<std::mutex> lock(g_mu);
  *out = g_media.counts;
}
void orv_fake_media_prompt(char* out, std::size_t cap) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::snprintf(out, cap, "%s", g_media.prompt.c_str());
}
void orv_fake_media_path(char* out, std::size_t cap) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::snprintf(out, cap, "%s", g_media.path.c_str());
}
int orv_fake_media_items() {
  std::lock_guard<std::mutex> lock(g_mu);
  return static_cast<int>(g_media.items.size());
}
int orv_fake_media_item(int i, FakeMediaItem* out) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (i < 0 || static_cast<std::size_t>(i) >= g_media.items.size()) return 1;
  *out = g_media.items[static_cast<std::size_t>(i)];
  return 0;
}
void orv_fake_on_eval_media(void (*fn)(void*), void* ctx) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_media.on_eval_media = fn;
  g_media.on_eval_media_ctx = ctx;
}

#ifndef FAKE_MISSING_SYMBOL
std::uint32_t orv_stream_n_past(void* s) { return static_cast<FakeStream*>(s)->n_past; }
#endif

#ifdef FAKE_MEDIA
int g_media_token = 0;
thread_local std::string t_marker;  // the text orv_media_marker hands out
void* orv_media_open(void*, const char* path, std::uint32_t, char* err, std::size_t errlen) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_media.fail_media_open.empty()) {
    put(err, errlen, g_media.fail_media_open.c_str());
    return nullptr;
  }
  g_media.path = path != nullptr ? path : "";
  ++g_media.counts.media_open;
  return &g_media_token;
}
void orv_media_free(void* m) {
  if (m == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mu);
  ++g_media.counts.media_free;
}
std::int32_t orv_media_has_vision(void*) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_media.has_vision;
}
std::int32_t orv_media_has_audio(void*) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_media.has_audio;
}
std::int32_t orv_media_audio_rate(void*) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_media.rate;
}
const char* orv_media_marker() {
  std::lock_guard<std::mutex> lock(g_mu);
  t_marker = g_media.marker;
  return t_marker.c_str();
}
#ifndef FAKE_NO_EVAL_MEDIA
// The items as the layout of the interface's media record.
struct FakeBitmap {
  std::int32_t kind;
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t pad_[4];
  const std::uint8_t* rgb;
  const float* samples;
};
static_assert(sizeof(FakeBitmap) == 32);
std::int32_t orv_stream_eval_media(void* sp, void* media, const char* prompt, const void* items_in, std::uint32_t n,
                                   float* logits, char* err, std::size_t errlen) {
  auto* s = static_cast<FakeStream*>(sp);
  const auto* items = static_cast<const FakeBitmap*>(items_in);
  void (*hook)(void*) = nullptr;
  void* hook_ctx = nullptr;
  std::size_t markers = 0, marker_bytes = 0;
  int per_item = 0;
  std::string text = prompt != nullptr ? prompt : "";
  {
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_media.counts.eval_media;
    g_media.prompt = text;
    g_media.items.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      FakeMediaItem r{};
      r.kind = items[i].kind;
      r.width = items[i].width;
      r.height = items[i].height;
      if (items[i].rgb != nullptr) {
        r.rgb_len = items[i].width * items[i].height * 3;
        std::memcpy(r.first, items[i].rgb, r.rgb_len < sizeof r.first ? r.rgb_len : sizeof r.first);
        r.rgb_hash = fake_gpu::fnv1a(items[i].rgb, r.rgb_len);
      }
      if (items[i].samples != nullptr && items[i].width > 0) r.first_sample = items[i].samples[0];
      g_media.items.push_back(r);
    }
    hook = g_media.on_eval_media;
    hook_ctx = g_media.on_eval_media_ctx;
    per_item = g_media.per_item;
    if (media != &g_media_token) {
      put(err, errlen, "fake: not a projector of this add-on");
      return 1;
    }
    if (!g_media.fail_eval_media.empty()) {
      put(err, errlen, g_media.fail_eval_media.c_str());
      return 1;
    }
    const std::string& mk = g_media.marker;
    for (std::size_t at = mk.empty() ? std::string::npos : text.find(mk); at != std::string::npos;
         at = text.find(mk, at + mk.size())) {
      ++markers;
      marker_bytes += mk.size();
    }
  }
  if (hook != nullptr) hook(hook_ctx);
  if (markers != n) {
    char words[96];
    std::snprintf(words, sizeof words, "fake: %zu markers for %u items", markers, n);
    put(err, errlen, words);
    return 1;
  }
  s->n_past += static_cast<std::uint32_t>(text.size() - marker_bytes + markers * static_cast<std::size_t>(per_item));
  for (int i = 0; i < 256; ++i) logits[i] = 0.0f;
  const int last = text.empty() ? 0 : static_cast<unsigned char>(text.back());
  logits[scriptedNext(*s, (last + 1) % 256)] = 10.0f;
  return 0;
}
#endif
#endif

}  // extern "C"
