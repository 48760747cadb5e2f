/*
 * Checks where a child server may report its lifecycle and writes that report as a small JSON
 * file. A record comes only from the factory functions, which give nothing when a check fails, so
 * publishing works from a path, session and port that have already passed. Each publish checks the
 * state name, builds the whole text and hands it to the file replacement together with a temporary
 * path. A failed write is logged through a cause filter that copies of the record share, and never
 * reaches the caller as an error code.
 */
#include "core/native_host_status.h"

#include <fmt/format.h>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "base/file_kind.h"
#include "base/file_replace.h"
#include "base/log.h"
#include "base/pyfmt.h"

namespace tf {
namespace {

// The length limit counts the prefix, and "session-" with nothing after it passes. Dots and
// slashes are refused, so an accepted name is always a single folder name.
bool native_host_session_ok(std::string_view session) {
  if (!session.starts_with("session-") || session.size() > NATIVE_HOST_SESSION_MAX_CHARS) return false;
  for (const char c : session) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A JSON string of text that is known to hold no quote, backslash or control.
std::string native_host_json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::optional<NativeHostStatus> NativeHostStatus::from_values(std::string_view status_path, std::string_view session,
                                                              int port, std::string_view mode) {
  const std::filesystem::path path(status_path);
  if (status_path.empty() || !path.is_absolute()) return std::nullopt;
  if (path.filename() != NATIVE_HOST_STATUS_FILE) return std::nullopt;
  // For session "session-a1" the path must end in session-a1/host-status.json.
  if (path.parent_path().filename() != session) return std::nullopt;
  if (!native_host_session_ok(session)) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  NativeHostStatus status;
  status.path_ = path;
  status.session_ = std::string(session);
  status.port_ = port;
  status.mode_ = std::string(mode);
  return status;
}

std::optional<NativeHostStatus> NativeHostStatus::from_environment(int port, std::string_view mode) {
  // getenv needs a terminated string, which a string_view does not promise, hence the std::string.
  const char* path = std::getenv(std::string(NATIVE_HOST_STATUS_ENV).c_str());
  const char* session = std::getenv(std::string(NATIVE_HOST_SESSION_ENV).c_str());
  // Must come before from_values, because a string_view cannot be built from a null pointer.
  if (path == nullptr || session == nullptr) return std::nullopt;
  return from_values(path, session, port, mode);
}

std::string NativeHostStatus::json(std::string_view state) const {
  return fmt::format("{{\"schema_version\": 1, \"session\": {}, \"port\": {}, \"mode\": {}, \"state\": {}}}",
                     native_host_json_text(session_), port_, native_host_json_text(mode_),
                     native_host_json_text(state));
}

void NativeHostStatus::check_state(std::string_view state) {
  if (state != "starting" && state != "ready" && state != "stopping" && state != "stopped" && state != "failed") {
    throw std::invalid_argument("unknown native host state: " + std::string(state));
  }
}

void NativeHostStatus::publish(std::string_view state) const {
  check_state(state);
  const std::string text = json(state);
  std::filesystem::path temporary = path_;
  // Gives host-status.tmp in the same folder as the target.
  temporary.replace_extension(".tmp");
  std::error_code ec;
  if (replace_file(path_, text, ec, {.temporary = temporary})) {
    refusals_->went_through();
    return;
  }
  // Each of the four states meets the same refusal: said once per cause, on one line.
  const std::string why = write_failure_text(path_, temporary, ec);
  if (refusals_->failed(why))
    get_logger("Tumbleforge")
        .warning("Could not publish native host status to {}: {}", escape_control(path_.string()),
                 escape_control(why));
}

}  // namespace tf
