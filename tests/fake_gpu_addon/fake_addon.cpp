// A stand-in GPU add-on for tests: the text interface of the real add-ons with a
// vocabulary of 256 and a "model" that always predicts the id after the last one it saw
// (mod 256). Extra exported controls let a test pick the interface version, make stream
// opening or evaluation fail, and count the streams still open.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

struct FakeStream {
  std::uint32_t n_past = 0;
};

std::atomic<int> g_abi{1};
std::atomic<int> g_fail_open{0};
std::atomic<int> g_fail_eval{0};  // 1: every eval, 2: every eval after the prompt
std::atomic<int> g_open{0};
std::atomic<int> g_opened{0};
int g_backend_token = 0;
int g_model_token = 0;

void put(char* err, std::size_t errlen, const char* text) {
  if (err != nullptr && errlen > 0) std::snprintf(err, errlen, "%s", text);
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
int orv_fake_open_streams() { return g_open.load(); }
int orv_fake_opened_streams() { return g_opened.load(); }
void* orv_fake_model() { return &g_model_token; }

std::int32_t orv_abi_version() { return g_abi.load(); }
std::int32_t orv_probe(void*, char* err, std::size_t errlen) {
  put(err, errlen, "fake: no device");
  return 1;
}
void* orv_backend_init(char*, std::size_t) { return &g_backend_token; }
void orv_backend_free(void*) {}
void* orv_model_load(void*, const char*, const void*, char*, std::size_t) { return &g_model_token; }
void orv_model_free(void*) {}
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
  logits[(static_cast<std::uint32_t>(ids[n - 1]) + 1) % 256] = 10.0f;
  return 0;
}
std::uint32_t orv_stream_n_past(void* s) { return static_cast<FakeStream*>(s)->n_past; }

}  // extern "C"
