// Runner of hybrid models: layers that are either full attention or gated
// delta-net (linear attention with a recurrent state), with a SwiGLU or
// mixture-of-experts feed-forward.
//
// HybridModel::load turns an open GGUF file into a read-only model shared by all
// requests; everything a sequence changes lives in a HybridState, taken from and
// given back to the model's pool. Frozen, reference-counted copies of a state
// (HybridSnapshot) let a later prompt skip the prefill of a prefix seen before
// (PrefixCache). forwardHybridMm carries one token through every layer.
//
// Lock order: the pool mutex and pfx_mu are never held together and never during
// computation. Snapshot reference counts are atomic; the last holder frees.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/kv_cache.h"
#include "engine/sampler.h"
#include "kernels.h"
#include "err.h"
#include "gguf.h"

namespace engine::kv_store {
class DiskStore;
// Frees a model's disk prefix store (defined beside the store).
struct DiskStoreFree {
  void operator()(DiskStore* s) const;
};
}  // namespace engine::kv_store

namespace engine::runner {

using kv_cache::KvCache;
using KvKind = kv_cache::Kind;

// A tensor reference into the mapped model file: absolute byte offset of its
// data and its element type. A tensor a layer does not have is {0, F32}.
struct T {
  std::uint64_t base = 0;
  gguf::GgmlType ty = gguf::GgmlType::F32;
};

// Metadata lookups under the architecture's prefix ("<arch>.<key>").
struct Meta {
  const gguf::Gguf* g = nullptr;
  std::string_view arch;

  // Null when absent or when the full key does not fit the 256-byte key buffer.
  const gguf::MetadataValue* get(std::string_view key) const;
  // Any integer or bool value in 0 .. 4294967295, widened; else null.
  std::optional<std::uint64_t> gi(std::string_view key) const;
  // Any numeric value, narrowed to f32; else null.
  std::optional<float> gf(std::string_view key) const;
};

// The architecture numbers, resolved from the metadata before any weight is read.
struct ArchConfig {
  std::uint64_t layers = 0, dim = 0, heads = 0, kv = 0, hd = 0, ffn = 0, vocab = 0;
  std::uint64_t ssm_conv = 0, ssm_state = 0, ssm_kh = 0, ssm_vh = 0, rope_dim = 0;
  std::optional<std::vector<std::int32_t>> rope_sec;
  std::vector<std::uint8_t> attn_layer;  // 1 = full attention, 0 = gated delta-net
  std::uint64_t n_exp = 0, top_k = 0, moe = 0, moe_sh = 0;
  float theta = 5e6f, eps = 1e-6f;
  bool gdn_consec = false;

  // Frees the arrays (kept for symmetry with the model's own release).
  void deinit();
  // Reads and checks the architecture keys of a file (see HybridModel::load).
  static Result<ArchConfig> resolve(const gguf::Gguf& g);
};

// Counts held against what a file can back, before memory is sized from them:
// MissingTensor when the block count exceeds the tensors present (each layer has
// tensors of its own); BadDimensions when the rotary table or the recurrent state of one
// sequence (ssm_vh x ssm_state^2 floats per delta-net layer) would be larger than the
// whole file.
Status checkLayerCount(std::uint64_t layers, const gguf::Gguf& g);
Status checkSizesAgainstFile(const ArchConfig& c, std::uint64_t file_bytes);

// Weight classes of the direct 4-bit path.
enum class W4Class : std::uint8_t { ffn = 0, lm = 1, ssm = 2, attn = 3 };

// Native int8 packs and interleaved 4-row repacks of the projection weights, one
// optional entry per layer (built by the pack builder when the CPU tier allows
// it). `on` false: no packs at all, every product takes the portable path.
struct NativePack {
  template <class P>
  using PerLayer = std::vector<std::optional<P>>;
  // int8 packs
  PerLayer<kernels::PackedWeight> q, k, v, o, ssm_qkv, ssm_gate, ssm_out, gate, up, down, gate_sh, up_sh, down_sh;
  std::optional<kernels::PackedWeight> lm;
  // interleaved repacks
  PerLayer<kernels::Q4il> gate_il, up_il, down_il, q_il, k_il, v_il, o_il, ssm_gate_il;
  PerLayer<kernels::Q5il> ssm_qkv_il5, ssm_out_il5;
  PerLayer<kernels::Q6il> down_il6, v_il6;
  std::optional<kernels::Q6il> lm_il6;
  bool on = false;

  // Entry l of a per-layer list, or null when the list is empty or the entry unset.
  template <class P>
  static const P* at(const PerLayer<P>& a, std::size_t l) {
    return l < a.size() && a[l] ? &*a[l] : nullptr;
  }
};

struct HybridModel;
struct HybridSnapshot;
class BatchScratch;

// Per-layer f32 copies of file matrices, each made on its first use. With native
// packs the projections run on the packs, so a copy exists only where a product
// needs the f32 form (a model without packs, a width the packs cannot hold); the
// loader makes those at once. Reading an entry is safe from any thread.
class F32Copies {
 public:
  F32Copies() = default;
  F32Copies(F32Copies&&) noexcept = default;
  F32Copies& operator=(F32Copies&&) noexcept = default;

