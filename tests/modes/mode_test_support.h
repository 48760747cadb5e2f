#pragma once

// A team deathmatch whose hooks leave a trace, and small readers of what a
// client was sent, shared by the mode tests.

#include <algorithm>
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

// One key of a mode's overlay ([modes.<code>]) for ModeHarness::Options::configure.
inline void set_mode_overlay(ServerConfig& config, const std::string& code, const std::string& key, ConfigValue value) {
  ConfigValue& overlay = config.mode_settings.try_emplace(code, ConfigValue::make_table()).first->second;
  overlay.set(key, std::move(value));
}

// [modes.tdm] keys for ModeHarness::Options::configure.
inline void set_tdm_overlay(ServerConfig& config, const std::string& key, std::int64_t value) {
  set_mode_overlay(config, "tdm", key, ConfigValue::make_integer(value));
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

// What one player was paid for one reason, as deltas of the absolute scores
// in every row that player was sent about himself (read only where the
// packets were not cleared in between).
inline std::vector<int> paid_for(const ModeHarness& harness, const Player& player, int reason) {
  std::vector<int> out;
  int last = 0;
  for (const auto& [row_reason, value] : player_rows(harness, player, player.id)) {
    if (row_reason == reason) out.push_back(value - last);
    last = value;
  }
  return out;
}

inline bool was_announced(const ModeHarness& harness, const Player& player, const std::string& id,
                          const std::vector<std::string>& parameters = {}) {
  const auto all = harness.announcements(player);
  return std::find(all.begin(), all.end(), std::make_pair(id, parameters)) != all.end();
}

inline int announcement_count(const ModeHarness& harness, const Player& player, const std::string& id) {
  const auto all = harness.announcements(player);
  return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& entry) { return entry.first == id; }));
}

inline std::vector<int> packet_ids(const ModeHarness& harness, const Player& receiver) {
  std::vector<int> ids;
  for (const RecordedPacket& packet : harness.packets(receiver)) ids.push_back(packet.id);
  return ids;
}

}  // namespace tf::test
