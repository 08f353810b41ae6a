/*
 * Builds GGUF images in memory or on disk, including deliberately inconsistent ones. The add calls
 * encode metadata and tensor descriptions into byte records at once and keep them in call order.
 * Building then runs emit, which computes the data offsets, sends header, records, padding, data
 * and tail through a Sink, and notes the section boundaries in a Layout. bytes and write_file
 * share emit and differ in where their Sink delivers. Both are const, so one writer can be built
 * repeatedly.
 */
#include "support/gguf_writer.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace testsupport {

namespace {

// Copies the object bytes of v, so T must be trivially copyable and its size sets the width of the
// field. Callers therefore cast sizes and type ids to the exact integer type.
template <class T>
void putLe(std::vector<std::uint8_t>& out, T v) {
  const std::size_t n = out.size();
  out.resize(n + sizeof(T));
  std::memcpy(out.data() + n, &v, sizeof(T));  // the host is little-endian
}

// T must have the width that t has in the file; nothing here compares them.
template <class T>
GgufValue scalar(GgufType t, T v) {
  GgufValue r{static_cast<std::uint32_t>(t), {}};
  putLe(r.payload, v);
  return r;
}

// An array payload is a u32 element type, a u64 count and the elements without padding, so an
// empty array still takes 12 bytes.
template <class T>
GgufValue scalarArray(GgufType t, std::span<const T> v) {
  GgufValue r{static_cast<std::uint32_t>(GgufType::Arr), {}};
  putLe(r.payload, static_cast<std::uint32_t>(t));
  putLe(r.payload, static_cast<std::uint64_t>(v.size()));
  for (const T& x : v) putLe(r.payload, x);
  return r;
}

// Receives the image in order; stops storing once the truncation point is reached.
class Sink {
 public:
  Sink(std::optional<std::size_t> limit, std::function<bool(const std::uint8_t*, std::size_t)> out)
      : limit_(limit), out_(std::move(out)) {}

  void put(const std::uint8_t* p, std::size_t n) {
    std::size_t keep = n;
    // With a limit of 10, 5 bytes arriving at position 8 are cut to 2, and later calls keep none.
    if (limit_) keep = pos_ >= *limit_ ? 0 : std::min(n, *limit_ - pos_);
    // After a failed write ok_ stays false and nothing more is passed on.
    if (keep && ok_) ok_ = out_(p, keep);
    // The position counts the dropped bytes too, so padding and the recorded layout come out as
    // for the whole image.
    pos_ += n;
  }
  void put(const std::vector<std::uint8_t>& v) { put(v.data(), v.size()); }
  void zeros(std::size_t n) {
    static const std::uint8_t z[4096] = {};
    while (n) {
      // Sent in pieces of the buffer's size: 10000 zeros go out as 4096, 4096 and 1808.
      std::size_t k = std::min(n, sizeof(z));
      put(z, k);
      n -= k;
    }
  }
  std::size_t pos() const { return pos_; }
  std::size_t written() const { return limit_ ? std::min(pos_, *limit_) : pos_; }
  bool ok() const { return ok_; }

