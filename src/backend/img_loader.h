// The image-generation add-on: a shared library outside the system, loaded lazily by
// the first image edit, that exports five plain functions ("orv_img_" + the field name
// below). Error buffers are filled with a NUL-terminated message of at most their
// length; the output buffer belongs to the add-on and goes back through buf_free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "err.h"

namespace backend::img_loader {

inline constexpr std::int32_t ABI_VERSION = 1;

struct CtxT;
using Ctx = CtxT*;

struct Adapter {
  void* lib = nullptr;
  std::int32_t (*abi_version)() = nullptr;
  // (diffusion path, text-encoder path, autoencoder path, u32, offload i32, err, errlen)
  Ctx (*open_ctx)(const char* diffusion, const char* llm, const char* vae, std::uint32_t, std::int32_t offload,
                  char* err, std::size_t errlen) = nullptr;
  void (*free_ctx)(Ctx) = nullptr;
  // (ctx, rgb, width, height, prompt, second text or null, out width, out height, steps,
  //  f32, seed, &out, &out_len, err, errlen) -> 0 on success
  std::int32_t (*edit)(Ctx, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, const char* prompt,
                       const char* second, std::uint32_t out_w, std::uint32_t out_h, std::uint32_t steps, float,
                       std::int64_t seed, std::uint8_t** out, std::size_t* out_len, char* err,
                       std::size_t errlen) = nullptr;
  void (*buf_free)(std::uint8_t*) = nullptr;

  void close();
};

// Opens the library (lazy binding; only a file that passes backend::addon_file's
// ownership rule) and resolves the five symbols in order. Errors, with the library
// closed again: LibraryNotFound (backend::addon_file::lastError() has the words),
// SymbolMissing, AbiMismatch (a version other than 1).
Result<Adapter> open(std::string_view path);

}  // namespace backend::img_loader
