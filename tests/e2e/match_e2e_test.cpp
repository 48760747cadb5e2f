// A whole team deathmatch round of bots against bots with the real server on
// the generated battlefield: twelve bots, six a side, score limit 30 and ten
// minutes on the clock, once on the worker program and once on the worker
// thread. A scripted client watches as a spectator and keeps what it sees:
// kills, blocks the bots place and remove, where every bot walks, and the
// mode's end of the round. The server's log gives the worker's decision
// timing and its health, and a clean stop leaves no worker program behind.
//
// These runs take minutes each; they live in their own test program so that
// ctest can start them first and run both side by side.
//
// The spectator also follows every bot's swims (from the first update in the
// water until it stands on dry ground) and counts the block lines the bots
// lay, and the worker's behaviour lines tell how many schematic tasks began.
// bench/match_figures.sh runs longer or shorter rounds through the
// environment: TF_MATCH_MODE, TF_MATCH_TIME_LIMIT and TF_MATCH_SCORE_LIMIT
// set the round, TF_MATCH_KEEP_LOG names a file for the server's log.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bots/skills/bot_prefab_table.h"
#include "combat/combat_system.h"
#include "e2e_server.h"
#include "player/world_update_row.h"
#include "protocol/packets.h"
#include "support/harness.h"
#include "terrain/block_damage_footprint.h"
#include "testclient/test_client.h"
#include "voxel/map_generator.h"
#include "voxel/vxl.h"

namespace tf {
namespace {
using namespace std::chrono_literals;
using testclient::ReceivedPacket;
using testclient::TestClient;

constexpr int BOTS = 12;
constexpr int SCORE_LIMIT = 30;
constexpr int TIME_LIMIT_SECONDS = 600;
constexpr double SERVER_TICKS_PER_SECOND = 60.0;
constexpr int WIRE_TEAM_SPECTATOR = 0;
constexpr int WIRE_TEAM_ONE = 2;
constexpr int WIRE_TEAM_TWO = 3;
constexpr double STUCK_CELL = 2.0;          // the edge of the cell a stuck bot stays in
constexpr double STUCK_LIMIT_SECONDS = 30.0;
// A bot that has stayed this long in one cell is asked what it is doing, this often.
constexpr double ASK_AFTER_SECONDS = 10.0;
constexpr auto ASK_EVERY = std::chrono::seconds(5);
// A bot this near its own goal is where it wants to be: a hold, not a stuck walk.
// The widest arrival radius of a goal is 5 blocks.
constexpr double HOLD_RADIUS = 6.0;
constexpr double HOLD_HEIGHT = 4.0;
constexpr double TELEPORT_STEP = 4.0;       // a longer step between two updates is no walk
// A swimmer's feet hang at the sea bed (support 239); a body whose feet are
// this low is in the water unless it stands on a cell of its own.
constexpr double WET_FEET_Z = 238.6;
constexpr double BODY_HEIGHT = 2.25;      // from a body's position down to its feet
constexpr double CROUCHED_BODY_HEIGHT = 1.35;  // the same for a crouching body out of the water
constexpr double BODY_HALF_WIDTH = 0.45;  // the columns a body stands on
constexpr double STANDING_SLACK = 0.35;   // feet this near a cell's top stand on it
// A swim ends once the body has stood on dry ground this long (a bot thrown
// back into the water by its own jump has not landed).
constexpr double LANDED_SECONDS = 0.5;
constexpr double SWIM_LIMIT_SECONDS = 15.0;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// One bot as the spectator knows it.
struct WatchedBot {
  std::string name;
  int team = -1;  // wire team
  bool alive = false;
  std::optional<std::array<float, 3>> last;
  double walked = 0.0;
  std::optional<std::array<int, 3>> cell;  // the stuck-watch cell while alive
  double cell_since = 0.0;                 // server seconds
  double longest_stay = 0.0;
  std::array<float, 3> stay_at{};  // where and from when (server seconds) the longest stay was
  double stay_from = 0.0;
  // The stay's time since the bot last said it was where it wanted to be
  // (or since the stay began), and the longest such stretch.
  double wanting_since = 0.0;
  double longest_stuck = 0.0;
  std::array<float, 3> stuck_at{};
  std::string stuck_reply;  // what the bot said last in that stretch
  std::string last_reply;
  int replies = 0;
  int kills = 0;
  int placed = 0;
  int removed = 0;
  // Swims: from the first update in the water until the body has stood on
  // dry ground for a moment (or died, or the round ended).
  std::optional<double> swim_since;
  std::array<float, 3> swim_from{};
  std::optional<double> dry_since;
  std::array<float, 3> dry_at{};
  int swims = 0;
  int long_swims = 0;  // longer than the swim limit
  double longest_swim = 0.0;
  std::array<float, 3> longest_swim_from{};
  std::array<float, 3> longest_swim_to{};
  std::string longest_swim_end;  // "landed", "died" or "unfinished"
  int lines = 0;                 // block lines placed
};

// How a match is run: the suite's own round by default; the match figures
// script sets longer or shorter ones through the environment.
struct MatchSettings {
  int time_limit_seconds = TIME_LIMIT_SECONDS;
  int score_limit = SCORE_LIMIT;
  std::string mode = "tdm";
  std::optional<std::string> keep_log;  // where to copy the server's log, whatever the outcome
};

int env_int(const char* name, int fallback, int low, int high) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < low || value > high) return fallback;
  return static_cast<int>(value);
}

