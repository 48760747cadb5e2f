/*
 * Gives SteamP2PService empty method bodies, so calling them changes nothing.
 */
#include "discovery/discovery_services.h"

namespace tf {

void SteamP2PService::start() {}
void SteamP2PService::close() {}
void SteamP2PService::forget_peer(const _ENetPeer*) {}

}  // namespace tf
