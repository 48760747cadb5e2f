/*
 * Holds a TOML configuration as editable text and describes it for a settings form. Construction
 * scans the raw text for comments, because descriptions, groups and commented-out examples are not
 * part of the parsed values. describe then joins those notes with the current values from edit_
 * and picks a kind and choices for each key. Form input travels the other way: coerce turns it
 * into a value that fits the KeySpec, and set writes it through edit_. The notes come from the
 * original text and are not read again after an edit.
 */
#include "host/config_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "base/pyfmt.h"
#include "gamedata/game_rules.h"
#include "host/config_toml_edit.h"
#include "runtime/config_file.h"

namespace tf::host {

// Choices for text keys, looked up by section and key when the caller's own table has no entry. An
// empty string is a real choice and is shown as "(blank)".
const EnumTable STATIC_ENUMS = {
    {{"bots", "population_mode"}, {"backfill", "fixed", "admin"}},
    {{"bots", "difficulty"}, {"casual", "normal", "hard", "mixed"}},
    {{"bots", "worker"}, {"thread", "process"}},
    {{"bots", "behavior_version"}, {"cooperative", "classic"}},
    {{"network", "worldupdate_delivery"}, {"split", "sequenced"}},
    {{"game", "movement_authority"}, {"server", "client"}},
    {{"game", "map_sync_mode"}, {"full", "auto"}},
    {{"logging", "level"}, {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}},
    {{"map_creator", "terrain"},
     {"", "desert", "lunar", "mountain", "grassland", "temple", "urban", "marsh", "snowy", "water"}},
    {{"map_creator", "target_mode"}, {"", "tdm", "ctf", "dem", "mh", "oc", "tc", "vip", "zom", "dia"}},
};

namespace {

constexpr std::string_view DOC_BLANKS = " \t\r\n\f\v";

// The blanks include the carriage return, so lines ending in CRLF lose it here. Text made only of
// blanks gives an empty string.
std::string doc_trim(std::string_view text) {
  const size_t first = text.find_first_not_of(DOC_BLANKS);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(DOC_BLANKS);
  return std::string(text.substr(first, last - first + 1));
}

std::string join_comment_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Decides what a non-text value means for a switch: zero and empty containers are false, and a
// value of type other is true.
bool truth_value(const ConfigValue& value) {
  switch (value.type()) {
    case ConfigValue::Type::boolean:
      return value.as_boolean();
    case ConfigValue::Type::integer:
      return value.as_integer() != 0;
    case ConfigValue::Type::floating:
      return value.as_floating() != 0.0;
    case ConfigValue::Type::text:
      return !value.as_text().empty();
    case ConfigValue::Type::array:
    case ConfigValue::Type::table:
      return !value.empty();
    case ConfigValue::Type::other:
      return true;
  }
  return false;
}

// Digits with single underscores between them, the way long numbers are
// often typed (1_000).
std::optional<std::string> without_digit_separators(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '_') {
      out += text[i];
      continue;
    }
    const bool between = i > 0 && i + 1 < text.size() &&
                         std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
                         std::isdigit(static_cast<unsigned char>(text[i + 1]));
    // "1_000" becomes "1000", while "_1", "1_" and "1__0" are refused, since each underscore needs
    // a digit on both sides.
    if (!between) return std::nullopt;
  }
  return out;
}

// Reads a whole number typed by a user, with blanks around it, one sign and digit separators
// allowed: " +1_000 " gives 1000. Anything else, including a number beyond 64 bits, gives nullopt.
std::optional<std::int64_t> parse_int_input(std::string_view raw) {
  const std::string trimmed = doc_trim(raw);
  std::optional<std::string> text = without_digit_separators(trimmed);
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a minus but no plus, so only the minus is put back. Parsing it together with
  // the digits lets the lowest 64-bit value through, whose positive form would overflow.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (error != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return value;
}

