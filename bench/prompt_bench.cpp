// Prompt rendering throughput: a 50-message conversation with three tools (tool calls,
// tool results, reasoning) rendered to token ids in every prompt format, in ids per
// second. The chatml, spark and Nemotron rows include message normalisation and the
// tools block, as a chat request does. Each "/encode" row is the yardstick: the
// tokenizer alone encoding the same prompt's text in one call (markers as plain text).
//
// Vocabulary: the reference model's 151936-token byte-level BPE beside the project, with
// the Gemma4 and spark marker tokens appended (its own chat tokens serve the other
// formats); without the reference file, a byte-level vocabulary of the 256 bytes and the
// marker tokens (every byte one id, so far more ids per second).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "api/jsonutil.h"
#include "api/tool_prompt_renderer.h"
#include "gguf.h"
#include "runtime/prompts/chat_template.h"
#include "runtime/prompts/gemma4_template.h"
#include "runtime/prompts/messages.h"
#include "runtime/prompts/qwen38_template.h"
#include "support/byte_vocab.h"
#include "support/gguf_writer.h"
#include "support/shared_models.h"
#include "support/tmpdir.h"

namespace {

namespace j = api::jsonutil;
using runtime::ChatTemplate;

// Non-ASCII bytes are written as hex escapes, so the marker does not depend on the encoding of the
// source file. It has to match the vocabulary's token byte for byte.
const std::string kSparkBos = "<\xEF\xBD\x9Cstart\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";
// The literal is split after \x9C because a hex escape takes every hex digit that follows. Joined
// to "end", the "e" would be read as part of the escape.
const std::string kSparkEos = "<\xEF\xBD\x9C" "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";

// Marker tokens of every format; the ones a vocabulary lacks are appended to it.
std::vector<std::string> markers() {
  // Appended tokens take their ids in this order. referenceVocab compares each entry with the
  // file's own tokens, not with those already appended, so a string listed twice here would be
  // added twice.
  return {"<|im_start|>", "<|im_end|>", "<think>", "</think>", "<tool_call>", "</tool_call>", "<tool_response>",
          "</tool_response>", "<|vision_start|>", "<|vision_end|>", "<|image_pad|>", "<|video_pad|>", "<bos>",
          "<|turn>", "<turn|>", "<|think|>", "<|channel>", "<channel|>", "<|tool>", "<tool|>", "<|tool_call>",
          "<tool_call|>", "<|tool_response>", "<tool_response|>", "<|\"|>", "<|image|>", "<|audio|>", "<|video|>",
          kSparkBos, kSparkEos, "<|System|>", "<|User|>", "<|Bot|>", "<|Tool|>", "<arg_key>", "</arg_key>",
          "<arg_value>", "</arg_value>"};
}

// A tokenizer with whatever has to live as long as it does. Either bytes is set, or file and tok
// are filled from a GGUF written into dir. Members are destroyed in reverse order, so tok goes
// before the file it was built from, and the file before its directory.
struct Vocab {
  std::string name;
  testsupport::TmpDir dir;
  std::unique_ptr<gguf::ModelFile> file;
  std::unique_ptr<testsupport::ByteVocab> bytes;
  tokenizer::mod::Tokenizer tok;
  const tokenizer::mod::Tokenizer& get() const { return bytes ? bytes->tok() : tok; }
};

// The reference vocabulary with the missing markers appended as control tokens.
std::unique_ptr<Vocab> referenceVocab() {
  // Every failure from here on returns null instead of stopping the program, and main then falls
  // back to the byte-level vocabulary.
  const std::string path = testsupport::referenceModel("qwen35-tiny-q8_0.gguf");
  if (path.empty()) return nullptr;
  auto ref = gguf::ModelFile::open(path);
  if (!ref) return nullptr;
  const gguf::Gguf& g = (*ref)->gguf();
  // These lookups turn a missing key into nullopt, so absence and a wrong type can be tested
  // together before anything is dereferenced.
  auto str = [&](const char* k) { return g.metadata(k) ? g.metadata(k)->as_str() : std::nullopt; };
  auto strs = [&](const char* k) { return g.metadata(k) ? g.metadata(k)->as_str_array() : std::nullopt; };
  auto toks = strs("tokenizer.ggml.tokens");
  auto merges = strs("tokenizer.ggml.merges");
  auto i32s = [&](const char* k) { return g.metadata(k) ? g.metadata(k)->as_i32_array() : std::nullopt; };
  auto types = i32s("tokenizer.ggml.token_type");
  if (!toks || !merges || !types || !str("tokenizer.ggml.model") || !str("tokenizer.ggml.pre")) return nullptr;
  // Owned copies, because the lists grow below while toks stays as the unextended list to search.
  std::vector<std::string> tokens(toks->begin(), toks->end());
  std::vector<std::int32_t> tt(types->begin(), types->end());
  std::vector<std::string> ms(merges->begin(), merges->end());
  for (const std::string& m : markers()) {
    bool have = false;
    for (std::string_view t : *toks) have = have || t == m;
    if (!have) {
      tokens.push_back(m);
      // The type is pushed together with its string to keep the two arrays parallel. Appending at
      // the end leaves the ids of the existing tokens unchanged.
      tt.push_back(3);
    }
  }
  auto v = std::make_unique<Vocab>();
  v->name = "ref151k";
  // Only the metadata the tokenizer needs is written, without tensors, so the extended vocabulary
  // is loaded through the same from_gguf path as a model's.
  testsupport::GgufWriter w;
  w.add_str("general.architecture", "qwen35");
  w.add_str("tokenizer.ggml.model", *str("tokenizer.ggml.model"));
  w.add_str("tokenizer.ggml.pre", *str("tokenizer.ggml.pre"));
  w.add_str_array("tokenizer.ggml.tokens", tokens);
  w.add_i32_array("tokenizer.ggml.token_type", tt);
  w.add_str_array("tokenizer.ggml.merges", ms);
  const std::string out = v->dir.file("vocab.gguf");
  if (!w.write_file(out)) return nullptr;
  auto f = gguf::ModelFile::open(out);
  if (!f) return nullptr;
  auto t = tokenizer::mod::Tokenizer::from_gguf((*f)->gguf());
  if (!t) return nullptr;
  // The open file moves into the Vocab along with the tokenizer built from it. Only the owning
  // pointer moves; the ModelFile itself stays at its address.
  v->file = std::move(*f);
  v->tok = std::move(*t);
  return v;
}

std::unique_ptr<Vocab> byteVocab() {
  auto v = std::make_unique<Vocab>();
  v->name = "bytes";
  v->bytes = std::make_unique<testsupport::ByteVocab>(markers());
  return v;
}

// {"tools": [...], "messages": [...]}: a system message, then rounds of a question, an
// answer with reasoning and a call, its result and a reply, ending with a question.
std::string conversation() {
  std::string b = R"({"tools":[)"
                  R"({"type":"function","function":{"name":"get_weather","description":"Current weather of a city",)"
                  R"("parameters":{"type":"object","properties":{"city":{"type":"string","description":"City name"},)"
                  R"("days":{"type":"integer","description":"Days ahead"},"unit":{"type":"string","enum":["c","f"]}},)"
                  R"("required":["city"]}}},)"
                  R"({"type":"function","function":{"name":"search","description":"Search the web",)"
                  R"("parameters":{"type":"object","properties":{"query":{"type":"string"},)"
                  R"("limit":{"type":"integer"},"sites":{"type":"array","items":{"type":"string"}}},"required":["query"]}}},)"
                  R"({"type":"function","function":{"name":"book","description":"Book a table",)"
                  R"("parameters":{"type":"object","properties":{"place":{"type":"object","properties":{)"
                  R"("name":{"type":"string"},"seats":{"type":"integer"}}},"time":{"type":"string"}}}}}],)"
                  R"("messages":[{"role":"system","content":"You are a helpful travel assistant. Answer briefly and )"
                  R"(use the tools when they help."})";
  // n counts messages. The system message makes 1 and each round adds 4, so the loop ends at 49
  // after 12 rounds (0 to 11), and the closing question makes 50.
  int n = 1;
  for (int round = 0; n < 49; ++round) {
    const std::string r = std::to_string(round);
    b += R"(,{"role":"user","content":"What will the weather be like in Lyon in )" + r +
         R"( days, and is there a good place to eat near the old town?"})";
    // The arguments are a JSON object inside a JSON string, hence the backslashes, which the raw
    // literal keeps. Round 3 carries days 3 and the id call_3, which the tool message below
    // repeats to pair the result with its call.
    b += R"(,{"role":"assistant","content":"","reasoning_content":"The user wants a forecast; I should call the )"
         R"(weather tool first.","tool_calls":[{"id":"call_)" + r +
         R"(","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Lyon\",\"days\":)" + r +
         R"(,\"unit\":\"c\"}"}}]})";
    b += R"(,{"role":"tool","tool_call_id":"call_)" + r +
         R"(","content":"{\"temp\":21.5,\"sky\":\"partly cloudy\",\"wind_kmh\":12}"})";
    b += R"(,{"role":"assistant","content":"It should be about 21.5 degrees and partly cloudy. For food, the )"
         R"(bouchons around Rue Saint-Jean are a classic choice."})";
    n += 4;
  }
  b += R"(,{"role":"user","content":"Great, please book a table for two at seven."}]})";
  return b;
}

