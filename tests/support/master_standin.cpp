/*
 * Runs a Python server as a child process and talks to it through two files and two pipes. Replies
 * go out through a script file rewritten on every change, and requests come back through a record
 * file of one JSON object per line. The child's first output line gives its port, and holding its
 * standard input open keeps it running until the destructor closes it.
 */
#include "support/master_standin.h"

#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/child_spawn.h"
#include "support/harness.h"

namespace tf::test {

MasterStandIn::MasterStandIn(const std::filesystem::path& folder)
    : record_path_(folder / "master-requests.jsonl"), script_path_(folder / "master-script.json") {
  std::filesystem::create_directories(folder);
  // Emptied so that requests of an earlier run in the same folder are not counted; the script is
  // likewise written before the child starts.
  std::ofstream(record_path_, std::ios::trunc).close();
  write_script();
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  make_child_pipe(in);
  make_child_pipe(out);
  ChildSpawn spawn;
  // A system interpreter directly: version managers' shims can take seconds to start one.
  const bool system_python = std::filesystem::exists("/usr/bin/python3");
  spawn.argv = {system_python ? "/usr/bin/python3" : "python3", (source_dir() / "tests/support/master_standin.py").string(), "--record",
                record_path_.string(), "--script", script_path_.string()};
  spawn.search_path = !system_python;
  spawn.stdin_fd = in[0];
  spawn.stdout_fd = out[1];
  const int failed = spawn_child(spawn, pid_);
  // The parent drops its copies of the child's ends. While it held out[1], the read below would
  // never see the end of output if the child died before printing its port.
  close_child_fd(in[0]);
  close_child_fd(out[1]);
  stdin_fd_ = in[1];
  if (failed != 0) {
    close_child_fd(out[0]);
    throw std::runtime_error("cannot start the master stand-in");
  }
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close_child_fd(out[0]);
  // Output that ends early or is no number gives 0 here, which is refused.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("the master stand-in gave no port");
}

// Closing the input comes first, as it is the signal to leave. The child then has about a second
// (200 waits of 5 ms) before it is killed; either way it is reaped.
MasterStandIn::~MasterStandIn() {
  close_child_fd(stdin_fd_);
  if (pid_ > 0) {
    int status = 0;
    // It leaves at the end of its standard input; a reply still sleeping is cut short.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

// Replaces the whole list for this path and keeps those of other paths.
void MasterStandIn::script(const std::string& path, std::vector<Reply> replies) {
  paths_[path] = std::move(replies);
  write_script();
}

void MasterStandIn::write_script() {
  nlohmann::json paths = nlohmann::json::object();
  for (const auto& [path, replies] : paths_) {
    nlohmann::json list = nlohmann::json::array();
    for (const Reply& reply : replies)
      list.push_back({{"status", reply.status}, {"body", reply.body}, {"delay", reply.delay}});
    paths[path] = std::move(list);
  }
  // Written beside the script and renamed over it, so a reader finds either the old script or the
  // new one, never half of one. The inner block closes the stream first, which flushes it before
  // the rename.
  const std::filesystem::path temporary = script_path_.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << nlohmann::json{{"serial", ++serial_}, {"paths", paths}}.dump();
  }
  std::filesystem::rename(temporary, script_path_);
}

// Reads the whole record afresh on each call, in the order of its lines.
std::vector<MasterStandIn::Request> MasterStandIn::requests() const {
  std::vector<Request> out;
  std::ifstream file(record_path_);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_discarded()) continue;  // a line still being written
    Request request;
    request.method = entry.value("method", "");
    request.path = entry.value("path", "");
    for (const auto& [name, value] : entry.at("headers").items()) request.headers[name] = value.get<std::string>();
    request.body = entry.value("body", "");
    request.in_flight = entry.value("in_flight", 0);
    out.push_back(std::move(request));
  }
  return out;
}

// Ignores the query: a request for "/a?x=1" matches "/a".
std::vector<MasterStandIn::Request> MasterStandIn::requests_to(const std::string& path) const {
  std::vector<Request> out;
  for (Request& request : requests()) {
    if (request.path.substr(0, request.path.find('?')) == path) out.push_back(std::move(request));
  }
  return out;
}

// Counts requests to any path since construction, not since the call. The count is checked before
// the clock, so a zero timeout still succeeds when enough are already recorded.
bool MasterStandIn::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (requests().size() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tf::test
