/*
 * Sends scores, the round clock, headlines, team locks and the end-of-round awards to clients.
 * Awards are chosen per playing team from the round's combat stats, sent to connections in the
 * game and kept in encoded form on the server, so that reveal_to can give them to a connection
 * that comes in after the end. Rows about a player go only to connections whose lives ledger holds
 * that id, so the ledger must be filled before reveal_to runs. A flag on the server lets the
 * awards out once, until reset_round_scores clears it together with the stored packets.
 */
#include "session/scoreboard.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>

#include "combat/profile_stats.h"
#include "core/server.h"
#include "discovery/community_master.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/packets.h"
#include "protocol/teams.h"
#include "session/connection.h"

namespace tf::scoreboard {
namespace {

// Bounds the loop in choose_team_awards, which tries stat types 0 to 29.
constexpr int STAT_TYPE_COUNT = 30;
constexpr int PLAYABLE_TEAMS[] = {TEAM1, TEAM2};

// Compares the object and not just the id, so a player whose id has passed to someone else no
// longer counts as present.
bool roster_holds(const TumbleforgeServer& server, const Player& player) {
  auto found = server.players.find(player.id);
  return found != server.players.end() && found->second.get() == &player;
}

// A streak of one is no more than a single kill, so that award starts at two.
int minimum_award_amount(int stat) {
  return stat == BIGGEST_KILL_STREAK ? 2 : 1;
}

// The player's amount for one stat type, or none when not eligible.
std::optional<long long> award_amount(const Player& player, int stat) {
  if (!player.round_combat_stats) return std::nullopt;
  const RoundCombatStats& stats = *player.round_combat_stats;
  // The award for the fewest shots needs a minimum of kills and at least some shots fired, or an
  // idle player would win it. A missing "shots" entry counts as 0 and so is not eligible.
  if (stat == FEWEST_SHOTS_FIRED) {
    auto shots = stats.measures.find("shots");
    const double fired = shots != stats.measures.end() ? shots->second : 0.0;
    if (stats.award(MOST_KILLS) < FEWEST_SHOTS_MIN_KILLS || !(fired > 0.0)) return std::nullopt;
    // Negated so that the largest amount wins here as for the other stats: 12 shots give -12,
    // which beats -30 for 30 shots.
    return -static_cast<long long>(fired);
  }
  const long long count = stats.award(stat);
  if (count < minimum_award_amount(stat)) return std::nullopt;
  return count;
}

// Ties go to the higher round score, then fewer deaths, then the lower id.
bool better_award_holder(long long amount, const Player& player, long long best_amount, const Player& best) {
  // Tuples compare from left to right, and deaths and id are negated so that the smaller one wins.
  // With equal amounts and scores, 3 deaths beat 5 because -3 is greater than -5. Ids differ
  // between members, so a full tie cannot happen.
  return std::make_tuple(amount, player.score, -player.deaths, -player.id) >
         std::make_tuple(best_amount, best.score, -best.deaths, -best.id);
}

protocol::GameStats game_stats_packet(int team_id, const std::vector<AwardRow>& rows) {
  protocol::GameStats packet;
  packet.team_id = static_cast<std::uint8_t>(team_id);
  for (const auto& [player_id, stat] : rows) {
    packet.player_ids.push_back(static_cast<std::uint8_t>(player_id));
    packet.types.push_back(static_cast<std::uint8_t>(stat));
  }
  packet.noOfStats = static_cast<std::uint8_t>(packet.player_ids.size());
  return packet;
}

// The rows the connection can resolve; the whole packet when it knows them all.
std::vector<std::uint8_t> stats_for(const Connection& connection, const protocol::GameStats& packet,
                                    const std::vector<std::uint8_t>& encoded) {
  protocol::GameStats kept;
  kept.team_id = packet.team_id;
  // Both lengths bound the loop, so a packet with arrays of unequal length is read only as far as
  // its complete pairs go.
  for (size_t i = 0; i < packet.player_ids.size() && i < packet.types.size(); ++i) {
    if (!connection.known_player_lives.contains(packet.player_ids[i])) continue;
    kept.player_ids.push_back(packet.player_ids[i]);
    kept.types.push_back(packet.types[i]);
  }
  // Nothing was dropped, so the bytes already encoded are reused instead of generating the packet
  // again for this connection.
  if (kept.player_ids.size() == packet.player_ids.size()) return encoded;
  kept.noOfStats = static_cast<std::uint8_t>(kept.player_ids.size());
  return kept.generate();
}

void send_filtered_stats(TumbleforgeServer& server, const protocol::GameStats& packet,
                         const std::vector<std::uint8_t>& encoded) {
  if (server._stopping) return;
  for (const auto& [peer, connection] : server.connections) {
    // A connection not yet in the game gets nothing here; reveal_to works from the stored packets
    // for it.
    if (!connection->in_game) continue;
    connection->send(stats_for(*connection, packet, encoded), true);
  }
}

}  // namespace

// A null player gives a row for id 0 with the value 0.
std::vector<std::uint8_t> player_score_packet(const Player* player, int reason) {
  protocol::SetScore packet;
  packet.type = SCORE_PLAYER;
  packet.reason = static_cast<std::uint8_t>(reason);
  packet.specifier = static_cast<std::uint8_t>(player != nullptr ? player->id : 0);
  packet.value = player != nullptr ? player->score : 0;
  return packet.generate();
}

void broadcast_player_packet(TumbleforgeServer& server, std::span<const std::uint8_t> data, int player_id,
                             bool reliable) {
  server.broadcast_known_player_packet(data, player_id, reliable);
}

void send_player_score(TumbleforgeServer& server, Player& player, int reason) {
  // The profile is told of the change even for a player no longer in the table. Only the broadcast
  // depends on the roster check, since the id could already name someone else.
  profile_stats::score_changed(player, reason);
  if (!roster_holds(server, player)) return;
  broadcast_player_packet(server, player_score_packet(&player, reason), player.id, true);
}

void send_team_score(TumbleforgeServer& server, const Team& team, int reason) {
  server.broadcast_set_score(team, reason);
}

double hud_clock_seconds(double seconds_remaining) {
  // NaN has to be caught first: its comparisons are all false, so clamp would hand it back
  // unchanged. Negative values become 0, and infinity becomes the maximum.
  if (std::isnan(seconds_remaining)) return 0.0;
  return std::clamp(seconds_remaining, 0.0, HUD_CLOCK_MAX_SECONDS);
}

void send_round_timer(TumbleforgeServer& server, double seconds_remaining, bool reliable) {
  protocol::DisplayCountdown packet;
  packet.timer = static_cast<float>(hud_clock_seconds(seconds_remaining));
  server.broadcast(packet.generate(), nullptr, reliable);
}

// Gives one connection the current scores, and the awards too if the mode has ended. It sends to
// this connection alone and changes no server state.
void reveal_to(TumbleforgeServer& server, Connection& connection) {
  for (const auto& [id, player] : server.players) {
    if (!player || !connection.known_player_lives.contains(player->id)) continue;
    connection.send(player_score_packet(player.get(), NO_SCORE_REASON), true);
  }
  for (int team_id : PLAYABLE_TEAMS) {
    auto team = server.teams.find(team_id);
    if (team == server.teams.end() || !team->second) continue;
    protocol::SetScore row;
    row.type = SCORE_TEAM;
    row.reason = NO_SCORE_REASON;
    row.specifier = static_cast<std::uint8_t>(protocol::internal_team_to_wire(team_id));
    row.value = team->second->score;
    connection.send(row.generate(), true);
  }
  if (!server.mode || !server.mode->ended) return;
  for (const std::vector<std::uint8_t>& stored : server._game_stats_packets) {
    if (stored.empty()) continue;
    // The stored bytes have one byte ahead of the body that from_body reads, hence the subspan.
    // The empty check above keeps that offset valid.
    const auto packet = protocol::GameStats::from_body(std::span<const std::uint8_t>(stored).subspan(1));
    // Copying the packet keeps its team id; the two arrays are then refilled with the rows this
    // connection can resolve.
    protocol::GameStats kept = packet;
    kept.player_ids.clear();
    kept.types.clear();
    for (size_t i = 0; i < packet.player_ids.size() && i < packet.types.size(); ++i) {
      if (!connection.known_player_lives.contains(packet.player_ids[i])) continue;
      kept.player_ids.push_back(packet.player_ids[i]);
      kept.types.push_back(packet.types[i]);
    }
    kept.noOfStats = static_cast<std::uint8_t>(kept.player_ids.size());
    // Sent even when no row was kept, then with a count of 0.
    connection.send(kept.generate(), true);
  }
}

void reset_round_scores(TumbleforgeServer& server) {
  for (const auto& [id, player] : server.players) {
    if (!player) continue;
    player->score = 0;
    player->kills = 0;
    player->deaths = 0;
    player->captures = 0;
    player->kill_streak = 0;
    // Puts a fresh stats object in place whether or not one existed, so every player in the table
    // can be judged for awards from here on.
    player->round_combat_stats.emplace();
    player->damage_contributions.clear();
    // Set to 0 along with the score, so that the profile's last seen score matches the new round's
    // start.
    if (player->profile_stats) player->profile_stats->last_score = 0;
    broadcast_player_packet(server, player_score_packet(player.get(), NO_SCORE_REASON), player->id, true);
  }
  // Opens the way for the next broadcast_game_stats, which returns at once while this flag is set.
  server._game_stats_sent = false;
  server._game_stats_packets.clear();
  if (server.renewal_master) server.renewal_master->reset_scoreboard_baselines();
}

// Picks the best eligible member for each stat type and then thins the rows at random to the
// number shown. One player can hold several rows, and a team without eligible members gives an
// empty list.
std::vector<AwardRow> choose_team_awards(TumbleforgeServer& server, int team_id) {
  std::vector<const Player*> members;
  for (const auto& [id, player] : server.players) {
    if (player && player->team == team_id) members.push_back(player.get());
  }
  std::sort(members.begin(), members.end(), [](const Player* a, const Player* b) { return a->id < b->id; });

  std::vector<AwardRow> rows;
  for (int stat = 0; stat < STAT_TYPE_COUNT; ++stat) {
    const Player* best = nullptr;
    long long best_amount = 0;
    for (const Player* player : members) {
      const std::optional<long long> amount = award_amount(*player, stat);
      if (!amount) continue;
      // The first eligible member is taken as it is, so best_amount is not read before it is set.
      // This matters for the negated shot counts, which would lose against the initial 0.
      if (best == nullptr || better_award_holder(*amount, *player, best_amount, *best)) {
        best = player;
        best_amount = *amount;
      }
    }
    if (best != nullptr) rows.emplace_back(best->id, stat);
  }
  // A fixed priority would show the same three awards every round.
  while (rows.size() > static_cast<size_t>(NOOF_GAME_STATS_TO_SHOW)) {
    // With 5 rows a draw of 0.7 gives 3.5 and drops index 3. The min on the next line keeps the
    // index in range even for a draw of 1.0. The rows left over stay in stat order.
    const auto drop = static_cast<size_t>(server.random() * static_cast<double>(rows.size()));
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(std::min(drop, rows.size() - 1)));
  }
  return rows;
}

