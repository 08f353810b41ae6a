// The Gemma4 audio tower: a conformer encoder read from a projector file whose
// "clip.audio.projector_type" is "gemma4a". Every weight is converted to f32 once at load
// and owned by the tower, together with the tables the front end reads (mel filter bank,
// analysis window, cosine/sine table) and each block's relative-position table; with the
// int8 media packs enabled the block linears and the two output projections get packs.
//
//   auto t = AudioTower::load(file);              // the tower, or why there is none
//   auto x = t->frontEnd(samples);                // 16 kHz chunk -> t2 rows of n_embd
//   auto tokens = t->audioTokens(clip);           // whole clip -> rows of out_dim
//
// The front end: 128 log-mel bins per 10 ms hop (a 320-sample Hann window inside a
// 512-sample frame, a direct transform over the table), two stride-2 3x3 convolutions
// with a channel norm and ReLU each (time and frequency shrink four times), the 32 x 32
// values of each step flattened frequency-major and projected to n_embd by inp_proj.
// The conformer blocks (half-step feed-forward, local attention over the row and the 11
// before it, gated unit with a causal depthwise kernel, second half-step feed-forward,
// final norm) and the output stage run in row mode (f32 products row by row) or, with
// the int8 packs, in packed mode (one int8 product per linear over all rows of a chunk).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/gemma4/towers.h"
#include "err.h"
#include "gguf.h"

namespace engine::gemma4_towers {

// One conformer block ("a.blk.{i}.*"), n = n_embd.
struct ABlock {
  std::vector<float> ffn_norm;        // n
  CW ffn_up;                          // n -> ffn
  CW ffn_down;                        // ffn -> n
  std::vector<float> ffn_post;        // n
  std::vector<float> attn_pre;        // n
  CW q, k, v, o;                      // n -> n
  std::vector<float> per_dim_scale;   // hd
  std::vector<float> rel;             // 13 rows of n: relative positions 0..12
  std::vector<float> attn_post;       // n
  std::vector<float> conv_pre_norm;   // n (".conv_norm.weight")
  CW pw1;                             // n -> 2n
  std::vector<float> dw;              // n rows of 5 taps
  std::vector<float> conv_post_norm;  // n (".norm_conv.weight")
  CW pw2;                             // n -> n
  std::vector<float> ffn_norm_1;      // n
  CW ffn_up_1;                        // n -> ffn
  CW ffn_down_1;                      // ffn -> n
  std::vector<float> ffn_post_1;      // n
  std::vector<float> ln2;             // n
};

// Frame and row counts of one chunk of n samples: F = (n - 161) / 160, T = F + 1 mel
// frames, t1 = F / 2 + 1 rows after the first convolution, t2 = F / 4 + 1 after the
// second; all zero when n <= 160.
struct ChunkCounts {
  std::size_t frames = 0, t1 = 0, t2 = 0;
  static ChunkCounts of(std::size_t n);
};

// Work buffers of one chunk's conformer blocks, t2 rows each (d = n_embd, f = ffn): the
// attention inputs q, k, v and the gated-unit output g (d a row) in both modes; in packed
// mode also the normalised copy xn (d, reused for the attention and depthwise outputs),
// the projection output o (d), the pw1 output p (2d), the feed-forward module's
// normalised copy fn (d, reused for its contraction) and hidden rows fh (f), and the
// product scratch of every int8 product of the chunk. Every value is written by a pass
// before any is read, so none starts zeroed.
struct AudioWork {
  std::size_t rows = 0;
  bool packed = false;
  float q_scale = 0.0f;  // (1 / sqrt(hd)) / ln 2, in f64 rounded to f32
  float k_scale = 0.0f;  // ln(1 + e) / ln 2 in f32
  RowBuf q, k, v, g;
  RowBuf xn, o, p, fn, fh;
  gemma4_pack::Scratch sc;
};

struct AudioTower : TowerOps {
  static constexpr std::size_t kMel = 128;      // mel bins
  static constexpr std::size_t kBins = 257;     // transform bins 0..256
  static constexpr std::size_t kFrame = 512;    // samples per frame
  static constexpr std::size_t kHop = 160;      // samples between frames
  static constexpr std::size_t kRelRows = 13;   // relative positions of a block's table
  static constexpr std::size_t kWidth = 1024;   // the only stream width the front end feeds

  std::size_t n_embd = 0;
  std::size_t n_head = 0;
  std::size_t hd = 0;
  std::size_t ffn = 0;
  std::size_t n_blk = 0;
  std::size_t out_dim = 0;   // width of a soft token
  std::size_t head_mid = 0;  // width between out_proj and mm
  std::vector<float> conv0;       // 128 x 1 x 3 x 3 (out channel, time, frequency)
  std::vector<float> conv0_norm;  // 128
  std::vector<float> conv1;       // 32 x 128 x 3 x 3
  std::vector<float> conv1_norm;  // 32
  CW inp_proj;                    // n_embd -> n_embd
  std::vector<ABlock> blocks;
  CW out_proj;                    // n_embd -> head_mid
  std::vector<float> out_bias;    // head_mid
  std::optional<std::vector<float>> soft_emb_norm;
  CW mm;                          // head_mid -> out_dim
  std::vector<float> mel_filters;  // 128 x 257, filter-major
  std::vector<float> hann;         // 512, zero from 320
  std::vector<float> trig;         // 512 cosines, then 512 sines
  // The same tables laid out for the vector sums: dft_tab holds, per sample j, the cosines
  // of bins 0..256 at j * k, zeros to kDftCols / 2, then the sines likewise; mel_bank_t
  // is mel_filters transposed (257 rows of 128).
  static constexpr std::size_t kDftCols = 2 * 272;
  std::vector<float> dft_tab;
  std::vector<float> mel_bank_t;
  float eps = 1e-6f;
  bool packs_ok = false;  // packs were enabled and every linear tried got one

