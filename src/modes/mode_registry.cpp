#include "modes/mode_registry.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>

#include "gamedata/modes.h"
#include "modes/arena_mode.h"
#include "modes/base_mode.h"
#include "modes/classic_ctf_mode.h"
#include "modes/ctf_mode.h"
#include "modes/demolition_mode.h"
#include "modes/diamond_mode.h"
#include "modes/multi_hill_mode.h"
#include "modes/occupation_mode.h"
#include "modes/tdm_mode.h"
#include "modes/territory_control_mode.h"
#include "modes/vip_mode.h"
#include "modes/zombie_mode.h"

namespace tf {
namespace {

struct ModeTable {
  std::mutex mutex;
  std::map<std::string, ModeClass, std::less<>> modes;
};

std::string lower_mode_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string normalise_mode_name(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return lower_mode_name(text.substr(begin, end - begin));
}

ModeTable& mode_table() {
  static ModeTable table;
  static const bool filled = [] {
    auto add = [](std::initializer_list<std::string_view> names, const ModeClass& mode_class) {
      for (std::string_view entry : names) table.modes.insert_or_assign(std::string(entry), mode_class);
    };
    add({"ctf"},
        ModeClass{"CTFMode", [](TumbleforgeServer& server) { return std::make_unique<CTFMode>(server); }});
    add({"cctf", "classic_ctf", "classic-ctf"}, ModeClass{"ClassicCTFMode", [](TumbleforgeServer& server) {
                                                   return std::make_unique<ClassicCTFMode>(server);
                                                 }});
    add({"tdm"},
        ModeClass{"TDMMode", [](TumbleforgeServer& server) { return std::make_unique<TDMMode>(server); }});
    add({"arena"},
        ModeClass{"ArenaMode", [](TumbleforgeServer& server) { return std::make_unique<ArenaMode>(server); }});
    add({"vip"},
        ModeClass{"VIPMode", [](TumbleforgeServer& server) { return std::make_unique<VIPMode>(server); }});
    add({"zom", "zombie"},
        ModeClass{"ZombieMode", [](TumbleforgeServer& server) { return std::make_unique<ZombieMode>(server); }});
    add({"mh", "multihill", "multi-hill"}, ModeClass{"MultiHillMode", [](TumbleforgeServer& server) {
                                             return std::make_unique<MultiHillMode>(server);
                                           }});
    add({"tc", "territory_control", "territory-control"},
        ModeClass{"TerritoryControlMode",
                  [](TumbleforgeServer& server) { return std::make_unique<TerritoryControlMode>(server); }});
    add({"dia", "diamond", "diamond_mine"}, ModeClass{"DiamondMineMode", [](TumbleforgeServer& server) {
                                               return std::make_unique<DiamondMineMode>(server);
                                             }});
    add({"dem", "demolition"}, ModeClass{"DemolitionMode", [](TumbleforgeServer& server) {
                                   return std::make_unique<DemolitionMode>(server);
                                 }});
    add({"oc", "occupation"}, ModeClass{"OccupationMode", [](TumbleforgeServer& server) {
                                   return std::make_unique<OccupationMode>(server);
                                 }});
    return true;
  }();
  (void)filled;
  return table;
}

}  // namespace

void register_mode(std::string_view name, ModeClass mode_class) {
  ModeTable& table = mode_table();
  std::lock_guard lock(table.mutex);
  table.modes.insert_or_assign(lower_mode_name(name), std::move(mode_class));
}

void unregister_mode(std::string_view name) {
  ModeTable& table = mode_table();
  std::lock_guard lock(table.mutex);
  table.modes.erase(lower_mode_name(name));
}

std::optional<ModeClass> get_mode_class(std::string_view name) {
  ModeTable& table = mode_table();
  std::lock_guard lock(table.mutex);
  auto found = table.modes.find(normalise_mode_name(name));
  if (found == table.modes.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> registered_mode_codes() {
  ModeTable& table = mode_table();
  std::lock_guard lock(table.mutex);
  std::vector<std::string> names;
  for (const auto& [entry, mode_class] : table.modes) names.push_back(entry);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> canonical_mode_code(std::string_view name) {
  const std::string key = normalise_mode_name(name);
  ModeTable& table = mode_table();
  std::lock_guard lock(table.mutex);
  auto found = table.modes.find(key);
  if (found == table.modes.end()) return std::nullopt;
  const std::string& code = mode_data::get(key).code;
  // An alias never collapses onto a code that another class owns.
  if (code != "nor") {
    auto owner = table.modes.find(code);
    if (owner != table.modes.end() && owner->second.class_name == found->second.class_name) return code;
  }
  return key;
}

}  // namespace tf
