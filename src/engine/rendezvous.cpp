/*
 * Reads on/off switches from the environment.
 */
#include "engine/rendezvous.h"

#include "env.h"

namespace engine::rendezvous {

bool switchOn(const char* name) {
  const auto v = env::get(name);
  // Other values, even "off" or "00", mean on.
  return !v || !(*v == "0" || env::asciiIeq(*v, "false"));
}

}  // namespace engine::rendezvous
