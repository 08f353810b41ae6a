// ctest-labels: asan;tsan
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory_resource>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/jsonutil.h"
#include "runtime/runtime.h"
#include "server/http.h"
#include "server/memories.h"
#include "server/sessions/sessions.h"
#include "support/http_client.h"
#include "support/loopback_server.h"
#include "support/model_gen.h"
#include "support/pattern.h"
#include "support/tmpdir.h"
#include "fsx.h"

namespace http = server::http;
namespace j = api::jsonutil;
namespace pattern = testsupport::pattern;
using support::Client;

namespace {

// ---------------------------------------------------------------------------
// A responder that records whole answers and event-stream writes
// ---------------------------------------------------------------------------

struct Rec {
  // Counts whole answers from either of the first two table entries. The tests expect 1 for a
  // whole answer and 0 for a stream.
  int json_calls = 0;
  int status = 0;
  std::string body;
  bool started = false;
  int writes = 0;               // sseWrite calls, failed ones included
  int fail_from = -1;           // writes with this index and later fail (-1: never)
  // Shorter than writes once a write has failed. The bytes are kept as sent, with the real ids and
  // times; ChatTest::events gives the normalised form.
  std::vector<std::string> events;  // the writes that succeeded
  int ends = 0;
  bool gone = false;            // what clientGone answers
};

// The entries are matched by position, so their order has to follow the VTable's declaration. Each
// one casts its context to Rec, so a Responder using this table must be built with a pointer to a
// Rec.
const http::Responder::VTable kRecVTable = {
    [](void* c, std::uint16_t status, std::string_view body) {
      auto* r = static_cast<Rec*>(c);
      ++r->json_calls;
      r->status = status;
      r->body = std::string(body);
    },
    [](void* c, std::uint16_t status, std::string_view, std::string_view body) {
      // The third argument is ignored: such an answer is recorded just like a plain JSON one.
      auto* r = static_cast<Rec*>(c);
      ++r->json_calls;
      r->status = status;
      r->body = std::string(body);
    },
    [](void* c) {
      static_cast<Rec*>(c)->started = true;
      return true;
    },
    [](void* c, std::string_view bytes) {
      auto* r = static_cast<Rec*>(c);
      // The index is taken before the count moves, and the count moves for failed writes too. With
      // fail_from at 4, writes 0 to 3 succeed and number 4 is the first refused, leaving writes at
      // 5.
      int i = r->writes++;
      if (r->fail_from >= 0 && i >= r->fail_from) return false;
      r->events.emplace_back(bytes);
      return true;
    },
    [](void* c) { ++static_cast<Rec*>(c)->ends; },
    [](void* c) { return static_cast<Rec*>(c)->gone; },
    nullptr,
    nullptr,
};

// Ids, call ids and times vary from run to run: they are replaced by fixed words.
std::string norm(std::string s) {
  // This must run before the next replacement. The text id pattern also matches inside a chat id,
  // and would turn it into "chatCMPLID".
  s = pattern::replaceAll(s, R"(chatcmpl-orvandel-native-[0-9a-f]+-[0-9]+)", "CHATID");
  s = pattern::replaceAll(s, R"(cmpl-orvandel-native-[0-9a-f]+-[0-9]+)", "CMPLID");
  s = pattern::replaceAll(s, R"(call_[0-9a-f]+)", "CALLID");
  s = pattern::replaceAll(s, R"("created":[0-9]+)", R"("created":0)");
  // This member is removed together with its leading comma rather than set to a fixed value, so
  // the expected texts do not mention it.
  s = pattern::replaceAll(s, R"(,"total_time_ms":[0-9]+)", "");
  return s;
}

// Nothing is escaped here, so the message must be given as it stands inside a JSON string.
std::string errorBody(std::string_view message, std::string_view type, std::string_view code) {
  return R"({"error":{"message":")" + std::string(message) + R"(","type":")" + std::string(type) +
         R"(","param":null,"code":")" + std::string(code) + R"("}})";
}
// The id is put in as the client sent it, without falling back to a configured name. With no
// models at all and none requested it is empty.
std::string notFound(std::string_view model) {
  return errorBody("The model '" + std::string(model) +
                       "' does not exist or is not a configured Orvandel Native Inference model.",
                   "invalid_request_error", "model_not_found");
}

// Builds one event as norm() leaves it, with the fixed id and a time of 0. Both delta and finish
// must already be JSON, so a finish reason is passed with its quotes, while the default is a bare
// null.
std::string chunk(std::string_view model, std::string_view delta, std::string_view finish = "null") {
  return R"(data: {"id":"CHATID","object":"chat.completion.chunk","created":0,"model":")" + std::string(model) +
         R"(","choices":[{"index":0,"delta":)" + std::string(delta) + R"(,"finish_reason":)" + std::string(finish) +
         "}]}\n\n";
}
// The delta that comes before the first piece of a stream. A stream that fails before any piece
// does not carry it.
const std::string kOpener = R"({"role":"assistant","content":""})";
const std::string kDone = "data: [DONE]\n\n";

// The token counts are the stub's fixed ones, 7 and 8 with a sum of 15, whatever the request says.
std::string plainChat(std::string_view model, std::string_view content) {
  return R"({"id":"CHATID","object":"chat.completion","created":0,"model":")" + std::string(model) +
         R"(","choices":[{"index":0,"message":{"role":"assistant","content":")" + std::string(content) +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":8,"total_tokens":15},)"
         R"("system_fingerprint":"Orvandel-Native-cpu"})";
}

// One member without the surrounding braces, so that a test can splice it into a larger request
// body.
const std::string kTools = R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{}}}])";

class ChatTest : public ::testing::Test {
 protected:
  // The assignment destroys the previous stub while the handler still points at it, so the handler
  // has to be pointed at the new one before the next call.
  void useModels(std::vector<std::string> ids) {
    stub = std::make_unique<runtime::StubEngine>(std::move(ids));
    handler.engine = runtime::Engine(stub.get());
  }
  void SetUp() override { useModels({"m1", "m2"}); }

  // Runs one request through the handler without a socket or an Authorization header. The record
  // starts as a copy of preset, so failures and a departed client are set up there beforehand. The
  // arena dies on return, which is why the table copies the bytes into Rec.
  Rec call(std::string_view target, std::string_view body, std::string_view method = "POST") {
    std::pmr::monotonic_buffer_resource arena;
    http::Request req;
    req.method = method;
    req.target = target;
    req.body = body;
    Rec rec = preset;
    auto s = handler.handleInner(arena, req, http::Responder{&rec, &kRecVTable});
    EXPECT_TRUE(s.has_value()) << target << " " << body;
    return rec;
  }
  // Only the writes that got through are returned, one string for each event.
  std::vector<std::string> events(const Rec& r) {
    std::vector<std::string> out;
    for (const auto& e : r.events) out.push_back(norm(e));
    return out;
  }

  std::unique_ptr<runtime::StubEngine> stub;
  http::Handler handler;
  Rec preset;
};

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

TEST(MaxTokensFrom, Table) {
  // A result of 0 stands for no usable limit. An exponent or a fraction makes a number unusable,
  // so 1e3 and 1000.0 both give 0. Values above 32 bits are held at the maximum: 5000000000
  // becomes 4294967295. The completion key wins by being present, so a null there hides the 50 in
  // max_tokens.
  struct Case {
    const char* body;
    std::uint32_t want;
  } cases[] = {
      {R"({})", 0},
      {R"({"max_tokens":50})", 50},
      {R"({"max_completion_tokens":null,"max_tokens":50})", 0},  // the first key decides
      {R"({"max_completion_tokens":12,"max_tokens":50})", 12},
      {R"({"max_tokens":1e3})", 0},
      {R"({"max_tokens":1000.0})", 0},
      {R"({"max_tokens":"5"})", 0},
      {R"({"max_tokens":0})", 0},
      {R"({"max_tokens":-4})", 0},
      {R"({"max_tokens":5000000000})", 4294967295u},
      {R"({"max_tokens":4294967295})", 4294967295u},
      {R"({"max_tokens":100000000000000000000000})", 4294967295u},  // beyond 64 bits
      {R"({"max_tokens":-100000000000000000000000})", 0},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource arena;
    auto v = j::parse(arena, c.body);
    ASSERT_TRUE(v.has_value()) << c.body;
    EXPECT_EQ(http::maxTokensFrom(*v), c.want) << c.body;
  }
}

