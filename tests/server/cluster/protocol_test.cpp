// ctest-labels: asan
// The wire protocol between nodes as a node serves it: the token gate, the join body and
// its ports, the snapshot and document paths with their error table, the state document
// byte for byte and read back, the forwarded-request head, the body scan and the user
// hash every node must agree on.
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "fsx.h"
#include "runtime/runtime.h"
#include "server/cluster.h"
#include "server/cluster/wyhash.h"
#include "server/http.h"
#include "server/memories.h"
#include "server/sessions/sessions.h"
#include "support/recording_responder.h"
#include "support/tmpdir.h"

namespace cl = server::cluster;
namespace http = server::http;
using testsupport::RecordedAnswer;

namespace {

// Compared byte for byte. An answered challenge opens with the same error object but carries a
// proof member before the closing brace, so it never equals this constant.
constexpr std::string_view k403 = R"({"error":{"message":"invalid cluster token","type":"forbidden"}})";

// A handler over the stub engine with a cluster node (secret "s3cret-2025", advertised
// as 127.0.0.1:9001).
class Node : public ::testing::Test {
 protected:
  // The handler gets raw pointers to the engine and the node, while the fixture keeps the owners.
  // A test can therefore clear or swap h.cluster without destroying the node.
  void SetUp() override {
    stub = runtime::StubEngine::init(std::vector<std::string>{"q35-2b", "other"}).value();
    h.engine = runtime::Engine(stub.get());
    node = Cluster::init(std::nullopt, std::nullopt, "127.0.0.1:9001", "s3cret-2025", true).value();
    h.cluster = node.get();
  }

  // Runs one request straight through handleInner, with no socket, and returns what the responder
  // recorded. The defaults describe a direct client call with the right token. A token of nullopt
  // means none was sent, which is a different case from an empty one, and routed marks the request
  // as forwarded by a peer.
  RecordedAnswer call(std::string_view method, std::string_view target, std::string_view body = {},
                      std::optional<std::string_view> token = "s3cret-2025", bool routed = false) {
    // The arena ends with this call while the returned answer lives on, so nothing in the
    // recording may point into it.
    std::pmr::monotonic_buffer_resource arena;
    http::Request req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.cluster_token = token;
    req.routed = routed;
    RecordedAnswer rec;
    // EXPECT and not ASSERT, because a fatal gtest assertion returns void and this function
    // returns a value. The count on the next line catches a handler that answers twice or not at
    // all.
    EXPECT_TRUE(h.handleInner(arena, req, rec.responder()).has_value());
    EXPECT_EQ(rec.calls, 1) << method << " " << target;
    return rec;
  }

  using Cluster = cl::Cluster;
  // Members are destroyed in reverse order, so the handler goes first and the node and stub it
  // points to go after it. Keep h last.
  std::unique_ptr<runtime::StubEngine> stub;
  std::unique_ptr<Cluster> node;
  http::Handler h;
};

TEST_F(Node, TokenTable) {
  struct Row {
    const char* what;
    std::optional<std::string_view> token;
    int status;
  } rows[] = {
      {"present", "s3cret-2025", 200},
      {"absent", std::nullopt, 403},
      {"wrong", "nope", 403},
      {"stale (the secret before a rotation)", "s3cret-2024", 403},
      {"from another cluster's secret", "0ther-secret", 403},
      {"empty", "", 403},
      {"one byte longer", "s3cret-20255", 403},
  };
  // The last target names no cluster route, yet a bad token must still get 403 there. The gate
  // therefore decides before the path is looked at, and a caller without the token cannot learn
  // which routes exist.
  for (const Row& r : rows) {
    for (const char* target : {"/cluster/state", "/cluster/kv/m/x", "/cluster/sync/s/a", "/cluster/elsewhere"}) {
      RecordedAnswer a = call("GET", target, {}, r.token);
      if (r.status == 403) {
        EXPECT_EQ(a.status, 403) << r.what << " " << target;
        EXPECT_EQ(a.body, k403);
      } else {
        // With the right token each path gives its own status, for example 400 for the short
        // digest in /cluster/kv/m/x, so the only claim here is that the gate let the request
        // through.
        EXPECT_NE(a.status, 403) << r.what << " " << target;
      }
    }
    // A request forwarded by a peer needs the token as well, whatever its path.
    RecordedAnswer fwd = call("GET", "/health", {}, r.token, true);
    // Compares two booleans: the forwarded request is refused exactly when the row expects a
    // refusal. What /health answers otherwise does not matter here.
    EXPECT_EQ(fwd.status == 403, r.status == 403) << r.what;
  }
  // Ordinary client traffic needs no token.
  EXPECT_NE(call("GET", "/health", {}, std::nullopt).status, 403);

  // A server without a cluster checks no token: its cluster routes are simply disabled,
  // and a request marked as forwarded is served like any other.
  h.cluster = nullptr;
  // The token matches no secret, yet the answer is 404 and not 403, which shows that no gate ran.
  RecordedAnswer off = call("GET", "/cluster/state", {}, "anything");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, R"({"error":"clustering disabled"})");
  EXPECT_NE(call("GET", "/health", {}, std::nullopt, true).status, 403);
}

