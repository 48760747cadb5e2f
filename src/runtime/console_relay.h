#pragma once

// The console relay: a small process between the console and the commands
// a plugin runs (os.execute, io.popen and what they leave running). The
// commands write into two pipes that the relay reads without pause; it
// passes on what the console has room for and drops, counting them, the
// lines it has none for. So no command, and no plugin call waiting for one,
// ever waits on a full console, and a command that outlives the server
// still has a reader. The relay is the server's own program started again
// in a mode of its own, with the environment every child gets, in a process
// group of its own; it ends once the server and every command holding its
// pipes have ended.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace tf {

// The argument that starts a program as its server's relay.
inline constexpr std::string_view CONSOLE_RELAY_ARGUMENT = "--internal-console-relay";

// What the console relay holds for one console before it drops lines.
inline constexpr std::size_t CONSOLE_RELAY_BUFFER_BYTES = 1u << 20;

// What the consoles get, once both pipes have ended, to show what they hold.
inline constexpr std::chrono::milliseconds CONSOLE_RELAY_DRAIN{2000};

// The first call of every server program's main. In the process its server
// started as the relay, it relays and ends the process there; in any other,
// it returns at once, and the program's plugin commands may then go through
// a relay (command_console).
void run_console_relay_if_asked(int argc, char** argv);

// Whether this program's plugin commands may go through a relay, which
// run_console_relay_if_asked decides.
bool console_relay_possible();

// The relay's two pipes and the consoles they go to.
struct ConsoleRelayEnds {
  int out_source = -1;
  int err_source = -1;
  int out_console = -1;
  int err_console = -1;
};

// Relays until both sources have ended, then gives the consoles up to
// `drain` to take what they still hold; a console that cannot is left to
// its writing thread, which ends with the process. A console that is lost
// (no reader, a terminal hung up) drops what comes; the sources are read
// all the same.
void relay_console(const ConsoleRelayEnds& ends, std::chrono::milliseconds drain = CONSOLE_RELAY_DRAIN);

// The standard output and error a plugin's command is started with: the
// relay's pipes, or -1 (the server's own) in a program that cannot start a
// relay. Starts the relay the first time, and again after it has ended; one
// that cannot start is said once and its commands write to the console
// directly. The descriptors stay open while the object lives; it holds the
// other commands' starts back meanwhile.
class CommandConsole {
 public:
  CommandConsole();
  int out() const { return out_; }
  int err() const { return err_; }

 private:
  std::unique_lock<std::mutex> lock_;
  int out_ = -1;
  int err_ = -1;
};

// Reaps the relay once it has ended before the server, which the log says
// once, with its pid and how it ended; the next command starts another.
// Tells the count of the lines the plugin streams dropped where there is
// room for it now, though the plugin writes no more. Never waits (the
// gameplay thread looks about once a second): a look that finds a command
// starting or a plugin writing leaves it to the next.
void look_after_console_relay();

// The streams a plugin's own output goes to (print, io.write, io.stdout,
// io.stderr): the relay's pipes as its commands' output, or the server's own
// output and error where there is no relay. A write never waits, not even
// for a relay that was stopped (a debugger, a frozen group): the lines that
// find no room are dropped and counted, and the count comes on a line of
// its own once there is room again. The output stream is line-buffered, the
// error stream unbuffered, as on a terminal.
std::FILE* plugin_output_stream();
std::FILE* plugin_error_stream();

}  // namespace tf