MatchSettings match_settings() {
  MatchSettings settings;
  settings.time_limit_seconds = env_int("TF_MATCH_TIME_LIMIT", TIME_LIMIT_SECONDS, 30, 3600);
  settings.score_limit = env_int("TF_MATCH_SCORE_LIMIT", SCORE_LIMIT, 1, 1000);
  if (const char* keep = std::getenv("TF_MATCH_KEEP_LOG"); keep != nullptr && *keep != '\0')
    settings.keep_log = keep;
  if (const char* mode = std::getenv("TF_MATCH_MODE"); mode != nullptr && *mode != '\0') settings.mode = mode;
  return settings;
}

// What a spectator sees of a match. The spectator's own copy of the map
// follows the broadcast builds and the Damage packets the way a client
// expands them, so it can tell which hits broke blocks and who broke them.
class MatchWatch {
 public:
  explicit MatchWatch(const voxel::Bytes& map_file) : map_(voxel::VXL::from_bytes(map_file)) {
    water_.resize(static_cast<std::size_t>(voxel::MAP_EDGE) * voxel::MAP_EDGE);
    for (int y = 0; y < voxel::MAP_EDGE; ++y)
      for (int x = 0; x < voxel::MAP_EDGE; ++x)
        water_[static_cast<std::size_t>(y) * voxel::MAP_EDGE + x] = map_.surface_z(x, y) >= voxel::BED_Z;
  }

  void set_self(int id) { self_ = id; }

  void see(const ReceivedPacket& packet) {
    if (const auto* created = dynamic_cast<const protocol::CreatePlayer*>(packet.decoded.get())) {
      if (created->player_id == self_) return;
      WatchedBot& bot = bots_[created->player_id];
      bot.name = created->name;
      bot.team = created->team;
      bot.alive = created->dead == 0;
      bot.last.reset();  // a spawn is no step
      bot.cell.reset();
      bot.last_reply.clear();
      bot.swim_since.reset();
      bot.dry_since.reset();
      return;
    }
    if (const auto* kill = dynamic_cast<const protocol::KillAction*>(packet.decoded.get())) {
      if (const auto victim = bots_.find(kill->player_id); victim != bots_.end()) {
        victim->second.alive = false;
        victim->second.cell.reset();
        end_swim(victim->second, now_, "died");
      }
      const auto killer = bots_.find(kill->killer_id);
      const auto victim = bots_.find(kill->player_id);
      if (killer != bots_.end() && victim != bots_.end() && kill->killer_id != kill->player_id &&
          killer->second.team != victim->second.team) {
        ++killer->second.kills;
        ++kills_by_team_[killer->second.team];
      }
      return;
    }
    if (const auto* colored = dynamic_cast<const protocol::BlockBuildColored*>(packet.decoded.get())) {
      placed(colored->player_id, {colored->x, colored->y, colored->z}, colored->loop_count);
      return;
    }
    if (const auto* build = dynamic_cast<const protocol::BlockBuild*>(packet.decoded.get())) {
      placed(build->player_id, {build->x, build->y, build->z}, build->loop_count);
      return;
    }
    if (const auto* damage = dynamic_cast<const protocol::Damage*>(packet.decoded.get())) {
      damaged(*damage);
      return;
    }
    if (const auto* prefab = dynamic_cast<const protocol::BuildPrefabAction*>(packet.decoded.get())) {
      // A construct's blocks are placements too; our models hold exactly the known count.
      const auto bot = bots_.find(prefab->player_id);
      const int blocks = bots::bot_prefab_block_count(prefab->prefab_name);
      if (bot == bots_.end() || blocks < 0) return;
      ++prefabs_[prefab->prefab_name];
      bot->second.placed += blocks;
      placements_ += blocks;
      return;
    }
    if (const auto* message = dynamic_cast<const protocol::LocalisedMessage*>(packet.decoded.get())) {
      if (message->string_id == "TEAM_DEFEAT" || message->string_id == "GAME_DRAWN") {
        end_message_ = message->string_id;
        if (!ended_at_) ended_at_ = now_;
        for (auto& [id, bot] : bots_) end_swim(bot, now_, "unfinished");
      }
      return;
    }
    if (const auto* scores = dynamic_cast<const protocol::ForceShowScores*>(packet.decoded.get())) {
      if (scores->forced) scores_held_ = true;
      return;
    }
    if (packet.id() == protocol::GameStats::ID) {
      ++game_stats_;
      return;
    }
    if (packet.id() == protocol::WorldUpdate::ID) moved(test::world_update_rows(packet));
  }

