/*
 * Parses a GGUF version 3 image into metadata and tensor tables, and maps a model file so those
 * tables can point straight into it. A bounds-checked cursor walks the bytes once, front to back:
 * header, key/value pairs, tensor descriptions. The metadata must come first because it may set
 * the alignment that tensor offsets are tested against, and the data extents can only be checked
 * once the end of the table is known. Strings remain slices of the image while arrays become
 * vectors, so the image must outlive the result. Failures travel as Err values, and the file
 * object owns mapping and descriptor together.
 */
#include "gguf.h"

#include "utf8.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

namespace gguf {

namespace {

// Block layout of one type: a row of n elements takes n / block_elems * block_bytes bytes. For
// Q4_0 a row of 4096 elements is 128 blocks of 18 bytes, 2304 in all. A block_elems of 0 marks a
// type without a layout and must be tested before dividing by it.
struct TypeInfo {
  std::string_view name;
  std::uint32_t block_elems;
  std::uint32_t block_bytes;
};

// Indexed by type id. The interleaved repacks (ids 31-33, 36-38) store the same
// bytes as their plain blocks, only in another order.
constexpr TypeInfo kTypes[] = {
    {"F32", 1, 4},          {"F16", 1, 2},          {"Q4_0", 32, 18},       {"Q4_1", 32, 20},
    {"Q4_2", 0, 0},         {"Q4_3", 0, 0},         {"Q5_0", 32, 22},       {"Q5_1", 32, 24},
    {"Q8_0", 32, 34},       {"Q8_1", 32, 36},       {"Q2_K", 256, 84},      {"Q3_K", 256, 110},
    {"Q4_K", 256, 144},     {"Q5_K", 256, 176},     {"Q6_K", 256, 210},     {"Q8_K", 256, 292},
    {"IQ2_XXS", 256, 66},   {"IQ2_XS", 256, 74},    {"IQ3_XXS", 256, 98},   {"IQ1_S", 256, 50},
    {"IQ4_NL", 32, 18},     {"IQ3_S", 256, 110},    {"IQ2_S", 256, 82},     {"IQ4_XS", 256, 136},
    {"I8", 1, 1},           {"I16", 1, 2},          {"I32", 1, 4},          {"I64", 1, 8},
    {"F64", 1, 8},          {"IQ1_M", 256, 56},     {"BF16", 1, 2},         {"Q4_0_4_4", 32, 18},
    {"Q4_0_4_8", 32, 18},   {"Q4_0_8_8", 32, 18},   {"TQ1_0", 256, 54},     {"TQ2_0", 256, 66},
    {"IQ4_NL_4_4", 32, 18}, {"IQ4_NL_4_8", 32, 18}, {"IQ4_NL_8_8", 32, 18}, {"MXFP4", 32, 17},
    {"NVFP4", 64, 36},
};
constexpr std::uint32_t kTypeCount = sizeof(kTypes) / sizeof(kTypes[0]);
// The position in the table is the type id, so a row added or dropped in the middle would shift
// the layouts after it. This catches a changed count, though not two rows swapped.
static_assert(kTypeCount == 41);

constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF" little-endian
// Limits in bytes, not characters; they are tested after the string itself has been read and found
// to be valid UTF-8.
constexpr std::uint64_t kMaxKeyLen = 65535;
constexpr std::uint64_t kMaxNameLen = 64;
constexpr std::uint32_t kMaxDims = 4;
// The entry counts are 64-bit numbers taken from the file. These caps bound only the memory
// reserved before the first entry is read; the containers still grow past them when the entries
// really exist.
constexpr std::size_t kMapReserveCap = 65536;
constexpr std::size_t kStringReserveCap = 1048576;

// GGUF value type ids.
enum : std::uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7,
  kStr = 8, kArr = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

bool validUtf8(const std::uint8_t* p, std::size_t n) {
  return utf8::valid(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Upper case is refused: "general.alignment" passes, "General.alignment" does not. The caller
// tests byte by byte, so an empty key has nothing to fail on.
bool validKeyByte(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Little-endian reader over the image that never reads past its end.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t pos() const { return pos_; }
  // Cannot wrap: each advance of pos_ is checked against this value first, so pos_ stays at or
  // below the image size.
  std::size_t remaining() const { return data_.size() - pos_; }

  template <class T>
  Result<T> read() {
    static_assert(std::is_trivially_copyable_v<T>);
    if (remaining() < sizeof(T)) return fail(Err::UnexpectedEof);
    T v;
    // Copied rather than read through a cast pointer, because values follow strings of arbitrary
    // length and so may sit at any alignment.
    std::memcpy(&v, data_.data() + pos_, sizeof(T));  // the host is little-endian
    pos_ += sizeof(T);
    return v;
  }

  // Reads an 8-byte length and then that many bytes, with no terminating NUL. The result is a
  // slice of the image, not a copy. After a failure the position may already be past the length,
  // so the parse has to be given up, as the callers do.
  Result<std::string_view> readString() {
    auto len = read<std::uint64_t>();
    if (!len) return fail(len.error());
    // Compared as 64-bit values before the cast, and without adding to pos_, so a huge length
    // cannot wrap around and pass.
    if (*len > remaining()) return fail(Err::UnexpectedEof);
    const std::uint8_t* p = data_.data() + pos_;
    std::size_t n = static_cast<std::size_t>(*len);
    if (!validUtf8(p, n)) return fail(Err::InvalidUtf8String);
    pos_ += n;
    return std::string_view(reinterpret_cast<const char*>(p), n);
  }

  // count scalars of width sizeof(T) into a fresh vector; the count is compared
  // with the remaining bytes before anything is allocated.
  template <class T>
  Result<std::vector<T>> readScalars(std::uint64_t count) {
    // Divides instead of multiplying: 2^61 elements of 8 bytes would wrap to a product of 0 and
    // pass.
    if (count > remaining() / sizeof(T)) return fail(Err::UnexpectedEof);
    std::vector<T> out(static_cast<std::size_t>(count));
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (count) std::memcpy(out.data(), data_.data() + pos_, out.size() * sizeof(T));
    pos_ += out.size() * sizeof(T);
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Reads the element type, the count and then the elements. A nested array is refused before its
// count is read, but an unknown element type only after it, so an image cut off inside the count
// reports UnexpectedEof instead.
Result<MetadataValue> readArray(Cursor& c) {
  auto elem = c.read<std::uint32_t>();
  if (!elem) return fail(elem.error());
  if (*elem == kArr) return fail(Err::ArrayOfArrays);
  auto count = c.read<std::uint64_t>();
  if (!count) return fail(count.error());
  if (*elem > kF64) return fail(Err::UnknownArrayComponentType);

  // The vector's element type selects the variant alternative, so each case below must read
  // exactly the type that its id names.
  auto wrap = [](auto r) -> Result<MetadataValue> {
    if (!r) return fail(r.error());
    return MetadataValue{std::move(*r)};
  };
  switch (*elem) {
    case kU8: return wrap(c.readScalars<std::uint8_t>(*count));
    case kI8: return wrap(c.readScalars<std::int8_t>(*count));
    case kU16: return wrap(c.readScalars<std::uint16_t>(*count));
    case kI16: return wrap(c.readScalars<std::int16_t>(*count));
    case kU32: return wrap(c.readScalars<std::uint32_t>(*count));
    case kI32: return wrap(c.readScalars<std::int32_t>(*count));
    case kF32: return wrap(c.readScalars<float>(*count));
    case kU64: return wrap(c.readScalars<std::uint64_t>(*count));
    case kI64: return wrap(c.readScalars<std::int64_t>(*count));
    case kF64: return wrap(c.readScalars<double>(*count));
    case kBool: {
      auto r = c.readScalars<std::uint8_t>(*count);
      if (!r) return fail(r.error());
      // The file may hold any nonzero byte for true; storing 1 keeps the promise that bool arrays
      // contain only 0 and 1.
      for (auto& b : *r) b = b != 0;
      // The wrapper type keeps bools apart from an array of uint8, which would otherwise land in
      // the same alternative and be missed by as_bool_array.
      return MetadataValue{MetadataValue::BoolArray{std::move(*r)}};
    }
    case kStr: {
      std::vector<std::string_view> out;
      out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, kStringReserveCap)));
      // Each string uses at least the 8 bytes of its length, so a count larger than the image can
      // hold ends in UnexpectedEof instead of running on.
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto s = c.readString();
        if (!s) return fail(s.error());
        out.push_back(*s);
      }
      return MetadataValue{std::move(out)};
    }
  }
  return fail(Err::UnknownArrayComponentType);  // not reached
}

// Reads one value of the given type id. The C++ type read decides the variant alternative, which
// is how kind() later reports the type the file declared.
Result<MetadataValue> readValue(Cursor& c, std::uint32_t type) {
  auto wrap = [](auto r) -> Result<MetadataValue> {
    if (!r) return fail(r.error());
    return MetadataValue{*r};
  };
  switch (type) {
    case kU8: return wrap(c.read<std::uint8_t>());
    case kI8: return wrap(c.read<std::int8_t>());
    case kU16: return wrap(c.read<std::uint16_t>());
    case kI16: return wrap(c.read<std::int16_t>());
    case kU32: return wrap(c.read<std::uint32_t>());
    case kI32: return wrap(c.read<std::int32_t>());
    case kF32: return wrap(c.read<float>());
    case kBool: {
      auto b = c.read<std::uint8_t>();
      if (!b) return fail(b.error());
      return MetadataValue{*b != 0};
    }
    case kStr: return wrap(c.readString());
    case kArr: return readArray(c);
    case kU64: return wrap(c.read<std::uint64_t>());
    case kI64: return wrap(c.read<std::int64_t>());
    case kF64: return wrap(c.read<double>());
  }
  return fail(Err::InvalidValueType);
}

// Returns true on overflow, and even then stores the wrapped product in *out, so the result must
// be tested before the value is used. Passing an input's own address as out works because the
// inputs are taken by value.
bool mulOverflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  return __builtin_mul_overflow(a, b, out);
}

// The tensor's data must lie inside an image of `size` bytes.
Status checkExtent(const TensorEntry& e, std::uint64_t data_offset, std::uint64_t size) {
  // The product is not used further down; the loop exists so that element_count() on an accepted
  // entry cannot overflow.
  std::uint64_t elems = 1;
  for (auto d : e.dims) {
    if (mulOverflows(elems, d, &elems)) return fail(Err::TensorOutOfBounds);
  }
  std::uint64_t base;
  // A start exactly at the end of the image passes here; the last check then admits it only if the
  // tensor has no bytes.
  if (__builtin_add_overflow(data_offset, e.offset, &base) || base > size) {
    return fail(Err::TensorOutOfBounds);
  }
  const std::uint32_t be = GgmlType_blockElems(e.ty);
  const std::uint32_t bb = GgmlType_blockBytes(e.ty);
  if (be == 0) return {};  // no layout known: only the start is checked
  // Without extents the tensor is a single element, which only the types with one-element blocks
  // can hold; for the others 1 is not a whole block.
  const std::uint64_t row_elems = e.dims.empty() ? 1 : e.dims[0];
  if (row_elems % be != 0) return fail(Err::NotBlockMultiple);
  std::uint64_t bytes;
  // For Q4_K with extents 512 x 10, a row is 2 blocks of 144 bytes, 288, and the tensor is 2880
  // bytes. rows() multiplies unchecked, but the loop above has bounded the full product; with a
  // first extent of 0 the byte count is 0 whatever rows() gives.
  if (mulOverflows(row_elems / be, bb, &bytes) || mulOverflows(bytes, e.rows(), &bytes)) {
    return fail(Err::TensorOutOfBounds);
  }
  // base is at most size by now, so the subtraction cannot wrap, whereas base + bytes could.
  if (bytes > size - base) return fail(Err::TensorOutOfBounds);
  return {};
}

// Returns the first error met and drops the partly filled tables. Allocation failures leave as
// std::bad_alloc, which Gguf::parse turns into an error.
Result<Gguf> parseImpl(std::span<const std::uint8_t> bytes) {
  Cursor c(bytes);
  Gguf g;

  auto magic = c.read<std::uint32_t>();
  if (!magic) return fail(magic.error());
  if (*magic != kMagic) return fail(Err::InvalidMagic);
  auto version = c.read<std::uint32_t>();
  if (!version) return fail(version.error());
  if (*version != 3) return fail(Err::UnsupportedVersion);
  auto n_tensors = c.read<std::uint64_t>();
  if (!n_tensors) return fail(n_tensors.error());
  auto n_kv = c.read<std::uint64_t>();
  if (!n_kv) return fail(n_kv.error());

  g.metadata_map.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n_kv, kMapReserveCap)));
  for (std::uint64_t i = 0; i < *n_kv; ++i) {
    auto key = c.readString();
    if (!key) return fail(key.error());
    if (key->size() > kMaxKeyLen) return fail(Err::MetadataKeyTooLong);
    for (char ch : *key) {
      if (!validKeyByte(static_cast<std::uint8_t>(ch))) return fail(Err::InvalidMetadataKey);
    }
    auto type = c.read<std::uint32_t>();
    if (!type) return fail(type.error());
    if (*type > kF64) return fail(Err::InvalidValueType);
    auto value = readValue(c, *type);
    if (!value) return fail(value.error());
    // The map refuses a second value for the same key, and the whole image is refused with it
    // rather than letting the first or last one win.
    if (!g.metadata_map.insert(*key, std::move(*value))) return fail(Err::DuplicateMetadataKey);
  }

  g.alignment = 32;
  if (const MetadataValue* a = g.metadata("general.alignment")) {
    const auto* v = std::get_if<std::uint32_t>(&a->v);
    // Only a uint32 value counts: the same number stored as another integer type is refused. It
    // must be a power of two; 1 is accepted.
    if (!v || *v == 0 || !std::has_single_bit(*v)) return fail(Err::InvalidAlignment);
    g.alignment = *v;
  }

  g.tensor_map.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n_tensors, kMapReserveCap)));
  for (std::uint64_t i = 0; i < *n_tensors; ++i) {
    TensorEntry e;
    auto name = c.readString();
    if (!name) return fail(name.error());
    if (name->size() > kMaxNameLen) return fail(Err::TensorNameTooLong);
    e.name = *name;
    auto n_dims = c.read<std::uint32_t>();
    if (!n_dims) return fail(n_dims.error());
    if (*n_dims > kMaxDims) return fail(Err::TooManyDimensions);
    // Zero dimensions are allowed and give a tensor of one element.
    e.dims.resize(*n_dims);
    for (auto& d : e.dims) {
      auto v = c.read<std::uint64_t>();
      if (!v) return fail(v.error());
      d = *v;
    }
    auto type = c.read<std::uint32_t>();
    if (!type) return fail(type.error());
    auto ty = GgmlType_from_id(*type);
    if (!ty) return fail(ty.error());
    e.ty = *ty;
    auto offset = c.read<std::uint64_t>();
    if (!offset) return fail(offset.error());
    // Offsets are relative to the data section. With alignment 32, 4096 is accepted and 4100 is
    // refused, as it leaves 4 over.
    if (*offset % g.alignment != 0) return fail(Err::UnalignedTensorOffset);
    e.offset = *offset;
    // Moving the entry only copies its name, which is a view, so the key argument is right in
    // whichever order the two arguments are evaluated.
    if (!g.tensor_map.insert(e.name, std::move(e))) return fail(Err::DuplicateTensorName);
  }

  // The position is at most the image size, so rounding up cannot overflow.
  const std::uint64_t pos = c.pos();
  // Rounds up to the next multiple: tables ending at byte 1000 with alignment 32 put the data at
  // (1000 + 31) / 32 * 32 = 1024.
  g.tensor_data_offset = (pos + g.alignment - 1) / g.alignment * g.alignment;
  g.version = 3;

  // Tensor data must lie inside the image. Every tensor starts at or after
  // tensor_data_offset, so with at least one tensor its check also keeps the data
  // section's start inside. Without tensors nothing is read from the data section,
  // and a file that ends unpadded after its tables is fine.
  const std::uint64_t size = bytes.size();
  for (const auto& [name, e] : g.tensor_map.items()) {
    if (auto st = checkExtent(e, g.tensor_data_offset, size); !st) return fail(st.error());
  }
  return g;
}

}  // namespace