  // The copy of layer l: the whole tensor dequantised, row-major as stored (empty
  // where the layer has no such tensor). Made on the first call; "OOM" stops the
  // process when the heap is exhausted.
  const std::vector<float>& operator[](std::size_t l) const;
  std::size_t size() const { return e_.size(); }
  void resize(std::size_t n);
  // Layer l's copy holds rows x cols values of tensor t of the file.
  void bind(std::size_t l, const gguf::ModelFile* f, T t, std::size_t rows, std::size_t cols);
  // Whether layer l has a tensor (without making the copy).
  bool has(std::size_t l) const { return l < e_.size() && e_[l] && e_[l]->file != nullptr; }
  // Whether layer l's copy has been made.
  bool made(std::size_t l) const { return l < e_.size() && e_[l] && e_[l]->done.load(std::memory_order_acquire); }

 private:
  struct Entry {
    const gguf::ModelFile* file = nullptr;
    T t;
    std::size_t rows = 0, cols = 0;
    std::once_flag once;
    std::vector<float> v;
    std::atomic<bool> done{false};
  };
  std::vector<std::unique_ptr<Entry>> e_;
};

// Memory for the recurrent arrays of a state or snapshot, all layers in one block.
// From a few megabytes on it is sized and placed for huge pages: a tick walks every
// array of every sequence it advances, and on virtual machines the first touch of a
// small page costs microseconds (copying a snapshot's 19 MB into new small pages took
// about 30 ms, against 4 in huge ones).
using ArrayBlock = std::vector<float, kernels::UnsetLineAllocator<float>>;

// The recurrent arrays of a state or snapshot: a ring and a state matrix per delta-net
// layer, empty for the others, laid out in one block that they own.
struct RecurrentArrays {
  std::vector<std::span<float>> conv_ring;  // per layer: ssm_conv x conv_dim (delta-net layers)
  std::vector<std::span<float>> ssm_state;  // per layer: ssm_vh x d x d (delta-net layers)

  RecurrentArrays() = default;
  RecurrentArrays(RecurrentArrays&&) = default;
  RecurrentArrays& operator=(RecurrentArrays&&) = default;
  RecurrentArrays(const RecurrentArrays&) = delete;
  RecurrentArrays& operator=(const RecurrentArrays&) = delete;

  // Floats of a block for arrays of these sizes per layer (0 where a layer has none).
  static std::size_t blockFloats(std::span<const std::size_t> ring, std::span<const std::size_t> state);
  // Lays arrays of these sizes out in b (at least blockFloats values; its contents
  // stay) and takes it over, with the block held before going to the next capture.
  void lay(ArrayBlock&& b, std::span<const std::size_t> ring, std::span<const std::size_t> state);
  // The same in a block of snapshotBlock's (contents left over). Throws std::bad_alloc.
  void layNew(std::span<const std::size_t> ring, std::span<const std::size_t> state);
  // The same sizes as o's arrays, in b.
  void layLike(ArrayBlock&& b, const RecurrentArrays& o);
  // Copies o's values; the arrays must have o's sizes.
  void copyValues(const RecurrentArrays& o);
  // Bytes of the arrays' values (what the block holds beyond them is not counted).
  std::size_t arrayBytes() const;
  // Floats of the block the arrays need (blockFloats of their sizes).
  std::size_t neededFloats() const;
  // Hands the block on to the next capture (up to a bound) and leaves no arrays.
  void recycle();
  const ArrayBlock& block() const { return block_; }

 private:
  ArrayBlock block_;
};

// A sequence's mutable state: the KV rows of its attention layers and the
// recurrent arrays of its delta-net layers.
struct HybridState : RecurrentArrays {
  KvCache kv;
  std::vector<std::int32_t> conv_count;  // per layer: rows of history in the ring

  // Zeroes the recurrent arrays; KV rows stay (stale rows are never read).
  void reset();
  void deinit();
  std::size_t bytes() const;
  // Continues from the snapshot: its KV prefix, counts, rings and state matrices.
  void restoreFrom(const HybridSnapshot& snap);
};

// A block for one capture of a state's recurrent arrays, made ahead of it (a freed
// snapshot's block or a new one), so that the capture copies into pages already held
// instead of taking fresh ones. A block left unused goes to the next capture.
struct CaptureArrays {
  ArrayBlock block;

