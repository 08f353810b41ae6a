// ctest-labels: asan
// The document-parsing run with scripted model steps: the token limit handed to the
// decoder, the answer made of the markup's regions (or the whole markup), its finish and
// counts, the one streamed piece, valid text after a cut inside a character, the
// refusals before admission and the engine's refusal of a request without a picture,
// and the failures of preprocessing and of a step. The general allocator is counted
// around every run: nothing it handed out is left behind.
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "engine/nemotron/parse_page.h"
#include "runtime/core/stream.h"
#include "runtime/media/vision.h"
#include "runtime/nemotron_parse_fixture.h"
#include "support/budget_resource.h"
#include "support/tmpdir.h"
#include "tokenizer/mod.h"
#include "utf8.h"

namespace {

namespace np = engine::nemotron_parse;
using runtime::ErrMsg;

std::string chatWith(std::string_view part) {
  return R"({"model":"doc","messages":[{"role":"user","content":[{"type":"text","text":"read this"},)" +
         std::string(part) + "]}]}";
}
std::string imageChat(const std::string& url) {
  return chatWith(R"({"type":"image_url","image_url":{"url":")" + url + R"("}})");
}

// The general allocator counted for the life of the object.
class CountedHeap {
 public:
  CountedHeap() : old_(std::pmr::set_default_resource(&mem_)) {}
  ~CountedHeap() { std::pmr::set_default_resource(old_); }
  std::size_t live() const { return mem_.live(); }

 private:
  testsupport::BudgetResource mem_;
  std::pmr::memory_resource* old_;
};

struct ParseRig {
  testsupport::TmpDir dir;
  std::unique_ptr<runtime::RealEngine> eng;
  npfix::Script script;

