// Building blocks of the in-house decoders: a bounds-checked cursor over the encoded
// bytes, the picture being written and scratch blocks taken from the LimitAllocator and
// given back on every early return, and the sample scalings the formats share.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "err.h"
#include "media/image.h"

namespace media::image {

// Reads the encoded bytes front to back; every read says whether the bytes were there,
// so a decoder never reads past the input.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes, std::size_t pos = 0) noexcept
      : b_(bytes), pos_(pos <= bytes.size() ? pos : bytes.size()) {}

  std::size_t pos() const { return pos_; }
  std::size_t left() const { return b_.size() - pos_; }
  bool seek(std::size_t pos) {
    if (pos > b_.size()) return false;
    pos_ = pos;
    return true;
  }
  bool skip(std::size_t n) {
    if (n > left()) return false;
    pos_ += n;
    return true;
  }
  // The next n bytes (null when fewer are left).
  const std::uint8_t* take(std::size_t n) {
    if (n > left()) return nullptr;
    const std::uint8_t* p = b_.data() + pos_;
    pos_ += n;
    return p;
  }
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool u16le(std::uint32_t& v) { return word(2, false, v); }
  bool u16be(std::uint32_t& v) { return word(2, true, v); }
  bool u32le(std::uint32_t& v) { return word(4, false, v); }
  bool u32be(std::uint32_t& v) { return word(4, true, v); }

 private:
  bool word(std::size_t n, bool big, std::uint32_t& v) {
    if (left() < n) return false;
    v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t byte = b_[pos_ + (big ? i : n - 1 - i)];
      v = (v << 8) | byte;
    }
    pos_ += n;
    return true;
  }

  std::span<const std::uint8_t> b_;
  std::size_t pos_;
};

// Run-length coded bytes as one stream: each packet is `count` copies of `value`, or
// (`literal`) `count` bytes copied from the input. `Next` reads one packet's head from
// the cursor and returns false when the bytes end. Packets may run across the caller's
// lines; without `coded` the bytes are stored plainly.
struct Packet {
  std::size_t count = 0;
  bool literal = false;
  std::uint8_t value = 0;
};

template <class Next>
class Unpacker {
 public:
  Unpacker(Cursor& c, bool coded, Next next) : c_(c), coded_(coded), next_(next) {}
  // The next n bytes into out; false when the input ends first.
  bool read(std::uint8_t* out, std::size_t n) {
    if (!coded_) {
      const std::uint8_t* p = c_.take(n);
      if (p == nullptr) return false;
      std::memcpy(out, p, n);
      return true;
    }
    for (std::size_t i = 0; i < n;) {
      if (left_.count == 0) {
        if (!next_(c_, left_)) return false;
        continue;
      }
      const std::size_t k = std::min(left_.count, n - i);
      if (left_.literal) {
        const std::uint8_t* p = c_.take(k);
        if (p == nullptr) return false;
        std::memcpy(out + i, p, k);
      } else {
        std::memset(out + i, left_.value, k);
      }
      i += k;
      left_.count -= k;
    }
    return true;
  }

 private:
  Cursor& c_;
  bool coded_;
  Next next_;
  Packet left_;
};

// A block from the LimitAllocator, given back when the owner goes out of scope unless
// released. OutOfMemory when the budget (or the child) refuses.
class Block {
 public:
  static Result<Block> make(LimitAllocator& mem, std::size_t len) noexcept {
    void* p = mem.alloc(len == 0 ? 1 : len);
    if (p == nullptr) return fail(Err::OutOfMemory);
    return Block(mem, static_cast<std::uint8_t*>(p), len);
  }
  Block(Block&& o) noexcept : mem_(o.mem_), p_(std::exchange(o.p_, nullptr)), len_(o.len_) {}
  Block& operator=(Block&&) = delete;
  ~Block() {
    if (p_ != nullptr) mem_->free(p_);
  }
  std::uint8_t* data() const { return p_; }
  std::size_t size() const { return len_; }
  std::uint8_t* release() { return std::exchange(p_, nullptr); }

 private:
  Block(LimitAllocator& mem, std::uint8_t* p, std::size_t len) : mem_(&mem), p_(p), len_(len) {}
  LimitAllocator* mem_;
  std::uint8_t* p_;
  std::size_t len_;
};

// The picture being decoded: width x height RGBA pixels (4 bytes each, row-major).
class Canvas {
 public:
  // The header's numbers against the size rule, the encoded size and the caller's
  // allowance first (LimitAllocator::checkCanvas, BadDimensions), then the pixels.
  static Result<Canvas> make(LimitAllocator& mem, std::uint64_t width, std::uint64_t height) noexcept {
    if (auto st = mem.checkCanvas(width, height); !st) return fail(st.error());
    auto b = Block::make(mem, static_cast<std::size_t>(width * height * 4));
    if (!b) return fail(b.error());
    return Canvas(std::move(*b), static_cast<std::size_t>(width), static_cast<std::size_t>(height));
  }
  std::size_t width() const { return w_; }
  std::size_t height() const { return h_; }
  std::uint8_t* row(std::size_t y) const { return px_.data() + y * w_ * 4; }
  std::uint8_t* at(std::size_t x, std::size_t y) const { return row(y) + x * 4; }
  // Every pixel set to one colour (for formats that may leave pixels unwritten).
  void fill(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) const {
    std::uint8_t* p = px_.data();
    for (std::size_t i = 0; i < w_ * h_; ++i, p += 4) {
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = a;
    }
  }
  Rgba release() { return Rgba{w_, h_, px_.release()}; }

 private:
  Canvas(Block px, std::size_t w, std::size_t h) : px_(std::move(px)), w_(w), h_(h) {}
  Block px_;
  std::size_t w_, h_;
};

inline void put(std::uint8_t* p, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = a;
}

// A sample of 0..maxval (larger values clamp) to 0..255, rounded to nearest.
inline std::uint8_t scaleTo8(std::uint32_t v, std::uint32_t maxval) {
  if (v >= maxval) return 255;
  return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + maxval / 2) / maxval);
}

// A 16-bit sample to 8 bits: scaleTo8 with maxval 65535 (a constant divisor).
inline std::uint8_t from16(std::uint32_t v) { return static_cast<std::uint8_t>((v * 255 + 32767) / 65535); }

// An n-bit field (1 <= n <= 32) widened to 8 bits by repeating its bits (5 bits abcde
// become abcdeabc), or narrowed to its top 8 bits.
inline std::uint8_t widen(std::uint32_t v, int n) {
  if (n >= 8) return static_cast<std::uint8_t>(v >> (n - 8));
  std::uint32_t out = 0;
  int have = 0;
  while (have < 8) {
    out = (out << n) | v;
    have += n;
  }
  return static_cast<std::uint8_t>(out >> (have - 8));
}

}  // namespace media::image
