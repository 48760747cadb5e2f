// The tutorial host as a process: its command line, the training map check
// before anything opens, --check, and a locked session joined by scripted
// clients under an operator configuration that asks for much more.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "creator/tutorial_launcher.h"
#include "e2e_server.h"
#include "support/harness.h"
#include "testclient/test_client.h"
#include "voxel/map_generator.h"

namespace tf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::InstalledServer;
using test::ProcessResult;

constexpr const char* FOLDER = "tumbleforge-tutorial";
constexpr const char* PROGRAM = "TumbleforgeTutorial";

// Each byte becomes two lowercase hex digits, so the result has 64 characters. The zero padding
// matters: byte 0x0a must give "0a", or the text would not equal the digest in the host's error
// message.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (const unsigned char byte : digest) out += fmt::format("{:02x}", byte);
  return out;
}

// Generates the map in the test process and copies it into a string, because the root's write and
// sha256_hex are both given strings here. The copy goes by iterator range, so zero bytes in the
// map survive.
std::string training_bytes() {
  const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::training);
  return std::string(map.begin(), map.end());
}

std::string map_name() {
  return std::string(TRAINING_MAP_NAME);
}

// Bad arguments end with status 2, unlike the failed startups and checks in the tests below, which
// end with 1.
TEST(TutorialHostProcess, CommandLineErrorsExitWithTwo) {
  InstalledServer host(FOLDER, PROGRAM);
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--port", "0"}, "TumbleforgeTutorial: error: argument --port: port must be between 1 and 65535"},
      {{"--port", "x"}, "TumbleforgeTutorial: error: argument --port: port must be an integer"},
      {{"--version", "--check"},
       "TumbleforgeTutorial: error: argument --check: not allowed with argument --version"},
      {{"--bogus"}, "TumbleforgeTutorial: error: unrecognized arguments: --bogus"},
  };
  for (const auto& [args, error] : cases) {
    const ProcessResult result = host.run(args);
    EXPECT_EQ(result.status, 2) << args[0];
    EXPECT_NE(result.err.find(error), std::string::npos) << result.err;
    // Searching backwards from position 0 can match only at the very start, so this asserts that
    // the usage text comes first. The error itself may stand anywhere after it.
    EXPECT_EQ(result.err.rfind("usage: TumbleforgeTutorial [-h] [--version | --check]", 0), 0u) << result.err;
  }
  // The file ends in a newline, yet the expected output has exactly one after the number, so the
  // host has to trim what it reads before printing.
  host.root().write("VERSION", "1.2.3\n");
  const ProcessResult version = host.run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Tumbleforge Tutorial 1.2.3\n");
  const ProcessResult help = host.run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("validate the release plus the byte-exact " + map_name() + " asset"),
            std::string::npos);
}

// Runs three failing starts in one root, each with status 1: no map, a map with one bit changed,
// and a config path that does not exist.
TEST(TutorialHostProcess, AMissingOrChangedMapStopsBeforeAnythingOpens) {
  InstalledServer host(FOLDER, PROGRAM);
  host.root().write("VERSION", "1.2.3\n");
  const fs::path map = host.root_path() / "maps" / map_name();
  const ProcessResult missing = host.run({});
  EXPECT_EQ(missing.status, 1);
  // The whole of stderr is compared, not a part of it, so an extra warning or log line would fail
  // the test too.
  EXPECT_EQ(missing.err, "Tutorial startup failed: missing tutorial map: " + map.string() + "\n");

  std::string bytes = training_bytes();
  // Flipping the lowest bit of the middle byte keeps the file's length, so a check of size or
  // presence would still pass and the hash has to catch it.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  host.root().write("maps/" + map_name(), bytes);
  const int port = test::free_udp_port();
  const ProcessResult changed = host.run({"--port", std::to_string(port)});
  EXPECT_EQ(changed.status, 1);
  // The digest in the message must be that of the altered bytes, which shows that the host hashed
  // the file it found on disk.
  EXPECT_EQ(changed.err, "Tutorial startup failed: unexpected " + map_name() + " SHA-256 " +
                             sha256_hex(bytes) + "; expected " + std::string(TRAINING_MAP_SHA256) + "\n");
  EXPECT_FALSE(fs::exists(host.root().path() / "logs"));  // no log, no socket: nothing was started

  host.root().write("config.toml", "[server]\nname = 1\n");
  // With the map gone again, two things are wrong at once. The error expected below names the
  // configuration, so the path given to --config has to be checked before the map.
  fs::remove(map);
  const ProcessResult bad_config = host.run({"--config", "absent.toml"});
  EXPECT_EQ(bad_config.status, 1);
  EXPECT_EQ(bad_config.err.rfind("Tutorial startup failed: configuration file does not exist: ", 0), 0u)
      << bad_config.err;
}

