// Read-only GGUF (version 3) model files: one private mapping, metadata and tensor
// tables parsed into insertion-ordered maps of slices into the mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "err.h"

namespace gguf {

// GGML tensor element types, numbered as in GGML (removed and repack ids included).
enum class GgmlType : std::uint32_t {
  F32 = 0, F16 = 1, Q4_0 = 2, Q4_1 = 3, Q4_2 = 4, Q4_3 = 5,
  Q5_0 = 6, Q5_1 = 7, Q8_0 = 8, Q8_1 = 9, Q2_K = 10, Q3_K = 11,
  Q4_K = 12, Q5_K = 13, Q6_K = 14, Q8_K = 15, IQ2_XXS = 16, IQ2_XS = 17,
  IQ3_XXS = 18, IQ1_S = 19, IQ4_NL = 20, IQ3_S = 21, IQ2_S = 22, IQ4_XS = 23,
  I8 = 24, I16 = 25, I32 = 26, I64 = 27, F64 = 28, IQ1_M = 29,
  BF16 = 30, Q4_0_4_4 = 31, Q4_0_4_8 = 32, Q4_0_8_8 = 33, TQ1_0 = 34, TQ2_0 = 35,
  IQ4_NL_4_4 = 36, IQ4_NL_4_8 = 37, IQ4_NL_8_8 = 38, MXFP4 = 39, NVFP4 = 40,
};

// GgmlType.from_id: ids 0..40, else UnknownGgmlType.
Result<GgmlType> GgmlType_from_id(std::uint32_t id);
// GgmlType.name: "F32", "Q8_0", ...
std::string_view GgmlType_name(GgmlType t);
// GGML block layout of every type id: elements and bytes per block. Both are 0 for
// the removed Q4_2 and Q4_3, whose layout is not defined any more.
std::uint32_t GgmlType_blockElems(GgmlType t);
std::uint32_t GgmlType_blockBytes(GgmlType t);

// One metadata value. Alternatives are in the order of the file's value kinds:
// 12 scalars, then 12 arrays. Strings are slices into the mapping.
struct MetadataValue {
  using Str = std::string_view;
  // Bool arrays keep one byte per element (0 or 1).
  struct BoolArray {
    std::vector<std::uint8_t> v;
  };
  using Variant = std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t,
                               std::int32_t, float, bool, Str, std::uint64_t, std::int64_t, double,
                               std::vector<std::uint8_t>, std::vector<std::int8_t>,
                               std::vector<std::uint16_t>, std::vector<std::int16_t>,
                               std::vector<std::uint32_t>, std::vector<std::int32_t>,
                               std::vector<float>, BoolArray, std::vector<Str>,
                               std::vector<std::uint64_t>, std::vector<std::int64_t>,
                               std::vector<double>>;
  // Index of each member in Variant.
  enum Kind : std::size_t {
    uint8, int8, uint16, int16, uint32, int32, float32, boolean, string, uint64, int64, float64,
    arr_uint8, arr_int8, arr_uint16, arr_int16, arr_uint32, arr_int32, arr_float32, arr_bool,
    arr_string, arr_uint64, arr_int64, arr_float64,
  };

  Variant v;

  // The special members are defined with the parser: the variant's, with their visit
  // tables for two dozen alternatives, cost more to compile than most files that hold a
  // parsed header, and each such file would make its own copy.
  MetadataValue();
  explicit MetadataValue(Variant value);
  MetadataValue(const MetadataValue&);
  MetadataValue(MetadataValue&&) noexcept;
  MetadataValue& operator=(const MetadataValue&);
  MetadataValue& operator=(MetadataValue&&) noexcept;
  ~MetadataValue();

  Kind kind() const { return static_cast<Kind>(v.index()); }

  // Typed readers: nullopt when the value does not fit (never converts between
  // arrays and scalars).
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint32_t> as_u32() const;
  std::optional<double> as_f64() const;
  std::optional<bool> as_bool() const;
  std::optional<std::string_view> as_str() const;
  std::optional<std::span<const std::string_view>> as_str_array() const;
  std::optional<std::span<const std::int32_t>> as_i32_array() const;
  std::optional<std::span<const std::uint32_t>> as_u32_array() const;
  // Bool arrays as bytes, each 0 or 1.
  std::optional<std::span<const std::uint8_t>> as_bool_array() const;
};

struct TensorEntry {
  std::string_view name;                // at most 64 bytes
  std::vector<std::uint64_t> dims;      // 0..4 extents; dims[0] = elements per row
  std::uint64_t offset = 0;             // relative to tensor_data_offset
  GgmlType ty = GgmlType::F32;

