// GGUF version 3 writer for tests, benchmarks and the model generator.
//
//   testsupport::GgufWriter w;
//   w.add_str("general.architecture", "qwen35");
//   w.add_u32("general.alignment", 32);
//   w.add_str_array("tokenizer.ggml.tokens", {"a", "b"});
//   w.add_tensor("blk.0.attn_q.weight", gguf::GgmlType::Q8_0, {64, 8}, bytes);
//   w.write_file(dir.file("m.gguf"));
//
// Nothing is validated, so the same writer produces deliberately broken files:
// any key bytes, any value or element type id (arrays of arrays included), any
// tensor type id, lying counts, wrong magic or version, overridden tensor offsets,
// raw records, raw bytes at the end and truncation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"
#include "gguf.h"

namespace testsupport {

// GGUF metadata value type ids.
enum class GgufType : std::uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7,
  Str = 8, Arr = 9, U64 = 10, I64 = 11, F64 = 12,
};

// One encoded metadata value: its type id and the bytes that follow the type id
// in a record. Array elements are values whose payloads are written back to back,
// so arrays of arrays are built by nesting.
struct GgufValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> payload;

  static GgufValue u8(std::uint8_t v);
  static GgufValue i8(std::int8_t v);
  static GgufValue u16(std::uint16_t v);
  static GgufValue i16(std::int16_t v);
  static GgufValue u32(std::uint32_t v);
  static GgufValue i32(std::int32_t v);
  static GgufValue f32(float v);
  static GgufValue boolean(bool v);
  static GgufValue boolByte(std::uint8_t raw);  // any byte, e.g. 2
  static GgufValue str(std::string_view s);
  static GgufValue u64(std::uint64_t v);
  static GgufValue i64(std::int64_t v);
  static GgufValue f64(double v);
  // Array of the given element type; the element values' type ids are not checked.
  static GgufValue array(std::uint32_t elem_type, const std::vector<GgufValue>& elems);
  static GgufValue array(GgufType elem_type, const std::vector<GgufValue>& elems) {
    return array(static_cast<std::uint32_t>(elem_type), elems);
  }
  // Array header with any element type and count, followed by raw element bytes.
  static GgufValue rawArray(std::uint32_t elem_type, std::uint64_t count, std::span<const std::uint8_t> raw);
  // Any type id with a raw payload.
  static GgufValue raw(std::uint32_t type, std::span<const std::uint8_t> payload);
};

class GgufWriter {
 public:
  // Section boundaries of the last image built (absolute byte offsets).
  struct Layout {
    std::size_t header_end = 0;                   // after magic, version and both counts
    std::vector<std::size_t> kv_ends;             // after each metadata record
    std::vector<std::size_t> tensor_info_ends;    // after each tensor record
    std::size_t data_offset = 0;                  // start of the data section (after padding)
    std::vector<std::size_t> tensor_data_begin;   // absolute start of each tensor's bytes
    std::vector<std::size_t> tensor_data_end;
    std::size_t total = 0;                        // image size (after truncation)
  };

  // Metadata, in insertion order. Keys are written as given (any bytes).
  GgufWriter& add(std::string_view key, GgufValue v);
  GgufWriter& add_u8(std::string_view key, std::uint8_t v) { return add(key, GgufValue::u8(v)); }
  GgufWriter& add_i8(std::string_view key, std::int8_t v) { return add(key, GgufValue::i8(v)); }
  GgufWriter& add_u16(std::string_view key, std::uint16_t v) { return add(key, GgufValue::u16(v)); }
  GgufWriter& add_i16(std::string_view key, std::int16_t v) { return add(key, GgufValue::i16(v)); }
  GgufWriter& add_u32(std::string_view key, std::uint32_t v) { return add(key, GgufValue::u32(v)); }
  GgufWriter& add_i32(std::string_view key, std::int32_t v) { return add(key, GgufValue::i32(v)); }
  GgufWriter& add_f32(std::string_view key, float v) { return add(key, GgufValue::f32(v)); }
  GgufWriter& add_bool(std::string_view key, bool v) { return add(key, GgufValue::boolean(v)); }
  GgufWriter& add_str(std::string_view key, std::string_view v) { return add(key, GgufValue::str(v)); }
  GgufWriter& add_u64(std::string_view key, std::uint64_t v) { return add(key, GgufValue::u64(v)); }
  GgufWriter& add_i64(std::string_view key, std::int64_t v) { return add(key, GgufValue::i64(v)); }
  GgufWriter& add_f64(std::string_view key, double v) { return add(key, GgufValue::f64(v)); }

