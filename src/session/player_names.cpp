/*
 * Gives players and bots display names that fit the byte limit, show something visible and cannot
 * be mistaken for one another. A requested name is cleaned by _safe_base_name, checked against
 * reserved words, the bot label and online admins, and then made unique with a "~N" suffix.
 * Comparisons use skeletons, a folded form in which look-alike characters become the same letter;
 * skeletons are only compared with each other and never shown. Text is repaired to valid UTF-8
 * before it is decoded or mapped, and the per-character work is done on code points. The last
 * functions search names and write them to the log.
 */
#include "session/player_names.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/client_text.h"
#include "base/log.h"
#include "base/utf8_check.h"

namespace tf {

namespace {

std::u32string decode(std::string_view text) {
  const std::string valid = replace_invalid_utf8(text);
  std::u32string out;
  // The byte count is an upper limit for the number of code points, so the string does not grow
  // again.
  out.reserve(valid.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  auto left = static_cast<utf8proc_ssize_t>(valid.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(bytes, left, &cp);
    if (used <= 0) break;  // cannot happen on repaired text
    out.push_back(static_cast<char32_t>(cp));
    bytes += used;
    left -= used;
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  // Four bytes hold the longest UTF-8 sequence.
  utf8proc_uint8_t buf[4];
  for (char32_t cp : text) {
    const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

std::string map_text(std::string_view text, int options) {
  const std::string valid = replace_invalid_utf8(text);
  // Returns early so that utf8proc is never handed an empty text.
  if (valid.empty()) return {};
  utf8proc_uint8_t* raw = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                          static_cast<utf8proc_ssize_t>(valid.size()), &raw,
                                          static_cast<utf8proc_option_t>(options));
  // utf8proc_map allocates the result with malloc and leaves it to the caller, so it must go back
  // through free, on the error path as well.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(raw, &std::free);
  // A failed mapping falls back to the repaired but unmapped text, so callers get a usable string
  // and no error.
  if (n < 0) return valid;
  return std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(n));
}

std::string nfkc(std::string_view text) {
  return map_text(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
}

// NFKC, then full case folding, then NFKD: the form the skeleton walks.
std::u32string skeleton_form(std::string_view name) {
  // The last step splits accented letters into a base letter and marks, which lets the skeletons
  // drop the marks: a capital E with an acute accent folds to the small letter, then splits into
  // "e" and U+0301.
  const std::string folded = map_text(nfkc(name), UTF8PROC_CASEFOLD);
  return decode(map_text(folded, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
}

utf8proc_category_t category(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

// White space as the client's scripting runtime sees it: space separators
// and the whitespace, paragraph and segment bidirectional classes.
bool is_space(char32_t cp) {
  if (category(cp) == UTF8PROC_CATEGORY_ZS) return true;
  const auto bidi = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->bidi_class;
  return bidi == UTF8PROC_BIDI_CLASS_WS || bidi == UTF8PROC_BIDI_CLASS_B || bidi == UTF8PROC_BIDI_CLASS_S;
}

bool is_mark(char32_t cp) {
  const auto c = category(cp);
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_MC || c == UTF8PROC_CATEGORY_ME;
}

bool is_alnum(char32_t cp) {
  const auto c = category(cp);
  // Both ranges rely on the order of utf8proc's category constants: the letter categories lie next
  // to each other, and so do the number categories.
  return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO) ||
         (c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO);
}

bool is_skipped_separator(char32_t cp) {
  return cp == U'_' || cp == U'-' || cp == U'.' || cp == U'\'' || cp == U'`' || cp == U'\u00B7';
}

const std::unordered_map<char32_t, char32_t>& confusables() {
  // Built once, on first use. Sources are written in lower case because the text looked up has
  // already been case folded.
  static const std::unordered_map<char32_t, char32_t> table = [] {
    const std::pair<char32_t, std::u32string_view> rows[] = {
        {U'a',
         U"\u0430\u03B1\u0251"
         U"4@"},
        {U'4', U"\u0447"},
        {U'b',
         U"\u0432\u044C\u03B2\u0185\uA7B5"
         U"8"},
        {U'c', U"\u0441\u03C2"},
        {U'd', U"\u0501\u0111"},
        {U'e',
         U"\u0435\u0451\u03B5"
         U"3"},
        {U'3', U"\u0437"},
        {U'g',
         U"\u0261"
         U"9"},
        {U'h', U"\u043D\u04BB\u0127"},
        {U'i', U"\u0456\u0457\u03B9\u0131\u0269"},
        {U'j', U"\u0458"},
        {U'k', U"\u043A\u03BA"},
        {U'l',
         U"\u04CF\u0142\u0140\u029F"
         U"1|!ij"},
        {U'm', U"\u043C"},
        {U'n', U"\u043F\u03B7"},
        {U'o',
         U"\u043E\u03BF\u03C3\u00F8\u1D0F"
         U"0"},
        {U'p', U"\u0440\u03C1"},
        {U'q', U"\u051B"},
        {U'r', U"\u0433"},
        {U's',
         U"\u0455"
         U"5$"},
        {U't',
         U"\u0442\u03C4"
         U"7"},
        {U'u', U"\u0438\u03BC\u03C5"},
        {U'v', U"\u03BD"},
        {U'w', U"\u051D\u03C9"},
        {U'x', U"\u0445\u03C7"},
        {U'y', U"\u0443\u03B3"},
        {U'z', U"\u03B6"},
    };
    std::unordered_map<char32_t, char32_t> out;
    for (const auto& [target, sources] : rows) {
      // emplace keeps the first entry, so a source listed under two targets would go to the
      // earlier row.
      for (char32_t source : sources) out.emplace(source, target);
    }
    return out;
  }();
  return table;
}

char32_t confusable_once(char32_t cp) {
  const auto& table = confusables();
  const auto it = table.find(cp);
  return it == table.end() ? cp : it->second;
}

// Twice, so chains such as U+0447 -> 4 -> a end on a letter.
char32_t confusable(char32_t cp) {
  return confusable_once(confusable_once(cp));
}

// Replaces from left to right and does not look at its own output again: "vvv" becomes "wv". The
// searched text must not be empty, or the loop would never advance.
void replace_all(std::u32string& text, std::u32string_view from, std::u32string_view to) {
  std::u32string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::u32string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos);
  text = std::move(out);
}

std::u32string collapse_blanks(const std::u32string& text) {
  std::u32string out;
  bool pending_blank = false;
  for (char32_t cp : text) {
    if (is_space(cp)) {
      // A blank is only remembered here and written once another character follows. Leading and
      // trailing blanks therefore vanish and a run shrinks to one space.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(U' ');
    pending_blank = false;
    out.push_back(cp);
  }
  return out;
}

// The bar both opens and closes a tag, as in "|abc|", so it appears in both tests.
bool is_tag_opener(char32_t cp) {
  return cp == U'[' || cp == U'(' || cp == U'{' || cp == U'<' || cp == U'|';
}
bool is_tag_closer(char32_t cp) {
  return cp == U']' || cp == U')' || cp == U'}' || cp == U'>' || cp == U'|';
}

constexpr std::size_t MAX_TAG_INSIDE = 16;

struct Tag {
  std::size_t begin = 0;  // the opener
  std::size_t end = 0;    // one past the closer
  std::u32string inside;  // blanks around it included; skeletons drop them
};

// Tags found left to right without overlap. Inside a tag nothing closes, so
// the closer is the first one after the opener; the run between them may be
// padded with blanks and holds 1 to 16 other characters.
std::vector<Tag> find_tags(const std::u32string& text) {
  std::vector<Tag> tags;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_tag_opener(text[i])) {
      ++i;
      continue;
    }
    std::size_t close = i + 1;
    while (close < text.size() && !is_tag_closer(text[close])) ++close;
    // An unclosed, empty or overlong run is no tag, and the search moves on by one character only.
    // In "||abc|" the first two bars enclose nothing, but the second one still opens the tag
    // "abc".
    if (close < text.size() && close > i + 1) {
      std::u32string_view run(text.data() + i + 1, close - i - 1);
      const auto first = std::find_if_not(run.begin(), run.end(), is_space);
      // base() turns the reverse iterator into a forward one just past the last character that is
      // not blank. In an all-blank run it is the beginning while first is the end, hence the first
      // < last test.
      const auto last = std::find_if_not(run.rbegin(), run.rend(), is_space).base();
      const auto core = first < last ? static_cast<std::size_t>(last - first) : 0;
      if (core <= MAX_TAG_INSIDE) {
        tags.push_back(Tag{i, close + 1, std::u32string(run)});
        i = close + 1;
        continue;
      }
    }
    ++i;
  }
  return tags;
}

std::set<std::string> reserved_keys(std::span<const std::string> extra_reserved) {
  std::set<std::string> keys;
  for (std::string_view word : RESERVED_NAMES) keys.insert(_alnum_skeleton(word));
  for (const std::string& word : extra_reserved) keys.insert(_alnum_skeleton(word));
  // A word without letters or digits has an empty key, which would make every name made of
  // punctuation alone count as reserved.
  keys.erase("");
  return keys;
}

const std::set<std::string>& reserved_tag_keys() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> out;
    for (std::string_view word : RESERVED_TAGS) out.insert(_alnum_skeleton(word));
    return out;
  }();
  return keys;
}

std::string strip(std::string_view text) {
  const std::u32string cps = decode(text);
  const auto first = std::find_if_not(cps.begin(), cps.end(), is_space);
  const auto last = std::find_if_not(cps.rbegin(), cps.rend(), is_space).base();
  return first < last ? encode(std::u32string_view(&*first, static_cast<std::size_t>(last - first)))
                      : std::string();
}

// Names that look alike share one skeleton, so the set can be smaller than the number of players.
std::set<std::string> used_skeletons(std::span<const OnlineName> players) {
  std::set<std::string> used;
  for (const OnlineName& player : players) used.insert(name_skeleton(player.name));
  return used;
}

}  // namespace

std::string _truncate_utf8(std::string_view value, std::ptrdiff_t limit) {
  // The repair comes first so that only a character split by the cut makes the text invalid.
  // Cutting "a" plus a two-byte letter to 2 bytes leaves half a letter, which the loop below
  // removes to give "a". A negative limit counts as 0.
  const std::string valid = replace_invalid_utf8(value);
  std::string out = valid.substr(0, static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, limit)));
  while (!out.empty() && !is_valid_utf8(out)) out.pop_back();
  return out;
}

