// The real engine: models loaded on demand from GGUF files and run on the CPU (or on an
// attached GPU add-on). It keeps the model registry (load on first use, one load for
// concurrent first requests, reference counts, least-recently-used eviction by count and
// bytes), the loader with its family seam, the admission gate with the memory floor, the
// model lists, and the request runs of every family and media road. Its operations are
// grouped below by concern: registry, admission, generation, lists, embeddings, media,
// speech, images and cluster cache.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/jsonutil.h"
#include "backend/gpu_loader.h"
#include "backend/img_loader.h"
#include "err.h"
#include "gguf.h"
#include "media/png.h"
#include "media/video.h"
#include "media/vision.h"
#include "runtime/core/errors.h"
#include "runtime/core/forward.h"
#include "runtime/core/host.h"
#include "runtime/core/model.h"
#include "runtime/core/requests.h"
#include "runtime/core/stream.h"
#include "runtime/families/flash_next.h"
#include "runtime/media/nemotron_parse.h"
#include "runtime/media/nemotron_vl.h"
#include "runtime/speech/speech.h"
#include "tokenizer/mod.h"

namespace runtime {

// Media input records and seams (runtime/media/vision.h).
struct Media;
struct MmSegment;
struct MediaSteps;
struct MediaStepsFree {
  void operator()(MediaSteps* p) const noexcept;
};
using MediaStepsPtr = std::unique_ptr<MediaSteps, MediaStepsFree>;
MediaStepsPtr makeMediaSteps();

class RealEngine {
 public:
  explicit RealEngine(const RealEngineConfig& cfg);
  ~RealEngine();  // releases the registry's references
  RealEngine(const RealEngine&) = delete;
  RealEngine& operator=(const RealEngine&) = delete;

  // runtime.RealEngine.init: the engine with nothing loaded. OutOfMemory only.
  static Result<std::unique_ptr<RealEngine>> init(const RealEngineConfig& cfg) noexcept;

  const RealEngineConfig cfg;
  const GenerateOpts opts;
  // The family seam and the host facts; both are set up before the engine serves its
  // first request and only read afterwards (tests put fakes here).
  std::vector<Family> families;
  HostHooks hooks;
  SpeechHooks speech;
  FnxSteps fnx_steps = defaultFnxSteps();
  NmtVisionSteps nmt_vision_steps = defaultNmtVisionSteps();
  NparseSteps nparse_steps = defaultNparseSteps();
  AsrSteps asr_steps = defaultAsrSteps();
  // The GPU add-on, when one was attached at start-up (kept for the life of the process),
  // and its backend handle. While an add-on is attached every model file is handed to it.
  const backend::gpu_loader::Adapter* adapter = nullptr;
  backend::gpu_loader::Backend gpu_be = nullptr;

  // Opens the add-on library at `path` and initialises its backend; GpuInitFailed when
  // either fails (the library is closed again). Called once, before the first request.
  Status attachGpu(std::string_view path) noexcept;

  // ---- registry ----
  // The loaded model holding one reference for the caller (pair with release()).
  Result<LoadedModel*> getOrLoad(std::string_view id, ErrMsg& e) noexcept;
  // getOrLoad, then release at once: the model stays loaded.
  Status loadModel(std::string_view id, ErrMsg& e) noexcept;
  // Removes the model from the registry (empty id: the default model); freed when the
  // last request holding it lets go. True when it was loaded.
  bool unloadModel(std::string_view id) noexcept;
  // Builds a model from its file and enters it into the registry (refs 2).
  Result<LoadedModel*> loadModelFile(std::string_view id, const std::string& path, ErrMsg& e) noexcept;
  static bool isSafeName(std::string_view id) noexcept;
  // What the file of a model id is for when the configuration names it as a speech file
  // ("a speech synthesis model: use /v1/audio/speech"); empty for any other id.
  std::string_view speechFileUse(std::string_view id) const noexcept;

  // ---- admission ----
  Status shedIfLowMem(std::size_t pooled_mb, ErrMsg& e) noexcept;
  Status admit(std::size_t pooled_mb, ErrMsg& e) noexcept;
  void admitRelease() noexcept;
  // A place among the embedding, rerank and scoring requests at work: max-inflight of
  // them at once, beside the generations (which never wait for these, nor these for
  // them). Waited for up to queue-timeout, then Overloaded.
  Status embedAdmit(ErrMsg& e) noexcept;
  void embedRelease() noexcept;

