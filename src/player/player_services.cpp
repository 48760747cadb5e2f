#include "player/player_services.h"

#include <stdexcept>
#include <string>

#include "base/pyfmt.h"

namespace tf {
namespace {

bool& client_authority() {
  static bool value = false;
  return value;
}

}  // namespace

void set_movement_authority(std::string_view value) {
  std::string lowered(value);
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lowered != "server" && lowered != "client") {
    throw std::invalid_argument("movement_authority must be 'server' or 'client', got " + py_repr(lowered));
  }
  client_authority() = lowered == "client";
}

std::string_view movement_authority() {
  return client_authority() ? "client" : "server";
}

bool TeamBalancer::tick(double) {
  return false;
}

}  // namespace tf
