// The mode and map catalog, the update check and the theme of the desktop host.

#include "host/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_updates.h"
#include "host/theme.h"
#include "support/harness.h"
#include "support/http_stub.h"

namespace tf::host {
namespace {

TEST(HostCatalog, ModesAndTitles) {
  const std::vector<ModeChoice> modes = mode_choices();
  // Stops here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(modes.size(), 10u);
  EXPECT_EQ(modes.front(), (ModeChoice{"tdm", "Team Deathmatch", 15}));
  EXPECT_EQ(modes[2], (ModeChoice{"cctf", "Classic CTF", 90}));
  EXPECT_EQ(modes.back(), (ModeChoice{"oc", "Occupation", 15}));
  // The lookup ignores case, and a code it doesn't know comes back in capitals: "xyz" gives "XYZ".
  EXPECT_EQ(mode_title("CTF"), "Capture the Flag");
  EXPECT_EQ(mode_title("arena"), "Arena");
  EXPECT_EQ(mode_title("xyz"), "XYZ");

  // A break goes between a small letter and a capital or digit, and before the last capital of a
  // run that starts a word, so "XYZFort" becomes "XYZ Fort". Capitals followed by digits stay
  // joined. Outer underscores are dropped, but "___" would leave nothing, so the name itself is
  // kept.
  const std::vector<std::pair<std::string, std::string>> titles = {
      {"OldTown2", "Old Town 2"}, {"XYZFort", "XYZ Fort"}, {"my_map", "my map"},
      {"ABC123", "ABC123"},       {"___", "___"},          {"_Big_Canyon_", "Big Canyon"}};
  for (const auto& [name, title] : titles) EXPECT_EQ(map_title(name), title) << name;

  const std::vector<int> counts = player_count_options();
  EXPECT_EQ(counts.size(), 13u);
  EXPECT_EQ(counts.front(), 2);
  EXPECT_EQ(counts.back(), 32);
}

TEST(HostCatalog, InstalledMapsAndPools) {
  const test::TempRoot root;
  for (const char* name : {"b.vxl", "A.vxl", "a.VXL", "notes.txt"}) root.write(name, "x");
  std::filesystem::create_directories(root / "c.vxl");
  // The text file and the folder c.vxl are left out, although the folder has the right ending.
  // A.vxl and a.VXL together give one entry.
  EXPECT_EQ(available_maps(root.path()), (std::vector<std::string>{"A", "b"}));
  EXPECT_TRUE(available_maps(root / "missing").empty());

  // The retail playlist names maps that are not installed, and one in another case.
  root.write("retail_map_info.json", R"({
    "maps": {"Alpha": {"release": true}, "Gone": {"release": true}, "B": {"release": true}},
    "playlists": {"ctf": {"maps": ["Gone", "B", "Alpha"], "modes": ["ctf"]}}})");
  for (const char* name : {"Alpha.vxl", "Arena1.vxl", "Arena1.ugc", "Zed.vxl", "Zed.ugc", "Loose.ugc"}) {
    root.write(name, "x");
  }
  // Replaces the filler written by the loop, so that this file now holds tags that can be read.
  root.write("Arena1.ugc", R"({"tags": ["arena", "CTF"]})");
  root.write("Zed.ugc", R"({"tags": [" ctf ", "map"]})");
  root.write("Loose.ugc", R"({"tags": ["ctf"]})");  // no map beside it
  // Playlist maps come first, in playlist order, then the maps tagged for the mode. "Gone" is not
  // installed and drops out, "B" is matched without regard to case and reported as the file on
  // disk spells it, and the tag " ctf " still counts once trimmed.
  EXPECT_EQ(mode_pool(root.path(), "ctf"), (std::vector<std::string>{"b", "Alpha", "Arena1", "Zed"}));
  // No playlist exists for this mode, so the tag alone fills the pool.
  EXPECT_EQ(mode_pool(root.path(), "arena"), std::vector<std::string>{"Arena1"});
  EXPECT_EQ(custom_maps_for_mode(root.path(), "CTF"), (std::vector<std::string>{"Arena1", "Zed"}));
  EXPECT_TRUE(mode_pool(root.path(), "zom").empty());
}

TEST(HostUpdates, ChecksAgainstTheGivenManifest) {
  test::HttpStub http;
  http.set("/none.json", R"({"schema": 2, "product": "Tumbleforge", "components": {}})");
  const test::TempRoot root;
  updates::UpdateStatus status = updates::check(root.path(), http.url("/none.json"));
  EXPECT_TRUE(status.ok);
  // The root has no VERSION file yet and the manifest lists no components, so neither side has a
  // version. Two unknowns must not count as an update.
  EXPECT_EQ(status.current, "unknown");
  EXPECT_EQ(status.latest, "unknown");
  EXPECT_FALSE(status.newer);
  EXPECT_EQ(status.message, "Tumbleforge server unknown is up to date.");
  EXPECT_EQ(http.hits("/none.json"), 1u);

  // Nothing is expected to listen on this local port, so the request fails at once. The failure is
  // reported in the status and not thrown.
  status = updates::check(root.path(), "http://127.0.0.1:1/m.json");
  EXPECT_FALSE(status.ok);
  EXPECT_TRUE(status.latest.empty());
  EXPECT_TRUE(status.message.starts_with("Could not check for updates: ")) << status.message;

  root.write("VERSION", "1.2.0\n");
  ServerRelease release;
  release.version = "1.3.0";
  std::string asked_url;
  // The third argument takes the place of the download, so this part needs no network. It is
  // called before check returns, which is why the captured asked_url can be read straight
  // afterwards. The version reaches it without the line break stored in the file.
  status =
      updates::check(root.path(), "https://updates.invalid/m.json",
                     [&](std::string_view current, const std::string& url) -> std::optional<ServerRelease> {
                       asked_url = url;
                       EXPECT_EQ(current, "1.2.0");
                       return release;
                     });
  EXPECT_EQ(asked_url, "https://updates.invalid/m.json");
  EXPECT_TRUE(status.newer);
  EXPECT_EQ(status.latest, "1.3.0");
  EXPECT_EQ(
      status.message,
      "Version 1.3.0 is available (you have 1.2.0). Stop the server, then run 'Tumbleforge --update' to "
      "download and stage it, or get it from https://tf.example.");
}

TEST(HostTheme, ColoursFamiliesAndFonts) {
  EXPECT_EQ(theme::BG, "#16180f");
  EXPECT_EQ(theme::level_colour("WARNING"), theme::WARN);
  EXPECT_EQ(theme::level_colour("ERROR"), "#e06a50");
  EXPECT_EQ(theme::lookup(theme::FINDING_MARKS, "ok"), "\u2714");
  EXPECT_EQ(theme::lookup(theme::FINDING_COLOURS, "info"), theme::MUTED);
  EXPECT_EQ(theme::body_family(HostSystem::windows), "Segoe UI");
  EXPECT_EQ(theme::mono_family(HostSystem::macos), "Menlo");
  EXPECT_EQ(theme::body_family(HostSystem::other), "DejaVu Sans");

  const test::TempRoot root;
  std::filesystem::create_directories(root / "fonts");
  root.write("fonts/readme.txt", "no font here");
  // A folder with no font in it and a folder that does not exist both give false, without an
  // exception.
  EXPECT_FALSE(theme::register_fonts(root / "fonts"));
  EXPECT_FALSE(theme::register_fonts(root / "missing"));
}

}  // namespace
}  // namespace tf::host
