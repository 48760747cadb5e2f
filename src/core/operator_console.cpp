/*
 * Runs operator commands that arrive as lines on standard input, and stops the server on a
 * shutdown line or at end of input. control_stdin_monitor polls the descriptor and feeds
 * StdinLineDecoder, which joins chunks into lines and yields cleaned command texts; the monitor
 * passes these on through its callbacks. CommandDispatcher queues texts and runs one per turn of
 * the event loop through run_console_command. That answers built-ins itself and hands permitted
 * commands to handle_command, with a ConsoleOperator as the player whose chat packets become the
 * replies. For an orderly stop, seal() refuses new texts, after_queued() waits for the queued
 * ones, and close() discards whatever is left.
 */
#include "core/operator_console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>

#include "admin/ban_list.h"
#include "admin/commands.h"
#include "base/client_text.h"
#include "base/log.h"
#include "base/saturating.h"
#include "core/server.h"
#include "core/status_file.h"
#include "protocol/packets.h"

namespace tf {
namespace {

Logger& console_log() { return get_logger("Tumbleforge.console"); }

constexpr std::string_view CONSOLE_WHITESPACE = " \t\n\r\f\v";
constexpr std::uint8_t CONSOLE_CHAT_MESSAGE_ID = 49;

std::string_view console_trim(std::string_view text) {
  const std::size_t start = text.find_first_not_of(CONSOLE_WHITESPACE);
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(CONSOLE_WHITESPACE);
  return text.substr(start, end - start + 1);
}

// Appends the UTF-8 form of one code point: the lead byte carries the top bits, each following
// byte six more. For example U+00E9 gives 0xC3 0xA9, and U+20AC gives 0xE2 0x82 0xAC.
void console_append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Characters a console line keeps: the blank and what prints. Controls,
// other spaces, line and paragraph separators, invisible format characters
// and private or unassigned planes' specials are dropped.
bool console_keeps(char32_t c) {
  if (c == ' ') return true;
  // Tabs fall under this rule too: they are removed, not turned into blanks, so only ' ' separates
  // words in a parsed command. The upper range takes DEL, the C1 controls and the no-break space.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return false;
  if (c == 0xAD || c == 0x1680 || c == 0x180E || c == 0x061C) return false;
  // This range and the next two hold the typographic spaces, zero-width characters and direction
  // marks, which could make a logged line read differently from what it contains.
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xF0000) return false;
  return true;
}

// Folds ASCII letters only, whatever the locale; the bytes of multi-byte UTF-8 characters are all
// above 'Z' and stay as they are.
std::string console_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), one per character: 0xC3 0xA9 counts
// as 1.
std::size_t console_code_points(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool console_accepts(std::string_view name) {
  return std::find(CONSOLE_COMMANDS.begin(), CONSOLE_COMMANDS.end(), name) != CONSOLE_COMMANDS.end();
}

bool console_builtin(std::string_view name) {
  return std::find(BUILTIN_COMMANDS.begin(), BUILTIN_COMMANDS.end(), name) != BUILTIN_COMMANDS.end();
}

constexpr std::size_t CONSOLE_BAN_LISTING_LIMIT = 50;

// An end of exactly 0 marks a ban without end. Other values are shown in the server's local time
// zone, or as "until ?" when the time cannot be broken down into a date.
std::string console_ban_end(double until) {
  if (until == 0.0) return "permanent";
  const auto seconds = saturating_cast<std::time_t>(until);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return "until ?";
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return std::string("until ") + text;
}

std::vector<std::string> console_ban_listing(const BanManager& bans) {
  if (bans.bans().empty()) return {"No bans."};
  std::vector<std::string> lines;
  for (const auto& [key, entry] : bans.bans()) {
    // Tested before each append, so a listing has at most 50 lines. The key that starts each line
    // is what tells apart bans with the same name.
    if (lines.size() == CONSOLE_BAN_LISTING_LIMIT) break;
    lines.push_back(key + "  " + (entry.name.empty() ? std::string("?") : entry.name) + "  " +
                    console_ban_end(entry.until) + "  " + entry.reason);
  }
  return lines;
}

// Tries the target as a ban key first, then as a player name without regard to ASCII case. A name
// must match exactly one ban: with entries "Bob" and "bob", "unban BOB" removes neither and asks
// for the address.
std::vector<std::string> console_unban(BanManager& bans, std::string_view target) {
  if (target.empty()) return {"Usage: unban <address>|<name>"};
  const std::string value = "'" + std::string(target) + "'";
  if (bans.remove(target)) return {"Unbanned " + std::string(target)};
  const std::string wanted = console_lower(target);
  std::vector<std::string> matches;
  // Collects copies of the keys and removes only after the loop, so the container is not changed
  // while it is being walked.
  for (const auto& [key, entry] : bans.bans())
    if (console_lower(entry.name) == wanted) matches.push_back(key);
  if (matches.empty()) return {"No ban for " + value + "."};
  if (matches.size() > 1)
    return {std::to_string(matches.size()) + " bans match " + value + "; unban by address instead."};
  bans.remove(matches.front());
  return {"Unbanned " + std::string(target) + " (" + matches.front() + ")"};
}

std::vector<std::string> console_builtin_replies(TumbleforgeServer& server, std::string_view name,
                                                 std::string_view args) {
  if (name == "commands") {
    std::vector<std::string_view> names(CONSOLE_COMMANDS.begin(), CONSOLE_COMMANDS.end());
    names.insert(names.end(), BUILTIN_COMMANDS.begin(), BUILTIN_COMMANDS.end());
    std::sort(names.begin(), names.end());
    std::string line = "Console commands: ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) line += ", ";
      line += names[i];
    }
    return {line};
  }
  if (name == "status") {
    return {status_line(build_status(server, server.running ? "running" : "starting"))};
  }
  // The replies above need no ban list; everything from here on does.
  if (server.ban_manager == nullptr) return {"Ban list is unavailable."};
  if (name == "banlist") return console_ban_listing(*server.ban_manager);
  // Whatever built-in name was not matched above ends up here as an unban, so a name added to
  // BUILTIN_COMMANDS needs its own branch before this line.
  return console_unban(*server.ban_manager, console_trim(args));
}

}  // namespace

