// ctest-labels: asan
#include "gguf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <filesystem>

#include "support/gguf_writer.h"
#include "support/shared_models.h"
#include "support/tmpdir.h"

namespace {

using gguf::GgmlType;
using gguf::Gguf;
using gguf::MetadataValue;
using gguf::ModelFile;
using testsupport::GgufType;
using testsupport::GgufValue;
using testsupport::GgufWriter;
using testsupport::TmpDir;

// Largest single heap request while `tracking` is on, to show that counts read
// from a file never size an allocation in advance.
std::atomic<bool> tracking{false};
// High-water mark in bytes, raised by operator new below. It keeps its value until someone stores
// 0, so a measurement has to reset it before switching tracking on.
std::atomic<std::size_t> largest{0};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the global allocation function for the whole test program, so requests made inside the
// parser by vectors, strings and maps pass through here too. With tracking off it is a plain
// malloc.
void* operator new(std::size_t n) {
  if (tracking.load(std::memory_order_relaxed)) {
    std::size_t cur = largest.load();
    // Raises the maximum without a lock. When the exchange fails, cur is reloaded with the stored
    // value and the test runs again, so a smaller request cannot overwrite a larger one: with 100
    // stored, a request of 40 leaves the loop at once.
    while (n > cur && !largest.compare_exchange_weak(cur, n)) {
    }
  }
  // malloc(0) may return null, which would look like running out of memory here, so a request for
  // zero bytes asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Goes through the scalar form so that array requests are measured by the same code and come from
// malloc too.
void* operator new[](std::size_t n) { return operator new(n); }
// The four delete forms must all end in free, because the replaced new takes its memory from
// malloc. Leaving one to the library's default could pair it with a different allocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Used for the length and count fields of hand-made records, where the declared number is meant to
// disagree with the bytes that follow.
std::vector<std::uint8_t> le64(std::uint64_t v) {
  std::vector<std::uint8_t> b;
  testsupport::putU64(b, v);
  return b;
}

// Joins byte pieces in order, with no padding between them. For example cat({le64(1000),
// bytesOf("abc")}) is 11 bytes long: a string header that promises 1000 bytes, and three bytes of
// content.
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies the bytes without a length prefix or terminator. A literal turned into a string_view ends
// at its first NUL, so such bytes have to come from the integer helpers instead.
std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> u32le(std::uint32_t v) {
  std::vector<std::uint8_t> b;
  testsupport::putU32(b, v);
  return b;
}

// A well-formed GGUF string, that is, a 64-bit length and then the bytes. Cases that need a wrong
// length build the two parts with le64 and bytesOf.
std::vector<std::uint8_t> strRec(std::string_view s) {
  std::vector<std::uint8_t> b;
  testsupport::putStr(b, s);
  return b;
}

// An image with one metadata entry.
std::vector<std::uint8_t> oneKv(std::string_view key, GgufValue v) {
  GgufWriter w;
  w.add(key, std::move(v));
  return w.bytes();
}

// An image with a valid first tensor and then the given one.
std::vector<std::uint8_t> withTensor(std::string_view name, std::uint32_t type, std::vector<std::uint64_t> dims,
                                     std::size_t data_bytes) {
  GgufWriter w;
  w.add_str("general.architecture", "t");
  // Eight F32 values take 8 * 4 = 32 bytes, so this tensor is valid and any refusal comes from the
  // second one. The duplicate-name case relies on the name "ok" being taken here.
  w.add_tensor("ok", GgmlType::F32, {8}, std::vector<std::uint8_t>(32));
  w.add_tensor(name, type, std::move(dims), std::vector<std::uint8_t>(data_bytes));
  return w.bytes();
}

// withTensor takes the raw number rather than the enum, so that ids outside the enum, such as 41,
// can be written as well. This converts the known types for it.
std::uint32_t id(GgmlType t) { return static_cast<std::uint32_t>(t); }

// One malformed image and the error it must give. The image is made by a function, so it is built
// when a test reaches the case, and `what` names the case in failure messages.
struct BadCase {
  const char* what;
  std::function<std::vector<std::uint8_t>()> make;
  Err want;
};

// The table is built on first use and shared by the test that parses from memory and the one that
// goes through a file. Several cases also fix the order of the checks: five bytes with a wrong
// magic must report the magic, not the short version field. Sizes are chosen to miss by little:
// Q8_0 with dims {64, 8} needs 64 / 32 * 34 * 8 = 544 bytes and gets 543. Keep each image at one
// byte or more, because an empty file fails to open with another error.
const std::vector<BadCase>& badCases() {
  static const std::vector<BadCase> cases = {
      // Header.
      {"1 byte", [] { return bytesOf("G"); }, Err::UnexpectedEof},
      {"3 bytes", [] { return bytesOf("GGU"); }, Err::UnexpectedEof},
      {"magic only", [] { return bytesOf("GGUF"); }, Err::UnexpectedEof},
      {"bad magic", [] { return GgufWriter().set_magic(0x47554747).bytes(); }, Err::InvalidMagic},
      {"bad magic before short version", [] { return bytesOf("GGML\x03"); }, Err::InvalidMagic},
      {"version 2", [] { return GgufWriter().set_version(2).bytes(); }, Err::UnsupportedVersion},
      {"version 4", [] { return GgufWriter().set_version(4).bytes(); }, Err::UnsupportedVersion},
      {"no tensor count", [] { return cat({bytesOf("GGUF"), u32le(3), u32le(0)}); }, Err::UnexpectedEof},
      {"no metadata count", [] { return cat({bytesOf("GGUF"), u32le(3), le64(0)}); }, Err::UnexpectedEof},
      // Counts over the caps in a small file.
      {"metadata count 2^63", [] { return GgufWriter().set_kv_count(1ull << 63).add_u8("a", 1).bytes(); },
       Err::UnexpectedEof},
      {"tensor count 2^63", [] { return GgufWriter().set_tensor_count(1ull << 63).bytes(); }, Err::UnexpectedEof},
      {"metadata count one too many", [] { return GgufWriter().set_kv_count(2).add_u8("a", 1).bytes(); },
       Err::UnexpectedEof},
      {"string array count 2^21",
       [] { return oneKv("a", GgufValue::rawArray(8, 1ull << 21, strRec("x"))); }, Err::UnexpectedEof},
      {"int32 array count 2^40",
       [] { return oneKv("a", GgufValue::rawArray(5, 1ull << 40, std::vector<std::uint8_t>(64))); },
       Err::UnexpectedEof},
      {"f64 array one element short",
       [] { return oneKv("a", GgufValue::rawArray(12, 3, std::vector<std::uint8_t>(23))); }, Err::UnexpectedEof},
      // Strings past the end.
      {"key past the end",
       [] { return GgufWriter().add_raw_kv_record(cat({le64(1000), bytesOf("abc")})).bytes(); },
       Err::UnexpectedEof},
      {"key length 2^64-1",
       [] { return GgufWriter().add_raw_kv_record(cat({le64(~0ull), bytesOf("abc")})).bytes(); },
       Err::UnexpectedEof},
      {"string value past the end", [] { return oneKv("a", GgufValue::raw(8, cat({le64(9), bytesOf("ab")}))); },
       Err::UnexpectedEof},
      {"string element past the end",
       [] { return oneKv("a", GgufValue::rawArray(8, 2, cat({strRec("x"), le64(5)}))); }, Err::UnexpectedEof},
      {"tensor name past the end",
       [] { return GgufWriter().add_raw_tensor_record(cat({le64(70), bytesOf("abc")})).bytes(); },
       Err::UnexpectedEof},
      {"missing value type", [] { return GgufWriter().add_raw_kv_record(strRec("a")).bytes(); },
       Err::UnexpectedEof},
      {"missing scalar value", [] { return oneKv("a", GgufValue::raw(10, std::vector<std::uint8_t>(7))); },
       Err::UnexpectedEof},
      {"missing array count", [] { return oneKv("a", GgufValue::raw(9, u32le(5))); }, Err::UnexpectedEof},
      // Invalid UTF-8 wherever a string is read.
      {"key with a stray continuation byte", [] { return oneKv("a\x80", GgufValue::u8(0)); },
       Err::InvalidUtf8String},
      {"upper-case key with bad UTF-8 reports UTF-8 first", [] { return oneKv("A\xFF", GgufValue::u8(0)); },
       Err::InvalidUtf8String},
      {"string value overlong NUL", [] { return oneKv("a", GgufValue::str("\xC0\x80")); }, Err::InvalidUtf8String},
      {"string value surrogate", [] { return oneKv("a", GgufValue::str("\xED\xA0\x80")); },
       Err::InvalidUtf8String},
      {"string value above U+10FFFF", [] { return oneKv("a", GgufValue::str("\xF4\x90\x80\x80")); },
       Err::InvalidUtf8String},
      {"string value cut multibyte", [] { return oneKv("a", GgufValue::str("ok\xE2\x82")); },
       Err::InvalidUtf8String},
      {"string element invalid",
       [] { return oneKv("a", GgufValue::array(8, {GgufValue::str("fine"), GgufValue::str("\xFE")})); },
       Err::InvalidUtf8String},
      {"tensor name invalid", [] { return withTensor("w\xFF", 0, {8}, 32); }, Err::InvalidUtf8String},
      // Keys.
      {"upper-case key", [] { return oneKv("general.Name", GgufValue::u8(0)); }, Err::InvalidMetadataKey},
      {"key with a space", [] { return oneKv("a b", GgufValue::u8(0)); }, Err::InvalidMetadataKey},
      {"key with a slash", [] { return oneKv("a/b", GgufValue::u8(0)); }, Err::InvalidMetadataKey},
      {"key of 65536 bytes", [] { return oneKv(std::string(65536, 'k'), GgufValue::u8(0)); },
       Err::MetadataKeyTooLong},
      {"upper-case key of 65536 bytes", [] { return oneKv(std::string(65536, 'K'), GgufValue::u8(0)); },
       Err::MetadataKeyTooLong},
      {"duplicate key",
       [] { return GgufWriter().add_u8("a.b", 1).add_str("c", "x").add_u32("a.b", 2).bytes(); },
       Err::DuplicateMetadataKey},
      // Value types.
      {"value type 13", [] { return oneKv("a", GgufValue::raw(13, std::vector<std::uint8_t>(8))); },
       Err::InvalidValueType},
      {"value type 2^32-1", [] { return oneKv("a", GgufValue::raw(~0u, {})); }, Err::InvalidValueType},
      {"array of arrays",
       [] {
         // Both inner arrays are complete and well formed, so the refusal can come from nothing
         // but the nesting.
         return oneKv("a", GgufValue::array(9, {GgufValue::array(4, {GgufValue::u32(1)}),
                                                GgufValue::array(4, {GgufValue::u32(2)})}));
       },
       Err::ArrayOfArrays},
      {"array of arrays without a count", [] { return oneKv("a", GgufValue::raw(9, u32le(9))); },
       Err::ArrayOfArrays},
      {"array element type 13", [] { return oneKv("a", GgufValue::rawArray(13, 1, u32le(0))); },
       Err::UnknownArrayComponentType},
      {"array element type 13 without a count", [] { return oneKv("a", GgufValue::raw(9, u32le(13))); },
       Err::UnexpectedEof},
      // Alignment.
      {"alignment as uint64", [] { return oneKv("general.alignment", GgufValue::u64(32)); },
       Err::InvalidAlignment},
      {"alignment as int32", [] { return oneKv("general.alignment", GgufValue::i32(32)); },
       Err::InvalidAlignment},
      {"alignment as string", [] { return oneKv("general.alignment", GgufValue::str("32")); },
       Err::InvalidAlignment},
      {"alignment 0", [] { return oneKv("general.alignment", GgufValue::u32(0)); }, Err::InvalidAlignment},
      {"alignment 48", [] { return oneKv("general.alignment", GgufValue::u32(48)); }, Err::InvalidAlignment},
      // Tensor records.
      {"tensor name of 65 bytes", [] { return withTensor(std::string(65, 'n'), 0, {8}, 32); },
       Err::TensorNameTooLong},
      {"5 dimensions", [] { return withTensor("t", 0, {1, 1, 1, 1, 1}, 4); }, Err::TooManyDimensions},
      {"type id 41", [] { return withTensor("t", 41, {8}, 32); }, Err::UnknownGgmlType},
      {"type id 2^32-1", [] { return withTensor("t", ~0u, {8}, 32); }, Err::UnknownGgmlType},
      {"offset 16 with alignment 32",
       [] {
         // The tensor needs 32 bytes but 64 are written, so offset 16 still leaves its data (bytes
         // 16 to 48) inside the file. That keeps the bounds check out of the way and leaves the
         // alignment check to refuse it.
         GgufWriter w;
         w.add_tensor("t", GgmlType::F32, {8}, std::vector<std::uint8_t>(64));
         return w.set_tensor_offset("t", 16).bytes();
       },
       Err::UnalignedTensorOffset},
      {"offset 32 with alignment 64",
       [] {
         // Offset 32 would be fine under the default alignment of 32, so this case fails as
         // expected only if the reader applies the 64 from the metadata. The 64 extra bytes keep
         // the moved tensor inside the file.
         GgufWriter w;
         w.add_u32("general.alignment", 64).add_tensor("t", GgmlType::F32, {8}, std::vector<std::uint8_t>(64));
         return w.set_tensor_offset("t", 32).append_raw(std::vector<std::uint8_t>(64)).bytes();
       },
       Err::UnalignedTensorOffset},
      {"duplicate tensor name", [] { return withTensor("ok", 0, {8}, 32); }, Err::DuplicateTensorName},
      // Tensor data outside the file.
      {"tensor data one byte short", [] { return withTensor("t", id(GgmlType::Q8_0), {64, 8}, 543); },
       Err::TensorOutOfBounds},
      {"tensor offset past the end",
       [] {
         // 2^40 is a multiple of 32, so the offset passes the alignment check and reaches the
         // bounds check.
         GgufWriter w;
         w.add_tensor("t", GgmlType::F32, {8}, std::vector<std::uint8_t>(32));
         return w.set_tensor_offset("t", 1ull << 40).bytes();
       },
       Err::TensorOutOfBounds},
      {"tensor offset overflows the base",
       [] {
         // The offset is 2^64 - 32, a multiple of 32, and the tensor has no bytes. Adding it to
         // the data offset wraps around: a base of 64 would give 32, which looks like a place
         // inside the file, so the addition itself must be checked.
         GgufWriter w;
         w.add_tensor("t", GgmlType::F32, {0}, {});
         return w.set_tensor_offset("t", ~0ull - 31).bytes();
       },
       Err::TensorOutOfBounds},
      {"element count overflows", [] { return withTensor("t", 0, {1ull << 32, 1ull << 32, 2}, 32); },
       Err::TensorOutOfBounds},
      {"element count overflows with a zero extent later",
       [] { return withTensor("t", 0, {1ull << 32, 1ull << 32, 2, 0}, 0); }, Err::TensorOutOfBounds},
      {"byte count overflows", [] { return withTensor("t", id(GgmlType::F64), {1ull << 61, 1}, 64); },
       Err::TensorOutOfBounds},
      {"data offset past the end of a truncated file",
       [] {
         // The first bytes() call is made for the layout alone. Cutting one byte after the tensor
         // table leaves the records readable but ends the file inside the padding, before the
         // aligned data offset. The tensor has no elements, so its size cannot be the reason for
         // the refusal.
         GgufWriter::Layout lay;
         GgufWriter w;
         w.add_tensor("t", GgmlType::F32, {0}, {});
         w.bytes(&lay);
         return w.truncate_at(lay.tensor_info_ends.back() + 1).bytes();
       },
       Err::TensorOutOfBounds},
      {"Q4_2 starting past the end",
       [] {
         // Q4_2 has no block layout, so its byte size is unknown and its end cannot be checked.
         // Its start still can: offset 64 lies beyond the 10 bytes written.
         GgufWriter w;
         w.add_tensor("t", GgmlType::Q4_2, {32}, std::vector<std::uint8_t>(10));
         return w.set_tensor_offset("t", 64).bytes();
       },
       Err::TensorOutOfBounds},
      {"Q8_0 row of 33 elements", [] { return withTensor("t", id(GgmlType::Q8_0), {33, 1}, 64); },
       Err::NotBlockMultiple},
      {"Q4_K row of 128 elements", [] { return withTensor("t", id(GgmlType::Q4_K), {128}, 144); },
       Err::NotBlockMultiple},
  };
  return cases;
}

// Parses from memory. A case passes only with its exact error, so moving one check ahead of
// another in the parser can fail cases here even though the image is still refused.
TEST(GgufMalformed, EachRefusedWithItsError) {
  for (const auto& c : badCases()) {
    auto bytes = c.make();
    auto g = Gguf::parse(bytes);
    ASSERT_FALSE(g) << c.what;
    // Comparing the names rather than the enum values makes a failure print readable errors.
    EXPECT_EQ(errName(g.error()), errName(c.want)) << c.what;
  }
}

// Runs the same table through a real file and its mapping, so that opening does not replace the
// parser's error with one of its own.
TEST(GgufMalformed, SameErrorsThroughOpen) {
  TmpDir dir;
  const std::string path = dir.file("bad.gguf");
  for (const auto& c : badCases()) {
    auto bytes = c.make();
    {
      // The same path is reused for the whole table. Mode "wb" truncates it, so nothing of a
      // longer earlier image is left behind a shorter one.
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
      // The file must be closed before it is opened for reading: until then the bytes may still
      // sit in the stdio buffer and the reader would see a shorter file.
      std::fclose(f);
    }
    auto mf = ModelFile::open(path);
    ASSERT_FALSE(mf) << c.what;
    EXPECT_EQ(errName(mf.error()), errName(c.want)) << c.what;
  }
}

TEST(GgufMalformed, LyingCountsAllocateNothingLarge) {
  // The counts are picked so that size arithmetic goes wrong if done carelessly. 2^40 int32 values
  // would take 4 TiB, while 2^61 f64 values take 2^61 * 8 = 2^64 bytes, which wraps to 0 in 64
  // bits and would pass a simple comparison with the bytes left.
  const std::vector<std::vector<std::uint8_t>> images = {
      oneKv("a", GgufValue::rawArray(5, 1ull << 40, std::vector<std::uint8_t>(64))),
      oneKv("a", GgufValue::rawArray(12, 1ull << 61, {})),
      oneKv("a", GgufValue::rawArray(8, 1ull << 62, strRec("x"))),
      GgufWriter().set_kv_count(1ull << 63).bytes(),
      GgufWriter().set_tensor_count(1ull << 63).bytes(),
  };
  for (const auto& img : images) {
    // Reset per image, since the maximum would otherwise carry over from the one before.
    largest = 0;
    // Tracking covers the parse call alone, so building the images and reporting by the test
    // framework do not count.
    tracking = true;
    auto g = Gguf::parse(img);
    tracking = false;
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), Err::UnexpectedEof);
    // The limit is 32 MiB, far above the size of these tiny images, so ordinary small allocations
    // do not matter, while reserving room for a claimed count would exceed it at once.
    EXPECT_LT(largest.load(), std::size_t{32} << 20);
  }
}