// Ids 4 and 5 are accepted although they have no block layout; checkExtent then tests only where
// their data starts.
Result<GgmlType> GgmlType_from_id(std::uint32_t id) {
  if (id >= kTypeCount) return fail(Err::UnknownGgmlType);
  return static_cast<GgmlType>(id);
}

// The enum can hold any 32-bit number through a cast, so the id is range-checked before it indexes
// the table.
std::string_view GgmlType_name(GgmlType t) {
  auto id = static_cast<std::uint32_t>(t);
  return id < kTypeCount ? kTypes[id].name : std::string_view("unknown");
}

std::uint32_t GgmlType_blockElems(GgmlType t) {
  auto id = static_cast<std::uint32_t>(t);
  return id < kTypeCount ? kTypes[id].block_elems : 0;
}

std::uint32_t GgmlType_blockBytes(GgmlType t) {
  auto id = static_cast<std::uint32_t>(t);
  return id < kTypeCount ? kTypes[id].block_bytes : 0;
}

// ---------------------------------------------------------------------------
// Typed readers

MetadataValue::MetadataValue() = default;
MetadataValue::MetadataValue(Variant value) : v(std::move(value)) {}
MetadataValue::MetadataValue(const MetadataValue&) = default;
MetadataValue::MetadataValue(MetadataValue&&) noexcept = default;
MetadataValue& MetadataValue::operator=(const MetadataValue&) = default;
MetadataValue& MetadataValue::operator=(MetadataValue&&) noexcept = default;
MetadataValue::~MetadataValue() = default;

