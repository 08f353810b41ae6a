// Request media: guarded decoding of request images.
#include <memory_resource>
#include <new>

#include "media/image.h"
#include "runtime/runtime.h"

namespace runtime {

namespace {

// Limits the encoded input, not the decoded pixels: 0xA00000 is 10485760 bytes, and an input of
// exactly that size still passes.
constexpr std::size_t kMaxImageBytes = 0xA00000;

}  // namespace

Result<media::png::Image> RealEngine::decodeGuarded(std::span<const std::uint8_t> bytes, ErrMsg& e) noexcept {
  try {
    if (bytes.size() > kMaxImageBytes) {
      return fail(withText(e, Err::Failed, "image_too_large: " + std::to_string(bytes.size()) + " bytes"));
    }
    auto img = media::image::decode(*std::pmr::new_delete_resource(), bytes);
    if (!img) return fail(withText(e, Err::Failed, "image: " + std::string(errName(img.error()))));
    return img;
  } catch (const std::bad_alloc&) {
    // The function is noexcept, so a bad_alloc that escaped, even one from building an error text
    // above, would terminate the process.
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
