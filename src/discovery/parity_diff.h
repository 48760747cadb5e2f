#pragma once

// The parity telemetry's view of one player: the server's authoritative
// snapshot and its comparison with a developer client's report of the same
// moment.

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tf {

class TumbleforgeServer;
class Player;
namespace voxel {
class VXL;
}

double parity_round(double value, int decimals);

// Client minus server per axis (4 decimals) when the client's value is a map
// and both sides have x, y and z; null otherwise.
nlohmann::json parity_vector_delta(const nlohmann::json& client_value, const nlohmann::json& server_value);
// The Euclidean length of a delta (4 decimals), or null for a null delta.
nlohmann::json parity_distance(const nlohmann::json& delta);

// The smallest solid z of the column below (x, y), or nothing without a map,
// outside the map or over an empty column.
std::optional<int> parity_surface_z(const voxel::VXL* map, double x, double y);

nlohmann::json build_parity_snapshot(const TumbleforgeServer& server, Player& player,
                                     const std::map<std::string, double>& override_state);

nlohmann::json build_parity_diff(const nlohmann::json& client_payload, const nlohmann::json& server_snapshot);

}  // namespace tf
