/*
 * Turns a folder of Lua files into loaded plugins, in two layers. The lower one resolves the
 * folder, gathers and sorts its candidates, and checks each file's place, name and permissions
 * before its code runs. The upper one builds the allow and deny sets and passes two callbacks
 * down: one judges a file by its stem, the other judges each class and hands it to the manager. A
 * file's classes are visited before the next file is run, so their on_load calls finish before
 * later plugin code starts.
 */
#include "admin/plugin_loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include <openssl/evp.h>
#include <utf8proc.h>

#include "admin/lua_plugins.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "gamedata/text_forms.h"

namespace tf {
namespace {

Logger& plugin_loader_log() {
  static Logger& logger = get_logger("admin.plugin_loader");
  return logger;
}

constexpr std::size_t PLUGIN_MODULE_DIGEST_HEX_DIGITS = 12;
constexpr std::string_view PLUGIN_BASE_STEM = "base_plugin";

// Plugins are code run with the server's rights: a file or folder that
// another user could change is refused. Root's own files are trusted.
bool plugin_path_writable_by_others(const std::filesystem::path& path) {
  // stat follows symbolic links, so the target is judged. A path that cannot be examined counts as
  // writable and is refused.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return true;
  if ((info.st_mode & S_IWOTH) != 0) return true;
  // Group write is tolerated for the process's own effective group: a file of mode 0664 owned by
  // the server's user passes with that group and is refused with another.
  if ((info.st_mode & S_IWGRP) != 0 && info.st_gid != ::getegid()) return true;
  return info.st_uid != ::geteuid() && info.st_uid != 0;
}

bool plugin_path_inside(const std::filesystem::path& file, const std::filesystem::path& root) {
  // Compares whole path components, not characters: under the root /srv/plugins,
  // /srv/plugins/a.lua is inside and /srv/plugins-old/a.lua is not. The root itself does not count
  // as inside. Both paths must already be canonical.
  auto [root_end, file_at] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return root_end == root.end() && file_at != file.end();
}

std::set<std::string> plugin_identity_set(const std::vector<std::string>& entries) {
  std::set<std::string> out;
  for (const std::string& entry : entries) {
    std::string identity = plugin_identity(entry);
    // Blank entries are dropped, so an allowlist of blanks gives an empty set, which
    // load_external_plugins treats as no allowlist.
    if (!identity.empty()) out.insert(std::move(identity));
  }
  return out;
}

}  // namespace

std::string plugin_identity(std::string_view text) {
  const std::string_view trimmed = text_forms::strip(text);
  // utf8proc_map allocates the result with malloc and the caller must free it, hence the copy and
  // std::free below. Full case folding can change the length: "Straße" and "STRASSE" both become
  // "strasse".
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(trimmed.data()),
                   static_cast<utf8proc_ssize_t>(trimmed.size()), &folded, UTF8PROC_CASEFOLD);
  if (length < 0) return text_forms::lower(trimmed);  // not UTF-8: ASCII folding only
  std::string out(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(length));
  std::free(folded);
  return out;
}

