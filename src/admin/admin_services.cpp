#include "admin/admin_services.h"

namespace tf {

void PluginManager::call_event(std::string_view, const std::vector<ModeEventArg>&, std::optional<double>) {}

int load_external_plugins(PluginManager&, const std::filesystem::path&, const std::vector<std::string>&,
                          const std::vector<std::string>&) {
  return 0;
}

std::optional<int> VoteManager::match_kick_reason(std::string_view key) {
  auto found = match_kicks.find(key);
  if (found == match_kicks.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> VoteManager::consume_next_map() {
  std::optional<std::string> chosen = std::move(next_map);
  next_map.reset();
  return chosen;
}

namespace {
bool vote_map_names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

void VoteManager::note_map_played(std::string_view map_name) {
  if (map_name.empty()) return;
  if (!map_history.empty() && vote_map_names_equal(map_history.back(), map_name)) return;
  map_history.emplace_back(map_name);
}
void VoteManager::tick(std::optional<double>) {}
void VoteManager::cancel(bool) {}
bool VoteManager::start_kick(Player&, Player&, int, double) { return false; }
void VoteManager::cast_wire_candidate(Player&, std::string_view) {}

}  // namespace tf