  // One "bots debug" reply: the bot's name, its action, and its goal when it
  // has one. A bot near its goal, or with none, is not walking anywhere.
  void debug_reply(const std::string& name, const std::optional<std::array<double, 3>>& goal, const std::string& line) {
    WatchedBot* answered = nullptr;
    for (auto& [id, bot] : bots_) {
      if (bot.name == name) answered = &bot;
    }
    if (answered == nullptr || !answered->alive || !answered->cell || !answered->last) return;
    WatchedBot& bot = *answered;
    ++bot.replies;
    bot.last_reply = line;
    const auto& p = *bot.last;
    const bool holding = !goal || (std::hypot((*goal)[0] - p[0], (*goal)[1] - p[1]) <= HOLD_RADIUS &&
                                   std::fabs((*goal)[2] - p[2]) <= HOLD_HEIGHT);
    if (holding) bot.wanting_since = std::max(bot.wanting_since, now_);
  }

  const std::map<int, WatchedBot>& bots() const { return bots_; }
  // The live bots that have stayed in one cell for at least `seconds` so far.
  std::vector<std::string> staying(double seconds) const {
    std::vector<std::string> out;
    for (const auto& [id, bot] : bots_) {
      if (bot.alive && bot.cell && now_ - bot.cell_since >= seconds) out.push_back(bot.name);
    }
    return out;
  }
  int kills_by_team(int wire_team) const {
    const auto found = kills_by_team_.find(wire_team);
    return found == kills_by_team_.end() ? 0 : found->second;
  }
  int kills() const { return kills_by_team(WIRE_TEAM_ONE) + kills_by_team(WIRE_TEAM_TWO); }
  int placements() const { return placements_; }
  int single_placements() const { return single_placements_; }  // the blocks placed one by one or in lines
  // Builds of one block, and lines: the cells one player's action added at
  // one client frame, which the server announces one after another.
  int single_blocks() const { return builds_ - lines_; }
  int lines() const { return lines_; }
  int constructs() const {
    int count = 0;
    for (const auto& [name, placed] : prefabs_) count += placed;
    return count;
  }
  // The bot with the longest swim; none before anyone swam.
  const WatchedBot* longest_swimmer() const {
    const WatchedBot* longest = nullptr;
    for (const auto& [id, bot] : bots_) {
      if (bot.swims > 0 && (longest == nullptr || bot.longest_swim > longest->longest_swim)) longest = &bot;
    }
    return longest;
  }
  int long_swims() const {
    int count = 0;
    for (const auto& [id, bot] : bots_) count += bot.long_swims;
    return count;
  }
  int removals() const { return removals_; }
  // Removed cells by damage type, and the constructs bots placed by name.
  const std::map<int, int>& removals_by_type() const { return removals_by_type_; }
  const std::map<std::string, int>& prefabs() const { return prefabs_; }
  // The round is over once the stats of both teams have come.
  bool round_over() const { return game_stats_ >= 2; }
  const std::optional<std::string>& end_message() const { return end_message_; }
  bool scores_held() const { return scores_held_; }
  int game_stats() const { return game_stats_; }
  double now() const { return now_; }
  std::optional<double> ended_at() const { return ended_at_; }

 private:
  using CellKey = std::tuple<int, int, int>;

