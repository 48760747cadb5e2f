#pragma once

// The configuration of one server process, filled once at start from
// config.toml by load_config().

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace tf {

// A refusal of the configuration: its message is the one fixed sentence
// that names the key as "section.key".
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServerConfig {
  // [server]
  std::string name = "Tumbleforge Server";
  int port = 27015;
  int max_players = 24;
  int tick_rate = 60;

  // [logging]
  bool log_console = true;
  std::string log_file = "server.log";
  long long log_max_bytes = 16777216;
  int log_backup_count = 3;
  int log_queue_capacity = 8192;
  std::string log_level = "INFO";

  // [admin]
  std::string admin_password = "quorvent";

  // [network]
  int max_connections = 64;
  bool require_protocol_version = true;
  int network_event_budget = 512;
  int max_pending_packets = 4096;
  int packet_drain_budget = 4096;

  // Set only by the command line.
  bool steam_p2p_enabled = false;
  std::optional<std::filesystem::path> steam_p2p_bridge;
  int steam_p2p_port = 168;
  bool steam_p2p_private = false;
};

// Reads one TOML file into a ServerConfig; throws ConfigError on a refusal.
ServerConfig load_config(const std::filesystem::path& path = "config.toml");

}  // namespace tf
