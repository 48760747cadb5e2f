#pragma once

// The server's life on its event loop: build the server object, start it,
// route signals to request_shutdown(), and stop it in order.

#include <filesystem>
#include <optional>

namespace tf {

struct ServerConfig;
class LoggingRuntime;

struct ServeOptions {
  bool control_stdin = false;
  std::optional<std::filesystem::path> status_file;
};

// Catches SIGINT and SIGTERM from here on, before anything of the server is
// built: a stop asked for this early ends the start cleanly once serve()
// runs, as a later one does, instead of killing the process with nothing in
// its log. serve() hands both signals to its event loop.
void catch_early_stop_signals();

// Runs until the server stops. Returns normally after a clean stop; throws
// when the start or the run fails (the launcher logs it and exits with 1).
void serve(const ServerConfig& config, LoggingRuntime& logging, const ServeOptions& options);

}  // namespace tf
