#include "core/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "base/file_kind.h"
#include "base/log.h"
#include "base/log_console.h"
#include "base/outliving_threads.h"
#include "base/pyfmt.h"
#include "base/stop_deadline.h"
#include "core/credentials.h"
#include "core/fleet_launcher.h"
#include "core/launcher_fault_log.h"
#include "core/release_check.h"
#include "core/serve.h"
#include "gamedata/constants.h"
#include "modes/mode_registry.h"
#include "runtime/cli.h"
#include "runtime/config.h"
#include "runtime/config_file.h"
#include "runtime/logging.h"
#include "update/update_client.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view FLEET_EXCLUSION_MESSAGE =
    "Server startup failed: --fleet cannot be combined with --config, --port, --control-stdin, or Steam "
    "relay "
    "hosting options";

// In order after what the console still holds, never waiting on it; the
// end of the process gives a full console its bounded time.
void print_err(std::string_view text) {
  write_console_line(STDERR_FILENO, text);
}

void print_out(std::string_view text) {
  write_console_line(STDOUT_FILENO, text);
}

bool fleet_conflicts(const CliOptions& options) {
  // --steam-p2p-port has a default, so its presence cannot be told apart.
  return options.config || options.port || options.control_stdin || options.status_file ||
         options.steam_p2p || options.steam_p2p_bridge || options.steam_p2p_private;
}

fs::path fault_log_path(const ServerConfig& config, const fs::path& log_dir) {
  std::string stem = fs::path(config.log_file).stem().string();
  if (stem.empty()) stem = "server";
  return log_dir / (stem + ".fault.log");
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

int run_update_command(const RuntimePaths& paths) {
  std::string manifest_url;
  std::string current;
  try {
    manifest_url = load_selected_config(paths).update_manifest_url;
    current = read_version(paths.root);
  } catch (const std::exception& error) {
    print_err("Update failed: " + escape_control(error.what()));
    return 1;
  }
  return run_update(paths.root, current, manifest_url, std::cout);
}

// The start-up release notice, for servers nobody supervises and only when
// the installation knows its own version.
std::unique_ptr<UpdateNotice> start_update_notice(const ServerConfig& config, const RuntimePaths& paths,
                                                  bool control_stdin, Logger& log) {
  if (control_stdin) return nullptr;
  std::string current;
  try {
    current = read_version(paths.root);
  } catch (const std::exception&) {
    return nullptr;
  }
  return start_background_check(config, std::move(current), log);
}

}  // namespace

void configure_console_encoding() {}

std::string admin_login_warning(std::string_view problem) {
  const std::string rule(72, '!');
  return rule + "\nIn-game /admin login is DISABLED: " + std::string(problem) +
         ".\nSet [admin] password in config.toml to a unique secret of 12+ characters (the desktop host's "
         "Generate "
         "button makes one).\n" +
         rule;
}

namespace {

// "configuration file <path> is a folder, not a regular file", and the like.
ConfigSelectionError not_a_configuration_file(const std::string& shown, mode_t mode) {
  return ConfigSelectionError("configuration file " + shown + " is " + not_a_regular_file(mode).message());
}

// A pipe named with --config (/dev/stdin, a process substitution, a FIFO a
// renderer writes into) or a character device (/dev/null), read once to its
// end: the start waits for a pipe's writer, saying so, until a stop signal
// comes, which then takes its action.
std::shared_ptr<const std::string> read_configuration_once(const fs::path& path, ConfigFrom from) {
  const std::string shown = path.string();
  const PipeWait wait{.told =
                          [&] {
                            print_err("Reading the configuration from the pipe " + shown +
                                      ": the start waits for its writer");
                          },
                      .go_on = [] { return !early_stop_noted(); }};
  std::error_code error;
  std::optional<std::string> text = read_config_file(path, error, from, wait);
  if (error == std::errc::operation_canceled) {
    release_early_stop_signals();
    throw ConfigSelectionError("stopped while waiting for the configuration from the pipe " + shown);
  }
  if (error == empty_pipe_error())
    throw ConfigSelectionError("the pipe " + shown + " ended without a configuration");
  if (!text)
    throw ConfigSelectionError("cannot parse configuration file " + shown + ": " +
                               config_read_failure(error));
  return std::make_shared<const std::string>(std::move(*text));
}

}  // namespace

