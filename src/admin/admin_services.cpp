/*
 * Gives plugin events and external plugin loading empty bodies: events are ignored and the loader
 * returns 0.
 */
#include "admin/admin_services.h"

namespace tf {

void PluginManager::call_event(std::string_view, const std::vector<ModeEventArg>&, std::optional<double>) {}

int load_external_plugins(PluginManager&, const std::filesystem::path&, const std::vector<std::string>&,
                          const std::vector<std::string>&) {
  return 0;
}

}  // namespace tf