// Every prefix of a complete file is refused: inside the tables with
// UnexpectedEof, inside the padding or the tensor data (an interrupted download)
// with TensorOutOfBounds.
TEST(GgufMalformed, TruncatedAnywhere) {
  // The file holds strings, arrays, a non-default alignment and two tensors, so that the cuts
  // below fall inside many kinds of field.
  GgufWriter w;
  w.add_str("general.architecture", "t").add_u32("general.alignment", 64).add_str_array("tok", {"a", "bc"});
  w.add_i32_array("ids", {1, 2, 3});
  // Two rows of 32 elements are one 34-byte block each, 68 bytes together. With alignment 64 the
  // next tensor starts at 128, which leaves 60 bytes of padding between the two for cuts to fall
  // into.
  w.add_tensor("a", GgmlType::Q8_0, {32, 2}, std::vector<std::uint8_t>(68, 1));
  w.add_tensor("b", GgmlType::F32, {3}, std::vector<std::uint8_t>(12, 2));
  GgufWriter::Layout lay;
  const auto full = w.bytes(&lay);
  // The complete image has to parse, or the refusals below would prove nothing about truncation.
  ASSERT_TRUE(Gguf::parse(full));
  ASSERT_EQ(lay.total, full.size());
  // The file must end with the last data byte. With padding after it, a prefix short by one byte
  // could still be valid and the loop would expect the wrong thing.
  ASSERT_EQ(lay.tensor_data_end.back(), full.size());

  // Starts at 0, the empty prefix, and stops one short of the complete image.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    auto g = Gguf::parse(std::span(full.data(), cut));
    ASSERT_FALSE(g) << "cut at " << cut;
    // A cut exactly at the end of the last tensor record leaves the tables complete, so that
    // length already belongs to the out-of-bounds side. This is why the comparison is strict.
    Err want = cut < lay.tensor_info_ends.back() ? Err::UnexpectedEof : Err::TensorOutOfBounds;
    EXPECT_EQ(errName(g.error()), errName(want)) << "cut at " << cut;
  }

  // The same at each section boundary through real files.
  std::vector<std::size_t> cuts = {1, 4, 8, 16, lay.header_end, lay.data_offset};
  cuts.insert(cuts.end(), lay.kv_ends.begin(), lay.kv_ends.end());
  cuts.insert(cuts.end(), lay.tensor_info_ends.begin(), lay.tensor_info_ends.end());
  cuts.insert(cuts.end(), lay.tensor_data_begin.begin(), lay.tensor_data_begin.end());
  // The last tensor's end is left out because it equals the full size and would produce a valid
  // file.
  cuts.insert(cuts.end(), lay.tensor_data_end.begin(), lay.tensor_data_end.end() - 1);
  cuts.push_back(full.size() - 1);
  TmpDir dir;
  for (std::size_t cut : cuts) {
    const std::string path = dir.file("cut" + std::to_string(cut) + ".gguf");
    // A fresh copy per cut keeps the truncation set for one file from carrying over to the next.
    GgufWriter cw = w;
    ASSERT_TRUE(cw.truncate_at(cut).write_file(path));
    // Confirms that the file on disk really has the wanted length before the reader is judged on
    // it. Length 0 is not among these cuts, since an empty file is refused with OpenFailed rather
    // than UnexpectedEof.
    ASSERT_EQ(std::filesystem::file_size(path), cut);
    auto mf = ModelFile::open(path);
    ASSERT_FALSE(mf) << "cut at " << cut;
    Err want = cut < lay.tensor_info_ends.back() ? Err::UnexpectedEof : Err::TensorOutOfBounds;
    EXPECT_EQ(errName(mf.error()), errName(want)) << "cut at " << cut;
  }
}