RuntimePaths select_config(const RuntimePaths& paths, const std::optional<fs::path>& path) {
  struct stat info {};
  if (!path) {
    // Where the configuration is kept only a file (or a device) is taken: a
    // pipe there is likely a stray, and would hold the start without a word.
    if (::stat(paths.config.c_str(), &info) != 0) {
      if (const std::string why = why_no_config_is_not_nothing(paths.config); !why.empty())
        throw ConfigSelectionError("cannot read configuration file " + paths.config.string() + ": " + why);
      return paths;
    }
    if (S_ISREG(info.st_mode)) return paths;
    if (S_ISCHR(info.st_mode)) {
      RuntimePaths selected = paths;
      selected.config_text = read_configuration_once(paths.config, ConfigFrom::file);
      return selected;
    }
    ConfigSelectionError refusal = not_a_configuration_file(paths.config.string(), info.st_mode);
    if (!S_ISFIFO(info.st_mode)) throw refusal;
    throw ConfigSelectionError(std::string(refusal.what()) +
                               "; a configuration is read from a pipe only where --config names it");
  }
  RuntimePaths selected = paths.with_config(*path);
  const std::string shown = selected.config.string();
  if (::stat(selected.config.c_str(), &info) != 0) {
    throw ConfigSelectionError("configuration file does not exist: " + shown);
  }
  if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    selected.config_text = read_configuration_once(selected.config, ConfigFrom::file_or_pipe);
  } else if (!S_ISREG(info.st_mode)) {
    throw not_a_configuration_file(shown, info.st_mode);
  }
  try {
    // The loader's sentence, which quotes nothing of the file: a line may hold a password.
    check_config_syntax(selected);
  } catch (const ConfigError& error) {
    throw ConfigSelectionError(error.what());
  }
  return selected;
}

void apply_network_options(ServerConfig& config, const CliOptions& options) {
  if (options.port) {
    config.port = *options.port;
    // The loader checked the Steam ports against the file's port; check the override the same way.
    validate_network_ports(config);
  }
  config.steam_p2p_enabled = options.steam_p2p;
  if (options.steam_p2p_bridge) {
    config.steam_p2p_bridge = fs::absolute(expand_user(*options.steam_p2p_bridge)).lexically_normal();
  }
  config.steam_p2p_port = options.steam_p2p_port;
  config.steam_p2p_private = options.steam_p2p_private;
}

