/*
 * Pins what the command line accepts and prints. The first three tests hand an argument list,
 * without the program name, to parse_command_line and inspect the ParsedCommandLine that comes
 * back. A set exit_status means the process is to end with it, after out_text (status 0) or
 * err_text (status 2); an empty one means the options hold the result. The parser returns its
 * texts instead of printing them, so nothing has to be captured here. The last test goes one level
 * down to parse_port, which reports bad text by throwing ArgumentTypeError.
 */
#include <gtest/gtest.h>

#include "runtime/cli.h"

namespace tf {
namespace {

TEST(CommandLineTest, HelpTextAndStatus) {
  // The text is compared byte for byte, so a new option, a different wrap column or a changed
  // indent in help_text() has to be repeated here.
  const std::string expected =
      "usage: Tumbleforge [-h] [--version | --check | --fleet FLEET | --update]\n"
      "                   [--config CONFIG] [--port PORT] [--control-stdin]\n"
      "                   [--status-file STATUS_FILE] [--steam-p2p]\n"
      "                   [--steam-p2p-bridge STEAM_P2P_BRIDGE]\n"
      "                   [--steam-p2p-port 0..999] [--steam-p2p-private]\n"
      "\n"
      "Jack of Picks: Ridge Raiders dedicated server\n"
      "\n"
      "options:\n"
      "  -h, --help            show this help message and exit\n"
      "  --version             print the packaged server version and exit\n"
      "  --check               validate configuration, assets, native modules, and\n"
      "                        worker spawn\n"
      "  --fleet FLEET         launch all enabled [[instances]] from a fleet TOML\n"
      "                        manifest\n"
      "  --update              download, verify and stage the newest server from the\n"
      "                        update manifest; never replaces files of this\n"
      "                        installation\n"
      "  --config CONFIG       load a TOML file for this process without changing\n"
      "                        config.toml\n"
      "  --port PORT           override the selected TOML file's UDP port for this\n"
      "                        process\n"
      "  --control-stdin       stop cleanly when redirected stdin receives 'shutdown'\n"
      "                        or EOF; intended for an embedding launcher\n"
      "  --status-file STATUS_FILE\n"
      "                        write a small JSON status snapshot (state, players,\n"
      "                        map, mode) about once per second; intended for a\n"
      "                        supervising launcher\n"
      "  --steam-p2p           publish this server for patched retail clients over\n"
      "                        Steam relays\n"
      "  --steam-p2p-bridge STEAM_P2P_BRIDGE\n"
      "                        path to the portable jop-retail-relay.exe helper\n"
      "  --steam-p2p-port 0..999\n"
      "                        Steam virtual port (default 168; unique per hosting\n"
      "                        account)\n"
      "  --steam-p2p-private   validation only: keep the advertisement out of the\n"
      "                        public retail browser\n";
  EXPECT_EQ(help_text(), expected);
  // Help wins over what stands on either side of it: "--port 1" is consumed without effect, and
  // the unknown "--bogus" behind the flag is not reported. Without that precedence the status
  // would be 2.
  for (const char* flag : {"--help", "-h"}) {
    ParsedCommandLine parsed = parse_command_line({"--port", "1", flag, "--bogus"});
    EXPECT_EQ(parsed.exit_status, 0);
    EXPECT_EQ(parsed.out_text, expected);
    EXPECT_EQ(parsed.err_text, "");
  }
}

TEST(CommandLineTest, ArgumentErrorsPrintUsageAndEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // In a clash the later flag is the one refused: "--version --check" blames --check, "--check
  // --fleet=f.toml" blames --fleet. "-5" is taken as the value of --port and fails the range
  // check, while "--config --check" finds no value because a known flag follows. Unknown arguments
  // are gathered into one message, so "--bogus x --check" names the first two and leaves out
  // --check.
  const std::vector<Case> cases = {
      {{"--version", "--check"}, "argument --check: not allowed with argument --version"},
      {{"--fleet", "f.toml", "--update"}, "argument --update: not allowed with argument --fleet"},
      {{"--check", "--fleet=f.toml"}, "argument --fleet: not allowed with argument --check"},
      {{"--port", "0"}, "argument --port: port must be between 1 and 65535"},
      {{"--port", "65536"}, "argument --port: port must be between 1 and 65535"},
      {{"--port", "-5"}, "argument --port: port must be between 1 and 65535"},
      {{"--port", "x"}, "argument --port: port must be an integer"},
      {{"--port=1.5"}, "argument --port: port must be an integer"},
      {{"--port"}, "argument --port: expected one argument"},
      {{"--config", "--check"}, "argument --config: expected one argument"},
      {{"--steam-p2p-port", "1000"}, "argument --steam-p2p-port: invalid choice: 1000 (choose from 0..999)"},
      {{"--steam-p2p-port", "x"}, "argument --steam-p2p-port: invalid int value: 'x'"},
      {{"--check=1"}, "argument --check: ignored explicit argument '1'"},
      {{"--bogus", "x", "--check"}, "unrecognized arguments: --bogus x"},
      {{"extra"}, "unrecognized arguments: extra"},
  };
  for (const Case& c : cases) {
    ParsedCommandLine parsed = parse_command_line(c.args);
    EXPECT_EQ(parsed.exit_status, 2) << c.error;
    EXPECT_EQ(parsed.out_text, "");
    // The usage comes first and the error line last, all in err_text. A script that reads the
    // standard output of a failed call gets nothing.
    EXPECT_EQ(parsed.err_text, usage_text() + "Tumbleforge: error: " + c.error + "\n");
  }
  EXPECT_TRUE(
      usage_text().starts_with("usage: Tumbleforge [-h] [--version | --check | --fleet FLEET | --update]\n"));
}

TEST(CommandLineTest, ParsesEveryOption) {
  // --port appears twice and in both spellings, "--port=27020" and "--port", " 27021 "; the blanks
  // around the second are dropped. The Steam port is 0, the low end of its range, which must not
  // be mistaken for a value that was not given.
  ParsedCommandLine parsed =
      parse_command_line({"--config", "alt.toml", "--port=27020", "--control-stdin", "--status-file",
                          "status.json", "--steam-p2p", "--steam-p2p-bridge", "relay.exe", "--steam-p2p-port",
                          "0", "--steam-p2p-private", "--port", " 27021 "});
  ASSERT_FALSE(parsed.exit_status.has_value()) << parsed.err_text;
  const CliOptions& o = parsed.options;
  EXPECT_EQ(o.config, std::filesystem::path("alt.toml"));
  EXPECT_EQ(o.port, 27021);  // the last one wins
  EXPECT_TRUE(o.control_stdin);
  EXPECT_EQ(o.status_file, std::filesystem::path("status.json"));
  EXPECT_TRUE(o.steam_p2p);
  EXPECT_EQ(o.steam_p2p_bridge, std::filesystem::path("relay.exe"));
  EXPECT_EQ(o.steam_p2p_port, 0);
  EXPECT_TRUE(o.steam_p2p_private);
  EXPECT_FALSE(o.version || o.check || o.update || o.fleet);

  // With no arguments port stays empty, which is how a caller tells "keep the file's port" from an
  // override. steam_p2p_port has no such state and simply starts at 168.
  ParsedCommandLine defaults = parse_command_line({});
  EXPECT_FALSE(defaults.exit_status.has_value());
  EXPECT_EQ(defaults.options.steam_p2p_port, 168);
  EXPECT_FALSE(defaults.options.port.has_value());

  // The exclusive group refuses two different flags, not the same flag twice.
  ParsedCommandLine repeated = parse_command_line({"--version", "--version"});
  EXPECT_FALSE(repeated.exit_status.has_value());
  EXPECT_TRUE(repeated.options.version);
}

TEST(CommandLineTest, ParsePortBounds) {
  EXPECT_EQ(parse_port("1"), 1);
  EXPECT_EQ(parse_port("65535"), 65535);
  EXPECT_EQ(parse_port("+27015"), 27015);
  EXPECT_THROW(parse_port(""), ArgumentTypeError);
  try {
    // This has more digits than a 64-bit integer can hold. It is still a number, so the answer
    // must be the range sentence and not "must be an integer". ADD_FAILURE is reached only if
    // parse_port returns.
    parse_port("99999999999999999999999");
    ADD_FAILURE() << "accepted";
  } catch (const ArgumentTypeError& error) {
    EXPECT_STREQ(error.what(), "port must be between 1 and 65535");
  }
}

}  // namespace
}  // namespace tf