// A challenge is refused like any call without a token, but the refusal proves that this
// node holds the secret, for this node's own address only. Anything else in the query, or
// a nonce of the wrong length or alphabet, gets the plain refusal.
TEST_F(Node, ChallengeIsAnsweredWithAProofBoundToThisNode) {
  // The shortest and the longest nonce that are accepted, 32 and 128 characters. The refused
  // targets further down use 31 and 129 to pin both ends of the range.
  const std::string nonce(32, 'a'), long_nonce(128, '7');
  const cl::Addr self{"127.0.0.1", 9001};
  for (const std::string& n : {nonce, long_nonce}) {
    RecordedAnswer a = call("GET", "/cluster/state?challenge=" + n, {}, std::nullopt);
    EXPECT_EQ(a.status, 403);
    EXPECT_TRUE(a.body.starts_with(R"({"error":{"message":"invalid cluster token","type":"forbidden"},"proof":")"))
        << a.body;
    // The proof must not give away the secret, so not even its leading part may show up in the
    // body.
    EXPECT_EQ(a.body.find("s3cret"), std::string::npos);
    EXPECT_TRUE(cl::provesSecret("s3cret-2025", n, self, a.status, a.body)) << a.body;
    // The same answer proves nothing for another address, another nonce or another secret.
    EXPECT_FALSE(cl::provesSecret("s3cret-2025", n, cl::Addr{"127.0.0.1", 9002}, a.status, a.body));
    EXPECT_FALSE(cl::provesSecret("s3cret-2025", n, cl::Addr{"127.0.0.2", 9001}, a.status, a.body));
    EXPECT_FALSE(cl::provesSecret("s3cret-2025", std::string(32, 'b'), self, a.status, a.body));
    EXPECT_FALSE(cl::provesSecret("s3cret-2024", n, self, a.status, a.body));
    // The status is part of what is verified: the very same body presented with a 200 is no proof.
    EXPECT_FALSE(cl::provesSecret("s3cret-2025", n, self, 200, a.body));
  }
  // Each target breaks one rule: one character too short, one too long, the right length of 32 but
  // ending in a g that is no hex digit, a second query parameter, and a path other than the state
  // route. All must get the plain body, without a proof.
  for (std::string target : {"/cluster/state?challenge=" + std::string(31, 'a'),
                             "/cluster/state?challenge=" + std::string(129, 'a'),
                             "/cluster/state?challenge=" + std::string(31, 'a') + "g",
                             "/cluster/state?challenge=" + nonce + "&x=1", "/cluster/kv/m/x?challenge=" + nonce}) {
    RecordedAnswer a = call("GET", target, {}, std::nullopt);
    EXPECT_EQ(a.status, 403) << target;
    EXPECT_EQ(a.body, k403) << target;
  }
  // With the token the challenge is an ordinary state request.
  EXPECT_EQ(call("GET", "/cluster/state?challenge=" + nonce).status, 200);
  // Nonces are fresh hex.
  auto n1 = cl::newNonce(), n2 = cl::newNonce();
  // Stops the test here if either nonce could not be made, since both are dereferenced next.
  ASSERT_TRUE(n1 && n2);
  EXPECT_NE(*n1, *n2);
  // Ties the generator to the parser: a nonce made here must meet the length and alphabet rules
  // that challengeOf applies, or nodes would refuse each other's challenges.
  EXPECT_TRUE(cl::challengeOf("/cluster/state?challenge=" + *n1).has_value());
}

// When the document does not parse, the result is a one-element marker list. It equals no expected
// peer list, so the comparison fails with a readable message and an empty optional is never
// dereferenced.
std::vector<std::string> peersOf(std::string_view doc) {
  auto st = cl::parseState(doc);
  return st ? st->peers : std::vector<std::string>{"<no state>"};
}

// The rows run in order against one node and the accepted ones leave their peer behind. The list
// checked after the loop therefore depends on the order of the rows, and adding a row with status
// 200 means extending it.
TEST_F(Node, JoinTable) {
  struct Row {
    const char* body;
    int status;
    const char* answer;  // the body, or "" for the state document
  } rows[] = {
      {R"({"host":"10.0.0.7","port":9001})", 200, ""},
      {R"({"port":9002,"host":"10.0.0.7"})", 200, ""},
      {R"({"host" : "node-b.local" ,"port": 65535})", 200, ""},
      {R"({"host":"h","port":"9001"})", 400, R"({"error":"missing port"})"},  // a string
      {R"({"host":"h","port":0})", 400, R"({"error":"missing port"})"},
      {"{\"host\":\"h\",\"port\":\t9001}", 400, R"({"error":"missing port"})"},  // a tab after the colon
      {R"({"host":"h","port":65536})", 400, R"({"error":"missing port"})"},      // overflow
      {R"({"host":"h","port":99999999999999999999})", 400, R"({"error":"missing port"})"},
      {R"({"host":"h"})", 400, R"({"error":"missing port"})"},
      {R"({"port":9001})", 400, R"({"error":"missing host"})"},
      {R"({"host":5,"port":9001})", 400, R"({"error":"missing host"})"},
      {R"({"host":"a\"b","port":9001})", 400, R"({"error":"bad host"})"},  // a quote in the host
      {R"({"host":"a b","port":9001})", 400, R"({"error":"bad host"})"},
      {R"({"host":"","port":9001})", 400, R"({"error":"bad host"})"},
      {R"({"host":"x\u0000","port":9001})", 400, R"({"error":"bad host"})"},
      {"", 400, R"({"error":"missing host"})"},
  };
  for (const Row& r : rows) {
    RecordedAnswer a = call("POST", "/cluster/join", r.body);
    EXPECT_EQ(a.status, r.status) << r.body;
    // Rows that expect the state document are checked by status only, because that document grows
    // with every accepted join.
    if (*r.answer != '\0') {
      EXPECT_EQ(a.body, r.answer) << r.body;
    }
  }
  // The node lists itself first, then the joiners in order of arrival. Two ports on one host are
  // two peers, and none of the refused rows may have left an entry.
  std::vector<std::string> want = {"127.0.0.1:9001", "10.0.0.7:9001", "10.0.0.7:9002", "node-b.local:65535"};
  EXPECT_EQ(peersOf(call("GET", "/cluster/state").body), want);

  // Joining again or as this node itself changes nothing, and still answers the state.
  RecordedAnswer again = call("POST", "/cluster/join", R"({"host":"10.0.0.7","port":9001})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(peersOf(again.body), want);
  EXPECT_EQ(peersOf(call("POST", "/cluster/join", R"({"host":"127.0.0.1","port":9001})").body), want);
  EXPECT_EQ(call("GET", "/cluster/join").status, 405);

  // A full list turns newcomers away.
  for (int i = 0; node->peerCount() < cl::kMaxPeers; ++i) node->addPeer("p" + std::to_string(i), 1);
  // The loop above has filled the list to kMaxPeers with made-up hosts, so this is the first join
  // that finds no room.
  RecordedAnswer full = call("POST", "/cluster/join", R"({"host":"late","port":1})");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, R"({"error":"peer list full"})");
  // A peer already on the list is still welcome when it is full, so the lookup for a known address
  // has to come before the capacity check.
  EXPECT_EQ(call("POST", "/cluster/join", R"({"host":"10.0.0.7","port":9001})").status, 200);
}

