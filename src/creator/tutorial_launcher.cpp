/*
 * Starts a server locked to the tutorial, or answers --version and --check without starting one.
 * run_tutorial() parses the arguments, selects the configuration, verifies the training map by its
 * SHA-256 and registers the tutorial mode. It then hands the server a transform that applies the
 * tutorial's settings to the loaded configuration in memory. The map is verified before the mode
 * is registered, so a bad one ends the program with an error message.
 */
#include "creator/tutorial_launcher.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>

#include "base/file_streams.h"
#include "base/log_console.h"
#include "base/outliving_threads.h"
#include "core/serve.h"
#include "creator/single_mode_host.h"
#include "creator/tutorial_mode.h"
#include "protocol/hex.h"
#include "runtime/cli.h"
#include "runtime/config.h"
#include "world/server_map.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

// Never waits on the console; the end of the process gives a full one its bounded time.
void tutorial_print(std::FILE* stream, std::string_view text) {
  write_console_line(stream == stdout ? STDOUT_FILENO : STDERR_FILENO, text);
}

// Returns the exit status 1, so that a caller can print the error and leave in one return
// statement.
int tutorial_fail(std::string_view text) {
  tutorial_print(stderr, std::string(TUTORIAL_FAILURE) + std::string(text));
  return 1;
}

}  // namespace

// ------------------------------------------------------------------ the command line

// The --check text names the training map, which the build fixes.
const VariantCommandLine& build_parser() {
  // Both statics are built on the first call and in this order, because the parser's option table
  // uses the help text.
  static const std::string check_help =
      "validate the release plus the byte-exact " + std::string(TRAINING_MAP_NAME) + " asset";
  static const VariantCommandLine parser(
      TUTORIAL_PROGRAM, TUTORIAL_DESCRIPTION,
      {
          {"--version", "", "print the packaged tutorial/server version and exit", 1},
          {"--check", "", check_help, 1},
          {"--config", "CONFIG", "load a TOML file for this process without changing config.toml"},
          {"--port", "PORT", "override config.toml's UDP port for this tutorial process"},
          {"--control-stdin", "", "stop cleanly on parent stdin 'shutdown' or EOF"},
      });
  return parser;
}

TutorialCommandLine parse_tutorial_command_line(const std::vector<std::string>& args) {
  const VariantArguments parsed =
      build_parser().parse(args, [](std::string_view option, const std::string& value) {
        // Here --port is only tried out, so that a value parse_port() rejects comes up while the
        // parser is still at work. The result is dropped, and the value is parsed again below.
        if (option == "--port") parse_port(value);
      });
  TutorialCommandLine result;
  result.exit_status = parsed.exit_status;
  result.out_text = parsed.out_text;
  result.err_text = parsed.err_text;
  TutorialArguments& a = result.arguments;
  a.version = parsed.has("--version");
  a.check = parsed.has("--check");
  a.control_stdin = parsed.has("--control-stdin");
  if (auto config = parsed.value("--config")) a.config = fs::path(*config);
  if (auto port = parsed.value("--port")) a.port = parse_port(*port);
  return result;
}

// ------------------------------------------------------------------ the training map

fs::path training_map_path(const RuntimePaths& paths) {
  return paths.root / "maps" / std::string(TRAINING_MAP_NAME);
}

// Through the maps' own reader: a regular file only, whose open never waits.
std::string file_sha256(const fs::path& path) {
  const voxel::Bytes bytes = read_file_bytes(path);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // One branch serves both failures, because EVP_MD_CTX_free() accepts a null context.
  if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    throw std::runtime_error("cannot start a SHA-256 digest");
  }
  EVP_DigestUpdate(context, bytes.data(), bytes.size());
  // Sized for the largest digest OpenSSL supports. SHA-256 fills 32 bytes of it, and length limits
  // the result to those, which makes 64 hex digits.
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return protocol::hex_lower(std::span<const std::uint8_t>(digest, length));
}

std::string inspect_training_map(const RuntimePaths& paths) {
  const fs::path path = training_map_path(paths);
  std::error_code ec;
  // The error_code overload doesn't throw, so a path that can't be examined is reported as a
  // missing map too.
  if (!fs::is_regular_file(path, ec)) throw TutorialStartupError("missing tutorial map: " + path.string());
  const std::string digest = file_sha256(path);
  // A plain text comparison, so the expected constant must be written exactly as hex_lower()
  // writes a digest.
  if (digest != TRAINING_MAP_SHA256) {
    throw TutorialStartupError("unexpected " + path.filename().string() + " SHA-256 " + digest +
                               "; expected " + std::string(TRAINING_MAP_SHA256));
  }
  return path.filename().string() + " sha256=" + digest;
}

// ------------------------------------------------------------------ the configuration transform

