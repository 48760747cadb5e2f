#include "modes/mode_registry.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "modes/base_mode.h"

namespace tf {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, ModeFactory, std::less<>> factories;
  std::map<std::string, std::string, std::less<>> aliases;  // alias -> code
};

std::string normalise(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string out(text.substr(begin, end - begin));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

ModeFactory base_factory(std::string code) {
  return [code](TumbleforgeServer& server) { return std::make_unique<BaseMode>(server, code); };
}

// Until the ordinary modes land, each of their codes runs the base mode so a
// configured code still starts a server.
Registry& registry() {
  static Registry instance;
  static const bool filled = [] {
    Registry& r = instance;
    for (const char* code : {"tdm", "ctf", "cctf", "arena", "dem", "mh", "oc", "dia", "tc", "vip", "zom"}) {
      r.factories.emplace(code, base_factory(code));
    }
    const std::pair<const char*, const char*> aliases[] = {
        {"zombie", "zom"},        {"classic_ctf", "cctf"},       {"classic-ctf", "cctf"},
        {"multihill", "mh"},      {"multi-hill", "mh"},          {"territory_control", "tc"},
        {"territory-control", "tc"}, {"diamond", "dia"},         {"diamond_mine", "dia"},
        {"demolition", "dem"},    {"occupation", "oc"},
    };
    for (const auto& [alias, code] : aliases) r.aliases.emplace(alias, code);
    return true;
  }();
  (void)filled;
  return instance;
}

}  // namespace

void register_mode(std::string code, ModeFactory factory, std::vector<std::string> aliases) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::string key = normalise(code);
  for (const std::string& alias : aliases) r.aliases[normalise(alias)] = key;
  r.factories[key] = std::move(factory);
}

std::optional<std::string> canonical_mode_code(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::string key = normalise(name);
  if (auto alias = r.aliases.find(key); alias != r.aliases.end()) key = alias->second;
  if (r.factories.find(key) == r.factories.end()) return std::nullopt;
  return key;
}

std::optional<ModeFactory> get_mode_class(std::string_view code) {
  std::optional<std::string> key = canonical_mode_code(code);
  if (!key) return std::nullopt;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.factories.find(*key)->second;
}

std::vector<std::string> registered_mode_codes() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> codes;
  for (const auto& [code, factory] : r.factories) codes.push_back(code);
  for (const auto& [alias, code] : r.aliases) codes.push_back(alias);
  std::sort(codes.begin(), codes.end());
  return codes;
}

}  // namespace tf
