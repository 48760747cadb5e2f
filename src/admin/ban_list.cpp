#include "admin/ban_list.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/client_text.h"
#include "base/clock.h"
#include "base/file_kind.h"
#include "base/file_replace.h"
#include "base/file_streams.h"
#include "base/latest_file_writer.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "base/once_per_cause.h"
#include "base/operator_link.h"
#include "core/server.h"
#include "discovery/steam_p2p.h"
#include "session/connection.h"

namespace tf {
namespace {

Logger& ban_log() {
  static Logger& logger = get_logger("admin.bans");
  return logger;
}

std::string ban_text_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view ban_text_trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const std::size_t start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

bool all_decimal_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A digit run of any length, saturated at the longest ban the file holds.
long long duration_number(std::string_view digits) {
  long long value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value >= MAX_BAN_DURATION_SECONDS) return MAX_BAN_DURATION_SECONDS;
  }
  return value;
}

// The first free "<file>.unreadable[.N]" beside the ban file (a link there
// counts as taken: a rename onto it would replace it); empty when the
// thousand names are all taken.
std::filesystem::path aside_path_for(const std::filesystem::path& path) {
  struct stat info {};
  for (int n = 0; n < 1000; ++n) {
    std::filesystem::path candidate = path;
    candidate += n == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(n);
    if (::lstat(candidate.c_str(), &info) != 0 && errno == ENOENT) return candidate;
  }
  return {};
}

bool replace_ban_file(const std::filesystem::path& path, std::string_view text, std::error_code& error) {
  // Durable: a crash leaves either the old list or the new one.
  return replace_file(path, text, error, {.mode = 0600, .durable = true, .make_folder = true});
}

// One entry as it stands in the file: its member of the top-level object,
// indented, without the separating ",\n".
std::string ban_fragment(const std::string& key, const BanEntry& entry) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["name"] = entry.name;
  record["reason"] = entry.reason;
  // A permanent ban is the integer 0; an end keeps its fractional second.
  if (entry.until == 0.0)
    record["until"] = 0;
  else
    record["until"] = entry.until;
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document[key] = std::move(record);
  const std::string text = document.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  // "{\n" member "\n}"
  return text.substr(2, text.size() - 4);
}

// The ban file's text with every number too large for a double (an end
// such as 1e999) written as the largest double: the reader refuses the whole
// file over one such number, and the loader brings it to the longest ban.
std::string with_finite_numbers(std::string_view text) {
  constexpr std::string_view LARGEST = "1.7976931348623157e308";
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string || c == '"' || (c != '-' && (c < '0' || c > '9'))) {
      out += c;
      if (in_string && c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = !in_string;
      }
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && std::string_view("0123456789.eE+-").find(text[end]) != std::string_view::npos)
      ++end;
    const std::string token(text.substr(i, end - i));
    const double value = std::strtod(token.c_str(), nullptr);
    if (std::isinf(value)) {
      if (value < 0) out += '-';
      out += LARGEST;
    } else {
      out += token;
    }
    i = end - 1;
  }
  return out;
}

using BanFileSnapshot = std::vector<std::shared_ptr<const std::string>>;

std::uintmax_t ban_file_bytes(std::size_t entries, std::uintmax_t fragment_bytes) {
  // "{}" when empty, else "{\n", the members joined by ",\n", and "\n}".
  return entries == 0 ? 2 : fragment_bytes + 2 * entries + 2;
}

std::string join_ban_file(const BanFileSnapshot& fragments) {
  if (fragments.empty()) return "{}";
  std::size_t size = 4;
  for (const auto& fragment : fragments) size += fragment->size() + 2;
  std::string text;
  text.reserve(size);
  text += "{\n";
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    if (i > 0) text += ",\n";
    text += *fragments[i];
  }
  text += "\n}";
  return text;
}

std::string bounded_ban_text(std::string_view text) {
  return std::string(cut_utf8_bytes(text, MAX_BAN_TEXT_BYTES));
}

}  // namespace

BanManager::BanManager(std::filesystem::path path, const Clock* clock)
    : path_(std::move(path)),
      clock_(clock != nullptr ? clock : &system_clock()),
      file_write_(replace_ban_file),
      refusals_(std::make_shared<OncePerCause>()) {
  load();
}

BanManager::~BanManager() = default;

bool BanManager::flush(double seconds) {
  return !writer_ || writer_->settle(seconds);
}

