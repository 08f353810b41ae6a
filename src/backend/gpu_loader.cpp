/*
 * Turns a GPU add-on library into a table of function pointers and asks it about its device. open
 * loads the file through addon_file, resolves the base functions, checks the interface version
 * and, for version 2, resolves the media functions too. The Adapter it returns holds the library
 * handle, and probeDevice needs one that is still open.
 */
#include "backend/gpu_loader.h"

#include <dlfcn.h>

#include <cstring>

#include "backend/addon_file.h"

namespace backend::gpu_loader {

using addon_file::resolve;

namespace {

// A text of a fixed array: up to its first NUL, or the whole array when it has none.
template <std::size_t N>
std::string fixedText(const char (&a)[N]) {
  // A name that fills its 128 bytes has no NUL; strnlen stops at N, where strlen would read on
  // into the next field.
  return std::string(a, ::strnlen(a, N));
}

}  // namespace

// Adapter has no destructor, so whoever holds an opened one must call this. Resetting the fields
// makes a second call on the same object harmless, but copies keep the old handle and pointers and
// must not be used or closed afterwards.
void Adapter::close() {
  if (lib != nullptr) dlclose(lib);
  *this = Adapter{};
}

Result<Adapter> open(std::string_view path) {
  auto lib = addon_file::openLibrary(path);
  if (!lib) return fail(lib.error());
  Adapter a;
  a.lib = *lib;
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
  // Can be called only now that the base group is known to be resolved.
  const std::int32_t v = a.abi_version();
  if (v != MIN_ABI_VERSION && v != ABI_VERSION) {
    a.close();
    return fail(Err::AbiMismatch);
  }
  // A version 1 library skips this group, so its media pointers stay null and hasMedia is false.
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

Probe probeDevice(const Adapter& adapter) {
  CDeviceInfo info;
  // Fields the probe leaves unwritten then read as empty text or 0, also when it reports failure.
  std::memset(&info, 0, sizeof info);
  char err[256];
  std::memset(err, 0, sizeof err);
  Probe p;
  p.ok = adapter.probe(&info, err, sizeof err) == 0;
  p.backend = fixedText(info.backend);
  p.vendor = fixedText(info.vendor);
  p.name = fixedText(info.name);
  p.uuid = fixedText(info.uuid);
  p.memory_total_mb = info.memory_total_mb;
  p.memory_free_mb = info.memory_free_mb;
  p.err = fixedText(err);
  return p;
}

}  // namespace backend::gpu_loader