  // ---- generation ----
  // Runs one chat (body with "messages") or text-completion request to its end. With a
  // sink, pieces stream to it as they are generated. Every exit gives back the admission
  // slot and the model reference it took; failures leave their words in `e`.
  Result<GenResult> run(Arena& arena, const GenRequest& req, const StreamSink* sink, ErrMsg& e) noexcept;
  // Generation of a model held by the GPU add-on: context check, a stream, the prompt
  // evaluated there, then adapterDecode. The stream and buffers are freed on every exit.
  Result<engine::runner::GenOutput> adapterGenerateIds(LoadedModel& lm, std::span<const std::uint32_t> ids,
                                                       const engine::sampler::Sampling& sp,
                                                       const engine::runner::TokenSink& sink, ErrMsg& e) noexcept;
  // Continues from the logits of an evaluated prompt: samples on the CPU, hands every id
  // to the sink (false stops) and evaluates it on the stream for the next logits. The
  // prompt ids (may be empty) feed the sampler's penalties; prompt_tokens is reported
  // back as the prompt's length. Failed "gpu decode failed: {s}" with the add-on's words.
  Result<engine::runner::GenOutput> adapterDecode(LoadedModel& lm, backend::gpu_loader::Stream stream,
                                                  std::span<float> logits, std::span<const std::uint32_t> prompt,
                                                  std::size_t prompt_tokens, const engine::sampler::Sampling& sp,
                                                  const engine::runner::TokenSink& sink, ErrMsg& e) noexcept;
  // The add-on's media projector of a model the add-on holds, opened by the first call
  // (under media_mu) from "{models_dir}/{id}-mmproj.gguf", or from the speech projector
  // when the id is the configured asr-model; a failed open keeps nothing. Unavailable for
  // a text-only add-on or a missing file, Failed "gpu mmproj load: {s}".
  Result<backend::gpu_loader::Media> gpuMedia(Arena& arena, LoadedModel& lm, ErrMsg& e) noexcept;
  // A chat with an image, frame list or video file on a model the add-on holds: one
  // packed RGB item per picture, one media marker per item before the user messages, the
  // prompt and items evaluated in one call, then adapterDecode. The caller holds the
  // admission slot and the model reference. Every stream opened is freed.
  // Audio takes the same road as one audio item of mono samples at the projector's rate;
  // a model whose add-on cannot hear it (no media entry points, no projector file, a
  // projector without audio) refuses it as the request's fault, naming the model.
  Result<GenResult> adapterRunVision(Arena& arena, const GenRequest& req, LoadedModel& lm, const Media& media,
                                     const StreamSink* sink, ErrMsg& e) noexcept;
  // Whether a model the add-on holds takes chat audio on the add-on: the add-on has the
  // media entry points and the model's projector (opened here when it is not yet) hears.
  bool adapterHearsAudio(LoadedModel& lm, ErrMsg& e) noexcept;
  // The Nemotron-H generation loop: context check, a cached prompt state reused when it
  // is a strict prefix, the prompt fed position by position (with image embeddings,
  // each image marker id expands to 256 rows of 5120 values and the cache is neither
  // read nor written), a snapshot of the prompt state for later requests, then sampling
  // token by token into the sink. Failures leave their words in `e`.
  Result<engine::runner::GenOutput> nemotronGenerateIdsImg(LoadedModel& lm, std::span<const std::uint32_t> ids,
                                                           const engine::sampler::Sampling& sp,
                                                           const engine::runner::TokenSink& sink,
                                                           std::optional<std::span<const float>> img,
                                                           ErrMsg& e) noexcept;
  // The Nemotron vision-language image run: the model's tower (loaded on first use), the
  // picture decoded and turned into 256 rows of 5120 values, the prompt with one image
  // placeholder, and the Nemotron-H loop fed with the rows. Failures leave their words in `e`.
  Result<GenResult> nemotronVisionRun(Arena& arena, const GenRequest& req, LoadedModel& lm, const Media& media,
                                      const StreamSink* sink, ErrMsg& e) noexcept;
  // The document-parsing run: a picture only (refused before admission otherwise),
  // decoded, preprocessed onto the page canvas, through the trunk, its neck and the
  // greedy decoder; the answer is the texts of the markup's regions joined by blank
  // lines, or the whole markup when it has none, streamed as one piece. Only max_tokens
  // is read from the request. Failures leave their words in `e`.
  Result<GenResult> nemotronParseRun(Arena& arena, const GenRequest& req, LoadedModel& lm, const Media& media,
                                     const StreamSink* sink, ErrMsg& e) noexcept;
  // The model's image tower, loaded from "{models_dir}/{id}-mmproj.gguf" when absent
  // (under nmt_vision_mu; a failed load stores nothing).
  Result<const engine::nemotron_vl::VisionTower*> nemotronVisionTower(LoadedModel& lm, ErrMsg& e) noexcept;
  // The text of one message's "content": a string as it is, the "text" parts of an array
  // joined by single spaces, anything else empty.
  static std::string visionMsgText(const std::optional<api::jsonutil::Value>& content);
  // The last user message's text and the first system message's text of a body.
  static std::string visionUserText(const api::jsonutil::Value& body);
  static std::string visionSystemText(const api::jsonutil::Value& body);
  // The prompt ids of one image turn; "<image>" in the user text stays a placeholder,
  // every other marker in client text stays text. Tokenizer errors unchanged.
  static Result<std::vector<std::uint32_t>> renderNemotronVL(const tokenizer::mod::Tokenizer& tok,
                                                             std::string_view system, std::string_view user,
                                                             bool think);
  Result<engine::runner::GenOutput> nemotronGenerateIds(LoadedModel& lm, std::span<const std::uint32_t> ids,
                                                        const engine::sampler::Sampling& sp,
                                                        const engine::runner::TokenSink& sink, ErrMsg& e) noexcept;
  // The flash-next generation loop: context cap (max-context in 1 to 2047, else 2048),
  // the longest cached prompt state that is a strict prefix of the prompt (else the
  // session file in ORV_PFX_DIR), the rest of the prompt stepped, a copy of the
  // post-prompt state cached (least recently stored slot out) and saved, then sampling
  // under the family's special-token mask. Failures leave their words in `e`.
  Result<engine::runner::GenOutput> flashNextGenerateIds(LoadedModel& lm, std::span<const std::uint32_t> ids,
                                                         const engine::sampler::Sampling& sp,
                                                         const engine::runner::TokenSink& sink, ErrMsg& e) noexcept;
  // The Gemma4 generation loop: context cap (max_context, 8192 when 0) and budget, the
  // prefix cache (when the prefix_cache option is on), the prompt through the batched
  // prefill or token by token, then sampling into the sink. "empty prompt" and the
  // context-length text are Failed; allocation failures OutOfMemory.
  Result<engine::runner::GenOutput> gemma4GenerateIds(LoadedModel& lm, std::span<const std::uint32_t> ids,
                                                      const engine::sampler::Sampling& sp,
                                                      const engine::runner::TokenSink& sink, ErrMsg& e) noexcept;
  // ORV_G4_SPEC, read at every call: unset means on; "0", or "false" in any letter case,
  // means off.
  static bool specDecodeEnabled();
  // The draft model for a Gemma4 request (one reference held for the caller), or null
  // when speculation is not to be used: no "spec-draft-model", switched off, not greedy
  // (temperature above 1e-6 and top_k not 1), a target without int8 packs, batched
  // prefill off, raw-block mode on, the target itself named, a draft that does not load
  // (its error dropped), or one that is not a Gemma4 model of the same vocabulary.
  LoadedModel* specDraftFor(LoadedModel& lm, const engine::sampler::Sampling& sp) noexcept;
  // Greedy decoding of a prefilled Gemma4 request with a draft model: up to 6 draft tokens
  // per round verified by one batched target pass, the longest agreeing run kept plus
  // the target's own token; plain decoding once speculation stops paying. logits holds
  // the prediction after the prompt. One "[G4-SPEC]" line on standard error per request
  // that does not fail. OutOfMemory; the sampler's errors.
  Result<engine::runner::GenOutput> gemma4SpecDecode(LoadedModel& lm, LoadedModel& dlm,
                                                     engine::sampler::CpuSampler& smp,
                                                     engine::gemma4_dense::KvCache& cache,
                                                     engine::gemma4_dense::Fwd& fwd,
                                                     std::span<const std::uint32_t> ids, std::size_t budget,
                                                     std::span<float> logits, const engine::runner::TokenSink& sink,
                                                     ErrMsg& e) noexcept;
  // The spark generation loop: context check, a cached prefix reused, the rest of the
  // prompt prefilled, the prompt stored, then sampling token by token into the sink, each
  // step through the request's batching ticket. "empty prompt", the context text and
  // "spark forward failed" as the words of Failed.
  Result<engine::runner::GenOutput> sparkGenerateIds(LoadedModel& lm, std::span<const std::uint32_t> ids,
                                                     const engine::sampler::Sampling& sp,
                                                     const engine::runner::TokenSink& sink, ErrMsg& e) noexcept;
  // The JSON-mode guide of a loaded model, built on first use (every id decoded alone).
  Result<const engine::guided::JsonMask*> jsonMask(LoadedModel& lm) noexcept;

