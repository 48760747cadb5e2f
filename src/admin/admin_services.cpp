#include "admin/admin_services.h"

namespace tf {

void PluginManager::call_event(std::string_view, const std::vector<ModeEventArg>&, std::optional<double>) {}

int load_external_plugins(PluginManager&, const std::filesystem::path&, const std::vector<std::string>&,
                          const std::vector<std::string>&) {
  return 0;
}

std::optional<int> VoteManager::match_kick_reason(std::string_view) { return std::nullopt; }
void VoteManager::tick(std::optional<double>) {}
void VoteManager::cancel(bool) {}
bool VoteManager::start_kick(Player&, Player&, int, double) { return false; }
void VoteManager::cast_wire_candidate(Player&, std::string_view) {}

}  // namespace tf
