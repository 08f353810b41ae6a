/*
 * Calls the start-up helpers in main_ directly, without starting a server. Configuration text goes
 * through loadText, and the resulting ServerConfig or its provider is handed to the helper,
 * together with properties taken from parseCommandLine where the helper needs them. Facts about
 * the host, such as RAM, core count or an environment value, are passed in as arguments, so those
 * results do not depend on the machine. Many console lines are compared whole, down to the final
 * newline, so a change of wording there has to be repeated here.
 */
#include "main.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/tmpdir.h"

using server::config::Prop;
using server::config::ServerConfig;

namespace {

// A text that fails to parse is recorded as a test failure but does not stop the test: the caller
// gets a default ServerConfig and its later expectations still run. ASSERT_TRUE could not be used
// here, because it returns without a value.
ServerConfig loadText(std::string_view raw) {
  auto r = ServerConfig::fromText(raw, {});
  EXPECT_TRUE(r.has_value());
  return r.value_or(ServerConfig{});
}

}  // namespace

TEST(StartupLines, BannerTierBackendAndProps) {
  auto cfg = loadText("");
  EXPECT_EQ(main_::bannerLine(cfg, "cpu"),
            "Starting Orvandel Inference Server v1.4.0 (cpu backend) \u2014 model: <unset>, models-dir: models, "
            "http://127.0.0.1:8081\n");
  // A keystore alone counts as TLS for the banner; model and directory as configured.
  cfg = loadText("model=m\nmodels-dir=/x\nserver.ssl-keystore=k.p12\nserver.port=9\nserver.host=::1\n");
  EXPECT_EQ(main_::bannerLine(cfg, "cpu"),
            "Starting Orvandel Inference Server v1.4.0 (cpu backend) \u2014 model: m, models-dir: /x, https://::1:9\n");
  // Certificate without key: not TLS.
  cfg = loadText("server.ssl-cert=c.pem\n");
  EXPECT_NE(main_::bannerLine(cfg, "cpu").find(", http://127.0.0.1:8081\n"), std::string::npos);

  EXPECT_EQ(main_::tierLine(2), "native kernels: AVX-512-VNNI/AMX (native)\n");
  EXPECT_EQ(main_::tierLine(1),
            "native kernels: AVX2 int8 (fallback \u2014 CPU has no VNNI; slower than native, far faster than "
            "scalar)\n");
  // A tier outside the known range, here 7, gets the same line as tier 0.
  EXPECT_EQ(main_::tierLine(0), main_::tierLine(7));
  EXPECT_TRUE(main_::tierLine(0).starts_with("native kernels: portable scalar (no VNNI/i8mm"));

  backend::mod::Selection c;
  // Only the requested backend and the reason are set, so selected=cpu and accelerated=false in
  // the expected line come from the defaults of Selection.
  c.requested = backend::mod::Requested::auto_;
  c.fallback_reason = "why";
  EXPECT_EQ(main_::backendLine(c), "backend: requested=auto selected=cpu accelerated=false fallback=why\n");
  // Without a reason the whole fallback part disappears from the line; it is not printed with an
  // empty value.
  c.fallback_reason.reset();
  EXPECT_EQ(main_::backendLine(c), "backend: requested=auto selected=cpu accelerated=false\n");

  // A property without an equals sign is kept with an empty value, and the pairs stay in
  // command-line order.
  auto cl = main_::parseCommandLine({"-Da=1", "-Db"});
  EXPECT_EQ(main_::enginePropsLine(cl.system_props), "engine props: [(\"a\", \"1\"), (\"b\", \"\")]\n");
  // Secrets never reach the console.
  cl = main_::parseCommandLine({"-Dmy.API-Key=abc", "-Dcluster.secret=s", "-Ddb.password=p", "-Dx=token-free"});
  // Masking goes by the property's name, whatever its letter case: my.API-Key is hidden, while x
  // keeps its value although that value contains the word token.
  std::string line = main_::enginePropsLine(cl.system_props);
  EXPECT_EQ(line, "engine props: [(\"my.API-Key\", \"***\"), (\"cluster.secret\", \"***\"), "
                  "(\"db.password\", \"***\"), (\"x\", \"token-free\")]\n");
}

