/*
 * Checks the console and root routes through http::Handler, then the bytes of the embedded web
 * assets themselves. The ConsoleTest fixture turns a method, a target and an optional Accept value
 * into a request, runs it through handleInner and hands back the recorded answer for comparison.
 * The ConsoleFiles tests skip the handler: they look an asset up in the table by name and examine
 * its contents. Both halves rely on the same lookup, so a served body is compared with the bytes
 * the table carries rather than with a copy kept here.
 */
#include <gtest/gtest.h>

#include <memory_resource>
#include <optional>
#include <set>
#include <string>

#include "api/jsonutil.h"
#include "server/http.h"
#include "support/recording_responder.h"

namespace http = server::http;
namespace j = api::jsonutil;
using testsupport::RecordedAnswer;

namespace {

// The message goes in without JSON escaping, so a quote or a backslash in it would make the
// expected body differ from a properly escaped one.
std::string notFound(std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) +
         R"(","type":"invalid_request_error","param":null,"code":"not_found"}})";
}

// Compared byte for byte with the root answer, so a change in the order of keys or in the list of
// endpoints must be repeated here.
const std::string kDescriptor =
    R"({"name":"Orvandel Inference Server","version":"1.4.0","backend":"cpu","api":"openai-compatible","endpoints":)"
    R"(["/v1/chat/completions","/v1/completions","/v1/models","/v1/models/load","/v1/models/unload","/v1/tokenize",)"
    R"("/v1/audio/speech","/v1/audio/transcriptions","/health","/console"]})";

// A linear search by exact, case-sensitive name. An unknown name gives an empty view, which the
// page test below uses as its sign of a missing file.
std::string_view asset(std::string_view name) {
  for (const auto& a : http::Handler::webAssets()) {
    if (a.name == name) return a.bytes;
  }
  return {};
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { handler.api_key = "k"; }  // never asked for on these routes

  // Leaving out accept sends a request without that header, which is a different case from an
  // empty one.
  RecordedAnswer call(std::string_view method, std::string_view target, std::optional<std::string_view> accept = {}) {
    std::pmr::monotonic_buffer_resource arena;
    http::Request req;
    req.method = method;
    req.target = target;
    req.accept = accept;
    RecordedAnswer rec;
    // EXPECT rather than ASSERT, because GoogleTest's fatal checks return without a value and
    // cannot stand in a function that returns one.
    EXPECT_TRUE(handler.handleInner(arena, req, rec.responder()).has_value());
    EXPECT_EQ(rec.calls, 1) << method << " " << target;
    return rec;
  }

  http::Handler handler;
};

// "/": the page for a browser's GET, the JSON descriptor for anything else.
TEST_F(ConsoleTest, RootPageOrDescriptor) {
  // page picks which of the two bodies a row expects. The first accept value is a browser's full
  // list, so text/html has to be found inside a longer string; the POST and HEAD rows show that
  // this header alone does not earn the page.
  struct Case {
    const char* method;
    std::optional<std::string_view> accept;
    bool page;
  } cases[] = {
      {"GET", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},
      {"GET", "text/html", true},
      {"GET", "application/json", false},
      {"GET", std::nullopt, false},
      {"GET", "TEXT/HTML", false},  // the search is case-sensitive
      {"POST", "text/html", false},
      {"HEAD", "text/html", false},
      {"DELETE", std::nullopt, false},
  };
  for (const Case& c : cases) {
    RecordedAnswer r = call(c.method, "/", c.accept);
    EXPECT_EQ(r.status, 200) << c.method;
    if (c.page) {
      EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
      EXPECT_EQ(r.body, asset("console.html"));
    } else {
      EXPECT_EQ(r.body, kDescriptor) << c.method << " " << c.accept.value_or("-");
    }
  }
}

