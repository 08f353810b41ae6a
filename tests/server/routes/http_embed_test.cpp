// The embeddings, rerank and score routes: input checks and their 400 messages, the caps
// on a request's work, answer shapes on the stub engine, the shaping of vectors, rankings
// and decisions, engine failures mapped to statuses, and the routes on generated tiny
// hybrid and Gemma4 models.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory_resource>
#include <string>

#include "api/jsonutil.h"
#include "runtime/runtime.h"
#include "server/http.h"
#include "support/gemma4_gen.h"
#include "support/model_gen.h"
#include "support/recording_responder.h"
#include "support/tmpdir.h"

namespace http = server::http;
namespace j = api::jsonutil;

namespace {

// v is parsed with the arena of the Routes that made the answer, so it is to be read while that
// object lives. It keeps its default value if the body is not JSON.
struct Answer {
  int status = 0;
  std::string body;
  j::Value v;
};

// Sends requests to one handler over one engine. The arena is shared by all the calls and gives
// memory back only when the object goes, so parsed answers from earlier posts stay usable beside
// later ones.
class Routes {
 public:
  explicit Routes(runtime::Engine eng) { handler.engine = eng; }

  // Runs one POST and checks that it was answered exactly once with a body that parses as JSON.
  // This holds for error answers too, so a test that expects a 400 also proves the error body is
  // well formed.
  Answer post(std::string_view path, std::string_view body) {
    http::Request req;
    req.method = "POST";
    req.target = path;
    req.body = body;
    testsupport::RecordedAnswer rec;
    EXPECT_TRUE(handler.handleInner(arena, req, rec.responder()));
    EXPECT_EQ(rec.calls, 1) << path << " " << body;
    Answer a{rec.status, rec.body, {}};
    auto v = j::parse(arena, a.body);
    EXPECT_TRUE(v) << a.body;
    if (v) a.v = *v;
    return a;
  }

