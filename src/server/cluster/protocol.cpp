/*
 * Writes and reads the texts that nodes exchange: the challenge and its proof, the join body, the
 * state document and the head of a forwarded request. For the proof, one side sends a nonce and
 * the other answers with proofOf; provesSecret computes the same value again and compares.
 * writeState and parseState share their key names, so a change in one needs the same change in the
 * other. The functions keep no state between calls. Those that return a string_view or a split
 * path point into the caller's text, which must outlive the result.
 */
#include "server/cluster/protocol.h"

#include <mbedtls/md.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <memory_resource>
#include <new>

#include "api/jsonutil.h"

namespace server::cluster {

namespace j = api::jsonutil;

bool tokenEq(const std::optional<std::string>& secret, std::optional<std::string_view> token) {
  // An empty secret matches nothing, not even an empty token.
  if (!secret || secret->empty() || !token) return false;
  std::string_view a = *secret, b = *token;
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences are gathered over the whole length with no early exit, so the time taken does
    // not tell where the first wrong byte is. Both views have the same size by now, so one index
    // serves both.
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

// ---------------------------------------------------------------------------
// Proof of the secret
// ---------------------------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Sixteen random bytes written as 32 lower-case hex digits; none when the system gives no
// randomness or memory runs out.
std::optional<std::string> newNonce() {
  std::array<unsigned char, 16> raw{};
  std::size_t got = 0;
  while (got < raw.size()) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from `got` until the array is full. Any other error ends without a nonce, as the
    // zeros left in `raw` would be predictable.
    ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  try {
    std::string out;
    for (unsigned char b : raw) {
      // The high half of the byte goes first: 0xAF becomes "af".
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::string_view> challengeOf(std::string_view target) {
  constexpr std::string_view kHead = "/cluster/state?challenge=";
  if (!target.starts_with(kHead)) return std::nullopt;
  // Everything after the head counts as the nonce, so a further parameter such as "&x=1" fails the
  // hex test and the target is no challenge at all.
  std::string_view nonce = target.substr(kHead.size());
  if (nonce.size() < kNonceHexMin || nonce.size() > kNonceHexMax) return std::nullopt;
  for (char c : nonce) {
    if (!isHex(c)) return std::nullopt;
  }
  return nonce;
}

// An HMAC-SHA-256 keyed with the secret, as 64 lower-case hex digits. The nonce ties the answer to
// one challenge, and the address ties it to one node, so a proof made for one address does not
// pass for another.
std::optional<std::string> proofOf(std::string_view secret, std::string_view nonce, const Addr& self) {
  try {
    // Both sides must build this text byte for byte alike. The line breaks keep the parts from
    // running together, since a hex nonce contains none.
    const std::string text = "orvandel-cluster-proof\n" + std::string(nonce) + "\n" + self.host + ":" +
                             std::to_string(self.port);
    std::array<unsigned char, 32> mac{};
    const mbedtls_md_info_t* sha = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    // The digest pointer is null when the library was built without SHA-256. Giving up here keeps
    // the zeroed `mac` from going out as a proof.
    if (sha == nullptr ||
        mbedtls_md_hmac(sha, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                        reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data()) != 0) {
      return std::nullopt;
    }
    std::string out;
    for (unsigned char b : mac) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool provesSecret(std::string_view secret, std::string_view nonce, const Addr& peer, std::uint16_t status,
                  std::string_view body) {
  // A proof counts only in a 403 answer; with any other status the body is not even searched.
  if (status != 403 || secret.empty()) return false;
  auto given = scanJsonString(body, "proof");
  if (!given) return false;
  // Computed with the address under which this node knows the peer, so a peer that signs another
  // spelling of its host name fails. The comparison is by bytes, so upper-case hex fails too.
  auto want = proofOf(secret, nonce, peer);
  return want && tokenEq(want, *given);
}

// ---------------------------------------------------------------------------
// Scanning request bodies
// ---------------------------------------------------------------------------

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Finds the first `key` followed by a colon and a string, at any depth, without parsing the
// document. The result is the raw text between the quotes, with escapes left as they are.
std::optional<std::string_view> scanJsonString(std::string_view text, std::string_view key) {
  char buf[64];
  // The buffer holds the key and its two quotes, so a key may have 62 bytes at most.
  if (key.size() + 2 > sizeof buf) return std::nullopt;
  buf[0] = '"';
  for (std::size_t i = 0; i < key.size(); ++i) buf[i + 1] = key[i];
  buf[key.size() + 1] = '"';
  const std::string_view quoted(buf, key.size() + 2);

  for (std::size_t from = 0;;) {
    std::size_t at = text.find(quoted, from);
    if (at == std::string_view::npos) return std::nullopt;
    // A hit that turns out to be no key with a string value is passed over and the search resumes
    // just behind its start. Looking for "model" in {"a":"model","model":"x"}, the first hit is
    // followed by a comma, and the second gives x.
    from = at + 1;
    std::size_t i = at + quoted.size();
    while (i < text.size() && jsonSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && jsonSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    const std::size_t start = ++i;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    // A backslash steps over two bytes so that an escaped quote does not end the string. If the
    // text ends in a backslash, `i` lands one past the end, hence the min. A string that is never
    // closed yields the rest of the text.
    return text.substr(start, std::min(i, text.size()) - start);
  }
}

std::optional<std::uint16_t> joinPort(std::string_view body) {
  std::size_t at = body.find("\"port\"");
  if (at == std::string_view::npos) return std::nullopt;
  // Six is the length of "port" with its quotes.
  std::size_t i = at + 6;
  while (i < body.size() && (body[i] == ':' || body[i] == ' ')) ++i;
  std::uint32_t port = 0;
  std::size_t digits = 0;
  for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i, ++digits) {
    port = port * 10 + static_cast<std::uint32_t>(body[i] - '0');
    // Tested after each digit, so the value never gets beyond 655359 and a long run of digits
    // cannot wrap around to a valid port.
    if (port > 65535) return std::nullopt;
  }
  // Port 0 is refused here, although Cluster::parseAddr lets it through.
  if (digits == 0 || port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::string joinBody(const Addr& self) {
  std::string out = "{\"host\":";
  j::appendString(out, self.host);
  // The port goes out as a bare number because joinPort expects digits right after the colon and
  // any spaces.
  out.append(",\"port\":").append(std::to_string(self.port)).push_back('}');
  return out;
}

KvPath splitKvPath(std::string_view rest) {
  KvPath p;
  std::size_t slash = rest.find('/');
  // Without a slash the result keeps the default kind of KvPath, and both views stay empty.
  if (slash == std::string_view::npos) return p;
  p.model = rest.substr(0, slash);
  p.digest = rest.substr(slash + 1);
  // The first slash splits, so any later one ends up in the digest. Of the digest only its length
  // of 32 bytes is checked, not its characters.
  p.kind = p.model.empty() || p.digest.size() != 32 ? KvPath::Kind::bad : KvPath::Kind::ok;
  return p;
}

std::optional<SyncPath> splitSyncPath(std::string_view rest) {
  // Three bytes are the shortest form: "s/a" is kind 's' and name "a". The kind byte itself is
  // passed on unchecked.
  if (rest.size() < 3 || rest[1] != '/') return std::nullopt;
  return SyncPath{rest[0], rest.substr(2)};
}

// ---------------------------------------------------------------------------
// The state document
// ---------------------------------------------------------------------------

namespace {

void appendStrings(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    j::appendString(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string writeState(const Cluster::State& state) {
  std::string out = "{\"loaded\":";
  appendStrings(out, state.loaded);
  out.append(",\"peers\":");
  appendStrings(out, state.peers);
  out.append(",\"active\":").append(std::to_string(state.active));

  out.append(",\"cache\":[");
  // Ads beyond the limit are left out, so the order of `state.cache` decides which ones peers get
  // to see.
  for (std::size_t i = 0; i < state.cache.size() && i < kStateCacheAds; ++i) {
    const CachePeerAd& ad = state.cache[i];
    if (i > 0) out.push_back(',');
    out.append("{\"model\":");
    j::appendString(out, ad.model);
    out.append(",\"digest\":");
    j::appendString(out, ad.digest);
    out.append(",\"n\":").append(std::to_string(ad.n));
    out.append(",\"bytes\":").append(std::to_string(ad.bytes));
    out.append(",\"compat\":");
    j::appendString(out, ad.compat);
    out.push_back('}');
  }

  out.append("],\"files\":[");
  std::size_t written = 0, sessions = 0;
  for (const FilePeerAd& ad : state.files) {
    if (written == kStateFileAds) break;
    if (ad.kind == 's') {
      // Skips instead of stopping, so that documents of other kinds further down the list still
      // get in once the sessions have used up their share.
      if (sessions == kStateSessionAds) continue;
      ++sessions;
    }
    // The comma depends on what has been written, not on the position in the list, because skipped
    // sessions leave gaps.
    if (written++ > 0) out.push_back(',');
    out.append("{\"k\":");
    j::appendString(out, std::string_view(&ad.kind, 1));
    out.append(",\"n\":");
    j::appendString(out, ad.name);
    out.append(",\"r\":").append(std::to_string(ad.rev));
    out.append(",\"b\":").append(std::to_string(ad.bytes));
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

namespace {

// Used for fields an ad cannot do without: a missing, negative or non-integer value gives none,
// and the caller drops the ad.
std::optional<std::uint64_t> nonNegative(const j::Value* v) {
  if (v == nullptr || v->kind() != j::Kind::integer || v->intValue() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v->intValue());
}

// Used for sizes, which an ad may lack: the same bad values become 0 and the ad is kept.
std::uint64_t sizeOrZero(const std::optional<j::Value>& v) {
  if (!v || v->kind() != j::Kind::integer || v->intValue() < 0) return 0;
  return static_cast<std::uint64_t>(v->intValue());
}

// The string elements of an array member, in order.
void strings(const j::Value& root, std::string_view key, std::vector<std::string>& out) {
  auto v = j::get(root, key);
  if (!v) return;
  for (const j::Value& item : v->items()) {
    if (item.kind() == j::Kind::string) out.emplace_back(item.text());
  }
}

}  // namespace

std::optional<Cluster::State> parseState(std::string_view body) {
  try {
    // The parsed values live in this arena and end with the function, so each text that is kept is
    // copied into a std::string.
    std::pmr::monotonic_buffer_resource arena;
    auto root = j::parse(arena, body);
    if (!root || root->kind() != j::Kind::object) return std::nullopt;
    Cluster::State st;
    // Each list has its own handler: when memory runs out in one, the elements read so far stay
    // and parsing moves on to the next member.
    try {
      strings(*root, "loaded", st.loaded);
    } catch (const std::bad_alloc&) {
    }
    try {
      strings(*root, "peers", st.peers);
    } catch (const std::bad_alloc&) {
    }
    // A missing, negative or non-integer count leaves `active` at 0.
    if (auto a = j::get(*root, "active"); a && a->kind() == j::Kind::integer && a->intValue() > 0) {
      st.active = static_cast<std::uint32_t>(static_cast<std::uint64_t>(a->intValue()));
    }
    if (auto cache = j::get(*root, "cache")) {
      try {
        for (const j::Value& item : cache->items()) {
          auto model = j::getStr(item, "model"), digest = j::getStr(item, "digest"), compat = j::getStr(item, "compat");
          auto nv = j::get(item, "n");
          auto n = nonNegative(nv ? &*nv : nullptr);
          // One incomplete ad is skipped by itself; the rest of the list still counts.
          if (!model || !digest || !compat || !n) continue;
          st.cache.push_back(CachePeerAd{std::string(*model), std::string(*digest), static_cast<std::size_t>(*n),
                                         sizeOrZero(j::get(item, "bytes")), std::string(*compat)});
        }
      } catch (const std::bad_alloc&) {
      }
    }
    if (auto files = j::get(*root, "files")) {
      try {
        for (const j::Value& item : files->items()) {
          auto k = j::getStr(item, "k"), name = j::getStr(item, "n");
          auto rv = j::get(item, "r");
          auto rev = nonNegative(rv ? &*rv : nullptr);
          // The kind must be exactly one byte, which makes taking its first character below valid.
          // Which byte it is does not matter here.
          if (!k || k->size() != 1 || !name || !rev) continue;
          st.files.push_back(FilePeerAd{std::string(*name), *rev, sizeOrZero(j::get(item, "b")), (*k)[0]});
        }
      } catch (const std::bad_alloc&) {
      }
    }
    return st;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Forwarded requests
// ---------------------------------------------------------------------------

std::optional<std::string> forwardHead(const ForwardRequest& req, const Addr& peer,
                                       const std::optional<std::string>& secret) {
  // The length is given because the set contains a NUL, at which a plain literal would end. A line
  // break inside a value would end its header line and let the remainder pass as further headers.
  auto safe = [](std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; };
  auto safeOpt = [&](const std::optional<std::string_view>& v) { return !v || safe(*v); };
  // Covers every text that is appended below, and one bad value refuses the whole request. A new
  // header field taken from outside belongs in this test as well.
  if (!safe(req.method) || !safe(req.target) || !safe(peer.host) || (secret && !safe(*secret)) ||
      !safeOpt(req.content_type) || !safeOpt(req.authorization) || !safeOpt(req.accept)) {
    return std::nullopt;
  }
  std::string h;
  h.append(req.method).push_back(' ');
  h.append(req.target).append(" HTTP/1.1\r\n");
  h.append("Host: ").append(peer.host).push_back(':');
  h.append(std::to_string(peer.port)).append("\r\n");
  h.append("Connection: close\r\nX-ORV-Routed: 1\r\n");
  // The secret is written whenever one is passed in, so the caller must know that this peer may
  // have it (see Cluster::trusted).
  if (secret) h.append("X-ORV-Cluster: ").append(*secret).append("\r\n");
  // Only the head is built here; the caller must send exactly `body_len` bytes after it.
  h.append("Content-Length: ").append(std::to_string(req.body_len)).append("\r\n");
  if (req.content_type) h.append("Content-Type: ").append(*req.content_type).append("\r\n");
  if (req.authorization) h.append("Authorization: ").append(*req.authorization).append("\r\n");
  if (req.accept) h.append("Accept: ").append(*req.accept).append("\r\n");
  h.append("\r\n");
  return h;
}

}  // namespace server::cluster
