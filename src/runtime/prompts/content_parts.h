// The kinds of the parts of a chat message's "content" array. One reading serves both the
// prompt renderers, which put a placeholder where a media part stands, and the media
// route, which resolves that part into the picture, frames or clip behind the
// placeholder: the two cannot disagree on which parts carry media.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/jsonutil.h"

namespace runtime {

enum class PartKind : std::uint8_t {
  other = 0,    // no "type" and none of the keys below (a plain string element, ...)
  text = 1,     // "text"
  image = 2,    // "image_url" ({"url": ...}) or "image" (a reference string)
  audio = 3,    // "input_audio" ({"data": base64 WAV, "format": "wav"})
  video = 4,    // "video" or "video_url" ({"url": ...}): a data:video/ URL or a frame list
  unknown = 5,  // a "type" the server does not read: refused, never dropped
};

// The part types the server reads, for the words of a refusal.
inline constexpr std::string_view kPartTypes = "text, image_url, image, input_audio, video and video_url";

// The kind of one element of a "content" array. A "type" member decides when there is
// one (a type that is not one of kPartTypes, or not a string, is unknown). A part without
// one is read by its keys, as clients that leave the type out send them: a "video" or
// "video_url" holding a frame list or a data:video/ URL, else "input_audio", else
// "image_url", else "image", else any other "video" or "video_url" (a video that cannot
// be used, refused by the route), else "text".
PartKind partKind(const api::jsonutil::Value& part);

}  // namespace runtime
