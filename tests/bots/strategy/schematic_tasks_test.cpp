/*
 * Drives the construction tasks of cooperative bots from permission to finished structure. Field
 * joins a flat voxel world, the task kinds and a coordinator with its site registry. Some tests
 * ask the kinds directly for a permission or an offer, while others run whole decisions, in which
 * an adopted offer becomes a site and its builders claim steps, walk, send a build action and wait
 * for confirmation. Outcomes are read from the orders, the site's state and the team event log.
 * Time is just the number given to each frame, so a test reaches a limit by choosing it.
 */
#include "bots/strategy/schematic_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../nav/world_fixtures.h"
#include "bots/skills/schematic_catalogue.h"
#include "bots/strategy/mode_roles.h"
#include "gamedata/enums.h"

namespace tf::bots {
namespace {

using schematics::Cell;
using schematics::SchematicSite;
using schematics::SchematicSites;

constexpr int OUR_TEAM = 2;
constexpr int THEIR_TEAM = 3;
// z grows downward, so subtracting 2.25 puts the body's position above the ground.
constexpr double STAND_Z = test::FIELD_TOP - 2.25;  // a body on the flat field
// The .5 is the middle of column 256, so a distance given as a column offset from here is exact.
const Vector3 MIDDLE{256.5, 256.5, STAND_Z};

Vector3 at(double x, double y) {
  return {x, y, STAND_Z};
}

ObjectiveSnapshot objective(std::string kind, int team, Vector3 position) {
  ObjectiveSnapshot o;
  o.kind = std::move(kind);
  o.team = team;
  o.position = position;
  return o;
}

// The eye is put at the position itself, so a test that moves a bot must move both or its reach is
// measured from the old place. The held tool is left unset, although the block tool is in the
// loadout; tests that need it in hand set it.
PlayerSnapshot builder(std::int64_t id, Vector3 position, int blocks = 50) {
  PlayerSnapshot p;
  p.player_id = id;
  p.generation = 1;
  p.life_id = 1;
  p.team = OUR_TEAM;
  p.alive = p.spawned = true;
  p.position = position;
  p.eye = position;
  p.health = 100;
  p.blocks = blocks;
  p.loadout = {BLOCK_TOOL};
  p.is_bot = true;
  return p;
}

// The 3.0 is the arrival radius, from which the distance limits in the permission tests are
// counted: 3 + 3 for a bot at its post and 3 + 8 for a site it already works on.
ModeBotDecision defend_at(const Vector3& position) {
  ModeBotDecision d =
      make_mode_decision(position, "tdm_hold", ModeBotPosture::DEFEND, 0.95, false, 3.0, 40.0);
  return d;
}

// The reaction time is the same for all profiles, so tests that differ in creativity or teamwork
// differ in nothing else.
BotProfile profile_of(double creativity, double teamwork = 0.5) {
  BotProfile p;
  p.creativity = creativity;
  p.teamwork = teamwork;
  p.reaction_time = 0.3;
  return p;
}

// A memory that always knows of a contact and tells its pressure.
struct ThreatMemory final : LifeMemory {
  void observe(const PerceptionFrame&, const PlayerSnapshot&, const PlayerSnapshot*) override {}
  // The contact is always 20 along +x from the position asked about, so a threat is known wherever
  // the bot stands.
  std::optional<Vector3> contact(const Vector3& position, double) const override {
    return Vector3{position.x + 20.0, position.y, position.z};
  }
  // No penalty for any place or kind, so remembered failures can't shift the scores that the tests
  // compare.
  double penalty(std::string_view, const Vector3&, double) const override { return 0.0; }
  void record(std::string_view, const Vector3&, double, bool) override {}
};

// One coordinator on the flat field with the construction kinds and the site registry.
struct Field {
  // Declaration order matters: the coordinator is built from the world and the kinds, so both must
  // be declared, and so constructed, before it.
  SimpleVoxelWorld world;
  std::shared_ptr<SchematicTaskKinds> kinds;
  CooperativeBehavior coop;
  std::int64_t frame_id = 1;
  std::int64_t version = 0;

  explicit Field(std::shared_ptr<SchematicTaskKinds> k = std::make_shared<SchematicTaskKinds>(),
                 std::function<std::unique_ptr<LifeMemory>()> memory = {})
      : kinds(std::move(k)),
        coop(world,
             {.kinds = kinds, .make_memory = std::move(memory), .make_sites = make_schematic_site_book}) {
    // The coordinator is already constructed when the map is loaded; it sees the cells because it
    // works on this same world object.
    world.load(test::field_snapshot());
  }

  // Both accessors dereference without a check. They rely on the constructor having passed
  // make_schematic_site_book, which makes the registry available before the first decision.
  SchematicSites& sites() { return *schematic_registry(coop); }
  SchematicSiteBook& book() { return *dynamic_cast<SchematicSiteBook*>(coop.sites.get()); }