  CaptureArrays() = default;
  CaptureArrays(CaptureArrays&&) = default;
  CaptureArrays& operator=(CaptureArrays&&) = default;
  ~CaptureArrays();
  // For st's arrays; reads only their sizes, so st may be advanced meanwhile. Best
  // effort: without the memory the block stays empty.
  static CaptureArrays forState(const HybridState& st);
};

// A frozen copy of a state after positions 0 .. n-1, shared by reference count.
struct HybridSnapshot : RecurrentArrays {
  KvCache kv;  // cap == n
  std::vector<std::int32_t> conv_count;
  std::size_t n = 0;
  std::atomic<std::size_t> rc{1};

  HybridSnapshot() = default;
  // Hands the recurrent arrays' block on to the next capture (up to a bound).
  ~HybridSnapshot();
  HybridSnapshot(const HybridSnapshot&) = delete;
  HybridSnapshot& operator=(const HybridSnapshot&) = delete;

  // New snapshot (rc 1) of the state's first n positions and its recurrent arrays.
  // The block of `ready` is used where its size fits.
  static Result<HybridSnapshot*> capture(const HybridState& st, std::size_t n, CaptureArrays* ready = nullptr);
  void retain();
  // The holder that brings the count from 1 to 0 frees the snapshot.
  void release();
  KvKind kvKind() const { return kv.kind; }
  std::size_t bytes() const;
};

// A block of at least `floats` values for arrays being built: one a freed snapshot
// left behind when there is one of that size (contents left over, to be overwritten),
// else a new one (contents unset). Throws std::bad_alloc.
ArrayBlock snapshotBlock(std::size_t floats);

// Idle states of one model, kept to avoid reallocating large caches.
struct StatePool {
  std::mutex mu;
  std::vector<HybridState> free;
  std::size_t idle_bytes = 0;

  // Frees every idle state (model teardown only; takes no lock).
  void drain();
};

struct PfxEntry {
  std::vector<std::uint32_t> toks;  // the prompt the snapshot came from
  HybridSnapshot* snap = nullptr;   // one reference
  std::uint64_t lru = 0;
};

struct PrefixPlan {
  HybridSnapshot* reuse = nullptr;     // retained for the caller, or none
  std::optional<std::size_t> snap_at;  // prompt position at which to capture
};

// The in-memory prefix cache: up to four snapshots. Every member except the
// model's prefixCacheBytes expects the caller to hold the model's pfx_mu.
struct PrefixCache {
  static constexpr std::size_t kEntries = 4;
  std::array<PfxEntry, kEntries> entries{};
  std::size_t len = 0;
  std::uint64_t clock = 0;

  PrefixPlan plan(std::span<const std::uint32_t> toks, KvKind kind);
  // Takes over the caller's reference to snap (kept in an entry or released).
  Status store(std::span<const std::uint32_t> toks, HybridSnapshot* snap);
  std::size_t totalBytes() const;
  void deinit();

 private:
  void evictOldest();
};

struct HybridModel {
  const gguf::ModelFile* file = nullptr;  // not owned; must outlive the model

  // Sizes.
  std::uint64_t dim = 0, layers = 0, heads = 0, kv = 0, hd = 0, vocab = 0, ffn = 0;

  // Attention and rotary.
  std::vector<std::uint8_t> attn_layer;
  std::uint64_t rope_dim = 0;
  std::optional<std::vector<std::int32_t>> rope_sec;
  std::vector<float> rope_inv_f;
  float theta = 0, eps = 0;
  bool attn_gated = false;

  // Delta-net.
  std::uint64_t ssm_conv = 0, ssm_state = 0, ssm_kh = 1, ssm_vh = 1;
  bool gdn_consec = false;

  // Mixture of experts.
  std::uint64_t n_exp = 0, top_k = 0, moe = 0, moe_sh = 0;

  // Whole-model weights.
  T embd, output_t;
  std::vector<float> out_norm;

  // Per-layer f32 copies (empty where the layer kind has no such tensor). The
  // projection matrices are made on first use (see F32Copies).
  using F32s = std::vector<float>;
  std::vector<F32s> attn_norm, ffn_norm, qn, kn;
  F32Copies q_w, k_w, v_w, o_w, ssm_qkv, ssm_gate, ssm_out;
  std::vector<F32s> ssm_alpha, ssm_beta, ssm_conv_w, ssm_a, ssm_dt, ssm_norm;
  std::vector<F32s> ssm_conv_taps;  // ssm_conv_w tap by tap (ssm_conv x conv_dim), for the step's convolution
  // Layer l's convolution weights tap by tap, or null where the loader made none.
  const float* convTaps(std::size_t l) const {
    return l < ssm_conv_taps.size() && !ssm_conv_taps[l].empty() ? ssm_conv_taps[l].data() : nullptr;
  }
  std::vector<F32s> gate_inp, gate_inp_shexp;

  // Per-layer references into the mapping.
  std::vector<T> q_t, k_t, v_t, o_t, ssm_qkv_t, ssm_gate_t, ssm_out_t;
  std::vector<T> gate_ffn, up_ffn, down_ffn, gate_exps, up_exps, down_exps, gate_shexp, up_shexp, down_shexp;