// "none" is recognised as a string after trimming and without regard to case; an object of type
// none does not switch the tools off. Entries with the wrong shape are skipped one by one, so "ok"
// survives among four bad neighbours. A repeated name keeps its first place.
TEST(ToolNames, ChoiceNoneDuplicatesAndShapes) {
  struct Case {
    const char* body;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"tools":[{"function":{"name":"a"}},{"function":{"name":"b"}},{"function":{"name":"a"}}]})", {"a", "b"}},
      {R"({"tool_choice":" \tNONE\n","tools":[{"function":{"name":"a"}}]})", {}},
      {R"({"tool_choice":"auto","tools":[{"function":{"name":"a"}}]})", {"a"}},
      {R"({"tool_choice":{"type":"none"},"tools":[{"function":{"name":"a"}}]})", {"a"}},
      {R"({"tools":{"function":{"name":"a"}}})", {}},
      {R"({"tools":[1,{"function":"x"},{"function":{"name":7}},{"name":"top"},{"function":{"name":"ok"}}]})", {"ok"}},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource arena;
    auto v = j::parse(arena, c.body);
    ASSERT_TRUE(v.has_value());
    auto names = http::Handler::toolNames(arena, *v);
    ASSERT_TRUE(names.has_value());
    std::vector<std::string> got(names->begin(), names->end());
    EXPECT_EQ(got, c.want) << c.body;
  }
}

// The last user message decides, even when it has no content. Content that is not a string comes
// back as its JSON text, so a list of parts is not flattened.
TEST(LastUserText, Table) {
  struct Case {
    const char* messages;
    std::optional<std::string> want;
  } cases[] = {
      {R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"}])", "a"},
      {R"([{"role":"user","content":"a"},{"role":"user"}])", std::nullopt},  // earlier ones not searched
      {R"([{"role":"user","content":[{"type":"text","text":"x"}]}])", R"([{"type":"text","text":"x"}])"},
      {R"([{"role":"system","content":"s"},"junk",{"role":7}])", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource arena;
    auto v = j::parse(arena, c.messages);
    ASSERT_TRUE(v.has_value());
    auto t = http::Handler::lastUserText(arena, *v);
    // Two levels of optional: the outer one tells whether the call itself worked, the inner one
    // whether there was a text to return.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->has_value(), c.want.has_value()) << c.messages;
    if (c.want && *t) {
      EXPECT_EQ(**t, *c.want);
    }
  }
}

// The counter starts at 1 in each handler and moves with each id, so two ids made within the same
// millisecond still differ. The pattern allows no leading zero in the time part.
TEST(NextId, HexMillisecondsAndCounter) {
  http::Handler h;
  std::pmr::monotonic_buffer_resource arena;
  auto a = h.nextId(arena);
  auto b = h.nextId(arena);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(pattern::matches(std::string(*a), "[1-9a-f][0-9a-f]*-1")) << *a;
  EXPECT_TRUE(pattern::matches(std::string(*b), "[1-9a-f][0-9a-f]*-2")) << *b;
  EXPECT_NE(*a, *b);
}

// ---------------------------------------------------------------------------
// Chat completions, whole answers
// ---------------------------------------------------------------------------

TEST_F(ChatTest, ModelChoiceAndPlainAnswers) {
  // The cases fix which fault wins: messages of the wrong kind give 400 even when the model is
  // unknown too. A model that is not a string falls back to the first one, while a string must
  // match exactly, so "M2" is not found. Streaming needs a real true: "true" and 1 give a whole
  // answer.
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {R"({"messages":[]})", 200, plainChat("m1", "This is a stub response from m1.")},
      {R"({"model":"m2","messages":[]})", 200, plainChat("m2", "This is a stub response from m2.")},
      {R"({"model":7})", 200, plainChat("m1", "This is a stub response from m1.")},  // not a string: default
      {R"({"model":"M2"})", 404, notFound("M2")},
      {R"({"model":"nope"})", 404, notFound("nope")},
      {R"({"model":"m1","stream":"true"})", 200, plainChat("m1", "This is a stub response from m1.")},
      {R"({"model":"m1","stream":1})", 200, plainChat("m1", "This is a stub response from m1.")},
      {"", 400, errorBody("request body is empty", "invalid_request_error", "bad_request")},
      {"[]", 400, errorBody("request body must be a JSON object", "invalid_request_error", "bad_request")},
      // Sessions are off on this server: the field is ignored, whatever it holds.
      {R"({"session":"../x"})", 200, plainChat("m1", "This is a stub response from m1.")},
      // "messages" of another kind is the request's fault, whatever the model.
      {R"({"messages":"hi"})", 400, errorBody("'messages' must be an array", "invalid_request_error", "bad_request")},
      {R"({"messages":{"role":"user"},"stream":true})", 400,
       errorBody("'messages' must be an array", "invalid_request_error", "bad_request")},
      {R"({"model":"nope","messages":null})", 400,
       errorBody("'messages' must be an array", "invalid_request_error", "bad_request")},
  };
  for (const Case& c : cases) {
    // Each case must be answered once as a whole, including those that carry something in
    // "stream".
    Rec r = call("/v1/chat/completions", c.body);
    EXPECT_EQ(r.json_calls, 1) << c.body;
    EXPECT_FALSE(r.started) << c.body;
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(norm(r.body), c.want) << c.body;
  }
}

TEST_F(ChatTest, NoAvailableModelsIsAlways404) {
  // With no models there is no default to fall back on, so a request naming none is reported with
  // an empty id. The streamed request is refused in the same JSON form, before any event stream
  // begins.
  useModels({});
  EXPECT_EQ(call("/v1/chat/completions", "{}").body, notFound(""));
  EXPECT_EQ(call("/v1/chat/completions", R"({"model":"m1","stream":true})").body, notFound("m1"));
}

TEST_F(ChatTest, ToolCallsInAWholeAnswer) {
  Rec r = call("/v1/chat/completions", "{" + kTools + R"(,"messages":[{"role":"user","content":"w?"}]})");
  EXPECT_EQ(r.status, 200);
  // Once a call has been parsed out, the content is null and the finish reason changes.
  // "arguments" is a string that itself holds JSON, hence the doubled escaping.
  EXPECT_EQ(norm(r.body),
            R"({"id":"CHATID","object":"chat.completion","created":0,"model":"m1","choices":[{"index":0,"message":)"
            R"({"role":"assistant","content":null,"tool_calls":[{"id":"CALLID","type":"function","function":)"
            R"({"name":"get_weather","arguments":"{\"input\":\"stub\"}"}}]},"finish_reason":"tool_calls"}],)"
            R"("usage":{"prompt_tokens":7,"completion_tokens":8,"total_tokens":15},)"
            R"("system_fingerprint":"Orvandel-Native-cpu"})");

  // tool_choice "none": no parsing, the markup stays in the content.
  Rec none = call("/v1/chat/completions", "{" + kTools + R"(,"tool_choice":" NONE "})");
  // The value " NONE " has spaces and capitals, so this also covers the trimming and the case
  // folding on the full route.
  EXPECT_NE(none.body.find(R"("content":"<tool_call>)"), std::string::npos) << none.body;
  EXPECT_NE(none.body.find(R"("finish_reason":"stop")"), std::string::npos) << none.body;
}

// ---------------------------------------------------------------------------
// Streamed chat
// ---------------------------------------------------------------------------

TEST_F(ChatTest, PlainStreamSequence) {
  Rec r = call("/v1/chat/completions", R"({"model":"m2","stream":true})");
  EXPECT_EQ(r.json_calls, 0);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.ends, 1);
  // The stub cuts its answer after each space, which gives seven pieces. With the opener, the
  // finish chunk and [DONE] the stream has ten events.
  std::vector<std::string> want = {chunk("m2", kOpener)};
  for (const char* piece : {"This ", "is ", "a ", "stub ", "response ", "from ", "m2."}) {
    want.push_back(chunk("m2", std::string(R"({"content":")") + piece + "\"}"));
  }
  // The finish reason travels in a chunk of its own with an empty delta, after the last piece of
  // text.
  want.push_back(chunk("m2", "{}", R"("stop")"));
  want.push_back(kDone);
  EXPECT_EQ(events(r), want);
  // One id and one creation time for the whole stream.
  std::string first = r.events.front();
  // The search runs on the raw event, because norm() would have replaced the very id and time
  // being compared. The loop below stops one short of the end, as [DONE] carries neither.
  const auto m = pattern::find(first, R"re("id":"[^"]+","object":"chat.completion.chunk","created":[0-9]+)re");
  ASSERT_TRUE(m);
  for (std::size_t i = 0; i + 1 < r.events.size(); ++i) {
    EXPECT_NE(r.events[i].find(*m), std::string::npos) << r.events[i];
  }
}

