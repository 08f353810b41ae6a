// The messages between cluster nodes, which share the client-facing HTTP port: the token
// every cluster call carries (X-ORV-Cluster), the join body, the paths of the snapshot
// and document endpoints, the state document each node describes itself with, and the
// head of a client request forwarded to a peer (marked X-ORV-Routed).
//
// The state document, keys in this order, compact:
//   {"loaded":[ids],"peers":["host:port",...],"active":N,
//    "cache":[{"model","digest","n","bytes","compat"}...],"files":[{"k","n","r","b"}...]}
// Every string is written through the JSON writer, so an odd byte in a model id or host
// can never make the document unreadable for the peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/cluster/node.h"

namespace server::cluster {

// Caps of the state document: snapshot ads in all, session ads, and document ads in all
// (sessions first). Each store's own listing of snapshots is cut at 8 per model.
inline constexpr std::size_t kStateCacheAds = 24;
inline constexpr std::size_t kStateSessionAds = 64;
inline constexpr std::size_t kStateFileAds = 96;

// The cluster token a request carried against the configured secret. Equal only when both
// are present, the secret is not empty and every byte matches; the time taken depends only
// on the lengths, never on where the texts differ. The token is never logged.
bool tokenEq(const std::optional<std::string>& secret, std::optional<std::string_view> token);

// A peer learned from another peer's list is sent nothing that carries the secret until it
// has shown that it holds the secret too. The check: GET /cluster/state?challenge=<nonce>
// without a token, which a node refuses like any other call without one, but whose
// refusal (403) from a node with a secret carries "proof": the HMAC-SHA256 under the
// secret, in lower-case hex, of "orvandel-cluster-proof\n" + nonce + "\n" + the node's own
// advertised "host:port". A proof obtained from one node names that node's address and
// does not pass for a listener at another address.
inline constexpr std::size_t kNonceHexMin = 32;
inline constexpr std::size_t kNonceHexMax = 128;
// 32 lower-case hex digits from the system's random source; none when it cannot be read.
std::optional<std::string> newNonce();
// The nonce of a request target "/cluster/state?challenge=<nonce>": kNonceHexMin to
// kNonceHexMax hex digits and nothing else in the query.
std::optional<std::string_view> challengeOf(std::string_view target);
// The proof of `nonce` by the node at `self` (see above); none when it cannot be made.
std::optional<std::string> proofOf(std::string_view secret, std::string_view nonce, const Addr& self);
// Whether a challenge's answer carries the proof the peer at `peer` owes for `nonce`:
// a 403 whose body has a "proof" string equal to proofOf (compared in constant time).
bool provesSecret(std::string_view secret, std::string_view nonce, const Addr& peer, std::uint16_t status,
                  std::string_view body);

// The raw string value of the first occurrence of "key" whose value is a string: after
// the quoted key, optional spaces, tabs, CR and LF, a colon, the same white space and a
// double quote; the value runs to the next double quote not escaped by a backslash (or
// to the end of the text). Escapes are not decoded, nesting is not tracked. Keys longer
// than 62 bytes give nothing.
std::optional<std::string_view> scanJsonString(std::string_view text, std::string_view key);

// The port of a join body: after the first quoted "port", any run of ':' and ' ', then
// the longest run of ASCII digits as a decimal u16. None when the key or digits are
// missing, on overflow, and for 0.
std::optional<std::uint16_t> joinPort(std::string_view body);

// The join body a node sends to its seed: {"host":"<host>","port":<port>}.
std::string joinBody(const Addr& self);

// GET /cluster/kv/<model>/<digest>, from the text after "/cluster/kv/".
struct KvPath {
  enum class Kind : std::uint8_t { ok, want, bad };
  Kind kind = Kind::want;  // want: no "/" at all; bad: empty model or a digest not of 32 bytes
  std::string_view model;
  std::string_view digest;
};
KvPath splitKvPath(std::string_view rest);

// GET /cluster/sync/<kind>/<name>, from the text after "/cluster/sync/": none unless it
// holds a kind byte, a "/" right after it and at least one name byte.
struct SyncPath {
  char kind = 0;
  std::string_view name;
};
std::optional<SyncPath> splitSyncPath(std::string_view rest);

// The state document of a node (caps above applied while writing).
std::string writeState(const Cluster::State& state);

// A peer's state document read back: none when the body is not JSON or not an object.
// Lists keep their well-formed elements in order: "loaded"/"peers" their strings;
// "cache" ads with string model, digest and compat and a non-negative integer n ("bytes"
// an integer, negative or missing giving 0); "files" ads with a one-byte string "k", a
// string "n" and a non-negative integer "r" ("b" like "bytes"). "active" is an integer
// clamped at 0 and kept to its low 32 bits, else 0.
std::optional<Cluster::State> parseState(std::string_view body);

// The request a node sends a peer in a client's place.
struct ForwardRequest {
  std::string_view method;
  std::string_view target;  // path and query, as the client sent them
  std::size_t body_len = 0;
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> accept;
};
// The head of a forwarded request, each line ended by CR LF, then the empty line:
// request line, Host, "Connection: close", "X-ORV-Routed: 1", X-ORV-Cluster (with a
// secret), Content-Length, then Content-Type, Authorization and Accept when the client
// sent them. None when a value holds a CR, LF or NUL (it would split the head).
std::optional<std::string> forwardHead(const ForwardRequest& req, const Addr& peer,
                                       const std::optional<std::string>& secret);

}  // namespace server::cluster
