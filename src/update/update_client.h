#pragma once

// Fetching the update manifest, the start-up release notice, the verified
// download of the server package and the `--update` command.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "update/update_manifest.h"

namespace tf {

class Logger;
struct ServerConfig;

inline constexpr std::chrono::seconds UPDATE_MANIFEST_TIMEOUT{6};
inline constexpr std::chrono::seconds UPDATE_DOWNLOAD_TIMEOUT{30};
inline constexpr std::size_t UPDATE_MANIFEST_LIMIT = 1'048'576;
inline constexpr std::size_t UPDATE_CHUNK_SIZE = 65'536;
inline constexpr std::string_view UPDATE_USER_AGENT = "Tumbleforge-Server-Update";
inline constexpr std::string_view UPDATE_CHECK_THREAD_NAME = "Tumbleforge-update-check";

// An outage: no connection, a time-out, an HTTP error status.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives a response body piece by piece; returning false stops the
// transfer (the receiver keeps its own reason).
using BodySink = std::function<bool(std::span<const char> piece)>;
// One GET of an address with a time-out per network operation. Returns once
// the body is complete or the sink stopped it; throws NetworkError.
using UrlOpener =
    std::function<void(const std::string& url, std::chrono::milliseconds timeout, const BodySink& sink)>;

// The real network access (libcurl): http and https only, redirects only to
// https.
void open_url(const std::string& url, std::chrono::milliseconds timeout, const BodySink& sink);
// The same, stopped within about a second once `cancel` is set.
void open_url_cancellable(const std::string& url, std::chrono::milliseconds timeout, const BodySink& sink,
                          const std::atomic<bool>& cancel);

nlohmann::json fetch_manifest(const std::string& url, std::chrono::milliseconds timeout,
                              const UrlOpener& opener = open_url);
// The newer server release, or nullopt when this server is up to date.
std::optional<ServerRelease> check_for_update(std::string_view current, const std::string& url,
                                              std::chrono::milliseconds timeout,
                                              const UrlOpener& opener = open_url);

// The start-up notice thread. It touches nothing but its logger and never
// logs after this handle has gone, so the logging runtime may stop behind it.
// Going away also stops its network request, and waits briefly for that so
// the process does not exit under a transfer.
class UpdateNotice {
 public:
  struct State;
  explicit UpdateNotice(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~UpdateNotice();
  UpdateNotice(const UpdateNotice&) = delete;
  UpdateNotice& operator=(const UpdateNotice&) = delete;

  // From now on the check logs nothing (the destructor does this too).
  void abandon();
  // True once the check has finished (within the time allowed).
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<State> state_;
};

// nullptr when update checks are switched off. Without an opener the check
// uses open_url, cancelled when the handle goes.
std::unique_ptr<UpdateNotice> start_background_check(const ServerConfig& config, std::string current,
                                                     Logger& log, UrlOpener opener = {});

// The verified archive in download_dir; throws UpdateError.
std::filesystem::path download_verified(const ServerRelease& release,
                                        const std::filesystem::path& download_dir, std::ostream& out,
                                        const UrlOpener& opener = open_url);

// The `--update` command below the application root; the process exit code.
int run_update(const std::filesystem::path& root, std::string_view current, const std::string& url,
               std::ostream& out, const UrlOpener& opener = open_url);

}  // namespace tf