void BanManager::close(double seconds) {
  closed_ = true;
  if (writer_) writer_->close(seconds);
}

std::uintmax_t BanManager::file_bytes() const {
  return ban_file_bytes(fragments_.size(), fragment_bytes_);
}

void BanManager::put(const std::string& key, BanEntry entry) {
  auto fragment = std::make_shared<const std::string>(ban_fragment(key, entry));
  // A replaced entry keeps its place in the file.
  if (auto old = fragments_.find(key); old != fragments_.end()) fragment_bytes_ -= old->second->size();
  fragment_bytes_ += fragment->size();
  fragments_.insert_or_assign(key, std::move(fragment));
  bans_.insert_or_assign(key, std::move(entry));
}

void BanManager::drop(const std::string& key) {
  if (auto old = fragments_.find(key); old != fragments_.end()) {
    fragment_bytes_ -= old->second->size();
    fragments_.erase(old);
  }
  bans_.erase(key);
}

// One pass that rebuilds both maps: erasing from the middle one by one would
// cost the square of the list.
bool BanManager::purge_expired(double now) {
  tsl::ordered_map<std::string, BanEntry> kept;
  tsl::ordered_map<std::string, std::shared_ptr<const std::string>> kept_fragments;
  std::uintmax_t kept_bytes = 0;
  for (const auto& [key, entry] : bans_) {
    if (entry.until != 0.0 && now >= entry.until) continue;
    const auto& fragment = fragments_.at(key);
    kept_bytes += fragment->size();
    kept_fragments.insert_or_assign(key, fragment);
    kept.insert_or_assign(key, entry);
  }
  if (kept.size() == bans_.size()) return false;
  bans_ = std::move(kept);
  fragments_ = std::move(kept_fragments);
  fragment_bytes_ = kept_bytes;
  return true;
}

void BanManager::keep_for_this_run(const std::string& why) {
  kept_for_run_ = true;
  ban_log().warning("{}", why);
}

// What stands at the path is looked at before it is opened: the operator's
// links are followed, and what they lead to is read and written through
// when it is a regular file; a link of another owner, a pipe, a device or a
// folder is never opened (a device may act on an open, a pipe would wait).
void BanManager::load() {
  const std::string shown = escape_control(path_.string());
  struct stat at_path {};
  if (::lstat(path_.c_str(), &at_path) != 0) return;
  constexpr std::string_view LEFT = "it is left where it is, and bans are kept for this run only";
  std::error_code error;
  bool link = false;
  const std::optional<std::filesystem::path> end = follow_operators_links(path_, error, &link);
  if (!end) {
    keep_for_this_run(is_foreign_link(error)
                          ? fmt::format("{} is {}: {}", shown, error.message(), LEFT)
                          : fmt::format("{} cannot be followed ({}): {}", shown, error.message(), LEFT));
    return;
  }
  struct stat target {};
  if (::lstat(end->c_str(), &target) != 0) {
    keep_for_this_run(
        fmt::format("{} is a symbolic link to nothing readable ({}): {}, never written through it", shown,
                    std::generic_category().message(errno), LEFT));
    return;
  }
  if (!S_ISREG(target.st_mode)) {
    keep_for_this_run(fmt::format("{} is {}{}: {}{}", shown, link ? "a symbolic link to " : "",
                                  not_a_regular_file(target.st_mode).message(), LEFT,
                                  link ? ", never written through it" : ""));
    return;
  }
  nlohmann::json document;
  std::string problem;
  if (static_cast<std::uintmax_t>(target.st_size) > MAX_BAN_FILE_BYTES) {
    problem = "larger than " + std::to_string(MAX_BAN_FILE_BYTES) + " bytes";
  } else if (const auto text = read_file_at_most(*end, MAX_BAN_FILE_BYTES, error, FileKinds::regular_only);
             !text) {
    // A file that grew past the bound since its size was taken is read no further.
    problem = error == std::errc::file_too_large
                  ? "larger than " + std::to_string(MAX_BAN_FILE_BYTES) + " bytes"
                  : error.message();
  } else {
    document = nlohmann::json::parse(with_finite_numbers(*text), nullptr, false);
    if (document.is_discarded()) problem = "not valid JSON";
    if (problem.empty() && !document.is_object()) problem = "not a JSON object";
  }
  // The file a link leads to is the operator's to mend: never moved, nor written over.
  if (!problem.empty() && link) {
    kept_for_run_ = true;
    ban_log().error(
        "Could not read {} ({}); it is a symbolic link, which is never moved: bans are kept for this run "
        "only, never written through it",
        shown, problem);
    return;
  }
  if (!problem.empty()) {
    move_aside(problem);
    return;
  }
  std::size_t skipped = 0;
  WarningTally late_ends;
  const double now = clock_->wall();
  const double latest_end = now + static_cast<double>(MAX_BAN_DURATION_SECONDS);
  for (const auto& [key, value] : document.items()) {
    const bool well_formed = !key.empty() && key.size() <= MAX_BAN_KEY_BYTES && value.is_object() &&
                             value.value("name", nlohmann::json()).is_string() &&
                             value.value("reason", nlohmann::json()).is_string() &&
                             value.value("until", nlohmann::json()).is_number();
    if (!well_formed || bans_.size() >= MAX_BAN_ENTRIES) {
      ++skipped;
      continue;
    }
    // 0 is a permanent ban; any other end is read as a command would have
    // made it: no later than the longest ban, and one before now has ended.
    double until = value["until"].get<double>();
    if (until > latest_end) {
      if (late_ends.admit())
        ban_log().warning(
            "Ban {} in {} ends later than the longest ban of {} seconds; it now ends that long from now",
            log_text(key), escape_control(path_.string()), MAX_BAN_DURATION_SECONDS);
      until = latest_end;
    }
    put(key, BanEntry{bounded_ban_text(value["name"].get<std::string>()),
                      bounded_ban_text(value["reason"].get<std::string>()), until});
  }
  if (late_ends.held_back() > 0)
    ban_log().warning(
        "... and {} more bans in {} end later than the longest ban; they now end that long from now",
        late_ends.held_back(), escape_control(path_.string()));
  if (skipped > 0)
    ban_log().warning("Ignored {} malformed ban entr{} in {}", skipped, skipped == 1 ? "y" : "ies",
                      escape_control(path_.string()));
}