std::string plugin_module_name(const std::filesystem::path& resolved_file) {
  const std::string text = resolved_file.string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_Digest(text.data(), text.size(), digest, &digest_length, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  // Each digest byte gives two digits, high half first (0x3A becomes "3a"), so 6 bytes fill the 12
  // digits.
  for (unsigned int i = 0; i < digest_length && hex.size() < PLUGIN_MODULE_DIGEST_HEX_DIGITS; ++i) {
    hex += HEX[digest[i] >> 4];
    hex += HEX[digest[i] & 0x0F];
  }
  return std::string(PLUGIN_MODULE_PREFIX) + resolved_file.stem().string() + "_" + hex;
}

void discover_plugin_classes(TumbleforgeServer& server, const std::filesystem::path& directory,
                             const std::function<bool(const std::string& stem)>& admit_file,
                             const std::function<void(const PluginClass&)>& visit) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path root = fs::canonical(fs::absolute(directory, error), error);
  if (error || !fs::is_directory(root, error)) {
    plugin_loader_log().debug("No plugin folder at {}", escape_control(directory.string()));
    return;
  }
  if (plugin_path_writable_by_others(root)) {
    plugin_loader_log().error("Ignoring plugin folder writable by other users: {}",
                              escape_control(root.string()));
    return;
  }

  std::vector<fs::path> files;
  // An error while listing ends the loop; the files gathered until then are still processed below.
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (path.extension() != LUA_PLUGIN_EXTENSION) continue;
    const std::string name = path.filename().string();
    if (name.starts_with('_') || path.stem() == PLUGIN_BASE_STEM) continue;
    files.push_back(path);
  }
  if (error)
    plugin_loader_log().error("Cannot list the plugin folder {}: {}", escape_control(root.string()),
                              error.message());
  // Directory order is unspecified, and load order becomes dispatch order, so the files are
  // sorted. The comparison is by bytes: Zed.lua comes before alpha.lua.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });

  for (const fs::path& file : files) {
    std::error_code resolve_error;
    const fs::path resolved = fs::canonical(file, resolve_error);
    if (resolve_error || !fs::is_regular_file(resolved, resolve_error)) {
      plugin_loader_log().error("Unable to prepare a plugin module for {}", escape_control(file.string()));
      continue;
    }
    if (!plugin_path_inside(resolved, root)) {
      plugin_loader_log().error("Ignoring plugin outside configured root: {}", escape_control(file.string()));
      continue;
    }
    // The filter sees the name of the folder entry, not of a link's target: a link a.lua to b.lua
    // is judged as "a", while its module name is built from "b".
    const std::string stem = file.stem().string();
    if (!admit_file(stem)) continue;
    if (plugin_path_writable_by_others(resolved)) {
      plugin_loader_log().error("Ignoring plugin writable by other users: {}",
                                escape_control(resolved.string()));
      continue;
    }
    const std::string module_name = plugin_module_name(resolved);
    std::vector<PluginClass> classes;
    // A std::exception here costs this file alone. The visits stay outside the block, so whatever
    // visit throws reaches the caller.
    try {
      classes = load_lua_plugin_module(server, resolved, module_name, stem);
    } catch (const std::exception& load_error) {
      plugin_loader_log().error("Failed to import plugin module {}\n{}", escape_control(module_name),
                                escape_control(load_error.what(), LineBreaks::kept));
      continue;
    }
    for (const PluginClass& plugin_class : classes) visit(plugin_class);
  }
}

int load_external_plugins(PluginManager& manager, const std::filesystem::path& folder,
                          const std::vector<std::string>& allowlist,
                          const std::vector<std::string>& denylist) {
  const std::set<std::string> allowed = plugin_identity_set(allowlist);
  const std::set<std::string> denied = plugin_identity_set(denylist);
  // A file refused by its stem is never run; its classes could only be refused.
  const auto admit_file = [&](const std::string& stem) {
    const std::string identity = plugin_identity(stem);
    if (denied.contains(identity)) {
      plugin_loader_log().info("Plugin {} disabled by denylist", stem);
      return false;
    }
    return allowed.empty() || allowed.contains(identity);
  };
  int loaded = 0;
  const auto visit = [&](const PluginClass& plugin_class) {
    const std::string stem = plugin_identity(plugin_class.file_stem);
    const std::string name = plugin_identity(plugin_class.plugin_name);
    // A file admitted by its stem may still define a class whose plugin name is denied, so both
    // are tested. Deny is tested first and wins over allow.
    if (denied.contains(stem) || denied.contains(name)) {
      plugin_loader_log().info("Plugin {} disabled by denylist", plugin_class.file_stem);
      return;
    }
    if (!allowed.empty() && !allowed.contains(stem) && !allowed.contains(name)) return;
    if (manager.load_plugin(plugin_class)) ++loaded;
  };
  discover_plugin_classes(manager.server(), folder, admit_file, visit);
  return loaded;
}

}  // namespace tf