// Accepts what from_chars reads as a double, plus a leading plus sign and digit separators. The
// sign is taken off first and applied to the result at the end.
std::optional<double> parse_float_input(std::string_view raw) {
  const std::string trimmed = doc_trim(raw);
  std::optional<std::string> text = without_digit_separators(trimmed);
  if (!text || text->empty()) return std::nullopt;
  std::string_view body = *text;
  const bool negative = body.front() == '-';
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  // A second sign must be refused here, because from_chars would accept the rest of "+-1" as -1.
  // The parenthesis test shuts out the long "nan(...)" form.
  if (body.empty() || body.front() == '+' || body.front() == '-' ||
      body.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Input with anything left after the number, such as "5 s", is refused as a whole.
  if (end != body.data() + body.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Too large reads as inf and too small as 0.0.
    value = std::isinf(value) || std::fabs(value) > 1.0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Shows refused input in coerce's error message: text as typed, other values in TOML form.
std::string quoted_widget_input(const ConfigValue& raw) {
  return "'" + (raw.is_text() ? raw.as_text() : format_toml_value(raw)) + "'";
}

// Tries the text as a TOML value and, after each failure, cuts it at the last '#' and tries again.
// The text gets shorter every time, so the loop ends. "5 seconds # default" fails, "5 seconds"
// fails too, and with no '#' left the result is nullopt, so the caller keeps the line as prose.
std::optional<ConfigValue> parse_comment_example(std::string text) {
  while (true) {
    try {
      return parse_toml_value(text);
    } catch (const std::invalid_argument&) {
    }
    const size_t hash = text.rfind('#');
    if (hash == std::string::npos) return std::nullopt;
    text = doc_trim(std::string_view(text).substr(0, hash));
  }
}

// Menu choices for a game rule, matching the forms the rule loader accepts.
std::vector<KeyChoice> rule_menu_choices(std::string_view key, const ConfigValue& current) {
  std::vector<KeyChoice> out;
  const RuleDefinition* rule = find_rule_definition(key);
  if (rule == nullptr) return out;
  const bool plain_switch = std::all_of(rule->choices.begin(), rule->choices.end(),
                                        [](const RuleValue& c) { return std::holds_alternative<bool>(c); });
  // A rule whose choices are all booleans needs no menu. The empty result makes apply_key_choices
  // leave the key's kind alone.
  if (plain_switch) return out;
  // The choices take the form the file already uses: text if the current value is text, otherwise
  // a boolean or number. Picking one therefore does not switch the key between the two styles.
  const bool as_text = current.is_text();
  for (const RuleValue& choice : rule->choices) {
    if (std::holds_alternative<bool>(choice)) {
      out.push_back({"OFF", as_text ? ConfigValue::make_text("OFF") : ConfigValue::make_boolean(false)});
    } else if (const double* number = std::get_if<double>(&choice)) {
      if (key == "RULE_SPAWN_PROTECTION_TIME") {
        // Times are labelled in whole seconds: 3.0 shows as "3 s" and is stored as "3" or 3.0,
        // while zero shows as "OFF".
        const long long seconds = static_cast<long long>(*number);
        const std::string text = *number == 0.0 ? std::string("OFF") : fmt::format("{}", seconds);
        out.push_back({*number == 0.0 ? std::string("OFF") : fmt::format("{} s", seconds),
                       as_text ? ConfigValue::make_text(text) : ConfigValue::make_floating(*number)});
      } else {
        // Rounding comes before the cast because 0.29 * 100.0 is slightly below 29 in binary and
        // would be cut to 28%.
        const std::string label = fmt::format("{}%", static_cast<long long>(py_round(*number * 100.0)));
        out.push_back({label, as_text ? ConfigValue::make_text(label) : ConfigValue::make_floating(*number)});
      }
    } else {
      const std::int64_t whole = std::get<std::int64_t>(choice);
      const std::string label = fmt::format("{}", whole);
      out.push_back({label, as_text ? ConfigValue::make_text(label) : ConfigValue::make_integer(whole)});
    }
  }
  return out;
}

// Turns a key into an "enum" when a list of choices applies. The caller's table wins over
// STATIC_ENUMS, and both serve only text values; otherwise a RULE_ key in game_rules may get a
// menu from its rule definition. If nothing applies, the kind set by the caller stays.
void apply_key_choices(KeySpec& spec, const ConfigValue& value, const EnumTable* extra) {
  const std::pair<std::string, std::string> id{spec.section, spec.key};
  const std::vector<std::string>* listed = nullptr;
  if (extra != nullptr) {
    if (auto found = extra->find(id); found != extra->end()) listed = &found->second;
  }
  if (listed == nullptr) {
    if (auto found = STATIC_ENUMS.find(id); found != STATIC_ENUMS.end()) listed = &found->second;
  }
  if (listed != nullptr && value.is_text()) {
    std::vector<std::string> values = *listed;
    // A current value outside the list is put in front, so the form can show it and coerce accepts
    // it unchanged.
    if (std::find(values.begin(), values.end(), value.as_text()) == values.end()) {
      values.insert(values.begin(), value.as_text());
    }
    spec.choices.clear();
    for (const std::string& v : values)
      spec.choices.push_back({v.empty() ? "(blank)" : v, ConfigValue::make_text(v)});
    spec.kind = "enum";
    return;
  }
  if (spec.section == "game_rules" && spec.key.starts_with("RULE_")) {
    std::vector<KeyChoice> choices = rule_menu_choices(spec.key, value);
    if (!choices.empty()) {
      spec.choices = std::move(choices);
      spec.kind = "enum";
    }
  }
}

// A key starting with a digit is not recognised in the comment scan, though digits may follow the
// first character.
bool comment_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool comment_name_char(char c, bool hyphen) {
  return comment_name_start(c) || (c >= '0' && c <= '9') || (hyphen && c == '-');
}

// "name = ..." at the start of a line: the name (hyphens only when allowed)
// and, when asked for, the non-empty text after the equals sign.
bool split_comment_assignment(std::string_view line, bool hyphen, std::string& name, std::string* value) {
  if (line.empty() || !comment_name_start(line.front())) return false;
  size_t pos = 1;
  while (pos < line.size() && comment_name_char(line[pos], hyphen)) ++pos;
  // The name is written before the equals sign is checked, so it means something only when the
  // function returns true.
  name.assign(line.substr(0, pos));
  while (pos < line.size() && DOC_BLANKS.find(line[pos]) != std::string_view::npos) ++pos;
  if (pos >= line.size() || line[pos] != '=') return false;
  if (value == nullptr) return true;
  ++pos;
  while (pos < line.size() && DOC_BLANKS.find(line[pos]) != std::string_view::npos) ++pos;
  value->assign(line.substr(pos));
  // "name =" with nothing after it is no assignment when the caller asked for the value.
  return !value->empty();
}

// The name inside a "[name]" or "[[name]]" line, which may end in a comment.
bool comment_header_name(std::string_view line, std::string& name) {
  if (line.empty() || line.front() != '[') return false;
  // Starts after one or two opening brackets, so "[a.b]" and "[[a.b]]" both yield "a.b".
  size_t pos = line.size() > 1 && line[1] == '[' ? 2 : 1;
  const size_t first = pos;
  const auto allowed = [](char c) {
    return comment_name_char(c, true) || c == '.' || c == '"' || c == '\'' || c == ' ';
  };
  while (pos < line.size() && allowed(line[pos])) ++pos;
  // An empty name, or a character not allowed in one, ends the match. A row such as "[1, 2],"
  // inside a longer array is refused at its comma.
  if (pos == first || pos >= line.size() || line[pos] != ']') return false;
  name.assign(line.substr(first, pos - first));
  ++pos;
  if (pos < line.size() && line[pos] == ']') ++pos;
  while (pos < line.size() && DOC_BLANKS.find(line[pos]) != std::string_view::npos) ++pos;
  // Only blanks or a comment may follow the closing brackets.
  return pos == line.size() || line[pos] == '#';
}

// Walks the tables depth first and lists dotted names, each parent before its children. Keys
// directly at the root belong to no listed section.
void list_shown_sections(const toml::table& table, const std::string& prefix, std::vector<std::string>& out) {
  for (const TomlItem& item : ordered_items(table)) {
    if (!is_ordinary_table(*item.value)) continue;
    const toml::table& sub = *item.value->as_table();
    const std::string name =
        prefix.empty() ? std::string(item.key->str()) : prefix + "." + std::string(item.key->str());
    bool plain = false;
    bool nested = false;
    for (auto&& [key, value] : sub) {
      if (is_ordinary_table(value) || is_table_array(value)) {
        nested = true;
      } else {
        plain = true;
      }
    }
    // A table that holds nothing but other tables is left out, while an empty one is listed. With
    // only [a.b] in the file, "a" is skipped and "a.b" appears.
    if (plain || !nested) out.push_back(name);
    list_shown_sections(sub, name, out);
  }
}

}  // namespace

// Compares values across number types, so true, 1 and 1.0 are all equal. Arrays must match in
// order; tables match by key, whatever their order. Other values of different types are unequal,
// so the text "1" does not equal 1.
bool loose_equal(const ConfigValue& a, const ConfigValue& b) {
  const auto numeric = [](const ConfigValue& v) { return v.is_boolean() || v.is_number(); };
  const auto number = [](const ConfigValue& v) {
    return v.is_boolean() ? (v.as_boolean() ? 1.0 : 0.0) : v.as_number();
  };
  if (numeric(a) && numeric(b)) {
    // Integers are compared as integers because a double cannot tell large neighbours apart, such
    // as 9007199254740992 and 9007199254740993.
    if (a.is_integer() && b.is_integer()) return a.as_integer() == b.as_integer();
    return number(a) == number(b);
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!loose_equal(a.items()[i], b.items()[i])) return false;
    }
    return true;
  }
  if (a.is_table()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const ConfigValue* other = b.find(a.keys()[i]);
      if (other == nullptr || !loose_equal(a.items()[i], *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::string KeySpec::help_text() const {
  if (description.empty()) return inline_note;
  if (inline_note.empty()) return description;
  return description + "\n" + inline_note;
}

// Makes a heading from the dotted name: "map_creator.extra_items" reads "map creator / extra
// items".
std::string SectionSpec::title() const {
  std::string out;
  for (char c : name) {
    if (c == '_') {
      out += ' ';
    } else if (c == '.') {
      out += " / ";
    } else {
      out += c;
    }
  }
  return out;
}

ConfigDocument::ConfigDocument(std::string text, std::optional<std::filesystem::path> path)
    : path_(std::move(path)), original_text_(text), edit_(std::make_unique<TomlEditText>(std::move(text))) {
  read_comments(original_text_);
}

// The destructor and moves are defined here, where TomlEditText is a complete type, because
// deleting it through edit_ needs that.
ConfigDocument::~ConfigDocument() = default;
ConfigDocument::ConfigDocument(ConfigDocument&&) noexcept = default;
ConfigDocument& ConfigDocument::operator=(ConfigDocument&&) noexcept = default;

// Reads the file and builds the document. A file that cannot be read throws filesystem_error with
// the path and the system error.
ConfigDocument ConfigDocument::load(const std::filesystem::path& path) {
  std::error_code error;
  std::optional<std::string> text = read_config_file(path, error);
  if (!text) {
    // The loader's clause names the bound; the system's own message says the rest.
    const std::string what = error == std::errc::file_too_large
                                 ? "cannot read the configuration: " + config_read_failure(error)
                                 : std::string("cannot read the configuration");
    throw std::filesystem::filesystem_error(what, path, error);
  }
  return ConfigDocument(std::move(*text), path);
}

const std::string& ConfigDocument::text() const {
  return edit_->text();
}

// Goes through the raw text line by line. Comment lines collect in pending until a key, a section
// header or a commented-out example claims them as its description; a blank line drops them and
// ends the current group. Lines that match no form, such as the inside of a long array, change
// nothing.
void ConfigDocument::read_comments(std::string_view text) {
  // A UTF-8 byte order mark would hide the first character of the first line from the tests below.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string section;
  std::vector<std::string> pending;
  std::string group;
  size_t start = 0;
  // The test includes the end of the text so that a last line without a newline is still read; the
  // break at the bottom then stops the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = doc_trim(text.substr(start, end - start));
    start = end + 1;
    std::string name;
    std::string rest;
    if (line.empty()) {
      pending.clear();
      group.clear();
    } else if (line.front() == '#') {
      std::string body = line.substr(1);
      // Only one space is removed, so deeper indentation in a comment survives in the help text.
      if (!body.empty() && body.front() == ' ') body.erase(0, 1);
      std::optional<ConfigValue> example;
      // A comment counts as an example only inside a section and only when its right side parses
      // as TOML. Other comments are prose and go to pending.
      if (!section.empty() && split_comment_assignment(doc_trim(body), false, name, &rest))
        example = parse_comment_example(rest);
      if (example) {
        const std::pair<std::string, std::string> id{section, name};
        // The first mention of a key wins: an example never replaces an earlier example or the
        // notes of a real key.
        if (comments_.find(id) == comments_.end()) {
          comments_[id] = KeyComment{join_comment_lines(pending), group, true, std::move(example)};
          example_order_.push_back(id);
        }
        pending.clear();
      } else {
        pending.push_back(body);
      }
    } else if (comment_header_name(line, name)) {
      // Quotes are dropped so that the stored name has the same plain dotted form as the names
      // from list_shown_sections.
      name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return c == '"' || c == '\''; }),
                 name.end());
      section = doc_trim(name);
      section_descriptions_[section] = join_comment_lines(pending);
      pending.clear();
      group.clear();
    } else if (split_comment_assignment(line, true, name, nullptr)) {
      const std::string description = join_comment_lines(pending);
      // A described key opens a group for the keys right below it. With "# Ports" above a and b on
      // the next line, a gets the description "Ports", and b gets no description but the group
      // "Ports".
      if (!description.empty()) group = description;
      KeyComment& entry = comments_[{section, name}];
      entry.description = description;
      entry.group = description.empty() ? group : std::string();
      // A real key takes over an entry made by an earlier example. The example stays stored, so
      // this flag is what keeps describe from offering it as optional.
      entry.optional = false;
      pending.clear();
    }
    if (end == text.size()) break;
  }
}