// ------------------------------------------------------------------ line decoder

bool StdinLineDecoder::feed(std::string_view data) {
  while (!data.empty()) {
    const std::size_t newline = data.find('\n');
    if (newline == std::string_view::npos) {
      // No newline yet: the piece is kept for the next call. Once an unfinished line outgrows the
      // limit, its text is thrown away and the rest skipped up to its newline, so its tail is
      // never taken for a line of its own.
      if (!discarding_line_) {
        pending_.append(data);
        if (pending_.size() > CONTROL_STDIN_LINE_LIMIT) {
          pending_.clear();
          discarding_line_ = true;
        }
      }
      return false;
    }
    const std::string_view segment = data.substr(0, newline + 1);
    data.remove_prefix(newline + 1);
    if (!discarding_line_) {
      pending_.append(segment);
      // Only the exact line counts, without blanks or other case. Input after it in the same chunk
      // is not looked at, while commands collected before it remain for take_commands().
      if (pending_ == "shutdown\n" || pending_ == "shutdown\r\n") return true;
      std::string_view line = pending_;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      collect(line);
    }
    pending_.clear();
    discarding_line_ = false;
  }
  return false;
}

// Judges a last line that ended without a newline. Only a shutdown is honoured there; an
// unfinished command is not run, since it may have been cut short.
bool StdinLineDecoder::finish() const { return !discarding_line_ && pending_ == "shutdown"; }

std::vector<std::string> StdinLineDecoder::take_commands() {
  std::vector<std::string> out;
  // The swap empties the list, so each command is handed over once and collect() has its full room
  // again.
  out.swap(commands_);
  return out;
}

void StdinLineDecoder::collect(std::string_view line) {
  if (!line.starts_with(COMMAND_PREFIX)) return;
  std::optional<std::string> text = parse_command_line(line);
  // Beyond MAX_PENDING_COMMANDS untaken commands, further ones are dropped without a message.
  if (text && commands_.size() < MAX_PENDING_COMMANDS) commands_.push_back(std::move(*text));
}