// Random byte damage to a valid file: every variant either parses or is refused,
// and whatever parses has all its tensor data inside the image.
TEST(GgufMalformed, DamagedBytesNeverEscapeTheImage) {
  GgufWriter w;
  w.add_str("general.architecture", "t").add_u32("general.alignment", 32);
  w.add_str_array("tok", {"a", "bc", "\xC3\xA9"}).add_f32_array("f", {1, 2});
  w.add_tensor("a", GgmlType::Q8_0, {32, 2}, std::vector<std::uint8_t>(68, 1));
  w.add_tensor("b", GgmlType::Q4_K, {256}, std::vector<std::uint8_t>(144, 2));
  const auto full = w.bytes();
  // A fixed seed gives the same sequence of damage on each run, so a failing variant can be
  // reproduced.
  std::uint64_t seed = 12345;
  // A linear congruential generator: the multiplication wraps modulo 2^64 by design, and the upper
  // 31 bits are returned because the low bits of such a generator repeat after short periods.
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(seed >> 33);
  };
  int parsed = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    // Damage is applied to a fresh copy, so it does not pile up over the iterations and most of
    // the structure stays intact.
    auto img = full;
    const int flips = 1 + next() % 4;
    for (int k = 0; k < flips; ++k) {
      std::size_t at = next() % img.size();
      // Small changes to lengths and counts find more paths than random bytes.
      img[at] = (next() & 1) ? static_cast<std::uint8_t>(next()) : static_cast<std::uint8_t>(img[at] + 1);
    }
    // About a quarter of the variants are also cut short, to a length from 0 to one less than the
    // full size, which combines wrong lengths with a missing tail.
    if (next() % 4 == 0) img.resize(next() % img.size());
    auto g = Gguf::parse(img);
    // A refusal with any error is an acceptable outcome. What is checked below concerns the
    // variants that were accepted.
    if (!g) continue;
    ++parsed;
    for (const auto& [name, e] : g->tensors()) {
      const std::uint64_t be = gguf::GgmlType_blockElems(e.ty), bb = gguf::GgmlType_blockBytes(e.ty);
      const std::uint64_t base = g->tensor_data_offset + e.offset;
      // Equality is allowed, because a tensor without bytes may start at the very end. The check
      // must come before the subtraction below, which would wrap around to a huge number if base
      // were larger than the image.
      ASSERT_LE(base, img.size());
      // Types without a block layout report 0 elements per block. Their size is unknown, and the
      // remainder below would divide by zero.
      if (be == 0) continue;
      // A tensor without dimensions is a scalar and counts as one row of one element.
      const std::uint64_t row = e.dims.empty() ? 1 : e.dims[0];
      ASSERT_EQ(row % be, 0u);
      // Bytes per row times rows, compared with the room left. For the undamaged tensor "a" that
      // is 32 / 32 * 34 * 2 = 68.
      ASSERT_LE(row / be * bb * e.rows(), img.size() - base);
    }
  }
  // If all 4000 variants were refused, the checks in the loop would have run on nothing, so at
  // least one must have parsed.
  EXPECT_GT(parsed, 0);
}