  PerceptionFrame frame(double now, std::vector<PlayerSnapshot> players, std::string mode = "tdm") {
    PerceptionFrame f;
    // Each call uses up a frame id, so two frames with equal times are still distinct, and task
    // numbers derived from the id don't repeat.
    f.frame_id = frame_id++;
    f.map_epoch = 1;
    f.mode_epoch = 1;
    f.created_at = now;
    f.mode_id = std::move(mode);
    f.behavior_version = "cooperative";
    f.players = std::move(players);
    return f;
  }
  std::optional<TacticalOrder> decide(const PerceptionFrame& f, std::size_t who = 0,
                                      const std::optional<ModeBotDecision>& strategic = std::nullopt) {
    return coop.decide(f, f.players[who], nullptr, strategic);
  }
  void set_cells(const std::vector<Cell>& cells, bool solid) {
    // The version rises with every delta so that each one counts as newer than the last. The map
    // epoch must stay equal to the one that frame() sets.
    WorldDelta delta{.map_epoch = 1, .topology_version = ++version, .changed_cells = {}};
    for (const Cell& c : cells) delta.changed_cells.push_back({c.x, c.y, c.z, solid});
    world.apply(delta);
  }
  // Reasons come out in the order the events were logged, so comparing with a vector checks both
  // how many there were and their sequence. For a started site the reason is the structure's name.
  std::vector<std::string> reasons(std::string_view kind) const {
    std::vector<std::string> out;
    for (const TeamEvent& e : coop.teams.events) {
      if (e.kind == kind) out.push_back(e.reason);
    }
    return out;
  }
  // Asks the kinds directly, as the coordinator would.
  std::optional<_Task> ask(const PerceptionFrame& f, _Life& life,
                           const std::optional<ModeBotDecision>& strategic, bool critical,
                           std::optional<Vector3> lane = std::nullopt) {
    std::vector<const PlayerSnapshot*> allies;
    TaskContext context{.frame = f,
                        .player = f.players.front(),
                        .strategic = strategic,
                        .life = life,
                        .allies = allies,
                        .now = f.created_at,
                        .task_id = f.frame_id * 256 + f.players.front().player_id};
    return kinds->schematic_task(coop, context, critical, lane);
  }
  // Asks for the permission alone. The context has no task number, since nothing is offered or
  // adopted here.
  bool allowed(const PerceptionFrame& f, _Life& life, const std::optional<ModeBotDecision>& strategic) {
    std::vector<const PlayerSnapshot*> allies;
    TaskContext context{.frame = f,
                        .player = f.players.front(),
                        .strategic = strategic,
                        .life = life,
                        .allies = allies,
                        .now = f.created_at};
    return kinds->schematic_allowed(coop, context);
  }
};

// Makes a life outside the coordinator, so a direct question to the kinds leaves the coordinator's
// own lives as they were. The default memory reports a contact; pass another one to test a bot
// that knows of no threat.
_Life life_of(const PlayerSnapshot& p,
              std::unique_ptr<LifeMemory> memory = std::make_unique<ThreatMemory>()) {
  _Life life;
  life.key = identity(p);
  life.memory = std::move(memory);
  return life;
}

TEST(SchematicTasks, ColourArgumentsAreSixLowerCaseHexDigitsOrEmptyForTheTeam) {
  EXPECT_EQ(_colour_argument("sand"), "rgb:c8b27a");
  EXPECT_EQ(_colour_argument("dark"), "rgb:4a4a4a");
  EXPECT_EQ(_colour_argument("team"), "");
  // An unknown token gives the same empty argument as the team colour, so a misspelt one builds in
  // team colour and raises no error.
  EXPECT_EQ(_colour_argument("no_such_token"), "");
}

TEST(SchematicTasks, TheBodyCoversItsColumnsAndThreeCellsFromItsHead) {
  // At x = 10.5 the body fits within column 10, but at y = 10.95 its width reaches over into
  // column 11, so both y columns count. Height runs from floor(100.2) = 100 down to 102, which
  // leaves 99 above the head and 103 below the feet.
  const PlayerSnapshot p = builder(1, {10.5, 10.95, 100.2});
  struct Case {
    Cell cell;
    bool inside;
  };
  for (const Case& c : {Case{{10, 10, 100}, true}, Case{{10, 11, 102}, true}, Case{{10, 10, 103}, false},
                        Case{{10, 10, 99}, false}, Case{{11, 10, 100}, false}, Case{{10, 12, 100}, false}}) {
    EXPECT_EQ(_body_in(p, {c.cell}), c.inside) << c.cell.x << "," << c.cell.y << "," << c.cell.z;
  }
  // With no cells there is nothing to overlap, so an empty step is blocked by nobody.
  EXPECT_FALSE(_body_in(p, {}));
}

TEST(SchematicTasks, FacingsAimAtTheThreatOrFallBack) {
  PerceptionFrame f;
  PlayerSnapshot p = builder(1, {10, 10, 100});
  // The points are closer than the helper can take a direction from, so it answers +x, where
  // dividing by that tiny gap would give noise.
  EXPECT_EQ(_facing_to({10, 10, 0}, {10, 10.0000001, 0}), (std::pair{1.0, 0.0}));
  // Height is ignored: 3 and 4 over the flat distance 5 give 0.6 and 0.8, whatever the 9 says.
  const auto [dx, dy] = _facing_to({0, 0, 0}, {3, 4, 9});
  EXPECT_DOUBLE_EQ(dx, 0.6);
  EXPECT_DOUBLE_EQ(dy, 0.8);

  // The sources are added from weakest to strongest, and each new one must override those before
  // it: the default +x, the orientation, the last damage source, the enemy anchor and last the
  // decision's watch point.
  EXPECT_EQ(_threat_facing(f, p, std::nullopt), (std::pair{1.0, 0.0}));
  p.orientation = {0.0, -2.0, 0.0};
  EXPECT_EQ(_threat_facing(f, p, std::nullopt), (std::pair{0.0, -2.0})) << "the orientation as it is";
  p.last_damage_source_position = Vector3{10, 20, 100};
  EXPECT_EQ(_threat_facing(f, p, std::nullopt), (std::pair{0.0, 1.0}));
  // Our own anchor is listed first and would give (0, -1), so the result shows that the team is
  // compared and the first anchor isn't simply taken.
  f.objectives.push_back(objective("team_anchor", OUR_TEAM, {10, 0, 100}));
  f.objectives.push_back(objective("team_anchor", THEIR_TEAM, {0, 10, 100}));
  EXPECT_EQ(_threat_facing(f, p, std::nullopt), (std::pair{-1.0, 0.0})) << "the other team's anchor";
  ModeBotDecision watching = defend_at(p.position);
  watching.watch_position = Vector3{20, 10, 100};
  EXPECT_EQ(_threat_facing(f, p, watching), (std::pair{1.0, 0.0}));
}

TEST(SchematicTasks, KeepAwayRadiiAndShelterSafety) {
  PerceptionFrame f;
  f.objectives = {objective("team_anchor", OUR_TEAM, {0, 0, 0}), objective("vip", OUR_TEAM, {1, 0, 0}),
                  objective("mh_hill", 1, {50, 0, 0}), objective("zombie_refuge", OUR_TEAM, {2, 0, 0})};
  const PlayerSnapshot vip = builder(1, {30, 0, 0});
  // Four objectives yield two zones: the VIP and the refuge add none. The focus lies 1 from the
  // hill, which shrinks the hill's radius from 6.5 to 3 so that a ring can be built around it,
  // while the anchor keeps its 9.
  const auto keep = _keep_away(f, vip, Vector3{51, 0, 0});
  ASSERT_EQ(keep.size(), 2u);
  EXPECT_EQ(keep[0].radius, 9.0);
  EXPECT_EQ(keep[1].radius, 3.0) << "the ring's own objective";
  EXPECT_EQ(_keep_away(f, vip)[1].radius, 6.5);

  f.players = {vip, builder(2, {44, 0, 0})};
  EXPECT_TRUE(_vip_can_shelter(f, vip)) << "a teammate 14 away";
  // The limit of 14 is inclusive: 44 - 30 = 14 passes and 14.01 doesn't.
  f.players[1].position.x = 44.01;
  EXPECT_FALSE(_vip_can_shelter(f, vip));
  // The teammate comes back to 10 away, so the refusal below can only come from the anchor, which
  // is exactly 9 from the VIP.
  f.players[1].position.x = 40;
  f.objectives = {objective("team_anchor", OUR_TEAM, {21, 0, 0})};
  EXPECT_FALSE(_vip_can_shelter(f, vip)) << "a spawn within 9";
}

TEST(SchematicTasks, OnlyAGroundedDryBuilderWithBlocksAndNoLoadMayBuild) {
  Field field;
  const ModeBotDecision rally = make_mode_decision(MIDDLE, std::string(roles::VIP_RALLY),
                                                   ModeBotPosture::BALANCED, 0.95, false, 3.0, 40.0);
  struct Case {
    const char* what;
    // A plain function pointer is enough because none of the lambdas captures anything. Each
    // changes one property of a builder that is otherwise ready, so a refusal has a single cause.
    void (*change)(PlayerSnapshot&);
    bool allowed;
  };
  const Case cases[] = {
      {"a ready builder", [](PlayerSnapshot&) {}, true},
      {"no block tool", [](PlayerSnapshot& p) { p.loadout = {2}; }, false},
      {"one block", [](PlayerSnapshot& p) { p.blocks = 1; }, false},
      {"airborne", [](PlayerSnapshot& p) { p.grounded = false; }, false},
      {"wading", [](PlayerSnapshot& p) { p.wade = true; }, false},
      {"carrying", [](PlayerSnapshot& p) { p.carried_entity_id = 14; }, false},
  };
  for (const Case& c : cases) {
    PlayerSnapshot p = builder(4, MIDDLE);
    c.change(p);
    PerceptionFrame f = field.frame(10.0, {p}, "vip");
    // Upper case on purpose: the phase must be recognised in any case, since other tests write it
    // in lower case.
    f.mode_phase = "ACTIVE";
    _Life life = life_of(p);
    EXPECT_EQ(field.allowed(f, life, rally), c.allowed) << c.what;
    const auto task = field.ask(f, life, rally, true);
    // Only refusals are checked here. Permission alone doesn't promise a task: this VIP has no
    // teammate near, so it may build and still be offered no shelter.
    if (!c.allowed) {
      EXPECT_FALSE(task) << c.what;
    }
  }
}

TEST(SchematicTasks, ModeRolesAndDefendingPostsGrantBuilding) {
  Field field;
  const PlayerSnapshot p = builder(4, MIDDLE);
  _Life life = life_of(p);
  // The posture is BALANCED, so any permission below comes from the guard role and not from the
  // rule for defending posts.
  ModeBotDecision guard = make_mode_decision(MIDDLE, std::string(roles::VIP_GUARD_FORMATION),
                                             ModeBotPosture::BALANCED, 0.5, false, 3.0, 40.0);
  PerceptionFrame vip = field.frame(10.0, {p}, "vip");
  EXPECT_FALSE(field.allowed(vip, life, guard)) << "no VIP";
  vip.objectives.push_back(objective("vip", OUR_TEAM, at(280.5, 256.5)));
  EXPECT_TRUE(field.allowed(vip, life, guard)) << "the VIP 24 away";
  vip.objectives = {objective("vip", OUR_TEAM, at(280.6, 256.5))};
  EXPECT_FALSE(field.allowed(vip, life, guard));
  // The VIP is brought back to 14 away, well within the limit of 24, so the phase alone can
  // refuse.
  vip.objectives = {objective("vip", OUR_TEAM, at(270.5, 256.5))};
  vip.mode_phase = "intermission";
  EXPECT_FALSE(field.allowed(vip, life, guard)) << "outside the active phase";

  PerceptionFrame tdm = field.frame(10.0, {p});
  EXPECT_FALSE(field.allowed(tdm, life, std::nullopt)) << "without a mode job";
  const ModeBotDecision post = defend_at(at(262.5, 256.5));  // 6 = arrival radius 3 + 3
  EXPECT_FALSE(field.allowed(tdm, life, post)) << "no profile";
  // Creativity must be at least 0.45, limit included. The bot stands exactly 6 from its post, so
  // this line tests both limits at their edge.
  tdm.profile = profile_of(0.45);
  EXPECT_TRUE(field.allowed(tdm, life, post));
  tdm.profile = profile_of(0.44);
  EXPECT_FALSE(field.allowed(tdm, life, post));
  // Restored because the next two refusals must come from the distance, 6.1, and then from the
  // directive.
  tdm.profile = profile_of(0.45);
  EXPECT_FALSE(field.allowed(tdm, life, defend_at(at(262.6, 256.5))));
  ModeBotDecision fortify = post;
  fortify.directive = std::string(directives::FORTIFY);
  EXPECT_FALSE(field.allowed(tdm, life, fortify));

  // Far from the post, a task whose site lies within arrival radius + 8 of it still builds.
  SchematicSite* site =
      field.book().request_schematic(field.world, OUR_TEAM, "sandbag_wall", at(270.5, 256.5), 10.0);
  ASSERT_NE(site, nullptr);
  site->builders_allowed = {99};  // not joinable by this bot as a requested site
  // The bot is about 16 from the post and has no grant through the post itself. The site lies 8
  // from the first post and 12 from the second, on either side of the limit 3 + 8 = 11.
  life.task = _Task{.kind = "schematic", .schematic_id = site->site_id};
  EXPECT_TRUE(field.allowed(tdm, life, defend_at(at(270.5, 256.5 + 8.0))));
  EXPECT_FALSE(field.allowed(tdm, life, defend_at(at(270.5, 256.5 + 12.0))));
}

TEST(SchematicTasks, ARequestedSiteGrantsBuildingToThoseAllowedOnIt) {
  Field field;
  const PlayerSnapshot p = builder(4, MIDDLE);
  _Life life = life_of(p);
  const PerceptionFrame f = field.frame(10.0, {p});
  SchematicSite* site =
      field.book().request_schematic(field.world, OUR_TEAM, "sandbag_wall", at(262.5, 256.5), 10.0);
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->requester, "strategy");
  // No decision and no profile are given, so the requested site alone grants this permission.
  EXPECT_TRUE(field.allowed(f, life, std::nullopt));
  const auto task = field.ask(f, life, std::nullopt, false, Vector3{300, 256, 190});
  ASSERT_TRUE(task);
  EXPECT_EQ(task->score, 0.92);
  EXPECT_EQ(task->goal, site->centre());
  EXPECT_TRUE(site->builders.empty()) << "offering a task joins nothing";
  // Naming other ids closes the site to this bot, although it stands as near as before.
  site->builders_allowed = {7};
  EXPECT_FALSE(field.allowed(f, life, std::nullopt));
}

// A VIP in the active phase, with a guard 10 away.
PerceptionFrame vip_frame(Field& field, double now, int blocks, double hit_at) {
  PlayerSnapshot vip = builder(4, MIDDLE, blocks);
  // The guard stands 10 away, within the 14 that a shelter needs, so the cases below turn on
  // blocks and hits alone.
  vip.last_damage_at = hit_at;
  PerceptionFrame f = field.frame(now, {vip, builder(6, at(266.5, 256.5))}, "vip");
  f.mode_phase = "active";
  return f;
}

TEST(SchematicTasks, ACalmVipWithEnoughBlocksForItsShelterStartsOne) {
  const ModeBotDecision rally = make_mode_decision(MIDDLE, std::string(roles::VIP_RALLY),
                                                   ModeBotPosture::BALANCED, 0.95, false, 3.0, 40.0);
  // Keeps the block cases honest: 66 cells are one too few only while the shelter has 67. If the
  // catalogue changes, this stops the test before the cases mislead.
  ASSERT_EQ(schematics::get("vip_shelter")->block_count(), 67);
  struct Case {
    const char* what;
    int blocks;
    double hit_at;
    bool starts;
  };
  // At time 100, a hit at 95 is 5 s old and still counts as recent, while one at 93.9 is 6.1 s old
  // and doesn't. A hit time of 0 lies far enough back to be calm.
  for (const Case& c : {Case{"13 blocks: 66 cells at most", 13, 0.0, false}, Case{"14 blocks", 14, 0.0, true},
                        Case{"hit 5 s ago", 40, 95.0, false}, Case{"hit 6.1 s ago", 40, 93.9, true}}) {
    Field field;
    const PerceptionFrame f = vip_frame(field, 100.0, c.blocks, c.hit_at);
    _Life life = life_of(f.players.front());
    const auto task = field.ask(f, life, rally, true);
    EXPECT_EQ(task.has_value(), c.starts) << c.what;
    // Checked also when a task came back: an offer must not create a site, because the task may
    // still lose to another candidate.
    EXPECT_TRUE(field.sites().sites().empty()) << c.what;
    if (!task) continue;
    EXPECT_EQ(task->score, 0.95);
    const auto* offer = field.kinds->offer_of(field.coop);
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->name, "vip_shelter");
    ASSERT_TRUE(offer->proposal.choice);
    // The occupant is fixed in the proposal, so the shelter belongs to this VIP from the moment it
    // is adopted.
    EXPECT_EQ(offer->proposal.options.occupant, life.key);
    EXPECT_FALSE(offer->proposal.options.optional);
    const Cell anchor = offer->proposal.choice->placement().anchor;
    EXPECT_EQ(std::pair(anchor.x, anchor.y), std::pair(256, 256)) << "searched at the VIP's own column only";
  }
}