// The outcomes rest on adapterSearchDirs leading to no GPU adapter. Then auto falls back to the
// CPU with a reason, while a GPU backend asked for by name is fatal.
TEST(StartupBackend, RequestedBackends) {
  struct Case {
    const char* text;
    bool ok;
    const char* want;  // fallback reason, or the fatal line
  };
  const Case cases[] = {
      {"", true, ""},
      {"backend=cpu\n", true, ""},
      {"backend=auto\n", true, "no GPU adapter library found (CPU-only install)"},
      {"backend=cuda\n", false,
       "FATAL: backend=cuda requested but no usable GPU adapter: no GPU adapter library found (CPU-only install). "
       "Use backend=cpu or backend=auto.\n"},
      {"backend=metal\n", false,
       "FATAL: backend=metal requested but no usable GPU adapter: no GPU adapter library found (CPU-only "
       "install). Use backend=cpu or backend=auto.\n"},
      {"backend=CPU\n", false, "FATAL: invalid backend 'CPU' (expected cpu|auto|cuda|rocm|metal)\n"},
      {"backend= cpu\n", true, ""},  // the separator's blanks are not part of the value
      {"backend=cpu \n", false, "FATAL: invalid backend 'cpu ' (expected cpu|auto|cuda|rocm|metal)\n"},
      {"backend.x=1\n", true, ""},  // a group, not the flat value: the default is inserted
      // The gpu group is checked only when a GPU backend may be chosen, before the search.
      {"gpu.offload=partial\n", true, ""},
      {"backend=auto\ngpu.offload=partial\n", false,
       "FATAL: gpu.offload='partial' unsupported (only 'all' in this release)\n"},
      {"backend=cuda\ngpu.colour=red\n", false, "FATAL: unknown config key gpu.colour\n"},
      {"backend=auto\ngpu=flat\n", true, "no GPU adapter library found (CPU-only install)"},
  };
  for (const auto& c : cases) {
    auto cfg = loadText(c.text);
    auto r = main_::selectBackend(cfg.provider, main_::adapterSearchDirs());
    // This has to be an assertion, because the code below reads either the error or the selection,
    // and only one of them exists.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.want) << c.text;
      continue;
    }
    EXPECT_EQ(r->selected, backend::mod::BackendKind::cpu);
    EXPECT_FALSE(r->accelerated);
    // An absent reason is read as an empty text, which lets the table use "" for plain CPU starts.
    EXPECT_EQ(r->fallback_reason.value_or(""), c.want) << c.text;
  }
}

TEST(StartupEngine, HostReasons) {
  constexpr std::uint64_t GiB = 1ull << 30;
  struct Case {
    std::size_t min_gb;
    std::optional<std::uint64_t> ram;
    std::size_t cpus;
    std::optional<std::string> want;
  };
  // The amount is printed with one decimal: 16 GiB less a quarter is 15.75, shown as 15.8, and
  // still falls short of 16. A reading of 0 bytes skips the check just as an unreadable one does.
  const Case cases[] = {
      {16, 32 * GiB, 8, std::nullopt},
      {16, 16 * GiB, 8, std::nullopt},  // exactly the floor is enough
      {16, 8 * GiB, 8, "Insufficient system RAM for CPU backend: 8.0 GB available, 16 GB required"},
      {16, 16 * GiB - GiB / 4, 8, "Insufficient system RAM for CPU backend: 15.8 GB available, 16 GB required"},
      {0, 1 * GiB, 8, std::nullopt},   // floor off
      {16, std::nullopt, 8, std::nullopt},  // unreadable RAM skips the check
      {16, 0, 8, std::nullopt},
      {0, 1 * GiB, 1, "Insufficient CPU cores for native inference: 1 available, 2 required"},
      // RAM first: the CPU count is not looked at then.
      {16, 1 * GiB, 1, "Insufficient system RAM for CPU backend: 1.0 GB available, 16 GB required"},
  };
  for (const auto& c : cases) EXPECT_EQ(main_::hostReason(c.min_gb, c.ram, c.cpus), c.want);
  // These two read the real machine, so only lower bounds can be expected. An unreadable RAM size
  // becomes 0 and fails.
  EXPECT_GE(main_::logicalCpus(), 1u);
  EXPECT_GT(main_::totalRamBytes().value_or(0), 0u);
}

// A leading 1 is what counts: "1yes" is accepted, while " 1" and "true" are not.
TEST(StartupEngine, StubPermissionFromEnvironment) {
  EXPECT_TRUE(main_::stubAllowedByEnv("1"));
  EXPECT_TRUE(main_::stubAllowedByEnv("1yes"));
  EXPECT_FALSE(main_::stubAllowedByEnv("true"));
  EXPECT_FALSE(main_::stubAllowedByEnv(""));
  EXPECT_FALSE(main_::stubAllowedByEnv(" 1"));
  EXPECT_FALSE(main_::stubAllowedByEnv(std::nullopt));
}