  GgufWriter& add_u8_array(std::string_view key, std::span<const std::uint8_t> v);
  GgufWriter& add_i8_array(std::string_view key, std::span<const std::int8_t> v);
  GgufWriter& add_u16_array(std::string_view key, std::span<const std::uint16_t> v);
  GgufWriter& add_i16_array(std::string_view key, std::span<const std::int16_t> v);
  GgufWriter& add_u32_array(std::string_view key, std::span<const std::uint32_t> v);
  GgufWriter& add_i32_array(std::string_view key, std::span<const std::int32_t> v);
  GgufWriter& add_f32_array(std::string_view key, std::span<const float> v);
  // One byte per element, written as given (so 2 stays 2).
  GgufWriter& add_bool_array(std::string_view key, std::span<const std::uint8_t> v);
  GgufWriter& add_bool_array(std::string_view key, std::initializer_list<bool> v);
  GgufWriter& add_str_array(std::string_view key, std::span<const std::string> v);
  GgufWriter& add_str_array(std::string_view key, std::initializer_list<std::string_view> v);
  GgufWriter& add_u64_array(std::string_view key, std::span<const std::uint64_t> v);
  GgufWriter& add_i64_array(std::string_view key, std::span<const std::int64_t> v);
  GgufWriter& add_f64_array(std::string_view key, std::span<const double> v);
  GgufWriter& add_u32_array(std::string_view key, std::initializer_list<std::uint32_t> v) {
    return add_u32_array(key, std::span<const std::uint32_t>(v.begin(), v.size()));
  }
  GgufWriter& add_i32_array(std::string_view key, std::initializer_list<std::int32_t> v) {
    return add_i32_array(key, std::span<const std::int32_t>(v.begin(), v.size()));
  }
  GgufWriter& add_f32_array(std::string_view key, std::initializer_list<float> v) {
    return add_f32_array(key, std::span<const float>(v.begin(), v.size()));
  }

  // Tensors, in insertion order. The bytes are stored as given: their length is not
  // checked against the dims, so a short buffer gives a tensor that runs past the end.
  // Each tensor's offset is the previous tensor's end rounded up to the layout
  // alignment, unless overridden with set_tensor_offset.
  GgufWriter& add_tensor(std::string_view name, gguf::GgmlType type, std::vector<std::uint64_t> dims,
                         std::vector<std::uint8_t> bytes);
  // Any type id (41 and above included).
  GgufWriter& add_tensor(std::string_view name, std::uint32_t type_id, std::vector<std::uint64_t> dims,
                         std::vector<std::uint8_t> bytes);
  // F32 tensor from values.
  GgufWriter& add_tensor_f32(std::string_view name, std::vector<std::uint64_t> dims, std::span<const float> values);
  // A tensor of zero bytes, sized from the type's block layout (rows × row bytes).
  GgufWriter& add_tensor_zeros(std::string_view name, gguf::GgmlType type, std::vector<std::uint64_t> dims);

  // --- Knobs for broken files -------------------------------------------------
  GgufWriter& set_magic(std::uint32_t magic) { magic_ = magic; return *this; }
  GgufWriter& set_version(std::uint32_t version) { version_ = version; return *this; }
  // Counts written in the header instead of the real ones.
  GgufWriter& set_tensor_count(std::uint64_t n) { tensor_count_ = n; return *this; }
  GgufWriter& set_kv_count(std::uint64_t n) { kv_count_ = n; return *this; }
  // Alignment used for padding and offsets. By default it is the value of a uint32
  // "general.alignment" entry that is a non-zero power of two, else 32.
  GgufWriter& set_layout_alignment(std::uint64_t a) { layout_alignment_ = a; return *this; }
  // Relative data offset written for the named tensor (its bytes still go where
  // the normal layout puts them).
  GgufWriter& set_tensor_offset(std::string_view name, std::uint64_t offset);
  // A raw metadata record (key, type and value bytes all up to the caller); counted.
  GgufWriter& add_raw_kv_record(std::span<const std::uint8_t> record);
  // A raw tensor record; counted as a tensor, no data.
  GgufWriter& add_raw_tensor_record(std::span<const std::uint8_t> record);
  // Whether the data section is padded to the alignment when there are no tensors
  // (default: no padding, the image ends after the metadata).
  GgufWriter& pad_empty_data_section(bool on) { pad_empty_ = on; return *this; }
  // Bytes appended after everything else.
  GgufWriter& append_raw(std::span<const std::uint8_t> bytes);
  // Cut the image to n bytes (when it is longer).
  GgufWriter& truncate_at(std::size_t n) { truncate_ = n; return *this; }

  // Builds the image.
  std::vector<std::uint8_t> bytes(Layout* layout = nullptr) const;
  // Writes the image to a file (created or replaced); WriteFailed on error.
  Status write_file(const std::string& path, Layout* layout = nullptr) const;

  std::uint64_t layout_alignment() const;

 private:
  struct Record {
    std::vector<std::uint8_t> bytes;  // the complete record
  };
  struct Tensor {
    std::vector<std::uint8_t> head;   // name, dims count, dims, type id (offset follows)
    std::string name;
    std::optional<std::uint64_t> offset_override;
    std::vector<std::uint8_t> data;
    bool raw = false;                 // a raw record: head holds it all, no offset, no data
  };

  std::uint32_t magic_ = 0x46554747;
  std::uint32_t version_ = 3;
  std::optional<std::uint64_t> tensor_count_;
  std::optional<std::uint64_t> kv_count_;
  std::optional<std::uint64_t> layout_alignment_;
  std::optional<std::uint32_t> alignment_key_;  // last uint32 "general.alignment" written
  std::vector<Record> kvs_;
  std::vector<Tensor> tensors_;
  std::vector<std::uint8_t> tail_;
  std::optional<std::size_t> truncate_;
  bool pad_empty_ = false;
};

// Little-endian byte helpers for hand-made records.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v);
void putU64(std::vector<std::uint8_t>& out, std::uint64_t v);
void putStr(std::vector<std::uint8_t>& out, std::string_view s);

}  // namespace testsupport
