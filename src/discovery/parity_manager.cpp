/*
 * Takes JSON datagrams from a developer client over loopback UDP, compares each accepted sample
 * with the server's own state, answers with the difference and appends it to a capture file. A
 * receive thread parses datagrams into one bounded queue; the thread calling poll handles them and
 * works on sessions and override_state without a lock; a writer thread empties a second bounded
 * queue to disk. A full queue drops and counts its newest entry instead of blocking. Self-row and
 * input samples skip the socket and go straight to the writer. Shutdown follows the flow:
 * receiver, waiting messages, overrides, then writer.
 */
#include "discovery/parity_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "base/abandonment.h"
#include "base/clock.h"
#include "base/file_append.h"
#include "base/file_replace.h"
#include "base/log.h"
#include "base/outliving_threads.h"
#include "base/pyfmt.h"
#include "base/stop_deadline.h"
#include "core/server.h"
#include "discovery/parity_diff.h"
#include "player/player.h"
#include "runtime/config.h"
#include "voxel/movement_overrides.h"

namespace tf {

using nlohmann::json;

namespace {

Logger& parity_log() {
  static Logger& logger = get_logger("discovery.parity");
  return logger;
}

// Floor for the configured capacity, which bounds both the inbound and the capture queue: a
// setting of 10 still gives 64.
constexpr std::size_t PARITY_MIN_QUEUE_CAPACITY = 64;
// Datagrams handled per tick; the rest wait for the next tick.
constexpr std::size_t PARITY_MESSAGES_PER_TICK = 32;

// Walks containers by hand because a compact dump puts no space after separators: {"a":[1,2]}
// comes out as {"a": [1, 2]}. Recursion is as deep as the value is nested.
void parity_append_capture(std::string& out, const json& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += json(it.key()).dump(-1, ' ', true);
      out += ": ";
      parity_append_capture(out, it.value());
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const json& element : value) {
      if (!first) out += ", ";
      first = false;
      parity_append_capture(out, element);
    }
    out += ']';
  } else {
    // Scalars are escaped to plain ASCII. A string that is not valid UTF-8 makes dump throw, so
    // callers must expect an exception.
    out += value.dump(-1, ' ', true);
  }
}