 private:
  std::optional<std::size_t> limit_;
  std::function<bool(const std::uint8_t*, std::size_t)> out_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Uses division rather than a bit mask, so a need not be a power of two: 33 goes to 64 for a = 32,
// and 100 to 144 for a = 48. Zero leaves x as it is.
std::size_t alignUp(std::size_t x, std::uint64_t a) { return a ? (x + a - 1) / a * a : x; }

}  // namespace

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) { putLe(out, v); }
void putU64(std::vector<std::uint8_t>& out, std::uint64_t v) { putLe(out, v); }
// GGUF strings carry a u64 length and no terminator.
void putStr(std::vector<std::uint8_t>& out, std::string_view s) {
  putLe(out, static_cast<std::uint64_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// ---------------------------------------------------------------------------
// GgufValue

GgufValue GgufValue::u8(std::uint8_t v) { return scalar(GgufType::U8, v); }
GgufValue GgufValue::i8(std::int8_t v) { return scalar(GgufType::I8, v); }
GgufValue GgufValue::u16(std::uint16_t v) { return scalar(GgufType::U16, v); }
GgufValue GgufValue::i16(std::int16_t v) { return scalar(GgufType::I16, v); }
GgufValue GgufValue::u32(std::uint32_t v) { return scalar(GgufType::U32, v); }
GgufValue GgufValue::i32(std::int32_t v) { return scalar(GgufType::I32, v); }
GgufValue GgufValue::f32(float v) { return scalar(GgufType::F32, v); }
GgufValue GgufValue::boolean(bool v) { return scalar(GgufType::Bool, static_cast<std::uint8_t>(v)); }
// Keeps the byte as given, so a bool other than 0 or 1 can be written.
GgufValue GgufValue::boolByte(std::uint8_t raw) { return scalar(GgufType::Bool, raw); }
GgufValue GgufValue::u64(std::uint64_t v) { return scalar(GgufType::U64, v); }
GgufValue GgufValue::i64(std::int64_t v) { return scalar(GgufType::I64, v); }
GgufValue GgufValue::f64(double v) { return scalar(GgufType::F64, v); }

GgufValue GgufValue::str(std::string_view s) {
  GgufValue r{static_cast<std::uint32_t>(GgufType::Str), {}};
  putStr(r.payload, s);
  return r;
}

GgufValue GgufValue::array(std::uint32_t elem_type, const std::vector<GgufValue>& elems) {
  GgufValue r{static_cast<std::uint32_t>(GgufType::Arr), {}};
  putLe(r.payload, elem_type);
  putLe(r.payload, static_cast<std::uint64_t>(elems.size()));
  // Just the payloads are joined; the elements' own types are dropped and not compared with
  // elem_type. Since an array's payload begins with its element type and count, arrays can be
  // nested this way.
  for (const auto& e : elems) r.payload.insert(r.payload.end(), e.payload.begin(), e.payload.end());
  return r;
}

GgufValue GgufValue::rawArray(std::uint32_t elem_type, std::uint64_t count, std::span<const std::uint8_t> raw) {
  GgufValue r{static_cast<std::uint32_t>(GgufType::Arr), {}};
  putLe(r.payload, elem_type);
  // The count is written as given and may disagree with the bytes that follow.
  putLe(r.payload, count);
  r.payload.insert(r.payload.end(), raw.begin(), raw.end());
  return r;
}

GgufValue GgufValue::raw(std::uint32_t type, std::span<const std::uint8_t> payload) {
  return GgufValue{type, std::vector<std::uint8_t>(payload.begin(), payload.end())};
}

// ---------------------------------------------------------------------------
// GgufWriter: metadata

GgufWriter& GgufWriter::add(std::string_view key, GgufValue v) {
  // The data layout has to follow the alignment the file declares, so the value is remembered
  // here. A value of another type, or one added as a raw record, is not noticed; of several, the
  // last one counts.
  if (key == "general.alignment" && v.type == static_cast<std::uint32_t>(GgufType::U32) &&
      v.payload.size() == 4) {
    std::uint32_t a;
    std::memcpy(&a, v.payload.data(), 4);
    alignment_key_ = a;
  }
  // A record is the key, the u32 type id and the payload. Repeated keys are kept as separate
  // records.
  Record r;
  putStr(r.bytes, key);
  putLe(r.bytes, v.type);
  r.bytes.insert(r.bytes.end(), v.payload.begin(), v.payload.end());
  kvs_.push_back(std::move(r));
  return *this;
}

GgufWriter& GgufWriter::add_u8_array(std::string_view key, std::span<const std::uint8_t> v) {
  return add(key, scalarArray(GgufType::U8, v));
}
GgufWriter& GgufWriter::add_i8_array(std::string_view key, std::span<const std::int8_t> v) {
  return add(key, scalarArray(GgufType::I8, v));
}
GgufWriter& GgufWriter::add_u16_array(std::string_view key, std::span<const std::uint16_t> v) {
  return add(key, scalarArray(GgufType::U16, v));
}
GgufWriter& GgufWriter::add_i16_array(std::string_view key, std::span<const std::int16_t> v) {
  return add(key, scalarArray(GgufType::I16, v));
}
GgufWriter& GgufWriter::add_u32_array(std::string_view key, std::span<const std::uint32_t> v) {
  return add(key, scalarArray(GgufType::U32, v));
}
GgufWriter& GgufWriter::add_i32_array(std::string_view key, std::span<const std::int32_t> v) {
  return add(key, scalarArray(GgufType::I32, v));
}
GgufWriter& GgufWriter::add_f32_array(std::string_view key, std::span<const float> v) {
  return add(key, scalarArray(GgufType::F32, v));
}
GgufWriter& GgufWriter::add_bool_array(std::string_view key, std::span<const std::uint8_t> v) {
  return add(key, scalarArray(GgufType::Bool, v));
}
GgufWriter& GgufWriter::add_bool_array(std::string_view key, std::initializer_list<bool> v) {
  // Bytes rather than vector<bool>, whose packed bits could not be viewed as a span. The vector
  // lives until the call below has copied it.
  std::vector<std::uint8_t> b(v.begin(), v.end());
  return add_bool_array(key, std::span<const std::uint8_t>(b));
}
GgufWriter& GgufWriter::add_u64_array(std::string_view key, std::span<const std::uint64_t> v) {
  return add(key, scalarArray(GgufType::U64, v));
}
GgufWriter& GgufWriter::add_i64_array(std::string_view key, std::span<const std::int64_t> v) {
  return add(key, scalarArray(GgufType::I64, v));
}
GgufWriter& GgufWriter::add_f64_array(std::string_view key, std::span<const double> v) {
  return add(key, scalarArray(GgufType::F64, v));
}

GgufWriter& GgufWriter::add_str_array(std::string_view key, std::span<const std::string> v) {
  // Built by hand because strings vary in length, which scalarArray cannot encode.
  GgufValue r{static_cast<std::uint32_t>(GgufType::Arr), {}};
  putLe(r.payload, static_cast<std::uint32_t>(GgufType::Str));
  putLe(r.payload, static_cast<std::uint64_t>(v.size()));
  for (const auto& s : v) putStr(r.payload, s);
  return add(key, std::move(r));
}

GgufWriter& GgufWriter::add_str_array(std::string_view key, std::initializer_list<std::string_view> v) {
  GgufValue r{static_cast<std::uint32_t>(GgufType::Arr), {}};
  putLe(r.payload, static_cast<std::uint32_t>(GgufType::Str));
  putLe(r.payload, static_cast<std::uint64_t>(v.size()));
  for (auto s : v) putStr(r.payload, s);
  return add(key, std::move(r));
}

GgufWriter& GgufWriter::add_raw_kv_record(std::span<const std::uint8_t> record) {
  // Stored unparsed, yet it counts as one entry in the default metadata count.
  kvs_.push_back(Record{std::vector<std::uint8_t>(record.begin(), record.end())});
  return *this;
}

// ---------------------------------------------------------------------------
// GgufWriter: tensors

GgufWriter& GgufWriter::add_tensor(std::string_view name, std::uint32_t type_id, std::vector<std::uint64_t> dims,
                                   std::vector<std::uint8_t> bytes) {
  Tensor t;
  t.name.assign(name);
  // The head stops after the type id. The offset that ends a tensor record depends on the sizes of
  // the tensors before it, so emit adds it.
  putStr(t.head, name);
  putLe(t.head, static_cast<std::uint32_t>(dims.size()));
  for (auto d : dims) putLe(t.head, d);
  putLe(t.head, type_id);
  t.data = std::move(bytes);
  tensors_.push_back(std::move(t));
  return *this;
}

GgufWriter& GgufWriter::add_tensor(std::string_view name, gguf::GgmlType type, std::vector<std::uint64_t> dims,
                                   std::vector<std::uint8_t> bytes) {
  return add_tensor(name, static_cast<std::uint32_t>(type), std::move(dims), std::move(bytes));
}

GgufWriter& GgufWriter::add_tensor_f32(std::string_view name, std::vector<std::uint64_t> dims,
                                       std::span<const float> values) {
  std::vector<std::uint8_t> b(values.size() * sizeof(float));
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(b.data(), values.data(), b.size());
  return add_tensor(name, gguf::GgmlType::F32, std::move(dims), std::move(b));
}

GgufWriter& GgufWriter::add_tensor_zeros(std::string_view name, gguf::GgmlType type,
                                         std::vector<std::uint64_t> dims) {
  std::uint64_t be = gguf::GgmlType_blockElems(type), bb = gguf::GgmlType_blockBytes(type);
  std::uint64_t row = dims.empty() ? 1 : dims[0];
  std::uint64_t rows = 1;
  for (std::size_t i = 1; i < dims.size(); ++i) rows *= dims[i];
  // For a type with 32 elements in 34 bytes, dims {64, 3} give 64 / 32 * 34 * 3 = 204 bytes. A row
  // that is not a whole number of blocks is rounded down, and empty dims count as a single
  // element.
  std::uint64_t n = be ? row / be * bb * rows : 0;
  return add_tensor(name, type, std::move(dims), std::vector<std::uint8_t>(n));
}

GgufWriter& GgufWriter::set_tensor_offset(std::string_view name, std::uint64_t offset) {
  // Changes the offset written in the record, not where the data goes. It reaches tensors already
  // added, every one of that name, and an unknown name is ignored. Raw records are skipped because
  // they carry their own offset bytes.
  for (auto& t : tensors_) {
    if (!t.raw && t.name == name) t.offset_override = offset;
  }
  return *this;
}

GgufWriter& GgufWriter::add_raw_tensor_record(std::span<const std::uint8_t> record) {
  Tensor t;
  t.head.assign(record.begin(), record.end());
  // Marks a record that gets no offset from emit and has no data; its bytes must already include
  // the offset if one is wanted.
  t.raw = true;
  tensors_.push_back(std::move(t));
  return *this;
}

GgufWriter& GgufWriter::append_raw(std::span<const std::uint8_t> bytes) {
  // Repeated calls accumulate; the tail follows the last data directly, without alignment.
  tail_.insert(tail_.end(), bytes.begin(), bytes.end());
  return *this;
}

std::uint64_t GgufWriter::layout_alignment() const {
  // An explicit layout alignment wins over the metadata key, even if the two disagree.
  if (layout_alignment_) return *layout_alignment_;
  // A key of 48 is still written to the file, but the data is then laid out with the GGUF default
  // of 32.
  if (alignment_key_ && *alignment_key_ != 0 && std::has_single_bit(*alignment_key_)) return *alignment_key_;
  return 32;
}

// ---------------------------------------------------------------------------
// Building

namespace {

void emit(const GgufWriter& w, std::uint32_t magic, std::uint32_t version, std::uint64_t n_tensors,
          std::uint64_t n_kv, Sink& s, GgufWriter::Layout& lay, auto&& kvs, auto&& tensors,
          const std::vector<std::uint8_t>& tail, bool pad_empty) {
  // Everything below takes positions from the sink, so the steps must stay in file order: header,
  // metadata, tensor records, padding, data, tail.
  const std::uint64_t align = w.layout_alignment();
  std::vector<std::uint8_t> head;
  putLe(head, magic);
  putLe(head, version);
  putLe(head, n_tensors);
  putLe(head, n_kv);
  s.put(head);
  lay.header_end = s.pos();
  for (const auto& r : kvs) {
    s.put(r.bytes);
    lay.kv_ends.push_back(s.pos());
  }

  // Relative offsets of the tensor data in the normal layout.
  std::vector<std::uint64_t> rel;
  std::uint64_t cur = 0;
  bool any = false;
  for (const auto& t : tensors) {
    // With alignment 32, tensors of 10 and 40 bytes get offsets 0 and 32. Raw records get an entry
    // as well, which keeps rel and tensors on the same index.
    cur = alignUp(cur, align);
    rel.push_back(cur);
    if (!t.raw) {
      cur += t.data.size();
      any = true;
    }
  }
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const auto& t = tensors[i];
    s.put(t.head);
    if (!t.raw) {
      std::vector<std::uint8_t> off;
      // An override replaces the stored number alone; the data below is still placed by rel.
      putLe(off, t.offset_override.value_or(rel[i]));
      s.put(off);
    }
    lay.tensor_info_ends.push_back(s.pos());
  }
  // Offsets count from the start of the data section, which must itself be aligned in the file.
  // Without tensors the padding is left out unless pad_empty asks for it.
  if (!tensors.empty() || pad_empty) s.zeros(alignUp(s.pos(), align) - s.pos());
  lay.data_offset = s.pos();
  if (any) {
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      const auto& t = tensors[i];
      if (t.raw) continue;
      // Never negative: rel grows by at least the size of each tensor already written.
      s.zeros(lay.data_offset + rel[i] - s.pos());
      // Begin and end get entries for tensors with data, while tensor_info_ends also has one for
      // each raw record, so their indices differ once raw records are present.
      lay.tensor_data_begin.push_back(s.pos());
      s.put(t.data);
      lay.tensor_data_end.push_back(s.pos());
    }
  }
  s.put(tail);
  // The total is the size after truncation, whereas the other positions describe the whole image
  // and may lie beyond it.
  lay.total = s.written();
}

}  // namespace

