#include "world/map_catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>

#include "base/file_identity.h"
#include "base/log.h"
#include "bots/records/zlib_and_digest.h"
#include "gamedata/modes.h"
#include "world/map_metadata.h"

namespace tf::map_catalogue {

namespace {

using json = nlohmann::json;

Logger& logger() {
  return get_logger("server.map_metadata");
}

constexpr std::pair<std::string_view, std::string_view> PLAYLISTS[] = {
    {"ctf", "ctf"},      {"cctf", "classic"},  {"dem", "demolition"}, {"dia", "diamond"},
    {"mh", "multihill"}, {"oc", "occupation"}, {"tc", "tc"},          {"tdm", "tdm"},
    {"vip", "vip"},      {"zom", "zombie"},    {"tut", "tutorial"},   {"ugc", "ugc"}};

// A field counts as true when it is true, a non-zero number, or a non-empty
// text, list or object.
bool truthy(const json* value, bool fallback) {
  if (value == nullptr) return fallback;
  switch (value->type()) {
    case json::value_t::boolean:
      return value->get<bool>();
    case json::value_t::number_integer:
      return value->get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return value->get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return value->get<double>() != 0.0;
    case json::value_t::string:
      return !value->get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !value->empty();
    default:
      return false;
  }
}

const json* field(const json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::vector<std::string> text_list(const json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const json& item : *value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::optional<int> integer_of(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_integer() || value->is_number_unsigned()) {
    const double v = value->get<double>();
    if (std::abs(v) > 2147483647.0) return std::nullopt;
    return static_cast<int>(value->get<std::int64_t>());
  }
  if (value->is_number_float()) {
    const double v = value->get<double>();
    if (!std::isfinite(v) || std::abs(v) > 2147483647.0) return std::nullopt;
    return static_cast<int>(std::trunc(v));
  }
  if (value->is_string()) {
    std::string text = value->get<std::string>();
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
    std::size_t used = 0;
    try {
      const long long parsed = std::stoll(text, &used, 10);
      if (used != text.size() || std::abs(parsed) > 2147483647LL) return std::nullopt;
      return static_cast<int>(parsed);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

RetailMapRow row_of(const std::string& name, const json& row) {
  RetailMapRow out;
  out.name = name;
  out.valid_modes = text_list(field(row, "valid_modes"));
  out.invalid_modes = text_list(field(row, "invalid_modes"));
  out.max_players = integer_of(field(row, "max_players"));
  out.classic = truthy(field(row, "classic"), false);
  out.mafia = truthy(field(row, "mafia"), false);
  out.release = truthy(field(row, "release"), false);
  return out;
}

// The file's bytes, at most RETAIL_MAP_INFO_MAX_BYTES of them; no bytes when
// it cannot be read, is larger, or is no regular file (a pipe put in its
// place would hold the reader waiting for a writer). The identity is that
// of the file opened, so a cache keyed on it never files one version's
// contents under another's.
std::optional<std::string> read_bounded(const std::filesystem::path& path,
                                        std::optional<FileIdentity>& identity) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0) identity = file_identity_of(info);
  if (identity && S_ISREG(info.st_mode) &&
      static_cast<std::uintmax_t>(info.st_size) <= RETAIL_MAP_INFO_MAX_BYTES) {
    bytes.emplace();
    bytes->reserve(static_cast<std::size_t>(info.st_size));
    std::array<char, 16384> chunk;
    while (bytes && bytes->size() <= RETAIL_MAP_INFO_MAX_BYTES) {
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got == 0) break;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        bytes.reset();
        break;
      }
      bytes->append(chunk.data(), static_cast<std::size_t>(got));
    }
    // A file that grew past the bound while it was read is refused as well.
    if (bytes && bytes->size() > RETAIL_MAP_INFO_MAX_BYTES) bytes.reset();
  }
  ::close(fd);
  return bytes;
}

// What one read of the file found: the identity of the file it opened (none
// when it could not be opened), its bytes and their digest (all zero without
// bytes).
struct CatalogueRead {
  std::optional<FileIdentity> identity;
  std::optional<std::string> bytes;
  FileDigest digest{};
};

CatalogueRead read_catalogue(const std::filesystem::path& path) {
  CatalogueRead read;
  note_versioned_read(path);
  read.bytes = read_bounded(path, read.identity);
  if (read.bytes) {
    read.digest = bots::blake2s_128(
        bots::ByteView(reinterpret_cast<const std::uint8_t*>(read.bytes->data()), read.bytes->size()));
  }
  return read;
}

std::optional<json> parse_catalogue(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  json doc = json::parse(*bytes, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// Whether a read found the bytes a cache kept from an earlier one, which
// then need not be parsed again (nor warned of).
bool same_bytes(const FileVersion* kept, const CatalogueRead& read) {
  return kept != nullptr && read.bytes && kept->digest == read.digest;
}

// What was made of one version of the file, by its path.
template <typename Value>
struct VersionedValue {
  FileVersion version;
  std::shared_ptr<const Value> value;
};
template <typename Value>
struct VersionedCache {
  std::mutex mutex;
  std::map<std::string, VersionedValue<Value>> entries;
};

// What `make` makes of the file at `path` (its bytes: none when they could
// not be read), made again only once its bytes changed: the value kept
// while its version stands for the file, or while a read finds the same
// bytes. Null when nothing is at the path. A file that could not be opened
// is kept under the identity looked at when `keep_unopened`, else asked
// again every time.
template <typename Value, typename Make>
std::shared_ptr<const Value> versioned(VersionedCache<Value>& cache, const std::filesystem::path& path,
                                       bool keep_unopened, Make make) {
  const FileLook look = file_look_now();
  const std::optional<FileIdentity> current = file_identity(path);
  if (!current) return nullptr;
  const std::string key = path.string();
  std::optional<VersionedValue<Value>> kept;
  {
    std::lock_guard lock(cache.mutex);
    if (const auto it = cache.entries.find(key); it != cache.entries.end()) {
      if (file_version_stands(it->second.version, *current)) return it->second.value;
      kept = it->second;
    }
  }
  const CatalogueRead read = read_catalogue(path);
  if (!read.identity && !keep_unopened) return make(read.bytes);
  const FileVersion* before = kept ? &kept->version : nullptr;
  const std::shared_ptr<const Value> value = same_bytes(before, read) ? kept->value : make(read.bytes);
  const FileVersion version = file_version_after_read(before, read.identity.value_or(*current), read.digest,
                                                      look, file_clock_steady_ns());
  std::lock_guard lock(cache.mutex);
  cache.entries[key] = VersionedValue<Value>{version, value};
  return value;
}

VersionedCache<RetailMapCatalogue>& catalogue_cache() {
  static VersionedCache<RetailMapCatalogue> cache;
  return cache;
}

}  // namespace

std::string canonical_mode_code(std::string_view mode) {
  return mode_data::normalize_code(mode);
}

std::optional<std::string_view> playlist_of_mode(std::string_view mode_code) {
  for (const auto& [code, playlist] : PLAYLISTS)
    if (code == mode_code) return playlist;
  return std::nullopt;
}

std::shared_ptr<const RetailMapCatalogue> retail_map_catalogue(const std::filesystem::path& maps_dir) {
  const std::filesystem::path path = maps_dir / RETAIL_MAP_INFO_NAME;
  // An unreadable file is kept too: one warning per change.
  std::shared_ptr<const RetailMapCatalogue> catalogue =
      versioned(catalogue_cache(), path, true, [&path](const std::optional<std::string>& bytes) {
        auto made = std::make_shared<RetailMapCatalogue>();
        const std::optional<json> doc = parse_catalogue(bytes);
        if (!doc || !doc->is_object()) {
          logger().warning("Ignoring unreadable retail map catalogue {}", path.string());
        } else if (const json* maps = field(*doc, "maps"); maps != nullptr && maps->is_object()) {
          for (const auto& [name, row] : maps->items())
            if (row.is_object()) (*made)[casefold_map_name(name)] = row_of(name, row);
        }
        return std::shared_ptr<const RetailMapCatalogue>(std::move(made));
      });
  return catalogue ? catalogue : std::make_shared<const RetailMapCatalogue>();
}

namespace {

using RetailRows = std::map<std::string, RetailMapRow>;

std::vector<std::string> mode_pool_of(const json& playlists, const RetailRows& rows, const std::string& code,
                                      std::string_view playlist_name) {
  const json* playlist = field(playlists, std::string(playlist_name).c_str());
  if (playlist == nullptr || !playlist->is_object()) return {};

  const std::vector<std::string> mode_list = text_list(field(*playlist, "modes"));
  const std::set<std::string, std::less<>> modes(mode_list.begin(), mode_list.end());
  const bool classic = truthy(field(*playlist, "classic"), false);
  const bool mafia = truthy(field(*playlist, "mafia"), code == "tc" || code == "vip");

  std::vector<std::string> pool;
  std::set<std::string, std::less<>> pooled;
  const json* listed = field(*playlist, "maps");
  if (listed == nullptr || !listed->is_array()) return pool;
  for (const json& entry : *listed) {
    if (!entry.is_string()) continue;
    const auto it = rows.find(casefold_map_name(entry.get<std::string>()));
    if (it == rows.end()) continue;
    const RetailMapRow& row = it->second;
    const bool invalid = std::any_of(row.invalid_modes.begin(), row.invalid_modes.end(),
                                     [&](const std::string& m) { return modes.contains(m); });
    if (invalid || row.classic != classic || row.mafia != mafia || !row.release) continue;
    if (pooled.insert(row.name).second) pool.push_back(row.name);
  }
  return pool;
}

// Every mode's pool of one document: its rows are made once for all.
ModePools mode_pools_of(const std::optional<json>& doc) {
  ModePools pools;
  if (!doc || !doc->is_object()) return pools;
  const json* playlists = field(*doc, "playlists");
  const json* maps = field(*doc, "maps");
  if (playlists == nullptr || maps == nullptr || !playlists->is_object() || !maps->is_object()) return pools;
  RetailRows rows;
  for (const auto& [name, row] : maps->items())
    if (row.is_object()) rows[casefold_map_name(name)] = row_of(name, row);
  for (const auto& [code, playlist_name] : PLAYLISTS) {
    std::vector<std::string> pool = mode_pool_of(*playlists, rows, std::string(code), playlist_name);
    if (!pool.empty()) pools.emplace(code, std::move(pool));
  }
  return pools;
}

// The pools of one file as it was when they were read: the map vote's look
// asks at every look, and a large catalogue is parsed again only once its
// bytes changed.
VersionedCache<ModePools>& pool_cache() {
  static VersionedCache<ModePools> cache;
  return cache;
}

}  // namespace

std::shared_ptr<const ModePools> retail_mode_pools(const std::filesystem::path& maps_dir) {
  std::shared_ptr<const ModePools> pools = versioned(
      pool_cache(), maps_dir / RETAIL_MAP_INFO_NAME, false, [](const std::optional<std::string>& bytes) {
        return std::make_shared<const ModePools>(mode_pools_of(parse_catalogue(bytes)));
      });
  return pools ? pools : std::make_shared<const ModePools>();
}

std::vector<std::string> retail_mode_pool(const std::filesystem::path& maps_dir, std::string_view mode) {
  const std::string code = canonical_mode_code(mode);
  if (!playlist_of_mode(code)) return {};
  const std::shared_ptr<const ModePools> pools = retail_mode_pools(maps_dir);
  const auto pool = pools->find(code);
  return pool == pools->end() ? std::vector<std::string>{} : pool->second;
}

}  // namespace tf::map_catalogue
