// The real executable, in a temporary application root: version query,
// argument errors, configuration refusals and a whole start-up envelope.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e_server.h"
#include "support/harness.h"
#include "support/http_stub.h"
#include "support/test_zip.h"
#include "voxel/map_generator.h"

namespace tf {
namespace {
namespace fs = std::filesystem;
using test::free_udp_port;
using test::InstalledServer;
using test::lines_of;
using test::ProcessResult;

// Runs the installed program as a child process and compares its exit status, both output streams
// and the files it leaves with exact text. A test first writes what the program reads at start,
// such as VERSION, config.toml or a map, into a temporary root, then calls run, which returns a
// ProcessResult once the program has ended. Runs on the same InstalledServer share that root, so a
// file made for one run is still there for the next until the test replaces or removes it. A run
// that would otherwise go on serving passes a text to wait for, after which it is stopped.
TEST(CliEndToEndTest, VersionQuery) {
  InstalledServer server;
  server.root().write("VERSION", "1.2.3\n");
  ProcessResult ok = server.run({"--version"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "Tumbleforge 1.2.3\n");
  EXPECT_EQ(ok.err, "");

  // The leading v alone makes the version invalid. The message quotes 'v1.2.3' without the line
  // end the file holds, so the text is trimmed before it is judged and shown.
  server.root().write("VERSION", "v1.2.3\n");
  ProcessResult bad = server.run({"--version"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "invalid release version in " + (server.root_path() / "VERSION").string() + ": 'v1.2.3'\n");

  // A file that is absent gets its own message, so an administrator can tell it from one with bad
  // content; both end with 1.
  fs::remove(server.root().path() / "VERSION");
  ProcessResult missing = server.run({"--version"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "cannot read release version: " + (server.root_path() / "VERSION").string() + "\n");
}

// Usage errors end with 2 and write to standard error only, while asked-for help ends with 0 and
// writes to standard output. Scripts that start the server can rely on that split.
TEST(CliEndToEndTest, ArgumentErrorsAndHelp) {
  InstalledServer server;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The two port cases fail at different steps: x is no integer at all, while 0 is one but lies
  // below the range 1 to 65535.
  const std::vector<Case> cases = {
      {{"--version", "--check"}, "Tumbleforge: error: argument --check: not allowed with argument --version"},
      {{"--port", "0"}, "Tumbleforge: error: argument --port: port must be between 1 and 65535"},
      {{"--port", "x"}, "Tumbleforge: error: argument --port: port must be an integer"},
  };
  for (const Case& c : cases) {
    ProcessResult result = server.run(c.args);
    EXPECT_EQ(result.status, 2) << c.error;
    // Only the start and the end of standard error are compared, so the list of options in between
    // can change without breaking this test.
    EXPECT_TRUE(result.err.starts_with("usage: Tumbleforge [-h] ")) << result.err;
    EXPECT_TRUE(result.err.ends_with(c.error + "\n")) << result.err;
    EXPECT_EQ(result.out, "");
  }
  ProcessResult help = server.run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: Tumbleforge [-h] "));
  EXPECT_NE(help.out.find("Jack of Picks: Ridge Raiders dedicated server"), std::string::npos);
}

TEST(CliEndToEndTest, RefusalsBeforeAnyServerStarts) {
  InstalledServer server;
  // f.toml is never created. Status 2 with the message about combined options shows that the
  // conflict is found before the file matters.
  ProcessResult fleet = server.run({"--fleet", "f.toml", "--port", "27020"});
  EXPECT_EQ(fleet.status, 2);
  EXPECT_EQ(fleet.err,
            "Server startup failed: --fleet cannot be combined with --config, --port, --control-stdin, or "
            "Steam relay "
            "hosting options\n");

  // The relay port next to --fleet does not give the conflict message above: this run gets as far
  // as the fleet start and fails there, with 1 instead of 2.
  ProcessResult fleet_port = server.run({"--fleet", "f.toml", "--steam-p2p-port", "5"});
  EXPECT_EQ(fleet_port.status, 1);
  EXPECT_TRUE(fleet_port.err.starts_with("Fleet startup failed: ")) << fleet_port.err;

  ProcessResult missing = server.run({"--config", "nope.toml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Server startup failed: configuration file does not exist: " +
                             (server.root_path() / "nope.toml").string() + "\n");
  // The log folder would stay in the shared root, so this one check covers the three runs above:
  // none of them got far enough to open a log.
  EXPECT_FALSE(fs::exists(server.root().path() / "logs"));

  // The section header lacks its closing bracket, so the parser rejects the file. Its own detail
  // comes after the path and is not compared, since its wording belongs to the parser.
  server.root().write("broken.toml", "[server\nname = 1\n");
  ProcessResult broken = server.run({"--config", "broken.toml"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("Server startup failed: cannot parse configuration file " +
                                     (server.root_path() / "broken.toml").string() + ": "))
      << broken.err;

  // VERSION is written only now because --check reports on it. config.toml was never made in this
  // root (broken.toml is another name), so the first line passes and the second fails, and both go
  // to standard error.
  server.root().write("VERSION", "1.2.3\n");
  ProcessResult check = server.run({"--check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, "OK version: 1.2.3\nFAIL config.toml: missing " +
                           (server.root_path() / "config.toml").string() + "\n");
}

// A configuration a tool renders reaches the server through a pipe:
// `render | Tumbleforge --config /dev/stdin`, or a FIFO the tool writes into
// once the server waits for it (which the console says, and a stop signal
// ends). Either is read to its end, the server starts with it, and --check
// reads it the same way.
TEST(CliEndToEndTest, AConfigurationThroughAPipeIsRead) {
  InstalledServer server;
  server.root().write("VERSION", "1.2.3\n");
  const int port = free_udp_port();
  ASSERT_GT(port, 0);
  const std::string config = "[server]\nname = \"Piped Server\"\n[updates]\nupdate_check_enabled = false\n";

  // /dev/stdin opens the program's own standard input, which the harness fills with the
  // configuration and then closes. The start text makes run stop the server once it is up, so
  // status 0 here means a normal stop after a real start.
  ProcessResult piped = server.run({"--config", "/dev/stdin", "--port", std::to_string(port)},
                                   "Server started: ", 0, InstalledServer::StdinWrite{"", config, true});
  EXPECT_EQ(piped.status, 0) << piped.err;
  // The name appears only in the piped text, so finding it in the log shows that the text was used
  // and not the defaults.
  EXPECT_NE(piped.err.find("Tumbleforge: Server started: Piped Server\n"), std::string::npos) << piped.err;

  const fs::path fifo = server.root().path() / "rendered.toml";
  // The FIFO stays in the root for two runs: one that gets a writer and one that never does.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // This exact line serves three times: as the renderer's cue to open the pipe, as the start of
  // the successful run's output, and as the whole output of the stopped run.
  const std::string waits = "Reading the configuration from the pipe " +
                            (server.root_path() / "rendered.toml").string() +
                            ": the start waits for its writer\n";
  // The renderer writes once the server says it waits for it.
  std::thread renderer([&] {
    // The deadline bounds the loop, so the join further down returns even if the server never
    // opens the pipe.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int writer = -1;
    while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
      // Opening a FIFO for writing with O_NONBLOCK fails while no reader has it open, so writer
      // stays -1 and the loop tries again. O_CLOEXEC keeps the write end out of any program
      // started meanwhile; a copy held there would keep the reader from seeing the end of the
      // pipe.
      if (test::read_file(server.root().path() / "stderr.txt").find(waits) != std::string::npos)
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // With no writer the thread simply ends, and the checks on the run's status and output show
    // what went wrong.
    if (writer < 0) return;
    // The text is far smaller than what a pipe takes in one piece, so a single write must place
    // all of it. The close after it gives the reader its end of file, without which the server
    // would go on waiting for more.
    EXPECT_EQ(::write(writer, config.data(), config.size()), static_cast<ssize_t>(config.size()));
    ::close(writer);
  });
  ProcessResult rendered =
      server.run({"--config", "rendered.toml", "--port", std::to_string(port)}, "Server started: ");
  // The thread uses this test's local variables by reference, and a std::thread destroyed while
  // still joinable ends the whole process, so it is joined before anything else is checked.
  renderer.join();
  EXPECT_EQ(rendered.status, 0) << rendered.err;
  EXPECT_TRUE(rendered.err.starts_with(waits)) << rendered.err;
  EXPECT_NE(rendered.err.find("Tumbleforge: Server started: Piped Server\n"), std::string::npos)
      << rendered.err;

  // A stop signal ends the wait for a writer that never comes, as the
  // signal's own action: the process ends by it, having started nothing.
  const auto began = std::chrono::steady_clock::now();
  // The same FIFO is used again with no thread to write into it. The text to wait for is now the
  // waiting message itself, so the stop signal arrives while the program is held at the pipe.
  ProcessResult stopped = server.run({"--config", "rendered.toml", "--port", std::to_string(port)},
                                     "the start waits for its writer");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << "the wait held the stop";
  // The -1 stands for a process that a signal ended. A status of 0 would mean that the program
  // caught the signal and shut down in its normal way.
  EXPECT_EQ(stopped.status, -1) << stopped.err;
  // Equality, not just a matching start, shows that nothing was printed after the waiting line.
  EXPECT_EQ(stopped.err, waits);

  // --check ends by itself, so there is no text to wait for. Only the configuration line is
  // compared and the status is left open, because this root holds no map and other parts of the
  // check may fail.
  ProcessResult check = server.run({"--check", "--config", "/dev/stdin"}, std::nullopt, 0,
                                   InstalledServer::StdinWrite{"", config, true});
  EXPECT_NE((check.out + check.err).find("OK config.toml: /dev/stdin\n"), std::string::npos)
      << check.out << check.err;
}

// What --config names may also be a folder, and config.toml a pipe left
// there with no writer: each is refused at once, with what it is, before
// anything starts.
TEST(CliEndToEndTest, AConfigurationThatIsAFolderOrAStrayPipeIsRefusedWithWhatItIs) {
  InstalledServer server;
  server.root().write("VERSION", "1.2.3\n");
  fs::create_directories(server.root().path() / "conf.d");
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
  };
  const std::string root = server.root_path().string();
  // The second case has no arguments, so the program falls back to config.toml in its root. A pipe
  // is accepted only when --config names it, and the message tells the administrator so.
  const std::vector<Case> cases = {
      {{"--config", "conf.d"}, "configuration file " + root + "/conf.d is a folder, not a regular file"},
      {{},
       "configuration file " + root +
           "/config.toml is a pipe, not a regular file; a configuration is read from a pipe only where "
           "--config names it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    // Empty arguments mark the case that needs the stray pipe. It is made inside the loop, after
    // the folder case has run, so that case sees no config.toml.
    if (c.args.empty()) {
      ASSERT_EQ(::mkfifo((server.root().path() / "config.toml").c_str(), 0600), 0);
    }
    const auto began = std::chrono::steady_clock::now();
    ProcessResult refused = server.run(c.args);
    // Reading a FIFO without a writer would normally block. The bound shows that the default path
    // is refused by its kind, without the wait that a pipe named with --config gets.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << "the start waited";
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Server startup failed: " + c.refusal + "\n");
    EXPECT_FALSE(fs::exists(server.root().path() / "logs"));
  }
}

// A renderer that fails before it writes ends its pipe without a byte:
// every program that reads --config refuses that, --check too, before
// anything starts, rather than start on every default.
TEST(CliEndToEndTest, APipeThatEndedWithoutAByteStartsNothing) {
  struct Program {
    const char* folder;
    const char* name;
    const char* failure;
  };
  // The three programs share the refusal text and differ only in the words in front of it, so the
  // last field holds just those words.
  const Program programs[] = {
      {"tumbleforge", "Tumbleforge", "Server startup failed: "},
      {"tumbleforge-mapcreator", "TumbleforgeMapCreator", "Map Creator startup failed: "},
      {"tumbleforge-tutorial", "TumbleforgeTutorial", "Tutorial startup failed: "},
  };
  // Three programs, with and without --check, on two kinds of pipe make twelve runs.
  for (const Program& program : programs) {
    for (const bool check : {false, true}) {
      for (const bool fifo : {false, true}) {
        SCOPED_TRACE(std::string(program.name) + (check ? " --check" : "") +
                     (fifo ? ": a FIFO whose writer ends at once" : ": /dev/stdin closed at once"));
        // Each run gets a fresh installation, so a FIFO or a log folder left by one combination
        // cannot decide the result of another.
        InstalledServer server(program.folder, program.name);
        server.root().write("VERSION", "1.2.3\n");
        // The message shows the full path even though the argument is the bare name rendered.toml,
        // which the program resolves against its root. The same path is used to create and open
        // the FIFO.
        const fs::path shown = fifo ? server.root_path() / "rendered.toml" : fs::path("/dev/stdin");
        std::vector<std::string> args = {"--config", fifo ? "rendered.toml" : "/dev/stdin", "--port",
                                         std::to_string(free_udp_port())};
        // Inserting at the front leaves --config and --port directly before their values.
        if (check) args.insert(args.begin(), "--check");
        // The thread stays empty for the /dev/stdin runs, where the harness closes the input
        // itself.
        std::thread renderer;
        if (fifo) {
          ASSERT_EQ(::mkfifo(shown.c_str(), 0600), 0);
          // The renderer opens the pipe once the program has, and ends without a byte.
          renderer = std::thread([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            int writer = -1;
            while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
              // Unlike the renderer in the earlier pipe test, this one does not look for a
              // message: a non-blocking open for writing succeeds only once a reader has the pipe
              // open, so success is itself the sign.
              writer = ::open(shown.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Closing without a write gives the reader an end of file after zero bytes, which is
            // how a renderer that crashed early looks from the other side.
            if (writer >= 0) ::close(writer);
          });
        }
        const ProcessResult refused =
            fifo ? server.run(args)
                 : server.run(args, std::nullopt, 0, InstalledServer::StdinWrite{"", "", true});
        // Joining a thread that was never started throws, so the check is needed for the
        // /dev/stdin runs.
        if (renderer.joinable()) renderer.join();
        EXPECT_EQ(refused.status, 1) << refused.err;
        const std::string refusal =
            std::string(program.failure) + "the pipe " + shown.string() + " ended without a configuration\n";
        // Only the end is compared, because a run on a FIFO may first print that it waits for the
        // writer.
        EXPECT_TRUE(refused.err.ends_with(refusal)) << refused.err;
        EXPECT_EQ(refused.out, "");
        EXPECT_FALSE(fs::exists(server.root().path() / "logs"));
      }
    }
  }
}

// A character device is read at once as what it gives, within the bound:
// /dev/null named with --config (or as standard input), or linked or made
// at config.toml, runs on the defaults, as it always could.
TEST(CliEndToEndTest, AConfigurationOfADeviceIsReadAsWhatItGives) {
  InstalledServer server;
  server.root().write("VERSION", "1.2.3\n");
  const fs::path config = server.root().path() / "config.toml";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // Puts the case's config.toml in place. It returns false where the system does not allow that,
    // and the loop then skips the case instead of failing it.
    std::function<bool()> prepare;
    std::string shown;
  };
  // On Linux the device number made from 1 and 3 is the one of /dev/null, so the last case reads
  // the same nothing as the others, but through a node of its own at config.toml.
  const Case cases[] = {
      {"--config /dev/null", {"--check", "--config", "/dev/null"}, [] { return true; }, "/dev/null"},
      {"--config /dev/stdin, standard input /dev/null",
       {"--check", "--config", "/dev/stdin"},
       [] { return true; },
       "/dev/stdin"},
      {"config.toml a link to /dev/null",
       {"--check"},
       [&] { return ::symlink("/dev/null", config.c_str()) == 0; },
       (server.root_path() / "config.toml").string()},
      {"config.toml a device",
       {"--check"},
       [&] { return ::mknod(config.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
       (server.root_path() / "config.toml").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // symlink and mknod both fail if the name already exists, so the entry of the case before must
    // go first. remove deletes the link itself, not /dev/null behind it, and a missing file is no
    // error.
    fs::remove(config);
    // A device node is made only as root.
    if (!c.prepare()) continue;
    const auto began = std::chrono::steady_clock::now();
    const ProcessResult result = server.run(c.args);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << "the start waited";
    // Both streams are searched, so the result does not depend on whether the other parts of the
    // check pass in this bare root.
    EXPECT_NE((result.out + result.err).find("OK config.toml: " + c.shown + "\n"), std::string::npos)
        << result.out << result.err;
  }
}

// A start map whose layout no mode could build (a neutral base whose box
// overflows) or that holds more crates than a map may (more than the entity
// registry has ids) stops the start with the map, the field and the file
// named, before any mode runs.
TEST(CliEndToEndTest, AStartMapWhoseLayoutOverflowsStopsTheStartWithTheFieldNamed) {
  std::string crates;
  // Builds the inside of a JSON list: the first point opens with a bracket and each later one with
  // a comma before it, giving [0, 100, 100], [1, 100, 100] and so on. The remainder keeps x within
  // 0 to 511, so point 512 starts again at 0 and only the number of points is wrong, not their
  // place.
  for (int i = 0; i < 70000; ++i) crates += (i ? ", [" : "[") + std::to_string(i % 512) + ", 100, 100]";
  struct Case {
    const char* name;
    std::string sidecar;
    std::string refusal;  // after the field and the file
  };
  // In the first case 1.7e308 still fits a double, whose largest value is about 1.8e308, so the
  // file parses; adding half the width gives 2.55e308, which overflows to infinity. In the second,
  // index 256 is named because 0 to 255 are the 256 points allowed, so the first one past the
  // limit is reported and not the last of the 70000.
  const Case cases[] = {
      {"a neutral base whose box overflows",
       R"({"mh_base_points": [[1.7e308, 256, 30]], "mh_base_w_h_d": [[1.7e308, 1.7e308, 1.7e308]]})",
       "mh_base_points[0] in {} is out of range"},
      {"more crates than a map may hold", R"({"ammo_crate_drop_points": [)" + crates + "]}",
       "ammo_crate_drop_points[256] in {} is past the limit: a map may hold at most 256 ammo crate points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledServer server;
    server.root().write("VERSION", "1.2.3\n");
    server.root().write("config.toml",
                        "[updates]\nupdate_check_enabled = false\n[game]\ndefault_mode = \"tc\"\n");
    // The generated map itself is valid, which leaves the sidecar beside it as the cause of the
    // refusal.
    const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::small);
    server.root().write("maps/hills.vxl", std::string(map.begin(), map.end()));
    server.root().write("maps/hills.json", c.sidecar);
    const ProcessResult result = server.run({"--port", std::to_string(free_udp_port())});
    EXPECT_EQ(result.status, 1) << result.err;
    std::string refusal = c.refusal;
    // The root differs for each server and is not known when the cases are written, so the path
    // goes in here in place of the two braces.
    refusal.replace(refusal.find("{}"), 2, (server.root_path() / "maps" / "hills.json").string());
    EXPECT_NE(result.err.find("Error loading map hills: " + refusal), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Cannot start Tumbleforge: map hills could not be loaded"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("Server started"), std::string::npos) << result.err;
  }
}

// A start map named with terminal controls in the configuration shows
// escaped on the console, in the log file and in the release check: no byte
// of it reaches a terminal raw.
TEST(CliEndToEndTest, ControlCharactersFromTheConfigurationShowEscaped) {
  InstalledServer server;
  server.root().write("VERSION", "1.2.3\n");
  server.root().write("config.toml",
                      "[updates]\nupdate_check_enabled = false\n[bots]\nenabled = false\n"
                      "[game]\ndefault_map = \"\\u001b[31mred\\u0007\"\n");
  const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::small);
  server.root().write("maps/hills.vxl", std::string(map.begin(), map.end()));
  // Looks just for the two bytes the name contains. Line ends are control characters too, but they
  // belong in this output.
  const auto raw = [](const std::string& text) {
    return text.find_first_of("\x1b\x07") != std::string::npos;
  };
  const ProcessResult start = server.run({"--port", std::to_string(free_udp_port())});
  EXPECT_EQ(start.status, 1) << start.err;
  const std::string log = test::read_file(server.root_path() / "logs" / "server.log");
  // The console and the log file are held to the same rules, since a log is often read in a
  // terminal as well.
  for (const std::string& shown : {start.err, log}) {
    EXPECT_NE(shown.find("Error loading map \\x1b[31mred\\x07: map name holds a control character"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("Cannot start Tumbleforge: map \\x1b[31mred\\x07 could not be loaded"),
              std::string::npos)
        << shown;
    EXPECT_FALSE(raw(shown)) << shown;
  }
  const ProcessResult check = server.run({"--check"});
  EXPECT_EQ(check.status, 1);
  // The check refuses the name as the start did.
  EXPECT_NE(check.err.find("FAIL maps: default map '\\x1b[31mred\\x07': map name holds a control character"),
            std::string::npos)
      << check.err;
  EXPECT_FALSE(raw(check.err)) << check.err;
}

TEST(CliEndToEndTest, SteamRelayHostingStopsTheStartOnThisPlatform) {
  InstalledServer server;
  server.root().write("VERSION", "1.2.3\n");
  const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::small);
  // A valid map, named as the default, gets the start past map loading, so that relay hosting is
  // what stops it.
  server.root().write("maps/relay.vxl", std::string(map.begin(), map.end()));
  server.root().write("config.toml", "[game]\ndefault_map = \"relay\"\n[bots]\nenabled = false\n");
  const int port = free_udp_port();
  ASSERT_GT(port, 0);
  ProcessResult result = server.run({"--port", std::to_string(port), "--steam-p2p"});
  EXPECT_EQ(result.status, 1);
  // Both lines are searched as one text, so the reason has to follow directly after the failure
  // line.
  EXPECT_NE(
      result.err.find(
          "Server startup/runtime failed\nThe retail Steam helper currently supports Windows hosts only"),
      std::string::npos)
      << result.err;
}

TEST(CliEndToEndTest, UpdateStagesTheAdvertisedReleaseBesideTheInstallation) {
  InstalledServer server;
  test::HttpStub http;
  // The archive holds a newer VERSION and a program whose whole content is the word new, which
  // makes the unpacked copy easy to recognise below.
  const std::string archive =
      test::TestZip().file("VERSION", "1.3.0\n").file("Tumbleforge.exe", "new").bytes();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(archive.data()), archive.size(), digest);
  std::string sha256;
  // Two digits with a leading zero per byte: a byte of 10 becomes 0a. Without the padding the
  // digest would be shorter than its 64 characters and match nothing.
  for (unsigned char b : digest) sha256 += fmt::format("{:02x}", b);
  http.set("/server.zip", archive);
  // The manifest states the archive's real size and digest, so any change to the archive must come
  // before both are computed. Doubled braces are how fmt writes a single one.
  http.set("/stable.json",
           fmt::format(R"({{"schema": 2, "product": "Tumbleforge", "components": {{"server": {{
      "version": "1.3.0", "package": "server.zip", "urls": ["{}"], "size": {}, "sha256": "{}"}}}}}})",
                       http.url("/server.zip"), archive.size(), sha256));
  server.root().write("VERSION", "1.2.3\n");
  server.root().write("config.toml",
                      "[updates]\nupdate_manifest_url = \"" + http.url("/stable.json") + "\"\n");

  ProcessResult result = server.run({"--update"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_FALSE(lines.empty()) << result.err;
  EXPECT_EQ(lines.front(), "New server version 1.3.0 available (current 1.2.3).");
  EXPECT_EQ(lines.back(), "keeping your config.toml (see docs/ADMIN_GUIDE.md).");
  // The staging folder is named after the component and the new version, not the installed one.
  const fs::path staged = server.root().path() / "update" / "staging" / "server-1.3.0";
  EXPECT_EQ(test::read_file(staged / "payload" / "Tumbleforge.exe"), "new");
  EXPECT_TRUE(fs::exists(staged / "staged.json"));
  // The downloaded archive is gone once it is unpacked, and VERSION still reads 1.2.3: --update
  // only prepares the release and leaves the installation as it was.
  EXPECT_FALSE(fs::exists(server.root().path() / "update" / "download" / "server.zip"));
  EXPECT_EQ(test::read_file(server.root().path() / "VERSION"), "1.2.3\n");

  // With the manifest gone the check itself fails, and that is reported on standard output.
  http.remove("/stable.json");
  result = server.run({"--update"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.starts_with("Update check failed: ")) << result.out;

  // Here the setting is refused by its own rule, on standard error and under a different opening,
  // and the message names the key to change.
  server.root().write("config.toml",
                      "[updates]\nupdate_manifest_url = \"http://updates.example/stable.json\"\n");
  result = server.run({"--update"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("Update failed: ")) << result.err;
  EXPECT_NE(result.err.find("updates.update_manifest_url must be an https URL"), std::string::npos)
      << result.err;
}

TEST(CliEndToEndTest, ServerRunIsFramedByTheBannerAndTheLoggingShutdownLine) {
  InstalledServer server;
  server.root().write("VERSION", "1.2.3\n");
  // The password has 5 characters, below the 12 needed, which makes the loader warn before logging
  // starts. The file setting also decides the name of the crash-dump log checked at the end.
  server.root().write("config.toml", "[admin]\npassword = \"short\"\n[logging]\nfile = \"main.log\"\n");
  int port = free_udp_port();
  ASSERT_GT(port, 0);
  // A server that has started stops on SIGTERM.
  ProcessResult result = server.run({"--port", std::to_string(port)}, "Server started: ");
  std::vector<std::string> lines = lines_of(result.err);
  ASSERT_GE(lines.size(), 10u) << result.err;

  // Cuts a log line after its first colon and space, which drops the time, level and logger name.
  // Later colons stay, so a line ending in Log level set to: INFO keeps its value.
  auto message = [](const std::string& line) {
    size_t colon = line.find(": ");
    return colon == std::string::npos ? line : line.substr(colon + 2);
  };
  // The loader's own warnings come first, bare, before logging starts.
  const std::string bang(72, '!');
  const std::string rule(50, '=');
  // Finds the first line in log format; the lines before it are the loader's bare ones. The
  // warning is one record of several lines, so only its first line has the prefix and the next
  // three are compared bare.
  size_t first = 0;
  while (first < lines.size() && !lines[first].ends_with(" [WARNING] Tumbleforge: " + bang)) ++first;
  // Also catches a search that found nothing, where first equals the number of lines and the
  // indexes below would run past the end.
  ASSERT_LT(first + 3, lines.size()) << result.err;
  EXPECT_EQ(lines[first + 1],
            "In-game /admin login is DISABLED: the [admin] password is shorter than 12 characters.");
  EXPECT_EQ(lines[first + 3], bang);
  size_t banner = 0;
  while (banner < lines.size() && message(lines[banner]) != rule) ++banner;
  ASSERT_LT(banner + 4, lines.size());
  EXPECT_EQ(message(lines[banner + 1]), "Tumbleforge Server - Protocol 1.0 Ridge Raiders");
  EXPECT_EQ(message(lines[banner + 2]), rule);
  EXPECT_EQ(message(lines[banner + 3]), "Application root: " + server.root_path().string());
  EXPECT_EQ(message(lines[banner + 4]), "Log level set to: INFO");
  EXPECT_TRUE(lines.back().ends_with(" [INFO] Tumbleforge: Logging shutdown: dropped_records=0"))
      << lines.back();

  // A normal end says so; a failed start says why and ends with 1.
  bool stopped = result.err.find("Tumbleforge: Server stopped.") != std::string::npos;
  bool failed = result.err.find("Tumbleforge: Server startup/runtime failed") != std::string::npos;
  // For two bools, unequal means exactly one is true: a run must report a stop or a failure, but
  // not both and not neither.
  EXPECT_TRUE(stopped != failed) << result.err;
  EXPECT_EQ(result.status, stopped ? 0 : 1);

  // The log file holds the same lines, the loader's first, as log lines
  // there; the crash-dump log sits beside it.
  const std::vector<std::string> file = lines_of(test::read_file(server.root().path() / "logs" / "main.log"));
  // Equal counts make it valid to compare line i of the file with line i of the console in the two
  // steps below.
  ASSERT_EQ(file.size(), lines.size());
  for (size_t i = 0; i < first; ++i) {
    EXPECT_TRUE(file[i].ends_with(" [WARNING] Tumbleforge.config: " + lines[i])) << file[i] << "\n"
                                                                                 << lines[i];
  }
  // From the first formatted line on, both places must match in full, time stamps included.
  std::vector<std::string> logged(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
  EXPECT_EQ(std::vector<std::string>(file.begin() + static_cast<std::ptrdiff_t>(first), file.end()), logged);
  EXPECT_TRUE(fs::exists(server.root().path() / "logs" / "main.fault.log"));
}

}  // namespace
}  // namespace tf