ServerConfig& configure_tutorial_runtime(ServerConfig& config, const RuntimePaths& paths,
                                         std::optional<int> port) {
  // Checked before the first assignment, so a rejected port such as 0 or 65536 leaves the
  // configuration untouched. Without a port argument, the one already in the configuration stays.
  if (port && (*port < 1 || *port > 65535))
    throw TutorialStartupError("tutorial port must be between 1 and 65535");
  config.tutorial_runtime = true;
  config.name = "Tumbleforge Tutorial";
  config.default_mode = "tut";
  // The mode of naming differs from the file's: a map called training.vxl would be set as
  // "training".
  config.default_map = fs::path(std::string(TRAINING_MAP_NAME)).stem().string();
  config.maps_path = (paths.root / "maps").string();
  if (port) config.port = *port;

  config.max_players = TUTORIAL_LANE_PLAYERS;
  config.max_connections = TUTORIAL_LANE_PLAYERS;
  // The code must equal default_mode above, since the locked limits are stored under it in the
  // mode settings.
  lock_single_mode_match(config, "tut");

  config.bot_count = 0;
  config.bots.configured = true;
  config.bots.enabled = false;
  config.bots.fill_target = 0;
  config.bots.max_bots = 0;
  config.plugins_enabled = false;
  config.steam.enabled = false;
  config.steam.is_public = false;
  config.steam.require_registration = false;
  config.renewal.enabled = false;
  config.renewal.require_identity = false;

  config.game_rules.apply({
      {"RULE_ENABLE_BLOCKS", true},
      {"RULE_ENABLE_FLARE_BLOCKS", false},
      {"RULE_ENABLE_PREFABS", false},
      {"RULE_ENABLE_GRAVESTONES", false},
      {"RULE_ENABLE_CORPSE_EXPLOSION", false},
      {"RULE_ENABLE_COLOUR_PICKER", false},
      {"RULE_RESPAWN_TIMES", std::int64_t{0}},
      {"RULE_ENABLE_EQUIPMENT_SPADE", true},
      {"RULE_ENABLE_WEAPON_PISTOL", true},
  });
  return config;
}

// ------------------------------------------------------------------ the release check

CheckReport _tutorial_check(const RuntimePaths& paths) {
  CheckReport report = run_release_check(paths);
  // The inspection is passed as a function, so attempt_check() runs it itself and the map becomes
  // one more item after those of the release check.
  report.items.push_back(attempt_check("tutorial map", [&paths] { return inspect_training_map(paths); }));
  return report;
}

// ------------------------------------------------------------------ the program

int run_tutorial(const std::vector<std::string>& args, std::optional<RuntimePaths> paths,
                 TutorialServerRunner runner) {
  configure_console_encoding();
  const TutorialCommandLine parsed = parse_tutorial_command_line(args);
  if (parsed.exit_status) return finish_command_line(parsed.out_text, parsed.err_text, *parsed.exit_status);
  const TutorialArguments& arguments = parsed.arguments;
  // Looked up only after the command line has been accepted, and only if the caller supplied no
  // paths.
  if (!paths) paths = RuntimePaths::discover();

  // Answered before a configuration is selected, so a bad --config path can't keep the version
  // from being printed.
  if (arguments.version) {
    release_early_stop_signals();
    try {
      tutorial_print(stdout, "Tumbleforge Tutorial " + read_version(paths->root));
      return 0;
    } catch (const std::exception& error) {
      return tutorial_fail(error.what());
    }
  }

  RuntimePaths selected;
  try {
    selected = select_config(*paths, arguments.config);
  } catch (const std::exception& error) {
    return tutorial_fail(error.what());
  }

  // Comes after the selection, so --check combined with --config checks the paths selected with
  // that file.
  if (arguments.check) {
    release_early_stop_signals();
    return emit_check_report(_tutorial_check(selected));
  }

  // Nothing is open yet: a missing or changed map stops here.
  try {
    inspect_training_map(selected);
  } catch (const std::exception& error) {
    return tutorial_fail(error.what());
  }

  // The mode joins the registry here, in this process only.
  register_tutorial_mode();

  const std::optional<int> port = arguments.port;
  // Captures copies, so the transform stays valid wherever the server keeps it. An exception from
  // configure_tutorial_runtime() surfaces when the transform is applied, not here.
  ConfigTransform transform = [selected, port](ServerConfig& config) {
    configure_tutorial_runtime(config, selected, port);
  };
  // A supplied runner takes the place of run_server() and gets the same arguments, after the same
  // checks and registration.
  if (runner) return runner(selected, transform, TUTORIAL_BANNER, arguments.control_stdin);
  return run_server(selected, transform, TUTORIAL_BANNER, arguments.control_stdin);
}

int tutorial_main(int argc, char** argv) {
  // Comes first, so that a stop signal arriving during startup is already covered. The --version
  // and --check branches release the signals again, as they start no server.
  catch_early_stop_signals();
  return end_process(run_tutorial(prepare_program_arguments(argc, argv)));
}

}  // namespace tf
