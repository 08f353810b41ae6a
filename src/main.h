// The library side of the program entry: process start-up (environment tuning, command
// line, configuration, backend choice, the start-up lines, the real/stub engine decision,
// the handler and the listener) and the small configuration lookups it uses. The program
// itself (src/main.cpp) only calls main_::main. (The namespace is main_ because a
// namespace may not share the name of the entry function.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mod.h"
#include "err.h"
#include "runtime/runtime.h"
#include "server/cluster.h"
#include "server/config.h"

namespace server::http {
class Handler;
}

namespace main_ {

inline constexpr std::string_view kProductName = "Orvandel Inference Server";
inline constexpr std::string_view kVersion = "1.4.0";
inline constexpr std::string_view kDefaultConfigPath = "conf/server.properties";
// The model id the stub engine offers when nothing else names one.
inline constexpr std::string_view kStubFallbackModel = "q35-2b";

struct CommandLine {
  std::vector<server::config::Prop> overrides;   // "-Dorvandel.config.K=V", prefix removed
  std::vector<server::config::Prop> system_props;  // every other "-DK=V"
  bool allow_stub = false;                          // "--allow-stub"
  std::string config_path = std::string(kDefaultConfigPath);
};

CommandLine parseCommandLine(const std::vector<std::string_view>& args);

// The key's unsigned integer value, or the default when absent or unparsable.
std::size_t pint(const server::config::ProviderConfig& entries, std::string_view key, std::size_t def);
// True when some system property has exactly this key and this value.
bool propIs(const std::vector<server::config::Prop>& props, std::string_view key, std::string_view value);
// False only when the group "tuning" holds "batch" = "false" exactly.
bool useBatcher(const server::config::ProviderConfig& entries);

// ---------------------------------------------------------------------------
// Start-up pieces
// ---------------------------------------------------------------------------

// One standard stream of start-up: every message goes through a 4,096-byte buffer that is
// flushed at once. A failed write or flush is WriteFailed.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  Status print(std::string_view message);

 private:
  Status flush();
  int fd_;
  std::size_t len_ = 0;
  char buf_[4096];
};

// KMP_BLOCKTIME to "0" and the allocator's arena limit, mmap and trim thresholds, each
// only when the user has not set the variable.
void tuneEnvironment();

// ORV_ALLOW_STUB grants stub permission when its first character is "1".
bool stubAllowedByEnv(const std::optional<std::string>& value);

// Where the GPU add-on search looks: the directory of the running program, then the
// system directory.
backend::mod::SearchDirs adapterSearchDirs();

// The backend from the flat value "backend"; for any backend but "cpu" the group "gpu"
// must be valid, and then the add-on search of backend::mod::select decides. The error
// is the whole fatal line.
std::expected<backend::mod::Selection, std::string> selectBackend(const server::config::ProviderConfig& entries,
                                                                    const backend::mod::SearchDirs& dirs);

// "Starting ... — model: ..., models-dir: ..., http://host:port\n".
std::string bannerLine(const server::config::ServerConfig& cfg, std::string_view selected_backend);
// "native kernels: ...\n" for a kernel tier (2 VNNI, 1 AVX2, else scalar).
std::string tierLine(unsigned tier);
// "backend: requested=... selected=... accelerated=...[ fallback=...]\n", then for an
// accelerated selection "gpu adapter: <library path>\n".
std::string backendLine(const backend::mod::Selection& choice);
// "engine props: [("k", "v"), ...]\n". Values of properties whose key names a key,
// secret, password or token are shown as "***".
std::string enginePropsLine(const std::vector<server::config::Prop>& props);

// True for addresses that only this machine can reach: 127.0.0.0/8 (also IPv4-mapped),
// ::1, and the name localhost.
bool isLoopbackHost(std::string_view host);
// The warning line for a listener reachable from other machines without an API key.
std::optional<std::string> exposureWarning(const server::config::ServerConfig& cfg);

// Why the host cannot run the real engine: the RAM floor (min_ram_gb, 0 disables it;
// total_ram_bytes none or 0 skips it), else fewer than two CPUs. None when it can.
std::optional<std::string> hostReason(std::size_t min_ram_gb, std::optional<std::uint64_t> total_ram_bytes,
                                      std::size_t cpus);
// Total RAM of this host in bytes and its logical CPU count (host facts of the engine).
using runtime::logicalCpus;
using runtime::totalRamBytes;

// The model ids the stub engine offers: the configured "model" when not empty, then the
// ".gguf" stems of "models-dir" (default "models"), else kStubFallbackModel.
Result<std::vector<std::string>> knownModelIds(const server::config::ProviderConfig& entries);

// The engine settings of the configuration: integer keys through pint, texts as written,
// and the switches of the system properties.
runtime::RealEngineConfig realEngineConfig(const server::config::ProviderConfig& entries,
                                           const std::vector<server::config::Prop>& props,
                                           std::string_view backend_name);

// The cluster cache hooks over the handler's engine (ctx is the server::http::Handler):
// whether to pull a peer's advertised snapshot (Engine::cacheWants on the ad's model,
// digest, bytes and compat; the ad's n is not used), and the pulled bytes handed to the
// model's store (Engine::cacheAccept). Both answer false without an engine.
bool cacheHookWants(void* ctx, const server::cluster::CachePeerAd& ad);
bool cacheHookAccept(void* ctx, std::string_view model, std::span<const std::uint8_t> bytes);
// The hook record start-up gives the cluster node.
server::cluster::CacheHook cacheHook(server::http::Handler& handler);

// The cluster sync hooks over the handler's stores (ctx is the server::http::Handler):
// the local revision of a session ('s') or memory scope ('m') document, the largest u64
// for a store the handler lacks or another kind (such documents are never wanted); and a
// pulled document handed to its store's acceptRaw (false without the store).
std::uint64_t syncHookLocalRev(void* ctx, std::uint8_t kind, std::string_view name);
bool syncHookAccept(void* ctx, std::uint8_t kind, std::string_view name, std::string_view bytes);
server::cluster::SyncHook syncHook(server::http::Handler& handler);

// The cluster start-up step: nothing unless the "cluster" group names peers, a seed or an
// advertised address (default: host ":" port of the listener). On success the node has
// both hooks over `handler`, its health thread runs, the handler links it and "cluster:
// advertise ..." goes to `out`; on failure "cluster config invalid (<error>) — clustering
// disabled" goes to `err` and the server runs without a cluster.
Result<std::unique_ptr<server::cluster::Cluster>> startCluster(server::http::Handler& handler,
                                                               const server::config::ServerConfig& cfg, Out& out,
                                                               Out& err);

// The process: runs start-up and the accept loop. Returns the exit status (1 after a fatal
// start-up line, 0 when the accept loop returns).
int main(int argc, char** argv);

}  // namespace main_
