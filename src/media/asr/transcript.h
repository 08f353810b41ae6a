// The text a speech recognition decoder produced, cut down to the transcript.
#pragma once

#include <string_view>

namespace media::asr {

// What follows the first "<asr_text>" (the whole text when there is none), up to the
// first '<' after it, without spaces, tabs, carriage returns and line feeds at either
// end. A view into `text`; allocates nothing.
std::string_view clean_transcript(std::string_view text) noexcept;

}  // namespace media::asr
