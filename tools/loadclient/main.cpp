// tf_loadclient: N scripted players against one server for a bounded time.
//
//   tf_loadclient --port N [--host H] [--clients N] [--seconds S] [--join-seconds J]
//                 [--name-prefix P]
//
// Each player plays S seconds (default 10) from its own join; one not in game
// J seconds (default 120) after the start has failed.
// Prints one report block per player and the totals. Exit status: 0 when
// every player joined and none was disconnected, 1 otherwise, 2 for bad usage.

#include <fmt/core.h>

#include <string>
#include <vector>

#include "loadclient/load_client.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const tf::loadclient::ParsedOptions parsed = tf::loadclient::parse_load_options(args);
  if (!parsed.options) {
    fmt::print(stderr, "tf_loadclient: {}\n", parsed.error);
    fmt::print(stderr,
               "usage: tf_loadclient --port N [--host H] [--clients N] [--seconds S] [--join-seconds J] "
               "[--name-prefix P]\n");
    return 2;
  }
  const auto reports = tf::loadclient::run_load(*parsed.options);
  fmt::print("{}", tf::loadclient::format_report(reports));
  return tf::loadclient::load_succeeded(reports) ? 0 : 1;
}
