// Validation with the server's own loader, the atomic save, and the
// first-start defaults snapshot. The configuration holds passwords, so every
// file written here is owner-only: the validation copy, the snapshot and a
// new configuration are created 0600, and a save keeps the mode of the file
// it replaces.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "base/file_replace.h"
#include "host/config_document.h"
#include "host/config_toml_edit.h"
#include "runtime/config_schema.h"

namespace tf::host {

namespace {

// A temporary file made with mkostemps (0600, close on exec), removed when
// the owner goes out of scope.
class OwnerOnlyTempFile {
 public:
  OwnerOnlyTempFile(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix) {
    std::string pattern = (folder / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    fd_ = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd_ < 0) {
      const int error = errno;
      fail(error, "cannot create a temporary file in " + folder.string());
    }
    path_ = pattern;
  }
  ~OwnerOnlyTempFile() {
    close_quietly();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  OwnerOnlyTempFile(const OwnerOnlyTempFile&) = delete;
  OwnerOnlyTempFile& operator=(const OwnerOnlyTempFile&) = delete;

  const std::string& path() const { return path_; }

  void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        fail(error, "cannot write " + path_);
      }
      bytes.remove_prefix(static_cast<size_t>(written));
    }
  }
  // Closes the file (flushed to disk first when it is to outlive a crash);
  // it stays until the owner goes away.
  void finish(bool durable) {
    if (durable && ::fsync(fd_) != 0) {
      const int error = errno;
      fail(error, "cannot flush " + path_);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      const int error = errno;
      fail(error, "cannot close " + path_);
    }
  }
  // Throws the failure in errno, which the caller read at once.
  [[noreturn]] static void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
  }

 private:
  void close_quietly() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::string path_;
};

std::string replace_every(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string save_trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::vector<std::string> port_and_identity_problems(const toml::table& data) {
  std::vector<std::string> problems;
  for (const auto& [section, key] : PORT_KEYS) {
    const toml::table* table = data.get(section) != nullptr ? data.get(section)->as_table() : nullptr;
    const toml::node* node = table != nullptr ? table->get(key) : nullptr;
    if (node == nullptr) continue;
    const std::int64_t minimum = key == "query_port" ? 0 : 1;
    const toml::value<std::int64_t>* port = node->as_integer();
    if (port == nullptr || port->get() < minimum || port->get() > 65535) {
      problems.push_back(
          fmt::format("{}.{} must be a UDP port number between {} and 65535", section, key, minimum));
    }
  }
  const toml::table* server = data.get("server") != nullptr ? data.get("server")->as_table() : nullptr;
  if (server != nullptr) {
    if (const toml::node* name = server->get("name")) {
      if (!name->is_string() || save_trim(name->as_string()->get()).empty()) {
        problems.emplace_back("server.name cannot be empty");
      }
    }
    if (const toml::node* players = server->get("max_players")) {
      const toml::value<std::int64_t>* count = players->as_integer();
      if (count == nullptr || count->get() < 1 || count->get() > 255) {
        problems.emplace_back("server.max_players must be between 1 and 255");
      }
    }
  }
  return problems;
}

ValidationResult refused_result(std::string error) {
  ValidationResult result;
  result.error = std::move(error);
  return result;
}

// True for the keys whose values must never be kept in a snapshot.
bool snapshot_secret_key(const std::vector<std::string>& path, std::string_view key) {
  if (key == "password") return true;
  if (path.size() != 1) return false;
  for (const ConfigKey& entry : config_keys()) {
    if (entry.secret && entry.section == path.front() && entry.key == key) return true;
  }
  return false;
}

const toml::node* first_unblanked_secret(const toml::node& node, std::vector<std::string>& path) {
  if (const toml::table* table = node.as_table()) {
    for (auto&& [key, value] : *table) {
      const std::string name(key.str());
      if (snapshot_secret_key(path, name) && !(value.is_string() && value.as_string()->get().empty()))
        return &value;
      path.push_back(name);
      const toml::node* found = first_unblanked_secret(value, path);
      path.pop_back();
      if (found != nullptr) return found;
    }
  } else if (const toml::array* array = node.as_array()) {
    for (const toml::node& item : *array) {
      if (const toml::node* found = first_unblanked_secret(item, path)) return found;
    }
  }
  return nullptr;
}

}  // namespace