  void placed(int player_id, const voxel::Cell& cell, std::int32_t loop_count) {
    const bool same_action = last_build_ == std::pair{player_id, loop_count};
    last_build_ = {player_id, loop_count};
    if (const auto bot = bots_.find(player_id); bot != bots_.end()) {
      if (!same_action) {
        ++builds_;
        build_cells_ = 0;
      }
      if (++build_cells_ == 2) {
        ++lines_;
        ++bot->second.lines;
      }
    }
    map_.set_point(cell.x, cell.y, cell.z, 0x808080);
    health_[{cell.x, cell.y, cell.z}] = combat::USER_BLOCK_HEALTH;
    damage_.erase({cell.x, cell.y, cell.z});
    if (const auto bot = bots_.find(player_id); bot != bots_.end()) {
      ++bot->second.placed;
      ++placements_;
      ++single_placements_;
    }
  }

  void damaged(const protocol::Damage& packet) {
    const double amount = wire_damage(packet.damage);
    const std::vector<FootprintCell> cells =
        footprint(packet.type, packet.position.x, packet.position.y, packet.position.z, amount, packet.seed);
    const auto bot = bots_.find(packet.player_id);
    for (const FootprintCell& entry : iter_damageable(cells)) {
      const voxel::Cell& c = entry.cell;
      if (!map_.get_solid(c.x, c.y, c.z)) continue;
      const CellKey key{c.x, c.y, c.z};
      const auto health = health_.find(key);
      double& taken = damage_[key];
      taken += entry.damage;
      if (taken < (health != health_.end() ? health->second : combat::DEFAULT_BLOCK_HEALTH)) continue;
      map_.remove_point_nochecks(c.x, c.y, c.z);
      damage_.erase(key);
      health_.erase(key);
      if (bot != bots_.end()) {
        ++bot->second.removed;
        ++removals_;
        ++removals_by_type_[packet.type];
      }
    }
  }

  void moved(const std::vector<test::WorldUpdateRow>& rows) {
    // A bot's acknowledgement loop is the server's tick count.
    for (const test::WorldUpdateRow& row : rows) {
      if (bots_.contains(row.id)) now_ = std::max(now_, row.ack_loop / SERVER_TICKS_PER_SECOND);
    }
    for (const test::WorldUpdateRow& row : rows) {
      const auto found = bots_.find(row.id);
      if (found == bots_.end()) continue;
      WatchedBot& bot = found->second;
      if (!bot.alive) continue;
      const auto& p = row.position;
      if (bot.last) {
        const double step = std::hypot(p[0] - (*bot.last)[0], p[1] - (*bot.last)[1], p[2] - (*bot.last)[2]);
        if (step < TELEPORT_STEP) bot.walked += step;
      }
      bot.last = p;
      if (ended_at_) continue;  // the end screen holds everyone still
      follow_swim(bot, p, (row.input_flags & INPUT_FLAG_CROUCH) != 0);
      const std::array<int, 3> cell = {static_cast<int>(std::floor(p[0] / STUCK_CELL)),
                                       static_cast<int>(std::floor(p[1] / STUCK_CELL)),
                                       static_cast<int>(std::floor(p[2] / STUCK_CELL))};
      if (bot.cell != cell) {
        bot.cell = cell;
        bot.cell_since = now_;
        bot.wanting_since = now_;
        bot.last_reply.clear();
      }
      if (now_ - bot.wanting_since > bot.longest_stuck) {
        bot.longest_stuck = now_ - bot.wanting_since;
        bot.stuck_at = p;
        bot.stuck_reply = bot.last_reply;
      }
      if (now_ - bot.cell_since > bot.longest_stay) {
        bot.longest_stay = now_ - bot.cell_since;
        bot.stay_at = p;
        bot.stay_from = bot.cell_since;
      }
    }
  }

  // Whether a body stands on dry ground: its feet are on the top of a solid
  // cell of a column it covers that held no water in the map file. A block
  // a swimmer placed on the sea bed is a step out, not the shore.
  bool stands_dry(const std::array<float, 3>& p, double body_height) const {
    const double feet = p[2] + body_height;
    const int z = static_cast<int>(std::ceil(feet - STANDING_SLACK));
    if (z < 0 || z >= voxel::BED_Z || z - feet > STANDING_SLACK) return false;
    for (const double dx : {-BODY_HALF_WIDTH, BODY_HALF_WIDTH}) {
      for (const double dy : {-BODY_HALF_WIDTH, BODY_HALF_WIDTH}) {
        const int x = static_cast<int>(std::floor(p[0] + dx));
        const int y = static_cast<int>(std::floor(p[1] + dy));
        if (x < 0 || y < 0 || x >= voxel::MAP_EDGE || y >= voxel::MAP_EDGE) continue;
        if (!water_[static_cast<std::size_t>(y) * voxel::MAP_EDGE + x] && map_.get_solid(x, y, z)) return true;
      }
    }
    return false;
  }

