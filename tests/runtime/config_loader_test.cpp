/*
 * Follows a server configuration from bytes on disk to a ServerConfig or a ConfigError. Most tests
 * pass TOML text to the fixture's load() or refusal(); those about the file itself use a TempRoot
 * with load_config, check_config_syntax or read_config_file. A value can be taken, clamped
 * silently, brought to a limit with a warning, or refused together with the whole file, and the
 * tables below pin which of these applies. Warnings go to the log unless the caller passes a
 * ConfigLoadReport, which then receives them instead.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

#include "config_test_support.h"
#include "gamedata/constants.h"
#include "runtime/config.h"
#include "runtime/config_file.h"
#include "support/harness.h"
#include "support/planted_paths.h"

namespace tf::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using ConfigLoaderTest = ConfigTest;

TEST_F(ConfigLoaderTest, MissingFileGivesDefaultsSilently) {
  TempRoot root;
  LogCapture logs;
  // A missing file is no error and causes no warning, not even the one about the admin login,
  // although the shipped password is in force. An existing but empty file does warn, as the next
  // test shows.
  const ServerConfig config = load_config(root / "config.toml");
  EXPECT_EQ(config.port, 27015);
  EXPECT_EQ(config.admin_password, "quorvent");
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(ConfigLoaderTest, EmptyFileGivesDefaultsAndWarnsThatAdminLoginIsDisabled) {
  TempRoot root;
  const auto path = root.write("config.toml", "");
  LogCapture logs;
  const ServerConfig config = load_config(path);
  EXPECT_EQ(config.name, "Tumbleforge Server");
  EXPECT_EQ(config.max_players, 24);
  EXPECT_EQ(config.network_event_budget, 512);
  EXPECT_EQ(config.game_mode(), "tdm");
  EXPECT_FALSE(config.bots.configured);
  // No query port is set, so it follows the game port: 27015 + 1 = 27016.
  EXPECT_EQ(config.steam.effective_query_port(config.port), 27016);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::warning);
  EXPECT_EQ(records[0].logger, "Tumbleforge.config");
  EXPECT_EQ(
      records[0].message,
      "In-game /admin login is DISABLED: the [admin] password is still the shipped default \"quorvent\". "
      "Set [admin] password in " +
          path.string() + " to a unique secret of at least 12 characters to enable it.");
}

TEST_F(ConfigLoaderTest, UnparsableFileIsRefusedInsteadOfStartingOnDefaults) {
  TempRoot root;
  const auto path =
      root.write("config.toml", "[server]\nport = 27015\npassword = \"Join-Secret-Word\nname = 1\n");
  try {
    load_config(path);
    FAIL() << "an unparsable file must not load";
  } catch (const ConfigError& error) {
    const std::string message = error.what();
    EXPECT_THAT(message, HasSubstr("cannot parse configuration file " + path.string() + ": "));
    EXPECT_THAT(message, HasSubstr("line 3"));
    EXPECT_THAT(message, ::testing::Not(HasSubstr("Join-Secret")));
  }
}

TEST_F(ConfigLoaderTest, UnreadableConfigurationIsRefused) {
  TempRoot root;
  // On POSIX systems a folder can be opened for reading and fails only when read. That failure has
  // to end in a ConfigError and not pass for an empty file.
  std::filesystem::create_directories(root / "config.toml");
  try {
    load_config(root / "config.toml");
    FAIL() << "a folder is no configuration";
  } catch (const ConfigError& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot parse configuration file "));
  }
}

// A file of `size` bytes that sets the server's name, padded with a comment.
std::string config_of_size(std::uintmax_t size) {
  // The filler is what remains after the head and the final newline, so the result has exactly
  // `size` bytes. The head has 26 bytes, so size must be at least 27: below that the unsigned
  // subtraction wraps to a huge count.
  const std::string head = "[server]\nname = \"Padded\"\n#";
  return head + std::string(size - head.size() - 1, 'x') + "\n";
}

// A configuration past the bound is refused where it is read, by the server
// and by --check alike, with one sentence naming the file and the bound; a
// file at the bound is read, and so is a device, no further than the bound
// (one that never ends is refused there). Where a configuration is kept no
// pipe is read: one with no writer would hold the start; it, or a folder, is
// refused at once with what it is.
TEST_F(ConfigLoaderTest, AFileLargerThanTheBoundOrNoFileIsRefusedNamingIt) {
  TempRoot root;
  // The two files differ by one byte around CONFIG_FILE_MAX_BYTES, which shows that the bound
  // itself is still allowed.
  const auto at_bound = root.write("at.toml", config_of_size(CONFIG_FILE_MAX_BYTES));
  const auto past_bound = root.write("past.toml", config_of_size(CONFIG_FILE_MAX_BYTES + 1));
  std::filesystem::create_directories(root / "folder.toml");
  const std::filesystem::path pipe = root / "pipe.toml";
  // Nobody opens this pipe for writing in this test, so a plain blocking open in a reader would
  // never return.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::function<void(const std::filesystem::path&)> readers[] = {
      [](const std::filesystem::path& path) { load_config(path); },
      [](const std::filesystem::path& path) { check_config_syntax(path); }};
  // The first reason is shared by a regular file and by an endless device: the size of /dev/zero
  // cannot be asked for beforehand, so its refusal has to come from counting while reading.
  const std::pair<std::filesystem::path, std::string> refused[] = {
      {past_bound, "larger than 4 MiB (4194304 bytes), the most a configuration file may hold"},
      {"/dev/zero", "larger than 4 MiB (4194304 bytes), the most a configuration file may hold"},
      {root / "folder.toml", "a folder, not a regular file"},
      {pipe, "a pipe, not a regular file"},
  };
  for (const auto& read : readers) {
    EXPECT_NO_THROW(read(at_bound));
    EXPECT_NO_THROW(read("/dev/null"));
    for (const auto& [path, reason] : refused) {
      // This value stays when the read ends without an error, so the comparison below then shows
      // "(read)" instead of an empty text.
      std::string refusal = "(read)";
      // The limit of 20 seconds turns a reader that blocks on the pipe into a failed expectation.
      EXPECT_TRUE(ends_within(20.0,
                              [&] {
                                try {
                                  read(path);
                                } catch (const ConfigError& error) {
                                  refusal = error.what();
                                }
                              },
                              {pipe}))
          << path << " held the reader";
      EXPECT_EQ(refusal, "cannot parse configuration file " + path.string() + ": " + reason);
    }
  }
  // Not throwing is not enough: the name proves that the text at the bound was parsed, and
  // /dev/null gives the defaults just as an empty file does.
  EXPECT_EQ(load_config(at_bound).name, "Padded");
  EXPECT_EQ(load_config("/dev/null").name, "Tumbleforge Server");
}

// A pipe named on the command line is read to its writer's end, waiting for
// it (said once before the wait, and ended when asked), and no further than
// the bound: one that goes on past it is refused there, and so is one whose
// writer ended without a byte (a renderer that failed before it wrote).
TEST_F(ConfigLoaderTest, APipeIsReadToItsEndOrTheBound) {
  TempRoot root;
  const std::filesystem::path pipe = root / "rendered.toml";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::optional<std::uintmax_t> size;  // none: no writer comes
    // The text the reader should return; none when it is to fail with the error below. A
    // default-constructed error means success.
    std::optional<std::string> read;
    std::error_code error;
  };
  // One byte more than 64 KiB, the usual capacity of a Linux pipe, so the text cannot cross in one
  // piece and the reader has to go on reading until the end.
  const std::string within = config_of_size(64 * 1024 + 1);
  const Case cases[] = {
      {"within the bound", within.size(), within, {}},
      {"at the bound", CONFIG_FILE_MAX_BYTES, config_of_size(CONFIG_FILE_MAX_BYTES), {}},
      {"past the bound", CONFIG_FILE_MAX_BYTES + 1, std::nullopt,
       std::make_error_code(std::errc::file_too_large)},
      {"a writer that ends without a byte", 0, std::nullopt, empty_pipe_error()},
      {"no writer, the wait ended", std::nullopt, std::nullopt,
       std::make_error_code(std::errc::operation_canceled)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both are atomic because the callbacks are run by the reading thread while this thread polls
    // and changes them.
    std::atomic<int> told{0};
    std::atomic<bool> go_on{true};
    const PipeWait wait{.told = [&] { ++told; }, .go_on = [&] { return go_on.load(); }};
    std::error_code error;
    std::optional<std::string> text;
    // The read waits for a writer, and this thread has to become that writer, so the two cannot
    // share a thread.
    std::thread reader([&] { text = read_config_file(pipe, error, ConfigFrom::file_or_pipe, wait); });
    // The writer comes once the reader has said it waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (told.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Opening a pipe for writing blocks until a reader has it open, so it is tried only after the
    // reader has said that it waits. The result is -1 both when the case has no writer and when
    // the reader never spoke up.
    const int writer = c.size && told.load() == 1 ? ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC) : -1;
    if (writer < 0) {
      // Withdraws the permission to wait. The case without a writer expects operation_canceled
      // from this, and after a failed open it keeps the join below from waiting for ever.
      go_on = false;
    } else {
      // Past the bound the reader goes: the rest finds no reader, which this thread only hears of.
      sigset_t broken_pipe;
      ::sigemptyset(&broken_pipe);
      ::sigaddset(&broken_pipe, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
      // Size 0 must not reach config_of_size, whose subtraction would wrap. Opening and closing
      // without a write gives the reader an end of file with no byte before it.
      const std::string bytes = *c.size > 0 ? config_of_size(*c.size) : std::string();
      std::size_t done = 0;
      // A write to a pipe may take only part of the bytes, so the rest is offered again. Past the
      // bound the reader closes its end and the write fails with a broken pipe, which ends the
      // loop and is no error of the test.
      while (done < bytes.size()) {
        const ssize_t wrote = ::write(writer, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
      }
      ::close(writer);
      timespec none{};
      // A blocked SIGPIPE stays pending and would end the process as soon as it is unblocked. The
      // zero timeout takes off what is pending without waiting.
      while (::sigtimedwait(&broken_pipe, nullptr, &none) > 0) {
      }
      ::pthread_sigmask(SIG_UNBLOCK, &broken_pipe, nullptr);
    }
    // error and text are plain variables written by the other thread, so they may be read only
    // after the join.
    reader.join();
    // Every case, refused or not, has to announce its wait once and only once.
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(error, c.error) << error.message();
    EXPECT_EQ(text.has_value(), c.read.has_value());
    if (text && c.read) {
      // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of text,
      // as EXPECT_EQ would.
      EXPECT_TRUE(*text == *c.read) << text->size() << " bytes read";
    }
  }
}

// A character device is read at once, never waited on, as what it gives
// within the bound: /dev/null as an empty text, a terminal as the lines it
// holds by then (none when nothing was typed), wherever a configuration is
// read from.
TEST_F(ConfigLoaderTest, ACharacterDeviceIsReadAtOnceAsWhatItGives) {
  // Opens the master side of a pseudo terminal, where the test types; the reader gets the other
  // side by its path. O_NOCTTY keeps the device from becoming the controlling terminal of the test
  // process.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::filesystem::path line = ::ptsname(terminal);
  // Held open, so that the line stays when the reader closes it.
  const int held = ::open(line.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // In its usual line mode a terminal hands over finished lines only, so the text ends in a
  // newline.
  const std::string typed = "[server]\nname = \"Typed\"\n";
  struct Case {
    const char* what;
    std::filesystem::path path;
    std::string typed;
    std::string read;
  };
  const Case cases[] = {
      {"/dev/null", "/dev/null", "", ""},
      {"a terminal nobody typed at", line, "", ""},
      {"a terminal with two lines typed", line, typed, typed},
  };
  // The cases run twice on one terminal. The typed lines of the first round have to be used up by
  // their read, or the second round would find them where nobody typed.
  for (const ConfigFrom from : {ConfigFrom::file, ConfigFrom::file_or_pipe}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (!c.typed.empty()) {
        ASSERT_EQ(::write(terminal, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
        // The line holds what was typed before the reader looks.
        pollfd ready{held, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
      }
      std::error_code error;
      std::optional<std::string> text;
      // An idle terminal would hold a plain read until somebody types, so this read has to end
      // with an empty text and without an error.
      EXPECT_TRUE(ends_within(20.0, [&] { text = read_config_file(c.path, error, from); }))
          << "the read waited on the device";
      EXPECT_FALSE(error) << error.message();
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, c.read);
    }
  }
  ::close(held);
  ::close(terminal);
}

// A file text and the complete message it is refused with. The members are bare pointers, so a
// composed text has to outlive the table, as password_66 does.
struct Refusal {
  const char* toml;
  const char* sentence;
};

TEST_F(ConfigLoaderTest, UnusableValuesAreRefusedWithTheirSentence) {
  // 22 characters of three bytes each make 66 bytes. The limit of 64 counts bytes, so a text that
  // looks short is refused. AcceptedEdgeValues covers exactly 64.
  const std::string utf8_66_bytes = [] {
    std::string s;
    for (int i = 0; i < 22; ++i) s += "\xE2\x82\xAC";  // three-byte euro sign
    return s;
  }();
  const std::string password_66 = "[server]\npassword = \"" + utf8_66_bytes + "\"\n";
  const Refusal cases[] = {
      {password_66.c_str(), "server.password must be at most 64 bytes"},
      {"[server]\npassword = \"a\\u0000b\"", "server.password must not contain a NUL byte"},
      {"[server]\npassword = 1234", "server.password must be a string"},
      {"[server]\njoin_greeting = 5", "server.join_greeting must be a string"},
      {"[server]\nmotd = [\"a\", 1]", "server.motd must be a string or an array of strings"},
      {"[server]\nport = 0", "server.port must be between 1 and 65535"},
      {"[server]\nport = 70000", "server.port must be between 1 and 65535"},
      {"[server]\ntick_rate = \"fast\"", "server.tick_rate must be an integer, not 'fast'"},
      {"[server]\ntick_rate = true", "server.tick_rate must be an integer, not true"},
      {"[game]\nrespawn_time = nan", "game.respawn_time must be a finite number, not nan"},
      {"[game]\nrespawn_time = [1]", "game.respawn_time must be a number, not an array"},
      {"[game]\ndefault_mode = \"nosuch\"",
       "game.default_mode 'nosuch' is not a registered game mode; expected one of: arena, cctf, classic-ctf, "
       "classic_ctf, ctf, dem, demolition, dia, diamond, diamond_mine, mh, multi-hill, multihill, oc, "
       "occupation, tc, "
       "tdm, territory-control, territory_control, vip, zom, zombie"},
      {"[lobby]\nmatch_length_minutes = 65",
       "lobby.match_length_minutes must be one of 5,10,15,20,25,30,35,40,45,50,55,60,90"},
      {"[lobby]\nmatch_length_minutes = \"soon\"",
       "lobby.match_length_minutes must be one of 5,10,15,20,25,30,35,40,45,50,55,60,90"},
      {"[lobby]\nmap_rotation = \"Foo\"", "lobby.map_rotation must be a TOML array"},
      {"[lobby]\nmap_rotation = [\"Foo\", \"maps/\"]", "Unsafe map name in lobby.map_rotation: 'maps/'"},
      {"[lobby]\nmap_rotation = [\"../..\"]", "Unsafe map name in lobby.map_rotation: '../..'"},
      {"[lobby]\nmap_size_overrides = 3", "lobby.map_size_overrides must be a TOML table"},
      {"[lobby]\nmap_size_overrides = { Harbor = true }",
       "lobby.map_size_overrides.Harbor must be an area or one of small, medium, large"},
      {"[lobby]\nmap_size_overrides = { Harbor = \"huge\" }",
       "lobby.map_size_overrides.Harbor must be an area or one of small, medium, large"},
      {"[lobby]\nmap_prefabs = [1]", "lobby.map_prefabs must be a TOML table"},
      {"[lobby]\nmap_prefabs = { Harbor = \"Bunker\" }",
       "lobby.map_prefabs.Harbor must be an array of names"},
      {"[lobby]\nmap_prefabs = { Harbor = [\"Bunker\", \"bad name\"] }",
       "lobby.map_prefabs.Harbor: 'bad name' is not a construct name"},
      {"[lobby]\nmap_prefabs = { Harbor = [\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\"] }",
       "lobby.map_prefabs.Harbor lists more than 8 names"},
      {"game_rules = 3", "game_rules must be a TOML table"},
      {"[network]\nworldupdate_delivery = \"fast\"",
       "network.worldupdate_delivery must be 'split' or 'sequenced'"},
      {"[network]\nmax_connections = 0", "network.max_connections must be between 1 and 4095"},
      {"[network]\nmax_connections = 4096", "network.max_connections must be between 1 and 4095"},
      {"[network]\nrequire_protocol_version = 1", "network.require_protocol_version must be true or false"},
      {"[anticheat]\nreport_path = \"  \"", "anticheat.report_path cannot be empty"},
      {"[anticheat]\nenforce_shot_origin = \"yes\"", "anticheat.enforce_shot_origin must be true or false"},
      {"audio = 5", "audio must be a TOML table"},
      {"[updates]\nupdate_manifest_url = \"ftp://updates.example/stable.json\"",
       "updates.update_manifest_url must be an https URL"},
      {"[updates]\nupdate_manifest_url = \"http://localhost.evil.example/stable.json\"",
       "updates.update_manifest_url must be an https URL"},
      {"[updates]\nupdate_manifest_url = \"http://localhost@evil.example/stable.json\"",
       "updates.update_manifest_url must be an https URL"},
      {"[bots]\nbehavior_version = \"x\"", "bots.behavior_version must be classic or cooperative"},
      {"[bots]\nname_prefix = \"ABCDEFG\"",
       "bots.name_prefix must be printable ASCII of at most 6 characters"},
      {"[bots]\nname_prefix = \"B\xC3\x96T\"",
       "bots.name_prefix must be printable ASCII of at most 6 characters"},
      {"[bots]\nenabled = \"true\"", "bots.enabled must be true or false"},
      {"[steam]\napp_id = 480",
       "steam.app_id must be 873211; the retail browser filters the Jack of Picks application, and app 480 "
       "is only "
       "Spacewar"},
      {"[steam]\nregion = \"eu west\"", "steam.region may contain only ASCII letters, digits, _, ., and -"},
      {"[steam]\ntexture_skin = \"abcdefghijklmnopqrstuvwxyz0123456\"",
       "steam.texture_skin must be at most 31 characters"},
      {"[steam]\ngame_version = \"\"", "steam.game_version cannot be empty"},
      {"[steam]\nsteam_port = 0", "steam.steam_port must be a valid UDP port"},
      {"[steam]\nquery_port = 70000", "steam.query_port must be a valid UDP port"},
      {"[steam]\nenabled = true\nquery_port = 0\nsteam_port = 27016",
       "server.port, steam.steam_port, and the Steam query port must be distinct"},
      {"[server]\nport = 65535\n[steam]\nenabled = true", "steam.query_port must be a valid UDP port"},
      {"[steam]\nenabled = true\nsteam_port = 27015",
       "server.port, steam.steam_port, and the Steam query port must be distinct"},
      {"[steam]\nsecure = true\npublic = false", "steam.secure requires steam.public"},
      {"steam = []", "steam must be a TOML table"},
      {"[renewal]\nbase_url = \"http://master.example\"",
       "renewal.base_url must be an HTTPS origin (localhost HTTP is allowed for development)"},
      {"[renewal]\nbase_url = \"https://user:pw@master.example\"",
       "renewal.base_url must be an HTTPS origin (localhost HTTP is allowed for development)"},
      {"[renewal]\nbase_url = \"https://master.example/?token=1\"",
       "renewal.base_url must be an HTTPS origin (localhost HTTP is allowed for development)"},
      {"[renewal]\npublic_host = \" \"", "renewal.public_host cannot be empty"},
      {"[renewal]\nregion = \"abcdefghijklmnopqrstuvwxyz0123456\"",
       "renewal.region must be at most 31 characters"},
      {"[renewal]\nregion = \"eu/west\"",
       "renewal.region may contain only ASCII letters, digits, _, ., and -"},
      {"[renewal]\nresults_path = \"\"", "renewal.results_path cannot be empty"},
      {"[teams]\nteam1_color = [1, 2]", "teams.team1_color must be three bytes"},
      {"[teams]\nteam2_color = [0, 0, 256]", "teams.team2_color must be three bytes"},
      {"[world]\nfog_color_rgb = [0, -1, 0]", "world.fog_color_rgb must be three bytes"},
      {"[plugins]\nenabled = \"false\"", "plugins.enabled must be true or false"},
      {"[plugins]\nallowlist = \"one\"", "plugins.allowlist and plugins.denylist must be arrays"},
      {"[admin]\npassword = [\"x\"]", "admin.password must be a string"},
      {"[admin]\nauto_admin = 5", "admin.auto_admin must be a list of strings"},
      {"admin = \"x\"", "admin must be a TOML table"},
      {"[logging]\nsuppress_packets = [2, 300]",
       "logging.suppress_packets must list packet ids between 0 and 255"},
      {"[debug]\ndebug_parity_port = 0", "debug.debug_parity_port must be between 1 and 65535"},
      {"[debug]\nworldupdate_loop_offset = 9999999999",
       "debug.worldupdate_loop_offset must be between -2147483648 and 2147483647"},
      {"[modes.tdm]\ntime_limit = nan", "modes.tdm.time_limit must be a finite number, not nan"},
      {"[modes.tdm]\ntime_limit = -inf", "modes.tdm.time_limit must be a finite number, not -inf"},
      {"[modes.tdm]\ntime_limit = \"1e999\"",
       "modes.tdm.time_limit must be a finite number, not the given value"},
      {"[modes.tdm]\nscore_limit = inf", "modes.tdm.score_limit must be a finite number, not inf"},
      {"[modes.tdm]\nscore_limit = \"ten\"", "modes.tdm.score_limit must be a number, not the given value"},
      {"[modes.zombie]\nscore_limit = [3]", "modes.zombie.score_limit must be a number, not an array"},
      {"[modes.arena]\nround_time_limit = 1979-05-27",
       "modes.arena.round_time_limit must be a number, not 1979-05-27"},
      {"[modes.ctf]\nintel_auto_return = \"yes\"", "modes.ctf.intel_auto_return must be true or false"},
      {"[modes.vip]\nsudden_death = nan", "modes.vip.sudden_death must be true or false"},
  };
  // Whole sentences are compared, so the difference between rows that quote the value, such as
  // 'fast' for tick_rate, and mode rows that say "the given value" for text is kept too.
  for (const Refusal& c : cases) {
    EXPECT_EQ(refusal(c.toml), c.sentence) << c.toml;
  }
}

// Both files hold two faults, written in the opposite order to the one in which they are checked.
// The sentence that comes back therefore shows the loader's order and not the file's.
TEST_F(ConfigLoaderTest, FirstRefusalInLoadOrderWins) {
  // [server] is read before [lobby], and within [steam] the tokens before the ports.
  EXPECT_EQ(refusal("[lobby]\nmatch_length_minutes = 7\n[server]\npassword = 1"),
            "server.password must be a string");
  EXPECT_EQ(refusal("[steam]\nsteam_port = 0\nregion = \"a b\""),
            "steam.region may contain only ASCII letters, digits, _, ., and -");
}

TEST_F(ConfigLoaderTest, AcceptedEdgeValues) {
  // Steam is disabled here, so its port may equal the game port 27015; the clash is refused only
  // when Steam is enabled. An empty array for game_rules passes as well, while the number 3 in the
  // refusal table does not.
  const ServerConfig config = load(
      "game_rules = []\n[server]\npassword = \"" + std::string(64, 'p') +
      "\"\n"
      "[lobby]\nmatch_length_minutes = 90\nmap_size_overrides = { Harbor = \" Large \", Canyon = 0, Dune = "
      "1e9 }\n"
      "map_prefabs = { Harbor = [\"Bunker\", \"bunker\", \"Tower_2\"] }\n"
      "[steam]\nenabled = false\nsteam_port = 27015\n"
      "[updates]\nupdate_manifest_url = \" http://127.0.0.1:8080/stable.json \"\n"
      "[renewal]\nbase_url = \"http://[::1]:8443/\"\nregion = \"\"\n"
      "[network]\nworldupdate_delivery = \"SEQUENCED\"\n"
      "[bots]\nname_prefix = \"\"\nworker = \"fork\"\npopulation_mode = \"fork\"\ndifficulty = \"HARD\"\n");
  EXPECT_EQ(config.join_password.size(), 64u);
  EXPECT_EQ(config.match_length_minutes, 90);
  ASSERT_EQ(config.map_size_overrides.size(), 3u);
  EXPECT_EQ(config.map_size_overrides[0].first, "Harbor");
  // The text is trimmed and lower-cased and kept as a class. Numbers are kept as an area and
  // clamped: 0 becomes 1 and 1e9 becomes 262144, which is 512 times 512.
  EXPECT_EQ(config.map_size_overrides[0].second.size_class, "large");
  EXPECT_EQ(config.map_size_overrides[1].second.area, 1);
  EXPECT_EQ(config.map_size_overrides[2].second.area, 262144);
  ASSERT_TRUE(config.map_prefabs.has_value());
  // Names are compared without regard to case and the first spelling stays, so "bunker" disappears
  // behind "Bunker".
  EXPECT_THAT(config.map_prefabs->at(0).second, ElementsAre("Bunker", "Tower_2"));
  EXPECT_EQ(config.update_manifest_url, "http://127.0.0.1:8080/stable.json");
  // The trailing slash is dropped, and the IPv6 loopback address counts as a local host, for which
  // plain HTTP is allowed.
  EXPECT_EQ(config.renewal.base_url, "http://[::1]:8443");
  // An empty region falls back to its default, while the empty bot name prefix below is kept as a
  // deliberate choice.
  EXPECT_EQ(config.renewal.region, "europe");
  EXPECT_EQ(config.worldupdate_delivery, "sequenced");
  EXPECT_EQ(config.bots.name_prefix, "");
  // "fork" is no usable value for worker or population_mode, yet neither refuses the file: each
  // falls back to a value of its own. behavior_version, in the refusal table, is strict about
  // unknown words.
  EXPECT_EQ(config.bots.worker, "thread");
  EXPECT_EQ(config.bots.population_mode, "backfill");
  EXPECT_EQ(config.bots.difficulty, "hard");
}

TEST_F(ConfigLoaderTest, NumbersAreConvertedAndClamped) {
  // Almost every number here lies outside its range or comes in an odd form, and none refuses the
  // file. Text counts as a number even with blanks around it: " 120 " gives 120, and "1e4" gives
  // 10000 seconds, which the upper limit cuts to 600.
  const ServerConfig config = load(
      "[server]\nmax_players = 0\ntick_rate = \" 120 \"\nsteam_id = -5\npassword_timeout_seconds = \"1e4\"\n"
      "[network]\nevent_budget = 10\nprefab_queue_limit = 500\nmax_pending_packets = 99999999999\n"
      "plugin_event_budget_ms = 0\n"
      "[debug]\ninput_gap_fill_limit = -3\nworldupdate_broadcast_interval = 2.9\n"
      "[bots]\nperception_hz = 5\ndecision_hz = 8\nseed = -12345678901234\n"
      "[anticheat]\nsnap_ratio = 3\nreport_max_bytes = 100\nshot_origin_tolerance = -2\nnot_a_field = 1\n"
      "[conduct]\ngrief_kick_points = -1\nreserved_names = [\"Admin\", \"  \", 7]\n"
      "[logging]\nmax_bytes = 1\nqueue_capacity = 0\n");
  EXPECT_EQ(config.max_players, 1);
  EXPECT_EQ(config.tick_rate, 120);
  // The field is unsigned. A negative id has to become 0 and not wrap round to a huge number.
  EXPECT_EQ(config.steam_id, 0u);
  EXPECT_EQ(config.password_timeout_seconds, 600.0);
  EXPECT_EQ(config.network_event_budget, 32);
  EXPECT_EQ(config.prefab_queue_limit, 128);
  EXPECT_EQ(config.max_pending_packets, ServerConfig::MAX_QUEUE_ENTRIES);
  EXPECT_DOUBLE_EQ(config.plugin_event_budget_ms, 0.1);
  EXPECT_EQ(config.input_gap_fill_limit, 0);
  // The fraction is cut off and not rounded: 2.9 becomes 2.
  EXPECT_EQ(config.worldupdate_broadcast_interval, 2);
  EXPECT_EQ(config.bots.perception_hz, 5.0);
  // 8 would be allowed by itself, but bots cannot decide more often than they perceive, so
  // perception_hz = 5 caps it. The cap needs both values read first.
  EXPECT_EQ(config.bots.decision_hz, 5.0);
  EXPECT_EQ(config.bots.seed, -12345678901234);
  EXPECT_TRUE(config.bots.configured);
  EXPECT_EQ(config.anticheat.snap_ratio, 1.0);
  EXPECT_EQ(config.anticheat.report_max_bytes, 4096);
  EXPECT_EQ(config.anticheat.shot_origin_tolerance, 0.0);
  EXPECT_EQ(config.conduct.grief_kick_points, 0.0);
  // The blank entry is dropped and the number 7 becomes text, so one careless entry does not cost
  // the rest of the list.
  EXPECT_THAT(config.conduct.reserved_names, ElementsAre("Admin", "7"));
  EXPECT_EQ(config.log_max_bytes, 1048576);
  EXPECT_EQ(config.log_queue_capacity, 256);
}

// A number past where its reader stops is brought there with one warning
// naming the key; a key's own promised range clamps without a word.
TEST_F(ConfigLoaderTest, NumbersPastWhatTheServerCanUseAreHeldWithOneWarning) {
  struct Case {
    const char* toml;
    // Returns double so that int and floating fields share one table. The expected integers, 1 <<
    // 20 and INT_MAX among them, are exact in a double.
    std::function<double(const ServerConfig&)> field;
    double expected;
    const char* warning;  // "" for none
  };
  // One key can have both kinds of limit: queue_capacity = 10 rises to its promised minimum of 256
  // without a word, while 2147483647 is brought down to 1048576 with a warning. max_bots shows the
  // same split, silent at -4 and warned at 1e12.
  const Case cases[] = {
      {"[logging]\nqueue_capacity = 2147483647", [](const ServerConfig& c) { return c.log_queue_capacity; },
       1 << 20, "[logging] queue_capacity 2147483647 is above the most the server can use; using 1048576"},
      {"[logging]\nqueue_capacity = 10", [](const ServerConfig& c) { return c.log_queue_capacity; }, 256, ""},
      {"[game]\nrespawn_time = 1e308", [](const ServerConfig& c) { return c.respawn_time; }, 1e9,
       "[game] respawn_time 1e+308 is above the most the server can use; using 1000000000"},
      {"[game]\nrespawn_time = -1e308", [](const ServerConfig& c) { return c.respawn_time; }, 0,
       "[game] respawn_time -1e+308 is below the least the server can use; using 0"},
      {"[game]\nrespawn_time = 7.5", [](const ServerConfig& c) { return c.respawn_time; }, 7.5, ""},
      {"[conduct]\nafk_kick_seconds = \"1e300\"",
       [](const ServerConfig& c) { return c.conduct.afk_kick_seconds; }, 1e9,
       "[conduct] afk_kick_seconds 1e+300 is above the most the server can use; using 1000000000"},
      {"[network]\nplugin_event_budget_ms = 1e20",
       [](const ServerConfig& c) { return c.plugin_event_budget_ms; }, 1e9,
       "[network] plugin_event_budget_ms 1e+20 is above the most the server can use; using 1000000000"},
      {"[network]\nworld_mutation_queue_limit = 9223372036854775807",
       [](const ServerConfig& c) { return c.world_mutation_queue_limit; }, 1 << 20,
       "[network] world_mutation_queue_limit 9223372036854775807 is above the most the server can use; using "
       "1048576"},
      {"[bots]\nmax_bots = 1e12", [](const ServerConfig& c) { return c.bots.max_bots; }, INT_MAX,
       "[bots] max_bots 1000000000000.0 is above the most the server can use; using 2147483647"},
      {"[bots]\nmax_bots = -4", [](const ServerConfig& c) { return c.bots.max_bots; }, 0, ""},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    // A password of sufficient length keeps the admin login warning out, so the captured messages
    // belong to the tested key alone.
    const ServerConfig config =
        load(std::string(c.toml) + "\n[admin]\npassword = \"a-long-enough-secret\"\n");
    EXPECT_EQ(c.field(config), c.expected) << c.toml;
    const std::vector<std::string> messages = logs.messages();
    if (*c.warning == '\0') {
      // The text after << is evaluated only when the expectation fails, and then the list is not
      // empty, so front() has an element.
      EXPECT_TRUE(messages.empty()) << c.toml << ": " << messages.front();
    } else {
      EXPECT_THAT(messages, ElementsAre(c.warning)) << c.toml;
    }
  }
}

// Overlay keys are checked as the mode reads them: a number written as text
// becomes the number, a value past what the mode can use is brought to it
// with one warning, and what no mode reads is named once.
TEST_F(ConfigLoaderTest, ModeOverlaysHoldWhatTheModeCanUse) {
  ConfigLoadReport report;
  TempRoot root;
  // Most lines break one limit of one mode. The others must stay silent: kill_points and the
  // max_active_bases of tc are numbers written as text, and score_limit = 0 in dia lies on its
  // limit.
  const auto path = root.write(
      "config.toml",
      "[modes.tdm]\ntime_limit = 1e308\nscore_limit = -1\nkill_points = \" 3 \"\nheadshot_bonus = 1.5\n"
      "bogus = 1\n"
      "[modes.zombie]\nminimum_players = 1\ninfection_delay = -2\n"
      "[modes.dia]\nscore_limit = 0\nmax_active_bases = 9\nmax_active_diamonds = -1\n"
      "[modes.oc]\nbomb_fuse_time = 0\nscore_limit = 9223372036854775807\n"
      "[modes.tc]\ncapture_rate = true\nmax_active_bases = \"3\"\n"
      "[modes.ctf]\nintel_auto_return = 0\nshoot_with_intel = true\n"
      "[modes.vip]\nleave_policy = \"vanish\"\n"
      "[modes.dem]\nscore_limit = 3\n"
      "[modes.Custom]\ntime_limit = 5\n"
      "[admin]\npassword = \"a-long-enough-secret\"\n");
  const ServerConfig config = load_config(path, report);
  // ElementsAre fixes the order and allows nothing extra, so it also proves the silence of the
  // accepted settings. Limits belong to the mode: max_active_bases = 9 goes down to 5 in dia.
  EXPECT_THAT(
      report.warnings,
      ElementsAre(
          "[modes.tdm] time_limit 1e+308 is above the most the mode can use; using 1000000000",
          "[modes.tdm] score_limit -1 is below the least the mode can use; using 0",
          "[modes.tdm] bogus is not a known setting and is ignored",
          "[modes.zombie] minimum_players 1 is below the least the mode can use; using 2",
          "[modes.zombie] infection_delay -2 is below the least the mode can use; using 0",
          "[modes.dia] max_active_bases 9 is above the most the mode can use; using 5",
          "[modes.dia] max_active_diamonds -1 is below the least the mode can use; using 1",
          "[modes.oc] score_limit 9223372036854775807 is above the most the mode can use; using 2147483647",
          "[modes.dem] score_limit is not a known setting and is ignored",
          "[modes.Custom] is read by no mode and is ignored"));
  // Gives NaN for a missing or non-numeric setting. NaN equals nothing, so such a setting fails
  // the comparison whatever number was expected.
  const auto number = [&config](const char* mode, const char* key) {
    const ConfigValue* value = config.mode_setting(mode, key);
    return value != nullptr && value->is_number() ? value->as_number() : std::nan("");
  };
  struct Held {
    const char* mode;
    const char* key;
    double value;
  };
  // The table written as [modes.zombie] is looked up as "zom". The entries for dem and Custom were
  // warned about as ignored and are still kept: the warning says that no mode reads them, not that
  // they were removed.
  const Held held[] = {
      {"tdm", "time_limit", 1e9},      {"tdm", "score_limit", 0},      {"tdm", "kill_points", 3},
      {"tdm", "headshot_bonus", 1.5},  {"zom", "minimum_players", 2},  {"zom", "infection_delay", 0},
      {"dia", "score_limit", 0},       {"dia", "max_active_bases", 5}, {"dia", "max_active_diamonds", 1},
      {"oc", "bomb_fuse_time", 0},     {"oc", "score_limit", INT_MAX}, {"tc", "max_active_bases", 3},
      {"ctf", "intel_auto_return", 0}, {"dem", "score_limit", 3},      {"Custom", "time_limit", 5},
  };
  for (const Held& h : held) EXPECT_EQ(number(h.mode, h.key), h.value) << h.mode << "." << h.key;
  // A boolean stays a boolean where a number would also be read, and so it must not be asked for
  // through number().
  EXPECT_TRUE(config.mode_setting("tc", "capture_rate")->as_boolean());
  EXPECT_TRUE(config.mode_setting("ctf", "shoot_with_intel")->as_boolean());
  EXPECT_EQ(config.mode_setting("vip", "leave_policy")->as_text(), "vanish");
  EXPECT_EQ(config.configured_time_limit("tdm", 900), 1e9);
  // The overlay's -1 was held at 0, and that 0 is used instead of falling back to the rule.
  // std::get also demands that it is still an integer after being held; a double would throw.
  EXPECT_EQ(std::get<std::int64_t>(config.mode_rule("tdm", "score_limit", "RULE_TDM_SCORE_TARGET")), 0);
}

// Names the file gives to unknown keys, sections and mode tables show with
// every C1 control, separator and direction override escaped.
TEST_F(ConfigLoaderTest, UnknownNamesShowEscapedInTheirWarnings) {
  ConfigLoadReport report;
  TempRoot root;
  const auto path = root.write("config.toml",
                               "\"t\\u0085\" = 1\n[server]\n\"a\\u009b2J\" = 1\n[\"s\\u2028\"]\n"
                               "[modes.\"x\\u202e\"]\nk = 1\n[modes.tdm]\n\"b\\u2066\\u061c\" = 1\n"
                               "[admin]\npassword = \"a-long-enough-secret\"\n");
  load_config(path, report);
  for (const char* warning :
       {"[server] a\\x9b2J is not a known setting and is ignored",
        "[s\\u2028] is not a known section and is ignored", "t\\x85 is not a known setting and is ignored",
        "[modes.x\\u202e] is read by no mode and is ignored",
        "[modes.tdm] b\\u2066\\u061c is not a known setting and is ignored"})
    EXPECT_THAT(report.warnings, ::testing::Contains(std::string(warning)));
}

TEST_F(ConfigLoaderTest, BotsTableReplacesTheLegacyCountEvenWhenDisabled) {
  // bots.configured tells whether the file has a [bots] table, not whether bots are on. bot_count
  // alone leaves it false, and the table with enabled = false sets it, while bot_count itself is
  // still read. "bots = 3" is no table and is passed over, whereas the same mistake for steam is
  // refused.
  EXPECT_FALSE(load("[game]\nbot_count = 4").bots.configured);
  const ServerConfig config = load("[game]\nbot_count = 4\n[bots]\nenabled = false");
  EXPECT_TRUE(config.bots.configured);
  EXPECT_EQ(config.bot_count, 4);
  EXPECT_FALSE(load("bots = 3").bots.configured);
}

TEST_F(ConfigLoaderTest, ModeOverlaysMergeOntoCanonicalCodesWhateverTheFileOrder) {
  // Both files say the same in opposite order. For time_limit the table under the canonical code
  // wins, 20 over 10, and score_limit, given only under the alias, is merged in. Applying the
  // tables in file order would give 10 for the first text only if the alias came last, so both
  // orders are needed to tell.
  for (const char* text :
       {"[modes.zombie]\ntime_limit = 10\nscore_limit = 3\n[modes.zom]\ntime_limit = 20\n",
        "[modes.zom]\ntime_limit = 20\n[modes.zombie]\ntime_limit = 10\nscore_limit = 3\n"}) {
    const ServerConfig config = load(text);
    ASSERT_EQ(config.mode_settings.count("zom"), 1u) << text;
    EXPECT_EQ(config.mode_settings.count("zombie"), 0u);
    EXPECT_EQ(config.mode_setting("zom", "time_limit")->as_integer(), 20) << text;
    EXPECT_EQ(config.mode_setting("zom", "score_limit")->as_integer(), 3);
  }
  // A mode that nobody knows keeps its name as written, capital letter included. An entry under
  // [modes] that is no table is dropped.
  const ServerConfig custom = load("[modes.Custom]\ntime_limit = 5\n[modes]\nnot_a_table = 1\n");
  EXPECT_EQ(custom.mode_setting("Custom", "time_limit")->as_integer(), 5);
  EXPECT_EQ(custom.mode_settings.count("not_a_table"), 0u);
}

TEST_F(ConfigLoaderTest, ConfiguredTimeLimitPrefersOverlayThenMatchLength) {
  // The second argument is the caller's fallback in seconds. It is used only when the file has
  // neither an overlay nor a match length; 25 minutes give 25 * 60 = 1500.
  EXPECT_EQ(load("").configured_time_limit("tdm", 900), 900);
  EXPECT_EQ(load("[lobby]\nmatch_length_minutes = 25").configured_time_limit("tdm", 900), 1500);
  // An overlay of 0 is a setting of its own and beats the 25 minutes. It must not be taken for
  // "not set".
  EXPECT_EQ(load("[lobby]\nmatch_length_minutes = 25\n[modes.tdm]\ntime_limit = 0")
                .configured_time_limit("tdm", 900),
            0);
  // A negative limit ends at 0, whether it comes from the file or from the fallback.
  EXPECT_EQ(load("[modes.tdm]\ntime_limit = -30").configured_time_limit("tdm", 900), 0);
  EXPECT_EQ(load("").configured_time_limit("tdm", -5), 0);
  EXPECT_EQ(load("[modes.tdm]\ntime_limit = \" 600 \"").configured_time_limit("tdm", 900), 600);
}

TEST_F(ConfigLoaderTest, DefaultModeBecomesItsCanonicalCode) {
  // The name is trimmed and lower-cased before the alias is looked up: " Zombie " becomes "zombie"
  // and then "zom". Code that compares modes can thus rely on one spelling.
  EXPECT_EQ(load("[game]\ndefault_mode = \" Zombie \"").game_mode(), "zom");
  EXPECT_EQ(load("[game]\ndefault_mode = \"classic-ctf\"").game_mode(), "cctf");
  EXPECT_EQ(load("[game]\ndefault_mode = \"arena\"").game_mode(), "arena");
}

TEST_F(ConfigLoaderTest, MapRotationKeepsStemsOnceIgnoringCase) {
  // Folder and extension are taken off, with either kind of slash, before duplicates are looked
  // for. "maps/Foo.vxl" and "foo" are then the same map, and the first spelling stays.
  const ServerConfig config =
      load("[lobby]\nmap_rotation = [\"maps/Foo.vxl\", \"foo\", \" Bar \", \"C:\\\\maps\\\\Baz.vxl\"]");
  EXPECT_THAT(config.map_rotation, ElementsAre("Foo", "Bar", "Baz"));
}

TEST_F(ConfigLoaderTest, ServerNameIsCutForClientsButKeptWhole) {
  // 40 characters against a limit of 31: name keeps all of them, server_name() gives the first 31,
  // and the warning shows both so that the operator sees what players will read.
  const std::string forty(40, 'n');
  LogCapture logs;
  const ServerConfig config = load("[server]\nname = \"" + forty + "\"");
  EXPECT_EQ(config.name, forty);
  EXPECT_EQ(config.server_name(), std::string(31, 'n'));
  EXPECT_TRUE(logs.contains("[server] name '" + forty +
                            "' is longer than the retail limit of 31 characters; clients will see '" +
                            std::string(31, 'n') + "'"));
}

TEST(ServerNameLimit, IsTheSharedConstant) {
  // The limit exists both in ServerConfig and in the shared constants; changing only one of them
  // fails here.
  EXPECT_EQ(build_constants().get_int("MAX_SERVER_NAME_SIZE"), ServerConfig::MAX_SERVER_NAME_SIZE);
}

// Damaged files only ever end in a ConfigError: every single-byte change of
// the shipped example either loads or is refused with a sentence.
TEST_F(ConfigLoaderTest, DamagedExampleFilesLoadOrRefuseCleanly) {
  const std::string example = read_file(source_dir() / "share" / "config.toml");
  ASSERT_FALSE(example.empty());
  // The bytes include TOML's structural characters, a NUL and the first half of a two-byte UTF-8
  // sequence, which leaves invalid text behind.
  const char replacements[] = {'\0', '"', '[', ']', '=', '\n', '-', '9', 'x', '\'', '\xC3'};
  size_t refused = 0;
  size_t loaded = 0;
  LogCapture logs;
  // Samples every 13th byte to keep the run short. There are 11 replacements and 13 shares no
  // factor with 11, so the index works through all of them and not just a few.
  for (size_t at = 0; at < example.size(); at += 13) {
    std::string damaged = example;
    damaged[at] = replacements[at % sizeof(replacements)];
    // Only ConfigError is caught. Any other exception leaves the test body and fails it, which is
    // the point of the loop.
    try {
      load(damaged);
      ++loaded;
    } catch (const ConfigError& error) {
      EXPECT_GT(std::string(error.what()).size(), 10u);
      ++refused;
    }
  }
  // Both ends must occur, or the loop would have shown only one half of the promise.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(loaded, 0u);
}

TEST_F(ConfigLoaderTest, RetiredAndUnknownKeysWarnAndChangeNothing) {
  LogCapture logs;
  // Old settings are answered in different ways. timeout_ms and the map_creator table pass
  // silently, bandwidth_limit gets its reason, and network_event_budget is unknown because the key
  // is event_budget, so the budget stays 512. map_size_x = 512 matches the fixed size and is not
  // listed with the other two. The weapon keys are named in alphabetical order, not in that of the
  // file.
  const ServerConfig config = load(
      "[network]\ntimeout_ms = 10000\nbandwidth_limit = 5\nnetwork_event_budget = 99\n"
      "[weapons]\nsmg_damage = 1\nrifle_damage = \"x\"\n"
      "[world]\nmap_size_x = 512\nmap_size_y = 600\nmap_size_z = \"tall\"\nwater_level = 10\n"
      "[map_creator]\nanything = 1\n[mystery]\nx = 1\n");
  EXPECT_EQ(config.network_event_budget, 512);
  EXPECT_FALSE(logs.contains("[network] timeout_ms"));
  EXPECT_TRUE(
      logs.contains("[network] bandwidth_limit is ignored: the ENet host keeps the retail library defaults"));
  EXPECT_TRUE(logs.contains("[network] network_event_budget is not a known setting and is ignored"));
  EXPECT_TRUE(logs.contains(
      "[weapons] rifle_damage/smg_damage ignored: damage comes from the retail per-weapon tables "
      "(server/weapons_retail, shared/constants); remove the [weapons] table"));
  EXPECT_TRUE(logs.contains(
      "[world] map_size_y=600, map_size_z='tall' ignored: map dimensions are fixed by the retail VXL format "
      "(512x512x240); map_size_* is informational"));
  EXPECT_TRUE(logs.contains("[world] water_level/water_damage are ignored"));
  EXPECT_TRUE(logs.contains("[mystery] is not a known section and is ignored"));
  EXPECT_FALSE(logs.contains("map_creator"));
}

TEST_F(ConfigLoaderTest, RespawnRuleAndRespawnTimeFollowEachOther) {
  // Two settings describe one thing. A rule in the file wins, so 15 replaces the 7 of
  // respawn_time; without a rule the value flows the other way and respawn_time = 10 sets
  // RULE_RESPAWN_TIMES. fall_damage feeds its rule in the same manner.
  const ServerConfig ruled = load("[game_rules]\nRULE_RESPAWN_TIMES = 15\n[game]\nrespawn_time = 7\n");
  EXPECT_EQ(ruled.respawn_time, 15.0);
  const ServerConfig timed = load("[game]\nrespawn_time = 10\nfall_damage = false\n");
  EXPECT_EQ(std::get<std::int64_t>(timed.game_rules.get("RULE_RESPAWN_TIMES")), 10);
  EXPECT_EQ(std::get<bool>(timed.game_rules.get("RULE_ENABLE_FALL_ON_WATER_DAMAGE")), false);
}

TEST_F(ConfigLoaderTest, GameRulesAreCheckedInFileOrder) {
  // A rule may be given by its short lower-case name, which stands for RULE_ONE_HIT_KILL, and a
  // number may be written as text.
  const ServerConfig config = load("[game_rules]\none_hit_kill = true\nRULE_SPAWN_PROTECTION_TIME = \"2\"\n");
  EXPECT_TRUE(config.game_rules.enabled("RULE_ONE_HIT_KILL"));
  EXPECT_EQ(config.game_rules.get_number("RULE_SPAWN_PROTECTION_TIME"), 2.0);
  // toml++ sorts keys by name; the first bad entry as written is the one refused.
  EXPECT_EQ(refusal("[game_rules]\nRULE_NO_SUCH = 1\nRULE_AAA = 2\n"),
            "Unknown Match Lobby game rule: RULE_NO_SUCH");
  EXPECT_EQ(refusal("[game_rules]\nRULE_RESPAWN_TIMES = 7\n"),
            "RULE_RESPAWN_TIMES must be one of 0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60; received 7");
}

TEST_F(ConfigLoaderTest, ModeRulePrefersTheOverlay) {
  // The overlay applies to the mode it is written for: ctf uses its own 3, while cctf, asking for
  // the same rule, gets 7.
  const ServerConfig config = load("[game_rules]\nRULE_CTF_SCORE_TARGET = 7\n[modes.ctf]\nscore_limit = 3\n");
  EXPECT_EQ(std::get<std::int64_t>(config.mode_rule("ctf", "score_limit", "RULE_CTF_SCORE_TARGET")), 3);
  EXPECT_EQ(std::get<std::int64_t>(config.mode_rule("cctf", "score_limit", "RULE_CTF_SCORE_TARGET")), 7);
}

TEST_F(ConfigLoaderTest, WithoutTheRegistryModeDataAliasesStillCollapse) {
  // With an empty registry only the mode data can resolve a name. Both places that use names,
  // default_mode and the [modes.zombie] table, still have to arrive at "zom", or the overlay would
  // not be found for the running mode.
  install_config_mode_registry({});
  const ServerConfig config = load("[game]\ndefault_mode = \"Zombie\"\n[modes.zombie]\ntime_limit = 10\n");
  EXPECT_EQ(config.game_mode(), "zom");
  EXPECT_EQ(config.mode_setting("zom", "time_limit")->as_integer(), 10);
}

TEST_F(ConfigLoaderTest, PortOverrideIsCheckedAgainstTheSteamPorts) {
  // The ports start out distinct: 27015 for the game, 27016 for queries and 8766 for Steam.
  ServerConfig config = load("[steam]\nenabled = true\nsteam_port = 8766\n");
  EXPECT_NO_THROW(validate_network_ports(config));
  // The port is changed after the load, as a command line override does, so the check made while
  // loading no longer covers it and has to be run again.
  config.port = 8766;
  // The inner handler checks the sentence and throws again, so that EXPECT_THROW can check the
  // type; neither check alone covers both.
  EXPECT_THROW(
      {
        try {
          validate_network_ports(config);
        } catch (const ConfigError& error) {
          EXPECT_STREQ(error.what(),
                       "server.port, steam.steam_port, and the Steam query port must be distinct");
          throw;
        }
      },
      ConfigError);
  config.port = 8765;  // its query port would be the Steam port
  EXPECT_THROW(validate_network_ports(config), ConfigError);
  config.steam.enabled = false;
  EXPECT_NO_THROW(validate_network_ports(config));
}

TEST_F(ConfigLoaderTest, ReportTakesEveryWarningOfTheLoadInsteadOfTheLog) {
  TempRoot root;
  const auto path =
      root.write("config.toml", "[server]\nbogus = 1\n[admin]\nauto_admin = [\"nobody\"]\n[nosuch]\nx = 1\n");
  // Log and report are watched together, so that an empty log proves the warnings were moved and
  // not merely copied.
  LogCapture logs;
  ConfigLoadReport report;
  const ServerConfig config = load_config(path, report);
  EXPECT_EQ(config.port, 27015);
  // Unknown sections are reported first, although [nosuch] stands last in the file. The sections
  // follow in load order, and the password is judged at the end.
  EXPECT_THAT(
      report.warnings,
      ElementsAre(
          "[nosuch] is not a known section and is ignored",
          "[server] bogus is not a known setting and is ignored",
          "Ignoring [admin] auto_admin entry 'nobody': use steam:<SteamID64> or jopplay:<account id>.",
          HasSubstr("In-game /admin login is DISABLED")));
  EXPECT_TRUE(report.printed.empty());
  EXPECT_TRUE(logs.records().empty());

  // A refused load still hands over what it warned about before the refusal,
  // and a later load without a report logs again.
  const auto refused = root.write("refused.toml", "[nosuch]\n[server]\ntick_rate = \"fast\"\n");
  // The report is passed in and filled as the load goes along. A returned report would be lost
  // with the exception.
  ConfigLoadReport partial;
  EXPECT_THROW(load_config(refused, partial), ConfigError);
  EXPECT_THAT(partial.warnings, ElementsAre("[nosuch] is not a known section and is ignored"));
  (void)load_config(path);
  // The finished load no longer holds on to the report: a later one without a report leaves it at
  // one entry and writes to the log.
  EXPECT_EQ(partial.warnings.size(), 1u);
  EXPECT_TRUE(logs.contains("[server] bogus is not a known setting and is ignored"));
}

// A file of thousands of unknown entries of one kind is read in time that
// grows with the file (the figures are in the runtime benchmark), writes the
// first 32 warnings of the kind and then one line counting the rest, and
// loses nothing that it keeps.
TEST_F(ConfigLoaderTest, ManyUnknownEntriesOfAKindWarnAFewTimesAndCountTheRest) {
  // With 32 warnings written out, 5000 - 32 = 4968 is the count each summary has to give.
  constexpr int COUNT = 5000;
  const auto lines = [](const std::function<std::string(int)>& line) {
    std::string text;
    for (int i = 0; i < COUNT; ++i) text += line(i);
    return text;
  };
  const std::string admin = "[admin]\npassword = \"a-long-enough-secret\"\n";
  struct Case {
    std::string text;
    std::string first;
    std::string summary;
  };
  // Each text repeats one kind of unknown entry, and the summary is worded for that kind. Where
  // the lines stand matters: top-level keys have to come before the first table header, and the
  // auto_admin list has to follow inside [admin].
  const Case cases[] = {
      {"[modes.tdm]\n" + lines([](int i) { return fmt::format("k{} = {}\n", i, i); }) + admin,
       "[modes.tdm] k0 is not a known setting and is ignored",
       "[modes.tdm] ... and 4968 more unknown keys are ignored"},
      {"[server]\n" + lines([](int i) { return fmt::format("k{} = 1\n", i); }) + admin,
       "[server] k0 is not a known setting and is ignored",
       "[server] ... and 4968 more unknown keys are ignored"},
      {lines([](int i) { return fmt::format("k{} = 1\n", i); }) + admin,
       "k0 is not a known setting and is ignored",
       "... and 4968 more unknown top-level settings are ignored"},
      {lines([](int i) { return fmt::format("[s{}]\n", i); }) + admin,
       "[s0] is not a known section and is ignored", "... and 4968 more unknown sections are ignored"},
      {lines([](int i) { return fmt::format("[modes.x{}]\nk = 1\n", i); }) + admin,
       "[modes.x0] is read by no mode and is ignored",
       "[modes] ... and 4968 more tables read by no mode are ignored"},
      {admin + "auto_admin = [" + lines([](int i) { return fmt::format("\"n{}\",", i); }) + "]\n",
       "Ignoring [admin] auto_admin entry 'n0': use steam:<SteamID64> or jopplay:<account id>.",
       "... and 4968 more [admin] auto_admin entries are ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    TempRoot root;
    ConfigLoadReport report;
    const ServerConfig config = load_config(root.write("config.toml", c.text), report);
    // 32 single warnings and one summary. The password given in every text keeps the admin warning
    // from becoming a 34th.
    ASSERT_EQ(report.warnings.size(), 33u);
    EXPECT_EQ(report.warnings.front(), c.first);
    EXPECT_EQ(report.warnings.back(), c.summary);
    // Settings around the flood are still read, whether they stand before it or after it.
    EXPECT_EQ(config.admin_password, "a-long-enough-secret");
  }

  // The overlay keeps every key as written, the last one too.
  TempRoot root;
  ConfigLoadReport report;
  // Limiting the warnings must not limit the data: k4999 was never named in a warning, and its
  // value is there.
  const ServerConfig config = load_config(root.write("config.toml", cases[0].text), report);
  const ConfigValue* last = config.mode_setting("tdm", fmt::format("k{}", COUNT - 1));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->as_integer(), COUNT - 1);
}

// A table keeps its keys in the order first written and a key set again in
// place, before and after it grows large enough to be indexed.
TEST(ConfigValueTable, KeysKeepTheirOrderAndTheirPlaceWhenSetAgain) {
  ConfigValue table = ConfigValue::make_table();
  std::vector<std::string> order;
  // Each round adds one key and sets k0 again, so k0 is overwritten at every size from 1 to 40. It
  // has to stay first in the order, and its last value is -39 from the final round.
  for (int i = 0; i < 40; ++i) {
    table.set(fmt::format("k{}", i), ConfigValue::make_integer(i));
    order.push_back(fmt::format("k{}", i));
    table.set("k0", ConfigValue::make_integer(-i));
  }
  table.set("k39", ConfigValue::make_integer(390));
  EXPECT_EQ(table.keys(), order);
  EXPECT_EQ(table.size(), 40u);
  EXPECT_EQ(table.find("k0")->as_integer(), -39);
  EXPECT_EQ(table.find("k7")->as_integer(), 7);
  EXPECT_EQ(table.find("k39")->as_integer(), 390);
  EXPECT_EQ(table.find("k40"), nullptr);
  // The copy has to answer lookups by itself at a size where the table is already indexed, and to
  // compare equal to its source.
  const ConfigValue copy = table;
  EXPECT_EQ(copy.find("k20")->as_integer(), 20);
  EXPECT_EQ(copy, table);
}

// A key or a table name from the file is quoted short and on one line.
TEST_F(ConfigLoaderTest, UnknownNamesAreQuotedShort) {
  // 64 characters are shown and the rest is counted: 100000 - 64 = 99936 bytes.
  const std::string long_name(100000, 'k');
  const std::string shown = std::string(64, 'k') + "[+99936 bytes]";
  struct Case {
    std::string text;
    std::string warning;
  };
  // The long name appears as a key, a section, a mode table and a top-level setting, since each of
  // them has its own warning. The newline in "a\nb" is shown as an escape, so a name from the file
  // cannot start a log line of its own.
  const Case cases[] = {
      {"[server]\n" + long_name + " = 1\n", "[server] " + shown + " is not a known setting and is ignored"},
      {"[server]\n\"a\\nb\" = 1\n", "[server] a\\nb is not a known setting and is ignored"},
      {"[modes.tdm]\n" + long_name + " = 1\n",
       "[modes.tdm] " + shown + " is not a known setting and is ignored"},
      {"[modes." + long_name + "]\nk = 1\n", "[modes." + shown + "] is read by no mode and is ignored"},
      {"[" + long_name + "]\n", "[" + shown + "] is not a known section and is ignored"},
      {long_name + " = 1\n", shown + " is not a known setting and is ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    TempRoot root;
    ConfigLoadReport report;
    (void)load_config(root.write("config.toml", c.text + "[admin]\npassword = \"a-long-enough-secret\"\n"),
                      report);
    // The list must hold this warning and nothing else; the password added to each text rules out
    // the one about the admin login.
    EXPECT_THAT(report.warnings, ElementsAre(c.warning));
  }
}

}  // namespace
}  // namespace tf::test
