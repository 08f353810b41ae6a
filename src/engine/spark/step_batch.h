// One spark decode step for several requests at once: each row at its own position on its
// own engine, the weight products of a block run once for all rows (the interleaved
// forms through the multi-row kernels, the int8 packs through one GEMM), so the weights
// stream once per tick. Results equal those of lone steps bit for bit.
//
//   auto s = StepBatchScratch::init(model, 10);   // once per batching period
//   StepReq rows[] = {{&eng_a, logits_a, tok_a}, {&eng_b, logits_b, tok_b}};
//   auto st = stepBatch(model, **s, rows);         // 2 to 8 rows
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/block_rows.h"
#include "engine/gemma4/gemma4_pack.h"
#include "engine/spark/engine.h"
#include "err.h"

namespace engine::spark {

struct StepReq {
  Engine* eng = nullptr;
  float* logits = nullptr;  // kVocab floats
  std::uint32_t token = 0;
};

struct StepBatchScratch {
  std::size_t max_r = 0;
  // f32 blocks of max_r rows each.
  std::vector<float> X, XN, QKV, ATT, OB, GT, UP, DN, NL, LGB;
  // q8 rows (codes, scales, sums) of up to k_max values for the decode forms.
  block_rows::BlockAct qa;
  gemma4_pack::BatchAct ba;

  // OutOfMemory.
  static Result<std::unique_ptr<StepBatchScratch>> init(const Model& m, std::size_t max_r);
  void deinit();
};

// The batched forward step of 2 to 8 rows; every engine's n_past advances by one. On an
// error no engine's n_past has moved. MissingTensor, InvalidData.
Status stepBatch(const Model& m, StepBatchScratch& s, std::span<const StepReq> rows);

// out (rn rows of out_w, stride out_w) = the weight times rn input rows (stride in_w) on
// the first available route: the decode form (unless int8 decoding is forced), the
// int8 pack (a zero input row after an odd count, so `in` needs room for it), the raw
// rows of the tensor (MissingTensor when it is absent too).
Status batchMatvec(const Model& m, const IlPack* il, const PackedWeight* pack, const gguf::TensorEntry* raw,
                   StepBatchScratch& s, std::size_t rn, std::size_t in_w, std::size_t out_w, float* in, float* out);
// The decode form times the rn rows quantised in s.qa (strides in_w, in_w/256, in_w/32):
// out + r * out_w. An interleaved copy through its multi-row kernel; the file's rows in
// chunks that every row passes over while they are in cache (engine::block_rows, the
// same bits).
void batchGemvIl(const IlPack& p, StepBatchScratch& s, std::size_t rn, std::size_t in_w, float* out,
                 std::size_t out_w);
// Quantises rn rows of in_w values (a multiple of 256) with engine::quant::quantQ8 into s.qa.
void batchQuantRows(StepBatchScratch& s, const float* in, std::size_t rn, std::size_t in_w);

namespace testing {
// The next n batched steps fail with MissingTensor after their first block.
void failBatchSteps(int n);
}  // namespace testing

}  // namespace engine::spark
