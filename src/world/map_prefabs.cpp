#include "world/map_prefabs.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "runtime/config.h"

namespace tf {
namespace {

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool valid_construct_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

}  // namespace

std::vector<std::string> map_prefabs(const ServerConfig& config, std::string_view map_name) {
  if (config.ugc_runtime || !config.map_prefabs) return {};
  const std::string wanted = folded(map_name);
  for (const auto& [key, names] : *config.map_prefabs) {
    if (folded(key) != wanted) continue;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < names.size() && i < MAX_MAP_PREFABS; ++i) {
      if (valid_construct_name(names[i])) out.push_back(names[i]);
    }
    return out;
  }
  return {};
}

}  // namespace tf
