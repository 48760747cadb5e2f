#pragma once

// Mode codes and the classes that run them.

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

// Registers (or replaces) the class of a code; aliases resolve to the code.
void register_mode(std::string code, ModeFactory factory, std::vector<std::string> aliases = {});
// The factory of a code or alias, trimmed and lower-cased; nullopt when none.
std::optional<ModeFactory> get_mode_class(std::string_view code);
// Every accepted code and alias, sorted.
std::vector<std::string> registered_mode_codes();
// The registered code a name or alias stands for, or nullopt.
std::optional<std::string> canonical_mode_code(std::string_view name);

}  // namespace tf
