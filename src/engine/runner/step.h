// Pieces of the single-token step shared by the runner's source files (not part of
// its interface): the calling thread's grow-only buffers, an input vector in the
// forms the products read, and a route: one matrix product as a range of items that
// the members of a par::Team split among themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/runner/runner.h"
#include "par.h"

namespace engine::runner {

// Buffers of the calling thread for the steps of one token, handed out in order from
// blocks that are kept: after the first token a step allocates nothing. A Scope gives
// back what was taken inside it.
class StepArena {
 public:
  // n zeroed values, 64-byte aligned ("OOM" stops the process).
  template <class V>
  V* take(std::size_t n) {
    return static_cast<V*>(takeBytes(n * sizeof(V)));
  }
  struct Scope {
    explicit Scope(StepArena& a) : a_(a), block_(a.cur_), off_(a.off_) {}
    ~Scope() {
      a_.cur_ = block_;
      a_.off_ = off_;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    StepArena& a_;
    std::size_t block_, off_;
  };

 private:
  void* takeBytes(std::size_t bytes);
  struct Free {
    void operator()(std::byte* p) const;
  };
  struct Block {
    std::unique_ptr<std::byte[], Free> mem;
    std::size_t cap = 0;
  };
  std::vector<Block> blocks_;
  std::size_t cur_ = 0, off_ = 0;
};

// The calling thread's arena.
StepArena& stepArena();

// Grow-only scratch of the calling thread (one buffer per slot), for the bodies of a
// team's loops: every member has its own.
enum class ThreadSlot : int { row = 0, scores, krow, vrow, u, gate, up, rope_cos, rope_sin, count };
float* threadFloats(ThreadSlot slot, std::size_t n);

// One input vector in the forms the products read, each made once when first asked
// for: the int8-pack form (kernels::quant_row_q8: codes, one scale per 256) and the
// q8 form of the quantised dots (quant::quantQ8: codes, scales, sums per 32). The
// buffers are taken once for the largest vector (alloc); set() names the vector.
struct Act {
  const float* x = nullptr;
  std::size_t n = 0;
  std::int8_t* pq = nullptr;
  float* ps = nullptr;
  std::int8_t* qq = nullptr;
  float* qs = nullptr;
  std::int32_t* qsum = nullptr;
  bool has_pack = false, has_q8 = false;

  void alloc(std::size_t cap, StepArena& arena);
  void set(const float* v, std::size_t len) {
    x = v;
    n = len;
    has_pack = has_q8 = false;
  }
  // Makes the forms the route reads that are not made yet.
  void prepare(const struct Route& r);
};

// One matrix product of out_len rows as a range of items (rows; groups of four rows
// for the interleaved repacks), each item written by run() exactly as the product's
// own kernel or loop writes it.
struct Route {
  enum class Kind : std::uint8_t {
    none,       // computes nothing
    il4,        // kernels::Q4il on the q8 form
    il5,        // kernels::Q5il on the q8 form
    il6,        // kernels::Q6il on the q8 form
    raw_q4k,    // q4k_gemv_fast on the file's Q4_K rows, q8 form
    raw_q6k,    // q6k_gemv_fast on the file's Q6_K rows, q8 form
    pack,       // kernels::PackedWeight rows, pack form
    fused_q4k,  // quant::dotQ4kQ8 per file row, q8 form
    fused_q6k,  // quant::dotQ6kQ8 per file row, q8 form
    dequant,    // file row dequantised, then quant::dot with x
    f32,        // quant::dotOff of x with a row of an f32 matrix
  };
  Kind kind = Kind::none;
  const void* w = nullptr;         // the pack, repack or f32 matrix; the file mapping for file rows
  std::uint64_t base = 0;          // file rows: byte offset of row 0
  gguf::GgmlType ty = gguf::GgmlType::F32;
  std::size_t rows = 0, cols = 0;  // out_len x in_len