  // ---- lists ----
  Result<std::vector<std::string>> availableModelIds() const noexcept;
  Result<std::vector<std::string>> loadedModelIds() const noexcept;
  Result<AdminStats> adminStats() const noexcept;
  // Token ids of a text with the model's tokenizer.
  Result<std::vector<std::uint32_t>> tokenize(std::string_view id, std::string_view text, ErrMsg& e) noexcept;
  // {"available": true, "backend": "cpu", "models": [available ids], "loaded": [loaded ids]}.
  Result<api::jsonutil::Value> health(Arena& arena) const noexcept;

  // ---- embeddings and rerank (hybrid-runner models) ----
  // One vector per input: the final-normed hidden state of the last position of a
  // chat-shaped prompt around the instruction and the input (image first, then text).
  // `tokens` grows by each prompt's length. Every request takes a place from embedAdmit;
  // inputs with images take an admission slot as well (Overloaded when none frees in
  // time) and one picture budget for the whole request. Prompts of more than
  // kMaxEmbedTokens in all are refused (Failed, the client's to mend) before any runs.
  // The watch is asked before every prompt: once the client is gone the work stops with
  // ClientLeft (unless continue-after-disconnect is set). Failures: those of getOrLoad,
  // Failed "model '{s}' has no CPU weights", the image steps' own, Failed without words
  // for text the tokenizer refuses, OutOfMemory.
  Result<std::vector<std::vector<float>>> embedInputs(Arena& arena, std::string_view id,
                                                      std::span<const EmbedInput> inputs,
                                                      std::string_view instruction, std::size_t& tokens,
                                                      ErrMsg& e, ClientWatch watch = {}) noexcept;
  // The prompt ids of one embedding input; an image's segment goes to `seg`.
  Result<std::vector<std::uint32_t>> embedPromptIds(Arena& arena, LoadedModel& lm, const EmbedInput& in,
                                                    std::string_view instruction,
                                                    std::optional<MmSegment>& seg, ErrMsg& e) noexcept;
  // The final-normed hidden state of the last id: the prompt as one block, or, with an
  // image or ORV_EMBED_SEQ set (to anything), one id at a time at three-axis positions.
  // A fresh state of n + 1 positions per call. OutOfMemory only (Failed with words when
  // an image's rows do not match its placeholders).
  Result<std::vector<float>> embedFinishIds(engine::runner::HybridModel& m, std::span<const std::uint32_t> ids,
                                            const MmSegment* seg, ErrMsg& e) noexcept;
  // One score per document: the probability of "yes" over "no" at the judge prompt's
  // answer position. Bounds, watch and failures as embedInputs, and Failed "model '{s}'
  // lacks yes/no tokens for reranking" or "at most one image per (query, document) pair
  // in this release".
  Result<std::vector<float>> rerankInputs(Arena& arena, std::string_view id, const EmbedInput& query,
                                          std::span<const EmbedInput> docs, std::string_view instruction,
                                          std::size_t& tokens, ErrMsg& e, ClientWatch watch = {}) noexcept;
  // The judge prompt of one (query, document) pair; an image's segment goes to `seg`.
  Result<std::vector<std::uint32_t>> rerankPromptIds(Arena& arena, LoadedModel& lm, const EmbedInput& query,
                                                     const EmbedInput& doc, std::string_view instruction,
                                                     std::optional<MmSegment>& seg, ErrMsg& e) noexcept;

