// An engine for loading damaged or hostile model files from a directory: one request at
// a time, a 64-token context, short answers, and the flash-next host check satisfied
// (test files of that family are small).
//
//   auto eng = testsupport::smallEngine(dir.path());
//   auto got = eng->getOrLoad("m", e);   // dir/m.gguf
// `tune` changes the configuration before the engine is made (speech model names, ...).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.h"

namespace testsupport {

inline std::unique_ptr<runtime::RealEngine> smallEngine(
    const std::string& models_dir, const std::function<void(runtime::RealEngineConfig&)>& tune = {}) {
  runtime::RealEngineConfig cfg;
  cfg.models_dir = models_dir;
  cfg.queue_timeout_ms = 1000;
  cfg.max_inflight = 1;
  cfg.max_context = 64;
  cfg.max_tokens_cap = 16;
  if (tune) tune(cfg);
  auto eng = std::make_unique<runtime::RealEngine>(cfg);
  eng->hooks.total_ram_bytes = [] { return std::optional<std::uint64_t>(128ull << 30); };
  return eng;
}

}  // namespace testsupport
