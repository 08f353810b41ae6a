#include "server/cluster.h"

namespace server::cluster {

bool tokenEq(const std::optional<std::string>& secret, std::optional<std::string_view> token) {
  if (!secret || secret->empty() || !token) return false;
  std::string_view a = *secret, b = *token;
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

}  // namespace server::cluster
