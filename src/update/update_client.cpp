/*
 * Checks a manifest for a newer server release, and downloads, verifies and stages its package.
 * Both the background check and the update command go through check_for_update(), which fetches
 * the manifest through an opener that pushes the body piece by piece into a sink. A download is
 * hashed while it streams into a partial file, which takes its final name only after size and
 * digest match; otherwise the next mirror is tried. The background check runs on a detached thread
 * that shares a small state block with its UpdateNotice, so either side may end first.
 */
#include "update/update_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "base/file_append.h"
#include "base/file_kind.h"
#include "base/file_remove.h"
#include "base/log.h"
#include "base/outliving_threads.h"
#include "base/pyfmt.h"
#include "runtime/config.h"
#include "update/curl_sockets.h"
#include "update/update_staging.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

// Handed to curl as a raw pointer; it and what it points to must outlive curl_easy_perform(). The
// stopped flag tells a refusal by the sink apart from a real transfer error.
struct CurlTransfer {
  const BodySink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  bool stopped = false;
};

// A non-zero return makes curl abort the transfer, which then surfaces as a NetworkError.
int curl_update_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<CurlTransfer*>(user);
  return transfer->cancel != nullptr && transfer->cancel->load() ? 1 : 0;
}

size_t curl_update_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<CurlTransfer*>(user);
  const size_t bytes = size * count;
  if (!(*transfer->sink)(std::span<const char>(data, bytes))) {
    transfer->stopped = true;
    // Reporting fewer bytes than were delivered is how a write callback tells curl to stop.
    return 0;
  }
  return bytes;
}

// Global initialisation is not thread-safe in every libcurl build, and requests may start on
// several threads, so it runs exactly once.
void curl_update_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Feed it with update(), then call hexdigest() once: finalising ends the digest, and the context
// is not started again.
class Sha256Digest {
 public:
  Sha256Digest() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
      throw UpdateError("cannot start a SHA-256 digest");
    }
  }
  ~Sha256Digest() { EVP_MD_CTX_free(context_); }
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;

  void update(std::span<const char> bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
  std::string hexdigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    // Writes the high half of each byte first, so 0xa5 becomes "a5". The text is lower case and is
    // compared as it stands with the manifest's digest.
    for (unsigned int i = 0; i < length; ++i) {
      text += HEX[digest[i] >> 4];
      text += HEX[digest[i] & 15];
    }
    return text;
  }

 private:
  EVP_MD_CTX* context_;
};

std::string errno_text(int error) {
  return std::strerror(error);
}

// The file's SHA-256 when it is a regular file of exactly `size` bytes. A
// pipe is opened without waiting for its writer, and refused.
std::optional<std::string> verified_file_digest(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // Checking the open descriptor rather than the path means the file tested is the very one read
  // below, even if the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  Sha256Digest digest;
  std::vector<char> buffer(UPDATE_CHUNK_SIZE);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // A signal can interrupt the read before any data arrives; that is no failure, so it is tried
    // again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      if (got < 0) return std::nullopt;
      break;
    }
    total += static_cast<std::uint64_t>(got);
    // Stops as soon as the file proves too long, so an oversized file is not read to its end.
    if (total > size) {
      ::close(fd);
      return std::nullopt;
    }
    digest.update(std::span<const char>(buffer.data(), static_cast<size_t>(got)));
  }
  if (total != size) return std::nullopt;
  return digest.hexdigest();
}

