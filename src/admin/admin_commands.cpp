// Admin identity (automatic admin, /admin, /claimhost, /roompassword) and the
// moderation commands (/kick, /ban, /mute, /unmute, /tp, /god).

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "admin/ban_list.h"
#include "admin/command_families.h"
#include "base/client_text.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/anticheat.h"
#include "core/broadcasts.h"
#include "core/server.h"
#include "gamedata/constants.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "runtime/config.h"
#include "session/connection.h"

namespace tf {
namespace {

Logger& admin_log() {
  // The static reference means get_logger runs once, on first use, and later calls reuse the same
  // logger.
  static Logger& logger = get_logger("admin");
  return logger;
}

constexpr std::string_view ADMIN_BLANKS = " \t\n\r\f\v";
constexpr std::string_view PLAYER_NOT_FOUND = "Player not found: ";
constexpr std::string_view LOGIN_BAN_REASON = "Too many failed admin login attempts";
// Exclusive upper bounds for /tp coordinates: 511.9 passes for x or y and 512 is refused, and z
// must stay below 240.
constexpr double TP_MAP_X = 512.0;
constexpr double TP_MAP_Y = 512.0;
constexpr double TP_MAP_Z = 240.0;

// Returns a view into the caller's text, so the result must not outlive it. "  ab " has its first
// non-blank at 2 and its last at 3, giving length 2 and "ab". Text made up of blanks gives an
// empty view, which the login commands treat as a missing argument.
std::string_view admin_trim(std::string_view text) {
  const std::size_t start = text.find_first_not_of(ADMIN_BLANKS);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(ADMIN_BLANKS) - start + 1);
}

// Folds ASCII letters alone, independent of the locale, so the bytes of multi-byte UTF-8
// characters pass through unchanged.
std::string admin_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Empty text is not a number here, so an id prefix with nothing after it is rejected by the
// callers.
bool admin_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives equal numbers one spelling, so ids can be compared as text: "007" becomes "7", and "000"
// becomes "0" rather than an empty string. Callers check admin_digits first.
std::string without_leading_zeros(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

// Joins the words from index `from` with single spaces: {"bob", "1d", "spam", "chat"} from 2 gives
// "spam chat". A start at or past the end gives an empty string, which ban_player relies on to
// pick its default reason.
std::string join_words(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// The client key of a player's transport, or nothing without an address.
std::optional<std::string> player_client_key(TumbleforgeServer& server, Player& player) {
  if (player.connection == nullptr) return std::nullopt;
  const std::string key = address_host(&player.connection->link(), &server);
  // The unknown key is one constant, so accepting it would make unrelated players share a ban or a
  // failure count.
  if (key.empty() || key == UNKNOWN_CLIENT_KEY) return std::nullopt;
  return key;
}

// Reports a missing player to the command's sender itself, so callers just return on null without
// sending another message.
Player* find_named(CommandContext& context, const std::string& name) {
  Player* found = context.server.get_player_by_name(name);
  if (found == nullptr) send_message(context.server, context.player, std::string(PLAYER_NOT_FOUND) + name);
  return found;
}

// The announcement lane takes at most MAX_ANNOUNCEMENT_LENGTH characters: a
// longer one is cut rather than refused, so the kick or ban that follows
// always happens.
void announce_moderation(TumbleforgeServer& server, std::string_view message) {
  // Variables are resolved before the cut, because expanding them afterwards could push the text
  // past the limit again. The cut view points into `resolved`, which has to stay alive until the
  // broadcast is done.
  const std::string resolved = resolve_freeform_variables(message);
  const std::string_view shown = cut_code_points(resolved, MAX_ANNOUNCEMENT_LENGTH);
  // A failed broadcast is logged and goes no further: the callers disconnect their target after
  // this returns, and an exception leaving here would skip that.
  try {
    server.broadcast_message(shown);
  } catch (const std::exception& error) {
    admin_log().warning("Could not announce a moderation action: {}", error.what());
  }
}

// ------------------------------------------------------------------ credentials

void forget_login_failures(TumbleforgeServer& server, const std::string& key) {
  server.admin_login_failures.erase(key);
}

// Shared failure path of /admin and /claimhost, so wrong passwords and wrong tokens add to the
// same count for a key. Below the limit the player just gets the message; at the limit the player
// is disconnected, and banned for a limited time if the key holds a usable address.
void reject_credential(CommandContext& context, const std::string& key, std::string_view message) {
  TumbleforgeServer& server = context.server;
  Player& player = context.player;
  const double now = server.clock.monotonic();
  auto& failures = server.admin_login_failures;
  // Sweeps stale entries of all keys, which also keeps the map from growing forever. It must run
  // before the lookup below, so that an old count for this key restarts from zero. Age is measured
  // from the latest failure, so each new failure extends the window.
  std::erase_if(failures, [now](const auto& entry) {
    return now - entry.second.second > ADMIN_LOGIN_FAILURE_WINDOW_SECONDS;
  });
  // A key seen for the first time is inserted with a zero count, so its first failure counts as 1.
  auto& [count, latest] = failures[key];
  count += 1;
  latest = now;
  // Copied because `count` refers into the map and would dangle after the erase further down.
  const int attempts = count;
  // A configured value of zero or less acts as 1, meaning the first failure already disconnects.
  // With a limit of 3, failures 1 and 2 get the message and failure 3 goes on to the kick.
  const int limit = std::max(1, server.config.anticheat.admin_login_attempts);
  anticheat::report(&server, &player, "admin_login_failed", true,
                    {anticheat::Detail("attempts", attempts), anticheat::Detail("limit", limit)});
  if (attempts < limit) {
    send_message(server, player, message);
    return;
  }
  // The penalty uses up the count, so the same key starts again from zero afterwards.
  failures.erase(key);
  // Undoes the prefix from admin_login_key. A "player:" key leaves the host empty, so that player
  // is disconnected without a ban.
  const std::string host = key.starts_with("ip:") ? key.substr(3) : std::string();
  // Loopback is exempt because local and relayed players share it, and a ban on it would hit them
  // together.
  const bool bannable = !host.empty() && !is_loopback_host(host);
  admin_log().warning(
      "Kicking {} ({}) after {} failed admin credential attempts{}", log_text(player.name), log_text(key),
      attempts,
      bannable ? fmt::format("; address banned for {} s", static_cast<int>(ADMIN_LOGIN_BAN_SECONDS))
               : std::string());
  if (bannable && server.ban_manager)
    server.ban_manager->add(host, player.name, LOGIN_BAN_REASON, ADMIN_LOGIN_BAN_SECONDS);
  player.disconnect(ERROR_KICKED);
}

void admin_login(CommandContext& context) {
  TumbleforgeServer& server = context.server;
  Player& player = context.player;
  // Checked before the password, so an admin who repeats the command never adds a failure.
  if (player.admin) {
    send_message(server, player, "You are already an admin.");
    return;
  }
  // An unacceptable configured password disables the login altogether, before any attempt is
  // compared or counted. The exact problem goes to the log, while the player gets a general
  // message.
  if (std::optional<std::string> problem = admin_password_problem(server.config.admin_password)) {
    // Log lines caused by a client pass through admit_client_log, and an empty result skips the
    // line. The reply to the player is sent either way.
    if (const auto held = player.admit_client_log("Refused /admin")) {
      admin_log().warning("Refused /admin from {}: login disabled ({}){}", log_text(player.name), *problem,
                          held_back_note(*held));
    }
    send_message(server, player,
                 "Admin login is disabled on this server: the operator has not set a secure admin password.");
    return;
  }
  // Works on the raw argument text instead of the split words, and trims just the ends, so blanks
  // inside a password are kept.
  const std::string_view attempt = admin_trim(context.raw_args);
  if (attempt.empty()) {
    send_message(server, player, "Usage: /admin <password>");
    return;
  }
  const std::string key = admin_login_key(server, player);
  if (!credential_matches(attempt, server.config.admin_password)) {
    reject_credential(context, key, "Invalid password.");
    return;
  }
  // Success clears earlier mistakes, so they don't count towards a later kick from the same key.
  forget_login_failures(server, key);
  player.admin = true;
  admin_log().info("Admin login: {} ({})", log_text(player.name), log_text(key));
  send_message(server, player, "You are now an admin.");
}

// Grants admin to the first player who presents the configured creator token. Later claims are
// refused even with the right token, because room_host_claimed stays set.
void claim_host(CommandContext& context) {
  TumbleforgeServer& server = context.server;
  Player& player = context.player;
  const std::string& token = server.config.admin_creator_token;
  if (token.empty()) {
    send_message(server, player, "This server has no room host to claim.");
    return;
  }
  // Comes before the token check, so someone who is already an admin does not use up the single
  // claim.
  if (player.admin) {
    send_message(server, player, "You are already an admin.");
    return;
  }
  const std::string_view attempt = admin_trim(context.raw_args);
  if (attempt.empty()) {
    send_message(server, player, "Usage: /claimhost <token>");
    return;
  }
  const std::string key = admin_login_key(server, player);
  // Kept apart from the claimed flag so that the log and the reply can tell a wrong token from a
  // used one. Both cases go through reject_credential and count as failures.
  const bool matched = credential_matches(attempt, token);
  if (!matched || server.room_host_claimed) {
    if (const auto held = player.admit_client_log("Refused room-host claim")) {
      admin_log().warning("Refused room-host claim from {} ({}): {}{}", log_text(player.name), log_text(key),
                          matched ? "token already used" : "wrong token", held_back_note(*held));
    }
    reject_credential(context, key, matched ? "The room host was already claimed." : "Invalid host token.");
    return;
  }
  // Set together with the admin flag, and only after a match, so a failed attempt never consumes
  // the claim.
  server.room_host_claimed = true;
  forget_login_failures(server, key);
  player.admin = true;
  admin_log().info("Room host claimed by {} ({})", log_text(player.name), log_text(key));
  send_message(server, player, "You created this room, so you are its admin.");
}

void room_password(CommandContext& context) {
  TumbleforgeServer& server = context.server;
  if (server.config.admin_creator_token.empty()) {
    send_message(server, context.player, "Only player-hosted rooms show their admin password in game.");
    return;
  }
  // A password that admin_password_problem objects to is not shown, since /admin refuses every
  // login while it is configured.
  if (admin_password_problem(server.config.admin_password)) return;
  send_message(server, context.player,
               "Room admin password: " + server.config.admin_password +
                   " (share it only with people who should get admin: they type /admin <password>).");
}

// ------------------------------------------------------------------ moderation

void kick_player(CommandContext& context) {
  if (context.args.empty()) {
    send_message(context.server, context.player, "Usage: /kick <player> [reason]");
    return;
  }
  const std::string reason = context.args.size() > 1 ? join_words(context.args, 1) : "Kicked by admin";
  Player* target = find_named(context, context.args[0]);
  if (target == nullptr) return;
  // Announced before the disconnect, while the target is still connected.
  announce_moderation(context.server, target->name + " was kicked: " + reason);
  target->disconnect(ERROR_KICKED);
}

void ban_player(CommandContext& context) {
  TumbleforgeServer& server = context.server;
  const std::vector<std::string>& args = context.args;
  if (args.empty()) {
    send_message(server, context.player, "Usage: /ban <player> [duration] [reason]");
    return;
  }
  // Zero stands for a permanent ban, both in the stored length and in the choice of text and
  // disconnect reason below.
  long long length = 0;
  std::size_t reason_from = 1;
  std::string length_word;
  if (args.size() > 1) {
    // A negative result means the word is not a duration. It then stays part of the reason and the
    // ban is permanent; otherwise the reason starts one word later, at index 2.
    const long long parsed = parse_duration(args[1]);
    if (parsed >= 0) {
      length = parsed;
      length_word = args[1];
      reason_from = 2;
    }
  }
  const std::string joined = join_words(args, reason_from);
  const std::string reason = joined.empty() ? "Banned by admin" : joined;
  Player* target = find_named(context, args[0]);
  if (target == nullptr) return;
  if (std::optional<std::string> key = player_client_key(server, *target)) {
    // The host's own client and relayed players all arrive from loopback:
    // a ban there would lock every one of them out.
    if (is_loopback_host(*key)) {
      send_message(server, context.player,
                   target->name + " connects from a loopback address; no ban was stored, only a disconnect.");
    } else if (server.ban_manager) {
      // A refused ban converts to false and carries its explanation in `refusal`. The admin is
      // told, and the target is still disconnected.
      if (const BanAddResult added = server.ban_manager->add(*key, target->name, reason, static_cast<double>(length));
          !added)
        send_message(server, context.player,
                     "No ban was stored for " + target->name + ": " + added.refusal + ". Only a disconnect.");
    }
  }
  // Repeats the duration as the admin typed it, so "1d" is announced as "for 1d" and not as a
  // converted number.
  const std::string length_text = length == 0 ? "permanently" : "for " + length_word;
  announce_moderation(server, target->name + " was banned " + length_text + ": " + reason);
  target->disconnect(length == 0 ? ERROR_BANNED : ERROR_TEMP_BANNED);
}

// Body of both /mute and /unmute. It assigns the flag instead of flipping it, so repeating a
// command leaves the state as it was.
void set_muted(CommandContext& context, bool muted) {
  TumbleforgeServer& server = context.server;
  if (context.args.empty()) {
    send_message(server, context.player, muted ? "Usage: /mute <player>" : "Usage: /unmute <player>");
    return;
  }
  Player* target = find_named(context, context.args[0]);
  if (target == nullptr) return;
  target->muted = muted;
  send_message(server, context.player, (muted ? "Muted " : "Unmuted ") + target->name);
  send_message(server, *target, muted ? "You have been muted by an admin." : "You have been unmuted.");
}

// A number as strtod reads it (exponents, "inf" and "nan" included), the
// whole word or nothing.
std::optional<double> read_coordinate(const std::string& word) {
  // strtod consumes nothing from an empty word, so the end check below would pass and the word
  // would read as 0.
  if (word.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(word.c_str(), &end);
  // Rejects trailing text: for "12abc" strtod stops after "12", short of the end of the word.
  if (end != word.c_str() + word.size()) return std::nullopt;
  return value;
}

void teleport(CommandContext& context) {
  TumbleforgeServer& server = context.server;
  Player& admin = context.player;
  const std::vector<std::string>& args = context.args;
  if (args.empty()) {
    send_message(server, admin, "Usage: /tp <player> [target] or /tp <x> <y> <z>");
    return;
  }
  // Three or more words are tried as coordinates first. If one of the first three is not a number,
  // control falls through to the player form, so "/tp bob alice now" moves bob to alice.
  if (args.size() >= 3) {
    const std::optional<double> x = read_coordinate(args[0]);
    const std::optional<double> y = read_coordinate(args[1]);
    const std::optional<double> z = read_coordinate(args[2]);
    if (x && y && z) {
      // read_coordinate accepts "inf" and "nan", so finiteness is tested here along with the
      // range, which includes 0 and excludes the limit.
      const auto inside = [](double v, double limit) { return std::isfinite(v) && v >= 0.0 && v < limit; };
      if (!inside(*x, TP_MAP_X) || !inside(*y, TP_MAP_Y) || !inside(*z, TP_MAP_Z)) {
        // Three readable numbers settle the form, so a bad range ends the command instead of
        // having the numbers looked up as player names.
        send_message(server, admin, "Coordinates must be finite and inside the map");
        return;
      }
      admin.set_position(*x, *y, *z);
      send_message(
          server, admin,
          "Teleported to (" + py_float_repr(*x) + ", " + py_float_repr(*y) + ", " + py_float_repr(*z) + ")");
      return;
    }
  }
  // With two names this is the player to move; with one name it is the destination, and the admin
  // moves instead.
  Player* moved = find_named(context, args[0]);
  if (moved == nullptr) return;
  if (args.size() >= 2) {
    Player* destination = find_named(context, args[1]);
    if (destination == nullptr) return;
    moved->set_position(destination->x, destination->y, destination->z);
    send_message(server, admin, "Teleported " + moved->name + " to " + destination->name);
    return;
  }
  admin.set_position(moved->x, moved->y, moved->z);
  send_message(server, admin, "Teleported to " + moved->name);
}

// Without an argument it acts on the sender. A name that isn't found ends the command and does not
// fall back to the sender.
void toggle_god(CommandContext& context) {
  Player* target = &context.player;
  if (!context.args.empty()) {
    target = find_named(context, context.args[0]);
    if (target == nullptr) return;
  }
  target->god_mode = !target->god_mode;
  const std::string state = target->god_mode ? "ON" : "OFF";
  send_message(context.server, context.player, "God mode " + state + " for " + target->name);
  // The sender has already been told above, so a second message goes out only when the target is
  // somebody else.
  if (target != &context.player)
    send_message(context.server, *target, "An admin set your god mode " + state + ".");
}

}  // namespace

// ------------------------------------------------------------------ identity

// Both secrets are hashed first, so the comparison takes the same time
// whatever their lengths and however much of them matched.
bool credential_matches(std::string_view attempt, std::string_view secret) {
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(attempt.data()), attempt.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), b);
  // CRYPTO_memcmp reads the full digests wherever they differ, whereas plain memcmp may stop at
  // the first difference.
  return CRYPTO_memcmp(a, b, SHA256_DIGEST_LENGTH) == 0;
}


// Collects a player's ids from the transport key and from the join identity, in the spelling
// grant_auto_admin compares. The set merges an id that both sources supply. A null identity leaves
// the transport as the sole source.
std::set<std::string> player_admin_identities(TumbleforgeServer& server, Player& player,
                                              const AdminJoinIdentity* identity) {
  std::set<std::string> keys;
  // A "steam:" transport key counts as an identity only while the server has its Steam transport.
  if (server.steam_p2p != nullptr) {
    if (std::optional<std::string> key = player_client_key(server, player)) {
      const std::string_view text = *key;
      // Six is the length of "steam:". The rest must be digits, and "steam:007" is stored as
      // "steam:7".
      if (text.starts_with("steam:") && admin_digits(text.substr(6)))
        keys.insert("steam:" + without_leading_zeros(text.substr(6)));
    }
  }
  if (identity != nullptr) {
    for (const std::string* id : {&identity->public_id, &identity->legacy_id})
      if (!id->empty()) keys.insert("jopplay:" + admin_lower(*id));
    // An empty or non-numeric id adds nothing, because admin_digits refuses both.
    if (admin_digits(identity->steam_id)) keys.insert("steam:" + without_leading_zeros(identity->steam_id));
  }
  return keys;
}

// Returns true when it made the player an admin; on false player.admin is left as it was. Matching
// is by exact text, so configured ids have to be in the normalised form built by
// player_admin_identities: lower case, and no leading zeros in Steam ids.
bool grant_auto_admin(TumbleforgeServer& server, Player& player, const AdminJoinIdentity* identity) {
  const std::vector<std::string>& configured = server.config.admin_auto_ids;
  if (configured.empty()) return false;
  const std::set<std::string> keys = player_admin_identities(server, player, identity);
  for (const std::string& key : keys) {  // alphabetical: the first match is the one logged
    if (std::find(configured.begin(), configured.end(), key) == configured.end()) continue;
    player.admin = true;
    admin_log().info("Auto-admin: {} ({}) from [admin] auto_admin", log_text(player.name), key);
    return true;
  }
  return false;
}

// Key under which failed logins are counted. With an address the count survives a reconnect, and
// players behind the same address share it; without one it belongs to the player id.
// reject_credential depends on the "ip:" prefix to get the address back.
std::string admin_login_key(TumbleforgeServer& server, Player& player) {
  if (std::optional<std::string> key = player_client_key(server, player)) return "ip:" + *key;
  return "player:" + std::to_string(player.id);
}

bool is_loopback_host(std::string_view host) {
  std::string bare(host);
  // Strips the brackets of a form such as "[::1]", which inet_pton would not parse. The size test
  // also keeps front() and back() off an empty string.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in_addr v4{};
  // The address is in network byte order, so ntohl puts the first octet on top: 0x7F000001 shifted
  // right by 24 gives 127. The whole 127 block counts as loopback.
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 loopback address written in its IPv6-mapped form.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  // Plain text comparison; no name is resolved here, so any other host name is not loopback.
  return admin_lower(bare) == "localhost";
}

// The handlers make no admin check of their own, so admin_only in these entries is what marks a
// command as restricted. /admin and /claimhost leave it out because players who are not yet admins
// need them.
void register_admin_commands(CommandRegistry& registry) {
  register_command("kick",
                   {.aliases = {"k"},
                    .admin_only = true,
                    .usage = "/kick <player> [reason]",
                    .description = "Kick a player from the server"},
                   kick_player, registry);
  register_command("ban",
                   {.aliases = {"b"},
                    .admin_only = true,
                    .usage = "/ban <player> [duration] [reason]",
                    .description = "Ban a player from the server"},
                   ban_player, registry);
  // The lambda supplies the flag, as set_muted takes one argument more than a command handler.
  register_command(
      "mute", {.admin_only = true, .usage = "/mute <player>", .description = "Mute a player"},
      [](CommandContext& context) { set_muted(context, true); }, registry);
  register_command(
      "unmute", {.admin_only = true, .usage = "/unmute <player>", .description = "Unmute a player"},
      [](CommandContext& context) { set_muted(context, false); }, registry);
  register_command("tp",
                   {.aliases = {"teleport"},
                    .admin_only = true,
                    .usage = "/tp <player> [target] or /tp <x> <y> <z>",
                    .description = "Teleport a player"},
                   teleport, registry);
  register_command("god", {.admin_only = true, .usage = "/god [player]", .description = "Toggle god mode"},
                   toggle_god, registry);
  register_command("admin",
                   {.aliases = {"login"}, .usage = "/admin <password>", .description = "Login as admin"},
                   admin_login, registry);
  register_command("claimhost",
                   {.usage = "/claimhost <token>",
                    .description = "Room creator's one-time admin claim (sent by the client)",
                    .hidden = true},
                   claim_host, registry);
  register_command("roompassword",
                   {.aliases = {"roompass"},
                    .admin_only = true,
                    .usage = "/roompassword",
                    .description = "Show this player-hosted room's admin password"},
                   room_password, registry);
}

}  // namespace tf