TEST_F(ChatTest, ToolChoiceNoneStreamsOnThePlainPath) {
  Rec r = call("/v1/chat/completions", "{" + kTools + R"(,"tool_choice":"none","stream":true})");
  auto ev = events(r);
  // Fatal, because the next checks index into the list.
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[0], chunk("m1", kOpener));
  // The stub's markup goes out as ordinary text, cut after the space like any other piece.
  EXPECT_EQ(ev[1], chunk("m1", R"({"content":"<tool_call>{\"name\": "})"));
  for (const auto& e : ev) EXPECT_EQ(e.find("tool_calls"), std::string::npos) << e;
}

TEST_F(ChatTest, ToolsStreamSequence) {
  Rec r = call("/v1/chat/completions", "{" + kTools + R"(,"stream":true})");
  EXPECT_EQ(r.json_calls, 0);
  EXPECT_EQ(r.ends, 1);
  // The call is announced first with its id, its name and empty arguments, and the arguments
  // follow in a second chunk that is tied to it by index 0. The raw markup appears in no event.
  std::vector<std::string> want = {
      chunk("m1", kOpener),
      chunk("m1", R"({"tool_calls":[{"index":0,"id":"CALLID","type":"function","function":{"name":"get_weather","arguments":""}}]})"),
      chunk("m1", R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"input\":\"stub\"}"}}]})"),
      chunk("m1", "{}", R"("tool_calls")"),
      kDone,
  };
  EXPECT_EQ(events(r), want);
}

// The engine errors of the two streamers: in-stream for the plain one (the head is
// already out), a whole JSON answer for the tools one (nothing sent yet).
TEST_F(ChatTest, EngineErrorsWhileStreaming) {
  std::pmr::monotonic_buffer_resource arena;
  runtime::GenRequest req;
  // The route would refuse an unknown model before any streaming, so the two streamers are called
  // directly to reach the engine's own error.
  req.model = "gone";
  req.stream = true;
  req.raw = j::obj(arena);
  Rec plain;
  ASSERT_TRUE(handler.streamChat(arena, req, "chatcmpl-x", "gone", 5, std::nullopt,
                                 http::Responder{&plain, &kRecVTable}));
  EXPECT_TRUE(plain.started);
  EXPECT_EQ(plain.json_calls, 0);
  // There is no opener: it goes out with the first piece, and the engine failed before producing
  // one.
  EXPECT_EQ(plain.events, (std::vector<std::string>{"data: " + notFound("gone") + "\n\n", kDone}));
  EXPECT_EQ(plain.ends, 1);

  Rec tools;
  std::string_view names[] = {"get_weather"};
  ASSERT_TRUE(handler.streamChatWithTools(arena, req, "chatcmpl-x", "gone", 5, names, std::nullopt,
                                          http::Responder{&tools, &kRecVTable}));
  // Nothing had been sent yet, so the real status 404 can still be used, which the plain streamer
  // can no longer do.
  EXPECT_FALSE(tools.started);
  EXPECT_EQ(tools.status, 404);
  EXPECT_EQ(tools.body, notFound("gone"));
}

// The client goes away after three pieces: later pieces are refused without a write,
// the stub stops at the first refusal, and the closing writes fail quietly.
TEST_F(ChatTest, ClientGoneMidStream) {
  preset.fail_from = 4;  // opener + three pieces get through
  Rec r = call("/v1/chat/completions", R"({"stream":true})");
  EXPECT_EQ(r.events.size(), 4u);
  // Event 0 is the opener, so index 3 is the third piece of text.
  EXPECT_EQ(norm(r.events[3]), chunk("m1", R"({"content":"a "})"));
  // Four successful writes, one refused and two closing ones. The pieces after the refused one
  // cause no write; a full stream would have made ten.
  EXPECT_EQ(r.writes, 7);  // the refused fourth piece, then the last chunk and [DONE]
  EXPECT_EQ(r.ends, 1);
  EXPECT_EQ(r.json_calls, 0);
}

TEST(StreamCtx, ReasoningFirstOneOpenerAndDeadState) {
  Rec r;
  // The callbacks are static and receive the context as a pointer, the way an engine would call
  // them.
  http::Handler::StreamCtx ctx(http::Responder{&r, &kRecVTable}, "chatcmpl-x", "m", 9);
  EXPECT_TRUE(http::Handler::StreamCtx::onReasoning(&ctx, "think"));
  EXPECT_TRUE(http::Handler::StreamCtx::onReasoning(&ctx, "\"q\"\n"));
  EXPECT_TRUE(http::Handler::StreamCtx::onToken(&ctx, "Hi "));
  EXPECT_TRUE(http::Handler::StreamCtx::onToken(&ctx, ""));
  // The id and the time are passed in by this test, so the raw events can be compared without
  // norm().
  auto c = [](std::string_view delta) {
    return R"(data: {"id":"chatcmpl-x","object":"chat.completion.chunk","created":9,"model":"m","choices":[{"index":0,"delta":)" +
           std::string(delta) + R"(,"finish_reason":null}]})" + "\n\n";
  };
  // The opener is sent once, before the first piece of either kind. Quotes and newlines are
  // escaped, and an empty token still makes an event of its own.
  EXPECT_EQ(r.events, (std::vector<std::string>{c(kOpener), c(R"({"reasoning_content":"think"})"),
                                                c(R"({"reasoning_content":"\"q\"\n"})"), c(R"({"content":"Hi "})"),
                                                c(R"({"content":""})")}));
  // Setting the limit to the present count makes the very next write the first one to fail.
  r.fail_from = r.writes;
  EXPECT_FALSE(http::Handler::StreamCtx::onToken(&ctx, "lost"));
  EXPECT_FALSE(ctx.alive);
  // The two flags tell the reasons apart: here the client is gone, while a lack of memory sets oom
  // as well.
  EXPECT_FALSE(ctx.oom);
  int writes = r.writes;
  EXPECT_FALSE(http::Handler::StreamCtx::onReasoning(&ctx, "more"));
  EXPECT_EQ(r.writes, writes);  // dead: no further write is tried
}

TEST(StreamCtx, OutOfMemoryWhileFramingDropsThePiece) {
  Rec r;
  // This memory resource refuses each allocation, so a piece can be framed only if it fits the
  // buffer the context already has.
  http::Handler::StreamCtx ctx(http::Responder{&r, &kRecVTable}, "chatcmpl-x", "m", 9,
                               std::pmr::null_memory_resource());
  EXPECT_TRUE(http::Handler::StreamCtx::onToken(&ctx, "small"));  // fits the fixed buffer
  // The opener and the piece itself.
  EXPECT_EQ(r.writes, 2);
  // 40000 bytes do not fit the fixed buffer. The piece is dropped before anything is written, so
  // the client does not see half an event, and the context counts as dead from then on.
  EXPECT_FALSE(http::Handler::StreamCtx::onToken(&ctx, std::string(40000, 'x')));
  EXPECT_TRUE(ctx.oom);
  EXPECT_FALSE(ctx.alive);
  EXPECT_EQ(r.writes, 2);
  EXPECT_FALSE(http::Handler::StreamCtx::onToken(&ctx, "next"));
  EXPECT_EQ(r.writes, 2);
}

// ---------------------------------------------------------------------------
// Text completions
// ---------------------------------------------------------------------------

TEST_F(ChatTest, TextCompletions) {
  const std::string prompt400 = errorBody("'prompt' (string) is required", "invalid_request_error", "bad_request");
  // The model's name appears twice, once as a member and once inside the stub's sentence. Unlike a
  // chat answer, this one carries no system fingerprint.
  auto text = [](std::string_view model) {
    return R"({"id":"CMPLID","object":"text_completion","created":0,"model":")" + std::string(model) +
           R"(","choices":[{"index":0,"text":"This is a stub response from )" + std::string(model) +
           R"(.","finish_reason":"stop","logprobs":null}],"usage":{"prompt_tokens":7,"completion_tokens":8,"total_tokens":15}})";
  };
  // An empty prompt is accepted, while a missing one, null, a number or a list is refused.
  // "stream" is ignored on this route, so a streaming request still gets one whole answer.
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {R"({"prompt":"hi"})", 200, text("m1")},
      {R"({"prompt":"","model":"m2"})", 200, text("m2")},
      {R"({"prompt":"hi","stream":true})", 200, text("m1")},
      {R"({"prompt":["a","b"]})", 400, prompt400},
      {R"({"prompt":null})", 400, prompt400},
      {R"({"prompt":7})", 400, prompt400},
      {R"({"model":"m1"})", 400, prompt400},
      {R"({"prompt":"hi","model":"zz"})", 404, notFound("zz")},  // the engine's answer
  };
  for (const Case& c : cases) {
    Rec r = call("/v1/completions", c.body);
    EXPECT_EQ(r.json_calls, 1);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(norm(r.body), c.want) << c.body;
  }
}