TEST(SchematicTasks, ADefenderTriesTwoNamesOfTheDefensiveListStartingWhereTheSevenSecondClockPoints) {
  struct Case {
    double now;
    int blocks;
    const char* name;
  };
  // Player 5: (5 + floor(now / 7)) mod 5 is the first index tried.
  for (const Case& c : {Case{0.5, 40, "sandbag_wall"}, Case{7.0, 40, "cover_wall"}, Case{21.0, 40, "pillbox"},
                        Case{21.0, 10, "bunker"}}) {
    Field field;
    PlayerSnapshot p = builder(5, MIDDLE, c.blocks);
    PerceptionFrame f = field.frame(c.now, {p});
    f.profile = profile_of(0.6);
    _Life life = life_of(p);
    const auto task = field.ask(f, life, defend_at(MIDDLE), true);
    if (c.blocks < 20) {
      EXPECT_FALSE(task) << "a defender starts nothing with fewer than 20 blocks";
      continue;
    }
    ASSERT_TRUE(task) << c.now;
    EXPECT_EQ(task->score, 0.9);
    EXPECT_EQ(field.kinds->offer_of(field.coop)->name, c.name) << c.now;
  }
  // 20 blocks allow 80 cells: the bunker is skipped for the next name, the pillbox fits.
  Field field;
  // At 28 s the index is (5 + 4) mod 5 = 4, which is the bunker. It needs more than the 80 cells
  // allowed, so the second try wraps round to index 0, the sandbag wall.
  PerceptionFrame f = field.frame(28.0, {builder(5, MIDDLE, 20)});
  f.profile = profile_of(0.6);
  _Life life = life_of(f.players.front());
  ASSERT_GT(schematics::get("bunker")->block_count(), 80);
  ASSERT_TRUE(field.ask(f, life, defend_at(MIDDLE), true));
  EXPECT_EQ(field.kinds->offer_of(field.coop)->name, "sandbag_wall") << "bunker skipped, then the next name";
}

