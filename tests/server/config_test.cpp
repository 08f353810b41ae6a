#include "server/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "main.h"
#include "support/tmpdir.h"

using server::config::Prop;
using server::config::ServerConfig;

namespace {

std::vector<Prop> parse(std::string_view text) { return server::config::parsePropertiesList(text); }

ServerConfig loadText(std::string_view raw, std::vector<Prop> overrides = {}) {
  auto r = ServerConfig::fromText(raw, overrides);
  EXPECT_TRUE(r.has_value());
  return r.value_or(ServerConfig{});
}

}  // namespace

TEST(ConfigParse, SeparatorsAndWhitespace) {
  struct Case {
    const char* text;
    std::vector<Prop> want;
  };
  const Case cases[] = {
      {"key=value", {{"key", "value"}}},
      {"key: value", {{"key", "value"}}},
      {"key value", {{"key", "value"}}},
      {"key   =   value", {{"key", "value"}}},
      {"   key=value", {{"key", "value"}}},
      {"key=value  ", {{"key", "value  "}}},  // trailing whitespace kept
      {"a=b=c", {{"a", "b=c"}}},
      {"a:b:c", {{"a", "b:c"}}},
      {"a\\=b=c", {{"a=b", "c"}}},
      {"a\\ b c", {{"a b", "c"}}},
      {"onlykey", {{"onlykey", ""}}},
      {"key=", {{"key", ""}}},
      {"# comment\n! bang\n   # indented comment\nk=v", {{"k", "v"}}},
      {"k=v # not a comment", {{"k", "v # not a comment"}}},
      {"a#b=c", {{"a#b", "c"}}},
      {"", {}},
      {"\n\n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(ConfigParse, ContinuationLines) {
  struct Case {
    const char* text;
    std::vector<Prop> want;
  };
  const Case cases[] = {
      // An odd number of trailing backslashes continues; the next line's leading blanks go.
      {"k=one \\\n     two", {{"k", "one two"}}},
      {"k=a\\\n# not a comment\nx=y", {{"k", "a# not a comment"}, {"x", "y"}}},
      // An even number is an escaped backslash: no continuation.
      {"k=one\\\\\nx=y", {{"k", "one\\"}, {"x", "y"}}},
      // Three: one literal backslash and a continuation.
      {"k=one\\\\\\\ntwo", {{"k", "one\\two"}}},
      // CR LF: the empty piece between CR and LF ends the continuation.
      {"k=one\\\r\ntwo=2\r\n", {{"k", "one"}, {"two", "2"}}},
      // A trailing odd backslash at the end of the text is dropped by unescaping.
      {"k=end\\", {{"k", "end"}}},
      // Continuation onto an empty line ends the value.
      {"k=a\\\n\nx=y", {{"k", "a"}, {"x", "y"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(ConfigParse, Escapes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"a\\tb", "a\tb"},      {"a\\nb", "a\nb"},       {"a\\rb", "a\rb"},
      {"a\\fb", "a\fb"},      {"a\\bb", "abb"},        {"a\\\\b", "a\\b"},
      {"a\\:b", "a:b"},       {"\\u00e9", "\xC3\xA9"}, {"\\u00E9x", "\xC3\xA9x"},
      {"\\u20AC", "\xE2\x82\xAC"},
      {"\\uD800", "uD800"},   // surrogate stays literal
      {"x\\u12", "xu12"},     // fewer than four characters left
      {"\\u12G4z", "u12G4z"},  // not hexadecimal
      {"end\\", "end"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::config::unescape(c.in), c.want) << c.in;
}

TEST(ConfigParse, Latin1AndDuplicates) {
  // A raw E9 byte and a \u00e9 escape give the same two bytes.
  auto cfg = loadText("a=\xE9\nb=\\u00e9\n");
  EXPECT_EQ(cfg.provider.getStr("a"), "\xC3\xA9");
  EXPECT_EQ(cfg.provider.getStr("b"), "\xC3\xA9");
  // A UTF-8 file's é becomes four bytes.
  cfg = loadText("c=\xC3\xA9");
  EXPECT_EQ(cfg.provider.getStr("c"), "\xC3\x83\xC2\xA9");
  // A byte-order mark is not recognised: it becomes part of the first key.
  cfg = loadText("\xEF\xBB\xBFk=v");
  EXPECT_FALSE(cfg.provider.getStr("k").has_value());
  EXPECT_EQ(cfg.provider.getStr("\xC3\xAF\xC2\xBB\xC2\xBFk"), "v");
  // The last duplicate wins and keeps the first position.
  auto props = parse("x=1\ny=2\nx=3");
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0], (Prop{"x", "3"}));
}

TEST(ConfigLoad, ServerKeys) {
  auto cfg = loadText(
      "server.port = 8080  \n"
      "server.host=  0.0.0.0 \n"
      "server.api-key=  secret \n"
      "server.ssl-cert=\n"
      "server.ssl-keystore-password=   \n"
      "server.other=kept\n");
  EXPECT_EQ(cfg.port, 8080);
  EXPECT_EQ(cfg.host, "0.0.0.0");
  EXPECT_TRUE(cfg.host_configured);
  EXPECT_EQ(cfg.api_key, "secret");
  EXPECT_FALSE(cfg.ssl_cert.has_value());
  EXPECT_FALSE(cfg.ssl_keystore_password.has_value());  // trimmed; empty counts as absent
  EXPECT_FALSE(cfg.tlsConfigured());
  EXPECT_EQ(cfg.provider.getStr("server.other"), "kept");
  EXPECT_FALSE(cfg.provider.containsKey("server.port"));

  // Defaults: loopback and 8081.
  auto def = loadText("");
  EXPECT_EQ(def.host, "127.0.0.1");
  EXPECT_FALSE(def.host_configured);
  EXPECT_EQ(def.port, 8081);
  EXPECT_EQ(def.provider.getStr("backend"), "cpu");
}

TEST(ConfigLoad, BadPorts) {
  for (const char* v : {"server.port=8080x", "server.port=abc", "server.port=65536", "server.port=",
                        "server.port=-1"}) {
    auto r = ServerConfig::fromText(v, {});
    ASSERT_FALSE(r.has_value()) << v;
    EXPECT_EQ(r.error(), Err::InvalidPort) << v;
  }
  for (auto [v, want] : {std::pair{"server.port=65535", 65535}, {"server.port=+80", 80}, {"server.port=8_0", 80},
                         {"server.port=0", 0}}) {
    auto r = ServerConfig::fromText(v, {});
    ASSERT_TRUE(r.has_value()) << v;
    EXPECT_EQ(r->port, want) << v;
  }
}

TEST(ConfigLoad, GroupsAndFlatKeys) {
  auto cfg = loadText("gpu.device=x\ngpu.offload=all\ngpu.device=y\n.hidden=1\nplain=2\n");
  const auto* g = cfg.provider.get("gpu");
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(g->isMap());
  ASSERT_EQ(g->map.size(), 2u);
  EXPECT_EQ(g->map[0].key, "device");
  EXPECT_EQ(g->map[0].value, "y");
  EXPECT_FALSE(cfg.provider.getStr("gpu").has_value());
  EXPECT_EQ(cfg.provider.getStr(".hidden"), "1");
  EXPECT_EQ(cfg.provider.getStr("plain"), "2");

  // A group replaces a flat entry of the same name, and a later flat key replaces the group.
  cfg = loadText("gpu=x\ngpu.device=y\n");
  ASSERT_TRUE(cfg.provider.get("gpu")->isMap());
  cfg = loadText("gpu.device=y\ngpu=x\n");
  EXPECT_EQ(cfg.provider.getStr("gpu"), "x");
}

TEST(ConfigLoad, OverridesAreVerbatimAndWin) {
  auto cl = main_::parseCommandLine({"-Dorvandel.config.models-dir= /x\\y ", "-Dorvandel.config.server.port=9000",
                                     "-Dflag", "-Dorvandel.native.think=true", "--allow-stub", "a.properties",
                                     "b.properties"});
  EXPECT_TRUE(cl.allow_stub);
  EXPECT_EQ(cl.config_path, "b.properties");
  ASSERT_EQ(cl.system_props.size(), 2u);
  EXPECT_EQ(cl.system_props[0], (Prop{"flag", ""}));
  EXPECT_TRUE(main_::propIs(cl.system_props, "orvandel.native.think", "true"));
  EXPECT_FALSE(main_::propIs(cl.system_props, "orvandel.native.think", "TRUE"));

  auto cfg = loadText("models-dir=models\nserver.port=1\n", cl.overrides);
  EXPECT_EQ(cfg.provider.getStr("models-dir"), " /x\\y ");
  EXPECT_EQ(cfg.port, 9000);
}

TEST(ConfigLoad, IntegerFallbacksAndBatcher) {
  auto cfg = loadText("max-inflight=abc\nmax-tokens= 8 \nmin-free-mb=1_000\nmax-context=-5\nqueue=-0\n"
                      "tuning.batch=False\n");
  EXPECT_EQ(main_::pint(cfg.provider, "max-inflight", 4), 4u);
  EXPECT_EQ(main_::pint(cfg.provider, "max-tokens", 6144), 8u);
  EXPECT_EQ(main_::pint(cfg.provider, "min-free-mb", 0), 1000u);
  EXPECT_EQ(main_::pint(cfg.provider, "max-context", 8192), 8192u);
  EXPECT_EQ(main_::pint(cfg.provider, "queue", 7), 0u);
  EXPECT_EQ(main_::pint(cfg.provider, "absent", 42), 42u);
  EXPECT_TRUE(main_::useBatcher(cfg.provider));  // capital letter: still on
  cfg = loadText("tuning.batch=false\n");
  EXPECT_FALSE(main_::useBatcher(cfg.provider));
}

TEST(ConfigLoad, DerivedModelPaths) {
  testsupport::TmpDir dir;
  {
    std::ofstream(dir.file("m.gguf")) << "x";
    std::ofstream(dir.file("m-mmproj.gguf")) << "x";
  }
  std::string text = "models-dir=" + dir.path() + "\nmodel=m\nenable-vision=TRUE\n";
  auto cfg = loadText(text);
  EXPECT_EQ(cfg.provider.getStr("model-path"), dir.path() + "/m.gguf");
  EXPECT_EQ(cfg.provider.getStr("mmproj-path"), dir.path() + "/m-mmproj.gguf");

  // Not a regular file: nothing derived; an explicit entry is kept.
  cfg = loadText("models-dir=" + dir.path() + "\nmodel=absent\nmodel-path=/explicit\n");
  EXPECT_EQ(cfg.provider.getStr("model-path"), "/explicit");
  EXPECT_FALSE(cfg.provider.containsKey("mmproj-path"));

  // A missing file is an empty configuration, not an error.
  auto r = ServerConfig::load(dir.file("nope.properties"), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->port, 8081);
}
