// The engine's two add-ons: the GPU add-on attached at start-up, and the image
// add-on that the first image edit loads.
#include <sys/stat.h>

#include <cstring>
#include <new>

#include "backend/addon_file.h"
#include "par.h"
#include "runtime/runtime.h"

namespace runtime {

namespace {

std::unexpected<Err> failWith(ErrMsg& e, Err code, std::string_view text) { return fail(withText(e, code, text)); }

// stat follows symbolic links, so a link to a regular file passes, while a directory or a missing
// path does not.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// ---- GPU add-on ----------------------------------------------------------------------------

Status RealEngine::attachGpu(std::string_view path) noexcept {
  // Opens the add-on, starts its backend and only then publishes both to the engine. Each failure
  // undoes the steps before it, so adapter and gpu_be are not touched by a failed attach.
  auto opened = backend::gpu_loader::open(path);
  if (!opened) return fail(Err::GpuInitFailed);
  char err[kAddonErrBuf] = {};
  backend::gpu_loader::Backend be = opened->backend_init(err, kAddonErrBuf);
  if (be == nullptr) {
    opened->close();
    return fail(Err::GpuInitFailed);
  }
  try {
    attached_ = *opened;
  } catch (const std::bad_alloc&) {
    // The backend goes first, because the function that frees it belongs to the add-on that
    // close() gives up.
    opened->backend_free(be);
    opened->close();
    return fail(Err::OutOfMemory);
  }
  // The pointer refers to the engine's own copy, since opened ends with this call. It holds only
  // as long as attached_ keeps its value.
  adapter = &*attached_;
  gpu_be = be;
  return {};
}

// ---- image edits ---------------------------------------------------------------------------

std::string RealEngine::imageFilePath(std::string_view setting) const {
  // A slash anywhere makes the setting a path used as it stands. With models_dir "/m", "a.bin"
  // becomes "/m/a.bin" while "./a.bin" stays relative to the working directory.
  if (setting.find('/') != std::string_view::npos) return std::string(setting);
  return cfg.models_dir + "/" + std::string(setting);
}

// Unpacks one 32-bit word per pixel into three bytes, highest colour byte first, and drops the top
// eight bits: 0x00102030 gives 10, 20, 30 in hex.
std::vector<std::uint8_t> RealEngine::rgb8FromPacked(const media::png::Image& img) {
  std::vector<std::uint8_t> out(img.rgb.size() * 3);
  std::uint8_t* p = out.data();
  for (std::uint32_t w : img.rgb) {
    *p++ = static_cast<std::uint8_t>(w >> 16);
    *p++ = static_cast<std::uint8_t>(w >> 8);
    *p++ = static_cast<std::uint8_t>(w);
  }
  return out;
}

Result<std::vector<std::uint8_t>> RealEngine::editImage(std::span<const std::uint8_t> image, std::string_view prompt,
                                                        std::uint32_t out_w, std::uint32_t out_h, std::uint32_t steps,
                                                        std::int64_t seed, ErrMsg& e) noexcept {
  // Add-on and pipeline are loaded by the first edit that needs them and kept for later ones. Each
  // member is set only after its load succeeded, so a failed load is tried again by the next edit,
  // and a pipeline failure keeps the add-on already opened.
  try {
    // 1. Settings.
    if (!cfg.image_adapter_path) return failWith(e, Err::Unavailable, kStubImageText);
    if (!cfg.image_diffusion) {
      return failWith(e, Err::Unavailable,
                      "image_unavailable: set image-diffusion/image-llm/image-vae in the server config");
    }
    if (!cfg.image_llm) {
      return failWith(e, Err::Unavailable, "image_unavailable: set image-llm in the server config");
    }
    if (!cfg.image_vae) {
      return failWith(e, Err::Unavailable, "image_unavailable: set image-vae in the server config");
    }

    // 2.-3. Decoding and the RGB bytes, before the lock, within an admission slot held to
    // the end of the edit and the picture budget of a request.
    if (auto st = admit(0, e); !st) return fail(st.error());
    // Built only after admit() succeeded, so a refused request has no slot to give back.
    AdmitHold slot{*this};
    std::vector<std::uint8_t> rgb;
    std::uint32_t width = 0, height = 0;
    {
      // This scope ends before the lock is taken: an edit waiting its turn holds neither the
      // decoded picture nor the budget, just the plain RGB bytes and the size.
      PictureBudget pixels;
      auto decoded = decodeGuarded(image, e);
      if (!decoded) return fail(decoded.error());
      rgb = rgb8FromPacked(*decoded);
      width = static_cast<std::uint32_t>(decoded->width);
      height = static_cast<std::uint32_t>(decoded->height);
    }

    // 4. One edit at a time, loading and opening included.
    std::lock_guard<std::mutex> lock(img_mu_);

    // 5. The add-on, once.
    if (!img_ad_) {
      const std::string& path = *cfg.image_adapter_path;
      auto opened = backend::img_loader::open(path);
      if (!opened) {
        return failWith(e, Err::Unavailable,
                        "image adapter " + path + ": " + std::string(errName(opened.error())) + " (" +
                            backend::addon_file::lastError() + ")");
      }
      img_ad_ = *opened;
    }
    const backend::img_loader::Adapter& ad = *img_ad_;

    // 6. The pipeline, once.
    if (img_ctx_ == nullptr) {
      const std::string files[3] = {imageFilePath(*cfg.image_diffusion), imageFilePath(*cfg.image_llm),
                                     imageFilePath(*cfg.image_vae)};
      // All three files are checked before the pipeline opens, so the message can name the missing
      // one. The array order is the argument order of open_ctx: diffusion, llm, vae.
      for (const std::string& f : files) {
        if (!isRegularFile(f)) return failWith(e, Err::Unavailable, "image model file not found: " + f);
      }
      char err[kAddonErrBuf] = {};
      backend::img_loader::Ctx ctx = ad.open_ctx(files[0].c_str(), files[1].c_str(), files[2].c_str(), 0,
                                                 cfg.image_offload ? 1 : 0, err, kAddonErrBuf);
      if (ctx == nullptr) return failWith(e, Err::Failed, "image pipeline load: " + addonText(err));
      img_ctx_ = ctx;
    }

    // 7.-12. The edit, counted as a running generation.
    par::ActiveGuard guard = par::ActiveGuard::enter();
    // A string_view need not end in a zero byte, and the add-on takes a C string.
    const std::string prompt_z(prompt);
    char err[kAddonErrBuf] = {};
    std::uint8_t* out = nullptr;
    std::size_t out_len = 0;
    // Steps are capped at 50: 80 becomes 50 and 20 stays 20. There is no lower bound here, so 0 is
    // passed on.
    const std::int32_t rc = ad.edit(img_ctx_, rgb.data(), width, height, prompt_z.c_str(), nullptr, out_w, out_h,
                                    std::min<std::uint32_t>(steps, 50), 0.0f, seed, &out, &out_len, err, kAddonErrBuf);
    // The buffer is the add-on's: it goes back after the copy, on every path.
    struct Handback {
      const backend::img_loader::Adapter& ad;
      std::uint8_t* p;
      // This also runs after a failed edit, when the pointer may still be null, and when the copy
      // below throws.
      ~Handback() { ad.buf_free(p); }
    } handback{ad, out};
    if (rc != 0) return failWith(e, Err::Failed, "image edit: " + addonText(err));
    if (out == nullptr) return failWith(e, Err::Failed, "image edit returned no data");
    // The returned vector is built before handback is destroyed, so the bytes are copied while the
    // buffer is still valid.
    return std::vector<std::uint8_t>(out, out + out_len);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
