#pragma once

// A plain HTTP/1.1 server on 127.0.0.1 for tests of the outside services:
// each path answers with a scripted reply, anything else is 404. One
// connection at a time, one request per connection, no TLS.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tf::test {

class HttpStub {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    // Extra header lines, each without its line break.
    std::vector<std::string> headers;
  };
  struct Request {
    std::string method;
    std::string path;                            // as sent, query included
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  HttpStub();  // listening on a free loopback port
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path) const;

  void set(const std::string& path, Reply reply);
  void set(const std::string& path, std::string body) {
    Reply reply;
    reply.body = std::move(body);
    set(path, std::move(reply));
  }
  void remove(const std::string& path);

  std::vector<Request> requests() const;
  // How many requests asked for this path.
  size_t hits(const std::string& path) const;

 private:
  void serve();
  void answer(int client);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace tf::test