  // ---- scoring ----
  // Probabilities of the letters "A".. of 2 to 26 choices at the end of a lettered
  // prompt in the model's chat format. `tokens` is set to the prompt length.
  Result<std::vector<float>> scoreChoices(Arena& arena, std::string_view id, std::string_view query,
                                          std::span<const std::string_view> choices, std::string_view instruction,
                                          std::size_t& tokens, ErrMsg& e) noexcept;
  // The logits (or their softmax restricted to the ids) at 1 to 1024 label ids after
  // the query text run as it is. `tokens` is set to the prompt length.
  Result<std::vector<float>> scoreLabelIds(Arena& arena, std::string_view id, std::string_view query,
                                           std::span<const std::uint64_t> label_ids, bool apply_softmax,
                                           std::size_t& tokens, ErrMsg& e) noexcept;
  // The logits after the last prompt id, with the prefix reuse of the model's family
  // (hybrid runner or spark), run under a place from embedAdmit (Overloaded when none
  // frees in time). Failed with words, OutOfMemory.
  Result<std::vector<float>> prefillLastLogits(LoadedModel& lm, std::span<const std::uint32_t> ids,
                                               ErrMsg& e) noexcept;
  // Softmax over the logits at the given ids only (an id listed twice gets two shares).
  static std::vector<float> restrictedSoftmax(std::span<const float> logits, std::span<const std::uint32_t> ids);

