/*
 * Turns command-line arguments and a config file into a running HTTP server backed by a real
 * inference engine or a stub. main prepares signals, allocator settings and output, then start
 * loads the config, picks the backend, prints the start-up lines, sets up TLS, builds the engine
 * and opens the stores. These are collected in one handler, which startCluster and listenAndServe
 * then work on, so the engine and stores have to be in place before either is called. Failures an
 * operator can act on are printed where they occur and become exit code 1; the rest travel up as a
 * failed Result, for which main prints a short error line.
 */
#include "main.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "env.h"
#include "fsx.h"
#include "kernels.h"
#include "runtime/runtime.h"
#include "media/video.h"
#include "server/http.h"
#include "server/memories.h"
#include "server/catalog.h"
#include "server/sessions/sessions.h"
#include "server/tls.h"

namespace main_ {

using server::config::Prop;

// Arguments are sorted by shape: "-Dorvandel.config.port=80" becomes the config override {port,
// 80}, "-Dfoo=1" the system property {foo, 1}, and text that matches no other form is taken as the
// config path, the last such argument winning. Overrides and properties keep their command-line
// order, duplicates included.
CommandLine parseCommandLine(const std::vector<std::string_view>& args) {
  CommandLine cl;
  constexpr std::string_view kPrefix = "orvandel.config.";
  for (std::string_view a : args) {
    if (a.starts_with("-D")) {
      std::string_view kv = a.substr(2);
      std::size_t eq = kv.find('=');
      // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c". Without an '=' eq is
      // npos, substr then yields the whole text as key, and the value is empty.
      std::string_view key = kv.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1);
      if (key.starts_with(kPrefix)) {
        cl.overrides.push_back(Prop{std::string(key.substr(kPrefix.size())), std::string(value)});
      } else {
        cl.system_props.push_back(Prop{std::string(key), std::string(value)});
      }
    } else if (a == "--allow-stub") {
      cl.allow_stub = true;
    } else {
      cl.config_path = std::string(a);
    }
  }
  return cl;
}

// Falls back to def both when the key is absent and when its text does not parse, so a mistyped
// number in the config quietly means the default. Blanks around the number are trimmed first.
std::size_t pint(const server::config::ProviderConfig& entries, std::string_view key, std::size_t def) {
  auto s = entries.getStr(key);
  if (!s) return def;
  auto v = server::config::parseUnsigned(server::config::trimSpace(*s), std::numeric_limits<std::size_t>::max());
  return v ? static_cast<std::size_t>(*v) : def;
}

// One exact match anywhere is enough. With a key given twice, as in "-Dk=true -Dk=false", the test
// holds for both values; a later entry does not replace an earlier one here.
bool propIs(const std::vector<Prop>& props, std::string_view key, std::string_view value) {
  for (const auto& p : props)
    if (p.key == key && p.value == value) return true;
  return false;
}

