// Whole-model runs of orvandel-bench that load through the engine's registry, as the
// server does: the engine over the file's directory and the prompt ids.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "engine/runner/runner.h"
#include "runtime/runtime.h"

namespace orvbench {

struct RegistryModel {
  std::unique_ptr<runtime::RealEngine> eng;
  runtime::LoadedModel* lm = nullptr;  // one reference, given back by the caller
  double load_s = 0;
};

// Loads the file through a fresh engine whose models directory is the file's own;
// `prepare` may set the engine's seams first. Prints the failure and gives none.
inline std::optional<RegistryModel> loadThroughRegistry(const std::string& path,
                                                        const std::function<void(runtime::RealEngine&)>& prepare = {}) {
  const std::filesystem::path p(path);
  runtime::RealEngineConfig cfg;
  cfg.models_dir = p.parent_path().empty() ? "." : p.parent_path().string();
  RegistryModel r;
  r.eng = std::make_unique<runtime::RealEngine>(cfg);
  if (prepare) prepare(*r.eng);
  const auto t0 = Clock::now();
  runtime::ErrMsg e;
  auto got = r.eng->getOrLoad(p.stem().string(), e);
  if (!got) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), e.msg.c_str());
    return std::nullopt;
  }
  r.load_s = secs(t0, Clock::now());
  r.lm = *got;
  return r;
}

// The prompt: the tokens of --text, else the synthetic ids. Empty (after a message)
// when the text cannot be tokenised or gives no ids.
inline std::vector<std::uint32_t> benchPrompt(const RunOpts& o, const runtime::LoadedModel& lm,
                                              const std::function<std::vector<std::uint32_t>()>& synthetic) {
  std::vector<std::uint32_t> ids;
  if (o.have_text) {
    auto enc = lm.tok->encode(o.text);
    if (!enc) {
      std::fprintf(stderr, "cannot tokenize\n");
      return {};
    }
    ids = std::move(*enc);
  } else {
    ids = synthetic();
  }
  if (ids.empty()) std::fprintf(stderr, "empty prompt\n");
  return ids;
}

// Milliseconds to the first token of a request through a family's generation loop
// (`gen(prompt, sink)` true on success): the prompt alone (nothing cached), then the
// prompt and two more ids (the first prompt's state reused); -1 when no token came.
template <class Gen>
std::pair<double, double> ttftColdCached(const std::vector<std::uint32_t>& ids, Gen&& gen) {
  auto once = [&](const std::vector<std::uint32_t>& prompt) {
    FirstToken ft;
    const auto t0 = Clock::now();
    const bool ok = gen(prompt, engine::runner::TokenSink{&ft, &FirstToken::emit});
    return ok && ft.seen ? secs(t0, ft.at) * 1e3 : -1.0;
  };
  const double cold = once(ids);
  std::vector<std::uint32_t> longer = ids;
  longer.push_back(ids[0]);
  longer.push_back(ids[ids.size() / 2]);
  return {cold, once(longer)};
}

}  // namespace orvbench