  // ---- media input ----
  // The media items of a chat body in order (the first one, the others in its `more`),
  // none for a text-only request. A part the client sent that cannot be used (an
  // unresolvable image or frame, base64 audio or a video data URL that does not decode,
  // a video that is neither a data:video/ URL nor a frame list) fails with Failed
  // "invalid_request: ..." naming it; OutOfMemory.
  Result<std::optional<Media>> extractMedia(Arena& arena, const api::jsonutil::Value& raw, ErrMsg& e) noexcept;
  // Answers a request that carries media: memory floor, model reference, then the first
  // routing rule that applies (document parser, Nemotron vision, speech sidecar,
  // Gemma4, GPU add-on, the CPU vision path). A run that takes one item refuses a
  // further one naming its part.
  // `sidecar` false leaves the speech sidecar out (the sidecar's own re-run).
  Result<GenResult> runVision(Arena& arena, const GenRequest& req, const Media& media, const StreamSink* sink,
                              ErrMsg& e, bool sidecar = true) noexcept;
  // The bytes of a "data:...;base64," URL, or of an http(s) URL when fetching is on and
  // a fetcher is present; none for anything else. OutOfMemory only.
  Result<std::optional<std::span<const std::uint8_t>>> resolveImageRef(Arena& arena, std::string_view ref) noexcept;
  static Result<std::optional<std::span<const std::uint8_t>>> decodeDataUrl(Arena& arena,
                                                                            std::string_view url) noexcept;
  // The guarded GET of an http(s) image URL: public addresses only on every hop, four
  // redirects followed, only a 200 answer read, chunked framing removed; the body when
  // it holds 1 to 10 MiB, none for every other outcome. OutOfMemory only.
  static Result<std::optional<std::span<const std::uint8_t>>> fetchRemoteMedia(Arena& arena,
                                                                               std::string_view url) noexcept;
  // ORV_FETCH_MEDIA, read at every call: unset or anything but "0", "off", "false" (any
  // case) is on.
  static bool mediaFetchEnabled();
  // The vision encoder of a model ("{models_dir}/{id}-mmproj.gguf"), loaded once.
  Result<const media::vision::VisionEncoder*> visionTower(std::string_view id, ErrMsg& e) noexcept;
  // One user turn around a block of n_vis pad ids (thinking off closes an empty think block).
  static Result<std::vector<std::uint32_t>> buildMmIds(const tokenizer::mod::Tokenizer& tok, std::string_view text,
                                                       std::uint32_t pad, std::size_t n_vis, bool thinking) noexcept;
  // An image for an embedding or rerank prompt: its vision tokens appended to ids, its
  // rows returned as the segment.
  Result<MmSegment> embedEncodeImage(Arena& arena, std::string_view id, const tokenizer::mod::Tokenizer& tok,
                                     std::span<const std::uint8_t> image, std::vector<std::uint32_t>& ids,
                                     ErrMsg& e) noexcept;
  // A decoded picture as encoder pixels; any error but OutOfMemory becomes Failed
  // "image: {name}".
  Result<media::vision::PreResult> preprocessImageGuarded(Arena& arena, const media::video::Frame& img,
                                                          ErrMsg& e) noexcept;
  // A chat's list of frame references decoded and preprocessed a pair at a time (each
  // temporal group is preprocessed on its own, so the result is that of preprocessing
  // all frames at once); words as preprocessVideoGuarded's.
  Result<media::vision::PreResult> framesPreprocessed(Arena& arena,
                                                      std::span<const std::span<const std::uint8_t>> refs,
                                                      ErrMsg& e) noexcept;
  // Frames as encoder pixels; NoFrames and TooFewFrames become Failed "video: {name}".
  Result<media::vision::PreResult> preprocessVideoGuarded(Arena& arena, std::span<const media::video::Frame> frames,
                                                          ErrMsg& e) noexcept;
  // Whether the model takes audio itself: a Gemma4 model whose projector has an audio
  // encoder (asked through the gemma4_audio seam), or a model the GPU add-on holds when
  // the add-on's projector of it hears (adapterHearsAudio). Every other family answers
  // false, so its audio goes to the speech sidecar.
  bool supportsAudioInput(LoadedModel& lm, ErrMsg& e) noexcept;
  // The Gemma4 media projector of a model, loaded from "{models_dir}/{id}-mmproj.gguf"
  // by the first call (under media_mu, held for the whole load): the unified form when
  // the file loads as one, else the towered form with its vision tower and, when it
  // loads, its audio tower. Its int8 pack bytes are added to the model's bytes and one
  // line goes to standard error. A failed load stores nothing. Unavailable "no media
  // projector for '{id}'" (no file) or "gemma media projector {id}: {error name}" (no
  // vision tower); OutOfMemory.
  Result<G4Media*> g4MediaProjector(Arena& arena, LoadedModel& lm, ErrMsg& e) noexcept;
  // The encoding phase of the Gemma4 media run: each picture (an image, or every frame of
  // a frame list, which media extraction keeps to kMaxVideoFrames) decoded through the
  // decode seam, sized, padded onto its canvas and encoded; audio read as 16 kHz mono and
  // encoded. Failures end the encoding: the
  // decoder's own; Failed "image: BadDimensions" for a canvas wider or taller than the
  // projector covers (refused before it is allocated), "image: {name}" for other picture
  // encoder errors, "input_audio: not a decodable WAV"; Unavailable "no gemma4a audio
  // tower in '{id}' mmproj"; OutOfMemory.
  Result<G4MediaItems> gemma4MediaEncode(Arena& arena, LoadedModel& lm, const G4Media& proj, const Media& media,
                                         ErrMsg& e) noexcept;
  // The Gemma4 media run of a request the route sent here (the route holds the model):
  // admission, projector, encoding, the rendered prompt with the media spliced in, fed once
  // (no prefix cache), then plain sampling through the piece assembler to the sink. Failed
  // "audio input requires a gemma 12B-class model" without a Gemma4 text model, "prompt
  // render failed", "context_length_exceeded: multimodal prompt is {n} tokens" at or above
  // the context cap (max_context, 8192 when 0); InvalidData for a fed id beyond the
  // embedding; the steps' own errors; OutOfMemory.
  Result<GenResult> gemma4MediaRun(Arena& arena, const GenRequest& req, LoadedModel& lm, const Media& media,
                                   const StreamSink* sink, ErrMsg& e) noexcept;
  // The seams of the media steps and the loaded vision encoders.
  MediaSteps& mediaSteps() const { return *media_; }
  // ---- speech recognition ----
  // The speech recognition stack: the speech model's file, its dense text decoder and
  // tokenizer, the audio encoder of the projector file and the mel filter bank. Built
  // once, by the first request that needs it, and kept until the engine goes.
  struct AsrStack {
    std::unique_ptr<gguf::ModelFile> mf;
    std::unique_ptr<engine::dense::DenseModel> dense_m;
    std::unique_ptr<tokenizer::mod::Tokenizer> tok;
    media::asr::AutEncoder* enc = nullptr;
    std::pmr::vector<float> melf;
    AsrStack() = default;
    AsrStack(const AsrStack&) = delete;
    AsrStack& operator=(const AsrStack&) = delete;
    ~AsrStack();  // encoder, tokenizer, decoder, then the file
  };
  // Guards asr_stack while it is looked up or built (always before admission).
  std::mutex asr_mu;
  std::unique_ptr<AsrStack> asr_stack;
  // One WAV file as text: the GPU add-on first when it has media entry points (its
  // Unavailable falls back), else or then the CPU stack. The transcript lives in the
  // arena. The client's watch is asked between the encoder's chunks and layers and at
  // every decoder position: once it is gone the work stops with ClientLeft and the
  // admission slot is freed. Failures leave their words in `e`.
  Result<std::string_view> transcribeWav(Arena& arena, std::span<const std::uint8_t> wav, std::string_view prompt,
                                         ErrMsg& e, ClientWatch watch = {}) noexcept;
  // The stack, built under asr_mu when absent; a failed build keeps nothing.
  Result<AsrStack*> asrStack(Arena& arena, ErrMsg& e) noexcept;
  // ---- the speech sidecar of chat ----
  // ORV_ASR_SIDECAR set and beginning with '1'; read at every call.
  static bool asrSidecarEnabled();
  // Chat audio for a model that cannot hear it: while the request's first media item is
  // audio, it is transcribed (empty prompt) and its part replaced by the transcript as a
  // text part; then the request runs once more, with the sidecar left out, and that
  // run's result or error is the answer. None (the route goes on) when no asr-model is
  // set, its model or projector file is missing, the body has no "messages", or the
  // first transcript finds no "input_audio" part. A transcription's error ends the
  // request with its words.
  Result<std::optional<GenResult>> asrSidecar(Arena& arena, const GenRequest& req, std::span<const std::uint8_t> audio,
                                              const StreamSink* sink, ErrMsg& e) noexcept;
  // Replaces the first "input_audio" part (an object holding that key, in a message whose
  // "content" is a non-empty array; messages and parts in order) in its slot by
  // {"type":"text","text":"[Audio transcript]: \"<transcript>\""}, built in the arena.
  // True when a part was replaced; OutOfMemory.
  static Result<bool> substituteAudioTranscript(Arena& arena, api::jsonutil::Value& messages,
                                                std::string_view transcript) noexcept;
  // The GPU add-on's transcription: the speech model (asr-model, a ".gguf" ending cut)
  // loaded onto the add-on, the WAV at the projector's rate as one audio item, greedy
  // decoding, stopped with ClientLeft once the watch says the client is gone.
  // Unavailable (the caller falls back to the CPU stack) when the add-on cannot.
  Result<std::string_view> adapterTranscribeWav(Arena& arena, std::span<const std::uint8_t> wav,
                                                std::string_view prompt, ErrMsg& e, ClientWatch watch = {}) noexcept;
  // "{dir}/{name}" with ".gguf" appended unless the name ends with it. OutOfMemory.
  static Result<std::pmr::string> ggufPath(Arena& arena, std::string_view dir, std::string_view name) noexcept;
  // Appends the ids of plain text (no special-token recognition); Failed "prompt is not
  // valid UTF-8" for text the tokenizer refuses, OutOfMemory.
  static Status encTok(const tokenizer::mod::Tokenizer& tok, std::string_view text, std::vector<std::uint32_t>& ids,
                       ErrMsg& e) noexcept;