// The file may hold bans an operator wants back: kept, byte for byte. Only
// a regular file at the path itself is moved, looked at again just before.
void BanManager::move_aside(const std::string& problem) {
  const std::string shown = escape_control(path_.string());
  const std::filesystem::path aside = aside_path_for(path_);
  std::string why_not;
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) {
    why_not = std::generic_category().message(errno);
  } else if (!S_ISREG(info.st_mode)) {
    why_not = "it is now " + not_a_regular_file(info.st_mode).message();
  } else if (aside.empty()) {
    why_not = "every .unreadable name beside it is taken";
  } else if (::rename(path_.c_str(), aside.c_str()) != 0) {
    why_not = std::generic_category().message(errno);
  }
  if (!why_not.empty()) {
    kept_for_run_ = true;
    ban_log().error("Could not read {} ({}) nor move it aside{}{} ({}); bans are kept for this run only",
                    shown, problem, aside.empty() ? "" : " to ", escape_control(aside.string()), why_not);
    return;
  }
  ban_log().error("Could not read {} ({}); moved it to {} and starting with an empty ban list", shown,
                  problem, escape_control(aside.string()));
}

std::string serialize_ban_file(const tsl::ordered_map<std::string, BanEntry>& bans) {
  BanFileSnapshot fragments;
  fragments.reserve(bans.size());
  for (const auto& [key, entry] : bans)
    fragments.push_back(std::make_shared<const std::string>(ban_fragment(key, entry)));
  return join_ban_file(fragments);
}

void BanManager::save() {
  // Said once, at the load.
  if (kept_for_run_ || closed_) return;
  BanFileSnapshot snapshot;
  snapshot.reserve(fragments_.size());
  for (const auto& [key, fragment] : fragments_) snapshot.push_back(fragment);
  // A failed write is retried until a newer list or the stop comes.
  if (!writer_)
    writer_ = std::make_unique<LatestFileWriter>(
        escape_control(path_.string()), LatestFileWriter::Options{.retry = true, .logger = "admin.bans"});
  writer_->submit([path = path_, write = file_write_, refusals = refusals_,
                   snapshot = std::move(snapshot)](int failures_before) {
    std::error_code error;
    if (!write(path, join_ban_file(snapshot), error)) {
      // Every change and every retry meets the same refusal: said once per cause.
      const std::string why = write_failure_text(path, path.string() + ".tmp", error);
      if (refusals->failed(why))
        ban_log().error("Failed to write {}: {}; retrying", escape_control(path.string()),
                        escape_control(why));
      return false;
    }
    refusals->went_through();
    if (failures_before > 0)
      ban_log().info("Wrote {} after {} failed attempt{}", escape_control(path.string()), failures_before,
                     failures_before == 1 ? "" : "s");
    return true;
  });
}

