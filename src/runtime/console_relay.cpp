#include "runtime/console_relay.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/child_spawn.h"
#include "base/clock.h"
#include "base/dropping_line_writer.h"
#include "base/log.h"
#include "base/outliving_threads.h"
#include "runtime/logging.h"

namespace tf {
namespace {

constexpr std::size_t RELAY_READ_BYTES = 64 * 1024;
// Room kept for the note of dropped lines, which is never longer.
constexpr std::size_t RELAY_NOTE_ROOM = 256;

// A note of the server's own on a console the log does not write, in the
// log's own line format.
std::string warning_line(std::string message) {
  LogRecord record;
  record.created = system_clock().wall();
  record.level = LogLevel::warning;
  record.logger = "Tumbleforge";
  record.message = std::move(message);
  return format_log_line(record) + "\n";
}

std::string dropped_note(std::uint64_t lines) {
  return warning_line(
      fmt::format("Console output dropped {} line(s) of plugin output while it fell behind", lines));
}

// A console that will never take a byte again: no reader, a terminal hung
// up, a descriptor that is not there. A full disk only loses what it refused.
bool console_gone(int error) {
  return error != ENOSPC && error != EDQUOT && error != EFBIG;
}

// One console and the bytes waiting for it; shared by the thread reading
// the source and the console's own writing thread, which may outlive
// relay_console while the kernel holds its write.
struct RelayedConsole {
  explicit RelayedConsole(int fd) : console(fd) {}

  // What the source gave. A line that finds no room is dropped whole (its
  // start may have gone out already), and the next line kept comes after a
  // note of how many were dropped.
  void offer(std::string_view bytes) {
    {
      std::lock_guard lock(mutex);
      if (lost) return;
      while (!bytes.empty()) {
        const std::size_t newline = bytes.find('\n');
        const bool ends_line = newline != std::string_view::npos;
        const std::string_view piece = bytes.substr(0, ends_line ? newline + 1 : bytes.size());
        bytes.remove_prefix(piece.size());
        if (!cutting && keep(piece)) continue;
        if (!cutting) ++gap;
        cutting = !ends_line;
      }
    }
    changed.notify_all();
  }

  // The source has ended: what waits goes out, then the thread ends.
  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
      tell_gap();
    }
    changed.notify_all();
  }

  // The note of the lines dropped since the last one kept, when there is
  // room for it: the console need not wait for another line to hear of them.
  void tell_gap() {
    if (gap > 0 && !lost) keep({});
  }

  // Queues the piece after the note of what was dropped before it; false
  // when there is no room for them.
  bool keep(std::string_view piece) {
    if (waiting.size() + piece.size() + (gap > 0 ? RELAY_NOTE_ROOM : 0) > CONSOLE_RELAY_BUFFER_BYTES)
      return false;
    if (gap > 0) {
      // A line cut short is ended before the note.
      if (line_open) waiting.push_back('\n');
      waiting += dropped_note(gap);
      gap = 0;
      line_open = false;
    }
    waiting += piece;
    if (!piece.empty()) line_open = piece.back() != '\n';
    return true;
  }

  // The writing thread: what waits, taken whole, until the source has
  // ended and all is out, or the console is gone.
  void run() {
    // A console without reader answers EPIPE here whatever the process does with the signal.
    sigset_t broken_pipe;
    ::sigemptyset(&broken_pipe);
    ::sigaddset(&broken_pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
    std::string taken;
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [this] { return !waiting.empty() || ended; });
      if (waiting.empty()) break;
      taken.clear();
      taken.swap(waiting);
      lock.unlock();
      const bool kept = write_out(taken);
      lock.lock();
      if (!kept) {
        lost = true;
        waiting.clear();
        break;
      }
      tell_gap();
    }
    done = true;
    lock.unlock();
    changed.notify_all();
  }

  // Writes the bytes at the console's pace; false once it is gone. At most
  // PIPE_BUF at a time, ending at a line's end where one is in reach, so a
  // line never mixes with one the server writes to the same pipe.
  bool write_out(std::string_view bytes) const {
    std::size_t done_bytes = 0;
    while (done_bytes < bytes.size()) {
      std::size_t chunk = std::min<std::size_t>(bytes.size() - done_bytes, PIPE_BUF);
      if (done_bytes + chunk < bytes.size()) {
        const std::size_t last_break = bytes.substr(done_bytes, chunk).rfind('\n');
        if (last_break != std::string_view::npos) chunk = last_break + 1;
      }
      const ssize_t wrote = ::write(console, bytes.data() + done_bytes, chunk);
      if (wrote > 0) {
        done_bytes += static_cast<std::size_t>(wrote);
        continue;
      }
      const int error = wrote < 0 ? errno : EIO;
      if (error == EINTR) continue;
      if (error == EAGAIN) {
        // A console another process made non-blocking: waited for here.
        pollfd room{console, POLLOUT, 0};
        ::poll(&room, 1, -1);
        continue;
      }
      if (console_gone(error)) return false;
      done_bytes += chunk;
    }
    return true;
  }

  const int console;
  std::mutex mutex;
  std::condition_variable changed;
  std::string waiting;
  std::uint64_t gap = 0;   // lines dropped since the last one kept
  bool cutting = false;    // dropping the rest of a line
  bool line_open = false;  // the last byte kept does not end a line
  bool ended = false;      // the source has ended
  bool lost = false;       // the console is gone
  bool done = false;       // the writing thread has ended
};

}  // namespace