// Returns a pointer into comments_, which the document owns, or nullptr when the key has no entry.
const KeyComment* ConfigDocument::comment(std::string_view section, std::string_view key) const {
  const auto found = comments_.find({std::string(section), std::string(key)});
  return found == comments_.end() ? nullptr : &found->second;
}

bool ConfigDocument::has(std::string_view section, std::string_view key) const {
  const toml::table* table = edit_->find_table(split_section(section));
  return table != nullptr && table->contains(key);
}

// A missing section and a missing key both give nullopt.
std::optional<ConfigValue> ConfigDocument::get(std::string_view section, std::string_view key) const {
  const toml::table* table = edit_->find_table(split_section(section));
  if (table == nullptr) return std::nullopt;
  const toml::node* node = table->get(key);
  if (node == nullptr) return std::nullopt;
  return plain_value(*node);
}

ConfigValue ConfigDocument::get(std::string_view section, std::string_view key, ConfigValue fallback) const {
  std::optional<ConfigValue> value = get(section, key);
  return value ? std::move(*value) : std::move(fallback);
}

void ConfigDocument::set(std::string_view section, std::string_view key, const ConfigValue& value) {
  if (const std::optional<ConfigValue> current = get(section, key)) {
    // Writing an equal value is skipped, which leaves the text untouched. The type test is needed
    // because loose_equal treats 1 and 1.0 as the same, and a change from one to the other has to
    // be written.
    if (current->type() == value.type() && loose_equal(*current, value)) return;
  }
  edit_->assign(split_section(section), key, value);
}