  std::uint64_t element_count() const;  // product of extents (1 without extents)
  std::uint64_t rows() const;           // product of the extents after the first (1 for 0 or 1 extents)
};

// Insertion-ordered map from a slice key to a value.
template <class V>
class OrderedMap {
 public:
  const V* find(std::string_view k) const {
    auto it = index_.find(k);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(std::string_view k) const { return index_.contains(k); }
  // Returns false (and leaves the map unchanged) when the key is present.
  bool insert(std::string_view k, V v) {
    if (index_.contains(k)) return false;
    index_.emplace(k, items_.size());
    items_.emplace_back(k, std::move(v));
    return true;
  }
  void reserve(std::size_t n) {
    index_.reserve(n);
    items_.reserve(n);
  }
  std::size_t size() const { return items_.size(); }
  const std::vector<std::pair<std::string_view, V>>& items() const { return items_; }

 private:
  std::unordered_map<std::string_view, std::size_t> index_;
  std::vector<std::pair<std::string_view, V>> items_;
};

struct Gguf {
  std::uint64_t alignment = 32;
  std::uint64_t tensor_data_offset = 0;
  OrderedMap<MetadataValue> metadata_map;
  OrderedMap<TensorEntry> tensor_map;
  std::uint32_t version = 3;

  const MetadataValue* metadata(std::string_view key) const { return metadata_map.find(key); }
  const TensorEntry* tensor(std::string_view name) const { return tensor_map.find(name); }
  bool has_tensor(std::string_view name) const { return tensor_map.contains(name); }
  const std::vector<std::pair<std::string_view, TensorEntry>>& tensors() const { return tensor_map.items(); }

  // Parses a whole GGUF image held in memory (the mapping of a file). Besides the
  // header, metadata and tensor table it checks that the tensor data lies inside
  // the image: with at least one tensor, tensor_data_offset must not pass the end;
  // each tensor's first extent must be a whole number of blocks (NotBlockMultiple)
  // and its bytes must end inside the image without any size product overflowing
  // (TensorOutOfBounds). Types without a block layout (Q4_2, Q4_3) only need their
  // start inside the image. So no read through a parsed entry leaves the image.
  // Keys, strings and names are slices into `bytes`, which must outlive the result.
  static Result<Gguf> parse(std::span<const std::uint8_t> bytes);
};

class ModelFile {
 public:
  // Maps and parses the file (see Gguf::parse): a file cut short, or whose tensor
  // table points past its end, is refused with a named error.
  static Result<std::unique_ptr<ModelFile>> open(std::string_view path);
  ~ModelFile();  // close: unmaps
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  const std::string& path() const { return path_; }
  const Gguf& gguf() const { return gguf_; }
  std::span<const std::uint8_t> mapping() const { return {data_, size_}; }
  // Absolute byte offset of a tensor's data in the mapping.
  std::uint64_t tensor_base(const TensorEntry& e) const { return gguf_.tensor_data_offset + e.offset; }
  // Pointer to a tensor's first byte.
  const std::uint8_t* tensor_data(const TensorEntry& e) const { return data_ + tensor_base(e); }
  // Lets the process stop holding the pages that cover [offset, offset + bytes) of the
  // mapping: they leave its resident set and are read back from the file if touched
  // again (the contents never change). For weights that live on in another form.
  void release(std::uint64_t offset, std::uint64_t bytes) const;
  // Copies [offset, offset + dst.size()) of the file into dst through the page cache
  // without mapping it: the pages stay out of the resident set, where a read through the
  // mapping brings in the whole of each page-cache folio it touches (up to 2 MiB on
  // kernels that cache files in large folios). For a few scattered rows, such as
  // embedding lookups. False when the range lies past the end or the read fails.
  bool read(std::uint64_t offset, std::span<std::uint8_t> dst) const;

 private:
  ModelFile() = default;
  std::string path_;
  Gguf gguf_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int fd_ = -1;
};

}  // namespace gguf
