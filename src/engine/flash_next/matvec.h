// Flash-next weight products: y = W · x with W read in place from the mapping in its
// stored GGML type.
//
// A weight's first dimension is its input width, its second the row count, its third
// (expert stacks) the expert count; expert e starts e · rows rows in. Two paths:
//   fused  the input is quantised once to the q8 activation format (QAct, zero-padded
//          to a multiple of 256) and a row kernel of the weight's type reads the
//          quantised rows: Q5_1 and IQ4_NL when the width is a multiple of 32; Q8_0,
//          Q4_K, Q5_K, Q6_K and IQ2_XS when it is a multiple of 256;
//   naive  every row is dequantised and dotted with the input in f64 (values widened,
//          index order), the sum rounded once to f32. Every other type and width.
// Rows are split over the thread pool in chunks of ceil(rows / workers) from 64 rows
// on; fewer run on the calling thread. A product by name whose share per worker would
// pass about 96 KiB of weights goes as a batch of one (runJobs), in chunks of about that
// size taken by whichever worker asks next. Outputs are overwritten, never accumulated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/flash_next/model.h"
#include "err.h"
#include "gguf.h"

namespace engine::flash_next {

// The q8 form of one activation of at most 16384 values, shared by the products of
// that input.
struct QAct {
  std::size_t in = 0;   // logical width
  std::size_t pad = 0;  // in rounded up to a multiple of 256
  std::array<float, kMaxIn / 256> xs{};
  std::array<std::int32_t, kMaxIn / 32> xsum{};
  std::array<std::int8_t, kMaxIn> xq{};

  // Quantises x[0 .. n) zero-padded to pad values; n at most 16384.
  void set(const float* x, std::size_t n);
};

// Whether a weight of this type and input width takes the fused path.
bool fusedOk(gguf::GgmlType t, std::size_t width);

// Row drivers over an absolute offset of the mapping (no lookup, no size check; an
// input wider than 16384 stops the process).
// matvecFused: false (nothing written) when fusedOk refuses, else quantises x and runs
// the fused product. matvecFusedDispatch: the fused product on a quantised input (the
// caller has checked fusedOk). matvecDeqNaive: the naive product, any supported type.
bool matvecFused(const Model& m, gguf::GgmlType t, std::uint64_t base, std::size_t out_len, std::size_t in,
                 const float* x, float* y);
void matvecFusedDispatch(const Model& m, gguf::GgmlType t, std::uint64_t base, std::size_t out_len,
                         std::size_t in, const QAct& qa, float* y);
void matvecDeqNaive(const Model& m, gguf::GgmlType t, std::uint64_t base, std::size_t in, std::size_t out_len,
                    const float* x, float* y);

// Products by tensor name. x must hold the tensor's width and y its row count
// (BadDimensions otherwise, as for a width above 16384, an expert past the stack or a
// QAct made from another width); MissingTensor when the file lacks the tensor. On any
// error the output is untouched. The Q forms reuse the caller's QAct on the fused
// path and use x on the naive one.
Status matvecDeq(const Model& m, std::string_view name, std::span<const float> x, std::span<float> y);
Status matvecDeqQ(const Model& m, std::string_view name, std::span<const float> x, const QAct& qa,
                  std::span<float> y);
Status matvecDeqExpert(const Model& m, std::string_view name, std::size_t e, std::span<const float> x,
                       std::span<float> y);
Status matvecDeqExpertQ(const Model& m, std::string_view name, std::size_t e, const QAct& qa,
                        std::span<const float> x, std::span<float> y);

// One product of a batch: rows of type t from the absolute offset base, `in` wide,
// on x (naive path) or qa (fused path, when given and fusedOk allows), into y.
// When given, done(done_ctx, s, e) runs on the worker that computed rows [s, e), right
// after them (elementwise work on those outputs without a region of its own).
struct RowJob {
  gguf::GgmlType t;
  std::uint64_t base;
  std::size_t in, rows;
  const float* x;
  const QAct* qa;
  float* y;
  void (*done)(void* done_ctx, std::size_t s, std::size_t e) = nullptr;
  void* done_ctx = nullptr;
};
inline constexpr std::size_t kMaxJobs = 32;

// The product of the named tensor (expert e's slice) as a job, with the checks and
// errors of matvecDeqExpertQ (qa may be null: always naive). Nothing runs.
Result<RowJob> rowJob(const Model& m, std::string_view name, std::size_t e, std::span<const float> x, const QAct* qa,
                      std::span<float> y);
// Runs at most kMaxJobs products in one parallel region: their rows go in chunks of
// about 96 KiB of weights to whichever worker asks next (a worker slowed by another program takes fewer),
// and every row is computed with the arithmetic of its product alone, so the results
// are those of running the products one by one.
void runJobs(const Model& m, std::span<const RowJob> jobs);
// For a job made without a QAct whose type has a fused kernel: quantises its input into
// q and points the job at it, as a lone product on plain input does.
void quantiseFor(RowJob& j, QAct& q);

// The first row of the named tensor (its first-dimension values) dequantised into out:
// norm weights, gate vectors, per-head parameters. MissingTensor; BadDimensions when
// the row is not out.size() values.
Status deqVec(const Model& m, std::string_view name, std::span<float> out);
// The first out.size() values of the named tensor, across rows (convolution weights).
// MissingTensor; BadDimensions when it holds a different count.
Status deqAll(const Model& m, std::string_view name, std::span<float> out);

}  // namespace engine::flash_next