void ConfigDocument::remove(std::string_view section, std::string_view key) {
  edit_->erase(split_section(section), key);
}

std::vector<std::string> ConfigDocument::section_names() const {
  std::vector<std::string> out;
  list_shown_sections(edit_->root(), "", out);
  return out;
}

// Lists each shown section with its present keys first, in file order, followed by the
// commented-out examples that are not set. The result is a snapshot and does not follow later
// edits.
std::vector<SectionSpec> ConfigDocument::describe(const EnumTable* extra_enums) const {
  std::vector<SectionSpec> out;
  for (const std::string& name : section_names()) {
    const toml::table* table = edit_->find_table(split_section(name));
    if (table == nullptr) continue;
    SectionSpec spec;
    spec.name = name;
    if (auto found = section_descriptions_.find(name); found != section_descriptions_.end()) {
      spec.description = found->second;
    }
    for (const TomlItem& item : ordered_items(*table)) {
      // Nested tables are not keys of this section; those with values of their own appear as
      // sections themselves.
      if (is_ordinary_table(*item.value) || is_table_array(*item.value)) continue;
      KeySpec key;
      key.section = name;
      key.key = std::string(item.key->str());
      const ConfigValue value = plain_value(*item.value);
      key.kind = kind_of(value);
      if (const KeyComment* note = comment(name, key.key)) {
        key.description = note->description;
        key.group = note->group;
      }
      key.inline_note = edit_->trailing_comment(*item.value);
      apply_key_choices(key, value, extra_enums);
      spec.keys.push_back(std::move(key));
    }
    for (const auto& id : example_order_) {
      // The table is the current one, so an example the user has since set shows up above as an
      // ordinary key and is skipped here.
      if (id.first != name || table->contains(id.second)) continue;
      const KeyComment& note = comments_.at(id);
      if (!note.optional || !note.example) continue;
      KeySpec key;
      key.section = name;
      key.key = id.second;
      key.kind = kind_of(*note.example);
      key.description = note.description;
      key.group = note.group;
      key.optional = true;
      // The example supplies the kind and the choices, as there is no stored value to take them
      // from.
      key.example = note.example;
      apply_key_choices(key, *note.example, extra_enums);
      spec.keys.push_back(std::move(key));
    }
    out.push_back(std::move(spec));
  }
  return out;
}

