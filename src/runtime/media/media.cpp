// Request media: guarded decoding of request images within each request's picture budget.
#include <algorithm>
#include <memory_resource>
#include <new>
#include <string>

#include "media/image.h"
#include "runtime/runtime.h"

namespace runtime {

namespace {

// Decodes a request's pictures against a pixel allowance found through a thread-local pointer.
// Constructing a PictureBudget makes it current for its thread; decodeGuarded then passes what is
// left to the decoder as its limit and charges width times height once the decode succeeds. With
// no budget current, the decoder's default limits stand and nothing is charged.
constexpr std::size_t kMaxImageBytes = 0xA00000;

thread_local PictureBudget* t_budget = nullptr;

std::string sizeText(std::uint64_t w, std::uint64_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// The words of a declared size the decoder refused, saying what the client should change;
// the plain error name where the size rule itself refused it.
std::string refusalText(const media::image::Limits& lim, std::size_t bytes, const PictureBudget* budget) {
  using media::image::SizeRefusal;
  switch (lim.refused) {
    case SizeRefusal::implausible:
      return "image: BadDimensions (a " + std::to_string(bytes) + "-byte picture declares " +
             sizeText(lim.width, lim.height) +
             " pixels, more than its format can encode in that many bytes; send the picture as it was saved)";
    case SizeRefusal::allowance: {
      std::string text = "image: BadDimensions (" + sizeText(lim.width, lim.height) + " pixels is more than the " +
                         std::to_string(lim.max_pixels) + " pixels left";
      if (budget != nullptr) text += " of the " + std::to_string(budget->total()) + " pixels a request's pictures may take";
      return text + "; send smaller pictures or fewer frames)";
    }
    case SizeRefusal::none:
    case SizeRefusal::rule:
      break;
  }
  return "image: " + std::string(errName(Err::BadDimensions));
}

}  // namespace

// Budgets nest: outer_ holds the one that was current, and the destructor puts it back, so budgets
// must end on their own thread in reverse order of construction.
PictureBudget::PictureBudget(std::uint64_t pixels) noexcept : total_(pixels), left_(pixels), outer_(t_budget) {
  t_budget = this;
}

PictureBudget::~PictureBudget() { t_budget = outer_; }

PictureBudget* PictureBudget::current() noexcept { return t_budget; }

// Matches by address and length, not content: equal bytes in another buffer count as a new
// picture. Only spans are kept, so the buffers must stay in place while the budget lives.
bool PictureBudget::charged(std::span<const std::uint8_t> bytes) const noexcept {
  for (std::size_t i = 0; i < n_seen_; ++i) {
    if (seen_[i].data() == bytes.data() && seen_[i].size() == bytes.size()) return true;
  }
  return false;
}

void PictureBudget::charge(std::span<const std::uint8_t> bytes, std::uint64_t pixels) noexcept {
  // Clamped because the count is unsigned: charging 150 with 100 left gives 0 instead of wrapping
  // round.
  left_ -= std::min(pixels, left_);
  // Once kRemembered spans are held, further pictures are still charged but not remembered, so
  // repeating one is charged again.
  if (n_seen_ < kRemembered) seen_[n_seen_++] = bytes;
}

Result<media::png::Image> RealEngine::decodeGuarded(std::span<const std::uint8_t> bytes, ErrMsg& e) noexcept {
  try {
    // Exactly 0xA00000 bytes still passes; one more is refused before any decoding.
    if (bytes.size() > kMaxImageBytes) {
      return fail(withText(e, Err::Failed, "image_too_large: " + std::to_string(bytes.size()) + " bytes"));
    }
    PictureBudget* budget = PictureBudget::current();
    // Bytes already charged were decoded within the budget once: they pass again.
    const bool again = budget != nullptr && budget->charged(bytes);
    media::image::Limits limits;
    if (budget != nullptr && !again) limits.max_pixels = budget->left();
    auto img = media::image::decode(*std::pmr::new_delete_resource(), bytes, limits);
    if (!img) {
      if (img.error() == Err::BadDimensions) {
        // The refusal is worded from what the decoder left in limits.
        return fail(withText(e, Err::Failed, refusalText(limits, bytes.size(), budget)));
      }
      return fail(withText(e, Err::Failed, "image: " + std::string(errName(img.error()))));
    }
    if (budget != nullptr && !again) budget->charge(bytes, std::uint64_t{img->width} * img->height);
    return img;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