  // Token ids.
  std::int64_t eos = -1;
  std::vector<std::uint32_t> end_of_turn;
  std::optional<std::uint32_t> bos;

  // Runtime parts.
  std::uint64_t mem_floor_mb = 0;  // set by the engine after load; 0 = no floor
  StatePool state_pool;
  PrefixCache pfx;
  std::mutex pfx_mu;
  // Disk prefix store, opened at load when ORV_PFX_DIR is set (none otherwise).
  std::unique_ptr<kv_store::DiskStore, kv_store::DiskStoreFree> disk;
  NativePack native;

  HybridModel() = default;
  HybridModel(const HybridModel&) = delete;
  HybridModel& operator=(const HybridModel&) = delete;
  ~HybridModel() { deinit(); }

  // Loads a model from an open file. Errors, first failing step wins:
  // MissingArchitecture, MissingBlockCount, MissingEmbeddingLength,
  // MissingHeadCount, MissingHeadCountKv, MissingExpertUsedCount,
  // MissingExpertFeedForwardLength, MissingTensor, UnsupportedTensorType,
  // BadDimensions (sizes that do not fit together), OutOfMemory.
  static Result<std::unique_ptr<HybridModel>> load(const gguf::ModelFile& file);
  // Releases the disk store, the prefix cache and the idle states (also run by the
  // destructor).
  void deinit();

  std::size_t kvDim() const { return kv * hd; }
  std::size_t convDim() const { return (2 * ssm_kh + ssm_vh) * ssm_state; }

  // ---- states, pool and prefix cache ------------------------------------------
  // A fresh zeroed state. BadDimensions for a quantised kind when the KV width is
  // not a multiple of 32; OutOfMemory.
  Result<HybridState> state(std::size_t cap, KvKind kind) const;
  // Best-fitting idle state (smallest cap >= cap of the same kind), else a new one;
  // drops idle states and cached prefixes first when memory is below the floor. An idle
  // state is cleared unless the caller restores a prefix into it at once (`restored`),
  // which writes every value a clear would.
  Result<HybridState> acquireState(std::size_t cap, KvKind kind, bool restored = false);
  void releaseState(HybridState&& st);
  std::size_t pooledStateBytes();
  std::size_t prefixCacheBytes();
  void lockPfx() { pfx_mu.lock(); }
  void unlockPfx() { pfx_mu.unlock(); }
  // Size of a snapshot of n positions (without the counts and token ids).
  std::size_t snapshotBytes(KvKind kind, std::size_t n) const;

  // ---- single-token forward -----------------------------------------------------
  // One activation vector in the q8 format, shared by the projections of one input.
  struct QAct {
    const float* x = nullptr;
    std::size_t n = 0;
    std::vector<std::int8_t> xq;
    std::vector<float> xs;
    std::vector<std::int32_t> xsum;
    bool ready = false;
    void fill();
    void deinit();
  };
  static QAct qactInit(const float* x, std::size_t n);

  // Carries one token (x: its embedding row, overwritten as the residual stream)
  // through every layer at position pos; writes vocab logits.
  void forwardHybridMm(float* x, std::size_t pos, std::int32_t pt, std::int32_t ph, std::int32_t pw,
                       std::span<const std::span<const float>> deepstack, HybridState& st, float* logits) const;
  // Every layer on one token as forwardHybridMm, then the output norm into out (dim
  // values) instead of the logits.
  void forwardEmbedHiddenMm(float* x, std::size_t pos, std::int32_t pt, std::int32_t ph, std::int32_t pw,
                            std::span<const std::span<const float>> deepstack, HybridState& st, float* out) const;
  // The embedding row of a token id (dim values).
  void embedRow(std::uint32_t id, float* out) const;
  // RMS norm: f64 sum of squares, inv = 1 / sqrt(ss / n + eps) rounded to f32,
  // out[i] = (inv * x[i]) * w[i].
  void rmsInto(float* out, const float* x, const float* w, std::size_t n) const;
  // Output-matrix product: out_len rows of t times x (in_len values).
  void matvecQ8Dispatch(T t, std::size_t out_len, std::size_t in_len, const float* x, float* out) const;
  // Plain quantised-row product (fused q8 dots for Q4_K / Q6_K, else dequantised rows).
  void matvecQ8(T t, std::size_t out_len, std::size_t in_len, const float* x, float* out) const;
  // Projection dispatch of the attention and delta-net weights when the model
  // carries packs: Q4, Q5 or Q6 repack, else the direct block kernels when ORV_W4
  // names the class, else the int8 pack. qa, when given, is the shared q8 form of
  // x. A weight left without any pack (a width the int8 packs cannot hold) falls
  // back to the f32 product on its copy, layer `layer` of w_f32.
  void projW4(W4Class cls, T t, const kernels::Q4il* q4il, const kernels::Q5il* q5il, const kernels::Q6il* q6il,
              const kernels::PackedWeight* pack, std::size_t out_len, std::size_t in_len, const float* x, float* out,
              QAct* qa, const F32Copies* w_f32 = nullptr, std::size_t layer = 0) const;
  // Product on the file's Q4_K / Q6_K blocks; false (nothing written) unless in_len
  // is a multiple of 256, the type is one of the two and the CPU runs tier 2.
  bool directQuantMatvec(T t, std::size_t out_len, std::size_t in_len, const float* x, QAct* qa,
                         float* out) const;
  // Product through an int8 pack (x holds pack.k values, out pack.n).
  static void nativeProj(const kernels::PackedWeight& pack, const float* x, float* out);
  // Products through interleaved repacks on a quantised activation, or on x
  // quantised first; nothing is computed for fewer than 4 rows.
  static void q4ilProj(const kernels::Q4il& r, const std::int8_t* xq, const float* xs, const std::int32_t* xsum,
                       float* out);
  static void q5ilProj(const kernels::Q5il& r, const std::int8_t* xq, const float* xs, const std::int32_t* xsum,
                       float* out);
  static void q6ilProj(const kernels::Q6il& r, const std::int8_t* xq, const float* xs, float* out);
  static void q4ilMatvec(const kernels::Q4il& r, const float* x, float* out);
  static void q5ilMatvec(const kernels::Q5il& r, const float* x, float* out);
  static void q6ilMatvec(const kernels::Q6il& r, const float* x, float* out);

