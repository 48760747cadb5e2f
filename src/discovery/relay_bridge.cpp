/*
 * Runs a Steam helper as a child process and talks to it over a loopback TCP connection in
 * tab-separated ASCII lines. start() opens the listener first, because the helper's environment
 * must carry its port and a fresh token, and the helper connects back with that token in a HELLO
 * line. After that each poll() makes one non-blocking round: accept, read, split into events,
 * flush queued commands, check deadlines and the exit. An exception in that round ends the bridge
 * through fail(), which returns an ERROR event. close() does not wait for a live helper; it leaves
 * it to reap(). The free functions check what the lines carry.
 */
#include "discovery/relay_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "admin/command_families.h"
#include "base/child_spawn.h"
#include "base/file_streams.h"
#include "base/utf8_check.h"
#include "discovery/steam_master.h"

extern char** environ;

namespace tf {
namespace fs = std::filesystem;
namespace {

// steam_id() compares these two with the top byte of the number and with the four bits just below
// it.
constexpr std::uint64_t STEAM_UNIVERSE_PUBLIC = 1;
constexpr std::uint64_t STEAM_ACCOUNT_INDIVIDUAL = 1;

// Takes both letter cases, although encode() writes lower case; -1 marks a non-digit, which
// decode() turns into an error.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads errno on entry, so call it directly after the failed call, before any cleanup that could
// overwrite it.
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// Resets the caller's variable to -1, which makes a second call harmless and is also how poll()
// recognises that there is no connection.
void close_socket(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// `bytes` bytes from the system's secure source.
std::string secure_random_bytes(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop continues from what
  // is already filled.
  while (filled < bytes) {
    const ssize_t got = ::getrandom(raw.data() + filled, bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno("getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  return raw;
}

// Port 0 lets the kernel choose; listener_port() reads the choice back. The socket is non-blocking
// so that poll() can try an accept without waiting for a peer.
int open_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno("socket");
  // No SO_REUSEADDR: the port stays ours alone.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    // Saved first, since close() may change errno before the exception is built.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "listen");
  }
  return fd;
}

int listener_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) throw_errno("getsockname");
  return ntohs(address.sin_port);
}

// A descriptor of /dev/null above the standard streams.
int open_null() {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw_errno("/dev/null");
  // If the server runs with a standard stream closed, open() can return 0, 1 or 2, which would
  // collide with the child's redirections. The duplicate is the lowest free descriptor from 3 up.
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  if (high < 0) throw_errno("fcntl");
  return high;
}

// Starts the helper in its own folder with exactly the given environment, its output going to
// /dev/null. Returns the pid, which the caller must collect, or throws with the descriptors opened
// here closed.
pid_t launch_helper(const fs::path& executable, const std::vector<std::string>& environment) {
  int in[2] = {-1, -1};
  make_child_pipe(in);
  int null_fd = -1;
  try {
    null_fd = open_null();
  } catch (...) {
    close_child_fd(in[0]);
    close_child_fd(in[1]);
    throw;
  }
  ChildSpawn request;
  request.argv = {executable.string()};
  request.environment = &environment;
  request.cwd = executable.parent_path();
  request.stdin_fd = in[0];
  request.stdout_fd = null_fd;
  request.stderr_fd = null_fd;
  request.group = ChildGroup::own_group;
  pid_t pid = -1;
  const int error = spawn_child(request, pid);
  // The helper's standard input is closed right after the launch.
  close_child_fd(in[0]);
  close_child_fd(in[1]);
  close_child_fd(null_fd);
  // Tested only after the closes above, so a failed launch leaves no descriptor open.
  if (error != 0)
    throw std::system_error(error, std::generic_category(), "Could not launch the relay helper");
  return pid;
}

// Whether the process has exited (and was collected); its code when it has.
std::optional<int> collect_exit(pid_t pid) {
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  // With WNOHANG, waitpid returns 0 while the child runs, which ends as nullopt below. A collected
  // pid may be reused by the system, so callers must forget it once they get a value.
  if (done == pid) return child_exit_code(status);
  if (done < 0) return -1;  // not our child any more: nothing left to wait for
  return std::nullopt;
}

double wall_seconds(fs::file_time_type when) {
  // The file clock may count from another epoch; the conversion makes the result comparable with
  // wall-clock seconds.
  const auto system = std::chrono::file_clock::to_sys(when);
  return std::chrono::duration<double>(system.time_since_epoch()).count();
}

}  // namespace

// ------------------------------------------------------------------ validators

std::string encode(std::string_view value) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() * 2);
  for (const char c : value) {
    // Without the cast a byte above 127 could be negative and index before the table. Byte 0x4A
    // gives "4a".
    const auto byte = static_cast<unsigned char>(c);
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 15];
  }
  return out;
}

