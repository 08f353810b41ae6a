// The byte layout of a GGUF image as a list of fields, for tests that damage files on
// purpose: where each count, length, type id, value, extent and offset lies, so a test
// can overwrite exactly that field with a hostile value.
//
//   auto fields = testsupport::ggufFields(bytes);
//   for (const auto& f : *fields) if (f.kind == FieldKind::array_count) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace testsupport {

enum class FieldKind : std::uint8_t {
  tensor_count,   // header u64
  kv_count,       // header u64
  key_length,     // u64 length of a metadata key
  value_type,     // u32 type id of a metadata value
  value,          // a scalar metadata value (width 1, 2, 4 or 8)
  string_length,  // u64 length of a string value or of a string array element
  array_type,     // u32 element type id of an array
  array_count,    // u64 element count of an array
  name_length,    // u64 length of a tensor name
  dim_count,      // u32 number of extents of a tensor
  dim,            // u64 extent of a tensor
  tensor_type,    // u32 ggml type id of a tensor
  tensor_offset,  // u64 data offset of a tensor
  key_bytes,      // the bytes of a metadata key
  string_bytes,   // the bytes of a string value
  name_bytes,     // the bytes of a tensor name
};

struct Field {
  FieldKind kind;
  std::size_t offset = 0;  // first byte in the image
  std::size_t width = 0;   // bytes
  std::string_view owner;  // the metadata key or tensor name it belongs to (a view into the image)
  std::uint32_t value_type = 0;  // for `value`: the GGUF type id of the scalar
  bool is_float = false;         // a float32 / float64 scalar
};

// Every field of a well-formed image in file order; none when the image does not
// parse as GGUF version 3 (the walker trusts nothing beyond the image's end). Of a
// string array only the first 64 elements and the last one are listed; the elements
// of other arrays are not listed.
std::optional<std::vector<Field>> ggufFields(std::span<const std::uint8_t> image);

// Little-endian overwrite of a field of width 1, 2, 4 or 8 with the low bytes of v.
void putField(std::vector<std::uint8_t>& image, const Field& f, std::uint64_t v);
std::uint64_t getField(std::span<const std::uint8_t> image, const Field& f);

const char* fieldKindName(FieldKind k);

}  // namespace testsupport