void relay_console(const ConsoleRelayEnds& ends, std::chrono::milliseconds drain) {
  const std::vector<std::shared_ptr<RelayedConsole>> consoles = {
      std::make_shared<RelayedConsole>(ends.out_console), std::make_shared<RelayedConsole>(ends.err_console)};
  std::vector<std::thread> writers;
  try {
    for (const auto& console : consoles)
      writers.push_back(start_thread("console relay output", [console] { console->run(); }));
  } catch (...) {
    for (const auto& console : consoles) console->end();
    for (std::thread& writer : writers) writer.join();
    throw;
  }
  pollfd sources[2] = {{ends.out_source, POLLIN, 0}, {ends.err_source, POLLIN, 0}};
  std::vector<char> buffer(RELAY_READ_BYTES);
  int open_sources = 2;
  while (open_sources > 0) {
    if (::poll(sources, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (sources[i].fd < 0 || sources[i].revents == 0) continue;
      const ssize_t got = ::read(sources[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        consoles[i]->offer(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        continue;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // poll passes over a negative descriptor.
      sources[i].fd = -1;
      --open_sources;
    }
  }
  for (const auto& console : consoles) console->end();
  const double deadline = system_clock().monotonic() + std::chrono::duration<double>(drain).count();
  for (std::size_t i = 0; i < consoles.size(); ++i) {
    RelayedConsole& console = *consoles[i];
    const double left = std::max(0.0, deadline - system_clock().monotonic());
    std::unique_lock lock(console.mutex);
    const bool ended = console.changed.wait_for(lock, std::chrono::duration<double>(left),
                                                [&console] { return console.done; });
    lock.unlock();
    if (ended) {
      writers[i].join();
    } else {
      writers[i].detach();
    }
  }
}

namespace {

// Set by every program that can serve as its own relay.
std::atomic<bool> g_relay_possible{false};

[[noreturn]] void relay_and_exit(const char* program) {
  // Only its console's loss or its sources' end ends it: not the terminal's
  // interrupt or hang-up (it is in no foreground group, but a group of its
  // own may still be told), nor a write to a terminal from the background.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  for (const int number : {SIGINT, SIGHUP, SIGPIPE, SIGTTOU}) ::sigaction(number, &ignore, nullptr);
  struct stat out_source {};
  struct stat err_source {};
  if (::fstat(3, &out_source) != 0 || ::fstat(4, &err_source) != 0 || !S_ISFIFO(out_source.st_mode) ||
      !S_ISFIFO(err_source.st_mode)) {
    const std::string message = fmt::format("{} {}: the server starts this mode itself, with its pipes\n",
                                            program, CONSOLE_RELAY_ARGUMENT);
    [[maybe_unused]] const ssize_t wrote = ::write(STDERR_FILENO, message.data(), message.size());
    ::_exit(2);
  }
  try {
    relay_console({3, 4, STDOUT_FILENO, STDERR_FILENO});
  } catch (const std::exception& error) {
    const std::string message = fmt::format("{} {}: {}\n", program, CONSOLE_RELAY_ARGUMENT, error.what());
    [[maybe_unused]] const ssize_t wrote = ::write(STDERR_FILENO, message.data(), message.size());
    ::_exit(1);
  }
  // A writing thread the kernel still holds ends here with the process.
  ::_exit(0);
}

// "exit status 3", "signal 9 (SIGKILL)".
std::string how_it_ended(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status {}", WEXITSTATUS(wait_status));
  if (!WIFSIGNALED(wait_status)) return fmt::format("wait status {}", wait_status);
  const int number = WTERMSIG(wait_status);
  const char* name = ::sigabbrev_np(number);
  return name != nullptr ? fmt::format("signal {} (SIG{})", number, name) : fmt::format("signal {}", number);
}

// The note a plugin stream writes of the lines it dropped.
constexpr std::string_view PLUGIN_DROPS_NOTE = "] Tumbleforge: Plugin output dropped ";

// The lines a note in `line` tells of, or nothing for any other line.
std::optional<std::uint64_t> told_in(std::string_view line) {
  const std::size_t at = line.find(PLUGIN_DROPS_NOTE);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(at + PLUGIN_DROPS_NOTE.size());
  std::uint64_t lines = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), lines);
  if (error != std::errc() || !std::string_view(end, rest.data() + rest.size()).starts_with(" line(s) while"))
    return std::nullopt;
  return lines;
}

// The plugin lines that what a pipe still holds stands for: one a line, and
// for a note of lines dropped before it, those lines. A line's start without
// its end was counted where it was cut.
std::uint64_t lines_in_remains(std::string_view bytes) {
  std::uint64_t lines = 0;
  for (std::size_t end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n')) {
    const std::uint64_t these = told_in(bytes.substr(0, end)).value_or(1);
    lines += std::min(these, std::numeric_limits<std::uint64_t>::max() - lines);
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

// The lines still in a pipe whose reader has ended: they never reached a
// console. Read through a reading end of our own, opened by the writing
// end's link (a pipe's open never waits), only as far as the pipe holds now:
// a command may still be writing.
std::uint64_t lines_left_in(int write_end) {
  const std::string link = "/proc/self/fd/" + std::to_string(write_end);
  const int reader = ::open(link.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) return 0;
  int held = 0;
  std::uint64_t lines = 0;
  if (::ioctl(reader, FIONREAD, &held) == 0 && held > 0) {
    std::vector<char> bytes(static_cast<std::size_t>(held));
    std::size_t taken = 0;
    while (taken < bytes.size()) {
      const ssize_t got = ::read(reader, bytes.data() + taken, bytes.size() - taken);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      taken += static_cast<std::size_t>(got);
    }
    lines = lines_in_remains(std::string_view(bytes.data(), taken));
  }
  ::close(reader);
  return lines;
}

// The relay this process started, and the pipes' ends its commands get.
// Never destroyed: a command may be started while the process exits.
struct RelayProcess {
  std::mutex mutex;
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  bool failure_told = false;
  // Lines an ended relay left in its pipes (output, error), which the plugin
  // streams count as theirs and tell with what they dropped.
  std::uint64_t lost[2] = {0, 0};

  // Reaps the relay once it has ended, saying so once; never waits.
  bool running() {
    if (pid <= 0) return false;
    int status = 0;
    pid_t ended = -1;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (ended == 0) return true;
    // Ended (or no child of ours any more): its pipes have no reader.
    get_logger("plugins").warning(
        "Console relay of plugin commands pid={} ended before the server ({}); the next command starts "
        "another",
        pid, ended == pid ? how_it_ended(status) : std::string("not a child of ours any more"));
    pid = -1;
    lost[0] += lines_left_in(out);
    lost[1] += lines_left_in(err);
    close_child_fd(out);
    close_child_fd(err);
    return false;
  }

  void start() {
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int null_fd = -1;
    int error = 0;
    try {
      make_child_pipe(out_pipe);
      make_child_pipe(err_pipe);
    } catch (const std::system_error& failure) {
      error = failure.code().value();
    }
    if (error == 0) {
      null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null_fd < 0) error = errno;
    }
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string name = ec ? std::string("/proc/self/exe") : self.string();
    if (error == 0) {
      ChildSpawn request;
      // The running program itself, even one replaced or removed on disk since.
      request.program = "/proc/self/exe";
      request.argv = {name, std::string(CONSOLE_RELAY_ARGUMENT)};
      request.stdin_fd = null_fd;
      request.further_fds = {out_pipe[0], err_pipe[0]};
      request.cwd = "/";
      request.group = ChildGroup::own_group;
      error = spawn_child(request, pid);
    }
    close_child_fd(out_pipe[0]);
    close_child_fd(err_pipe[0]);
    close_child_fd(null_fd);
    if (error != 0) {
      pid = -1;
      close_child_fd(out_pipe[1]);
      close_child_fd(err_pipe[1]);
      if (!failure_told) {
        failure_told = true;
        get_logger("plugins").warning(
            "Could not start the console relay of plugin commands ({} {}): {}; their output goes straight to "
            "the console",
            name, CONSOLE_RELAY_ARGUMENT, std::strerror(error));
      }
      return;
    }
    failure_told = false;
    out = out_pipe[1];
    err = err_pipe[1];
    get_logger("plugins").info("Console relay of plugin commands started pid={}", pid);
  }
};

RelayProcess& relay_process() {
  static RelayProcess* const instance = new RelayProcess;
  return *instance;
}

}  // namespace

void run_console_relay_if_asked(int argc, char** argv) {
  if (argc == 2 && argv[1] == CONSOLE_RELAY_ARGUMENT) relay_and_exit(argv[0]);
  g_relay_possible.store(true);
}

CommandConsole::CommandConsole() {
  if (!g_relay_possible.load()) return;
  RelayProcess& relay = relay_process();
  lock_ = std::unique_lock(relay.mutex);
  if (!relay.running()) relay.start();
  out_ = relay.out;
  err_ = relay.err;
}

namespace {

// One of the plugins' streams: where it writes without a relay, and what it
// dropped while the relay (or that console) had no room. Touched under the
// stream's own lock, which stdio holds around every write.
struct PluginStream {
  PluginStream(int fd, bool errors)
      : own_fd(fd), error(errors), writer([this](std::uint64_t lines) {
          return warning_line(fmt::format("Plugin output dropped {} line(s) while the {} took none", lines,
                                          to_relay ? "console relay" : "console"));
        }) {
    file = open();
  }

  std::FILE* open();
  // What an ended relay left of this stream's lines in its pipe; under the
  // relay's lock.
  void take_lost() { writer.count_lost(std::exchange(relay_process().lost[error ? 1 : 0], 0)); }

  const int own_fd;
  const bool error;
  bool to_relay = false;  // the last write went to the relay
  DroppingLineWriter writer;
  std::FILE* file = nullptr;  // the server's own stream where none could be made
};

// The gameplay thread writes here: a relay that a debugger or a frozen
// group stops, or a console nobody reads, costs the plugin its lines, never
// the tick.
ssize_t write_plugin_stream(void* cookie, const char* bytes, std::size_t size) {
  PluginStream& stream = *static_cast<PluginStream*>(cookie);
  const CommandConsole console;
  stream.take_lost();
  const int relay = stream.error ? console.err() : console.out();
  stream.to_relay = relay >= 0;
  // Short only for a stream that failed: the stream takes it as its error, with errno.
  return static_cast<ssize_t>(
      stream.writer.write(relay >= 0 ? relay : stream.own_fd, std::string_view(bytes, size)));
}

std::FILE* PluginStream::open() {
  cookie_io_functions_t calls{};
  calls.write = write_plugin_stream;
  std::FILE* const made = ::fopencookie(this, "w", calls);
  if (made == nullptr) return error ? stderr : stdout;
  ::setvbuf(made, nullptr, error ? _IONBF : _IOLBF, error ? 0 : BUFSIZ);
  return made;
}

// Never destroyed: a plugin may print while the process exits.
PluginStream& plugin_stream(bool error) {
  static PluginStream* const out = new PluginStream(STDOUT_FILENO, false);
  static PluginStream* const err = new PluginStream(STDERR_FILENO, true);
  return error ? *err : *out;
}

// The count of what a stream dropped reaches its console once it has room,
// whether or not the plugin writes again; a stream in use is left to its writer.
void tell_plugin_drops(int relay_out, int relay_err) {
  for (const bool error : {false, true}) {
    PluginStream& stream = plugin_stream(error);
    if (stream.file == stdout || stream.file == stderr || ::ftrylockfile(stream.file) != 0) continue;
    const int relay = error ? relay_err : relay_out;
    stream.to_relay = relay >= 0;
    stream.take_lost();
    stream.writer.tell_dropped(relay >= 0 ? relay : stream.own_fd);
    ::funlockfile(stream.file);
  }
}

}  // namespace

std::FILE* plugin_output_stream() {
  return plugin_stream(false).file;
}

std::FILE* plugin_error_stream() {
  return plugin_stream(true).file;
}

bool console_relay_possible() {
  return g_relay_possible.load();
}

void look_after_console_relay() {
  RelayProcess& relay = relay_process();
  // Held while a command starts or a plugin writes: the next look will do.
  const std::unique_lock lock(relay.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const bool running = console_relay_possible() && relay.running();
  tell_plugin_drops(running ? relay.out : -1, running ? relay.err : -1);
}

}  // namespace tf