// Checks the test writer itself, which the array-of-arrays case depends on. The value's own type
// (9) is kept apart from the payload, and the payload then opens with the element type, which is 9
// again for the outer array.
TEST(GgufWriter, NestedArraysAreEncodedInPlace) {
  auto v = GgufValue::array(GgufType::Arr, {GgufValue::array(GgufType::U32, {GgufValue::u32(7)})});
  std::vector<std::uint8_t> want;  // outer: type 9, count 1; inner: type 4, count 1, 7
  testsupport::putU32(want, 9);
  testsupport::putU64(want, 1);
  testsupport::putU32(want, 4);
  testsupport::putU64(want, 1);
  testsupport::putU32(want, 7);
  EXPECT_EQ(v.type, 9u);
  EXPECT_EQ(v.payload, want);
  TmpDir dir;
  EXPECT_FALSE(GgufWriter().write_file(dir.file("no/such/dir.gguf")));
}

TEST(GgufOpen, FilesThatCannotBeOpened) {
  TmpDir dir;
  const std::string empty = dir.file("empty.gguf");
  // Opening for writing and closing at once leaves a file of zero bytes. There is nothing to map,
  // so the result is OpenFailed and not a parse error.
  std::fclose(std::fopen(empty.c_str(), "wb"));
  auto r = ModelFile::open(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Err::OpenFailed);
  r = ModelFile::open(dir.file("missing.gguf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Err::OpenFailed);
  // An embedded NUL must not open the file named by the part before it.
  GgufWriter w;
  ASSERT_TRUE(w.write_file(dir.file("m.gguf")));
  // Shows that the shorter name opens successfully, so the refusal that follows can be put down to
  // the NUL and what comes after it.
  ASSERT_TRUE(ModelFile::open(dir.file("m.gguf")));
  r = ModelFile::open(dir.file("m.gguf") + std::string(1, '\0') + "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Err::OpenFailed);
  EXPECT_FALSE(ModelFile::open(dir.path()));  // a directory cannot be mapped
}

// Limits that are met exactly, and values the reader must accept.
TEST(GgufAccepted, LimitsAndOddButValidFiles) {
  {  // Key lengths 0 and 65535, a lower-case key with every allowed byte.
    GgufWriter w;
    // The different values make sure that each lookup finds its own entry and not just some entry.
    w.add_u8("", 1).add_u8(std::string(65535, 'k'), 2).add_u8("abcxyz0189._-", 3);
    const auto img = w.bytes();
    auto g = Gguf::parse(img);
    ASSERT_TRUE(g) << errName(g.error());
    EXPECT_EQ(g->metadata(std::string(65535, 'k'))->as_u32(), 2u);
    EXPECT_EQ(g->metadata("")->as_u32(), 1u);
  }
  {  // Tensor name of 64 bytes, 4 dims, Q4_2 (no layout) and every other type id.
    GgufWriter w;
    w.add_tensor(std::string(64, 'n'), GgmlType::F32, {1, 1, 1, 2}, std::vector<std::uint8_t>(8));
    w.add_tensor("q42", GgmlType::Q4_2, {32}, std::vector<std::uint8_t>(10));
    // The ids run from 0 to 40 inclusive. Types without a block layout are skipped, since no size
    // can be worked out for their zero-filled data. A row of 512 elements is a whole number of
    // blocks for sizes 1, 32, 64 and 256.
    for (std::uint32_t t = 0; t <= 40; ++t) {
      auto ty = gguf::GgmlType_from_id(t);
      ASSERT_TRUE(ty);
      if (gguf::GgmlType_blockElems(*ty) == 0) continue;
      w.add_tensor_zeros("t" + std::to_string(t), *ty, {512, 3});
    }
    const auto img = w.bytes();
    auto g = Gguf::parse(img);
    ASSERT_TRUE(g) << errName(g.error());
    EXPECT_EQ(g->tensor(std::string(64, 'n'))->dims.size(), 4u);
    EXPECT_EQ(g->tensor("q42")->ty, GgmlType::Q4_2);
    EXPECT_EQ(g->tensor("t40")->ty, GgmlType::NVFP4);
    // The two tensors added by hand plus 39 from the loop: 41 ids less the two without a layout,
    // Q4_2 and Q4_3. A new type id or layout changes this number.
    EXPECT_EQ(g->tensors().size(), 41u);
  }
  {  // A tensor of zero bytes that starts at the very end of the file.
    GgufWriter w;
    // 64 elements are two Q4_0 blocks of 18 bytes, 36 in total. The next tensor is therefore
    // placed at the following multiple of 32, which is 64.
    w.add_tensor("a", GgmlType::Q4_0, {64}, std::vector<std::uint8_t>(36));
    w.add_tensor("empty", GgmlType::Q4_0, {0, 5}, {});
    auto bytes = w.bytes();
    auto g = Gguf::parse(bytes);
    ASSERT_TRUE(g) << errName(g.error());
    // The start equals the file size, one past the last byte. That is accepted because the tensor
    // needs no bytes, so the bounds check has to allow equality.
    EXPECT_EQ(g->tensor_data_offset + g->tensor("empty")->offset, bytes.size());
  }
  {  // Bool byte 2 reads as true, alone and inside an array.
    const std::uint8_t raw[] = {0, 2, 255};
    GgufWriter w;
    w.add("b", GgufValue::boolByte(2)).add_bool_array("bs", raw);
    const auto img = w.bytes();
    auto g = Gguf::parse(img);
    ASSERT_TRUE(g) << errName(g.error());
    EXPECT_EQ(g->metadata("b")->as_bool(), true);
    auto bs = g->metadata("bs")->as_bool_array();
    // Nonzero bytes come back as 1, whatever they were in the file, so callers can compare
    // elements with 1.
    EXPECT_EQ(std::vector<std::uint8_t>(bs->begin(), bs->end()), (std::vector<std::uint8_t>{0, 1, 1}));
  }
}

TEST(GgufAccepted, AlignmentAndDataOffsetWithoutTensors) {
  {  // Absent alignment: 32; the data offset is the end of the metadata rounded up.
    GgufWriter w;
    w.add_str("general.architecture", "abc");
    GgufWriter::Layout lay;
    auto bytes = w.bytes(&lay);
    // Makes sure that rounding up has something to do. The image is 24 bytes of header and 43 of
    // metadata, 67 in total, so the data offset becomes 96. That lies past the end of the image
    // and is still accepted because no tensor refers to it.
    ASSERT_NE(bytes.size() % 32, 0u);
    auto g = Gguf::parse(bytes);
    ASSERT_TRUE(g) << errName(g.error());
    EXPECT_EQ(g->alignment, 32u);
    EXPECT_EQ(g->tensor_data_offset, (bytes.size() + 31) / 32 * 32);
    EXPECT_TRUE(g->tensors().empty());
  }
  {  // Alignment 1 and 4096, with and without padding written.
    for (std::uint32_t a : {1u, 4096u}) {
      GgufWriter w;
      // Asks the writer to pad up to the data section although there are no tensors, so the image
      // ends exactly where the data would begin.
      w.add_u32("general.alignment", a).pad_empty_data_section(true);
      auto bytes = w.bytes();
      auto g = Gguf::parse(bytes);
      ASSERT_TRUE(g) << errName(g.error());
      EXPECT_EQ(g->alignment, a);
      EXPECT_EQ(g->tensor_data_offset, bytes.size());
      EXPECT_EQ(g->tensor_data_offset % a, 0u);
    }
  }
}

TEST(GgufMetadata, TypedReadersOnAWrittenFile) {
  TmpDir dir;
  GgufWriter w;
  w.add_i32("i32.neg", -1)
      .add_u64("u64.2p32", 1ull << 32)
      .add_u64("u64.max32", 0xFFFFFFFFull)
      .add_u64("u64.huge", ~0ull)
      .add_i64("i64.min", INT64_MIN)
      .add_bool("bool.true", true)
      .add_bool("bool.false", false)
      .add_u8("u8", 255)
      .add_i8("i8", -128)
      .add_u16("u16", 65535)
      .add_i16("i16", -1)
      .add_u32("u32", 7)
      .add_f32("f32", 2.5f)
      .add_f64("f64", -0.125)
      .add_str("str", "12")
      .add_u32_array("arr.u32", {1, 2})
      .add_i32_array("arr.i32", {-3})
      .add_str_array("arr.str", {"x"})
      .add_bool_array("arr.bool", {true});
  const std::string path = dir.file("m.gguf");
  ASSERT_TRUE(w.write_file(path));
  auto mf = ModelFile::open(path);
  ASSERT_TRUE(mf) << errName(mf.error());
  const Gguf& g = (*mf)->gguf();
  // Dereferences the lookup directly, so a key must be one of those written above: an absent key
  // gives a null pointer.
  auto m = [&](const char* k) -> const MetadataValue& { return *g.metadata(k); };

  // as_u32: only values in 0..2^32-1.
  EXPECT_EQ(m("i32.neg").as_u32(), std::nullopt);
  // 2^32 is one more than a uint32 can hold. It must give no value rather than wrap to 0, while
  // 2^32 - 1 on the next line still fits.
  EXPECT_EQ(m("u64.2p32").as_u32(), std::nullopt);
  EXPECT_EQ(m("u64.max32").as_u32(), 0xFFFFFFFFu);
  EXPECT_EQ(m("i16").as_u32(), std::nullopt);
  EXPECT_EQ(m("u8").as_u32(), 255u);
  EXPECT_EQ(m("bool.true").as_u32(), 1u);
  // as_i64: zero- and sign-extension; a uint64 above the largest i64 does not fit.
  EXPECT_EQ(m("u8").as_i64(), 255);
  EXPECT_EQ(m("i8").as_i64(), -128);
  EXPECT_EQ(m("u16").as_i64(), 65535);
  EXPECT_EQ(m("i16").as_i64(), -1);
  EXPECT_EQ(m("i64.min").as_i64(), INT64_MIN);
  EXPECT_EQ(m("bool.false").as_i64(), 0);
  EXPECT_EQ(m("u64.huge").as_i64(), std::nullopt);
  // as_f64: floats widen, integers convert, bool true is 1.0.
  EXPECT_EQ(m("bool.true").as_f64(), 1.0);
  EXPECT_EQ(m("f32").as_f64(), 2.5);
  EXPECT_EQ(m("f64").as_f64(), -0.125);
  EXPECT_EQ(m("i32.neg").as_f64(), -1.0);
  // A double cannot hold 2^64 - 1 exactly. Both the converted value and this literal round to
  // 2^64, which is why they compare equal.
  EXPECT_EQ(m("u64.huge").as_f64(), 18446744073709551615.0);
  // Floats never read as integers; strings and arrays never read as scalars.
  EXPECT_EQ(m("f32").as_i64(), std::nullopt);
  EXPECT_EQ(m("f64").as_u32(), std::nullopt);
  // Includes the string "12", which must not be parsed as a number, and arrays of a single
  // element, which must not stand in for their element.
  for (const char* k : {"str", "arr.u32", "arr.i32", "arr.str", "arr.bool"}) {
    EXPECT_EQ(m(k).as_i64(), std::nullopt) << k;
    EXPECT_EQ(m(k).as_u32(), std::nullopt) << k;
    EXPECT_EQ(m(k).as_f64(), std::nullopt) << k;
    EXPECT_EQ(m(k).as_bool(), std::nullopt) << k;
  }
  // as_bool and as_str take only their own member.
  EXPECT_EQ(m("bool.true").as_bool(), true);
  // The conversion goes one way: a bool reads as the integer 1 or 0, but an integer does not read
  // as a bool.
  EXPECT_EQ(m("u8").as_bool(), std::nullopt);
  EXPECT_EQ(m("str").as_str(), "12");
  EXPECT_EQ(m("u32").as_str(), std::nullopt);
  EXPECT_FALSE(m("arr.str").as_str());
  // Array readers take exactly their element type.
  EXPECT_FALSE(m("arr.u32").as_i32_array());
  EXPECT_FALSE(m("arr.i32").as_u32_array());
  EXPECT_EQ(m("arr.i32").as_i32_array()->front(), -3);
  EXPECT_EQ(m("arr.u32").as_u32_array()->back(), 2u);
  EXPECT_FALSE(m("u32").as_u32_array());
  EXPECT_FALSE(m("str").as_str_array());
  EXPECT_EQ(m("arr.str").as_str_array()->front(), "x");
  EXPECT_FALSE(m("arr.u32").as_bool_array());
  EXPECT_EQ(m("arr.bool").as_bool_array()->front(), 1);
  EXPECT_FALSE(m("arr.bool").as_str_array());
}

TEST(GgufTypes, IdsNamesAndBlockLayouts) {
  for (std::uint32_t t = 0; t <= 40; ++t) {
    auto ty = gguf::GgmlType_from_id(t);
    ASSERT_TRUE(ty) << t;
    EXPECT_EQ(static_cast<std::uint32_t>(*ty), t);
    EXPECT_NE(gguf::GgmlType_name(*ty), "unknown");
  }
  // 41 is the first id after the known range, so adding a type to the enum means moving this limit
  // and the loops that end at 40.
  for (std::uint32_t t : {41u, 1000u, ~0u}) {
    auto ty = gguf::GgmlType_from_id(t);
    ASSERT_FALSE(ty);
    EXPECT_EQ(ty.error(), Err::UnknownGgmlType);
  }
  EXPECT_EQ(gguf::GgmlType_name(GgmlType::F32), "F32");
  EXPECT_EQ(gguf::GgmlType_name(GgmlType::Q4_2), "Q4_2");
  EXPECT_EQ(gguf::GgmlType_name(GgmlType::IQ3_XXS), "IQ3_XXS");
  EXPECT_EQ(gguf::GgmlType_name(GgmlType::BF16), "BF16");
  EXPECT_EQ(gguf::GgmlType_name(GgmlType::IQ4_NL_8_8), "IQ4_NL_8_8");
  EXPECT_EQ(gguf::GgmlType_name(GgmlType::NVFP4), "NVFP4");

  struct Layout {
    GgmlType t;
    std::uint32_t elems, bytes;
  };
  // Elements per block, then bytes per block. The size of a row follows from them: 512 elements of
  // Q4_K are 512 / 256 * 144 = 288 bytes. The pair 0, 0 marks a type whose layout is not known,
  // and other tests skip such types by testing for 0.
  const Layout layouts[] = {
      {GgmlType::F32, 1, 4},        {GgmlType::F16, 1, 2},       {GgmlType::Q4_0, 32, 18},
      {GgmlType::Q4_1, 32, 20},     {GgmlType::Q4_2, 0, 0},      {GgmlType::Q4_3, 0, 0},
      {GgmlType::Q5_1, 32, 24},     {GgmlType::Q8_0, 32, 34},    {GgmlType::Q2_K, 256, 84},
      {GgmlType::Q3_K, 256, 110},   {GgmlType::Q4_K, 256, 144},  {GgmlType::Q5_K, 256, 176},
      {GgmlType::Q6_K, 256, 210},   {GgmlType::Q8_K, 256, 292},  {GgmlType::IQ2_XS, 256, 74},
      {GgmlType::IQ3_XXS, 256, 98}, {GgmlType::IQ4_NL, 32, 18},  {GgmlType::IQ4_XS, 256, 136},
      {GgmlType::BF16, 1, 2},       {GgmlType::MXFP4, 32, 17},   {GgmlType::I64, 1, 8},
      {GgmlType::TQ1_0, 256, 54},   {GgmlType::NVFP4, 64, 36},
  };
  for (const auto& l : layouts) {
    EXPECT_EQ(gguf::GgmlType_blockElems(l.t), l.elems) << gguf::GgmlType_name(l.t);
    EXPECT_EQ(gguf::GgmlType_blockBytes(l.t), l.bytes) << gguf::GgmlType_name(l.t);
  }
}

TEST(Gguf, RoundTripOfEveryValueKindAndTensors) {
  GgufWriter w;
  w.add_str("general.architecture", "qwen35")
      .add_u8("k.u8", 200)
      .add_i8("k.i8", -5)
      .add_u16("k.u16", 60000)
      .add_i16("k.i16", -30000)
      .add_u32("k.u32", 4000000000u)
      .add_i32("k.i32", -2)
      .add_f32("k.f32", 1.5f)
      .add_bool("k.bool", true)
      .add_u64("k.u64", 1ull << 40)
      .add_i64("k.i64", -(1ll << 40))
      .add_f64("k.f64", 0.25)
      .add(std::string(1, 'a') + "u8s", GgufValue::array(GgufType::U8, {GgufValue::u8(1), GgufValue::u8(2)}))
      .add_i32_array("k.i32s", {-1, 7})
      .add_u32_array("k.u32s", {3, 4, 5})
      .add_f32_array("k.f32s", {0.5f})
      .add_bool_array("k.bools", {true, false})
      .add_str_array("k.strs", {"a", "", "\xC3\xA9"});
  // Named here so that the same vectors serve as input to the writer and as the expected result
  // further down.
  const std::vector<std::int64_t> i64s = {-1, 2};
  const std::vector<double> f64s = {3.0};
  w.add_i64_array("k.i64s", i64s).add_f64_array("k.f64s", f64s);

  // Rows of 64 elements are two blocks of 34 bytes each, and there are 8 rows: 544 bytes.
  std::vector<std::uint8_t> q8(2 * 8 * 34, 0x11);
  w.add_tensor("blk.0.attn_q.weight", GgmlType::Q8_0, {64, 8}, q8);
  const float vals[] = {1, 2, 3};
  w.add_tensor_f32("output_norm.weight", {3}, vals);
  w.add_tensor("scalar", GgmlType::F32, {}, std::vector<std::uint8_t>(4, 0));

  GgufWriter::Layout lay;
  auto bytes = w.bytes(&lay);
  auto g = Gguf::parse(bytes);
  ASSERT_TRUE(g) << errName(g.error());
  EXPECT_EQ(g->version, 3u);
  EXPECT_EQ(g->alignment, 32u);
  EXPECT_EQ(g->tensor_data_offset, lay.data_offset);
  EXPECT_EQ(g->tensor_data_offset % 32, 0u);
  // 18 entries from the chained calls and the two arrays added after them. Adding an entry above
  // means changing this count.
  ASSERT_EQ(g->metadata_map.size(), 20u);
  // The map keeps the order of the file, so the first entry written is the first one listed.
  EXPECT_EQ(g->metadata_map.items()[0].first, "general.architecture");
  EXPECT_EQ(g->metadata("general.architecture")->as_str(), "qwen35");
  EXPECT_EQ(g->metadata("k.u8")->kind(), MetadataValue::uint8);
  EXPECT_EQ(g->metadata("k.i8")->as_i64(), -5);
  EXPECT_EQ(g->metadata("k.u16")->as_i64(), 60000);
  EXPECT_EQ(g->metadata("k.i16")->as_i64(), -30000);
  EXPECT_EQ(g->metadata("k.u32")->as_u32(), 4000000000u);
  EXPECT_EQ(g->metadata("k.i32")->as_i64(), -2);
  EXPECT_EQ(g->metadata("k.f32")->as_f64(), 1.5);
  EXPECT_EQ(g->metadata("k.bool")->as_bool(), true);
  EXPECT_EQ(g->metadata("k.u64")->as_i64(), 1ll << 40);
  EXPECT_EQ(g->metadata("k.i64")->as_i64(), -(1ll << 40));
  EXPECT_EQ(g->metadata("k.f64")->as_f64(), 0.25);
  // Read straight from the variant, which also pins the type in which the elements are stored:
  // std::get throws if the value holds another one.
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(g->metadata("au8s")->v), (std::vector<std::uint8_t>{1, 2}));
  auto i32s = g->metadata("k.i32s")->as_i32_array();
  ASSERT_TRUE(i32s);
  EXPECT_EQ(std::vector<std::int32_t>(i32s->begin(), i32s->end()), (std::vector<std::int32_t>{-1, 7}));
  EXPECT_EQ(g->metadata("k.u32s")->as_u32_array()->size(), 3u);
  EXPECT_EQ(std::get<std::vector<float>>(g->metadata("k.f32s")->v)[0], 0.5f);
  auto bools = g->metadata("k.bools")->as_bool_array();
  ASSERT_TRUE(bools);
  EXPECT_EQ(std::vector<std::uint8_t>(bools->begin(), bools->end()), (std::vector<std::uint8_t>{1, 0}));
  auto strs = g->metadata("k.strs")->as_str_array();
  ASSERT_TRUE(strs);
  ASSERT_EQ(strs->size(), 3u);
  EXPECT_EQ((*strs)[2], "\xC3\xA9");
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(g->metadata("k.i64s")->v), i64s);
  EXPECT_EQ(std::get<std::vector<double>>(g->metadata("k.f64s")->v), f64s);
  EXPECT_EQ(g->metadata("missing"), nullptr);

  ASSERT_EQ(g->tensors().size(), 3u);
  // Tensors are listed in file order as well, which code that walks the table by position can rely
  // on.
  EXPECT_EQ(g->tensors()[0].first, "blk.0.attn_q.weight");
  EXPECT_EQ(g->tensors()[1].first, "output_norm.weight");
  const auto* q = g->tensor("blk.0.attn_q.weight");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->ty, GgmlType::Q8_0);
  EXPECT_EQ(q->dims, (std::vector<std::uint64_t>{64, 8}));
  EXPECT_EQ(q->element_count(), 512u);
  EXPECT_EQ(q->rows(), 8u);
  EXPECT_EQ(q->offset, 0u);
  const auto* n = g->tensor("output_norm.weight");
  EXPECT_EQ(n->offset, 544u);  // 2*8*34 = 544 is already a multiple of 32
  // With no dimensions the product of the extents is empty and therefore 1, not 0.
  EXPECT_EQ(g->tensor("scalar")->element_count(), 1u);
  // The three floats before it occupy bytes 544 to 556, and the next multiple of 32 is 576.
  EXPECT_EQ(g->tensor("scalar")->offset, 576u);
  EXPECT_TRUE(g->has_tensor("scalar"));
  EXPECT_FALSE(g->has_tensor("nope"));
  EXPECT_EQ(g->tensor("nope"), nullptr);
}

