// The decoded-pixel budget of one request's pictures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace runtime {

// The pixels that the pictures of one request may decode to, all of them together (the
// frames of a video, the images of an embedding batch): every picture decoded on this
// thread while the budget lives is charged to it, and a picture whose declared size is
// more than what is left is refused before its pixels are allocated. The same encoded
// bytes decoded again (a rerank query with each document) are charged once. The routes
// open one after taking their admission slot, so decoded pictures are bounded per slot.
// Budgets nest: the innermost one counts.
class PictureBudget {
 public:
  // 4096 x 3072: a 12-megapixel photo; the encoders resize every picture to far less.
  static constexpr std::uint64_t kRequestPixels = 12582912;

  explicit PictureBudget(std::uint64_t pixels = kRequestPixels) noexcept;
  ~PictureBudget();
  PictureBudget(const PictureBudget&) = delete;
  PictureBudget& operator=(const PictureBudget&) = delete;

  // The budget of this thread's request, or null outside one.
  static PictureBudget* current() noexcept;
  std::uint64_t total() const { return total_; }
  std::uint64_t left() const { return left_; }
  // Whether these bytes were charged already.
  bool charged(std::span<const std::uint8_t> bytes) const noexcept;
  // Charges a decoded picture of `pixels` (at most left()) for these bytes.
  void charge(std::span<const std::uint8_t> bytes, std::uint64_t pixels) noexcept;

 private:
  std::uint64_t total_, left_;
  PictureBudget* outer_;
  static constexpr std::size_t kRemembered = 32;
  std::array<std::span<const std::uint8_t>, kRemembered> seen_{};
  std::size_t n_seen_ = 0;
};

}  // namespace runtime
