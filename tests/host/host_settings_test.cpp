// The Host page's settings: how each field reads from and writes to
// config.toml, the checks shown beside the fields, the generated admin
// password, the ports players reach and the join text.

#include "host/host_settings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/config_document.h"
#include "runtime/config.h"
#include "support/harness.h"

namespace tf::host {
namespace {

// Parses TOML straight from a string, so a test states the keys it depends on and leaves the rest
// to the defaults.
ConfigDocument settings_doc(const std::string& text) {
  return ConfigDocument(text);
}

// The rotation name is not stored. It is derived by comparing lobby.map_rotation with
// game.default_map: an empty or absent list reads as "retail", a single entry equal to the default
// map reads as "single", and other lists read as "custom".
TEST(HostSettings, ReadsRotationBotsAndDefaults) {
  struct Case {
    std::string toml;
    std::string rotation;
    std::string bot_mode;
    int bot_target;
  };
  // "hILLS" against "Hills" still reads as single because letter case is ignored, while one entry
  // naming a different map is custom. The bot target comes from max_bots in fixed mode (7) and
  // from fill_target otherwise (3). The "admin" mode has no counterpart here and reads as
  // backfill, and without a [bots] section the target is 12.
  const std::vector<Case> cases = {
      {"[game]\ndefault_map = \"Hills\"\n[lobby]\nmap_rotation = [\"hILLS\"]\n", "single", "backfill", 12},
      {"[game]\ndefault_map = \"hills\"\n[lobby]\nmap_rotation = [\"hills\", \"dunes\"]\n", "custom",
       "backfill", 12},
      {"[game]\ndefault_map = \"hills\"\n[lobby]\nmap_rotation = [\"dunes\"]\n", "custom", "backfill", 12},
      {"[lobby]\nmap_rotation = []\n[bots]\npopulation_mode = \"fixed\"\nmax_bots = 7\nfill_target = 3\n",
       "retail", "fixed", 7},
      {"[bots]\npopulation_mode = \"admin\"\nmax_bots = 7\nfill_target = 3\n", "retail", "backfill", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    const HostSettings s = HostSettings::read(settings_doc(c.toml));
    EXPECT_EQ(s.rotation, c.rotation);
    EXPECT_EQ(s.bot_mode, c.bot_mode);
    EXPECT_EQ(s.bot_target, c.bot_target);
  }
  const HostSettings empty = HostSettings::read(settings_doc(""));
  EXPECT_EQ(empty.port, SHIPPED_SAMPLE_PORT);  // one default for a missing port, as the server has it
  EXPECT_FALSE(empty.bots_enabled);
  EXPECT_EQ(empty.name, "Tumbleforge Server");
  EXPECT_EQ(empty.start_map, "hills");
  EXPECT_EQ(empty.difficulty, "mixed");
}

TEST(HostSettings, WrongTypeNamesTheKey) {
  // The message is what matters, since the page shows it to the host, so the exception is caught
  // and its text compared instead of just expecting a throw.
  try {
    (void)HostSettings::read(settings_doc("[server]\nport = \"x\"\n"));
    // Reached when read returns normally. Without it a read that accepted the text would let the
    // test pass.
    FAIL() << "read accepted text for a port";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "server.port must be a whole number.");
  }
}

// Apply has to fit the page's single bot target into two config keys, and must leave alone what
// the page did not change.
TEST(HostSettings, ApplyWritesBotsRotationAndSecrets) {
  struct Case {
    std::string toml;
    std::string bot_mode;
    int target;
    std::optional<std::int64_t> fill_target;
    std::int64_t max_bots;
  };
  // Backfill stores the target in fill_target and raises max_bots when it is too small: target 16
  // lifts a cap of 8 to 16 but leaves a cap of 20. Fixed mode stores the target in max_bots,
  // clamping -3 to 0, and keeps the old fill_target of 12.
  const std::vector<Case> cases = {
      {"[bots]\nmax_bots = 8\nfill_target = 12\n", "backfill", 16, 16, 16},
      {"[bots]\nmax_bots = 20\nfill_target = 12\n", "backfill", 16, 16, 20},
      {"[bots]\nmax_bots = 20\nfill_target = 12\n", "fixed", -3, 12, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bot_mode + std::to_string(c.target));
    ConfigDocument doc = settings_doc(c.toml);
    // Starting from what the document holds means the two fields set below are the sole
    // differences that apply sees.
    HostSettings s = HostSettings::read(doc);
    s.bot_mode = c.bot_mode;
    s.bot_target = c.target;
    HostSettings::apply(doc, s);
    EXPECT_EQ(doc.get("bots", "population_mode")->as_text(), c.bot_mode);
    EXPECT_EQ(doc.get("bots", "max_bots")->as_integer(), c.max_bots);
    EXPECT_EQ(doc.get("bots", "fill_target")->as_integer(), *c.fill_target);
  }

  ConfigDocument doc =
      settings_doc("[admin]\npassword = \"kept-secret-value\"\nauto_admin = [\"steam:1\"]\n");
  const std::string before = doc.text();
  HostSettings s = HostSettings::read(doc);
  // A cleared password field means "leave it as it is", not "remove it", so the stored value must
  // survive the apply.
  s.admin_password.clear();
  // A single rotation has no list of its own. Apply builds the one-entry map_rotation from
  // start_map, here "Dunes" with its case kept.
  s.rotation = "single";
  s.start_map = "Dunes";
  // Outer blanks are trimmed on write, while the space between the two words stays.
  s.name = "  Friday Night  ";
  HostSettings::apply(doc, s);
  EXPECT_EQ(doc.get("admin", "password")->as_text(), "kept-secret-value");
  EXPECT_EQ(doc.get("server", "name")->as_text(), "Friday Night");
  // ASSERT rather than EXPECT, because the next check indexes the first item and must not run on
  // an empty list.
  ASSERT_EQ(doc.get("lobby", "map_rotation")->items().size(), 1u);
  EXPECT_EQ(doc.get("lobby", "map_rotation")->items()[0].as_text(), "Dunes");
  EXPECT_NE(doc.text().find("auto_admin = [\"steam:1\"]"),
            std::string::npos);  // unchanged list keeps its form
  // Round trip: the one-entry list must still match the stored start map, or it would read back as
  // "custom".
  EXPECT_EQ(HostSettings::read(doc).rotation, "single");
}

// The whole vector is compared, so both the wording and the order of the messages are fixed. A new
// check in problems() needs its place in this list.
TEST(HostSettings, ProblemsInOrder) {
  // Default-constructed settings must be acceptable as they stand, otherwise an untouched page
  // would open with complaints.
  HostSettings ok;
  EXPECT_TRUE(problems(ok).empty());

  HostSettings bad;
  // Blanks and tabs alone count as no name, so the check has to look at the trimmed text.
  bad.name = " \t ";
  std::string password;
  // The limit of 64 is on encoded bytes. Counting characters would wrongly accept this one, as 22
  // is well below 64.
  for (int i = 0; i < 22; ++i) password += "\xe2\x82\xac";  // 22 characters, 66 bytes
  bad.password = password;
  // The port, player and bot values each sit one step outside their range: 0 below 1, 256 above
  // 255 and -1 below 0.
  bad.port = 0;
  bad.max_players = 256;
  bad.bot_target = -1;
  bad.rotation = "custom";
  // A bare 17-digit id and a jopplay entry pass. Four names are wrong, but the message lists the
  // first three, so "erin" does not appear in it.
  bad.auto_admin = {"bob", "76561198000000000", "jopplay:abc", "carol", "dave", "erin"};
  EXPECT_EQ(problems(bad),
            (std::vector<std::string>{
                "Give the server a name.", "The join password can be at most 64 bytes.",
                "The port must be between 1 and 65535.", "Max players must be between 1 and 255.",
                "The bot count cannot be negative.", "Pick at least one map for the custom rotation.",
                "Auto-admin takes steam:<SteamID64> or jopplay:<account id>, not names: bob, carol, dave"}));

  HostSettings only_bob;
  only_bob.auto_admin = {"bob", "76561198000000000", "jopplay:abc"};
  EXPECT_EQ(
      problems(only_bob),
      std::vector<std::string>{"Auto-admin takes steam:<SteamID64> or jopplay:<account id>, not names: bob"});
  // Commas and line breaks both separate entries, blanks are trimmed and empty pieces are dropped.
  // "bob" is kept because parsing does not judge entries; that is left to problems().
  EXPECT_EQ(parse_auto_admin(" steam:1,jopplay:a\n, ,bob "),
            (std::vector<std::string>{"steam:1", "jopplay:a", "bob"}));
}

TEST(HostSettings, GeneratedPasswordsAndTheShippedDefault) {
  // A request for 8 characters yields 12, so short lengths are raised to a minimum. The request
  // for 20 further down is honoured as given.
  const std::string eight = generate_admin_password(8);
  EXPECT_EQ(eight.size(), 12u);
  std::set<char> seen;
  // Gathers the characters of 200 passwords. With so many draws a uniform generator leaves out an
  // allowed character with negligible probability, so the size check below is dependable although
  // the input is random.
  for (int i = 0; i < 200; ++i) {
    for (const char c : generate_admin_password()) seen.insert(c);
  }
  // These characters are easily mistaken for one another when a password is read out or copied by
  // hand.
  for (const char c : std::string("lIO01")) EXPECT_EQ(seen.count(c), 0u) << c;
  EXPECT_EQ(seen.size(), ADMIN_PASSWORD_ALPHABET.size());  // every allowed character turns up
  EXPECT_EQ(generate_admin_password(20).size(), 20u);
  // The generator and the page's own check must agree, or a fresh password would be flagged at
  // once.
  EXPECT_FALSE(admin_password_problem(generate_admin_password()).has_value());

  ConfigDocument shipped = settings_doc("[admin]\npassword = \"quorvent\"\n");
  EXPECT_TRUE(admin_password_is_shipped_default(shipped));
  // The replacement is written into the document, and the same value is returned so the caller can
  // show it.
  const std::optional<std::string> fresh = ensure_admin_password(shipped);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(shipped.get("admin", "password")->as_text(), *fresh);
  // A second call finds a password that is no longer the default, returns nothing and changes
  // nothing. This makes it harmless to call at each start.
  EXPECT_FALSE(ensure_admin_password(shipped).has_value());

  ConfigDocument off = settings_doc("[admin]\npassword = \"\"\n");  // login turned off stays off
  EXPECT_FALSE(ensure_admin_password(off).has_value());
  EXPECT_TRUE(admin_password_is_shipped_default(settings_doc("")));
}

TEST(HostSettings, PortsPlayersReach) {
  // The list comes back sorted. A query_port of 0 means the game port plus one, 32887 + 1 = 32888,
  // and 8766 is the value used when steam_port is absent.
  const ConfigDocument steam =
      settings_doc("[server]\nport = 32887\n[steam]\nenabled = true\nquery_port = 0\n");
  EXPECT_EQ(server_ports(steam), (std::vector<int>{8766, 32887, 32888}));
  EXPECT_EQ(query_port(steam), 32888);
  // With Steam disabled the game port stands alone, even though steam_port is set to 9000. The
  // optional second argument then replaces the configured game port, giving 40000.
  const ConfigDocument plain =
      settings_doc("[server]\nport = 32887\n[steam]\nenabled = false\nsteam_port = 9000\n");
  EXPECT_EQ(server_ports(plain), std::vector<int>{32887});
  EXPECT_EQ(server_ports(plain, 40000), std::vector<int>{40000});
  // Without server.port the game port falls back to 27015. Query and Steam share 27016 here, and a
  // shared port is listed once.
  const ConfigDocument missing =
      settings_doc("[steam]\nenabled = true\nquery_port = 27016\nsteam_port = 27016\n");
  EXPECT_EQ(server_ports(missing), (std::vector<int>{27015, 27016}));
  EXPECT_EQ(query_port(settings_doc("")), 27016);
}

TEST(HostSettings, SteamReadiness) {
  const test::TempRoot root;
  const ConfigDocument doc = settings_doc("[renewal]\nrequire_identity = false\n");
  // A path is passed but the test never creates the file, so readiness depends on a helper path
  // being given, not on what lies there.
  const std::filesystem::path helper = root / "relay.exe";
  // The platform is judged first: the helper is present and Steam is reported as not running, yet
  // the platform reason is returned and the note stays empty.
  EXPECT_EQ(steam_p2p_readiness(root.path(), doc, HostSystem::other, helper, false),
            (Readiness{false, "Steam P2P hosting currently needs a Windows host.", ""}));
  EXPECT_EQ(steam_p2p_readiness(root.path(), doc, HostSystem::windows, std::nullopt, std::nullopt).reason,
            "The Steam relay helper (relay/jop-retail-relay.exe) is not in this build.");
  EXPECT_EQ(steam_p2p_readiness(root.path(), settings_doc("[renewal]\nrequire_identity = true\n"),
                                HostSystem::windows, helper, std::nullopt)
                .reason,
            "Turn off [renewal] require_identity to host over Steam P2P.");
  // Steam not running does not block hosting: available stays true and the text goes into the
  // note, not the reason. An unknown state, std::nullopt, gives no note at all.
  EXPECT_EQ(steam_p2p_readiness(root.path(), doc, HostSystem::windows, helper, false),
            (Readiness{true, "", "Steam is not running. Start Steam and sign in so friends can join."}));
  EXPECT_EQ(steam_p2p_readiness(root.path(), doc, HostSystem::windows, helper, std::nullopt),
            (Readiness{true, "", ""}));
  // No value means the state could not be determined, which callers must keep apart from a
  // definite false.
  EXPECT_FALSE(steam_running().has_value());

  const auto notes = steam_browser_readiness(root.path(), settings_doc(""), HostSystem::other);
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0].level, "bad");
  EXPECT_EQ(notes[1].level, "warn");
  EXPECT_EQ(notes[2],
            (Finding{"warn", "The stock browser always connects to port 32887; your port is 27015."}));
  EXPECT_EQ(notes[3], (Finding{"info", "Forward UDP 27015 on your router (game, query, Steam)."}));
  // With the library file under the root, the stock port 32887 and a Windows host, the four
  // findings above shrink to two and the first turns to "ok".
  root.write("steam-runtime/steam_api.dll", "x");
  const auto found =
      steam_browser_readiness(root.path(), settings_doc("[server]\nport = 32887\n"), HostSystem::windows);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].level, "ok");
}