// A failed check reports on stderr and leaves stdout empty. The map item must be the last line;
// whatever other items print before it is left open.
TEST(TutorialHostProcess, CheckEndsWithTheTrainingMapItem) {
  InstalledServer host(FOLDER, PROGRAM);
  host.root().write("VERSION", "1.2.3\n");
  const ProcessResult result = host.run({"--check"});
  EXPECT_EQ(result.status, 1);
  const std::vector<std::string> lines = test::lines_of(result.err);
  // Calling back() on an empty vector is undefined, so this has to stop the test first.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "FAIL tutorial map: missing tutorial map: " + (host.root_path() / "maps" / map_name()).string());
  EXPECT_EQ(result.out, "");
}

TEST(TutorialHostProcess, AnOperatorConfigurationStillRunsOnlyTheLockedLessons) {
  // The server below is given a generated training map, which can match the host's expected hash
  // only when the build uses that same map.
  if (!TRAINING_MAP_IS_GENERATED) GTEST_SKIP() << "the build names another training map";
  const int port = test::free_udp_port();
  ASSERT_NE(port, 0);
  test::E2eServer::Settings settings;
  settings.program_folder = FOLDER;
  settings.program = PROGRAM;
  // The setting takes the name without its extension. The same stem goes into the rotation below,
  // next to the extra map "other".
  settings.map_stem = fs::path(map_name()).stem().string();
  settings.map_kind = voxel::MapKind::training;
  settings.extra_maps = {"other"};
  settings.control_stdin = true;
  // From here on the settings ask for a renamed room of 32, another mode, bots, plugins and a
  // rotation. The assertions further down check that the training level still starts, no bot is
  // created and the file stays as written.
  settings.server = "name = \"Operator Room\"\nmax_players = 32";
  settings.game = "default_mode = \"ctf\"";
  settings.bots = "enabled = true\nfill_target = 6";
  settings.extra =
      "[plugins]\nenabled = true\n[lobby]\nmap_rotation = [\"other\", \"" + settings.map_stem + "\"]\n";
  test::E2eServer host(port, settings);
  const fs::path config = host.root() / "config.toml";
  // Kept for the byte-for-byte comparison at the end: the host may override the operator's
  // settings but must not rewrite the file.
  const std::string before = test::read_file(config);
  ASSERT_TRUE(host.wait_for_log("Tumbleforge Tutorial - reconstructed retail training level", 30s))
      << host.log();

  testclient::TestClient ann;
  const auto ann_created = test::join_game(ann, host, "ann");
  ASSERT_TRUE(ann_created) << host.log();
  EXPECT_FLOAT_EQ(ann_created->x, 140.5F);
  EXPECT_FLOAT_EQ(ann_created->y, 76.5F);
  EXPECT_FLOAT_EQ(ann_created->z, 230.75F);
  EXPECT_FLOAT_EQ(ann_created->ori_x, -1.0F);
  testclient::TestClient bob;
  // Bob asks for team 3 but must land on Ann's team. His spawn shares her y and differs in x,
  // 288.5 against 140.5, so the two do not start on the same spot.
  const auto bob_created = test::join_game(bob, host, "bob", 3);
  ASSERT_TRUE(bob_created) << host.log();
  EXPECT_FLOAT_EQ(bob_created->x, 288.5F);
  EXPECT_FLOAT_EQ(bob_created->y, 76.5F);
  EXPECT_EQ(bob_created->team, ann_created->team);

  // Her first client frame settles her: the first help panel follows. No bot ever joins.
  protocol::ClientData data;
  data.loop_count = 1;
  data.player_id = ann_created->player_id;
  data.o_x = -1.0F;
  ann.send_packet(data, false);
  // The predicate goes through all packets received so far, so a panel that arrived early still
  // counts. The list must hold exactly this one id; a panel with a second message would not match.
  const bool intro = ann.wait_for(
      [&ann] {
        for (const auto& help : test::received_packets<protocol::HelpMessage>(ann)) {
          if (help.message_ids == std::vector<std::string>{"TUTORIAL_INTRO"}) return true;
        }
        return false;
      },
      5000ms);
  EXPECT_TRUE(intro) << host.log();
  // With the requested fill target of 6, a bot would show up here as a CreatePlayer under some
  // other name.
  for (const auto& created : test::received_packets<protocol::CreatePlayer>(ann)) {
    EXPECT_TRUE(created.name == "ann" || created.name == "bob") << created.name;
  }
  EXPECT_EQ(test::read_file(config), before);
}

}  // namespace
}  // namespace tf