  http::Handler handler;
  std::pmr::monotonic_buffer_resource arena;
};

// Gives an empty string when the answer has no error object or no string message, so a successful
// answer fails a comparison with an expected text instead of stopping the test.
std::string message(const Answer& a) {
  auto err = j::get(a.v, "error");
  return err ? std::string(j::getStr(*err, "message").value_or("")) : std::string();
}

// An entry that is not a number becomes NaN and keeps its place. Positions then still match the
// source array, and a later EXPECT_NEAR on that entry fails.
std::vector<double> numbersOf(const j::Value& arr) {
  std::vector<double> out;
  for (const j::Value& x : arr.items()) out.push_back(j::asF64(x).value_or(std::nan("")));
  return out;
}

// The order of the members matters: routes holds an engine built from the address of stub, so stub
// must be constructed first and destroyed last.
struct StubRig {
  runtime::StubEngine stub{std::vector<std::string>{"m1", "m2"}};
  Routes routes{runtime::Engine(&stub)};
};

// ---- shaping --------------------------------------------------------------------------------

TEST(EmbedShaping, CutThenNormalise) {
  // 3, 4, 12 gives whole lengths both ways: cut to two values the length is 5, uncut it is 13.
  // Normalising before the cut would give 3/13 and 4/13 instead of 0.6 and 0.8.
  const std::vector<float> v = {3, 4, 12};
  auto two = http::embeddingAnswer(v, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NEAR(two[0], 0.6, 1e-12);
  EXPECT_NEAR(two[1], 0.8, 1e-12);
  // As the route writes it: shortest round-trip digits, so 3 x (1/5) shows its last bit;
  // read back, it is 0.6 within a tolerance.
  std::pmr::monotonic_buffer_resource arena;
  j::Value arr = j::arr(arena);
  for (double x : two) ASSERT_TRUE(j::append(arr, j::Value::float_(x)));
  const std::string text(*j::stringify(arena, arr));
  EXPECT_EQ(text, "[0.6000000000000001,0.8]");
  auto back = numbersOf(*j::parse(arena, text));
  EXPECT_NEAR(back[0], 0.6, 1e-12);
  EXPECT_NEAR(back[1], 0.8, 1e-12);
  auto all = http::embeddingAnswer(v, std::nullopt);
  EXPECT_NEAR(all[2], 12.0 / 13.0, 1e-12);
  // A size beyond the vector's own neither pads nor fails; the three values stay three.
  EXPECT_EQ(http::embeddingAnswer(v, 7).size(), 3u);
  // A zero vector has no length to divide by and comes back as zeros, not as NaN.
  EXPECT_EQ(http::embeddingAnswer(std::vector<float>{0, 0}, std::nullopt), (std::vector<double>{0, 0}));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Equal scores keep their input order: 1 leads with 0.9, then 0 comes before 2, and the limit of
  // 2 drops the last.
  EXPECT_EQ(http::rerankOrder(std::vector<float>{0.2f, 0.9f, 0.2f}, 2), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(http::rerankOrder(std::vector<float>{0.2f, 0.9f, 0.2f}, 3), (std::vector<std::size_t>{1, 0, 2}));
  // NaN scores go behind every real one, in input order among themselves. A limit of 9 over four
  // scores returns all four.
  EXPECT_EQ(http::rerankOrder(std::vector<float>{nan, 0.1f, nan, 0.5f}, 9), (std::vector<std::size_t>{3, 1, 0, 2}));

  // On a tie the first of the highest wins, so index 1 and not 2.
  EXPECT_EQ(http::scoreDecision(std::vector<double>{0.3, 0.5, 0.5}), 1u);
  EXPECT_EQ(http::scoreDecision(std::vector<double>{0.5, std::nan(""), 0.4}), 0u);
  // A leading NaN must not be kept as the best so far. Comparisons with NaN are false, so a plain
  // "greater than" search starting at index 0 would never move on to 0.4.
  EXPECT_EQ(http::scoreDecision(std::vector<double>{std::nan(""), 0.4}), 1u);
  EXPECT_EQ(http::scoreDecision(std::vector<double>{}), std::nullopt);
}

// ---- the stub engine ---------------------------------------------------------------------------

TEST(EmbedRoutes, EmbeddingsOnTheStub) {
  StubRig rig;
  // No model is named, and the answer shows m1, the first of the stub's two. The whole body is
  // compared, which fixes the order of keys and the way whole numbers are written, 1 and not 1.0.
  Answer a = rig.routes.post("/v1/embeddings", R"({"input":"hello"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            R"({"object":"list","model":"m1","data":[{"object":"embedding","index":0,"embedding":[1,0,0,0,0,0,0,0]}],)"
            R"("usage":{"prompt_tokens":2,"total_tokens":2}})");

  // "dimensions" cuts only as an integer above 0.
  struct Row {
    // Raw JSON text pasted into the body, so a row can hold a string, null or a number too large
    // for an integer type.
    const char* dims;
    std::size_t len;
  };
  // The stub's vectors have 8 values. A value that cannot be used leaves all 8 with status 200; it
  // is not treated as an error.
  for (const Row& r : {Row{"2", 2}, Row{"0", 8}, Row{"-1", 8}, Row{"2.5", 8}, Row{"\"2\"", 8}, Row{"null", 8},
                       Row{"99999999999999999999999", 8}}) {
    Answer d = rig.routes.post("/v1/embeddings", std::string(R"({"model":"m2","input":["a","b"],"dimensions":)") +
                                                     r.dims + "}");
    ASSERT_EQ(d.status, 200) << r.dims;
    auto data = j::get(d.v, "data")->items();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(j::get(data[1], "index")->intValue(), 1);
    EXPECT_EQ(j::get(data[0], "embedding")->items().size(), r.len) << r.dims;
  }

  // An empty list is a valid request, answered with no data and zero tokens.
  Answer empty = rig.routes.post("/v1/embeddings", R"({"input":[]})");
  EXPECT_EQ(empty.body, R"({"object":"list","model":"m1","data":[],"usage":{"prompt_tokens":0,"total_tokens":0}})");

  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  // An empty msg marks the row that expects 404 for an unknown model; its text is not compared.
  struct Bad {
    std::string body;
    std::string msg;
  };
  // Which of these two texts applies depends on the outer shape: items when the input is an array,
  // object when it is a single object, even if the same field is at fault.
  const std::string items = "'input' items must be strings or objects with 'text' and/or 'image' (data URL or base64)";
  const std::string object = "'input' object needs 'text' and/or 'image'";
  // "abc" is not whole base64, since three characters lack their padding, and good text beside it
  // does not rescue the object. Web addresses are refused whatever the case of their scheme; the
  // route takes image bytes, not links.
  const Bad bad[] = {
      {R"({})", "'input' is required"},
      {R"({"input":5})", "'input' must be a string, array, or object"},
      {R"({"input":[1]})", items},
      {R"({"input":{}})", object},
      {R"({"input":{"text":""}})", object},
      {R"({"input":{"image":"abc"}})", object},
      {R"({"input":{"text":"x","image":"abc"}})", object},
      {R"({"input":{"image":"https://example.com/a.png"}})", object},
      {R"({"input":{"image":"HTTP://example.com/a.png"}})", object},
      {R"({"input":[{"text":"x"},{"image":"#"}]})", items},
      {R"({"input":"x","model":"nope"})", ""},
  };
  for (const Bad& b : bad) {
    Answer r = rig.routes.post("/v1/embeddings", b.body);
    if (b.msg.empty()) {
      EXPECT_EQ(r.status, 404) << b.body;
      continue;
    }
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(message(r), b.msg) << b.body;
  }
  // Images that can be read: a data URL, plain base64, and the empty string (zero bytes,
  // left to the engine's decoder).
  for (const char* img : {"data:image/png;base64,iVBORw0KGgo=", "iVBORw0KGgo=", ""}) {
    Answer r = rig.routes.post("/v1/embeddings", std::string(R"({"input":{"image":")") + img + R"("}})");
    EXPECT_EQ(r.status, 200) << img;
  }
}

TEST(EmbedRoutes, RerankOnTheStub) {
  StubRig rig;
  // The two results shown score the same, 0.5, so their order is that of the documents, and top_n
  // leaves out the third.
  Answer a = rig.routes.post("/v1/rerank", R"({"query":"q","documents":["abcd","x","y"],"top_n":2})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            R"({"model":"m1","results":[{"index":0,"relevance_score":0.5},{"index":1,"relevance_score":0.5}],)"
            R"("usage":{"prompt_tokens":4,"total_tokens":4}})");
  // A top_n that is not an integer above 0 is ignored and all three documents are ranked. The
  // query is given as an object here, which is accepted as well as a plain string.
  for (const char* top : {"0", "-1", "2.5", "\"1\""}) {
    Answer all = rig.routes.post("/v1/rerank", std::string(R"({"query":{"text":"q"},"documents":["a","b","c"],"top_n":)") +
                                                   top + "}");
    ASSERT_EQ(all.status, 200);
    EXPECT_EQ(j::get(all.v, "results")->items().size(), 3u) << top;
  }
  // No documents is an empty ranking, not an error, as with an empty embeddings input.
  Answer none = rig.routes.post("/v1/rerank", R"({"query":"q","documents":[]})");
  EXPECT_EQ(none.body, R"({"model":"m1","results":[],"usage":{"prompt_tokens":0,"total_tokens":0}})");

  // The rows with an empty documents list show that the query is checked even when there is
  // nothing to rank: the same list with a good query answered 200 above.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"documents":[]})", "'query' (string or {text/image} object) is required"},
      {R"({"query":7,"documents":[]})", "'query' (string or {text/image} object) is required"},
      {R"({"query":"q"})", "'documents' is required"},
      {R"({"query":"q","documents":"d"})", "'documents' must be an array"},
      {R"({"query":"q","documents":["d",{"image":"abc"}]})",
       "'documents' items must be strings or objects with 'text' and/or 'image'"},
  };
  for (auto [body, msg] : bad) {
    Answer r = rig.routes.post("/v1/rerank", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(message(r), msg) << body;
  }
}

TEST(EmbedRoutes, ScoreOnTheStub) {
  StubRig rig;
  // Two equal choices are scored separately as 2/3 and 1/3, but the probabilities object has room
  // for one "yes". The later value replaces the earlier, so it holds 1/3 while scores keeps both.
  Answer yes = rig.routes.post("/v1/score", R"({"query":"ok?","choices":["yes","yes"]})");
  ASSERT_EQ(yes.status, 200) << yes.body;
  EXPECT_EQ(std::string(j::getStr(yes.v, "decision").value_or("")), "yes");
  auto probs = j::get(yes.v, "probabilities");
  ASSERT_EQ(probs->members().size(), 1u);
  EXPECT_NEAR(j::asF64(*j::get(*probs, "yes")).value(), 1.0 / 3.0, 1e-12);
  auto scores = numbersOf(*j::get(yes.v, "scores"));
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_NEAR(scores[0], 2.0 / 3.0, 1e-12);
  // Comparing the first 40 characters fixes the order of the leading keys without spelling out the
  // digits of the fractions.
  EXPECT_EQ(yes.body.substr(0, 40), R"({"object":"score","model":"m1","decision)");
  EXPECT_NE(yes.body.find(R"("usage":{"prompt_tokens":16,"total_tokens":16})"), std::string::npos);

  // Label mode wins over choices; apply_softmax 0 is not false.
  Answer labels = rig.routes.post("/v1/score",
                                  R"({"query":"q","choices":["a"],"label_token_ids":[5,0],"apply_softmax":0})");
  ASSERT_EQ(labels.status, 200) << labels.body;
  // The doubled bracket is the point: label mode nests its scores, one inner list with a value for
  // each label id, where choices give a flat list.
  EXPECT_EQ(labels.body.substr(0, 44), R"({"object":"score","model":"m1","scores":[[0.)");
  EXPECT_EQ(j::get(labels.v, "scores")->items()[0].items().size(), 2u);
  // In label mode the decision key is absent altogether, unlike the empty choices below, where it
  // is present and null.
  EXPECT_FALSE(j::get(labels.v, "decision"));

  // No choices on the stub, which counts none: no decision and no values.
  Answer empty = rig.routes.post("/v1/score", R"({"query":"q","choices":[]})");
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(j::get(empty.v, "decision")->isNull());

  // The checks on an entry tell three faults apart: not an integer (1.5, and 1e30 because of its
  // exponent form), negative, and too large. The long digit strings fit no 64-bit integer yet are
  // still sorted by their sign into the last two.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"choices":["a","b"]})", "'query' (string) is required"},
      {R"({"query":1,"choices":["a","b"]})", "'query' (string) is required"},
      {R"({"query":"q"})", "'choices' (array of strings) or 'label_token_ids' (array of ints) is required"},
      {R"({"query":"q","choices":"a"})", "'choices' must be an array of strings"},
      {R"({"query":"q","choices":["a",1]})", "'choices' entries must be strings"},
      {R"({"query":"q","label_token_ids":null})", "'label_token_ids' must be an array of integers"},
      {R"({"query":"q","label_token_ids":[1,1.5]})", "'label_token_ids' entries must be integers"},
      {R"({"query":"q","label_token_ids":[1e30]})", "'label_token_ids' entries must be integers"},
      {R"({"query":"q","label_token_ids":[-1]})", "'label_token_ids' entries must be non-negative integers"},
      {R"({"query":"q","label_token_ids":[-99999999999999999999999]})",
       "'label_token_ids' entries must be non-negative integers"},
      // Beyond 32 bits: refused rather than cut to the low bits (4294967338 would be 42).
      {R"({"query":"q","label_token_ids":[4294967338]})", "'label_token_ids' entries must not exceed 4294967295"},
      {R"({"query":"q","label_token_ids":[99999999999999999999999]})",
       "'label_token_ids' entries must not exceed 4294967295"},
  };
  for (auto [body, msg] : bad) {
    Answer r = rig.routes.post("/v1/score", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(message(r), msg) << body;
  }
  // 4294967295 is 2^32 - 1, the largest id the route lets through. The stub does not hold it
  // against a vocabulary; the real engine does, as the last test shows with 999999.
  Answer top = rig.routes.post("/v1/score", R"({"query":"q","label_token_ids":[4294967295]})");
  EXPECT_EQ(top.status, 200);
}

// ---- the real engine ------------------------------------------------------------------------------

struct RealRig {
  // Members are destroyed in reverse order, so routes goes before the engine it points to, and the
  // engine before the directory that holds its model files.
  testsupport::TmpDir dir;
  std::unique_ptr<runtime::RealEngine> eng;
  std::unique_ptr<Routes> routes;
  // Writes a tiny model and starts an engine on its directory. Models are addressed by file name
  // without the extension, so "tiny" is tiny.gguf. Tests may write further files into dir after
  // construction and ask for them the same way.
  RealRig() {
    auto r = testsupport::ModelRecipe::tiny("qwen35");
    // Reranking needs yes and no tokens. A model generated without these words is refused, which a
    // later test relies on.
    r.extra_words = {"yes", "no"};
    EXPECT_TRUE(testsupport::generateModel(r).write(dir.file("tiny.gguf")));
    runtime::RealEngineConfig cfg;
    cfg.models_dir = dir.path();
    cfg.default_model = "tiny";
    cfg.max_inflight = 2;
    cfg.queue_timeout_ms = 5000;
    eng = std::make_unique<runtime::RealEngine>(cfg);
    routes = std::make_unique<Routes>(runtime::Engine(eng.get()));
  }
  // The size of a model's vocabulary (the model stays loaded).
  std::size_t vocab(std::string_view id = "tiny") {
    // A failed load is reported with the engine's message and gives 0. The release pairs with the
    // getOrLoad above it.
    runtime::ErrMsg e;
    auto got = eng->getOrLoad(id, e);
    EXPECT_TRUE(got) << e.msg;
    if (!got) return 0;
    (*got)->release();
    return (*got)->vocab;
  }
};

TEST(EmbedRoutes, OnATinyHybridModel) {
  RealRig rig;
  // 64 is shorter than the model's own vectors, so the values are cut and then scaled again; the
  // sum of squares below would fall short of 1 if the scaling came first.
  Answer a = rig.routes->post("/v1/embeddings", R"({"input":["hello world","x"],"dimensions":64})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto data = j::get(a.v, "data")->items();
  ASSERT_EQ(data.size(), 2u);
  for (const j::Value& item : data) {
    auto v = numbersOf(*j::get(item, "embedding"));
    ASSERT_EQ(v.size(), 64u);
    double s = 0;
    for (double x : v) s += x * x;
    EXPECT_NEAR(s, 1.0, 1e-9);
  }
  auto usage = j::get(a.v, "usage");
  // Two inputs this short come to more than 20 tokens because the count includes the instruction
  // and chat wrapping put around each.
  EXPECT_GT(j::get(*usage, "prompt_tokens")->intValue(), 20);

  Answer r = rig.routes->post("/v1/rerank", R"({"query":"hello","documents":["world","the answer"],"top_n":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto results = j::get(r.v, "results")->items();
  ASSERT_EQ(results.size(), 1u);
  const double score = j::asF64(*j::get(results[0], "relevance_score")).value();
  // Strict bounds on both sides: a score stuck at 0 or 1 fails, and so does NaN, for which both
  // comparisons are false.
  EXPECT_GT(score, 0.0);
  EXPECT_LT(score, 1.0);

  Answer s = rig.routes->post("/v1/score", R"({"query":"the sky","choices":["red","blue"]})");
  ASSERT_EQ(s.status, 200) << s.body;
  auto probs = numbersOf(*j::get(s.v, "scores"));
  // The scores are shares among the given choices, so two of them add up to 1. The tolerance is
  // wider than in the stub test, since these come from a real model run.
  EXPECT_NEAR(probs[0] + probs[1], 1.0, 1e-6);

  // Engine refusals mapped to statuses: the count checks (400, before loading), an
  // unknown model (404).
  Answer empty = rig.routes->post("/v1/score", R"({"query":"q","label_token_ids":[]})");
  // The refusal comes from the engine, not the route: the stub above answered 200 to an empty list
  // of choices.
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(message(empty), "'label_token_ids' must contain between 1 and 1024 entries");
  Answer one = rig.routes->post("/v1/score", R"({"query":"q","choices":["a"]})");
  EXPECT_EQ(one.status, 400);
  EXPECT_EQ(message(one), "'choices' must contain between 2 and 26 entries");
  Answer nf = rig.routes->post("/v1/rerank", R"({"model":"zz","query":"q","documents":["d"]})");
  EXPECT_EQ(nf.status, 404);
}

// Requests over the caps on their work answer 400 naming the cap, before anything runs:
// more inputs or documents than a request may carry (on any engine; the cap itself is
// taken), prompts of more tokens than it may run, and score counts out of their ranges.
TEST(EmbedRoutes, RequestsOverTheirCapsAreRefused) {
  // Builds a JSON array of n copies of item, with a comma before each but the first; n = 0 gives
  // "[]". The item is not escaped, so it must hold no quotes or backslashes.
  auto list = [](std::size_t n, std::string_view item) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s.append(i == 0 ? "\"" : ",\"").append(item).append("\"");
    return s + "]";
  };
  // The first 1 is written before the loop, so n must be at least 1. ids(3) gives [1,1,1].
  auto ids = [](std::size_t n) {
    std::string s = "[1";
    for (std::size_t i = 1; i < n; ++i) s += ",1";
    return s + "]";
  };
  struct Row {
    const char* path;
    std::string body;
    int status;
    std::string message;
  };
  const std::size_t cap = runtime::kMaxEmbedInputs;
  // The messages below spell out 2048, so a change of the constant stops the test here rather than
  // in a puzzling text mismatch.
  ASSERT_EQ(cap, 2048u);
  // Each route is tried with one item too many and with exactly the cap, so an off-by-one in
  // either direction shows.
  const Row listed[] = {
      {"/v1/embeddings", R"({"input":)" + list(cap + 1, "x") + "}", 400,
       "'input' may hold at most 2048 items; send the rest in further requests"},
      {"/v1/embeddings", R"({"input":)" + list(cap, "x") + "}", 200, ""},
      {"/v1/rerank", R"({"query":"q","documents":)" + list(cap + 1, "x") + "}", 400,
       "'documents' may hold at most 2048 items; send the rest in further requests"},
      {"/v1/rerank", R"({"query":"q","documents":)" + list(cap, "x") + "}", 200, ""},
  };
  StubRig stub;
  for (const Row& r : listed) {
    Answer a = stub.routes.post(r.path, r.body);
    // An accepted answer carries 2048 entries, so just the start of the body is printed on
    // failure.
    EXPECT_EQ(a.status, r.status) << r.path << " " << a.body.substr(0, 200);
    if (r.status == 400) {
      EXPECT_EQ(message(a), r.message) << r.path;
    }
  }

  // On the real engine: prompts of about 1.5 times the token cap, in few inputs.
  RealRig rig;
  std::string text;
  // 4096 repeats of four characters, 16384 in all, so that a few inputs are enough to pass the
  // token cap.
  for (int i = 0; i < 4096; ++i) text += "a b ";
  runtime::ErrMsg e;
  // The tokens are counted by the model's own tokenizer, so the test does not depend on how it
  // splits the text.
  const std::size_t per = rig.eng->tokenize("tiny", text, e)->size();
  // Dividing 1.5 times the cap by the tokens in one text, plus one for the rounding down, puts the
  // total above the cap without counting any wrapping. With a cap of 65536 and, say, 8192 tokens
  // per text, that is 98304 / 8192 + 1 = 13 inputs.
  const std::size_t n = runtime::kMaxEmbedTokens * 3 / 2 / per + 1;
  // With more items than this the limit on their number would answer first, and the token limit
  // would go untested.
  ASSERT_LE(n, cap);
  const std::string over =
      "the request's prompts come to more than 65536 tokens (each input counted with its instruction and chat "
      "wrapping); send fewer or shorter inputs";
  // The score rows sit one past their upper limits: 27 choices against 26, and 1025 label ids
  // against 1024.
  const Row real[] = {
      {"/v1/embeddings", R"({"input":)" + list(n, text) + "}", 400, over},
      {"/v1/rerank", R"({"query":"q","documents":)" + list(n, text) + "}", 400, over},
      {"/v1/score", R"({"query":"q","choices":)" + list(27, "c") + "}", 400,
       "'choices' must contain between 2 and 26 entries"},
      {"/v1/score", R"({"query":"q","label_token_ids":)" + ids(1025) + "}", 400,
       "'label_token_ids' must contain between 1 and 1024 entries"},
  };
  for (const Row& r : real) {
    Answer a = rig.routes->post(r.path, r.body);
    EXPECT_EQ(a.status, r.status) << r.path << " " << a.body.substr(0, 200);
    EXPECT_EQ(message(a), r.message) << r.path;
  }
}

TEST(EmbedRoutes, ModelWithoutCpuWeights) {
  RealRig rig;
  // A second file the hybrid runner cannot take: a family that builds nothing.
  {
    // The same tiny recipe with its architecture name changed, so the file reads as a proper model
    // but belongs to the family registered below.
    testsupport::GenModel m = testsupport::generateModel(testsupport::ModelRecipe::tiny("qwen35"));
    m.set("general.architecture", testsupport::GgufValue::str("otherfam"));
    ASSERT_TRUE(m.write(rig.dir.file("other.gguf")));
  }
  // Adds nothing to the base class, so the model loads but offers none of what these routes need.
  struct Empty : runtime::FamilyModel {};
  // Ties the architecture name written into the file to a builder. It has to be in place before
  // the first request for "other", which is what loads the model.
  rig.eng->families.insert(rig.eng->families.begin(),
                           runtime::Family{"other", {"otherfam"},
                                           [](runtime::RealEngine&, std::string_view, const gguf::ModelFile&,
                                              runtime::ErrMsg&) -> Result<runtime::FamilyBuild> {
                                             // The build succeeds with just an object and a
                                             // vocabulary size. The refusals below therefore come
                                             // from what the model lacks, not from a failed load.
                                             runtime::FamilyBuild b;
                                             b.obj = std::make_unique<Empty>();
                                             b.vocab = 16;
                                             return b;
                                           }});
  Answer a = rig.routes->post("/v1/embeddings", R"({"model":"other","input":"x"})");
  // A model that cannot embed or rerank is the request's choice to change.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(message(a), "model 'other' cannot embed or rerank (it has no CPU weights)");
  Answer r = rig.routes->post("/v1/rerank", R"({"model":"other","query":"x","documents":["y"]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "model 'other' cannot embed or rerank (it has no CPU weights)");
  // So is one that cannot score, whichever form the request takes.
  for (const char* body : {R"({"model":"other","query":"x","label_token_ids":[1]})",
                           R"({"model":"other","query":"x","choices":["a","b"]})"}) {
    // Both forms get the same refusal although their inputs are valid, so the model's family
    // decides and not the shape of the request.
    Answer s = rig.routes->post("/v1/score", body);
    EXPECT_EQ(s.status, 400) << body;
    EXPECT_EQ(message(s), "scoring is not supported for model 'other' in this release "
                          "(supported families: qwen3.5, spark)")
        << body;
  }
}

// A Gemma4 model runs none of these routes: each answers 400 naming what it runs on, so
// the client picks another model instead of retrying.
TEST(EmbedRoutes, Gemma4ModelIsRefusedAsTheClientsChoice) {
  RealRig rig;
  // Written after the engine was built and still found by its name, g4.
  ASSERT_TRUE(testsupport::generateGemma4(testsupport::Gemma4Recipe::tiny()).write(rig.dir.file("g4.gguf")));
  const std::string cannot_embed = "model 'g4' cannot embed or rerank (it has no CPU weights)";
  const std::string cannot_score =
      "scoring is not supported for model 'g4' in this release (supported families: qwen3.5, spark)";
  // The message is a reference to one of the two strings above, which outlive the table, so rows
  // with the same refusal share one text.
  struct Row {
    const char* path;
    const char* body;
    const std::string& message;
  } rows[] = {
      {"/v1/embeddings", R"({"model":"g4","input":"x"})", cannot_embed},
      {"/v1/rerank", R"({"model":"g4","query":"x","documents":["y"]})", cannot_embed},
      {"/v1/score", R"({"model":"g4","query":"the sky","choices":["red","blue"]})", cannot_score},
      {"/v1/score", R"({"model":"g4","query":"the sky","label_token_ids":[5]})", cannot_score},
  };
  for (const Row& r : rows) {
    Answer a = rig.routes->post(r.path, r.body);
    // The body goes into the failure output as well, because with a wrong status it is the body
    // that says what the engine objected to.
    EXPECT_EQ(a.status, 400) << r.path << " " << r.body << " " << a.body;
    EXPECT_EQ(message(a), r.message) << r.path << " " << r.body;
  }
}

// A chat request whose image cannot be used answers 400 naming the part.
TEST(EmbedRoutes, UnusableChatMediaIsTheClientsError) {
  RealRig rig;
  // The url is neither a data URL nor base64 text, as a colon is not in that alphabet. The two
  // indexes in the message count from 0: first message, second content part.
  Answer a = rig.routes->post(
      "/v1/chat/completions",
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"},{"type":"image_url","image_url":{"url":"ftp://x"}}]}]})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(message(a), "messages[0].content[1].image_url.url could not be resolved to image bytes");
  // 4294967338 is 2^32 + 42. Cut to 32 bits it would become token 42 and bias the wrong token
  // without a word, so the key must be refused whole.
  Answer b = rig.routes->post("/v1/chat/completions",
                              R"({"messages":[{"role":"user","content":"hi"}],"logit_bias":{"4294967338":1}})");
  EXPECT_EQ(b.status, 400);
  // The bound in the message is the model's real vocabulary size, so it is asked of the engine
  // rather than written down.
  EXPECT_EQ(message(b), "'logit_bias' key 4294967338 is not a token id of model 'tiny' (ids are decimal numbers "
                        "below " + std::to_string(rig.vocab()) + ")");
}

// Requests no retry can mend answer 400 with the engine's words, never 500 or 503 (which
// clients retry).
TEST(EmbedRoutes, RequestMistakesAreTheClientsError) {
  RealRig rig;
  // The same recipe as tiny but without the added words yes and no, which makes it the model that
  // cannot rerank.
  ASSERT_TRUE(testsupport::generateModel(testsupport::ModelRecipe::tiny("qwen35")).write(rig.dir.file("plain.gguf")));
  // message holds the start of the expected text. In the image rows "AAAA" is valid base64 for
  // three zero bytes, which are no PNG, yet the answer names the missing projector or the bad bias
  // key and not the picture.
  struct Row {
    const char* path;
    std::string body;
    std::string message;
  } rows[] = {
      {"/v1/chat/completions", "{}", "prompt is empty"},
      {"/v1/completions", R"({"prompt":""})", "prompt is empty"},
      {"/v1/score", R"({"query":"q","choices":["a"]})", "'choices' must contain between 2 and 26 entries"},
      {"/v1/score", R"({"query":"q","label_token_ids":[3,999999]})",
       "label token id 999999 is out of range for model 'tiny' (vocab "},  // then the size
      {"/v1/rerank", R"({"model":"plain","query":"q","documents":["d"]})",
       "model 'plain' lacks yes/no tokens for reranking"},
      {"/v1/chat/completions",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}]})",
       "no mmproj for model 'tiny' (vision not available)"},
      // The media path checks the bias before it looks for a projector.
      {"/v1/chat/completions",
       R"({"messages":[{"role":"user","content":[{"type":"image_url",)"
       R"("image_url":{"url":"data:image/png;base64,AAAA"}}]}],"logit_bias":{"999999999":1}})",
       "'logit_bias' key 999999999 is not a token id of model 'tiny'"},
  };
  for (const Row& r : rows) {
    Answer a = rig.routes->post(r.path, r.body);
    EXPECT_EQ(a.status, 400) << r.path << " " << r.body << " " << a.body;
    // A prefix is compared because some texts go on with the vocabulary size, which the table does
    // not know.
    EXPECT_TRUE(message(a).starts_with(r.message)) << r.path << " " << r.body << " " << message(a);
  }
}

}  // namespace
