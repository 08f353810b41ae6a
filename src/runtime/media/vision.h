// Media input of the engine: the media items a chat request carries, the image segment
// of an embedding or generation prompt with its three-axis rotary positions, and the
// steps that turn pictures into model rows.
//
// The vision encoder, the image decoder, video frame extraction and the media runs of
// the other families (Nemotron, Gemma4, the speech sidecar, the GPU add-on) are reached
// through the seams below. Every seam is set to the engine's own step when the engine is
// built; tests put fakes in them. A seam left empty is a fault of the code that emptied
// it, answered as an internal error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "err.h"
#include "media/video.h"
#include "media/vision.h"
#include "runtime/runtime.h"

namespace runtime {

// The most frames a video may bring: a video file is cut to this many, and a list of frame
// references longer than this is refused before any of them is resolved.
inline constexpr std::size_t kMaxVideoFrames = 16;
// The largest video file a chat may bring (200 MiB).
inline constexpr std::size_t kMaxVideoBytes = 209715200;
// The refusal of a media item that the model's runs cannot take.
inline std::string mediaUnsupportedText(std::string_view model_id) {
  return "model '" + std::string(model_id) + "' does not support this media input yet";
}
// The refusal of audio by the picture runs.
inline constexpr std::string_view kNoAudioRunText =
    "audio input is not supported on this model/path yet (gemma-12B audio lands next)";

// The media items of a chat request: the first one, with the others in the order the
// client sent them in `more`; every payload lives in the request arena.
struct Media {
  enum class Kind : std::uint8_t { image = 0, video_frames = 1, video_file = 2, audio = 3 };
  Kind kind = Kind::image;
  std::span<const std::uint8_t> bytes;                      // image, video file or audio bytes
  std::vector<std::span<const std::uint8_t>> frames;        // video_frames: one encoded image each
  // The content part the item came from ("messages[1].content[0].image_url"), for the
  // words of a refusal.
  std::string part;
  // The request's later items (only the first item has them).
  std::vector<Media> more;
};

// The first audio item of a request's media (the first item or one of `more`), or none.
const Media* firstAudio(const Media& media) noexcept;

// The refusal of a media item that the run answering the request cannot take as well:
// an invalid request naming the item's part.
Err mediaItemRefused(ErrMsg& e, const Media& item, std::string_view why);

// A run that takes one media item: with more, the first further item is refused.
Status singleMediaItem(ErrMsg& e, const Media& media, std::string_view model_id);

// A media step whose seam was left empty: Failed "internal error: {step} is not set up".
Err stepMissing(ErrMsg& e, std::string_view step);

// One encoded picture in a prompt: `embeds` holds one row of the model's width per
// placeholder id (grid_t x mh x mw of them), `deepstack` one block of as many rows per
// tapped encoder layer.
struct MmSegment {
  std::vector<float> embeds;
  std::vector<std::vector<float>> deepstack;
  std::size_t grid_t = 0;
  std::size_t mh = 0;
  std::size_t mw = 0;
  std::uint32_t pad_tok = 0;
};

// Three-axis rotary positions of a prompt, one i32 per id and axis, and the position
// that follows the prompt.
struct MmPositions {
  std::vector<std::int32_t> t, h, w;
  std::int32_t next = 0;
};

// Positions of a prompt holding at most one block of pad ids (n_vis = grid_t x mh x mw
// of them): ordinary ids count up one at a time on all three axes; the block is laid
// out frame by frame, id j of frame f at (p + f, p + j / mw, p + j % mw), and the text
// after it continues at p + max(grid_t, mh, mw). A block cut short by the end of the
// prompt writes only the ids that exist; an empty grid writes nothing but still moves
// the running position. OutOfMemory only.
Result<MmPositions> mmPositions(std::span<const std::uint32_t> ids, std::optional<std::uint32_t> pad,
                                std::size_t grid_t, std::size_t mh, std::size_t mw) noexcept;

// The steps that turn picture and video bytes into encoder rows. An empty member is an
// internal error (stepMissing).
struct VisionBackend {
  // The vision encoder of a projector file (the path of an existing regular file).
  std::function<Result<std::unique_ptr<media::vision::VisionEncoder>>(const std::string& path)> load_mmproj;
  // An encoded picture decoded within the size and pixel budgets; failures set their
  // words ("image_too_large: {d} bytes", "image: {name}", ...). Set by default to the
  // engine's guarded decoder.
  std::function<Result<media::video::Frame>(Arena& arena, std::span<const std::uint8_t> bytes, ErrMsg& e)> decode;
  // One decoded picture as encoder pixels.
  std::function<Result<media::vision::PreResult>(Arena& arena, const media::video::Frame& img)> preprocess;
  // A frame sequence as encoder pixels (NoFrames, TooFewFrames, OutOfMemory).
  std::function<Result<media::vision::PreResult>(Arena& arena, std::span<const media::video::Frame> frames)>
      preprocess_video;
  // The frames of a video file cut by the ffmpeg program.
  std::function<Result<std::vector<media::video::Frame>>(Arena& arena, const std::string& program,
                                                         std::span<const std::uint8_t> video)>
      extract;
  // Whether the ffmpeg program runs ("-version" exits with status 0). Set by default.
  std::function<bool(const std::string& program)> ffmpeg_available;
  // The guarded fetch of an http(s) image reference: bytes, or none when the fetch gives
  // nothing. Set by default to the engine's public-only fetch; empty: remote references
  // resolve to nothing.
  std::function<Result<std::optional<std::span<const std::uint8_t>>>(Arena& arena, std::string_view url)>
      fetch_remote;
};

// The media runs of the other families and of the GPU add-on. Each gets the engine, the
// request arena, the request, the loaded model (a reference the route holds), the media
// item and the caller's sink; an empty member is an internal error.
using MediaRunFn = std::function<Result<GenResult>(RealEngine& eng, Arena& arena, const GenRequest& req,
                                                   LoadedModel& lm, const Media& media, const StreamSink* sink,
                                                   ErrMsg& e)>;
struct MediaRuns {
  MediaRunFn nemotron_parse;   // the Nemotron document parser
  MediaRunFn nemotron_vision;  // the Nemotron vision-language run
  MediaRunFn gemma4;           // the Gemma4 media run (takes its own admission)
  MediaRunFn adapter_vision;   // the GPU add-on media run (inside the route's admission)
  // The speech-recognition sidecar: a result answers the request, none declines.
  std::function<Result<std::optional<GenResult>>(RealEngine& eng, Arena& arena, const GenRequest& req,
                                                 LoadedModel& lm, std::span<const std::uint8_t> audio,
                                                 const StreamSink* sink, ErrMsg& e)>
      asr_sidecar;
  // Whether a Gemma4 model's media projector takes audio (false when empty).
  std::function<bool(RealEngine& eng, LoadedModel& lm, ErrMsg& e)> gemma4_audio;
};

// The engine's media state: the seams and the vision encoders loaded so far (by model
// id, kept for the life of the process; towers_mu guards the map and is never held
// while a projector loads).
struct MediaSteps {
  VisionBackend vision;
  MediaRuns runs;
  std::mutex towers_mu;
  std::unordered_map<std::string, std::unique_ptr<media::vision::VisionEncoder>> towers;
};

// Standard base64 with "=" padding into the arena: an empty text is zero bytes, a text
// whose length is not a multiple of 4 or that holds any other character gives none.
// OutOfMemory only.
Result<std::optional<std::span<const std::uint8_t>>> base64Bytes(Arena& arena, std::string_view text) noexcept;

// The words of a media prompt whose placeholder ids and image rows do not pair up.
inline constexpr std::string_view kRowsMismatchText = "the image rows do not match the image placeholders of the prompt";

// The encoder's rows of preprocessed pixels, its working memory taken from the heap (a
// long video would otherwise pile up in the request arena). An error other than
// OutOfMemory is worded "vision encoder: {name}" and answered as Failed.
Result<media::vision::VisResult> encodeGuarded(const media::vision::VisionEncoder& enc,
                                               const media::vision::PreResult& pre, ErrMsg& e) noexcept;

// Runs `program -version` with its output discarded; true when it exits with status 0.
bool ffmpegRuns(const std::string& program);

// The frames of a chat's video file through the extraction seams: more than
// kMaxVideoBytes is Failed "video_too_large: {d} bytes"; an ffmpeg program (video-ffmpeg,
// else "ffmpeg") that does not run is Unavailable "video_unavailable: ffmpeg not found";
// an extraction error other than OutOfMemory is Failed "video: {name}", and a time-out
// "video: FfmpegTimedOut (frame extraction is limited to {t})" with the limit in force.
Result<std::vector<media::video::Frame>> videoFileFrames(const VisionBackend& vb, const RealEngineConfig& cfg,
                                                         Arena& arena, std::span<const std::uint8_t> video,
                                                         ErrMsg& e) noexcept;

}  // namespace runtime