  // ---- speech synthesis ----
  // The speech synthesis stack: the talker (its file stays open), the codec, the talker
  // file's tokenizer, and the speaker encoder's weights, loaded from the talker file by
  // the first request that names a voice. Built once, by the first request that needs
  // it, and kept until the engine goes.
  struct TtsStack {
    media::tts::Talker* talker = nullptr;
    media::tts::Codec* codec = nullptr;
    std::unique_ptr<tokenizer::mod::Tokenizer> tok;
    std::string talker_path;
    std::unique_ptr<media::tts::Speaker> speaker;
    TtsStack();
    TtsStack(const TtsStack&) = delete;
    TtsStack& operator=(const TtsStack&) = delete;
    ~TtsStack();  // speaker, tokenizer, codec, then the talker
  };
  // The most text ids one synthesis takes.
  static constexpr std::size_t kMaxTtsTextIds = 4096;
  // Guards tts_stack while it is looked up, built or given its speaker weights (always
  // before admission).
  std::mutex tts_mu;
  std::unique_ptr<TtsStack> tts_stack;
  // Run at the start of every stack build, under tts_mu (tests count builds or hold one up).
  std::function<void()> tts_on_build;
  // The stack, built under tts_mu when absent; a failed build keeps nothing and the next
  // request tries again.
  Result<TtsStack*> ttsStack(Arena& arena, ErrMsg& e) noexcept;
  // The input text spoken as a WAV file (24 kHz, 16-bit mono) in the arena; no voice,
  // an empty one or "default" in any letter case speaks without a speaker embedding.
  // The client's watch is asked before every frame and between the codec's stages: once
  // it is gone the work stops with ClientLeft. Failures leave their words in `e`.
  Result<std::span<const std::uint8_t>> synthesizeTts(Arena& arena, std::string_view text,
                                                      std::optional<std::string_view> voice, ErrMsg& e,
                                                      ClientWatch watch = {}) noexcept;
  // Seams of the voice embedding for tests: called with a recording's path just before
  // it is read, and under tts_mu before every load of the speaker weights.
  struct TtsVoiceSteps {
    std::function<void(std::string_view path)> on_read;
    std::function<void()> on_speaker_load;
  };
  TtsVoiceSteps tts_voice_steps;
  // The speaker embedding of the voice's recording "{voices dir}/{voice}.wav" (the
  // configured tts-voices, else "{models_dir}/tts-voices"): the talker's width of values
  // in the arena. The speaker weights are loaded once into the stack under tts_mu; the
  // network runs outside the lock. Failed with the words in e for a name that fails
  // isSafeName, an unreadable file, a file that is not a usable WAV, fewer than 256
  // samples at 24 kHz, or speaker weights that cannot be loaded; OutOfMemory.
  Result<std::span<const float>> voiceEmbedding(Arena& arena, TtsStack& stack, std::string_view voice,
                                                ErrMsg& e) noexcept;

