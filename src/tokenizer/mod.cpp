/*
 * Builds a tokenizer from model metadata and runs it in both directions. from_gguf picks one of
 * two kinds by model name, and the kind then decides which tables are filled and which branch
 * encode_into and decode_bytes take. Byte-level text is cut at special tokens where these are
 * enabled, then into pieces by the splitter, and each piece is merged separately; the other kind
 * hands the whole text to its own model. Building copies the token strings into the tokenizer's
 * arena before any table is made from them.
 */
#include "utf8.h"
#include "tokenizer/mod.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "tokenizer/byte_level.h"
#include "tokenizer/unicode_data.h"

namespace tokenizer::mod {

namespace {

using splitter::Pattern;

// One error-level log line on standard error: "error: <message>".
void log_error(std::string_view msg) {
  // The colour codes are written only when standard error is a terminal, which keeps them out of
  // redirected logs.
  std::string line = isatty(2) ? "\x1b[31merror\x1b[0m: " : "error: ";
  line.append(msg);
  line.push_back('\n');
  stderrWrite(line);
}

// Logs and returns the code in one expression, so a caller can write fail(missing_key(key)).
Err missing_key(std::string_view key) {
  log_error(std::string("GGUF metadata key missing: ").append(key));
  return Err::MissingMetadata;
}

struct PreInfo {
  Pattern pattern;
  // Makes the model look up a whole piece among all its tokens before it tries merging.
  bool ignore_merges;
  // Makes from_gguf collect special tokens, at which encode_into then cuts the text.
  bool specials;
};

// Several names can share one setup. An unlisted name gives nullopt, which from_gguf turns into an
// error rather than falling back to a default pattern.
std::optional<PreInfo> pre_info(std::string_view pre) {
  if (pre == "gpt-2" || pre == "gpt2") return PreInfo{Pattern::gpt2, false, false};
  if (pre == "qwen2") return PreInfo{Pattern::qwen2, false, false};
  if (pre == "qwen35") return PreInfo{Pattern::qwen35, false, false};
  if (pre == "spark2_5") return PreInfo{Pattern::spark, false, false};
  if (pre == "llama3" || pre == "llama-v3" || pre == "llama-bpe" || pre == "pixtral" || pre == "falcon3")
    return PreInfo{Pattern::llama3, true, false};
  if (pre == "tekken") return PreInfo{Pattern::tekken, false, false};
  if (pre == "nemotron-parse") return PreInfo{Pattern::nemotron_parse, false, true};
  return std::nullopt;
}

constexpr std::string_view kModelKey = "tokenizer.ggml.model";
constexpr std::string_view kPreKey = "tokenizer.ggml.pre";
constexpr std::string_view kTokensKey = "tokenizer.ggml.tokens";
constexpr std::string_view kTypesKey = "tokenizer.ggml.token_type";
constexpr std::string_view kMergesKey = "tokenizer.ggml.merges";

// A string-array key: missing is logged when log_missing; another type is not.
Result<std::span<const std::string_view>> str_array(const gguf::Gguf& g, std::string_view key, bool log_missing) {
  const gguf::MetadataValue* v = g.metadata(key);
  if (!v) return fail(log_missing ? missing_key(key) : Err::MissingMetadata);
  auto a = v->as_str_array();
  if (!a) return fail(Err::MissingMetadata);
  return *a;
}

// Token types are optional: a missing key or a value of another type gives an empty span, not an
// error.
std::span<const std::int32_t> token_types(const gguf::Gguf& g) {
  const gguf::MetadataValue* v = g.metadata(kTypesKey);
  if (!v) return {};
  return v->as_i32_array().value_or(std::span<const std::int32_t>{});
}

}  // namespace

std::optional<Specials::Match> Specials::match_at(std::string_view text, std::size_t pos) const {
  // Most positions can be dismissed by one table read here, which matters because encode_into asks
  // at nearly every byte.
  if (pos >= text.size() || !first_byte[static_cast<unsigned char>(text[pos])]) return std::nullopt;
  std::size_t left = text.size() - pos;
  // Trying lengths from the longest down makes the longest token win when one is a prefix of
  // another. With max_len 10 and 4 bytes left, the search starts at 4. An empty map has max_len 0,
  // so the loop does not run.
  for (std::size_t len = max_len < left ? max_len : left; len >= 1; --len) {
    if (const std::uint32_t* id = map.find(text.substr(pos, len))) return Match{len, *id};
  }
  return std::nullopt;
}

Result<Tokenizer> Tokenizer::from_gguf(const gguf::Gguf& g) {
  const gguf::MetadataValue* mv = g.metadata(kModelKey);
  if (!mv) return fail(missing_key(kModelKey));
  auto model_name = mv->as_str();
  if (!model_name) return fail(Err::MissingMetadata);
  if (*model_name == "gemma4") return from_gguf_gemma4(g);
  if (*model_name != "gpt2") {
    log_error(std::string("Unsupported GGUF tokenizer model '")
                  .append(*model_name)
                  .append("' (supported: gpt2, gemma4; llama SentencePiece not ported)"));
    return fail(Err::UnsupportedTokenizerModel);
  }

  // The default covers both an absent key and one that is not a string; an unknown name is still
  // refused below.
  std::string_view pre = "qwen2";
  if (const gguf::MetadataValue* pv = g.metadata(kPreKey)) pre = pv->as_str().value_or("qwen2");
  auto info = pre_info(pre);
  if (!info) {
    log_error(std::string("Unsupported GGUF pre-tokenizer key '").append(pre).append("' for model 'gpt2'"));
    return fail(Err::UnsupportedPreTokenizer);
  }

  auto tokens = str_array(g, kTokensKey, true);
  if (!tokens) return fail(tokens.error());
  auto types = token_types(g);
  auto merges = str_array(g, kMergesKey, true);
  if (!merges) return fail(merges.error());

  try {
    Tokenizer t;
    t.kind = Kind::gpt2;
    t.splitter = splitter::Splitter::init(info->pattern);

    std::vector<std::string_view> surfaces;
    surfaces.reserve(tokens->size());
    std::string scratch;
    for (std::string_view tok : *tokens) {
      // The surface may be a view into scratch, which the next token overwrites, so it must be
      // copied before the loop goes on.
      surfaces.push_back(t.arena_state.copy(model::canonicalize_surface(tok, scratch)));
    }
    auto vocab = vocab::Vocabulary::from_tokens(std::move(surfaces), types);
    if (!vocab) return fail(vocab.error());
    t.vocab = std::move(*vocab);

    // The vocabulary must already be in place, because merge lines are resolved to ids through it.
    auto model = model::TiktokenModel::from_vocab_and_merge_specs(t.arena_state, t.vocab, *merges, info->ignore_merges);
    if (!model) return fail(model.error());
    t.model = std::move(*model);

    if (info->specials) {
      Specials sp;
      for (std::uint32_t id = 0; id < t.vocab.size(); ++id) {
        std::int32_t ty = t.vocab.token_types[id];
        std::string_view s = t.vocab.tokens[id];
        // Only control and user-defined tokens are kept. An empty string is skipped because it has
        // no first byte to index and could never match.
        if ((ty != 3 && ty != 4) || s.empty()) continue;
        sp.map.emplace(s, id);
        // max_len and first_byte must cover each string put in the map, or match_at would miss it.
        if (s.size() > sp.max_len) sp.max_len = s.size();
        sp.first_byte[static_cast<unsigned char>(s[0])] = true;
      }
      t.specials = std::move(sp);
    }
    return t;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<Tokenizer> Tokenizer::from_gguf_gemma4(const gguf::Gguf& g) {
  auto tokens = str_array(g, kTokensKey, false);
  if (!tokens) return fail(tokens.error());
  auto types = token_types(g);
  auto merges = str_array(g, kMergesKey, false);
  if (!merges) return fail(merges.error());
  try {
    Tokenizer t;
    t.kind = Kind::gemma4;
    t.splitter = splitter::Splitter::init(Pattern::qwen2);
    std::vector<std::string_view> strings;
    strings.reserve(tokens->size());
    // Token strings are stored unchanged here, without the byte-level rewriting of from_gguf,
    // since this kind looks up text directly.
    for (std::string_view tok : *tokens) strings.push_back(t.arena_state.copy(tok));
    auto vocab = vocab::Vocabulary::from_tokens(std::move(strings), types);
    if (!vocab) return fail(vocab.error());
    t.vocab = std::move(*vocab);
    auto g4 = gemma4::Gemma4Model::init(t.arena_state, t.vocab, *merges);
    if (!g4) return fail(g4.error());
    t.g4 = std::move(*g4);
    return t;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Pieces are encoded one at a time, so a token never spans two of them. If memory runs out midway,
// the ids of earlier pieces stay in out.
Status Tokenizer::encode_text(std::string_view text, std::vector<std::uint32_t>& out) const {
  auto it = splitter.split(text);
  if (!it) return fail(it.error());
  try {
    while (auto piece = it->next()) model.encode_chunk_into(*piece, out);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  return {};
}

Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  if (auto st = encode_into(text, ids); !st) return fail(st.error());
  return ids;
}

Status Tokenizer::encode_into(std::string_view text, std::vector<std::uint32_t>& ids) const {
  // Symbol indices of the Gemma4 encoder and the splitter's offsets are 32-bit.
  if (text.size() >= 0x7FFFFFFFu) return fail(Err::OutOfMemory);
  try {
    // Room for the most ids the text can give; pages never written cost nothing.
    if (ids.capacity() - ids.size() < text.size() + 1) {
      // At least doubling the capacity keeps repeated appends to one vector from reallocating on
      // each call. With capacity 100, 90 ids and a 20-byte text, 10 free places are fewer than 21,
      // so it grows to max(111, 200) = 200.
      ids.reserve(std::max(ids.size() + text.size() + 1, 2 * ids.capacity()));
    }
    if (kind == Kind::gemma4) {
      g4->encode_into(vocab, text, ids);
    } else if (!specials) {
      if (auto st = encode_text(text, ids); !st) return fail(st.error());
    } else {
      // Start of the plain text not yet encoded. In "ab<X>c" with "<X>" special, the match at 2
      // first encodes "ab", then adds the special id and moves both p and last to 5; the tail "c"
      // is encoded after the loop.
      std::size_t last = 0;
      for (std::size_t p = 0; p < text.size();) {
        auto m = specials->match_at(text, p);
        if (!m) {
          ++p;
          continue;
        }
        // The pending text must go out before the special id to keep the ids in text order. Two
        // adjacent specials leave nothing pending.
        if (p > last) {
          if (auto st = encode_text(text.substr(last, p - last), ids); !st) return fail(st.error());
        }
        ids.push_back(m->id);
        p += m->len;
        last = p;
      }
      if (last < text.size()) {
        if (auto st = encode_text(text.substr(last), ids); !st) return fail(st.error());
      }
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

std::string Tokenizer::decode_bytes(std::span<const std::uint32_t> ids) const {
  std::string out;
  if (kind == Kind::gemma4) {
    for (std::uint32_t id : ids) {
      // The vocabulary is indexed directly, so ids beyond its end are filtered here; the other
      // branch relies on token_bytes returning an empty view.
      if (id < vocab.size()) gemma4::Gemma4Model::piece_bytes(vocab.tokens[id], out);
    }
  } else {
    for (std::uint32_t id : ids) out.append(model.token_bytes(id));
  }
  return out;
}

std::string Tokenizer::decode(std::span<const std::uint32_t> ids) const {
  // Validity is judged on the joined bytes, because one character may be spread over several
  // tokens that are each invalid alone.
  std::string raw = decode_bytes(ids);
  if (utf8::valid(raw)) return raw;
  return utf8_lossy(raw);
}

std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Receives the decoded code point, which is not used; only the sequence length matters here.
  std::uint32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Stray continuation bytes and bytes from 0xF8 up cannot begin a character, so each gets its
    // own replacement: 80 80 gives two.
    if (b <= 0xBF || b >= 0xF8) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    if (std::size_t l = utf8::decode(bytes, i, cp)) {
      out.append(bytes.substr(i, l));
      i += l;
      continue;
    }
    // A lead byte whose sequence fails is replaced together with the continuation bytes after it:
    // E2 82 41 gives one U+FFFD and then "A". Skipping them here keeps them from being counted
    // again as strays.
    out.append(kReplacement);
    ++i;
    while (i < bytes.size() && (p[i] & 0xC0) == 0x80) ++i;
  }
  return out;
}

}  // namespace tokenizer::mod
