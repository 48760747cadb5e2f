#pragma once

// The server's life on its event loop: build the server object, start it,
// route signals to request_shutdown(), and stop it in order.

#include <filesystem>
#include <memory>
#include <optional>

namespace tf {

struct ServerConfig;
class LoggingRuntime;
class StopDeadline;

struct ServeOptions {
  bool control_stdin = false;
  std::optional<std::filesystem::path> status_file;
  // The stop's one bound for all it still writes, the server's and the
  // status and lifecycle files': the caller gives its log what is left of
  // it. The server's own when none.
  std::shared_ptr<StopDeadline> stop_deadline;
};

// Catches the stop signals (SIGINT, SIGTERM and SIGHUP, the hang-up of the
// terminal; SIGHUP not when the process was started with it ignored) from
// here on with a handler that only notes them, and lets them in should the
// program's launcher have blocked them. Every program that may run a server
// calls it first thing in main: a stop asked for while the program is still
// being set up then ends the start cleanly once serve() runs, as a later one
// does, instead of killing the process with nothing in its log. serve()
// hands the signals to its event loop and takes a noted one as its first,
// and notes them again once its loop has gone, to the end of the stop.
// Calling it again keeps what it noted. True when this call caught them,
// false when they already were.
bool catch_early_stop_signals();

// Whether a stop signal caught by catch_early_stop_signals waits to be
// taken: a start that waits on something of its own (a configuration's
// pipe) ends its wait then.
bool early_stop_noted();

// The stop signals act as they did before catch_early_stop_signals. A signal
// noted meanwhile then takes that action at once, for a run that starts no
// server (a version query, a release check, a fleet, an update), or is
// dropped with `drop_noted`, for a server already stopping.
void release_early_stop_signals(bool drop_noted = false);

// Runs until the server stops. Returns normally after a clean stop; throws
// when the start or the run fails (the launcher logs it and exits with 1).
void serve(const ServerConfig& config, LoggingRuntime& logging, const ServeOptions& options);

}  // namespace tf