// ---------------------------------------------------------------------------
// Tokenize, model list, load and unload
// ---------------------------------------------------------------------------

TEST_F(ChatTest, Tokenize) {
  const std::string text400 = errorBody("'text' (string) is required", "invalid_request_error", "bad_request");
  // The stub gives one id for each byte, its character code: "ok" becomes 111 and 107. A model
  // that is not a string is looked up by its JSON text, so 7 is reported as the unknown model "7",
  // where the chat route would use the default.
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {R"({"text":"ok"})", 200, R"({"model":"m1","tokens":2,"ids":[111,107]})"},
      {R"({"model":"m2","text":""})", 200, R"({"model":"m2","tokens":0,"ids":[]})"},
      {R"({"model":7,"text":"ok"})", 404, notFound("7")},
      {R"({"model":null,"text":"ok"})", 404, notFound("null")},
      {R"({"model":"m1"})", 400, text400},
      {R"({"text":["ok"]})", 400, text400},
  };
  for (const Case& c : cases) {
    Rec r = call("/v1/tokenize", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
  }
}

TEST_F(ChatTest, LoadUnloadAndTheModelList) {
  const std::string model400 = errorBody("'model' is required", "invalid_request_error", "bad_request");
  // The steps share one engine and build on each other, so they cannot be reordered: each expected
  // "loaded" list is the result of the steps before it. The list follows the order of loading,
  // which is why m2 stands before m1. Unloading an unknown model is answered with 200, loading one
  // with 404.
  struct Step {
    const char* path;
    std::string body;
    int status;
    std::string want;
  } steps[] = {
      {"/v1/models/unload", R"({"model":"m1"})", 200, R"({"model":"m1","status":"not_loaded","loaded":[]})"},
      {"/v1/models/load", "{\"model\":\"  m2\\n\"}", 200, R"({"model":"m2","status":"loaded","loaded":["m2"]})"},
      {"/admin/load", R"({"model":"m2"})", 200, R"({"model":"m2","status":"loaded","loaded":["m2"]})"},
      {"/admin/load", R"({"model":"m1","other":1})", 200, R"({"model":"m1","status":"loaded","loaded":["m2","m1"]})"},
      {"/v1/models/load", R"({"model":7})", 404, notFound("7")},
      {"/v1/models/load", R"({"model":"zz"})", 404, notFound("zz")},
      {"/v1/models/unload", R"({"model":7})", 200, R"({"model":"7","status":"not_loaded","loaded":["m2","m1"]})"},
      {"/admin/unload", R"({"model":"m2"})", 200, R"({"model":"m2","status":"unloaded","loaded":["m1"]})"},
      {"/v1/models/load", R"({"model":""})", 400, model400},
      {"/v1/models/load", "{\"model\":\" \\t \"}", 400, model400},
      {"/v1/models/unload", R"({"model":null})", 400, model400},
      {"/admin/unload", R"({})", 400, model400},
  };
  for (const Step& s : steps) {
    Rec r = call(s.path, s.body);
    EXPECT_EQ(r.status, s.status) << s.path << " " << s.body;
    EXPECT_EQ(r.body, s.want) << s.path << " " << s.body;
  }
  for (const char* p : {"/v1/models/load", "/admin/load", "/v1/models/unload", "/admin/unload"}) {
    EXPECT_EQ(call(p, "", "GET").status, 405) << p;
  }
  // After the steps only m1 is still loaded. This list follows the configured order, not the order
  // of loading.
  EXPECT_EQ(call("/v1/models", "", "GET").body,
            R"({"object":"list","data":[{"id":"m1","object":"model","created":0,"owned_by":"kestrawind","loaded":true},)"
            R"({"id":"m2","object":"model","created":0,"owned_by":"kestrawind","loaded":false}]})");
  useModels({});
  EXPECT_EQ(call("/v1/models", "", "GET").body, R"({"object":"list","data":[]})");
}

TEST_F(ChatTest, KeyIsRequiredOnEveryRoute) {
  handler.api_key = "k";
  for (const char* p : {"/v1/chat/completions", "/v1/completions", "/v1/tokenize", "/v1/models/load"}) {
    // The body is complete enough for each of these routes, so the 401 can only come from the
    // missing key.
    EXPECT_EQ(call(p, R"({"model":"m1","prompt":"x","text":"x"})").status, 401) << p;
  }
}

// ---------------------------------------------------------------------------
// The real engine front, on a generated model and a file that does not load
// ---------------------------------------------------------------------------

// The id of "a" in the tiny model, the token the forced answers repeat.
void forcedTokenId(runtime::RealEngine& real, std::uint32_t& id) {
  // The result goes out through a reference because the ASSERT macros return without a value, and
  // so work only in void functions.
  runtime::ErrMsg e;
  auto lm = real.getOrLoad("tiny", e);
  ASSERT_TRUE(lm) << e.msg;
  // The ids are fetched while the model is held, and the hold is given back before the check
  // below, since a failed ASSERT leaves the function at once.
  auto a_ids = (*lm)->tok->encode("a");
  (*lm)->release();
  // The tests count letters as tokens, which holds only if "a" is a single token.
  ASSERT_TRUE(a_ids && a_ids->size() == 1);
  id = (*a_ids)[0];
}

// The tiny generated model in `dir` behind a real engine, and the id of its forced token.
void tinyEngine(const testsupport::TmpDir& dir, std::size_t max_inflight, std::uint64_t queue_timeout_ms,
                std::size_t max_context, std::unique_ptr<runtime::RealEngine>& real, std::uint32_t& a_id) {
  ASSERT_TRUE(testsupport::generateModel(testsupport::ModelRecipe::tiny("qwen35")).write(dir.file("tiny.gguf")));
  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir.path();
  cfg.default_model = "tiny";
  cfg.max_inflight = max_inflight;
  cfg.queue_timeout_ms = queue_timeout_ms;
  cfg.max_context = max_context;
  // The cap on generated tokens is raised to the context size, so the long answers some tests ask
  // for are not cut short by it.
  cfg.max_tokens_cap = max_context;
  real = std::make_unique<runtime::RealEngine>(cfg);
  // A fatal failure in a called function ends just that function; this macro makes it end the
  // caller too. As a side effect, the model is already loaded when the test begins.
  ASSERT_NO_FATAL_FAILURE(forcedTokenId(*real, a_id));
}

