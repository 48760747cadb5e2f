/*
 * Exercises the table that maps game mode names to classes, from name lookup up to the server
 * start that depends on it. A typed name is first reduced to a canonical code, and the class entry
 * found for it carries a class name and a factory that builds the mode for a server. The table is
 * reached through free functions and outlives a single test, so the test that registers entries
 * has to put the table back before it ends. The last test follows the configured name through a
 * refused start, then calls a factory directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "base/clock.h"
#include "core/server.h"
#include "modes/base_mode.h"
#include "modes/mode_registry.h"
#include "modes/tdm_mode.h"
#include "runtime/config.h"
#include "support/harness.h"

namespace tf {
namespace {

TEST(ModeRegistryTest, NamesAndAliasesCollapseOntoOneCode) {
  // Surrounding whitespace and letter case are ignored before aliases are resolved: " Zombie "
  // becomes "zombie", which collapses to "zom".
  const std::pair<const char*, const char*> cases[] = {
      {" Zombie ", "zom"},   {"zom", "zom"},      {"classic-ctf", "cctf"}, {"classic_ctf", "cctf"},
      {"multi-hill", "mh"},  {"MultiHill", "mh"}, {"diamond", "dia"},      {"diamond_mine", "dia"},
      {"occupation", "oc"},  {"TDM", "tdm"},      {"arena", "arena"},      {"territory-control", "tc"},
      {"demolition", "dem"}, {"\tvip\n", "vip"},
  };
  for (const auto& [name, code] : cases) {
    EXPECT_EQ(canonical_mode_code(name), std::optional<std::string>(code)) << name;
    EXPECT_TRUE(get_mode_class(name).has_value()) << name;
  }
  EXPECT_EQ(get_mode_class(" Zombie ")->class_name, "ZombieMode");
  EXPECT_EQ(get_mode_class("arena")->class_name, "ArenaMode");
  for (const char* unknown : {"nor", "normal", "tutorial", "tut", "ugc", "", "capture"}) {
    EXPECT_FALSE(canonical_mode_code(unknown).has_value()) << unknown;
    EXPECT_FALSE(get_mode_class(unknown).has_value()) << unknown;
  }
}

TEST(ModeRegistryTest, ListsTheTwentyTwoNamesSorted) {
  // Codes and aliases are listed side by side in byte order, so a hyphen sorts before an
  // underscore and "classic-ctf" precedes "classic_ctf".
  const std::vector<std::string> expected = {"arena",
                                             "cctf",
                                             "classic-ctf",
                                             "classic_ctf",
                                             "ctf",
                                             "dem",
                                             "demolition",
                                             "dia",
                                             "diamond",
                                             "diamond_mine",
                                             "mh",
                                             "multi-hill",
                                             "multihill",
                                             "oc",
                                             "occupation",
                                             "tc",
                                             "tdm",
                                             "territory-control",
                                             "territory_control",
                                             "vip",
                                             "zom",
                                             "zombie"};
  EXPECT_EQ(registered_mode_codes(), expected);
}

TEST(ModeRegistryTest, RegisteringStoresLowerCaseAndReplaces) {
  auto make = [](TumbleforgeServer& server) { return std::make_unique<BaseMode>(server); };
  register_mode("QuickTest", ModeClass{"QuickMode", make});
  EXPECT_EQ(canonical_mode_code("quicktest"), std::optional<std::string>("quicktest"));
  EXPECT_EQ(get_mode_class("QUICKTEST")->class_name, "QuickMode");
  // The same key in another case overwrites the entry instead of adding a second one.
  register_mode("quicktest", ModeClass{"OtherQuickMode", make});
  EXPECT_EQ(get_mode_class("quicktest")->class_name, "OtherQuickMode");

  // An alias whose retail code another class owns keeps its own name.
  register_mode("occupation", ModeClass{"ForeignMode", make});
  EXPECT_EQ(canonical_mode_code("occupation"), std::optional<std::string>("occupation"));
  // Giving the alias the class of "oc" again makes it collapse once more, and also restores the
  // entry for other tests.
  register_mode("occupation", *get_mode_class("oc"));
  EXPECT_EQ(canonical_mode_code("occupation"), std::optional<std::string>("oc"));

  unregister_mode("QUICKTEST");
  EXPECT_FALSE(get_mode_class("quicktest"));
  // Back to the 22 built-in names: replacing entries added none, and the temporary one is gone.
  EXPECT_EQ(registered_mode_codes().size(), 22U);
}

TEST(ModeRegistryTest, TheConfiguredModeIsCreatedAndAnUnknownOneStopsTheStart) {
  // The clock and the temporary directory are declared before the server, so they are destroyed
  // after it.
  ManualClock clock;
  test::TempRoot root;
  ServerConfig config;
  config.bans_path = (root / "bans.json").string();
  config.default_mode = "nor";
  TumbleforgeServer server(config, clock);
  try {
    server.start();
    // FAIL returns from the test, so the null checks further down run only once the exception was
    // caught.
    FAIL() << "an unknown mode must stop the start";
  } catch (const std::invalid_argument& error) {
    const std::string message = error.what();
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the message begins with this text.
    EXPECT_EQ(message.rfind(
                  "game.default_mode 'nor' is not a registered game mode; expected one of: arena, cctf, ", 0),
              0u)
        << message;
    // Together with the prefix above, this checks both ends of the sorted list without repeating
    // it all.
    EXPECT_NE(message.find(", zom, zombie"), std::string::npos) << message;
  }
  EXPECT_EQ(server.mode, nullptr);
  EXPECT_EQ(server.host, nullptr) << "refused before the port is bound";

  auto tdm = get_mode_class("tdm")->create(server);
  EXPECT_NE(dynamic_cast<TDMMode*>(tdm.get()), nullptr);
  EXPECT_EQ(tdm->name, "Team Deathmatch");
}

}  // namespace
}  // namespace tf