// Non-critical candidates: a rival task kind that may outscore the construction task.
struct RivalKinds final : SchematicTaskKinds {
  // Zero or less offers no rival at all, so one class serves for both the lost and the won choice.
  double rival_score = 0.0;
  std::optional<_Task> investigate_task(Coordinator&, const TaskContext& context) override {
    if (rival_score <= 0.0) return std::nullopt;
    return _Task{.task_id = context.task_id,
                 .kind = "investigate",
                 .goal = context.player.position,
                 .lane = context.player.position,
                 .started_at = context.now,
                 .expires_at = context.now + 30.0,
                 .score = rival_score};
  }
};

TEST(SchematicTasks, ACandidateThatLosesTheChoiceLeavesTheRegistryUntouched) {
  // Both rounds use the same bot, time and profile and differ in the rival's score alone, so any
  // difference in the registry comes from the choice.
  for (const double rival : {5.0, 0.0}) {
    auto kinds = std::make_shared<RivalKinds>();
    kinds->rival_score = rival;
    Field field(kinds, [] { return std::make_unique<ThreatMemory>(); });
    // Player 4 at now 40: _mix(4, 2) is below 0.3, so it may start a structure of its own.
    ASSERT_LT(_mix(4, 2), 0.3);
    PerceptionFrame f = field.frame(40.0, {builder(4, MIDDLE)});
    f.profile = profile_of(0.7, 0.3);
    field.decide(f);
    // Read after the decision. A losing offer is still there to look at, while a winning one has
    // been consumed by adoption.
    const auto* offer = kinds->offer_of(field.coop);
    const _Life& life = *field.coop.find_life(4, 1);
    ASSERT_TRUE(life.task) << rival;
    if (rival > 0.0) {
      EXPECT_EQ(life.task->kind, "investigate");
      ASSERT_NE(offer, nullptr) << "a construction candidate was offered";
      EXPECT_EQ(offer->proposal.purpose, "cover");
      EXPECT_TRUE(field.sites().sites().empty());
      // The team's cooldown and its count of optional structures must not move either, or a lost
      // candidate would keep the team from building later.
      EXPECT_EQ(field.sites().team_ready(OUR_TEAM), 0.0);
      EXPECT_EQ(field.sites().optional_started(OUR_TEAM), 0);
      EXPECT_EQ(field.sites().counter("sites_started"), 0);
      EXPECT_TRUE(field.reasons("schematic_sites_started").empty());
    } else {
      EXPECT_EQ(life.task->kind, "schematic");
      EXPECT_EQ(offer, nullptr) << "the offer is used up on adoption";
      ASSERT_EQ(field.sites().sites().size(), 1u);
      const SchematicSite& site = field.sites().sites().begin()->second;
      EXPECT_EQ(site.purpose, "cover");
      EXPECT_EQ(life.task->schematic_id, site.site_id);
      EXPECT_TRUE(site.builders.contains(life.key));
      // The cooldown runs from the adoption at 40, not from the time the structure is finished.
      EXPECT_EQ(field.sites().team_ready(OUR_TEAM), 40.0 + schematics::OPTIONAL_TEAM_COOLDOWN);
      EXPECT_EQ(field.sites().optional_started(OUR_TEAM), 1);
      EXPECT_EQ(field.reasons("schematic_sites_started"), std::vector<std::string>{site.name()});
    }
  }
}

TEST(SchematicTasks, AJoinThatLosesTheChoiceEntersNoBuilder) {
  auto kinds = std::make_shared<RivalKinds>();
  kinds->rival_score = 5.0;
  Field field(kinds);
  SchematicSite* site =
      field.book().request_schematic(field.world, OUR_TEAM, "sandbag_wall", at(262.5, 256.5), 1.0);
  ASSERT_NE(site, nullptr);
  const PerceptionFrame f = field.frame(2.0, {builder(3, MIDDLE)});
  field.decide(f);
  // The rival's 5.0 beats the score of 0.92 that joining a requested site offers, so the bot
  // investigates and must not be listed on the site.
  EXPECT_EQ(field.coop.find_life(3, 1)->task->kind, "investigate");
  EXPECT_TRUE(site->builders.empty());
}

// Requests a site and lets bot 4 adopt it; the bot's snapshot stays as given.
struct Builder {
  Field field;
  PlayerSnapshot me = builder(4, MIDDLE);
  SchematicSite* site = nullptr;

  explicit Builder(std::string_view name = "sandbag_wall", Vector3 anchor = at(262.5, 256.5)) {
    // May leave the pointer null when no place is found, so a test that uses another structure or
    // anchor should assert it first.
    site = field.book().request_schematic(field.world, OUR_TEAM, name, anchor, 1.0);
  }
  // The body moves only when the test changes it, so a bot told to walk stays where it is and its
  // timers can run out.
  std::optional<TacticalOrder> decide(double now) { return field.decide(field.frame(now, {me})); }
  // Valid only after a first decision has created the life; task() also needs a task that is still
  // held, so check life().task once a failure may have ended it.
  _Life& life() { return *field.coop.find_life(4, 1); }
  _Task& task() { return *life().task; }
};

TEST(SchematicTasks, ABuilderClaimsAStepAndWalksToItsStandUntilItStalls) {
  Builder b;
  ASSERT_NE(b.site, nullptr);
  const auto first = b.decide(2.0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->role, "schematic_approach");
  ASSERT_TRUE(b.task().stand);
  ASSERT_GE(b.task().step_index, 0);
  // The claim is stored under the step's index and names the builder, which keeps another bot from
  // taking the same step.
  EXPECT_EQ(b.site->claims.at(b.task().step_index).builder, b.life().key);
  EXPECT_EQ(first->goal, *b.task().stand);
  const Cell start = b.site->plan.steps[static_cast<std::size_t>(b.task().step_index)].start();
  EXPECT_EQ(*first->look, (Vector3{start.x + 0.5, start.y + 0.5, start.z + 0.5}));
  EXPECT_EQ(first->arrival_radius, 0.35);
  // The walking order is also kept in the life, so that it can be repeated while the bot is in the
  // air.
  EXPECT_EQ(b.life().climb_order, first);
  EXPECT_GE(b.task().expires_at, 22.0);

  const int step = b.task().step_index;
  // Progress counts from 2.0 and the bot doesn't move: 7.9 s is still within the limit of 8, and
  // 8.1 s is past it.
  EXPECT_EQ(b.decide(9.9)->role, "schematic_approach");
  EXPECT_FALSE(b.decide(10.1)) << "8 s without 0.3 of progress";
  EXPECT_EQ(b.field.reasons("schematic_steps_failed"), std::vector<std::string>{"approach_stalled"});
  EXPECT_EQ(b.site->failures.at(step), 1);
  // The step is given back but the task lives on. The pause of at least 0.8 s keeps the bot from
  // claiming the next step at once.
  EXPECT_EQ(b.task().step_index, -1);
  EXPECT_EQ(b.task().remaining_cells, 1);
  EXPECT_GE(b.task().ready_at, 10.1 + 0.8);
}

