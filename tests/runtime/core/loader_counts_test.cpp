// Damaged model files whose counts lie: every count a load reads (header counts, the
// architecture's numbers, array lengths, extents) at 0, 1, 2^31, 2^32 - 1, 2^64 - 1 and
// one beyond what the file holds, each through the engine's load. A lying count must
// end the load with its named error without sizing memory from the lie: no single
// allocation of the load may ask for more than 64 MiB (the files are a few MiB).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "fsx.h"
#include "runtime/runtime.h"
#include "support/gguf_fields.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace {

// The largest single heap request while tracking is on; requests above the cap fail
// as if memory had run out, so a lie cannot exhaust the machine.
std::atomic<bool> tracking{false};
// Peak request size seen while tracking is on, from every thread of the process. loadOutcome sets
// it to zero before each load and reads it afterwards, so the figure belongs to one row.
std::atomic<std::size_t> largest{0};
// 64 MiB is 64 * 2^20 = 67108864 bytes. A request of exactly this size is allowed: the allocator
// refuses only n > kCap, and the test checks with less-or-equal. The two comparisons have to stay
// in step.
constexpr std::size_t kCap = std::size_t{64} << 20;

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the global allocator for the whole test program, which is how allocations made deep
// inside a load are seen without touching the engine. A replacement has to stand in the global
// namespace, so the unnamed namespace is closed before it and reopened after. Memory taken
// directly with malloc does not pass through here. With tracking off it is a plain malloc that
// throws on failure.
void* operator new(std::size_t n) {
  if (tracking.load(std::memory_order_relaxed)) {
    // Lock-free maximum. When the exchange fails, cur is reloaded with the current value and the
    // comparison is made again, so the loop ends once n is stored or another thread has stored
    // something at least as large. With largest at 100 and n at 300, a thread that slips in 500
    // makes the exchange fail, cur becomes 500, and 300 is rightly not written.
    std::size_t cur = largest.load();
    while (n > cur && !largest.compare_exchange_weak(cur, n)) {
    }
    // The size is recorded before this throw on purpose. Code that catches bad_alloc and turns it
    // into an ordinary error still leaves the oversized figure in largest, and the row fails on
    // it.
    if (n > kCap) throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhausted memory, while operator new must
  // give a non-null pointer for size zero. Asking for one byte avoids the mix-up.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Arrays go through the scalar form, so vector-like buffers and new[] are measured and capped by
// the same code.
void* operator new[](std::size_t n) { return operator new(n); }
// Over-aligned types use this overload instead of the plain one, so the cap has to be applied here
// as well.
void* operator new(std::size_t n, std::align_val_t a) {
  if (tracking.load(std::memory_order_relaxed) && n > kCap) throw std::bad_alloc();
  std::size_t al = static_cast<std::size_t>(a);
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100 bytes
  // at alignment 64 gives (100 + 63) / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
// Every form of delete ends in free, because both malloc and aligned_alloc memory is released that
// way. The set has to stay complete: a form left to the library could hand a malloc pointer to a
// different allocator. The size and alignment arguments are not needed by free and are ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using testsupport::Field;
using testsupport::FieldKind;
using testsupport::GgufValue;

using u64 = unsigned long long;
// k31 is 2147483648, the first value too large for a signed 32-bit integer; k32m1 is 4294967295,
// the largest that fits 32 unsigned bits; k64m1 has all 64 bits set. They sit at the edges where
// narrowing or multiplying a count goes wrong.
constexpr u64 k31 = 1ull << 31, k32m1 = (1ull << 32) - 1, k64m1 = ~0ull;

// One damaged file: a metadata key of the model set to `value` (stored as uint64, so
// values above 2^32 - 1 read as absent), or a layout field of the written file
// overwritten; kBeyond stands for the field's own value plus one.
struct Row {
  const char* model;   // "dense": 4 layers L A L A, dim 64, 4 heads of 16, 2 KV heads, ffn 128;
                       // "moe": 8 experts, 2 used, width 256, shared expert 256
  const char* key;     // a metadata key, or null
  // Read only when key is null; rows with a key fill it with kNone. Damage to a layout field
  // shifts how the rest of the file is read, so the expected error is often the one met further
  // on. With the tokens array count at 0, the bytes of its first strings are taken for the next
  // metadata entry and the open ends with InvalidMetadataKey.
  FieldKind field;     // else this layout field of `owner`
  // The metadata key or tensor the field belongs to. An empty string matches whatever owner comes
  // first, which suits the header counts. It must not be null in a layout row, since the test
  // reads its first character.
  const char* owner;
  // In a key row the number is stored as given, and "one beyond" is spelled out: block_count 5
  // asks for a fifth layer that the 4-layer file lacks, hence MissingTensor, while 1 asks for less
  // than is there and loads. The largest value reads as absent, so block_count then gives
  // MissingBlockCount. kBeyond is replaced only in layout rows and has no special meaning beside a
  // key.
  std::uint64_t value;
  // Compared as a whole string, so both the stage and the error name must match. For "open" errors
  // the file path is cut out first, because it changes with the temporary directory.
  const char* want;    // "loads", "load m: <Error>", "open: <Error>" or "tokenizer m: <Error>"
};

// A marker, not a count: it is recognised by equality, so no row may use this number as a real
// value.
constexpr std::uint64_t kBeyond = 0xB0B0B0B0B0B0B0B0ull;
// Filler for rows that name a metadata key; the field kind is not looked at there.
constexpr FieldKind kNone = FieldKind::value;

// Binary mode keeps the bytes exactly as stored, which matters because the field positions are
// worked out from this image. A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds a new undamaged model on each call, so one row's damage never carries over to the next.
// Any kind other than "moe" gives the dense model, including a misspelled one.
testsupport::GenModel model(const std::string& kind) {
  if (kind != "moe") return testsupport::generateModel(testsupport::ModelRecipe::narrow("qwen35"));
  auto r = testsupport::ModelRecipe::tiny("qwen35moe");
  // Q4_K packs weights in super-blocks of 256, so row lengths must be multiples of 256. The moe
  // model's width of 256 is exactly one, and lengths such as 1 or 9 cannot fit.
  r.wtype = gguf::GgmlType::Q4_K;
  return testsupport::generateModel(r);
}

// The outcome of loading the damaged file: "loads" or the engine's words.
std::string loadOutcome(runtime::RealEngine& eng, std::size_t& largest_request, double& secs) {
  runtime::ErrMsg e;
  // Reset while tracking is still off; otherwise the previous row's peak would be charged to this
  // load.
  largest.store(0);
  // Tracking covers little more than the engine call. Generating the model, reading the image and
  // building the labels happen outside it, so their allocations are neither counted nor capped.
  tracking.store(true);
  // The steady clock cannot jump when the system time is adjusted, so the duration is never
  // negative.
  const auto t0 = std::chrono::steady_clock::now();
  auto got = eng.getOrLoad("m", e);
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Switched off before the peak is read and before any message is copied, so the test's own work
  // afterwards does not count.
  tracking.store(false);
  largest_request = largest.load();
  // A failed load gives no handle, so there is nothing to release or unload; the engine's message
  // is the outcome.
  if (!got) return e.msg;
  (*got)->release();
  // Every row uses the same model name and path. Unloading after the handle is released leaves no
  // copy of this row's model behind to stand in for the next row's file.
  eng.unloadModel("m");
  return "loads";
}

// Runs every row through one path: generate a sound model, damage one number, load it, then
// compare the outcome and the largest allocation. The damage is made in one of two ways. A
// metadata key is changed before the file is written, so the layout stays sound and only the
// number lies; a layout field is patched in the written bytes. Rows expected to load are as
// important as the refused ones, since they show which values the loader has to tolerate.
TEST(LoaderCounts, LyingCountsAreRefusedWithTheirErrors) {
  // 0, 1, 2^31, 2^32 - 1, 2^64 - 1 and one beyond what the file holds (5 layers of 4,
  // 9 experts of 8, a layout count plus one) for every count the load reads.
  const Row rows[] = {
      {"dense", "qwen35.block_count", kNone, nullptr, 0, "load m: MissingBlockCount"},
      {"dense", "qwen35.nextn_predict_layers", kNone, nullptr, 0, "loads"},
      {"dense", "qwen35.embedding_length", kNone, nullptr, 0, "load m: MissingEmbeddingLength"},
      {"dense", "qwen35.attention.head_count", kNone, nullptr, 0, "load m: MissingHeadCount"},
      {"dense", "qwen35.attention.head_count_kv", kNone, nullptr, 0, "load m: MissingHeadCountKv"},
      {"dense", "qwen35.attention.key_length", kNone, nullptr, 0, "load m: BadDimensions"},
      {"dense", "qwen35.feed_forward_length", kNone, nullptr, 0, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.conv_kernel", kNone, nullptr, 0, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.state_size", kNone, nullptr, 0, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.group_count", kNone, nullptr, 0, "load m: BadDimensions"},
      {"dense", "qwen35.rope.dimension_count", kNone, nullptr, 0, "loads"},
      {"dense", "qwen35.expert_count", kNone, nullptr, 0, "load m: MissingExpertUsedCount"},
      {"dense", "qwen35.block_count", kNone, nullptr, 1, "loads"},
      {"dense", "qwen35.nextn_predict_layers", kNone, nullptr, 1, "loads"},
      {"dense", "qwen35.embedding_length", kNone, nullptr, 1, "load m: BadDimensions"},
      {"dense", "qwen35.attention.head_count", kNone, nullptr, 1, "load m: BadDimensions"},
      {"dense", "qwen35.attention.head_count_kv", kNone, nullptr, 1, "load m: BadDimensions"},
      {"dense", "qwen35.attention.key_length", kNone, nullptr, 1, "load m: BadDimensions"},
      {"dense", "qwen35.feed_forward_length", kNone, nullptr, 1, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.conv_kernel", kNone, nullptr, 1, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.state_size", kNone, nullptr, 1, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.group_count", kNone, nullptr, 1, "load m: BadDimensions"},
      {"dense", "qwen35.rope.dimension_count", kNone, nullptr, 1, "loads"},
      {"dense", "qwen35.expert_count", kNone, nullptr, 1, "load m: MissingExpertUsedCount"},
      {"dense", "qwen35.block_count", kNone, nullptr, k31, "load m: MissingTensor"},
      {"dense", "qwen35.nextn_predict_layers", kNone, nullptr, k31, "load m: MissingBlockCount"},
      {"dense", "qwen35.embedding_length", kNone, nullptr, k31, "load m: BadDimensions"},
      {"dense", "qwen35.attention.head_count", kNone, nullptr, k31, "load m: BadDimensions"},
      {"dense", "qwen35.attention.head_count_kv", kNone, nullptr, k31, "load m: BadDimensions"},
      {"dense", "qwen35.attention.key_length", kNone, nullptr, k31, "load m: BadDimensions"},
      {"dense", "qwen35.feed_forward_length", kNone, nullptr, k31, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.conv_kernel", kNone, nullptr, k31, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.state_size", kNone, nullptr, k31, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.group_count", kNone, nullptr, k31, "load m: BadDimensions"},
      {"dense", "qwen35.rope.dimension_count", kNone, nullptr, k31, "load m: BadDimensions"},
      {"dense", "qwen35.expert_count", kNone, nullptr, k31, "load m: MissingExpertUsedCount"},
      {"dense", "qwen35.block_count", kNone, nullptr, k32m1, "load m: MissingTensor"},
      {"dense", "qwen35.nextn_predict_layers", kNone, nullptr, k32m1, "load m: MissingBlockCount"},
      {"dense", "qwen35.embedding_length", kNone, nullptr, k32m1, "load m: BadDimensions"},
      {"dense", "qwen35.attention.head_count", kNone, nullptr, k32m1, "load m: BadDimensions"},
      {"dense", "qwen35.attention.head_count_kv", kNone, nullptr, k32m1, "load m: BadDimensions"},
      {"dense", "qwen35.attention.key_length", kNone, nullptr, k32m1, "load m: BadDimensions"},
      {"dense", "qwen35.feed_forward_length", kNone, nullptr, k32m1, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.conv_kernel", kNone, nullptr, k32m1, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.state_size", kNone, nullptr, k32m1, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.group_count", kNone, nullptr, k32m1, "load m: BadDimensions"},
      {"dense", "qwen35.rope.dimension_count", kNone, nullptr, k32m1, "load m: BadDimensions"},
      {"dense", "qwen35.expert_count", kNone, nullptr, k32m1, "load m: MissingExpertUsedCount"},
      {"dense", "qwen35.block_count", kNone, nullptr, k64m1, "load m: MissingBlockCount"},
      {"dense", "qwen35.nextn_predict_layers", kNone, nullptr, k64m1, "loads"},
      {"dense", "qwen35.embedding_length", kNone, nullptr, k64m1, "load m: MissingEmbeddingLength"},
      {"dense", "qwen35.attention.head_count", kNone, nullptr, k64m1, "load m: MissingHeadCount"},
      {"dense", "qwen35.attention.head_count_kv", kNone, nullptr, k64m1, "load m: MissingHeadCountKv"},
      {"dense", "qwen35.attention.key_length", kNone, nullptr, k64m1, "loads"},
      {"dense", "qwen35.feed_forward_length", kNone, nullptr, k64m1, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.conv_kernel", kNone, nullptr, k64m1, "loads"},
      {"dense", "qwen35.ssm.state_size", kNone, nullptr, k64m1, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.group_count", kNone, nullptr, k64m1, "load m: BadDimensions"},
      {"dense", "qwen35.rope.dimension_count", kNone, nullptr, k64m1, "loads"},
      {"dense", "qwen35.expert_count", kNone, nullptr, k64m1, "loads"},
      {"dense", "qwen35.block_count", kNone, nullptr, 5, "load m: MissingTensor"},
      {"dense", "qwen35.nextn_predict_layers", kNone, nullptr, 5, "load m: MissingBlockCount"},
      {"dense", "qwen35.embedding_length", kNone, nullptr, 5, "load m: BadDimensions"},
      {"dense", "qwen35.attention.head_count", kNone, nullptr, 5, "load m: BadDimensions"},
      {"dense", "qwen35.attention.head_count_kv", kNone, nullptr, 5, "load m: BadDimensions"},
      {"dense", "qwen35.attention.key_length", kNone, nullptr, 5, "load m: BadDimensions"},
      {"dense", "qwen35.feed_forward_length", kNone, nullptr, 5, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.conv_kernel", kNone, nullptr, 5, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.state_size", kNone, nullptr, 5, "load m: BadDimensions"},
      {"dense", "qwen35.ssm.group_count", kNone, nullptr, 5, "load m: BadDimensions"},
      {"dense", "qwen35.rope.dimension_count", kNone, nullptr, 5, "loads"},
      {"dense", "qwen35.expert_count", kNone, nullptr, 5, "load m: MissingExpertUsedCount"},
      {"moe", "qwen35moe.expert_count", kNone, nullptr, 0, "load m: MissingTensor"},
      {"moe", "qwen35moe.expert_used_count", kNone, nullptr, 0, "load m: BadDimensions"},
      {"moe", "qwen35moe.expert_feed_forward_length", kNone, nullptr, 0, "load m: BadDimensions"},
      {"moe", "qwen35moe.expert_shared_feed_forward_length", kNone, nullptr, 0, "loads"},
      {"moe", "qwen35moe.expert_count", kNone, nullptr, 1, "load m: BadDimensions"},
      {"moe", "qwen35moe.expert_used_count", kNone, nullptr, 1, "loads"},
      {"moe", "qwen35moe.expert_feed_forward_length", kNone, nullptr, 1, "load m: BadDimensions"},
      {"moe", "qwen35moe.expert_shared_feed_forward_length", kNone, nullptr, 1, "load m: BadDimensions"},
      {"moe", "qwen35moe.expert_count", kNone, nullptr, k31, "load m: BadDimensions"},
      {"moe", "qwen35moe.expert_used_count", kNone, nullptr, k31, "loads"},
      {"moe", "qwen35moe.expert_feed_forward_length", kNone, nullptr, k31, "load m: BadDimensions"},
      {"moe", "qwen35moe.expert_shared_feed_forward_length", kNone, nullptr, k31, "load m: BadDimensions"},
      {"moe", "qwen35moe.expert_count", kNone, nullptr, k32m1, "load m: BadDimensions"},
      {"moe", "qwen35moe.expert_used_count", kNone, nullptr, k32m1, "loads"},
      {"moe", "qwen35moe.expert_feed_forward_length", kNone, nullptr, k32m1, "load m: BadDimensions"},
      {"moe", "qwen35moe.expert_shared_feed_forward_length", kNone, nullptr, k32m1, "load m: BadDimensions"},
      {"moe", "qwen35moe.expert_count", kNone, nullptr, k64m1, "load m: MissingTensor"},
      {"moe", "qwen35moe.expert_used_count", kNone, nullptr, k64m1, "load m: MissingExpertUsedCount"},
      {"moe", "qwen35moe.expert_feed_forward_length", kNone, nullptr, k64m1, "load m: MissingExpertFeedForwardLength"},
      {"moe", "qwen35moe.expert_shared_feed_forward_length", kNone, nullptr, k64m1, "loads"},
      {"moe", "qwen35moe.expert_count", kNone, nullptr, 9, "load m: BadDimensions"},
      {"moe", "qwen35moe.expert_used_count", kNone, nullptr, 9, "loads"},
      {"moe", "qwen35moe.expert_feed_forward_length", kNone, nullptr, 9, "load m: BadDimensions"},
      {"moe", "qwen35moe.expert_shared_feed_forward_length", kNone, nullptr, 9, "load m: BadDimensions"},
      {"dense", nullptr, FieldKind::tensor_count, "", 0, "load m: MissingTensor"},
      {"dense", nullptr, FieldKind::kv_count, "", 0, "open: TooManyDimensions"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.tokens", 0, "open: InvalidMetadataKey"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.merges", 0, "open: InvalidMetadataKey"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.token_type", 0, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "qwen35.rope.dimension_sections", 0, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::dim_count, "token_embd.weight", 0, "open: UnknownGgmlType"},
      {"dense", nullptr, FieldKind::dim, "token_embd.weight", 0, "load m: BadDimensions"},
      {"dense", nullptr, FieldKind::string_length, "general.architecture", 0, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::name_length, "token_embd.weight", 0, "open: TooManyDimensions"},
      {"dense", nullptr, FieldKind::tensor_count, "", 1, "load m: MissingTensor"},
      {"dense", nullptr, FieldKind::kv_count, "", 1, "open: UnalignedTensorOffset"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.tokens", 1, "open: InvalidMetadataKey"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.merges", 1, "open: InvalidMetadataKey"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.token_type", 1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "qwen35.rope.dimension_sections", 1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::dim_count, "token_embd.weight", 1, "open: UnknownGgmlType"},
      {"dense", nullptr, FieldKind::dim, "token_embd.weight", 1, "open: NotBlockMultiple"},
      {"dense", nullptr, FieldKind::string_length, "general.architecture", 1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::name_length, "token_embd.weight", 1, "open: TooManyDimensions"},
      {"dense", nullptr, FieldKind::tensor_count, "", k31, "open: TooManyDimensions"},
      {"dense", nullptr, FieldKind::kv_count, "", k31, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.tokens", k31, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.merges", k31, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.token_type", k31, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "qwen35.rope.dimension_sections", k31, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::dim_count, "token_embd.weight", k31, "open: TooManyDimensions"},
      {"dense", nullptr, FieldKind::dim, "token_embd.weight", k31, "open: TensorOutOfBounds"},
      {"dense", nullptr, FieldKind::string_length, "general.architecture", k31, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::name_length, "token_embd.weight", k31, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::tensor_count, "", k32m1, "open: TooManyDimensions"},
      {"dense", nullptr, FieldKind::kv_count, "", k32m1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.tokens", k32m1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.merges", k32m1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.token_type", k32m1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "qwen35.rope.dimension_sections", k32m1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::dim_count, "token_embd.weight", k32m1, "open: TooManyDimensions"},
      {"dense", nullptr, FieldKind::dim, "token_embd.weight", k32m1, "open: NotBlockMultiple"},
      {"dense", nullptr, FieldKind::string_length, "general.architecture", k32m1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::name_length, "token_embd.weight", k32m1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::tensor_count, "", k64m1, "open: TooManyDimensions"},
      {"dense", nullptr, FieldKind::kv_count, "", k64m1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.tokens", k64m1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.merges", k64m1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.token_type", k64m1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "qwen35.rope.dimension_sections", k64m1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::dim_count, "token_embd.weight", k64m1, "open: TooManyDimensions"},
      {"dense", nullptr, FieldKind::dim, "token_embd.weight", k64m1, "open: TensorOutOfBounds"},
      {"dense", nullptr, FieldKind::string_length, "general.architecture", k64m1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::name_length, "token_embd.weight", k64m1, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::tensor_count, "", kBeyond, "open: TooManyDimensions"},
      {"dense", nullptr, FieldKind::kv_count, "", kBeyond, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.tokens", kBeyond, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.merges", kBeyond, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "tokenizer.ggml.token_type", kBeyond, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::array_count, "qwen35.rope.dimension_sections", kBeyond, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::dim_count, "token_embd.weight", kBeyond, "open: UnalignedTensorOffset"},
      {"dense", nullptr, FieldKind::dim, "token_embd.weight", kBeyond, "open: NotBlockMultiple"},
      {"dense", nullptr, FieldKind::string_length, "general.architecture", kBeyond, "open: UnexpectedEof"},
      {"dense", nullptr, FieldKind::name_length, "token_embd.weight", kBeyond, "open: TooManyDimensions"},
  };

  // Declared before the engine and so destroyed after it: the directory object outlives everything
  // that reads from it.
  testsupport::TmpDir dir;
  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir.path();
  cfg.default_model = "m";
  cfg.queue_timeout_ms = 1000;
  // One engine serves all rows, so a refused load must also leave it able to load the next file;
  // rows that expect "loads" after failing ones depend on that.
  runtime::RealEngine eng(cfg);
  // The file's base name is the model name given to getOrLoad and unloadModel, so the three must
  // change together.
  const std::string path = dir.file("m.gguf");
  double slowest = 0;
  std::string slowest_what;
  for (const Row& r : rows) {
    // Label for failure messages: the key alone, or the field kind with its owner in brackets,
    // which are empty for header counts. A key row reads like "qwen35.block_count = 5".
    std::string what = r.key ? std::string(r.key)
                             : std::string(testsupport::fieldKindName(r.field)) + "[" + r.owner + "]";
    // The marker is shown in words, because its raw number is not what gets written to the file.
    what += " = " + (r.value == kBeyond ? std::string("one beyond") : std::to_string(r.value));
    testsupport::GenModel m = model(r.model);
    if (r.key) m.set(r.key, GgufValue::u64(r.value));
    // Overwrites the previous row's file. A failed write stops the whole test, since going on
    // would load a stale or partial file and report a misleading outcome.
    ASSERT_TRUE(m.write(path));
    if (!r.key) {
      // Layout counts are patched in the finished image, after the writer has produced a
      // consistent file, so that just one number disagrees with the content.
      std::vector<std::uint8_t> img = readAll(path);
      auto fields = testsupport::ggufFields(img);
      ASSERT_TRUE(fields);
      bool done = false;
      for (const Field& f : *fields) {
        // The owner is compared only if the row names one. For tensor_count the owner is "", so
        // its first character is zero and the kind alone decides.
        if (f.kind != r.field || (*r.owner && f.owner != r.owner)) continue;
        // For kBeyond the current value is read from the image first and written back one higher,
        // so a stored 2 becomes 3. Other values are written as they stand.
        testsupport::putField(img, f, r.value == kBeyond ? testsupport::getField(img, f) + 1 : r.value);
        done = true;
        // Only the first match is damaged. A tensor can have several dim fields, and changing more
        // than one would make the expected error ambiguous.
        break;
      }
      // Without a match the file would still be sound and the row would test nothing, so a wrong
      // kind or owner in the table stops the test here.
      ASSERT_TRUE(done) << what;
      // Puts the patched image at the same path the engine loads from. It has to be finished
      // before loadOutcome runs.
      ASSERT_TRUE(fsx::writeWhole(path, std::span<const std::uint8_t>(img)));
    }
    std::size_t largest_request = 0;
    double secs = 0;
    std::string got = loadOutcome(eng, largest_request, secs);
    // Removes the path from an open error. The 7 is the five characters of "open " plus the two of
    // ": ". For "open /t/m.gguf: UnexpectedEof" the path has 9 characters, so the text from
    // position 16 is kept and the result is "open: UnexpectedEof".
    if (got.starts_with("open " + path + ": ")) got = "open: " + got.substr(path.size() + 7);
    // An expectation, not an assertion, so one wrong row does not hide the results of those after
    // it.
    EXPECT_EQ(got, r.want) << what;
    // Checked apart from the outcome: a load can end with the right error and still fail here if
    // it first asked for memory sized by the lie. It applies to rows that load as well.
    EXPECT_LE(largest_request, kCap) << what;
    // Timing is only gathered for the report; no limit is set on it. On a tie the earlier row is
    // kept.
    if (secs > slowest) {
      slowest = secs;
      slowest_what = what;
    }
  }
  // The count comes from the array itself, so it stays right when rows are added or removed.
  std::printf("%zu damaged files; slowest load %.3f s (%s)\n", std::size(rows), slowest, slowest_what.c_str());
}

}  // namespace
