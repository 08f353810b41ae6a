// The talker and the code predictor of speech synthesis: two pre-norm decoder
// transformers with grouped-query attention, per-head query and key RMS norms, rotary
// positions and a gated SiLU feed-forward block, held in one model file with the text
// embedding and the text projection. Matrices are kept as bf16 (the upper halves of the
// singles, truncated) in the talker's arena and widened inside the dot products; the
// text embedding stays in the file's mapping and is converted a row at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/runner/runner.h"
#include "err.h"
#include "gguf.h"
#include "engine/javarandom.h"
#include "media/tts/array2d.h"
#include "media/tts/codec.h"
#include "media/tts/dims.h"

namespace par {
class ChunkRows;
}

namespace media::tts {

inline constexpr std::size_t kTalkerHeadDim = 128;   // every query, key and value head
inline constexpr std::size_t kCodecVocab = 3072;     // the talker's codec codes
inline constexpr std::size_t kCodebookSize = 2048;   // each code-predictor codebook
inline constexpr std::size_t kCodePredGroups = 15;   // codebooks 1 to 15

// Frame generation: the special text ids (pad, text begin, text end), the codec codes
// of the prompt (three prefix codes, the filler added to every text row, the start
// code), the end code, and the limits.
inline constexpr std::uint32_t kTextPad = 151671;
inline constexpr std::uint32_t kTextBegin = 151672;
inline constexpr std::uint32_t kTextEnd = 151673;
inline constexpr std::size_t kCodecPrefixCodes[3] = {2155, 2156, 2157};
inline constexpr std::size_t kCodecFiller = 2148;
inline constexpr std::size_t kCodecStart = 2149;
inline constexpr std::size_t kCodecEnd = 2150;
inline constexpr std::size_t kMaxFrames = 512;
inline constexpr std::size_t kCacheSpare = 2;        // talker cache rows beyond prompt + frames
inline constexpr std::size_t kCodePredPositions = 17;
inline constexpr float kRepetitionPenalty = 1.05f;
inline constexpr std::size_t kMinPromptIds = 8;      // role header and trailer around the text

// What a generateFrames call did, for tests and benchmarks.
struct FrameTrace {
  std::size_t prompt_rows = 0;  // talker input rows before the first frame
  std::size_t cache_rows = 0;   // positions the talker cache was made for
  std::size_t positions = 0;    // positions written when the call ended
  // Called before each draw of a first code with the head's logits, the working copy
  // after the repetition penalty and the mask, and the first codes drawn so far.
  std::function<void(std::span<const float> logits, std::span<const float> working,
                     std::span<const std::uint32_t> history)>
      on_logits;
  // Called with each frame as it is stored, before the talker's next step.
  std::function<void(const Frame& frame)> on_frame;
};

// One transformer layer; dim and ffn are those of its model, q width heads x 128,
// key/value width kv_heads x 128. Matrices are row-major [output][input].
struct Layer {
  std::span<const float> attn_norm, ffn_norm;  // dim
  std::span<const float> qn, kn;               // 128, shared by every head
  std::span<const std::uint16_t> q_w, k_w, v_w, o_w, gate_w, up_w, down_w;
};

struct Talker;
// Calls Talker::deinit with the allocator the talker was loaded from.
struct TalkerDeleter {
  std::pmr::memory_resource* gpa = nullptr;
  void operator()(Talker* t) const noexcept;
};
using TalkerPtr = std::unique_ptr<Talker, TalkerDeleter>;

struct Talker {
  explicit Talker(std::pmr::memory_resource& upstream) : arena(&upstream) {}
  Talker(const Talker&) = delete;
  Talker& operator=(const Talker&) = delete;

  std::pmr::monotonic_buffer_resource arena;  // every converted array and list below
  std::unique_ptr<gguf::ModelFile> file;      // kept open: the text embedding is read from it
  Dims dims;
  std::span<const Layer> layers, cp_layers;
  std::span<const float> out_norm, cp_out_norm;
  std::span<const std::uint16_t> codec_embd, codec_head;  // 3072 x talker dim
  std::span<const std::uint16_t> mtp_proj_w;              // predictor dim x talker dim
  std::span<const float> mtp_proj_b;
  std::span<const std::span<const std::uint16_t>> cp_codec_embd;  // 15 of 2048 x talker dim
  std::span<const std::span<const std::uint16_t>> cp_lm_head;     // 15 of 2048 x predictor dim
  engine::runner::T text_embd;
  std::size_t text_embd_row = 0;   // bytes of one row of talker dim elements
  std::size_t text_embd_rows = 0;  // rows the tensor holds
  std::span<const std::uint16_t> tp_fc1_w, tp_fc2_w;  // talker dim x talker dim
  std::span<const float> tp_fc1_b, tp_fc2_b;
  std::span<const float> inv_freq;  // 64 rotary inverse frequencies

  // Opens and converts the talker file. The "orvandel.tts.talker.*" and
  // "orvandel.tts.code_pred.*" size keys, when present, replace the default Dims. Every
  // tensor is checked against the element count its shape implies before it is read
  // (short or absent: MissingTensor); the text embedding's type must be one the row
  // converter handles (UnsupportedTensorType). File errors as gguf::ModelFile::open
  // returns them; BadDimensions for size keys that cannot work; OutOfMemory. On any
  // error nothing stays allocated and the file is closed.
  static Result<TalkerPtr> load(std::pmr::memory_resource& gpa, std::string_view path);
  // Frees the arena, closes the file and frees the record (from gpa).
  static void deinit(Talker* t, std::pmr::memory_resource& gpa) noexcept;

