// ctest-labels: asan
#include <gtest/gtest.h>

#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "api/jsonutil.h"
#include "fsx.h"
#include "runtime/runtime.h"
#include "server/http.h"
#include "server/memories.h"
#include "server/sessions/sessions.h"
#include "support/recording_responder.h"
#include "support/tmpdir.h"

namespace http = server::http;
namespace j = api::jsonutil;

namespace {

std::string methodBody(std::string_view method) {
  return R"({"error":{"message":")" + std::string(method) +
         R"( is not supported here","type":"invalid_request_error","param":null,"code":"method_not_allowed"}})";
}

class StoreRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions = server::sessions::SessionStore::init(dir.file("s"), 24000);
    memories = server::memories::MemoryStore::init(dir.file("m"), "m1", 4);
    ASSERT_TRUE(sessions && memories);
    auto s = runtime::StubEngine::init(ids);
    ASSERT_TRUE(s.has_value());
    stub = std::move(*s);
    handler.engine.emplace(stub.get());
    handler.api_key = "k";
    handler.sessions = sessions.get();
    handler.memories = memories.get();
  }

  testsupport::RecordedAnswer call(std::string_view method, std::string_view target, std::string_view body = {},
                                   bool key = true) {
    std::pmr::monotonic_buffer_resource arena;
    http::Request req;
    req.method = method;
    req.target = target;
    if (key) req.authorization = "Bearer k";
    req.body = body;
    testsupport::RecordedAnswer rec;
    EXPECT_TRUE(handler.handleInner(arena, req, rec.responder()).has_value());
    EXPECT_EQ(rec.calls, 1) << method << " " << target;
    return rec;
  }

  void appendTurn(std::string_view id, std::string_view content) {
    std::pmr::monotonic_buffer_resource arena;
    auto v = j::parse(arena, R"([{"role":"user","content":")" + std::string(content) + R"("}])");
    ASSERT_TRUE(sessions->append(id, v->items(), "answer").has_value());
  }

  testsupport::TmpDir dir;
  std::vector<std::string> ids{"m1"};
  std::unique_ptr<runtime::StubEngine> stub;
  std::unique_ptr<server::sessions::SessionStore> sessions;
  std::unique_ptr<server::memories::MemoryStore> memories;
  http::Handler handler;
};

TEST_F(StoreRoutesTest, DisabledStoresAnswerBeforeAnyCheck) {
  handler.sessions = nullptr;
  handler.memories = nullptr;
  for (const char* m : {"GET", "PUT", "DELETE"}) {
    for (const char* t : {"/v1/sessions", "/v1/sessions/a"}) {
      auto r = call(m, t, {}, false);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, R"({"error":"sessions disabled"})");
    }
    for (const char* t : {"/v1/memories", "/v1/memories/a/1"}) {
      auto r = call(m, t, {}, false);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, R"({"error":"memories disabled"})");
    }
  }
}

TEST_F(StoreRoutesTest, SessionRoutes) {
  EXPECT_EQ(call("GET", "/v1/sessions").body, R"({"sessions":[]})");
  appendTurn("s1", "hello");
  auto list = call("DELETE", "/v1/sessions");  // DELETE of the collection lists it
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"({"sessions":["s1"]})");

  auto got = call("GET", "/v1/sessions/s1?x=1");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body,
            R"({"id":"s1","summary":"","turns":[{"role":"user","content":"hello"},{"role":"assistant","content":"answer"}]})");

  struct Row {
    const char* method;
    std::string target;
    int status;
    std::string body;
  } rows[] = {
      {"GET", "/v1/sessions/", 400, R"({"error":"invalid session id"})"},
      {"GET", "/v1/sessions/.x", 400, R"({"error":"invalid session id"})"},
      {"GET", "/v1/sessions/a/b", 400, R"({"error":"invalid session id"})"},
      {"GET", "/v1/sessions/" + std::string(65, 'a'), 400, R"({"error":"invalid session id"})"},
      {"GET", "/v1/sessions/none", 404, R"({"error":"no such session"})"},
      {"DELETE", "/v1/sessions/s1", 200, R"({"deleted":true})"},
      {"DELETE", "/v1/sessions/s1", 404, R"({"error":"no such session"})"},
      {"GET", "/v1/sessions/s1", 404, R"({"error":"no such session"})"},
      {"PUT", "/v1/sessions/s1", 405, methodBody("PUT")},
  };
  for (const Row& r : rows) {
    auto a = call(r.method, r.target);
    EXPECT_EQ(a.status, r.status) << r.method << " " << r.target;
    EXPECT_EQ(a.body, r.body) << r.method << " " << r.target;
  }
  EXPECT_EQ(call("GET", "/v1/sessions").body, R"({"sessions":[]})");
  EXPECT_EQ(call("GET", "/v1/sessions", {}, false).status, 401);
}