bool _is_invisible(char32_t character) {
  switch (category(character)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      break;
  }
  // Hangul fillers and the blank braille pattern render as nothing.
  return character == U'\u115F' || character == U'\u1160' || character == U'\u2800' ||
         character == U'\u3164' || character == U'\uFFA0';
}

std::string _safe_base_name(std::string_view requested) {
  // Only the head of the text can reach the 15 bytes of a name, so a long
  // request is cut before it costs a normalisation of all of it.
  std::u32string kept;
  for (char32_t cp : decode(nfkc(cut_code_points(requested, NORMALISE_TEXT_LIMIT)))) {
    // Tabs and line breaks are control characters and thus also invisible, so the blank test goes
    // first. They survive as blanks and keep the words on either side apart.
    if (is_space(cp) || !_is_invisible(cp)) kept.push_back(cp);
  }
  const std::u32string collapsed = collapse_blanks(kept);
  // This is also true for an empty text, so a request with nothing visible in it gets the fallback
  // name as well.
  const bool only_marks =
      std::all_of(collapsed.begin(), collapsed.end(), [](char32_t cp) { return cp == U' ' || is_mark(cp); });
  if (only_marks) return std::string(FALLBACK_NAME);
  std::string cut = _truncate_utf8(encode(collapsed), MAX_PLAYER_NAME_BYTES);
  return cut.empty() ? std::string(FALLBACK_NAME) : cut;
}