// Walks both read paths through their error table. The order of checks shows in the statuses: a
// malformed path or digest gives 400, and a well-formed one that names nothing gives 404.
TEST_F(Node, KvAndSyncPaths) {
  // Declared before the stores so that the directory is removed only after both of them are gone.
  testsupport::TmpDir dir;
  auto sessions = server::sessions::SessionStore::init(dir.file("sessions"), 24000);
  auto memories = server::memories::MemoryStore::init(dir.file("memories"), "embed", 4);
  ASSERT_NE(sessions, nullptr);
  ASSERT_NE(memories, nullptr);
  const std::string sdoc = R"({"v":1,"rev":2,"summary":"","turns":[{"role":"user","content":"x"}]})";
  const std::string mdoc = R"({"scope":"u1","seq":1,"items":[]})";
  // The documents are written straight to disk after the stores were opened. The two rows with
  // status 200 expect these exact bytes back, so the files are served as they stand and not
  // rebuilt.
  ASSERT_TRUE(fsx::writeWhole(dir.file("sessions/chat-1.json"), sdoc));
  ASSERT_TRUE(fsx::writeWhole(dir.file("memories/u1.json"), mdoc));
  // A digest of the one accepted length, 32 characters. The rows with 3, 31 and 33 characters are
  // refused before any lookup.
  const std::string d32(32, 'a');
  struct Row {
    // Owns its text because several rows are concatenated from temporaries, which a view would
    // outlive.
    std::string target;
    int status;
    std::string body;
  } rows[] = {
      {"/cluster/kv/m", 400, R"({"error":"want /cluster/kv/<model>/<digest>"})"},
      {"/cluster/kv/", 400, R"({"error":"want /cluster/kv/<model>/<digest>"})"},
      {"/cluster/kv/m/abc", 400, R"({"error":"bad model/digest"})"},
      {"/cluster/kv/m/" + std::string(31, 'a'), 400, R"({"error":"bad model/digest"})"},
      {"/cluster/kv/m/" + std::string(33, 'a'), 400, R"({"error":"bad model/digest"})"},
      {"/cluster/kv//" + d32, 400, R"({"error":"bad model/digest"})"},
      {"/cluster/kv/q35-2b/" + d32, 404, R"({"error":"unknown cache digest"})"},  // the stub has no store
      {"/cluster/kv/q35-2b/" + d32 + "?x=1", 404, R"({"error":"unknown cache digest"})"},
      {"/cluster/sync/s", 400, R"({"error":"want /cluster/sync/<s|m>/<name>"})"},
      {"/cluster/sync/s/", 400, R"({"error":"want /cluster/sync/<s|m>/<name>"})"},
      {"/cluster/sync/sx/chat-1", 400, R"({"error":"want /cluster/sync/<s|m>/<name>"})"},
      {"/cluster/sync/", 400, R"({"error":"want /cluster/sync/<s|m>/<name>"})"},
      {"/cluster/sync/x/chat-1", 404, R"({"error":"not found"})"},
      {"/cluster/sync/s/../x", 404, R"({"error":"not found"})"},
      {"/cluster/sync/s/..%2Fx", 404, R"({"error":"not found"})"},
      {"/cluster/sync/s/.hidden", 404, R"({"error":"not found"})"},
      {"/cluster/sync/s/missing", 404, R"({"error":"not found"})"},
      {"/cluster/sync/s/u1", 404, R"({"error":"not found"})"},  // a memory scope is no session
      {"/cluster/sync/s/chat-1", 200, sdoc},
      {"/cluster/sync/m/u1", 200, mdoc},
  };
  h.sessions = sessions.get();
  h.memories = memories.get();
  for (const Row& r : rows) {
    RecordedAnswer a = call("GET", r.target);
    EXPECT_EQ(a.status, r.status) << r.target;
    EXPECT_EQ(a.body, r.body) << r.target;
    EXPECT_EQ(a.content_type, "") << "every answer here is JSON: " << r.target;
  }
  // The digest is well formed and the session below exists, so only the method can be the reason
  // for the 405.
  EXPECT_EQ(call("POST", "/cluster/kv/m/" + d32).status, 405);
  EXPECT_EQ(call("DELETE", "/cluster/sync/s/chat-1").status, 405);
  // Without the stores the documents are not found.
  h.sessions = nullptr;
  h.memories = nullptr;
  EXPECT_EQ(call("GET", "/cluster/sync/s/chat-1").status, 404);
  EXPECT_EQ(call("GET", "/cluster/sync/m/u1").status, 404);
}