std::vector<std::uint8_t> GgufWriter::bytes(Layout* layout) const {
  std::vector<std::uint8_t> out;
  // Room for the whole image up front (padding included), so it is never moved.
  std::size_t guess = 24 + tail_.size();
  for (const auto& r : kvs_) guess += r.bytes.size();
  // (An odd alignment of a broken file only costs a regrowth.)
  const std::size_t pad = static_cast<std::size_t>(std::min<std::uint64_t>(layout_alignment(), 4096));
  // Each tensor adds its head, the 8 bytes of its offset, its data and at most one alignment gap.
  for (const auto& t : tensors_) guess += t.head.size() + 8 + t.data.size() + pad;
  out.reserve(truncate_ ? std::min(guess, *truncate_) : guess);
  Sink s(truncate_, [&](const std::uint8_t* p, std::size_t n) {
    out.insert(out.end(), p, p + n);
    return true;
  });
  Layout lay;
  // Overridden counts change the header alone; the records added are all still written.
  emit(*this, magic_, version_, tensor_count_.value_or(tensors_.size()), kv_count_.value_or(kvs_.size()), s, lay,
       kvs_, tensors_, tail_, pad_empty_);
  if (layout) *layout = std::move(lay);
  return out;
}

Status GgufWriter::write_file(const std::string& path, Layout* layout) const {
  // The owning pointer closes the file on an early return.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) return fail(Err::WriteFailed);
  Sink s(truncate_, [&](const std::uint8_t* p, std::size_t n) { return std::fwrite(p, 1, n, f.get()) == n; });
  Layout lay;
  emit(*this, magic_, version_, tensor_count_.value_or(tensors_.size()), kv_count_.value_or(kvs_.size()), s, lay,
       kvs_, tensors_, tail_, pad_empty_);
  // Buffered data can still fail to reach the disk at the close, so that result is checked too.
  // release keeps the pointer from closing a second time; if the sink failed, it is not called and
  // the destructor closes the file. A failure leaves the file in place and *layout untouched.
  if (!s.ok() || std::fclose(f.release()) != 0) return fail(Err::WriteFailed);
  if (layout) *layout = std::move(lay);
  return {};
}

}  // namespace testsupport
