/*
 * Takes players through a fixed series of lessons, one player to a map lane, and puts the lane
 * back in order for the next. get_spawn_point creates the session, claims a lane and restores it;
 * on_player_join then sends the resulting block packets, and reveal_to starts the lesson clocks.
 * From there on_tick drives everything: it drains queued terrain changes, then moves the revealed
 * sessions through their stages. The terrain listener runs outside that path and just fills a
 * queue and the lane's touched set. on_mode_start must come first, because restores and target
 * checks read the target cells it captures.
 */
#include "creator/tutorial_mode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/clock.h"
#include "base/log.h"
#include "combat/combat_system.h"
#include "core/broadcasts.h"
#include "core/server.h"
#include "gamedata/audio.h"
#include "gamedata/classes.h"
#include "gamedata/enums.h"
#include "modes/mode_registry.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/packets.h"
#include "session/audio_cues.h"
#include "session/connection.h"
#include "session/initial_info_builder.h"
#include "session/state_data_builder.h"
#include "world/server_map.h"
#include "world/terrain_ledger.h"
#include "world/world_manager.h"

namespace tf {

namespace {

Logger& tutorial_log() {
  return get_logger("server.tutorial");
}

// Drops the bits above the 24 colour bits, so that stored voxel colours compare equal to
// TARGET_RGB and to the colours saved for a restore.
constexpr std::uint32_t RGB_MASK = 0xFFFFFF;

// The one key format for the touched sets, red_lookup_ and the lookups in the world's block_damage
// ledger. unpack_cell must be able to reverse it, since restore_lane turns keys back into cells.
std::uint32_t cell_key(int x, int y, int z) {
  return pack_cell(x, y, z);
}

}  // namespace

const std::vector<int> TutorialMode::MOVEMENT_LOADOUT = {};
const std::vector<int> TutorialMode::SHOOTING_LOADOUT = {PISTOL_TOOL};
// Order matters: grant_tools equips the last entry, so the player starts the climb with the spade
// in hand, which is also what prepare_player_spawn gives from that stage on.
const std::vector<int> TutorialMode::CLIMB_LOADOUT = {PISTOL_TOOL, BLOCK_TOOL, SPADE_TOOL};
const std::vector<int>& TutorialMode::TUTORIAL_LOADOUT = TutorialMode::CLIMB_LOADOUT;
const ClassSelection TutorialMode::MOVEMENT_SELECTION = {CLASS_SOLDIER, {}, {}, {}};

// The stage's numeric value is the index, so the rows must stay in the order of TutorialStage, and
// a new stage needs a row at its own position.
const std::vector<std::string_view>& TutorialMode::help_for(TutorialStage stage) {
  static const std::array<std::vector<std::string_view>, 7> HELP_BY_STAGE = {{
      {"TUTORIAL_INTRO"},
      {"TUTORIAL_BASIC_CONTROLS_1", "TUTORIAL_BASIC_CONTROLS_2", "TUTORIAL_BASIC_CONTROLS_3"},
      {"TUTORIAL_JUMP_1", "TUTORIAL_JUMP_2"},
      {"TUTORIAL_CROUCH_1", "TUTORIAL_CROUCH_2"},
      {"TUTORIAL_SHOOTING_1", "TUTORIAL_SHOOTING_2", "TUTORIAL_SHOOTING_3"},
      // The client's own keys for the climb lesson have no underscore before the digit.
      {"TUTORIAL_CLIMB1", "TUTORIAL_CLIMB2", "TUTORIAL_CLIMB3"},
      {"TUTORIAL_COMPLETE_1", "TUTORIAL_COMPLETE_2", "TUTORIAL_COMPLETE_3"},
  }};
  return HELP_BY_STAGE[static_cast<std::size_t>(stage)];
}

// Lanes differ in x and y alone; the spawn height is the same in all of them.
std::array<double, 3> TutorialMode::lane_spawn(int lane) {
  const auto [ox, oy] = voxel::training::lane_origin(lane);
  return {ox + SPAWN_LOCAL[0], oy + SPAWN_LOCAL[1], SPAWN_LOCAL[2]};
}

// ------------------------------------------------------------------ construction and life cycle

TutorialMode::TutorialMode(TumbleforgeServer& server_) : BaseMode(server_, "Tutorial") {
  // The configuration must carry the tutorial flag before the mode is built; otherwise
  // construction fails here and no half-built mode is left behind.
  if (!server.config.tutorial_runtime) {
    throw std::runtime_error("TutorialMode is isolated; launch it with run_tutorial");
  }
  mode_code = "tut";
  score_limit = 0;
  time_limit = 0.0;
  generic_scoring_enabled = false;
  escape_watch_enabled = false;
  smart_spawns = false;
  offered_hooks.prepare_join_team = true;
  offered_hooks.allows_class_selection = true;
}

// The listener captures this object, so it must be unsubscribed before the object goes away. After
// deactivate the handle is empty and nothing is unsubscribed twice.
TutorialMode::~TutorialMode() {
  if (terrain_listener_ && server.world_manager)
    server.world_manager->unsubscribe_mutations(*terrain_listener_);
}

// Lesson timers use the monotonic clock, so a change to the system time cannot shorten or stretch
// a stage; the wall clock serves only start_time and elapsed_time.
double TutorialMode::now() const {
  return server.clock.monotonic();
}

void TutorialMode::on_mode_start() {
  started = true;
  ended = false;
  retiring = false;
  start_time = server.clock.wall();
  elapsed_time = 0.0;
  // Targets are captured before players can alter them. With no world no red cell is found, so
  // this call throws and the start fails.
  capture_targets();
  keep_pristine_map();
  WorldManager* world = server.world_manager.get();
  // An existing subscription is kept, so starting again does not deliver the same change twice.
  if (world != nullptr && !terrain_listener_) {
    terrain_listener_ =
        world->subscribe_mutations([this](int x, int y, int z, bool solid, std::uint32_t, std::uint64_t) {
          on_terrain_change(x, y, z, solid);
        });
  }
  tutorial_log().info("Tutorial ready: {} lanes, pristine map {}", LANE_COUNT,
                      pristine_ ? "kept" : "unavailable (touched cells will not be restored)");
}

// Scans a square in the y-z plane at the fixed x of each target centre. Red cells count anywhere
// in the square, while the disc takes whatever is solid within the radius: an offset of dy 3 and
// dz 4 gives 25, which must not exceed TARGET_DISC_RADIUS_SQ. Red cells detect a hit; disc cells
// are what falls and what restore_lane rebuilds, in the colours saved here.
void TutorialMode::capture_targets() {
  red_lookup_.clear();
  const WorldManager* world = server.world_manager.get();
  for (int lane = 0; lane < LANE_COUNT; ++lane) {
    const auto [ox, oy] = voxel::training::lane_origin(lane);
    for (int index = 0; index < TARGET_COUNT; ++index) {
      const auto& centre = TARGET_CENTERS[static_cast<std::size_t>(index)];
      const int x = ox + centre.x;
      const int cy = oy + centre.y;
      LaneTarget target;
      for (int dy = -TARGET_SCAN_RADIUS; dy <= TARGET_SCAN_RADIUS; ++dy) {
        for (int dz = -TARGET_SCAN_RADIUS; dz <= TARGET_SCAN_RADIUS; ++dz) {
          const int y = cy + dy;
          const int z = centre.z + dz;
          if (world == nullptr || !world->get_solid(x, y, z)) continue;
          const std::uint32_t rgb = world->get_color(x, y, z) & RGB_MASK;
          if (rgb == TARGET_RGB) target.red.push_back({x, y, z, rgb});
          if (dy * dy + dz * dz <= TARGET_DISC_RADIUS_SQ) target.disc.push_back({x, y, z, rgb});
        }
      }
      // A target without red cells could never register a hit and its player would be stuck in the
      // shooting lesson, so the mode refuses to start.
      if (target.red.empty()) {
        throw std::runtime_error(fmt::format(
            "training map target geometry is missing at lane {} centre ({}, {}, {})", lane, x, cy, centre.z));
      }
      // Must run before the move below, which empties target.
      for (const TargetCell& cell : target.red) red_lookup_[cell_key(cell.x, cell.y, cell.z)] = {lane, index};
      targets_[static_cast<std::size_t>(lane)][static_cast<std::size_t>(index)] = std::move(target);
    }
  }
}

// Parses a second copy of the map from its original bytes, which play does not change. If that
// fails, pristine_ stays empty and restore_lane can rebuild the targets but not the other touched
// cells.
void TutorialMode::keep_pristine_map() {
  pristine_.reset();
  const WorldManager* world = server.world_manager.get();
  if (world == nullptr || !world->map_raw_bytes) return;
  try {
    pristine_ =
        std::make_shared<const ServerVXL>(ServerVXL::from_bytes(*world->map_raw_bytes, world->map_name));
  } catch (const std::exception& error) {
    tutorial_log().warning("Tutorial pristine map could not be built: {}", error.what());
  }
}

void TutorialMode::on_mode_end(std::optional<int>) {
  deactivate();
}

// Unsubscribes first, so no terrain change can arrive while the lanes and the queue are being
// emptied. Clearing both sessions_ and lanes_ matters, because each holds shared ownership of the
// sessions.
void TutorialMode::deactivate() {
  if (terrain_listener_ && server.world_manager)
    server.world_manager->unsubscribe_mutations(*terrain_listener_);
  terrain_listener_.reset();
  sessions_.clear();
  for (LaneState& lane : lanes_) lane = LaneState{};
  changes_.clear();
  BaseMode::deactivate();
}

// ------------------------------------------------------------------ join hooks

std::optional<int> TutorialMode::prepare_join_team(int) {
  return TEAM1;
}

// Whatever the joiner asked for, he starts as a soldier with an empty loadout; tools arrive later
// through grant_tools.
std::optional<ClassSelection> TutorialMode::prepare_join_selection(int, const ClassSelection&) {
  return MOVEMENT_SELECTION;
}

// Relies on the order of TutorialStage: no session or a stage before SHOOTING allows nothing,
// SHOOTING allows the pistol alone, and CLIMB and COMPLETE share the climb loadout.
std::optional<bool> TutorialMode::allows_equipped_tool(const Player& player, int tool) {
  const TutorialSession* session = session_for(player);
  if (session == nullptr || session->stage < TutorialStage::SHOOTING) return false;
  const std::vector<int>& allowed =
      session->stage == TutorialStage::SHOOTING ? SHOOTING_LOADOUT : CLIMB_LOADOUT;
  return std::find(allowed.begin(), allowed.end(), tool) != allowed.end();
}

void TutorialMode::prepare_player_spawn(Player& player) {
  const TutorialSession* session = session_for(player);
  const bool climbing = session != nullptr && session->stage >= TutorialStage::CLIMB;
  // Below SHOOTING the loadout is empty and the client holds nothing; the
  // weapon profile still needs a real tool, so the server keeps the pistol.
  const int tool = climbing ? SPADE_TOOL : PISTOL_TOOL;
  player.weapon = tool;
  player.tool = tool;
  player.tool_is_raw = true;
}

std::optional<std::array<double, 3>> TutorialMode::get_spawn_point(Player& player) {
  // A player who already has a session respawns in his own lane with his progress kept; the lane
  // is not restored under him.
  if (const TutorialSession* session = session_for(player)) return lane_spawn(session->lane_index);
  int lane = 0;
  while (lane < LANE_COUNT && lanes_[static_cast<std::size_t>(lane)].occupant) ++lane;
  if (lane == LANE_COUNT) throw std::runtime_error("all twelve tutorial lanes are occupied");
  // New players get the lowest free lane: with 0 and 2 taken, lane 1. The session is entered in
  // both sessions_ and the lane, and the two must agree, since drain_changes drops a change whose
  // session no longer holds the lane.
  auto session = std::make_shared<TutorialSession>();
  session->player = &player;
  session->lane_index = lane;
  sessions_[&player] = session;
  lanes_[static_cast<std::size_t>(lane)].occupant = session;
  restore_lane(lane);
  tutorial_log().info("Tutorial lane {} assigned to player {}", lane, player.id);
  return lane_spawn(lane);
}

// Matches prepare_join_team and prepare_join_selection: what the client is offered is the one team
// and class the server would assign anyway.
void TutorialMode::configure_state_data(StateDataContent& state) {
  state.team1_classes = {CLASS_SOLDIER};
  state.team2_classes.clear();
  state.team1_locked = false;
  state.team2_locked = true;
  state.team1_locked_class = true;
  state.team2_locked_class = true;
  state.lock_team_swap = true;
  state.lock_spectator_swap = true;
  state.team1_show_score = false;
  state.team1_show_max_score = false;
  state.team2_show_score = false;
  state.team2_show_max_score = false;
  state.team1_infinite_blocks = false;
  state.team2_infinite_blocks = false;
  state.score_limit = 0;
}

void TutorialMode::configure_initial_info(InitialInfoContent& info) {
  // This information is not tied to a player or stage, so it disables just the tools that no
  // lesson uses. The narrower limit for the current stage is kept by allows_equipped_tool.
  info.disabled_tools.clear();
  for (int tool = 0; tool < NOOF_SELECTABLE_TOOLS; ++tool) {
    if (std::find(TUTORIAL_LOADOUT.begin(), TUTORIAL_LOADOUT.end(), tool) == TUTORIAL_LOADOUT.end()) {
      info.disabled_tools.push_back(tool);
    }
  }
  info.disabled_classes.clear();
  for (int id = 0; id < CLASS_NOOF; ++id)
    if (id != CLASS_SOLDIER) info.disabled_classes.push_back(id);
  info.enable_colour_picker = false;
  info.enable_colour_palette = true;  // the climb's block tool chooses a colour
  info.enable_player_score = false;
  info.friendly_fire = false;
}

// Sends the block changes that restore_lane made while the player was being given his lane and
// left waiting in the lane state.
void TutorialMode::on_player_join(Player& player) {
  const TutorialSession* session = session_for(player);
  if (session == nullptr) return;
  LaneState& lane = lanes_[static_cast<std::size_t>(session->lane_index)];
  // Packets in the joiner's name follow his CreatePlayer, so clients know the id.
  const std::vector<voxel::Cell> removals = std::move(lane.pending_removals);
  const std::vector<TargetCell> restores = std::move(lane.pending_restores);
  // A moved-from vector has no guaranteed content, so both lists are cleared to keep the same
  // cells from being sent again.
  lane.pending_removals.clear();
  lane.pending_restores.clear();
  announce_removals(player, removals);
  for (const TargetCell& cell : restores) {
    protocol::BlockBuildColored packet;
    packet.loop_count = static_cast<std::int32_t>(server.loop_count);
    packet.player_id = static_cast<std::uint8_t>(player.id);
    packet.x = static_cast<std::uint16_t>(cell.x);
    packet.y = static_cast<std::uint16_t>(cell.y);
    packet.z = static_cast<std::uint16_t>(cell.z);
    packet.color = protocol::unpack_color(cell.rgb);
    server.broadcast(packet.generate(), nullptr, true, true, false);
  }
}

void TutorialMode::on_player_leave(Player& player) {
  const auto found = sessions_.find(&player);
  if (found == sessions_.end()) return;
  // Copied, not referenced: erasing the map entry would destroy the pointer that the occupant
  // check below still needs. That check frees the lane only if this very session holds it.
  const std::shared_ptr<TutorialSession> session = found->second;
  sessions_.erase(found);
  LaneState& lane = lanes_[static_cast<std::size_t>(session->lane_index)];
  // The lane keeps its touched cells until its next occupant's restore.
  if (lane.occupant == session) lane.occupant.reset();
}

void TutorialMode::reveal_to(Connection& connection) {
  Player* player = connection.player;
  if (player == nullptr) return;
  const auto found = sessions_.find(player);
  if (found == sessions_.end()) return;
  TutorialSession& session = *found->second;
  audio::play_music_to(connection, MUSIC_TRACK);
  session.revealed = true;
  session.connection = server.connection_ref(connection);
  // on_tick skips a session until it is revealed, so the intro time counts from this moment and
  // not from the join. Both timers take the same reading.
  session.revealed_at = now();
  session.stage_started = session.revealed_at;
  send_help(session, *player);
}

// ------------------------------------------------------------------ the lessons

void TutorialMode::on_tick(long long) {
  if (ended) return;
  const double at = now();
  elapsed_time = std::max(0.0, server.clock.wall() - start_time);
  // Drained before the stages advance, so a target destroyed since the last tick counts in this
  // one.
  drain_changes();
  // Works on a copy of the session list, because a lesson step can disconnect a player and
  // sessions_ may then change. The shared pointers keep the sessions alive, and the registered
  // check skips those that have left meanwhile.
  std::vector<std::shared_ptr<TutorialSession>> active;
  active.reserve(sessions_.size());
  for (const auto& [player, session] : sessions_) active.push_back(session);
  for (const std::shared_ptr<TutorialSession>& session : active) {
    if (ended) return;
    if (!registered(session) || !session->revealed) continue;
    Player* player = live_player(*session);
    if (player == nullptr || !player->spawned) continue;
    if (!session->music_replayed && session->connection &&
        at - session->revealed_at >= MUSIC_REPLAY_SECONDS) {
      // Set before the connection is looked up, so the replay is tried once even if the connection
      // is gone.
      session->music_replayed = true;
      if (Connection* connection = server.find_connection(*session->connection))
        audio::play_music_to(*connection, MUSIC_TRACK);
    }
    const double origin_x = voxel::training::lane_origin(session->lane_index)[0];
    // The course runs towards lower x. Keeping the lowest value reached means that walking back or
    // respawning does not undo progress.
    session->minimum_local_x = std::min(session->minimum_local_x, player->x - origin_x);
    // These flags latch and are not tied to the stage: a jump made during the basic controls
    // already counts for the jump lesson.
    session->saw_jump = session->saw_jump || player->input.jump || player->last_trigger_jump;
    session->saw_crouch = session->saw_crouch || player->input.crouch;
    advance(*session, *player, at);
    // Checked again because advance may have changed the stage or ended the session.
    if (session->stage == TutorialStage::SHOOTING && registered(session)) poll_targets(*session, *player);
  }
}

// Moves at most one stage per tick by its own tests. A player at x 100 who has neither jumped nor
// crouched passes BASIC_CONTROLS (135) and JUMP (119) in successive ticks, then waits in CROUCH
// until he crouches or reaches 99.
void TutorialMode::advance(TutorialSession& session, Player& player, double at) {
  const double x = session.minimum_local_x;
  switch (session.stage) {
    case TutorialStage::INTRO:
      if (at - session.stage_started >= INTRO_SECONDS)
        enter_stage(session, player, TutorialStage::BASIC_CONTROLS, at);
      break;
    case TutorialStage::BASIC_CONTROLS:
      if (x <= 135.0) enter_stage(session, player, TutorialStage::JUMP, at);
      break;
    case TutorialStage::JUMP:
      // Two thresholds: a player who has jumped moves on at 128, one who has not at 119, so nobody
      // is held back for getting past without the key. At x 125 the jump decides. The crouch
      // lesson works alike with 108 and 99.
      if ((session.saw_jump && x <= 128.0) || x <= 119.0)
        enter_stage(session, player, TutorialStage::CROUCH, at);
      break;
    case TutorialStage::CROUCH:
      if ((session.saw_crouch && x <= 108.0) || x <= 99.0)
        enter_stage(session, player, TutorialStage::SHOOTING, at);
      break;
    case TutorialStage::SHOOTING:
      // drop_target normally makes this step itself; this catches targets that fell while it could
      // not change the stage.
      if (static_cast<int>(session.destroyed_targets.size()) >= TARGET_COUNT) {
        enter_stage(session, player, TutorialStage::CLIMB, at);
      }
      break;
    case TutorialStage::CLIMB:
      if (on_tower_top(session, player)) {
        session.reached_tower_top = true;
        enter_stage(session, player, TutorialStage::COMPLETE, at);
      }
      break;
    case TutorialStage::COMPLETE:
      run_completion(session, player, at);
      break;
  }
}

bool TutorialMode::on_tower_top(const TutorialSession& session, const Player& player) const {
  const auto [ox, oy] = voxel::training::lane_origin(session.lane_index);
  const double dx = player.x - (ox + TOWER_CENTER_LOCAL[0]);
  const double dy = player.y - (oy + TOWER_CENTER_LOCAL[1]);
  // Height is tested with an upper bound because z falls as one climbs. Standing at the tower's
  // foot passes the distance test but not this one.
  return std::hypot(dx, dy) <= TOWER_RADIUS && player.z <= TOWER_TOP_MAX_Z;
}

void TutorialMode::enter_stage(TutorialSession& session, Player& player, TutorialStage stage, double at) {
  // Stages only move forward, so drop_target and advance may both ask for the same step and its
  // packets go out once.
  if (stage <= session.stage) return;
  // Set before the tools are granted, so that allows_equipped_tool already accepts them, and
  // before send_help, which picks its text by stage.
  session.stage = stage;
  session.stage_started = at;
  if (stage == TutorialStage::SHOOTING) grant_tools(player, SHOOTING_LOADOUT);
  if (stage == TutorialStage::CLIMB) grant_tools(player, CLIMB_LOADOUT);
  send_help(session, player);
  if (stage == TutorialStage::SHOOTING &&
      static_cast<int>(session.destroyed_targets.size()) >= TARGET_COUNT) {
    // If the targets fell before this lesson opened, it is passed at once; otherwise no further
    // hit would come to end it.
    enter_stage(session, player, TutorialStage::CLIMB, at);
  } else if (stage == TutorialStage::COMPLETE) {
    session.completion_deadline = at + COMPLETION_SECONDS;
    // An empty value differs from any number, so the next run_completion sends the countdown again
    // and takes over from there.
    session.last_countdown_value.reset();
    audio::play_sound_to(player, TUTORIAL_COMPLETE_SOUND_ID);
    send_countdown(player, COMPLETION_SECONDS);
  }
}

// Changes the server's view of the player first and then tells the clients, so both sides hold the
// same class and tools. An empty loadout leaves the held tool as it was.
void TutorialMode::grant_tools(Player& player, const std::vector<int>& loadout) {
  player.apply_class_selection(ClassSelection{CLASS_SOLDIER, loadout, {}, {}});
  // The client applies an instant loadout at once and equips its last item.
  if (!loadout.empty()) player.set_tool(loadout.back(), true);
  protocol::SetClassLoadout packet;
  packet.player_id = player.id;
  packet.class_id = CLASS_SOLDIER;
  packet.instant = 1;
  for (int tool : loadout) packet.loadout.push_back(static_cast<std::uint8_t>(tool));
  const auto bytes = packet.generate();
  if (player.connection != nullptr) player.connection->send(bytes, true);
  server.broadcast(bytes, &player, true, true, false);
}

void TutorialMode::run_completion(TutorialSession& session, Player& player, double at) {
  if (!session.completion_deadline) return;
  const double remaining = std::max(0.0, *session.completion_deadline - at);
  // Rounding up limits the packets to one per whole second: 2.3 and 2.1 seconds left both show 3,
  // and the next packet goes out at 2.0. The packet itself carries the unrounded time.
  const int shown = static_cast<int>(std::ceil(remaining));
  if (session.last_countdown_value != shown) {
    session.last_countdown_value = shown;
    send_countdown(player, remaining);
  }
  if (remaining <= 0.0 && !session.disconnect_sent) {
    // Set before disconnecting, so later ticks do not repeat it while the player is still listed.
    session.disconnect_sent = true;
    tutorial_log().info("Tutorial completed by player {} in lane {}", player.id, session.lane_index);
    player.disconnect(ERROR_MATCH_ENDED);
  }
}

// ------------------------------------------------------------------ targets

void TutorialMode::poll_targets(TutorialSession& session, Player& player) {
  if (!server.world_manager) return;
  const BlockLedgers& ledgers = server.world_manager->block_ledgers();
  if (ledgers.block_damage.empty()) return;
  const auto& lane_targets = targets_[static_cast<std::size_t>(session.lane_index)];
  for (int index = 0; index < TARGET_COUNT; ++index) {
    if (session.destroyed_targets.contains(index)) continue;
    for (const TargetCell& cell : lane_targets[static_cast<std::size_t>(index)].red) {
      if (!ledgers.block_damage.contains(cell_key(cell.x, cell.y, cell.z))) continue;
      drop_target(session, player, index);
      break;
    }
  }
}

void TutorialMode::drop_target(TutorialSession& session, Player& player, int index) {
  // The same target can be reported by the damage poll and by several queued cell changes; the
  // first report wins. This also absorbs the changes that the destroy_blocks call below puts in
  // the queue.
  if (!session.destroyed_targets.insert(index).second) return;
  const LaneTarget& target =
      targets_[static_cast<std::size_t>(session.lane_index)][static_cast<std::size_t>(index)];
  if (server.world_manager) {
    std::vector<voxel::Cell> solid;
    // Cells already shot away are left out, and the clients are told of just those that
    // destroy_blocks reports back.
    for (const TargetCell& cell : target.disc)
      if (server.world_manager->get_solid(cell.x, cell.y, cell.z)) solid.push_back({cell.x, cell.y, cell.z});
    announce_removals(player, server.world_manager->destroy_blocks(solid));
  }
  // Before the reveal the hit is recorded but nothing is shown and the stage stays put; advance or
  // enter_stage uses the count later.
  if (!session.revealed) return;
  const int remaining = std::max(0, TARGET_COUNT - static_cast<int>(session.destroyed_targets.size()));
  send_target_counter(player, remaining);
  if (remaining == 0 && session.stage == TutorialStage::SHOOTING) {
    enter_stage(session, player, TutorialStage::CLIMB, now());
  }
}

// Reports each removed cell as a killing hit on that block in the player's name, which is why
// on_player_join has to wait until clients know him.
void TutorialMode::announce_removals(Player& player, const std::vector<voxel::Cell>& cells) {
  if (cells.empty() || !server.combat) return;
  try {
    for (const voxel::Cell& cell : cells) {
      const protocol::Damage packet = server.combat->_build_block_damage_packet(
          &player, {static_cast<double>(cell.x), static_cast<double>(cell.y), static_cast<double>(cell.z)},
          combat::_BLOCK_KILL_DAMAGE);
      server.broadcast(packet.generate(), nullptr, true);
    }
  } catch (const std::exception& error) {
    // The voxels are already gone on the server; the rest of the notices are skipped.
    tutorial_log().debug("Tutorial removal packets skipped: {}", error.what());
  }
}

// ------------------------------------------------------------------ terrain changes and lane restores

void TutorialMode::on_terrain_change(int x, int y, int z, bool solid) noexcept {
  try {
    // The callback only records. Dropping a target here would change the world from inside its own
    // change notice, so that work waits for drain_changes. A negative lane means the cell lies
    // outside the lanes; it is queued without a session and later discarded.
    const int lane = lane_at(x, y);
    LaneState* state = lane >= 0 ? &lanes_[static_cast<std::size_t>(lane)] : nullptr;
    if (state != nullptr && state->touched.size() < LANE_TOUCH_LIMIT)
      state->touched.insert(cell_key(x, y, z));
    // The cell was noted as touched first, so even a change lost to a full queue can still be
    // undone by the lane's next restore.
    if (changes_.size() >= MUTATION_QUEUE_LIMIT) {
      ++dropped_changes_;
      return;
    }
    QueuedChange change{x, y, z, solid, {}};
    // Holds the occupant at the time of the change, as a weak reference: a late entry is not
    // credited to the lane's next player and does not keep a departed session alive.
    if (state != nullptr) change.session = state->occupant;
    changes_.push_back(std::move(change));
  } catch (...) {
    // The function is noexcept, so an exception leaving it, such as a failed allocation, would end
    // the process; it is counted as a dropped change instead.
    ++dropped_changes_;
  }
}

void TutorialMode::drain_changes() {
  // The budget bounds the work of one tick; what remains stays in order for the next.
  for (std::size_t count = 0; count < MUTATION_DRAIN_BUDGET && !changes_.empty(); ++count) {
    const QueuedChange change = std::move(changes_.front());
    changes_.pop_front();
    const std::shared_ptr<TutorialSession> session = change.session.lock();
    if (!session || !registered(session)) continue;
    const int lane = lane_at(change.x, change.y);
    if (lane < 0 || lanes_[static_cast<std::size_t>(lane)].occupant != session) continue;
    const auto red = red_lookup_.find(cell_key(change.x, change.y, change.z));
    // An opened red cell drops its target. A cell made solid counts as built by the player only
    // during the climb and only where no red target cell belongs.
    if (!change.solid) {
      if (red == red_lookup_.end() || red->second.first != lane) continue;
      if (session->destroyed_targets.contains(red->second.second)) continue;
      if (Player* player = live_player(*session)) drop_target(*session, *player, red->second.second);
    } else if (red == red_lookup_.end() && session->stage == TutorialStage::CLIMB &&
               session->built_cells.size() < LANE_TOUCH_LIMIT) {
      session->built_cells.insert({change.x, change.y, change.z});
    }
  }
}

// Builds a list of how the lane should look, then changes only the cells that differ. The
// differences are kept for on_player_join to send.
void TutorialMode::restore_lane(int lane) {
  WorldManager* world = server.world_manager.get();
  LaneState& state = lanes_[static_cast<std::size_t>(lane)];
  if (world == nullptr) return;
  // Cell -> the colour it should have, or open.
  std::map<std::uint32_t, std::optional<std::uint32_t>> desired;
  // Taken out of the lane first, because the block changes below call the listener, which adds to
  // state.touched while this set would still be in use.
  std::unordered_set<std::uint32_t> touched = std::move(state.touched);
  state.touched.clear();
  if (pristine_) {
    for (const std::uint32_t key : touched) {
      const voxel::Cell cell = unpack_cell(key);
      desired[key] =
          pristine_->get_solid(cell.x, cell.y, cell.z)
              ? std::optional<std::uint32_t>(pristine_->get_color(cell.x, cell.y, cell.z) & RGB_MASK)
              : std::nullopt;
    }
  }
  // Runs after the pristine pass so that the captured target colours win. It covers untouched
  // targets too, and is all that is restored when no pristine map exists.
  for (const LaneTarget& target : targets_[static_cast<std::size_t>(lane)]) {
    for (const TargetCell& cell : target.disc.empty() ? target.red : target.disc) {
      desired[cell_key(cell.x, cell.y, cell.z)] = cell.rgb;
    }
  }
  std::vector<voxel::Cell> to_open;
  std::vector<TargetCell> restores;
  for (const auto& [key, colour] : desired) {
    const voxel::Cell cell = unpack_cell(key);
    if (!colour) {
      if (world->get_solid(cell.x, cell.y, cell.z)) to_open.push_back(cell);
      continue;
    }
    const bool solid = world->get_solid(cell.x, cell.y, cell.z);
    const std::optional<std::uint32_t> current =
        solid ? std::optional<std::uint32_t>(world->get_color(cell.x, cell.y, cell.z) & RGB_MASK)
              : std::nullopt;
    // An open cell has no current colour and so differs from any wanted one, as does a solid cell
    // of the wrong colour. Cells already right are neither set nor sent.
    if (current != colour && world->set_block(cell.x, cell.y, cell.z, true, *colour)) {
      restores.push_back({cell.x, cell.y, cell.z, *colour});
    }
    // Needed even where the block was intact: damage left by the previous player would make
    // poll_targets drop the target as soon as the next one reaches the shooting lesson.
    world->clear_block_damage(cell.x, cell.y, cell.z);
  }
  std::vector<voxel::Cell> removals = world->destroy_blocks(to_open);
  // The restore's own changes are not remembered as touched.
  state.touched.clear();
  state.pending_restores = std::move(restores);
  state.pending_removals = std::move(removals);
}

// ------------------------------------------------------------------ packets to the player

void TutorialMode::send_help(const TutorialSession& session, Player& player) {
  if (player.connection == nullptr) return;
  protocol::HelpMessage packet;
  packet.delay = static_cast<float>(HELP_TRANSITION_DELAY);
  // All keys of the stage go in one message, in the order listed in help_for.
  for (std::string_view id : help_for(session.stage)) packet.message_ids.emplace_back(id);
  player.connection->send(packet.generate(), true);
}

void TutorialMode::send_target_counter(Player& player, int remaining) {
  if (player.connection == nullptr) return;
  player.connection->send(
      build_localised_overlay(TARGET_COUNTER_TEXT, {std::to_string(remaining)}, false, true), true);
}

void TutorialMode::send_countdown(Player& player, double seconds) {
  if (player.connection == nullptr) return;
  protocol::DisplayCountdown packet;
  // Clamped so that a late tick cannot send a negative time.
  packet.timer = static_cast<float>(std::max(0.0, seconds));
  player.connection->send(packet.generate(), true);
}

// ------------------------------------------------------------------ views

bool TutorialMode::registered(const std::shared_ptr<TutorialSession>& session) const {
  // Compares the session and not just the key, since a new Player could occupy the address of an
  // old one.
  const auto found = sessions_.find(session->player);
  return found != sessions_.end() && found->second == session;
}

// Matches by address and never follows the stored pointer, so a session whose Player is already
// destroyed yields null.
Player* TutorialMode::live_player(const TutorialSession& session) const {
  for (const auto& [id, player] : server.players) {
    if (player.get() == session.player) return player.get();
  }
  return nullptr;
}

// The result is borrowed from sessions_ and is valid only until the session is erased.
const TutorialSession* TutorialMode::session_for(const Player& player) const {
  const auto found = sessions_.find(&player);
  return found == sessions_.end() ? nullptr : found->second.get();
}

const Player* TutorialMode::lane_occupant(int lane) const {
  if (lane < 0 || lane >= LANE_COUNT) return nullptr;
  const auto& occupant = lanes_[static_cast<std::size_t>(lane)].occupant;
  return occupant ? occupant->player : nullptr;
}

std::size_t TutorialMode::touched_cells(int lane) const {
  if (lane < 0 || lane >= LANE_COUNT) return 0;
  return lanes_[static_cast<std::size_t>(lane)].touched.size();
}

// Must be called before the server looks up "tut", the same code the constructor sets as
// mode_code. The mode itself is built later, when the factory is called with a server.
void register_tutorial_mode() {
  register_mode("tut", ModeClass{"TutorialMode", [](TumbleforgeServer& server) -> std::unique_ptr<BaseMode> {
                                   return std::make_unique<TutorialMode>(server);
                                 }});
}

}  // namespace tf
