// The detail text of an engine error and the helpers that build the common words. The
// code is one of the program-wide errors; the words travel beside it in an ErrMsg and
// displayError turns both into one line for the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "err.h"

namespace runtime {

// ---- error text ------------------------------------------------------------------

// The detail text of an engine error. Starts empty; the last set wins.
struct ErrMsg {
  std::string msg;
  // Stores the text; OutOfMemory (text unchanged) when it cannot be copied.
  Status set(std::string_view text) noexcept;
};

// Sets the words and returns the code (OutOfMemory when the words cannot be kept).
Err withText(ErrMsg& e, Err code, std::string_view text) noexcept;
// A refusal of what the client sent, which the server answers 400 with `text`: Failed with
// "invalid_request: " + text (OutOfMemory when the words cannot be kept).
Err invalidRequest(ErrMsg& e, std::string_view text) noexcept;

// The text without leading and trailing spaces, tabs, carriage returns and line feeds.
std::string_view trimAsciiWs(std::string_view s) noexcept;
// "context_length_exceeded: prompt is {n} tokens, which meets or exceeds max-context {cap}"
std::string contextExceededText(std::size_t n, std::size_t cap);

// What a WAV the decoder refused is told, after "wav: ": for BadSampleRate the rate and
// the accepted range ("sample rate 1 Hz is outside 8000-192000 Hz"), else the error's name.
std::string wavRefusalWords(Err code, std::span<const std::uint8_t> wav);
// The most 16 kHz samples a clip may have when every whole second of it becomes at least
// `per_second` tokens and a context of `cap` tokens must hold them: a clip of
// ceil(cap / per_second) seconds fills the context on its own, so the cap is one sample
// less. Any length for cap 0 (no context cap).
std::size_t clipSampleCap(std::size_t cap, std::size_t per_second) noexcept;
// "context_length_exceeded: audio of {ceil(cap / per_second)} s or more does not fit
// max-context {cap}", for a clip longer than clipSampleCap.
std::string clipTooLongText(std::size_t cap, std::size_t per_second);

// The error buffers handed to an add-on are this long; addonText reads one back: up to
// its first NUL, or all of it when there is none.
inline constexpr std::size_t kAddonErrBuf = 256;
std::string addonText(const char* buf);

// The one-line display text of an engine error (OutOfMemory when it cannot be built):
//   ModelNotFound          model_not_found: no model for id '<detail>'
//   ModelCapacityExceeded  model_capacity_exceeded: <detail>
//   Overloaded             overloaded: <detail>
//   Unavailable            backend unavailable: <detail>
//   Failed                 <detail>
//   OutOfMemory            out of memory
// Any other code is shown by its name followed by ": " and the detail.
Result<std::string> displayError(Err code, std::string_view detail) noexcept;

}  // namespace runtime
