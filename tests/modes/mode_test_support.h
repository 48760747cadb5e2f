#pragma once

// A team deathmatch whose hooks leave a trace, and small readers of what a
// client was sent, shared by the mode tests.

#include <string>
#include <utility>
#include <vector>

#include "gamedata/enums.h"
#include "modes/tdm_mode.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/packets.h"
#include "runtime/config_value.h"
#include "support/mode_harness.h"

namespace tf::test {

class TracingTDM final : public TDMMode {
 public:
  explicit TracingTDM(TumbleforgeServer& server) : TDMMode(server) {}
  std::vector<std::string> trace;

  static std::string who(const Player* player) { return player != nullptr ? player->name : "-"; }
  void on_player_death(Player* player, Player* killer, int kill_type) override {
    trace.push_back("death " + who(player) + " by " + who(killer));
    TDMMode::on_player_death(player, killer, kill_type);
  }
  void on_player_kill(Player* killer, Player* victim, int kill_type) override {
    trace.push_back("kill " + who(killer) + " of " + who(victim));
    TDMMode::on_player_kill(killer, victim, kill_type);
  }
  void on_player_spawn(Player& player) override { trace.push_back("spawn " + player.name); }
  void on_player_leave(Player& player) override { trace.push_back("leave " + player.name); }
};

// Installs a traced team deathmatch in place of the configured mode.
inline TracingTDM& install_tracing_tdm(ModeHarness& harness) {
  auto mode = std::make_unique<TracingTDM>(*harness.server);
  TracingTDM& traced = *mode;
  harness.server->mode = std::move(mode);
  traced.on_mode_start();
  return traced;
}

// [modes.tdm] keys for ModeHarness::Options::configure.
inline void set_tdm_overlay(ServerConfig& config, const std::string& key, std::int64_t value) {
  ConfigValue& overlay = config.mode_settings.try_emplace("tdm", ConfigValue::make_table()).first->second;
  overlay.set(key, ConfigValue::make_integer(value));
}

struct ScoreRow {
  int type = 0;
  int reason = 0;
  int specifier = 0;
  int value = 0;
  friend bool operator==(const ScoreRow&, const ScoreRow&) = default;
};

inline std::vector<ScoreRow> score_rows(const ModeHarness& harness, const Player& receiver) {
  std::vector<ScoreRow> rows;
  for (const RecordedPacket& packet : harness.packets(receiver, protocol::SetScore::ID)) {
    const auto row = packet.as<protocol::SetScore>();
    rows.push_back({row.type, row.reason, row.specifier, row.value});
  }
  return rows;
}

// The player rows about one player id, as (reason, absolute score).
inline std::vector<std::pair<int, int>> player_rows(const ModeHarness& harness, const Player& receiver,
                                                    int id) {
  std::vector<std::pair<int, int>> out;
  for (const ScoreRow& row : score_rows(harness, receiver)) {
    if (row.type == SCORE_PLAYER && row.specifier == id) out.emplace_back(row.reason, row.value);
  }
  return out;
}

inline std::vector<int> packet_ids(const ModeHarness& harness, const Player& receiver) {
  std::vector<int> ids;
  for (const RecordedPacket& packet : harness.packets(receiver)) ids.push_back(packet.id);
  return ids;
}

}  // namespace tf::test
