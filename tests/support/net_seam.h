// The outgoing client's name-and-connect seam for tests: each host name answers the
// addresses the test gives it (unknown names do not resolve), every resolve and every
// connect attempt is recorded, and a connect to an address the test routes is made to a
// port on 127.0.0.1 instead. No traffic leaves the machine; the public-address guard
// judges the addresses the test chose, so loopback servers can stand for public hosts.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/cluster/client.h"

namespace testsupport {

// A socket address from IPv4 or IPv6 text (port 0), and back.
server::cluster::ResolvedAddr addrOf(const std::string& text);
std::string textOf(const sockaddr* sa);

class NetSeamRig {
 public:
  NetSeamRig();   // installs the seam
  ~NetSeamRig();  // puts the system's resolver and connect back
  NetSeamRig(const NetSeamRig&) = delete;
  NetSeamRig& operator=(const NetSeamRig&) = delete;

  // The addresses `host` resolves to, in order.
  void name(const std::string& host, std::vector<std::string> addrs);
  // Connects to `addr` go to 127.0.0.1:port; connects to any other address fail.
  void route(const std::string& addr, std::uint16_t port);

  std::vector<std::string> resolves() const;  // "host:port" per resolve
  std::vector<std::string> connects() const;  // address text per connect attempt
  void clear();                               // forgets the records

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> names_;
  std::map<std::string, std::uint16_t> routes_;
  std::vector<std::string> resolves_, connects_;
  server::cluster::NetSeam seam_;
};

}  // namespace testsupport
