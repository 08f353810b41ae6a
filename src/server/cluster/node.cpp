/*
 * Turns the "cluster" configuration group into a running node's settings and keeps the table of
 * peers. The texts that ClusterConfig::read picks out are checked by init, which parses each
 * address with parseAddr and hands the configured peers to addPeer. A peer's index in the table,
 * plus one, is its worker id in the prefix router, so forgetting a peer empties its slot and never
 * shifts the others. Code that reads or changes the table takes `mu` first, except vacate and
 * dupAddr, which leave that to their callers.
 */
#include "server/cluster/node.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <new>
#include <thread>

#include "api/jsonutil.h"
#include "env.h"
#include "server/config.h"
#include "sync.h"

namespace server::cluster {

using server::config::trimSpace;

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

ClusterConfig ClusterConfig::read(const server::config::ProviderConfig& entries) {
  ClusterConfig c;
  const auto* group = entries.get("cluster");
  if (group == nullptr || !group->isMap()) return c;
  for (const auto& e : group->map) {
    if (e.key == "peers") {
      c.peers = e.value;
    } else if (e.key == "seed") {
      c.seed = e.value;
    } else if (e.key == "secret") {
      c.secret = e.value;
    } else if (e.key == "advertise") {
      c.advertise = e.value;
    } else if (e.key == "prefix") {
      // Just these two exact texts switch it off; "False" or "no" leaves prefix routing on.
      c.prefix = e.value != "false" && e.value != "0";
    }
  }
  return c;
}

bool validHost(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  for (char ch : host) {
    // The ranges are spelled out so that the locale plays no part, and a byte above 0x7F fails
    // them all whether char is signed or not.
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
              ch == '-' || ch == '_' || ch == ':' || ch == '%';
    if (!ok) return false;
  }
  return true;
}

double envF64(const char* name, double def) {
  auto v = env::get(name);
  if (!v) return def;
  std::string_view t = trimSpace(*v);
  // from_chars takes no leading plus sign, so "+8" would otherwise fall back to the default.
  if (t.starts_with('+')) t.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // Comparing `end` refuses trailing text, so "8x" gives the default, not 8. The words "inf" and
  // "nan" do parse, which is why prefixMinFromEnv tests for finite values.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return def;
  return d;
}

namespace {

// ORV_CLUSTER_PREFIX_MIN: truncated toward zero; negative values give 0, and values that
// are not finite keep the default.
std::size_t prefixMinFromEnv(std::size_t def) {
  double d = envF64("ORV_CLUSTER_PREFIX_MIN", static_cast<double>(def));
  if (!std::isfinite(d)) return def;
  if (d <= 0) return 0;
  // The literal is 2 to the 64th. Converting a double this large to size_t is undefined, so 1e30
  // is clamped here, while 12.9 goes on to become 12.
  if (d >= 18446744073709551616.0) return SIZE_MAX;
  return static_cast<std::size_t>(d);
}

// A secret travels as a header value, which the receiver trims of spaces and tabs and
// which may hold no control bytes: one that cannot arrive unchanged would fail every
// cluster call.
bool sendableSecret(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  // Needs a non-empty text, which init makes sure of first. Tabs were already refused above as
  // control bytes, so only spaces are left to look for at the ends.
  return s.front() != ' ' && s.back() != ' ';
}

}  // namespace

// ---------------------------------------------------------------------------
// The node
// ---------------------------------------------------------------------------

Result<Addr> Cluster::parseAddr(std::string_view text) {
  std::string_view t = trimSpace(text);
  // Splitting at the last colon lets an IPv6 literal through without brackets: "::1:8080" gives
  // host "::1" and port 8080.
  std::size_t colon = t.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return fail(Err::BadPeer);
  std::string_view host = t.substr(0, colon), digits = t.substr(colon + 1);
  unsigned port = 0;
  // Five digits keep the sum below at 99999 or less, so it cannot overflow before the range check.
  if (digits.empty() || digits.size() > 5) return fail(Err::BadPeer);
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return fail(Err::BadPeer);
    port = port * 10 + static_cast<unsigned>(ch - '0');
  }
  if (port > 65535 || !validHost(host)) return fail(Err::BadPeer);
  try {
    return Addr{std::string(host), static_cast<std::uint16_t>(port)};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::unique_ptr<Cluster>> Cluster::init(std::optional<std::string_view> peers,
                                               std::optional<std::string_view> seed, std::string_view advertise,
                                               std::optional<std::string_view> secret, bool prefix_route) {
  if (!secret || secret->empty()) return fail(Err::MissingSecret);
  if (!sendableSecret(*secret)) return fail(Err::BadSecret);
  try {
    auto c = std::make_unique<Cluster>();
    // Must be set before the peers are added: addPeer compares with it to leave this node out of
    // its own list.
    auto adv = parseAddr(advertise);
    if (!adv) return fail(adv.error());
    c->advertise = std::move(*adv);
    if (seed) {
      auto s = parseAddr(*seed);
      if (!s) return fail(s.error());
      c->seed = std::move(*s);
    }
    c->secret = std::string(*secret);
    if (prefix_route) {
      // The router may come back null; the weights then keep their defaults and the node is still
      // made.
      c->prefix = server::prefix_router::PrefixRouter::init(server::prefix_router::kMaxNodes,
                                                            server::prefix_router::kMaxKey);
      if (c->prefix) {
        c->w_prefix = envF64("ORV_CLUSTER_W_PREFIX", 1);
        c->w_resident = envF64("ORV_CLUSTER_W_RESIDENT", 64);
        c->w_load = envF64("ORV_CLUSTER_W_LOAD", 8);
        c->prefix_min = prefixMinFromEnv(128);
      }
    }
    if (peers) {
      std::string_view rest = *peers;
      for (;;) {
        std::size_t comma = rest.find(',');
        // On the last piece `comma` is npos and substr takes all that remains. Empty pieces are
        // skipped, so "a:1,,b:2," gives two peers.
        std::string_view piece = trimSpace(rest.substr(0, comma));
        if (!piece.empty()) {
          auto a = parseAddr(piece);
          if (!a) return fail(a.error() == Err::OutOfMemory ? Err::OutOfMemory : Err::BadPeer);
          // A duplicate or this node's own address comes back as `known` and is passed over; only
          // a full list stops the start.
          if (c->addPeer(a->host, a->port) == Added::full) return fail(Err::TooManyPeers);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    return c;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Cluster::Added Cluster::addPeer(std::string_view host, std::uint16_t port, bool learned) {
  if (port == advertise.port && host == advertise.host) return Added::known;
  if (!validHost(host)) return Added::bad;
  std::lock_guard lock(mu);
  for (Peer& p : peers) {
    if (p.port == port && p.host == host) {
      // This goes one way: a configured or joined peer that turns up in another peer's list stays
      // a member.
      if (!learned) p.learned = false;
      return Added::known;
    }
  }
  auto h = std::find_if(held.begin(), held.end(), [&](const Held& x) { return x.addr.port == port && x.addr.host == host; });
  if (h != held.end()) {
    // With `until` at 42, a learned address is refused while `cycles` is 41 and let in from 42 on.
    if (learned && h->until > cycles.load()) return Added::held;
    held.erase(h);
  }
  std::optional<std::size_t> slot;
  for (std::size_t i = 0; i < peers.size() && !slot; ++i) {
    if (peers[i].vacant()) slot = i;
  }
  if (!slot && peers.size() >= kMaxPeers) {
    if (learned) return Added::full;
    // Learned peers never keep out a configured or joining one: the learned peer with the
    // most failed probes in a row (the first of them on ties) gives way.
    for (std::size_t i = 0; i < peers.size(); ++i) {
      // The strict comparison keeps the first on ties: failures of 2, 4 and 4 pick index 1.
      if (peers[i].learned && (!slot || peers[i].failures > peers[*slot].failures)) slot = i;
    }
    if (!slot) return Added::full;
    // Makes the router forget the old peer's worker id, or the newcomer would inherit its
    // prefixes.
    vacate(*slot);
  }
  try {
    // Filled in completely before the table is touched, so running out of memory leaves the slot
    // vacant, not half written.
    Peer p;
    p.host.assign(host);
    p.port = port;
    p.learned = learned;
    if (slot) {
      peers[*slot] = std::move(p);
    } else {
      peers.push_back(std::move(p));
    }
  } catch (const std::bad_alloc&) {
    // Dropped; the next gossip cycle may add it again.
    return Added::known;
  }
  return Added::added;
}

void Cluster::vacate(std::size_t i) {
  // Resetting also clears `proven`, so an address that is learned again has to prove itself again.
  peers[i] = Peer{};
  if (prefix) prefix->forget(static_cast<std::uint32_t>(i + 1));
}

std::size_t Cluster::peerCount() const {
  std::lock_guard lock(mu);
  return static_cast<std::size_t>(std::count_if(peers.begin(), peers.end(), [](const Peer& p) { return !p.vacant(); }));
}

namespace {

void appendAddr(std::string& out, std::string_view host, std::uint16_t port) {
  std::string text;
  // Six bytes hold the colon and a port of up to five digits.
  text.reserve(host.size() + 6);
  text.append(host).push_back(':');
  text.append(std::to_string(port));
  api::jsonutil::appendString(out, text);
}

}  // namespace

std::string Cluster::peersJsonArray() const {
  std::string out;
  // This node's address is written first, so each peer after it can put a comma in front without a
  // test.
  appendAddr(out, advertise.host, advertise.port);
  std::lock_guard lock(mu);
  for (const Peer& p : peers) {
    if (p.vacant()) continue;
    out.push_back(',');
    appendAddr(out, p.host, p.port);
  }
  return out;
}

std::vector<Addr> Cluster::peerAddrs() const {
  std::lock_guard lock(mu);
  std::vector<Addr> out;
  out.reserve(peers.size());
  for (const Peer& p : peers) {
    if (!p.vacant()) out.push_back(Addr{p.host, p.port});
  }
  return out;
}

bool Cluster::trusted(const Addr& peer) const {
  std::lock_guard lock(mu);
  for (const Peer& p : peers) {
    // The first match decides, since addPeer keeps an address from appearing twice. `proven`
    // matters only while the peer is `learned`.
    if (p.port == peer.port && p.host == peer.host) return !p.learned || p.proven;
  }
  return false;
}

void Cluster::markProven(const Addr& peer) {
  std::lock_guard lock(mu);
  for (Peer& p : peers) {
    if (p.port == peer.port && p.host == peer.host) p.proven = true;
  }
}

// Reads fields of a Peer, so the caller must hold `mu`.
std::optional<Addr> Cluster::dupAddr(const Peer& peer) {
  try {
    return Addr{peer.host, peer.port};
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace server::cluster
