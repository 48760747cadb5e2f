#pragma once

// The fleet launcher: several servers from one manifest, each a child process
// of the server executable with its own configuration file and UDP port,
// supervised until they all end or the operator interrupts, then stopped
// through their supervised standard input. The whole manifest is checked
// before the first child starts.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"

namespace tf {

inline constexpr double FLEET_DEFAULT_SHUTDOWN_TIMEOUT_SECONDS = 10.0;
inline constexpr int FLEET_DEFAULT_PORT = 27015;

// A manifest the launcher refuses; nothing was started.
class FleetManifestError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A child that could not be started; the ones started before it were stopped.
class FleetStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FleetInstance {
  std::string name;
  std::filesystem::path config;  // absolute
  int port = FLEET_DEFAULT_PORT;
};

struct FleetManifest {
  std::filesystem::path path;  // absolute
  std::vector<FleetInstance> instances;
  double shutdown_timeout_seconds = FLEET_DEFAULT_SHUTDOWN_TIMEOUT_SECONDS;
};

// Throws FleetManifestError at the first problem.
FleetManifest load_fleet_manifest(const std::filesystem::path& path);

// The child's argument list: the executable, then --config, --port and --control-stdin.
std::vector<std::string> instance_command(const FleetInstance& instance,
                                          const std::filesystem::path& executable);
std::vector<std::string> instance_command(const FleetInstance& instance);

struct FleetRunOptions {
  // The server executable to start; empty: this process's own executable.
  std::filesystem::path executable;
  // Where the launcher's own lines go; null: standard output, which they
  // never wait on (see log_console.h).
  std::ostream* out = nullptr;
  std::chrono::milliseconds poll_interval{200};
  // The clock the launcher's waits and deadlines read; null: the system clock.
  const Clock* clock = nullptr;
  // Set by another thread to stop the fleet as an interrupt would; the
  // launcher also takes SIGINT, SIGTERM and SIGHUP while it runs.
  const std::atomic<bool>* interrupt = nullptr;
};

// Runs the fleet to its end; the exit status. Throws FleetManifestError or
// FleetStartError, which the command line reports as a failed fleet start.
int run_fleet(const std::filesystem::path& manifest_path, const std::filesystem::path& runtime_root,
              const FleetRunOptions& options = {});

}  // namespace tf
