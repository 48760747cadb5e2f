/*
 * Checks that a configuration document can be edited in place: a change touches the bytes of its
 * own value and leaves comments, spacing, line ends and a byte-order mark alone. The same text is
 * also turned into a description for a settings page, with help taken from comments, choices for
 * known keys, and input converted to each key's type. Most tests compare complete text, since a
 * result with the right values but a changed layout would still be wrong. The last groups run
 * edits over the shipped configuration and over many table forms, parsing the result again each
 * time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/config_document.h"
#include "support/harness.h"

namespace tf::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Expects text with bare line feeds; a break that is already CRLF would end up with two carriage
// returns.
std::string with_crlf_breaks(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// CRLF line ends make an edit that writes a bare line feed visible in the comparisons. The sample
// also holds a multi-line array with a comment inside, two commented-out settings and a table
// whose parent has no header.
const std::string COMMENTED_SAMPLE = with_crlf_breaks(
    "# Tumbleforge settings\n"
    "\n"
    "# Who the server is.\n"
    "[server]\n"
    "# The game port.\n"
    "# UDP only.\n"
    "port = 27015   # keep the router in step\n"
    "max_players = 24\n"
    "\n"
    "# Shown after joining.\n"
    "# motd = \"hello\"\n"
    "# name = bare\n"
    "name = \"Test\"\n"
    "\n"
    "[bots]\n"
    "difficulty = \"extreme\"\n"
    "rotation = [\n"
    "  \"a\",\n"
    "  \"b\", # second\n"
    "]\n"
    "\n"
    "[game_rules]\n"
    "RULE_BLOCK_HEALTH = 1.0\n"
    "RULE_SPAWN_PROTECTION_TIME = 3.0\n"
    "RULE_TDM_SCORE_TARGET = 10\n"
    "\n"
    "[modes.tdm]\n"
    "time_limit = 600\n");

// The result points into the vector passed in, so that vector must outlive it. Callers keep the
// result of describe() in a local, or use the pointer within one expression. Null means that the
// section or the key is not there.
const KeySpec* find_key_spec(const std::vector<SectionSpec>& sections, const std::string& section,
                             const std::string& key) {
  for (const SectionSpec& spec : sections) {
    if (spec.name != section) continue;
    for (const KeySpec& k : spec.keys) {
      if (k.key == key) return &k;
    }
  }
  return nullptr;
}

std::vector<std::string> choice_labels(const KeySpec& spec) {
  std::vector<std::string> out;
  for (const KeyChoice& choice : spec.choices) out.push_back(choice.label);
  return out;
}

TEST(ConfigDocumentTest, UnchangedDocumentRendersTheLoadedBytes) {
  const ConfigDocument document(COMMENTED_SAMPLE);
  EXPECT_EQ(document.text(), COMMENTED_SAMPLE);
  EXPECT_FALSE(document.dirty());
  EXPECT_EQ(document.get("server", "port")->as_integer(), 27015);
  EXPECT_EQ(document.get("bots", "rotation")->items().size(), 2u);
  // Without a fallback the result is an optional. With one, as on the next line, it is the value
  // itself, and a missing section counts as a missing key.
  EXPECT_FALSE(document.get("server", "nosuch").has_value());
  EXPECT_EQ(document.get("nosuch", "port", ConfigValue::make_integer(5)).as_integer(), 5);
  EXPECT_TRUE(document.has("modes.tdm", "time_limit"));
  // The key belongs to modes.tdm. Its parent table exists only by implication and holds no such
  // key itself.
  EXPECT_FALSE(document.has("modes", "time_limit"));
  EXPECT_THROW(ConfigDocument("[server\nport = 1\n"), std::invalid_argument);
}

TEST(ConfigDocumentTest, SetChangesOnlyTheValueAndKeepsItsComment) {
  ConfigDocument document(COMMENTED_SAMPLE);
  document.set("server", "port", ConfigValue::make_integer(27015));
  document.set("server", "name", ConfigValue::make_text("Test"));
  // Arrays are compared by their elements, so this equal value leaves the three-line form and its
  // inner comment in place.
  document.set("bots", "rotation",
               ConfigValue::make_array({ConfigValue::make_text("a"), ConfigValue::make_text("b")}));
  EXPECT_FALSE(document.dirty()) << "equal values of the same type keep their written form";

  // The number is equal but the type is not, which is enough for the value to be rewritten as
  // 27015.0.
  document.set("server", "port", ConfigValue::make_floating(27015.0));
  EXPECT_TRUE(document.dirty());
  EXPECT_THAT(document.text(),
              HasSubstr("\r\nport = 27015.0   # keep the router in step\r\nmax_players = 24\r\n"));

  document.set("bots", "rotation", ConfigValue::make_array({ConfigValue::make_text("c")}));
  // The new value replaces everything from the opening to the closing bracket, so the comment
  // inside the old array goes with it.
  EXPECT_THAT(document.text(),
              HasSubstr("difficulty = \"extreme\"\r\nrotation = [\"c\"]\r\n\r\n[game_rules]"));
  EXPECT_EQ(document.get("bots", "rotation")->items()[0].as_text(), "c");

  // To keep the note, the edit must find where each value really ends. The first two run over
  // several lines, and the backslash before the closing quotes of the second is plain text in a
  // literal string. The third holds a letter of two bytes, so a column counted in characters would
  // miss the byte position.
  ConfigDocument strings(
      "[a]\n"
      "s = \"\"\"\nline1\nline2\"\"\" # note\n"
      "l = '''\nraw\\''' # other\n"
      "u = \"\u00fcber\" # wide\n");
  EXPECT_EQ(strings.describe()[0].keys[0].inline_note, "note");
  strings.set("a", "s", ConfigValue::make_text("x"));
  strings.set("a", "l", ConfigValue::make_text("y"));
  strings.set("a", "u", ConfigValue::make_integer(1));
  EXPECT_EQ(strings.text(), "[a]\ns = \"x\" # note\nl = \"y\" # other\nu = 1 # wide\n");

  // The mark takes three bytes ahead of the first line. It must not become part of the comment or
  // shift the place of an edit.
  ConfigDocument marked("\xEF\xBB\xBF# Who\n[server]\nport = 1 # mark\n");
  EXPECT_EQ(marked.section_descriptions().at("server"), "Who");
  marked.set("server", "port", ConfigValue::make_integer(2));
  EXPECT_EQ(marked.text(), "\xEF\xBB\xBF# Who\n[server]\nport = 2 # mark\n");
  ConfigDocument first_line("\xEF\xBB\xBFport = 1\n");
  first_line.set("", "port", ConfigValue::make_integer(2));
  EXPECT_EQ(first_line.text(), "\xEF\xBB\xBFport = 2\n");
  ConfigDocument bare_mark("\xEF\xBB\xBF[a]\n");
  // A key outside all tables has to go before the first header, or it would belong to [a]. It also
  // has to go after the mark, which must stay first in the text.
  bare_mark.set("", "top", ConfigValue::make_integer(1));
  EXPECT_EQ(bare_mark.text(), "\xEF\xBB\xBFtop = 1\n[a]\n");

  document.set("server", "port", ConfigValue::make_integer(27015));
  document.set("bots", "rotation",
               ConfigValue::make_array({ConfigValue::make_text("a"), ConfigValue::make_text("b")}));
  // The values are back to the loaded ones, yet the text is not. The document counts as changed by
  // its text.
  EXPECT_TRUE(document.dirty()) << "the multi-line array is now written on one line";
}

TEST(ConfigDocumentTest, SetAddsKeysAndTablesWithoutTouchingTheRest) {
  ConfigDocument document(COMMENTED_SAMPLE);
  // Neither this table nor a header for its parent exists yet, so a header has to be written.
  // Setting a key in "modes" below then adds to a table that so far is only implied.
  document.set("modes.vip", "time_limit", ConfigValue::make_integer(300));
  document.set("server", "password", ConfigValue::make_text("join \"me\""));
  document.set("modes", "note", ConfigValue::make_text("x"));
  EXPECT_EQ(document.get("modes.vip", "time_limit")->as_integer(), 300);
  EXPECT_EQ(document.get("server", "password")->as_text(), "join \"me\"");
  EXPECT_EQ(document.get("modes", "note")->as_text(), "x");
  EXPECT_EQ(document.get("modes.tdm", "time_limit")->as_integer(), 600);
  // A new key goes right after the last key of its table, ahead of the blank line, and uses the
  // document's CRLF. Quotes in the text are escaped.
  EXPECT_THAT(document.text(), HasSubstr("name = \"Test\"\r\npassword = \"join \\\"me\\\"\"\r\n\r\n[bots]"));
  EXPECT_THAT(document.text(), HasSubstr("\r\n[modes.vip]\r\ntime_limit = 300"));
  // Every line of the original text is still there, in order.
  const ConfigDocument again(document.text());
  EXPECT_EQ(again.get("modes.vip", "time_limit")->as_integer(), 300);

  ConfigDocument empty("");
  empty.set("modes.vip", "time_limit", ConfigValue::make_integer(1));
  // With nothing before it, the new header gets no blank line in front.
  EXPECT_EQ(empty.text(), "[modes.vip]\ntime_limit = 1\n");

  // The last line has no line break. One must be added first, or the new header would run on from
  // "port = 1".
  ConfigDocument no_break("[server]\nport = 1");
  no_break.set("game", "default_map", ConfigValue::make_text("hills"));
  EXPECT_EQ(no_break.text(), "[server]\nport = 1\n\n[game]\ndefault_map = \"hills\"\n");
}

TEST(ConfigDocumentTest, SetReachesInlineDottedAndImpliedTables) {
  // Each target is a table written in another way: an inline table with an entry, an empty one, a
  // table made by a dotted key, and a parent implied by a deeper header.
  ConfigDocument document(
      "[x]\n"
      "t = { a = 1 }\n"
      "e = {}\n"
      "d.a = 1\n"
      "[p.q]\n"
      "k = 1\n");
  document.set("x.t", "b", ConfigValue::make_integer(2));
  document.set("x.e", "c", ConfigValue::make_integer(3));
  document.set("x.d", "b", ConfigValue::make_integer(4));
  document.set("p", "z", ConfigValue::make_integer(5));
  // The additions keep to the form they find: the inline tables grow inside their braces, and the
  // dotted table gets another dotted line. The implied parent gets its own header at the end,
  // which TOML allows even after [p.q].
  EXPECT_EQ(document.text(),
            "[x]\n"
            "t = { a = 1, b = 2 }\n"
            "e = {c = 3}\n"
            "d.a = 1\n"
            "d.b = 4\n"
            "[p.q]\n"
            "k = 1\n"
            "\n"
            "[p]\n"
            "z = 5\n");
  // The first entry of the inline table takes its comma with it, so that "{ b = 2 }" stays valid.
  document.remove("x.t", "a");
  document.remove("x.d", "a");
  // Removing a key that is not there does nothing and does not throw.
  document.remove("x", "nosuch");
  EXPECT_EQ(document.get("x.t", "b")->as_integer(), 2);
  EXPECT_FALSE(document.has("x.t", "a"));
  EXPECT_THAT(document.text(), HasSubstr("t = { b = 2 }\ne = {c = 3}\nd.b = 4\n[p.q]"));

  // Values are never written over tables, and tables never under values.
  const std::string before = document.text();
  EXPECT_THROW(document.set("p", "q", ConfigValue::make_integer(1)), std::invalid_argument);
  // The path leads through c, which is the integer 3 and cannot hold keys.
  EXPECT_THROW(document.set("x.e.c", "k", ConfigValue::make_integer(1)), std::invalid_argument);
  EXPECT_THROW(document.set("x.t.sub", "k", ConfigValue::make_integer(2)), std::invalid_argument)
      << "an inline table cannot take a sub-table";
  // None of the refused calls may leave part of an edit in the text.
  EXPECT_EQ(document.text(), before);
}

TEST(ConfigDocumentTest, RemoveDropsTheWholeKeyLine) {
  ConfigDocument document(COMMENTED_SAMPLE);
  document.remove("bots", "rotation");
  document.remove("server", "max_players");
  EXPECT_FALSE(document.has("bots", "rotation"));
  // All four lines of the array go, while the blank line before the next header stays.
  EXPECT_THAT(document.text(), HasSubstr("difficulty = \"extreme\"\r\n\r\n[game_rules]"));
  EXPECT_THAT(document.text(), HasSubstr("port = 27015   # keep the router in step\r\n\r\n# Shown"));
}

TEST(ConfigDocumentTest, CommentsGiveDescriptionsGroupsNotesAndExamples) {
  const ConfigDocument document(COMMENTED_SAMPLE);
  EXPECT_EQ(document.section_descriptions().at("server"), "Who the server is.");
  const std::vector<SectionSpec> sections = document.describe();
  std::vector<std::string> names;
  for (const SectionSpec& section : sections) names.push_back(section.name);
  EXPECT_THAT(names, ElementsAre("server", "bots", "game_rules", "modes.tdm"));
  // In titles a dot becomes " / " and an underscore becomes a space.
  EXPECT_EQ(sections[3].title(), "modes / tdm");
  EXPECT_EQ(sections[2].title(), "game rules");

  const KeySpec* port = find_key_spec(sections, "server", "port");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->kind, "int");
  // The comment lines directly above a key are joined with line breaks to form its description.
  EXPECT_EQ(port->description, "The game port.\nUDP only.");
  EXPECT_EQ(port->group, "");
  EXPECT_EQ(port->inline_note, "keep the router in step");
  EXPECT_EQ(port->help_text(), "The game port.\nUDP only.\nkeep the router in step");

  const KeySpec* players = find_key_spec(sections, "server", "max_players");
  ASSERT_NE(players, nullptr);
  EXPECT_EQ(players->description, "");
  // This key follows port with no comment or blank line between them. The comment above port
  // therefore describes port and is handed on here as the group text, not as a description.
  EXPECT_EQ(players->group, "The game port.\nUDP only.");

  // "name = bare" is no example: it joins the next key's description.
  const KeySpec* name = find_key_spec(sections, "server", "name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->description, "name = bare");
  EXPECT_FALSE(name->optional);

  // The example comes after the present keys, with its own comment and no group.
  ASSERT_EQ(sections[0].keys.size(), 4u);
  // Three keys are present in the table, so the fourth and last entry is the one made from a
  // commented-out line.
  const KeySpec& motd = sections[0].keys.back();
  EXPECT_EQ(motd.key, "motd");
  EXPECT_TRUE(motd.optional);
  EXPECT_EQ(motd.kind, "str");
  EXPECT_EQ(motd.description, "Shown after joining.");
  EXPECT_EQ(motd.group, "");
  ASSERT_TRUE(motd.example.has_value());
  EXPECT_EQ(motd.example->as_text(), "hello");

  const KeySpec* rotation = find_key_spec(sections, "bots", "rotation");
  ASSERT_NE(rotation, nullptr);
  EXPECT_EQ(rotation->kind, "list");
  // The comment after the second element belongs to the array's inside and must not be taken for a
  // note on the key.
  EXPECT_EQ(rotation->inline_note, "");
}

TEST(ConfigDocumentTest, CommentEdgeCases) {
  const ConfigDocument document(
      "# top = 1\n"
      "[server]\n"
      "# port = 27015 # the game port\n"
      "# bogus = [1, \n"
      "name = \"x\"\n"
      "\n"
      "#  spaced\n"
      "## doubled\n"
      "[[series]]\n"
      "a = 1\n");
  const KeyComment* port = document.comment("server", "port");
  ASSERT_NE(port, nullptr);
  // The line is commented out but reads as a valid setting, even with a second comment after it,
  // so it counts as an example with the value 27015.
  EXPECT_TRUE(port->optional);
  EXPECT_EQ(port->example->as_integer(), 27015);
  // The bracket is never closed, so the line does not parse as a setting. It becomes ordinary
  // comment text for the next key, without its trailing space.
  EXPECT_EQ(document.comment("server", "name")->description, "bogus = [1,");
  EXPECT_EQ(document.comment("", "top"), nullptr) << "no example before the first header";
  // One "#" and at most one space after it are taken off. That leaves a space in front of "spaced"
  // and a "#" in front of "doubled".
  EXPECT_EQ(document.section_descriptions().at("series"), " spaced\n# doubled");
  // A present key that was an example keeps no example in the page.
  ConfigDocument edited("[server]\n# port = 1\nname = \"x\"\n");
  // Setting the key makes a real entry of it, so the page must no longer show it as optional.
  edited.set("server", "port", ConfigValue::make_integer(2));
  const std::vector<SectionSpec> sections = edited.describe();
  const KeySpec* present = find_key_spec(sections, "server", "port");
  ASSERT_NE(present, nullptr);
  EXPECT_FALSE(present->optional);
  EXPECT_FALSE(present->example.has_value());
}

TEST(ConfigDocumentTest, SectionsHoldingOnlySubTablesAreNotShown) {
  const ConfigDocument document(
      "top = 1\n"
      "[empty]\n"
      "[modes]\n"
      "[modes.ctf]\n"
      "x = 1\n"
      "[mixed]\n"
      "t = { a = 1 }\n"
      "[mixed.sub]\n"
      "[[series]]\n"
      "a = 1\n");
  // A table with no keys at all is listed, but [modes], which has only a sub-table, is not. Keys
  // before the first header and arrays of tables are left out too. The inline table counts as a
  // key, so [mixed] stays.
  EXPECT_THAT(document.section_names(), ElementsAre("empty", "modes.ctf", "mixed", "mixed.sub"));
  const std::vector<SectionSpec> sections = document.describe();
  ASSERT_EQ(sections.size(), 4u);
  ASSERT_EQ(sections[2].keys.size(), 1u);
  EXPECT_EQ(sections[2].keys[0].kind, "table");
}

TEST(ConfigDocumentTest, ChoicesForEnumerationsAndRules) {
  const ConfigDocument document(COMMENTED_SAMPLE);
  const std::vector<SectionSpec> sections = document.describe();
  const KeySpec* difficulty = find_key_spec(sections, "bots", "difficulty");
  ASSERT_NE(difficulty, nullptr);
  EXPECT_EQ(difficulty->kind, "enum");
  // The value in the document leads the list here.
  EXPECT_THAT(choice_labels(*difficulty), ElementsAre("extreme", "casual", "normal", "hard", "mixed"));

  const KeySpec* health = find_key_spec(sections, "game_rules", "RULE_BLOCK_HEALTH");
  ASSERT_NE(health, nullptr);
  EXPECT_EQ(health->kind, "enum");
  EXPECT_THAT(choice_labels(*health), ElementsAre("50%", "100%", "200%"));
  // The choices take the type of the value now stored. The sample holds the float 1.0, so "50%"
  // stands for 0.5, while the text document below gets "50%" itself.
  EXPECT_EQ(health->choices[0].value, ConfigValue::make_floating(0.5));
  EXPECT_EQ(health->choices[1].value, ConfigValue::make_floating(1.0));
  EXPECT_EQ(health->choices[2].value, ConfigValue::make_floating(2.0));

  const KeySpec* protection = find_key_spec(sections, "game_rules", "RULE_SPAWN_PROTECTION_TIME");
  ASSERT_NE(protection, nullptr);
  EXPECT_THAT(choice_labels(*protection), ElementsAre("OFF", "1 s", "2 s", "3 s"));
  // For this float setting OFF is 0.0. For the integer score target below it is the boolean false.
  EXPECT_EQ(protection->choices[0].value, ConfigValue::make_floating(0.0));

  const KeySpec* target = find_key_spec(sections, "game_rules", "RULE_TDM_SCORE_TARGET");
  ASSERT_NE(target, nullptr);
  ASSERT_GT(target->choices.size(), 2u);
  EXPECT_EQ(target->choices[0].label, "OFF");
  EXPECT_EQ(target->choices[0].value, ConfigValue::make_boolean(false));
  EXPECT_EQ(target->choices[1].value, ConfigValue::make_integer(5));

  // Text values store text; plain switches and unknown rules offer nothing;
  // extra entries replace the table's.
  const ConfigDocument texts(
      "[game_rules]\n"
      "RULE_BLOCK_HEALTH = \"100%\"\n"
      "RULE_SPAWN_PROTECTION_TIME = \"OFF\"\n"
      "RULE_CTF_ENABLE_INTEL_AUTO_RETURN = true\n"
      "RULE_NOSUCH = 3\n"
      "[map_creator]\n"
      "terrain = \"\"\n"
      "[logging]\n"
      "level = \"INFO\"\n");
  const EnumTable extra{{{"logging", "level"}, {"INFO", "DEBUG"}}};
  const std::vector<SectionSpec> text_sections = texts.describe(&extra);
  // The pointer is used within this expression, while text_sections is still alive.
  EXPECT_EQ(find_key_spec(text_sections, "game_rules", "RULE_BLOCK_HEALTH")->choices[0].value,
            ConfigValue::make_text("50%"));
  const KeySpec* off = find_key_spec(text_sections, "game_rules", "RULE_SPAWN_PROTECTION_TIME");
  EXPECT_EQ(off->choices[0].value, ConfigValue::make_text("OFF"));
  // The label at this place is "3 s", but the stored text is the bare number without its unit.
  EXPECT_EQ(off->choices[3].value, ConfigValue::make_text("3"));
  EXPECT_EQ(find_key_spec(text_sections, "game_rules", "RULE_CTF_ENABLE_INTEL_AUTO_RETURN")->kind, "bool");
  EXPECT_EQ(find_key_spec(text_sections, "game_rules", "RULE_NOSUCH")->kind, "int");
  // The stored value is an empty string, which would show as nothing in a list and so gets a label
  // of its own.
  EXPECT_EQ(find_key_spec(text_sections, "map_creator", "terrain")->choices[0].label, "(blank)");
  EXPECT_THAT(choice_labels(*find_key_spec(text_sections, "logging", "level")), ElementsAre("INFO", "DEBUG"));
}

TEST(ConfigDocumentTest, CoerceTurnsWidgetInputIntoTheKeysType) {
  // Builds a key of the wanted kind. The fixed section and name matter because the error messages
  // begin with them.
  const auto spec = [](std::string kind) {
    KeySpec key;
    key.section = "server";
    key.key = "port";
    key.kind = std::move(kind);
    return key;
  };
  // Spaces around the word and its case are ignored. An integer also works as a switch, with any
  // nonzero number such as 2 meaning true.
  EXPECT_EQ(coerce(spec("bool"), " Yes "), ConfigValue::make_boolean(true));
  EXPECT_EQ(coerce(spec("bool"), "off"), ConfigValue::make_boolean(false));
  EXPECT_EQ(coerce(spec("bool"), ConfigValue::make_integer(2)), ConfigValue::make_boolean(true));
  // One underscore between digits is accepted, as TOML writes numbers. The doubled one in the
  // refusals below is not.
  EXPECT_EQ(coerce(spec("int"), " 1_000 "), ConfigValue::make_integer(1000));
  EXPECT_EQ(coerce(spec("int"), "-7"), ConfigValue::make_integer(-7));
  EXPECT_EQ(coerce(spec("float"), "2"), ConfigValue::make_floating(2.0));
  EXPECT_EQ(coerce(spec("float"), " 1e3 "), ConfigValue::make_floating(1000.0));
  // Text is the one kind whose outer spaces are kept, since they may be meant.
  EXPECT_EQ(coerce(spec("str"), " as is "), ConfigValue::make_text(" as is "));
  EXPECT_EQ(coerce(spec("list"), "[1, 2]").items().size(), 2u);
  EXPECT_EQ(coerce(spec("table"), "{ a = 1 }").find("a")->as_integer(), 1);

  KeySpec choice = spec("enum");
  choice.choices = {{"50%", ConfigValue::make_floating(0.5)}, {"OFF", ConfigValue::make_boolean(false)}};
  // A choice can be given by its label or by its value, and both lead to the stored value.
  EXPECT_EQ(coerce(choice, "50%"), ConfigValue::make_floating(0.5));
  EXPECT_EQ(coerce(choice, ConfigValue::make_floating(0.5)), ConfigValue::make_floating(0.5));
  EXPECT_EQ(coerce(choice, ConfigValue::make_boolean(false)), ConfigValue::make_boolean(false));

  // The 20-digit number does not fit in 64 bits and is refused like any other bad integer, without
  // wrapping or being cut off. A list that parses to the wrong type and one that does not parse at
  // all give different messages.
  const struct {
    std::string kind;
    std::string input;
    std::string message;
  } refusals[] = {
      {"int", "2.5", "server.port must be a whole number"},
      {"int", "1__0", "server.port must be a whole number"},
      {"int", "99999999999999999999", "server.port must be a whole number"},
      {"float", "fast", "server.port must be a number"},
      {"float", "0x10", "server.port must be a number"},
      {"enum", "75%", "server.port: '75%' is not one of the choices"},
      {"list", "5", "server.port must be an array like [\"a\", \"b\"]"},
      {"list", "[1,", "not a valid TOML value: '[1,'"},
      {"table", "[1]", "server.port must be an inline table like { a = 1 }"},
  };
  for (const auto& refusal : refusals) {
    // The enum case needs the key that has choices; a bare one would have nothing to compare the
    // input with.
    KeySpec key = refusal.kind == "enum" ? choice : spec(refusal.kind);
    try {
      coerce(key, refusal.input);
      // Records the failure without leaving the loop, so the other refusals are still checked.
      ADD_FAILURE() << refusal.kind << " took " << refusal.input;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), refusal.message);
    }
  }
}

TEST(ConfigDocumentTest, ValueTextsRoundTrip) {
  // One key can be written bare and the other has a space, so the formatter has to quote the
  // second only.
  ConfigValue table = ConfigValue::make_table();
  table.set("a", ConfigValue::make_integer(1));
  table.set("needs quotes", ConfigValue::make_text("x"));
  // 1.0 keeps its point because "1" would read back as an integer. A control character without a
  // short escape is written as four hex digits.
  const struct {
    ConfigValue value;
    std::string text;
  } cases[] = {
      {ConfigValue::make_boolean(true), "true"},
      {ConfigValue::make_integer(-3), "-3"},
      {ConfigValue::make_floating(1.0), "1.0"},
      {ConfigValue::make_floating(0.1), "0.1"},
      {ConfigValue::make_floating(1e20), "1e+20"},
      {ConfigValue::make_text("tab\there \"q\" \\ \x01"), "\"tab\\there \\\"q\\\" \\\\ \\u0001\""},
      {ConfigValue::make_array({ConfigValue::make_text("a"), ConfigValue::make_integer(2)}), "[\"a\", 2]"},
      {ConfigValue::make_array(), "[]"},
      {table, "{a = 1, \"needs quotes\" = \"x\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_toml_value(c.value), c.text);
    // The type takes part in the comparison, so this also catches a value that comes back as a
    // different type.
    EXPECT_EQ(parse_toml_value(c.text), c.value) << c.text;
  }
  // A date has no kind of its own here and is treated as text.
  EXPECT_EQ(kind_of(parse_toml_value("1979-05-27")), "str");
  // The input with a line break would be valid if it were simply placed after "key =", giving a
  // second key. It must be refused, because only one value is expected.
  for (const char* bad : {"", "bare", "1\nx = 2", "[1,"}) {
    EXPECT_THROW(parse_toml_value(bad), std::invalid_argument) << bad;
  }
  try {
    parse_toml_value(" nope ");
    FAIL();
  } catch (const std::invalid_argument& error) {
    // The message quotes the input after trimming it.
    EXPECT_STREQ(error.what(), "not a valid TOML value: 'nope'");
  }
}

TEST(ConfigDocumentTest, RestoreSectionResetsValuesAndDropsExtrasButKeepsSubTables) {
  const ConfigDocument defaults(
      "[server]\n"
      "port = 27015\n"
      "tick = 60.0\n"
      "name = \"Default\"\n"
      "[server.extra]\n"
      "x = 1\n");
  ConfigDocument document(
      "[server]\n"
      "name = \"Default\"\n"
      "port = 1234 # mine\n"
      "tick = 60\n"
      "mystery = 5\n"
      "[server.extra]\n"
      "x = 9\n"
      "y = 2\n");
  const std::vector<std::string> changed = document.restore_section("server", defaults);
  // Only port and mystery are reported. The name is equal already, and tick stays as 60 because
  // the restore treats it as equal to 60.0, although set would rewrite a value when its type
  // changes.
  EXPECT_THAT(changed, ElementsAre("port", "mystery"));
  // The port takes the default but keeps its own comment, and mystery goes because the defaults
  // lack it. The sub-table differs in both keys and is still left alone.
  EXPECT_EQ(document.text(),
            "[server]\n"
            "name = \"Default\"\n"
            "port = 27015 # mine\n"
            "tick = 60\n"
            "[server.extra]\n"
            "x = 9\n"
            "y = 2\n");
  // With no such section in the defaults, or none in the document as on the next line, the call
  // reports no changes and does not fail.
  EXPECT_TRUE(document.restore_section("nosuch", defaults).empty());
  EXPECT_TRUE(ConfigDocument("[game]\n").restore_section("server", defaults).empty());
}

}  // namespace
}  // namespace tf::host

namespace tf::host {
namespace {

// Each line keeps its break, so a changed line end counts as a difference. "a\nb" gives "a\n" and
// "b", and a final break adds no empty line.
std::vector<std::string> lines_with_breaks(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const size_t stop = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

// Gives a value that differs from the current one but has the same type, so that the edit changes
// the line. An enum takes its last choice, or the first if the last is already set, and therefore
// needs at least two different choices. Lists and tables are not handled and must be filtered out
// by the caller.
ConfigValue edited_value(const KeySpec& key, const ConfigValue& current) {
  if (key.kind == "enum") {
    return key.choices.back().value == current ? key.choices.front().value : key.choices.back().value;
  }
  if (current.is_boolean()) return ConfigValue::make_boolean(!current.as_boolean());
  if (current.is_integer()) return ConfigValue::make_integer(current.as_integer() + 1);
  if (current.is_floating()) return ConfigValue::make_floating(current.as_floating() + 0.5);
  return ConfigValue::make_text(current.as_text() + "x");
}

// The shipped file is the one operators start from: every single-value
// edit of it changes exactly that key's line and nothing else.
TEST(ShippedConfigDocumentTest, EveryKeyEditsOnlyItsOwnLine) {
  const std::string shipped = test::read_file(std::filesystem::path(TF_SOURCE_DIR) / "share" / "config.toml");
  const ConfigDocument document(shipped);
  EXPECT_EQ(document.text(), shipped);
  const std::vector<SectionSpec> sections = document.describe();
  std::vector<std::string> names;
  for (const SectionSpec& section : sections) names.push_back(section.name);
  EXPECT_THAT(names, ElementsAre("server", "game", "game_rules", "lobby", "teams", "objectives", "audio",
                                 "updates", "world", "plugins", "admin", "logging", "network", "debug",
                                 "bots", "anticheat", "conduct", "steam", "renewal"));
  EXPECT_EQ(sections[0].description, "Identity, port and join password");
  const KeySpec* port = find_key_spec(sections, "server", "port");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->description, "UDP game port; the command line's --port overrides it (1..65535)");
  const KeySpec* bot_count = find_key_spec(sections, "game", "bot_count");
  ASSERT_NE(bot_count, nullptr);
  EXPECT_TRUE(bot_count->optional);
  // The key is commented out in the shipped file, so its 0 is an example and not a value in force.
  EXPECT_EQ(bot_count->example, ConfigValue::make_integer(0));
  EXPECT_EQ(find_key_spec(sections, "logging", "level")->kind, "enum");

  const std::vector<std::string> before = lines_with_breaks(shipped);
  size_t edited = 0;
  for (const SectionSpec& section : sections) {
    for (const KeySpec& key : section.keys) {
      // An optional key is not in the text yet, so setting it would add a line and break the line
      // count below. Lists and tables have no simple edited value.
      if (key.optional || key.kind == "list" || key.kind == "table") continue;
      // A fresh copy for each key keeps the edits from adding up, so exactly one line may differ.
      ConfigDocument copy(shipped);
      const ConfigValue value = edited_value(key, *copy.get(section.name, key.key));
      copy.set(section.name, key.key, value);
      const std::vector<std::string> after = lines_with_breaks(copy.text());
      // The loop below uses one index for both lists, so different lengths must stop the test
      // first.
      ASSERT_EQ(after.size(), before.size()) << section.name << "." << key.key;
      size_t differing = 0;
      for (size_t i = 0; i < after.size(); ++i) differing += after[i] != before[i] ? 1 : 0;
      EXPECT_EQ(differing, 1u) << section.name << "." << key.key;
      EXPECT_EQ(ConfigDocument(copy.text()).get(section.name, key.key), value)
          << section.name << "." << key.key;
      ++edited;
    }
  }
  // Guards against a loop that passes because it had almost nothing to do, for example if
  // describe() lost its keys.
  EXPECT_GT(edited, 150u);

  const ValidationResult verdict = validate_text(shipped);
  ASSERT_TRUE(verdict.ok) << verdict.error;
  // The one warning allowed is about the admin password, which operators have to set themselves.
  // An unknown key in the shipped file would add a second.
  ASSERT_EQ(verdict.warnings.size(), 1u);
  EXPECT_THAT(verdict.warnings[0], HasSubstr("In-game /admin login stays disabled: "));
}

}  // namespace
}  // namespace tf::host

namespace tf::host {
namespace {

// Every edit either lands, leaving text that parses and holds the new value,
// or is refused and leaves the text as it was; no form of TOML is special.
TEST(ConfigDocumentEditTest, EditsOfEveryTableFormLandWhole) {
  // Among these are texts without a final line break, spaced and quoted headers, and an array of
  // tables. One multi-line string has lines inside it that look like a header and a key; an edit
  // must not take them for real ones.
  const std::vector<std::string> documents = {
      "",
      "root = 1\n",
      "# only a comment",
      "[a]",
      "a.b.c = 1\n[x]\ny = { z = [1, 2], w = {} }\n",
      "[a]\r\nk = \"v\" # c\r\n\r\n[[arr]]\r\nn = 1\r\n[[arr]]\r\nn = 2\r\n[a.sub]\r\nq = [\r\n  1,\r\n]\r\n",
      "  [ a . \"b c\" ]  # spaced\n  k = 1\n[x.y.z]\n",
      "[a]\nm = \"\"\"\nline [b]\nk = 2\n\"\"\"\n",
      "\xEF\xBB\xBFroot = 1 # after a byte-order mark\n[a]\n",
      "\xEF\xBB\xBF[a]\n",
  };
  // Some targets exist in certain documents, some need new tables, and some lead through a value.
  // The path "a.b c" is split at the dot only, so it reaches the header with the quoted name.
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"", "root"},   {"a", "k"},     {"a", "new"},   {"a.b", "c"},      {"a.b", "d"},
      {"a.sub", "q"}, {"a.sub", "r"}, {"x.y", "w"},   {"x.y.w", "deep"}, {"x.y.z", "t"},
      {"arr", "n"},   {"a.b c", "k"}, {"m.n.o", "p"}, {"a", "m"},        {"a", "needs space"}};
  ConfigValue table = ConfigValue::make_table();
  table.set("inner", ConfigValue::make_array({ConfigValue::make_integer(1)}));
  // The text value contains a line break, which has to be escaped for the key to stay valid. With
  // 10 documents, 15 targets and 4 values the loops make 600 edits.
  const std::vector<ConfigValue> values = {ConfigValue::make_integer(7),
                                           ConfigValue::make_text("line\nbreak"),
                                           ConfigValue::make_array({ConfigValue::make_floating(0.5)}), table};
  for (const std::string& start : documents) {
    for (const auto& [section, key] : targets) {
      for (const ConfigValue& value : values) {
        ConfigDocument document(start);
        // Taken before the edit, so that a refused one can be shown to have changed nothing.
        const std::string before = document.text();
        const std::string where = "'" + start + "' " + section + "." + key;
        try {
          document.set(section, key, value);
        } catch (const std::invalid_argument& error) {
          // Only paths through values (an array of tables, an integer) are refused.
          EXPECT_THAT(error.what(), HasSubstr("is not a table")) << where;
          EXPECT_EQ(document.text(), before) << where;
          continue;
        }
        // The value is read from a new parse of the text, which would expose an edit that updated
        // the object but wrote something else.
        const ConfigDocument reread(document.text());
        EXPECT_EQ(reread.get(section, key), value) << where << "\n" << document.text();
        // Removing the key from the edited document checks that it can still find its place after
        // the text has moved. The result is parsed again for the same reason as above.
        document.remove(section, key);
        EXPECT_FALSE(ConfigDocument(document.text()).has(section, key)) << where << "\n" << document.text();
      }
    }
  }
}

}  // namespace
}  // namespace tf::host
