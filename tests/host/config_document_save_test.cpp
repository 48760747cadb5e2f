/*
 * Checks how configuration text is validated, saved, copied to a defaults snapshot and loaded
 * back. Saving runs through validation first, so a refused text must leave the target file, the
 * document's unsaved state and the folders around it as they were. The fixture gives each test its
 * own root folder and temporary folder, and the tests count files there to show that no working
 * copy is left. File modes are read back from disk, because these files can hold passwords.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/config_document.h"
#include "runtime/config_file.h"
#include "support/harness.h"

namespace tf::host {
namespace {

using test::read_file;
using test::TempRoot;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Points the system's temporary folder at a fresh folder for one test, so
// that whatever validation leaves there can be seen.
class ConfigSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string at once, since the pointer from getenv may stop being
    // valid when setenv changes the variable.
    const char* previous = std::getenv("TMPDIR");
    if (previous != nullptr) previous_tmpdir_ = previous;
    // The folder has to exist before TMPDIR names it, or a temporary file could not be created
    // there.
    std::filesystem::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // An optional tells an unset variable from an empty one, so each is put back as it was.
    // Without this, later tests in the same process would still use this test's folder.
    if (previous_tmpdir_) {
      ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Counts direct entries only, and a folder counts as one. A root with config.toml and tmp in it
  // therefore gives 2, whatever tmp holds.
  size_t files_in(const std::filesystem::path& folder) const {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
  }

  static unsigned mode_of(const std::filesystem::path& path) {
    // Zeroed first, so a failed stat reports mode 0 besides its own failure and never reads unset
    // memory.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
  }

  // Members are initialised in the order they are declared, so root_ must stay above tmp_, whose
  // path is built from it.
  TempRoot root_;
  std::filesystem::path tmp_ = root_ / "tmp";
  std::optional<std::string> previous_tmpdir_;
};

// Long enough and not the default, so a text that starts with this draws no admin warning and the
// tests can look at other results alone.
constexpr const char* STRONG_ADMIN = "[admin]\npassword = \"a-unique-secret-1234\"\n";

TEST_F(ConfigSaveTest, ValidationRunsItsChecksInOrder) {
  // Port checks come before the name check, and their messages are joined with "; " in that order,
  // not in the order of the text. A query port may be 0 while the other two ports may not.
  // Booleans and floats are refused as ports even when their number would fit.
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"[server\n", "TOML syntax error: "},
      {"[server]\nport = 0\n", "server.port must be a UDP port number between 1 and 65535"},
      {"[server]\nport = true\n", "server.port must be a UDP port number between 1 and 65535"},
      {"[server]\nport = 27015.0\n", "server.port must be a UDP port number between 1 and 65535"},
      {"[steam]\nquery_port = 0\n", ""},
      {"[steam]\nquery_port = -1\n", "steam.query_port must be a UDP port number between 0 and 65535"},
      {"[steam]\nsteam_port = 65536\n", "steam.steam_port must be a UDP port number between 1 and 65535"},
      {"[server]\nmax_players = 0\n", "server.max_players must be between 1 and 255"},
      {"[server]\nmax_players = 255\n", ""},
      {"[server]\nname = 5\n", "server.name cannot be empty"},
      {"server = 5\n", "server must be a TOML table"},
      {"[server]\nport = 0\nname = \" \\t\"\n[steam]\nsteam_port = 70000\n",
       "server.port must be a UDP port number between 1 and 65535; "
       "steam.steam_port must be a UDP port number between 1 and 65535; server.name cannot be empty"},
      // The server's own loader has the last word, with its own sentence.
      {"[server]\ntick_rate = \"fast\"\n", "server.tick_rate must be an integer, not 'fast'"},
  };
  for (const auto& c : cases) {
    const ValidationResult result = validate_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok) << c.text << " -> " << result.error;
      EXPECT_NE(result.config, nullptr);
    } else {
      EXPECT_FALSE(result.ok) << c.text;
      // An expected text ending in a space is only the start of the message, because the parser's
      // own detail follows it. The others must match in full.
      if (c.error.back() == ' ') {
        EXPECT_THAT(result.error, HasSubstr(c.error)) << c.text;
      } else {
        EXPECT_EQ(result.error, c.error) << c.text;
      }
      EXPECT_EQ(result.config, nullptr);
    }
  }
  EXPECT_EQ(files_in(tmp_), 0u) << "the validation copy is gone on every path";
}

TEST_F(ConfigSaveTest, WarningsAreTheLoadersWithTheAdminWarningLast) {
  const ValidationResult weak = validate_text("[server]\nbogus = 1\nbogus2 = 2\n[nosuch]\n");
  ASSERT_TRUE(weak.ok) << weak.error;
  // The unknown section is reported first although it stands last in the text. There is no [admin]
  // table here, so the shipped default password applies and causes the last warning.
  EXPECT_THAT(
      weak.warnings,
      ElementsAre("[nosuch] is not a known section and is ignored",
                  "[server] bogus is not a known setting and is ignored",
                  "[server] bogus2 is not a known setting and is ignored",
                  "In-game /admin login stays disabled: the [admin] password is still the shipped default "
                  "\"quorvent\" (needs a unique secret of 12+ characters)."));

  const ValidationResult short_one = validate_text("[admin]\npassword = \"short\"\n");
  EXPECT_THAT(
      short_one.warnings,
      ElementsAre("In-game /admin login stays disabled: the [admin] password is shorter than 12 characters "
                  "(needs a unique secret of 12+ characters)."));

  const ValidationResult strong = validate_text(STRONG_ADMIN);
  ASSERT_TRUE(strong.ok);
  EXPECT_TRUE(strong.warnings.empty());
  EXPECT_EQ(strong.config->admin_password, "a-unique-secret-1234");
}

TEST_F(ConfigSaveTest, DefaultMapMustBeInTheMapsFolderWhenOneIsGiven) {
  const std::filesystem::path maps = root_ / "maps";
  std::filesystem::create_directories(maps);
  const std::string text = std::string(STRONG_ADMIN) + "[game]\ndefault_map = \"harbor\"\n";
  // The maps folder exists but is still empty, so the check fails on the map and not on the
  // folder.
  const ValidationResult missing = validate_text(text, maps);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "game.default_map 'harbor' is not in " + maps.string());
  EXPECT_TRUE(validate_text(text).ok) << "without a maps folder the map is not looked at";
  // The content is not a real map: a file with the right name is enough for this check.
  root_.write("maps/harbor.vxl", "x");
  EXPECT_TRUE(validate_text(text, maps).ok);
  // A blank default map names nothing to look for, so even a maps folder that does not exist
  // causes no error.
  EXPECT_TRUE(validate_text(std::string(STRONG_ADMIN) + "[game]\ndefault_map = \"\"\n", root_ / "nomaps").ok);
}

TEST_F(ConfigSaveTest, SaveKeepsTheFilesModeAndReplacesItAtomically) {
  const std::filesystem::path path = root_.write("config.toml", "# mine\r\n[server]\r\nport = 27015\r\n");
  ::chmod(path.c_str(), 0600);
  ConfigDocument document = ConfigDocument::load(path);
  document.set("server", "port", ConfigValue::make_integer(27020));
  ASSERT_TRUE(document.dirty());
  const ValidationResult result = document.save();
  ASSERT_TRUE(result.ok) << result.error;
  // Only the number differs from the text written above; the comment and the CRLF line ends
  // survive the save.
  EXPECT_EQ(read_file(path), "# mine\r\n[server]\r\nport = 27020\r\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(document.dirty());
  EXPECT_EQ(files_in(root_.path()), 2u) << "only config.toml and the tmp folder: no .config- file is left";

  ::chmod(path.c_str(), 0640);
  // The second save must follow the mode the file has now. A mode remembered from loading would
  // put 0600 back.
  document.set("server", "port", ConfigValue::make_integer(27021));
  ASSERT_TRUE(document.save().ok);
  EXPECT_EQ(mode_of(path), 0640u);

  // A new file in a new folder, from a text taken earlier: the document
  // stays dirty when it changed after that text was taken.
  const std::string taken = document.text();
  // The text taken above still says 27021, so the document is now one change ahead of what will be
  // saved.
  document.set("server", "port", ConfigValue::make_integer(27022));
  const std::filesystem::path elsewhere = root_ / "other" / "deeper" / "config.toml";
  // The arguments are target, maps folder and text. The missing parent folders are created, and
  // the file gets mode 0600 because there is no earlier file to take a mode from.
  ASSERT_TRUE(document.save(elsewhere, std::nullopt, taken).ok);
  EXPECT_EQ(read_file(elsewhere), taken);
  EXPECT_EQ(mode_of(elsewhere), 0600u);
  // Saving elsewhere moves the document to the new path, so a later save without a path goes
  // there.
  EXPECT_EQ(*document.path(), elsewhere);
  EXPECT_TRUE(document.dirty());
}

TEST_F(ConfigSaveTest, RefusedSaveWritesNothingAndLeavesNoCopyBehind) {
  // The map "hills" is not installed, but that matters only in the second save, which is given a
  // maps folder. The first is refused for the tick rate alone.
  const std::string original = "[server]\nport = 27015\n[game]\ndefault_map = \"hills\"\n";
  const std::filesystem::path path = root_.write("config.toml", original);
  ConfigDocument document = ConfigDocument::load(path);
  document.set("server", "tick_rate", ConfigValue::make_text("fast"));
  ValidationResult result = document.save();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "server.tick_rate must be an integer, not 'fast'");
  // Taking the bad value out again leaves the missing map as the only reason for the next refusal.
  // Port 1 is valid and keeps the document changed.
  document.remove("server", "tick_rate");
  document.set("server", "port", ConfigValue::make_integer(1));
  result = document.save(std::nullopt, root_ / "maps");
  EXPECT_EQ(result.error, "game.default_map 'hills' is not in " + (root_ / "maps").string());
  EXPECT_EQ(read_file(path), original);
  EXPECT_TRUE(document.dirty());
  EXPECT_EQ(files_in(tmp_), 0u);
  EXPECT_EQ(files_in(root_.path()), 2u);

  // With no path given and none known, save throws instead of returning a failed result.
  ConfigDocument pathless("[server]\n");
  EXPECT_THROW(pathless.save(), std::invalid_argument);
}

TEST_F(ConfigSaveTest, SnapshotIsOwnerOnlyWithSecretsBlankedAndNeverReplaced) {
  const std::string text =
      "# shipped\n"
      "[server]\n"
      "password = \"join-word\" # for friends\n"
      "port = 27015\n"
      "[admin]\n"
      "password = 'admin-secret-123456'\n"
      "creator_token = \"abcdefghijklmnopqrstuvwxyz\"\n"
      "log_commands = true\n"
      "[modes.tdm]\n"
      "extra = { password = 5 }\n";
  const std::filesystem::path snapshot = root_ / "state" / "config.defaults.toml";
  ASSERT_TRUE(write_defaults_snapshot(text, snapshot));
  EXPECT_EQ(mode_of(snapshot), 0600u);
  // Blanking goes by key name, at any depth and for any type: the 5 inside the inline table
  // becomes an empty string too. A key that only sits beside a secret, such as log_commands, keeps
  // its value, and comments stay.
  EXPECT_EQ(read_file(snapshot),
            "# shipped\n"
            "[server]\n"
            "password = \"\" # for friends\n"
            "port = 27015\n"
            "[admin]\n"
            "password = \"\"\n"
            "creator_token = \"\"\n"
            "log_commands = true\n"
            "[modes.tdm]\n"
            "extra = { password = \"\" }\n");
  // One entry means that writing the snapshot left no temporary file beside it.
  EXPECT_EQ(files_in(snapshot.parent_path()), 1u);

  // False means that a snapshot was already there. The first one is kept, which the next line
  // shows by its port.
  EXPECT_FALSE(write_defaults_snapshot("[server]\nport = 1\n", snapshot));
  EXPECT_THAT(read_file(snapshot), HasSubstr("port = 27015"));

  // Restoring [admin] from the snapshot brings back no password.
  const std::optional<ConfigDocument> defaults = load_defaults({root_ / "none.toml", snapshot});
  ASSERT_TRUE(defaults.has_value());
  ConfigDocument live(text);
  // The section comes from the snapshot, where the password is blank. The server password stays
  // because only the named section is restored.
  live.restore_section("admin", *defaults);
  EXPECT_EQ(live.get("admin", "password")->as_text(), "");
  EXPECT_EQ(live.get("server", "password")->as_text(), "join-word");
}

TEST_F(ConfigSaveTest, LoadDefaultsTakesTheFirstCandidateThatLoads) {
  const std::filesystem::path bad = root_.write("bad.toml", "[server\n");
  const std::filesystem::path good = root_.write("good.toml", "[server]\nport = 1\n");
  const std::filesystem::path later = root_.write("later.toml", "[server]\nport = 2\n");
  std::filesystem::create_directories(root_ / "folder.toml");
  const std::optional<ConfigDocument> defaults =
      load_defaults({root_ / "missing.toml", root_ / "folder.toml", bad, good, later});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(*defaults->path(), good);
  // When no candidate loads the result is empty, while a direct load of a missing file throws.
  EXPECT_FALSE(load_defaults({bad}).has_value());
  EXPECT_THROW(ConfigDocument::load(root_ / "missing.toml"), std::filesystem::filesystem_error);
}

// The window reads the configuration no further than the server does.
TEST_F(ConfigSaveTest, AConfigurationPastTheBoundIsRefusedNamingTheBound) {
  const std::filesystem::path huge =
      root_.write("huge.toml", "#" + std::string(CONFIG_FILE_MAX_BYTES, 'x') + "\n");
  try {
    ConfigDocument::load(huge);
    ADD_FAILURE() << "read past the bound";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("larger than 4 MiB (4194304 bytes)"));
    EXPECT_EQ(error.path1(), huge);
  }
  EXPECT_FALSE(load_defaults({huge}).has_value());
}

}  // namespace
}  // namespace tf::host
