// The TLS wrapper over Mbed TLS 2.28 (see tls_wrapper.h). Records are allocated zeroed with calloc
// and released with free; every constructor frees whatever it built when a step fails.
#include "tls_wrapper.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

struct orv_tls_server {
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
};

struct orv_tls_conn {
  mbedtls_ssl_context ssl;
  int fd;
  // Monotonic nanoseconds after which a read from the socket fails; 0 for none. Set for
  // the server handshake and by orv_tls_set_read_deadline.
  int64_t read_deadline_ns;
};

struct orv_tls_client {
  orv_tls_conn conn;  // first: a client handle reads and writes as a connection
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
};

namespace {

// DRBG personalisation texts (12 and 16 bytes).
constexpr char kServerPers[] = "orv-tls-srv1";
constexpr char kClientPers[] = "orv-tls-client-1";
static_assert(sizeof kServerPers - 1 == 12 && sizeof kClientPers - 1 == 16);

const char* const kSystemCaFiles[] = {
    "/etc/ssl/cert.pem",
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    nullptr,
};
std::atomic<const char* const*> g_ca_files{nullptr};

// "{what}: {library text}", or only `what` when rc is 0; truncated to fit.
void set_err(char* err, size_t errlen, const char* what, int rc) {
  if (err == nullptr || errlen == 0) return;
  if (rc == 0) {
    std::snprintf(err, errlen, "%s", what);
    return;
  }
  char desc[128];
  mbedtls_strerror(rc, desc, sizeof desc);
  std::snprintf(err, errlen, "%s: %s", what, desc);
}

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Server connections. The accepted sockets are blocking, so EAGAIN only ever means that
// the socket's receive (or send) time-out expired. That is a failure, as on a plain
// connection: repeating the call would let a silent client hold its thread forever.
int bio_send(void* ctx, const unsigned char* buf, size_t len) {
  auto* c = static_cast<orv_tls_conn*>(ctx);
  for (;;) {
    ssize_t n = ::send(c->fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_TIMEOUT;
    return MBEDTLS_ERR_NET_SEND_FAILED;
  }
}

int bio_recv(void* ctx, unsigned char* buf, size_t len) {
  auto* c = static_cast<orv_tls_conn*>(ctx);
  for (;;) {
    // A whole handshake or request is bounded, not only each read: a client trickling
    // its hello, or a record a byte at a time, cannot hold the thread either.
    if (c->read_deadline_ns != 0 && monotonicNs() > c->read_deadline_ns) return MBEDTLS_ERR_SSL_TIMEOUT;
    ssize_t n = ::recv(c->fd, buf, len, 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_TIMEOUT;
    return MBEDTLS_ERR_NET_RECV_FAILED;
  }
}

// Client connections: any socket failure, a time-out included, is final.
int bio_send_strict(void* ctx, const unsigned char* buf, size_t len) {
  auto* c = static_cast<orv_tls_conn*>(ctx);
  for (;;) {
    ssize_t n = ::send(c->fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    return MBEDTLS_ERR_NET_SEND_FAILED;
  }
}

int bio_recv_strict(void* ctx, unsigned char* buf, size_t len) {
  auto* c = static_cast<orv_tls_conn*>(ctx);
  for (;;) {
    ssize_t n = ::recv(c->fd, buf, len, 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    return MBEDTLS_ERR_NET_RECV_FAILED;
  }
}

// TLS 1.2 or later, with forward-secret AEAD suites only: no TLS 1.0 or 1.1, no CBC
// suites and no SHA-1 MACs, on both sides of every connection.
const int kSuites[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_DHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_DHE_RSA_WITH_AES_128_GCM_SHA256,
    0,
};

void currentProtocolsOnly(mbedtls_ssl_config* conf) {
  mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_ciphersuites(conf, kSuites);
}

bool wants(int rc) { return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE; }

int handshake(mbedtls_ssl_context* ssl) {
  int rc;
  do {
    rc = mbedtls_ssl_handshake(ssl);
  } while (wants(rc));
  return rc;
}

// The socket's receive time-out in nanoseconds, 0 when none is set.
int64_t receiveTimeoutNs(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return 0;
  return int64_t(tv.tv_sec) * 1000000000 + int64_t(tv.tv_usec) * 1000;
}

void serverFreeParts(orv_tls_server* s) {
  mbedtls_ssl_config_free(&s->conf);
  mbedtls_x509_crt_free(&s->cert);
  mbedtls_pk_free(&s->key);
  mbedtls_ctr_drbg_free(&s->drbg);
  mbedtls_entropy_free(&s->entropy);
}

void clientFreeParts(orv_tls_client* c) {
  mbedtls_ssl_free(&c->conn.ssl);
  mbedtls_ssl_config_free(&c->conf);
  mbedtls_x509_crt_free(&c->ca);
  mbedtls_ctr_drbg_free(&c->drbg);
  mbedtls_entropy_free(&c->entropy);
}

}  // namespace

extern "C" {

orv_tls_server* orv_tls_server_new(const char* cert_path, const char* key_path, char* err, size_t errlen) {
  auto* s = static_cast<orv_tls_server*>(std::calloc(1, sizeof(orv_tls_server)));
  if (s == nullptr) {
    set_err(err, errlen, "out of memory", 0);
    return nullptr;
  }
  mbedtls_ssl_config_init(&s->conf);
  mbedtls_x509_crt_init(&s->cert);
  mbedtls_pk_init(&s->key);
  mbedtls_entropy_init(&s->entropy);
  mbedtls_ctr_drbg_init(&s->drbg);

  const char* what = nullptr;
  char counted[96];
  int rc = mbedtls_ctr_drbg_seed(&s->drbg, mbedtls_entropy_func, &s->entropy,
                                 reinterpret_cast<const unsigned char*>(kServerPers), sizeof kServerPers - 1);
  if (rc != 0) {
    what = "rng seed";
  } else if ((rc = mbedtls_x509_crt_parse_file(&s->cert, cert_path)) != 0) {
    what = "parse ssl-cert";
    if (rc > 0) {
      // The count of certificates in the chain that did not parse: the chain is refused
      // as a whole.
      std::snprintf(counted, sizeof counted, "parse ssl-cert: %d certificate(s) in the file do not parse", rc);
      what = counted;
      rc = 0;
    }
  } else if ((rc = mbedtls_pk_parse_keyfile(&s->key, key_path, nullptr)) != 0) {
    what = "parse ssl-key";
  } else if (mbedtls_pk_check_pair(&s->cert.pk, &s->key) != 0) {
    // Served anyway, every handshake would fail.
    what = "key pair: the ssl-key is not the private key of the ssl-cert certificate";
    rc = 0;
  } else if ((rc = mbedtls_ssl_config_defaults(&s->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                               MBEDTLS_SSL_PRESET_DEFAULT)) != 0) {
    what = "ssl config";
  } else {
    currentProtocolsOnly(&s->conf);
    mbedtls_ssl_conf_rng(&s->conf, mbedtls_ctr_drbg_random, &s->drbg);
    if ((rc = mbedtls_ssl_conf_own_cert(&s->conf, &s->cert, &s->key)) != 0) what = "own cert";
  }
  if (what != nullptr) {
    set_err(err, errlen, what, rc);
    serverFreeParts(s);
    std::free(s);
    return nullptr;
  }
  return s;
}

void orv_tls_server_free(orv_tls_server* server) {
  if (server == nullptr) return;
  serverFreeParts(server);
  std::free(server);
}

orv_tls_conn* orv_tls_accept(orv_tls_server* server, int fd, char* err, size_t errlen) {
  auto* c = static_cast<orv_tls_conn*>(std::calloc(1, sizeof(orv_tls_conn)));
  if (c == nullptr) {
    set_err(err, errlen, "out of memory", 0);
    return nullptr;
  }
  c->fd = fd;
  mbedtls_ssl_init(&c->ssl);
  int rc = mbedtls_ssl_setup(&c->ssl, &server->conf);
  if (rc != 0) {
    set_err(err, errlen, "ssl setup", rc);
    mbedtls_ssl_free(&c->ssl);
    std::free(c);
    return nullptr;
  }
  mbedtls_ssl_set_bio(&c->ssl, c, bio_send, bio_recv, nullptr);
  if (int64_t t = receiveTimeoutNs(fd); t > 0) c->read_deadline_ns = monotonicNs() + t;
  rc = handshake(&c->ssl);
  c->read_deadline_ns = 0;
  if (rc != 0) {
    set_err(err, errlen, "handshake", rc);
    mbedtls_ssl_free(&c->ssl);
    std::free(c);
    return nullptr;
  }
  return c;
}

int orv_tls_read(orv_tls_conn* conn, void* buf, int len) {
  if (len <= 0) return len == 0 ? 0 : -1;
  for (;;) {
    int rc = mbedtls_ssl_read(&conn->ssl, static_cast<unsigned char*>(buf), static_cast<size_t>(len));
    if (rc > 0) return rc;
    if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
    if (wants(rc)) continue;
    return -1;
  }
}

int orv_tls_write(orv_tls_conn* conn, const void* buf, int len) {
  if (len < 0) return -1;
  const auto* p = static_cast<const unsigned char*>(buf);
  int done = 0;
  while (done < len) {
    int rc = mbedtls_ssl_write(&conn->ssl, p + done, static_cast<size_t>(len - done));
    if (rc > 0) {
      done += rc;
    } else if (!wants(rc)) {
      return -1;  // an error, or a write that moved nothing
    }
  }
  return len;
}

void orv_tls_set_read_deadline(orv_tls_conn* conn, long long ns) {
  if (conn == nullptr) return;
  conn->read_deadline_ns = ns > 0 ? monotonicNs() + ns : 0;
}

void orv_tls_close(orv_tls_conn* conn) {
  if (conn == nullptr) return;
  (void)mbedtls_ssl_close_notify(&conn->ssl);
  mbedtls_ssl_free(&conn->ssl);
  std::free(conn);
}

orv_tls_client* orv_tls_client_new(int fd, const char* hostname, char* err, size_t errlen) {
  auto* c = static_cast<orv_tls_client*>(std::calloc(1, sizeof(orv_tls_client)));
  if (c == nullptr) {
    set_err(err, errlen, "out of memory", 0);
    return nullptr;
  }
  c->conn.fd = fd;
  mbedtls_ssl_init(&c->conn.ssl);
  mbedtls_ssl_config_init(&c->conf);
  mbedtls_x509_crt_init(&c->ca);
  mbedtls_entropy_init(&c->entropy);
  mbedtls_ctr_drbg_init(&c->drbg);

  auto failWith = [&](const char* what, int rc) -> orv_tls_client* {
    set_err(err, errlen, what, rc);
    clientFreeParts(c);
    std::free(c);
    return nullptr;
  };

  int rc = mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy,
                                 reinterpret_cast<const unsigned char*>(kClientPers), sizeof kClientPers - 1);
  if (rc != 0) return failWith("rng seed", rc);
  rc = mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) return failWith("ssl config", rc);
  currentProtocolsOnly(&c->conf);
  mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);

  // The trust store: the first bundle file from which at least one certificate parses.
  // Without one the connection is refused; it never goes ahead unverified.
  const char* const* files = g_ca_files.load();
  if (files == nullptr) files = kSystemCaFiles;
  bool trusted = false;
  for (const char* const* f = files; *f != nullptr && !trusted; ++f) {
    (void)mbedtls_x509_crt_parse_file(&c->ca, *f);
    if (c->ca.version != 0) {
      trusted = true;
    } else {
      mbedtls_x509_crt_free(&c->ca);
      mbedtls_x509_crt_init(&c->ca);
    }
  }
  if (!trusted) return failWith("ca bundle: no CA certificate found; refusing an unverified connection", 0);
  mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&c->conf, &c->ca, nullptr);

  if ((rc = mbedtls_ssl_setup(&c->conn.ssl, &c->conf)) != 0) return failWith("ssl setup", rc);
  // Without a name the library would verify the chain but not whom it belongs to.
  if (hostname == nullptr || hostname[0] == '\0') return failWith("set hostname: a host name is required", 0);
  if ((rc = mbedtls_ssl_set_hostname(&c->conn.ssl, hostname)) != 0) return failWith("set hostname", rc);
  mbedtls_ssl_set_bio(&c->conn.ssl, &c->conn, bio_send_strict, bio_recv_strict, nullptr);
  if ((rc = handshake(&c->conn.ssl)) != 0) return failWith("client handshake", rc);
  return c;
}

void orv_tls_client_close(orv_tls_client* client) {
  if (client == nullptr) return;
  (void)mbedtls_ssl_close_notify(&client->conn.ssl);
  clientFreeParts(client);
  std::free(client);
}

void orv_tls_test_set_ca_files(const char* const* paths) { g_ca_files.store(paths); }

}  // extern "C"