// Reduces a name to what it looks like: "Adm1n" and "admin" both give "admln", because 1 and i
// both turn into l. Equal skeletons mean the names count as the same.
std::string name_skeleton(std::string_view name) {
  std::u32string out;
  for (char32_t cp : skeleton_form(name)) {
    if (_is_invisible(cp) || is_mark(cp) || is_space(cp) || is_skipped_separator(cp)) continue;
    out.push_back(confusable(cp));
  }
  // Letter pairs are joined after the single characters have been mapped, so U+0433 U+043F first
  // becomes "rn" and then "m".
  replace_all(out, U"rn", U"m");
  replace_all(out, U"vv", U"w");
  return encode(out);
}

// Filters after the look-alikes are mapped, so symbols that stand for letters are kept: "@dm!n"
// and "[admin]" both give "admln".
std::string _alnum_skeleton(std::string_view name) {
  std::u32string out;
  for (char32_t cp : decode(name_skeleton(name))) {
    if (is_alnum(cp)) out.push_back(cp);
  }
  return encode(out);
}

// Like name_skeleton, but blanks and separators stay and letter pairs are not joined. A label
// "Bot-" therefore does not match the start of "Bottle", which it would if the dash were dropped.
std::string _fold_keep_separators(std::string_view text) {
  std::u32string out;
  for (char32_t cp : skeleton_form(text)) {
    if (is_space(cp)) {
      out.push_back(U' ');
      continue;
    }
    if (_is_invisible(cp) || is_mark(cp)) continue;
    out.push_back(confusable(cp));
  }
  return encode(collapse_blanks(out));
}

