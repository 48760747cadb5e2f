#pragma once

// Administration services the server core calls: plugins and votes are
// placeholders until their subsystems arrive and answer "nothing to do"; the
// ban list and the client key live in admin/ban_list.h.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/ban_list.h"
#include "core/mode_event.h"

struct _ENetPeer;

namespace tf {

class TumbleforgeServer;

class PluginManager {
 public:
  explicit PluginManager(TumbleforgeServer& server) : server_(server) {}
  // Calls the hook `name` of every enabled plugin in load order; with a
  // budget, the plugins left once it is spent are skipped and counted.
  void call_event(std::string_view name, const std::vector<ModeEventArg>& args,
                  std::optional<double> budget_ms = std::nullopt);
  size_t plugin_count() const { return 0; }

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

// Loads the plugins of a folder; answers how many were loaded.
int load_external_plugins(PluginManager& manager, const std::filesystem::path& folder,
                          const std::vector<std::string>& allowlist, const std::vector<std::string>& denylist);

class Player;
class Connection;

inline constexpr int VOTE_CAST = 1;
inline constexpr int KICK_GRIEFING = 0;
inline constexpr int KICK_HACKING = 1;
inline constexpr int KICK_ABUSE = 2;
inline constexpr int KICK_CANCEL = 3;

class VoteManager {
 public:
  explicit VoteManager(TumbleforgeServer& server) : server_(server) {}
  bool active = false;
  // "kick" or "map" while a ballot is open, else empty.
  std::string kind;
  // The player who opened the kick ballot.
  std::optional<int> starter_id;
  // The disconnect reason of a client kicked by vote in this match.
  std::optional<int> match_kick_reason(std::string_view key);
  void tick(std::optional<double> now = std::nullopt);
  void cancel(bool by_starter = false);
  // Ballots arrive with the vote subsystem; until then nothing opens and no vote counts.
  bool start_kick(Player& starter, Player& target, int reason, double now);
  void cast_wire_candidate(Player& voter, std::string_view candidate);
  // Opens a running ballot on a joiner's client; no ballot opens until the
  // ballots arrive with the vote subsystem.
  void reveal_to(Connection&) {}
  // The next-map ballot of a round boundary: the ballots arrive with the
  // vote subsystem; until then none opens and no result is ever pending.
  void ensure_map_vote(double) {}
  void ensure_round_end_map_vote(double) {}
  bool map_result_pending() const { return false; }

  // The winner of the last next-map ballot until the end of the round takes
  // it or a match transition discards it.
  std::optional<std::string> next_map;
  std::optional<std::string> consume_next_map();
  // The maps played, oldest first; a map follows itself only once.
  std::vector<std::string> map_history;
  void note_map_played(std::string_view map_name);
  // Client keys kicked by vote in this match, with their disconnect reason.
  std::map<std::string, int, std::less<>> match_kicks;
  void clear_match_kicks() { match_kicks.clear(); }

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

}  // namespace tf