  ParseRig() {
    npfix::writeParseModel(dir.file("doc.gguf"));
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir.path();
    cfg.default_model = "doc";
    cfg.max_inflight = 1;
    cfg.queue_timeout_ms = 50;
    eng = std::make_unique<runtime::RealEngine>(cfg);
    eng->families = {npfix::parseFamily()};
    script.install(*eng);
  }
  const tokenizer::mod::Tokenizer& tok() {
    ErrMsg e;
    auto got = eng->getOrLoad("doc", e);
    EXPECT_TRUE(got) << e.msg;
    (*got)->release();
    return *(*got)->tok;
  }
  struct Out {
    Result<runtime::GenResult> r;
    std::string msg;
  };
  // The request arena over one block kept for every run: the 41 MB canvas would
  // otherwise be fresh pages each time, and first touches are slow on some hosts.
  static std::span<std::byte> arenaBlock() {
    static std::vector<std::byte> block(np::kCanvasValues * 4 + (4u << 20));
    return block;
  }
  Out run(const std::string& body, std::size_t max_tokens, const runtime::StreamSink* sink = nullptr,
          runtime::ClientWatch watch = {}) {
    std::pmr::monotonic_buffer_resource arena(arenaBlock().data(), arenaBlock().size());
    runtime::GenRequest req;
    req.model = "doc";
    req.raw = *api::jsonutil::parse(arena, body);
    req.max_tokens = max_tokens;
    req.watch = watch;
    ErrMsg e;
    CountedHeap heap;
    auto r = eng->run(arena, req, sink, e);
    EXPECT_EQ(heap.live(), 0u) << body.substr(0, 80);
    EXPECT_EQ(eng->gateCount(), 0u);
    return {std::move(r), e.msg};
  }
};

// One engine for every case (the model's 50011-token vocabulary takes a while to load);
// each case starts from a fresh script.
ParseRig& sharedRig() {
  static ParseRig rig;
  rig.script.script.clear();
  rig.script.fail_forward = Err::Failed;
  rig.script.forwards = 0;
  rig.script.necks = 0;
  rig.script.gens = 0;
  rig.script.steps = 0;
  return rig;
}

const std::string& page() {
  static const std::string url = npfix::pngDataUrl(24, 16);
  return url;
}

// A client that leaves while the page is decoded stops the decoder at its next step: the
// run ends as one whose client left (nothing is answered), its slot free and nothing of
// the general allocator kept.
TEST(NemotronParseRun, StopsWhenItsClientLeaves) {
  ParseRig& rig = sharedRig();
  rig.script.script.assign(5000, 'a');
  struct Asked {
    int n = 0;
  } asked;
  const runtime::ClientWatch leaves_at_fourth{&asked, [](void* c) { return ++static_cast<Asked*>(c)->n >= 4; }};
  auto out = rig.run(imageChat(page()), 9000, nullptr, leaves_at_fourth);
  ASSERT_TRUE(out.r) << out.msg;
  EXPECT_TRUE(out.r->client_left);
  EXPECT_EQ(out.r->text, "");
  EXPECT_EQ(rig.script.steps, 3u);
  EXPECT_EQ(asked.n, 4);

  // A client that stays gets every id.
  rig.script.steps = 0;
  auto whole = rig.run(imageChat(page()), 9000);
  ASSERT_TRUE(whole.r) << whole.msg;
  EXPECT_FALSE(whole.r->client_left);
  EXPECT_EQ(rig.script.steps, 5000u);
}

// max_tokens 0, 5 and 20000 allow 1024, 5 and 9000 generated ids; the decoder reads the
// neck's 3329 rows; the canvas it saw is the page's (its corners are margin).
TEST(NemotronParseRun, TokenLimit) {
  ParseRig& rig = sharedRig();
  for (auto [max_tokens, want] : {std::pair<std::size_t, std::size_t>{0, 1024}, {5, 5}, {20000, 9000}}) {
    auto out = rig.run(imageChat(page()), max_tokens);
    ASSERT_TRUE(out.r) << out.msg;
    EXPECT_EQ(rig.script.max_new, want) << max_tokens;
    EXPECT_EQ(rig.script.n_kv, 3329u);
  }
  EXPECT_EQ(rig.script.canvas_first, np::kMargin[0]);
  EXPECT_EQ(rig.script.canvas_last, np::kMargin[2]);
  EXPECT_EQ(rig.script.forwards.load(), 3);
  EXPECT_EQ(rig.script.necks.load(), 3);
}

// The answer, finish and counts for scripted markups.
TEST(NemotronParseRun, Answers) {
  ParseRig& rig = sharedRig();
  const auto& tok = rig.tok();
  const std::string two = "<x_0><y_0>A<x_1><y_1><class_Text>\n<x_0><y_1>B <x_1><y_2><class_Title>";
  const std::string cafe = "Caf\xC3\xA9";  // no region: the whole markup; cut inside the last character
  // A limit that ends the markup inside the second region.
  const std::size_t kCutInB = npfix::markupScript(tok, "<x_0><y_0>A<x_1><y_1><class_Text>\n<x_0><y_1>B", false).size();
  struct Case {
    const char* name;
    std::string markup;
    bool stop;
    std::size_t max_tokens;
    std::string text;  // empty: the whole decoded markup
    std::string finish;
  };
  const std::vector<Case> cases = {
      {"one region", "<x_0.1><y_0.2>Hello<x_0.5><y_0.3><class_Text>", true, 0, "Hello", "stop"},
      {"two regions, untrimmed", two, true, 0, "A\n\nB ", "stop"},
      {"an empty region", "<x_0><y_0><x_1><y_1><class_Text><x_0><y_1>B<x_1><y_2><class_Text>", true, 0, "\n\nB",
       "stop"},
      {"cut by the limit", two, true, kCutInB, "A", "length"},
      {"no region", "no regions here", true, 0, "", "stop"},
      {"no region, length", "no regions here", false, 0, "", "length"},
  };
  for (const Case& c : cases) {
    rig.script.script = npfix::markupScript(tok, c.markup, c.stop);
    auto out = rig.run(imageChat(page()), c.max_tokens);
    ASSERT_TRUE(out.r) << c.name << ": " << out.msg;
    std::vector<std::uint32_t> ids(np::kStartIds.begin(), np::kStartIds.end());
    const std::size_t n = c.max_tokens ? std::min(c.max_tokens, rig.script.script.size()) : rig.script.script.size();
    ids.insert(ids.end(), rig.script.script.begin(), rig.script.script.begin() + std::ptrdiff_t(n));
    const std::string whole = tok.decode_bytes(ids);
    EXPECT_EQ(out.r->text, c.text.empty() ? whole : c.text) << c.name;
    EXPECT_EQ(out.r->finish_reason, c.finish) << c.name;
    EXPECT_EQ(out.r->prompt_tokens, 6u) << c.name;
    EXPECT_EQ(out.r->completion_tokens, n) << c.name;
    EXPECT_EQ(out.r->backend, "cpu") << c.name;
    EXPECT_EQ(out.r->reasoning, "") << c.name;
    if (c.text.empty()) {  // the start and stop tokens as the tokenizer decodes them
      EXPECT_TRUE(out.r->text.starts_with(tok.decode_bytes(np::kStartIds))) << c.name;
      if (c.stop) {
        EXPECT_TRUE(out.r->text.ends_with("</s>")) << c.name;
      }
    }
  }

  // A cut inside a character reaches the result (and the stream) as valid text.
  rig.script.script = npfix::markupScript(tok, cafe, false);
  std::vector<std::uint32_t> ids(np::kStartIds.begin(), np::kStartIds.end());
  ids.insert(ids.end(), rig.script.script.begin(), rig.script.script.end() - 1);
  const std::string raw = tok.decode_bytes(ids);
  ASSERT_FALSE(utf8::valid(raw));
  auto out = rig.run(imageChat(page()), rig.script.script.size() - 1);
  ASSERT_TRUE(out.r) << out.msg;
  EXPECT_TRUE(utf8::valid(out.r->text));
  EXPECT_EQ(out.r->text, tokenizer::mod::utf8_lossy(raw));
  EXPECT_EQ(out.r->finish_reason, "length");
}

// A stream sink sees the whole answer as one piece and no reasoning.
TEST(NemotronParseRun, OneStreamedPiece) {
  ParseRig& rig = sharedRig();
  rig.script.script = npfix::markupScript(rig.tok(), "<x_0><y_0>A<x_1><y_1><class_Text><x_0><y_1>B<x_1><y_2><class_Text>", true);
  struct Seen {
    std::vector<std::string> tokens;
    int reasoning = 0;
  } seen;
  runtime::StreamSink sink;
  sink.ctx = &seen;
  sink.onToken = [](void* c, std::string_view p) {
    static_cast<Seen*>(c)->tokens.emplace_back(p);
    return false;  // ignored
  };
  sink.onReasoning = [](void* c, std::string_view) {
    ++static_cast<Seen*>(c)->reasoning;
    return true;
  };
  auto out = rig.run(imageChat(page()), 0, &sink);
  ASSERT_TRUE(out.r) << out.msg;
  EXPECT_EQ(seen.tokens, std::vector<std::string>{"A\n\nB"});
  EXPECT_EQ(seen.reasoning, 0);
  EXPECT_EQ(out.r->text, "A\n\nB");
}

// Audio and video are refused before admission (here the gate is full, and the refusal
// is still the media's); a picture waits for the gate and gives up with its words; a
// request without media is the engine's refusal; an undecodable picture gives the
// decoder's words; a failed step gives its error.
TEST(NemotronParseRun, Refusals) {
  ParseRig& rig = sharedRig();
  const std::string refused = "invalid_request: model 'doc' parses document images only (no audio/video/text)";
  {
    ErrMsg e;
    ASSERT_TRUE(rig.eng->admit(0, e));
    runtime::AdmitHold held{*rig.eng};
    struct Case {
      const char* name;
      std::string body;
      Err err;
      std::string msg;
    };
    const std::vector<Case> cases = {
        {"audio", chatWith(R"({"type":"input_audio","input_audio":{"data":"UklGRg=="}})"), Err::Failed, refused},
        {"video frames", chatWith(R"({"type":"video","video":[")" + page() + R"("]})"), Err::Failed, refused},
        {"video file", chatWith(R"({"type":"video","video":"data:video/mp4;base64,AAAA"})"), Err::Failed, refused},
        {"picture, gate full", imageChat(page()), Err::Overloaded, "max in-flight requests exceeded (queue timeout)"},
    };
    for (const Case& c : cases) {
      std::pmr::monotonic_buffer_resource arena;
      runtime::GenRequest req;
      req.model = "doc";
      req.raw = *api::jsonutil::parse(arena, c.body);
      ErrMsg re;
      auto r = rig.eng->run(arena, req, nullptr, re);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.err) << c.name;
      EXPECT_EQ(re.msg, c.msg) << c.name;
      EXPECT_EQ(rig.eng->gateCount(), 1u) << c.name;
    }
  }
  EXPECT_EQ(rig.script.forwards.load(), 0);