int run_server(const RuntimePaths& paths, const ConfigTransform& transform, std::string_view banner,
               bool control_stdin, const std::optional<fs::path>& status_file) {
  // A program's main caught them, to its very end; a run started without
  // (a test's) gives them back when it ends, and what they asked for then
  // the run has done.
  struct StopSignalsBackAtTheEnd {
    bool caught_here;
    ~StopSignalsBackAtTheEnd() {
      if (caught_here) release_early_stop_signals(true);
    }
  } const stop_signals_back_at_the_end{catch_early_stop_signals()};
  configure_console_encoding();
  ServerConfig config;
  std::unique_ptr<LoggingRuntime> logging;
  try {
    config = apply_runtime_paths(load_selected_config(paths), paths);
    if (transform) transform(config);
    withhold_credentials(config);
    logging = configure_logging(config, paths.logs);
  } catch (const std::exception& error) {
    print_err("Server startup failed: " + escape_control(error.what()));
    return 1;
  }

  Logger& log = get_logger("Tumbleforge");
  if (std::optional<std::string> problem = admin_password_problem(config.admin_password)) {
    log.warning("{}", admin_login_warning(*problem));
  }

  // The log's listener looks at its path, as at the log file's.
  const auto fault_log = std::make_shared<FaultLog>();
  fs::path fault_path = fault_log_path(config, paths.logs);
  if (std::error_code why; fault_log->open(fault_path, &why)) {
    logging->follow_also(fault_log);
  } else {
    log.warning("Cannot open the crash-dump log {} ({}); fatal errors will not be recorded",
                escape_control(fault_path.string()), why.message());
  }

  const std::string rule(50, '=');
  log.info("{}", rule);
  log.info("{}", banner);
  log.info("{}", rule);
  log.info("Application root: {}", escape_control(paths.root.string()));
  log.info("Log level set to: {}", upper(config.log_level));

  std::unique_ptr<UpdateNotice> update_notice = start_update_notice(config, paths, control_stdin, log);

  // The stop's one bound, for the server's files and then for the log's.
  const auto stop_deadline = std::make_shared<StopDeadline>();
  int status = 0;
  try {
    ServeOptions options;
    options.control_stdin = control_stdin;
    options.status_file = status_file;
    options.stop_deadline = stop_deadline;
    serve(config, *logging, options);
    log.info("Server stopped.");
  } catch (const std::exception& error) {
    log.error("Server startup/runtime failed\n{}", escape_control(error.what()));
    status = 1;
  } catch (...) {
    log.error("Server startup/runtime failed\nunknown error");
    status = 1;
  }

  // A check still waiting on the network logs nothing from here on.
  update_notice.reset();
  log.info("Logging shutdown: dropped_records={}", logging->dropped_records());
  // What the server's files left of the stop's bound, or all of it when the server never stopped.
  logging->stop(stop_deadline->at());
  // A crash while the log stops is recorded too. Its file is closed off this
  // thread, as the log's are: the stop never waits on the log folder's device.
  fault_log->close();
  return status;
}

int run(const std::vector<std::string>& args, std::optional<RuntimePaths> paths) {
  configure_console_encoding();
  ParsedCommandLine parsed = parse_command_line(args);
  if (parsed.exit_status) return finish_command_line(parsed.out_text, parsed.err_text, *parsed.exit_status);
  const CliOptions& options = parsed.options;
  if (!paths) paths = RuntimePaths::discover();

  if (options.version || options.fleet || options.check || options.update) release_early_stop_signals();

  if (options.version) {
    try {
      print_out("Tumbleforge " + read_version(paths->root));
      return 0;
    } catch (const RuntimePathError& error) {
      print_err(escape_control(error.what()));
      return 1;
    }
  }

  if (options.fleet) {
    if (fleet_conflicts(options)) {
      print_err(FLEET_EXCLUSION_MESSAGE);
      return 2;
    }
    try {
      return run_fleet(*options.fleet, paths->root);
    } catch (const std::exception& error) {
      print_err("Fleet startup failed: " + escape_control(error.what()));
      return 1;
    }
  }

  RuntimePaths selected;
  try {
    selected = select_config(*paths, options.config);
  } catch (const ConfigSelectionError& error) {
    print_err("Server startup failed: " + escape_control(error.what()));
    return 1;
  }

  if (options.check) return emit_check_report(run_release_check(selected));
  if (options.update) return run_update_command(selected);

  std::optional<fs::path> status_file;
  if (options.status_file) status_file = fs::absolute(*options.status_file).lexically_normal();
  ConfigTransform transform = [&options](ServerConfig& config) { apply_network_options(config, options); };
  return run_server(selected, transform, DEFAULT_BANNER, options.control_stdin, status_file);
}

std::vector<std::string> prepare_program_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // The shared constants load first, so every table built later sees the
  // developer overrides. The two developer words only switch those on; they
  // are not options of the command line.
  ConstantsLoadOptions constants_options;
  constants_options.arguments = args;
  load_constants(constants_options);
  if (developer_overrides_enabled(args)) {
    std::erase_if(args, [](const std::string& arg) { return arg == "tornquay" || arg == "coralspike"; });
  }

  install_config_mode_registry(ConfigModeRegistry{.canonical_mode_code = &canonical_mode_code,
                                                  .registered_mode_codes = &registered_mode_codes});
  return args;
}

int launcher_main(int argc, char** argv) {
  catch_early_stop_signals();
  return end_process(run(prepare_program_arguments(argc, argv)));
}

}  // namespace tf
