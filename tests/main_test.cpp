// The built server program, started as a user would: its console lines, exit statuses and
// first answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/addons.h"
#include "support/http_client.h"
#include "support/script_server.h"
#include "support/server_proc.h"
#include "support/test_certs.h"
#include "support/tmpdir.h"
#include "tls_wrapper.h"

using namespace std::chrono_literals;

namespace {

using Proc = testsupport::ServerProc;
using testsupport::freePort;
using testsupport::get;
using testsupport::post;
using testsupport::writeTinyModel;

// The temporary stream closes at the end of the statement, so the text is written out before a
// server is started on it.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The complete stderr of a start that has neither a model nor stub permission. The reason in
// parentheses is the one the stub warning gives when permission exists.
constexpr std::string_view kNoModelFatal =
    "FATAL: real model unavailable (default model not found in models-dir). Refusing to start with the "
    "placeholder stub. Fix models-dir/model (or pass --allow-stub for local dev).\n";

}  // namespace

TEST(ServerBinary, RefusesToStartWithoutModelOrStubPermission) {
  testsupport::TmpDir dir;  // no conf/, no models/: every default applies
  // An unset variable and the value "0" both leave the stub forbidden; StubEngineWithPermission
  // shows that "1" allows it.
  for (std::optional<std::string> env : {std::optional<std::string>{}, std::optional<std::string>{"0"}}) {
    Proc p(dir.path(), {}, env);
    EXPECT_EQ(p.exitStatus(), 1);
    EXPECT_EQ(p.err, kNoModelFatal);
    // The banner is the first output and appears even though the start is refused afterwards.
    EXPECT_TRUE(p.out.starts_with("Starting Orvandel Inference Server v1.4.0 (cpu backend) \u2014 model: <unset>, "
                                  "models-dir: models, http://127.0.0.1:8081\n"))
        << p.out;
    // The newline in front ties each text to the start of a line. What follows depends on the CPU,
    // so only the label is checked for the kernels and omp lines.
    EXPECT_NE(p.out.find("\nnative kernels: "), std::string::npos);
    EXPECT_NE(p.out.find("\nomp: "), std::string::npos);
    EXPECT_NE(p.out.find("\nbackend: requested=cpu selected=cpu accelerated=false\n"), std::string::npos);
  }
}