  // A crouching body's feet are nearer its position, unless it wades (the
  // crouch key held in the water changes nothing): one crouching on the bank
  // stands dry at either height.
  void follow_swim(WatchedBot& bot, const std::array<float, 3>& p, bool crouching) {
    if (stands_dry(p, BODY_HEIGHT) || (crouching && stands_dry(p, CROUCHED_BODY_HEIGHT))) {
      if (!bot.dry_since) {
        bot.dry_since = now_;
        bot.dry_at = p;
      }
      if (bot.swim_since && now_ - *bot.dry_since >= LANDED_SECONDS)
        end_swim(bot, *bot.dry_since, bot.dry_at, "landed");
      return;
    }
    if (p[2] + BODY_HEIGHT < WET_FEET_Z) return;  // in the air over anything
    bot.dry_since.reset();
    if (!bot.swim_since) {
      bot.swim_since = now_;
      bot.swim_from = p;
    }
  }

  void end_swim(WatchedBot& bot, double at, const char* how) {
    end_swim(bot, at, bot.last.value_or(bot.swim_from), how);
  }

  void end_swim(WatchedBot& bot, double at, const std::array<float, 3>& where, const char* how) {
    if (!bot.swim_since) return;
    const double seconds = std::max(0.0, at - *bot.swim_since);
    ++bot.swims;
    if (seconds > SWIM_LIMIT_SECONDS) ++bot.long_swims;
    if (seconds >= bot.longest_swim) {
      bot.longest_swim = seconds;
      bot.longest_swim_from = bot.swim_from;
      bot.longest_swim_to = where;
      bot.longest_swim_end = how;
    }
    bot.swim_since.reset();
    bot.dry_since.reset();
  }

  voxel::VXL map_;
  std::vector<bool> water_;  // per column: open water in the map file
  std::map<CellKey, double> health_;  // cells whose health is not a map voxel's
  std::map<CellKey, double> damage_;
  int self_ = -1;
  std::map<int, WatchedBot> bots_;
  std::map<int, int> kills_by_team_;
  int placements_ = 0;
  int single_placements_ = 0;
  std::pair<int, std::int32_t> last_build_{-1, 0};  // player and client frame of the last build packet
  int build_cells_ = 0;
  int builds_ = 0;
  int lines_ = 0;
  int removals_ = 0;
  std::map<int, int> removals_by_type_;
  std::map<std::string, int> prefabs_;
  std::optional<std::string> end_message_;
  bool scores_held_ = false;
  int game_stats_ = 0;
  double now_ = 0.0;
  std::optional<double> ended_at_;
};

// The worker's "AI decision timing" lines: decisions, their mean and p99.
struct TimingLine {
  long long count = 0;
  double mean_ms = 0.0;
  double p99_ms = 0.0;
};

std::vector<TimingLine> decision_timings(const std::string& log) {
  static const std::regex line("AI decision timing: mean=([0-9.]+)ms p99=([0-9.]+)ms max=[0-9.]+ms n=([0-9]+)");
  std::vector<TimingLine> out;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back({std::stoll((*it)[3].str()), std::stod((*it)[1].str()), std::stod((*it)[2].str())});
  return out;
}

// What the worker's "AI behavior" lines tell of the construction work: the
// schematic tasks started (by task id, from the recent events each line
// carries, so a lower bound when more came in one interval than the list
// holds) and the largest counts of schematic sites started and steps built.
struct ConstructionWork {
  std::set<long long> schematic_tasks;
  long long sites_started = 0;
  long long steps_built = 0;
  long long steps_failed = 0;
};

long long counter_in(const std::string& line, const std::string& name) {
  const std::string key = "'" + name + "': ";
  const std::size_t at = line.find(key);
  return at == std::string::npos ? 0 : std::atoll(line.c_str() + at + key.size());
}