// Widens integers and bools. Floating-point values give nullopt even when they are whole numbers,
// as do strings and arrays.
std::optional<std::int64_t> MetadataValue::as_i64() const {
  switch (kind()) {
    case uint8: return std::get<std::uint8_t>(v);
    case int8: return std::get<std::int8_t>(v);
    case uint16: return std::get<std::uint16_t>(v);
    case int16: return std::get<std::int16_t>(v);
    case uint32: return std::get<std::uint32_t>(v);
    case int32: return std::get<std::int32_t>(v);
    case boolean: return std::get<bool>(v) ? 1 : 0;
    case uint64: {
      // A value above the largest i64 does not fit; it is not wrapped to a negative.
      auto u = std::get<std::uint64_t>(v);
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case int64: return std::get<std::int64_t>(v);
    default: return std::nullopt;
  }
}

// Goes through as_i64, so any integer width is accepted if the value fits: a uint64 of 7 gives 7,
// an int8 of -1 or a uint64 of 5000000000 gives nullopt, and a bool gives 0 or 1.
std::optional<std::uint32_t> MetadataValue::as_u32() const {
  auto i = as_i64();
  if (!i || *i < 0 || *i > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(*i);
}

std::optional<double> MetadataValue::as_f64() const {
  switch (kind()) {
    case float32: return static_cast<double>(std::get<float>(v));
    case float64: return std::get<double>(v);
    // Handled before as_i64, which would refuse values above the int64 maximum. Integers beyond
    // 2^53 may be rounded to the nearest double.
    case uint64: return static_cast<double>(std::get<std::uint64_t>(v));
    default: break;
  }
  auto i = as_i64();
  if (!i) return std::nullopt;
  return static_cast<double>(*i);
}

std::optional<bool> MetadataValue::as_bool() const {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  return std::nullopt;
}

std::optional<std::string_view> MetadataValue::as_str() const {
  if (const auto* s = std::get_if<Str>(&v)) return *s;
  return std::nullopt;
}

// The span points into the vector held by this value, so it ends with the value; the strings in it
// point further on, into the image.
std::optional<std::span<const std::string_view>> MetadataValue::as_str_array() const {
  if (const auto* a = std::get_if<std::vector<Str>>(&v)) return std::span<const std::string_view>(*a);
  return std::nullopt;
}

// Matches the stored type exactly: an array written as uint32 is not returned here, so code that
// takes either signedness has to ask both readers.
std::optional<std::span<const std::int32_t>> MetadataValue::as_i32_array() const {
  if (const auto* a = std::get_if<std::vector<std::int32_t>>(&v)) return std::span<const std::int32_t>(*a);
  return std::nullopt;
}

std::optional<std::span<const std::uint32_t>> MetadataValue::as_u32_array() const {
  if (const auto* a = std::get_if<std::vector<std::uint32_t>>(&v)) return std::span<const std::uint32_t>(*a);
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> MetadataValue::as_bool_array() const {
  if (const auto* a = std::get_if<BoolArray>(&v)) return std::span<const std::uint8_t>(a->v);
  return std::nullopt;
}

// ---------------------------------------------------------------------------

std::uint64_t TensorEntry::element_count() const {
  // Starting at 1 makes a tensor without extents one element. The product is unchecked; for
  // entries from Gguf::parse, checkExtent has already ruled out overflow.
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  return n;
}

// Extents 4096 x 32 x 2 give 64 rows.
std::uint64_t TensorEntry::rows() const {
  std::uint64_t n = 1;
  for (std::size_t i = 1; i < dims.size(); ++i) n *= dims[i];
  return n;
}

Result<Gguf> Gguf::parse(std::span<const std::uint8_t> bytes) {
  try {
    return parseImpl(bytes);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// The object is allocated before the descriptor exists, so running out of memory there leaves
// nothing to close. Until the mapping is stored in the object, each failing branch has to close
// the descriptor itself.
Result<std::unique_ptr<ModelFile>> ModelFile::open(std::string_view path) {
  std::unique_ptr<ModelFile> mf;
  try {
    mf.reset(new ModelFile());
    mf->path_.assign(path);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }

  // A path with a NUL inside would name another file.
  if (path.find('\0') != std::string_view::npos) return fail(Err::OpenFailed);
  int fd = ::open(mf->path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Err::OpenFailed);
  off_t end = ::lseek(fd, 0, SEEK_END);
  // An empty file cannot be mapped, and something that cannot seek, such as a pipe, gives -1; both
  // count as a failed open.
  if (end <= 0) {
    ::close(fd);
    return fail(Err::OpenFailed);
  }
  const std::size_t size = static_cast<std::size_t>(end);
  // Read-only and shared: the pages are the file's own page cache, which the kernel
  // can drop and read back at will; nothing is copied per process.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return fail(Err::MmapFailed);
  }
  (void)::madvise(p, size, MADV_WILLNEED);
  // From here on the destructor unmaps and closes, also when parsing fails.
  mf->data_ = static_cast<const std::uint8_t*>(p);
  mf->size_ = size;
  mf->fd_ = fd;

  auto g = Gguf::parse(mf->mapping());
  if (!g) return fail(g.error());
  // Moving the tables keeps their slices valid, because these point into the mapping and not into
  // the Gguf object.
  mf->gguf_ = std::move(*g);
  return mf;
}

// Widens the range to whole pages: with 4096-byte pages, offset 5000 and 100 bytes, it covers 4096
// to 8192. Neighbouring data on those pages is dropped too, which costs only a re-read, since the
// mapping is never written.
void ModelFile::release(std::uint64_t offset, std::uint64_t bytes) const {
  if (data_ == nullptr || bytes == 0 || offset >= size_) return;
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // The length is cut to what follows offset before the addition, so a huge length means "to the
  // end" and cannot wrap.
  const std::uint64_t end = std::min<std::uint64_t>(size_, offset + std::min<std::uint64_t>(bytes, size_ - offset));
  const std::uint64_t a = offset / page * page;
  const std::uint64_t b = (end + page - 1) / page * page;
  (void)::madvise(const_cast<std::uint8_t*>(data_) + a, b - a, MADV_DONTNEED);
}

bool ModelFile::read(std::uint64_t offset, std::span<std::uint8_t> dst) const {
  // The offset is tested first, so the subtraction cannot wrap. An empty dst is accepted even at
  // the very end of the file.
  if (fd_ < 0 || offset > size_ || dst.size() > size_ - offset) return false;
  std::size_t done = 0;
  while (done < dst.size()) {
    // pread takes its own offset and leaves the descriptor's position alone, so several threads
    // can read through the one descriptor at once.
    const ssize_t n = ::pread(fd_, dst.data() + done, dst.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // 0 bytes means the file has become shorter since it was opened. dst may be partly filled when
    // false is returned.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Also runs on objects that open() gave up on early, whose null pointer and -1 descriptor mean
// there is nothing to undo.
ModelFile::~ModelFile() {
  if (data_) (void)::munmap(const_cast<std::uint8_t*>(data_), size_);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace gguf
