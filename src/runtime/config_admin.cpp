// The admin login and admin identity checks, shared by the loader, the admin
// commands and the desktop host.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/log.h"
#include "base/log_limit.h"
#include "base/pyfmt.h"
#include "runtime/config.h"
#include "runtime/config_schema.h"
#include "runtime/config_validators.h"

namespace tf {

namespace {

// Decides whether the admin password, the creator token and the admin identities of a
// configuration are usable. Identities arrive as configuration values or as plain strings; both
// kinds run through one template that brings each entry to a canonical "steam:" or "jopplay:"
// form, drops repeats and limits how many warnings it logs. Apart from a static logger nothing is
// kept between calls, so the checks can run in any order.
constexpr size_t MAX_IDENTITY_ID_LENGTH = 128;
constexpr size_t MAX_SHOWN_ENTRY = 64;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Gives one spelling per number, so that "007" and "7" compare equal once normalised; a text of
// zeros only becomes "0", not an empty id.
std::string without_leading_zeros(std::string_view digits) {
  const size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

}  // namespace

std::optional<std::string> admin_password_problem(std::string_view password) {
  if (trim_ascii_space(password).empty()) return std::string("the [admin] password is empty");
  // The shipped default has 8 characters and would fail the length test below as well; testing it
  // first gives the more exact reason.
  if (password == ServerConfig::DEFAULT_ADMIN_PASSWORD) {
    return fmt::format("the [admin] password is still the shipped default \"{}\"",
                       ServerConfig::DEFAULT_ADMIN_PASSWORD);
  }
  if (utf8_length(password) < static_cast<size_t>(ServerConfig::MIN_ADMIN_PASSWORD_LENGTH)) {
    return fmt::format("the [admin] password is shorter than {} characters",
                       ServerConfig::MIN_ADMIN_PASSWORD_LENGTH);
  }
  return std::nullopt;
}

bool valid_creator_token(std::string_view token) {
  // Both bounds are inclusive. Counting bytes is enough here, since the characters accepted below
  // are all single-byte ASCII.
  if (token.size() < static_cast<size_t>(ServerConfig::MIN_CREATOR_TOKEN_LENGTH) ||
      token.size() > static_cast<size_t>(ServerConfig::MAX_CREATOR_TOKEN_LENGTH)) {
    return false;
  }
  return std::all_of(token.begin(), token.end(), token_char);
}

std::optional<std::string> normalize_admin_identity(std::string_view value) {
  const std::string text = trim_ascii_space(value);
  if (text.empty()) return std::nullopt;
  if (all_digits(text)) {
    // A bare SteamID64 has 17 digits; short numbers are more likely typos.
    if (text.size() < 15) return std::nullopt;
    return "steam:" + without_leading_zeros(text);
  }
  // The first colon splits kind from id, and spaces around either part are dropped. A second colon
  // stays in the id and fails both tests below. The 15-digit minimum holds only for bare numbers:
  // "Steam: 042" gives "steam:42".
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string kind = ascii_lower(trim_ascii_space(std::string_view(text).substr(0, colon)));
  const std::string id = trim_ascii_space(std::string_view(text).substr(colon + 1));
  if (id.empty() || utf8_length(id) > MAX_IDENTITY_ID_LENGTH) return std::nullopt;
  if (kind == "steam" && all_digits(id)) return "steam:" + without_leading_zeros(id);
  // Account ids are lowercased, so "JopPlay:Ab_1" and "jopplay:ab_1" are one identity.
  if (kind == "jopplay" && std::all_of(id.begin(), id.end(), token_char)) return "jopplay:" + ascii_lower(id);
  return std::nullopt;
}

std::optional<std::string> normalize_admin_identity(const ConfigValue& value) {
  // A plain false means no identity, whatever text it would convert to.
  if (value.is_boolean() && !value.as_boolean()) return std::nullopt;
  const std::optional<std::string> text = config_scalar_text(value);
  if (!text) return std::nullopt;
  return normalize_admin_identity(std::string_view(*text));
}

namespace {

// The type of `Entry` picks the normalize_admin_identity() overload; `shown` only supplies the
// text for the warning.
template <class Entry>
std::vector<std::string> normalize_all(const std::vector<Entry>& values, std::string (*shown)(const Entry&)) {
  static const ConfigLog admin_log("Tumbleforge.config");
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  WarningTally ignored;
  for (const Entry& entry : values) {
    const std::optional<std::string> identity = normalize_admin_identity(entry);
    if (!identity) {
      // The tally decides which refusals get their own line; the rest are counted and summed up in
      // one line after the loop.
      if (ignored.admit())
        admin_log.warning(
            "Ignoring [admin] auto_admin entry {}: use steam:<SteamID64> or jopplay:<account id>.",
            py_repr(utf8_prefix(shown(entry), MAX_SHOWN_ENTRY)));
      continue;
    }
    // insert() reports true only for the first sighting, so the result keeps the order of first
    // appearance. Repeats go without a warning.
    if (seen.insert(*identity).second) out.push_back(*identity);
  }
  if (ignored.held_back() > 0)
    admin_log.warning("... and {} more [admin] auto_admin entries are ignored", ignored.held_back());
  return out;
}

std::string shown_value(const ConfigValue& value) {
  return config_scalar_text(value).value_or(value.describe());
}
std::string shown_text(const std::string& value) {
  return value;
}

}  // namespace

std::vector<std::string> normalize_admin_identities(const std::vector<ConfigValue>& values) {
  return normalize_all<ConfigValue>(values, shown_value);
}

std::vector<std::string> normalize_admin_identities(const std::vector<std::string>& values) {
  return normalize_all<std::string>(values, shown_text);
}

}  // namespace tf
