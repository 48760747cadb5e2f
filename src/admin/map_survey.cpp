#include "admin/map_survey.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "admin/admin_services.h"
#include "base/abandonment.h"
#include "base/client_text.h"
#include "base/clock.h"
#include "base/file_identity.h"
#include "base/file_streams.h"
#include "base/log.h"
#include "base/outliving_threads.h"
#include "bots/nav/navigation_cache.h"
#include "bots/records/zlib_and_digest.h"
#include "world/map_catalogue.h"

namespace tf {

namespace {

Logger& survey_log() {
  static Logger& logger = get_logger("admin.votes");
  return logger;
}

constexpr std::size_t BOTNAV_HEADER_BYTES = 40;
constexpr std::string_view BOTNAV_MAGIC{"TFNAV01\0", 8};
constexpr std::uint8_t BOTNAV_DRY_FLAG = 2;

std::uint32_t botnav_le(const unsigned char* bytes, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Read without waiting (a pipe put in the file's place is refused, not
// waited on) and no larger than any reader takes: its header may claim anything.
std::optional<std::string> read_botnav(const std::filesystem::path& path) {
  note_versioned_read(path);
  std::error_code error;
  return read_file_at_most(path, bots::NAV_CACHE_MAX_FILE_BYTES, error, FileKinds::regular_only);
}

std::optional<int> area_of_bytes(std::string_view bytes) {
  try {
    return botnav_playable_area(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct AreaEntry {
  FileVersion version;
  std::optional<int> area;
};

}  // namespace

// By file path: a look at another folder finds nothing of this one's.
struct MapSurvey::Cache {
  std::unordered_map<std::string, AreaEntry> entries;
};

// Where a look leaves what it found for the game loop.
struct MapSurvey::Shared {
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  std::shared_ptr<const MapFacts> facts;
  std::unique_ptr<Cache> cache;
  // The first look's catalogue part, before its areas.
  std::shared_ptr<const MapFacts> catalogue_first;
};

namespace {

// One map's area, from the cache while the identity kept there stands for
// the file, else read. The file is looked at before it is read: one replaced
// meanwhile is kept under the identity it replaced, and so read again at the
// next look.
std::optional<int> look_at_area(std::unordered_map<std::string, AreaEntry>& cache,
                                const std::filesystem::path& path) {
  const FileLook look = file_look_now();
  const std::string key = path.string();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    cache.erase(key);
    return std::nullopt;
  }
  const FileIdentity identity = file_identity_of(info);
  const auto kept = cache.find(key);
  const AreaEntry* before = kept == cache.end() ? nullptr : &kept->second;
  if (before != nullptr && file_version_stands(before->version, identity)) return before->area;
  const std::optional<std::string> bytes = read_botnav(path);
  if (!bytes) {
    cache.erase(key);
    return std::nullopt;
  }
  const FileDigest digest =
      bots::blake2s_128(bots::ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  // The bytes read before (a file read again, a copy of it): its area,
  // without inflating the stream again.
  const std::optional<int> area =
      before != nullptr && before->version.digest == digest ? before->area : area_of_bytes(*bytes);
  AreaEntry entry{file_version_after_read(before ? &before->version : nullptr, identity, digest, look,
                                          file_clock_steady_ns()),
                  area};
  cache[key] = std::move(entry);
  return area;
}

// The whole look: the catalogue, the playlists and every map's area, made
// into what the ballot ranks with. The catalogue's part comes first and is
// handed to `catalogue_read` when given: the first look of a large folder
// takes seconds, and a ballot meanwhile still offers each mode's playlist and
// keeps to its limits. False when the survey gave it up.
bool look_at_folder(const std::filesystem::path& maps_dir, const std::vector<std::string>& names,
                    std::unordered_map<std::string, AreaEntry>& areas, MapFacts& facts, Abandonment& job,
                    const std::function<void(const MapFacts&)>& catalogue_read) {
  const auto retail = map_catalogue::retail_map_catalogue(maps_dir);
  const auto pools = map_catalogue::retail_mode_pools(maps_dir);
  std::vector<std::pair<const std::string, SurveyedMap>*> in_order;
  in_order.reserve(names.size());
  for (const std::string& name : names) {
    SurveyedMap map;
    map.folded = vote_fold(name);
    if (const auto row = retail->find(map.folded); row != retail->end()) {
      map.max_players = row->second.max_players;
      map.invalid_modes = row->second.invalid_modes;
    }
    const auto [at, added] = facts.maps.emplace(name, std::move(map));
    if (added) in_order.push_back(&*at);
  }
  for (const auto& [code, pool] : *pools) {
    std::unordered_set<std::string> listed;
    for (const std::string& entry : pool) listed.insert(vote_fold(entry));
    std::vector<std::string> offered;
    for (const auto* map : in_order) {
      if (listed.contains(map->second.folded)) offered.push_back(map->first);
    }
    if (!offered.empty()) facts.offered.emplace(code, std::move(offered));
  }
  if (catalogue_read) catalogue_read(facts);
  for (auto* map : in_order) {
    if (job.abandoned()) return false;
    map->second.area = look_at_area(areas, maps_dir / (map->first + ".botnav"));
  }
  return true;
}

}  // namespace

std::string vote_fold(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::optional<int> botnav_playable_area(std::string_view bytes) {
  if (bytes.size() < BOTNAV_HEADER_BYTES) return std::nullopt;
  if (bytes.substr(0, BOTNAV_MAGIC.size()) != BOTNAV_MAGIC) return std::nullopt;
  const auto* header = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint32_t width = botnav_le(header + 10, 2);
  const std::uint32_t height = botnav_le(header + 12, 2);
  const std::uint64_t columns = static_cast<std::uint64_t>(width) * height;
  if (columns == 0 || columns > static_cast<std::uint64_t>(FULL_MAP_AREA)) return std::nullopt;
  const std::uint32_t compressed = botnav_le(header + 36, 4);
  const std::size_t available = bytes.size() - BOTNAV_HEADER_BYTES;
  const auto stream_size = static_cast<std::size_t>(std::min<std::uintmax_t>(compressed, available));
  const bots::ByteView stream(header + BOTNAV_HEADER_BYTES, stream_size);
  const std::size_t wanted = static_cast<std::size_t>(columns) * 3;
  const bots::BoundedInflate inflated = bots::zlib_inflate_bounded(stream, wanted, wanted);
  if (!inflated.valid || inflated.output.size() < wanted) return std::nullopt;
  int dry = 0;
  for (std::size_t i = 2 * static_cast<std::size_t>(columns); i < wanted; ++i) {
    if (inflated.output[i] & BOTNAV_DRY_FLAG) ++dry;
  }
  return dry;
}

std::optional<int> map_playable_area(const std::filesystem::path& maps_root, std::string_view map_name) {
  const std::optional<std::string> bytes = read_botnav(maps_root / (std::string(map_name) + ".botnav"));
  if (!bytes) return std::nullopt;
  return area_of_bytes(*bytes);
}

// ------------------------------------------------------------ the survey

MapSurvey::MapSurvey(std::vector<std::string> names)
    : names_(std::make_shared<const std::vector<std::string>>(std::move(names))),
      shared_(std::make_shared<Shared>()),
      cache_(std::make_unique<Cache>()),
      facts_(std::make_shared<const MapFacts>()) {}

MapSurvey::~MapSurvey() {
  stop();
}

void MapSurvey::stop() {
  stopped_ = true;
  asked_.reset();
  if (running_) running_->abandon();
  running_.reset();
}

void MapSurvey::look(const std::filesystem::path& maps_dir, double now) {
  _take_finished();
  if (running_) {
    asked_ = Asked{maps_dir, now};
    return;
  }
  _start(maps_dir, now);
}

void MapSurvey::poll(const std::filesystem::path& maps_dir, double now) {
  _take_finished();
  if (running_) return;
  if (asked_) {
    const Asked asked = std::move(*asked_);
    asked_.reset();
    _start(asked.maps_dir, asked.at);
  } else if (!last_started_ || now - *last_started_ >= LOOK_INTERVAL_SECONDS) {
    _start(maps_dir, now);
  }
}

std::shared_ptr<const MapFacts> MapSurvey::facts() {
  _take_finished();
  return facts_;
}

bool MapSurvey::settle(std::chrono::milliseconds timeout) {
  const double until = system_clock().monotonic() + std::chrono::duration<double>(timeout).count();
  for (;;) {
    _take_finished();
    if (!running_ && asked_) {
      const Asked asked = std::move(*asked_);
      asked_.reset();
      _start(asked.maps_dir, asked.at);
    }
    if (!running_) return true;
    std::unique_lock lock(shared_->mutex);
    const auto left = std::chrono::duration<double>(std::max(0.0, until - system_clock().monotonic()));
    if (!shared_->ended.wait_for(lock, left, [this] { return shared_->finished; })) return false;
  }
}

void MapSurvey::_start(const std::filesystem::path& maps_dir, double now) {
  if (stopped_) return;
  auto job = std::make_shared<Abandonment>();
  std::unique_ptr<Cache> cache = cache_ ? std::move(cache_) : std::make_unique<Cache>();
  // What this look's thread lets go of once it ends.
  std::shared_ptr<const MapFacts> replaced = std::move(replaced_);
  const bool first = looks_taken_ == 0;
  auto body = [job, shared = shared_, names = names_, maps_dir, cache = std::move(cache),
               replaced = std::move(replaced), first]() mutable {
    // What the look logs is dropped once the survey gave it up.
    const Abandonment::Scope scope(*job);
    auto facts = std::make_shared<MapFacts>();
    std::function<void(const MapFacts&)> catalogue_read;
    if (first) {
      catalogue_read = [&job, &shared](const MapFacts& found) {
        auto early = std::make_shared<const MapFacts>(found);
        job->unless_abandoned([&] {
          std::lock_guard lock(shared->mutex);
          shared->catalogue_first = std::move(early);
        });
      };
    }
    try {
      if (!look_at_folder(maps_dir, *names, cache->entries, *facts, *job, catalogue_read)) return;
    } catch (const std::exception& error) {
      survey_log().error("The look at the maps folder {} failed: {}", log_text(maps_dir.string()),
                         error.what());
    }
    job->unless_abandoned([&] {
      std::lock_guard lock(shared->mutex);
      shared->facts = std::move(facts);
      shared->cache = std::move(cache);
      shared->finished = true;
      shared->ended.notify_all();
    });
  };
  // A look the system refused a thread is tried again at the next interval, not every second.
  last_started_ = now;
  try {
    start_outliving_thread("map survey", std::move(body)).detach();
  } catch (const std::exception& error) {
    survey_log().warning("The maps folder was not looked at: {}", error.what());
    return;
  }
  running_ = std::move(job);
}

bool MapSurvey::_take_finished() {
  if (!running_) return false;
  std::lock_guard lock(shared_->mutex);
  if (shared_->catalogue_first) {
    // Until the first look has ended, its catalogue stands in for it.
    if (looks_taken_ == 0) facts_ = std::move(shared_->catalogue_first);
    shared_->catalogue_first.reset();
  }
  if (!shared_->finished) return false;
  shared_->finished = false;
  replaced_ = std::move(facts_);
  facts_ = std::move(shared_->facts);
  cache_ = std::move(shared_->cache);
  running_.reset();
  ++looks_taken_;
  return true;
}

}  // namespace tf
