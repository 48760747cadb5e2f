/*
 * Checks how the state of a running game mode becomes the list of objective snapshots that bots
 * read. Each mode test builds a server harness, puts the mode into a known state by writing its
 * fields or by playing a step, takes a snapshot and filters it by kind. The builder keeps some
 * state between snapshots, such as log throttling, demolition hints and the zombie refuge, so
 * several tests build repeatedly and advance the harness clock between builds. The demolition
 * hints are also tested directly on plain cell sets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bots/runtime/bot_objectives.h"
#include "bots/runtime/horde_coordinator.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "modes/ctf_mode.h"
#include "modes/multi_hill_mode.h"
#include "modes/vip_mode.h"
#include "modes/zombie_mode.h"
#include "player/player.h"
#include "support/harness.h"
#include "support/mode_harness.h"
#include "support/objective_fixtures.h"
#include "voxel/map_generator.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

// Keeps the order of the full list, which lets the tests take index 0 as the first team's entry
// and index 1 as the second's. The entries are copies, so they stay valid after the next build.
std::vector<bots::ObjectiveSnapshot> of_kind(const std::vector<bots::ObjectiveSnapshot>& all, std::string_view kind) {
  std::vector<bots::ObjectiveSnapshot> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const auto& o) { return o.kind == kind; });
  return out;
}

TEST(BotObjectives, EveryModeCarriesBothTeamAnchorsAndABlockFailureIsLoggedOnceAMinute) {
  ModeHarness h;
  BotObjectives objectives(*h.server);
  const auto anchors = of_kind(objectives.snapshot_objectives(), "team_anchor");
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_EQ(anchors[0].team, TEAM1);
  EXPECT_EQ(anchors[1].team, TEAM2);
  const auto anchor = h.server->world_manager->spawn_search.team_base_anchor(TEAM2);
  EXPECT_EQ(anchors[1].position, (bots::Vector3{anchor[0], anchor[1], anchor[2]}));

  LogCapture log;
  objectives.blocks.front().second = [](BaseMode&, BotObjectives::Out& out) {
    out.emplace_back().kind = "mh_hill";
    throw std::runtime_error("broken hill");
  };
  const std::string line = "Bot objective snapshot 'mh_hill' failed; skipping it";
  // The clock stands still over these three builds, so three failures may leave one log line.
  for (int build = 0; build < 3; ++build) {
    const auto all = objectives.snapshot_objectives();
    EXPECT_TRUE(of_kind(all, "mh_hill").empty()) << "a failing block adds nothing";
    EXPECT_EQ(of_kind(all, "team_anchor").size(), 2u) << "the next blocks still run";
  }
  EXPECT_EQ(log.count(line), 1u);
  // 61 seconds puts the next failure past the one-minute limit, and it is logged again.
  h.clock.advance(61.0);
  objectives.snapshot_objectives();
  EXPECT_EQ(log.count(line), 2u);
}

TEST(BotObjectives, CtfIntelHeldAndDropped) {
  ModeHarness h(objective_options("ctf", ObjectiveMap::authored_bases));
  CTFMode& ctf = h.mode_as<CTFMode>();
  Player& ann = h.add_player("Ann", TEAM1);
  BotObjectives objectives(*h.server);
  auto intel = of_kind(objectives.snapshot_objectives(), "ctf_intel");
  ASSERT_EQ(intel.size(), 2u);
  EXPECT_EQ(intel[1].state, 0) << "at home";
  EXPECT_EQ(of_kind(objectives.snapshot_objectives(), "ctf_base").size(), 2u);

  const auto at = ctf.intel_position(TEAM2);
  // Standing on the other team's intel picks it up during the next tick.
  ann.set_position(at[0], at[1], at[2]);
  h.tick();
  ASSERT_EQ(ctf.intel_holder(TEAM2), &ann);
  // No tick follows this move, so the snapshot has to read the carrier's position live and not the
  // place where the intel was taken.
  ann.set_position(at[0] + 20.0, at[1], at[2]);
  intel = of_kind(objectives.snapshot_objectives(), "ctf_intel");
  ASSERT_EQ(intel.size(), 2u);
  EXPECT_EQ(intel[1].team, TEAM2);
  EXPECT_EQ(intel[1].state, 2);
  EXPECT_EQ(intel[1].carrier_id, ann.id);
  EXPECT_EQ(intel[1].position, (bots::Vector3{ann.x, ann.y, ann.z}));

  ann.die(nullptr, WEAPON_KILL);
  // The tick lets the mode handle the death and drop the intel. The states seen here are 0 at
  // home, 1 dropped and 2 carried, and a carrier of -1 means nobody.
  h.tick();
  ASSERT_EQ(ctf.intel_holder(TEAM2), nullptr);
  intel = of_kind(objectives.snapshot_objectives(), "ctf_intel");
  EXPECT_EQ(intel[1].state, 1);
  EXPECT_EQ(intel[1].carrier_id, -1);
}

TEST(BotObjectives, HillsRotationVipsAndTheLastSurvivor) {
  ModeHarness::Options options;
  options.mode = "mh";
  ModeHarness hills(options);
  MultiHillMode& mh = hills.mode_as<MultiHillMode>();
  ASSERT_FALSE(mh.zones.empty());
  // The fields are written directly and no tick follows, so the mode's own rules cannot overwrite
  // them before the snapshot.
  mh.active_zones = {mh.zones.front().index};
  mh.zone_owner[mh.zones.front().index] = TEAM2;
  mh.zone_contested[mh.zones.front().index] = true;
  // The rotation time lies 5 seconds back; the snapshot has to report 0 left, not -5.
  mh._next_rotation_at = hills.clock.wall() - 5.0;
  BotObjectives hill_objectives(*hills.server);
  const auto hill = of_kind(hill_objectives.snapshot_objectives(), "mh_hill");
  ASSERT_EQ(hill.size(), 1u);
  EXPECT_EQ(hill[0].team, TEAM2);
  // State 1 comes from the contested flag set above, while the team is the hill's owner.
  EXPECT_EQ(hill[0].state, 1);
  EXPECT_EQ(hill[0].expires_in, 0.0) << "built after the rotation time";
  EXPECT_EQ(hill[0].bounds.size(), 6u);
  mh._next_rotation_at = hills.clock.wall() + 12.5;
  EXPECT_DOUBLE_EQ(of_kind(hill_objectives.snapshot_objectives(), "mh_hill")[0].expires_in, 12.5);

  options.mode = "vip";
  ModeHarness vips(options);
  VIPMode& vip = vips.mode_as<VIPMode>();
  Player& ann = vips.add_player("Ann", TEAM1);
  Player& bob = vips.add_player("Bob", TEAM2);
  vip.vips[TEAM1] = vips.server->players.at(ann.id);
  vip.vips[TEAM2] = vips.server->players.at(bob.id);
  vip.vip_alive[TEAM1] = true;
  // Bob stays entered as his team's VIP, so leaving him out must come from this flag alone.
  vip.vip_alive[TEAM2] = false;
  vip.last_survivor_id = bob.id;
  BotObjectives vip_objectives(*vips.server);
  const auto all = vip_objectives.snapshot_objectives();
  const auto listed = of_kind(all, "vip");
  ASSERT_EQ(listed.size(), 1u) << "only a VIP the mode marks alive";
  EXPECT_EQ(listed[0].carrier_id, ann.id);
  EXPECT_EQ(listed[0].team, TEAM1);
  const auto last = of_kind(all, "last_survivor");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].carrier_id, bob.id);
  // The block order: anchors before the VIP, the VIP before the last survivor.
  const auto at = [&](std::string_view kind) {
    // Index of the first entry of a kind. A missing kind would give the list's size, which is why
    // the sizes are asserted before the order is compared.
    return std::find_if(all.begin(), all.end(), [&](const auto& o) { return o.kind == kind; }) - all.begin();
  };
  EXPECT_LT(at("team_anchor"), at("vip"));
  EXPECT_LT(at("vip"), at("last_survivor"));
}

// Fills a 4 by 4 column in layers of 16 from z 150 downward, x running fastest. 300 cells make 18
// full layers, 150 to 167, and 12 cells at 168. A smaller count yields a subset of a larger one,
// so it can serve as the destroyed part.
std::set<DemolitionCell> column_cells(int count, int x0 = 100) {
  std::set<DemolitionCell> cells;
  for (int i = 0; i < count; ++i) cells.insert({x0 + i % 4, 200 + (i / 4) % 4, 150 + i / 16});
  return cells;
}

TEST(BotObjectives, DemolitionDamageAndHints) {
  struct Case {
    int cells;
    int destroyed;
    int damage;
  };
  // The percentage is cut, not rounded: 3 of 7 is 42.86 and gives 42. An empty objective gives 0
  // instead of dividing by zero.
  for (const Case c : {Case{10, 5, 50}, Case{7, 3, 42}, Case{0, 0, 0}, Case{4, 4, 100}}) {
    const std::set<DemolitionCell> cells = column_cells(c.cells);
    const std::set<DemolitionCell> destroyed(cells.begin(), std::next(cells.begin(), c.destroyed));
    EXPECT_EQ(demolition_hints(cells, destroyed).damage, c.damage) << c.destroyed << " of " << c.cells;
  }

  // 300 intact cells: 32 hints, every fourth of the 128 highest.
  const std::set<DemolitionCell> big = column_cells(300);
  // Three full layers and the 12 cells at 168 are destroyed, 60 in total, which leaves 240 intact.
  std::set<DemolitionCell> destroyed;
  for (const DemolitionCell& cell : big)
    if (cell.z >= 165) destroyed.insert(cell);  // the bottom layers
  const DemolitionHints hints = demolition_hints(big, destroyed);
  ASSERT_EQ(hints.cells.size(), 32u);
  std::vector<DemolitionCell> intact;
  for (const DemolitionCell& cell : big)
    if (!destroyed.contains(cell)) intact.push_back(cell);
  // Smaller z is higher, so sorting by z first puts the top of the structure in front; x and y
  // settle the order within a layer.
  std::sort(intact.begin(), intact.end(), [](const auto& a, const auto& b) {
    return std::tie(a.z, a.x, a.y) < std::tie(b.z, b.x, b.y);
  });
  // Hint 31 is intact cell 124, so the hints spread over the 128 highest cells and do not crowd
  // into the top two layers.
  for (std::size_t i = 0; i < hints.cells.size(); ++i) {
    const DemolitionCell& expected = intact[i * 4];
    EXPECT_EQ(hints.cells[i], (bots::VoxelCoordinate{expected.x, expected.y, expected.z})) << i;
  }
  // 60 cells could be repaired but the list stops at 32, and it begins with the deepest layer,
  // 168.
  ASSERT_EQ(hints.repair_cells.size(), 32u);
  EXPECT_EQ(hints.repair_cells.front().z, 168) << "repairs start at the bottom";
}

// A demolition mode as the bots see it, without the mode's rules.
class DemolitionStandIn final : public BaseMode, public DemolitionObjectiveSource {
 public:
  explicit DemolitionStandIn(TumbleforgeServer& server) : BaseMode(server, "Demolition") { mode_code = "dem"; }
  DemolitionObjectiveView demolition_objective_view() const override {
    DemolitionObjectiveView view;
    ObjectiveZone zone;
    zone.center = {100.0, 200.0, 150.0};
    zone.bounds = Bounds{96, 104, 196, 204, 140, 160};
    view.base_zones = {{TEAM1, zone}, {TEAM2, zone}};
    // The view points at the sets of this object and does not copy them, so the mode must outlive
    // the view and later changes to the sets show through it.
    view.objective_cells = {{TEAM1, &small}, {TEAM2, &large}};
    // The second team has no entry here, which has to read as nothing destroyed: its base reports
    // state 0.
    view.destroyed_cells = {{TEAM1, &small_destroyed}};
    view.authored_base = authored;
    return view;
  }
  std::set<DemolitionCell> small = column_cells(10);
  std::set<DemolitionCell> small_destroyed = column_cells(5);
  std::set<DemolitionCell> large = column_cells(40);
  std::optional<std::map<int, bool>> authored;
};

TEST(BotObjectives, DemolitionBasesSendBoundsOnlyForWholeVolumes) {
  ModeHarness h;
  BotObjectives objectives(*h.server);
  DemolitionStandIn mode(*h.server);
  BotObjectives::Out out;
  // The demolition block is called directly because the harness runs another mode; it appends to
  // the given list.
  objectives.objectives_demolition(mode, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].kind, "dem_base");
  EXPECT_EQ(out[0].state, 50);
  EXPECT_TRUE(out[0].bounds.empty()) << "10 cells and no authored record";
  EXPECT_EQ(out[0].repair_cells.size(), 5u);
  EXPECT_EQ(out[1].state, 0);
  EXPECT_EQ(out[1].bounds, (std::vector<int>{96, 104, 196, 204, 140, 160})) << "more than 32 cells";

  // Once an authored record exists it decides instead of the cell count: the first team gets its
  // bounds with 10 cells, and the second, absent from the record, loses them despite its 40.
  mode.authored = std::map<int, bool>{{TEAM1, true}};
  // The last cell of the set is not among the five already destroyed, so the count rises from 5 to
  // 6 of 10.
  mode.small_destroyed.insert(*mode.small.rbegin());
  out.clear();
  objectives.objectives_demolition(mode, out);
  EXPECT_FALSE(out[0].bounds.empty());
  EXPECT_TRUE(out[1].bounds.empty());
  EXPECT_EQ(out[0].state, 60) << "a new destroyed count rebuilds the hints";
}

TEST(BotObjectives, ZombieRefugeOnHeightsAloneWithoutErrors) {
  LogCapture log;
  ModeHarness::Options options;
  options.mode = "zombie";
  ModeHarness h(options);
  ZombieMode& zombie = h.mode_as<ZombieMode>();
  Player& survivor = h.add_player("Survivor", SURVIVOR_TEAM);
  BotObjectives objectives(*h.server);
  EXPECT_TRUE(of_kind(objectives.snapshot_objectives(), "zombie_refuge").empty()) << "waiting";
  zombie.phase = ZombiePhase::ACTIVE;
  std::vector<bots::ObjectiveSnapshot> refuge;
  // The refuge may take several builds to appear, so the test allows 50 of them, 0.1 seconds
  // apart, and stops at the first result.
  for (int build = 0; build < 50 && refuge.empty(); ++build) {
    refuge = of_kind(objectives.snapshot_objectives(), "zombie_refuge");
    h.clock.advance(0.1);
  }
  ASSERT_EQ(refuge.size(), 1u);
  EXPECT_EQ(refuge[0].team, SURVIVOR_TEAM);
  EXPECT_EQ(refuge[0].state, 1);
  EXPECT_LE(std::hypot(refuge[0].position.x - survivor.x, refuge[0].position.y - survivor.y), 56.0);

  zombie.phase = ZombiePhase::WAITING;
  EXPECT_TRUE(of_kind(objectives.snapshot_objectives(), "zombie_refuge").empty());
  EXPECT_FALSE(objectives.refuge.current()) << "waiting forgets the refuge";
  // The capture has been open since before the harness was built, so a warning from anywhere in
  // the run fails the test.
  for (const LogRecord& record : log.records())
    EXPECT_LT(static_cast<int>(record.level), static_cast<int>(LogLevel::warning)) << record.message;
}

// The horde's orders through a running Zombie round: a survivor on a pillar,
// two infected bots at its foot and one infected human.
TEST(BotObjectives, ZombieHordeOrdersGoToTheInfectedBotsOfARunningRound) {
  using objective_sites::GROUND_Z;
  using objective_sites::STAND_Z;
  constexpr int PX = 256;
  constexpr int PY = 256;
  ModeHarness::Options options;
  options.mode = "zombie";
  options.map = voxel::MapKind::flat;
  options.prepare_world = [](TumbleforgeServer& server) {
    // Ten blocks stacked on the ground, from GROUND_Z - 10 at the top to GROUND_Z - 1 at the foot,
    // since z grows downward.
    for (int z = GROUND_Z - 10; z < GROUND_Z; ++z) server.world_manager->set_block(PX, PY, z, true);
  };
  ModeHarness h(options);
  ZombieMode& zombie = h.mode_as<ZombieMode>();
  Player& survivor = h.add_player("Survivor", SURVIVOR_TEAM);
  Player& east = h.add_player("East", ZOMBIE_TEAM, true);
  Player& west = h.add_player("West", ZOMBIE_TEAM, true);
  Player& human = h.add_player("Human", ZOMBIE_TEAM);
  // 2.25 above the top face of the pillar. The two bots and the human stand 3 blocks from it on
  // three sides, so distance does not set the human apart.
  survivor.set_position(PX + 0.5, PY + 0.5, GROUND_Z - 10 - 2.25);
  east.set_position(PX + 3.5, PY + 0.5, STAND_Z);
  west.set_position(PX - 2.5, PY + 0.5, STAND_Z);
  human.set_position(PX + 0.5, PY + 3.5, STAND_Z);
  BotObjectives objectives(*h.server);
  EXPECT_TRUE(of_kind(objectives.snapshot_objectives(), "zombie_order").empty()) << "no orders while waiting";

  zombie.phase = ZombiePhase::ACTIVE;
  std::vector<bots::ObjectiveSnapshot> orders;
  auto digging = [&] {
    return std::any_of(orders.begin(), orders.end(),
                       [](const auto& o) { return o.state == bots::role_code("dig_root"); });
  };
  // The loop ends on the first build with a digging order and leaves that build's list in place
  // for the checks below.
  for (int build = 0; build < 100 && !digging(); ++build) {
    orders = of_kind(objectives.snapshot_objectives(), "zombie_order");
    h.clock.advance(0.1);
  }
  ASSERT_TRUE(digging()) << "the pillar is cut at its root";
  ASSERT_EQ(orders.size(), 2u) << "one order per infected bot, none for the human";
  // A set, because the two orders may come in either order; it also shows that they went to two
  // different bots.
  std::set<std::int64_t> carriers;
  for (const bots::ObjectiveSnapshot& order : orders) {
    carriers.insert(order.carrier_id);
    EXPECT_EQ(order.team, ZOMBIE_TEAM);
    EXPECT_EQ(order.attacker, survivor.id);
  }
  EXPECT_EQ(carriers, (std::set<std::int64_t>{east.id, west.id}));
  const auto digger = std::find_if(orders.begin(), orders.end(),
                                   [](const auto& o) { return o.state == bots::role_code("dig_root"); });
  // The one cell to dig is the lowest pillar block, resting directly on the ground.
  EXPECT_EQ(digger->cells, (std::vector<bots::VoxelCoordinate>{{PX, PY, GROUND_Z - 1}}));

  zombie.phase = ZombiePhase::WAITING;
  EXPECT_TRUE(of_kind(objectives.snapshot_objectives(), "zombie_order").empty()) << "the round is over";
}

}  // namespace
}  // namespace tf::test