  // ---- full-attention layer -----------------------------------------------------
  void attnHybridMm(std::size_t l, const float* x, std::size_t pos, std::int32_t pt, std::int32_t ph,
                    std::int32_t pw, HybridState& st, float* out) const;
  // All query heads over positions 0 .. len-1 of one layer; q and out hold
  // heads * hd values.
  void attention(const float* q, const KvCache& kvc, std::size_t layer, std::size_t len, float* out) const;
  // One query head; scores (len), krow and vrow (hd) are caller-owned scratch.
  void attnHeadInto(const float* q, const KvCache& kvc, std::size_t layer, std::size_t h, std::size_t len,
                    float* out, float* scores, float* krow, float* vrow) const;
  // Per-head RMS norm of n_heads heads of hd values with one hd-wide weight.
  void headRms(float* v, std::size_t n_heads, const float* w) const;
  // Partial rotary embedding of n_heads heads in place (pairs j, j + rope_dim/2).
  void ropePartial3d(float* v, std::size_t n_heads, std::int32_t pt, std::int32_t ph, std::int32_t pw) const;

  // The attention middle of one token: per-head norms of query (heads * hd values)
  // and key (kv * hd), rotary embedding at (pt, ph, pw), the K/V write at pos,
  // attention over positions 0 .. pos into out (heads * hd values), and the
  // output gate when gate is given. query and key are changed in place.
  void attnMiddle(std::size_t l, float* query, float* key, const float* value, const float* gate,
                  std::size_t pos, std::int32_t pt, std::int32_t ph, std::int32_t pw, HybridState& st,
                  float* out) const;