TEST(SchematicTasks, ABuilderBlockedAtItsStandGivesUpTheStepAfterThreeSeconds) {
  Builder b;
  ASSERT_TRUE(b.decide(2.0));
  b.me.position = *b.task().stand;
  // The body has arrived while the eye is 20 above it, so the bot is at its stand but can't reach
  // the cell, and a different timer from the walking one applies.
  b.me.eye = {b.me.position.x, b.me.position.y, b.me.position.z - 20.0};  // out of reach
  ASSERT_EQ(b.decide(2.1)->role, "schematic_approach");
  // The wait starts at 2.1: at 5.0 it has lasted 2.9 s, and at 5.2 it is 3.1 s and over the limit
  // of 3.
  ASSERT_EQ(b.decide(5.0)->role, "schematic_approach");
  EXPECT_FALSE(b.decide(5.2));
  EXPECT_EQ(b.field.reasons("schematic_steps_failed"), std::vector<std::string>{"stand_blocked"});
}

TEST(SchematicTasks, AStepIsSentAimedInsideItsCellsAndAMissingConfirmationFailsIt) {
  Builder b;
  ASSERT_TRUE(b.decide(2.0));
  // With eye and body at the stand and the tool already in hand, both the walk and the drawing of
  // the tool are skipped, so the action goes out in this very decision.
  b.me.position = b.me.eye = *b.task().stand;
  b.me.tool = BLOCK_TOOL;
  const auto sent = b.decide(2.1);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->role, "schematic_execute");
  const auto& step = b.site->plan.steps[static_cast<std::size_t>(b.task().step_index)];
  const BotAction& action = sent->action;
  EXPECT_EQ(action.kind, step.is_line() ? BotActionKind::BUILD_LINE : BotActionKind::BUILD);
  EXPECT_EQ(action.tool_id, BLOCK_TOOL);
  // An offset of 0.49 lies just short of the cell's middle, so rounding down on the receiving side
  // gives the same cell: 262.49 becomes 262.
  EXPECT_EQ(*action.position, (Vector3{step.start().x + 0.49, step.start().y + 0.49, step.start().z + 0.49}));
  if (step.is_line()) {
    EXPECT_EQ(*action.end_position, (Vector3{step.end().x + 0.49, step.end().y + 0.49, step.end().z + 0.49}));
  }
  EXPECT_EQ(action.argument, "rgb:c8b27a");
  // The request number comes from the task number, with 16 numbers for each task: task 260 would
  // send 4161 first. Numbers therefore rise from one request to the next.
  EXPECT_EQ(action.request_id, b.task().task_id * 16 + 1);
  EXPECT_EQ(b.task().action_site->cells, step.cells);

  // 3.4 s after sending, just inside the limit of 3.5. The same request number goes out again,
  // which lets a server recognise the repeat and not build twice.
  const auto again = b.decide(5.5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->role, "schematic_confirm");
  EXPECT_EQ(again->action, action) << "sent again until the server shows it";
  // The server reports the request as handled, but the cells are still missing from the world. The
  // step therefore stays pending without an action, until 3.6 s at 5.7 end it.
  b.me.last_action_request_id = action.request_id;
  EXPECT_EQ(b.decide(5.55)->action, BotAction{}) << "executed: no action";
  EXPECT_FALSE(b.decide(5.7)) << "more than 3.5 s";
  EXPECT_EQ(b.field.reasons("schematic_steps_failed"), std::vector<std::string>{"confirmation_timeout"});
  EXPECT_FALSE(b.task().pending);
}

TEST(SchematicTasks, ARejectedStepFailsWithTheServersReasonAndTheThirdFailureEndsTheTask) {
  // A ring of many single steps, so that a fresh step is open after each failure.
  Builder b("objective_ring", MIDDLE);
  ASSERT_NE(b.site, nullptr);
  b.me.tool = BLOCK_TOOL;
  double now = 2.0;
  int sent = 0;
  // Each round feeds the last order back into the bot's snapshot: an approach puts it at the stand
  // at once, and a sent step is answered with a refusal that the next decision reads.
  for (; now < 40.0; now += 0.1) {
    const auto order = b.decide(now);
    if (!b.life().task) break;
    if (order && order->role == "schematic_approach") {
      b.me.position = b.me.eye = *b.task().stand;
    } else if (order && order->role == "schematic_execute") {
      ++sent;
      b.me.last_action_request_id = order->action.request_id;
      b.me.last_task_accepted = false;
      // The second refusal has no reason text, for which the event log must show the substitute
      // "rejected".
      b.me.last_action_reason = sent == 2 ? "" : "service_rejected";
    }
  }
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(b.field.reasons("schematic_steps_failed"),
            (std::vector<std::string>{"service_rejected", "rejected", "service_rejected"}));
  // The task ends under the reason of its last failed step, with "schematic_" put in front.
  EXPECT_EQ(b.field.reasons("tasks_failed"), std::vector<std::string>{"schematic_service_rejected"});
  // The loop breaks in the round that ended the task, so now is still the time of that failure.
  EXPECT_NEAR(b.life().next_project, now + 6.0, 1e-9);
  EXPECT_FALSE(b.site->builders.contains(b.life().key));
  EXPECT_TRUE(b.site->claims.empty());
}

TEST(SchematicTasks, WithNoOpenStepABuilderWaitsSixSecondsThenGivesUp) {
  Builder b;
  SchematicSite& site = *b.site;
  // Every step is put off until time 100, so the site is unfinished and yet has nothing to claim.
  for (const auto& step : site.plan.steps) site.backoff[step.index] = 100.0;
  const auto hold = b.decide(2.0);
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->role, "schematic_wait");
  EXPECT_TRUE(hold->hold);
  EXPECT_EQ(hold->tool_id, BLOCK_TOOL);
  const auto [fx, fy] = site.placement().forward();
  // The waiting bot looks at a point 6 ahead of the site in its forward direction, at its own eye
  // height, and not at the structure.
  EXPECT_EQ(*hold->look, (Vector3{site.centre().x + 6.0 * fx, site.centre().y + 6.0 * fy, b.me.eye.z}));
  EXPECT_TRUE(b.decide(8.0)) << "6 s of waiting";
  EXPECT_FALSE(b.decide(8.1));
  EXPECT_EQ(b.field.reasons("tasks_failed"), std::vector<std::string>{"no_open_step"});
  // Giving up for want of a step costs a pause of 5 s, where a task ended by failed steps costs 6.
  EXPECT_NEAR(b.life().next_project, 8.1 + 5.0, 1e-9);
}

TEST(SchematicTasks, TheVipStartsItsShelterOnAdoptionAndWaitsInsideItForOpenSteps) {
  Field field;
  const ModeBotDecision rally = make_mode_decision(MIDDLE, std::string(roles::VIP_RALLY),
                                                   ModeBotPosture::BALANCED, 0.95, false, 3.0, 40.0);
  std::vector<PlayerSnapshot> players = {builder(4, MIDDLE, 40), builder(6, at(266.5, 256.5))};
  // The players are captured by reference, so moving one below shows in the next frame.
  const auto decide = [&](double now) {
    PerceptionFrame f = field.frame(now, players, "vip");
    f.mode_phase = "active";
    return field.decide(f, 0, rally);
  };
  ASSERT_TRUE(decide(10.0));
  _Life& life = *field.coop.find_life(4, 1);
  ASSERT_TRUE(life.task);
  ASSERT_EQ(field.sites().sites().size(), 1u);
  SchematicSite& shelter = *field.sites().find(field.sites().sites().begin()->first);
  EXPECT_EQ(shelter.purpose, "vip_shelter");
  EXPECT_EQ(shelter.occupant, life.key);
  EXPECT_EQ(life.task->schematic_id, shelter.site_id);
  EXPECT_EQ(field.reasons("schematic_sites_started"), std::vector<std::string>{"vip_shelter"});

  for (const auto& step : shelter.plan.steps) shelter.backoff[step.index] = 100.0;
  // Adoption may already have claimed a step. Both the backoff and the cleared claims are needed
  // to leave the VIP without work.
  shelter.claims.clear();
  EXPECT_EQ(decide(10.1)->role, "schematic_wait") << "inside its shelter";
  players[0].position = players[0].eye = at(260.5, 256.5);
  const auto occupy = decide(10.2);
  ASSERT_TRUE(occupy);
  EXPECT_EQ(occupy->role, "schematic_occupy");
  EXPECT_EQ(occupy->goal, *shelter.placement().occupant);
  EXPECT_EQ(occupy->arrival_radius, 0.5);
  // The wait can only start counting at 11 if the bot's own pause is over by then; otherwise the
  // 12 s until 23 would not come out.
  ASSERT_LT(life.task->ready_at, 11.0);
  EXPECT_EQ(decide(11.0)->role, "schematic_occupy") << "the wait for a step starts";
  EXPECT_TRUE(decide(23.0)) << "the occupant waits 12 s for a step";
  EXPECT_FALSE(decide(23.1));
  EXPECT_EQ(field.reasons("tasks_failed"), std::vector<std::string>{"no_open_step"});
}