void broadcast_game_stats(TumbleforgeServer& server, std::optional<int> winner) {
  if (server._game_stats_sent) return;
  // Set before the work starts, so a second call in the same round neither sends the awards again
  // nor schedules the results twice.
  server._game_stats_sent = true;
  if (server.renewal_master) server.renewal_master->schedule_round_results(winner);
  server._game_stats_packets.clear();
  for (int team_id : PLAYABLE_TEAMS) {
    const protocol::GameStats packet = game_stats_packet(team_id, choose_team_awards(server, team_id));
    std::vector<std::uint8_t> encoded = packet.generate();
    send_filtered_stats(server, packet, encoded);
    // The unfiltered packet is stored, because each later connection is filtered by its own
    // ledger. The move comes last, as the send above still reads the bytes.
    server._game_stats_packets.push_back(std::move(encoded));
  }
}

void show_game_stats(TumbleforgeServer& server) {
  server.broadcast(protocol::ShowGameStats{}.generate());
}

void send_show_text_message(TumbleforgeServer& server, int message_id, double duration) {
  protocol::ShowTextMessage packet;
  // Clamped before the narrowing cast, so a negative id becomes 0 instead of wrapping round to a
  // large one.
  packet.message_id = static_cast<std::uint8_t>(std::clamp(message_id, 0, HEADLINE_ID_MAX));
  packet.duration =
      static_cast<float>(std::isnan(duration) ? 0.0 : std::clamp(duration, 0.0, HEADLINE_SECONDS_MAX));
  server.broadcast(packet.generate());
}

void force_show_scores(TumbleforgeServer& server, bool forced) {
  protocol::ForceShowScores packet;
  packet.forced = forced;
  server.broadcast(packet.generate());
}

void send_lock_team(TumbleforgeServer& server, int team_id, bool locked) {
  protocol::LockTeam packet;
  // The packet carries the wire's team number, not the internal one, so the id is translated here
  // and likewise in send_team_lock_class.
  packet.team_id = static_cast<std::uint8_t>(protocol::internal_team_to_wire(team_id));
  packet.locked = locked;
  server.broadcast(packet.generate());
}

void send_team_lock_class(TumbleforgeServer& server, int team_id, bool locked) {
  protocol::TeamLockClass packet;
  packet.team_id = static_cast<std::uint8_t>(protocol::internal_team_to_wire(team_id));
  packet.locked = locked;
  server.broadcast(packet.generate());
}

}  // namespace tf::scoreboard
