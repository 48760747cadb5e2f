#include "admin/ban_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/client_text.h"
#include "base/clock.h"
#include "base/log.h"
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

// A digit run too long for 64 bits is not a duration anyone means.
long long duration_number(std::string_view digits) {
  if (digits.size() > 12) return -1;
  long long value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// The first free "<file>.unreadable[.N]" beside the ban file.
std::filesystem::path aside_path_for(const std::filesystem::path& path) {
  std::filesystem::path candidate = path;
  candidate += ".unreadable";
  std::error_code ignored;
  for (int n = 1; std::filesystem::exists(candidate, ignored) && n < 1000; ++n) {
    candidate = path;
    candidate += ".unreadable." + std::to_string(n);
  }
  return candidate;
}

// Writes the whole text to a temporary sibling, flushes it to disk and
// renames it over the target, so a crash leaves either the old file or the
// new one, never a torn one.
void write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + temporary.string());
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      throw std::system_error(saved, std::generic_category(), "write " + temporary.string());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(saved, std::generic_category(), "flush " + temporary.string());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(saved, std::generic_category(), "rename to " + path.string());
  }
}

std::string bounded_ban_text(std::string_view text) {
  return std::string(cut_utf8_bytes(text, MAX_BAN_TEXT_BYTES));
}

}  // namespace

BanManager::BanManager(std::filesystem::path path, const Clock* clock)
    : path_(std::move(path)), clock_(clock != nullptr ? clock : &system_clock()) {
  load();
}

void BanManager::load() {
  std::error_code error;
  if (!std::filesystem::exists(path_, error)) return;
  nlohmann::json document;
  std::string problem;
  const std::uintmax_t size = std::filesystem::file_size(path_, error);
  if (error) {
    problem = error.message();
  } else if (size > MAX_BAN_FILE_BYTES) {
    problem = "larger than " + std::to_string(MAX_BAN_FILE_BYTES) + " bytes";
  } else {
    std::ifstream in(path_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) problem = "read failed";
    document = nlohmann::json::parse(text, nullptr, false);
    if (problem.empty() && document.is_discarded()) problem = "not valid JSON";
    if (problem.empty() && !document.is_object()) problem = "not a JSON object";
  }
  if (!problem.empty()) {
    // The file may hold bans an operator wants back: keep it, byte for byte.
    const std::filesystem::path aside = aside_path_for(path_);
    std::filesystem::rename(path_, aside, error);
    if (error) {
      save_blocked_ = true;
      ban_log().error(
          "Could not read {} ({}) nor move it aside to {} ({}); bans stay in memory until it is fixed",
          path_.string(), problem, aside.string(), error.message());
    } else {
      ban_log().error("Could not read {} ({}); moved it to {} and starting with an empty ban list",
                      path_.string(), problem, aside.string());
    }
    return;
  }
  std::size_t skipped = 0;
  for (const auto& [key, value] : document.items()) {
    const bool well_formed = !key.empty() && key.size() <= MAX_BAN_KEY_BYTES && value.is_object() &&
                             value.value("name", nlohmann::json()).is_string() &&
                             value.value("reason", nlohmann::json()).is_string() &&
                             value.value("until", nlohmann::json()).is_number();
    if (!well_formed || bans_.size() >= MAX_BAN_ENTRIES) {
      ++skipped;
      continue;
    }
    const double until = value["until"].get<double>();
    bans_.insert_or_assign(key, BanEntry{bounded_ban_text(value["name"].get<std::string>()),
                                         bounded_ban_text(value["reason"].get<std::string>()),
                                         std::isfinite(until) && until > 0 ? until : 0.0});
  }
  if (skipped > 0)
    ban_log().warning("Ignored {} malformed ban entr{} in {}", skipped, skipped == 1 ? "y" : "ies",
                      path_.string());
}

std::string serialize_ban_file(const tsl::ordered_map<std::string, BanEntry>& bans) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const auto& [key, entry] : bans) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["name"] = entry.name;
    record["reason"] = entry.reason;
    // A permanent ban is the integer 0; an end keeps its fractional second.
    if (entry.until == 0.0)
      record["until"] = 0;
    else
      record["until"] = entry.until;
    document[key] = std::move(record);
  }
  return document.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

void BanManager::save() {
  if (save_blocked_) {
    ban_log().error("Not writing {}: the unreadable file there could not be moved aside", path_.string());
    return;
  }
  try {
    write_file_atomically(path_, serialize_ban_file(bans_));
  } catch (const std::exception& error) {
    ban_log().error("Failed to write {}: {}", path_.string(), error.what());
  }
}

bool BanManager::add(std::string_view key, std::string_view name, std::string_view reason,
                     double duration_seconds) {
  if (key.empty() || key.size() > MAX_BAN_KEY_BYTES) return false;
  const double now = clock_->wall();
  const std::string stored_key(key);
  if (!bans_.contains(stored_key) && bans_.size() >= MAX_BAN_ENTRIES) {
    for (auto it = bans_.begin(); it != bans_.end();) {
      if (it->second.until != 0.0 && now >= it->second.until)
        it = bans_.erase(it);
      else
        ++it;
    }
    if (bans_.size() >= MAX_BAN_ENTRIES) {
      ban_log().error("Ban list is full ({} entries); not banning {}", MAX_BAN_ENTRIES, log_text(key));
      return false;
    }
  }
  const double until = duration_seconds > 0 && std::isfinite(duration_seconds) ? now + duration_seconds : 0.0;
  // A replaced entry keeps its place in the file.
  bans_.insert_or_assign(stored_key, BanEntry{bounded_ban_text(name), bounded_ban_text(reason), until});
  save();
  return true;
}

std::optional<BanEntry> BanManager::is_banned(std::string_view key) {
  auto found = bans_.find(std::string(key));
  if (found == bans_.end()) return std::nullopt;
  if (found->second.until != 0.0 && clock_->wall() >= found->second.until) {
    bans_.erase(found);
    save();
    return std::nullopt;
  }
  return found->second;
}

bool BanManager::remove(std::string_view key) {
  if (bans_.erase(std::string(key)) == 0) return false;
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
    const long long number = duration_number(digits);
    return number < 0 ? -1 : number * unit.seconds;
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
    if (std::optional<std::string> identity = server->steam_p2p->identity_for(*link)) return std::move(*identity);
  }
  const std::optional<std::uint32_t> host = link->peer_host();
  if (!host) return std::string(UNKNOWN_CLIENT_KEY);
  return format_client_key(*host);
}

}  // namespace tf