  // ---- batched prefill --------------------------------------------------------------
  // A block of rows; row t belongs to position from + t (prompt blocks) or to
  // sequence t (decode groups).
  using Rows = std::vector<std::vector<float>>;
  // Query projection width: heads * hd, twice that with the output gate.
  std::size_t qWidth() const { return attn_gated ? 2 * heads * hd : heads * hd; }
  // Runs positions [from, to) of ids through every layer as one block and writes
  // the logits that predict position to (none when logits is null: the output head is
  // skipped). st holds exactly positions [0, from) and has room up to to; requires
  // from < to.
  void prefillHybridBatch(std::span<const std::uint32_t> ids, std::size_t from, std::size_t to, HybridState& st,
                          float* logits) const;
  // Layers [l0, l1) of the same block, x holding its rows between calls (made and
  // embedded when l0 is 0; at most 512 positions): a block run as several such calls,
  // whatever else runs in between, gives the bits of one prefillHybridBatch call. After
  // the last layer the logits of position to - 1 go to `logits` when given.
  void prefillHybridLayers(std::span<const std::uint32_t> ids, std::size_t from, std::size_t to, HybridState& st,
                           Rows& x, std::size_t l0, std::size_t l1, float* logits) const;
  // The layer pass of a block over layers [l0, l1): x (to - from rows of dim, embedded
  // here when l0 is 0) receives the hidden rows after layer l1 - 1 (before the output
  // norm after the last layer); st advances to to in those layers.
  void hybridLayers(std::span<const std::uint32_t> ids, std::size_t from, std::size_t to, HybridState& st,
                    Rows& x, std::size_t l0 = 0, std::size_t l1 = SIZE_MAX) const;
  // The logits that the last of the block's final hidden rows x predicts.
  void blockLogits(const Rows& x, float* logits) const;
  // The final-normed hidden state of the last of n prompt ids (n >= 1), the whole
  // prompt run as one block from position 0 (st fresh, room for n positions); out
  // receives dim values.
  void prefillEmbedHidden(std::span<const std::uint32_t> ids, HybridState& st, float* out) const;
  // The splice ids of a prompt match its media rows one to one (every deepstack block
  // holding as many rows), one position triple per id, every other id in the
  // vocabulary; else InvalidData.
  Status checkSplice(std::span<const std::uint32_t> ids, std::span<const std::int32_t> pos_t,
                     std::span<const std::int32_t> pos_h, std::span<const std::int32_t> pos_w,
                     std::span<const float> embeds, std::span<const std::span<const float>> deepstack,
                     std::uint32_t splice_token) const;
  // The prompt one id at a time at its three rotary positions, in a fresh state of n + 1
  // positions of the given kind: the k-th splice id takes row k of embeds (dim values)
  // and row k of every deepstack block, other ids their embedding rows; out receives
  // the final-normed hidden state of the last id. OutOfMemory (the state and the
  // working rows are made before the first id runs); InvalidData when the splice ids,
  // embedding rows and position arrays do not match.
  Status embedMmHidden(std::span<const std::uint32_t> ids, std::span<const std::int32_t> pos_t,
                       std::span<const std::int32_t> pos_h, std::span<const std::int32_t> pos_w,
                       std::span<const float> embeds, std::span<const std::span<const float>> deepstack,
                       std::uint32_t splice_token, KvKind kind, float* out) const;
  // outs[t] = W xs[t] for every row; W (out_len x in_len) given as its int8 pack p,
  // its interleaved 4- or 5-bit repack, or its f32 copy (layer l of w).
  void matmulBatchDispatch(const kernels::PackedWeight* p, const F32Copies& w, std::size_t l,
                           const kernels::Q4il* il4, const kernels::Q5il* il5, std::size_t out_len,
                           std::size_t in_len, const Rows& xs, Rows& outs) const;
  static void nativeMatmulBatch(const kernels::PackedWeight& p, const Rows& xs, Rows& outs);
  static void ilMatmulBatch(const kernels::Q4il* il4, const kernels::Q5il* il5, std::size_t in_len, const Rows& xs,
                            Rows& outs);
  static void matmulF32Batch(const std::vector<float>& w, std::size_t out_len, std::size_t in_len, const Rows& xs,
                             Rows& outs);
  // Feed-forward of layer l for all rows, added into x: int8 fused SwiGLU, or the
  // quantised GGUF rows dequantised once per block.
  void nativeFfnBatch(std::size_t l, const Rows& xf, Rows& x) const;
  void denseFfnBatched(std::size_t l, const Rows& xf, Rows& x) const;
  // ORV_ILBATCH is exactly "1". Read once.
  static bool ilBatchEnabled();

  // One text token: forwardHybridMm with all three rotary positions pos.
  void forwardHybrid(float* x, std::size_t pos, HybridState& st, float* logits) const;

  // ---- batched decode step ------------------------------------------------------------
  // One decode step for several sequences in one pass over the weights; entry b is
  // sequence b: xs[b] its embedded input token (dim values, left holding the final
  // hidden row before the output norm), poss[b] that token's position, sts[b] its
  // state, lgs[b] receives vocab logits. Consecutive entries may share a state: they
  // are consecutive positions of one sequence (a stretch of its prompt fed beside the
  // others), computed in order as forwardHybrid would one after the other, and an
  // entry whose lgs is null skips the output head. Otherwise states are distinct; each
  // holds exactly the positions before its first entry, with room for its entries.
  // Each entry gets what forwardHybrid gives for it, up to the rounding of the batched
  // products. The buffers come from s, reserved for at least xs.size() entries of this
  // model.
  //
  // A prompt chunk may ride the step (ride not null): layers [l0, l1) of positions
  // [from, to) of its own state, computed as prefillHybridLayers computes them, bit for
  // bit, with every product sharing the step's pass over the layer's weights. canRide
  // tells whether a chunk of that many positions can; s must be reserved with reserveRide.
  struct StepRider {
    std::span<const std::uint32_t> ids;
    std::size_t from = 0, to = 0;
    HybridState* st = nullptr;  // not a state of the entries
    Rows* x = nullptr;          // the chunk's rows between steps (made and embedded when l0 is 0)
    std::size_t l0 = 0, l1 = 0;
    float* logits = nullptr;  // after the last layer, the logits of position to - 1 (null: none)
  };
  bool canRide(std::size_t positions) const;
  void forwardHybridBatch(BatchScratch& s, std::span<float* const> xs, std::span<const std::size_t> poss,
                          std::span<HybridState* const> sts, std::span<float* const> lgs,
                          const StepRider* ride = nullptr) const;
  // The same with buffers of its own ("OOM" stops the process when they cannot be made).
  void forwardHybridBatch(std::span<float* const> xs, std::span<const std::size_t> poss,
                          std::span<HybridState* const> sts, std::span<float* const> lgs) const;
  // The feed-forward of layer l without packs for x.size() rows (xf: the normed rows,
  // dim apart), added into x[t]: the operations of the single-token feed-forward on the
  // file's rows, in the same order, so every row's result is bit-identical to it.
  void denseFfnBatchedExact(std::size_t l, const float* xf, std::span<float* const> x, BatchScratch& s) const;