TEST(SchematicTasks, TheShelteredVipHoldsWhileSeventyPercentOfItsShelterStands) {
  Field field;
  const PlayerSnapshot vip = builder(4, MIDDLE);
  SchematicSite* site = field.book().request_schematic(field.world, OUR_TEAM, "vip_shelter", MIDDLE, 1.0,
                                                       {.purpose = "vip_shelter"});
  ASSERT_NE(site, nullptr);
  ASSERT_TRUE(site->placement().occupant);
  std::vector<Cell> cells;
  for (const auto& [cell, token] : site->placement().cells) cells.push_back(cell);
  // The whole structure is placed before the decision, which lets the registry find it complete; a
  // completion time other than 0 marks that.
  field.set_cells(cells, true);
  field.decide(field.frame(2.0, {vip}));
  ASSERT_NE(site->completed_at, 0.0);

  const ModeBotDecision rally = make_mode_decision(MIDDLE, std::string(roles::VIP_RALLY),
                                                   ModeBotPosture::BALANCED, 0.95, false, 3.0, 40.0);
  // Each call uses a new frame and life, so no earlier order carries over from one case to the
  // next.
  const auto hold = [&](const PlayerSnapshot& p, const std::optional<ModeBotDecision>& strategic) {
    const PerceptionFrame f = field.frame(3.0, {p}, "vip");
    _Life life = life_of(p);
    std::vector<const PlayerSnapshot*> allies;
    TaskContext context{.frame = f,
                        .player = f.players.front(),
                        .strategic = strategic,
                        .life = life,
                        .allies = allies,
                        .now = 3.0};
    return field.kinds->shelter_hold(field.coop, context);
  };
  const Vector3 spot = *site->placement().occupant;
  PlayerSnapshot inside = builder(4, spot);
  const auto order = hold(inside, rally);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->role, "vip_sheltered");
  // Task number 0 shows that this order comes from no task: the VIP holds its shelter without
  // having claimed anything.
  EXPECT_EQ(order->task_id, 0);
  EXPECT_EQ(order->goal, spot);
  EXPECT_EQ(order->arrival_radius, 0.6);
  EXPECT_TRUE(order->hold);
  EXPECT_FALSE(hold(inside, defend_at(spot))) << "only the VIP's own role";
  // At 3.9 the shelter is still near enough to walk back into, and at 4.1 it no longer counts.
  PlayerSnapshot outside = builder(4, {spot.x + 3.9, spot.y, spot.z});
  ASSERT_TRUE(hold(outside, rally));
  EXPECT_FALSE(hold(outside, rally)->hold) << "outside, it walks in";
  outside.position.x = spot.x + 4.1;
  EXPECT_FALSE(hold(outside, rally)) << "a shelter more than 4 away";

  const auto standing_share = [&](std::size_t broken) {
    // Everything is rebuilt before some cells are broken, so each call starts from a whole shelter
    // and the numbers don't add up.
    field.set_cells(cells, true);
    field.set_cells(std::vector<Cell>(cells.begin(), cells.begin() + static_cast<long>(broken)), false);
    return hold(inside, rally).has_value();
  };
  const std::size_t total = cells.size();
  // With 67 cells, 0.3 of them rounds down to 20 broken: 47 stand, or 70.1 %. One more leaves 46,
  // or 68.7 %, and the hold ends.
  const auto most_broken = static_cast<std::size_t>(std::floor(0.3 * static_cast<double>(total)));
  EXPECT_TRUE(standing_share(most_broken)) << "at least 70 % stands";
  EXPECT_FALSE(standing_share(most_broken + 1)) << "below 70 %";
}

// Fills a site's build cells and lets the registry see it.
void finish_site(Field& field, SchematicSite& site, double now) {
  std::vector<Cell> cells;
  for (const auto& [cell, token] : site.placement().cells) cells.push_back(cell);
  field.set_cells(cells, true);
  // Refreshes the book directly instead of running a decision, so no bot gets a life or a task.
  // The time passed here becomes the completion time that later limits count from.
  field.book().refresh(field.world, now, {});
  ASSERT_NE(site.completed_at, 0.0);
}

TEST(SchematicTasks, GuardsBuildTwoBarriersBeforeTheFinishedShelterRightThenLeft) {
  Field field;
  SchematicSite* shelter = field.book().request_schematic(field.world, OUR_TEAM, "vip_shelter", MIDDLE, 1.0,
                                                          {.purpose = "vip_shelter"});
  ASSERT_NE(shelter, nullptr);
  finish_site(field, *shelter, 2.0);
  const Vector3 c = shelter->centre();
  const auto [fx, fy] = shelter->placement().forward();
  const ModeBotDecision guard = make_mode_decision(c, std::string(roles::VIP_GUARD_FORMATION),
                                                   ModeBotPosture::BALANCED, 0.95, false, 3.0, 40.0);
  const auto ask = [&](double now, Vector3 where) {
    PerceptionFrame f = field.frame(now, {builder(6, where)}, "vip");
    _Life life = life_of(f.players.front());
    return field.ask(f, life, guard, true);
  };
  // Ten behind the centre is within the 16 that a guard may be away, and keeps the guard's body
  // clear of the place where the barriers go up.
  const Vector3 behind{c.x - 10.0 * fx, c.y - 10.0 * fy, c.z};
  for (const double side : {1.0, -1.0}) {
    ASSERT_TRUE(ask(3.0, behind)) << side;
    const auto* offer = field.kinds->offer_of(field.coop);
    EXPECT_EQ(offer->proposal.purpose, "vip_barrier");
    EXPECT_FALSE(offer->proposal.options.optional);
    // The point lies 5 ahead and 3 to the side. With forward (1, 0), side 1 gives (+5, +3) and
    // side -1 gives (+5, -3); as z points down, +y is then on the right.
    EXPECT_EQ(*offer->proposal.search_point,
              (Vector3{c.x + 5.0 * fx - 3.0 * side * fy, c.y + 5.0 * fy + 3.0 * side * fx, c.z}));
    // Adopts and finishes the barrier in the coordinator's place, because the next offer must see
    // the first one standing before it turns to the other side.
    SchematicSite* barrier = field.sites().adopt(offer->proposal, {6, 1, 1}, 3.0);
    ASSERT_NE(barrier, nullptr);
    finish_site(field, *barrier, 3.0);
  }
  EXPECT_FALSE(ask(4.0, behind)) << "two barriers at most";

  // A second field without barriers, so that the refusal comes from the distance and not from the
  // limit of two.
  Field far;
  SchematicSite* other = far.book().request_schematic(far.world, OUR_TEAM, "vip_shelter", MIDDLE, 1.0,
                                                      {.purpose = "vip_shelter"});
  finish_site(far, *other, 2.0);
  PerceptionFrame f = far.frame(3.0, {builder(6, {c.x - 16.1 * fx, c.y - 16.1 * fy, c.z})}, "vip");
  _Life life = life_of(f.players.front());
  EXPECT_FALSE(far.ask(f, life, guard, true)) << "a guard more than 16 from the shelter";
}