bool is_reserved_name(std::string_view name, std::span<const std::string> extra_reserved) {
  const std::set<std::string> keys = reserved_keys(extra_reserved);
  if (keys.contains(_alnum_skeleton(name))) return true;
  // NFKC turns full-width brackets such as U+FF3B into plain ones, so tags written with them are
  // found too. The words from RESERVED_TAGS count only inside a tag, not as a whole name.
  for (const Tag& tag : find_tags(decode(nfkc(name)))) {
    const std::string inside = _alnum_skeleton(encode(tag.inside));
    if (keys.contains(inside) || reserved_tag_keys().contains(inside)) return true;
  }
  return false;
}

bool poses_as_bot(std::string_view name, std::string_view bot_label) {
  const std::string label = strip(bot_label);
  const std::string label_key = _alnum_skeleton(label);
  // An empty label would be the beginning of every name, so without a usable label no name poses
  // as a bot.
  if (label_key.empty()) return false;
  const std::u32string label_form = decode(nfkc(label));
  const std::vector<Tag> label_tags = find_tags(label_form);
  // True only when one tag covers the whole label, as with "[BOT]". The word is then looked for in
  // tags anywhere in the name and with any brackets, so "Joe (b0t)" matches; other labels are
  // compared with the start of the name only.
  const bool label_is_tag =
      label_tags.size() == 1 && label_tags[0].begin == 0 && label_tags[0].end == label_form.size();
  if (label_is_tag) {
    const std::vector<Tag> tags = find_tags(decode(nfkc(name)));
    return std::any_of(tags.begin(), tags.end(),
                       [&](const Tag& tag) { return _alnum_skeleton(encode(tag.inside)) == label_key; });
  }
  return _fold_keep_separators(name).starts_with(_fold_keep_separators(label));
}