  // ---- gated delta-net layer ------------------------------------------------------
  // Layer l on the normed input x (dim values): writes dim values to out and
  // advances the layer's conv ring, conv count and state matrices by one token.
  void ssmHybrid(std::size_t l, const float* x, HybridState& st, float* out) const;
  // The in-process middle of the layer for one token (ring, convolution, q/k
  // norms, delta rule, gated norm); y receives v_dim values.
  void ssmMiddle(std::size_t l, const float* qkv, const float* alpha, const float* beta, const float* z,
                 HybridState& st, float* y) const;
  // Moves the ring one row down, appends qkv (conv_dim values), bumps the count
  // up to ssm_conv; returns the new count.
  std::int32_t ssmRingAdvance(std::size_t l, const float* qkv, float* ring, std::int32_t& count) const;
  // Causal convolution with SiLU of channels c0 .. c1-1 over the n newest ring rows.
  void ssmConvChannels(std::size_t l, const float* ring, std::int32_t n, float* conv, std::size_t c0,
                       std::size_t c1) const;
  // L2 norms of the queries and keys of key heads i0 .. i1-1 in the conv output.
  void ssmQkNormHeads(float* conv, std::size_t i0, std::size_t i1) const;
  // Gated delta rule of value heads h0 .. h1-1: updates states (vh x d x d) and
  // writes the pre-norm outputs of those heads into y (v_dim wide).
  void ssmDeltaHeads(std::size_t l, const float* conv, const float* alpha, const float* beta, float* states,
                     float* y, std::size_t h0, std::size_t h1) const;
  // Gated RMS norm of value heads h0 .. h1-1: y (pre-norm in, normed out), z the gate.
  void ssmGatedHeads(std::size_t l, const float* y, const float* z, float* out, std::size_t h0, std::size_t h1) const;
  // Key head that value head h reads (consecutive blocks or tiled).
  std::size_t ssmKeyHead(std::size_t h) const {
    return gdn_consec ? h / (ssm_vh / ssm_kh) : h % ssm_kh;
  }

  // ---- feed-forward and mixture of experts -----------------------------------------
  // The feed-forward block of layer l on the normed input xf; adds into x.
  void denseFfn(std::size_t l, const float* xf, float* x) const;
  void moeFfn(std::size_t l, const float* xf, float* x) const;
  // One SwiGLU on file blocks (gate, up: width x dim; down: dim x width), adding
  // scale * output into x.
  void quantFfnScaled(T gate, T up, T down, std::size_t width, float scale, const float* xf, float* x) const;
  // Rows 0 .. out_len-1 of a Q4_K (else Q6_K) tensor at base against a q8 activation.
  void moeGemv(std::uint64_t base, gguf::GgmlType ty, std::size_t out_len, std::size_t in_len,
               const std::int8_t* xq, const float* xs, const std::int32_t* xsum, float* out) const;
  // The k chosen experts of one token in two parallel loops (gate Q4_K, up Q4_K,
  // down Q4_K or Q6_K); the same arithmetic as quantFfnScaled per expert.
  void moeFfnBatched(std::size_t l, std::span<const std::size_t> experts, std::span<const float> w,
                     const float* xf, float* x) const;
  void q4ilFfnDecode(std::size_t l, const float* xf, float* x) const;
  void nativeFfnDecode(std::size_t l, const float* xf, float* x) const;
  void nativeSharedFfn(std::size_t l, const float* xf, float sg, float* x) const;