  // Items are groups of four rows (the interleaved repacks) or single rows.
  bool grouped() const { return kind == Kind::il4 || kind == Kind::il5 || kind == Kind::il6; }
  std::size_t items() const { return kind == Kind::none ? 0 : grouped() ? rows / 4 : rows; }
  // The first row item `item` writes (items [s, e) write rows rowOf(s) .. rowOf(e) - 1).
  std::size_t rowOf(std::size_t item) const { return grouped() ? 4 * item : item; }
  bool wantsPack() const { return kind == Kind::pack; }
  bool wantsQ8() const;
  // out[rows of items s .. e-1] = the product's rows on the input a.
  void run(const Act& a, float* out, std::size_t s, std::size_t e) const;
};

// A product through an object of the model: a pack or repack (kind pack, il4, il5,
// il6) or an f32 matrix (kind f32) of rows x cols values.
Route objectRoute(Route::Kind kind, const void* w, std::size_t rows, std::size_t cols);
// The f32 product of a matrix of rows x cols values (quant::dotOff per row).
inline Route f32Route(const float* w, std::size_t rows, std::size_t cols) {
  return objectRoute(Route::Kind::f32, w, rows, cols);
}
inline Route packRoute(const kernels::PackedWeight& p) { return objectRoute(Route::Kind::pack, &p, p.n, p.k); }
// File rows of tensor t through one of the kinds that read the file.
Route fileRoute(Route::Kind kind, const HybridModel& m, T t, std::size_t rows, std::size_t cols);

// The items of several routes as one range: route i owns the next items() items.
// Calls f(i, s, e) for the part of [s, e) inside route i, in route order.
template <class F>
void forRouteParts(std::span<const Route* const> routes, std::size_t s, std::size_t e, F&& f) {
  std::size_t off = 0;
  for (std::size_t i = 0; i < routes.size() && off < e; ++i) {
    const std::size_t n = routes[i]->items();
    const std::size_t a = s > off ? s - off : 0, b = e - off < n ? e - off : n;
    if (a < b) f(i, a, b);
    off += n;
  }
}
std::size_t totalItems(std::span<const Route* const> routes);

// The direct product on the file's Q4_K / Q6_K blocks applies (tier 2, whole blocks).
bool directQuantApplies(T t, std::size_t in_len);
// The route of an attention or delta-net projection: the dispatch order of
// HybridModel::projW4 (the f32 copy, layer `layer` of w_f32, without packs).
Route projRoute(const HybridModel& m, W4Class cls, T t, const kernels::Q4il* q4il, const kernels::Q5il* q5il,
                const kernels::Q6il* q6il, const kernels::PackedWeight* pack, std::size_t out_len, std::size_t in_len,
                const F32Copies* w_f32, std::size_t layer);
// The plain quantised-row product of HybridModel::matvecQ8.
Route quantRowsRoute(const HybridModel& m, T t, std::size_t out_len, std::size_t in_len);
// The output-matrix dispatch of HybridModel::matvecQ8Dispatch.
Route lmRoute(const HybridModel& m, T t, std::size_t out_len, std::size_t in_len);


// ---- attention pieces ---------------------------------------------------------------
// The softmax of len scores in place, left as the weights of the value sum: p_t from
// the deterministic exponential of (score - max), its f64 sum in order, then
// w_t = f32(1 / sum) * p_t.
void softmaxWeights(float* scores, std::size_t len);
// Whether the cache's rows go through the in-order fp16 row kernels (fp16 cache, the
// fast attention kernels not in use), so attnGroupRowsF16 may serve.
bool attnRowsShareF16(const HybridModel& m, const KvCache& kvc);
// Attention of every query head of KV head g for several query rows at once (row r:
// queries qrows[r], positions 0 .. lens[r] - 1, outputs outs[r], head h at h * hd):
// the same values as attnHeadInto per row and head, with the key and value rows read
// once for all of them. The calling thread's scratch holds the scores.
void attnGroupRowsF16(const HybridModel& m, const KvCache& kvc, std::size_t layer, std::size_t g,
                      std::span<const float* const> qrows, std::span<const std::size_t> lens,
                      std::span<float* const> outs);
// Query heads [h0, h1) of one row (queries q, outputs out, head h at h * hd) over
// positions 0 .. len - 1 of an fp16 cache where attnRowsShareF16 holds: the heads of one
// KV head together, each key and value row widened once for them (attnHeadInto's values).
void attnHeadsF16(const HybridModel& m, const KvCache& kvc, std::size_t layer, const float* q, std::size_t len,
                  std::size_t h0, std::size_t h1, float* out);
// out[i] *= sigmoid(gate[i]) for i in [i0, i1): float(1 / (1 + exp(-double(gate[i])))),
// the exponentials a vector at a time.
void gateOutputs(const float* gate, float* out, std::size_t i0, std::size_t i1);

// ---- layer steps as team steps (every member calls them; see par::Team) ----------
// The input of a layer step: x itself, or (norm given) the RMS norm of x with weights
// norm, written to normed by the step's first serial part.
struct StepIn {
  const float* x = nullptr;
  const float* norm = nullptr;
  float* normed = nullptr;
  const float* in() const { return norm ? normed : x; }
  void prologue(const HybridModel& m) const {
    if (norm) m.rmsInto(normed, x, norm, m.dim);
  }
};

// Everything the members share during the steps of one token lives here: buffers
// taken by the caller before the team starts (sized for the model), and what the
// serial parts of a step decide (routes, input forms, chosen experts). Variables of
// a step function itself belong to one member only.
struct StepFrame {
  float *xn = nullptr, *xf = nullptr, *y = nullptr;
  // attention
  float *qp = nullptr, *q = nullptr, *gate = nullptr, *k = nullptr, *v = nullptr, *att = nullptr;
  // delta-net
  float *qkv = nullptr, *conv = nullptr, *alpha = nullptr, *beta = nullptr, *z = nullptr, *pre = nullptr,
        *normed = nullptr;
  std::int32_t count = 0;
  // feed-forward (width of the widest block) and experts
  float *g = nullptr, *u = nullptr, *h = nullptr, *ey = nullptr, *logits = nullptr, *probs = nullptr;
  std::size_t *sel = nullptr, *order = nullptr;  // chosen experts; the router's working index list
  float* wsel = nullptr;                          // their weights
  std::size_t nsel = 0;
  Act in, mid;  // forms of a step's input (dim wide) and of its hidden vector
  Act* exp_act = nullptr;  // per chosen expert: the q8 form of its hidden vector
  Route r[5];
  float scale = 1.0f;
  bool scaled = false;  // the feed-forward output is added as scale * y + x