  // ---- images ----
  // One image edit through the image add-on: settings checked, an admission slot taken
  // (held to the end), the picture decoded within a picture budget, then under img_mu the
  // add-on loaded and its pipeline opened on first use, and the edit run. The bytes the
  // add-on produced.
  Result<std::vector<std::uint8_t>> editImage(std::span<const std::uint8_t> image, std::string_view prompt,
                                              std::uint32_t out_w, std::uint32_t out_h, std::uint32_t steps,
                                              std::int64_t seed, ErrMsg& e) noexcept;
  // A model file setting as a path: unchanged when it holds a "/", else in models_dir.
  std::string imageFilePath(std::string_view setting) const;
  // A request image decoded within the size limits: more than 0xA00000 bytes gives
  // "image_too_large: <n> bytes", any decoding error "image: <ErrorName>" (both Failed).
  // A declared size that its bytes cannot encode, or that passes what is left of the
  // thread's PictureBudget, is "image: BadDimensions (<what to change>)". The decoded
  // picture is charged to that budget.
  static Result<media::png::Image> decodeGuarded(std::span<const std::uint8_t> bytes, ErrMsg& e) noexcept;
  // Packed 0x00RRGGBB words as R, G, B bytes, row after row.
  static std::vector<std::uint8_t> rgb8FromPacked(const media::png::Image& img);