// Makes the plain keys of a section match the defaults and returns the names of those changed:
// first the ones set, in the defaults' order, then the ones removed. If either document lacks the
// section, nothing is changed and the list is empty.
std::vector<std::string> ConfigDocument::restore_section(std::string_view section,
                                                         const ConfigDocument& defaults) {
  const std::vector<std::string> parts = split_section(section);
  const toml::table* theirs = defaults.edit_->find_table(parts);
  if (theirs == nullptr || edit_->find_table(parts) == nullptr) return {};
  std::vector<std::string> changed;
  std::vector<std::string> default_keys;
  for (const TomlItem& item : ordered_items(*theirs)) {
    if (is_ordinary_table(*item.value) || is_table_array(*item.value)) continue;
    const std::string key(item.key->str());
    default_keys.push_back(key);
    const ConfigValue wanted = plain_value(*item.value);
    const std::optional<ConfigValue> current = get(section, key);
    // The comparison is loose, so a stored 5 is kept when the default is 5.0.
    if (current && loose_equal(*current, wanted)) continue;
    set(section, key, wanted);
    changed.push_back(key);
  }
  // Keys unknown to the defaults are gathered first and removed afterwards, so the table is not
  // altered while it is being walked.
  std::vector<std::string> extra;
  for (const TomlItem& item : ordered_items(*edit_->find_table(parts))) {
    if (is_ordinary_table(*item.value) || is_table_array(*item.value)) continue;
    const std::string key(item.key->str());
    if (std::find(default_keys.begin(), default_keys.end(), key) == default_keys.end()) extra.push_back(key);
  }
  for (const std::string& key : extra) {
    remove(section, key);
    changed.push_back(key);
  }
  return changed;
}

