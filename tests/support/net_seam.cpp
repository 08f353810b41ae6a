/*
 * Replaces name lookup and connect for the cluster client with two callbacks that answer from
 * tables filled by the test. A lookup turns a host into the listed addresses, and a later connect
 * turns one of those addresses into a loopback port. Both callbacks log their call first, so
 * failed attempts appear in the records too. One mutex guards the tables and the records, as the
 * client may call from threads other than the test's.
 */
#include "support/net_seam.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace testsupport {

namespace cl = server::cluster;

// A colon selects IPv6. Text that does not parse gives a default-constructed result, and the port
// stays 0.
cl::ResolvedAddr addrOf(const std::string& text) {
  cl::ResolvedAddr r;
  if (text.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&r.addr);
    in->sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) != 1) return {};
    r.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&r.addr);
    in6->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) != 1) return {};
    r.len = sizeof(sockaddr_in6);
  }
  return r;
}

std::string textOf(const sockaddr* sa) {
  // The zeroed buffer makes any other address family come back as an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

NetSeamRig::NetSeamRig() {
  // An unknown host returns nullopt, whereas a host named with an empty list returns an empty
  // list.
  seam_.resolve = [this](const char* host, const char* port) -> std::optional<std::vector<cl::ResolvedAddr>> {
    std::lock_guard<std::mutex> lock(mu_);
    resolves_.push_back(std::string(host) + ":" + port);
    auto it = names_.find(host);
    if (it == names_.end()) return std::nullopt;
    std::vector<cl::ResolvedAddr> out;
    for (const std::string& a : it->second) out.push_back(addrOf(a));
    return out;
  };
  seam_.connect = [this](int fd, const sockaddr* sa, socklen_t) {
    const std::string text = textOf(sa);
    std::uint16_t port = 0;
    {
      // The lock covers only the record and the route lookup, so a slow connect does not hold up
      // other threads or the accessors.
      std::lock_guard<std::mutex> lock(mu_);
      connects_.push_back(text);
      auto it = routes_.find(text);
      if (it == routes_.end()) return -1;
      port = it->second;
    }
    if (sa->sa_family == AF_INET) {
      sockaddr_in lo{};
      lo.sin_family = AF_INET;
      lo.sin_port = htons(port);
      lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return ::connect(fd, reinterpret_cast<sockaddr*>(&lo), sizeof lo);
    }
    // An IPv6 socket cannot take an IPv4 address structure, so the IPv4-mapped form of loopback is
    // used to reach the same IPv4 server.
    sockaddr_in6 lo{};
    lo.sin6_family = AF_INET6;
    lo.sin6_port = htons(port);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &lo.sin6_addr);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&lo), sizeof lo);
  };
  // Installed last, once both callbacks are set. The seam is handed over by pointer into this
  // object, so the rig must outlive any client call that uses it.
  cl::setNetSeamForTests(&seam_);
}

// The body runs before the members are destroyed, so the pointer is withdrawn while the tables
// still exist.
NetSeamRig::~NetSeamRig() { cl::setNetSeamForTests(nullptr); }

void NetSeamRig::name(const std::string& host, std::vector<std::string> addrs) {
  std::lock_guard<std::mutex> lock(mu_);
  names_[host] = std::move(addrs);
}

// Connects look up the text inet_ntop produces, so an IPv6 address must be given in that short
// lower-case form to match.
void NetSeamRig::route(const std::string& addr, std::uint16_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[addr] = port;
}

std::vector<std::string> NetSeamRig::resolves() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resolves_;
}

std::vector<std::string> NetSeamRig::connects() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connects_;
}

// Names and routes stay in force; only the logs are emptied.
void NetSeamRig::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  resolves_.clear();
  connects_.clear();
}

}  // namespace testsupport