TEST(Gguf, OpenMapsTheFileAndPointsIntoIt) {
  TmpDir dir;
  GgufWriter w;
  w.add_u32("general.alignment", 64).add_str("general.name", "tiny");
  const float vals[] = {1.f, -2.f, 3.5f, 4.f};
  w.add_tensor_f32("a", {2, 2}, vals);
  w.add_tensor_f32("b", {4}, vals);
  const std::string path = dir.file("m.gguf");
  ASSERT_TRUE(w.write_file(path));

  auto mf = ModelFile::open(path);
  ASSERT_TRUE(mf) << errName(mf.error());
  const ModelFile& f = **mf;
  EXPECT_EQ(f.path(), path);
  EXPECT_EQ(f.gguf().alignment, 64u);
  EXPECT_EQ(f.gguf().tensor_data_offset % 64, 0u);
  EXPECT_EQ(f.mapping().size(), std::filesystem::file_size(path));
  const auto* b = f.gguf().tensor("b");
  ASSERT_NE(b, nullptr);
  // Tensor "a" is 16 bytes long, so "b" moves up to the next multiple of the file's own alignment,
  // 64, rather than to 32.
  EXPECT_EQ(b->offset, 64u);
  // An entry's offset counts from the start of the data section, while tensor_base counts from the
  // start of the file. Mixing the two up would read from the tables.
  EXPECT_EQ(f.tensor_base(*b), f.gguf().tensor_data_offset + 64);
  float got[4];
  // Copies the bytes out instead of reading floats through a cast pointer, which depends on
  // neither the pointer's type nor its alignment.
  std::memcpy(got, f.tensor_data(*b), sizeof(got));
  EXPECT_EQ(got[2], 3.5f);
  // Keys are slices into the mapping.
  auto name = f.gguf().metadata("general.name")->as_str();
  // Together with the next line this shows that the string was not copied. Such a view is usable
  // only while the mapping stays in place.
  EXPECT_GE(reinterpret_cast<const std::uint8_t*>(name->data()), f.mapping().data());
  EXPECT_LT(reinterpret_cast<const std::uint8_t*>(name->data()), f.mapping().data() + f.mapping().size());
}