  // ---- packs ---------------------------------------------------------------------------
  // Builds the native packs allowed by the CPU tier and ORV_NATIVE / ORV_Q4IL, each
  // on the thread pools straight from the file, and lets go of the file pages the
  // packs replace. OutOfMemory is the only error.
  Status packNative();
  // The CPU tier and ORV_NATIVE allow packs for this model.
  bool packsWanted() const;
  // Makes the f32 copies of the projections that will run on them: every one
  // without packs, else those whose width the int8 packs cannot hold.
  void makeFallbackCopies() const;
  // Interleaved repacks of a file tensor; nothing unless the mask enables the width,
  // the type matches, rows % 4 == 0, columns % 256 == 0 and the CPU runs tier 2.
  Result<std::optional<kernels::Q4il>> packQ4il(T t, std::size_t rows, std::size_t cols) const;
  Result<std::optional<kernels::Q5il>> packQ5il(T t, std::size_t rows, std::size_t cols) const;
  Result<std::optional<kernels::Q6il>> packQ6il(T t, std::size_t rows, std::size_t cols) const;
};

// softplus(a): a itself above 20, else log1p(exp(a)) in f64 rounded to f32.
float softplus(float a);

// Router softmax over n logits (f64 sum of the deterministic exponentials).
void routerSoftmax(const float* logits, std::size_t n, float* p);
// The first min(k, n) entries of the selection-sorted index list; an equal
// probability never replaces the current best.
std::vector<std::size_t> routerTopK(const float* p, std::size_t n, std::size_t k);

// ORV_Q4IL as a 3-bit mask (1 q4, 2 q5, 4 q6). Read once.
std::uint8_t q4ilMask();
inline bool q4ilEnabled() { return (q4ilMask() & 1u) != 0; }
inline bool q5ilEnabled() { return (q4ilMask() & 2u) != 0; }
inline bool q6ilEnabled() { return (q4ilMask() & 4u) != 0; }
// The interleaved repacks and the direct block kernels are used on tier 2 only;
// below it the int8 packs serve.
bool rawBlockKernels();

// ORV_FAST_ATTN: unset, "0" or "false" (any case) off; anything else on. Read once.
bool fastAttnEnabled();

// ORV_W4: unset, "0" or "false" none; "1" or "true" all four; else a comma list
// of ffn, lm, ssm, attn (any case). Read once.
bool w4Enabled(W4Class c);

// Bytes of an unsigned decimal MiB count in the environment (plain digits), else of
// def_mb; saturates at SIZE_MAX.
std::size_t mibFromEnv(const char* name, std::size_t def_mb);
// Prefix budget from ORV_PFX_MAX_MB (MiB, default 2048), read at every use.
std::size_t pfxMaxBytes();
// Idle-state budget from ORV_POOL_MAX_MB (MiB, default 4096), read once.
std::size_t poolMaxBytes();

// The host's available memory in MiB from /proc/meminfo ("MemAvailable:"), or
// nothing when it cannot be read.
std::optional<std::size_t> availableMemMb();
// The parser behind availableMemMb, over the bytes of a meminfo file.
std::optional<std::size_t> parseMemAvailableMb(std::string_view bytes);

// n rows of w zeroed f32 values.
HybridModel::Rows allocRows(std::size_t n, std::size_t w);
// A zeroed scratch array of n f32 ("OOM" stops the process).
std::vector<float> af32(std::size_t n);
// ORV_FAST_PREFILL: unset, "0" or "false" (any case) off; anything else, the empty
// string included, on. Read once.
bool fastPrefillEnabled();

// ---- generation loop ------------------------------------------------------------------
// The engine's options, one record per engine.
struct GenerateOpts {
  std::size_t max_context = 0;  // prompt + generated; 0 = no limit
  KvKind kv_kind = KvKind::fp16;
  bool batch_prefill = true;
  bool use_batcher = false;
  bool prefix_cache = true;
};

// Receives every accepted token as soon as it exists; false: no more tokens.
// `wanted` (optional) is asked before each prefill block and each prompt position fed
// one by one; false ends the generation there, as a refused token would.
struct TokenSink {
  void* ctx = nullptr;
  bool (*emit)(void* ctx, std::uint32_t id) = nullptr;
  bool (*wanted)(void* ctx) = nullptr;
  bool stillWanted() const { return wanted == nullptr || wanted(ctx); }
};

struct GenOutput {
  std::vector<std::uint32_t> ids;  // generated ids, stop tokens excluded
  std::size_t prompt_tokens = 0;
  std::size_t gen_tokens = 0;
  std::string_view finish = "length";  // "stop", "length" or "error"
};

// Generates from a tokenised prompt: context check, state from the pool, prefix
// reuse and capture, prefill, then sampling token by token. Errors: EmptyPrompt,
// ContextLengthExceeded, OutOfMemory, or the sampler's.
Result<GenOutput> generateIds(HybridModel& m, std::span<const std::uint32_t> ids, const sampler::Sampling& sp0,
                              const TokenSink* sink, const GenerateOpts& opts);
// The variant for prompts with media embeddings: row v of embeds (dim values) and
// of every deepstack entry replaces the v-th splice_token; rotary positions per
// prompt position; generated token k is fed at rotary position rope_start + k.
// No prefix cache, batched prefill or batching thread. Errors as generateIds, and
// InvalidData when the placeholders and embedding rows do not match.
Result<GenOutput> generateMmIds(HybridModel& m, std::span<const std::uint32_t> ids, std::span<const float> embeds,
                                std::span<const std::span<const float>> deepstack, std::uint32_t splice_token,
                                std::span<const std::int32_t> pos_t, std::span<const std::int32_t> pos_h,
                                std::span<const std::int32_t> pos_w, std::int32_t rope_start,
                                const sampler::Sampling& sp0, const TokenSink* sink, const GenerateOpts& opts);

namespace testing {
// Read this file instead of /proc/meminfo (empty: the real file).
void setMeminfoPath(std::string_view path);
}  // namespace testing

}  // namespace engine::runner