// /console, /console/ and every asset by name; anything else is an unknown asset; only GET.
TEST_F(ConsoleTest, AssetsAndRefusals) {
  // The body is an owned std::string built from a view with its length, so the zero bytes inside
  // the PNG take part in the comparison instead of ending it. A row with an empty type expects an
  // answer that records no content type.
  struct Case {
    const char* target;
    int status;
    const char* type;  // of a served asset
    std::string body;
  } cases[] = {
      {"/console", 200, "text/html; charset=utf-8", std::string(asset("console.html"))},
      {"/console/", 200, "text/html; charset=utf-8", std::string(asset("console.html"))},
      {"/console/?x=1", 200, "text/html; charset=utf-8", std::string(asset("console.html"))},
      {"/console/console.html", 200, "text/html; charset=utf-8", std::string(asset("console.html"))},
      {"/console/prompts.json", 200, "application/json", std::string(asset("prompts.json"))},
      {"/console/pack-data.js", 200, "application/javascript; charset=utf-8", std::string(asset("pack-data.js"))},
      {"/console/orvandel-reverse.png", 200, "image/png", std::string(asset("orvandel-reverse.png"))},
      {"/console/../x", 404, "", notFound("Unknown console asset: ../x")},
      {"/console/..", 404, "", notFound("Unknown console asset: ..")},
      {"/console/a/b", 404, "", notFound("Unknown console asset: a/b")},
      {"/console//prompts.json", 404, "", notFound("Unknown console asset: /prompts.json")},
      {"/console/nope.js", 404, "", notFound("Unknown console asset: nope.js")},
      {"/console/Prompts.json", 404, "", notFound("Unknown console asset: Prompts.json")},
      {"/console/prompts.json.", 404, "", notFound("Unknown console asset: prompts.json.")},
  };
  // The refused names come back as the client sent them, after the "/console/" prefix:
  // "/console//prompts.json" leaves "/prompts.json", which does not match the table's
  // "prompts.json".
  for (const Case& c : cases) {
    RecordedAnswer r = call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.content_type, c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  for (const char* target : {"/console", "/console/", "/console/prompts.json"}) {
    RecordedAnswer r = call("POST", target);
    EXPECT_EQ(r.status, 405) << target;
    EXPECT_EQ(r.body, R"({"error":{"message":"POST is not supported here","type":"invalid_request_error","param":null,)"
                      R"("code":"method_not_allowed"}})");
  }
  // serveWebResource refuses an empty name as it refuses an unknown one.
  std::pmr::monotonic_buffer_resource arena;
  // Called directly because no target above leads here with an empty name: "/console/" already
  // serves the page.
  RecordedAnswer r;
  ASSERT_TRUE(http::Handler::serveWebResource(arena, r.responder(), "").has_value());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, notFound("Unknown console asset: "));
}

// The sample prompts: 302 objects {"id", "category", "text"}, ids unique, texts not empty;
// the prompt pack holds the same prompts grouped by use case and by industry.
TEST(ConsoleFiles, PromptsAndPack) {
  // Both parsed documents are built with this arena, so it is declared before them and outlives
  // them.
  std::pmr::monotonic_buffer_resource arena;
  auto v = j::parse(arena, asset("prompts.json"));
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->kind(), j::Kind::array);
  ASSERT_EQ(v->items().size(), 302u);
  std::set<std::string> ids;
  for (const j::Value& p : v->items()) {
    // Checking keys by position fixes their order in each object as well as their names.
    auto m = p.members();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].key, "id");
    EXPECT_EQ(m[1].key, "category");
    EXPECT_EQ(m[2].key, "text");
    // Fatal, because the lines below dereference these lookups.
    ASSERT_TRUE(j::getStr(p, "id") && j::getStr(p, "category") && j::getStr(p, "text"));
    EXPECT_FALSE(j::getStr(p, "text")->empty());
    // insert reports false in its second member for an id already seen, so a duplicate fails here
    // and is named.
    EXPECT_TRUE(ids.insert(std::string(*j::getStr(p, "id"))).second) << *j::getStr(p, "id");
  }

  std::string_view js = asset("pack-data.js");
  // The pack is a script, not JSON: one assignment to a window property. Dropping everything up to
  // and including this text, then the closing semicolon and newlines, leaves the bare object for
  // the parser.
  constexpr std::string_view kAssign = "window.ORV_PACK = ";
  std::size_t at = js.find(kAssign);
  ASSERT_NE(at, std::string_view::npos);
  std::string_view json = js.substr(at + kAssign.size());
  while (!json.empty() && (json.back() == '\n' || json.back() == ';')) json.remove_suffix(1);
  auto pack = j::parse(arena, json);
  ASSERT_TRUE(pack.has_value());
  auto prompts = j::get(*pack, "prompts");
  ASSERT_TRUE(prompts.has_value());
  EXPECT_EQ(prompts->members().size(), 302u);
  for (const char* grouping : {"use_cases", "industries"}) {
    // A set, so a prompt listed in two groups of one grouping is allowed. Equality with ids then
    // demands that no prompt is left out and that no unknown id appears.
    std::set<std::string> grouped;
    for (const j::Value& g : j::get(*pack, grouping)->items()) {
      EXPECT_TRUE(j::getStr(g, "title").has_value());
      for (const j::Value& id : j::get(g, "ids")->items()) {
        EXPECT_TRUE(j::get(*prompts, *j::asStr(id)).has_value());
        grouped.insert(std::string(*j::asStr(id)));
      }
    }
    EXPECT_EQ(grouped, ids) << grouping;
  }
}

