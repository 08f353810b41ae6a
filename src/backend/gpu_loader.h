// The GPU add-on: a shared library with a small, versioned interface of plain exported
// functions ("orv_" + the field name below), opened at run time by path. Handles are
// opaque pointers owned by the add-on; functions that take an error buffer (err, errlen)
// may leave a NUL-terminated message of at most errlen bytes in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "err.h"

namespace backend::gpu_loader {

inline constexpr std::int32_t ABI_VERSION = 2;
inline constexpr std::int32_t MIN_ABI_VERSION = 1;

// Opaque handles and records of the add-on interface.
struct BackendT;
struct ModelT;
struct StreamT;
struct MediaT;
struct CDeviceInfo;
struct CModelParams;
struct CBitmap;
using Backend = BackendT*;
using Model = ModelT*;
using Stream = StreamT*;
using Media = MediaT*;

struct Adapter {
  void* lib = nullptr;
  std::int32_t (*abi_version)() = nullptr;
  std::int32_t (*probe)(CDeviceInfo* out, char* err, std::size_t errlen) = nullptr;
  Backend (*backend_init)(char* err, std::size_t errlen) = nullptr;
  void (*backend_free)(Backend) = nullptr;
  Model (*model_load)(Backend, const char* path, const CModelParams* params, char* err, std::size_t errlen) = nullptr;
  void (*model_free)(Model) = nullptr;
  std::int32_t (*model_n_vocab)(Model) = nullptr;
  Stream (*stream_open)(Model, char* err, std::size_t errlen) = nullptr;
  void (*stream_free)(Stream) = nullptr;
  std::int32_t (*stream_eval)(Stream, const std::int32_t* ids, std::uint32_t n, float* logits, char* err,
                              std::size_t errlen) = nullptr;
  std::uint32_t (*stream_n_past)(Stream) = nullptr;
  // Interface version 2 (media); all empty for a text-only add-on.
  Media (*media_open)(Model, const char* path, std::uint32_t, char* err, std::size_t errlen) = nullptr;
  void (*media_free)(Media) = nullptr;
  std::int32_t (*media_has_vision)(Media) = nullptr;
  std::int32_t (*media_has_audio)(Media) = nullptr;
  std::int32_t (*media_audio_rate)(Media) = nullptr;
  const char* (*media_marker)() = nullptr;
  std::int32_t (*stream_eval_media)(Stream, Media, const char* prompt, const CBitmap* items, std::uint32_t n,
                                    float* logits, char* err, std::size_t errlen) = nullptr;

  bool hasMedia() const { return stream_eval_media != nullptr; }
  // Closes the library; the entry points are cleared.
  void close();
};

// Opens the library (lazy binding) and resolves its interface. Errors, with the library
// closed again: LibraryNotFound (path of 4096 bytes or more, or the library does not
// load), SymbolMissing (a required symbol, or one of the version 2 group, is absent),
// AbiMismatch (a version other than 1 or 2).
Result<Adapter> open(std::string_view path);

}  // namespace backend::gpu_loader
