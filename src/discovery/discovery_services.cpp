#include "discovery/discovery_services.h"

namespace tf {

bool A2SHandler::intercept(const DatagramAddress&, std::span<const std::uint8_t>) { return false; }
void A2SHandler::update() {}
void DebugParityManager::close() {}
void SteamMasterService::start() {}
void SteamMasterService::close() {}
void RenewalMasterService::start() {}
void RenewalMasterService::close() {}
void RenewalMasterService::accumulate_departing_player(Player&) {}
void SteamP2PService::start() {}
void SteamP2PService::close() {}
void SteamP2PService::forget_peer(const _ENetPeer*) {}

}  // namespace tf
