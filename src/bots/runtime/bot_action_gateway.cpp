/*
 * Turns one bot action into a call on the server's combat, terrain, construct, deployable or
 * projectile system. execute admits only a living, spawned bot that still holds its slot, and
 * dispatch picks the handler by the action's kind. The handler checks the action, puts the tool in
 * the bot's hand and passes a packet or plain values to the services object, where a missing
 * system counts as a refusal. Refusals come back as false, and exceptions a handler lets through
 * end in execute. A refused action is not rolled back completely: the selected tool and a new
 * block colour can remain.
 */
#include "bots/runtime/bot_action_gateway.h"
#include "modes/demolition_objective_source.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "combat/combat_system.h"
#include "constructs/prefab_actions.h"
#include "core/server.h"
#include "entities/deployable_actions.h"
#include "entities/deployables.h"
#include "entities/entity_registry.h"
#include "gamedata/constants.h"
#include "gamedata/enums.h"
#include "gamedata/game_rules.h"
#include "gamedata/weapons.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "projectiles/oriented_actions.h"
#include "projectiles/projectile_specs.h"
#include "protocol/packets_combat.h"
#include "protocol/packets_world.h"
#include "session/team_handlers.h"
#include "world/construction_safety.h"
#include "world/terrain_actions.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& gateway_log() {
  static Logger& logger = get_logger("bots.gateway");
  return logger;
}

using GwVec = std::array<double, 3>;

constexpr double GATEWAY_TINY = 1e-6;
constexpr std::uint32_t SHOT_SEED_MASK = 2147483647U;

