// The attention middle of a block of consecutive prompt rows in one layer, shared by the
// block prefill and by a prompt chunk riding a batched decode step: each row's query and
// key norms, rotary embedding and K/V write, then every row's attention over positions
// 0 .. its own and the output gate. The two parts are loops over independent items, so
// the caller spreads them over whatever threads it has; the second starts after the
// first is complete.
#pragma once

#include <cstddef>

#include "engine/runner/runner.h"

namespace engine::runner {

// Row t of a block: ptrs[t] when given, else base + t * stride.
struct RowsOf {
  float* base = nullptr;
  std::size_t stride = 0;
  float* const* ptrs = nullptr;
  float* operator()(std::size_t t) const { return ptrs != nullptr ? ptrs[t] : base + t * stride; }
};

class BlockAttn {
 public:
  // Rows [0, t_n) are positions from + t of st in layer l: qg the query projection
  // (queries and gates interleaved by head when the model gates), k and v the key and
  // value projections (k normed and rotated in place), query the queries' room and out
  // the attention output (heads * hd values each). threads: how many threads take the
  // attention items; a short block is cut into as many items as that where it can be.
  BlockAttn(const HybridModel& m, HybridState& st, std::size_t l, std::size_t from, std::size_t t_n, RowsOf qg,
            RowsOf k, RowsOf v, RowsOf query, RowsOf out, std::size_t threads = 1);
  // Rows [s, e): norms, rotary embedding and the K/V write.
  void prep(std::size_t s, std::size_t e) const;
  // Items of the attention part. An item pairs row p with its mirror t_n - 1 - p, so
  // every item attends over about the same number of positions; with fp16 rows an item
  // takes every query head of one KV head for a block of consecutive rows (kShareRows,
  // or fewer when that leaves fewer items than threads) and its mirror block (the key
  // and value rows are read once for all of them), else one query head of one row pair.
  std::size_t items() const { return pairs_ * per_pair_; }
  void attend(std::size_t s, std::size_t e) const;

 private:
  static constexpr std::size_t kShareRows = 16;
  void gateHead(std::size_t t, std::size_t h) const;
  const HybridModel& m_;
  HybridState& st_;
  std::size_t l_, from_, t_n_;
  RowsOf qg_, k_, v_, query_, out_;
  bool shared_;
  std::size_t share_rows_, blocks_, pairs_, per_pair_;
};

}  // namespace engine::runner