TEST(HostSettings, FirstRunWelcomePromisesSteamOnlyWhereP2PCanBeOn) {
  const std::string steam = "Friends on Steam can join without any router setup while Steam P2P is on.";
  const std::string port = "It will use UDP port 32887, the original game's port.";
  struct Case {
    bool p2p;
    bool port_switched;
    std::string text;
  };
  // The four combinations show that the two flags add their sentences independently, with the
  // Steam sentence ahead of the port one.
  const Case cases[] = {
      {false, false, "Pick a name, a mode and a map, then press START."},
      {false, true, "Pick a name, a mode and a map, then press START. " + port},
      {true, false, "Pick a name, a mode and a map, then press START. " + steam},
      {true, true, "Pick a name, a mode and a map, then press START. " + steam + " " + port},
  };
  for (const Case& c : cases) EXPECT_EQ(first_run_welcome(c.p2p, c.port_switched), c.text) << c.p2p << c.port_switched;

  // Off Windows the switch cannot be turned on, so the banner makes no promise.
  const test::TempRoot root;
  const ConfigDocument doc = settings_doc("");
  // Feeds the real readiness result into the banner, as the two must agree: a host that cannot
  // offer P2P must not see Steam mentioned.
  const Readiness here = steam_p2p_readiness(root.path(), doc, HostSystem::other, root / "relay.exe", std::nullopt);
  EXPECT_EQ(first_run_welcome(here.available, false).find("Steam"), std::string::npos);
}

// The call carries flags but no password value, so the text can say that one is required without
// being able to reveal it.
TEST(HostSettings, JoinTextNeverHoldsThePassword) {
  // Unknown addresses and unset flags drop their lines entirely instead of leaving blanks, so the
  // server name and the client link remain.
  const std::string bare = join_info("Den", std::nullopt, std::nullopt, 32887, false, false);
  EXPECT_EQ(test::lines_of(bare).size(), 2u);
  EXPECT_EQ(bare, "Tumbleforge server: Den\nGet the game client: https://tf.example");
  const std::string full = join_info("Den", "203.0.113.5", "192.168.1.4", 32887, true, true, "1099");
  EXPECT_EQ(
      test::lines_of(full),
      (std::vector<std::string>{"Tumbleforge server: Den", "Internet: 203.0.113.5:32887",
                                "Same network (LAN): 192.168.1.4:32887",
                                "Steam: find it as [Steam] Den in the in-game server browser (retail client "
                                "with the Steam relay drop-in; no port forwarding needed)",
                                "Steam lobby id: 1099", "Password required (ask the host).",
                                "Get the game client: https://tf.example"}));
}

}  // namespace
}  // namespace tf::host
