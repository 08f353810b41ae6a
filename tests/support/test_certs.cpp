/*
 * Runs a shell script that writes the certificates into a directory, then returns their paths.
 */
#include "support/test_certs.h"

#include <cstdio>
#include <cstdlib>

namespace testsupport {

TestCerts makeTestCerts(const std::string& dir) {
  std::string cmd = "bash '" ORV_SOURCE_DIR "/tests/support/make_test_certs.sh' '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "making the test certificates failed: %s\n", cmd.c_str());
    std::abort();
  }
  // Filled by position, so the order must follow the fields of TestCerts: ca_key comes before
  // enc_trad_key.
  return TestCerts{dir + "/ca.pem",  dir + "/server.pem", dir + "/server.key", dir + "/server-enc.key",
                   dir + "/ca.key", dir + "/server-enc-trad.key"};
}

}  // namespace testsupport
