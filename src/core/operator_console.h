#pragma once

// The supervised operator channel: the parent that started the server with
// --control-stdin writes "shutdown" or "command <text>" lines to the
// server's standard input. Everything here runs on the event loop thread;
// the pipe is polled without waiting, so no thread ever blocks on stdin.

#include <asio.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "player/player.h"
#include "runtime/operator_console.h"

namespace tf {

class TumbleforgeServer;

inline constexpr double CONTROL_STDIN_POLL_SECONDS = 0.025;
inline constexpr std::size_t CONTROL_STDIN_READ_BYTES = 4096;
inline constexpr std::size_t CONTROL_STDIN_LINE_LIMIT = 4096;
inline constexpr std::string_view COMMAND_PREFIX = "command ";
inline constexpr std::size_t MAX_PENDING_COMMANDS = 32;

inline constexpr std::string_view STDIN_SHUTDOWN_REASON = "parent requested shutdown on stdin";
inline constexpr std::string_view STDIN_EOF_REASON = "parent stdin reached EOF";

// Splits the pipe's bytes into lines, keeps command texts and spots the shutdown line.
class StdinLineDecoder {
 public:
  // True once a complete shutdown line arrived (later bytes are not looked at).
  bool feed(std::string_view data);
  // At the end of the pipe: true when the unfinished last line is exactly "shutdown".
  bool finish() const;
  std::vector<std::string> take_commands();

 private:
  void collect(std::string_view line);

  std::string pending_;
  bool discarding_line_ = false;
  std::vector<std::string> commands_;
};

// The command text of one stdin line (without its line break), or nothing.
std::optional<std::string> parse_command_line(std::string_view line);

// The pseudo-player a console command runs as: an admin without a body or a
// connection whose system chat replies go to the `Tumbleforge.console` log.
class ConsoleOperator final : public Player {
 public:
  ConsoleOperator();
  void send(std::span<const std::uint8_t> data, bool reliable = true) override;
  void disconnect(int reason = 0) override;
  bool takes_replies_without_connection() const override { return true; }

  std::vector<std::string> replies;
};

// Runs one console command and returns its reply lines (each also logged).
std::vector<std::string> run_console_command(TumbleforgeServer& server, std::string_view text);

// Runs submitted command texts one after another on the event loop.
class CommandDispatcher {
 public:
  CommandDispatcher(TumbleforgeServer& server, asio::io_context& io) : server_(server), io_(io) {}
  ~CommandDispatcher() { close(); }
  void submit(std::string text);
  // The stop was asked for: what is queued still runs, a command submitted
  // later does not (it is dropped with a warning until the server stops).
  void seal();
  // Runs `then` once every command queued now has run: at once when none is.
  void after_queued(std::function<void()> then);
  // Drops what is still queued; a command already running has run to its end.
  void close();
  std::size_t pending() const { return queue_.size(); }
  // Nothing queued and none running.
  bool idle() const { return !draining_; }

 private:
  void drain();

  TumbleforgeServer& server_;
  asio::io_context& io_;
  std::deque<std::string> queue_;
  std::vector<std::function<void()>> after_queued_;
  bool draining_ = false;
  bool sealed_ = false;
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Polls `fd` (the process's standard input) on the loop until a shutdown
// line, the end of the pipe or a failure of the channel; `stop` set to true
// ends it early. Both callbacks run on the loop.
asio::awaitable<void> control_stdin_monitor(int fd, std::function<void(std::string_view)> request_shutdown,
                                            std::function<void(std::string)> on_command,
                                            std::shared_ptr<bool> stop);

}  // namespace tf