class RealChatTest : public ChatTest {
 protected:
  void SetUp() override {
    auto gm = testsupport::generateModel(testsupport::ModelRecipe::tiny("qwen35"));
    ASSERT_TRUE(gm.write(dir.file("tiny.gguf")).has_value());
    // The name has the right ending, so the model list shows this file, but its content cannot be
    // loaded.
    FILE* f = std::fopen(dir.file("broken.gguf").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a model file", f);
    std::fclose(f);
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir.path();
    cfg.default_model = "tiny";
    cfg.max_inflight = 2;
    cfg.queue_timeout_ms = 5000;
    // A small context, so that a prompt of a few hundred characters is too long.
    cfg.max_context = 64;
    real = std::make_unique<runtime::RealEngine>(cfg);
    handler.engine = runtime::Engine(real.get());
  }
  // Declared before the engine, so the directory is removed only after the engine is gone.
  testsupport::TmpDir dir;
  std::unique_ptr<runtime::RealEngine> real;
};

TEST_F(RealChatTest, TokenizeLoadsTheModelAndTheListShowsIt) {
  Rec t = call("/v1/tokenize", R"({"text":"ok"})");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_TRUE(t.body.starts_with(R"({"model":"tiny","tokens":)")) << t.body;
  // Tokenizing loaded the default model as a side effect. Listing loads nothing, so the broken
  // file still shows up as an ordinary entry that is not loaded.
  std::string list = call("/v1/models", "", "GET").body;
  EXPECT_NE(list.find(R"({"id":"tiny","object":"model","created":0,"owned_by":"kestrawind","loaded":true})"),
            std::string::npos) << list;
  EXPECT_NE(list.find(R"({"id":"broken","object":"model","created":0,"owned_by":"kestrawind","loaded":false})"),
            std::string::npos) << list;
  EXPECT_EQ(call("/v1/models/unload", R"({"model":"tiny"})").body,
            R"({"model":"tiny","status":"unloaded","loaded":[]})");
  // The damage shows when loading is tried. Only the error range and the shape of the body are
  // checked, not the exact wording.
  Rec bad = call("/v1/models/load", R"({"model":"broken"})");
  EXPECT_GE(bad.status, 400) << bad.body;
  EXPECT_TRUE(bad.body.starts_with(R"({"error":{"message":)")) << bad.body;
}

// A prompt longer than the context is the client's error: 400 with its own code (a 5xx
// would make clients retry the same prefill), whole and inside a stream.
TEST_F(RealChatTest, PromptOverTheContextIs400) {
  const std::string long_text(400, 'x');
  const std::string body = R"({"messages":[{"role":"user","content":")" + long_text + R"("}],"max_tokens":2)";
  Rec r = call("/v1/chat/completions", body + "}");
  EXPECT_EQ(r.status, 400) << r.body;
  // The token count is left open here, because the chat format adds tokens around the 400
  // characters. The text completion below has no such extra, so its message must say exactly 400.
  EXPECT_TRUE(r.body.starts_with(R"({"error":{"message":"context_length_exceeded: prompt is )")) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(which meets or exceeds max-context 64","type":"invalid_request_error","param":null,"code":"context_length_exceeded"}})"))
      << r.body;
  Rec s = call("/v1/chat/completions", body + R"(,"stream":true})");
  ASSERT_EQ(s.events.size(), 2u);
  // The stream carries the same error object as the whole answer, followed by [DONE], which makes
  // the two events.
  EXPECT_EQ(s.events[0], "data: " + r.body + "\n\n");
  Rec t = call("/v1/completions", R"({"prompt":")" + long_text + R"(","max_tokens":2})");
  EXPECT_EQ(t.status, 400) << t.body;
  EXPECT_EQ(t.body, R"({"error":{"message":"context_length_exceeded: prompt is 400 tokens, which meets or exceeds )"
                    R"(max-context 64","type":"invalid_request_error","param":null,"code":"context_length_exceeded"}})");
}

// A logit bias the model cannot apply is refused naming the entry, on chat and text
// completions alike, never dropped: keys that are not the model's ids in decimal and
// biases that are not numbers. Ids below the vocabulary size are applied.
TEST_F(RealChatTest, LogitBiasTheModelCannotApplyIs400) {
  runtime::ErrMsg e;
  auto got = real->getOrLoad("tiny", e);
  ASSERT_TRUE(got) << e.msg;
  // The size is read while the model is held. The early return of the ASSERT above happens only
  // when there is no hold to give back.
  const std::size_t vocab = (*got)->vocab;
  (*got)->release();
  // One row uses 999999999 as an id that does not exist, which needs a smaller vocabulary.
  ASSERT_LT(vocab, 999999999u);
  // The two sides of the limit: the last id must be accepted, and the one right after it refused.
  const std::string last = std::to_string(vocab - 1), past = std::to_string(vocab);
  auto notId = [&](const std::string& key) {
    return "'logit_bias' key " + key + " is not a token id of model 'tiny' (ids are decimal numbers below " +
           std::to_string(vocab) + ")";
  };
  // 4294967338 is 2 to the 32nd plus 42, so cutting it to 32 bits would wrongly turn it into the
  // id 42. When several entries are bad, the first in the request is named. A null or an empty
  // object counts as no bias.
  struct Row {
    std::string bias;
    std::string message;  // empty: accepted
  } rows[] = {
      {R"({"abc":1})", notId("abc")},
      {R"({"-1":1})", notId("-1")},
      {R"({"999999999":1})", notId("999999999")},
      {R"({")" + past + R"(":1})", notId(past)},
      {R"({"4294967338":1})", notId("4294967338")},
      {R"({"1.5":1})", notId("1.5")},
      {R"({"":1})", notId("")},
      {R"({"3":5,"abc":1,"-1":1})", notId("abc")},  // the first one named
      {R"({"3":"5"})", "'logit_bias' value for key 3 is not a finite number"},
      {R"({"3":null})", "'logit_bias' value for key 3 is not a finite number"},
      {R"({"3":[1]})", "'logit_bias' value for key 3 is not a finite number"},
      {R"([1,2])", "'logit_bias' must be an object mapping token ids to biases"},
      {R"("3")", "'logit_bias' must be an object mapping token ids to biases"},
      {R"({")" + last + R"(":-5,"0":250})", ""},
      {"null", ""},
      {"{}", ""},
  };
  for (const Row& r : rows) {
    // Each row goes to both routes with the same bias, so the two cannot drift apart in what they
    // accept. The route is told from the first member of the body.
    for (const std::string& body :
         {R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2,"logit_bias":)" + r.bias + "}",
          R"({"prompt":"hi","max_tokens":2,"logit_bias":)" + r.bias + "}"}) {
      const bool chat = body.starts_with(R"({"messages")");
      Rec a = call(chat ? "/v1/chat/completions" : "/v1/completions", body);
      if (r.message.empty()) {
        EXPECT_EQ(a.status, 200) << body << " " << a.body;
      } else {
        EXPECT_EQ(a.status, 400) << body << " " << a.body;
        EXPECT_EQ(a.body, errorBody(r.message, "invalid_request_error", "bad_request")) << body;
      }
    }
  }
}

// A listed model that cannot serve: the plain stream reports the error inside a 200
// event stream; the tools stream answers with a plain JSON error before any event.
TEST_F(RealChatTest, ListedModelThatCannotServe) {
  Rec s = call("/v1/chat/completions", R"({"model":"broken","stream":true,"messages":[{"role":"user","content":"x"}]})");
  EXPECT_TRUE(s.started);
  EXPECT_EQ(s.json_calls, 0);
  // The error and then [DONE]. The status 200 was already sent when loading failed, so the event
  // is the only place left to report it.
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_TRUE(s.events[0].starts_with(R"(data: {"error":{"message":)")) << s.events[0];
  EXPECT_TRUE(s.events[0].ends_with("}}\n\n")) << s.events[0];
  EXPECT_EQ(s.events[1], kDone);
  EXPECT_EQ(s.ends, 1);

  Rec t = call("/v1/chat/completions", "{" + kTools + R"(,"model":"broken","stream":true})");
  EXPECT_FALSE(t.started);
  EXPECT_EQ(t.json_calls, 1);
  EXPECT_GE(t.status, 400);
  // Cuts the 6 characters of "data: " from the front and the two newlines from the end, 8 in
  // total, which leaves the bare JSON.
  EXPECT_EQ(t.body, s.events[0].substr(6, s.events[0].size() - 8)) << "the same error object";
}

// A generation stopped because its client left is no answer: nothing is written as if
// it had completed (no 200 with empty content, no finish reason, no [DONE]), whole,
// streamed or as a text completion.
TEST_F(RealChatTest, StoppedForADepartedClientIsNeverAnswered) {
  // clientGone answers true from the very start, so a generation can be stopped before it has
  // produced any text.
  preset.gone = true;
  const std::string msgs = R"("messages":[{"role":"user","content":"hi"}],"max_tokens":4)";
  for (const std::string& body : {"{" + msgs + "}", "{" + msgs + R"(,"stream":true})"}) {
    Rec r = call("/v1/chat/completions", body);
    EXPECT_EQ(r.json_calls, 0) << body << ": " << r.status << " " << r.body;
    EXPECT_TRUE(r.events.empty()) << body << ": " << (r.events.empty() ? "" : r.events.back());
    // Not even the end of the stream is signalled, since that would look like a normal finish.
    EXPECT_EQ(r.ends, 0) << body;
  }
  Rec t = call("/v1/completions", R"({"prompt":"hi","max_tokens":4})");
  EXPECT_EQ(t.json_calls, 0) << t.status << " " << t.body;
}

// A session chat on the generated model whose client leaves: the answer is still never
// reported as complete, but the session keeps the user's turn and the text generated so
// far, on every chat path.
class RealSessionChatTest : public ChatTest {
 protected:
  void SetUp() override {
    // Two admission slots, a queue limit of 60000 ms and a context of 1024, which leaves ample
    // room for the 40 tokens requested below.
    ASSERT_NO_FATAL_FAILURE(tinyEngine(dir, 2, 60000, 1024, real, a_id));
    handler.engine = runtime::Engine(real.get());
    sessions = server::sessions::SessionStore::init(dir.file("sessions"), 24000);
    ASSERT_NE(sessions, nullptr);
    handler.sessions = sessions.get();
  }
  void TearDown() override {
    // Compactions run in the background, so they have to finish before the members are destroyed.
    // TearDown also runs after a SetUp that failed, in which case there may be no store yet.
    if (sessions) sessions->waitForCompactions();
  }
  testsupport::TmpDir dir;
  std::unique_ptr<runtime::RealEngine> real;
  std::unique_ptr<server::sessions::SessionStore> sessions;
  std::uint32_t a_id = 0;
};