  // Buffers for every step of model m, from the calling thread's arena.
  static StepFrame make(const HybridModel& m, StepArena& arena);
};

// Attention of all query heads over positions 0 .. len-1 into out (head h at h * hd);
// with gate (heads * hd values), out[i] *= sigmoid(gate[i]) for each head's outputs.
void attentionHeads(const HybridModel& m, par::Team& tm, const float* q, const KvCache& kvc, std::size_t layer,
                    std::size_t len, float* out, const float* gate);
// HybridModel::attnMiddle as team steps.
void attnMiddleStep(const HybridModel& m, par::Team& tm, std::size_t l, float* query, float* key, const float* value,
                    const float* gate, std::size_t pos, std::int32_t pt, std::int32_t ph, std::int32_t pw,
                    HybridState& st, float* out);
// The full-attention layer l on the normed input x; its output goes to out, or is
// added to out (out[i] = out[i] + y[i]) when add is set.
void attnStep(const HybridModel& m, par::Team& tm, StepFrame& f, std::size_t l, StepIn x, std::size_t pos,
              std::int32_t pt, std::int32_t ph, std::int32_t pw, HybridState& st, float* out, bool add);
// The gated delta-net layer l, output as attnStep.
void ssmStep(const HybridModel& m, par::Team& tm, StepFrame& f, std::size_t l, StepIn x, HybridState& st,
             float* out, bool add);
// The feed-forward block of layer l on the normed input xf, added into x.
void ffnStep(const HybridModel& m, par::Team& tm, StepFrame& f, std::size_t l, StepIn xf, float* x);
// One product on the pools (a team of its own).
void productOnPools(const Route& r, const float* x, float* out);
// One product as team steps: out = rows of r times x, with a's buffers for the forms
// of x (a is shared by the members).
void productStep(par::Team& tm, Act& a, const Route& r, const float* x, float* out);
// The output projection of a layer step: r times x (x: the frame's hidden vector,
// its forms in f.mid) into f.y, then out = y, or out += y when add is set.
void outputStep(par::Team& tm, StepFrame& f, const Route& r, const float* x, float* out, bool add);

}  // namespace engine::runner
