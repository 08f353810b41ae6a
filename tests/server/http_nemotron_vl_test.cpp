// ctest-labels: asan
// The Nemotron vision-language run and the document-parsing run behind the HTTP server,
// driven by the stock openai client (tests/e2e/nemotron_vl_client.mjs and
// nemotron_parse_client.mjs): chats with a PNG data-URL image, whole and streamed, on
// engines whose runs have scripted steps (no generated model is 5120 wide with "<image>"
// at 131072, and the parser's trunk is far too large to run here), and a text-only chat
// that the parser refuses. Skipped without node or tests/e2e/node_modules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "runtime/nemotron_parse_fixture.h"
#include "runtime/nemotron_vl_fixture.h"
#include "server/http.h"
#include "support/http_client.h"
#include "support/loopback_server.h"
#include "support/tmpdir.h"

namespace {

bool haveClient(const std::string& e2e) {
  return std::system("command -v node > /dev/null 2>&1") == 0 && std::filesystem::exists(e2e + "/node_modules/openai");
}

// Serves the engine on a free 127.0.0.1 port while `node <e2e>/<script> <base url> <args>`
// runs; the script's exit status.
int runClient(runtime::RealEngine& eng, const std::string& e2e, const std::string& script, const std::string& args) {
  server::http::Handler handler;
  handler.engine = runtime::Engine(&eng);
  handler.api_key = "e2e-key";
  support::LoopbackServer server;
  if (!server.start(handler)) {
    ADD_FAILURE() << "no loopback port";
    return -1;
  }
  const std::string cmd =
      "node " + e2e + "/" + script + " http://127.0.0.1:" + std::to_string(server.port()) + " " + args;
  const int rc = std::system(cmd.c_str());
  server.stop();
  return rc;
}

TEST(NemotronVlHttp, OpenAiClientWholeAndStreamed) {
  const std::string e2e = std::string(ORV_SOURCE_DIR) + "/tests/e2e";
  if (!haveClient(e2e)) GTEST_SKIP() << "node or tests/e2e/node_modules missing (cd tests/e2e && npm ci)";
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

  EXPECT_EQ(runClient(eng, e2e, "nemotron_vl_client.mjs", "'" + nvlfix::pngUrl(24, 16) + "' 'A red square.' 300"), 0);
  EXPECT_EQ(fakes.gens, 2);
  EXPECT_EQ(fakes.loads, 1);
}

// An engine over a generated document-parsing model "doc" whose run has scripted steps.
struct ParseServer {
  testsupport::TmpDir dir;
  runtime::RealEngine eng{config(dir)};
  npfix::Script script;

  static runtime::RealEngineConfig config(testsupport::TmpDir& d) {
    npfix::writeParseModel(d.file("doc.gguf"));
    runtime::RealEngineConfig cfg;
    cfg.models_dir = d.path();
    cfg.default_model = "doc";
    cfg.max_inflight = 2;
    cfg.queue_timeout_ms = 5000;
    return cfg;
  }
  ParseServer() {
    eng.families = {npfix::parseFamily()};
    script.install(eng);
  }
  // The decoder's script: the ids of the markup, then the stop id.
  bool scriptMarkup(std::string_view markup) {
    runtime::ErrMsg e;
    auto got = eng.getOrLoad("doc", e);
    if (!got) {
      ADD_FAILURE() << e.msg;
      return false;
    }
    script.script = npfix::markupScript(*(*got)->tok, markup, true);
    (*got)->release();
    return true;
  }
};

// The document parser: the scripted markup's two regions as the answer, whole and as one
// streamed piece, prompt_tokens 6; a text-only chat gives the engine's refusal.
TEST(NemotronParseHttp, OpenAiClient) {
  const std::string e2e = std::string(ORV_SOURCE_DIR) + "/tests/e2e";
  if (!haveClient(e2e)) GTEST_SKIP() << "node or tests/e2e/node_modules missing (cd tests/e2e && npm ci)";
  ParseServer rig;
  npfix::Script& script = rig.script;
  ASSERT_TRUE(rig.scriptMarkup(
      "<x_0.1><y_0.1>Title<x_0.9><y_0.2><class_Title>\n<x_0.1><y_0.3>Body text.<x_0.9><y_0.8><class_Text>"));

  // The trunk's three blocks each beat: the client reads spaces ahead of the whole answer
  // and comment lines in the stream.
  script.trunk_blocks = 3;
  const std::string want = "\"$(printf 'Title\\n\\nBody text.')\"";
  EXPECT_EQ(runClient(rig.eng, e2e, "nemotron_parse_client.mjs", "'" + npfix::pngDataUrl(24, 16) + "' " + want), 0);
  EXPECT_EQ(script.gens.load(), 2);
}

// A page's trunk runs for minutes with nothing to answer yet. Its client has the answer's
// head before the trunk starts (and, streamed, the first event), a beat before every
// block, then the answer: a whole one led by one space per block, a stream with one
// comment line per block after its opener.
TEST(NemotronParseHttp, HeadBeforeTheTrunkAndBeatsDuringIt) {
  ParseServer rig;
  npfix::Script& script = rig.script;
  ASSERT_TRUE(rig.scriptMarkup("<x_0.1><y_0.1>Page one.<x_0.9><y_0.2><class_Text>"));
  script.trunk_blocks = 3;
  // The trunk waits (a while) for its client to have the head; it notes whether it did.
  std::atomic<bool> head_seen{false};
  std::atomic<int> head_before_trunk{-1};
  script.before_trunk = [&] {
    for (int i = 0; i < 2000 && !head_seen.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    head_before_trunk = head_seen.load() ? 1 : 0;
  };

  server::http::Handler handler;
  handler.engine = runtime::Engine(&rig.eng);
  support::LoopbackServer server;
  ASSERT_TRUE(server.start(handler));

  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    head_seen = false;
    head_before_trunk = -1;
    const std::string body = std::string(R"({"model":"doc","stream":)") + (stream ? "true" : "false") +
                             R"(,"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":")" +
                             npfix::pngDataUrl(24, 16) + R"("}}]}]})";
    support::Client c(server.port());
    c.setReadTimeout(120);
    ASSERT_TRUE(c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\n"
                       "content-length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
    auto r = c.read(true);
    head_seen = true;
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->has("transfer-encoding: chunked")) << r->head;
    ASSERT_TRUE(c.readBody(*r));
    EXPECT_EQ(head_before_trunk.load(), 1);
    const std::string data = support::unchunk(r->body);
    if (!stream) {
      EXPECT_TRUE(r->has("content-type: application/json; charset=utf-8")) << r->head;
      EXPECT_TRUE(data.starts_with("   {")) << data;
      EXPECT_NE(data.find(R"("content":"Page one.")"), std::string::npos) << data;
      EXPECT_NE(data.find(R"("finish_reason":"stop")"), std::string::npos) << data;
    } else {
      const std::size_t opener = data.find(R"("role":"assistant")");
      const std::size_t beat = data.find(": keep-alive\n\n");
      ASSERT_NE(opener, std::string::npos) << data;
      EXPECT_LT(opener, beat) << data;
      EXPECT_TRUE(data.starts_with("data: ")) << data;
      std::size_t beats = 0;
      for (std::size_t at = data.find(": keep-alive\n\n"); at != std::string::npos;
           at = data.find(": keep-alive\n\n", at + 1))
        ++beats;
      EXPECT_EQ(beats, 3u) << data;
      EXPECT_LT(beat, data.find(R"("content":"Page one.")")) << data;
      EXPECT_TRUE(data.ends_with("data: [DONE]\n\n")) << data;
    }
  }
}

}  // namespace
