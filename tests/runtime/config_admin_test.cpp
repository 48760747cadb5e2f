/*
 * Checks what the loader does with the [admin] settings and with secrets anywhere in a file. The
 * plain TESTs call the judging functions directly: password strength, token form and the normal
 * form of an admin identity. The TEST_F cases send whole TOML texts through the fixture's load()
 * or refusal() and look at the resulting ServerConfig, the error sentence or the log. A LogCapture
 * has to exist before the load whose warnings it should see, as they are written while loading.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_test_support.h"
#include "runtime/config.h"
#include "support/harness.h"

namespace tf::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ConfigAdminTest = ConfigTest;

TEST(AdminPasswordProblem, NamesWhyTheLoginStaysDisabled) {
  // The order of the checks shows in the answers. Twelve blanks are long enough but count as
  // empty, and the shipped default is named as such although it is also too short. Length is
  // counted in characters, not bytes. An empty optional means the password has no problem.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", "the [admin] password is empty"},
      {std::string(12, ' '), "the [admin] password is empty"},
      {"quorvent", "the [admin] password is still the shipped default \"quorvent\""},
      {"elevenchars", "the [admin] password is shorter than 12 characters"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "the [admin] password is shorter than 12 characters"},  // 11 characters in 22 bytes
      {"twelve-chars", std::nullopt},
  };
  for (const auto& [password, problem] : cases)
    EXPECT_EQ(admin_password_problem(password), problem) << password;
}

TEST(CreatorToken, LengthAndAlphabet) {
  // Both limits, 24 and 128, are inclusive; 23 and 129 are the nearest lengths refused.
  EXPECT_TRUE(valid_creator_token(std::string(24, 'a')));
  EXPECT_TRUE(valid_creator_token(std::string(128, '-')));
  EXPECT_FALSE(valid_creator_token(std::string(23, 'a')));
  EXPECT_FALSE(valid_creator_token(std::string(129, 'a')));
  // This token is 24 characters long, so only the "!" can be the reason it is refused.
  EXPECT_FALSE(valid_creator_token(std::string(23, 'a') + "!"));
  EXPECT_FALSE(valid_creator_token(""));
}

TEST(AdminIdentity, NormalisesSteamAndAccountIdsAndRejectsNames) {
  // Bare digits count as a Steam id from 15 digits on. Behind the "steam:" prefix leading zeros
  // are dropped, so "0076561198000000001" and "76561198000000001" give one identity. Account ids
  // are lower-cased, and blanks around the prefix, the colon and the value do not matter. A player
  // name gives no identity at all.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"76561198000000001", "steam:76561198000000001"},
      {" STEAM : 76561198000000001 ", "steam:76561198000000001"},
      {"steam:0076561198000000001", "steam:76561198000000001"},
      {"jopplay:Alice_Smith-9", "jopplay:alice_smith-9"},
      {"12345678901234", std::nullopt},  // 14 digits
      {"123456789012345", "steam:123456789012345"},
      {"steam:abc", std::nullopt},
      {"jopplay:", std::nullopt},
      {"jopplay:" + std::string(129, 'a'), std::nullopt},
      {"jopplay:a b", std::nullopt},
      {"discord:123", std::nullopt},
      {"PlayerName", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [value, identity] : cases) EXPECT_EQ(normalize_admin_identity(value), identity) << value;
  // A boolean must not slip through as a number or as the text "false". An integer is accepted
  // because TOML lets an operator write the id without quotes.
  EXPECT_EQ(normalize_admin_identity(ConfigValue::make_boolean(false)), std::nullopt);
  EXPECT_EQ(normalize_admin_identity(ConfigValue::make_integer(76561198000000001)),
            "steam:76561198000000001");
}

TEST_F(ConfigAdminTest, AutoAdminVariantsCollapseAndNamesWarn) {
  LogCapture logs;
  // The first four entries spell the same id in different ways and collapse to one, since
  // duplicates are dropped after normalising. The order of first appearance is kept. A player name
  // is skipped with a warning and the rest of the list still counts.
  const ServerConfig config = load(
      "[admin]\nauto_admin = [76561198000000001, \"76561198000000001\", \" STEAM : 76561198000000001\", "
      "\"steam:76561198000000001\", \"jopplay:Alice\", \"SomePlayer\"]\n");
  EXPECT_THAT(config.admin_auto_ids, ElementsAre("steam:76561198000000001", "jopplay:alice"));
  EXPECT_TRUE(logs.contains(
      "Ignoring [admin] auto_admin entry 'SomePlayer': use steam:<SteamID64> or jopplay:<account id>."));
  // A single string is read as a list of one. "steam:5" passes with one digit because the 15-digit
  // minimum is for ids without a prefix.
  EXPECT_THAT(load("[admin]\nauto_admin = \"steam:5\"").admin_auto_ids, ElementsAre("steam:5"));
  EXPECT_THAT(load("[admin]\nauto_admin = []").admin_auto_ids, IsEmpty());
  EXPECT_THAT(load("[admin]\nauto_admin = \"76561198000000002\"").admin_auto_ids,
              ElementsAre("steam:76561198000000002"));
}

TEST_F(ConfigAdminTest, LongAutoAdminEntryIsCutInTheWarning) {
  LogCapture logs;
  // The entry has 100 characters and the warning may show 64. The first check finds exactly 64
  // followed by the closing quote; the second proves that a 65th is nowhere in the log.
  load("[admin]\nauto_admin = [\"" + std::string(100, 'x') + "\"]");
  EXPECT_TRUE(logs.contains("entry '" + std::string(64, 'x') + "':"));
  EXPECT_FALSE(logs.contains(std::string(65, 'x')));
}

TEST_F(ConfigAdminTest, UsableAdminPasswordLogsNothing) {
  LogCapture logs;
  const ServerConfig config = load("[admin]\npassword = \"correct-horse-battery\"\n");
  EXPECT_EQ(config.admin_password, "correct-horse-battery");
  // Even the "login is DISABLED" warning, which the default password causes, has to be absent.
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(ConfigAdminTest, InvalidCreatorTokenIsDroppedWithAWarning) {
  LogCapture logs;
  // A bad token does not refuse the file: the load goes on with an empty one. The wrong type below
  // is treated the same way, unlike admin.password, where an array is refused.
  EXPECT_EQ(load("[admin]\ncreator_token = \"short\"").admin_creator_token, "");
  EXPECT_TRUE(
      logs.contains("Ignoring [admin] creator_token: it must be 24-128 letters, digits, '-' or '_'."));
  EXPECT_EQ(load("[admin]\ncreator_token = [\"x\"]").admin_creator_token, "");
  const std::string token(30, 'T');
  EXPECT_EQ(load("[admin]\ncreator_token = \"" + token + "\"").admin_creator_token, token);
}

// A configuration file is outside input: whatever goes wrong, its secrets
// never reach a message or a log line.
TEST_F(ConfigAdminTest, SecretsNeverAppearInRefusalsOrLogs) {
  const std::string join = "JoinSecret-5150";
  const std::string admin = "AdminSecret-8675309";
  // At 15 characters and with "!!" this token fails the form check, so its load passes through the
  // warning that could quote it. The write_token below goes through the unknown-key warning in the
  // same way.
  const std::string token = "CreatorSecret!!";
  const std::string credential = "WriteCredential-31337";
  const std::string secrets_toml = "[server]\npassword = \"" + join + "\"\n[admin]\npassword = \"" + admin +
                                   "\"\ncreator_token = \"" + token + "\"\n[renewal]\nwrite_token = \"" +
                                   credential + "\"\n";
  // Each entry steers the load to a different end: finished with warnings, refused for a value,
  // refused for a port clash (27015 + 1 equals the Steam port), an unknown section holding a
  // secret, a secret used as a number, and a text the parser gives up on.
  const std::string breakers[] = {
      "",
      "[lobby]\nmatch_length_minutes = 7\n",
      "[steam]\nenabled = true\nsteam_port = 27016\n",
      "[renewal2]\nbase_url = \"https://u:" + credential + "@m.example\"\n",
      "[modes.tdm]\ntime_limit = \"" + admin + "\"\n",
      "[server]\nname = \"" + join,  // unparsable after the secrets
  };
  const std::string secrets[] = {join, admin, token, credential};
  for (const std::string& breaker : breakers) {
    LogCapture logs;
    std::string message;
    // A load that succeeds leaves message empty and then only the log matters. An exception of
    // another type is a failure in itself, because its text would bypass the checks made on a
    // ConfigError.
    try {
      load(secrets_toml + breaker);
    } catch (const ConfigError& error) {
      message = error.what();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "unexpected error " << error.what();
    }
    for (const std::string& secret : secrets) {
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
      for (const std::string& line : logs.messages()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // Not even one character of a secret is quoted from a line the reader cannot parse.
  for (const char* line : {"password = Zecret\n", "password = \"Se\\qret\"\n", "password = \"a\" Zecret\n"}) {
    const std::string message = refusal(std::string("[server]\n") + line);
    EXPECT_THAT(message,
                ::testing::StartsWith("cannot parse configuration file config.toml: Error while parsing"));
    EXPECT_THAT(message, ::testing::HasSubstr("(line 2, column ")) << message;
    EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr("saw"))) << message;
    EXPECT_EQ(message.find('Z'), std::string::npos) << message;
    EXPECT_EQ(message.find("\\q"), std::string::npos) << message;
  }
  // Wrongly typed secrets are refused without quoting them either.
  EXPECT_EQ(refusal("[server]\npassword = 123456789"), "server.password must be a string");
  EXPECT_EQ(refusal("[admin]\npassword = { value = \"" + admin + "\" }"), "admin.password must be a string");
}

TEST_F(ConfigAdminTest, WriteCredentialIsNeverReadFromTheFile) {
  LogCapture logs;
  // The load succeeds and the key is treated like any unknown name, so a credential put here has
  // no effect beyond the warning.
  load("[renewal]\nwrite_token = \"abc\"\nmaster_write_token = \"abc\"\n");
  EXPECT_TRUE(logs.contains("[renewal] write_token is not a known setting and is ignored"));
}

}  // namespace
}  // namespace tf::test