// Ranges read through the descriptor equal the mapping's bytes; a range reaching past
// the end is refused whole.
TEST(Gguf, ReadCopiesRangesOfTheFile) {
  TmpDir dir;
  GgufWriter w;
  std::vector<float> vals(300);
  // Each element has a different value, so a read from a slightly wrong offset cannot match by
  // chance.
  for (std::size_t i = 0; i < vals.size(); ++i) vals[i] = static_cast<float>(i) * 0.5f - 7.f;
  w.add_tensor_f32("t", {300}, vals);
  const std::string path = dir.file("m.gguf");
  ASSERT_TRUE(w.write_file(path));
  auto mf = ModelFile::open(path);
  ASSERT_TRUE(mf) << errName(mf.error());
  const ModelFile& f = **mf;
  const std::uint64_t size = f.mapping().size(), base = f.tensor_base(*f.gguf().tensor("t"));
  struct Case {
    std::uint64_t offset, bytes;
    bool ok;
  };
  // The first range covers floats 17 to 25 of the tensor. An empty read exactly at the end
  // succeeds, but one byte further it is refused although it asks for nothing. In the last case
  // 2^64 - 3 plus 8 wraps to 5, which would look like a small valid end if the sum were not
  // checked.
  for (const Case c : {Case{base + 4 * 17, 4 * 9, true}, Case{0, size, true}, Case{size - 3, 3, true},
                       Case{size, 0, true}, Case{size - 3, 4, false}, Case{size + 1, 0, false},
                       Case{~std::uint64_t{0} - 2, 8, false}}) {
    // The buffer's length is what sets the number of bytes to read. The filler keeps an untouched
    // buffer from passing for one that was read.
    std::vector<std::uint8_t> got(c.bytes, 0xAB);
    EXPECT_EQ(f.read(c.offset, got), c.ok) << c.offset << "+" << c.bytes;
    // The content is compared after a successful read only; what a refused read leaves in the
    // buffer is not part of the check.
    if (c.ok) {
      EXPECT_TRUE(std::equal(got.begin(), got.end(), f.mapping().data() + c.offset)) << c.offset << "+" << c.bytes;
    }
  }
  float x[9];
  ASSERT_TRUE(f.read(base + 4 * 17, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(x), sizeof x)));
  EXPECT_EQ(x[0], vals[17]);
  // Nine floats starting at index 17 end at index 25, so both ends of the range are checked.
  EXPECT_EQ(x[8], vals[25]);
}

