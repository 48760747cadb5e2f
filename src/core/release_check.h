#pragma once

// The release self-check behind --check: validates a staged server (release
// version, configuration, maps, the built-in components, Steam discovery,
// construct models and the bot worker's map hand-over) without opening a
// game listener. One line per check; a failed prerequisite ends the report
// so its consequences don't pile up as misleading failures.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/paths.h"

namespace tf {

struct CheckItem {
  std::string name;
  bool ok = false;
  std::string detail;

  // One line whatever the detail holds: paths, file names and refusals come
  // from outside, so the detail shows escaped.
  std::string line() const;
};

struct CheckReport {
  std::vector<CheckItem> items;

  // Good only when there is something to show and everything passed.
  bool ok() const;
  int exit_code() const { return ok() ? 0 : 1; }
  std::vector<std::string> lines() const;
};

// The layout's configuration file is the one --config selected. Once read,
// its credentials are withheld from every child this process starts
// (withhold_credentials), the check's worker first.
CheckReport run_release_check(const RuntimePaths& paths);

// Prints every line to standard output when the report is good, else to
// standard error; the report's exit status.
int emit_check_report(const CheckReport& report);

// The pieces, for the variant launchers that append checks of their own and for tests.
// Runs one check: the operation's text is the detail of a passed item; an
// exception becomes a failed item with its message.
CheckItem attempt_check(std::string_view name, const std::function<std::string()>& operation);
// The names of the built-in components "native imports" exercises, in order.
const std::vector<std::string_view>& native_component_names();
// Why a KV6 model file cannot be used, or empty when it reads cleanly.
std::string kv6_model_problem(const std::filesystem::path& file);

}  // namespace tf