TEST_F(RealSessionChatTest, ADepartedClientKeepsItsTurnAndThePartialAnswer) {
  struct Case {
    const char* name;
    std::string extra;  // more members of the request
    bool gone;          // the connection is seen gone from the start
    // With 3, the opener and two pieces get through and the third piece is the first write to
    // fail, hence the two delivered pieces of that case.
    int fail_from;      // event-stream writes from this one on fail
    std::size_t delivered;  // content pieces the client received before it left
  } cases[] = {
      {"whole", "", true, -1, 0},
      {"streamed", R"(,"stream":true)", true, -1, 0},
      {"tools-stream", R"(,"stream":true,)" + kTools, true, -1, 0},
      {"left-after-two-pieces", R"(,"stream":true)", false, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh record, so that the settings of the previous case do not carry over.
    preset = Rec{};
    preset.gone = c.gone;
    preset.fail_from = c.fail_from;
    // The extra member and the trailing zero of 1.50 would be lost if the turn were rebuilt from
    // parsed values.
    const std::string turn = R"({"role":"user","content":"hi","n":1.50})";
    // A bias of 100 on one token makes the model repeat "a", so the expected text is known
    // although its length is not. The name of the case is the session id, which gives each case a
    // document of its own.
    const std::string body = std::string(R"({"session":")") + c.name + R"(","messages":[)" + turn +
                             R"(],"max_tokens":40,"logit_bias":{")" + std::to_string(a_id) + R"(":100})" + c.extra +
                             "}";
    Rec r = call("/v1/chat/completions", body);
    // Nothing is answered as if complete.
    EXPECT_EQ(r.json_calls, 0) << r.status << " " << r.body;
    EXPECT_EQ(r.ends, 0);
    std::string received;
    for (const std::string& ev : r.events) {
      // Matches a finish reason given as a string; the null in ordinary chunks does not match.
      EXPECT_EQ(ev.find("finish_reason\":\""), std::string::npos) << ev;
      EXPECT_NE(ev, kDone);
      std::pmr::monotonic_buffer_resource a;
      // Skips the 6 characters of "data: " and parses the rest of the event.
      auto v = j::parse(a, std::string_view(ev).substr(6));
      ASSERT_TRUE(v.has_value()) << ev;
      auto choices = j::get(*v, "choices");
      ASSERT_TRUE(choices.has_value()) << ev;
      auto delta = j::get(choices->items()[0], "delta");
      if (auto piece = j::getStr(*delta, "content")) received += *piece;
    }
    EXPECT_EQ(received, std::string(c.delivered, 'a'));

    // The session holds the turn as sent and the text generated so far, which is all
    // forced "a" tokens and begins with what the client received.
    auto b = fsx::readWholeAlloc(*sessions->pathFor(c.name));
    ASSERT_TRUE(b.has_value()) << "no session document";
    const std::string doc(b->begin(), b->end());
    // A revision of 1 shows that the exchange was stored in a single append, the turn and the
    // partial answer together.
    const std::string head = R"({"v":1,"rev":1,"summary":"","turns":[)" + turn + R"(,{"role":"assistant","content":")";
    ASSERT_TRUE(doc.starts_with(head)) << doc;
    ASSERT_TRUE(doc.ends_with(R"("}]})")) << doc;
    // What lies between the head and the 4 closing characters is the stored answer.
    const std::string answer = doc.substr(head.size(), doc.size() - head.size() - 4);
    // The stored text may be longer than what the client received, since a piece can be generated
    // and then fail to be sent.
    EXPECT_TRUE(answer.starts_with(received)) << answer;
    EXPECT_EQ(answer.find_first_not_of('a'), std::string::npos) << answer;
    // Forty tokens of one letter would be the complete answer, so a shorter text proves that the
    // generation was stopped.
    EXPECT_LT(answer.size(), 40u) << "generation stopped early";
  }
}

// ---------------------------------------------------------------------------
// Over a socket
// ---------------------------------------------------------------------------

std::string post(std::string_view target, std::string_view body) {
  // The length is the number of bytes in the body, whatever they are. Two such texts can be joined
  // to send two requests at once.
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// A route that runs out of memory once its event stream has begun.
class OomAfterHeadHandler : public http::Handler {
 public:
  // Just the exact body "oom" on the chat route takes the failing path; any other request goes to
  // the normal handler, so the same server can be used for ordinary tests.
  Status handleInner(http::Arena& arena, const http::Request& req, http::Responder res) override {
    if (http::routingPath(req.target) == "/v1/chat/completions" && req.body == "oom") {
      // The event is written before the failure is returned, so the status line and a part of the
      // body are already out when the server learns of it.
      if (res.sseStart()) res.sseWrite("data: {}\n\n");
      return fail(Err::OutOfMemory);
    }
    return Handler::handleInner(arena, req, res);
  }
};

class ChatServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub = std::make_unique<runtime::StubEngine>(std::vector<std::string>{"m1"});
    handler.engine = runtime::Engine(stub.get());
    ASSERT_TRUE(server.start(handler));
  }
  // The server is stopped while the engine and the handler it uses still exist.
  void TearDown() override { server.stop(); }
  std::unique_ptr<runtime::StubEngine> stub;
  OomAfterHeadHandler handler;
  support::LoopbackServer server;
};

TEST_F(ChatServerTest, StreamOnTheWireThenKeepAlive) {
  Client c(server->port());
  ASSERT_TRUE(c.send(post("/v1/chat/completions", R"({"stream":true})")));
  auto r = c.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->has("content-type: text/event-stream; charset=utf-8")) << r->head;
  // The client hands back the chunked body as it came: one chunk per event.
  EXPECT_TRUE(r->body.starts_with("000000d1\r\ndata: {\"id\":\"chatcmpl-orvandel-native-")) << r->body;
  // Chunk sizes are eight hex digits. 0000000e is 14, the length of "data: [DONE]" with its two
  // newlines, and the chunk of size 0 after it ends the body.
  EXPECT_TRUE(r->body.ends_with("\"finish_reason\":\"stop\"}]}\n\n\r\n0000000e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n"))
      << r->body;
  // Sent on the same connection, so an answer here shows that the stream ended cleanly and left no
  // bytes behind.
  ASSERT_TRUE(c.send(post("/v1/completions", R"({"prompt":"x"})")));
  auto t = c.read();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->status, 200);
}

// Over the wire the body of a session request is not parsed in place, so the stored turns
// keep their numbers exactly as sent (escaped strings included).
TEST(ChatServer, SessionTurnsKeepTheirTextOverTheWire) {
  testsupport::TmpDir dir;
  auto sessions = server::sessions::SessionStore::init(dir.file("s"), 24000);
  ASSERT_NE(sessions, nullptr);
  runtime::StubEngine stub(std::vector<std::string>{"m1"});
  http::Handler handler;
  handler.engine = runtime::Engine(&stub);
  handler.sessions = sessions.get();
  support::LoopbackServer server;
  ASSERT_TRUE(server.start(handler));
  Client c(server->port());
  ASSERT_TRUE(c.send(post("/v1/chat/completions",
                          R"({"session":"w1","messages":[{"role":"user","content":"a\"b\u00e9","x":2.50e0}]})")));
  auto r = c.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  // Stopped before the file is read, so no request is still at work on it.
  server.stop();
  auto b = fsx::readWholeAlloc(*sessions->pathFor("w1"));
  ASSERT_TRUE(b.has_value());
  // The number keeps its spelling, 2.50e0, and the quote stays escaped, while the escaped letter
  // is stored as its two UTF-8 bytes.
  EXPECT_EQ(std::string(b->begin(), b->end()),
            "{\"v\":1,\"rev\":1,\"summary\":\"\",\"turns\":[{\"role\":\"user\",\"content\":\"a\\\"b\xC3\xA9\",\"x\":2.50e0},"
            "{\"role\":\"assistant\",\"content\":\"This is a stub response from m1.\"}]}");
}