// The limit counts decoded bytes, so 16 admits up to 32 digits. Empty input gives an empty string;
// callers that need text must check for it.
std::string decode(std::string_view value, std::size_t limit) {
  if (value.size() % 2 != 0 || value.size() > limit * 2) throw RelayError("Invalid relay text size");
  std::string out;
  out.reserve(value.size() / 2);
  for (std::size_t i = 0; i < value.size(); i += 2) {
    const int high = hex_digit(value[i]);
    const int low = hex_digit(value[i + 1]);
    if (high < 0 || low < 0) throw RelayError("Invalid relay text digits");
    // For "4a", high is 4 and low is 10, giving 64 + 10 = 0x4A.
    out += static_cast<char>((high << 4) | low);
  }
  if (!is_valid_utf8(out)) throw RelayError("Invalid relay text encoding");
  for (const char c : out) {
    // Read as unsigned so that the bytes of multi-byte UTF-8 characters, all above 127, are not
    // mistaken for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) throw RelayError("Invalid relay text");
  }
  return out;
}

// Decimal digits only: a sign, a space or an empty field is refused, while leading zeros pass. The
// bounds are inclusive, and 20 is the length of the largest 64-bit value.
std::uint64_t integer(std::string_view value, std::uint64_t minimum, std::uint64_t maximum) {
  if (value.empty() || value.size() > 20) throw RelayError("Invalid relay number");
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw RelayError("Invalid relay number");
  std::uint64_t number = 0;
  for (const char c : value) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Twenty digits can pass the 64-bit range; that is out of range, not malformed.
    if (number > (UINT64_MAX - digit) / 10) throw RelayError("Relay number outside range");
    // Cannot wrap after the test above. With number at 1844674407370955161, digit 5 passes and
    // gives exactly UINT64_MAX; digit 6 lowers the quotient to 1844674407370955160 and is refused.
    number = number * 10 + digit;
  }
  if (number < minimum || number > maximum) throw RelayError("Relay number outside range");
  return number;
}

// Returns the number printed anew, so leading zeros vanish and equal identities are equal strings.
// Every failure carries the same message.
std::string steam_id(std::string_view value) {
  std::uint64_t id = 0;
  try {
    id = integer(value, 1, UINT64_MAX);
  } catch (const RelayError&) {
    throw RelayError("Invalid Steam user identity");
  }
  // 76561197960265729 is 0x0110000100000001: top byte 1, next four bits 1, low 32 bits 1, so it
  // passes. One less leaves the low 32 bits zero and is refused.
  const bool individual = (id >> 56) == STEAM_UNIVERSE_PUBLIC &&
                          ((id >> 52) & 0xF) == STEAM_ACCOUNT_INDIVIDUAL && (id & 0xFFFFFFFFULL) != 0;
  if (!individual) throw RelayError("Invalid Steam user identity");
  return std::to_string(id);
}

