/*
 * Runs one ballot at a time, either a vote to kick a player or a vote for the next map, and keeps
 * clients informed through GenericVoteMessage packets. Both kinds share the same ballot fields:
 * start_kick or start_map_vote fills them, cast_candidate records choices, and _resolve_kick or
 * _resolve_map announces the outcome and clears them. A deadline takes effect only when tick, a
 * client's cast, reveal_to or map_result_pending looks at it. The winning map waits in next_map
 * for consume_next_map, and a passed kick can leave a bar in match_kicks. Map candidates come from
 * a catalogue read at construction and ranked with the survey's figures.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "admin/admin_services.h"
#include "admin/ban_list.h"
#include "admin/map_survey.h"
#include "admin/vote_text.h"
#include "base/client_text.h"
#include "base/clock.h"
#include "base/log.h"
#include "core/broadcasts.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/packets.h"
#include "session/connection.h"
#include "world/map_catalogue.h"

namespace tf {

namespace {

Logger& vote_log() {
  static Logger& logger = get_logger("admin.votes");
  return logger;
}

// Folds ASCII capitals only, so 'M' (77) becomes 'm' (109) while the bytes of multi-byte
// characters pass through unchanged.
char vote_fold_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// As vote_fold(a) == vote_fold(b), without making either: a ballot's
// candidates are matched against thousands of catalogue names.
bool vote_names_equal(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return vote_fold_char(x) == vote_fold_char(y);
         });
}

// A player's name as an overlay argument: without NUL, at most 64 characters.
std::string vote_bounded_name(std::string_view name) {
  std::string kept;
  for (const char c : name) {
    if (c != '\0') kept += c;
  }
  // NULs are dropped before the cut, so they do not use up any of the allowed length.
  return std::string(cut_code_points(kept, VOTE_NAME_CHARACTERS));
}

// Keys of the host's own client and of relayed players share the loopback
// address, so they cannot tell one client from another.
bool vote_loopback_key(std::string_view key) { return key.starts_with("127.") || key == "::1"; }

std::string vote_text_literal(const RetailLiteral& value) { return retail_literal(value); }

RetailLiteral vote_arg(std::string_view text) { return RetailLiteral::of(text); }

}  // namespace

// The order matters: the survey is built on the catalogue, so the catalogue has to be filled
// first, and look_at_maps needs the survey to exist.
VoteManager::VoteManager(TumbleforgeServer& server) : server_(server) {
  _capture_catalogue();
  survey_ = std::make_unique<MapSurvey>(catalogue);
  look_at_maps();
}

VoteManager::~VoteManager() = default;

void VoteManager::look_at_maps() { survey_->look(server_.config.maps_path, server_.clock.monotonic()); }

void VoteManager::survey_tick() { survey_->poll(server_.config.maps_path, server_.clock.monotonic()); }

// ------------------------------------------------------------ shared ballot core

bool VoteManager::_is_roster_player(const Player& player) const {
  // Comparing the address as well as the id rejects a Player object whose id now belongs to
  // another object in the roster.
  auto found = server_.players.find(player.id);
  return found != server_.players.end() && found->second.get() == &player;
}

// A voter is a human who is in the game and whose connection the server still lists. Bots and
// clients that are still joining neither vote nor raise the number of votes needed.
bool VoteManager::_is_eligible(const Player& player) const {
  if (player.is_bot || player.connection == nullptr || !player.connection->in_game) return false;
  for (const auto& [peer, connection] : server_.connections) {
    if (connection.get() == player.connection) return true;
  }
  return false;
}

// The excluded id lets forget_player count the voters as though the leaving player were already
// gone from the roster.
std::vector<int> VoteManager::_eligible_voters(std::optional<int> excluded) const {
  std::vector<int> out;
  for (const auto& [id, player] : server_.players) {
    if (!player || (excluded && id == *excluded)) continue;
    if (_is_eligible(*player)) out.push_back(id);
  }
  return out;
}

// One voter is taken off because the target of a kick may not vote. With a ratio of 0.5 and 6
// eligible players, 5 * 0.5 = 2.5 rounds up to 3; the result is at least 1. It is worked out
// afresh on each call, so joins and departures move the bar during a ballot.
int VoteManager::_pass_threshold() const {
  const double ratio = server_.config.game_rules.get_number("RULE_VOTES_REQUIRED_FOR_KICK");
  const int eligible = static_cast<int>(_eligible_voters().size());
  const int voters = std::max(1, eligible - 1);
  return std::max(1, static_cast<int>(std::ceil(voters * ratio)));
}

std::string VoteManager::_client_key(const Player& player) const {
  if (player.connection == nullptr) return std::string(UNKNOWN_CLIENT_KEY);
  return address_host(&player.connection->link(), &server_);
}

// Cooldowns follow the address where it identifies a client, so reconnecting under a new id does
// not shed them. Where it does not, the player id is the key. The "ip:" prefix keeps the two sorts
// apart, and forget_player erases only the id sort.
std::string VoteManager::_cooldown_key(const Player& player) const {
  const std::string key = _client_key(player);
  if (key.empty() || key == UNKNOWN_CLIENT_KEY || vote_loopback_key(key)) return std::to_string(player.id);
  return "ip:" + key;
}

// An empty result means the player has not voted, which differs from index 0, the first candidate.
std::optional<int> VoteManager::_vote_of(int player_id) const {
  for (const auto& [id, index] : votes) {
    if (id == player_id) return index;
  }
  return std::nullopt;
}

// Keeps at most one entry per player in votes: a changed mind overwrites the old choice in place.
void VoteManager::_record_vote(int player_id, int index) {
  bool found = false;
  for (auto& [id, chosen] : votes) {
    if (id == player_id) {
      chosen = index;
      found = true;
    }
  }
  if (!found) votes.emplace_back(player_id, index);
  if (kind != "kick") return;
  // Erasing from both lists before adding to one keeps a player from being counted on both sides
  // after switching. Map ballots return above and leave these lists alone.
  std::erase(yes, player_id);
  std::erase(no, player_id);
  (index == 0 ? yes : no).push_back(player_id);
}

// The order must match the indexes used elsewhere: in a kick ballot 0 is yes and 1 is no.
// cast_wire_candidate compares the client's text with these same strings, so what is sent and what
// is accepted cannot drift apart.
std::vector<std::string> VoteManager::_wire_candidates() const {
  std::vector<std::string> out;
  if (kind == "kick") {
    out.push_back(vote_text_literal(retail_localised_text("KICK_YES")));
    out.push_back(vote_text_literal(retail_localised_text("KICK_NO")));
    return out;
  }
  for (const std::string& name : candidates) out.push_back(vote_text_literal(retail_dynamic_text(name)));
  return out;
}

// Reads the live ballot fields, so it has to run before _clear_ballot. A result title, given when
// a ballot closes with an outcome, replaces the standing question.
std::vector<std::uint8_t> VoteManager::_build_packet(int message_type, const std::string* result_title) const {
  protocol::GenericVoteMessage packet;
  packet.message_type = static_cast<std::uint8_t>(message_type);
  const bool kick = kind == "kick";
  // 255 is sent when there is no starter to name, as in every map ballot.
  packet.player_id = static_cast<std::uint8_t>(kick && starter_id ? *starter_id : 255);
  if (result_title != nullptr) {
    packet.title = *result_title;
  } else {
    packet.title = vote_text_literal(retail_localised_text(kick ? "VOTE_TO_KICK_TITLE" : "VOTE_MAP_TITLE"));
  }
  if (kick) {
    // The trailing {1} is the position of the reason id in the parameter list. In _resolve_kick
    // the reason comes third, hence {2} there; moving the parameter means changing that number
    // too.
    packet.description = vote_text_literal(retail_vote_text(
        "VOTE_TO_KICK_DESCRIPTION",
        {vote_arg(target_name), vote_arg(KICK_REASON_IDS[static_cast<std::size_t>(kick_reason)]),
         vote_arg(starter_name)},
        {1}));
  } else {
    packet.description = vote_text_literal(retail_localised_text("VOTE_MAP_DESCRIPTION"));
  }
  // The record carries the candidate's text only; the overlay counts the
  // votes it is shown.
  for (std::string& name : _wire_candidates()) {
    protocol::VoteCandidate candidate;
    candidate.name = std::move(name);
    packet.candidates.push_back(std::move(candidate));
  }
  packet.allow_revote = true;
  packet.can_vote = message_type != VOTE_CLOSED;
  return packet.generate();
}

// Resets what belongs to a single ballot. next_map, cooldowns and match_kicks stay, because they
// outlast the ballot that set them.
void VoteManager::_clear_ballot() {
  active = false;
  kind.clear();
  target_id.reset();
  starter_id.reset();
  kick_reason = KICK_GRIEFING;
  target_name.clear();
  starter_name.clear();
  yes.clear();
  no.clear();
  candidates.clear();
  votes.clear();
  cooldown_key_.reset();
}

void VoteManager::_expire_if_due(std::optional<double> now) {
  if (!active) return;
  const double length = kind == "map" ? MAP_VOTE_DURATION : VOTE_DURATION;
  // Two clocks can end a ballot: opened_at is in the caller's time and is compared only when the
  // caller passes now, while deadline is on the server's monotonic clock. Whichever runs out first
  // closes it.
  const bool due = (now && *now - opened_at >= length) || server_.clock.monotonic() >= deadline;
  if (!due) return;
  if (kind == "map") {
    _resolve_map();
  } else {
    // A kick that runs out of time is still decided by its count, against the threshold as it
    // stands at this moment.
    _resolve_kick(static_cast<int>(yes.size()) >= _pass_threshold(), false);
  }
}

void VoteManager::tick(std::optional<double> now) { _expire_if_due(now); }

void VoteManager::cast_wire_candidate(Player& voter, std::string_view candidate) {
  if (!active) return;
  // Text that matches no candidate leaves -1, which cast_candidate turns away.
  int index = -1;
  const std::vector<std::string> wire = _wire_candidates();
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == candidate) {
      index = static_cast<int>(i);
      break;
    }
  }
  // The index was found while the ballot was still intact. If it expires here, active is false and
  // cast_candidate drops the late vote.
  _expire_if_due();
  cast_candidate(voter, index);
}

// Maps yes and no to candidates 0 and 1, the order start_kick sets up. On a map ballot, or with
// none open, it does nothing.
void VoteManager::cast(Player& voter, bool yes_vote) {
  if (kind != "kick") return;
  cast_candidate(voter, yes_vote ? 0 : 1);
}

void VoteManager::cast_candidate(Player& voter, std::string_view label) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (vote_names_equal(candidates[i], label)) {
      // The loop must end right after the cast: this vote may close the ballot, which empties the
      // candidates being walked. A label that matches none is ignored.
      cast_candidate(voter, static_cast<int>(i));
      return;
    }
  }
}

// The other casting methods end up here, so the rules on who may vote are kept in this one place.
// Each accepted vote is broadcast, and may then settle the ballot ahead of its deadline.
void VoteManager::cast_candidate(Player& voter, int index) {
  if (!active || index < 0 || static_cast<std::size_t>(index) >= candidates.size()) return;
  if (kind == "kick" && target_id == voter.id) return;
  if (!_is_roster_player(voter) || !_is_eligible(voter)) return;
  // Repeating the same choice is dropped without a broadcast; a different choice replaces the
  // earlier one.
  if (_vote_of(voter.id) == index) return;
  _record_vote(voter.id, index);
  server_.broadcast(_build_packet(VOTE_UPDATE));
  if (kind == "kick") {
    // A kick passes as soon as enough players say yes, but the no votes never end it early. A map
    // ballot instead waits until there are as many votes as eligible players.
    if (static_cast<int>(yes.size()) >= _pass_threshold()) _resolve_kick(true, false);
  } else if (votes.size() >= _eligible_voters().size()) {
    _resolve_map();
  }
}

void VoteManager::cancel(bool by_starter, std::optional<double> now) {
  if (!active) return;
  if (kind == "kick") {
    // Withdrawing one's own kick swaps the cooldown set at the start for the cancelled one. The
    // time must be on the same clock as the now given to start_kick, which compares against it;
    // without one the wall clock is used.
    if (by_starter && cooldown_key_) {
      cooldowns[*cooldown_key_] = now.value_or(server_.clock.wall()) + server_.config.votekick_cancelled_cooldown_seconds;
    }
    _resolve_kick(false, by_starter);
    return;
  }
  // A map ballot closed this way has no winner, so next_map stays empty.
  server_.broadcast(_build_packet(VOTE_CLOSED));
  _clear_ballot();
}

void VoteManager::forget_player(int player_id) {
  cooldowns.erase(std::to_string(player_id));
  // A kick cannot go on without its target or its starter. Map ballots leave both ids empty, so
  // they never match here.
  if (active && (target_id == player_id || starter_id == player_id)) {
    cancel();
    return;
  }
  const std::size_t before = votes.size() + yes.size() + no.size();
  std::erase_if(votes, [player_id](const auto& vote) { return vote.first == player_id; });
  std::erase(yes, player_id);
  std::erase(no, player_id);
  if (!active) return;
  // Comparing the totals before and after tells whether the player had voted, so clients get an
  // update only when something was removed.
  if (votes.size() + yes.size() + no.size() != before) server_.broadcast(_build_packet(VOTE_UPDATE));
  if (kind != "map") return;
  // The departure may leave only players who have already voted, in which case the map is settled
  // now. If nobody eligible remains, the ballot is left to its deadline.
  const std::vector<int> remaining = _eligible_voters(player_id);
  if (remaining.empty()) return;
  for (const int id : remaining) {
    if (!_vote_of(id)) return;
  }
  _resolve_map();
}

// Shows a running ballot to one client, as if it had just opened. Expiry is checked first so that
// a ballot already past its time is closed rather than shown.
void VoteManager::reveal_to(Connection& connection) {
  _expire_if_due();
  if (!active) return;
  connection.send(_build_packet(VOTE_START), true);
}

// Looks up the disconnect code that a passed kick stored under this client key; empty means no
// such bar exists.
std::optional<int> VoteManager::match_kick_reason(std::string_view key) {
  auto found = match_kicks.find(key);
  if (found == match_kicks.end()) return std::nullopt;
  return found->second;
}

// ------------------------------------------------------------ kick ballots

void VoteManager::_deny(Player& starter, const Player& target, std::string_view string_id,
                        const std::vector<std::string>& parameters) {
  if (starter.connection != nullptr) {
    try {
      starter.connection->send(build_localised_overlay(string_id, parameters), true);
    } catch (const std::exception&) {
      // A refusal that cannot be delivered changes nothing.
    }
  }
  // The log line is written only when admit_client_log returns a value, which held_back_note adds
  // to it. The overlay above is sent whatever the log decides.
  if (const auto held = starter.admit_client_log("VOTE-KICK denied")) {
    vote_log().info("VOTE-KICK by {} against {} denied: {}{}", log_text(starter.name), log_text(target.name),
                    string_id, held_back_note(*held));
  }
}

// Returns true only when a ballot was opened. The order of the checks decides which refusal a
// starter sees when several apply; a bad reason or a player who is not eligible gets no message at
// all.
bool VoteManager::start_kick(Player& starter, Player& target, int reason, double now) {
  // The reason later indexes KICK_REASON_IDS and KICK_DISCONNECT_REASONS with no further check, so
  // it must be in range before it is stored.
  if (reason < KICK_GRIEFING || reason > KICK_ABUSE) return false;
  if (!_is_roster_player(starter) || !_is_eligible(starter)) return false;

  // Clearing out lapsed entries on each attempt keeps the table from growing with every past
  // starter.
  std::erase_if(cooldowns, [now](const auto& entry) { return entry.second <= now; });

  if (starter.team == TEAM_SPECTATOR) {
    _deny(starter, target, KICK_DENIED_FOR_SPECTATOR);
    return false;
  }
  if (&starter == &target || starter.id == target.id) {
    _deny(starter, target, KICK_DENIED_SELF_KICK);
    return false;
  }
  // If the mode throws while answering, the target is treated as not being the host and the vote
  // may go ahead.
  bool host = false;
  if (server_.mode) {
    try {
      host = server_.mode->is_host(target);
    } catch (const std::exception&) {
      host = false;
    }
  }
  if (host) {
    _deny(starter, target, KICK_DENIED_KICK_HOST);
    return false;
  }
  if (active) {
    _deny(starter, target, KICK_DENIED_VOTE_IN_PROGRESS);
    return false;
  }
  const std::string key = _cooldown_key(starter);
  if (auto cooldown = cooldowns.find(key); cooldown != cooldowns.end() && cooldown->second > now) {
    // Rounded up, so 12.3 seconds left reads as 13 and the player is never told to wait 0.
    const int remaining = std::max(1, static_cast<int>(std::ceil(cooldown->second - now)));
    _deny(starter, target, KICK_DENIED_VOTE_TOO_SOON, {std::to_string(remaining)});
    return false;
  }
  if (auto team = server_.teams.find(starter.team); team != server_.teams.end() && team->second) {
    // Bots do not count toward the minimum, the starter does. A starter whose team is not found
    // skips this check.
    const auto humans = std::count_if(team->second->players.begin(), team->second->players.end(),
                                      [](const Player* member) { return member != nullptr && !member->is_bot; });
    if (humans < server_.config.votekick_min_team_players) {
      _deny(starter, target, KICK_DENIED_NOT_ENOUGH_PLAYERS);
      return false;
    }
  }
  // This also keeps bots from being voted on, since they are never eligible.
  if (!_is_roster_player(target) || !_is_eligible(target)) return false;

  active = true;
  kind = "kick";
  target_id = target.id;
  starter_id = starter.id;
  kick_reason = reason;
  target_name = vote_bounded_name(target.name);
  starter_name = vote_bounded_name(starter.name);
  // These labels are not what clients see, as _wire_candidates sends localised texts instead.
  // Their number still bounds the index in cast_candidate, and their order fixes 0 as yes and 1 as
  // no.
  candidates = {"Kick " + target.name, "Keep"};
  // The starter counts as a yes from the outset. votes and yes are set together so that they
  // agree, as _record_vote would leave them.
  votes = {{starter.id, 0}};
  yes = {starter.id};
  no.clear();
  opened_at = now;
  deadline = server_.clock.monotonic() + VOTE_DURATION;
  // The cooldown is charged on opening, whatever the outcome. The key is remembered so that cancel
  // can change this same entry later.
  cooldowns[key] = now + server_.config.votekick_cooldown_seconds;
  cooldown_key_ = key;

  server_.broadcast(_build_packet(VOTE_START));
  vote_log().info("VOTE-KICK started by {} against {} (reason {})", log_text(starter.name), log_text(target.name),
                  reason);
  return true;
}

// Closes a kick ballot in one fixed order: word the result, broadcast it, clear the fields, then
// act on the target. A vote that passed after its target left the roster is reported as
// unsuccessful.
void VoteManager::_resolve_kick(bool passed, bool by_starter) {
  Player* target = nullptr;
  if (target_id) {
    auto found = server_.players.find(*target_id);
    if (found != server_.players.end()) target = found->second.get();
  }
  const bool kicked = passed && target != nullptr;
  const int reason = kick_reason;
  std::string result;
  if (kicked) {
    result = vote_text_literal(retail_vote_text(
        "VOTE_KICK_SUCCESSFUL",
        {vote_arg(target_name), vote_arg(starter_name), vote_arg(KICK_REASON_IDS[static_cast<std::size_t>(reason)])},
        {2}));
  } else if (by_starter) {
    result = vote_text_literal(retail_vote_text("VOTE_KICK_CANCELLED", {vote_arg(target_name), vote_arg(starter_name)}));
  } else {
    result = vote_text_literal(retail_vote_text("VOTE_KICK_UNSUCCESSFUL", {vote_arg(starter_name), vote_arg(target_name)}));
  }
  // The counts and the reason are copied because _clear_ballot resets them before they are logged
  // or used. Clearing comes before the disconnect, so no ballot is open by the time the target
  // drops.
  const std::size_t yes_count = yes.size();
  const std::size_t no_count = no.size();
  server_.broadcast(_build_packet(VOTE_CLOSED, &result));
  _clear_ballot();

  if (!kicked) {
    vote_log().info("VOTE-KICK failed against {} ({} yes / {} no)", target ? log_text(target->name) : "?", yes_count,
                    no_count);
    return;
  }
  vote_log().info("VOTE-KICK PASSED - kicking {}", log_text(target->name));
  // The same code is stored for match_kick_reason and sent with the disconnect. Storing it first
  // means the bar holds even if the disconnect throws.
  const int code = KICK_DISCONNECT_REASONS[static_cast<std::size_t>(reason)];
  const std::string key = _client_key(*target);
  // A loopback key stands for the host's own client and every relayed player
  // at once; barring it would bar them all.
  if (!key.empty() && key != UNKNOWN_CLIENT_KEY && !vote_loopback_key(key)) match_kicks[key] = code;
  if (target->connection != nullptr) {
    try {
      target->connection->disconnect(code);
    } catch (const std::exception& error) {
      vote_log().debug("vote-kick disconnect failed: {}", error.what());
    }
  }
}

// ------------------------------------------------------------ the next-map ballot

std::optional<std::string> VoteManager::consume_next_map() {
  std::optional<std::string> chosen = std::move(next_map);
  // Moving from an optional leaves it engaged, so the reset is needed. Without it ensure_map_vote
  // would keep seeing a chosen map and open no further ballot.
  next_map.reset();
  return chosen;
}

// Only a repeat straight after itself is skipped, so A, B, A is kept as three entries. The newest
// is at the back, and the oldest drops off the front past the limit.
void VoteManager::note_map_played(std::string_view map_name) {
  if (map_name.empty()) return;
  if (!map_history.empty() && vote_names_equal(map_history.back(), map_name)) return;
  map_history.emplace_back(map_name);
  if (map_history.size() > static_cast<std::size_t>(MAP_HISTORY_LIMIT)) map_history.erase(map_history.begin());
}

// Fills the catalogue with map names without their extension. An error while listing the folder
// ends the loop and keeps the names found so far.
void VoteManager::_capture_catalogue() {
  const std::filesystem::path folder(server_.config.maps_path);
  std::vector<std::string> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // A separate error code for each entry means one that cannot be examined is skipped without
    // ending the listing.
    std::error_code kind_error;
    if (!it->is_regular_file(kind_error)) continue;
    if (vote_fold(it->path().extension().string()) != ".vxl") continue;
    found.push_back(it->path().stem().string());
  }
  // Directory order is unspecified, so the names are sorted without regard to case. The raw
  // comparison settles names that differ only in case and keeps the order the same from run to
  // run.
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    const std::string fa = vote_fold(a);
    const std::string fb = vote_fold(b);
    return fa != fb ? fa < fb : a < b;
  });
  // A configured rotation replaces the sorted order with its own and takes the spelling found on
  // disk. If none of its maps exist, the catalogue ends up empty.
  if (!server_.config.map_rotation.empty()) {
    std::vector<std::string> kept;
    std::vector<std::string> missing;
    for (const std::string& entry : server_.config.map_rotation) {
      auto match = std::find_if(found.begin(), found.end(),
                                [&entry](const std::string& name) { return vote_names_equal(name, entry); });
      if (match != found.end()) {
        kept.push_back(*match);
      } else {
        missing.push_back(entry);
      }
    }
    if (!missing.empty()) vote_log().warning("Ignoring unavailable lobby maps: {}", fmt::join(missing, ", "));
    found = std::move(kept);
  }
  if (server_.config.map_rotation_shuffle && found.size() >= 2) {
    // A Fisher-Yates shuffle from the back. At i = 3 a draw of 0.6 gives 0.6 * 4 = 2.4, so slot 3
    // swaps with slot 2; the min keeps a draw of 1.0 inside the range.
    for (std::size_t i = found.size() - 1; i > 0; --i) {
      const double draw = server_.random_source ? server_.random_source->random() : server_.rng.random();
      const auto j = std::min(i, static_cast<std::size_t>(draw * static_cast<double>(i + 1)));
      std::swap(found[i], found[j]);
    }
  }
  catalogue = std::move(found);
}

std::optional<double> VoteManager::map_area(std::string_view name) {
  const std::shared_ptr<const MapFacts> facts = survey_->facts();
  const auto map = facts->maps.find(std::string(name));
  return _map_area(vote_fold(name), map == facts->maps.end() ? nullptr : &map->second, _size_overrides());
}

// Keys are folded, so lookups must pass a folded name. An entry with a size class takes that
// class's area and its plain area is ignored.
std::map<std::string, double, std::less<>> VoteManager::_size_overrides() const {
  std::map<std::string, double, std::less<>> areas;
  // The last entry for a map wins.
  for (const auto& [map, size] : server_.config.map_size_overrides) {
    areas[vote_fold(map)] =
        size.size_class.empty() ? static_cast<double>(size.area) : map_size_class_area(size.size_class);
  }
  return areas;
}

// A configured area beats the surveyed one. Empty means the size is unknown, which map_fit_tier
// puts in its middle tier.
std::optional<double> VoteManager::_map_area(std::string_view folded, const SurveyedMap* map,
                                             const std::map<std::string, double, std::less<>>& overrides) {
  if (const auto overridden = overrides.find(folded); overridden != overrides.end())
    return overridden->second;
  if (map != nullptr && map->area) return *map->area;
  return std::nullopt;
}

// With a bot weight of 0.5, four humans and six bots make a lobby of 7.0.
double VoteManager::lobby_size() const {
  double size = 0.0;
  for (const auto& [id, player] : server_.players) {
    if (player) size += player->is_bot ? server_.config.map_vote_bot_weight : 1.0;
  }
  return size;
}

// A configured rotation comes first, then the survey's list for the mode, unless the mode names
// stock maps of its own. Where filtering the rotation or the stock list leaves nothing, the whole
// catalogue is returned so that a vote can still take place.
std::vector<std::string> VoteManager::maps_for_mode() {
  std::string code = map_catalogue::canonical_mode_code(server_.config.game_mode());
  if (code == "cctf") code = "ctf";
  const std::shared_ptr<const MapFacts> facts = survey_->facts();
  if (!server_.config.map_rotation.empty()) {
    std::vector<std::string> kept;
    std::vector<std::string> dropped;
    for (const std::string& name : catalogue) {
      bool invalid = false;
      // A map the survey has no facts on is kept; only one explicitly marked for this mode is
      // dropped.
      if (const auto map = facts->maps.find(name); map != facts->maps.end()) {
        const std::vector<std::string>& modes = map->second.invalid_modes;
        invalid = std::find(modes.begin(), modes.end(), code) != modes.end();
      }
      (invalid ? dropped : kept).push_back(name);
    }
    // Remembering the last list keeps the same warning from being logged at each vote; a different
    // list is logged again.
    if (!dropped.empty() && dropped != last_invalid_warned_) {
      vote_log().warning("Rotation maps retail marks invalid for mode {} skipped: {}", code, fmt::join(dropped, ", "));
      last_invalid_warned_ = dropped;
    }
    return kept.empty() ? catalogue : kept;
  }
  if (!server_.mode || server_.mode->stock_maps.empty()) {
    const auto offered = facts->offered.find(code);
    return offered == facts->offered.end() ? catalogue : offered->second;
  }
  std::set<std::string, std::less<>> listed;
  for (const std::string& entry : server_.mode->stock_maps) listed.insert(vote_fold(entry));
  std::vector<std::string> offered;
  for (const std::string& name : catalogue) {
    if (listed.contains(vote_fold(name))) offered.push_back(name);
  }
  return offered.empty() ? catalogue : offered;
}

// Sorts the maps from most to least suitable and leaves out the current one. Recent or overfull
// maps are only moved back, not removed, so a short list can still fill a ballot.
std::vector<std::string> VoteManager::rank_map_candidates(std::vector<std::string> available,
                                                          std::string_view current) {
  // One look's figures for the whole ranking, each map's found once.
  const std::shared_ptr<const MapFacts> facts = survey_->facts();
  // surveyed points into facts, so the shared pointer above has to live as long as these entries
  // do.
  struct Candidate {
    std::string folded;
    const SurveyedMap* surveyed;
  };
  std::vector<Candidate> found;
  found.reserve(available.size());
  for (const std::string& name : available) {
    const auto map = facts->maps.find(name);
    if (map == facts->maps.end()) {
      found.push_back({vote_fold(name), nullptr});
    } else {
      found.push_back({map->second.folded, &map->second});
    }
  }
  // The maps after the current one come first, the current one not at all.
  const std::string current_folded = vote_fold(current);
  std::vector<std::size_t> order;
  order.reserve(available.size());
  // With A, B, C, D and B current, start is 2 and the order becomes C, D, A. If the current map is
  // not listed, start stays 0 and the order is unchanged.
  std::size_t start = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i].folded == current_folded) {
      start = i + 1;
      break;
    }
  }
  for (std::size_t k = 0; k < found.size(); ++k) {
    const std::size_t i = (start + k) % found.size();
    if (found[i].folded != current_folded) order.push_back(i);
  }

  // Rank 0 is the newest of the recent maps.
  std::vector<std::string> recent;
  // A negative setting counts as 0. The current map and repeats are passed over without using up a
  // place, so older maps can fill the list.
  const auto exclude = static_cast<std::size_t>(std::max(0, server_.config.map_vote_recent_exclude));
  for (auto it = map_history.rbegin(); it != map_history.rend() && recent.size() < exclude; ++it) {
    std::string folded = vote_fold(*it);
    if (folded == current_folded || std::find(recent.begin(), recent.end(), folded) != recent.end()) continue;
    recent.push_back(std::move(folded));
  }

  int humans = 0;
  for (const auto& [id, player] : server_.players) humans += player && !player->is_bot ? 1 : 0;
  const bool capped = server_.config.map_vote_retail_max_players;
  const bool fitted = server_.config.map_vote_size_fit;
  const auto overrides = _size_overrides();
  const double players = lobby_size();

  struct RankedMap {
    bool over_cap;
    int recency;  // 0 for maps not recent; else exclude - rank, so the newest sorts last
    int tier;
    std::size_t position;
    std::size_t index;  // in `available`
  };
  std::vector<RankedMap> ranked;
  ranked.reserve(order.size());
  for (std::size_t position = 0; position < order.size(); ++position) {
    const Candidate& map = found[order[position]];
    // Only humans count against a map's player limit, and a map with no known limit is never over
    // it.
    const bool over_cap =
        capped && map.surveyed != nullptr && map.surveyed->max_players && *map.surveyed->max_players < humans;
    int recency = 0;
    if (auto rank = std::find(recent.begin(), recent.end(), map.folded); rank != recent.end()) {
      // With three recent maps the newest gets 3 and the oldest 1, so the one played longest ago
      // comes back first.
      recency = static_cast<int>(recent.size()) - static_cast<int>(rank - recent.begin());
    }
    const int tier =
        fitted ? map_fit_tier(_map_area(map.folded, map.surveyed, overrides), players,
                              server_.config.map_vote_area_per_player, server_.config.map_vote_min_area)
               : 0;
    ranked.push_back({over_cap, recency, tier, position, order[position]});
  }
  // Earlier fields outweigh later ones: a map too small for the humans present sorts behind even
  // the most recent map that holds them. Positions are unique, so there are no ties and the order
  // is fully determined.
  std::sort(ranked.begin(), ranked.end(), [](const RankedMap& a, const RankedMap& b) {
    return std::tie(a.over_cap, a.recency, a.tier, a.position) < std::tie(b.over_cap, b.recency, b.tier, b.position);
  });
  std::vector<std::string> out;
  out.reserve(ranked.size());
  // Each index occurs once in ranked, so no string is moved from twice.
  for (const RankedMap& entry : ranked) out.push_back(std::move(available[entry.index]));
  return out;
}

bool VoteManager::ensure_map_vote(double now) {
  // A map already chosen but not yet consumed blocks a new ballot, so its result cannot be
  // overwritten from here.
  if (active || next_map) return false;
  const std::string current = server_.config.map_name();
  note_map_played(current);
  std::vector<std::string> ranked = rank_map_candidates(maps_for_mode(), current);
  if (ranked.empty()) return false;
  // The list is already ranked, so cutting it keeps the three best.
  if (ranked.size() > 3) ranked.resize(3);
  return start_map_vote(ranked, now);
}

bool VoteManager::ensure_round_end_map_vote(double now) {
  if (active && kind == "map") return false;
  // A running kick is closed as unsuccessful to make room, since only one ballot can be open. An
  // unconsumed next_map still stops the new one.
  if (active && kind == "kick") cancel();
  return ensure_map_vote(now);
}

// Cleans the proposed names and opens a ballot with the first three that hold up. Given a
// catalogue with "Foo", the entry " foo.VXL " is trimmed, loses its extension and becomes "Foo".
bool VoteManager::start_map_vote(const std::vector<std::string>& proposed, double now) {
  if (active) return false;
  std::vector<std::string> chosen;
  for (const std::string& raw : proposed) {
    std::string value(raw);
    const auto first = value.find_first_not_of(" \t\r\n\f\v");
    const auto last = value.find_last_not_of(" \t\r\n\f\v");
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    // Names with a path separator are dropped, which matters most when the catalogue is empty and
    // the lookup below is skipped.
    if (value.empty() || value.find_first_of("/\\") != std::string::npos) continue;
    if (value.size() >= 4 && vote_fold(value.substr(value.size() - 4)) == ".vxl") value.resize(value.size() - 4);
    try {
      // Called only to see whether it throws. _wire_candidates makes the same call for each
      // candidate, so a name it rejects would otherwise fail while the packet is being built.
      retail_dynamic_text(value);
    } catch (const RetailTextError&) {
      continue;
    }
    if (!catalogue.empty()) {
      auto match = std::find_if(catalogue.begin(), catalogue.end(),
                                [&value](const std::string& name) { return vote_names_equal(name, value); });
      if (match == catalogue.end()) continue;
      value = *match;
    }
    if (std::any_of(chosen.begin(), chosen.end(), [&value](const std::string& seen) { return vote_names_equal(seen, value); }))
      continue;
    chosen.push_back(value);
    if (chosen.size() == 3) break;
  }
  if (chosen.empty()) return false;

  // Clearing has to come before the new fields are set, since it empties candidates and votes as
  // well.
  _clear_ballot();
  active = true;
  kind = "map";
  candidates = std::move(chosen);
  next_map.reset();
  opened_at = now;
  deadline = server_.clock.monotonic() + MAP_VOTE_DURATION;
  server_.broadcast(_build_packet(VOTE_START));
  vote_log().info("MAP VOTE opened: {}", fmt::join(candidates, ", "));
  return true;
}

void VoteManager::_resolve_map() {
  if (candidates.empty()) {
    _clear_ballot();
    return;
  }
  std::vector<int> counts(candidates.size(), 0);
  for (const auto& [id, index] : votes) {
    if (index >= 0 && static_cast<std::size_t>(index) < counts.size()) ++counts[static_cast<std::size_t>(index)];
  }
  // Only a strictly higher count takes the lead, so ties go to the earlier candidate: counts of 2,
  // 3, 3 pick index 1. With no votes at all the first candidate wins, which is the best ranked one
  // when ensure_map_vote opened the ballot.
  std::size_t winner = 0;
  for (std::size_t i = 1; i < counts.size(); ++i) {
    if (counts[i] > counts[winner]) winner = i;
  }
  // A copy, because the name is still needed for the messages and candidates is emptied at the
  // end.
  const std::string chosen = candidates[winner];
  next_map = chosen;
  server_.broadcast_localised_overlay("MAP_VOTED_MESSAGE", {chosen}, false);
  const std::string title = vote_text_literal(retail_localised_text("MAP_VOTED_MESSAGE", {vote_arg(chosen)}));
  server_.broadcast(_build_packet(VOTE_CLOSED, &title));
  vote_log().info("MAP VOTE selected {} ({})", chosen, fmt::join(counts, ", "));
  _clear_ballot();
}

// Callers can poll this until it returns false and then take the result with consume_next_map.
// Once the deadline has passed, the call itself settles the ballot, so there is no need to wait
// for tick.
bool VoteManager::map_result_pending() {
  if (!active || kind != "map") return false;
  if (server_.clock.monotonic() < deadline) return true;
  _resolve_map();
  return false;
}

// ------------------------------------------------------------ map measures

int map_fit_tier(std::optional<double> area, double players, double per_player, double min_area) {
  // A map of unknown size lands in the middle tier, behind good fits but ahead of clear misfits.
  if (!area || *area <= 0.0) return 1;
  // The ideal area grows with the lobby up to FULL_MAP_AREA and never falls below min_area, which
  // wins if the two limits conflict.
  const double ideal = std::max(min_area, std::min(static_cast<double>(FULL_MAP_AREA), players * per_player));
  // Taking the larger of the two quotients treats too big and too small alike. For an ideal of
  // 10000, areas of 20000 and 5000 both give 2.0 and so tier 1.
  const double ratio = std::max(*area / ideal, ideal / *area);
  if (ratio <= 1.75) return 0;
  if (ratio <= 3.0) return 1;
  return 2;
}

}  // namespace tf