// Batching stays on unless "tuning" is a map with a member "batch" whose text is exactly "false".
// A missing group, a group of another kind or any other text leaves it on.
bool useBatcher(const server::config::ProviderConfig& entries) {
  const auto* v = entries.get("tuning");
  if (v == nullptr || !v->isMap()) return true;
  for (const auto& m : v->map)
    if (m.key == "batch" && m.value == "false") return false;
  return true;
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

Status Out::flush() {
  // write may take only part of the buffer, so off counts what is already out and each pass sends
  // the rest.
  std::size_t off = 0;
  while (off < len_) {
    ssize_t n = ::write(fd_, buf_ + off, len_ - off);
    // A signal that interrupts the call before any byte is written is no failure; the same range
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure too, since retrying without progress could loop forever.
    if (n <= 0) {
      // The unsent text is dropped, so a later print starts with an empty buffer and does not
      // repeat it.
      len_ = 0;
      return fail(Err::WriteFailed);
    }
    off += static_cast<std::size_t>(n);
  }
  len_ = 0;
  return {};
}

// Copies the message through the fixed buffer in pieces, so its length is not limited by the
// buffer size. The closing flush means that a successful print has left nothing buffered, which
// keeps lines sent through separate Out objects in the order of the calls.
Status Out::print(std::string_view message) {
  while (!message.empty()) {
    std::size_t n = std::min(message.size(), sizeof(buf_) - len_);
    std::memcpy(buf_ + len_, message.data(), n);
    len_ += n;
    message.remove_prefix(n);
    // Flushing as soon as the buffer is full leaves room for at least one byte on the next pass;
    // otherwise n would be 0 and the loop would not advance.
    if (len_ == sizeof(buf_)) {
      if (auto st = flush(); !st) return st;
    }
  }
  return flush();
}

// ---------------------------------------------------------------------------
// Environment
// ---------------------------------------------------------------------------

void tuneEnvironment() {
  // Worker threads of OpenMP runtimes that know this variable go to sleep right after a parallel
  // region instead of spinning. The runtime reads it when it initialises, so it must be set before
  // the first OpenMP call. A value from the operator wins here, as it does for the settings below.
  if (!env::isSet("KMP_BLOCKTIME")) ::setenv("KMP_BLOCKTIME", "0", 0);
  // Caps the number of malloc arenas at 4, which limits the memory that many threads can hold back
  // in arenas of their own.
  if (!env::isSet("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, 4);
  // Requests from 128 KiB up get their own mapping, which goes back to the system when freed.
  // Setting the value explicitly also stops glibc from adjusting this threshold on its own.
  if (!env::isSet("MALLOC_MMAP_THRESHOLD_")) ::mallopt(M_MMAP_THRESHOLD, 131072);
  // Free memory at the top of the heap is given back only once it exceeds 8 MiB, which saves
  // repeated shrinking and growing.
  if (!env::isSet("MALLOC_TRIM_THRESHOLD_")) ::mallopt(M_TRIM_THRESHOLD, 8388608);
}

// Only the first character counts: "1" and "10" allow the stub, while "true", an empty value and
// an unset variable do not.
bool stubAllowedByEnv(const std::optional<std::string>& value) { return value && value->starts_with('1'); }

// ---------------------------------------------------------------------------
// Backend and start-up lines
// ---------------------------------------------------------------------------

backend::mod::SearchDirs adapterSearchDirs() {
  // exe_dir is left as SearchDirs initialises it when the link cannot be read or its target may be
  // cut off.
  backend::mod::SearchDirs dirs;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminating zero and truncates without an error, so a result that fills the
  // buffer exactly may be incomplete and is not used.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
    std::string exe(buf, static_cast<std::size_t>(n));
    std::size_t slash = exe.find_last_of('/');
    // "/opt/bin/app" gives "/opt/bin". For "/app" the slash is at 0, where substr would give an
    // empty string, so the root is named explicitly.
    if (slash != std::string::npos) dirs.exe_dir = slash == 0 ? std::string("/") : exe.substr(0, slash);
  }
  return dirs;
}

// Parses the requested name, "cpu" if none is configured, reads the gpu options if they matter and
// lets backend::mod::select decide. An error is a complete line with its prefix and newline, which
// start prints unchanged before it exits with 1.
std::expected<backend::mod::Selection, std::string> selectBackend(const server::config::ProviderConfig& entries,
                                                                    const backend::mod::SearchDirs& dirs) {
  using backend::mod::Requested;
  std::string text(entries.getStr("backend").value_or("cpu"));
  auto requested = backend::mod::Requested_parse(text);
  if (!requested) {
    return std::unexpected("FATAL: invalid backend '" + text + "' (expected cpu|auto|cuda|rocm|metal)\n");
  }
  // The gpu group matters only when a GPU backend may be chosen.
  backend::mod::GpuConfig gpu;
  if (*requested != Requested::cpu) {
    const auto* group = entries.get("gpu");
    // Stays empty when the group is absent or is not a map; the parser then runs on no members,
    // and such a group is not reported here.
    std::span<const server::config::Value::MapEntry> members;
    if (group && group->isMap()) members = group->map;
    std::string message;
    auto parsed = backend::mod::GpuConfig::parse(members, message);
    if (!parsed) return std::unexpected("FATAL: " + message + "\n");
    gpu = std::move(*parsed);
  }
  auto s = backend::mod::select(*requested, gpu, dirs);
  if (!s) return std::unexpected("FATAL: " + s.error() + "\n");
  return s;
}

// Describes the configuration rather than the running server: it is printed before TLS is set up
// and before the port is bound, so it shows the configured port even when that is 0.
// listenAndServe later prints the port really in use.
std::string bannerLine(const server::config::ServerConfig& cfg, std::string_view selected_backend) {
  auto model = cfg.provider.getStr("model");
  auto dir = cfg.provider.getStr("models-dir");
  bool tls = cfg.tlsConfigured() || cfg.ssl_keystore.has_value();
  std::string s = "Starting ";
  s += kProductName;
  s += " v";
  s += kVersion;
  s += " (";
  s += selected_backend;
  s += " backend) \u2014 model: ";
  s += model ? *model : "<unset>";
  s += ", models-dir: ";
  s += dir ? *dir : "models";
  s += ", ";
  s += tls ? "https" : "http";
  s += "://";
  s += cfg.host;
  s += ":";
  s += std::to_string(cfg.port);
  s += "\n";
  return s;
}

// Tiers 2 and 1 have their own text; any other number is described as the scalar path.
std::string tierLine(unsigned tier) {
  std::string_view text;
  if (tier == 2) {
    text = "AVX-512-VNNI/AMX (native)";
  } else if (tier == 1) {
    text = "AVX2 int8 (fallback \u2014 CPU has no VNNI; slower than native, far faster than scalar)";
  } else {
    text = "portable scalar (no VNNI/i8mm on this CPU \u2014 ~10x slower; prefer a c7a/c7i/Graviton3+ instance)";
  }
  return "native kernels: " + std::string(text) + "\n";
}

// Builds one line such as "backend: requested=auto selected=cpu accelerated=false", with "
// fallback=" and the reason added only when there is one.
std::string backendLine(const backend::mod::Selection& c) {
  std::string s = "backend: requested=" + std::string(backend::mod::Requested_str(c.requested)) +
                  " selected=" + std::string(backend::mod::BackendKind_str(c.selected)) +
                  " accelerated=" + (c.accelerated ? "true" : "false");
  if (c.fallback_reason) s += " fallback=" + *c.fallback_reason;
  s += "\n";
  // An add-on runs native code inside the server: say which file serves.
  if (c.accelerated && c.device) s += "gpu adapter: " + c.device->adapter_path + "\n";
  return s;
}

namespace {

// Matches the words anywhere in the lowercased key, so it leans towards hiding: "API-KEY" is
// caught, and so is a harmless "keyboard". Only A to Z are folded, independent of the locale.
bool namesSecret(std::string_view key) {
  std::string lower;
  for (char c : key) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  for (std::string_view word : {"key", "secret", "password", "passwd", "token"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

// Lists the properties in command-line order, for example [("a.b", "1"), ("x.token", "***")]. The
// key is printed even when its value is masked, so a secret must not be placed in the key.
std::string enginePropsLine(const std::vector<Prop>& props) {
  std::string s = "engine props: [";
  for (std::size_t i = 0; i < props.size(); ++i) {
    if (i > 0) s += ", ";
    s += "(\"" + props[i].key + "\", \"" + (namesSecret(props[i].key) ? std::string("***") : props[i].value) +
         "\")";
  }
  s += "]\n";
  return s;
}

// Judges the text alone and looks up no names. A false result only leads to the warning of
// exposureWarning, so an unusual spelling costs a needless line at worst.
bool isLoopbackHost(std::string_view host) {
  // "localhost" is no address literal and never binds; it needs no warning either.
  if (host == "::1" || host == "localhost") return true;
  if (host.starts_with("::ffff:")) host.remove_prefix(7);
  // 127.x.y.z in dotted decimal.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    auto n = server::config::parseUnsigned(host.substr(i, j - i), 255);
    std::string_view part = host.substr(i, j - i);
    // Each part must be a number up to 255 written in digits only, whatever other spellings the
    // parser may accept.
    if (!n || part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    ++parts;
    i = j + 1;
  }
  // Short forms such as "127.1" have too few parts and count as not loopback.
  return parts == 4;
}

// Returns a line only when no key is configured and the host is not loopback. It is advice: start
// prints it and carries on.
std::optional<std::string> exposureWarning(const server::config::ServerConfig& cfg) {
  if (cfg.api_key || isLoopbackHost(cfg.host)) return std::nullopt;
  return "WARNING: server.host=" + cfg.host +
         " accepts connections from other machines and no server.api-key is set; anyone who can reach port " +
         std::to_string(cfg.port) + " can use this server\n";
}

// ---------------------------------------------------------------------------
// Real or stub engine
// ---------------------------------------------------------------------------

std::optional<std::string> hostReason(std::size_t min_ram_gb, std::optional<std::uint64_t> total_ram_bytes,
                                      std::size_t cpus) {
  // The memory check is skipped when the limit is 0 or the total is unknown or 0. Sizes are
  // compared in units of 2^30 bytes although the text says GB: a machine with 16000000000 bytes
  // has about 14.9 and fails a limit of 16.
  if (min_ram_gb != 0 && total_ram_bytes && *total_ram_bytes > 0) {
    double gib = static_cast<double>(*total_ram_bytes) / 1073741824.0;
    if (gib < static_cast<double>(min_ram_gb)) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "Insufficient system RAM for CPU backend: %.1f GB available, %zu GB required",
                    gib, min_ram_gb);
      return std::string(buf);
    }
  }
  // Applies even when the memory check is switched off. When both checks fail only the memory
  // reason is reported, because it returns first.
  if (cpus < 2) {
    return "Insufficient CPU cores for native inference: " + std::to_string(cpus) + " available, 2 required";
  }
  return std::nullopt;
}

// Collects the ids the stub engine is given: the configured model first, then the names found in
// the models directory. A fallback id is added when both give nothing, so a successful result is
// not empty.
Result<std::vector<std::string>> knownModelIds(const server::config::ProviderConfig& entries) {
  try {
    std::vector<std::string> ids;
    auto model = entries.getStr("model");
    if (model && !model->empty()) ids.emplace_back(*model);
    std::string dir(entries.getStr("models-dir").value_or("models"));
    if (auto st = runtime::appendGgufStems(dir, ids); !st) return fail(st.error());
    if (ids.empty()) ids.emplace_back(kStubFallbackModel);
    return ids;
  } catch (const std::bad_alloc&) {
    // Turns an allocation failure from the strings and the vector into the same kind of error the
    // other steps return.
    return fail(Err::OutOfMemory);
  }
}

runtime::RealEngineConfig realEngineConfig(const server::config::ProviderConfig& entries,
                                           const std::vector<Prop>& props, std::string_view backend_name) {
  // Copies the text into an owned string, so these fields do not refer back to the config; an
  // absent key stays nullopt.
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    auto v = entries.getStr(key);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  runtime::RealEngineConfig c;
  c.kv_cache = text("kv-cache");
  c.max_inflight = pint(entries, "max-inflight", 4);
  c.queue_timeout_ms = pint(entries, "queue-timeout-ms", 60000);
  c.min_free_mb = pint(entries, "min-free-mb", 0);
  // Settings that are off by default need exactly "true" and those that are on need exactly
  // "false"; any other text keeps the default.
  c.continue_after_disconnect = propIs(props, "orvandel.native.continue-after-disconnect", "true");
  c.prefix_cache = !propIs(props, "orvandel.native.prefixcache", "false");
  c.max_tokens_cap = pint(entries, "max-tokens", 6144);
  c.max_context = pint(entries, "max-context", 8192);
  c.use_batcher = useBatcher(entries);
  c.think_default = propIs(props, "orvandel.native.think", "true");
  c.max_loaded_models = pint(entries, "max-loaded-models", 0);
  std::size_t loaded_mb = pint(entries, "max-loaded-mb", 0);
  // Clamps instead of multiplying when the byte count would not fit, because a wrapped product
  // would turn a huge limit into a small one. In range, 2 becomes 2097152.
  c.max_loaded_bytes = loaded_mb > std::numeric_limits<std::size_t>::max() / 1048576
                           ? std::numeric_limits<std::size_t>::max()
                           : loaded_mb * 1048576;
  c.video_ffmpeg = text("video-ffmpeg");
  c.asr_model = text("asr-model");
  c.asr_mmproj = text("asr-mmproj");
  c.tts_talker = text("tts-talker");
  c.tts_codec = text("tts-codec");
  c.tts_voices = text("tts-voices");
  c.image_adapter_path = text("image-adapter-path");
  c.image_diffusion = text("image-diffusion");
  c.image_llm = text("image-llm");
  c.image_vae = text("image-vae");
  c.draft_model_id = text("spec-draft-model");
  // Offloading is on unless the system property or the config entry says "false". Either one can
  // switch it off, and a "true" in the other does not switch it back on.
  c.image_offload = !propIs(props, "orvandel.native.image.offload", "false") && entries.getStr("image-offload") != "false";
  c.gpu_backend_name = std::string(backend_name);
  c.default_model = std::string(entries.getStr("model").value_or(""));
  c.models_dir = std::string(entries.getStr("models-dir").value_or("models"));
  return c;
}

// ctx is the handler address stored by cacheHook. Without a handler or an engine the offer is
// declined; otherwise the engine decides from the advertised model, digest, size and compatibility
// value.
bool cacheHookWants(void* ctx, const server::cluster::CachePeerAd& ad) {
  auto* h = static_cast<server::http::Handler*>(ctx);
  if (h == nullptr || !h->engine) return false;
  return h->engine->cacheWants(ad.model, ad.digest, ad.bytes, ad.compat);
}

// Passes the received bytes to the engine, whose answer is returned as is; without an engine
// nothing is taken.
bool cacheHookAccept(void* ctx, std::string_view model, std::span<const std::uint8_t> bytes) {
  auto* h = static_cast<server::http::Handler*>(ctx);
  if (h == nullptr || !h->engine) return false;
  return h->engine->cacheAccept(model, bytes);
}

// The hook carries the handler's address, not a copy. The cast in the two functions is valid only
// because ctx is set here to a Handler.
server::cluster::CacheHook cacheHook(server::http::Handler& handler) {
  return server::cluster::CacheHook{&handler, &cacheHookWants, &cacheHookAccept};
}

// kind selects the store, 's' for sessions and 'm' for memories. For an unknown kind or a store
// that is switched off the answer is the largest value, which no revision from a peer can exceed.
std::uint64_t syncHookLocalRev(void* ctx, std::uint8_t kind, std::string_view name) {
  auto* h = static_cast<server::http::Handler*>(ctx);
  if (h != nullptr && kind == 's' && h->sessions != nullptr) return h->sessions->localRev(name);
  if (h != nullptr && kind == 'm' && h->memories != nullptr) return h->memories->localRev(name);
  return std::numeric_limits<std::uint64_t>::max();
}

// Uses the same mapping of kinds as syncHookLocalRev, so a new kind has to be added to both. Data
// for which there is no store is refused.
bool syncHookAccept(void* ctx, std::uint8_t kind, std::string_view name, std::string_view bytes) {
  auto* h = static_cast<server::http::Handler*>(ctx);
  if (h != nullptr && kind == 's' && h->sessions != nullptr) return h->sessions->acceptRaw(name, bytes);
  if (h != nullptr && kind == 'm' && h->memories != nullptr) return h->memories->acceptRaw(name, bytes);
  return false;
}

server::cluster::SyncHook syncHook(server::http::Handler& handler) {
  return server::cluster::SyncHook{&handler, &syncHookLocalRev, &syncHookAccept};
}

// Success with a null pointer means that clustering is off, either because it was not asked for or
// because its configuration was rejected with a message. Only running out of memory and failing to
// print are errors, so a bad cluster setting does not keep the server from starting.
Result<std::unique_ptr<server::cluster::Cluster>> startCluster(server::http::Handler& handler,
                                                               const server::config::ServerConfig& cfg, Out& out,
                                                               Out& err) {
  using server::cluster::Cluster;
  auto cc = server::cluster::ClusterConfig::read(cfg.provider);
  if (!cc.wanted()) return std::unique_ptr<Cluster>();
  std::string advertise = cc.advertise.value_or(cfg.host + ":" + std::to_string(cfg.port));
  auto node = Cluster::init(cc.peers, cc.seed, advertise, cc.secret, cc.prefix);
  if (!node) {
    if (node.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
    auto st = err.print("cluster config invalid (" + std::string(errName(node.error())) +
                        ") \u2014 clustering disabled\n");
    if (!st) return fail(st.error());
    return std::unique_ptr<Cluster>();
  }
  Cluster& c = **node;
  // Both hooks are in place before startHealth, so the health thread does not start on a node
  // without them.
  c.cache_hook = cacheHook(handler);
  c.sync_hook = syncHook(handler);
  (void)c.startHealth();  // without the thread the node simply never routes away
  handler.cluster = &c;
  // The secret itself is never printed, only whether one is set.
  auto st = out.print("cluster: advertise " + advertise + ", " + std::to_string(c.peerCount()) +
                      " peer(s), seed=" + cc.seed.value_or("none") + ", auth=" + (c.secret ? "token" : "none") +
                      ", prefix-routing=" + (c.prefix ? "on" : "off") + "\n");
  if (!st) return fail(st.error());
  // Moves only the ownership. The node stays at its address, so the pointer already stored in
  // handler.cluster remains valid.
  return std::move(*node);
}

namespace {

// Tests access by really reading the whole file and discarding the contents; it serves only the
// hints after a TLS failure.
bool readable(const std::string& path) { return fsx::readWholeAlloc(path).has_value(); }

// Binds the listener, applies the connection settings, announces it and runs the accept
// loop on this thread. 1 after the bind failure line, 0 when the accept loop returns.
Result<int> listenAndServe(server::http::Handler& handler, const server::config::ServerConfig& cfg,
                           const server::tls::Server* tls, Out& out, Out& err) {
  const auto& entries = cfg.provider;
  auto srv = server::http::Server::init(handler, cfg.host, cfg.port);
  if (!srv) {
    auto st = err.print("Failed to bind " + cfg.host + ":" + std::to_string(cfg.port) + ": " +
                        std::string(errName(srv.error())) + "\n");
    if (!st) return fail(st.error());
    return 1;
  }
  server::http::Server& server = **srv;
  // The settings from here on must be made before run, which keeps this thread until the accept
  // loop ends. A null tls means plain HTTP, and the line printed below relies on the same rule.
  server.tls_srv = tls;
  server.max_conns = pint(entries, "max-connections", 512);
  server.read_timeout_s = static_cast<std::uint32_t>(pint(entries, "read-timeout-s", 30));
  std::size_t body_mb = pint(entries, "max-body-mb", 64);
  // Megabytes are converted with the same clamp as in realEngineConfig, so an oversized setting
  // means the largest limit rather than a wrapped one.
  server.max_body_bytes = body_mb > std::numeric_limits<std::size_t>::max() / 1048576
                              ? std::numeric_limits<std::size_t>::max()
                              : body_mb * 1048576;
  // The handler gets the very limit the server uses, so the two cannot disagree about the size of
  // a body.
  handler.max_body_bytes = server.max_body_bytes;
  // The port actually bound (differs from the configured one only for port 0).
  auto st = out.print(std::string(kProductName) + " listening on " + (tls != nullptr ? "https" : "http") + "://" +
                      cfg.host + ":" + std::to_string(server.port()) + "\n");
  if (!st) return fail(st.error());
  server.run();
  return 0;
}

// Start-up after the environment tuning; every fatal path returns 1.
Result<int> start(const CommandLine& cl, Out& out, Out& err, bool allow_stub) {
  using server::config::ServerConfig;

  // Configuration.
  auto loaded = ServerConfig::load(cl.config_path, cl.overrides);
  if (!loaded) {
    auto st = err.print("Failed to load config " + cl.config_path + ": " + std::string(errName(loaded.error())) + "\n");
    if (!st) return fail(st.error());
    return 1;
  }
  // cfg and entries are references into loaded, which therefore has to stay alive until start
  // returns.
  ServerConfig& cfg = *loaded;
  const auto& entries = cfg.provider;

  // Backend.
  auto backend = selectBackend(entries, adapterSearchDirs());
  if (!backend) {
    if (auto st = err.print(backend.error()); !st) return fail(st.error());
    return 1;
  }

  // Announcement.
  const std::string selected(backend::mod::BackendKind_str(backend->selected));
  if (auto st = out.print(bannerLine(cfg, selected)); !st) return fail(st.error());
  if (auto st = out.print(tierLine(kernels::nativeTier())); !st) return fail(st.error());
  // Stays 1 in a build without OpenMP.
  int omp_threads = 1;
#ifdef _OPENMP
  omp_threads = omp_get_max_threads();
#endif
  if (auto st = out.print("omp: " + std::to_string(omp_threads) + " threads\n"); !st) return fail(st.error());
  if (auto st = out.print(backendLine(*backend)); !st) return fail(st.error());
  if (!cl.system_props.empty()) {
    if (auto st = out.print(enginePropsLine(cl.system_props)); !st) return fail(st.error());
  }
  if (auto image = entries.getStr("image-adapter-path")) {
    auto st = out.print("image adapter: " + std::string(*image) + " (loaded by the first image edit)\n");
    if (!st) return fail(st.error());
  }
  if (auto warn = exposureWarning(cfg)) {
    if (auto st = err.print(*warn); !st) return fail(st.error());
  }

  // TLS: the server context lives for the process.
  std::optional<server::tls::Server> tls;
  // The three branches are tried in order. When tlsConfigured holds, a keystore that is also set
  // is ignored; a keystore without it ends start-up with the commands for converting it; a
  // certificate or key on its own is an error.
  if (cfg.tlsConfigured()) {
    auto made = server::tls::Server::init(*cfg.ssl_cert, *cfg.ssl_key);
    if (!made) {
      std::string msg = "TLS init failed: " + made.error() + "\n";
      // The key file is read again only to explain the failure, so that an encrypted or unreadable
      // key gets a hint of its own below the general message.
      if (auto keyText = fsx::readWholeAlloc(*cfg.ssl_key)) {
        std::string_view k(reinterpret_cast<const char*>(keyText->data()), keyText->size());
        // Encrypted PKCS#8, or the traditional PEM form whose headers say it is encrypted.
        if (k.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string_view::npos ||
            k.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) {
          msg += "  ssl-key " + *cfg.ssl_key + " is an encrypted private key; decrypt it first:\n"
                 "    openssl pkcs8 -topk8 -nocrypt -in " + *cfg.ssl_key + " -out key-pkcs8.pem\n";
        }
      } else {
        msg += "  cannot read ssl-key " + *cfg.ssl_key + "\n";
      }
      if (!readable(*cfg.ssl_cert)) msg += "  cannot read ssl-cert " + *cfg.ssl_cert + "\n";
      // Depends on how the error text of tls::Server::init begins; if that wording changes, this
      // hint disappears without any other sign.
      if (made.error().starts_with("key pair")) {
        msg += "  server.ssl-key " + *cfg.ssl_key + " is not the private key of the certificate in server.ssl-cert " +
               *cfg.ssl_cert + "\n";
      }
      if (auto st = err.print(msg); !st) return fail(st.error());
      return 1;
    }
    // Moved into the optional declared outside the branch, because listenAndServe later receives a
    // pointer to it.
    tls.emplace(std::move(*made));
  } else if (cfg.ssl_keystore) {
    const std::string& ks = *cfg.ssl_keystore;
    auto st = err.print("server.ssl-keystore (PKCS#12) is not served in-process; extract PEMs and use\n"
                        "server.ssl-cert/-key instead:\n"
                        "    openssl pkcs12 -in " + ks + " -clcerts -nokeys -out fullchain.pem\n"
                        "    openssl pkcs12 -in " + ks + " -nocerts -nodes -out privkey.pem\n");
    if (!st) return fail(st.error());
    return 1;
  } else if (cfg.ssl_cert.has_value() != cfg.ssl_key.has_value()) {
    // Half a TLS configuration is a mistake, not a request for plain HTTP.
    const bool cert = cfg.ssl_cert.has_value();
    std::string msg = std::string("TLS init failed: ") + (cert ? "server.ssl-cert" : "server.ssl-key") +
                      " is set without " + (cert ? "server.ssl-key" : "server.ssl-cert") +
                      " (HTTPS needs both, plain HTTP neither)\n";
    if (auto st = err.print(msg); !st) return fail(st.error());
    return 1;
  }

  // Video working directories (each holding a client's video) of servers that were
  // killed during an extraction.
  media::video::sweepWorkDirs(media::video::tempRoot());

  // Real or stub engine.
  std::string models_dir(entries.getStr("models-dir").value_or("models"));
  std::string model(entries.getStr("model").value_or(""));
  // With no model configured this would name "models/.gguf"; the test for an empty model below
  // keeps such a file from counting.
  std::string model_file = models_dir + "/" + model + ".gguf";
  std::size_t min_ram_gb = pint(entries, "min-ram-gb", 16);
  std::optional<std::string> reason =
      hostReason(min_ram_gb, min_ram_gb != 0 ? totalRamBytes() : std::nullopt, logicalCpus());
  if (reason) {
    if (auto st = err.print("WARNING: " + *reason + " \u2014 serving STUB engine\n"); !st) return fail(st.error());
  }
  auto stat = fsx::statPath(model_file.c_str());
  // The real engine needs a host that meets the limits, a configured model and a regular file of
  // that name. Only the file's presence is tested here, not its contents.
  bool real = !reason && !model.empty() && stat.ok && stat.is_file;
  if (!real) {
    std::string why = reason ? *reason : std::string("default model not found in models-dir");
    // Without --allow-stub or the matching environment variable start-up ends here, so the stub is
    // served only on request.
    if (!allow_stub) {
      auto st = err.print("FATAL: real model unavailable (" + why +
                          "). Refusing to start with the placeholder stub. Fix models-dir/model (or pass "
                          "--allow-stub for local dev).\n");
      if (!st) return fail(st.error());
      return 1;
    }
    auto st = err.print("WARNING: real model unavailable (" + why +
                        "); serving STUB engine (--allow-stub; /health reports 503)\n");
    if (!st) return fail(st.error());
  } else {
    auto st = out.print("engine: real " + selected + " runtime (default model: " + model + ")\n");
    if (!st) return fail(st.error());
  }

  // The engine lives for the process.
  std::unique_ptr<runtime::RealEngine> real_engine;
  std::unique_ptr<runtime::StubEngine> stub_engine;
  if (real) {
    auto e = runtime::RealEngine::init(realEngineConfig(entries, cl.system_props, selected));
    if (!e) return fail(e.error());
    real_engine = std::move(*e);
    // Once an accelerated backend has been selected, a failed attach ends start-up; there is no
    // quiet fall back to the CPU at this point.
    if (backend->accelerated) {
      const std::string& path = backend->device->adapter_path;
      if (auto st = real_engine->attachGpu(path); !st) {
        auto pst = err.print("FATAL: GPU adapter " + path + " failed to initialize after successful probe\n");
        if (!pst) return fail(pst.error());
        return 1;
      }
    }
  } else {
    auto ids = knownModelIds(entries);
    if (!ids) return fail(ids.error());
    auto e = runtime::StubEngine::init(*ids);
    if (!e) return fail(e.error());
    stub_engine = std::move(*e);
  }

  // Sessions and, with them, memories; both live for the process.
  std::unique_ptr<server::sessions::SessionStore> session_store;
  std::unique_ptr<server::memories::MemoryStore> memory_store;
  std::string sessions_dir(entries.getStr("sessions-dir").value_or("sessions"));
  // A missing entry means "sessions", while an entry that is present but empty switches sessions
  // off, and memories with them.
  if (!sessions_dir.empty()) {
    session_store = server::sessions::SessionStore::init(sessions_dir, pint(entries, "sessions-compact-bytes", 24000));
    // A directory that cannot be used disables the feature but not the server. Memories are opened
    // only in the other branch, so they stay off as well.
    if (!session_store) {
      auto st = err.print("sessions: cannot create dir " + sessions_dir + " \u2014 sessions disabled\n");
      if (!st) return fail(st.error());
    } else {
      session_store->max_turns = pint(entries, "sessions-max-turns", 0);
      if (auto m = entries.getStr("sessions-summary-model"); m && !m->empty()) session_store->summary_model = *m;
      std::string memories_dir(entries.getStr("memories-dir").value_or("memories"));
      if (!memories_dir.empty()) {
        memory_store = server::memories::MemoryStore::init(
            memories_dir, entries.getStr("memories-embed-model").value_or("qwen3vl-embed-2b"),
            pint(entries, "memories-top-k", 4));
        // When the memory store cannot be opened no message is printed; sessions work on without
        // it and handler.memories stays null.
        if (memory_store) {
          if (auto m = entries.getStr("memories-rerank-model"); m && !m->empty()) memory_store->rerank_model = *m;
          // A borrowed pointer; memory_store in this function remains the owner.
          session_store->mem = memory_store.get();
        }
      }
    }
  }

  // Handler state for the process lifetime.
  server::http::Handler handler;
  // Exactly one of the two engines exists by now, chosen by the same flag. The handler gets a
  // plain pointer and ownership stays with the unique_ptr above.
  handler.engine = real ? runtime::Engine(real_engine.get()) : runtime::Engine(stub_engine.get());
  handler.api_key = cfg.api_key;
  handler.backend = *backend;
  handler.sessions = session_store.get();
  handler.memories = memory_store.get();
  handler.started_epoch_s = server::http::epochSecs();
  // The status route is on unless "admin-status" reads "false" or "0".
  std::string_view admin_status = server::config::trimSpace(entries.getStr("admin-status").value_or(""));
  // The comparison is exact after trimming, so "False" or "no" leaves the route on.
  handler.admin_status = admin_status != "false" && admin_status != "0";
  // Catalog downloads go to the models directory, fetched from ORVANDEL_MODELS_URL when it
  // is set (its whole value), else from the built-in base.
  if (std::string dir(entries.getStr("models-dir").value_or("models")); !dir.empty()) handler.models_dir = dir;
  handler.models_url = env::get("ORVANDEL_MODELS_URL").value_or(std::string(server::catalog::kDefaultModelsUrl));

  // Route log lines of a cluster node when ORV_ROUTE_LOG begins with "1".
  handler.route_log = env::get("ORV_ROUTE_LOG").value_or("").starts_with('1');
  // The cluster node lives for the process: its health thread never ends, so the node is
  // never freed (not even when the accept loop returns).
  auto node = startCluster(handler, cfg, out, err);
  // Switched-off clustering arrives here as a null node and passes; only a real error stops
  // start-up.
  if (!node) return fail(node.error());
  // The result is held until the node has been released, so the node's destructor is skipped
  // whether serving ended well or not.
  auto served = listenAndServe(handler, cfg, tls ? &*tls : nullptr, out, err);
  (void)node->release();
  return served;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed pipe or socket fails instead of ending the process.
  server::http::neutraliseSignals();
  // Runs before anything else in main that could start OpenMP, and before the bulk of the
  // allocations.
  tuneEnvironment();
  Out out(STDOUT_FILENO);
  Out err(STDERR_FILENO);
  bool allow_stub = stubAllowedByEnv(env::get("ORV_ALLOW_STUB"));
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  CommandLine cl = parseCommandLine(args);
  // Either source is enough, and neither can withdraw what the other allows.
  allow_stub = allow_stub || cl.allow_stub;

  // The lambda lets a std::bad_alloc thrown anywhere in start end up in the same Result as an
  // OutOfMemory that was returned. Other exceptions are not caught here.
  Result<int> r = [&]() -> Result<int> {
    try {
      return start(cl, out, err, allow_stub);
    } catch (const std::bad_alloc&) {
      return fail(Err::OutOfMemory);
    }
  }();
  // Written straight to the descriptor with the outcome ignored: the error may itself be a failed
  // write through Out, and there is nowhere left to report another one.
  if (!r) {
    std::string msg = "error: " + std::string(errName(r.error())) + "\n";
    (void)!::write(STDERR_FILENO, msg.data(), msg.size());
    return 1;
  }
  // The code chosen by start: 1 after a failure it has already printed, 0 when the accept loop
  // returned.
  return *r;
}

}  // namespace main_
