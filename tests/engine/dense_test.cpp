// ctest-labels: tsan
#include "engine/dense.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "engine/quant.h"
#include "support/gguf_writer.h"
#include "support/tmpdir.h"

using engine::dense::DenseModel;
using gguf::GgmlType;
namespace quant = engine::quant;

// Checks the matrix product against a separate dot product for each row, bit by bit, so splitting
// the rows over threads may not change even the rounding. Zero rows must leave the output alone.
TEST(DenseMatvec, EachRowIsTheOffsetDot) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  // 3 rows stay on the caller's thread; 150 rows may be split over the pool.
  for (std::size_t out_len : {0u, 3u, 150u}) {
    const std::size_t in_len = 37;
    // One slot more than there are rows, all set to -7, so that a write past the end lands in
    // memory the test owns and can be seen.
    std::vector<float> w(out_len * in_len), x(in_len), out(out_len + 1, -7.0f);
    for (float& v : w) v = u(rng);
    for (float& v : x) v = u(rng);
    DenseModel::matvecF32(w.data(), out_len, in_len, x.data(), out.data());
    // Rows lie one after another, so row 2 starts at 2 * 37 = 74.
    for (std::size_t r = 0; r < out_len; ++r)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[r]),
                std::bit_cast<std::uint32_t>(quant::dotOff(x.data(), w.data(), r * in_len, in_len)))
          << out_len << " row " << r;
    EXPECT_EQ(out[out_len], -7.0f);  // nothing written past the last row
  }
}

TEST(DenseDequantTensor, WholeTensorsInFileOrder) {
  testsupport::TmpDir dir;
  testsupport::GgufWriter wr;
  wr.add_str("general.architecture", "test");
  const std::vector<float> f = {1, 2, 3, 4, 5, 6};
  wr.add_tensor_f32("f32", {3, 2}, f);

  // Q8_0, two rows of 32: row r element j = (j - 16 + r) * 0.5.
  std::vector<std::uint8_t> q8(2 * 34);
  for (int r = 0; r < 2; ++r) {
    q8[34 * r] = 0x00;
    q8[34 * r + 1] = 0x38;  // f16 0.5
    // The cast stores negative codes in two's complement: row 0, element 0 is -16, byte 0xF0, and
    // decodes to -16 * 0.5 = -8.
    for (int j = 0; j < 32; ++j) q8[34 * r + 2 + j] = static_cast<std::uint8_t>(j - 16 + r);
  }
  wr.add_tensor("q8", GgmlType::Q8_0, {32, 2}, q8);
  // No dims means a single element. The bytes are little-endian, giving 0xC000.
  wr.add_tensor("scalar", GgmlType::F16, {}, {0x00, 0xC0});  // -2
  // A full block of 20 bytes for 32 values, so the file is well formed and opens; the refusal has
  // to come from decoding this one tensor.
  wr.add_tensor("q4_1", GgmlType::Q4_1, {32}, std::vector<std::uint8_t>(20, 0));
  const std::string path = dir.file("m.gguf");
  ASSERT_TRUE(wr.write_file(path).has_value());
  auto mf = gguf::ModelFile::open(path);
  ASSERT_TRUE(mf.has_value()) << errName(mf.error());

  auto a = DenseModel::dequantTensor(**mf, "f32");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, f);

  auto b = DenseModel::dequantTensor(**mf, "q8");
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->size(), 64u);
  for (int r = 0; r < 2; ++r)
    for (int j = 0; j < 32; ++j) EXPECT_EQ((*b)[32 * r + j], static_cast<float>(j - 16 + r) * 0.5f);

  auto c = DenseModel::dequantTensor(**mf, "scalar");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, std::vector<float>{-2.0f});

  auto missing = DenseModel::dequantTensor(**mf, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Err::MissingTensor);

  // A type the quant module does not handle is an error, not a stop.
  auto unsupported = DenseModel::dequantTensor(**mf, "q4_1");
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error(), Err::UnsupportedTensorType);
}

// Tensors large enough to be decoded in runs over the pool give the bits of one pass,
// also when the last run is short.
TEST(DenseDequantTensor, LargeTensorsDecodeAsOnePass) {
  testsupport::TmpDir dir;
  testsupport::GgufWriter wr;
  wr.add_str("general.architecture", "test");
  std::mt19937 rng(3);
  // 18750 + 7 = 18757 blocks, or 600224 values.
  const std::size_t blocks = 600000 / 32 + 7;  // Q8_0: 34 bytes per 32 values
  std::vector<std::uint8_t> q8(blocks * 34);
  for (std::size_t b = 0; b < blocks; ++b) {
    q8[34 * b] = static_cast<std::uint8_t>(rng());
    // A high byte of 0x30 to 0x37 keeps the scale positive and finite, from 0.125 to just under
    // 0.5.
    q8[34 * b + 1] = 0x30 + static_cast<std::uint8_t>(rng() % 8);  // a modest f16 scale
    for (int j = 0; j < 32; ++j) q8[34 * b + 2 + j] = static_cast<std::uint8_t>(rng());
  }
  wr.add_tensor("q8", GgmlType::Q8_0, {32 * blocks}, q8);
  std::vector<std::uint8_t> f16(2 * 700001);
  // Bytes below 0x70 keep the sign bit clear and the exponent under its top value, so no element
  // is an infinity or a NaN. The odd count of 700001 does not split into equal even runs.
  for (auto& v : f16) v = static_cast<std::uint8_t>(rng() % 0x70);
  wr.add_tensor("f16", GgmlType::F16, {700001}, f16);
  const std::string path = dir.file("big.gguf");
  ASSERT_TRUE(wr.write_file(path).has_value());
  auto mf = gguf::ModelFile::open(path);
  ASSERT_TRUE(mf.has_value());
  for (const char* name : {"q8", "f16"}) {
    const gguf::TensorEntry* t = (*mf)->gguf().tensor(name);
    ASSERT_NE(t, nullptr);
    std::vector<float> want(t->element_count());
    // The expected values come from one call over the whole tensor, reading from the start of the
    // mapping with the tensor's base as offset.
    quant::dequantRow((*mf)->mapping().data(), t->ty, (*mf)->tensor_base(*t), want.size(), want.data());
    auto got = DenseModel::dequantTensor(**mf, name);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>((*got)[i]), std::bit_cast<std::uint32_t>(want[i])) << name << " " << i;
  }
}
