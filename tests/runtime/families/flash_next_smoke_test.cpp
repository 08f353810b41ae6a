// Opt-in (ORV_FNX_SMOKE=1; a few minutes and a few GB of page cache): the real
// flash-next step behind request execution on a full-size sparse file, past the host
// check through its RAM seam. Two chat turns: the second reuses the first's prompt
// state; the special ids sit where the family expects them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory_resource>
#include <string>

#include "api/jsonutil.h"
#include "runtime/runtime.h"
#include "support/fnx_gen.h"
#include "support/tmpdir.h"

namespace {

namespace json = api::jsonutil;

TEST(FlashNextSmoke, ChatTurnsThroughTheRealStep) {
  const char* on = std::getenv("ORV_FNX_SMOKE");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "set ORV_FNX_SMOKE=1 to run";
  testsupport::TmpDir dir;
  testsupport::FnxFile f(41);
  f.tokenizer();
  testsupport::FnxFile::Whole w;
  for (std::size_t t = 0; t < 248320; t += 97) w.tokens.push_back(t);
  w.head_rows = 248044;  // every ordinary token can win
  f.wholeModel(w);
  ASSERT_TRUE(f.write(dir.file("fnx.gguf")));

  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir.path();
  cfg.default_model = "fnx";
  cfg.max_inflight = 2;
  cfg.queue_timeout_ms = 60000;
  cfg.max_tokens_cap = 64;
  runtime::RealEngine eng(cfg);
  eng.hooks.total_ram_bytes = [] { return std::optional<std::uint64_t>(128ull << 30); };

  auto ask = [&](const std::string& body) {
    std::pmr::monotonic_buffer_resource arena;
    auto raw = json::parse(arena, body);
    EXPECT_TRUE(raw);
    runtime::GenRequest req;
    req.model = "fnx";
    req.raw = *raw;
    runtime::ErrMsg e;
    auto r = eng.run(arena, req, nullptr, e);
    EXPECT_TRUE(r) << e.msg;
    return r ? r->completion_tokens : 0;
  };
  EXPECT_GT(ask(R"({"messages":[{"role":"user","content":"hello there"}],"max_tokens":3})"), 0u);
  runtime::ErrMsg e;
  auto lm = eng.getOrLoad("fnx", e);
  ASSERT_TRUE(lm) << e.msg;
  EXPECT_NE((*lm)->fnxCacheBytes(), 0u);
  EXPECT_EQ((*lm)->tok->decode(std::vector<std::uint32_t>{248068}), "<think>");
  (*lm)->release();
  EXPECT_GT(ask(R"({"messages":[{"role":"user","content":"hello there"},{"role":"assistant","content":"hi"},)"
                R"({"role":"user","content":"and again"}],"max_tokens":2})"),
            0u);
}

}  // namespace
