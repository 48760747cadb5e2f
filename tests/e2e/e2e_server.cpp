/*
 * Runs the built programs as child processes in a fresh temporary root, and gives tests helpers to
 * join a client and to inspect logs, processes and packets. InstalledServer::run forks, polls and
 * reaps a program within one call. E2eServer writes maps, models and config.toml first, forks in
 * its constructor, and keeps the child until wait_exit reaps it or the destructor ends it. Console
 * output through a pipe or terminal is gathered by a reader thread under console_mutex_; log()
 * answers from that text or from the stderr file, and wait_for_log polls log(). join_game depends
 * on the map CRC the constructor calculated.
 */
#include "e2e_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "bots/skills/bot_prefab_table.h"
#include "voxel/kv6.h"
#include "voxel/map_generator.h"

namespace tf::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The built program linked (or copied) into the root; its path there.
fs::path install_program(const TempRoot& root, const std::string& folder, const std::string& program) {
  const fs::path built = binary_dir() / "apps" / folder / program;
  const fs::path binary = root.path() / program;
  // A hard link cannot cross filesystems, so a failed link falls back to a copy; a copy that fails
  // as well throws.
  std::error_code ec;
  fs::create_hard_link(built, binary, ec);
  if (ec) fs::copy_file(built, binary);
  // The bot worker program sits beside the server, where it looks for it.
  const fs::path worker = built.parent_path() / "TumbleforgeAI";
  // A build folder without a worker is accepted. A successful link clears ec, so an earlier
  // failure does not force a copy here.
  if (fs::exists(worker)) {
    fs::create_hard_link(worker, root.path() / "TumbleforgeAI", ec);
    if (ec) fs::copy_file(worker, root.path() / "TumbleforgeAI");
  }
  return binary;
}

}  // namespace

// root_ is declared before binary_, so the temporary root exists by the time install_program
// writes into it.
InstalledServer::InstalledServer(const std::string& folder, const std::string& program)
    : binary_(install_program(root_, folder, program)) {}

