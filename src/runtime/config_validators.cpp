/*
 * Checks configuration strings and one table, giving back a cleaned value or the reason for a
 * refusal. The text helpers work byte by byte on ASCII, independent of the locale, and the other
 * checks build on them for trimming and for comparing without regard to case. The checks on a
 * single string answer through their return value and leave the message to the caller, while
 * normalize_table() throws ConfigError with the message ready. No state is kept between calls.
 */
#include "runtime/config_validators.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <unordered_set>

#include "base/client_text.h"
#include "base/pyfmt.h"
#include "runtime/config.h"

namespace tf {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Text made of blanks alone brings both ends together and gives an empty string.
std::string trim_ascii_space(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// Bytes outside A to Z, UTF-8 sequences included, pass unchanged, so names that differ in case
// only beyond ASCII stay distinct.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}


std::optional<std::string> map_rotation_stem(std::string_view entry) {
  std::string name = trim_ascii_space(entry);
  // Both separators count on any platform; an entry that ends in one leaves an empty name, refused
  // below.
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  // A leading dot is part of the name, not an extension.
  const size_t dot = name.rfind('.');
  // Only the last extension goes: "a.b.vxl" becomes "a.b", while "Foo." keeps its trailing dot.
  if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) name.erase(dot);
  // Cutting the extension can bare a blank, as in "Foo .vxl".
  name = trim_ascii_space(name);
  // Tested after the cut because the cut can produce these names: "...vxl" ends up as "..".
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ':') return std::nullopt;
  }
  return name;
}

bool allowed_service_url(std::string_view url, bool origin_only) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string scheme = ascii_lower(url.substr(0, sep));
  if (scheme != "https" && scheme != "http") return false;
  std::string_view rest = url.substr(sep + 3);
  const size_t netloc_end = rest.find_first_of("/?#");
  const std::string_view netloc = rest.substr(0, netloc_end);
  const std::string_view after =
      netloc_end == std::string_view::npos ? std::string_view{} : rest.substr(netloc_end);
  if (netloc.empty() || netloc.find('@') != std::string_view::npos) return false;
  // The whole URL is scanned, path and query included; bytes from 0x80 up pass.
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '\\') return false;
  }
  if (origin_only && after.find_first_of("?#") != std::string_view::npos) return false;

  std::string host;
  std::string_view port;
  // An IPv6 host holds colons itself, so its port is looked for only after the bracket. The
  // brackets stay in the host for the comparison with "[::1]" below.
  if (netloc.front() == '[') {
    const size_t close = netloc.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(netloc.substr(0, close + 1));
    const std::string_view tail = netloc.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return false;
      port = tail.substr(1);
    }
  } else {
    // The first colon splits: "::1" without brackets has an empty host, and "a:1:2" has the port
    // "1:2", which does not parse to its end.
    const size_t colon = netloc.find(':');
    host = std::string(netloc.substr(0, colon));
    if (colon != std::string_view::npos) port = netloc.substr(colon + 1);
  }
  host = ascii_lower(host);
  if (host.empty() || host == "[]") return false;
  // The port is empty both without a colon and after a bare one; the last character tells them
  // apart, so "localhost:" is refused and "localhost" is not.
  if (!port.empty() || netloc.back() == ':') {
    int value = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc{} || ptr != port.data() + port.size() || value < 1 || value > 65535) {
      return false;
    }
  }
  if (scheme == "https") return true;
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// Length is tested first, so a token both too long and badly spelled reports too_long. An empty
// token counts as fine.
std::optional<TokenProblem> advert_token_problem(std::string_view token) {
  if (token.size() > 31) return TokenProblem::too_long;
  for (const char c : token) {
    if (!is_ascii_alnum(c) && c != '_' && c != '.' && c != '-') return TokenProblem::bad_character;
  }
  return std::nullopt;
}

namespace map_prefabs {

namespace {

bool construct_name(const ConfigValue& value) {
  if (!value.is_text()) return false;
  const std::string& text = value.as_text();
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; });
}

}  // namespace

// A map with an empty array stays in the result without names. The first bad entry throws, so no
// partial table is returned.
std::vector<std::pair<std::string, std::vector<std::string>>> normalize_table(const ConfigValue& table) {
  if (!table.is_table()) throw ConfigError("lobby.map_prefabs must be a TOML table");
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (size_t i = 0; i < table.size(); ++i) {
    const std::string& map = table.keys()[i];
    const ConfigValue& names = table.items()[i];
    if (!names.is_array())
      throw ConfigError(fmt::format("lobby.map_prefabs.{} must be an array of names", log_text(map)));
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const ConfigValue& name : names.items()) {
      if (!construct_name(name)) {
        const std::string shown = name.is_text() ? log_repr(name.as_text()) : py_repr(name.describe());
        throw ConfigError(
            fmt::format("lobby.map_prefabs.{}: {} is not a construct name", log_text(map), shown));
      }
      // The set holds lower-case forms while the result keeps the first spelling: "Tower" then
      // "tower" gives just "Tower".
      if (!seen.insert(ascii_lower(name.as_text())).second) continue;
      kept.push_back(name.as_text());
    }
    // Counted after repeats are dropped: nine entries with one repeat make eight and pass.
    if (kept.size() > MAX_MAP_PREFABS) {
      throw ConfigError(
          fmt::format("lobby.map_prefabs.{} lists more than {} names", log_text(map), MAX_MAP_PREFABS));
    }
    out.emplace_back(map, std::move(kept));
  }
  return out;
}

}  // namespace map_prefabs

}  // namespace tf
