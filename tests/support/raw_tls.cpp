/*
 * Runs one end of a TLS session with Mbed TLS over a socket the caller owns. The constructor sets
 * up the session and registers two callbacks through which the library moves its records. seal
 * switches the send callback from the socket to a string, so the ordinary write path yields
 * records without sending them. handshake must succeed before seal or receive is of use.
 */
#include "support/raw_tls.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace testsupport {

// The library keeps pointers between these members, and its callbacks get the address of the whole
// struct, so it must not move once set up; RawTls therefore holds it on the heap.
struct RawTls::Parts {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  std::vector<int> suites;
  int fd = -1;
  bool capture = false;
  std::string captured;
};

namespace {

// While capturing, it reports the full length as written, so the library counts the record as gone
// and moves on to the next. MSG_NOSIGNAL turns a closed peer into an error return instead of a
// SIGPIPE that would end the process.
int sendCb(void* ctx, const unsigned char* buf, std::size_t len) {
  auto* p = static_cast<RawTls::Parts*>(ctx);
  if (p->capture) {
    p->captured.append(reinterpret_cast<const char*>(buf), len);
    return static_cast<int>(len);
  }
  ssize_t n = ::send(p->fd, buf, len, MSG_NOSIGNAL);
  return n >= 0 ? static_cast<int>(n) : MBEDTLS_ERR_NET_SEND_FAILED;
}

int recvCb(void* ctx, unsigned char* buf, std::size_t len) {
  auto* p = static_cast<RawTls::Parts*>(ctx);
  ssize_t n = ::recv(p->fd, buf, len, 0);
  // A recv of 0 is passed on as it is and means the end of the stream.
  return n >= 0 ? static_cast<int>(n) : MBEDTLS_ERR_NET_RECV_FAILED;
}

void check(int rc, const char* what) {
  if (rc == 0) return;
  std::fprintf(stderr, "test TLS set-up failed: %s (%d)\n", what, rc);
  std::abort();
}

}  // namespace

RawTls::RawTls(int fd, const Options& opts) : p_(std::make_unique<Parts>()) {
  Parts& p = *p_;
  p.fd = fd;
  mbedtls_ssl_init(&p.ssl);
  mbedtls_ssl_config_init(&p.conf);
  mbedtls_x509_crt_init(&p.cert);
  mbedtls_pk_init(&p.key);
  mbedtls_entropy_init(&p.entropy);
  mbedtls_ctr_drbg_init(&p.drbg);
  check(mbedtls_ctr_drbg_seed(&p.drbg, mbedtls_entropy_func, &p.entropy, nullptr, 0), "rng seed");
  check(mbedtls_ssl_config_defaults(&p.conf, opts.server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                    MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT),
        "config");
  mbedtls_ssl_conf_rng(&p.conf, mbedtls_ctr_drbg_random, &p.drbg);
  mbedtls_ssl_conf_authmode(&p.conf, MBEDTLS_SSL_VERIFY_NONE);
  // Every version from TLS 1.0 up to the chosen one.
  mbedtls_ssl_conf_min_version(&p.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
  mbedtls_ssl_conf_max_version(&p.conf, MBEDTLS_SSL_MAJOR_VERSION_3, opts.max_minor);
  if (!opts.suites.empty()) {
    p.suites = opts.suites;
    // The library expects a zero-terminated list and keeps only the pointer, so the copy lives in
    // Parts and not in opts.
    p.suites.push_back(0);
    mbedtls_ssl_conf_ciphersuites(&p.conf, p.suites.data());
  }
  if (opts.server) {
    check(mbedtls_x509_crt_parse_file(&p.cert, opts.cert.c_str()), "certificate");
    check(mbedtls_pk_parse_keyfile(&p.key, opts.key.c_str(), nullptr), "key");
    check(mbedtls_ssl_conf_own_cert(&p.conf, &p.cert, &p.key), "own certificate");
  }
  check(mbedtls_ssl_setup(&p.ssl, &p.conf), "session");
  mbedtls_ssl_set_bio(&p.ssl, &p, sendCb, recvCb, nullptr);
}

// Frees the session before the configuration it refers to, and the generator before its entropy
// source. The socket stays open.
RawTls::~RawTls() {
  mbedtls_ssl_free(&p_->ssl);
  mbedtls_ssl_config_free(&p_->conf);
  mbedtls_x509_crt_free(&p_->cert);
  mbedtls_pk_free(&p_->key);
  mbedtls_ctr_drbg_free(&p_->drbg);
  mbedtls_entropy_free(&p_->entropy);
}

int RawTls::handshake() {
  int rc;
  do {
    rc = mbedtls_ssl_handshake(&p_->ssl);
  } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
  return rc;
}

std::string RawTls::seal(std::string_view plain) {
  p_->capture = true;
  p_->captured.clear();
  std::size_t done = 0;
  // One write may take only part of the text, since a record's size is limited, so this repeats
  // until all is taken. On an error the records captured so far are returned.
  while (done < plain.size()) {
    int rc = mbedtls_ssl_write(&p_->ssl, reinterpret_cast<const unsigned char*>(plain.data()) + done,
                               plain.size() - done);
    if (rc <= 0) break;
    done += static_cast<std::size_t>(rc);
  }
  p_->capture = false;
  return std::move(p_->captured);
}

std::string RawTls::receive() {
  char buf[16384];
  int rc;
  do {
    rc = mbedtls_ssl_read(&p_->ssl, reinterpret_cast<unsigned char*>(buf), sizeof buf);
  } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
  // A closed connection and a failure both give an empty string, so the caller can't tell them
  // apart.
  return rc > 0 ? std::string(buf, static_cast<std::size_t>(rc)) : std::string();
}

}  // namespace testsupport