  auto text = rig.run(R"({"model":"doc","messages":[{"role":"user","content":"hello"}]})", 0);
  ASSERT_FALSE(text.r);
  EXPECT_EQ(text.msg, "invalid_request: model 'doc' is a document parser and requires an image input");

  auto bad = rig.run(imageChat("data:image/png;base64,UE5HMQ=="), 0);
  ASSERT_FALSE(bad.r);
  EXPECT_EQ(bad.r.error(), Err::Failed);
  EXPECT_TRUE(bad.msg.starts_with("image: ")) << bad.msg;

  rig.script.fail_forward = Err::OutOfMemory;
  auto oom = rig.run(imageChat(page()), 0);
  ASSERT_FALSE(oom.r);
  EXPECT_EQ(oom.r.error(), Err::OutOfMemory);
  EXPECT_EQ(rig.script.gens.load(), 0);
}

// A picture wider than the canvas is resampled; with the request arena holding only the
// canvas, that fails and the run answers "image preprocess failed".
TEST(NemotronParseRun, PreprocessFailure) {
  ParseRig& rig = sharedRig();
  std::vector<std::uint8_t> rgba(1700 * 4 * 4, 90);
  const auto png = testsupport::encodePng(1700, 4, rgba);
  runtime::Media media;
  media.kind = runtime::Media::Kind::image;
  media.bytes = png;
  ErrMsg e;
  auto got = rig.eng->getOrLoad("doc", e);
  ASSERT_TRUE(got);
  runtime::ModelHold hold{*got};
  for (std::size_t budget : {np::kCanvasValues * 4, std::size_t(-1)}) {
    testsupport::BudgetResource arena(budget);
    runtime::GenRequest req;
    ErrMsg re;
    CountedHeap heap;
    auto r = rig.eng->nemotronParseRun(arena, req, **got, media, nullptr, re);
    EXPECT_EQ(heap.live(), 0u);
    if (budget != std::size_t(-1)) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Err::Failed);
      EXPECT_EQ(re.msg, "image preprocess failed");
      EXPECT_GT(arena.refused(), 0u);
    } else {
      ASSERT_TRUE(r) << re.msg;
    }
    EXPECT_EQ(rig.eng->gateCount(), 0u);
  }
  EXPECT_EQ(rig.script.forwards.load(), 1);
}

}  // namespace