// Only the body is shortened to make room; the head stays whole. With 15 bytes and an empty head,
// "~2" leaves 13 bytes for the body. Names are compared by skeleton, in which the "~" and the
// differences between digits survive, so each number gives a new candidate.
std::string _unique_with_suffix(std::string_view head, std::string_view body,
                                const std::set<std::string>& used) {
  const auto room =
      static_cast<std::ptrdiff_t>(MAX_PLAYER_NAME_BYTES) - static_cast<std::ptrdiff_t>(head.size());
  std::string candidate = std::string(head) + _truncate_utf8(body, room);
  if (!used.contains(name_skeleton(candidate))) return candidate;
  for (int n = 2; n <= 9999; ++n) {
    const std::string suffix = fmt::format("~{}", n);
    candidate =
        std::string(head) + _truncate_utf8(body, room - static_cast<std::ptrdiff_t>(suffix.size())) + suffix;
    // A head near the limit leaves no room for a long suffix; such a name
    // would not fit on the wire, and no longer suffix fits either.
    if (candidate.size() > MAX_PLAYER_NAME_BYTES) break;
    if (!used.contains(name_skeleton(candidate))) return candidate;
  }
  // The last resort is one letter and 13 digits, 14 bytes in all: a set of 12 skeletons gives
  // "P0000000000012".
  return fmt::format("P{:013d}", used.size());
}

std::string allocate_unique_player_name(std::string_view requested, std::span<const OnlineName> players,
                                        std::span<const std::string> extra_reserved,
                                        std::string_view bot_label) {
  // Cleaning comes before the checks, so they judge the shortened text that would be shown and not
  // the raw request.
  std::string base = _safe_base_name(requested);
  if (is_reserved_name(base, extra_reserved) || poses_as_bot(base, bot_label)) {
    base = FALLBACK_NAME;
  } else {
    // An admin's look-alike gets no "~N" variant of the admin's name.
    const std::string key = name_skeleton(base);
    const bool mimics_admin = std::any_of(players.begin(), players.end(), [&](const OnlineName& player) {
      return player.admin && name_skeleton(player.name) == key;
    });
    if (mimics_admin) base = FALLBACK_NAME;
  }
  // The fallback name goes through this step too, so several players can end up with numbered
  // forms of it. Every entry in players counts as taken, including one for the requester.
  return _unique_with_suffix("", base, used_skeletons(players));
}

std::string allocate_bot_display_name(std::string_view base, std::string_view prefix,
                                      std::span<const OnlineName> players) {
  // 15 - 3 bytes, so the label survives whole next to a suffix up to "~99".
  const std::string label = _truncate_utf8(prefix, static_cast<std::ptrdiff_t>(MAX_PLAYER_NAME_BYTES) - 3);
  // The base name is cleaned like a player's, but the reserved word and bot label checks are left
  // out, since this name is meant to carry the label.
  return _unique_with_suffix(label, _safe_base_name(base), used_skeletons(players));
}

bool name_matches_query(std::string_view name, std::string_view query) {
  // Every name starts with an empty text, so without this test an empty query would match
  // everyone.
  if (query.empty()) return false;
  const std::string lowered_name = map_text(name, UTF8PROC_STABLE | UTF8PROC_CASEFOLD);
  const std::string lowered_query = map_text(query, UTF8PROC_STABLE | UTF8PROC_CASEFOLD);
  // Only case is levelled out here, not look-alikes: "ADM" finds "admin", but "adm1n" does not.
  return lowered_name.starts_with(lowered_query);
}

namespace {

// Beyond the shared escapes: every character that shows as nothing or as a
// blank other than the space.
bool unprintable_in_name(char32_t cp) {
  // The range relies on the space, line and paragraph separator categories following one another
  // in utf8proc. The plain space is exempt, so ordinary names stay readable in the log.
  return cp != U' ' && (_is_invisible(cp) ||
                        (category(cp) >= UTF8PROC_CATEGORY_ZS && category(cp) <= UTF8PROC_CATEGORY_ZP));
}

}  // namespace

std::string quoted_client_text(std::string_view text) {
  return log_repr(text, &unprintable_in_name);
}

bool log_player_rename(std::string_view requested, std::string_view allocated) {
  // The texts are compared byte by byte, so even a trimmed blank counts as a rename. The result
  // tells the caller whether a line was logged.
  if (requested == allocated) return false;
  static Logger& logger = get_logger("session.connection");
  logger.info("Renamed duplicate/unsafe player {} to {}", quoted_client_text(requested),
              quoted_client_text(allocated));
  return true;
}

}  // namespace tf
