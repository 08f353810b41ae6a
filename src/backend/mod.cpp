#include "backend/mod.h"

namespace backend::mod {

std::optional<Requested> Requested_parse(std::string_view text) {
  if (text == "cpu") return Requested::cpu;
  if (text == "auto") return Requested::auto_;
  if (text == "cuda") return Requested::cuda;
  if (text == "rocm") return Requested::rocm;
  if (text == "metal") return Requested::metal;
  return std::nullopt;
}

std::string_view Requested_str(Requested r) {
  switch (r) {
    case Requested::cpu: return "cpu";
    case Requested::auto_: return "auto";
    case Requested::cuda: return "cuda";
    case Requested::rocm: return "rocm";
    case Requested::metal: return "metal";
  }
  return "cpu";
}

std::string_view BackendKind_str(BackendKind k) {
  switch (k) {
    case BackendKind::cpu: return "cpu";
    case BackendKind::cuda: return "cuda";
    case BackendKind::rocm: return "rocm";
    case BackendKind::metal: return "metal";
  }
  return "cpu";
}

}  // namespace backend::mod
