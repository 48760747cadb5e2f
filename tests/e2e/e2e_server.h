#pragma once

// The real executable in a fresh application root on a loopback port, with
// our own generated map when the test asks for one, running until the object
// goes. Its standard output and error land in one file the test can read.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/packets.h"
#include "support/harness.h"
#include "testclient/test_client.h"
#include "voxel/map_generator.h"

namespace tf::test {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when it did not end on its own
  std::string out;
  std::string err;
};

// One of our programs in a fresh root (the executable's folder is its root),
// run to its end.
class InstalledServer {
 public:
  // Bytes for the program's standard input, a pipe then, written in one
  // write once `after` shows on stderr; the pipe stays open to the end, or
  // is closed right after the write with `then_close`.
  struct StdinWrite {
    std::string after;
    std::string bytes;
    bool then_close = false;
  };

  // The program built under apps/<folder>/<program>.
  explicit InstalledServer(const std::string& folder = "tumbleforge",
                           const std::string& program = "Tumbleforge");

  const TempRoot& root() const { return root_; }
  std::filesystem::path root_path() const { return std::filesystem::weakly_canonical(root_.path()); }

  // Runs with the root as current directory, stdin from /dev/null unless
  // `stdin_write` says otherwise, bounded to 30 s.
  // With `terminate_after`, sends SIGTERM once that text shows on stderr.
  // With `pending_signal`, that signal is sent before the program starts and
  // held back by the signal mask it inherits until the program lets it in:
  // it lands at the earliest moment the program can take one.
  ProcessResult run(const std::vector<std::string>& args,
                    const std::optional<std::string>& terminate_after = std::nullopt, int pending_signal = 0,
                    const std::optional<StdinWrite>& stdin_write = std::nullopt) const;

 private:
  TempRoot root_;
  std::filesystem::path binary_;
};

class E2eServer {
 public:
  struct Settings {
    std::string map_stem = {};  // a generated hills map under this name; empty: no map file
    std::string server = {};    // lines of [server]
    std::string game = {};      // lines of [game], after default_map
    std::string logging = {};   // lines of [logging]
    std::string admin = {};     // lines of [admin], after its password
    // Further maps (small generated ones) under these stems.
    std::vector<std::string> extra_maps = {};
    // Runs with --control-stdin; send_command() writes to it.
    bool control_stdin = false;
    // Lines of [bots]; nothing writes no [bots] table at all.
    std::optional<std::string> bots = "enabled = false";
    // The program (apps/<program_folder>/<program>) and the generated map it gets.
    std::string program_folder = "tumbleforge";
    std::string program = "Tumbleforge";
    voxel::MapKind map_kind = voxel::MapKind::hills;
    // Our own models of the constructs bots may place, under prefabs/.
    bool construct_models = false;
    std::string extra = {};  // further tables, appended as they are
    // Further files below the root (path, contents), written before the start.
    std::vector<std::pair<std::string, std::string>> files = {};
    // Writes what `files` cannot hold below the root, before the start.
    std::function<void(const TempRoot&)> prepare = {};
    // Further command-line arguments, after --port (and --control-stdin).
    std::vector<std::string> arguments = {};
    // Standard output and error go into a pipe the fixture reads (log()
    // answers what came) until lose_console() lets go of its end.
    bool console_pipe = false;
    // With console_pipe: a pipe of one page, of which the fixture reads one
    // page this often (a console that falls behind).
    std::optional<std::chrono::milliseconds> console_page_every = {};
    // With console_pipe: a pipe of one page, full before the program
    // starts, that the fixture reads only once read_console() is called.
    bool console_full = false;
    // Standard output and error are a terminal of which the server is the
    // controlling process, in a session of its own; the fixture reads it as
    // it reads the pipe, and lose_console() hangs it up.
    bool console_terminal = false;
    // Started with SIGHUP ignored, as nohup starts a program.
    bool hangup_ignored = false;
    // Further environment entries of the server (name, value).
    std::vector<std::pair<std::string, std::string>> environment = {};
  };

  E2eServer(int port, const Settings& settings);
  ~E2eServer();
  E2eServer(const E2eServer&) = delete;
  E2eServer& operator=(const E2eServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& root() const { return root_.path(); }
  std::string log() const;
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const;
  // One "command <text>" line on the server's supervised stdin; false
  // without the control channel or when the write fails.
  bool send_command(const std::string& text) const;
  // The console loses its only reader: the fixture stops reading and
  // closes its end of the pipe, or hangs up the terminal.
  void lose_console();
  // The fixture begins to read a console that was started full.
  void read_console();
  // Closes the supervised stdin: the end of the pipe for the server.
  void close_control();
  // The server's own log file, logs/server.log.
  std::string file_log() const;
  // Waits for the process to end and reaps it: its exit status (128 plus
  // the signal for one a signal ended), or nothing when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // The CRC-32 of the map file's bytes; 0 without a map.
  std::uint32_t map_crc() const { return map_crc_; }

 private:
  TempRoot root_;
  std::filesystem::path err_file_;
  int port_;
  std::uint32_t map_crc_ = 0;
  pid_t pid_ = -1;
  int control_fd_ = -1;
  // The console's reading end (a pipe's, or a terminal's master) and what
  // came through it.
  bool console_pipe_ = false;
  int console_fd_ = -1;
  std::thread console_reader_;
  std::atomic<bool> console_lost_{false};
  std::atomic<bool> console_unread_{false};
  mutable std::mutex console_mutex_;
  std::string console_text_;
};

// Our model of a construct the bots know: a grey wall of exactly its known
// block count, eight wide and up to sixteen high, thickening as it grows.
std::vector<std::uint8_t> construct_model(int block_count);

// Connects, loads the map (answering with its CRC) and joins under `name`;
// answers our own CreatePlayer (the id we play under and where we stand).
std::optional<protocol::CreatePlayer> join_game(testclient::TestClient& client, const E2eServer& server,
                                                const std::string& name, int team = 2, int class_id = 0);

// The packets of one kind a client has received so far, in arrival order.
template <class Packet>
std::vector<Packet> received_packets(const testclient::TestClient& client) {
  std::vector<Packet> out;
  for (const testclient::ReceivedPacket& packet : client.received()) {
    if (const auto* p = dynamic_cast<const Packet*>(packet.decoded.get())) out.push_back(*p);
  }
  return out;
}

// The smallest ClientData body the decoder takes: the client enters the game.
void send_client_data(testclient::TestClient& client);

// One datagram to the server's game port on loopback, and the first answer
// within `wait`.
std::optional<std::vector<std::uint8_t>> ask_udp(int port, const std::vector<std::uint8_t>& datagram,
                                                 std::chrono::milliseconds wait);

// Polls `done` until it holds or the time is up; its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The pids the log announced for the worker program, in order.
std::vector<int> worker_pids(const std::string& log);

// Alive and not yet reaped as a zombie.
bool process_running(int pid);

// The texts in this order in `log`; the first one missing, or nothing.
std::string first_missing_in_order(const std::string& log, const std::vector<std::string>& texts);

// One player row of a WorldUpdate: id, position and acknowledgement loop
// (a bot's is the server's own tick count).
struct WorldUpdateRow {
  int id = 0;
  std::array<float, 3> position{};
  std::int32_t ack_loop = 0;
  std::uint8_t input_flags = 0;  // the keys the player holds
};

// The player rows of a WorldUpdate; nothing for another packet or a short one.
std::vector<WorldUpdateRow> world_update_rows(const testclient::ReceivedPacket& packet);

}  // namespace tf::test
