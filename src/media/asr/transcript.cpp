/*
 * Cuts decoder output down to its transcript by narrowing one view, so the result lives only as
 * long as the caller's text.
 */
#include "media/asr/transcript.h"

namespace media::asr {

std::string_view clean_transcript(std::string_view text) noexcept {
  constexpr std::string_view kMarker = "<asr_text>";
  if (const auto at = text.find(kMarker); at != std::string_view::npos) text.remove_prefix(at + kMarker.size());
  // Searched after the marker is removed, so its own '<' cannot match.
  if (const auto lt = text.find('<'); lt != std::string_view::npos) text = text.substr(0, lt);
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return text.substr(0, 0);
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

}  // namespace media::asr
