// One Gemma4 decode step for several requests at once: every row goes through the
// arithmetic of a lone Fwd::step (its own position, cache and Fwd), while the matrix
// products of each group run once for all rows, so the weights stream once per tick.
//
//   auto s = StepBatchScratch::init(model, 8);          // once per batching period
//   StepReq rows[] = {{&fwd_a, &cache_a, logits_a, tok_a}, {&fwd_b, &cache_b, logits_b, tok_b}};
//   stepBatch(model, **s, rows);                          // 2 to 8 rows
//
// Products: raw-block when ORV_G4_Q4IL is on and every weight of a group is admitted (one
// q8 staging of all rows, then per weight one pass over its blocks for every row), else the
// int8 packs (one quantisation of the rows, an even row count for the GEMM: a zero row is
// added to an odd one). Results equal those of lone steps bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/gemma4/fwd.h"

namespace engine::gemma4_dense {

struct StepReq {
  Fwd* fwd = nullptr;
  KvCache* cache = nullptr;
  std::span<float> logits;  // vocab floats
  std::uint32_t token = 0;
};

struct StepBatchScratch {
  gemma4_pack::BatchAct ba;  // int8 activation rows
  // f32 rows; row r of a use of width w starts at r * w.
  std::vector<float> xn, qb, kb, vb, at, ob, gb, ub, db, lg;
  // Raw-block staging: per row kmax codes, kmax/256 scales, kmax/32 sums; a padding row.
  std::vector<std::int8_t> wq;
  std::vector<float> ws;
  std::vector<std::int32_t> wsum;
  std::vector<float> wpad;
  std::size_t wlen = 0;
  std::size_t cap = 0;
  std::size_t kmax = 0;

  // Buffers for max_r rows at the model's widest widths. OutOfMemory.
  static Result<std::unique_ptr<StepBatchScratch>> init(const Gemma4Model& m, std::size_t max_r);
  void deinit();
};

// One batched forward step of 2 to 8 rows (each row's cache grows by one position).
void stepBatch(const Gemma4Model& m, StepBatchScratch& s, std::span<const StepReq> rows);

// Stages rn rows of in_len floats (src rows at stride in_len) in the q8 activation format,
// each zero-padded to a multiple of 256.
void w4BatchStage(StepBatchScratch& s, const float* src, std::size_t rn, std::size_t in_len);
// out + r * out_stride (out_len values) = W times staged row r, for r < rn; the weight is
// admitted by Fwd::w4Supported for in_len.
void w4BatchGemv(const Gemma4Model& m, StepBatchScratch& s, T w, std::size_t out_len, std::size_t in_len,
                 std::size_t rn, float* out, std::size_t out_stride);

}  // namespace engine::gemma4_dense
