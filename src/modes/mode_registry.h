#pragma once

// The one table that turns an operator's mode name into the class that runs
// the match, and collapses every accepted alias onto one short code. It holds
// classes, never instances: the server makes one mode object per match.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

class BaseMode;
class TumbleforgeServer;

using ModeFactory = std::function<std::unique_ptr<BaseMode>(TumbleforgeServer&)>;

// A mode class: its name (two entries name the same class when these are
// equal) and how to make one instance.
struct ModeClass {
  std::string class_name;
  ModeFactory create;
};

// Stores the class under the lower-cased name (not trimmed); an existing
// entry of that name is replaced.
void register_mode(std::string_view name, ModeClass mode_class);
// Withdraws the entry of that lower-cased name, if any.
void unregister_mode(std::string_view name);
// The class of a trimmed, lower-cased name, or none.
std::optional<ModeClass> get_mode_class(std::string_view name);
// Every accepted name, codes and aliases alike, sorted.
std::vector<std::string> registered_mode_codes();
// The one registry code of a name or alias: the retail short code when that
// code is registered to the same class, else the normalised name; none for
// an unknown name.
std::optional<std::string> canonical_mode_code(std::string_view name);

}  // namespace tf