ConstructionWork construction_work(const std::string& log) {
  static const std::string started = "{'kind': 'tasks_started', 'task_id': ";
  ConstructionWork work;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("AI behavior: ") == std::string::npos) continue;
    work.sites_started = std::max(work.sites_started, counter_in(line, "schematic_sites_started"));
    work.steps_built = std::max(work.steps_built, counter_in(line, "schematic_steps_built"));
    work.steps_failed = std::max(work.steps_failed, counter_in(line, "schematic_steps_failed"));
    for (std::size_t at = line.find(started); at != std::string::npos; at = line.find(started, at + 1)) {
      char* end = nullptr;
      const long long task = std::strtoll(line.c_str() + at + started.size(), &end, 10);
      if (std::string_view(end).starts_with(", 'reason': 'schematic'")) work.schematic_tasks.insert(task);
    }
  }
  return work;
}

// The stalled restarts of the newest "/bots" status reply in the log.
std::optional<int> stalled_restarts(const std::string& log) {
  static const std::regex reply("Bots=[0-9]+ worker=[a-z]+ pid=[0-9-]+ recycles=[0-9]+ crashes=([0-9]+) stalls=([0-9]+)");
  std::optional<int> stalls;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), reply); it != std::sregex_iterator(); ++it)
    stalls = std::stoi((*it)[2].str());
  return stalls;
}

// Reads the "bots debug" replies in the log as it grows. The replies come in
// the order of the questions; a bot named exactly as asked answers its own.
class DebugReplies {
 public:
  void asked(const std::string& name) { asked_.push_back(name); }
  bool waiting() const { return !asked_.empty(); }

  void read(const std::string& log, MatchWatch& watch) {
    const std::size_t end = log.rfind('\n');
    if (end == std::string::npos || end + 1 <= read_) return;
    static const std::regex goal_point(R"(goal=\(([-0-9.]+), ([-0-9.]+), ([-0-9.]+)\))");
    std::istringstream lines(log.substr(read_, end + 1 - read_));
    read_ = end + 1;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Bot debug is disabled or no matching bot exists") != std::string::npos) {
        if (!asked_.empty()) asked_.erase(asked_.begin());
        continue;
      }
      const std::size_t action = line.find(" action=");
      if (action == std::string::npos || line.find(" goal=", action) == std::string::npos) continue;
      const std::size_t start = line.find_last_of(" \t", action - 1);
      const std::string name = line.substr(start == std::string::npos ? 0 : start + 1, action - (start + 1));
      if (!asked_.empty()) asked_.erase(asked_.begin());
      std::optional<std::array<double, 3>> goal;
      std::smatch found;
      if (std::regex_search(line, found, goal_point))
        goal = std::array<double, 3>{std::stod(found[1].str()), std::stod(found[2].str()), std::stod(found[3].str())};
      watch.debug_reply(name, goal, line.substr(action + 1));
    }
  }

 private:
  std::vector<std::string> asked_;
  std::size_t read_ = 0;
};

class BotsMatchE2E : public ::testing::TestWithParam<std::string> {};

