// The GPU add-on: a shared library with a small, versioned interface of plain exported
// functions ("orv_" + the field name below), opened at run time by path. Handles are
// opaque pointers owned by the add-on; functions that take an error buffer (err, errlen)
// may leave a NUL-terminated message of at most errlen bytes in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "err.h"

namespace backend::gpu_loader {

inline constexpr std::int32_t ABI_VERSION = 2;
inline constexpr std::int32_t MIN_ABI_VERSION = 1;

// Opaque handles of the add-on interface (owned by the add-on).
struct BackendT;
struct ModelT;
struct StreamT;
struct MediaT;
using Backend = BackendT*;
using Model = ModelT*;
using Stream = StreamT*;
using Media = MediaT*;

// Records passed to the add-on, in the x86-64 System V layout the add-on is built with.

// The device the add-on's probe found. Texts are NUL-padded; a text that fills its
// array has no NUL.
struct CDeviceInfo {
  char backend[16];
  char vendor[16];
  char name[128];
  char uuid[64];
  std::uint64_t memory_total_mb;
  std::uint64_t memory_free_mb;
};
static_assert(sizeof(CDeviceInfo) == 240);
static_assert(offsetof(CDeviceInfo, backend) == 0 && offsetof(CDeviceInfo, vendor) == 16);
static_assert(offsetof(CDeviceInfo, name) == 32 && offsetof(CDeviceInfo, uuid) == 160);
static_assert(offsetof(CDeviceInfo, memory_total_mb) == 224 && offsetof(CDeviceInfo, memory_free_mb) == 232);

struct CModelParams {
  std::uint32_t n_ctx;
  std::uint32_t n_batch;
  std::int32_t n_gpu_layers;
  std::uint32_t n_threads;
};
static_assert(sizeof(CModelParams) == 16);
static_assert(offsetof(CModelParams, n_ctx) == 0 && offsetof(CModelParams, n_batch) == 4);
static_assert(offsetof(CModelParams, n_gpu_layers) == 8 && offsetof(CModelParams, n_threads) == 12);

inline constexpr std::int32_t BITMAP_IMAGE = 0;
inline constexpr std::int32_t BITMAP_AUDIO = 1;

// One media item: a picture (packed 8-bit RGB) or a mono f32 recording (width = sample
// count, height 0).
struct CBitmap {
  std::int32_t kind;
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t pad_[4];
  const std::uint8_t* rgb;
  const float* samples;
};
static_assert(sizeof(CBitmap) == 32);
static_assert(offsetof(CBitmap, kind) == 0 && offsetof(CBitmap, width) == 4 && offsetof(CBitmap, height) == 8);
static_assert(offsetof(CBitmap, rgb) == 16 && offsetof(CBitmap, samples) == 24);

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

// Opens the library (lazy binding; only a file that passes backend::addon_file's
// ownership rule) and resolves its interface. Errors, with the library closed again:
// LibraryNotFound (path of 4096 bytes or more, nothing there, a refused file, or the
// library does not load; backend::addon_file::lastError() has the words), SymbolMissing
// (a required symbol, or one of the version 2 group, is absent), AbiMismatch (a version
// other than 1 or 2).
Result<Adapter> open(std::string_view path);

// What the add-on's probe reports: ok when orv_probe returned 0.
struct Probe {
  std::string backend;
  std::string vendor;
  std::string name;
  std::string uuid;
  std::uint64_t memory_total_mb = 0;
  std::uint64_t memory_free_mb = 0;
  std::string err;
  bool ok = false;
};

// Calls orv_probe with a zeroed device record and a 256-byte error buffer; texts are
// taken up to their first NUL (or the whole array).
Probe probeDevice(const Adapter& adapter);

}  // namespace backend::gpu_loader