ValidationResult validate_text(std::string_view text, const std::optional<std::filesystem::path>& maps_dir) {
  toml::table data;
  try {
    data = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return refused_result("TOML syntax error: " + toml_error_text(error));
  }
  if (const std::vector<std::string> problems = port_and_identity_problems(data); !problems.empty()) {
    std::string joined;
    for (const std::string& problem : problems) joined += (joined.empty() ? "" : "; ") + problem;
    return refused_result(joined);
  }

  ConfigLoadReport report;
  std::optional<ServerConfig> config;
  std::string temp_path;
  {
    OwnerOnlyTempFile copy(std::filesystem::temp_directory_path(), "tumbleforge-validate-", ".toml");
    temp_path = copy.path();
    copy.write_all(text);
    copy.finish(false);
    // The loader's refusals: its own sentences, and the errors of the
    // catalogues it calls.
    const auto refusal = [&temp_path](const std::exception& error) {
      return refused_result(replace_every(error.what(), temp_path, "config.toml"));
    };
    try {
      config = load_config(copy.path(), report);
    } catch (const ConfigError& error) {
      return refusal(error);
    } catch (const std::logic_error& error) {
      return refusal(error);
    } catch (const std::overflow_error& error) {
      return refusal(error);
    } catch (const std::range_error& error) {
      return refusal(error);
    }
  }
  if (const std::string printed = save_trim(report.printed); !printed.empty()) {
    return refused_result(replace_every(printed, temp_path, "config.toml"));
  }

  ValidationResult result;
  for (const std::string& raw : report.warnings) {
    const std::string warning = replace_every(raw, temp_path, "config.toml");
    if (warning.find("/admin login") != std::string::npos) continue;
    if (std::find(result.warnings.begin(), result.warnings.end(), warning) != result.warnings.end()) continue;
    result.warnings.push_back(warning);
  }
  if (const std::optional<std::string> problem = admin_password_problem(config->admin_password)) {
    result.warnings.push_back(fmt::format(
        "In-game /admin login stays disabled: {} (needs a unique secret of 12+ characters).", *problem));
  }

  if (maps_dir && !config->default_map.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(*maps_dir / (config->default_map + ".vxl"), ec)) {
      return refused_result(
          fmt::format("game.default_map '{}' is not in {}", config->default_map, maps_dir->string()));
    }
  }
  result.ok = true;
  result.config = std::make_shared<const ServerConfig>(std::move(*config));
  return result;
}

ValidationResult ConfigDocument::save(const std::optional<std::filesystem::path>& target,
                                      const std::optional<std::filesystem::path>& maps_dir,
                                      const std::optional<std::string>& text) {
  if (!target && !path_) throw std::invalid_argument("the configuration has no file to be saved to");
  const std::filesystem::path destination = target ? *target : *path_;
  const std::string body = text ? *text : this->text();
  ValidationResult result = validate_text(body, maps_dir);
  if (!result.ok) return result;

  std::filesystem::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::create_directories(folder);
  // The file may hold passwords: a new one is the owner's alone, and one
  // replaced keeps its owner and mode, so it is never more readable than the
  // old. An operator's link to a regular file (one configuration kept in a
  // shared folder) is written through; a pipe, a device or any other link
  // at the path is refused by what it is.
  std::error_code error;
  if (!replace_file(destination, body, error, {.mode = 0600, .keep_mode = true, .durable = true})) {
    throw std::system_error(error, "cannot replace " + destination.string());
  }
  original_text_ = body;
  path_ = destination;
  return result;
}

bool is_secret_key(std::string_view section, std::string_view key) {
  std::vector<std::string> path;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = section.find('.', start);
    path.emplace_back(
        section.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return snapshot_secret_key(path, key);
}

std::string blank_config_secrets(std::string_view text) {
  TomlEditText edit{std::string(text)};
  // Each edit re-parses, so look for the next secret afresh every time.
  while (true) {
    std::vector<std::string> path;
    const toml::node* secret = first_unblanked_secret(edit.root(), path);
    if (secret == nullptr) return edit.text();
    edit.replace_value(*secret, "\"\"");
  }
}

bool write_defaults_snapshot(std::string_view config_text, const std::filesystem::path& snapshot) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(snapshot, ec))) return false;
  const std::string body = blank_config_secrets(config_text);
  std::filesystem::path folder = snapshot.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::create_directories(folder);
  OwnerOnlyTempFile copy(folder, ".defaults-", ".toml");
  copy.write_all(body);
  copy.finish(true);
  // A hard link never replaces an existing file, so a snapshot written by
  // another host instance in the meantime is kept.
  if (::link(copy.path().c_str(), snapshot.c_str()) != 0) {
    const int error = errno;
    if (error == EEXIST) return false;
    OwnerOnlyTempFile::fail(error, "cannot write " + snapshot.string());
  }
  return true;
}

}  // namespace tf::host