TEST(ServerBinary, FatalConfigurationLines) {
  testsupport::TmpDir dir;
  // A port has 16 bits, so 65535 is the highest possible and 70000 is rejected while the
  // configuration loads.
  writeFile(dir.file("bad.properties"), "server.port=70000\n");
  writeFile(dir.file("gpu.properties"), "backend=cuda\n");
  // The path has blanks around it on purpose: the openssl commands in the expected advice show it
  // without them.
  writeFile(dir.file("ks.properties"), "server.ssl-keystore = /k/store.p12 \nmodel=x\n");
  // A floor of a million GB is above what a test machine has, so the RAM check fails wherever this
  // runs.
  writeFile(dir.file("ram.properties"), "min-ram-gb=1000000\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each message is the whole of stderr, so an additional line would fail the case too. When an
  // override breaks the port, the message still names the configuration file. In the last case the
  // stub warning comes before the bind failure, which shows that the engine is chosen before the
  // listener opens.
  const Case cases[] = {
      {{"bad.properties"}, "Failed to load config bad.properties: InvalidPort\n"},
      // The last path wins, and an override can break the port just as well.
      {{"bad.properties", "gpu.properties", "-Dorvandel.config.server.port=abc"},
       "Failed to load config gpu.properties: InvalidPort\n"},
      {{"-Dorvandel.config.backend=CPU"}, "FATAL: invalid backend 'CPU' (expected cpu|auto|cuda|rocm|metal)\n"},
      {{"gpu.properties"},
       "FATAL: backend=cuda requested but no usable GPU adapter: no GPU adapter library found (CPU-only install). "
       "Use backend=cpu or backend=auto.\n"},
      {{"ks.properties"},
       "server.ssl-keystore (PKCS#12) is not served in-process; extract PEMs and use\nserver.ssl-cert/-key "
       "instead:\n    openssl pkcs12 -in /k/store.p12 -clcerts -nokeys -out fullchain.pem\n    openssl pkcs12 "
       "-in /k/store.p12 -nocerts -nodes -out privkey.pem\n"},
      {{"-Dorvandel.config.server.host=localhost", "--allow-stub"},
       "WARNING: real model unavailable (default model not found in models-dir); serving STUB engine "
       "(--allow-stub; /health reports 503)\nFailed to bind localhost:8081: ListenFailed\n"},
  };
  for (const auto& c : cases) {
    Proc p(dir.path(), c.args);
    EXPECT_EQ(p.exitStatus(), 1) << c.err;
    EXPECT_EQ(p.err, c.err);
  }

  // A start-up line that cannot be written ends the process with the error's name.
  {
    // The fourth argument makes the server's console output fail. The banner is then the first
    // write to go wrong, and nothing but the error's name reaches stderr.
    Proc p(dir.path(), {}, std::nullopt, true);
    EXPECT_EQ(p.exitStatus(), 1);
    EXPECT_EQ(p.err, "error: WriteFailed\n");
  }

  // A RAM shortfall without stub permission: the warning, then the refusal.
  Proc p(dir.path(), {"ram.properties"});
  EXPECT_EQ(p.exitStatus(), 1);
  // The reason occurs twice, in the warning and in the parentheses of the refusal. The available
  // amount differs between machines, so the texts around it are compared and the number is left
  // out.
  std::string reason = "Insufficient system RAM for CPU backend: ";
  ASSERT_TRUE(p.err.starts_with("WARNING: " + reason)) << p.err;
  EXPECT_NE(p.err.find(" GB available, 1000000 GB required \u2014 serving STUB engine\nFATAL: real model "
                       "unavailable (" + reason),
            std::string::npos)
      << p.err;
}

TEST(ServerBinary, CommandLineOverrideTakesEffect) {
  testsupport::TmpDir dir;
  std::string conf = dir.file("server.properties");
  // The file names a model that does not exist, so the start can only succeed if the override
  // replaces it. A RAM floor of 0 keeps a small machine from ending up with the stub.
  writeFile(conf, "model=absent\nmin-ram-gb=0\nmodels-dir=" + dir.path() + "\n");
  writeFile(dir.file("present.gguf"), "not a model, but no model is loaded at start-up");
  int port = freePort();
  // Properties with the orvandel.config. prefix override keys of the file and are then not listed
  // as engine properties; foo has no such prefix and is the only one in that line.
  Proc p(dir.path(), {conf, "-Dorvandel.config.model=present", "-Dorvandel.config.server.port=" + std::to_string(port),
                      "-Dfoo=bar"});
  // The result is kept and asserted further down, so that a failed start still reports which of
  // the earlier console lines were wrong.
  bool listening = p.waitFor(" listening on ");
  EXPECT_NE(p.out.find("\u2014 model: present, models-dir: " + dir.path() + ", http://127.0.0.1:" +
                       std::to_string(port) + "\n"),
            std::string::npos)
      << p.out;
  EXPECT_NE(p.out.find("\nengine props: [(\"foo\", \"bar\")]\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("\nengine: real cpu runtime (default model: present)\n"), std::string::npos) << p.out << p.err;
  ASSERT_TRUE(listening) << p.out << p.err;
  EXPECT_NE(p.out.find("Orvandel Inference Server listening on http://127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos);
  // The real engine answers 200 here, although present.gguf holds no usable model, because nothing
  // has tried to load it yet. The stub would answer 503.
  EXPECT_EQ(get(port, "/health").first, 200);
}

TEST(ServerBinary, StubEngineWithPermission) {
  testsupport::TmpDir dir;
  // The servers of this test use the same port one after another. Each Proc goes out of scope
  // before the next one is started, and the port has to be free again by then.
  int port = freePort();
  for (bool by_env : {false, true}) {
    std::vector<std::string> args = {"-Dorvandel.config.server.port=" + std::to_string(port)};
    if (!by_env) args.push_back("--allow-stub");
    // Each round grants permission by one route only, the flag or the variable, so neither can
    // hide a failure of the other. The warning mentions --allow-stub in both.
    Proc p(dir.path(), args, by_env ? std::optional<std::string>("1") : std::nullopt);
    bool listening = p.waitFor(" listening on ");
    // The comparison is exact, so the warning is the only thing a permitted stub start writes to
    // stderr.
    EXPECT_EQ(p.err, "WARNING: real model unavailable (default model not found in models-dir); serving STUB engine "
                     "(--allow-stub; /health reports 503)\n");
    ASSERT_TRUE(listening) << p.out << p.err;
    EXPECT_EQ(p.out.find("engine: real"), std::string::npos);
    auto health = get(port, "/health");
    EXPECT_EQ(health.first, 503) << health.second;
    // The stub offers the fallback id when models/ holds nothing.
    EXPECT_NE(health.second.find("\"stub\":true"), std::string::npos) << health.second;
    EXPECT_NE(health.second.find("\"q35-2b\""), std::string::npos) << health.second;
    // Without a fallback the field is a bare null; the auto case below expects a quoted text in
    // the same place.
    EXPECT_NE(health.second.find("\"backend_requested\":\"cpu\",\"accelerated\":false,\"fallback\":null,"
                                 "\"device\":null}"),
              std::string::npos)
        << health.second;
  }

  // backend=auto without a GPU add-on: the CPU serves, and health says why.
  Proc p(dir.path(), {"--allow-stub", "-Dorvandel.config.server.port=" + std::to_string(port),
                      "-Dorvandel.config.backend=auto"});
  ASSERT_TRUE(p.waitFor(" listening on ")) << p.out << p.err;
  EXPECT_NE(p.out.find("\nbackend: requested=auto selected=cpu accelerated=false fallback=no GPU adapter library "
                       "found (CPU-only install)\n"),
            std::string::npos)
      << p.out;
  auto health = get(port, "/health");
  EXPECT_EQ(health.first, 503);
  EXPECT_NE(health.second.find("\"backend_requested\":\"auto\",\"accelerated\":false,\"fallback\":\"no GPU "
                               "adapter library found (CPU-only install)\",\"device\":null}"),
            std::string::npos)
      << health.second;
}

// Video working directories left by a server killed during an extraction (their owner's
// process gone) are removed when a server starts; one of a running process stays.
TEST(ServerBinary, StartRemovesVideoDirsOfDeadServers) {
  testsupport::TmpDir dir;
  const std::string root = dir.file("tmp");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  // A child that ends at once supplies a process id that nobody is using. It also has to be waited
  // for: until then it stays in the process table as a zombie, and a check for the id would still
  // find it.
  const pid_t dead = fork();
  // _exit leaves without running the exit handlers or flushing the buffers that the child has
  // copied from the test program.
  if (dead == 0) _exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string left = root + "/orvandel-vid-" + std::to_string(dead) + "-5eed";
  // The test's own process id stands for a running owner, since it exists for as long as the
  // server does.
  const std::string live = root + "/orvandel-vid-" + std::to_string(::getpid()) + "-5eed";
  for (const std::string& d : {left, live}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    // The file inside means that the directory cannot be removed with a plain rmdir; its contents
    // have to go first.
    writeFile(d + "/input", "the client's video");
  }
  const int port = freePort();
  // TMPDIR points the server at the prepared root, so the search for leftovers stays away from the
  // machine's real temporary directory.
  Proc p(dir.path(), {"--allow-stub", "-Dorvandel.config.server.port=" + std::to_string(port)}, std::nullopt, false,
         {{"TMPDIR", root}});
  // The directories are checked as soon as this line has been seen, so the clean-up must be
  // finished before the server announces that it is listening.
  ASSERT_TRUE(p.waitFor(" listening on ")) << p.out << p.err;
  struct stat st {};
  // A failing lstat means the path is gone. For the live owner the file is checked instead of the
  // directory, which shows that the contents were kept too.
  EXPECT_NE(::lstat(left.c_str(), &st), 0) << "the leftover of a dead server is still there";
  EXPECT_EQ(::lstat((live + "/input").c_str(), &st), 0);
}

// The real engine on a generated model: no model is loaded at start-up, the model list
// names it, and the health probe answers 200.
TEST(ServerBinary, RealEngineOnGeneratedModel) {
  testsupport::TmpDir dir;
  ASSERT_TRUE(writeTinyModel(dir));
  std::string conf = dir.file("server.properties");
  // No models-dir is given, so the default, models under the working directory, has to be where
  // the generated model lies.
  writeFile(conf, "model=tiny\nmin-ram-gb=0\n");
  int port = freePort();
  Proc p(dir.path(), {conf, "-Dorvandel.config.server.port=" + std::to_string(port)});
  bool listening = p.waitFor(" listening on ");
  EXPECT_NE(p.out.find("\nengine: real cpu runtime (default model: tiny)\n"), std::string::npos) << p.out << p.err;
  ASSERT_TRUE(listening) << p.out << p.err;
  // A normal start of the real engine leaves stderr empty, with no warning of any kind.
  EXPECT_EQ(p.err, "");

  auto health = get(port, "/health");
  EXPECT_EQ(health.first, 200) << health.second;
  EXPECT_NE(health.second.find("\"available\":true"), std::string::npos) << health.second;
  EXPECT_NE(health.second.find("\"models\":[\"tiny\"]"), std::string::npos) << health.second;
  // The model is offered but not loaded: being listed under models and being held in memory are
  // separate states.
  EXPECT_NE(health.second.find("\"loaded\":[]"), std::string::npos) << health.second;

  auto models = get(port, "/v1/models");
  EXPECT_EQ(models.first, 200) << models.second;
  EXPECT_NE(models.second.find("\"tiny\""), std::string::npos) << models.second;
}

// The GPU add-on at start-up: a probe of another kind stops start-up; an add-on that
// fails to initialise after its probe stops it too; an accelerated start names the
// add-on's file, attaches it and serves chat through it.
TEST(ServerBinary, GpuAddonAtStartup) {
  testsupport::TmpDir dir;
  ASSERT_TRUE(writeTinyModel(dir));
  writeFile(dir.file("server.properties"), "model=tiny\nmin-ram-gb=0\n");
  // Builds a command line that differs only in backend, add-on and port. The adapter path is given
  // outright, so the chosen add-on is used and not one found by a search.
  auto args = [](const std::string& backend, const std::string& variant, int port) {
    return std::vector<std::string>{"server.properties", "-Dorvandel.config.backend=" + backend,
                                    "-Dorvandel.config.gpu.adapter-path=" + testsupport::fakeAddon(variant),
                                    "-Dorvandel.config.server.port=" + std::to_string(port)};
  };
  {
    // Port 1 is only a filler, because both failing starts end before they listen. The mismatch is
    // found before the banner is printed, which is why stdout must be empty.
    Proc p(dir.path(), args("cuda", "gpu_rocm", 1));
    EXPECT_EQ(p.exitStatus(), 1);
    EXPECT_EQ(p.err, "FATAL: backend=cuda requested but the adapter provides 'rocm'\n");
    EXPECT_EQ(p.out, "");
  }
  {
    // Here the probe succeeds, so the backend and adapter lines are already on stdout when
    // initialisation fails. That failure ends the start even with backend=auto: the fallback to
    // the CPU covers only the selection.
    Proc p(dir.path(), args("auto", "gpu_init_fail", 1));
    EXPECT_EQ(p.exitStatus(), 1);
    EXPECT_EQ(p.err, "FATAL: GPU adapter " + testsupport::fakeAddon("gpu_init_fail") +
                         " failed to initialize after successful probe\n");
    EXPECT_NE(p.out.find("\nbackend: requested=auto selected=cuda accelerated=true\ngpu adapter: " +
                         testsupport::fakeAddon("gpu_init_fail") + "\n"),
              std::string::npos)
        << p.out;
  }
  int port = freePort();
  Proc p(dir.path(), args("cuda", "gpu_addon", port));
  bool listening = p.waitFor(" listening on ");
  ASSERT_TRUE(listening) << p.out << p.err;
  EXPECT_TRUE(p.out.starts_with("Starting Orvandel Inference Server v1.4.0 (cuda backend)")) << p.out;
  // The adapter line must follow the backend line directly, as both are matched in one piece.
  EXPECT_NE(p.out.find("\nbackend: requested=cuda selected=cuda accelerated=true\ngpu adapter: " +
                       testsupport::fakeAddon("gpu_addon") + "\n"),
            std::string::npos)
      << p.out;
  EXPECT_NE(p.out.find("\nengine: real cuda runtime (default model: tiny)\n"), std::string::npos) << p.out;
  auto health = get(port, "/health");
  EXPECT_EQ(health.first, 200) << health.second;
  EXPECT_NE(health.second.find("\"backend\":\"cuda\""), std::string::npos) << health.second;
  EXPECT_NE(health.second.find("\"accelerated\":true,\"fallback\":null,\"device\":{\"vendor\":\"FakeVendor\","
                               "\"name\":\"Fake GPU 9000\""),
            std::string::npos)
      << health.second;
  auto chat = post(port, "/v1/chat/completions",
                   R"({"model":"tiny","max_tokens":3,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(chat.first, 200) << chat.second;
  EXPECT_NE(chat.second.find("\"completion_tokens\":3"), std::string::npos) << chat.second;
  // This text carries the backend's name, so it ties the answer to the accelerated engine and not
  // to a CPU one.
  EXPECT_NE(chat.second.find("Orvandel-Native-cuda"), std::string::npos) << chat.second;
}

// Listening beyond loopback is a deliberate setting; without a key start-up warns, and no
// start-up line ever shows the key.
TEST(ServerBinary, OpenListenerWarnsWithoutKey) {
  testsupport::TmpDir dir;
  int port = freePort();
  for (bool with_key : {false, true}) {
    // The api-key property among these is not the server's key: with it alone the warning is still
    // expected. Both secrets contain "sekrit", so a single search of the output covers the two of
    // them.
    std::vector<std::string> args = {"--allow-stub", "-Dorvandel.config.server.host=0.0.0.0",
                                     "-Dorvandel.config.server.port=" + std::to_string(port),
                                     "-Dorvandel.native.api-key=sekrit-prop"};
    if (with_key) args.push_back("-Dorvandel.config.server.api-key= sekrit-key ");
    Proc p(dir.path(), args);
    ASSERT_TRUE(p.waitFor(" listening on ")) << p.out << p.err;
    std::string warning = "WARNING: server.host=0.0.0.0 accepts connections from other machines and no "
                          "server.api-key is set; anyone who can reach port " + std::to_string(port) +
                          " can use this server\n";
    // Compares two truth values: the warning has to be there without a key and has to be missing
    // with one.
    EXPECT_EQ(p.err.find(warning) != std::string::npos, !with_key) << p.err;
    EXPECT_EQ((p.out + p.err).find("sekrit"), std::string::npos) << p.out << p.err;
    EXPECT_NE(p.out.find("listening on http://0.0.0.0:" + std::to_string(port) + "\n"), std::string::npos);
    // The request carries no key, yet /health gives the stub's 503 in both rounds, so setting a
    // key does not close the health probe.
    EXPECT_EQ(get(port, "/health").first, 503);
  }
}

// The stores at start-up: a sessions directory that cannot be made turns sessions and
// memories off with one line; by default both live under the working directory; an empty
// memories-dir turns only memories off.
TEST(ServerBinary, SessionAndMemoryStores) {
  testsupport::TmpDir dir;
  // A regular file where a parent directory is needed makes creation fail whatever rights the test
  // runs with, even as root, which a directory without write permission would not.
  writeFile(dir.file("plain"), "x");
  int port = freePort();
  const std::string portArg = "-Dorvandel.config.server.port=" + std::to_string(port);
  {
    // Only the sessions directory is unusable, and memories keep their default place, yet both
    // requests report being disabled: memories depend on sessions. The server itself starts all
    // the same.
    Proc p(dir.path(), {"--allow-stub", portArg, "-Dorvandel.config.sessions-dir=" + dir.file("plain") + "/s"});
    ASSERT_TRUE(p.waitFor(" listening on ")) << p.out << p.err;
    EXPECT_NE(p.err.find("sessions: cannot create dir " + dir.file("plain") + "/s \u2014 sessions disabled\n"),
              std::string::npos)
        << p.err;
    EXPECT_NE(get(port, "/v1/sessions").second.find(R"({"error":"sessions disabled"})"), std::string::npos);
    EXPECT_NE(get(port, "/v1/memories").second.find(R"({"error":"memories disabled"})"), std::string::npos);
  }
  {
    Proc p(dir.path(), {"--allow-stub", portArg});
    ASSERT_TRUE(p.waitFor(" listening on ")) << p.out << p.err;
    EXPECT_EQ(p.err.find("sessions:"), std::string::npos) << p.err;
    auto s = get(port, "/v1/sessions");
    EXPECT_EQ(s.first, 200) << s.second;
    EXPECT_NE(s.second.find(R"({"sessions":[]})"), std::string::npos) << s.second;
    EXPECT_EQ(get(port, "/v1/memories").first, 200);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("sessions").c_str(), &st), 0);
    // The mask removes the file type from st_mode and leaves the permission bits. Only the owner
    // may enter the sessions directory.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(dir.file("memories").c_str(), &st), 0);
  }
  {
    // An empty value is different from an absent key: absent means the default directory, empty
    // means no memories.
    Proc p(dir.path(), {"--allow-stub", portArg, "-Dorvandel.config.memories-dir="});
    ASSERT_TRUE(p.waitFor(" listening on ")) << p.out << p.err;
    EXPECT_EQ(get(port, "/v1/sessions").first, 200);
    EXPECT_NE(get(port, "/v1/memories").second.find(R"({"error":"memories disabled"})"), std::string::npos);
  }
}

// TLS at start-up: the fatal shapes with their hints (a half configuration and a key that
// is not the certificate's among them), a keystore password that is never shown, and a
// server that answers over HTTPS.
TEST(ServerBinary, TlsStartUp) {
  testsupport::TmpDir dir;
  testsupport::TestCerts certs = testsupport::makeTestCerts(dir.file("certs"));
  const std::string cert = "-Dorvandel.config.server.ssl-cert=";
  const std::string key = "-Dorvandel.config.server.ssl-key=";
  const std::string store = "-Dorvandel.config.server.ssl-keystore=/k/store.p12";
  const std::string password = "-Dorvandel.config.server.ssl-keystore-password=hunter2-pw";
  const std::string keystore_advice =
      "server.ssl-keystore (PKCS#12) is not served in-process; extract PEMs and use\nserver.ssl-cert/-key "
      "instead:\n    openssl pkcs12 -in /k/store.p12 -clcerts -nokeys -out fullchain.pem\n    openssl pkcs12 "
      "-in /k/store.p12 -nocerts -nodes -out privkey.pem\n";
  // These files are never created. Certificate and key get different names so that the two hints
  // can be told apart.
  const std::string absent_cert = dir.file("absent.pem"), absent_key = dir.file("absent.key");
  struct Case {
    std::vector<std::string> args;
    // The words of the TLS library may change between its versions, so a case with a prefix fixes
    // only the step that failed and the hint lines that follow.
    std::string first_line_prefix;  // "TLS init failed: <step>: ", before the library's words
    std::string rest;               // the hint lines after it, or the whole message without a prefix
  };
  const std::string half = " (HTTPS needs both, plain HTTP neither)\n";
  // With both files absent the certificate step fails first, although the hint about the key is
  // printed first. A keystore together with a certificate but no key gets the conversion advice,
  // not the message about half a configuration. The CA's key is readable and valid by itself, so
  // that case reaches the pair check.
  const Case cases[] = {
      // An encrypted key: the failure and the decryption hint, no "cannot read".
      {{cert + certs.cert, key + certs.enc_key},
       "TLS init failed: parse ssl-key: ",
       "  ssl-key " + certs.enc_key + " is an encrypted private key; decrypt it first:\n    openssl pkcs8 -topk8 "
       "-nocrypt -in " + certs.enc_key + " -out key-pkcs8.pem\n"},
      // The same in the traditional encrypted PEM form gets the same hint.
      {{cert + certs.cert, key + certs.enc_trad_key},
       "TLS init failed: parse ssl-key: ",
       "  ssl-key " + certs.enc_trad_key + " is an encrypted private key; decrypt it first:\n    openssl pkcs8 "
       "-topk8 -nocrypt -in " + certs.enc_trad_key + " -out key-pkcs8.pem\n"},
      // Neither file exists: the failure and both "cannot read" hints.
      {{cert + absent_cert, key + absent_key},
       "TLS init failed: parse ssl-cert: ",
       "  cannot read ssl-key " + absent_key + "\n  cannot read ssl-cert " + absent_cert + "\n"},
      // A keystore without a certificate and key pair: the conversion advice, the
      // password nowhere.
      {{store, password}, "", keystore_advice},
      {{store, password, cert + certs.cert}, "", keystore_advice},
      // Half a configuration, either half: no silent plain HTTP.
      {{cert + certs.cert}, "", "TLS init failed: server.ssl-cert is set without server.ssl-key" + half},
      {{key + certs.key}, "", "TLS init failed: server.ssl-key is set without server.ssl-cert" + half},
      // A key that parses but belongs to another certificate.
      {{cert + certs.cert, key + certs.ca_key},
       "TLS init failed: key pair: ",
       "  server.ssl-key " + certs.ca_key + " is not the private key of the certificate in server.ssl-cert " +
           certs.cert + "\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // With the stub permitted, a missing model cannot be what ends the process. The stub warning
    // is not in the expected texts either, so the TLS settings are checked before the engine is
    // chosen.
    args.push_back("--allow-stub");
    Proc p(dir.path(), args);
    EXPECT_EQ(p.exitStatus(), 1);
    EXPECT_EQ((p.out + p.err).find("hunter2"), std::string::npos);
    // An empty prefix marks a message that is the server's own from start to end and can be
    // compared whole.
    if (c.first_line_prefix.empty()) {
      EXPECT_EQ(p.err, c.rest);
      continue;
    }
    ASSERT_TRUE(p.err.starts_with(c.first_line_prefix)) << p.err;
    // The first newline divides the library's words from the hints. It must lie beyond the prefix,
    // or the step would be named without a reason.
    std::size_t eol = p.err.find('\n');
    ASSERT_NE(eol, std::string::npos);
    EXPECT_GT(eol, c.first_line_prefix.size()) << "the library's words follow the step";
    EXPECT_EQ(p.err.substr(eol + 1), c.rest);
  }

  // Certificate and key: HTTPS, announced as such; the keystore settings are ignored and
  // its password is never shown.
  int port = freePort();
  // The keystore password is passed without a keystore, beside a complete certificate and key. It
  // must neither stop the start nor appear in the output.
  Proc p(dir.path(), {"--allow-stub", "-Dorvandel.config.server.port=" + std::to_string(port), cert + certs.cert,
                      key + certs.key, password});
  ASSERT_TRUE(p.waitFor(" listening on ")) << p.out << p.err;
  EXPECT_NE(p.out.find(", https://127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("Orvandel Inference Server listening on https://127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos)
      << p.out;
  EXPECT_EQ((p.out + p.err).find("hunter2"), std::string::npos);
  // The list ends with a null pointer. Its text belongs to certs, which lives until the end of the
  // test.
  const char* ca[] = {certs.ca.c_str(), nullptr};
  orv_tls_test_set_ca_files(ca);
  {
    // The block closes the client before the CA list is reset. The client connects with the name
    // localhost and needs the test CA to accept the server's certificate.
    support::Client c(static_cast<std::uint16_t>(port), "localhost");
    ASSERT_TRUE(c.connected) << c.tls_error;
    ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 503);
    EXPECT_NE(r->body.find("\"stub\":true"), std::string::npos) << r->body;
  }
  orv_tls_test_set_ca_files(nullptr);
  // A plain request on the TLS port gets no answer.
  EXPECT_EQ(get(port, "/health").first, -1);
}

// The catalog through the server program: ORVANDEL_MODELS_URL names the download base,
// a load of a catalog model that is not on disk answers 202 and downloads it from there
// into models-dir, and once loaded it answers a chat.
TEST(ServerBinary, CatalogDownloadThenChat) {
  testsupport::TmpDir dir;
  ASSERT_TRUE(writeTinyModel(dir));
  std::ifstream model(dir.file("models/tiny.gguf"), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(model)), std::istreambuf_iterator<char>());
  testsupport::ScriptServer files;
  // The generated model is served under the catalog model's file name, so the download is small
  // and can still be loaded and run.
  files.on("/gguf/q35-0.8b.gguf", testsupport::okBody(bytes));
  std::string conf = dir.file("server.properties");
  writeFile(conf, "model=tiny\nmin-ram-gb=0\nmax-inflight=2\n");
  int port = freePort();
  ::setenv("ORVANDEL_MODELS_URL", (files.base() + "/gguf/").c_str(), 1);
  // The server inherits the variable when it is started, so it has to be set before this line. It
  // is removed right after, to keep it away from servers that later tests start.
  Proc p(dir.path(), {conf, "-Dorvandel.config.server.port=" + std::to_string(port)});
  ::unsetenv("ORVANDEL_MODELS_URL");
  ASSERT_TRUE(p.waitFor(" listening on ")) << p.out << p.err;

  auto load = post(port, "/v1/models/load", R"({"model":"q35-0.8b"})");
  EXPECT_EQ(load.first, 202) << load.second;
  EXPECT_NE(load.second.find(R"({"model":"q35-0.8b","status":"downloading"})"), std::string::npos) << load.second;
  std::string catalog;
  // Polls every 10 ms, so the wait is at least 6000 * 10 ms = 60 s before it gives up. Running out
  // of rounds is not reported here: the last answer goes on to the checks below, which print it.
  for (int i = 0; i < 6000; ++i) {
    catalog = get(port, "/admin/catalog").second;
    if (catalog.find(R"("id":"q35-0.8b")") != std::string::npos &&
        catalog.find(R"("loaded":true)") != std::string::npos) {
      break;
    }
    ::usleep(10000);
  }
  EXPECT_NE(catalog.find(R"({"models_dir":"models","download_base":")" + files.base() + R"(/gguf/",)"),
            std::string::npos)
      << catalog;
  // After a finished download the state is back to idle, and both byte counts equal the size of
  // the served file.
  std::string n = std::to_string(bytes.size());
  EXPECT_NE(catalog.find(R"("on_disk":true,"loaded":true,)"), std::string::npos) << catalog;
  EXPECT_NE(catalog.find(R"("download":{"state":"idle","bytes_done":)" + n + R"(,"bytes_total":)" + n), std::string::npos)
      << catalog;
  // Exactly one request reached the file server, so the file was neither fetched twice nor asked
  // for under another path.
  EXPECT_EQ(files.targets(), std::vector<std::string>{"/gguf/q35-0.8b.gguf"});

  // The chat uses the catalog id, and the answer must name that id although the file's contents
  // are those of the tiny model.
  auto chat = post(port, "/v1/chat/completions",
                   R"({"model":"q35-0.8b","max_tokens":3,"messages":[{"role":"user","content":"Hi"}]})");
  EXPECT_EQ(chat.first, 200) << chat.second;
  EXPECT_NE(chat.second.find(R"("model":"q35-0.8b")"), std::string::npos) << chat.second;
}
