// Certificates for the TLS tests, made at test time by tests/support/make_test_certs.sh
// with the openssl command line (no private key lives in the repository).
#pragma once

#include <string>

namespace testsupport {

struct TestCerts {
  std::string ca;       // the test certificate authority (PEM)
  std::string cert;     // the server certificate for localhost and 127.0.0.1
  std::string key;      // its private key, unencrypted
  std::string enc_key;  // the same key as encrypted PKCS#8
  std::string ca_key;   // the authority's own key: a valid key that is not the server's
  std::string enc_trad_key;  // the same key encrypted in the traditional PEM form
};

// Makes a fresh set in `dir`; aborts the process when openssl fails.
TestCerts makeTestCerts(const std::string& dir);

}  // namespace testsupport