TEST(SchematicTasks, ADefenderRingsItsObjectiveInAlternateThirtySecondWindows) {
  const Vector3 hill = at(250.5, 256.5);
  // 10 falls in the first window of thirty seconds and 31 in the second. The hill is also the
  // post, exactly 6 from the bot, which still grants building.
  for (const auto& [now, purpose] : {std::pair{10.0, "objective"}, std::pair{31.0, "defend"}}) {
    Field field;
    PerceptionFrame f = field.frame(now, {builder(4, MIDDLE)});
    f.profile = profile_of(0.6);
    f.objectives = {objective("mh_hill", OUR_TEAM, hill)};
    _Life life = life_of(f.players.front());
    ASSERT_TRUE(field.ask(f, life, defend_at(hill), true)) << now;
    const auto* offer = field.kinds->offer_of(field.coop);
    EXPECT_EQ(offer->proposal.purpose, purpose) << now;
    if (std::string_view(purpose) == "objective") {
      EXPECT_EQ(offer->name, "objective_ring");
      const Cell anchor = offer->proposal.choice->placement().anchor;
      EXPECT_EQ(std::pair(anchor.x, anchor.y), std::pair(250, 256)) << "exactly at the objective";
    }
  }
}

TEST(SchematicTasks, AFailedOptionalSearchHoldsTheTeamBackSixSeconds) {
  Field field;
  PerceptionFrame f = field.frame(10.0, {builder(4, MIDDLE)});
  // The enemy hill is 3 from the bot, and the zone kept clear around it covers the place where the
  // structure would go, so the search finds none.
  f.profile = profile_of(0.6);
  f.objectives = {objective("mh_hill", THEIR_TEAM, at(259.5, 256.5))};  // on the search point
  _Life life = life_of(f.players.front());
  EXPECT_FALSE(field.ask(f, life, defend_at(MIDDLE), true));
  // 10 + 6 = 16. The other team's time stays 0, since the pause belongs to the team whose search
  // failed.
  EXPECT_EQ(field.sites().team_ready(OUR_TEAM), 16.0);
  EXPECT_EQ(field.sites().team_ready(THEIR_TEAM), 0.0);
}

TEST(SchematicTasks, AnOverwatchOccupantClimbsToTheSpotAndHoldsItUntilTwentyFiveSecondsAfterCompletion) {
  Field field;
  SchematicSite* nest = field.book().request_schematic(field.world, OUR_TEAM, "sniper_nest", at(262.5, 256.5),
                                                       1.0, {.purpose = "overwatch"});
  ASSERT_NE(nest, nullptr);
  finish_site(field, *nest, 2.0);
  PlayerSnapshot me = builder(4, MIDDLE);
  // Runs once just to make the coordinator create the life; the overwatch task is then written
  // into it by hand, because the structure is already finished and needs no builder.
  field.decide(field.frame(2.0, {me}));
  _Life& life = *field.coop.find_life(4, 1);
  life.task = _Task{.task_id = 77,
                    .kind = "schematic",
                    .lane = {300, 256, 190},
                    .expires_at = 100.0,
                    .progress_at = 2.0,
                    .schematic_id = nest->site_id};
  const auto climb = field.decide(field.frame(2.1, {me}));
  ASSERT_TRUE(climb);
  EXPECT_EQ(climb->role, "schematic_climb");
  EXPECT_EQ(climb->arrival_radius, 0.4);
  EXPECT_EQ(nest->occupant, life.key) << "the first to get here";
  EXPECT_EQ(life.climb_order, climb);
  // In the air the whole order must come back unchanged, so the bot isn't sent elsewhere in the
  // middle of a jump.
  me.grounded = false;
  EXPECT_EQ(field.decide(field.frame(2.2, {me})), climb) << "repeated while in the air";
  me.grounded = true;

  // Puts the bot on the spot itself, which turns climbing into holding.
  me.position = me.eye = *nest->placement().occupant;
  const auto hold = field.decide(field.frame(3.0, {me}));
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->role, "schematic_overwatch");
  EXPECT_TRUE(hold->hold);
  // The structure was finished at 2.0, so the hold ends at 2 + 25 = 27: 26.9 still holds and 27.0
  // doesn't. The 25 s don't start again when the bot arrives at 3.0.
  EXPECT_EQ(field.decide(field.frame(26.9, {me}))->role, "schematic_overwatch");
  EXPECT_FALSE(field.decide(field.frame(27.0, {me})));
  EXPECT_EQ(field.reasons("tasks_completed"), std::vector<std::string>{"schematic_complete"});
  // A completed task brings a pause as well: 27 + 4 = 31.
  EXPECT_EQ(life.next_project, 31.0);
}

TEST(SchematicTasks, AnOverwatchClimbWithoutProgressStallsAfterFourteenSeconds) {
  Field field;
  SchematicSite* nest = field.book().request_schematic(field.world, OUR_TEAM, "sniper_nest", at(262.5, 256.5),
                                                       1.0, {.purpose = "overwatch"});
  ASSERT_NE(nest, nullptr);
  finish_site(field, *nest, 2.0);
  const PlayerSnapshot me = builder(4, MIDDLE);
  field.decide(field.frame(2.0, {me}));
  // No progress time is set, so the stall counts from the first climbing order at 2.5: 16.5 is
  // exactly 14 s and still allowed, 16.625 is over.
  field.coop.find_life(4, 1)->task =
      _Task{.task_id = 77, .kind = "schematic", .expires_at = 100.0, .schematic_id = nest->site_id};
  // Times a double holds exactly, so that fourteen seconds are exactly fourteen.
  const auto first = field.decide(field.frame(2.5, {me}));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->role, "schematic_climb");
  const auto last = field.decide(field.frame(16.5, {me}));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->role, "schematic_climb");
  EXPECT_FALSE(field.decide(field.frame(16.625, {me})));
  EXPECT_EQ(field.reasons("tasks_failed"), std::vector<std::string>{"occupy_stalled"});
}

TEST(SchematicTasks, AHitBuilderWithoutAPendingStepLeavesAndReportsTheSiteUnderFire) {
  Builder b;
  ASSERT_TRUE(b.decide(2.0));
  // The hit comes after the task began, and no step has been sent yet, so the bot has nothing to
  // wait for and may leave.
  b.me.last_damage_at = 2.5;
  b.decide(3.0);
  EXPECT_FALSE(b.life().task);
  EXPECT_EQ(b.field.reasons("tasks_failed"), std::vector<std::string>{"under_fire"});
  // The site records the time of the decision, 3.0, and not that of the hit, 2.5. The bot's own
  // pause counts from there too: 3 + 6 = 9.
  EXPECT_EQ(b.site->under_fire, (std::deque<double>{3.0}));
  EXPECT_TRUE(b.site->claims.empty());
  EXPECT_FALSE(b.site->builders.contains(b.life().key));
  EXPECT_EQ(b.life().next_project, 9.0);
}

TEST(SchematicTasks, AtTheStandTheBuilderTakesUpItsToolAndWaitsForTheTeamsEditBudget) {
  Builder b;
  ASSERT_TRUE(b.decide(10.0));
  b.me.position = b.me.eye = *b.task().stand;
  b.me.tool = 2;  // a bot whose ready time lies 3 s or more back takes its block tool out first
  const auto ready = b.decide(10.1);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->role, "schematic_ready");
  EXPECT_EQ(ready->tool_id, BLOCK_TOOL);
  EXPECT_TRUE(ready->hold);
  const double ready_at = b.task().ready_at;
  // The fixed parts give 10.1 + 0.22 + 0.09 = 10.41, where 0.09 is 0.3 of a reaction time of 0.3.
  // The _mix term adds a repeatable amount for this player, so the test can compute it.
  EXPECT_NEAR(ready_at, 10.1 + 0.22 + 0.3 * 0.3 + 0.25 * _mix(4, 1, 7), 1e-9);
  EXPECT_EQ(b.decide(ready_at - 0.01)->role, "schematic_ready");
  // Uses up the team's whole edit budget at that same moment, so the bot is ready in every other
  // way and only the budget holds it back.
  b.field.coop.teams.record_mutation(OUR_TEAM, ready_at, MUTATION_BUDGET);
  EXPECT_EQ(b.decide(ready_at)->role, "schematic_budget_wait");
}