// Memory running out after the 200 head: no second status line inside the body; the
// stream is cut and the connection ends.
TEST_F(ChatServerTest, OutOfMemoryAfterTheHeadEndsTheConnection) {
  // A bare socket is used because the test has to see each byte up to the end of the connection,
  // including anything sent after the cut.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // If the server kept the connection open, recv would give up after 10 seconds with -1 instead of
  // blocking for good, and the check in the loop would report it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Two requests: the second must never be answered on this connection.
  std::string req = post("/v1/chat/completions", "oom") + post("/v1/completions", R"({"prompt":"x"})");
  // Both requests go out together, so the second is already waiting when the first one fails.
  // MSG_NOSIGNAL turns a closed peer into an error result rather than a signal that ends the
  // program.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      EXPECT_EQ(n, 0) << "the server ends the connection";
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  // Searching from position 1 skips the first status line. A second one would be either an error
  // answer inside the body or the answer to the waiting request.
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
  EXPECT_NE(got.find("data: {}\n\n"), std::string::npos) << got;
  // The missing final chunk is how the client can tell a cut stream from a finished one.
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << "the chunked body is not ended normally: " << got;
}

// Everything the server sends until it ends the connection.
std::string readToEnd(int fd) {
  // An orderly end, an error and a timeout all return what has arrived so far, so the callers have
  // to judge the text itself.
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// The tiny generated model behind a real server on loopback, one admission slot.
class TinyServerTest : public ::testing::Test {
 protected:
  // Called by each test itself, because the context size differs between them.
  void start(std::size_t max_context) {
    ASSERT_NO_FATAL_FAILURE(tinyEngine(dir, 1, 600000, max_context, real, a_id));
    handler.engine = runtime::Engine(real.get());
    ASSERT_TRUE(server.start(handler));
  }
  void TearDown() override {
    server.stop();
  }
  // The members of a chat body whose answer is `n` forced "a" tokens.
  std::string forced(std::size_t n) const {
    // Returns members without the outer braces, so that a caller can add "stream" before closing
    // the object.
    return R"("messages":[{"role":"user","content":"hi"}],"max_tokens":)" + std::to_string(n) +
           R"(,"logit_bias":{")" + std::to_string(a_id) + R"(":100})";
  }

  testsupport::TmpDir dir;
  std::unique_ptr<runtime::RealEngine> real;
  http::Handler handler;
  support::LoopbackServer server;
  std::uint32_t a_id = 0;
};

// A client that shuts its sending side once its request is out (a half-close) still
// waits for the answer and gets all of it, whole or streamed.
TEST_F(TinyServerTest, HalfClosedClientGetsTheWholeAnswer) {
  start(256);
  for (bool stream : {false, true}) {
    int fd = support::connectLoopback(server->port(), 30);
    ASSERT_GE(fd, 0);
    const std::string req = post("/v1/chat/completions", "{" + forced(20) + (stream ? R"(,"stream":true})" : "}"));
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // Closes only the sending direction. The server sees the end of the input, but the socket can
    // still receive.
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    const std::string got = readToEnd(fd);
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    // The forced model does not stop by itself, so it runs into the limit of 20 tokens, and the
    // reason is "length" rather than "stop".
    EXPECT_NE(got.find(R"("finish_reason":"length")"), std::string::npos) << "stream=" << stream << ": " << got;
    if (stream) {
      std::size_t pieces = 0;
      // Each token arrives as one event, so counting the events with a single "a" counts the
      // tokens. A missing tail would show up as fewer than 20.
      for (std::size_t at = got.find(R"({"content":"a"})"); at != std::string::npos;
           at = got.find(R"({"content":"a"})", at + 1)) {
        ++pieces;
      }
      EXPECT_EQ(pieces, 20u) << got;
      EXPECT_TRUE(got.ends_with("data: [DONE]\n\n\r\n0\r\n\r\n")) << got;
    } else {
      EXPECT_NE(got.find(R"("content":")" + std::string(20, 'a') + "\""), std::string::npos) << got;
    }
  }
}