  // ---- cluster cache operations (each holds models_mu_ around every use of a store) ----
  // The disk prefix store of a loaded hybrid model, or none. Takes no lock: the caller
  // holds models_mu_ around the call and around every use of the store.
  engine::kv_store::DiskStore* diskOf(std::string_view id) const;
  std::vector<CacheAd> cacheIndex() noexcept;
  std::optional<std::vector<std::uint8_t>> cacheBlob(std::string_view id, std::string_view digest) noexcept;
  bool cacheWants(std::string_view id, std::string_view digest, std::uint64_t bytes, std::string_view compat) noexcept;
  bool cacheAccept(std::string_view id, std::span<const std::uint8_t> bytes) noexcept;

  // Observers for tests and statistics.
  std::size_t gateCount() const;
  std::size_t embedGateCount() const;
  std::size_t loadingCount() const;

 private:
  struct LoadState {
    std::condition_variable cv;
    LoadedModel* result = nullptr;
    std::size_t waiters = 0;
    bool done = false;
  };

  Result<LoadedModel*> buildModel(std::string_view id, const std::string& path, ErrMsg& e);
  // The file handed to the attached GPU add-on instead of a family loader.
  Result<LoadedModel*> buildAddonModel(std::string_view id, const std::string& path,
                                       std::unique_ptr<gguf::ModelFile> mf, ErrMsg& e);
  // Tokenizer, stop ids by text, the record's remaining fields and the registry entry.
  Result<LoadedModel*> finishModel(std::unique_ptr<LoadedModel> lm, std::string_view id,
                                   std::unique_ptr<gguf::ModelFile> mf, std::vector<std::uint32_t> stops,
                                   std::span<const std::string> stop_texts, std::size_t extra_bytes, ErrMsg& e);
  void evictAndInsert(LoadedModel* m);  // under models_mu_
  LoadedModel* findLoaded(std::string_view id) const;  // under models_mu_

  mutable std::mutex models_mu_;
  std::vector<LoadedModel*> models_;  // registry in scan order (oldest insertion first)
  std::unordered_map<std::string, std::shared_ptr<LoadState>> loading_;

  // A count of holders kept at most max-inflight.
  struct Gate {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::size_t n = 0;
  };
  // Room for one more holder, waited for up to queue-timeout; Overloaded with `busy` as
  // its words when none frees in time.
  Status enterGate(Gate& g, std::string_view busy, ErrMsg& e) noexcept;
  static void leaveGate(Gate& g) noexcept;
  static std::size_t holders(const Gate& g);
  Gate gate_;        // generations, and requests with pictures
  Gate embed_gate_;  // embedding, rerank and scoring requests

  MediaStepsPtr media_ = makeMediaSteps();

  std::optional<backend::gpu_loader::Adapter> attached_;  // what attachGpu opened

  // The image add-on and its pipeline, both loaded by the first edit that needs them and
  // kept for the life of the process; img_mu_ guards them and every call into the add-on.
  std::mutex img_mu_;
  std::optional<backend::img_loader::Adapter> img_ad_;
  backend::img_loader::Ctx img_ctx_ = nullptr;

  // The CPU vision path of a request with media on a hybrid-runner model.
  Result<GenResult> cpuVision(Arena& arena, const GenRequest& req, LoadedModel& lm, const Media& media,
                              const StreamSink* sink, ErrMsg& e) noexcept;
};

// A model reference from getOrLoad, given back when the holder goes.
struct ModelHold {
  LoadedModel* m;
  ~ModelHold() { m->release(); }
};

// An admission slot from admit, given back when the holder goes.
struct AdmitHold {
  RealEngine& eng;
  ~AdmitHold() { eng.admitRelease(); }
};

// A place from embedAdmit, given back when the holder goes.
struct EmbedHold {
  RealEngine& eng;
  ~EmbedHold() { eng.embedRelease(); }
};

}  // namespace runtime