// Renders the parsed conversation to token ids. The body must hold both "messages" and "tools",
// since the lookups are dereferenced unchecked. The gemma4 and qwen38 renderers take the JSON
// values directly; the other formats go through a normalised message list.
Result<std::vector<std::uint32_t>> render(j::Arena& arena, const j::Value& body, const Vocab* v, ChatTemplate t) {
  const std::span<const j::Value> msgs = j::get(body, "messages")->items();
  const std::span<const j::Value> tools = j::get(body, "tools")->items();
  switch (t) {
    case ChatTemplate::gemma4:
    case ChatTemplate::gemma4_e:
      return runtime::renderGemma4Native(arena, v->get(), msgs, tools, true, t == ChatTemplate::gemma4);
    case ChatTemplate::qwen38:
      return runtime::renderQwen38Native(arena, v->get(), msgs, tools, true, runtime::Q38Effort::xhigh);
    default: {
      auto list = runtime::messagesFrom(arena, body);
      if (!list) return fail(list.error());
      // The tools block becomes an extra system message in front of the conversation's own, so
      // these formats render 51 messages from the 50.
      auto block = api::tool_prompt_renderer::systemBlockMarked(arena, tools, std::nullopt);
      if (!block) return fail(block.error());
      (*list)->insert((*list)->begin(), runtime::Msg{"system", (*block)->text, (*block)->own});
      return runtime::renderChatTemplate(t, arena, v->get(), **list, true);
    }
  }
}