// The child's output goes to files that are read again every 10 ms to find the trigger texts. Runs
// of one object share the root, so whatever a program leaves there is seen by the next run.
ProcessResult InstalledServer::run(const std::vector<std::string>& args,
                                   const std::optional<std::string>& terminate_after, int pending_signal,
                                   const std::optional<StdinWrite>& stdin_write) const {
  fs::path out_file = root_.path() / "stdout.txt";
  fs::path err_file = root_.path() / "stderr.txt";
  int control[2] = {-1, -1};
  if (stdin_write && ::pipe(control) != 0) ADD_FAILURE() << "no pipe for the program's standard input";
  // Emptied here, not only by the child: a look before the child opens them
  // would find an earlier run's lines.
  for (const fs::path& file : {out_file, err_file}) std::ofstream(file, std::ios::trunc);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(root_.path().c_str()) != 0) ::_exit(127);
    // Holding its own copy of the write end would keep the program from ever reading end-of-file
    // on its standard input.
    if (control[1] >= 0) ::close(control[1]);
    int in = control[0] >= 0 ? control[0] : ::open("/dev/null", O_RDONLY);
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    std::string program = binary_.string();
    argv.push_back(program.data());
    // execv wants mutable char pointers; these copies and `program` own the bytes and must live
    // until the call.
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Both the signal mask and the pending signals survive execv, so a signal raised while blocked
    // waits for the new program to unblock it.
    if (pending_signal != 0) {
      sigset_t held;
      sigemptyset(&held);
      sigaddset(&held, pending_signal);
      ::sigprocmask(SIG_BLOCK, &held, nullptr);
      ::raise(pending_signal);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  if (control[0] >= 0) ::close(control[0]);
  ProcessResult result;
  int wait_status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool terminated = false;
  bool written = false;
  // waitpid answers 0 while the child runs; the call that ends the loop also reaps it and fills
  // wait_status.
  while (::waitpid(pid, &wait_status, WNOHANG) == 0) {
    // The whole file is searched each time, so a text written in several pieces is still found;
    // the flag keeps SIGTERM to a single sending.
    if (terminate_after && !terminated &&
        test::read_file(err_file).find(*terminate_after) != std::string::npos) {
      ::kill(pid, SIGTERM);
      terminated = true;
    }
    if (stdin_write && !written && test::read_file(err_file).find(stdin_write->after) != std::string::npos) {
      const std::string& bytes = stdin_write->bytes;
      if (::write(control[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        ADD_FAILURE() << "the program's standard input took less than one write";
      written = true;
      if (stdin_write->then_close) {
        ::close(control[1]);
        // Marks the descriptor as gone, so the close after the loop does not hit a number that may
        // have been reused.
        control[1] = -1;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wait_status, 0);
      ADD_FAILURE() << "the server did not end within 30 s";
      // Keeps the killed run out of the exit-status branch below, so result.status stays at its
      // default of -1.
      wait_status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (control[1] >= 0) ::close(control[1]);
  // A program ended by a signal also keeps -1, while 127 can mean that the child failed in chdir
  // or execv.
  if (wait_status != -1 && WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  result.out = test::read_file(out_file);
  result.err = test::read_file(err_file);
  return result;
}

// Returns as soon as the child is forked, without waiting for the server to be ready; callers wait
// for a log line before they connect.
E2eServer::E2eServer(int port, const Settings& settings)
    : port_(port), console_pipe_(settings.console_pipe || settings.console_terminal) {
  const fs::path binary = install_program(root_, settings.program_folder, settings.program);
  root_.write("VERSION", "1.2.3\n");
  std::string game = settings.game;
  if (!settings.map_stem.empty()) {
    const voxel::Bytes map = voxel::generate_map_file(settings.map_kind);
    // Taken over the very bytes written to the .vxl file, because join_game reports this value as
    // the client's own map checksum.
    map_crc_ = static_cast<std::uint32_t>(::crc32(0L, map.data(), static_cast<uInt>(map.size())));
    fs::create_directories(root_.path() / "maps");
    root_.write("maps/" + settings.map_stem + ".vxl", std::string(map.begin(), map.end()));
    // Placed ahead of the caller's lines so that it stays in [game] even when those open a further
    // table. With the stem "DynamiteHills" the first line is default_map = "DynamiteHills".
    game = "default_map = \"" + settings.map_stem + "\"\n" + game;
  }
  for (const std::string& stem : settings.extra_maps) {
    const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::small);
    fs::create_directories(root_.path() / "maps");
    root_.write("maps/" + stem + ".vxl", std::string(map.begin(), map.end()));
  }
  if (settings.construct_models) {
    for (const auto& [name, blocks] : bots::BOT_PREFAB_BLOCK_COUNTS) {
      const std::vector<std::uint8_t> model = construct_model(blocks);
      root_.write("prefabs/" + std::string(name) + ".kv6", std::string(model.begin(), model.end()));
    }
  }
  // These come after the generated maps and models, and `prepare` after them, so it can work on
  // all of those; config.toml is written later still.
  for (const auto& [relative, contents] : settings.files) root_.write(relative, contents);
  if (settings.prepare) settings.prepare(root_);
  int control[2] = {-1, -1};
  // Without a pipe both ends stay -1: the server gets no --control-stdin and send_command()
  // answers false.
  if (settings.control_stdin && ::pipe(control) != 0) control[0] = control[1] = -1;
  int console[2] = {-1, -1};
  if (settings.console_pipe && ::pipe(console) != 0) console[0] = console[1] = -1;
  if (settings.console_pipe && (settings.console_page_every || settings.console_full) && console[1] >= 0)
    ::fcntl(console[1], F_SETPIPE_SZ, 4096);
  if (settings.console_pipe && settings.console_full && console[1] >= 0) {
    // Set before the reader thread exists, or the thread could drain the filler at once.
    console_unread_.store(true);
    // Non-blocking only while filling, since the write that finds the pipe full would otherwise
    // hang. The old flags are put back because the child shares this open file description and
    // would inherit O_NONBLOCK.
    const int flags = ::fcntl(console[1], F_GETFL);
    ::fcntl(console[1], F_SETFL, flags | O_NONBLOCK);
    // Eight writes of 512 bytes fill a pipe of 4096; the ninth fails and ends the loop.
    const std::string filler(512, '.');
    while (::write(console[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(console[1], F_SETFL, flags);
  }
  // A terminal: its master is read as the pipe would be; the child opens its side.
  std::string terminal_name;
  if (settings.console_terminal) {
    // O_NOCTTY keeps the test process from taking the terminal as its own, and O_CLOEXEC keeps the
    // master out of the programs it starts.
    console[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (console[0] >= 0 && ::grantpt(console[0]) == 0 && ::unlockpt(console[0]) == 0) {
      terminal_name = ::ptsname(console[0]);
    }
    if (terminal_name.empty()) ADD_FAILURE() << "no terminal for the server's console";
  }
  // Test servers never ask the network for releases.
  root_.write("config.toml",
              "[updates]\nupdate_check_enabled = false\n[admin]\npassword = "
              "\"a-long-enough-secret\"\n" +
                  settings.admin + "\n" +
                  (settings.bots ? "[bots]\n" + *settings.bots + "\n" : std::string()) + "[server]\n" +
                  settings.server + "\n[game]\n" + game + "\n[logging]\n" + settings.logging + "\n" +
                  settings.extra + "\n");
  err_file_ = root_.path() / "stderr.txt";
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(root_.path().c_str()) != 0) ::_exit(127);
    if (control[1] >= 0) ::close(control[1]);
    // The fixture must be the only holder of the reading end, or lose_console() would leave the
    // pipe with a reader.
    if (console[0] >= 0) ::close(console[0]);
    if (!terminal_name.empty()) {
      // A session of its own, whose controlling terminal is the one opened first.
      if (::setsid() < 0) ::_exit(127);
      console[1] = ::open(terminal_name.c_str(), O_RDWR);
      // Raw mode turns off output processing, so a newline is not changed into carriage return and
      // newline before the fixture reads it.
      termios raw{};
      if (console[1] < 0 || ::tcgetattr(console[1], &raw) != 0) ::_exit(127);
      ::cfmakeraw(&raw);
      ::tcsetattr(console[1], TCSANOW, &raw);
    }
    for (const auto& [name, value] : settings.environment) ::setenv(name.c_str(), value.c_str(), 1);
    // An ignored signal stays ignored across execv, whereas a handler would be reset.
    if (settings.hangup_ignored) ::signal(SIGHUP, SIG_IGN);
    const int in = control[0] >= 0 ? control[0] : ::open("/dev/null", O_RDONLY);
    const int err =
        console[1] >= 0 ? console[1] : ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(err, 1);
    ::dup2(err, 2);
    std::string program = binary.string();
    std::string port_text = std::to_string(port_);
    std::vector<std::string> words = {"--port", port_text};
    if (control[0] >= 0) words.emplace_back("--control-stdin");
    words.insert(words.end(), settings.arguments.begin(), settings.arguments.end());
    // `words` must be complete by now: growing it later could move the strings and leave these
    // pointers dangling.
    std::vector<char*> argv = {program.data()};
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  if (control[0] >= 0) ::close(control[0]);
  control_fd_ = control[1];
  // While the parent held a write end, the reader thread would never see the pipe end after the
  // server exits.
  if (console[1] >= 0) ::close(console[1]);
  console_fd_ = console[0];
  if (console_fd_ >= 0) {
    const std::optional<std::chrono::milliseconds> page_every =
        settings.console_terminal ? std::nullopt : settings.console_page_every;
    // Each wait in this loop is short, 20 ms at most unless a page is due, so lose_console() can
    // join the thread soon after setting its flag.
    console_reader_ = std::thread([this, page_every] {
      char buffer[4096];
      auto next_page = std::chrono::steady_clock::now();
      while (!console_lost_.load()) {
        if (console_unread_.load()) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        if (page_every && std::chrono::steady_clock::now() < next_page) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        pollfd ready{console_fd_, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        const ssize_t got = ::read(console_fd_, buffer, sizeof buffer);
        // A pipe gives 0 once its writers are gone; a terminal master gives an error once the
        // other side is closed.
        if (got <= 0) break;
        // The pause counts from this read, so at most one buffer of 4096 bytes leaves the pipe per
        // interval.
        if (page_every) next_page = std::chrono::steady_clock::now() + *page_every;
        std::lock_guard lock(console_mutex_);
        console_text_.append(buffer, static_cast<std::size_t>(got));
      }
    });
  }
}

// The thread is joined before the descriptor is closed, so it cannot poll a closed or reused
// number. A second call does nothing, which the destructor relies on.
void E2eServer::lose_console() {
  console_lost_.store(true);
  if (console_reader_.joinable()) console_reader_.join();
  if (console_fd_ >= 0) ::close(console_fd_);
  console_fd_ = -1;
}

void E2eServer::read_console() {
  console_unread_.store(false);
}

void E2eServer::close_control() {
  if (control_fd_ >= 0) ::close(control_fd_);
  control_fd_ = -1;
}

// Does not depend on the console, so it still answers after lose_console().
std::string E2eServer::file_log() const {
  return read_file(root_.path() / "logs" / "server.log");
}

// Fills rows of eight, then layers of 8 x 16 = 128 blocks. For 130 blocks the size is 8 wide, 2
// deep and 16 high, and block 129 lands at x 1, y 1, z 15.
std::vector<std::uint8_t> construct_model(int block_count) {
  constexpr int WIDTH = 8;
  constexpr int HEIGHT = 16;
  const int xsiz = std::min(block_count, WIDTH);
  const int zsiz = std::min((block_count + WIDTH - 1) / WIDTH, HEIGHT);
  const int ysiz = (block_count + WIDTH * HEIGHT - 1) / (WIDTH * HEIGHT);
  std::vector<voxel::Kv6Point> points;
  for (int i = 0; i < block_count; ++i) {
    voxel::Kv6Point point;
    point.x = i % WIDTH;
    point.y = i / (WIDTH * HEIGHT);
    // z grows downwards: with 20 blocks zsiz is 3, so block 0 gets z 2 and block 19 gets z 0.
    point.z = zsiz - 1 - (i / WIDTH) % HEIGHT;  // from the bottom up
    point.r = point.g = point.b = 128;
    points.push_back(point);
  }
  return voxel::write_kv6(xsiz, ysiz, zsiz, std::move(points), xsiz / 2.0F, ysiz / 2.0F,
                          static_cast<float>(zsiz));
}

// The newline ends the command, so a text that contains one would reach the server as two lines.
bool E2eServer::send_command(const std::string& text) const {
  if (control_fd_ < 0) return false;
  const std::string line = "command " + text + "\n";
  return ::write(control_fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// The console reader runs until the child is gone, so a server blocked on a full pipe can still
// write its last lines and exit. SIGTERM gets about 10 s (1000 waits of 10 ms) before SIGKILL.
E2eServer::~E2eServer() {
  close_control();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(10ms);
    // If the loop already reaped the child, this answers -1 rather than 0 and no SIGKILL is sent.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  lose_console();
}

std::string E2eServer::log() const {
  if (!console_pipe_) return read_file(err_file_);
  // The reader thread appends to the same string, so the copy is made under the lock.
  std::lock_guard lock(console_mutex_);
  return console_text_;
}

std::optional<int> E2eServer::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  // The pid may be reused once reaped; -1 keeps the destructor from signalling it and makes a
  // later wait_exit() answer nothing.
  pid_ = -1;
  // A server ended by SIGKILL, signal 9, answers 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Searches the log from its start, so a text from long before the call matches at once. The last
// look after the deadline catches one that arrived during the final sleep.
bool E2eServer::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return log().find(text) != std::string::npos;
}

// Each step waits for the server's packet before sending the next answer, and a timeout at any
// step gives nothing.
std::optional<protocol::CreatePlayer> join_game(testclient::TestClient& client, const E2eServer& server,
                                                const std::string& name, int team, int class_id) {
  using namespace std::chrono_literals;
  if (!client.connect(static_cast<std::uint16_t>(server.port()), 168, 5000ms)) return std::nullopt;
  client.send_ticket(std::vector<std::uint8_t>{});
  if (client.wait_for_packet(protocol::InitialInfo::ID, 10000ms) == nullptr) return std::nullopt;
  protocol::MapDataValidation same;
  same.crc = static_cast<std::int32_t>(server.map_crc());
  client.send_packet(same);
  if (client.wait_for_packet(protocol::SkyboxData::ID, 30000ms) == nullptr) return std::nullopt;
  protocol::NewPlayerConnection hello;
  hello.team = static_cast<std::uint8_t>(team);
  hello.class_id = static_cast<std::uint8_t>(class_id);
  hello.name = name;
  hello.local_language = "en";
  client.send_packet(hello);
  // Only packets that arrive after the hello are examined, for up to 50 x 100 ms = 5 s. The match
  // is by name, so an empty name never succeeds.
  const std::size_t from = client.received().size();
  for (int attempt = 0; attempt < 50; ++attempt) {
    client.run_for(100ms);
    for (std::size_t i = from; i < client.received().size(); ++i) {
      const auto* created = dynamic_cast<const protocol::CreatePlayer*>(client.received()[i].decoded.get());
      if (created != nullptr && !name.empty() && created->name == name) return *created;
    }
  }
  return std::nullopt;
}

void send_client_data(testclient::TestClient& client) {
  std::vector<std::uint8_t> body(1 + 15, 0);
  body[0] = protocol::ClientData::ID;
  client.send_body(body);
}

std::optional<std::vector<std::uint8_t>> ask_udp(int port, const std::vector<std::uint8_t>& datagram,
                                                 std::chrono::milliseconds wait) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::vector<std::uint8_t>> answer;
  pollfd ready{fd, POLLIN, 0};
  const ssize_t sent =
      ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent >= 0 && ::poll(&ready, 1, static_cast<int>(wait.count())) > 0) {
    // Larger than any UDP payload over IPv4, so an answer is never cut short. An empty datagram
    // gives an empty vector, distinct from no answer.
    std::vector<std::uint8_t> buffer(65536);
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got >= 0) {
      buffer.resize(static_cast<std::size_t>(got));
      answer = std::move(buffer);
    }
  }
  ::close(fd);
  return answer;
}

// `done` runs at least once, even with a zero timeout, and may run many times, so it should bear
// repetition.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::vector<int> worker_pids(const std::string& log) {
  static const std::regex started("AI worker started pid=([0-9]+)");
  std::vector<int> pids;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), started); it != std::sregex_iterator(); ++it)
    pids.push_back(std::stoi((*it)[1].str()));
  return pids;
}

// Each search starts behind the previous match, so a text listed twice must occur twice: {"a",
// "a"} against "a" answers "a". An empty result means all were found.
std::string first_missing_in_order(const std::string& log, const std::vector<std::string>& texts) {
  std::size_t from = 0;
  for (const std::string& text : texts) {
    const std::size_t at = log.find(text, from);
    if (at == std::string::npos) return text;
    from = at + text.size();
  }
  return {};
}

bool process_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself hold spaces or parentheses, hence the
  // last one. In "42 (a b) S 1" it is at index 7 and the state letter at 9.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<WorldUpdateRow> world_update_rows(const testclient::ReceivedPacket& packet) {
  std::vector<WorldUpdateRow> out;
  // The cast also gives null for a packet that holds no decoded object, so that yields no rows
  // either.
  const auto* update = dynamic_cast<const protocol::WorldUpdate*>(packet.decoded.get());
  if (update == nullptr) return out;
  for (const protocol::WorldUpdatePlayerRow& row : update->players)
    out.push_back(
        {row.player_id, {row.position.x, row.position.y, row.position.z}, row.ack_loop, row.input_flags});
  return out;
}

}  // namespace tf::test