// Peers parse this document, so its key order, spacing and numbers are pinned as exact bytes. Any
// change to the format shows up here first.
TEST_F(Node, StateDocumentBytes) {
  testsupport::TmpDir dir;
  auto sessions = server::sessions::SessionStore::init(dir.file("sessions"), 24000);
  auto memories = server::memories::MemoryStore::init(dir.file("memories"), "embed", 4);
  const std::string sdoc = R"({"v":1,"rev":4,"summary":"","turns":[]})";  // 39 bytes
  const std::string mdoc = R"({"scope":"u1","seq":3,"items":[]})";        // 33 bytes
  ASSERT_TRUE(fsx::writeWhole(dir.file("sessions/chat-1.json"), sdoc));
  ASSERT_TRUE(fsx::writeWhole(dir.file("memories/u1.json"), mdoc));
  h.sessions = sessions.get();
  h.memories = memories.get();
  runtime::ErrMsg e;
  // The stub knows two models but only this one is loaded, so the document must name q35-2b and
  // leave out other.
  ASSERT_TRUE(stub->loadModel("q35-2b", e).has_value());
  ASSERT_EQ(node->addPeer("10.0.0.7", 9002), cl::Cluster::Added::added);
  // Set by hand. The document must show exactly 2, so the state request that reads the counter
  // does not add itself to it.
  node->active = 2;

  RecordedAnswer a = call("GET", "/cluster/state");
  EXPECT_EQ(a.status, 200);
  // In the files list r is the document's own revision, taken from rev for a session (4) and from
  // seq for a memory (3), and b is the file size in bytes. Sessions come before memories.
  EXPECT_EQ(a.body,
            R"({"loaded":["q35-2b"],"peers":["127.0.0.1:9001","10.0.0.7:9002"],"active":2,"cache":[],)"
            R"("files":[{"k":"s","n":"chat-1","r":4,"b":39},{"k":"m","n":"u1","r":3,"b":33}]})");
  // The join answers the same document (with the joiner added).
  RecordedAnswer j = call("POST", "/cluster/join", R"({"host":"10.0.0.8","port":1})");
  EXPECT_EQ(j.status, 200);
  EXPECT_EQ(peersOf(j.body), (std::vector<std::string>{"127.0.0.1:9001", "10.0.0.7:9002", "10.0.0.8:1"}));
  // The join answer already includes the joiner, so a new node learns the full list in one round
  // trip and needs no second request.
  EXPECT_EQ(j.body, call("GET", "/cluster/state").body);
  EXPECT_EQ(call("POST", "/cluster/state").status, 405);

  // A node with no peers lists only itself; no stores, no files.
  h.sessions = nullptr;
  h.memories = nullptr;
  // This node has its own secret, so the call below must pass k as its token. The peer list and
  // the active count belong to the node and start afresh, while the loaded model comes from the
  // engine the handler still uses.
  auto lone = Cluster::init(std::nullopt, std::nullopt, "10.1.1.1:80", "k", false).value();
  h.cluster = lone.get();
  EXPECT_EQ(call("GET", "/cluster/state", {}, "k").body,
            R"({"loaded":["q35-2b"],"peers":["10.1.1.1:80"],"active":0,"cache":[],"files":[]})");
}