// Gives the kind names that coerce tests for. Values of type other, which have no kind of their
// own, are handled as "str".
std::string kind_of(const ConfigValue& value) {
  switch (value.type()) {
    case ConfigValue::Type::boolean:
      return "bool";
    case ConfigValue::Type::integer:
      return "int";
    case ConfigValue::Type::floating:
      return "float";
    case ConfigValue::Type::array:
      return "list";
    case ConfigValue::Type::table:
      return "table";
    case ConfigValue::Type::text:
    case ConfigValue::Type::other:
      return "str";
  }
  return "str";
}

// Writes a value as TOML on a single line, calling itself for array items and table values. Tables
// take the inline form, such as {a = 1}.
std::string format_toml_value(const ConfigValue& value) {
  switch (value.type()) {
    case ConfigValue::Type::boolean:
      return value.as_boolean() ? "true" : "false";
    case ConfigValue::Type::integer:
      return fmt::format("{}", value.as_integer());
    case ConfigValue::Type::floating:
      return py_float_repr(value.as_floating());
    case ConfigValue::Type::text: {
      std::string out = "\"";
      for (const char c : value.as_text()) {
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\f':
            out += "\\f";
            break;
          case '\r':
            out += "\\r";
            break;
          default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
              out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
            } else {
              out += c;
            }
        }
      }
      return out + "\"";
    }
    case ConfigValue::Type::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ", ";
        out += format_toml_value(value.items()[i]);
      }
      return out + "]";
    }
    case ConfigValue::Type::table: {
      std::string out = "{";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ", ";
        out += toml_key_text(value.keys()[i]) + " = " + format_toml_value(value.items()[i]);
      }
      return out + "}";
    }
    case ConfigValue::Type::other:
      return value.describe();
  }
  return {};
}