BanAddResult BanManager::add(std::string_view key, std::string_view name, std::string_view reason,
                             double duration_seconds) {
  if (key.empty() || key.size() > MAX_BAN_KEY_BYTES)
    return {false, "the player has no address a ban could be stored under"};
  const double now = clock_->wall();
  const std::string stored_key(key);
  // NaN and 0 or less are permanent; a longer ban than the file holds is cut to the longest.
  const double until = duration_seconds > 0
                           ? now + std::min(duration_seconds, static_cast<double>(MAX_BAN_DURATION_SECONDS))
                           : 0.0;
  BanEntry entry{bounded_ban_text(name), bounded_ban_text(reason), until};
  const std::uintmax_t added_bytes = ban_fragment(stored_key, entry).size();
  const auto fits = [&] {
    const auto old = fragments_.find(stored_key);
    const bool fresh = old == fragments_.end();
    if (fresh && bans_.size() >= MAX_BAN_ENTRIES) return false;
    const std::uintmax_t bytes = fragment_bytes_ - (fresh ? 0 : old->second->size()) + added_bytes;
    return ban_file_bytes(bans_.size() + (fresh ? 1 : 0), bytes) <= MAX_BAN_FILE_BYTES;
  };
  if (!fits()) {
    const bool purged = purge_expired(now);
    if (!fits()) {
      if (purged) save();
      const std::string refusal =
          bans_.size() >= MAX_BAN_ENTRIES
              ? fmt::format("the ban list holds its limit of {} bans", MAX_BAN_ENTRIES)
              : fmt::format("the ban file would grow past its limit of {} bytes", MAX_BAN_FILE_BYTES);
      ban_log().error("Not banning {}: {}", log_text(key), refusal);
      return {false, refusal};
    }
  }
  put(stored_key, std::move(entry));
  save();
  return {true, {}};
}

std::optional<BanEntry> BanManager::is_banned(std::string_view key) {
  auto found = bans_.find(std::string(key));
  if (found == bans_.end()) return std::nullopt;
  if (found->second.until != 0.0 && clock_->wall() >= found->second.until) {
    const std::string expired = found->first;
    drop(expired);
    save();
    return std::nullopt;
  }
  return found->second;
}

bool BanManager::remove(std::string_view key) {
  const std::string stored_key(key);
  if (!bans_.contains(stored_key)) return false;
  drop(stored_key);
  save();
  return true;
}

long long parse_duration(std::string_view text) {
  if (text.empty()) return 0;
  const std::string word = ban_text_lower(ban_text_trim(text));
  if (word == "perma" || word == "permanent" || word == "forever") return 0;
  if (word.empty()) return -1;
  struct Unit {
    char letter;
    long long seconds;
  };
  static constexpr Unit units[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};
  for (const Unit& unit : units) {
    if (word.back() != unit.letter) continue;
    const std::string_view digits = std::string_view(word).substr(0, word.size() - 1);
    if (!all_decimal_digits(digits)) return -1;
    // At most 10^12 times a week: no overflow before the cut.
    return std::min(duration_number(digits) * unit.seconds, MAX_BAN_DURATION_SECONDS);
  }
  if (all_decimal_digits(word)) return duration_number(word);
  return -1;
}

std::string format_client_key(std::uint32_t ipv4_network_order) {
  const auto* octets = reinterpret_cast<const unsigned char*>(&ipv4_network_order);
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
         std::to_string(octets[3]);
}

std::string address_host(const PeerLink* link, TumbleforgeServer* server) {
  if (link == nullptr) return std::string(UNKNOWN_CLIENT_KEY);
  // A peer the Steam relay stands behind is known by its Steam account.
  if (server != nullptr && server->steam_p2p != nullptr) {
    if (std::optional<std::string> identity = server->steam_p2p->identity_for(*link))
      return std::move(*identity);
  }
  const std::optional<std::uint32_t> host = link->peer_host();
  if (!host) return std::string(UNKNOWN_CLIENT_KEY);
  return format_client_key(*host);
}

}  // namespace tf
