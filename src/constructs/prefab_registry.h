#pragma once

// Construct models by name. One registry is current for the whole process;
// the server installs it at start over its prefab folders and loads every
// model file there at once, so no lookup on the gameplay thread or the
// map-creator preparation worker ever reads a file. Lookups ignore letter
// case; when two folders hold the same name the first folder wins.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "voxel/kv6.h"

namespace tf {

using PrefabModel = voxel::KV6;

class PrefabRegistry {
 public:
  // The folders are searched in the given order, made absolute.
  explicit PrefabRegistry(const std::vector<std::filesystem::path>& folders);

  // The model of that name, or null. A name without a loadable model is
  // logged the first time it is asked for and answered silently after that.
  std::shared_ptr<const PrefabModel> get(std::string_view name);

  // Loads every model file of the folders that is not loaded yet; answers
  // how many models the registry holds afterwards. A malformed file is
  // refused with one warning and counts as missing.
  std::size_t preload();

  const std::vector<std::filesystem::path>& search_dirs() const { return search_dirs_; }

 private:
  using FileIndex = std::map<std::string, std::filesystem::path>;
  // Lists the folders once (caller holds the lock).
  const FileIndex& file_index();
  // Reads one file outside the lock and records the model or the failure.
  std::shared_ptr<const PrefabModel> load_key(const std::string& key, const std::filesystem::path& path);
  std::string searched_text() const;

  std::vector<std::filesystem::path> search_dirs_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const PrefabModel>> _models;
  std::set<std::string> _missing;
  std::optional<FileIndex> _filenames;
};

// Installs a new, empty registry over the folders. Throws
// std::invalid_argument without a folder.
void configure_prefab_search_dirs(const std::vector<std::filesystem::path>& folders);
// The current registry; a default one over "prefabs" below the working
// folder when none was configured.
std::shared_ptr<PrefabRegistry> get_registry();

}  // namespace tf