std::optional<std::string> parse_command_line(std::string_view line) {
  if (!line.starts_with(COMMAND_PREFIX)) return std::nullopt;
  const std::string_view rest = line.substr(COMMAND_PREFIX.size());
  std::string kept;
  std::size_t at = 0;
  while (at < rest.size()) {
    // next_code_point() moves `at` forward; nothing else in the loop does.
    const char32_t c = next_code_point(rest, at);
    if (console_keeps(c)) console_append_utf8(kept, c);
  }
  std::string_view text = console_trim(kept);
  // The length is measured in characters, after the filter and the trim but with leading slashes
  // still included. A text that is too long is refused whole, not cut, so no shortened command can
  // run.
  if (text.empty() || console_code_points(text) > MAX_COMMAND_CHARS) return std::nullopt;
  // Leading slashes, also between blanks: a text of only slashes and blanks runs nothing.
  const std::size_t first = text.find_first_not_of("/ ");
  if (first == std::string_view::npos) return std::nullopt;
  // "/ /kick Bob" becomes "kick Bob"; slashes later in the text stay.
  text = console_trim(text.substr(first));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// ------------------------------------------------------------------ console operator

ConsoleOperator::ConsoleOperator() : Player(-1, "Console", -1) {
  admin = true;
  is_bot = false;
}

// Catches what a command handler sends to its caller. The first byte is the packet id and the body
// starts after it; packets other than chat are ignored. The reply is kept as received, and only
// the logged copy goes through log_text().
void ConsoleOperator::send(std::span<const std::uint8_t> data, bool) {
  if (data.empty() || data[0] != CONSOLE_CHAT_MESSAGE_ID) return;
  try {
    const protocol::ChatMessage chat = protocol::ChatMessage::from_body(data.subspan(1));
    replies.push_back(chat.value);
    console_log().info("{}", log_text(chat.value));
  } catch (const std::exception&) {
    // Not a chat message this console can read: dropped like any other packet.
  }
}

// There is no connection behind this player, so there is nothing to end.
void ConsoleOperator::disconnect(int) {}

// ------------------------------------------------------------------ running one command

std::vector<std::string> run_console_command(TumbleforgeServer& server, std::string_view text) {
  text = console_trim(text);
  if (text.empty()) return {};
  const std::size_t name_end = text.find_first_of(CONSOLE_WHITESPACE);
  const std::string name = console_lower(text.substr(0, name_end));
  std::string_view arguments;
  if (name_end != std::string_view::npos) arguments = console_trim(text.substr(name_end));

  // Looked up before anything is logged, because hiding the arguments depends on the found
  // command's own name as well as on the typed one.
  const Command* command = get_command(name);
  // A credential's arguments never reach the log, whether or not the command exists here.
  const bool secret = is_credential_command(name) || (command != nullptr && is_credential_command(command->name));
  if (arguments.empty()) {
    console_log().info("> /{}", log_text(name));
  } else {
    console_log().info("> /{} {}", log_text(name), secret ? std::string("<redacted>") : log_text(arguments));
  }

  // Built-ins come before the registry and the running check, so "status" also answers while the
  // server is starting.
  if (console_builtin(name)) {
    std::vector<std::string> replies = console_builtin_replies(server, name, arguments);
    for (const std::string& reply : replies) console_log().info("{}", log_text(reply));
    return replies;
  }

  if (command == nullptr) {
    std::string reply = "Unknown console command: /" + name + ". Type 'commands' for the list.";
    console_log().warning("{}", log_text(reply));
    return {reply};
  }
  // Checks the command's own name, not the typed one, so another name for a permitted command is
  // accepted as well.
  if (!console_accepts(command->name)) {
    std::string reply = "/" + command->name + " needs an in-game player and is not available here.";
    console_log().warning("{}", log_text(reply));
    return {reply};
  }
  if (command->name == "god" && arguments.empty()) {
    std::string reply = "Usage: /god <player>";
    console_log().info("{}", reply);
    return {reply};
  }
  if (!server.running) {
    std::string reply = "The server is still starting; try again in a moment.";
    console_log().info("{}", reply);
    return {reply};
  }

  // A fresh operator for each command, so the result holds only this command's replies, and only
  // those sent before handle_command() returns.
  ConsoleOperator console;
  std::string line = name;
  if (!arguments.empty()) line += " " + std::string(arguments);
  // An exception must not leave this function: it would skip the post at the end of
  // CommandDispatcher::drain(), and with draining_ still set no later submit() would start the
  // queue again. Replies sent before the failure are kept.
  try {
    handle_command(server, console, line);
  } catch (const std::exception& error) {
    console_log().error("Console command /{} failed\n{}", log_text(name), log_text(error.what()));
    console.replies.emplace_back("Command failed; see the log above.");
  } catch (...) {
    console_log().error("Console command /{} failed\nunknown error", log_text(name));
    console.replies.emplace_back("Command failed; see the log above.");
  }
  return console.replies;
}

// ------------------------------------------------------------------ dispatcher

void CommandDispatcher::submit(std::string text) {
  if (closed_) return;
  if (sealed_) {
    // Once the server has begun to stop, nothing is answered any more.
    if (!server_._stopping && !server_._stopped)
      console_log().warning("Console command dropped: the server is stopping");
    return;
  }
  if (queue_.size() >= MAX_PENDING_COMMANDS) {
    console_log().warning("Console command dropped: too many pending commands");
    return;
  }
  queue_.push_back(std::move(text));
  // draining_ is set while a drain() is posted or running, so there is a single chain and commands
  // never overlap. The handler holds its own reference to the alive flag and reads it before
  // touching `this`, which may be gone by then.
  if (!draining_) {
    draining_ = true;
    asio::post(io_, [this, alive = alive_] {
      if (*alive) drain();
    });
  }
}

// Only new texts are refused; those already queued still run.
void CommandDispatcher::seal() {
  sealed_ = true;
}

void CommandDispatcher::after_queued(std::function<void()> then) {
  // Runs the callback at once when the queue is idle, otherwise from the drain() turn that finds
  // the queue empty, one turn after the last command.
  if (!draining_) {
    then();
    return;
  }
  after_queued_.push_back(std::move(then));
}

// One command per turn of the loop, each to its end before the next.
void CommandDispatcher::drain() {
  if (closed_ || queue_.empty()) {
    draining_ = false;
    // The callbacks are moved to a local list, and draining_ is cleared first, so a callback may
    // itself call submit(), after_queued() or close() without disturbing this loop.
    std::vector<std::function<void()>> waiting;
    waiting.swap(after_queued_);
    for (std::function<void()>& then : waiting) then();
    return;
  }
  // Moved out of the queue because the command is run from a view of this text, which must outlive
  // a close() that clears the queue.
  const std::string text = std::move(queue_.front());
  queue_.pop_front();
  run_console_command(server_, text);
  // Posting again instead of looping lets other work on the event loop run between two commands.
  asio::post(io_, [this, alive = alive_] {
    if (*alive) drain();
  });
}

// Callbacks still waiting in after_queued_ are dropped without being called, and handlers already
// posted find the alive flag false and do nothing.
void CommandDispatcher::close() {
  closed_ = true;
  sealed_ = true;
  queue_.clear();
  after_queued_.clear();
  draining_ = false;
  *alive_ = false;
}

// ------------------------------------------------------------------ stdin monitor

asio::awaitable<void> control_stdin_monitor(int fd, std::function<void(std::string_view)> request_shutdown,
                                            std::function<void(std::string)> on_command,
                                            std::shared_ptr<bool> stop) {
  Logger& log = get_logger("Tumbleforge");
  // F_GETFD fails on a descriptor that is not open. A failed channel, here or below, ends only the
  // monitor and requests no shutdown; end of input does request one.
  if (fd < 0 || ::fcntl(fd, F_GETFD) == -1) {
    log.warning("Parent stdin control channel failed: {}", std::strerror(fd < 0 ? EBADF : errno));
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  StdinLineDecoder decoder;
  std::string buffer(CONTROL_STDIN_READ_BYTES, '\0');
  while (!*stop) {
    bool at_end = false;
    std::string_view data;
    // A zero timeout makes poll() return at once, so the event loop is never held up; the waiting
    // is done by the timer below.
    pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&watch, 1, 0);
    if (ready < 0 && errno != EINTR) {
      log.warning("Parent stdin control channel failed: {}", std::strerror(errno));
      co_return;
    }
    if (ready > 0) {
      if ((watch.revents & POLLNVAL) != 0) {
        log.warning("Parent stdin control channel failed: {}", std::strerror(EBADF));
        co_return;
      }
      // Also reached on a hangup or error without POLLIN: read() then returns the remaining data,
      // 0 at the end, or the error itself.
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got == 0) {
        at_end = true;
      } else if (got < 0) {
        // These mean there is nothing to read just now; the next round tries again.
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          log.warning("Parent stdin control channel failed: {}", std::strerror(errno));
          co_return;
        }
      } else {
        data = std::string_view(buffer.data(), static_cast<std::size_t>(got));
      }
    }
    if (at_end) {
      request_shutdown(decoder.finish() ? STDIN_SHUTDOWN_REASON : STDIN_EOF_REASON);
      co_return;
    }
    const bool shutdown_line = !data.empty() && decoder.feed(data);
    // Commands that came before a shutdown line in the same chunk are handed over before the
    // shutdown is requested.
    for (std::string& text : decoder.take_commands()) on_command(std::move(text));
    if (shutdown_line) {
      request_shutdown(STDIN_SHUTDOWN_REASON);
      co_return;
    }
    timer.expires_after(std::chrono::microseconds(static_cast<long long>(CONTROL_STDIN_POLL_SECONDS * 1e6)));
    asio::error_code ignored;
    // The result of the wait does not matter: after a cancelled wait, too, the loop goes back to
    // checking `stop`.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace tf