// Parses one value by placing it after "value = " in a small document. Empty or malformed text
// throws invalid_argument, never the parser's own exception.
ConfigValue parse_toml_value(std::string_view text) {
  const std::string trimmed = doc_trim(text);
  const auto refuse = [&]() { return std::invalid_argument("not a valid TOML value: '" + trimmed + "'"); };
  if (trimmed.empty()) throw refuse();
  toml::table document;
  try {
    document = toml::parse("value = " + trimmed);
  } catch (const toml::parse_error&) {
    throw refuse();
  }
  const toml::node* value = document.get("value");
  // Text with a line break could add more keys, as in "1" followed by a line "b = 2". The size
  // test refuses it.
  if (value == nullptr || document.size() != 1) throw refuse();
  return plain_value(*value);
}

ConfigValue coerce(const KeySpec& spec, std::string_view raw) {
  return coerce(spec, ConfigValue::make_text(std::string(raw)));
}

// Converts form input to the type named by spec.kind and throws invalid_argument, with the key's
// full name in most messages, when it does not fit. The result is not stored; the caller passes it
// to set.
ConfigValue coerce(const KeySpec& spec, const ConfigValue& raw) {
  const std::string name = spec.section + "." + spec.key;
  if (spec.kind == "bool") {
    if (!raw.is_text()) return ConfigValue::make_boolean(truth_value(raw));
    std::string word = doc_trim(raw.as_text());
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Any other word, including an empty one, means false; a switch does not refuse text.
    return ConfigValue::make_boolean(word == "1" || word == "true" || word == "yes" || word == "on");
  }
  if (spec.kind == "int") {
    // Only integers and text are taken, so 2.0 or true is refused and not converted.
    if (raw.is_integer()) return raw;
    const std::optional<std::int64_t> whole = raw.is_text() ? parse_int_input(raw.as_text()) : std::nullopt;
    if (!whole) throw std::invalid_argument(name + " must be a whole number");
    return ConfigValue::make_integer(*whole);
  }
  if (spec.kind == "float") {
    // An integer is widened here, so 5 entered for a float key is stored as 5.0.
    if (raw.is_number()) return ConfigValue::make_floating(raw.as_number());
    const std::optional<double> number = raw.is_text() ? parse_float_input(raw.as_text()) : std::nullopt;
    if (!number) throw std::invalid_argument(name + " must be a number");
    return ConfigValue::make_floating(*number);
  }
  if (spec.kind == "enum") {
    for (const KeyChoice& choice : spec.choices) {
      // Input may be the label shown or the value behind it. The choice's own value is returned,
      // so "(blank)" gives the empty string and 0 matched against false gives false.
      if ((raw.is_text() && raw.as_text() == choice.label) || loose_equal(raw, choice.value))
        return choice.value;
    }
    throw std::invalid_argument(name + ": " + quoted_widget_input(raw) + " is not one of the choices");
  }
  if (spec.kind == "list" || spec.kind == "table") {
    // Typed text must be valid TOML; parse_toml_value throws its own message otherwise. The checks
    // below then make sure it has the right container type.
    const ConfigValue value = raw.is_text() ? parse_toml_value(raw.as_text()) : raw;
    if (spec.kind == "list" && !value.is_array()) {
      throw std::invalid_argument(name + " must be an array like [\"a\", \"b\"]");
    }
    if (spec.kind == "table" && !value.is_table()) {
      throw std::invalid_argument(name + " must be an inline table like { a = 1 }");
    }
    return value;
  }
  // For the remaining kinds text is kept exactly as typed, blanks included, and other values are
  // stored as their TOML text.
  return raw.is_text() ? raw : ConfigValue::make_text(format_toml_value(raw));
}

// Returns the first candidate that is a regular file and loads without an exception. A failed one
// is passed over silently, so the order of the list sets the preference; nullopt means none could
// be used.
std::optional<ConfigDocument> load_defaults(const std::vector<std::filesystem::path>& candidates) {
  for (const std::filesystem::path& candidate : candidates) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
    try {
      return ConfigDocument::load(candidate);
    } catch (const std::exception&) {
      continue;
    }
  }
  return std::nullopt;
}

}  // namespace tf::host
