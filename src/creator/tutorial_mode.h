#pragma once

// The tutorial's lesson machine. The retail client shows the lesson texts,
// plays the tutorial music and the completion sound and runs the exit
// countdown; this mode decides when each lesson starts and ends. Every joiner
// gets one of the training map's twelve lanes and walks it through INTRO,
// BASIC_CONTROLS, JUMP, CROUCH, SHOOTING, CLIMB and COMPLETE: the mode watches
// his position, his jump and crouch inputs, the five targets of his lane and
// the lane's tower, grants the lesson's tools, and after the completion
// countdown disconnects him with the match-ended reason. A reused lane is put
// back from the pristine map before its next occupant spawns.
//
// Only the tutorial host registers the mode, after locking the configuration
// (tutorial_runtime). Everything runs on the gameplay thread. The terrain
// listener only enqueues (the world calls it inside every committed change,
// the mode's own included); each tick interprets at most
// MUTATION_DRAIN_BUDGET queued changes.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/network_loop.h"
#include "modes/base_mode.h"
#include "player/class_selection.h"
#include "voxel/training_layout.h"

namespace tf {

class ServerVXL;

enum class TutorialStage : int {
  INTRO = 0,
  BASIC_CONTROLS = 1,
  JUMP = 2,
  CROUCH = 3,
  SHOOTING = 4,
  CLIMB = 5,
  COMPLETE = 6,
};

// One player's progress through one lane.
struct TutorialSession {
  const Player* player = nullptr;
  int lane_index = 0;
  TutorialStage stage = TutorialStage::INTRO;
  double stage_started = 0.0;  // monotonic; for INTRO the reveal
  bool revealed = false;
  double revealed_at = 0.0;
  std::optional<ConnectionRef> connection;
  bool music_replayed = false;
  bool saw_jump = false;
  bool saw_crouch = false;
  double minimum_local_x = 1000.0;
  std::set<int> destroyed_targets;
  std::set<std::array<int, 3>> built_cells;  // a record for administration, LANE_TOUCH_LIMIT at most
  bool reached_tower_top = false;            // a record for administration
  std::optional<double> completion_deadline;
  std::optional<int> last_countdown_value;
  bool disconnect_sent = false;
};

class TutorialMode : public BaseMode {
 public:
  static constexpr std::string_view DESCRIPTION = "Learn the basics of playing Jack of Picks";

  static constexpr int LANE_COUNT = voxel::training::LANE_COUNT;
  static constexpr auto LANE_X_ORIGINS = voxel::training::LANE_X_ORIGINS;
  static constexpr auto LANE_Y_ORIGINS = voxel::training::LANE_Y_ORIGINS;
  static constexpr int LANE_WIDTH = voxel::training::LANE_WIDTH;
  static constexpr int LANE_HEIGHT = voxel::training::LANE_HEIGHT;
  static constexpr auto SPAWN_LOCAL = voxel::training::SPAWN_LOCAL;
  static constexpr auto SPAWN_ORIENTATION = voxel::training::SPAWN_ORIENTATION;
  static constexpr auto TARGET_CENTERS = voxel::training::TARGET_CENTERS;
  static constexpr std::uint32_t TARGET_RGB = voxel::training::TARGET_RGB;
  static constexpr int TARGET_SCAN_RADIUS = voxel::training::TARGET_SCAN_RADIUS;
  static constexpr int TARGET_DISC_RADIUS_SQ = voxel::training::TARGET_DISC_RADIUS_SQ;
  static constexpr auto TOWER_CENTER_LOCAL = voxel::training::TOWER_CENTER_LOCAL;
  static constexpr double TOWER_RADIUS = voxel::training::TOWER_RADIUS;
  static constexpr double TOWER_TOP_MAX_Z = voxel::training::TOWER_TOP_MAX_Z;
  static constexpr int TARGET_COUNT = static_cast<int>(voxel::training::TARGET_CENTERS.size());

  static constexpr double INTRO_SECONDS = 3.0;
  static constexpr double COMPLETION_SECONDS = 10.0;
  static constexpr double HELP_TRANSITION_DELAY = 0.35;
  static constexpr double MUSIC_REPLAY_SECONDS = 1.0;
  static constexpr std::size_t MUTATION_QUEUE_LIMIT = 4096;
  static constexpr std::size_t MUTATION_DRAIN_BUDGET = 512;
  static constexpr std::size_t LANE_TOUCH_LIMIT = 200000;
  static constexpr std::string_view MUSIC_TRACK = "tutorial_music_001";
  static constexpr std::string_view TARGET_COUNTER_TEXT = "TUTORIAL_DESTROY_TARGET";

  // The tools of each lesson; the last one is held after the grant.
  static const std::vector<int> MOVEMENT_LOADOUT;
  static const std::vector<int> SHOOTING_LOADOUT;
  static const std::vector<int> CLIMB_LOADOUT;
  static const std::vector<int>& TUTORIAL_LOADOUT;
  static const ClassSelection MOVEMENT_SELECTION;

