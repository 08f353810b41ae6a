/*
 * Parses a GGUF image front to back and records where its fields lie, so that they can be read or
 * overwritten in place. Walker holds a cursor and appends to the caller's list; its small readers
 * each check the remaining bytes, record a field and step past it. A false from a reader ends the
 * walk, and ggufFields then returns nothing. putField and getField work on the recorded offsets
 * alone and parse nothing again.
 */
#include "support/gguf_fields.h"

#include <cstring>

namespace testsupport {

namespace {

// The cursor never passes the end of the image, so the size minus pos_ cannot wrap. Each step that
// moves it must first compare against that difference.
class Walker {
 public:
  Walker(std::span<const std::uint8_t> image, std::vector<Field>& out) : img_(image), out_(out) {}

  bool u32(FieldKind k, std::string_view owner, std::uint32_t& v) {
    if (!room(4)) return false;
    // memcpy is used because fields in the image need not be aligned.
    std::memcpy(&v, img_.data() + pos_, 4);
    out_.push_back(Field{k, pos_, 4, owner});
    pos_ += 4;
    return true;
  }
  bool u64(FieldKind k, std::string_view owner, std::uint64_t& v) {
    if (!room(8)) return false;
    std::memcpy(&v, img_.data() + pos_, 8);
    out_.push_back(Field{k, pos_, 8, owner});
    pos_ += 8;
    return true;
  }
  // A string: its length field and its bytes.
  bool str(FieldKind len_kind, FieldKind bytes_kind, std::string_view owner, std::string_view* text,
           bool listed = true) {
    std::uint64_t n = 0;
    // Index of the length field about to be added, needed to change its owner or drop it later.
    const std::size_t before = out_.size();
    // The length is read first, which moves the cursor, so n is compared with what follows the
    // length field. Adding n to pos_ instead could overflow for a huge length.
    if (!u64(len_kind, owner, n) || n > img_.size() - pos_) return false;
    std::string_view bytes(reinterpret_cast<const char*>(img_.data() + pos_), static_cast<std::size_t>(n));
    if (text) {
      *text = bytes;
      out_[before].owner = bytes;  // a key's or name's length belongs to it
    }
    // An empty string has a length field but no bytes field.
    if (n) out_.push_back(Field{bytes_kind, pos_, static_cast<std::size_t>(n), text ? bytes : owner});
    // An unlisted string is still checked and stepped over; just its fields are taken back.
    if (!listed) out_.resize(before);
    pos_ += n;
    return true;
  }
  bool scalar(std::uint32_t type, std::string_view owner) {
    // Indexed by GGUF type id; the zeros stand at string (8) and array (9), which have no fixed
    // width and are refused below.
    static constexpr std::size_t kWidth[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
    if (type > 12 || type == 8 || type == 9) return false;
    std::size_t w = kWidth[type];
    if (!room(w)) return false;
    Field f{FieldKind::value, pos_, w, owner};
    f.value_type = type;
    f.is_float = type == 6 || type == 12;
    out_.push_back(f);
    pos_ += w;
    return true;
  }
  bool value(std::uint32_t type, std::string_view owner) {
    // The null text keeps the metadata key as owner of the string's fields.
    if (type == 8) return str(FieldKind::string_length, FieldKind::string_bytes, owner, nullptr);
    if (type != 9) return scalar(type, owner);
    std::uint32_t et = 0;
    std::uint64_t count = 0;
    if (!u32(FieldKind::array_type, owner, et) || !u64(FieldKind::array_count, owner, count)) return false;
    if (et == 8) {
      // The count needs no check beforehand: each element takes at least 8 bytes, so a count that
      // is too large fails once the image runs out.
      for (std::uint64_t i = 0; i < count; ++i) {
        // With 100 elements, 0 to 63 and 99 are listed.
        const bool listed = i < 64 || i + 1 == count;
        if (!str(FieldKind::string_length, FieldKind::string_bytes, owner, nullptr, listed)) return false;
      }
      return true;
    }
    // Arrays of arrays are refused, and w below is never zero.
    if (et > 12 || et == 9) return false;
    static constexpr std::size_t kWidth[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
    const std::size_t w = kWidth[et];
    // Dividing avoids an overflow in count * w: with 10 bytes left and w = 4, a count of 2 passes
    // and 3 fails.
    if (count > (img_.size() - pos_) / w) return false;
    pos_ += static_cast<std::size_t>(count) * w;  // elements are not listed one by one
    return true;
  }

  bool walk() {
    // Magic and version take 4 bytes each and the two counts 8 each, 24 in all.
    if (img_.size() < 24) return false;
    std::uint32_t magic = 0, version = 0;
    std::memcpy(&magic, img_.data(), 4);
    std::memcpy(&version, img_.data() + 4, 4);
    // The constant is the text GGUF read as a little-endian number.
    if (magic != 0x46554747 || version != 3) return false;
    pos_ = 8;
    std::uint64_t n_tensors = 0, n_kv = 0;
    if (!u64(FieldKind::tensor_count, "", n_tensors) || !u64(FieldKind::kv_count, "", n_kv)) return false;
    for (std::uint64_t i = 0; i < n_kv; ++i) {
      std::string_view key;
      if (!str(FieldKind::key_length, FieldKind::key_bytes, "", &key)) return false;
      std::uint32_t type = 0;
      if (!u32(FieldKind::value_type, key, type) || !value(type, key)) return false;
    }
    // The walk ends after the last tensor record; tensor data is not visited and offsets are not
    // compared with the image size.
    for (std::uint64_t i = 0; i < n_tensors; ++i) {
      std::string_view name;
      if (!str(FieldKind::name_length, FieldKind::name_bytes, "", &name)) return false;
      std::uint32_t nd = 0;
      if (!u32(FieldKind::dim_count, name, nd) || nd > 4) return false;
      for (std::uint32_t d = 0; d < nd; ++d) {
        std::uint64_t e = 0;
        if (!u64(FieldKind::dim, name, e)) return false;
      }
      std::uint32_t ty = 0;
      std::uint64_t off = 0;
      if (!u32(FieldKind::tensor_type, name, ty) || !u64(FieldKind::tensor_offset, name, off)) return false;
    }
    return true;
  }

 private:
  bool room(std::size_t n) const { return n <= img_.size() - pos_; }

  std::span<const std::uint8_t> img_;
  std::vector<Field>& out_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<Field>> ggufFields(std::span<const std::uint8_t> image) {
  std::vector<Field> out;
  Walker w(image, out);
  // A failed walk may have filled part of the list, which is dropped here.
  if (!w.walk()) return std::nullopt;
  // The owners are views, so the image must outlive the list and its buffer must not move.
  return out;
}

void putField(std::vector<std::uint8_t>& image, const Field& f, std::uint64_t v) {
  // Low byte first: 0x0102 in a field of width 2 is stored as 02 01. A field wider than 8 bytes
  // changes in its first 8 alone.
  for (std::size_t i = 0; i < f.width && i < 8; ++i) image[f.offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t getField(std::span<const std::uint8_t> image, const Field& f) {
  std::uint64_t v = 0;
  // The value is zero-extended, so an int8 of -1 reads as 255.
  for (std::size_t i = 0; i < f.width && i < 8; ++i) v |= static_cast<std::uint64_t>(image[f.offset + i]) << (8 * i);
  return v;
}

const char* fieldKindName(FieldKind k) {
  switch (k) {
    case FieldKind::tensor_count: return "tensor_count";
    case FieldKind::kv_count: return "kv_count";
    case FieldKind::key_length: return "key_length";
    case FieldKind::value_type: return "value_type";
    case FieldKind::value: return "value";
    case FieldKind::string_length: return "string_length";
    case FieldKind::array_type: return "array_type";
    case FieldKind::array_count: return "array_count";
    case FieldKind::name_length: return "name_length";
    case FieldKind::dim_count: return "dim_count";
    case FieldKind::dim: return "dim";
    case FieldKind::tensor_type: return "tensor_type";
    case FieldKind::tensor_offset: return "tensor_offset";
    case FieldKind::key_bytes: return "key_bytes";
    case FieldKind::string_bytes: return "string_bytes";
    case FieldKind::name_bytes: return "name_bytes";
  }
  // Reached for a value outside the enumerators.
  return "?";
}

}  // namespace testsupport
