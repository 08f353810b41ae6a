// ctest-labels: asan
// The TLS wrapper on real sockets with certificates made by the openssl command line:
// server context errors, server and client handshakes, reads and writes, close-notify and
// bare closes, host name checks, the fail-closed trust store, old protocol versions and
// suites refused on both sides, and time-outs during the server handshake.
#include "tls_wrapper.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_tls.h"
#include "support/test_certs.h"
#include "support/tmpdir.h"

#include <mbedtls/ssl.h>

using namespace std::chrono_literals;

namespace {

class TlsWrapper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TmpDir();
    certs_ = testsupport::makeTestCerts(dir_->file("certs"));
    char err[256] = {};
    server_ = orv_tls_server_new(certs_.cert.c_str(), certs_.key.c_str(), err, sizeof err);
    ASSERT_NE(server_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    orv_tls_server_free(server_);
    delete dir_;
  }
  void SetUp() override {
    ca_list_[0] = certs_.ca.c_str();
    ca_list_[1] = nullptr;
    orv_tls_test_set_ca_files(ca_list_);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  }
  void TearDown() override {
    orv_tls_test_set_ca_files(nullptr);
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  static void setRecvTimeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // The server handshake on fds_[0] on a thread of its own: the connection or the error.
  struct Accepted {
    orv_tls_conn* conn = nullptr;
    std::string err;
  };
  std::future<Accepted> acceptAsync() {
    return std::async(std::launch::async, [fd = fds_[0]] {
      Accepted a;
      char err[256] = {};
      a.conn = orv_tls_accept(server_, fd, err, sizeof err);
      a.err = err;
      return a;
    });
  }

  // A client on fds_[1] handshaken against the server: both ends, or the client's error.
  struct Pair {
    orv_tls_client* client = nullptr;
    orv_tls_conn* server = nullptr;
    std::string client_err;
    std::string server_err;
  };
  Pair connectPair(const char* hostname) {
    auto accepted = acceptAsync();
    Pair p;
    char err[256] = {};
    setRecvTimeout(fds_[1], 10);
    p.client = orv_tls_client_new(fds_[1], hostname, err, sizeof err);
    p.client_err = err;
    if (p.client == nullptr) shutdown(fds_[1], SHUT_RDWR);  // the server handshake ends too
    Accepted a = accepted.get();
    p.server = a.conn;
    p.server_err = a.err;
    return p;
  }

  static orv_tls_conn* asConn(orv_tls_client* c) { return reinterpret_cast<orv_tls_conn*>(c); }

  static testsupport::TmpDir* dir_;
  static testsupport::TestCerts certs_;
  static orv_tls_server* server_;
  const char* ca_list_[2] = {};
  int fds_[2] = {-1, -1};
};

testsupport::TmpDir* TlsWrapper::dir_ = nullptr;
testsupport::TestCerts TlsWrapper::certs_;
orv_tls_server* TlsWrapper::server_ = nullptr;

TEST_F(TlsWrapper, ServerContextErrors) {
  std::string garbage = dir_->file("garbage.pem");
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string cert, key, prefix;
  };
  const Case cases[] = {
      {dir_->file("absent.pem"), certs_.key, "parse ssl-cert: "},
      {garbage, certs_.key, "parse ssl-cert"},
      {certs_.cert, dir_->file("absent.key"), "parse ssl-key: "},
      {certs_.cert, certs_.enc_key, "parse ssl-key: "},
      {certs_.cert, certs_.cert, "parse ssl-key: "},  // a certificate is no key
      {certs_.cert, certs_.ca_key, "key pair: "},      // a key, but another certificate's
  };
  for (const auto& c : cases) {
    char err[256] = {};
    orv_tls_server* s = orv_tls_server_new(c.cert.c_str(), c.key.c_str(), err, sizeof err);
    EXPECT_EQ(s, nullptr) << c.cert << " " << c.key;
    EXPECT_TRUE(std::string(err).starts_with(c.prefix)) << err;
    EXPECT_GT(std::string(err).size(), c.prefix.size()) << "the library's words follow: " << err;
    orv_tls_server_free(s);
  }
  // The message is cut to the caller's buffer and stays terminated.
  char small[8];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(orv_tls_server_new(dir_->file("absent.pem").c_str(), certs_.key.c_str(), small, sizeof small), nullptr);
  EXPECT_STREQ(small, "parse s");
}