// The logo is a 543 x 146 palette PNG.
TEST(ConsoleFiles, Logo) {
  std::string_view png = asset("orvandel-reverse.png");
  // A PNG opens with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes together, so the fixed
  // offsets read below stay within the data.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Reads four bytes, highest first, as PNG stores integers: 00 00 02 1F is 2 * 256 + 31 = 543.
  // The casts matter for the height, whose low byte 0x92 would turn negative where char is signed.
  auto be32 = [&](std::size_t i) {
    return (static_cast<unsigned char>(png[i]) << 24) | (static_cast<unsigned char>(png[i + 1]) << 16) |
           (static_cast<unsigned char>(png[i + 2]) << 8) | static_cast<unsigned char>(png[i + 3]);
  };
  EXPECT_EQ(be32(16), 543u);
  EXPECT_EQ(be32(20), 146u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 3);  // palette colour
}

// The page drives the server's own routes with the typed key as a bearer header, and
// loads only files the server carries.
TEST(ConsoleFiles, PageIsWiredToTheRoutes) {
  std::string_view page = asset("console.html");
  // The quotes are part of the text searched for, so '/v1/models' cannot be satisfied by a longer
  // path that merely starts the same way.
  for (std::string_view ref :
       {"'/v1/chat/completions'", "'/v1/models'", "'/admin/status'", "'/admin/catalog'", "'/admin/load'",
        "'/admin/unload'", "'/admin/proxy-chat'", "'/v1/embeddings'", "'/v1/rerank'", "'/v1/sessions'",
        "'/v1/memories'", "'/health'", "'/console/prompts.json'", "\"/console/pack-data.js\"",
        "\"/console/orvandel-reverse.png\"", "hd['Authorization'] = 'Bearer ' + state.key"}) {
    EXPECT_NE(page.find(ref), std::string_view::npos) << ref;
  }
  // A view needs both its own element id and a data-view attribute with the same name.
  for (std::string_view view : {"prompts", "models", "compare", "retrieval", "memory", "api", "admin"}) {
    EXPECT_NE(page.find("id=\"view-" + std::string(view) + "\""), std::string_view::npos) << view;
    EXPECT_NE(page.find("data-view=\"" + std::string(view) + "\""), std::string_view::npos) << view;
  }
  // Every "/console/<name>" the page names is in the table.
  for (std::size_t at = page.find("/console/"); at != std::string_view::npos; at = page.find("/console/", at + 1)) {
    // The name runs from just after the 9 characters of "/console/" to the next quote, space,
    // parenthesis or brace. If none follows, end is npos and substr stops at the end of the page.
    std::size_t end = page.find_first_of("\"' ){", at);
    std::string_view name = page.substr(at + 9, end - at - 9);
    // A bare "/console/" names no file and has nothing to look up.
    if (name.empty()) continue;
    EXPECT_FALSE(asset(name).empty()) << name;
  }
}

}  // namespace
