#pragma once

// The server executable's command line: options, help and usage texts, and
// the argument errors, in the familiar "usage: ... / prog: error: ..." shape.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

inline constexpr std::string_view PROGRAM_NAME = "Tumbleforge";
inline constexpr std::string_view PROGRAM_DESCRIPTION = "Jack of Picks: Ridge Raiders dedicated server";

// A value the command line refuses; the message is shown after "argument --x: ".
class ArgumentTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct CliOptions {
  bool version = false;
  bool check = false;
  std::optional<std::filesystem::path> fleet;
  bool update = false;
  std::optional<std::filesystem::path> config;
  std::optional<int> port;
  bool control_stdin = false;
  std::optional<std::filesystem::path> status_file;
  bool steam_p2p = false;
  std::optional<std::filesystem::path> steam_p2p_bridge;
  int steam_p2p_port = 168;
  bool steam_p2p_private = false;
};

// The outcome of parsing: options to run with, or a finished answer (help or
// an argument error) with its texts and exit status.
struct ParsedCommandLine {
  CliOptions options;
  std::optional<int> exit_status;
  std::string out_text;
  std::string err_text;
};

// args excludes the program name.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// A UDP port of 1..65535 from text; throws ArgumentTypeError.
int parse_port(std::string_view text);

// Prints what a parse that ended the program has to say (standard output,
// then standard error, never waiting on the console) and returns its exit
// status.
int finish_command_line(const std::string& out_text, const std::string& err_text, int exit_status);

std::string usage_text();
std::string help_text();

}  // namespace tf