  // The help panel of each stage, in the order the client shows them.
  static const std::vector<std::string_view>& help_for(TutorialStage stage);

  // Throws std::runtime_error outside the tutorial runtime.
  explicit TutorialMode(TumbleforgeServer& server);
  ~TutorialMode() override;

  // ---------------------------------------------------------------- life cycle
  // Throws std::runtime_error when a lane's target has no red voxel.
  void on_mode_start() override;
  void on_mode_end(std::optional<int> winner) override;
  void deactivate() override;
  void on_tick(long long loop_count) override;

  // ---------------------------------------------------------------- join and match hooks
  std::optional<int> prepare_join_team(int) override;
  std::optional<ClassSelection> prepare_join_selection(int team, const ClassSelection& selection) override;
  std::optional<bool> allows_class_selection(Player&, const ClassSelection&) override { return false; }
  std::optional<bool> allows_equipped_tool(const Player& player, int tool) override;
  std::optional<bool> allows_team_change(Player&, int) override { return false; }
  void prepare_player_spawn(Player& player) override;
  // Allocates a lane on a player's first call; throws when all twelve are taken.
  std::optional<std::array<double, 3>> get_spawn_point(Player& player) override;
  std::optional<std::array<double, 3>> get_spawn_orientation(Player&) override { return SPAWN_ORIENTATION; }
  std::optional<bool> can_player_respawn(Player&) override { return !ended; }
  std::optional<double> respawn_time_for(Player&) override { return 0.0; }
  std::optional<double> modify_incoming_damage(Player&, double, Player*, int) override { return 0.0; }
  void configure_state_data(StateDataContent& state) override;
  void configure_initial_info(InitialInfoContent& info) override;
  void on_player_join(Player& player) override;
  void on_player_leave(Player& player) override;
  void reveal_to(Connection& connection) override;

  // ---------------------------------------------------------------- views (administration and tests)
  const TutorialSession* session_for(const Player& player) const;
  const Player* lane_occupant(int lane) const;
  std::size_t queued_changes() const { return changes_.size(); }
  std::uint64_t dropped_changes() const { return dropped_changes_; }
  std::size_t touched_cells(int lane) const;
  bool has_pristine_map() const { return pristine_ != nullptr; }
  // The lane whose rectangle holds the column, or -1.
  static int lane_at(int x, int y) { return voxel::training::lane_at(x, y); }
  static std::array<double, 3> lane_spawn(int lane);

 private:
  struct TargetCell {
    int x = 0;
    int y = 0;
    int z = 0;
    std::uint32_t rgb = 0;  // low 24 bits
  };
  struct LaneTarget {
    std::vector<TargetCell> red;
    std::vector<TargetCell> disc;
  };
  struct LaneState {
    std::shared_ptr<TutorialSession> occupant;
    std::vector<TargetCell> pending_restores;
    std::vector<voxel::Cell> pending_removals;
    std::unordered_set<std::uint32_t> touched;
  };
  struct QueuedChange {
    int x = 0;
    int y = 0;
    int z = 0;
    bool solid = false;
    std::weak_ptr<TutorialSession> session;
  };

  void capture_targets();
  void keep_pristine_map();
  void on_terrain_change(int x, int y, int z, bool solid) noexcept;
  void drain_changes();
  void advance(TutorialSession& session, Player& player, double now);
  void enter_stage(TutorialSession& session, Player& player, TutorialStage stage, double now);
  void grant_tools(Player& player, const std::vector<int>& loadout);
  void poll_targets(TutorialSession& session, Player& player);
  void drop_target(TutorialSession& session, Player& player, int target);
  void run_completion(TutorialSession& session, Player& player, double now);
  void restore_lane(int lane);
  void announce_removals(Player& player, const std::vector<voxel::Cell>& cells);
  void send_help(const TutorialSession& session, Player& player);
  void send_target_counter(Player& player, int remaining);
  void send_countdown(Player& player, double seconds);
  bool registered(const std::shared_ptr<TutorialSession>& session) const;
  Player* live_player(const TutorialSession& session) const;
  bool on_tower_top(const TutorialSession& session, const Player& player) const;
  double now() const;

  std::map<const Player*, std::shared_ptr<TutorialSession>> sessions_;
  std::array<LaneState, LANE_COUNT> lanes_;
  std::array<std::array<LaneTarget, TARGET_COUNT>, LANE_COUNT> targets_;
  std::unordered_map<std::uint32_t, std::pair<int, int>> red_lookup_;  // cell -> (lane, target)
  std::deque<QueuedChange> changes_;
  std::uint64_t dropped_changes_ = 0;
  std::optional<int> terrain_listener_;
  std::shared_ptr<const ServerVXL> pristine_;
};

// Registers the code "tut" for TutorialMode; only the tutorial host calls it.
void register_tutorial_mode();

}  // namespace tf