// Gives a reference into the given value, or to one shared null when the value is no object or
// lacks the key. Lookups can therefore be chained without checks, but the result must not outlive
// the value passed in.
const json& parity_field(const json& value, const char* key) {
  static const json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

json parity_object_or_empty(const json& value) { return value.is_object() ? value : json::object(); }

// Reads a client's number leniently: 2.9 becomes 2, the string "12abc" becomes 12 because stoll
// stops at the first non-digit, and what cannot be read becomes 0.
long long parity_integer(const json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Casting a double outside the range of long long is undefined; that range ends near 9.22e18,
    // so the limit stays just below it.
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
  }
  if (value.is_string()) {
    try {
      return std::stoll(value.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return 0;
}

// Truth goes by emptiness, not by meaning: the strings "0" and "false" count as true, while null,
// 0, "" and empty containers count as false.
bool parity_truth(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// A string is given without its quotes; other values, null included, as their JSON text.
std::string parity_text_of(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', true);
}

// The channel changes movement for every player: only a loopback address may carry it.
std::optional<in_addr> parity_loopback_address(const std::string& host) {
  in_addr address{};
  // inet_pton reads only dotted addresses and looks up no names, so the one accepted name is
  // translated by hand.
  const std::string literal = host == "localhost" ? "127.0.0.1" : host;
  if (inet_pton(AF_INET, literal.c_str(), &address) != 1) return std::nullopt;
  if ((ntohl(address.s_addr) >> 24) != 127) return std::nullopt;
  return address;
}

}  // namespace

// The result stays on one line whatever the strings hold, since line breaks inside them are
// escaped; the writer adds the ending newline.
std::string parity_capture_line(const json& value) {
  std::string out;
  parity_append_capture(out, value);
  return out;
}

// The capture queue and its writer thread's settings: all the writer reads,
// so that a writer its device holds at the stop can be let go.
struct DebugParityManager::CaptureWriter {
  void run();
  void stall_before_write();

  // In seconds. This and flush_batch are set before the thread starts and not changed by it, so
  // they are read without the mutex.
  double flush_interval = 1.0;
  int flush_batch = 128;
  // Given up by a stop that could wait no longer: the writer's lines go nowhere then.
  Abandonment job;
  // Guards queue, held, stall_writes, closed and finished. It is not held during disk writes, so a
  // slow device does not block whoever queues a record.
  std::mutex mutex;
  std::condition_variable ready;
  // Signalled after each turn at the queue; shut_down waits on it for room to place the stop item.
  std::condition_variable space;
  std::condition_variable ended;
  std::deque<CaptureItem> queue;
  // While set, the writer takes nothing from the queue but still flushes what it already took.
  bool held = false;
  std::function<void()> stall_writes;
  // Set together with queueing the stop item; from then on enqueue refuses, so no item can land
  // behind the stop.
  bool closed = false;
  // Set once the last flush is done and the files are closed; shut_down waits for it.
  bool finished = false;
  // Atomic because the writer counts without the mutex while writer_errors reads from another
  // thread.
  std::atomic<long long> errors{0};
};

DebugParityManager::DebugParityManager(TumbleforgeServer& server, std::filesystem::path log_dir)
    : server_(server), log_dir_(std::move(log_dir)), capture_(std::make_shared<CaptureWriter>()) {
  const ServerConfig& config = server_.config;
  host_ = config.debug_parity_host;
  port_ = config.debug_parity_port;
  // Bounded on both sides because its inverse is the gap between samples: 0.1 Hz gives 10 s, and a
  // setting of 50 becomes 10 Hz, a gap of 0.1 s.
  sample_hz_ = std::clamp(config.debug_parity_sample_hz, 0.1, 10.0);
  flush_interval_ = std::max(0.1, config.debug_parity_flush_interval);
  flush_batch_ = std::max(1, config.debug_parity_flush_batch);
  // The setting is raised to 0 before the cast, since a negative number turned into size_t would
  // become an enormous capacity.
  queue_capacity_ = std::max<std::size_t>(PARITY_MIN_QUEUE_CAPACITY,
                                          static_cast<std::size_t>(std::max(0, config.debug_parity_queue_capacity)));
  refresh_overrides_after_reset();
  // The writer comes first, because enqueue refuses records while there is no writer thread. It
  // also runs for self-row capture alone, without a socket.
  if (config.debug_parity || config.debug_selfrow) start_writer();
  if (config.debug_parity) start_transport();
}

// An exception leaving a destructor would end the process, hence the catch. After an earlier close
// the socket is already -1 and the writer is no longer joinable, so only the override reset runs
// again.
DebugParityManager::~DebugParityManager() {
  try {
    // The server is going away: messages still waiting are not handled.
    shut_down(false);
  } catch (...) {
  }
}

bool DebugParityManager::parity_on() const { return server_.config.debug_parity; }
bool DebugParityManager::selfrow_on() const { return server_.config.debug_selfrow; }

double DebugParityManager::wall_stamp() const { return parity_round(server_.clock.wall(), 6); }

// Copies the overrides in force into override_state, the map used for replies, records and
// snapshots. On failure the map is emptied rather than left showing old values.
void DebugParityManager::read_overrides() {
  try {
    override_state = voxel::get_debug_movement_overrides();
  } catch (const std::exception&) {
    override_state.clear();
  }
}

// Resets first and then reads back, so override_state shows what the movement code holds after the
// reset.
void DebugParityManager::refresh_overrides_after_reset() {
  try {
    voxel::reset_debug_movement_overrides();
    read_overrides();
  } catch (const std::exception&) {
    override_state.clear();
  }
}

std::size_t DebugParityManager::queued_items() const {
  std::lock_guard lock(capture_->mutex);
  return capture_->queue.size();
}

long long DebugParityManager::writer_errors() const {
  return capture_->errors.load();
}

std::size_t DebugParityManager::received_messages() const {
  std::lock_guard lock(inbound_mutex_);
  return inbound_.size();
}

// The counter goes up for each dropped record, but the warning comes once per manager: exchange
// hands back the old flag, so only the first caller sees false and goes on to log.
void DebugParityManager::note_dropped_record() {
  ++dropped_records;
  if (dropped_record_logged_.exchange(true)) return;
  parity_log().warning(
      "Debug parity capture queue is full ({} items): records are dropped and counted in dropped_records",
      queue_capacity_);
}

// Runs on the receive thread, and on the closing thread while shut_down drains the socket, so the
// logged flag is swapped in a single atomic step.
void DebugParityManager::note_dropped_message() {
  ++dropped_messages;
  if (dropped_message_logged_.exchange(true)) return;
  parity_log().warning("Debug parity receive queue is full ({} messages): datagrams are dropped and counted",
                       queue_capacity_);
}

// While held, records pile up until the capacity is reached and further ones are dropped.
// shut_down releases the hold itself, so a held writer still gets to the stop item.
void DebugParityManager::hold_writer(bool held) {
  {
    std::lock_guard lock(capture_->mutex);
    capture_->held = held;
  }
  capture_->ready.notify_all();
}

// ---------------------------------------------------------------- writer

void DebugParityManager::start_writer() {
  // Copied before the thread exists, so the writer needs no lock to read them.
  capture_->flush_interval = flush_interval_;
  capture_->flush_batch = flush_batch_;
  // The thread captures the shared capture state and not this manager: a writer detached at the
  // stop may still be running after the manager is gone.
  writer_ = start_outliving_thread("debug parity writer", [capture = capture_] {
#ifdef __linux__
    // Linux refuses thread names longer than 15 characters; this one has exactly 15.
    pthread_setname_np(pthread_self(), "debug-parity-wr");
#endif
    capture->run();
  });
}

// Hands an item to the writer without waiting for room. Returns false if it was not queued; a
// missing writer is not counted as a drop, a full or closed queue is.
bool DebugParityManager::enqueue(CaptureItem item) {
  if (!writer_.joinable()) return false;
  bool refused = false;
  {
    std::lock_guard lock(capture_->mutex);
    refused = capture_->closed || capture_->queue.size() >= queue_capacity_;
    if (!refused) capture_->queue.push_back(std::move(item));
  }
  // Counted and logged only after the lock is released, so that logging does not hold up the
  // writer.
  if (refused) {
    note_dropped_record();
    return false;
  }
  capture_->ready.notify_one();
  return true;
}

namespace {

// One capture file: its lines wait here until the next flush.
struct ParityCaptureFile {
  // Stays -1 until an open succeeds, which lets each later record for the path try again.
  int fd = -1;
  std::string unwritten;
};

}  // namespace

// Takes one item per turn, collects record lines in memory per file, and writes them when the
// batch is full, the interval has passed or the queue goes quiet. Files stay open until the stop
// item ends the loop.
void DebugParityManager::CaptureWriter::run() {
  // Ties this thread's work to the job for as long as run lasts, so that a stop which gives up on
  // the writer can abandon it.
  const Abandonment::Scope scope(job);
  using SteadyClock = std::chrono::steady_clock;
  std::map<std::filesystem::path, ParityCaptureFile> files;
  int pending = 0;
  auto last_flush = SteadyClock::now();
  const auto interval = std::chrono::duration<double>(flush_interval);
  auto flush_all = [&] {
    for (auto& [path, file] : files) {
      if (file.unwritten.empty()) continue;
      std::error_code error;
      stall_before_write();
      if (!write_all(file.fd, file.unwritten, error)) ++errors;
      // Cleared after a failed write too: those lines are lost and counted as one error, and the
      // text cannot grow without end while a device keeps failing.
      file.unwritten.clear();
    }
    pending = 0;
    last_flush = SteadyClock::now();
  };
  for (;;) {
    std::optional<CaptureItem> item;
    {
      std::unique_lock lock(mutex);
      // Records written and not yet flushed wait only for a short lull: a
      // writer with nothing more to do puts them on disk at once, while a
      // steady stream is still flushed in batches (by count or interval).
      const auto lull = SteadyClock::now() + std::chrono::milliseconds(10);
      const auto due = last_flush + std::chrono::duration_cast<SteadyClock::duration>(interval);
      // With a flush interval of 1 s and the last flush 0.3 s ago, an idle writer sleeps up to 0.7
      // s more; with one line pending it sleeps at most 10 ms. The lull is also the floor when the
      // interval is already over, so the loop does not spin.
      const auto wait_until = pending > 0 ? lull : std::max(due, lull);
      ready.wait_until(lock, wait_until, [&] { return !held && !queue.empty(); });
      // Tested again because the wait also ends by timeout, with the queue empty or held.
      if (!held && !queue.empty()) {
        item = std::move(queue.front());
        queue.pop_front();
      }
    }
    space.notify_all();
    // Nothing came in time, so what is pending goes to disk. With nothing pending the flush only
    // restarts the interval, which sets the next sleep.
    if (!item) {
      flush_all();
      continue;
    }
    // The queue is first in, first out and closed behind the stop, so everything queued earlier
    // has been taken by now.
    if (item->kind == CaptureItem::Kind::stop) break;
    try {
      if (item->kind == CaptureItem::Kind::record) {
        json record = item->record;
        record["session_id"] = item->session_id;
        // A path seen for the first time gets an entry with no descriptor yet. Records of one
        // session share a path and thus one open file.
        ParityCaptureFile& file = files[item->path];
        if (file.fd < 0) {
          // The capture folder appears with the first capture, never for a
          // server that writes none. What is not a regular file at the path
          // takes no line and is looked at again with the next record.
          std::error_code error;
          file.fd = open_for_appending(item->path, error, {.make_folder = true});
        }
        if (file.fd < 0) {
          ++errors;
        } else {
          // The line is built before anything is appended, so a record that throws leaves no
          // partial line behind.
          file.unwritten += parity_capture_line(record);
          file.unwritten += '\n';
          ++pending;
        }
      } else {
        std::error_code error;
        stall_before_write();
        // The summary replaces its whole file at once and is not batched, so it may reach the disk
        // before the record lines it belongs to.
        if (!replace_file(item->path, item->text, error, {.keep_mode = true, .make_folder = true})) ++errors;
      }
    } catch (const std::exception&) {
      // A record that cannot be turned into text costs only itself; the writer goes on with the
      // next item.
      ++errors;
    }
    // Keeps a steady stream moving, where the wait above does not run out: with a batch of 128,
    // the 128th pending line triggers the flush.
    if (pending >= flush_batch || SteadyClock::now() - last_flush >= interval) flush_all();
  }
  // Lines collected since the last flush are still in memory when the stop is taken and must go
  // out before the files close.
  flush_all();
  for (auto& [path, file] : files) {
    if (file.fd >= 0 && ::close(file.fd) != 0) ++errors;
  }
  std::lock_guard lock(mutex);
  // Set under the mutex, so shut_down cannot miss the change between testing the flag and going to
  // sleep.
  finished = true;
  ended.notify_all();
}

// Copies the hook under the lock and calls it outside: a hook that blocks then holds only the
// writer, not enqueue or the stop.
void DebugParityManager::CaptureWriter::stall_before_write() {
  std::function<void()> stall;
  {
    std::lock_guard lock(mutex);
    stall = stall_writes;
  }
  if (stall) stall();
}

// The hook runs on the writer thread just before each disk write, from the next write on; an empty
// function removes it.
void DebugParityManager::stall_writes(std::function<void()> stall) {
  std::lock_guard lock(capture_->mutex);
  capture_->stall_writes = std::move(stall);
}

// ---------------------------------------------------------------- transport

void DebugParityManager::start_transport() {
  // Checked before a socket exists, so a refused host leaves socket_ at -1, and poll and
  // send_reply do nothing.
  const std::optional<in_addr> address = parity_loopback_address(host_);
  if (!address) {
    parity_log().warning("Debug parity channel left off: debug_parity_host {} is not a loopback address", host_);
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = *address;
  local.sin_port = htons(static_cast<std::uint16_t>(port_));
  // A tenth of a second: the receive call returns at least that often when nothing arrives, so the
  // loop gets to look at stop_.
  timeval timeout{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // Asks for the port really bound, since with a configured port of 0 the system chooses one.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) bound_port_ = ntohs(bound.sin_port);
  // Must be set before the receive thread starts, because that thread reads it without a lock.
  socket_ = fd;
  receiver_ = start_thread("debug parity receiver", [this] {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "debug-parity");
#endif
    receive_loop();
  });
}

void DebugParityManager::receive_loop() {
  // recvfrom cuts a longer datagram to the buffer's size, and the cut JSON then normally fails to
  // parse and is dropped.
  std::vector<char> buffer(PARITY_MAX_DATAGRAM_SIZE);
  while (!stop_.load()) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got =
        ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) {
      // A timeout or an interrupted call only leads back to the stop check; another error ends the
      // thread. A read of zero bytes is no error: it goes on to take_datagram, which drops it as
      // unparsable.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    // A datagram read as the stop comes is kept: the stop handles it.
    take_datagram(buffer, static_cast<std::size_t>(got), from);
  }
}

// Parses on the calling thread and queues only JSON objects; anything else is dropped without
// being counted.
void DebugParityManager::take_datagram(const std::vector<char>& buffer, std::size_t size,
                                       const sockaddr_in& from) {
  // The false argument turns parse exceptions off, so bad text comes back as a discarded value.
  json message =
      json::parse(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size), nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  // Address and port are kept in host byte order; send_reply converts them back.
  InboundMessage inbound{std::move(message), {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}};
  bool full = false;
  {
    std::lock_guard lock(inbound_mutex_);
    full = inbound_.size() >= queue_capacity_;
    if (!full) inbound_.push_back(std::move(inbound));
  }
  if (full) note_dropped_message();
}

// Datagrams that reached the socket before the stop but that the receive
// thread had not read yet (a busy machine leaves them there for a while).
// At most one queue's worth: the queue's bound holds here too.
void DebugParityManager::drain_socket() {
  std::vector<char> buffer(PARITY_MAX_DATAGRAM_SIZE);
  for (std::size_t read = 0; read <= queue_capacity_; ++read) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // Does not wait, since only what has already arrived matters here. It runs after the receiver
    // was joined, so there is no second reader on the socket.
    const ssize_t got = ::recvfrom(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &length);
    // After the shutdown an empty socket reads as its end.
    if (got <= 0) return;
    take_datagram(buffer, static_cast<std::size_t>(got), from);
  }
}

void DebugParityManager::poll() {
  if (socket_ < 0) return;
  handle_received(PARITY_MESSAGES_PER_TICK);
}

// Handles waiting messages, oldest first, until the limit is reached or the queue is empty. The
// lock covers only the removal, so the receiver can go on queueing while a message is handled.
void DebugParityManager::handle_received(std::size_t limit) {
  for (std::size_t handled = 0; handled < limit; ++handled) {
    InboundMessage inbound;
    {
      std::lock_guard lock(inbound_mutex_);
      if (inbound_.empty()) return;
      inbound = std::move(inbound_.front());
      inbound_.pop_front();
    }
    try {
      // An exception from one message, such as a missing key in a diff, drops that message and the
      // loop continues.
      handle_transport_message(inbound.message, inbound.addr);
    } catch (const std::exception& error) {
      parity_log().debug("Debug parity message dropped: {}", error.what());
    }
  }
}

void DebugParityManager::send_reply(const json& reply, std::optional<ParityAddress> addr) const {
  if (socket_ < 0 || !addr) return;
  // Bytes that are not valid UTF-8, in a player name for instance, are replaced instead of making
  // dump throw. The send below does not wait either, and a reply that cannot be sent is lost.
  const std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(addr->ip);
  to.sin_port = htons(addr->port);
  ::sendto(socket_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// ---------------------------------------------------------------- sessions

Player* DebugParityManager::player_from_message(const json& message) const {
  // The nested player is looked for at payload, payload, snapshot, player. A missing step yields
  // null and the rest of the chain stays null.
  const json& nested = parity_field(parity_field(parity_field(parity_field(message, "payload"), "payload"), "snapshot"),
                                    "player");
  // The top-level id wins over the nested one. An id that matches no player does not end the
  // search: the name is tried next.
  json id = parity_field(message, "player_id");
  if (id.is_null()) id = parity_field(nested, "id");
  if (id.is_number_integer()) {
    auto it = server_.players.find(id.get<int>());
    if (it != server_.players.end()) return it->second.get();
  }
  json name = parity_field(message, "player_name");
  if (name.is_null()) name = parity_field(nested, "name");
  if (name.is_string()) return server_.get_player_by_name(name.get<std::string>());
  return nullptr;
}

// The id becomes part of a capture file name, so only 1 to 64 letters, digits, underscores and
// hyphens pass, which keeps path separators and dots out. A bad id such as "a/b" is treated as if
// none had been sent.
std::optional<std::string> DebugParityManager::requested_session_id(const json& message) const {
  const json& value = parity_field(message, "session_id");
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 64) return std::nullopt;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return text;
}

std::string DebugParityManager::random_session_id() const {
  std::random_device device;
  std::string id;
  // Each draw gives its low four bits as one hex digit, so twelve draws make 48 random bits.
  for (int i = 0; i < 12; ++i) id += "0123456789abcdef"[device() & 15U];
  return id;
}

// Keeps one session per player id. Without a requested id, or with the same one, the current
// session is reused; a different id replaces it whole, with the enabled flag and sample time back
// at their defaults. The reference points into sessions, so it must not be used after that entry
// is replaced.
DebugParitySession& DebugParityManager::ensure_session(Player& player, const std::optional<std::string>& requested,
                                                       std::optional<ParityAddress> addr) {
  auto it = sessions.find(player.id);
  if (it == sessions.end() || (requested && *requested != it->second.session_id)) {
    DebugParitySession session;
    session.player_id = player.id;
    session.session_id = requested ? *requested : random_session_id();
    session.capture_path = log_dir_ / fmt::format("physics_parity_server_{}.ndjson", session.session_id);
    it = sessions.insert_or_assign(player.id, std::move(session)).first;
  }
  it->second.player_name = player.name;
  // Remembered as the address for replies to messages that come without one.
  if (addr) it->second.client_addr = addr;
  return it->second;
}

void DebugParityManager::on_player_join(Player& player) {
  if (!parity_on()) return;
  ensure_session(player, std::nullopt, std::nullopt);
}

json DebugParityManager::hello_payload(const std::string& session_id, bool enabled, const char* reason) const {
  // If the list of tunable names cannot be had, the names of the overrides in force stand in for
  // it.
  json names = json::array();
  try {
    for (const std::string& name : voxel::get_debug_movement_override_names()) names.push_back(name);
  } catch (const std::exception&) {
    names = json::array();
    for (const auto& [name, value] : override_state) names.push_back(name);
  }
  json hello{{"message_type", "hello"},
             {"schema_version", PARITY_SCHEMA_VERSION},
             {"enabled", enabled ? 1 : 0},
             {"server_loop_count", server_.loop_count},
             {"session_id", session_id},
             {"transport_host", host_},
             {"transport_port", port_},
             {"capabilities",
              {{"schema_version", PARITY_SCHEMA_VERSION},
               {"transport", "udp"},
               {"sample_interval_hz", 10},
               {"event_packets", true},
               {"diff_packets", true},
               {"override_packets", true},
               {"tunable_parameters", names}}},
             {"override_state", override_state}};
  if (reason != nullptr) hello["reason"] = reason;
  return hello;
}

// The reason tells the client which message led to this state; with a null reason the key is left
// out.
json DebugParityManager::override_state_payload(const DebugParitySession& session, const char* reason) const {
  json payload{{"overrides", override_state}};
  if (reason != nullptr) payload["reason"] = reason;
  return json{{"message_type", "override_state"},
              {"schema_version", PARITY_SCHEMA_VERSION},
              {"session_id", session.session_id},
              {"server_loop_count", server_.loop_count},
              {"payload", payload}};
}

// ---------------------------------------------------------------- records

void DebugParityManager::write_record(const DebugParitySession& session, const std::string& kind, json record) {
  if (session.capture_path.empty()) return;
  // The record is taken by value so that its kind can be added without touching the caller's copy,
  // which often goes on to the summary.
  record["kind"] = kind;
  enqueue(CaptureItem{CaptureItem::Kind::record, session.capture_path, session.session_id, std::move(record), {}});
}

void DebugParityManager::write_latest_summary(const DebugParitySession& session, const std::string& kind,
                                              const json& record) {
  const double now = server_.clock.monotonic();
  // One limit for all players and kinds: after a toggle at 10.0 s, a sample at 10.4 s leaves the
  // file as it is, and the next call at 11.0 s or later rewrites it. The capture record itself is
  // queued separately and not affected.
  if (last_summary_at_ && now - *last_summary_at_ < 1.0) return;
  last_summary_at_ = now;
  std::string text;
  text += fmt::format("session_id={}\n", session.session_id);
  text += fmt::format("player={} ({})\n", session.player_name, session.player_id);
  text += fmt::format("kind={}\n", kind);
  text += fmt::format("transport={}:{}\n", host_, port_);
  if (kind == "sample") {
    const json& diff = parity_field(record, "diff");
    std::vector<std::string> flags, categories;
    // Looping over a null or missing list simply runs zero times, and the line then shows a dash.
    for (const json& flag : parity_field(diff, "flags")) flags.push_back(parity_text_of(flag));
    const json& category_map = parity_field(diff, "categories");
    if (category_map.is_object()) {
      for (auto it = category_map.begin(); it != category_map.end(); ++it) {
        // Only categories with a true value are listed, by name.
        if (parity_truth(it.value())) categories.push_back(it.key());
      }
    }
    text += fmt::format("sample_id={}\n", parity_text_of(parity_field(record, "sample_id")));
    text += fmt::format("flags={}\n", flags.empty() ? "-" : fmt::format("{}", fmt::join(flags, ",")));
    text += fmt::format("categories={}\n", categories.empty() ? "-" : fmt::format("{}", fmt::join(categories, ",")));
    text += fmt::format("position_distance={}\n", parity_text_of(parity_field(diff, "position_distance")));
    text += fmt::format("velocity_distance={}\n", parity_text_of(parity_field(diff, "velocity_distance")));
    text += fmt::format("orientation_distance={}\n", parity_text_of(parity_field(diff, "orientation_distance")));
  } else if (kind == "toggle") {
    text += fmt::format("enabled={}\n", parity_truth(parity_field(record, "enabled")) ? "true" : "false");
  }
  // Covers setting, resetting one and resetting all, whose types share this prefix.
  if (kind.starts_with("override_")) {
    text += fmt::format("override_payload={}\n", parity_capture_line(parity_field(record, "payload")));
  }
  if (!override_state.empty()) text += fmt::format("overrides={}\n", parity_capture_line(json(override_state)));
  enqueue(CaptureItem{CaptureItem::Kind::summary, log_dir_ / "physics_parity_server_latest.txt", session.session_id,
                      nullptr, std::move(text)});
}

// ---------------------------------------------------------------- messages

void DebugParityManager::handle_transport_message(const json& message, std::optional<ParityAddress> addr) {
  if (!parity_on() || !message.is_object()) return;
  const json& type_value = parity_field(message, "message_type");
  if (!type_value.is_string()) return;
  const std::string type = type_value.get<std::string>();
  const json anchors = parity_object_or_empty(parity_field(message, "anchors"));
  const json payload = parity_object_or_empty(parity_field(message, "payload"));
  // Resolved once for all message types. Only a hello is answered when no player matches; other
  // types are then dropped without a reply.
  Player* player = player_from_message(message);
  const std::optional<std::string> requested = requested_session_id(message);

  if (type == "hello") {
    if (player == nullptr) {
      // The client still learns that the channel is alive: enabled is 0, a reason is given, and no
      // session is stored.
      send_reply(hello_payload(requested ? *requested : random_session_id(), false, "player_not_found"), addr);
      return;
    }
    DebugParitySession& session = ensure_session(*player, requested, addr);
    send_reply(hello_payload(session.session_id, true, nullptr), addr);
    send_reply(override_state_payload(session, "hello"), addr);
    write_record(session, "hello",
                 json{{"timestamp", wall_stamp()},
                      {"player_id", player->id},
                      {"player_name", player->name},
                      {"server_loop_count", server_.loop_count}});
    return;
  }
  if (player == nullptr) return;
  if (type == "toggle") {
    DebugParitySession& session = ensure_session(*player, requested, addr);
    session.enabled = parity_truth(parity_field(payload, "enabled"));
    json record{{"timestamp", wall_stamp()}, {"player_id", player->id},   {"player_name", player->name},
                {"enabled", session.enabled},  {"anchors", anchors},        {"payload", payload}};
    write_record(session, "toggle", record);
    write_latest_summary(session, "toggle", record);
    send_reply(hello_payload(session.session_id, true, nullptr), addr);
    send_reply(override_state_payload(session, "toggle"), addr);
  } else if (type == "event") {
    DebugParitySession& session = ensure_session(*player, requested, addr);
    const json& event_name = parity_field(payload, "event_name");
    write_record(session, "event",
                 json{{"timestamp", wall_stamp()},
                      {"player_id", player->id},
                      {"player_name", player->name},
                      {"event_id", parity_integer(parity_field(payload, "event_id"))},
                      {"event_name", event_name.is_null() ? json("") : event_name},
                      {"anchors", anchors},
                      {"payload", parity_object_or_empty(parity_field(payload, "payload"))}});
  } else if (type == "sample") {
    handle_sample(*player, message, addr);
  } else if (type == "override_set" || type == "override_reset") {
    handle_override(*player, message, addr, type);
  } else if (type == "override_reset_all") {
    DebugParitySession& session = ensure_session(*player, requested, addr);
    // Must come before the record and the reply are built, as both read override_state.
    refresh_overrides_after_reset();
    json record{{"timestamp", wall_stamp()},
                {"player_id", player->id},
                {"player_name", player->name},
                {"anchors", anchors},
                {"payload", {{"overrides", override_state}}}};
    write_record(session, "override_reset_all", record);
    write_latest_summary(session, "override_reset_all", record);
    send_reply(override_state_payload(session, "override_reset_all"), addr ? addr : session.client_addr);
  }
}

void DebugParityManager::handle_override(Player& player, const json& message, std::optional<ParityAddress> addr,
                                         const std::string& type) {
  DebugParitySession& session = ensure_session(player, requested_session_id(message), addr);
  const json payload = parity_object_or_empty(parity_field(message, "payload"));
  const json anchors = parity_object_or_empty(parity_field(message, "anchors"));
  const json& name_value = parity_field(payload, "name");
  if (name_value.is_null()) return;
  // A name that is not a string is used as its JSON text, so the number 5 becomes "5".
  const std::string name = parity_text_of(name_value);
  const json& value = parity_field(payload, "value");
  const bool setting = type == "override_set";
  try {
    if (setting) {
      // Thrown so that a bad value takes the same path as a refusal by the movement code: the
      // catch below records it.
      if (!value.is_number()) throw std::invalid_argument("override value must be a finite number");
      const double number = value.get<double>();
      if (!std::isfinite(number)) throw std::invalid_argument("override value must be a finite number");
      voxel::set_debug_movement_override(name, number);
    } else {
      voxel::reset_debug_movement_override(name);
    }
    // Read back rather than patched by hand, so that override_state follows what the movement code
    // now holds.
    read_overrides();
  } catch (const std::exception& error) {
    // A failure leaves an override_error record with the name and the message, but no reply and no
    // summary.
    json error_payload{{"name", name}, {"error", error.what()}};
    if (setting) error_payload["value"] = value;
    write_record(session, "override_error",
                 json{{"timestamp", wall_stamp()},
                      {"player_id", player.id},
                      {"player_name", player.name},
                      {"payload", error_payload}});
    return;
  }
  json record_payload{{"name", name}};
  if (setting) {
    auto it = override_state.find(name);
    // Records the value in force after setting, not the one asked for; null if the name is not
    // among the overrides.
    record_payload["value"] = it == override_state.end() ? json(nullptr) : json(it->second);
  }
  json record{{"timestamp", wall_stamp()},
              {"player_id", player.id},
              {"player_name", player.name},
              {"anchors", anchors},
              {"payload", record_payload}};
  write_record(session, type, record);
  write_latest_summary(session, type, record);
  send_reply(override_state_payload(session, type.c_str()), addr ? addr : session.client_addr);
}

void DebugParityManager::handle_sample(Player& player, const json& message, std::optional<ParityAddress> addr) {
  DebugParitySession& session = ensure_session(player, requested_session_id(message), addr);
  const double now = server_.clock.monotonic();
  // A sample that comes too early is only counted: no diff, no reply and no record.
  if (now < session.next_sample_at) {
    ++rate_limited_samples;
    return;
  }
  // Spacing runs from the accepted sample, not from a fixed grid. At 4 Hz a sample at 20.00 s
  // allows the next at 20.25 s; one at 20.10 s is dropped, and one at 20.30 s is taken and moves
  // the limit to 20.55 s.
  session.next_sample_at = now + 1.0 / sample_hz_;
  const json payload = parity_object_or_empty(parity_field(message, "payload"));
  const json anchors = parity_object_or_empty(parity_field(message, "anchors"));
  session.last_sample_id = parity_integer(parity_field(payload, "sample_id"));
  const json client_payload = parity_object_or_empty(parity_field(payload, "payload"));
  // Built while the message is handled, so it shows the player as the server has it now, not at
  // the time of sending.
  const json snapshot = build_parity_snapshot(server_, player, override_state);
  const json diff = build_parity_diff(client_payload, snapshot);
  // The flag count alone decides the verdict: none gives status 0 and "ok", one or more gives
  // status 1 and "warn".
  const std::size_t flag_count = diff.at("flags").size();
  json reply{{"message_type", "diff"},
             {"schema_version", PARITY_SCHEMA_VERSION},
             {"sample_id", session.last_sample_id},
             {"server_loop_count", server_.loop_count},
             {"status", flag_count == 0 ? 0 : 1},
             {"session_id", session.session_id},
             {"payload",
              {{"summary",
                {{"health", flag_count == 0 ? "ok" : "warn"},
                 {"flag_count", flag_count},
                 {"max_position_delta", diff.at("position_distance")}}},
               {"diff", diff},
               {"server_snapshot", snapshot},
               {"override_state", override_state}}}};
  send_reply(reply, addr ? addr : session.client_addr);
  json record{{"timestamp", wall_stamp()},
              {"player_id", player.id},
              {"player_name", player.name},
              {"sample_id", session.last_sample_id},
              {"anchors", anchors},
              {"client_payload", client_payload},
              {"server_snapshot", snapshot},
              {"diff", diff}};
  write_record(session, "sample", record);
  write_latest_summary(session, "sample", record);
}

// ---------------------------------------------------------------- samples

void DebugParityManager::write_selfrow_sample(Player& player, long long stamp) {
  // Without a writer the record could not be queued, so the work of building it is skipped.
  if (!selfrow_on() || !writer_.joinable()) return;
  const double now = server_.clock.monotonic();
  auto it = next_selfrow_at_.find(player.id);
  // A player with no entry yet is sampled at once. These times are kept apart from the sessions'
  // own limit, though both count into rate_limited_samples.
  if (it != next_selfrow_at_.end() && now < it->second) {
    ++rate_limited_samples;
    return;
  }
  // Read from the config at each call, whereas sample_hz_ is fixed by the constructor, so a
  // changed rate takes effect here at once.
  const double hz = std::clamp(server_.config.debug_parity_sample_hz, 0.1, 10.0);
  next_selfrow_at_[player.id] = now + 1.0 / hz;
  json record{{"kind", "selfrow"},
              {"timestamp", wall_stamp()},
              {"server_tick", server_.loop_count},
              {"stamp", stamp},
              {"input_loop", player.last_applied_input_loop.value_or(0)},
              {"player_id", player.id},
              {"player_name", player.name},
              {"x", parity_round(player.x, 5)},
              {"y", parity_round(player.y, 5)},
              {"z", parity_round(player.z, 5)}};
  // All players share this file and the fixed session id "selfrow"; player_id tells the lines
  // apart.
  enqueue(CaptureItem{CaptureItem::Kind::record, log_dir_ / "selfrow_samples.ndjson", "selfrow", std::move(record),
                      {}});
}

void DebugParityManager::write_input_sample(Player& player, std::optional<long long> loop,
                                            const std::optional<std::vector<bool>>& applied_flags, bool starved,
                                            bool synthesized) {
  // There is no rate limit here: each call queues one record while capture is on.
  if (!selfrow_on() || !writer_.joinable()) return;
  // Stays null when no flags were applied, which keeps that case apart from an empty list.
  json flags = nullptr;
  if (applied_flags) {
    flags = json::array();
    for (const bool flag : *applied_flags) flags.push_back(flag ? 1 : 0);
  }
  json queued = json::array();
  for (const auto& entry : player.input_history()) {
    // Only the first eight entries in the history's own order are listed, which bounds the size of
    // a line.
    if (queued.size() >= 8) break;
    queued.push_back(entry.first);
  }
  json record{{"kind", "input"},
              {"timestamp", wall_stamp()},
              {"server_tick", server_.loop_count},
              {"loop", loop ? json(*loop) : json(nullptr)},
              {"starved", starved},
              {"synthesized", synthesized},
              {"flags", flags},
              {"queued", queued},
              {"player_id", player.id},
              {"x", parity_round(player.x, 5)},
              {"y", parity_round(player.y, 5)},
              {"z", parity_round(player.z, 5)},
              {"airborne", player.airborne}};
  enqueue(CaptureItem{CaptureItem::Kind::record, log_dir_ / "input_samples.ndjson", "input", std::move(record), {}});
}

// ---------------------------------------------------------------- close

void DebugParityManager::close() { shut_down(true); }

// Safe order matters here: the receiver ends first, then the socket closes, then overrides are
// reset, and the writer goes last so that records from the final messages still reach it.
void DebugParityManager::shut_down(bool handle_waiting) {
  // Set before the shutdown below, so that a receiver woken by it finds the flag and leaves its
  // loop.
  stop_.store(true);
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  // Joined before the socket is closed: a closed descriptor number can be given out again while
  // the thread still reads from it.
  if (receiver_.joinable()) receiver_.join();
  // Messages that arrived before the stop are still handled and recorded
  // (their replies go nowhere now); the overrides they set are reset below.
  if (socket_ >= 0) {
    if (handle_waiting) {
      drain_socket();
      handle_received(std::numeric_limits<std::size_t>::max());
    } else {
      std::lock_guard lock(inbound_mutex_);
      // Messages left unhandled are added to the drop count rather than vanishing from it.
      dropped_messages += static_cast<long long>(inbound_.size());
      inbound_.clear();
    }
    ::close(socket_);
    // Makes poll, send_reply and a second shut_down skip the socket.
    socket_ = -1;
  }
  // Comes after the waiting messages, since one of them may have set an override that must not
  // outlast the channel.
  refresh_overrides_after_reset();
  if (!writer_.joinable()) return;
  // One bound for the room for the stop and for the writer's end, at a stop
  // the stop's own: a device that stopped answering holds the stop no longer.
  StopDeadline own;
  StopDeadline& deadline = server_.write_deadline(own);
  const double given = deadline.left();
  // Asked anew for each wait, so both share one bound: if 2 s of 5 s go on waiting for room, 3 s
  // remain for the writer's end.
  const auto left = [&] { return std::chrono::duration<double>(deadline.left()); };
  bool ended = false;
  std::size_t unwritten = 0;
  {
    std::unique_lock lock(capture_->mutex);
    if (!capture_->closed) {
      // A held writer would take nothing, not even the stop item, and the wait below would run
      // out.
      capture_->held = false;
      // The stop item is queued even if no room appears in time, so the queue may then be one over
      // its capacity.
      capture_->space.wait_for(lock, left(), [&] { return capture_->queue.size() < queue_capacity_; });
      capture_->queue.push_back(CaptureItem{CaptureItem::Kind::stop, {}, {}, nullptr, {}});
      // Set under the same lock as the push, which keeps the stop the last item.
      capture_->closed = true;
    }
    capture_->ready.notify_all();
    ended = capture_->ended.wait_for(lock, left(), [&] { return capture_->finished; });
    // Besides the stop itself.
    unwritten = capture_->queue.empty() ? 0 : capture_->queue.size() - 1;
  }
  if (ended) {
    writer_.join();
    return;
  }
  // Given up before the thread is let go, so that a writer whose device answers later no longer
  // writes its lines.
  capture_->job.abandon();
  parity_log().error(
      "Stopping with debug parity captures in {} unwritten ({} queued): their device has taken nothing for "
      "{:.1f} s",
      escape_control(log_dir_.string()), unwritten, given);
  // The detached thread keeps the capture state alive through its own shared pointer and does not
  // touch this manager.
  writer_.detach();
}

}  // namespace tf
