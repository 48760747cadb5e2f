/*
 * Turns the configured greeting and message-of-the-day entries into a bounded list of display
 * lines. Each entry is split at its line breaks, then every piece has its tokens expanded and goes
 * through make_safe_line, and pieces that end up empty are dropped. Expansion comes before
 * cleaning, so the character filter and the byte limit apply to the final text, inserted values
 * included. The shorter overloads only supply the configuration's texts and the process's build
 * information.
 */
#include "session/join_greeting.h"

#include <utf8proc.h>

#include <array>
#include <utility>

#include "base/client_text.h"
#include "base/utf8_check.h"
#include "runtime/build_info.h"
#include "runtime/config.h"

namespace tf {

namespace {

// One code point at `pos`: the value and its byte length (U+FFFD and 1 for
// a byte that starts no valid sequence).
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t pos) {
  std::size_t after = pos;
  const char32_t cp = next_code_point(text, after);
  return {cp, after - pos};
}

bool is_printable(char32_t cp) {
  if (cp == U' ') return true;
  const auto c = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  // utf8proc numbers its categories with unassigned (CN) at 0, then letters, marks, numbers,
  // punctuation and symbols, and from ZS on the separators and control kinds, so one comparison
  // drops that whole tail.
  return c != UTF8PROC_CATEGORY_CN && c < UTF8PROC_CATEGORY_ZS;
}

bool is_line_break(char32_t cp) {
  return cp == U'\n' || cp == U'\r' || cp == U'\v' || cp == U'\f' || cp == U'\x1c' || cp == U'\x1d' ||
         cp == U'\x1e' || cp == U'\u0085' || cp == U'\u2028' || cp == U'\u2029';
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [cp, len] = code_point_at(text, pos);
    if (is_line_break(cp)) {
      lines.push_back(std::move(current));
      current.clear();
      // A CR LF pair is one break.
      if (cp == U'\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
    } else {
      current.append(text, pos, len);
    }
    pos += len;
  }
  // Text that ends in a break adds no empty last line, while blank lines inside are kept:
  // "a\n\nb\n" gives "a", "" and "b".
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// One pass, so a value (a player's own name) is never expanded again.
std::string expand_tokens(std::string_view line,
                          const std::array<std::pair<std::string_view, std::string>, 3>& tokens) {
  std::string out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    bool replaced = false;
    for (const auto& [token, value] : tokens) {
      if (line.substr(pos).starts_with(token)) {
        out += value;
        pos += token.size();
        replaced = true;
        break;
      }
    }
    // A brace that starts no known token is copied like any other byte, so "{foo}" stays as
    // written.
    if (!replaced) out += line[pos++];
  }
  return out;
}

}  // namespace

std::string make_safe_line(std::string_view line) {
  const std::string valid = replace_invalid_utf8(line);
  std::string kept;
  for (std::size_t pos = 0; pos < valid.size();) {
    const auto [cp, len] = code_point_at(valid, pos);
    if (is_printable(cp)) kept.append(valid, pos, len);
    pos += len;
  }
  // Only the ASCII space survives among white space, so stripping it is enough.
  const std::size_t first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  kept = kept.substr(first, kept.find_last_not_of(' ') - first + 1);
  return std::string(cut_utf8_bytes(kept, MAX_MESSAGE_BYTES));
}

std::vector<std::string> join_message_lines(std::string_view greeting, std::span<const std::string> motd,
                                            std::string_view player_name, const BuildInfo& build) {
  // The name is cleaned and cut by itself first, so a long one takes up at most MAX_MESSAGE_BYTES
  // before the whole line is cut again.
  const std::array<std::pair<std::string_view, std::string>, 3> tokens = {{
      {"{player}", make_safe_line(player_name)},
      {"{release}", build.release},
      {"{build_date}", build.date_label()},
  }};
  std::vector<std::string> out;
  auto take = [&](std::string_view entry) {
    for (const std::string& line : split_lines(entry)) {
      // Only kept lines count towards the limit: a greeting with three non-empty lines leaves five
      // for the entries after it.
      if (out.size() >= MAX_JOIN_LINES) return;
      std::string safe = make_safe_line(expand_tokens(line, tokens));
      if (!safe.empty()) out.push_back(std::move(safe));
    }
  };
  take(greeting);
  for (const std::string& entry : motd) take(entry);
  return out;
}

std::vector<std::string> join_message_lines(const ServerConfig& config, std::string_view player_name,
                                            const BuildInfo& build) {
  return join_message_lines(config.join_greeting, config.motd, player_name, build);
}

std::vector<std::string> join_message_lines(const ServerConfig& config, std::string_view player_name) {
  return join_message_lines(config, player_name, runtime_build_info());
}

}  // namespace tf