// Writes a state that exceeds every cap, then reads it back. The round trip checks the escaping
// and which entries survive the cut.
TEST(ClusterState, WriterEscapesAndCaps) {
  cl::Cluster::State st;
  st.loaded = {"odd\"id\x01", "plain"};
  st.peers = {"a:1"};
  // The largest 32-bit value. It would turn negative if either side passed it through a signed
  // 32-bit integer.
  st.active = 4294967295u;
  // The n values count down from 100, so a surviving entry reveals its original position: index
  // 23, the last one under the cap of 24, must hold 100 - 23 = 77.
  for (int i = 0; i < 30; ++i) st.cache.push_back(cl::CachePeerAd{"m", std::string(32, 'f'), 100u - i, 5, "c\\x"});
  // Sessions and memories are capped separately: 70 are cut to 64 and, on the next line, 40 to 32.
  // With a shared cap many sessions could crowd out the memories.
  for (int i = 0; i < 70; ++i) st.files.push_back(cl::FilePeerAd{"s" + std::to_string(i), 1, 2, 's'});
  for (int i = 0; i < 40; ++i) st.files.push_back(cl::FilePeerAd{"m" + std::to_string(i), 1, 2, 'm'});
  std::string doc = cl::writeState(st);
  EXPECT_TRUE(doc.starts_with(R"({"loaded":["odd\"id\u0001","plain"],"peers":["a:1"],"active":4294967295,)")) << doc;
  auto back = cl::parseState(doc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->loaded, st.loaded);
  EXPECT_EQ(back->active, 4294967295u);
  ASSERT_EQ(back->cache.size(), 24u);
  EXPECT_EQ(back->cache[23].n, 77u);
  EXPECT_EQ(back->cache[0].compat, "c\\x");
  std::size_t s = 0, m = 0;
  // The conditional yields a reference to one of the two counters, which is then incremented. Any
  // kind other than s counts as a memory here.
  for (const auto& f : back->files) (f.kind == 's' ? s : m) += 1;
  EXPECT_EQ(s, 64u);
  EXPECT_EQ(m, 32u);
  // The first entries of each kind are kept in order, so s63 ends the sessions at index 63 and m0
  // follows directly at 64.
  EXPECT_EQ(back->files[63].name, "s63");
  EXPECT_EQ(back->files[64].name, "m0");
}