// A request whose client leaves stops within a token or two: with one admission slot,
// the next client is served instead of waiting for the long answer.
TEST_F(TinyServerTest, AbandonedRequestStopsWithinATokenAndFreesItsSlot) {
  // The context has to hold the 25000 tokens asked for below, so that the generation cannot end
  // early for lack of room.
  start(30000);
  // Polls every 5 ms and gives up after 60 seconds, so a condition that never comes true fails the
  // test instead of hanging it.
  auto eventually = [](auto pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  // Thousands of forced tokens: minutes of work if nobody stops it. A whole answer's
  // client is seen leaving by its reset (a plain close looks like a half-close, which
  // still waits for the answer); a streamed answer's client by the first write that
  // fails after it closed.
  for (bool stream : {false, true}) {
    int fd = support::connectLoopback(server->port(), 30);
    ASSERT_GE(fd, 0);
    const std::string req = post("/v1/chat/completions", "{" + forced(25000) + (stream ? R"(,"stream":true})" : "}"));
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // Waits until the request holds the slot. Without this the count could still be 0 from before
    // the request began, and the check after the close would pass without proving anything.
    ASSERT_TRUE(eventually([&] { return real->gateCount() == 1; }));
    if (!stream) {
      // Lingering for zero seconds makes close send a reset instead of the usual orderly end.
      linger reset_on_close{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
    }
    ::close(fd);  // the client leaves while its answer is being generated
    // The slot must be free before the next round, or that round would mistake the old request for
    // its own.
    EXPECT_TRUE(eventually([&] { return real->gateCount() == 0; })) << "the abandoned generation ended, stream=" << stream;
  }
  Client next(server->port());
  ASSERT_TRUE(next.send(post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2})")));
  auto r = next.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->body;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sessions and memories in chat
// ---------------------------------------------------------------------------

namespace {

const std::string kStubAnswer = "This is a stub response from m1.";

// Adds a session store and a memory store to the stub fixture. The session store holds a raw
// pointer to the memory store, which is destroyed first, so background work must be over before
// that.
class SessionChatTest : public ChatTest {
 protected:
  void SetUp() override {
    // The base fixture sets up the engine with m1 and m2; the stores are added to the handler
    // afterwards.
    ChatTest::SetUp();
    sessions = server::sessions::SessionStore::init(dir.file("sessions"), 24000);
    memories = server::memories::MemoryStore::init(dir.file("memories"), "m1", 4);
    ASSERT_TRUE(sessions && memories);
    sessions->mem = memories.get();
    handler.sessions = sessions.get();
    handler.memories = memories.get();
  }
  void TearDown() override { sessions->waitForCompactions(); }

  // Returns the stored file as raw text, so the tests can check its exact bytes. A file that
  // cannot be read gives "<missing>".
  std::string doc(std::string_view id) {
    auto b = fsx::readWholeAlloc(*sessions->pathFor(id));
    return b ? std::string(b->begin(), b->end()) : "<missing>";
  }

  testsupport::TmpDir dir;
  std::unique_ptr<server::sessions::SessionStore> sessions;
  std::unique_ptr<server::memories::MemoryStore> memories;
};

TEST_F(SessionChatTest, AppendsEveryExchangeExactlyAsSent) {
  const std::string body = R"({"session":"s1","messages":[{"role":"user","content":"hi","n":1.50}]})";
  EXPECT_EQ(call("/v1/chat/completions", body).status, 200);
  // The same request again: the store does not drop repeats, so the revision becomes 2 and the
  // exchange is stored twice.
  EXPECT_EQ(call("/v1/chat/completions", body).status, 200);
  const std::string turn = R"({"role":"user","content":"hi","n":1.50},{"role":"assistant","content":")" + kStubAnswer + R"("})";
  EXPECT_EQ(doc("s1"), R"({"v":1,"rev":2,"summary":"","turns":[)" + turn + "," + turn + "]}");

  const std::string invalid =
      R"x({"error":{"message":"invalid session id ([A-Za-z0-9._-]{1,64}, no leading dot)","type":"invalid_request_error"}})x";
  // These would lead outside the directory, make a hidden file or leave no name at all. They are
  // refused before anything is stored.
  for (const char* id : {"a/b", ".x", ""}) {
    Rec r = call("/v1/chat/completions", std::string(R"({"session":")") + id + R"(","messages":[]})");
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(r.body, invalid) << id;
  }
  // An id that is not a string is ignored rather than refused: the chat is answered but not
  // stored, which the count of files below confirms.
  EXPECT_EQ(call("/v1/chat/completions", R"({"session":7,"messages":[]})").status, 200);
  auto names = fsx::listDir(sessions->dir);
  EXPECT_EQ(names->size(), 1u) << "only s1 exists";
}

// Streamed answers are appended even when the client left; an engine error appends nothing.
TEST_F(SessionChatTest, StreamedAnswers) {
  // The opener and the first piece get through. The stub's whole sentence is stored all the same,
  // so the stored text does not depend on what was delivered.
  preset.fail_from = 2;
  Rec r = call("/v1/chat/completions", R"({"session":"st","stream":true,"messages":[{"role":"user","content":"q"}]})");
  EXPECT_EQ(r.ends, 1);
  EXPECT_NE(doc("st").find(kStubAnswer), std::string::npos) << doc("st");

  std::pmr::monotonic_buffer_resource arena;
  runtime::GenRequest req;
  req.model = "gone";
  req.stream = true;
  req.raw = j::obj(arena);
  // The context is filled in by hand, because the route would refuse this model before it reached
  // the session.
  http::Handler::SessCtx ctx;
  ctx.store = sessions.get();
  ctx.id = "err";
  ctx.new_turns = j::arr(arena);
  ctx.model = "gone";
  ctx.scope = "err";
  Rec plain;
  ASSERT_TRUE(handler.streamChat(arena, req, "chatcmpl-x", "gone", 5, ctx, http::Responder{&plain, &kRecVTable}));
  EXPECT_EQ(doc("err"), "<missing>");
}

// The session's file is read once per append: what the client had received by then.
Rec* g_streaming = nullptr;
// Set by readDuringAppend and compared with the final number of events to prove the order.
std::size_t g_events_at_append = 0;
// Takes the place of the store's file reader. It notes how many events are out, if a stream is
// being watched, and then reads the file as usual.
fsx::ReadWhole readDuringAppend(std::string_view path) {
  if (g_streaming != nullptr) g_events_at_append = g_streaming->events.size();
  return fsx::readWholeStatus(path);
}

// A client that sends its next request as soon as it reads [DONE] (or the finish reason)
// must find the streamed exchange stored: the append comes before those events.
TEST_F(SessionChatTest, StreamedExchangeIsStoredBeforeTheClosingEvents) {
  std::pmr::monotonic_buffer_resource arena;
  auto body = j::parse(arena, R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"q"}]})");
  ASSERT_TRUE(body.has_value());
  runtime::GenRequest req;
  req.model = "m1";
  req.stream = true;
  req.raw = *body;
  http::Handler::SessCtx ctx;
  ctx.store = sessions.get();
  ctx.id = "order";
  ctx.new_turns = *j::get(*body, "messages");
  ctx.model = "m1";
  ctx.scope = "order";
  Rec rec;
  // The hook has to be in place before the stream starts. Both parts are undone right after it, as
  // rec is local to this test.
  g_streaming = &rec;
  sessions->reader = readDuringAppend;
  ASSERT_TRUE(handler.streamChat(arena, req, "chatcmpl-x", "m1", 5, ctx, http::Responder{&rec, &kRecVTable}));
  g_streaming = nullptr;
  sessions->reader = fsx::readWholeStatus;
  ASSERT_GE(rec.events.size(), 3u);
  EXPECT_NE(rec.events[rec.events.size() - 2].find(R"("finish_reason":"stop")"), std::string::npos);
  EXPECT_EQ(rec.events.back(), kDone);
  // The answer has ten events, so eight must be out at the append: the opener and the seven
  // pieces.
  EXPECT_EQ(g_events_at_append, rec.events.size() - 2) << "appended before the finish chunk and [DONE]";
  EXPECT_EQ(doc("order"), R"({"v":1,"rev":1,"summary":"","turns":[{"role":"user","content":"q"},)"
                          R"({"role":"assistant","content":")" + kStubAnswer + R"("}]})");
}

TEST_F(SessionChatTest, RecalledMemoriesLandRightBeforeTheNewTurns) {
  ASSERT_TRUE(memories->add(*handler.engine, "u", "fact a", "manual"));
  ASSERT_TRUE(memories->add(*handler.engine, "u", "fact b", "manual"));
  std::pmr::monotonic_buffer_resource arena;
  auto stored = j::parse(arena, R"([{"role":"user","content":"old"}])");
  // Gives the session an earlier exchange, so the joined messages show where history ends and the
  // new turns begin.
  ASSERT_TRUE(sessions->append("s2", stored->items(), "old answer"));

  const std::string text = R"({"session":"s2","user":"u","messages":[{"role":"system","content":"sys"},{"role":"user","content":"new q"}]})";
  auto body = j::parse(arena, text);
  // The members are copied into a second object, because joinSession replaces its messages. The
  // parsed body stays as it was and is used again further down.
  j::Value work = j::obj(arena);
  for (const auto& m : body->members()) ASSERT_TRUE(j::put(work, m.key, m.value));
  http::Request req;
  req.body = text;
  auto joined = handler.joinSession(arena, text, *body, work, "s2", "m1");
  ASSERT_TRUE(joined.has_value() && joined->has_value());
  // The scope comes from "user" when the request has one, and the facts were stored under the same
  // name.
  EXPECT_EQ((*joined)->scope, "u");
  // The request's system message stays in front, then comes the stored history, then the recalled
  // facts, and the new question is last.
  EXPECT_EQ(std::string(*j::stringify(arena, *j::get(work, "messages"))),
            R"([{"role":"system","content":"sys"},{"role":"user","content":"old"},)"
            R"({"role":"assistant","content":"old answer"},)"
            R"({"role":"system","content":"Long-term memory (may be relevant):\n- fact a\n- fact b"},)"
            R"({"role":"user","content":"new q"}])");
  // Neither the system message nor the recalled facts belong to the new turns, so they would not
  // be stored again with each exchange.
  EXPECT_EQ(std::string(*j::stringify(arena, (*joined)->new_turns)), R"([{"role":"user","content":"new q"}])");

  // No user message among the new turns, or memories off: nothing is injected.
  handler.memories = nullptr;
  // Built afresh, because the first join has already changed the messages in work.
  work = j::obj(arena);
  for (const auto& m : body->members()) ASSERT_TRUE(j::put(work, m.key, m.value));
  ASSERT_TRUE(handler.joinSession(arena, text, *body, work, "s2", "m1").has_value());
  EXPECT_EQ(std::string(*j::stringify(arena, *j::get(work, "messages"))).find("Long-term"), std::string::npos);
}

// The compaction trigger: strictly more than the byte limit, or more turns than the turn limit.
TEST_F(SessionChatTest, CompactionTrigger) {
  const std::string msg = R"({"role":"user","content":"q"})";
  const std::string answer = R"({"role":"assistant","content":")" + kStubAnswer + R"("})";
  auto seed = [&](std::string_view id, std::size_t turns_bytes) {
    // turns = [filler, msg, answer]; its JSON text is exactly turns_bytes long.
    const std::string empty_filler = R"({"role":"user","content":""})";
    // Counts all but the filler's own text: two brackets, three messages and two commas. The
    // filler gets turns_bytes minus this many letters, so the list reaches the wanted length only
    // once the exchange has been added.
    std::size_t fixed = 2 + empty_filler.size() + 1 + msg.size() + 1 + answer.size();
    std::string filler = R"({"role":"user","content":")" + std::string(turns_bytes - fixed, 'x') + R"("})";
    // Written straight to the session's file, so preparing it neither counts as an exchange nor
    // starts a compaction.
    ASSERT_TRUE(server::sessions::SessionStore::writeAtomic(
        *sessions->pathFor(id), R"({"v":1,"rev":1,"summary":"","turns":[)" + filler + "]}"));
  };
  seed("exact", 24000);
  // The exchange brings the list to exactly 24000 bytes, which is the limit but not above it.
  call("/v1/chat/completions", R"({"session":"exact","messages":[)" + msg + "]}");
  sessions->waitForCompactions();
  EXPECT_EQ(sessions->compactions_started.load(), 0u);
  seed("over", 24001);
  call("/v1/chat/completions", R"({"session":"over","messages":[)" + msg + "]}");
  // The work runs in the background, so the counter is read only after waiting for it.
  sessions->waitForCompactions();
  // One byte more is enough. The counter adds up over the whole test, so the last part starts from
  // 1.
  EXPECT_EQ(sessions->compactions_started.load(), 1u);

  sessions->max_turns = 4;
  // Each exchange adds two turns, giving 2, 4 and then 6. Four turns are still within the limit,
  // so the third exchange is the one that raises the counter to 2.
  for (int exchange = 1; exchange <= 3; ++exchange) {
    call("/v1/chat/completions", R"({"session":"turns","messages":[)" + msg + "]}");
    sessions->waitForCompactions();
    EXPECT_EQ(sessions->compactions_started.load(), exchange < 3 ? 1u : 2u) << exchange;
  }
}

}  // namespace
