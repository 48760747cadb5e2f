#pragma once

// The lifecycle file a game client reads when it starts a server for a
// player-hosted room: it names a session folder of its own in the child's
// environment. Only lifecycle data is written, never an identity or a credential.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/once_per_cause.h"

namespace tf {

inline constexpr std::string_view NATIVE_HOST_STATUS_ENV = "JOP_NATIVE_HOST_STATUS";
inline constexpr std::string_view NATIVE_HOST_SESSION_ENV = "JOP_NATIVE_HOST_SESSION";
inline constexpr std::string_view NATIVE_HOST_STATUS_FILE = "host-status.json";
inline constexpr std::size_t NATIVE_HOST_SESSION_MAX_CHARS = 128;

class NativeHostStatus {
 public:
  // A record only when the path is absolute, names host-status.json inside a
  // folder named like the session, the session name is "session-" followed by
  // ASCII letters, digits and "-" (128 characters at most) and the port is
  // 1..65535; nothing otherwise.
  static std::optional<NativeHostStatus> from_values(std::string_view status_path, std::string_view session,
                                                     int port, std::string_view mode);
  static std::optional<NativeHostStatus> from_environment(int port, std::string_view mode);

  // "starting", "ready", "stopping", "stopped" or "failed"; any other state
  // throws std::invalid_argument.
  static void check_state(std::string_view state);
  // Writes the file at once, after check_state. A file-system error is
  // logged, once per cause for this record and its copies, and ignored.
  void publish(std::string_view state) const;

  std::string json(std::string_view state) const;

  const std::filesystem::path& path() const { return path_; }
  const std::string& session() const { return session_; }
  int port() const { return port_; }
  const std::string& mode() const { return mode_; }

 private:
  std::filesystem::path path_;
  std::string session_;
  int port_ = 0;
  std::string mode_;
  // Shared by the copies the writer's thread is handed.
  std::shared_ptr<OncePerCause> refusals_ = std::make_shared<OncePerCause>();
};

}  // namespace tf
