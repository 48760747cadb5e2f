#pragma once

// What the next-map ballot knows of the maps folder: each map's playable
// area, counted from its .botnav navigation cache, and the retail catalogue
// with its playlists, as the last look found them. A look runs on a thread of
// its own, never on the game loop: thousands of maps, a fresh copy of them,
// a folder on a slow network mount or change times ahead of the clock cost
// the ballot nothing but how fresh its figures are. The game loop takes over
// what a look found once it has ended, and the ballot ranks with what it
// holds then.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tf {

class Abandonment;

// The dry, standable columns counted from the bytes of a navigation cache,
// or nothing when they are no cache or a damaged one.
std::optional<int> botnav_playable_area(std::string_view bytes);
// The same, read now from the map's .botnav in `maps_root` (no cache: the
// survey keeps one), or nothing when the file is missing, unreadable, larger
// than any navigation cache or no regular file (a pipe there is refused,
// never waited on).
std::optional<int> map_playable_area(const std::filesystem::path& maps_root, std::string_view map_name);

// A map name as the ballot compares names: ASCII letters in lower case.
std::string vote_fold(std::string_view name);

// What one look found of one map, made ready for the ballot.
struct SurveyedMap {
  std::string folded;  // vote_fold of the name
  std::optional<int> area;
  // The retail catalogue's row, when it has one.
  std::optional<int> max_players;
  std::vector<std::string> invalid_modes;
};

// What one look found, made ready for the ballot: the game loop ranks with it
// at the cost of a lookup a map.
struct MapFacts {
  // By map name, as the survey was given it.
  std::unordered_map<std::string, SurveyedMap> maps;
  // Mode code -> the names given that the mode's retail playlist lists, in
  // the order given; a mode whose playlist lists none of them is left out.
  std::map<std::string, std::vector<std::string>, std::less<>> offered;
};

// The looks of one server at its maps folder, and what the last one found.
// Everything but the looks themselves belongs to the gameplay thread.
class MapSurvey {
 public:
  // A file changed after one look is seen at the next; one comes this long
  // after the one before at the latest.
  static constexpr double LOOK_INTERVAL_SECONDS = 30.0;

  // `names`: the maps whose areas are looked at.
  explicit MapSurvey(std::vector<std::string> names);
  // A look under way is given up without waiting: it hands nothing back.
  ~MapSurvey();
  MapSurvey(const MapSurvey&) = delete;
  MapSurvey& operator=(const MapSurvey&) = delete;

  // Starts a look at `maps_dir` now, or, while one is under way, once that
  // one has ended: a look asked for after a change always begins after it.
  // `now` is the server's monotonic clock.
  void look(const std::filesystem::path& maps_dir, double now);
  // Takes over what a look that ended found, starts the look asked for
  // meanwhile, and starts one when the last began LOOK_INTERVAL_SECONDS ago.
  // Cheap enough for every second of the game loop.
  void poll(const std::filesystem::path& maps_dir, double now);
  // What the last look that ended found (after taking over a newer one);
  // before the first has ended, the catalogue's part of it once read, with
  // no area known; nothing known before that. Held by the caller, it stays
  // as it is while a newer look is taken over.
  std::shared_ptr<const MapFacts> facts();
  // Waits at most `timeout` until the looks asked for so far have ended and
  // takes over what they found; false when the time ran out. For tests and
  // tools: the game loop never waits for a look.
  bool settle(std::chrono::milliseconds timeout);
  // Gives up a look under way (the server stops) and starts none from now on.
  void stop();
  // Looks taken over so far.
  int looks_taken() const { return looks_taken_; }

 private:
  struct Cache;
  struct Shared;
  void _start(const std::filesystem::path& maps_dir, double now);
  bool _take_finished();

  std::shared_ptr<const std::vector<std::string>> names_;
  std::shared_ptr<Shared> shared_;
  // The areas' cache while no look holds it.
  std::unique_ptr<Cache> cache_;
  // The job of the look under way, or null.
  std::shared_ptr<Abandonment> running_;
  struct Asked {
    std::filesystem::path maps_dir;
    double at = 0.0;
  };
  std::optional<Asked> asked_;
  bool stopped_ = false;
  std::optional<double> last_started_;
  std::shared_ptr<const MapFacts> facts_;
  // What a newer look replaced: the next look's thread lets it go, so that
  // freeing thousands of entries costs the game loop nothing.
  std::shared_ptr<const MapFacts> replaced_;
  int looks_taken_ = 0;
};

}  // namespace tf
