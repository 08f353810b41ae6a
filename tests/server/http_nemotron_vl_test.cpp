// ctest-labels: asan
// The Nemotron vision-language run behind the HTTP server, driven by the stock openai
// client (tests/e2e/nemotron_vl_client.mjs): a chat with a text part and a PNG data-URL
// image, whole and streamed, on an engine whose run has scripted steps (no generated
// model is 5120 wide with "<image>" at 131072). Skipped without node or
// tests/e2e/node_modules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "runtime/nemotron_vl_fixture.h"
#include "server/http.h"
#include "support/tmpdir.h"

namespace {

TEST(NemotronVlHttp, OpenAiClientWholeAndStreamed) {
  const std::string e2e = std::string(ORV_SOURCE_DIR) + "/tests/e2e";
  if (std::system("command -v node > /dev/null 2>&1") != 0 || !std::filesystem::exists(e2e + "/node_modules/openai"))
    GTEST_SKIP() << "node or tests/e2e/node_modules missing (cd tests/e2e && npm ci)";
  testsupport::TmpDir dir;
  nvlfix::writeVlModel(dir.file("vlm.gguf"));
  nvlfix::writeProjector(dir.file("vlm-mmproj.gguf"));
  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir.path();
  cfg.default_model = "vlm";
  cfg.max_inflight = 2;
  cfg.queue_timeout_ms = 5000;
  cfg.max_tokens_cap = 4096;
  runtime::RealEngine eng(cfg);
  eng.families = {nvlfix::widthFamily(5120)};
  nvlfix::Fakes fakes;
  fakes.install(eng);
  fakes.prompt_tokens = 300;
  {
    runtime::ErrMsg e;
    auto got = eng.getOrLoad("vlm", e);
    ASSERT_TRUE(got) << e.msg;
    fakes.script = *(*got)->tok->encode("A red square.");
    (*got)->release();
  }

  server::http::Handler handler;
  handler.engine = runtime::Engine(&eng);
  handler.api_key = "e2e-key";
  auto s = server::http::Server::init(handler, "127.0.0.1", 0);
  ASSERT_TRUE(s.has_value());
  std::unique_ptr<server::http::Server> server = std::move(*s);
  std::thread runner([&] { server->run(); });

  const std::string cmd = "node " + e2e + "/nemotron_vl_client.mjs http://127.0.0.1:" +
                          std::to_string(server->port()) + " '" + nvlfix::pngUrl(24, 16) + "' 'A red square.' 300";
  const int rc = std::system(cmd.c_str());
  server->stop();
  runner.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(fakes.gens, 2);
  EXPECT_EQ(fakes.loads, 1);
}

}  // namespace
