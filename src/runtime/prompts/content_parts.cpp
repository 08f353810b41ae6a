/*
 * Classifies one element of a message's "content" array. A "type" member settles the kind through
 * byType; without one, the part's keys are tried in a fixed order and the first match wins, so the
 * order of the tests is the precedence between keys.
 */
#include "runtime/prompts/content_parts.h"

namespace runtime {

namespace j = api::jsonutil;

namespace {

// A frame list, or a string that is a video data URL.
bool usableVideo(const std::optional<j::Value>& v) {
  if (!v) return false;
  if (v->kind() == j::Kind::array) return true;
  return v->kind() == j::Kind::string && v->text().starts_with("data:video/");
}

PartKind byType(std::string_view type) {
  if (type == "text") return PartKind::text;
  if (type == "image_url" || type == "image") return PartKind::image;
  if (type == "input_audio") return PartKind::audio;
  if (type == "video" || type == "video_url") return PartKind::video;
  return PartKind::unknown;
}

}  // namespace

PartKind partKind(const j::Value& part) {
  if (part.kind() != j::Kind::object) return PartKind::other;
  if (auto type = j::get(part, "type")) {
    if (type->kind() != j::Kind::string) return PartKind::unknown;
    return byType(type->text());
  }
  const std::optional<j::Value> video = j::get(part, "video");
  const std::optional<j::Value> video_url = j::get(part, "video_url");
  // The "video" key is read before "video_url", as the route reads them.
  if (usableVideo(video) || (!video && video_url && usableVideo(j::get(*video_url, "url")))) return PartKind::video;
  if (j::get(part, "input_audio")) return PartKind::audio;
  if (j::get(part, "image_url") || j::get(part, "image")) return PartKind::image;
  // Reached by a video that failed the test above and has no audio or image key beside it:
  // {"video":"clip.mp4"} is a video, while {"video":"clip.mp4","image":"x"} has already returned
  // as an image.
  if (video || video_url) return PartKind::video;
  if (j::get(part, "text")) return PartKind::text;
  return PartKind::other;
}

}  // namespace runtime