// An empty result means that the model is not available on this machine, and the test below then
// passes over it.
std::string referenceModel(const std::string& name) { return testsupport::referenceModel(name); }

TEST(Gguf, ReferenceModelsFromAnIndependentWriter) {
  struct Ref {
    const char* file;
    const char* arch;
    GgmlType weights;
  };
  int found = 0;
  for (const Ref& r : {Ref{"qwen35-tiny-q8_0.gguf", "qwen35", GgmlType::Q8_0},
                       Ref{"qwen35moe-tiny-q4_0.gguf", "qwen35moe", GgmlType::Q4_0}}) {
    const std::string path = referenceModel(r.file);
    if (path.empty()) continue;
    // Counted before the file is opened, so a model that is present but cannot be read fails the
    // test and is not treated as absent.
    ++found;
    auto mf = ModelFile::open(path);
    ASSERT_TRUE(mf) << r.file << ": " << errName(mf.error());
    const Gguf& g = (*mf)->gguf();
    EXPECT_EQ(g.metadata("general.architecture")->as_str(), r.arch);
    // Architecture-specific keys start with the architecture's own name, for example
    // "qwen35.block_count".
    const MetadataValue* blocks = g.metadata(std::string(r.arch) + ".block_count");
    ASSERT_NE(blocks, nullptr) << r.file;
    EXPECT_EQ(blocks->as_u32(), 4u);
    const MetadataValue* tokens = g.metadata("tokenizer.ggml.tokens");
    ASSERT_NE(tokens, nullptr) << r.file;
    ASSERT_TRUE(tokens->as_str_array());
    EXPECT_EQ(tokens->as_str_array()->size(), 151936u);
    EXPECT_TRUE(g.metadata("tokenizer.ggml.merges")->as_str_array());
    EXPECT_TRUE(g.has_tensor("token_embd.weight"));
    EXPECT_GT(g.tensors().size(), 10u);
    // Collected over the whole table: a model needs at least one tensor of its quantised type and
    // at least one norm weight kept in F32. Tensors of other types may appear beside them.
    bool weights = false, norms = false;
    for (const auto& [name, e] : g.tensors()) {
      EXPECT_LE(name.size(), 64u);
      EXPECT_EQ(e.offset % g.alignment, 0u);
      weights |= e.ty == r.weights;
      norms |= e.ty == GgmlType::F32 && name.ends_with("norm.weight");
    }
    EXPECT_TRUE(weights) << r.file;
    EXPECT_TRUE(norms) << r.file;
  }
  // Reports a skip when neither model was found, so that a run which checked nothing does not show
  // up as a pass. One model is enough for the test to count.
  if (found == 0) GTEST_SKIP() << "reference models not present";
}

}  // namespace