  // The tower of a "gemma4a" projector file. Errors: MissingMetadata (no projector type,
  // or a required count absent or not an integer), UnsupportedProjector (another type,
  // num_mel_bins other than 128), MissingTensor, BadDimensions (n_embd other than 1024,
  // a head count of 0 or not dividing n_embd, an empty out bias, an mm weight whose
  // count is not a multiple of head_mid, a tensor shorter than its layout),
  // UnsupportedTensorType, OutOfMemory. A failed load keeps nothing.
  static Result<std::unique_ptr<AudioTower>> load(const gguf::ModelFile& mf);

  // rel (13 rows of n) from W (n rows of n): the sinusoid of each position r, sines of
  // r * exp(-j * ln(10000) / max(n/2 - 1, 1)) then cosines, dotted with every row of W.
  static void relTable(std::size_t n, const float* W, float* rel);

  // Channel norm of x in place with weights w (no bias): moments in f64, the inverse
  // root rounded to f32.
  static void lnW(std::span<float> x, std::span<const float> w, float eps);

  // Log-mel frames of one chunk (frames x 128); empty for 160 samples or fewer.
  // OutOfMemory, also when a worker's scratch cannot be had.
  Result<std::vector<float>> melChunk(std::span<const float> samples) const;
  // First convolution: mel (frames x 128) -> t1 x 64 x 128 ([time][frequency][channel]).
  Result<std::vector<float>> convPass0(std::span<const float> mel, std::size_t frames) const;
  // Second convolution and input projection: c0 (t1 x 64 x 128) -> t2 rows of n_embd.
  Result<std::vector<float>> convPass1(std::span<const float> c0, std::size_t t1) const;
  // The three stages in order (mel dumped as "a_mel", the rows as "a_sscp"); the rows
  // that enter the conformer blocks, empty for 160 samples or fewer.
  Result<std::vector<float>> frontEnd(std::span<const float> samples) const;

  // ---- conformer blocks ----
  static constexpr std::size_t kWindow = 12;      // keys a row attends to: itself and 11 before
  static constexpr std::size_t kTaps = 5;         // depthwise kernel taps, the last one the row itself
  static constexpr float kKScale = 1.8946362f;    // ln(1 + e) / ln 2
  static constexpr float kCap = 50.0f;            // attention scores: cap * tanh(s / cap)
  static constexpr std::size_t kChunk = 480000;   // samples of one chunk (30 s)

  // x / (1 + exp(-x)) in f32.
  static float silu(float x);

  // The work buffers of a chunk of t2 rows in row or packed mode, with the two attention
  // scales. OutOfMemory (the buffers taken so far are released).
  Result<AudioWork> makeWork(std::size_t t2, bool packed) const;

  // One conformer block on the t2 rows of X (t2 x n_embd, in place) in w's mode; ends with
  // the ln2 norm on the calling thread (no dump). OutOfMemory (a worker's scratch, or an
  // int8 product), X then partly updated; errors of the int8 products pass on.
  Status block(const ABlock& B, std::size_t t2, float* X, AudioWork& w) const;

  // The passes of a block, each over row ranges on the pool and complete on return.
  // Half-step feed-forward module: X row += 0.5 * rmsW(down(silu(up(rmsW(X row, pre)))),
  // post). Packed: normalised copy, the up product, silu, the down product and
  // postResidual with 0.5, in w's buffers; otherwise ffnPassF32.
  Status ffnPass(bool packed, float* X, std::size_t n, std::span<const float> pre, const CW& up, const CW& down,
                 std::span<const float> post, AudioWork& w) const;
  // The same module fused per row with f32 products; OutOfMemory when a worker's scratch
  // cannot be had.
  Status ffnPassF32(float* X, std::size_t n, std::span<const float> pre, const CW& up, const CW& down,
                    std::span<const float> post) const;
  // Xn row = rmsW(X row, w) for n rows (the bits of rmsW row by row).
  using TowerOps::rmsRows;
  void rmsRows(const float* X, float* Xn, std::size_t n, std::span<const float> w) const;
  // For n rows: O row = rmsW(O row, w) unless w is empty, then X row += scale * O row.
  void postResidual(float* X, float* O, std::size_t n, std::span<const float> w, float scale) const;
  // Local attention of t2 rows from q, k, v (scaled) into a, head by head: row t over the
  // keys t - min(t, 11) .. t, scores q . (k + rel[t - j]) capped, softmax from the oldest.
  void attention(const ABlock& B, std::size_t t2, const float* q, const float* k, const float* v, float* a) const;

  // ---- chunks ----
  // Appends the t2 soft tokens (rows of out_dim) of one chunk to out, starting at its
  // previous length; nothing for 160 samples or fewer. The mode is chosen here: packed
  // when packs_ok and the media packs are enabled now. On an error out keeps its previous
  // length. OutOfMemory; errors of the int8 products pass on.
  Status encodeChunk(std::span<const float> samples, std::vector<float>& out) const;
  // The soft tokens of a clip (16 kHz mono): chunks of 480,000 samples encoded one after
  // the other, each on its own; t rows of out_dim. Any error: no list, the error.
  Result<std::vector<float>> audioTokens(std::span<const float> samples) const;

  // Bytes of the int8 packs of out_proj, mm and each block's ten packed linears.
  std::size_t packedBytes() const;

  // Releases every array and pack at once (the tower is empty afterwards).
  void deinit();
};

}  // namespace engine::gemma4_towers
