/*
 * Looks for reference models relative to the source directory, trying the nearer location first
 * and returning an empty string when neither has it.
 */
#include "support/shared_models.h"

#include <filesystem>

namespace testsupport {

// The name is appended unchanged, so it needs its file extension.
std::string referenceModel(std::string_view name) {
  for (const char* up : {"/../shared/models/", "/../../shared/models/"}) {
    std::string p = std::string(ORV_SOURCE_DIR) + up + std::string(name);
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

std::string referenceModelsDir() {
  for (const char* up : {"/../shared/models", "/../../shared/models"}) {
    std::string p = std::string(ORV_SOURCE_DIR) + up;
    if (std::filesystem::is_directory(p)) return p;
  }
  return {};
}

}  // namespace testsupport