TEST(StartupSafety, ExposureWarning) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"127.1.2.3", true},  {"::1", true},          {"0.0.0.0", false},
      {"::", false},       {"10.0.0.5", false},  {"127.0.0", false},     {"127.0.0.256", false},
      {"127.a.0.1", false}, {"localhost", true},  {"127.0.0.1.5", false}, {"", false},
      {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", false}, {"[::1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(main_::isLoopbackHost(c.host), c.loopback) << c.host;

  EXPECT_FALSE(main_::exposureWarning(loadText("")).has_value());
  auto open = main_::exposureWarning(loadText("server.host=0.0.0.0\n"));
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(open->starts_with("WARNING: server.host=0.0.0.0 "));
  EXPECT_TRUE(open->ends_with("\n"));
  // With a key the listener is guarded; the key itself is never part of any line.
  EXPECT_FALSE(main_::exposureWarning(loadText("server.host=0.0.0.0\nserver.api-key=sekrit\n")).has_value());
}

TEST(StartupEngine, KnownModelIds) {
  testsupport::TmpDir dir;
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before the directory is scanned.
  for (const char* f : {"b.gguf", "a-mmproj.gguf", "notes.txt", "m.gguf"}) std::ofstream(dir.file(f)) << "x";

  auto ids = main_::knownModelIds(loadText("model=m\nmodels-dir=" + dir.path() + "\n").provider);
  ASSERT_TRUE(ids.has_value());
  std::vector<std::string> got = *ids;
  // The first id must be the configured one and stays in place; the rest are sorted because
  // directory order is not fixed.
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"m", "b"}));  // configured first, no repeat, no projector

  testsupport::TmpDir empty;
  // An empty model value counts as none, and with no files either the list falls back to a single
  // built-in id.
  ids = main_::knownModelIds(loadText("models-dir=" + empty.path() + "\nmodel=\n").provider);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, std::vector<std::string>{"q35-2b"});
}

TEST(StartupEngine, RealEngineConfigFromKeys) {
  // Defaults.
  auto cfg = loadText("");
  auto c = main_::realEngineConfig(cfg.provider, {}, "cpu");
  EXPECT_EQ(c.max_inflight, 4u);
  EXPECT_EQ(c.queue_timeout_ms, 60000u);
  EXPECT_EQ(c.min_free_mb, 0u);
  EXPECT_EQ(c.max_tokens_cap, 6144u);
  EXPECT_EQ(c.max_context, 8192u);
  EXPECT_EQ(c.max_loaded_models, 0u);
  EXPECT_EQ(c.max_loaded_bytes, 0u);
  EXPECT_TRUE(c.use_batcher);
  EXPECT_TRUE(c.prefix_cache);
  EXPECT_TRUE(c.image_offload);
  EXPECT_FALSE(c.think_default);
  EXPECT_FALSE(c.continue_after_disconnect);
  EXPECT_FALSE(c.kv_cache.has_value());
  EXPECT_EQ(c.models_dir, "models");
  EXPECT_EQ(c.default_model, "");
  EXPECT_EQ(c.gpu_backend_name, "cpu");

  // Keys, unparsable integers, texts kept as written, and the system properties.
  cfg = loadText("model=m\nmodels-dir=/d\nmax-inflight=x\nmax-context= 100 \nmax-loaded-mb=3\nkv-cache= q8\n"
                 "tts-voices=v \ntuning.batch=false\nimage-offload=false\n");
  auto props = main_::parseCommandLine({"-Dorvandel.native.think=true", "-Dorvandel.native.prefixcache=false",
                                        "-Dorvandel.native.continue-after-disconnect=TRUE"})
                   .system_props;
  c = main_::realEngineConfig(cfg.provider, props, "cpu");
  EXPECT_EQ(c.default_model, "m");
  EXPECT_EQ(c.models_dir, "/d");
  EXPECT_EQ(c.max_inflight, 4u);
  EXPECT_EQ(c.max_context, 100u);
  EXPECT_EQ(c.max_loaded_bytes, 3u * 1048576);
  EXPECT_EQ(c.kv_cache, "q8");
  EXPECT_EQ(c.tts_voices, "v ");
  EXPECT_FALSE(c.use_batcher);
  EXPECT_FALSE(c.image_offload);
  EXPECT_TRUE(c.think_default);
  EXPECT_FALSE(c.prefix_cache);
  EXPECT_FALSE(c.continue_after_disconnect);  // exact "true" only

  // The system property switches image offload off whatever the key says.
  cfg = loadText("image-offload=true\n");
  props = main_::parseCommandLine({"-Dorvandel.native.image.offload=false"}).system_props;
  EXPECT_FALSE(main_::realEngineConfig(cfg.provider, props, "cpu").image_offload);
}
