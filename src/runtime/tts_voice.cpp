// Voice cloning for speech synthesis: not part of this build yet.
#include "runtime/runtime.h"

namespace runtime {

Result<std::span<const float>> RealEngine::voiceEmbedding(Arena&, TtsStack&, std::string_view, ErrMsg& e) noexcept {
  return fail(withText(e, Err::Failed, "voice cloning is not built"));
}

}  // namespace runtime