TEST_P(BotsMatchE2E, TwelveBotsPlayATeamDeathmatchRoundToItsEnd) {
  const std::string worker = GetParam();
  const MatchSettings settings = match_settings();
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  const auto started = std::chrono::steady_clock::now();
  std::vector<int> pids;
  std::string log;
  MatchWatch watch(voxel::generate_map_file(voxel::MapKind::battlefield));
  {
    test::E2eServer server(
        port, {.map_stem = "Battlefield",
               .game = "default_mode = \"" + settings.mode + "\"",
               .control_stdin = true,
               .bots = "enabled = true\nworker = \"" + worker + "\"\npopulation_mode = \"fixed\"\nmax_bots = " +
                       std::to_string(BOTS) + "\ndebug_visualization = true",
               .map_kind = voxel::MapKind::battlefield,
               .construct_models = true,
               .extra = "[modes." + settings.mode + "]\nscore_limit = " + std::to_string(settings.score_limit) +
                        "\ntime_limit = " + std::to_string(settings.time_limit_seconds) + "\n"});
    ASSERT_TRUE(server.wait_for_log("Bot runtime started with 12 bot(s)", 120s)) << server.log();
    TestClient client;
    const auto me = test::join_game(client, server, "Watcher", WIRE_TEAM_SPECTATOR);
    ASSERT_TRUE(me) << server.log();
    watch.set_self(me->player_id);
    test::send_client_data(client);

    // The round, its end screen and some slack for a loaded machine.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(settings.time_limit_seconds) + 180s;
    auto next_status = std::chrono::steady_clock::now() + 10s;
    auto next_question = std::chrono::steady_clock::now() + ASK_EVERY;
    DebugReplies replies;
    while (!watch.round_over() && std::chrono::steady_clock::now() < give_up) {
      client.run_for(250ms);
      test::send_client_data(client);
      for (const ReceivedPacket& packet : client.received()) watch.see(packet);
      client.clear_received();
      ASSERT_FALSE(client.disconnected()) << server.log();
      if (replies.waiting()) replies.read(server.log(), watch);
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_status) {
        next_status += 10s;
        server.send_command("bots");
      }
      if (now >= next_question) {
        // A bot that stays put says where it wants to go: at its goal it holds.
        next_question = now + ASK_EVERY;
        for (const std::string& name : watch.staying(ASK_AFTER_SECONDS)) {
          replies.asked(name);
          server.send_command("bots debug " + name);
        }
      }
    }
    server.send_command("bots");
    server.wait_for_log("stalls=", 5s);
    client.run_for(1000ms);
    log = server.log();
    pids = test::worker_pids(log);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "match with worker=%s: %.0f s wall, %.0f s of server time, kills %d/%d, placed %d (%d one by one), "
      "removed %d\n",
      worker.c_str(), wall, watch.now(), watch.kills_by_team(WIRE_TEAM_ONE), watch.kills_by_team(WIRE_TEAM_TWO),
      watch.placements(), watch.single_placements(), watch.removals());
  for (const auto& [type, cells] : watch.removals_by_type()) std::printf("  removed by damage type %d: %d\n", type, cells);
  for (const auto& [name, count] : watch.prefabs()) std::printf("  construct %s placed %d times\n", name.c_str(), count);
  // The figures the match figures script reads: swims, lines and construction.
  const ConstructionWork work = construction_work(log);
  if (const WatchedBot* swimmer = watch.longest_swimmer()) {
    std::printf("  longest swim %.1f s (%s) by %s from %.1f %.1f %.1f to %.1f %.1f %.1f; swims over %.0f s: %d\n",
                swimmer->longest_swim, swimmer->longest_swim_end.c_str(), swimmer->name.c_str(),
                swimmer->longest_swim_from[0], swimmer->longest_swim_from[1], swimmer->longest_swim_from[2],
                swimmer->longest_swim_to[0], swimmer->longest_swim_to[1], swimmer->longest_swim_to[2],
                SWIM_LIMIT_SECONDS, watch.long_swims());
  } else {
    std::printf("  longest swim 0.0 s: no bot swam\n");
  }
  std::printf(
      "  building: %d block lines, %d single blocks, %d constructs by bots; %zu schematic tasks started, %lld "
      "schematic sites started, %lld steps built, %lld failed\n",
      watch.lines(), watch.single_blocks(), watch.constructs(), work.schematic_tasks.size(), work.sites_started,
      work.steps_built, work.steps_failed);
  for (const auto& [id, bot] : watch.bots()) {
    if (bot.swims == 0 && bot.lines == 0) continue;
    std::printf("  %-16s swims %d, longest %.1f s (%s), block lines %d\n", bot.name.c_str(), bot.swims,
                bot.longest_swim, bot.longest_swim_end.c_str(), bot.lines);
  }
  for (const auto& [id, bot] : watch.bots()) {
    std::printf(
        "  %-16s team %d: walked %.1f, longest stay %.1f s (from %.0f s at %.1f %.1f %.1f), longest stuck %.1f s "
        "(%d answers), kills %d, placed %d, removed %d\n",
        bot.name.c_str(), bot.team, bot.walked, bot.longest_stay, bot.stay_from, bot.stay_at[0], bot.stay_at[1],
        bot.stay_at[2], bot.longest_stuck, bot.replies, bot.kills, bot.placed, bot.removed);
  }

  // The round ended by the mode's own rules and packets.
  EXPECT_TRUE(watch.round_over()) << "no end of the round within the time limit";
  EXPECT_TRUE(watch.end_message().has_value());
  EXPECT_TRUE(watch.scores_held());
  EXPECT_GE(watch.game_stats(), 2);

  // The fight and the terrain work.
  EXPECT_EQ(watch.bots().size(), static_cast<std::size_t>(BOTS));
  std::map<int, int> per_team;
  for (const auto& [id, bot] : watch.bots()) ++per_team[bot.team];
  EXPECT_EQ(per_team[WIRE_TEAM_ONE], BOTS / 2);
  EXPECT_EQ(per_team[WIRE_TEAM_TWO], BOTS / 2);
  EXPECT_GE(watch.kills(), 10);
  EXPECT_GT(watch.kills_by_team(WIRE_TEAM_ONE), 0);
  EXPECT_GT(watch.kills_by_team(WIRE_TEAM_TWO), 0);
  EXPECT_GE(watch.placements(), 20);
  EXPECT_GE(watch.removals(), 10);
  for (const auto& [id, bot] : watch.bots()) {
    EXPECT_GT(bot.walked, 50.0) << bot.name;
    // A bot holding a post on purpose (an overwatch lane, an outpost watch,
    // covering a team-mate's project) stays in one cell at its goal; a stuck
    // bot stays away from the goal it walks to.
    EXPECT_LT(bot.longest_stuck, STUCK_LIMIT_SECONDS)
        << bot.name << " stayed at " << bot.stuck_at[0] << " " << bot.stuck_at[1] << " " << bot.stuck_at[2]
        << " away from its goal; it last said: " << bot.stuck_reply;
  }

  // The worker's health.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
    EXPECT_EQ(line.find("decision failed"), std::string::npos) << line;
    EXPECT_EQ(line.find("AI bridge failed"), std::string::npos) << line;
    EXPECT_EQ(line.find("wedged"), std::string::npos) << line;
  }
  const std::optional<int> stalls = stalled_restarts(log);
  ASSERT_TRUE(stalls.has_value()) << "the /bots status reply";
  EXPECT_EQ(*stalls, 0);
  const std::vector<TimingLine> timings = decision_timings(log);
  ASSERT_FALSE(timings.empty()) << "the worker logs its decision timing";
  long long decisions = 0;
  double total_ms = 0.0;
  double worst_p99 = 0.0;
  for (const TimingLine& timing : timings) {
    decisions += timing.count;
    total_ms += timing.mean_ms * static_cast<double>(timing.count);
    if (timing.count > 0) worst_p99 = std::max(worst_p99, timing.p99_ms);
  }
  ASSERT_GT(decisions, 0);
  // Printed, not asserted: a busy test machine stretches every decision. The
  // targets (a mean of at most 0.5 ms, a p99 of at most 10 ms) are the brain
  // replay benchmark's to hold.
  std::printf("  decisions %lld: mean %.3f ms, worst p99 %.3f ms over %zu lines\n", decisions,
              total_ms / static_cast<double>(decisions), worst_p99, timings.size());
  // The soak monitor's findings: with debug_visualization on, the director
  // feeds it every accepted intent and logs what it found at the round's end.
  const std::string soak_mark = "Bot soak monitor: ";
  const std::size_t soak = log.find(soak_mark);
  EXPECT_NE(soak, std::string::npos) << "the soak monitor's line at the end of the round";
  if (soak != std::string::npos) {
    const std::size_t from = soak + soak_mark.size();
    std::printf("  soak monitor: %s\n", log.substr(from, log.find('\n', from) - from).c_str());
  }

  if (worker == "process") {
    ASSERT_EQ(pids.size(), 1u) << "the worker program was never restarted";
    EXPECT_EQ(count_of(log, "AI worker exited"), 0u);
  } else {
    EXPECT_TRUE(pids.empty());
  }
  // A clean stop: no worker program of this server runs on.
  for (const int pid : pids) EXPECT_TRUE(test::wait_until([&] { return !test::process_running(pid); }, 10s)) << pid;
  if (settings.keep_log) std::ofstream(*settings.keep_log) << log;
  if (HasFailure()) {
    // The server's log outlives its root for whoever reads the failure.
    const char* tmp = std::getenv("TF_TEST_TMP");
    const std::filesystem::path saved =
        (tmp != nullptr ? std::filesystem::path(tmp) : std::filesystem::temp_directory_path()) /
        ("match-" + worker + ".log");
    std::ofstream(saved) << log;
    std::printf("  the server log: %s\n", saved.c_str());
  }
}

std::string worker_name(const ::testing::TestParamInfo<std::string>& worker) {
  return worker.param;
}

INSTANTIATE_TEST_SUITE_P(Workers, BotsMatchE2E, ::testing::Values("process", "thread"), worker_name);

}  // namespace
}  // namespace tf