// Separates what rejects the whole document from what costs only one entry or falls back to a
// default. Broken JSON, a top level that is no object and a duplicate key reject it; wrong types
// inside are tolerated.
TEST(ClusterState, ParseTable) {
  EXPECT_FALSE(cl::parseState("").has_value());
  EXPECT_FALSE(cl::parseState("not json").has_value());
  EXPECT_FALSE(cl::parseState("[1,2]").has_value());
  EXPECT_FALSE(cl::parseState(R"({"loaded":[],"loaded":[]})").has_value());  // a duplicate key
  EXPECT_FALSE(cl::parseState(R"({"loaded":["a")").has_value()) << "a cut answer";

  // Every member is optional, so an empty object is a valid state with nothing in it.
  auto empty = cl::parseState("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->loaded.empty() && empty->peers.empty() && empty->cache.empty() && empty->files.empty());
  EXPECT_EQ(empty->active, 0u);

  // Each bad entry sits between good ones, to show that dropping it does not end the list.
  auto st = cl::parseState(R"({"loaded":[1,"a",null,"b"],"peers":"x:1","active":-3,"cache":[
      {"model":"m","digest":"d","n":5,"bytes":-5,"compat":"c"},
      {"model":"m","digest":"d","n":5,"bytes":7},
      {"model":"m","digest":"d","n":-1,"bytes":7,"compat":"c"},
      {"model":"m","digest":"d","n":1.5,"compat":"c"},
      {"model":"m","digest":"d","n":6,"bytes":"9","compat":"c"},
      "junk",
      {"model":"m2","digest":"e","n":0,"bytes":12,"compat":"c"}],
    "files":[{"k":"s","n":"a","r":3,"b":10},{"k":"ss","n":"a","r":3},{"k":"m","n":"b","r":-1},
      {"k":"m","n":7,"r":1},{"k":"x","n":"c","r":0,"b":-2},{"k":"m","n":"d","r":2}]})");
  ASSERT_TRUE(st.has_value());
  // The number and the null are skipped and the strings around them keep their order.
  EXPECT_EQ(st->loaded, (std::vector<std::string>{"a", "b"}));
  // A string where a list belongs reads as an empty list and does not fail the document.
  EXPECT_TRUE(st->peers.empty());
  EXPECT_EQ(st->active, 0u);
  // Three of seven entries survive: the first, the one with n 6 and m2. No compat, a negative n, a
  // fractional n and a bare string each drop an entry, while bad bytes only read as 0. An n of 0
  // is valid.
  ASSERT_EQ(st->cache.size(), 3u);
  EXPECT_EQ(st->cache[0].bytes, 0u) << "-5 bytes read as 0";
  EXPECT_EQ(st->cache[1].n, 6u);
  EXPECT_EQ(st->cache[1].bytes, 0u);
  EXPECT_EQ(st->cache[2].model, "m2");
  EXPECT_EQ(st->cache[2].bytes, 12u);
  // Three of six survive: a, c and d. A kind longer than one character, a negative r and a name
  // that is no string drop the entry; a negative or absent b does not.
  ASSERT_EQ(st->files.size(), 3u);
  EXPECT_EQ(st->files[0].kind, 's');
  EXPECT_EQ(st->files[0].bytes, 10u);
  EXPECT_EQ(st->files[1].kind, 'x') << "the kind byte is kept unchecked";
  EXPECT_EQ(st->files[1].bytes, 0u);
  EXPECT_EQ(st->files[2].name, "d");

  // "active": clamped at 0, then its low 32 bits.
  EXPECT_EQ(cl::parseState(R"({"active":4294967301})")->active, 5u);
  EXPECT_EQ(cl::parseState(R"({"active":7})")->active, 7u);
  EXPECT_EQ(cl::parseState(R"({"active":"7"})")->active, 0u);
  // A whole number written as a float is still no integer, so it falls back to 0 just as the
  // string does.
  EXPECT_EQ(cl::parseState(R"({"active":7.0})")->active, 0u);
  // Strings arrive decoded.
  EXPECT_EQ(cl::parseState(R"({"peers":["h\u0041:1"]})")->peers[0], "hA:1");
}

