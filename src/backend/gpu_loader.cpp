#include "backend/gpu_loader.h"

#include <dlfcn.h>

#include <string>

namespace backend::gpu_loader {

namespace {

template <class F>
bool resolve(void* lib, const char* name, F& out) {
  void* p = dlsym(lib, name);
  if (p == nullptr) return false;
  out = reinterpret_cast<F>(p);
  return true;
}

}  // namespace

void Adapter::close() {
  if (lib != nullptr) dlclose(lib);
  *this = Adapter{};
}

Result<Adapter> open(std::string_view path) {
  if (path.size() >= 4096) return fail(Err::LibraryNotFound);
  const std::string p(path);
  Adapter a;
  a.lib = dlopen(p.c_str(), RTLD_LAZY);
  if (a.lib == nullptr) return fail(Err::LibraryNotFound);
  const bool base = resolve(a.lib, "orv_abi_version", a.abi_version) && resolve(a.lib, "orv_probe", a.probe) &&
                    resolve(a.lib, "orv_backend_init", a.backend_init) &&
                    resolve(a.lib, "orv_backend_free", a.backend_free) &&
                    resolve(a.lib, "orv_model_load", a.model_load) && resolve(a.lib, "orv_model_free", a.model_free) &&
                    resolve(a.lib, "orv_model_n_vocab", a.model_n_vocab) &&
                    resolve(a.lib, "orv_stream_open", a.stream_open) &&
                    resolve(a.lib, "orv_stream_free", a.stream_free) &&
                    resolve(a.lib, "orv_stream_eval", a.stream_eval) &&
                    resolve(a.lib, "orv_stream_n_past", a.stream_n_past);
  if (!base) {
    a.close();
    return fail(Err::SymbolMissing);
  }
  const std::int32_t v = a.abi_version();
  if (v != 1 && v != 2) {
    a.close();
    return fail(Err::AbiMismatch);
  }
  if (v == 2) {
    const bool media = resolve(a.lib, "orv_media_open", a.media_open) && resolve(a.lib, "orv_media_free", a.media_free) &&
                       resolve(a.lib, "orv_media_has_vision", a.media_has_vision) &&
                       resolve(a.lib, "orv_media_has_audio", a.media_has_audio) &&
                       resolve(a.lib, "orv_media_audio_rate", a.media_audio_rate) &&
                       resolve(a.lib, "orv_media_marker", a.media_marker) &&
                       resolve(a.lib, "orv_stream_eval_media", a.stream_eval_media);
    if (!media) {
      a.close();
      return fail(Err::SymbolMissing);
    }
  }
  return a;
}

}  // namespace backend::gpu_loader