  // The layer's eleven tensors under "{prefix}{l}.{suffix}".
  static Result<Layer> loadLayer(std::pmr::memory_resource& arena, const gguf::ModelFile& file, const char* prefix,
                                 std::size_t l, const LmDims& d);
  // The first n values of the named tensor as f32 / as bf16 (upper 16 bits, truncated).
  // MissingTensor (absent or fewer than n values), UnsupportedTensorType, OutOfMemory.
  static Result<std::span<const float>> f32Tensor(std::pmr::memory_resource& arena, const gguf::ModelFile& file,
                                                  std::string_view name, std::size_t n);
  static Result<std::span<const std::uint16_t>> bf16Tensor(std::pmr::memory_resource& arena,
                                                           const gguf::ModelFile& file, std::string_view name,
                                                           std::size_t n);

  // One position through the layers (talker or code predictor, sizes d): writes row pos
  // of every layer's key and value arrays (kc[l], vc[l]: at least pos + 1 rows of
  // kv_heads x 128) and returns the final-normed hidden vector (d.dim values from gpa).
  // Scratch comes from work and is reserved before any work starts. OutOfMemory.
  Result<std::pmr::vector<float>> step(std::pmr::memory_resource& gpa, std::span<const Layer> layers,
                                       const LmDims& d, std::span<const float> x, std::size_t pos,
                                       std::span<const Array2d> kc, std::span<const Array2d> vc,
                                       std::span<const float> final_norm,
                                       std::pmr::memory_resource& work = *std::pmr::new_delete_resource()) const;
  // The text projection of token id (talker dim values from gpa). InvalidData for an id
  // at or beyond the text embedding's rows; OutOfMemory.
  Result<std::pmr::vector<float>> tproj(std::pmr::memory_resource& gpa, std::uint32_t id,
                                        std::pmr::memory_resource& work = *std::pmr::new_delete_resource()) const;

  // Rotary positions on n_heads heads of 128 values at position pos (pairs j, j + 64).
  void rotary(float* v, std::size_t n_heads, std::size_t pos) const;

  // Frames of 16 codes for a tokenised prompt: ids holds a role header of header_len
  // ids, then text_len text ids, then a trailer that is not read (at least 8 ids in all,
  // header and text within them: otherwise InvalidData). speaker, when given, is one
  // talker-width row added into the prompt. The talker runs over the prompt, then frame
  // after frame draws code 0 from its head (repetition penalty, codes 2048 and above
  // masked except the end code) and codes 1 to 15 from the code predictor, with one
  // generator seeded 0 per call, until the end code (not stored) or max_frames frames.
  // The frames and every intermediate come from gpa (freed ones are reused within the
  // call); step scratch from work. keep_going, when set, is asked before every prompt
  // row and every frame: false ends the call with ClientLeft. An id beyond the text
  // embedding: InvalidData; OutOfMemory.
  Result<std::pmr::vector<Frame>> generateFrames(
      std::pmr::memory_resource& gpa, std::span<const std::uint32_t> ids, std::size_t header_len,
      std::size_t text_len, std::optional<std::span<const float>> speaker, FrameTrace* trace = nullptr,
      std::size_t max_frames = kMaxFrames,
      std::pmr::memory_resource& work = *std::pmr::new_delete_resource(),
      const std::function<bool()>& keep_going = {}) const;
  // The talker's input rows for the prompt (talker dim wide, from gpa): the header's text
  // projections, the three prefix codes, the speaker, text begin, the text, text end and
  // the start code; pad is the pad id's projection (added to every codec-only row).
  Result<Array2d> assemblePrompt(std::pmr::memory_resource& gpa, std::span<const std::uint32_t> header,
                                 std::span<const std::uint32_t> text, std::optional<std::span<const float>> speaker,
                                 std::span<const float> pad, std::pmr::memory_resource& work) const;
  // Row code of the codec embedding / of code-predictor table g, widened (talker dim).
  void codecEmbed(std::size_t code, float* out) const;
  void cpEmbed(std::size_t g, std::size_t code, float* out) const;
  // The talker-to-predictor projection: out (predictor dim) = mtp_proj_w x + mtp_proj_b.
  void mtp(const float* x, float* out) const;
  // Codes 1 to 15 of a frame after the talker's hidden vector h and its first code c0,
  // drawn from rng with a fresh 17-position predictor cache (from gpa).
  Status codePredict(std::pmr::memory_resource& gpa, std::span<const float> h, std::size_t c0,
                     engine::javarandom::JavaRandom& rng, Frame& frame, std::pmr::memory_resource& work) const;
};

// out[r] = engine::quant::dotBf16(row r of w, x) for r < out_len; rows over the pool.
void matvecBf16(const std::uint16_t* w, std::size_t out_len, std::size_t in_len, const float* x, float* out);

// Attention of `heads` query heads (q: heads x 128) over positions [0, len) of K and V
// (rows of kv_heads x 128), query head h reading key/value head h / (heads / kv_heads);
// out (heads x 128, zero-filled by the caller) receives the weighted values. Heads are
// split over the pool; each chunk's score row is reserved from work before the loop
// starts (OutOfMemory, with no work done).
Status attention(const float* q, RowList k, RowList v, std::size_t len, std::size_t heads, std::size_t kv_heads,
                 float* out, std::pmr::memory_resource& work = *std::pmr::new_delete_resource());
// The same with score rows (at least len wide) already reserved.
void attention(const float* q, RowList k, RowList v, std::size_t len, std::size_t heads, std::size_t kv_heads,
               float* out, par::ChunkRows& scores);

}  // namespace media::tts