// The scan looks for the quoted key and does not parse JSON, which is cheap but has rules of its
// own. A value that is no string moves the search on to a later occurrence, and the quotes keep
// model from matching models.
TEST(ClusterProtocol, ScanJsonString) {
  struct Row {
    std::string_view text;
    std::string_view key;
    // The raw bytes between the quotes, with escapes left undecoded. Absent is nullopt, which
    // differs from an empty string value.
    std::optional<std::string_view> want;
  } rows[] = {
      {R"({"model":"m1","user":"u"})", "model", "m1"},
      {R"({"model" :	"m1"})", "model", "m1"},
      {"{\"model\"\r\n:\n\"m1\"}", "model", "m1"},
      {R"({"model":5,"x":{"model":"inner"}})", "model", "inner"},  // nesting is not tracked
      {R"({"model":"a\"b"})", "model", R"(a\"b)"},                  // escapes kept raw
      {R"({"model":"a\\"})", "model", R"(a\\)"},
      {R"({"model":"open)", "model", "open"},                       // runs to the end
      {R"({"model":"ends\)", "model", R"(ends\)"},
      {R"({"model":""})", "model", ""},
      {R"({"models":"x"})", "model", std::nullopt},
      {R"({"model"})", "model", std::nullopt},
      {R"({"model":})", "model", std::nullopt},
      {R"(["model","x"])", "model", std::nullopt},  // no colon after the first occurrence
      {"", "model", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(cl::scanJsonString(r.text, r.key), r.want) << r.text;
  // The longest key the scan handles has 62 characters. One more gives nullopt although the key is
  // in the text, so a longer key would look absent and not fail loudly.
  std::string k62(62, 'k'), k63(63, 'k');
  EXPECT_EQ(cl::scanJsonString("{\"" + k62 + "\":\"v\"}", k62), "v");
  EXPECT_EQ(cl::scanJsonString("{\"" + k63 + "\":\"v\"}", k63), std::nullopt);
}

TEST(ClusterProtocol, JoinBodyAndPort) {
  EXPECT_EQ(cl::joinBody(cl::Addr{"127.0.0.1", 9001}), R"({"host":"127.0.0.1","port":9001})");
  // The writer and the reader of the join body must agree, here down to the lowest valid port.
  EXPECT_EQ(cl::joinPort(cl::joinBody(cl::Addr{"h", 1})), 1);
  // Any run of colons and spaces after the key is skipped. A tab is not, as the join table shows.
  EXPECT_EQ(cl::joinPort(R"({"port"::: 80})"), 80);
  // Reading stops at the first character that is no digit, so 80abc gives 80. In the next line the
  // minus sign comes before any digit and leaves no port at all.
  EXPECT_EQ(cl::joinPort(R"({"port":80abc})"), 80);
  EXPECT_EQ(cl::joinPort(R"({"port":-80})"), std::nullopt);
  // Unlike scanJsonString, which moves on to a later occurrence, the port reader gives up when the
  // first one has no number.
  EXPECT_EQ(cl::joinPort(R"({"port":"80","port":81})"), std::nullopt) << "the first occurrence decides";
}

// Pins the head a node sends when it passes a request to a peer. Only the body's length is given,
// since the head ends at the blank line and the body follows separately.
TEST(ClusterProtocol, ForwardedHead) {
  cl::ForwardRequest req;
  req.method = "POST";
  req.target = "/v1/chat/completions?x=1";
  req.body_len = 42;
  req.content_type = "application/json";
  req.authorization = "Bearer k3y";
  req.accept = "text/event-stream";
  auto head = cl::forwardHead(req, cl::Addr{"10.0.0.7", 9002}, std::string("s3cret"));
  ASSERT_TRUE(head.has_value());
  // Host names the peer and not the address the client used. X-ORV-Routed marks the request as
  // forwarded, and X-ORV-Cluster carries the secret, because a forwarded request has to pass the
  // peer's token gate whatever its path.
  EXPECT_EQ(*head,
            "POST /v1/chat/completions?x=1 HTTP/1.1\r\nHost: 10.0.0.7:9002\r\nConnection: close\r\n"
            "X-ORV-Routed: 1\r\nX-ORV-Cluster: s3cret\r\nContent-Length: 42\r\nContent-Type: application/json\r\n"
            "Authorization: Bearer k3y\r\nAccept: text/event-stream\r\n\r\n");
  cl::ForwardRequest bare;
  bare.method = "GET";
  bare.target = "/v1/models";
  // Without a secret or client headers those lines are left out entirely and not sent empty.
  // Content-Length stays, as 0.
  EXPECT_EQ(cl::forwardHead(bare, cl::Addr{"h", 1}, std::nullopt),
            "GET /v1/models HTTP/1.1\r\nHost: h:1\r\nConnection: close\r\nX-ORV-Routed: 1\r\nContent-Length: 0\r\n\r\n");
  // The line break would end the Accept line and turn the rest of the value into a header of its
  // own. The whole head is refused; the value is not trimmed.
  bare.accept = "a\r\nX-Evil: 1";
  EXPECT_EQ(cl::forwardHead(bare, cl::Addr{"h", 1}, std::nullopt), std::nullopt);
}

// The published vectors of the hash (seed = row number), then the user seed: every node of
// a cluster must compute exactly these.
TEST(ClusterProtocol, WyhashVectors) {
  // The inputs run from 0 to 80 bytes so that both short and long inputs are covered.
  struct Row {
    std::string_view input;
    std::uint64_t want;
  } rows[] = {
      {"", 0x0409638ee2bde459ull},
      {"a", 0xa8412d091b5fe0a9ull},
      {"abc", 0x32dd92e4b2915153ull},
      {"message digest", 0x8619124089a3a16bull},
      {"abcdefghijklmnopqrstuvwxyz", 0x7a43afb61d7f5f40ull},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 0xff42329b90e50d58ull},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", 0xc39cab13b115aad3ull},
  };
  // The row index is the seed, so the rows must keep their order: moving one changes its seed and
  // its expected hash no longer holds.
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(cl::wyhash(rows[i].input, i), rows[i].want) << i;
  // Pins the seed's value. Nodes built with different seeds would place the same user on different
  // nodes.
  EXPECT_EQ(cl::wyhash("alice", cl::kUserHashSeed), cl::wyhash("alice", 1441));
  // Shows that the seed really enters the result. A hash that ignored it would still pass the line
  // above.
  EXPECT_NE(cl::wyhash("alice", cl::kUserHashSeed), cl::wyhash("alice", 0));
}

}  // namespace