void BM_Render(benchmark::State& state, const Vocab* v, ChatTemplate t) {
  std::pmr::monotonic_buffer_resource body_arena;
  static const std::string text = conversation();
  // Parsed once, outside the timed loop, into an arena that outlives every iteration; JSON parsing
  // is therefore not part of the figure.
  auto body = j::parse(body_arena, text);
  if (!body) {
    state.SkipWithError("conversation does not parse");
    return;
  }
  std::size_t ids = 0;
  for (auto _ : state) {
    // A monotonic arena releases memory only when destroyed. A fresh one per iteration keeps
    // memory from growing with the iteration count, and puts its allocation and release inside the
    // measured time.
    std::pmr::monotonic_buffer_resource arena(1 << 20);
    auto r = render(arena, *body, v, t);
    if (!r) {
      // SkipWithError does not leave the function, so the return is what keeps a failed result
      // from being dereferenced below.
      state.SkipWithError("render failed");
      return;
    }
    ids = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.counters["ids"] = static_cast<double>(ids);
  // The total over all iterations, which kIsRate divides by the measured time: 5,000 ids over 200
  // iterations in 0.5 s would show as 2 million ids/s.
  state.counters["ids/s"] = benchmark::Counter(static_cast<double>(ids * state.iterations()), benchmark::Counter::kIsRate);
}

// The tokenizer alone on the rendered prompt's text.
void BM_Encode(benchmark::State& state, const Vocab* v, ChatTemplate t) {
  std::pmr::monotonic_buffer_resource arena;
  static const std::string text = conversation();
  auto body = j::parse(arena, text);
  // The empty vector only gives the conditional a value when parsing failed; the check of body
  // below still reports that case.
  auto ids = body ? render(arena, *body, v, t) : Result<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{});
  if (!body || !ids) {
    state.SkipWithError("render failed");
    return;
  }
  // Rendering and decoding happen once before the loop, so only encode is timed. The ids are
  // counted from encode's own result, as encoding the text again need not give back the rendered
  // count.
  const std::string prompt = v->get().decode(*ids);
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = v->get().encode(prompt);
    if (!r) {
      state.SkipWithError("encode failed");
      return;
    }
    n = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.counters["ids"] = static_cast<double>(n);
  state.counters["ids/s"] = benchmark::Counter(static_cast<double>(n * state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The registered benchmarks keep raw Vocab pointers, so the owners must live until the run is
  // over. Growth of the vector moves the unique_ptrs but not the Vocab objects.
  static std::vector<std::unique_ptr<Vocab>> vocabs;
  if (auto v = referenceVocab()) {
    vocabs.push_back(std::move(v));
  } else {
    std::fprintf(stderr, "reference vocabulary not found: using the byte-level vocabulary\n");
    vocabs.push_back(byteVocab());
  }
  const std::pair<const char*, ChatTemplate> templates[] = {
      {"chatml", ChatTemplate::chatml}, {"gemma4", ChatTemplate::gemma4},  {"gemma4_e", ChatTemplate::gemma4_e},
      {"qwen38", ChatTemplate::qwen38}, {"spark", ChatTemplate::spark},    {"nemotron", ChatTemplate::nemotron}};
  for (const auto& v : vocabs) {
    for (auto [name, t] : templates) {
      // Registered at run time because the name depends on which vocabulary was found, for example
      // "ref151k/chatml" followed by "ref151k/chatml/encode". This must happen before
      // RunSpecifiedBenchmarks, which applies the filter and runs the bodies.
      benchmark::RegisterBenchmark((v->name + "/" + name).c_str(), BM_Render, v.get(), t)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((v->name + "/" + name + "/encode").c_str(), BM_Encode, v.get(), t)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