TEST(SchematicTasks, SitesRequestedBeforeTheFirstFrameSurviveItButNotALaterMapChange) {
  Field field;
  ASSERT_NE(field.book().request_schematic(field.world, OUR_TEAM, "sandbag_wall", at(262.5, 256.5), 0.0),
            nullptr);
  field.decide(field.frame(1.0, {builder(4, MIDDLE)}));
  // The site was requested before any frame had told the coordinator its epochs. Taking over the
  // first epochs must not count as a change, or the request would be lost.
  EXPECT_EQ(field.sites().sites().size(), 1u);
  const auto status = field.book().schematic_status(field.world, field.sites().sites().begin()->first);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->remaining_cells, 10);
  PerceptionFrame next = field.frame(2.0, {builder(4, MIDDLE)});
  // Only the mode epoch moves here, and that alone clears the registry.
  next.mode_epoch = 2;
  field.decide(next);
  EXPECT_TRUE(field.sites().sites().empty());
}

// ---- two bots build a wall on a server that applies what they send

struct FakeServer {
  Field& field;
  static constexpr double DT = 0.1;
  static constexpr double SPEED = 4.0;

  // Looks at the three cells above the ground in the column under the body's centre. The body's
  // width is left out, so a bot may pass close by a wall but not through it.
  bool body_blocked(const Vector3& p) const {
    const int x = static_cast<int>(std::floor(p.x)), y = static_cast<int>(std::floor(p.y));
    for (int k = 1; k <= 3; ++k) {
      if (field.world.solid_cell(x, y, test::FIELD_TOP - k)) return true;
    }
    return false;
  }
  std::vector<Cell> cells_of(const BotAction& action) const {
    const auto cell = [](const Vector3& v) {
      return Cell{static_cast<int>(std::floor(v.x)), static_cast<int>(std::floor(v.y)),
                  static_cast<int>(std::floor(v.z))};
    };
    const Cell from = cell(*action.position);
    const Cell to = action.end_position ? cell(*action.end_position) : from;
    std::vector<Cell> out;
    // The longest axis sets how many cells a line has: x from 262 to 265 gives n = 3 and four
    // cells. A single cell gives n = 0, which the divisions below must avoid.
    const int n = std::max({std::abs(to.x - from.x), std::abs(to.y - from.y), std::abs(to.z - from.z)});
    for (int i = 0; i <= n; ++i) {
      out.push_back({from.x + (n == 0 ? 0 : (to.x - from.x) * i / n),
                     from.y + (n == 0 ? 0 : (to.y - from.y) * i / n),
                     from.z + (n == 0 ? 0 : (to.z - from.z) * i / n)});
    }
    return out;
  }
  // Applies one order of bot `me` against the other bodies.
  void apply(PlayerSnapshot& me, const std::vector<PlayerSnapshot>& everyone, const TacticalOrder& order) {
    // The tool is taken up at once, without a delay, so a ready order is fulfilled by the next
    // frame.
    if (order.tool_id == BLOCK_TOOL || order.action.kind != BotActionKind::NONE) me.tool = BLOCK_TOOL;
    const BotAction& a = order.action;
    // Orders are repeated until they are confirmed. Taking only numbers above the last one handled
    // applies each request once and charges its blocks once.
    if ((a.kind == BotActionKind::BUILD || a.kind == BotActionKind::BUILD_LINE) && a.request_id > 0 &&
        a.request_id > me.last_action_request_id) {
      const std::vector<Cell> cells = cells_of(a);
      bool accepted = a.tool_id == BLOCK_TOOL && me.blocks >= static_cast<int>(cells.size());
      // Checks all bodies, the sender's included, so a bot can't wall itself or its partner in.
      for (const PlayerSnapshot& p : everyone) accepted = accepted && !_body_in(p, cells);
      if (accepted) {
        // All cells or none: a refused line changes neither the world nor the block count, but it
        // is still answered below, so the bot learns of the refusal.
        field.set_cells(cells, true);
        me.blocks -= static_cast<int>(cells.size());
      }
      me.last_action_request_id = a.request_id;
      me.last_task_accepted = accepted;
      me.last_action_reason = accepted ? "accepted" : "service_rejected";
    }
    if (order.hold) return;
    const double dx = order.goal.x - me.position.x, dy = order.goal.y - me.position.y;
    const double gap = std::hypot(dx, dy);
    // Already there; without this the division by gap below would be by zero.
    if (gap < 1e-9) return;
    // At most 4 * 0.1 = 0.4 for each tick, cut to the distance left, so the bot lands exactly on
    // its goal and doesn't swing around it.
    const double step = std::min(gap, SPEED * DT);
    const Vector3 next{me.position.x + dx / gap * step, me.position.y + dy / gap * step, me.position.z};
    if (!body_blocked(next)) me.position = me.eye = next;
  }
};

TEST(SchematicTasks, TwoBotsBuildASandbagWallToTheEndWithoutSharingAStandColumn) {
  Field field;
  FakeServer server{field};
  SchematicSite* site =
      field.book().request_schematic(field.world, OUR_TEAM, "sandbag_wall", at(262.5, 256.5), 1.0);
  ASSERT_NE(site, nullptr);
  const int site_id = site->site_id;
  // One bot on each side of the wall's middle line, 4 off it and 50 blocks each, so neither runs
  // short on the wall's 10 cells.
  std::vector<PlayerSnapshot> bots = {builder(4, at(256.5, 252.5)), builder(6, at(256.5, 260.5))};
  std::set<std::int64_t> claimers;
  double now = 2.0;
  for (; now < 60.0; now += FakeServer::DT) {
    for (std::size_t who = 0; who < bots.size(); ++who) {
      // The frame is rebuilt for each bot, so the second one sees the move and the blocks that the
      // first made in this same tick.
      const PerceptionFrame f = field.frame(now, bots);
      const auto order = field.decide(f, who);
      if (order) server.apply(bots[who], bots, *order);
    }
    // Looked up by id in every tick, which also notices a site that was dropped halfway.
    const SchematicSite* live = field.sites().find(site_id);
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(live->abandoned.empty()) << live->abandoned;
    std::set<std::pair<int, int>> columns;
    for (const auto& [index, claim] : live->claims) {
      claimers.insert(claim.builder.player_id);
      // The insertion fails on a second claim with the same x and y, where the two bodies would
      // stand in each other's way.
      EXPECT_TRUE(columns.insert({claim.stand.x, claim.stand.y}).second) << "two claims share a stand column";
    }
    // A finished wall isn't enough to stop: each bot's task still has to close, and both
    // completion events are expected below.
    const bool idle = std::none_of(bots.begin(), bots.end(), [&](const PlayerSnapshot& p) {
      const _Life* life = field.coop.find_life(p.player_id, 1);
      return life != nullptr && life->task.has_value();
    });
    if (live->completed_at != 0.0 && idle) break;
  }
  const SchematicSite& done = *field.sites().find(site_id);
  EXPECT_NE(done.completed_at, 0.0) << "finished by " << now;
  for (const auto& [cell, token] : done.placement().cells)
    EXPECT_TRUE(field.world.solid_cell(cell.x, cell.y, cell.z)) << cell.x << "," << cell.y << "," << cell.z;
  EXPECT_EQ(claimers, (std::set<std::int64_t>{4, 6})) << "both bots claimed steps";
  // One event for each planned step, so no step was counted twice, though two bots shared the
  // work.
  EXPECT_EQ(field.reasons("schematic_steps_built").size(), done.plan.steps.size());
  EXPECT_EQ(field.reasons("tasks_completed"),
            (std::vector<std::string>{"schematic_complete", "schematic_complete"}));
  EXPECT_TRUE(field.reasons("schematic_steps_failed").empty());
}

}  // namespace
}  // namespace tf::bots