// Upper case is refused, so two ids can be compared as plain strings. new_relay_instance()
// produces this same form.
std::string instance_id(std::string_view value) {
  const bool valid = value.size() == 32 && std::all_of(value.begin(), value.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
  if (!valid) throw RelayError("Invalid server session");
  return std::string(value);
}

std::string new_relay_instance() {
  std::string raw = secure_random_bytes(16);
  // Keeps the low four bits and sets the high ones: 0xA7 becomes 0x47, so the 13th digit of the
  // text is always 4.
  raw[6] = static_cast<char>((raw[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits: 0xFF becomes 0xBF, so the 17th digit is 8, 9, a or b.
  raw[8] = static_cast<char>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return encode(raw);
}

fs::path local_host_path(std::string_view steam, std::string_view virtual_port) {
  // Both parts are checked and printed again as plain decimals, so no separator or dot from the
  // input can reach the file name.
  const std::string id = steam_id(steam);
  const std::uint64_t port = integer(virtual_port, 0, 999);
  const char* base = std::getenv("LOCALAPPDATA");
  if (base == nullptr || *base == '\0') throw RelayError("LOCALAPPDATA is unavailable");
  return fs::path(base) / "JoPRetailFixes" / fmt::format("host-{}-{}.json", id, port);
}

// Turns one ROW line into a row or throws RelayError at the first bad field, so no half-filled row
// gets out.
RelayRow parse_row(const RelayFields& fields) {
  if (fields.size() != 15 || fields[0] != "ROW") throw RelayError("Invalid server row");
  RelayRow row;
  row.request = integer(fields[1]);
  row.lobby = std::to_string(integer(fields[2], 1, UINT64_MAX));
  row.steam = steam_id(fields[3]);
  row.virtual_port = static_cast<int>(integer(fields[4], 0, 999));
  row.instance = instance_id(fields[5]);
  // The limit is in bytes, not characters: a name of two-byte letters may have 48 of them.
  row.name = decode(fields[6], 96);
  row.map = decode(fields[7], 96);
  row.mode = decode(fields[8], 16);
  if (row.name.empty() || row.map.empty() || row.mode.empty()) throw RelayError("Incomplete server row");
  row.maximum = static_cast<int>(integer(fields[9], 1, 255));
  // The upper bound is this row's own maximum, so that field must be read first; 17 players of 16
  // is refused.
  row.players = static_cast<int>(integer(fields[10], 0, static_cast<std::uint64_t>(row.maximum)));
  row.password = integer(fields[11], 0, 1) == 1;
  row.classic = integer(fields[12], 0, 1) == 1;
  row.skin = decode(fields[13], 32);
  // A leading minus gives -1 whatever follows it; the rest of the field is not examined.
  row.ping = fields[14].starts_with("-") ? -1 : static_cast<int>(integer(fields[14], 0, 999999));
  // The instance is left out, so a host that comes back with a new instance keeps its key.
  row.key = fmt::format("steam:{}:{}", row.steam, row.virtual_port);
  return row;
}

// Finds the port of a host on this machine from the record file it keeps. Each failure, from an
// unset folder variable to malformed JSON, gives nullopt, so one unusable record does not disturb
// the caller.
std::optional<int> local_host_port(const RelayRow& row, const Clock& clock) {
  try {
    const fs::path path = local_host_path(row.steam, std::to_string(row.virtual_port));
    std::error_code error;
    const auto modified = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    // The absolute difference also refuses a file dated too far in the future.
    if (std::abs(clock.wall() - wall_seconds(modified)) > LOCAL_HOST_FRESH_SECONDS) return std::nullopt;
    // Another program's folder: a pipe there would hold the reader.
    const std::optional<std::string> read =
        read_file_at_most(path, LOCAL_HOST_RECORD_LIMIT, error, FileKinds::regular_only);
    if (!read) return std::nullopt;
    const std::string& text = *read;
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
      return std::nullopt;
    // With exceptions turned off, a parse error yields a discarded value, which the object test
    // below refuses.
    const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    if (!record.is_object()) return std::nullopt;
    const auto instance = record.find("instance");
    const auto port = record.find("port");
    // The record must name the same instance as the row; otherwise a file left by an earlier run
    // could supply its port.
    if (instance == record.end() || !instance->is_string() || *instance != row.instance) return std::nullopt;
    if (port == record.end() || !port->is_number_integer()) return std::nullopt;
    const auto value = port->get<std::int64_t>();
    // Tested in 64 bits before narrowing: 4294967297 would otherwise become port 1.
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<int>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Adds to the filtered base environment the port to connect to and the token that split_lines()
// expects back in HELLO.
std::vector<std::string> relay_helper_environment(const char* const* environment, int control_port,
                                                  std::string_view token) {
  std::vector<std::string> out = steam_helper_environment(environment);
  out.push_back(fmt::format("JOP_RELAY_CONTROL_PORT={}", control_port));
  out.push_back(fmt::format("JOP_RELAY_CONTROL_TOKEN={}", token));
  return out;
}

// ------------------------------------------------------------------ controller

BridgeClient::BridgeClient(fs::path executable, LogFunction log, const Clock& clock)
    : executable_(std::move(executable)), log_(std::move(log)), clock_(clock) {}

// close() must come first: it moves a live helper to the pending list, where the forced reap finds
// it and sends SIGTERM. Neither call waits for the exit.
BridgeClient::~BridgeClient() {
  close();
  reap(true);
}

// Does nothing while a helper is held. The file checks come before any state changes, and a failed
// launch closes the listener again, so start() can be retried.
void BridgeClient::start() {
  if (pid_ > 0) return;
  std::error_code ignored;
  if (!fs::is_regular_file(executable_, ignored))
    throw std::runtime_error("Portable Steam helper is missing: " + executable_.string());
  if (!fs::is_regular_file(executable_.parent_path() / RELAY_LIBRARY_NAME, ignored))
    throw std::runtime_error("steam_api64.dll is missing beside the portable Steam helper");
  // Cleared here and not in close(), so the reason for the last stop stays readable until the next
  // start.
  error_.reset();
  steam_.reset();
  reported_error_.reset();
  // A new token for each start, 32 bytes as 64 digits, so one from an earlier run does not match.
  token_ = encode(secure_random_bytes(32));
  listener_ = open_listener();
  try {
    const std::vector<std::string> environment =
        relay_helper_environment(environ, listener_port(listener_), token_);
    pid_ = launch_helper(executable_, environment);
  } catch (...) {
    close_socket(listener_);
    throw;
  }
  // The READY deadline in poll() counts from here.
  started_ = clock_.monotonic();
}

void BridgeClient::send(std::initializer_list<std::string_view> fields) {
  send(RelayFields(fields.begin(), fields.end()));
}

// Only queues; poll() sends once the helper has authenticated. The line is built and checked
// before it joins the queue, so a throw leaves earlier commands untouched.
void BridgeClient::send(const RelayFields& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A tab or line break inside a field would shift the fields or start another command. Free
    // text has to go through encode() first.
    if (fields[i].find_first_of("\r\n\t") != std::string::npos) throw RelayError("Invalid control field");
    if (i > 0) line += '\t';
    line += fields[i];
  }
  line += '\n';
  if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
    throw RelayError("Invalid control field");
  // The newline counts towards MAX_LINE here. A full queue refuses the whole command, never part
  // of one.
  if (line.size() > MAX_LINE || output_.size() + line.size() > MAX_BUFFER)
    throw RelayError("Relay command queue full");
  output_ += line;
}

// Ends the bridge and returns an event shaped like the helper's own ERROR lines, so callers handle
// both alike. error_ survives the close().
std::vector<RelayFields> BridgeClient::fail(const std::string& message) {
  error_ = message;
  if (log_) log_("Steam relay: " + message);
  close();
  return {RelayFields{"ERROR", "0", encode(message)}};
}

// Clears the input too, or a partial line from this peer would be joined to the next one's. The
// listener stays as it was, so another connection can follow.
void BridgeClient::drop_connection() {
  close_socket(connection_);
  input_.clear();
}

void BridgeClient::accept_waiting() {
  if (listener_ < 0) return;
  sockaddr_in address{};
  socklen_t size = sizeof address;
  const int fd =
      ::accept4(listener_, reinterpret_cast<sockaddr*>(&address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // Nobody waiting, an interruption or a peer that already gave up is no failure; the next
    // poll() tries again.
    if (would_block(errno) || errno == EINTR || errno == ECONNABORTED) return;
    throw_errno("accept");
  }
  if (address.sin_family != AF_INET || address.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
    ::close(fd);
    return;
  }
  connection_ = fd;
  // Starts the time allowed for HELLO.
  accepted_ = clock_.monotonic();
}

// Reads a bounded number of chunks, so a busy helper cannot hold the polling thread. `exited` is
// true once the exit has been collected, when a closed stream is expected.
void BridgeClient::read_available(bool exited) {
  std::array<char, READ_CHUNK> chunk{};
  for (int i = 0; i < READS_PER_POLL; ++i) {
    const ssize_t got = ::recv(connection_, chunk.data(), chunk.size(), 0);
    if (got < 0) {
      if (would_block(errno)) return;
      if (errno == EINTR) continue;
      throw_errno("recv");
    }
    if (got == 0) {
      // A helper that said why it stops closes its end as it exits; the
      // exit, not the closed stream, ends the bridge then.
      if (input_.empty() && !reported_error_ && !exited)
        throw RelayError("Relay helper closed its connection");
      return;
    }
    input_.append(chunk.data(), static_cast<std::size_t>(got));
    // Tested after the append, so the buffer can exceed the limit by at most one chunk before this
    // throws.
    if (input_.size() > MAX_BUFFER) throw RelayError("Relay response too large");
  }
}

void BridgeClient::split_lines(std::vector<RelayFields>& events) {
  // Lines past the count stay in input_ for a later call. The connection is tested each time
  // because a refused HELLO drops it inside the loop.
  for (int count = 0; count < LINES_PER_POLL && connection_ >= 0; ++count) {
    const std::size_t end = input_.find('\n');
    if (end == std::string::npos) {
      // A line that can no longer end within the limit fails now, not at 256 KiB.
      if (input_.size() > MAX_LINE) throw RelayError("Relay response line too large");
      return;
    }
    if (end > MAX_LINE) throw RelayError("Relay response line too large");
    const std::string line = input_.substr(0, end);
    input_.erase(0, end + 1);
    if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
      throw RelayError("Relay response is not ASCII");
    RelayFields fields;
    std::size_t from = 0;
    // Keeps empty fields: "A", tab, tab, "B" gives three. An empty line gives one empty field, so
    // fields[0] below always exists.
    while (true) {
      const std::size_t tab = line.find('\t', from);
      fields.emplace_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (fields.size() > MAX_FIELDS) throw RelayError("Invalid relay response");
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    // The first line must be HELLO with the token. Anything else drops only this connection; the
    // listener stays open for the real helper until the READY deadline.
    if (!authenticated_) {
      const bool hello = fields.size() == 3 && fields[0] == "HELLO" && fields[1] == "1" &&
                         credential_matches(fields[2], token_);
      if (!hello) {
        drop_connection();
        return;
      }
      authenticated_ = true;
      close_socket(listener_);  // no further connection is ever accepted
      continue;
    }
    if (fields[0] == "READY" && fields.size() == 2) {
      // An invalid identity throws here, before ready_ is set, and poll() turns that into a
      // failure.
      steam_ = steam_id(fields[1]);
      ready_ = true;
    }
    // Noted before the move below empties `fields`, and kept encoded until poll() needs it at the
    // exit. The line is still handed out as an event.
    if (fields[0] == "ERROR" && fields.size() == 3 && fields[1] == "0") reported_error_ = fields[2];
    events.push_back(std::move(fields));
  }
}

// send() may take only part of the data, so just that part is erased. A full kernel buffer leaves
// the rest for the next poll(). MSG_NOSIGNAL turns a closed peer into an error here instead of a
// SIGPIPE, which by default ends the process.
void BridgeClient::flush_output() {
  while (!output_.empty()) {
    const ssize_t sent = ::send(connection_, output_.data(), output_.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (would_block(errno)) return;
      if (errno == EINTR) continue;
      throw_errno("send");
    }
    output_.erase(0, static_cast<std::size_t>(sent));
  }
}

std::optional<int> BridgeClient::helper_exit_code() {
  if (pid_ <= 0) return std::nullopt;
  std::optional<int> code = collect_exit(pid_);
  if (code) pid_ = -1;  // collected: close() must not queue it
  return code;
}

// Must be called repeatedly, since accepting, sending and the deadlines advance only here. Without
// a helper it returns nothing.
std::vector<RelayFields> BridgeClient::poll() {
  if (pid_ <= 0) return {};
  std::vector<RelayFields> events;
  try {
    const double now = clock_.monotonic();
    // A silent peer is dropped before the accept, so another one in the queue can take its place
    // in the same call.
    if (connection_ >= 0 && !authenticated_ && now - accepted_ > HELLO_SECONDS) drop_connection();
    if (connection_ < 0) accept_waiting();
    if (connection_ >= 0) {
      read_available();
      split_lines(events);
    }
    // Commands queued before the handshake wait, so no unauthenticated peer receives them.
    if (connection_ >= 0 && authenticated_ && !output_.empty()) flush_output();
    // Tested after the lines were split, so a READY read in this same call still counts.
    if (!ready_ && now - started_ > READY_SECONDS) {
      std::vector<RelayFields> failure = fail("Steam startup timed out");
      events.insert(events.end(), failure.begin(), failure.end());
      return events;
    }
    if (const std::optional<int> code = helper_exit_code()) {
      // What the helper wrote just before it exited may have come in after
      // this call's read.
      if (connection_ >= 0) {
        read_available(true);
        split_lines(events);
      }
      // A helper that explained itself before it left keeps its own words.
      if (reported_error_) {
        // Decoded before close(), which clears the stored text. No ERROR event is added, since the
        // helper's own line became one when it was split.
        const std::string message = decode(*reported_error_, RELAY_ERROR_TEXT_LIMIT);
        close();
        error_ = message;
        return events;
      }
      std::vector<RelayFields> failure = fail(fmt::format("Relay helper exited (code {})", *code));
      events.insert(events.end(), failure.begin(), failure.end());
      return events;
    }
  } catch (const std::exception& error) {
    // Returns only the failure; events gathered earlier in this call are dropped.
    return fail(error.what());
  }
  return events;
}

// Can be called repeatedly and leaves the object ready for another start(). Unsent commands and
// unsplit input are discarded.
void BridgeClient::close() {
  ready_ = false;
  authenticated_ = false;
  close_socket(connection_);
  close_socket(listener_);
  // A helper that has already exited is collected on the spot; only one still running is queued,
  // with the time from which its grace period counts.
  if (pid_ > 0 && !helper_exit_code()) pending_.push_back(PendingHelper{pid_, clock_.monotonic()});
  pid_ = -1;
  reported_error_.reset();
  input_.clear();
  output_.clear();
}

void BridgeClient::reap_strays() {
  // These had their SIGTERM in a forced reap and now only need collecting, so that they do not
  // remain as zombies.
  std::erase_if(strays_, [](pid_t pid) { return collect_exit(pid).has_value(); });
}

// Call it from time to time after close(). Helpers get a grace period to leave by themselves;
// `force` skips it.
void BridgeClient::reap(bool force) {
  reap_strays();
  const double now = clock_.monotonic();
  std::deque<PendingHelper> kept;
  for (const PendingHelper& helper : pending_) {
    if (collect_exit(helper.pid)) continue;
    // The pid was found uncollected just above, so it still belongs to our child. An overdue
    // helper stays pending and is signalled again on each call until it exits.
    if (force || now - helper.since > REAP_GRACE_SECONDS) ::kill(helper.pid, SIGTERM);
    if (force) {
      strays_.push_back(helper.pid);
      continue;
    }
    kept.push_back(helper);
  }
  pending_ = std::move(kept);
}

}  // namespace tf