TEST_F(TlsWrapper, PlainHttpClientFailsTheHandshake) {
  auto accepted = acceptAsync();
  std::string req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fds_[1], req.data(), req.size()), static_cast<ssize_t>(req.size()));
  Accepted a = accepted.get();
  EXPECT_EQ(a.conn, nullptr);
  EXPECT_TRUE(a.err.starts_with("handshake: ")) << a.err;
}

TEST_F(TlsWrapper, ReadsWritesAndTheTwoWaysOfEnding) {
  for (bool close_notify : {true, false}) {
    if (!close_notify) {
      close(fds_[0]);
      close(fds_[1]);
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    }
    Pair p = connectPair("localhost");
    ASSERT_NE(p.client, nullptr) << p.client_err;
    ASSERT_NE(p.server, nullptr) << p.server_err;

    // More than one TLS record each way, read back whole.
    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    auto reader = std::async(std::launch::async, [&] {
      std::string got;
      char buf[4096];
      while (got.size() < big.size()) {
        int n = orv_tls_read(p.server, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      return got;
    });
    EXPECT_EQ(orv_tls_write(asConn(p.client), big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
    EXPECT_EQ(reader.get(), big);
    EXPECT_EQ(orv_tls_write(p.server, "pong", 4), 4);
    char buf[16];
    EXPECT_EQ(orv_tls_read(asConn(p.client), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    EXPECT_EQ(orv_tls_write(p.server, "", 0), 0);

    if (close_notify) {
      orv_tls_client_close(p.client);  // sends close-notify
    } else {
      shutdown(fds_[1], SHUT_RDWR);  // the socket ends without one
    }
    EXPECT_EQ(orv_tls_read(p.server, buf, sizeof buf), 0);
    orv_tls_close(p.server);
    if (!close_notify) orv_tls_client_close(p.client);
  }
}

TEST_F(TlsWrapper, ClientVerifiesTheHostName) {
  Pair bad = connectPair("wrong.example");
  EXPECT_EQ(bad.client, nullptr);
  EXPECT_TRUE(bad.client_err.starts_with("client handshake: ")) << bad.client_err;
  orv_tls_close(bad.server);

  // No name at all is refused too: the chain alone says nothing about whom it belongs to.
  char err[256] = {};
  EXPECT_EQ(orv_tls_client_new(fds_[1], "", err, sizeof err), nullptr);
  EXPECT_TRUE(std::string(err).starts_with("set hostname")) << err;
  EXPECT_EQ(orv_tls_client_new(fds_[1], nullptr, err, sizeof err), nullptr);
}

TEST_F(TlsWrapper, TrustStoreIsTheFirstBundleWithACertificate) {
  std::string empty = dir_->file("empty.pem");
  std::ofstream(empty) << "no certificates here\n";
  std::string absent = dir_->file("absent-bundle.pem");

  // An absent file and one without certificates are passed over; the test CA verifies.
  const char* order[] = {absent.c_str(), empty.c_str(), certs_.ca.c_str(), nullptr};
  orv_tls_test_set_ca_files(order);
  Pair good = connectPair("localhost");
  ASSERT_NE(good.client, nullptr) << good.client_err;
  EXPECT_NE(good.server, nullptr) << good.server_err;
  orv_tls_client_close(good.client);
  orv_tls_close(good.server);

  // A bundle that does not hold the server's CA: the chain does not verify.
  close(fds_[0]);
  close(fds_[1]);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  const char* other[] = {certs_.cert.c_str(), nullptr};  // a leaf certificate, not the CA
  orv_tls_test_set_ca_files(other);
  Pair untrusted = connectPair("localhost");
  EXPECT_EQ(untrusted.client, nullptr);
  EXPECT_TRUE(untrusted.client_err.starts_with("client handshake: ")) << untrusted.client_err;
  orv_tls_close(untrusted.server);
}

TEST_F(TlsWrapper, NoBundleFailsClosed) {
  std::string empty = dir_->file("empty2.pem");
  std::ofstream(empty) << "";
  std::string absent = dir_->file("absent-bundle.pem");
  const char* none[] = {absent.c_str(), empty.c_str(), nullptr};
  orv_tls_test_set_ca_files(none);
  char err[256] = {};
  EXPECT_EQ(orv_tls_client_new(fds_[1], "localhost", err, sizeof err), nullptr);
  EXPECT_TRUE(std::string(err).starts_with("ca bundle: ")) << err;
  // Refused before a single byte went out: no unverified handshake was even begun.
  pollfd pfd{fds_[0], POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 100), 0);
}

// A peer limited to an old protocol version or to CBC suites with SHA-1 MACs gets no
// connection, whether it is the client (against the server's handshake) or the server
// (against the outbound client). The first row, a current peer, shows the peer itself works.
TEST_F(TlsWrapper, OldProtocolsAndSuitesAreRefusedBothWays) {
  struct Case {
    const char* what;
    int max_minor;
    std::vector<int> suites;
    bool connects;
  };
  const Case cases[] = {
      {"TLS 1.2, library defaults", MBEDTLS_SSL_MINOR_VERSION_3, {}, true},
      {"TLS 1.1", MBEDTLS_SSL_MINOR_VERSION_2, {}, false},
      {"TLS 1.0", MBEDTLS_SSL_MINOR_VERSION_1, {}, false},
      {"TLS 1.2, CBC with SHA-1",
       MBEDTLS_SSL_MINOR_VERSION_3,
       {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA, MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA},
       false},
  };
  for (const auto& c : cases) {
    for (bool peer_is_server : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (peer_is_server ? ", peer serves" : ", peer connects"));
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      setRecvTimeout(fds[0], 10);
      setRecvTimeout(fds[1], 10);
      testsupport::RawTls::Options opts;
      opts.server = peer_is_server;
      opts.max_minor = c.max_minor;
      opts.suites = c.suites;
      opts.cert = certs_.cert;
      opts.key = certs_.key;
      // The peer on fds[1] in a thread of its own; ours on fds[0]. Whichever side fails
      // shuts its socket down so the other is not left waiting.
      auto peer = std::async(std::launch::async, [&] {
        testsupport::RawTls raw(fds[1], opts);
        int rc = raw.handshake();
        if (rc != 0) shutdown(fds[1], SHUT_RDWR);
        return rc;
      });
      char err[256] = {};
      bool ours_ok = false;
      if (peer_is_server) {
        orv_tls_client* cl = orv_tls_client_new(fds[0], "localhost", err, sizeof err);
        ours_ok = cl != nullptr;
        if (cl == nullptr) {
          EXPECT_TRUE(std::string(err).starts_with("client handshake: ")) << err;
          shutdown(fds[0], SHUT_RDWR);
        }
        orv_tls_client_close(cl);
      } else {
        orv_tls_conn* conn = orv_tls_accept(server_, fds[0], err, sizeof err);
        ours_ok = conn != nullptr;
        if (conn == nullptr) {
          EXPECT_TRUE(std::string(err).starts_with("handshake: ")) << err;
          shutdown(fds[0], SHUT_RDWR);
        }
        orv_tls_close(conn);
      }
      int peer_rc = peer.get();
      EXPECT_EQ(ours_ok, c.connects) << err;
      EXPECT_EQ(peer_rc == 0, c.connects) << peer_rc;
      close(fds[0]);
      close(fds[1]);
    }
  }
}

TEST_F(TlsWrapper, ServerHandshakeTimeOutsAreFailures) {
  // A client that connects and stays silent: the receive time-out ends the handshake.
  setRecvTimeout(fds_[0], 1);
  auto t0 = std::chrono::steady_clock::now();
  Accepted silent = acceptAsync().get();
  EXPECT_EQ(silent.conn, nullptr);
  EXPECT_TRUE(silent.err.starts_with("handshake: ")) << silent.err;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

  // A client hello sent a byte at a time, each byte well within the time-out: the whole
  // handshake is bounded by it as well. The hello is a real one, caught from a client.
  int cap[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, cap), 0);
  setRecvTimeout(cap[1], 1);
  auto client = std::async(std::launch::async, [&] {
    char err[256];
    return orv_tls_client_new(cap[1], "localhost", err, sizeof err);
  });
  std::string hello;
  char buf[4096];
  pollfd pfd{cap[0], POLLIN, 0};
  while (poll(&pfd, 1, 300) > 0) {
    ssize_t n = read(cap[0], buf, sizeof buf);
    if (n <= 0) break;
    hello.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(client.get(), nullptr);  // nobody answered it
  close(cap[0]);
  close(cap[1]);
  ASSERT_GT(hello.size(), 50u);

  close(fds_[0]);
  close(fds_[1]);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  setRecvTimeout(fds_[0], 1);
  t0 = std::chrono::steady_clock::now();
  auto trickled = acceptAsync();
  for (char ch : hello) {
    if (trickled.wait_for(300ms) == std::future_status::ready) break;
    if (send(fds_[1], &ch, 1, MSG_NOSIGNAL) != 1) break;
  }
  Accepted a = trickled.get();
  EXPECT_EQ(a.conn, nullptr);
  EXPECT_TRUE(a.err.starts_with("handshake: ")) << a.err;
  // Without the bound the hello alone would take hello.size() * 0.3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
