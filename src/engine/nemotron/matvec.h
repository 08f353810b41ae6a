// Nemotron-H matrix-vector products on weights read in place from the mapped file.
//
// A weight tensor has dims (in, out) — or (in, out, experts) for an expert stack, whose
// expert e starts e * out rows in. Row r of a matrix starts at its absolute offset plus
// r * rowBytes(type, in). Two paths give out values:
//   fused  the input is quantised to the q8 activation format once (QAct) and a native
//          raw-block GEMV reads the quantised rows: Q4_0 and Q8_0 when in is a multiple
//          of 32, Q4_K, Q5_K and Q6_K when it is a multiple of 256;
//   plain  every row is dequantised to f32 and dotted with the input in f64, element by
//          element in index order, the sum rounded to f32.
// Rows are split over the thread pool (on the calling thread below 64 rows): fused rows in
// chunks of about 256 KiB of weights handed to whichever worker asks next, plain rows in
// one contiguous range per worker. No product allocates; inputs are at most 24576 values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/nemotron/model.h"
#include "err.h"
#include "gguf.h"

namespace engine::nemotron {

// The q8 form of one activation vector, shared by the products of one layer.
struct QAct {
  std::size_t in = 0;   // real values
  std::size_t pad = 0;  // in rounded up to a multiple of 256
  std::array<float, kMaxIn / 256> xs{};
  std::array<std::int32_t, kMaxIn / 32> xsum{};
  std::array<std::int8_t, kMaxIn> xq{};

  // Quantises x[0 .. n) zero-padded to pad values (n at most 24576).
  void set(const float* x, std::size_t n);
};

// Whether a weight of this type and input width takes the fused path.
bool fusedOk(gguf::GgmlType t, std::size_t in);

// Products by tensor name: MissingTensor (output untouched) when the tensor is absent,
// BadDimensions when its input is wider than 24576 values or the expert index is past
// the stack; out receives the tensor's out values.
Status matvecDeq(const Model& m, std::string_view name, const float* x, float* out);
Status matvecDeqQ(const Model& m, std::string_view name, const float* x, const QAct& qa, float* out);
Status matvecDeqExpert(const Model& m, std::string_view name, std::size_t expert, const float* x, float* out);
Status matvecDeqExpertQ(const Model& m, std::string_view name, std::size_t expert, const float* x, const QAct& qa,
                        float* out);

// The same on a tensor the caller looked up and checked (expert 0 for a matrix). With
// qa (the q8 form of x) the fused path reuses it; without, it quantises x itself.
void matvecTensor(const Model& m, const gguf::TensorEntry& t, std::size_t expert, const float* x, const QAct* qa,
                  float* out);

// One fused product: out_n rows of type t at absolute offset base, input width in, on a
// q8 input.
struct FusedJob {
  gguf::GgmlType t;
  std::uint64_t base;
  std::size_t out_n, in;
  const QAct* qa;
  float* out;
};
// The fused job of a tensor (expert 0 for a matrix) on qa, when fusedOk allows it.
std::optional<FusedJob> fusedJob(const Model& m, const gguf::TensorEntry& t, std::size_t expert, const QAct& qa,
                                 float* out);
// Several fused products in one pass over the thread pool (one chain of independent
// pieces); every row is computed exactly as a product of its own would compute it.
void matvecFusedMany(const Model& m, std::span<const FusedJob> jobs);

// A pass of dependent pieces in one parallel region. Each piece is n items (rows) in
// chunks of `chunk` items, body(ctx, s, e) per chunk; the chunks of all pieces go, in
// order, to whichever worker asks next (about 256 KiB of weights per product chunk, a
// multiple of 8 rows, fewer rows when a product has less than that per worker). A
// piece starts a chunk only once every chunk of pieces [0, after) has finished: its
// inputs are their outputs. Items are computed exactly as on their own.
struct ChainWork {
  std::size_t n, chunk;
  void (*body)(void* ctx, std::size_t s, std::size_t e);
  void* ctx;
  std::size_t after;
};
inline constexpr std::size_t kMaxChain = 2 * (kMaxTopK + 1);
void runChain(std::span<const ChainWork> ws);
// A fused product as a piece of a chain; done (when given) runs on the worker that
// computed rows [s, e), right after them. The stage must outlive the chain.
struct FusedStage {
  const Model* m;
  FusedJob j;
  void (*done)(void* done_ctx, std::size_t s, std::size_t e);
  void* done_ctx;
};
// Its chunks are rounded up to a multiple of align rows.
ChainWork fusedWork(const FusedStage& f, std::size_t align, std::size_t after);
// A callable f(s, e) over n items as a piece (f must outlive the chain).
template <class F>
ChainWork pieceOf(F& f, std::size_t n, std::size_t chunk, std::size_t after) {
  return ChainWork{n, chunk, [](void* c, std::size_t s, std::size_t e) { (*static_cast<F*>(c))(s, e); }, &f, after};
}
// The same as a done hook of a FusedStage.
template <class F>
void doneCall(void* c, std::size_t s, std::size_t e) {
  (*static_cast<F*>(c))(s, e);
}
// Quantises x[s, e) into qa's blocks (s and e multiples of 256, e at most qa.pad): the
// codes, scales and sums QAct::set would give those blocks.
void quantBlocks(QAct& qa, const float* x, std::size_t s, std::size_t e);

// Fused product over rows [0, out_n) at absolute offset base: false (nothing written)
// when fusedOk declines, else x is padded, quantised and dispatched.
bool matvecFused(const Model& m, gguf::GgmlType t, std::uint64_t base, std::size_t out_n, std::size_t in,
                 const float* x, float* out);
void matvecFusedDispatch(const Model& m, gguf::GgmlType t, std::uint64_t base, std::size_t out_n, std::size_t in,
                         const QAct& qa, float* out);
void matvecDeqNaive(const Model& m, gguf::GgmlType t, std::uint64_t base, std::size_t in, std::size_t out_n,
                    const float* x, float* out);

}  // namespace engine::nemotron