// The download streams to its own file as it comes (a package is up to
// tens of MiB: never whole in memory), and is renamed over the destination
// only once it is whole. The partial file's name is ours: whatever was left
// there goes first, and it is made anew, never through a link.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    // O_EXCL makes the open fail if anything still has this name, which also covers an unlink that
    // did not work.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd_ < 0) throw UpdateError("cannot create " + path_.string() + ": " + errno_text(errno));
  }
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    // Any exception before the rename ends here, so a failed mirror leaves no partial file for the
    // next one to meet.
    if (!kept_) {
      std::error_code ec;
      remove_regular_file(path_, ec);
    }
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // errno on failure, 0 on success.
  int write(std::span<const char> bytes) {
    std::error_code error;
    return write_all(fd_, std::string_view(bytes.data(), bytes.size()), error) ? 0 : error.value();
  }
  void finish_as(const fs::path& destination) {
    // The member is cleared before the close, so the destructor cannot close the same number again
    // after it may have been reused for another file.
    const int fd = fd_;
    fd_ = -1;
    // The data is flushed before the rename, so that a crash does not leave the final name on
    // contents that never reached the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw UpdateError("cannot write " + path_.string());
    // Only a regular file at the destination is replaced.
    if (const std::error_code error = check_regular_or_none(destination)) {
      throw UpdateError("cannot replace " + destination.string() + ": " + error.message());
    }
    // Both names are in the same directory, so this is a single replacement and not a copy. It
    // throws on failure, leaving kept_ false so that the partial file is removed.
    fs::rename(path_, destination);
    kept_ = true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

fs::path download_from_mirror(const ServerRelease& release, const std::string& url,
                              const fs::path& destination, const UrlOpener& opener) {
  PartialFile partial(fs::path(destination).concat(".partial"));
  Sha256Digest digest;
  std::uint64_t received = 0;
  std::optional<std::string> failure;
  // A refusal stores its reason here and returns false. The opener then returns normally, so the
  // reason has to be checked and thrown after the call.
  const BodySink sink = [&](std::span<const char> piece) {
    received += piece.size();
    // Counting comes before hashing and writing, so the partial file cannot grow past the declared
    // size. With 100 bytes declared, a piece that brings the total to 101 is not written at all.
    if (received > release.size) {
      failure = "more than the declared " + std::to_string(release.size) + " bytes";
      return false;
    }
    digest.update(piece);
    if (const int error = partial.write(piece); error != 0) {
      failure = "cannot write " + destination.filename().string() + ".partial: " + errno_text(error);
      return false;
    }
    return true;
  };
  opener(url, UPDATE_DOWNLOAD_TIMEOUT, sink);
  // This comes before the size test because a refused transfer has a wrong count as well, and its
  // stored reason says more.
  if (failure) throw UpdateError(*failure);
  if (received != release.size) {
    throw UpdateError("size " + std::to_string(received) + " instead of " + std::to_string(release.size));
  }
  const std::string computed = digest.hexdigest();
  // The file gets its final name only past this point, so a package found under that name had the
  // right size and digest when it was put there.
  if (computed != release.sha256) throw UpdateError("SHA-256 mismatch (" + computed + ")");
  partial.finish_as(destination);
  return destination;
}

std::string notice_suffix(const ServerRelease& release) {
  return release.required ? " - REQUIRED: clients of this release need it" : "";
}

void perform_update_request(const std::string& url, std::chrono::milliseconds timeout, const BodySink& sink,
                            const std::atomic<bool>* cancel) {
  curl_update_global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw NetworkError("cannot start a network request");
  CurlTransfer transfer{.sink = &sink, .cancel = cancel};
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string agent = "User-Agent: " + std::string(UPDATE_USER_AGENT);
  curl_slist* headers = curl_slist_append(nullptr, agent.c_str());
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  // Curl does not copy the header list, so this owner must live until the request is done.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  // The stall limit takes whole seconds, so the time-out is rounded up: 1500 ms gives 2, and 0 is
  // raised to 1.
  const long seconds = std::max<long>(1, static_cast<long>((timeout.count() + 999) / 1000));

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A mirror may send us on, but only to an encrypted address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Statuses of 400 and above become errors, so a server's error page is not taken for a manifest
  // or package.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // Requests may run on a background thread, where curl's signal-based time-outs would disturb the
  // rest of the process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  open_curl_sockets_close_on_exec(h);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // The time-out bounds each wait for data, not the whole transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(UPDATE_CHUNK_SIZE));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &curl_update_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  if (cancel != nullptr) {
    // Curl calls the progress function only when this switch is off; without it a cancel would go
    // unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &curl_update_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  }
  const CURLcode result = curl_easy_perform(h);
  // Tested before the result, because curl reports a refused piece as a write error. The caller's
  // sink already knows why it stopped, so this counts as a normal return.
  if (transfer.stopped) return;
  if (result != CURLE_OK) {
    throw NetworkError(error_text[0] != '\0' ? std::string(error_text)
                                             : std::string(curl_easy_strerror(result)));
  }
}

void name_update_thread() {
  // The kernel keeps 15 bytes of a thread's name.
  const std::string name(UPDATE_CHECK_THREAD_NAME.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

void open_url(const std::string& url, std::chrono::milliseconds timeout, const BodySink& sink) {
  perform_update_request(url, timeout, sink, nullptr);
}

// The flag is read throughout the transfer and must outlive the call.
void open_url_cancellable(const std::string& url, std::chrono::milliseconds timeout, const BodySink& sink,
                          const std::atomic<bool>& cancel) {
  perform_update_request(url, timeout, sink, &cancel);
}

// Collects the whole body in memory, which the size limit keeps bounded. A bad address, an
// oversized body and text that is not JSON all become ManifestError, so callers can tell a broken
// manifest from a network failure.
nlohmann::json fetch_manifest(const std::string& url, std::chrono::milliseconds timeout,
                              const UrlOpener& opener) {
  if (!acceptable_url(url)) throw ManifestError("manifest URL must use https: " + url);
  std::string body;
  bool too_large = false;
  opener(url, timeout, [&](std::span<const char> piece) {
    // Tested before appending, so the body does not pass the limit even for a moment.
    if (body.size() + piece.size() > UPDATE_MANIFEST_LIMIT) {
      too_large = true;
      return false;
    }
    body.append(piece.data(), piece.size());
    return true;
  });
  if (too_large) throw ManifestError("manifest is larger than 1 MiB");
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& error) {
    throw ManifestError(std::string("manifest is not JSON: ") + error.what());
  }
}

// An empty result means either that the manifest offers no release or that its version is not
// newer than the current one. Failures are thrown and do not look like being up to date.
std::optional<ServerRelease> check_for_update(std::string_view current, const std::string& url,
                                              std::chrono::milliseconds timeout, const UrlOpener& opener) {
  std::optional<ServerRelease> release = parse_manifest(fetch_manifest(url, timeout, opener));
  if (!release || !is_newer(release->version, current)) return std::nullopt;
  return release;
}

// Owned jointly by the notice and the thread. The mutex guards abandoned and finished, while
// cancel is atomic because the transfer polls it without the lock.
struct UpdateNotice::State {
  std::mutex mutex;
  std::condition_variable finished_signal;
  std::atomic<bool> cancel{false};
  bool abandoned = false;
  bool finished = false;
};

// Cancels first, so the wait is usually short. If the thread is still busy after two seconds it
// carries on alone, with its own share of the state.
UpdateNotice::~UpdateNotice() {
  abandon();
  (void)wait_for(std::chrono::seconds(2));
}

// The thread logs while holding this same mutex. Once this returns, its message has either been
// written or will not be, and the logger is no longer used by the check.
void UpdateNotice::abandon() {
  std::lock_guard lock(state_->mutex);
  state_->abandoned = true;
  state_->cancel = true;
}

bool UpdateNotice::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate covers a check that finished before the wait began as well as spurious wake-ups.
  // The result is false if time runs out first.
  return state_->finished_signal.wait_for(lock, timeout, [this] { return state_->finished; });
}

// Returns null when checks are disabled, so callers must expect that. The logger is held by
// reference and must live until the notice is abandoned.
std::unique_ptr<UpdateNotice> start_background_check(const ServerConfig& config, std::string current,
                                                     Logger& log, UrlOpener opener) {
  if (!config.update_check_enabled) return nullptr;
  std::string url = config.update_manifest_url;
  if (url.empty()) url = ServerConfig{}.update_manifest_url;
  auto state = std::make_shared<UpdateNotice::State>();
  if (!opener) {
    // The raw pointer stays valid because the thread's lambda holds the shared state for as long
    // as it holds this opener. An opener supplied by the caller does not see the cancel flag.
    opener = [cancel = &state->cancel](const std::string& address, std::chrono::milliseconds timeout,
                                       const BodySink& sink) {
      open_url_cancellable(address, timeout, sink, *cancel);
    };
  }
  start_outliving_thread("update check", [state, url = std::move(url), current = std::move(current), &log,
                                          opener = std::move(opener)] {
    name_update_thread();
    // Stays at debug unless a result raises it, so a server without network access does not warn
    // about each skipped check.
    LogLevel level = LogLevel::debug;
    std::string message;
    try {
      if (std::optional<ServerRelease> release =
              check_for_update(current, url, UPDATE_MANIFEST_TIMEOUT, opener)) {
        level = LogLevel::warning;
        message = fmt::format(
            "New Tumbleforge server version {} available (current {}){}. Run 'Tumbleforge --update' to "
            "download "
            "and stage it.",
            escape_control(release->version), current, notice_suffix(*release));
      } else {
        level = LogLevel::info;
        message = fmt::format("Tumbleforge server {} is up to date", current);
      }
    } catch (const ManifestError& error) {
      // This handler stands before the general one so that a malformed manifest is raised to a
      // warning.
      level = LogLevel::warning;
      message =
          fmt::format("Update manifest {} is invalid: {}", escape_control(url), escape_control(error.what()));
    } catch (const std::exception& error) {
      message = fmt::format("Update check skipped: {}", escape_control(error.what()));
    } catch (...) {
      message = "Update check skipped: unknown error";
    }
    // The lock spans both the abandoned test and the log call; releasing it between them would let
    // abandon() return while a message is still on its way.
    std::lock_guard lock(state->mutex);
    if (!state->abandoned && log.enabled_for(level)) log.log(level, std::move(message));
    state->finished = true;
    state->finished_signal.notify_all();
  }).detach();
  return std::make_unique<UpdateNotice>(state);
}

fs::path download_verified(const ServerRelease& release, const fs::path& download_dir, std::ostream& out,
                           const UrlOpener& opener) {
  fs::create_directories(download_dir);
  const fs::path destination = download_dir / release.package;
  std::error_code ec;
  // symlink_status() does not follow links, so a link under this name is not reused as an earlier
  // download.
  if (fs::is_regular_file(fs::symlink_status(destination, ec))) {
    // An unreadable file or one of the wrong size gives no digest, which compares unequal and
    // leads to a fresh download.
    if (verified_file_digest(destination, release.size) == release.sha256) {
      out << "Using the already verified " << escape_control(destination.filename().string()) << '\n'
          << std::flush;
      return destination;
    }
  }
  if (!remove_regular_file(destination, ec)) {
    throw UpdateError("cannot replace " + destination.string() + ": " + ec.message());
  }

  std::vector<std::string> failures;
  for (const std::string& url : release.urls) {
    // The manifest's texts come from the network.
    out << "Downloading " << escape_control(release.package) << " from " << escape_control(url) << '\n'
        << std::flush;
    try {
      // The first mirror to deliver a matching package ends the loop. A failure is noted and the
      // next one starts again from an empty partial file.
      return download_from_mirror(release, url, destination, opener);
    } catch (const std::exception& error) {
      failures.push_back(escape_control(url) + ": " + escape_control(error.what()));
      out << "  failed: " << escape_control(error.what()) << '\n' << std::flush;
    }
  }
  // With no mirrors listed the loop does nothing, and this is thrown with no failures beneath it.
  std::string text = "every mirror failed:";
  for (const std::string& failure : failures) text += "\n  " + failure;
  throw UpdateError(text);
}

// Returns 0 when the server is up to date or the new version is staged, and 1 when the check,
// download or staging fails. Errors are printed to the given stream and not thrown on.
int run_update(const fs::path& root, std::string_view current, const std::string& url, std::ostream& out,
               const UrlOpener& opener) {
  const std::string manifest_url = url.empty() ? ServerConfig{}.update_manifest_url : url;
  std::optional<ServerRelease> release;
  try {
    release = check_for_update(current, manifest_url, UPDATE_MANIFEST_TIMEOUT, opener);
  } catch (const std::exception& error) {
    out << "Update check failed: " << escape_control(error.what()) << '\n' << std::flush;
    return 1;
  }
  if (!release) {
    out << "Tumbleforge server " << current << " is up to date.\n" << std::flush;
    return 0;
  }
  out << "New server version " << escape_control(release->version) << " available (current " << current
      << ").\n"
      << std::flush;
  fs::path staged;
  try {
    const fs::path archive = download_verified(*release, root / "update" / "download", out, opener);
    staged = stage_update(root, *release, archive);
    // The update is staged by now, so failing to delete the archive is ignored. If staging throws,
    // the archive stays and a later run can reuse it after checking its digest again.
    std::error_code ec;
    remove_regular_file(archive, ec);
  } catch (const std::exception& error) {
    // Line breaks are kept because the message may list one failed mirror per line.
    out << "Update failed: " << escape_control(error.what(), LineBreaks::kept) << '\n' << std::flush;
    return 1;
  }
  std::string keep;
  for (const std::string& entry : release->preserve)
    keep += (keep.empty() ? "" : ", ") + escape_control(entry);
  // A release that names nothing to preserve still reminds the administrator of the configuration
  // file.
  if (keep.empty()) keep = "config.toml";
  out << "Verified and staged at: " << escape_control(staged.string()) << '\n'
      << "Nothing was replaced. To install it, stop the server, then copy that folder over this one,\n"
      << "keeping your " << keep << " (see docs/ADMIN_GUIDE.md).\n"
      << std::flush;
  return 0;
}

}  // namespace tf
