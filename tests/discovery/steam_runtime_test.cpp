// Finding and checking the Steam runtime folders and the helper, by header only.

#include "discovery/steam_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/config.h"
#include "support/harness.h"
#include "support/planted_paths.h"
#include "support/steam_pe.h"

namespace tf {
namespace {

namespace fs = std::filesystem;

// Returns an empty string when nothing is thrown, so comparing with a non-empty message also
// proves that the call failed. Exceptions not derived from std::exception pass through.
std::string error_of(const auto& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(SteamRuntime, PeMachineRead) {
  test::TempRoot root;
  const fs::path x86 = root.write("x86.dll", test::synthetic_pe(0x014C));
  const fs::path x64 = root.write("x64.dll", test::synthetic_pe(0x8664));
  // One byte short of the 64-byte DOS header.
  const fs::path short_file = root.write("short.dll", std::string(63, 'M'));
  std::string no_signature = test::synthetic_pe(0x014C);
  // The signature of the synthetic image starts at byte 64, right after the DOS header, so only
  // the signature check can fail here.
  no_signature[64] = 'X';
  const fs::path unsigned_file = root.write("nosig.dll", no_signature);
  std::string past_end = test::synthetic_pe(0x014C).substr(0, 64);
  // Bytes 60 to 63 hold the offset of the PE signature. Setting the low byte to 0x7F points to 127
  // or beyond in a file of 64 bytes.
  past_end[60] = 0x7F;
  const fs::path past_end_file = root.write("past.dll", past_end);
  // Long enough for the header, so it is refused for lacking the "MZ" mark and not for its length.
  const fs::path not_mz = root.write("text.dll", std::string(100, 'x'));

  EXPECT_EQ(read_pe_machine(x86), 0x014C);
  EXPECT_EQ(read_pe_machine(x64), 0x8664);
  EXPECT_EQ(error_of([&] { read_pe_machine(short_file); }), short_file.string() + " is not a PE image");
  EXPECT_EQ(error_of([&] { read_pe_machine(not_mz); }), not_mz.string() + " is not a PE image");
  EXPECT_EQ(error_of([&] { read_pe_machine(unsigned_file); }), unsigned_file.string() + " has no PE signature");
  EXPECT_EQ(error_of([&] { read_pe_machine(past_end_file); }), past_end_file.string() + " has no PE signature");

  // What is not a regular file holds no reader and is no image.
  const fs::path canary = root.write("outside/canary.txt", test::CANARY_TEXT);
  const fs::path planted = root / "runtime" / "steam_api.dll";
  for (const test::Plant plant : test::PLANTS) {
    SCOPED_TRACE(test::plant_name(plant));
    // Written afresh for each plant, so that one case cannot spoil the check of the next.
    root.write("outside/canary.txt", test::CANARY_TEXT);
    if (!test::plant_at(planted, plant, canary)) continue;
    std::string error;
    // Opening a pipe that has no writer can block for ever, hence the time bound. The wording of
    // the error is left open, as it may differ between plants.
    EXPECT_TRUE(
        test::ends_within(5.0, [&] { error = error_of([&] { read_pe_machine(planted); }); }, {planted}));
    EXPECT_FALSE(error.empty());
    std::string why;
    EXPECT_TRUE(test::plant_untouched(planted, plant, canary, &why)) << why;
  }
}

// One folder is filled step by step, so each check differs from the one before by the files just
// written.
TEST(SteamRuntime, InspectionOfTheRuntimeFolder) {
  test::TempRoot root;
  const fs::path folder = root.path() / "rt";
  EXPECT_EQ(error_of([&] { inspect_runtime(folder); }), "missing " + (folder / "steam_api.dll").string());

  root.write("rt/steam_api.dll", test::synthetic_pe(0x8664));
  EXPECT_EQ(error_of([&] { inspect_runtime(folder); }),
            (folder / "steam_api.dll").string() + " is machine 0x8664; the legacy bridge needs x86");

  root.write("rt/steam_api.dll", test::synthetic_pe(0x014C));
  SteamRuntimeInspection plain = inspect_runtime(folder);
  // Compared in canonical form, since the temporary root may itself be reached through a link.
  EXPECT_EQ(plain.runtime_dir, fs::canonical(folder));
  EXPECT_EQ(plain.machine, 0x014C);
  EXPECT_FALSE(plain.steamclient);
  EXPECT_FALSE(plain.app_id_file);

  // The content is no PE image on purpose: inspection reports that the file is there and does not
  // check its machine.
  root.write("rt/steamclient.dll", "anything");
  // The blanks and the newline around the number must be tolerated.
  root.write("rt/steam_appid.txt", " 480 \n");
  SteamRuntimeInspection full = inspect_runtime(folder);
  EXPECT_EQ(full.steamclient, fs::canonical(folder) / "steamclient.dll");
  EXPECT_EQ(full.app_id_file, 480);

  test::LogCapture logs;
  root.write("rt/steam_appid.txt", "abc");
  // A malformed id is logged and left unset; the inspection as a whole still succeeds.
  EXPECT_FALSE(inspect_runtime(folder).app_id_file);
  EXPECT_TRUE(logs.contains("Ignoring malformed " + (fs::canonical(folder) / "steam_appid.txt").string()));
}

TEST(SteamRuntime, ClientRuntimeSearch) {
  test::TempRoot root;
  SteamMasterConfig config;
  const fs::path supplied = root.path() / "supplied";
  fs::create_directories(supplied);
  config.use_supplied_steamclient = true;
  EXPECT_EQ(resolve_steamclient_dir(config, supplied), supplied);  // even without steamclient.dll

  // From here on the supplied folder no longer counts. The environment variable is cleared so that
  // the machine's own settings cannot influence the result.
  config.use_supplied_steamclient = false;
  ::unsetenv("TUMBLEFORGE_STEAMCLIENT_RUNTIME");
  EXPECT_EQ(resolve_steamclient_dir(config, supplied), std::nullopt);  // nothing found, nothing demanded

  config.steamclient_dir = (root.path() / "client").string();
  // A folder named in the settings is binding, so missing files are an error and not an empty
  // result. weakly_canonical is used because the folder does not exist yet, and canonical would
  // throw.
  EXPECT_EQ(error_of([&] { resolve_steamclient_dir(config, supplied); }),
            fs::weakly_canonical(root.path() / "client").string() +
                " must contain steamclient.dll, tier0_s.dll, and vstdlib_s.dll");
  // All three files are now present, so the next check, the machine of steamclient.dll, is the one
  // that fails. The other two hold just "x", as their presence is enough.
  root.write("client/steamclient.dll", test::synthetic_pe(0x8664));
  root.write("client/tier0_s.dll", "x");
  root.write("client/vstdlib_s.dll", "x");
  EXPECT_EQ(error_of([&] { resolve_steamclient_dir(config, supplied); }),
            (fs::canonical(root.path() / "client") / "steamclient.dll").string() + " is not x86");
  root.write("client/steamclient.dll", test::synthetic_pe(0x014C));
  EXPECT_EQ(resolve_steamclient_dir(config, supplied), fs::canonical(root.path() / "client"));

  // The environment stands in for an empty setting, with its variables expanded.
  config.steamclient_dir.clear();
  ::setenv("TF_TEST_STEAM_ROOT", root.path().c_str(), 1);
  ::setenv("TUMBLEFORGE_STEAMCLIENT_RUNTIME", "${TF_TEST_STEAM_ROOT}/client", 1);
  EXPECT_EQ(resolve_steamclient_dir(config, supplied), fs::canonical(root.path() / "client"));
  ::unsetenv("TUMBLEFORGE_STEAMCLIENT_RUNTIME");
}

TEST(SteamRuntime, HelperAndRuntimePathsPreferSettings) {
  test::TempRoot root;
  SteamMasterConfig config;
  config.helper_path = (root.path() / "bridge.exe").string();
  config.runtime_dir = (root.path() / "rt").string();
  EXPECT_EQ(resolve_helper_path(config), root.path() / "bridge.exe");
  EXPECT_EQ(resolve_runtime_dir(config), root.path() / "rt");
  // With both the setting and the environment empty, the built-in default applies. Only its file
  // name is compared, which leaves the folder open.
  config.helper_path.clear();
  ::unsetenv("TUMBLEFORGE_STEAM_HELPER");
  EXPECT_EQ(resolve_helper_path(config).filename(), "tumbleforge-steam-bridge.exe");
}

}  // namespace
}  // namespace tf
