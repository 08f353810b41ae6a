// The routes of the engine's non-generating model uses: /v1/embeddings (vectors cut to
// "dimensions", then L2-normalised), /v1/rerank (documents ordered by relevance, cut to
// "top_n") and /v1/score (lettered choices, or logits at label token ids). A list of
// inputs or documents longer than a request may carry is refused before any is read,
// and a client that leaves stops the engine's work between two prompts (no answer).
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "runtime/media/vision.h"
#include "server/http.h"

namespace server::http {

namespace j = api::jsonutil;
namespace em = api::error_mapper;

namespace {

// The defaults each route falls back on when getStr finds no "instruction" in the body.
constexpr std::string_view kEmbedInstruction = "Represent the user's input.";
constexpr std::string_view kRerankInstruction =
    "Given a search query, retrieve relevant candidates that answer the query.";
constexpr std::string_view kScoreInstruction = "Which option matches?";

Status badRequest(Arena& arena, Responder responder, std::string_view message) {
  auto error = em::badRequest(arena, message);
  if (!error) return fail(error.error());
  return Handler::apiError(arena, responder, *error);
}

bool startsWithHttp(std::string_view s) {
  if (s.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != "http"[i]) return false;
  }
  return true;
}

// An integer beyond 64 bits, kept as its text.
bool isIntegerText(const j::Value& v) {
  // A number held as text is an integer only without a point or an exponent:
  // "99999999999999999999" qualifies, "1e30" does not.
  return v.kind() == j::Kind::number_string && v.text().find_first_of(".eE") == std::string_view::npos;
}

// A JSON integer greater than 0 (one beyond 64 bits counts as the largest).
std::optional<std::uint64_t> positiveInt(const std::optional<j::Value>& v) {
  // Absent, zero, negative, fractional and non-numeric values all give nullopt, which the callers
  // treat as "no limit given" and not as an error. An oversized positive integer becomes the
  // 64-bit maximum, so it still acts as a limit larger than any list.
  if (!v) return std::nullopt;
  if (v->kind() == j::Kind::integer && v->intValue() > 0) return static_cast<std::uint64_t>(v->intValue());
  if (isIntegerText(*v) && !v->text().starts_with('-')) return std::numeric_limits<std::uint64_t>::max();
  return std::nullopt;
}

// The common start of the three routes: method, key and JSON body (an answer is written
// when they fail: none), then the model id: the "model" string, else the first available
// id, else empty.
struct Start {
  j::Value body;
  // A view, not an owner: it refers to the text of the body's "model" string or to the id joined
  // in the arena, so it must not be used after those are gone.
  std::string_view model;
};
// There are three outcomes to tell apart. An error is passed up, an empty optional means
// postJsonBody has already answered and the route must return without writing, and a filled one
// lets the route go on.
Result<std::optional<Start>> start(Handler& h, Arena& arena, const Request& request, Responder responder,
                                   std::string_view path) {
  auto parsed = h.postJsonBody(arena, request, responder, path);
  if (!parsed) return fail(parsed.error());
  if (!*parsed) return std::optional<Start>();
  Start s{**parsed, {}};
  if (auto m = j::getStr(s.body, "model")) {
    s.model = *m;
    return std::optional<Start>(s);
  }
  auto available = h.engine->availableModelIds();
  if (!available) return fail(available.error());
  if (!available->empty()) {
    // The id list is a local that is destroyed when this function returns, so a view of its first
    // entry would dangle. The id is joined into arena text to outlive it.
    auto copy = em::join(arena, {available->front()});
    if (!copy) return fail(copy.error());
    s.model = *copy;
  }
  return std::optional<Start>(s);
}

// The answer object: the leading members, "usage" with the token count, written as 200.
Status finish(Arena& arena, Responder responder, j::Value out, std::size_t tokens) {
  // Both counts carry the same number, because these routes generate no tokens and the prompt is
  // the whole cost.
  j::Value u = j::obj(arena);
  const auto n = j::int_(static_cast<std::int64_t>(tokens));
  if (!j::put(u, "prompt_tokens", n) || !j::put(u, "total_tokens", n) || !j::put(out, "usage", u)) {
    return fail(Err::OutOfMemory);
  }
  return Handler::jsonValue(arena, responder, 200, out);
}

// The refusal of a list longer than a request may carry.
Status tooMany(Arena& arena, Responder responder, std::string_view field) {
  // Building this string can throw std::bad_alloc. Both callers call from inside their try block,
  // which turns that into Err::OutOfMemory; a new caller has to do the same.
  const std::string message = "'" + std::string(field) + "' may hold at most " +
                              std::to_string(runtime::kMaxEmbedInputs) +
                              " items; send the rest in further requests";
  return badRequest(arena, responder, message);
}

Result<j::Value> numbers(Arena& arena, std::span<const double> xs) {
  j::Value a = j::arr(arena);
  for (double x : xs) {
    if (!j::append(a, j::Value::float_(x))) return fail(Err::OutOfMemory);
  }
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shaping of the answers
// ---------------------------------------------------------------------------

std::vector<double> embeddingAnswer(std::span<const float> v, std::optional<std::uint64_t> dims) {
  // The cut comes before the norm is taken, so the shortened vector itself has length 1. For {3,
  // 4, 12} and dims 2, q is 9 + 16 = 25, scale is 0.2 and the answer is {0.6, 0.8}. Dims above the
  // vector's size leave it whole; nothing is padded.
  std::size_t k = v.size();
  if (dims && *dims < k) k = static_cast<std::size_t>(*dims);
  double q = 0.0;
  for (std::size_t i = 0; i < k; ++i) q += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  // A vector of zeros has no direction to normalise. Scale 0 returns it as zeros, where dividing
  // by its norm would give NaN.
  const double scale = q > 0.0 ? 1.0 / std::sqrt(q) : 0.0;
  std::vector<double> out(k);
  for (std::size_t i = 0; i < k; ++i) out[i] = static_cast<double>(v[i]) * scale;
  return out;
}

// Sorts document positions instead of the scores, so the caller can still report which document
// each score belongs to. Scores {0.2, 0.9, 0.9, NaN} with top_n 3 give {1, 2, 0}. A top_n above
// the number of scores keeps them all.
std::vector<std::size_t> rerankOrder(std::span<const float> scores, std::size_t top_n) {
  std::vector<std::size_t> idx(scores.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  // Highest first; equal scores keep document order; NaN scores sort after every number.
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    const float x = scores[a], y = scores[b];
    // The NaN tests keep this a strict weak ordering, which std::stable_sort requires. With x > y
    // alone, NaN would count as equal to every number while those numbers differ among themselves.
    // Testing x first also makes two NaNs equivalent, since neither then sorts before the other.
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x > y;
  });
  idx.resize(std::min(top_n, idx.size()));
  return idx;
}

// Gives the position of the largest value, or nullopt for an empty list. The comparison is strict,
// so the first of equal values wins, and a NaN gives way to the first number after it: {NaN, 0.3,
// 0.3} gives 1. If all are NaN the answer is 0.
std::optional<std::size_t> scoreDecision(std::span<const double> probs) {
  if (probs.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < probs.size(); ++i) {
    if (probs[i] > probs[best] || (std::isnan(probs[best]) && !std::isnan(probs[i]))) best = i;
  }
  return best;
}

// ---------------------------------------------------------------------------
// Inputs
// ---------------------------------------------------------------------------

Result<std::optional<runtime::EmbedInput>> Handler::parseEmbedInput(Arena& arena, const j::Value& v) const {
  using Out = std::optional<runtime::EmbedInput>;
  // An empty result means the value has no usable shape, and the caller words the 400 for it; an
  // error means the work itself failed. A plain string is taken as it is, even when empty, while
  // an object needs some text or an image.
  if (v.kind() == j::Kind::string) return Out(runtime::EmbedInput{v.text(), std::nullopt});
  if (v.kind() != j::Kind::object) return Out();
  runtime::EmbedInput in{j::getStr(v, "text").value_or(std::string_view()), std::nullopt};
  if (auto ref = j::getStr(v, "image")) {
    // The reference is resolved in steps. A real engine tries resolveImageRef; with a stub or no
    // engine only a data URL is decoded. When that gives no bytes, the reference is tried as bare
    // base64, unless it begins like a web address.
    auto bytes = engine && !engine->isStub() ? engine->real()->resolveImageRef(arena, *ref)
                                             : runtime::RealEngine::decodeDataUrl(arena, *ref);
    if (!bytes) return fail(bytes.error());
    if (!*bytes) {
      // Never taken for base64: a remote reference that gave nothing.
      if (startsWithHttp(*ref)) return Out();
      bytes = runtime::base64Bytes(arena, *ref);
      if (!bytes) return fail(bytes.error());
      if (!*bytes) return Out();
    }
    in.image = **bytes;
  }
  if (in.text.empty() && !in.image) return Out();
  return Out(in);
}

// ---------------------------------------------------------------------------
// Routes
// ---------------------------------------------------------------------------

Status Handler::embeddings(Arena& arena, const Request& request, Responder responder) {
  // Turns every accepted form of "input" into one list, has the engine embed it in a single call,
  // then shapes each vector separately. The body and model used below refer into begun, which
  // therefore has to stay alive until the answer is written.
  auto begun = start(*this, arena, request, responder, "/v1/embeddings");
  if (!begun) return fail(begun.error());
  if (!*begun) return {};
  const j::Value& body = (*begun)->body;
  const std::string_view model = (*begun)->model;
  try {
    std::vector<runtime::EmbedInput> inputs;
    auto input = j::get(body, "input");
    if (!input) return badRequest(arena, responder, "'input' is required");
    switch (input->kind()) {
      case j::Kind::string:
        inputs.push_back(runtime::EmbedInput{input->text(), std::nullopt});
        break;
      case j::Kind::array:
        if (input->items().size() > runtime::kMaxEmbedInputs) return tooMany(arena, responder, "input");
        // One unusable item refuses the whole request, so no item is silently skipped and the
        // positions in the list stay those the client sent.
        for (const j::Value& item : input->items()) {
          auto in = parseEmbedInput(arena, item);
          if (!in) return fail(in.error());
          if (!*in) {
            return badRequest(arena, responder,
                              "'input' items must be strings or objects with 'text' and/or 'image' (data URL or "
                              "base64)");
          }
          inputs.push_back(**in);
        }
        break;
      // A single object is treated as a list of one, like a single string, so the answer still has
      // its "data" array with the vector at index 0.
      case j::Kind::object: {
        auto in = parseEmbedInput(arena, *input);
        if (!in) return fail(in.error());
        if (!*in) return badRequest(arena, responder, "'input' object needs 'text' and/or 'image'");
        inputs.push_back(**in);
        break;
      }
      default:
        return badRequest(arena, responder, "'input' must be a string, array, or object");
    }
    const std::string_view instruction = j::getStr(body, "instruction").value_or(kEmbedInstruction);
    // A value that is not a positive integer, such as 0 or "256" in quotes, is ignored and the
    // full vectors are returned.
    const std::optional<std::uint64_t> dims = positiveInt(j::get(body, "dimensions"));

    std::size_t tokens = 0;
    runtime::ErrMsg e;
    auto vecs = engine->embedInputs(model, inputs, instruction, tokens, e, responder.watch());
    // Has to be tested before the general error below, which would write an answer to a client
    // that is gone. The route ends as a success because nothing is left to report.
    if (!vecs && vecs.error() == Err::ClientLeft) return {};
    if (!vecs) return engineError(arena, responder, vecs.error(), e.msg);

    j::Value data = j::arr(arena);
    for (std::size_t i = 0; i < vecs->size(); ++i) {
      // The engine is not told about the dimensions; the cut is made here on finished vectors, so
      // asking for fewer shortens the answer but not the engine's work.
      const std::vector<double> v = embeddingAnswer((*vecs)[i], dims);
      auto emb = numbers(arena, v);
      if (!emb) return fail(emb.error());
      j::Value item = j::obj(arena);
      if (!j::put(item, "object", j::str("embedding")) ||
          !j::put(item, "index", j::int_(static_cast<std::int64_t>(i))) || !j::put(item, "embedding", *emb) ||
          !j::append(data, item)) {
        return fail(Err::OutOfMemory);
      }
    }
    j::Value out = j::obj(arena);
    if (!j::put(out, "object", j::str("list")) || !j::put(out, "model", j::str(model)) || !j::put(out, "data", data)) {
      return fail(Err::OutOfMemory);
    }
    return finish(arena, responder, out, tokens);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Reads the query and the documents with the same parser as the embeddings inputs, scores them in
// one engine call, and only then orders and cuts the result.
Status Handler::rerank(Arena& arena, const Request& request, Responder responder) {
  auto begun = start(*this, arena, request, responder, "/v1/rerank");
  if (!begun) return fail(begun.error());
  if (!*begun) return {};
  const j::Value& body = (*begun)->body;
  const std::string_view model = (*begun)->model;
  try {
    std::optional<runtime::EmbedInput> query;
    if (auto q = j::get(body, "query")) {
      auto in = parseEmbedInput(arena, *q);
      if (!in) return fail(in.error());
      // An unusable query leaves the optional empty, so it gets the same 400 as a missing one.
      query = *in;
    }
    if (!query) return badRequest(arena, responder, "'query' (string or {text/image} object) is required");
    auto docs_v = j::get(body, "documents");
    if (!docs_v) return badRequest(arena, responder, "'documents' is required");
    if (docs_v->kind() != j::Kind::array) return badRequest(arena, responder, "'documents' must be an array");
    if (docs_v->items().size() > runtime::kMaxEmbedInputs) return tooMany(arena, responder, "documents");
    std::vector<runtime::EmbedInput> docs;
    for (const j::Value& item : docs_v->items()) {
      auto in = parseEmbedInput(arena, item);
      if (!in) return fail(in.error());
      if (!*in) {
        return badRequest(arena, responder, "'documents' items must be strings or objects with 'text' and/or 'image'");
      }
      docs.push_back(**in);
    }
    const std::string_view instruction = j::getStr(body, "instruction").value_or(kRerankInstruction);
    // A missing, zero or negative top_n means all documents. The engine still scores every
    // document, since the best ones are not known before that.
    const std::uint64_t top_n = positiveInt(j::get(body, "top_n")).value_or(docs.size());

    std::size_t tokens = 0;
    runtime::ErrMsg e;
    auto scores = engine->rerankInputs(model, *query, docs, instruction, tokens, e, responder.watch());
    if (!scores && scores.error() == Err::ClientLeft) return {};
    if (!scores) return engineError(arena, responder, scores.error(), e.msg);

    j::Value results = j::arr(arena);
    // The minimum is taken in 64 bits before the cast, so an oversized top_n, held as the 64-bit
    // maximum, cannot lose its high bits where size_t is narrower.
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(top_n, scores->size()));
    for (std::size_t i : rerankOrder(*scores, keep)) {
      j::Value r = j::obj(arena);
      // The index is the document's position in the request, not its rank; the rank is the order
      // of the results array. For scores {0.1, 0.8} the first result has index 1.
      if (!j::put(r, "index", j::int_(static_cast<std::int64_t>(i))) ||
          !j::put(r, "relevance_score", j::Value::float_(static_cast<double>((*scores)[i]))) ||
          !j::append(results, r)) {
        return fail(Err::OutOfMemory);
      }
    }
    j::Value out = j::obj(arena);
    if (!j::put(out, "model", j::str(model)) || !j::put(out, "results", results)) return fail(Err::OutOfMemory);
    return finish(arena, responder, out, tokens);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Has two modes over one query, which must be a string here and cannot carry an image. When
// "label_token_ids" is present it decides the mode, and "choices" and "instruction" are not read.
// Both modes add their results to the same out object before finish adds the usage.
Status Handler::score(Arena& arena, const Request& request, Responder responder) {
  auto begun = start(*this, arena, request, responder, "/v1/score");
  if (!begun) return fail(begun.error());
  if (!*begun) return {};
  const j::Value& body = (*begun)->body;
  const std::string_view model = (*begun)->model;
  auto query = j::getStr(body, "query");
  if (!query) return badRequest(arena, responder, "'query' (string) is required");
  try {
    std::size_t tokens = 0;
    runtime::ErrMsg e;
    j::Value out = j::obj(arena);
    if (!j::put(out, "object", j::str("score")) || !j::put(out, "model", j::str(model))) {
      return fail(Err::OutOfMemory);
    }

    if (auto labels_v = j::get(body, "label_token_ids")) {
      if (labels_v->kind() != j::Kind::array) {
        return badRequest(arena, responder, "'label_token_ids' must be an array of integers");
      }
      std::vector<std::uint64_t> labels;
      for (const j::Value& item : labels_v->items()) {
        // The tests run from type to sign to size so that each bad entry gets its own message: 1.5
        // is not an integer, -1 is negative, 5000000000 is too large. An integer held as text
        // passes this first test, has its sign read from the text, and is then refused by the size
        // test.
        const bool integer = item.kind() == j::Kind::integer || isIntegerText(item);
        if (!integer) return badRequest(arena, responder, "'label_token_ids' entries must be integers");
        const bool negative = item.kind() == j::Kind::integer ? item.intValue() < 0 : item.text().starts_with('-');
        if (negative) return badRequest(arena, responder, "'label_token_ids' entries must be non-negative integers");
        // An id beyond 32 bits names no token; cutting it to its low bits would score
        // another one.
        if (item.kind() != j::Kind::integer || item.intValue() > 0xFFFFFFFFll) {
          return badRequest(arena, responder, "'label_token_ids' entries must not exceed 4294967295");
        }
        // Only values from 0 to 4294967295 held as real integers reach this line, so intValue is
        // valid to read and the cast to unsigned changes nothing.
        labels.push_back(static_cast<std::uint64_t>(item.intValue()));
      }
      auto apply = j::get(body, "apply_softmax");
      // Softmax is on unless the body holds the boolean false. A missing member, null, 0 or the
      // string "false" all leave it on.
      const bool softmax = !(apply && apply->kind() == j::Kind::boolean && !apply->boolValue());
      auto values = engine->scoreLabelIds(model, *query, labels, softmax, tokens, e);
      if (!values) return engineError(arena, responder, values.error(), e.msg);
      auto row = numbers(arena, *values);
      if (!row) return fail(row.error());
      // The single row is wrapped in an outer array, so "scores" is nested here ([[0.2, 0.8]]),
      // while the choices mode below returns a flat list.
      j::Value scores = j::arr(arena);
      if (!j::append(scores, *row) || !j::put(out, "scores", scores)) return fail(Err::OutOfMemory);
      return finish(arena, responder, out, tokens);
    }

    auto choices_v = j::get(body, "choices");
    if (!choices_v) {
      return badRequest(arena, responder, "'choices' (array of strings) or 'label_token_ids' (array of ints) is required");
    }
    if (choices_v->kind() != j::Kind::array) return badRequest(arena, responder, "'choices' must be an array of strings");
    std::vector<std::string_view> choices;
    for (const j::Value& item : choices_v->items()) {
      if (item.kind() != j::Kind::string) return badRequest(arena, responder, "'choices' entries must be strings");
      choices.push_back(item.text());
    }
    const std::string_view instruction = j::getStr(body, "instruction").value_or(kScoreInstruction);
    auto probs = engine->scoreChoices(model, *query, choices, instruction, tokens, e);
    if (!probs) return engineError(arena, responder, probs.error(), e.msg);

    // One value per choice; an engine that answered fewer (none for no choices on the
    // stub engine) leaves the rest out.
    const std::size_t n = std::min(choices.size(), probs->size());
    // The span is limited to n, so the chosen position is valid in choices as well as in probs.
    // Choices "a", "b", "c" with 0.2, 0.7, 0.1 give position 1 and the decision "b".
    const std::optional<std::size_t> best = scoreDecision(std::span<const double>(probs->data(), n));
    j::Value by_choice = j::obj(arena);
    for (std::size_t i = 0; i < n; ++i) {
      if (!j::put(by_choice, choices[i], j::Value::float_((*probs)[i]))) return fail(Err::OutOfMemory);
    }
    // The flat list keeps the order of the choices, one value per position, so two choices with
    // the same text can still be told apart here, which the object keyed by text cannot offer.
    auto flat = numbers(arena, std::span<const double>(probs->data(), n));
    if (!flat) return fail(flat.error());
    // With no values to choose from, best is empty and the decision is written as null, so the
    // member is present in every successful answer of this mode.
    if (!j::put(out, "decision", best ? j::str(choices[*best]) : j::Value::null()) ||
        !j::put(out, "probabilities", by_choice) || !j::put(out, "scores", *flat)) {
      return fail(Err::OutOfMemory);
    }
    return finish(arena, responder, out, tokens);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace server::http
