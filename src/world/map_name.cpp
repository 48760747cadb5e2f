/*
 * Turns an outside map name into a path in two stages: the text is checked first, then links on
 * disk are followed.
 */
#include "world/map_name.h"

#include <system_error>

namespace tf {

std::optional<std::string> map_name_problem(std::string_view name) {
  if (name.empty()) return "map name is empty";
  if (name == "." || name == "..") return "map name must be a plain file name";
  for (const char c : name) {
    // Without the cast, UTF-8 bytes above 0x7F would be negative where char is signed and be
    // refused as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':') return "map name must be a plain file name";
    if (u < 0x20 || u == 0x7F) return "map name holds a control character";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_map_path(const std::filesystem::path& maps_path, std::string_view name) {
  if (map_name_problem(name)) return std::nullopt;
  std::string file(name);
  if (!file.ends_with(".vxl")) file += ".vxl";
  if (file == ".vxl") return std::nullopt;
  std::filesystem::path path = maps_path / file;
  std::error_code ec;
  // A name with no file skips this check and still yields a path.
  if (std::filesystem::exists(path, ec)) {
    // A link inside the folder must not lead out of it.
    const auto folder = std::filesystem::weakly_canonical(maps_path, ec);
    const auto target = std::filesystem::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    const auto rel = target.lexically_relative(folder);
    // With folder /maps, a link to /etc/a.vxl gives ../etc/a.vxl, refused for its first component.
    if (rel.empty() || rel.begin()->string() == ".." || rel.is_absolute()) return std::nullopt;
  }
  return path;
}

}  // namespace tf
