/*
 * Runs a bot worker process: the arguments choose the worker loop, and worker_program_main
 * receives that loop with the remaining arguments and supplies the exit code.
 */
#include <string_view>
#include <vector>

#include "base/program_start.h"
#include "bots/brain/worker_loop.h"
#include "bots/legacy/legacy_worker_loop.h"

int main(int argc, char** argv) {
  tf::settle_standard_streams();
  tf::ignore_broken_pipes();
  // "--brain legacy" runs the legacy worker instead; the server never passes it.
  tf::bots::WorkerLoop loop = tf::bots::run_worker;
  std::vector<char*> arguments(argv, argv + argc);
  for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
    if (std::string_view(arguments[i]) == "--brain" && std::string_view(arguments[i + 1]) == "legacy") {
      loop = tf::bots::legacy::run_worker;
      // Flag and value go together, so {prog, --brain, legacy, x} becomes {prog, x} and the count
      // passed on is 2.
      arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(i),
                      arguments.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  return tf::bots::worker_program_main(static_cast<int>(arguments.size()), arguments.data(), loop);
}
