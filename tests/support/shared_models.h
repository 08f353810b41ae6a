// The reference model files written by an independent GGUF writer, kept beside the
// project (../shared/models from the project root, or two levels up from a worktree).
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// Full path of the named reference model, or an empty string when it is absent.
std::string referenceModel(std::string_view name);
// The directory of the reference models, or an empty string when there is none.
std::string referenceModelsDir();

}  // namespace testsupport
