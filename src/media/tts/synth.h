// Frame generation and frame decoding together: the talker's frames decoded to samples,
// chunks of finished frames on a thread of its own while the talker generates the next
// ones. The samples are those Codec::decode gives the whole list of frames, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/tts/codec.h"
#include "media/tts/talker.h"

namespace media::tts {

// Frames the decoding thread waits for before it decodes a chunk (each chunk also runs
// the decoder stack over the kDecReach columns before it, a fifth of 32 frames' work);
// 0: no decoding thread, the codec decodes every frame once the talker is done. That is
// the default: the talker's steps read its weights at the memory's rate on every core,
// and on an 8-core machine they lost more to a decoding thread sharing the cores than
// the overlap gained (512 frames: 0.88-0.98 of the audio's length decoded after,
// 0.95-1.09 with chunks of 32 decoded alongside).
inline constexpr std::size_t kSynthChunkFrames = 0;

struct Synthesis {
  std::size_t frames = 0;  // 0: the talker ended at once, and nothing was decoded
  std::pmr::vector<float> samples;
};

// Talker::generateFrames (prompt arguments and max_frames as there) and Codec::decode of
// its frames. With chunk_frames > 0, while the talker generates, a thread of its own
// decodes each chunk of at least chunk_frames new frames, as one more generation
// (par::ActiveGuard) for the pools;
// what is left when the talker is done is decoded on the calling thread. keep_going is
// asked on the calling thread only: by the talker before every prompt row and frame, and
// before every stage of the last chunk. Errors: the talker's first, as generateFrames
// returns them (the decoding thread stops); then, when there are frames, the codec's as
// Codec::decode returns them (Failed with "missing {name}" in *why). Samples and frames
// from gpa.
Result<Synthesis> synthesize(const Talker& talker, const Codec& codec, std::pmr::memory_resource& gpa,
                             std::span<const std::uint32_t> ids, std::size_t header_len, std::size_t text_len,
                             std::optional<std::span<const float>> speaker, std::size_t max_frames,
                             const std::function<bool()>& keep_going, std::string* why = nullptr,
                             std::size_t chunk_frames = kSynthChunkFrames);

}  // namespace media::tts
