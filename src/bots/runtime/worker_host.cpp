/*
 * Picks the worker host for a setting and holds two process-wide helpers: the worker program's
 * path, which can be replaced under a mutex, and a release of shared handles that moves their
 * freeing off the calling thread when it can.
 */
#include "bots/runtime/worker_host.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/outliving_threads.h"
#include "bots/runtime/process_worker_host.h"
#include "bots/runtime/thread_worker_host.h"
#include "runtime/paths.h"

namespace tf::bots {

namespace {

std::mutex& worker_program_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::filesystem::path& worker_program_override() {
  static std::filesystem::path path;
  return path;
}

}  // namespace

std::filesystem::path worker_program_path() {
  {
    // The path is copied into the return value before the lock goes, so a concurrent set cannot
    // change it halfway.
    std::lock_guard lock(worker_program_mutex());
    if (!worker_program_override().empty()) return worker_program_override();
  }
  return executable_path().parent_path() / "TumbleforgeAI";
}

void set_worker_program_path(std::filesystem::path path) {
  std::lock_guard lock(worker_program_mutex());
  worker_program_override() = std::move(path);
}

void free_on_own_thread(std::vector<std::shared_ptr<const void>> held) {
  if (held.empty()) return;
  try {
    // The handles move into the lambda first, so when the thread cannot be made, unwinding
    // destroys them together with it.
    start_outliving_thread("map release", [held = std::move(held)]() mutable { held.clear(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: freed here.
  }
}

std::unique_ptr<WorkerHost> make_worker_host(std::string_view worker_kind, const WorkerSettings& settings) {
  std::string kind(worker_kind);
  std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
  if (kind == "process") return std::make_unique<AIWorkerSupervisor>(settings);
  return std::make_unique<AIThreadSupervisor>(settings);
}

}  // namespace tf::bots
