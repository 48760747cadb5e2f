/*
 * Resolves model names to shared, immutable models and remembers each outcome. get() and preload()
 * both take paths from an index of the folders that is built once, then hand them to load_key(),
 * which parses without the lock and records under it. Loaded models stay in _models and failed
 * names in _missing, so neither is read again by the same registry. A separate mutex guards the
 * process-wide current registry, which is replaced as a whole.
 */
#include "constructs/prefab_registry.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "base/client_text.h"
#include "base/log.h"
#include "base/pyfmt.h"

namespace tf {
namespace {

Logger& registry_log() {
  return get_logger("server.prefabs");
}

std::string prefab_key(std::string_view name) {
  std::string key(name);
  // std::tolower is undefined for negative values other than EOF, so bytes above 127 must pass
  // through unsigned char first.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

bool kv6_file_name(const std::string& name) {
  // The size test comes first because size() - 4 would wrap around for a shorter name. "Tower.KV6"
  // passes, since the ending is compared in lower case.
  return name.size() >= 4 && prefab_key(std::string_view(name).substr(name.size() - 4)) == ".kv6";
}

std::mutex& current_registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<PrefabRegistry>& current_registry() {
  static std::shared_ptr<PrefabRegistry> registry;
  return registry;
}

}  // namespace

PrefabRegistry::PrefabRegistry(const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    // A folder that cannot be made absolute is kept as given instead of being dropped.
    search_dirs_.push_back(error ? folder : absolute);
  }
}

const PrefabRegistry::FileIndex& PrefabRegistry::file_index() {
  // The index is not refreshed once built, so a file added to a folder later is not found by this
  // registry.
  if (_filenames) return *_filenames;
  FileIndex index;
  for (const auto& folder : search_dirs_) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    // A folder that cannot be opened is skipped, and the remaining ones are still searched.
    if (error) continue;
    // Directory order is the file system's; a sorted listing makes "the
    // first entry met" the same on every machine.
    std::vector<std::filesystem::path> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (error) break;
      std::error_code type_error;
      if (!it->is_regular_file(type_error) || type_error) continue;
      const std::string file_name = it->path().filename().string();
      if (kv6_file_name(file_name)) entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
      const std::string file_name = path.filename().string();
      // emplace() leaves an existing key alone, which is what makes the first folder win. Within
      // one folder "A.kv6" and "a.kv6" share the key "a", and the sort puts "A.kv6" first.
      index.emplace(prefab_key(std::string_view(file_name).substr(0, file_name.size() - 4)), path);
    }
  }
  _filenames = std::move(index);
  return *_filenames;
}

std::string PrefabRegistry::searched_text() const {
  std::string text = "[";
  for (std::size_t i = 0; i < search_dirs_.size(); ++i) {
    if (i > 0) text += ", ";
    text += py_repr(search_dirs_[i].string());
  }
  return text + "]";
}

std::shared_ptr<const PrefabModel> PrefabRegistry::load_key(const std::string& key,
                                                            const std::filesystem::path& path) {
  std::shared_ptr<const PrefabModel> model;
  std::string failure;
  try {
    model = std::make_shared<const PrefabModel>(PrefabModel::load(path));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  std::lock_guard lock(mutex_);
  // Two threads can parse the same file at once. The one that locks second drops its own copy and
  // returns the stored one, so callers share a single instance.
  if (auto found = _models.find(key); found != _models.end()) return found->second;
  if (!model) {
    // A model file is outside input: one line names it and the reason.
    if (_missing.insert(key).second)
      registry_log().warning("Prefab load FAILED: {}: {}", escape_control(path.string()), failure);
    return nullptr;
  }
  _models.emplace(key, model);
  registry_log().info("Prefab loaded: {} ({} blocks) from {}", escape_control(key), model->block_count(),
                      escape_control(path.parent_path().string()));
  return model;
}

std::shared_ptr<const PrefabModel> PrefabRegistry::get(std::string_view name) {
  const std::string key = prefab_key(name);
  std::filesystem::path path;
  {
    std::lock_guard lock(mutex_);
    if (auto found = _models.find(key); found != _models.end()) return found->second;
    if (_missing.contains(key)) return nullptr;
    const FileIndex& index = file_index();
    auto file = index.find(key);
    if (file == index.end()) {
      _missing.insert(key);
      registry_log().warning("Prefab model not found: {} (searched {})", log_text(key), searched_text());
      return nullptr;
    }
    // Copies the path because the index may be read only under the lock, which is released before
    // the file is loaded.
    path = file->second;
  }
  return load_key(key, path);
}

std::size_t PrefabRegistry::preload() {
  std::vector<std::pair<std::string, std::filesystem::path>> todo;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, path] : file_index()) {
      // The work is gathered under the lock and loaded after its release: load_key() locks the
      // same non-recursive mutex and would deadlock otherwise.
      if (!_models.contains(key) && !_missing.contains(key)) todo.emplace_back(key, path);
    }
  }
  for (const auto& [key, path] : todo) load_key(key, path);
  std::lock_guard lock(mutex_);
  return _models.size();
}

void configure_prefab_search_dirs(const std::vector<std::filesystem::path>& folders) {
  if (folders.empty()) throw std::invalid_argument("at least one prefab search directory is required");
  auto registry = std::make_shared<PrefabRegistry>(folders);
  std::lock_guard lock(current_registry_mutex());
  // Whoever still holds the previous registry keeps it alive and goes on using it; only later
  // get_registry() calls see the new one.
  current_registry() = std::move(registry);
}

std::shared_ptr<PrefabRegistry> get_registry() {
  std::lock_guard lock(current_registry_mutex());
  auto& registry = current_registry();
  // The constructor makes "prefabs" absolute at this first call, so a later change of the working
  // folder does not move it.
  if (!registry) registry = std::make_shared<PrefabRegistry>(std::vector<std::filesystem::path>{"prefabs"});
  return registry;
}

}  // namespace tf