bool gw_finite(const GwVec& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

GwVec gw_vec(const bots::Vector3& v) {
  return {v.x, v.y, v.z};
}

double gw_dot(const GwVec& a, const GwVec& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

GwVec gw_minus(const GwVec& a, const GwVec& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

double gw_length(const GwVec& v) {
  return std::sqrt(gw_dot(v, v));
}

// Three finite numbers of length above 1e-6, divided by their length.
std::optional<GwVec> gw_normalized(const GwVec& v) {
  if (!gw_finite(v)) return std::nullopt;
  const double size = gw_length(v);
  // A zero or nearly zero vector has no usable direction; returning nothing here also keeps the
  // division below from dividing by zero.
  if (!(size > GATEWAY_TINY)) return std::nullopt;
  return GwVec{v[0] / size, v[1] / size, v[2] / size};
}

// The nearest cell (halves to even); nothing for a point the block packets
// cannot carry.
std::optional<voxel::Cell> gw_cell_of(const bots::Vector3& point) {
  const GwVec v = gw_vec(point);
  if (!gw_finite(v)) return std::nullopt;
  std::array<int, 3> out{};
  for (int i = 0; i < 3; ++i) {
    // With the default rounding mode 2.5 becomes 2 and 3.5 becomes 4. The range is tested after
    // rounding, so -0.4 still gives cell 0 while 65535.5 rounds to 65536 and is refused.
    const double rounded = std::nearbyint(v[i]);
    if (rounded < 0.0 || rounded > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    out[i] = static_cast<int>(rounded);
  }
  return voxel::Cell{out[0], out[1], out[2]};
}

std::string gw_lowered(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, so a char with its high bit set has
  // to pass through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes the id at its full 64 bits: narrowed before the comparison, a huge value could wrap round
// to the id of a real prefab tool.
bool gw_is_prefab_tool(std::int64_t tool) {
  return tool == PREFAB_TOOL || tool == ZOMBIE_PREFAB_TOOL || tool == FLAREBLOCK_TOOL || tool == UGC_TOOL ||
         tool == UGC_PREFAB_TOOL;
}

bool gw_is_charge_tool(int tool) {
  return tool == DYNAMITE_TOOL || tool == LANDMINE_TOOL || tool == C4_TOOL;
}

bool gw_is_charge_entity(int type) {
  return type == static_cast<int>(ENTITY::DYNAMITE) || type == static_cast<int>(ENTITY::LANDMINE) ||
         type == C4_ENTITY;
}

// The other alive, spawned members of the player's team.
template <class Visit>
bool gw_every_teammate(const TumbleforgeServer& server, const Player& player, Visit&& visit) {
  // The visitor's first false ends the walk and becomes the answer. With no such teammate the
  // result is true, so a bot alone on its team passes the teammate checks.
  for (const auto& [id, other] : server.players) {
    if (!other || other.get() == &player || other->team != player.team || !other->alive || !other->spawned)
      continue;
    if (!visit(*other)) return false;
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------------ the server's services

bool BotGatewayServices::handle_shot(Player& player, const protocol::ShootPacket& packet) {
  // A server without this system answers false, just as if the system had refused. The other
  // forwarding calls that return bool follow the same pattern, so handlers need no null checks of
  // their own.
  return server.combat && server.combat->handle_shot(player, packet);
}

bool BotGatewayServices::handle_weapon_reload(Player& player) {
  return server.combat && server.combat->handle_weapon_reload(player);
}

bool BotGatewayServices::handle_block_build(Player& player, const protocol::BlockBuild& packet) {
  return server.terrain_actions && server.terrain_actions->handle_block_build(player, packet);
}

bool BotGatewayServices::handle_block_line(Player& player, const protocol::BlockLine& packet) {
  return server.terrain_actions && server.terrain_actions->handle_block_line(player, packet);
}

std::optional<double> BotGatewayServices::last_block_build_at(const Player& player) {
  // No value means that no earlier build is known, which _block_interval_ready takes as permission
  // to build at once.
  if (!server.terrain_actions) return std::nullopt;
  return server.terrain_actions->last_block_build_at(player.id);
}

std::vector<voxel::Cell> BotGatewayServices::block_line_cells(const voxel::Cell& start,
                                                              const voxel::Cell& end) {
  return TerrainActionSystem::block_line_cells(start, end);
}

bool BotGatewayServices::has_construction_safety() {
  return server.construction != nullptr;
}

std::optional<int> BotGatewayServices::reserve_construction(int owner_id, int team,
                                                            std::span<const voxel::Cell> cells) {
  // Nothing is also what a refused reservation looks like to the callers. They ask
  // has_construction_safety first, so that a server without the system can still build while a
  // refusal stops the action.
  if (!server.construction) return std::nullopt;
  return server.construction->reserve_construction(owner_id, team, cells).first;
}

void BotGatewayServices::release_construction(std::optional<int> token) {
  if (server.construction) server.construction->release(token);
}

void BotGatewayServices::relay_color(Player& player) {
  _relay_color(server, player);
}

bool BotGatewayServices::place_prefab(Player& player, std::string_view name, std::span<const double> position,
                                      int yaw, std::span<const int> color, bool snap_to_surface) {
  return server.prefab_actions &&
         server.prefab_actions->place(player, name, position, yaw, 0, 0, color, snap_to_surface);
}

bool BotGatewayServices::set_disguise(Player& player, bool active) {
  return server.deployable_actions && server.deployable_actions->set_disguise(player, active);
}

bool BotGatewayServices::place_dynamite(Player& player, std::span<const double> position) {
  return server.deployable_actions && server.deployable_actions->place_dynamite(player, position);
}

bool BotGatewayServices::place_landmine(Player& player, std::span<const double> position) {
  return server.deployable_actions && server.deployable_actions->place_landmine(player, position);
}

bool BotGatewayServices::place_c4(Player& player, std::span<const double> position, int face) {
  return server.deployable_actions && server.deployable_actions->place_c4(player, position, face);
}

bool BotGatewayServices::place_radar(Player& player, std::span<const double> position) {
  return server.deployable_actions && server.deployable_actions->place_radar(player, position);
}

bool BotGatewayServices::place_medpack(Player& player, std::span<const double> position, int face) {
  return server.deployable_actions && server.deployable_actions->place_medpack(player, position, face);
}

bool BotGatewayServices::place_machine_gun(Player& player, std::span<const double> position, double yaw) {
  return server.deployable_actions && server.deployable_actions->place_machine_gun(player, position, yaw);
}

bool BotGatewayServices::place_rocket_turret(Player& player, std::span<const double> position, double yaw) {
  return server.deployable_actions && server.deployable_actions->place_rocket_turret(player, position, yaw);
}

bool BotGatewayServices::use_oriented(Player& player, int tool_id, const std::array<double, 3>& position,
                                      const std::array<double, 3>& velocity, double fuse) {
  return server.oriented_actions && server.oriented_actions->use(player, tool_id, position, velocity, fuse);
}

// ------------------------------------------------------------------ the gateway

BotActionGateway::BotActionGateway(TumbleforgeServer& owner, std::unique_ptr<BotGatewayServices> own_services)
    : server(owner), services(std::move(own_services)) {
  // A caller may hand in its own services object; without one the gateway forwards to the systems
  // of the server it belongs to. After this line services is never null, and the handlers use it
  // unchecked.
  if (!services) services = std::make_unique<BotGatewayServices>(owner);
}

BotActionGateway::~BotActionGateway() = default;

bool BotActionGateway::execute(Player& player, const bots::BotAction& action) {
  // These conditions are tested once here and not again in the handlers, so a new way into
  // dispatch would have to repeat them.
  if (!player.is_bot || !owns_live_slot(player) || !player.alive || !player.spawned) return false;
  try {
    // Whatever a handler throws is logged and turned into false, so one bad action cannot unwind
    // into the caller. Handlers that hold a reservation release it before they let the exception
    // pass.
    return dispatch(player, action);
  } catch (const std::exception& error) {
    gateway_log().error("Bot action failed closed: player={} kind={} tool={}: {}", player.id,
                        bots::bot_action_kind_value(action.kind), action.tool_id, error.what());
  } catch (...) {
    gateway_log().error("Bot action failed closed: player={} kind={} tool={}", player.id,
                        bots::bot_action_kind_value(action.kind), action.tool_id);
  }
  return false;
}

bool BotActionGateway::dispatch(Player& player, const bots::BotAction& action) {
  using Kind = bots::BotActionKind;
  switch (action.kind) {
    case Kind::FIRE:
      // A negative tool id means the tool already in hand. Melee has no such default: its id goes
      // to select_tool as it is, and a negative one is refused there.
      if (action.tool_id >= 0 && !select_tool(player, action.tool_id)) return false;
      return fire(player);
    case Kind::RELOAD:
      if (action.tool_id >= 0 && !select_tool(player, action.tool_id)) return false;
      return services->handle_weapon_reload(player);
    case Kind::MELEE:
      if (!select_tool(player, action.tool_id)) return false;
      return fire(player);
    case Kind::BUILD:
      return build(player, action);
    case Kind::BUILD_LINE:
      return build_line(player, action);
    case Kind::PLACE_PREFAB:
      return prefab(player, action);
    case Kind::DEPLOY:
      return deploy(player, action);
    case Kind::ORIENTED:
      return oriented(player, action);
    case Kind::NONE:
    case Kind::MINE:
      // These kinds have no handler in this gateway and are reported as not done.
      return false;
  }
  return false;
}

bool BotActionGateway::owns_live_slot(const Player& player) const {
  const auto found = server.players.find(player.id);
  // The id alone is not enough, because another Player object may by now stand under the same id.
  // Comparing addresses makes sure that the action reaches the player the server currently holds.
  return found != server.players.end() && found->second.get() == &player;
}

bool BotActionGateway::select_tool(Player& player, std::int64_t tool_id) {
  // The range is checked before the cast, so an id too large for int is refused instead of being
  // shortened to some other tool. Handlers that cast the id after a successful selection rely on
  // this.
  if (tool_id < 0 || tool_id > std::numeric_limits<int>::max()) return false;
  const int tool = static_cast<int>(tool_id);
  if (std::find(player.loadout.begin(), player.loadout.end(), tool) == player.loadout.end()) return false;
  if (!get_rules(server.config).is_tool_enabled(tool)) return false;
  player.set_tool(tool, true);
  // The selection is read back instead of assumed: if set_tool left another tool in hand, the
  // action stops here and is not carried out with the wrong one.
  return player.tool == tool;
}

// ------------------------------------------------------------------ fire

bool BotActionGateway::fire(Player& player) {
  // Only tools with a hitscan profile and spades go through the shot packet. Launched and thrown
  // items have their own path in oriented, and melee actions end up here as well.
  if (find_hitscan_profile(player.tool) == nullptr && !player.is_spade_tool()) return false;
  const std::optional<GwVec> direction = gw_normalized(player.orientation());
  if (!direction) return false;
  // The shot starts at the server's own eye position and follows the orientation the player has
  // now. Nothing in the action aims it, so the bot must be turned before the action is executed.
  const GwVec eye = player.eye();
  protocol::ShootPacket packet;
  packet.loop_count = static_cast<std::int32_t>(server.loop_count);
  packet.shooter_id = static_cast<std::uint8_t>(player.id);
  packet.shot_on_world_update = 0;
  packet.x = static_cast<float>(eye[0]);
  packet.y = static_cast<float>(eye[1]);
  packet.z = static_cast<float>(eye[2]);
  packet.ori_x = static_cast<float>((*direction)[0]);
  packet.ori_y = static_cast<float>((*direction)[1]);
  packet.ori_z = static_cast<float>((*direction)[2]);
  packet.damage = 0.0F;
  packet.penetration = 0.0F;
  packet.affect_shooter = false;
  packet.secondary = player.input.secondary_fire;
  // The client's seed formula; the wire carries its low byte.
  const std::uint64_t seed = (static_cast<std::uint64_t>(server.loop_count) * 1103515245ULL +
                              static_cast<std::uint64_t>(player.id) * 12345ULL) &
                             SHOT_SEED_MASK;
  // The 31-bit mask leaves the low byte untouched. For loop count 1 and player id 1 the sum is
  // 1103527590, or 0x41C67EA6, so the packet carries 0xA6, which is 166.
  packet.seed = static_cast<std::uint8_t>(seed & 0xFFU);
  try {
    // Only logic and range errors are treated as a malformed shot and logged here; other
    // exceptions travel on to execute, which logs them with the action's kind and tool.
    return services->handle_shot(player, packet);
  } catch (const std::logic_error& error) {
    gateway_log().error("Rejected malformed bot fire action for id={}: {}", player.id, error.what());
  } catch (const std::range_error& error) {
    gateway_log().error("Rejected malformed bot fire action for id={}: {}", player.id, error.what());
  }
  return false;
}

// ------------------------------------------------------------------ blocks

bool BotActionGateway::_block_interval_ready(const Player& player) {
  const std::optional<double> last = services->last_block_build_at(player);
  // Both build handlers ask this before they touch tool or colour, so an action that comes too
  // early changes nothing.
  return !last || server.clock.monotonic() - *last >= TerrainActionSystem::MIN_BLOCK_INTERVAL;
}

bool BotActionGateway::_objective_repair(const Player& player, const voxel::Cell& cell) const {
  if (!server.mode || !server.mode->mode_code || gw_lowered(*server.mode->mode_code) != "dem") return false;
  // A bot may rebuild its own team's destroyed objective cells without a
  // construction reservation.
  const auto* source = dynamic_cast<const DemolitionObjectiveSource*>(server.mode.get());
  // The mode code alone does not decide: the mode object must also offer the demolition view,
  // otherwise the cell is treated like any other and needs a reservation.
  if (source == nullptr) return false;
  const DemolitionObjectiveView view = source->demolition_objective_view();
  const auto own = view.destroyed_cells.find(player.team);
  // Only the entry of the player's own team is consulted, so a destroyed cell of the other team
  // still needs a reservation.
  return own != view.destroyed_cells.end() && own->second != nullptr && own->second->contains(cell);
}

void BotActionGateway::_apply_palette(Player& player, std::string_view argument) {
  if (!argument.starts_with("rgb:")) return;
  const std::string_view digits = argument.substr(4);
  // Sixteen hex digits are exactly 64 bits, so the accumulation below cannot overflow.
  if (digits.empty() || digits.size() > 16) return;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                  : -1;
    // One bad digit drops the whole colour, and the build goes on with the colour the player
    // already has.
    if (digit < 0) return;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  // Only the last six digits count: "rgb:ff8000" and "rgb:12ff8000" both give 0xFF8000.
  const int color = static_cast<int>(value & 0xFFFFFFU);
  if (!get_rules(server.config).enabled("RULE_ENABLE_COLOUR_PICKER")) return;
  // An unchanged colour is not relayed again, which spares a message for each block of a wall in
  // one colour.
  if ((player.block_color & 0xFFFFFF) == color) return;
  player.set_color(color);
  try {
    // The player's colour is already set at this point. A failed relay is only logged, so it does
    // not stop the block from being built.
    services->relay_color(player);
  } catch (const std::exception& error) {
    gateway_log().debug("bot palette relay failed: {}", error.what());
  }
}

bool BotActionGateway::build(Player& player, const bots::BotAction& action) {
  if (!action.position || !_block_interval_ready(player)) return false;
  if (!select_tool(player, BLOCK_TOOL)) return false;
  const std::optional<voxel::Cell> cell = gw_cell_of(*action.position);
  if (!cell) return false;
  // The colour must be set before the build request, since the fields filled in below carry no
  // colour of their own.
  _apply_palette(player, action.argument);
  std::optional<int> token;
  // A single block is reserved as a footprint of one cell. Repairs of the team's own objective
  // skip this and go on with an empty token, which is why an empty token is a refusal only inside
  // this branch.
  if (services->has_construction_safety() && !_objective_repair(player, *cell)) {
    const voxel::Cell footprint[] = {*cell};
    token = services->reserve_construction(player.id, player.team, footprint);
    if (!token) return false;
  }
  protocol::BlockBuild packet;
  packet.loop_count = static_cast<std::int32_t>(server.loop_count);
  packet.player_id = static_cast<std::uint8_t>(player.id);
  packet.x = static_cast<std::uint16_t>(cell->x);
  packet.y = static_cast<std::uint16_t>(cell->y);
  packet.z = static_cast<std::uint16_t>(cell->z);
  packet.block_type = 0;
  bool accepted = false;
  try {
    accepted = services->handle_block_build(player, packet);
  } catch (...) {
    // The reservation must not outlive a build that never happened, or the cell would stay
    // claimed. The exception is then passed on for execute to log.
    services->release_construction(token);
    throw;
  }
  // A refusal gives the reservation back too; after an accepted build this method leaves it in
  // place.
  if (!accepted) services->release_construction(token);
  return accepted;
}

bool BotActionGateway::build_line(Player& player, const bots::BotAction& action) {
  if (!action.position || !action.end_position || !_block_interval_ready(player)) return false;
  if (!select_tool(player, BLOCK_TOOL)) return false;
  const std::optional<voxel::Cell> start = gw_cell_of(*action.position);
  const std::optional<voxel::Cell> end = gw_cell_of(*action.end_position);
  if (!start || !end) return false;
  _apply_palette(player, action.argument);
  std::vector<voxel::Cell> cells;
  try {
    // The cells are computed here only for the length check and the reservation. The packet
    // carries just the two end points, so this list has to match the line the terrain system will
    // build from them.
    cells = services->block_line_cells(*start, *end);
  } catch (const std::exception&) {
    return false;
  }
  // The length is checked before anything is reserved, so an empty or overlong line leaves no
  // reservation to undo.
  if (cells.empty() || static_cast<int>(cells.size()) > TerrainActionSystem::BLOCK_LINE_MAX_CELLS)
    return false;
  std::optional<int> token;
  if (services->has_construction_safety()) {
    // The whole line is reserved in one call under one token. There is no exception for objective
    // repairs here, unlike in build.
    token = services->reserve_construction(player.id, player.team, cells);
    if (!token) return false;
  }
  protocol::BlockLine packet;
  packet.loop_count = static_cast<std::int32_t>(server.loop_count);
  packet.player_id = static_cast<std::uint8_t>(player.id);
  packet.x1 = static_cast<std::uint16_t>(start->x);
  packet.y1 = static_cast<std::uint16_t>(start->y);
  packet.z1 = static_cast<std::uint16_t>(start->z);
  packet.x2 = static_cast<std::uint16_t>(end->x);
  packet.y2 = static_cast<std::uint16_t>(end->y);
  packet.z2 = static_cast<std::uint16_t>(end->z);
  bool accepted = false;
  try {
    accepted = services->handle_block_line(player, packet);
  } catch (...) {
    services->release_construction(token);
    throw;
  }
  if (!accepted) services->release_construction(token);
  return accepted;
}

// ------------------------------------------------------------------ constructs

int BotActionGateway::quarter_turns(double yaw) {
  if (!std::isfinite(yaw)) return 0;
  // Rounds to the nearest quarter: 0.7 radians is about 0.45 quarters and gives 0, while 0.9 is
  // about 0.57 and gives 1.
  const double turns = std::nearbyint(yaw / (std::numbers::pi / 2.0));
  // Keeps the conversion to long long in range, as converting a larger double would be undefined.
  if (std::abs(turns) > 1e15) return 0;
  // The lowest two bits wrap the count into 0..3 for negative turns too: a yaw of minus a quarter
  // turn is -1, and -1 & 3 is 3.
  return static_cast<int>(static_cast<long long>(turns) & 3);
}

bool BotActionGateway::prefab(Player& player, const bots::BotAction& action) {
  // The tool kind is checked before it is selected, so a prefab action naming some other tool from
  // the loadout does not make the bot switch to it.
  if (!action.position || action.argument.empty() || !gw_is_prefab_tool(action.tool_id)) return false;
  if (!select_tool(player, action.tool_id)) return false;
  const GwVec position = gw_vec(*action.position);
  const int color = player.block_color;
  // Splits the packed colour into red, green and blue: 0xFF8000 becomes 255, 128, 0.
  const int rgb[] = {(color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF};
  return services->place_prefab(player, action.argument, position, quarter_turns(action.yaw), rgb, true);
}

// ------------------------------------------------------------------ deployables

double BotActionGateway::charge_radius(int tool_id) {
  double fallback = 0.0;
  switch (tool_id) {
    case DYNAMITE_TOOL:
      fallback = constants().get_float_or("DYNAMITE_EXPLOSION_RADIUS", 5.0);
      break;
    case LANDMINE_TOOL:
      fallback = constants().get_float_or("LANDMINE_EXPLOSION_RADIUS", 3.0);
      break;
    case C4_TOOL:
      fallback = constants().get_float_or("C4_EXPLOSION_RADIUS", 8.0);
      break;
    default:
      // Zero stands for a tool that is no charge, and _explosive_deploy_safe refuses a radius that
      // is not above zero.
      return 0.0;
  }
  const ProjectileSpec* spec = find_projectile_spec(tool_id);
  // The larger of the two radii is used, so when the constant and the projectile table differ the
  // distance checks go by the wider blast.
  return std::max(fallback, spec != nullptr ? spec->blast_radius : 0.0);
}

bool BotActionGateway::_explosive_deploy_safe(const Player& player, const bots::Vector3& point,
                                              int tool) const {
  const GwVec target = gw_vec(point);
  if (!gw_finite(target)) return false;
  const double radius = charge_radius(tool);
  if (!(radius > 0.0)) return false;
  const double reach = radius + CHARGE_TEAMMATE_MARGIN;
  const bool clear_of_team = gw_every_teammate(server, player, [&](const Player& other) {
    const GwVec body = other.position();
    // A teammate whose position cannot be measured counts as too close. The comparison is made on
    // squared distances, and one exactly at the limit is refused as well.
    if (!gw_finite(body)) return false;
    const GwVec d = gw_minus(body, target);
    return gw_dot(d, d) > reach * reach;
  });
  if (!clear_of_team) return false;
  // Without an entity registry there are no placed charges to compare with, so the teammate check
  // alone decides.
  if (!server.entity_registry) return true;
  for (const auto& entity : server.entity_registry->all()) {
    // The team of a charge is not looked at: charges of either side keep the new one at a
    // distance.
    if (!entity || !entity->alive || !gw_is_charge_entity(entity->type)) continue;
    const auto* charge = dynamic_cast<const ExplosiveDeployable*>(entity->behavior.get());
    const double blast = charge != nullptr ? charge->blast_radius.value_or(0.0) : 0.0;
    // A charge with no known blast radius is passed over and does not limit the spacing.
    if (!(blast > 0.0)) continue;
    const GwVec where{entity->x, entity->y, entity->z};
    if (!gw_finite(where)) return false;
    const GwVec d = gw_minus(where, target);
    // The blasts of both charges are added: a new charge of radius 3 near one of radius 8 must be
    // more than 11 plus the margin away.
    const double spacing = radius + blast + CHARGE_SPACING_MARGIN;
    if (gw_dot(d, d) <= spacing * spacing) return false;
  }
  return true;
}

bool BotActionGateway::deploy(Player& player, const bots::BotAction& action) {
  // The tool is selected first, so it stays in hand even when the position or the distance checks
  // refuse the action afterwards.
  if (!select_tool(player, action.tool_id)) return false;
  const int tool = static_cast<int>(action.tool_id);
  // The disguise is the one deployable that needs no position, so it is handled before the
  // position is required.
  if (tool == DISGUISE_TOOL) return services->set_disguise(player, true);
  if (!action.position) return false;
  if (gw_is_charge_tool(tool) && !_explosive_deploy_safe(player, *action.position, tool)) return false;
  const GwVec position = gw_vec(*action.position);
  switch (tool) {
    case DYNAMITE_TOOL:
      return services->place_dynamite(player, position);
    case LANDMINE_TOOL:
      return services->place_landmine(player, position);
    case C4_TOOL:
      // The face goes on unchanged here, whereas the medpack below replaces a face outside 0..5
      // with 4.
      return services->place_c4(player, position, action.face);
    case RADAR_STATION_TOOL:
      return services->place_radar(player, position);
    case MEDPACK_TOOL:
      return services->place_medpack(player, position,
                                     action.face >= 0 && action.face <= 5 ? action.face : 4);
    case MG_TOOL:
      return services->place_machine_gun(player, position, action.yaw);
    case ROCKET_TURRET_TOOL:
      return services->place_rocket_turret(player, position, action.yaw);
    default:
      return false;
  }
}

// ------------------------------------------------------------------ thrown and launched items

std::optional<double> BotActionGateway::launch_speed(int tool_id) {
  // Speeds are read from the game constants at each call, and the number beside a name is used
  // when that constant is absent.
  const auto c = [](const char* name, double fallback) { return constants().get_float_or(name, fallback); };
  switch (tool_id) {
    case GRENADE_TOOL:
      return c("GRENADE_THROW_SPEED", 50.0);
    case CLASSIC_GRENADE_TOOL:
      return c("CLASSIC_GRENADE_THROW_SPEED", 35.0);
    case ANTIPERSONNEL_GRENADE_TOOL:
      return c("ANTIPERSONNEL_GRENADE_THROW_SPEED", 50.0);
    case MOLOTOV_TOOL:
      return c("MOLOTOV_THROW_SPEED", 40.0);
    case RPG_TOOL:
      return c("ROCKET_SPEED", 75.0);
    case RPG2_TOOL:
      return c("ROCKET2_SPEED", 150.0);
    case DRILLGUN_TOOL:
      return c("DRILL_FLYING_SPEED", 40.0);
    case SNOWBLOWER_TOOL:
      return c("SNOWBALL_SPEED", 50.0);
    case CHEMICALBOMB_TOOL:
      return 40.0;
    case GRENADE_LAUNCHER_WEAPON_TOOL:
      return c("GRENADE_LAUNCHER_PROJECTILE_SPEED", 75.0);
    case STICKY_GRENADE_TOOL:
      return 50.0;
    case MINE_LAUNCHER_TOOL:
      return c("MINE_LAUNCHER_PROJECTILE_SPEED", 75.0);
    default:
      // The switch doubles as the list of tools that oriented accepts: one without a speed here
      // cannot be launched. A new launcher needs an entry both here and in the projectile table.
      return std::nullopt;
  }
}

bool BotActionGateway::_oriented_launch_safe(const Player& player, const GwVec& direction,
                                             const ProjectileSpec& spec,
                                             const std::optional<bots::Vector3>& target_point) const {
  const GwVec eye = player.eye();
  const double r = std::max(0.0, spec.blast_radius);
  const WorldManager* world = server.world_manager.get();
  // Without a loaded map no ray can be cast. An untargeted launch then skips the terrain check,
  // while one with a target point is refused.
  const bool can_cast = world != nullptr && world->map != nullptr;
  if (can_cast &&
      world->raycast(eye[0], eye[1], eye[2], direction[0], direction[1], direction[2], r + LAUNCH_CLEARANCE))
    return false;
  std::optional<GwVec> target;
  if (target_point) {
    target = gw_vec(*target_point);
    if (!gw_finite(*target)) return false;
    const GwVec to_target = gw_minus(*target, eye);
    const double distance = gw_length(to_target);
    // The target must lie outside the launcher's own blast plus the clearance, or the bot would be
    // caught in its explosion.
    if (distance <= r + LAUNCH_CLEARANCE || !can_cast) return false;
    const GwVec toward{to_target[0] / distance, to_target[1] / distance, to_target[2] / distance};
    // The ray ends one unit before the target, so that the block being aimed at does not count as
    // an obstacle: for a target 30 away, 29 are tested.
    if (world->raycast(eye[0], eye[1], eye[2], toward[0], toward[1], toward[2],
                       std::max(0.0, distance - 1.0)))
      return false;
  }
  return gw_every_teammate(server, player, [&](const Player& other) {
    const GwVec other_eye = other.eye();
    if (!gw_finite(other_eye)) return false;
    const GwVec offset = gw_minus(other_eye, eye);
    // Projects the teammate onto the line of flight. With direction (1, 0, 0) and an offset of
    // (10, 2, 0) the teammate is 10 along the line and 2 beside it, and that 2 is compared with
    // LAUNCH_LINE_RADIUS.
    const double along = gw_dot(offset, direction);
    if (!(along > LAUNCH_LINE_NEAR && along < LAUNCH_LINE_FAR)) return true;
    const GwVec off_line{offset[0] - direction[0] * along, offset[1] - direction[1] * along,
                         offset[2] - direction[2] * along};
    if (gw_length(off_line) <= LAUNCH_LINE_RADIUS) return false;
    if (target && gw_length(gw_minus(other_eye, *target)) <= r + CHARGE_TEAMMATE_MARGIN) return false;
    return true;
  });
}

bool BotActionGateway::oriented(Player& player, const bots::BotAction& action) {
  // launch_speed and the projectile table take an int, and select_tool runs only later, so the
  // range has to be checked here before the cast.
  if (action.tool_id < 0 || action.tool_id > std::numeric_limits<int>::max()) return false;
  const int tool = static_cast<int>(action.tool_id);
  const std::optional<double> speed = launch_speed(tool);
  if (!speed) return false;
  const std::optional<GwVec> direction = gw_normalized(player.orientation());
  if (!direction) return false;
  const ProjectileSpec* spec = find_projectile_spec(tool);
  // Only the two rocket launchers use the action's end position as a target; for the other tools
  // it is ignored and just the line of flight is checked.
  const std::optional<bots::Vector3> target =
      (tool == RPG_TOOL || tool == RPG2_TOOL) ? action.end_position : std::nullopt;
  // The tool is selected last, after the launch has passed its checks, so a refused launch leaves
  // the bot's current tool in hand.
  if (spec == nullptr || !_oriented_launch_safe(player, *direction, *spec, target) ||
      !select_tool(player, tool))
    return false;
  const GwVec eye = player.eye();
  const GwVec velocity = player.velocity();
  const GwVec& d = *direction;
  // The projectile starts a little in front of the eye along the line of fire, not at the eye
  // itself.
  const GwVec position{eye[0] + LAUNCH_EYE_OFFSET * d[0], eye[1] + LAUNCH_EYE_OFFSET * d[1],
                       eye[2] + LAUNCH_EYE_OFFSET * d[2]};
  // Part of the thrower's own motion is added to the launch speed. At speed 50 along x, with the
  // bot moving at 4 along y, the result is 50 in x and 4 times LAUNCH_INHERITED_VELOCITY in y.
  const GwVec launch{*speed * d[0] + LAUNCH_INHERITED_VELOCITY * velocity[0],
                     *speed * d[1] + LAUNCH_INHERITED_VELOCITY * velocity[1],
                     *speed * d[2] + LAUNCH_INHERITED_VELOCITY * velocity[2]};
  // Projectiles that act on contact, deploy or stick are sent with a fuse of 0; those with other
  // behaviours get BOUNCING_FUSE.
  const bool no_fuse = spec->behavior == "contact" || spec->behavior == "deploy" || spec->behavior == "stick";
  return services->use_oriented(player, tool, position, launch, no_fuse ? 0.0 : BOUNCING_FUSE);
}

}  // namespace tf
