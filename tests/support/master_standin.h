#pragma once

// The community master stand-in (master_standin.py beside this file) run as
// a child process on 127.0.0.1 at a free port. Replies are scripted per path
// and every request is recorded; see the script's own description.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tf::test {

class MasterStandIn {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    double delay = 0.0;  // seconds before the answer
  };
  struct Request {
    std::string method;
    std::string path;                            // query included
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    int in_flight = 0;  // requests in flight when this one arrived, itself included
  };

  // Keeps its files in `folder`.
  explicit MasterStandIn(const std::filesystem::path& folder);
  ~MasterStandIn();
  MasterStandIn(const MasterStandIn&) = delete;
  MasterStandIn& operator=(const MasterStandIn&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The replies of one path, used in turn, the last one for ever after; a
  // call starts every path of the script from its first reply again.
  void script(const std::string& path, std::vector<Reply> replies);
  static Reply json_reply(int status, const nlohmann::json& body, double delay = 0.0) {
    return Reply{status, body.dump(), delay};
  }

  std::vector<Request> requests() const;
  std::vector<Request> requests_to(const std::string& path) const;
  // Waits until at least `count` requests were recorded; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void write_script();

  std::filesystem::path record_path_;
  std::filesystem::path script_path_;
  std::map<std::string, std::vector<Reply>> paths_;
  int serial_ = 0;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

}  // namespace tf::test