// A damaged document is moved aside and its session or scope is then answered as
// damaged, naming the set-aside copy by its file name only, by every route that reaches
// it (a chat included), until an operator deals with the copy: never as missing or empty.
TEST_F(StoreRoutesTest, DamagedDocumentsAnswerAsDamagedUntilDealtWith) {
  ASSERT_TRUE(fsx::writeWhole(dir.file("s") + "/d.json", R"({"v":1,"rev":4,"summary":"","turns":[{"ro)"));
  ASSERT_TRUE(fsx::writeWhole(dir.file("m") + "/w.json", R"({"v":1,"seq":2,"items":[{"id":1,"te)"));
  const std::string session =
      "session 'd' is damaged: its stored document was moved aside to d.json.bad; an operator must restore or "
      "remove that file before it can be used again";
  const std::string scope =
      "memory scope 'w' is damaged: its stored document was moved aside to w.json.bad; an operator must restore "
      "or remove that file before it can be used again";
  const std::string chat = R"({"model":"m1","session":"d","messages":[{"role":"user","content":"hi"}]})";
  struct Row {
    const char* method;
    const char* target;
    std::string body;
    std::string want;
  };
  const Row rows[] = {
      {"GET", "/v1/sessions/d", "", R"({"error":")" + session + R"("})"},
      {"GET", "/v1/sessions/d", "", R"({"error":")" + session + R"("})"},
      {"DELETE", "/v1/sessions/d", "", R"({"error":")" + session + R"("})"},
      {"POST", "/v1/chat/completions", chat,
       R"({"error":{"message":")" + session + R"(","type":"server_error","param":null,"code":"session_damaged"}})"},
      {"GET", "/v1/memories/w", "", R"({"error":")" + scope + R"("})"},
      {"GET", "/v1/memories/w", "", R"({"error":")" + scope + R"("})"},
      {"DELETE", "/v1/memories/w/1", "", R"({"error":")" + scope + R"("})"},
      {"POST", "/v1/memories", R"({"scope":"w","text":"a fact"})", R"({"error":")" + scope + R"("})"},
  };
  for (const Row& r : rows) {
    auto a = call(r.method, r.target, r.body);
    EXPECT_EQ(a.status, 500) << r.method << " " << r.target;
    EXPECT_EQ(a.body, r.want) << r.method << " " << r.target;
    EXPECT_EQ(a.body.find(dir.path()), std::string::npos) << "no server path";
  }
  EXPECT_FALSE(fsx::statPath((dir.file("s") + "/d.json").c_str()).ok) << "the chat started no new session";
  EXPECT_FALSE(fsx::statPath((dir.file("m") + "/w.json").c_str()).ok);

  // Once the copies are dealt with, the names are free again.
  fsx::deletePath(dir.file("s") + "/d.json.bad");
  fsx::deletePath(dir.file("m") + "/w.json.bad");
  EXPECT_EQ(call("GET", "/v1/sessions/d").status, 404);
  auto w = call("GET", "/v1/memories/w");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"scope":"w","memories":[]})");
}

TEST_F(StoreRoutesTest, MemoryRoutes) {
  EXPECT_EQ(call("GET", "/v1/memories").body, R"({"scopes":[]})");
  struct Row {
    const char* method;
    const char* target;
    const char* body;
    int status;
    std::string answer;
  } rows[] = {
      {"POST", "/v1/memories", R"({"user":"u1","text":"likes tea"})", 200, R"({"added":true})"},
      {"POST", "/v1/memories", R"({"scope":"s1","user":"u1","text":"scope wins"})", 200, R"({"added":true})"},
      {"POST", "/v1/memories", R"({"text":"x"})", 400, R"({"error":"missing scope"})"},
      {"POST", "/v1/memories", R"({"scope":"u1"})", 400, R"({"error":"missing text"})"},
      {"POST", "/v1/memories", R"({"scope":"u1","text":""})", 400, R"({"error":"embed/store failed"})"},
      {"POST", "/v1/memories", R"({"scope":".u","text":"x"})", 400, R"({"error":"invalid scope"})"},
      {"PUT", "/v1/memories", "", 405, methodBody("PUT")},
      {"PUT", "/v1/memories/work", "", 405, methodBody("PUT")},
      {"GET", "/v1/memories/", "", 400, R"({"error":"invalid scope"})"},
      {"GET", "/v1/memories/a/b", "", 400, R"({"error":"invalid scope"})"},
      {"DELETE", "/v1/memories/work", "", 400, R"({"error":"want /v1/memories/<scope>/<id>"})"},
      {"DELETE", "/v1/memories/work/x", "", 400, R"({"error":"bad id"})"},
      {"DELETE", "/v1/memories/work/", "", 400, R"({"error":"bad id"})"},
      {"DELETE", "/v1/memories/work/18446744073709551616", "", 400, R"({"error":"bad id"})"},
      {"DELETE", "/v1/memories/u1/7", "", 404, R"({"error":"not found"})"},
      {"DELETE", "/v1/memories/u1/+1", "", 200, R"({"deleted":true})"},
      {"DELETE", "/v1/memories/s1/1_0", "", 404, R"({"error":"not found"})"},
      {"DELETE", "/v1/memories/a b/1", "", 404, R"({"error":"not found"})"},
  };
  for (const Row& r : rows) {
    auto a = call(r.method, r.target, r.body);
    EXPECT_EQ(a.status, r.status) << r.method << " " << r.target << " " << r.body;
    EXPECT_EQ(a.body, r.answer) << r.method << " " << r.target << " " << r.body;
  }
  auto scopes = call("GET", "/v1/memories").body;
  EXPECT_TRUE(scopes == R"({"scopes":["u1","s1"]})" || scopes == R"({"scopes":["s1","u1"]})") << scopes;
  auto s1 = call("GET", "/v1/memories/s1");
  EXPECT_EQ(s1.status, 200);
  std::pmr::monotonic_buffer_resource arena;
  const std::string created = std::to_string(memories->loadDoc(arena, "s1").items[0].created);
  EXPECT_EQ(s1.body, R"({"scope":"s1","memories":[{"id":1,"kind":"manual","text":"scope wins","created":)" + created +
                         "}]}");
  EXPECT_EQ(call("GET", "/v1/memories/nobody").body, R"({"scope":"nobody","memories":[]})");
  EXPECT_EQ(call("POST", "/v1/memories", R"({"scope":"u1","text":"x"})", false).status, 401);

  // Without an engine nothing can be embedded.
  handler.engine.reset();
  auto failed = call("POST", "/v1/memories", R"({"scope":"u1","text":"y"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"embed/store failed"})");
}

}  // namespace
