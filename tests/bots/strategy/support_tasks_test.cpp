/*
 * Runs the support task kinds through the coordinator: healing, resupply, sabotage, investigating,
 * helping with a teammate's project and following a partner. A scenario fills a Scene with
 * players, entities and stimuli, calls decide for a bot, then usually changes the scene or the
 * clock and decides again. Between calls the coordinator keeps the state: tasks and partners per
 * life, patient claims, project leases and the event log. Time moves only when a test changes now,
 * and a requested deploy takes place only when serve is called.
 */
#include "bots/strategy/support_tasks.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bots/nav/simple_navigation.h"
#include "bots/nav/world_fixtures.h"
#include "bots/strategy/behavior_life_memory.h"
#include "gamedata/enums.h"

namespace tf::bots {
namespace {

using test::FIELD_TOP;

constexpr int OUR = 2;
constexpr int THEIRS = 3;
constexpr int BX = 256;
constexpr int BY = 256;
// z grows downward: FIELD_TOP is the first solid layer and smaller values are higher, so a
// standing body's position lies 2.25 above the ground.
constexpr double STAND_Z = FIELD_TOP - 2.25;

// A body standing on the field column (BX + dx, BY + dy).
Vector3 at(double dx, double dy) {
  return {BX + dx + 0.5, BY + dy + 0.5, STAND_Z};
}

// Position and eye are the same point, so distances and sight lines start from one place. Blocks
// and ammunition are stocked, which leaves a wound as the need that the heal and crate tests play
// on.
PlayerSnapshot body(std::int64_t id, Vector3 position, int health = 100, int team = OUR) {
  PlayerSnapshot p;
  p.player_id = id;
  p.generation = 1;
  p.life_id = 1;
  p.team = team;
  p.alive = p.spawned = p.grounded = true;
  p.is_bot = true;
  p.position = p.eye = position;
  p.health = health;
  p.blocks = 50;
  p.ammo_clip = 10;
  p.ammo_reserve = 30;
  p.tool = p.weapon_tool = RIFLE_TOOL;
  p.loadout = {RIFLE_TOOL, SPADE_TOOL};
  return p;
}

PlayerSnapshot medic(std::int64_t id, Vector3 position, int health = 100) {
  PlayerSnapshot p = body(id, position, health);
  p.loadout.push_back(MEDPACK_TOOL);
  p.deployable_stock = {{MEDPACK_TOOL, 1}};
  return p;
}

PlayerSnapshot human(std::int64_t id, Vector3 position) {
  PlayerSnapshot p = body(id, position);
  p.is_bot = false;
  return p;
}

EntitySnapshot entity(std::int64_t id, Vector3 position, int team) {
  EntitySnapshot e;
  e.entity_id = id;
  e.position = position;
  e.team = team;
  return e;
}

EntitySnapshot pack(std::int64_t id, Vector3 position, int team = OUR) {
  EntitySnapshot e = entity(id, position, team);
  e.tool_id = MEDPACK_TOOL;
  return e;
}

EntitySnapshot crate(std::int64_t id, int type, Vector3 position) {
  EntitySnapshot e = entity(id, position, -1);
  e.entity_type = type;
  return e;
}

// Bots aim at the hit position, not the base. It is 1 above the base, so at STAND_Z - 1 for a
// turret placed with at().
EntitySnapshot turret(std::int64_t id, Vector3 position, int team = THEIRS, double radius = 1.0) {
  EntitySnapshot e = entity(id, position, team);
  e.tool_id = ROCKET_TURRET_TOOL;
  e.hit_position = Vector3{position.x, position.y, position.z - 1.0};
  e.hit_radius = radius;
  return e;
}

// Cells of a wall across the field at x = BX + dx, y from BY + y0 to BY + y1,
// `height` blocks tall on the ground.
std::vector<VoxelChange> wall(int dx, int y0, int y1, int height) {
  // Both y bounds are included and the cells stack upward from FIELD_TOP - 1, so wall(4, -4, 4, 6)
  // gives 9 columns of 6 cells, 54 in all.
  std::vector<VoxelChange> cells;
  for (int y = BY + y0; y <= BY + y1; ++y)
    for (int z = FIELD_TOP - height; z < FIELD_TOP; ++z) cells.push_back(test::solid_cell(BX + dx, y, z));
  return cells;
}

BotProfile profile_of(double teamwork, double reaction_time = 0.3) {
  BotProfile profile;
  profile.aggression = profile.creativity = 0.5;
  profile.teamwork = teamwork;
  profile.reaction_time = reaction_time;
  return profile;
}

SimpleVoxelWorld field(std::vector<VoxelChange> cells) {
  SimpleVoxelWorld world;
  world.load(test::field_snapshot(std::move(cells)));
  return world;
}

// The coordinator with the support kinds and real behaviour memory over a
// flat field, and a small server that carries out the deploys it is asked for.
struct Scene {
  // Members are built in the order written. coop takes world and kinds during its construction, so
  // both must stay declared above it.
  SimpleVoxelWorld world;
  std::shared_ptr<SupportTaskKinds> kinds = std::make_shared<SupportTaskKinds>();
  CooperativeBehavior coop{world, {.kinds = kinds, .make_memory = make_behavior_memory}};
  std::vector<PlayerSnapshot> players;
  std::vector<EntitySnapshot> entities;
  std::vector<Stimulus> stimuli;
  std::optional<BotProfile> profile;
  std::int64_t frame_id = 1;
  std::int64_t next_entity = 500;
  double now = 1.0;

  explicit Scene(std::vector<PlayerSnapshot> people, std::vector<VoxelChange> cells = {})
      : world(field(std::move(cells))), players(std::move(people)) {
    coop.epoch = {1, 1};  // leases set up before the first decision survive it
  }

  // The reference leads into players, so an edit through it reaches the next decide. Do not keep
  // it across a push_back, which may move the vector. An unknown id records a test failure and
  // yields the front player.
  PlayerSnapshot& who(std::int64_t id) {
    for (PlayerSnapshot& p : players) {
      if (p.player_id == id) return p;
    }
    ADD_FAILURE() << "no player " << id;
    return players.front();
  }
  _Life& life(std::int64_t id) { return *coop.find_life(id, 1); }
  const _Task* task(std::int64_t id) {
    _Life* found = coop.find_life(id, 1);
    // Null covers both a bot without a life and one without a task. The pointer leads into the
    // life's own optional, so fetch it again after each decide.
    return found && found->task ? &*found->task : nullptr;
  }

  // Copies the scene into a new frame with the next frame_id but leaves now alone, so two bots can
  // decide at the same instant and the second meets the first one's claims. The id must be among
  // players, because me is dereferenced at the end.
  std::optional<TacticalOrder> decide(std::int64_t id, const PlayerSnapshot* visible = nullptr) {
    PerceptionFrame f;
    f.frame_id = frame_id++;
    f.map_epoch = f.mode_epoch = 1;
    f.created_at = now;
    f.mode_id = "tdm";
    f.behavior_version = "cooperative";
    f.players = players;
    f.entities = entities;
    f.stimuli = stimuli;
    f.profile = profile;
    const PlayerSnapshot* me = nullptr;
    for (const PlayerSnapshot& p : f.players) {
      if (p.player_id == id) me = &p;
    }
    return coop.decide(f, *me, visible, std::nullopt);
  }

  // The gameplay side: sets down the requested deployable and answers the request.
  void serve(std::int64_t id, const TacticalOrder& order) {
    const BotAction& action = order.action;
    PlayerSnapshot& bot = who(id);
    // Only a deploy changes the scene: the entity appears where the order put it, owned by the
    // bot, and one item leaves the stock. Other actions are just answered.
    if (action.kind == BotActionKind::DEPLOY) {
      EntitySnapshot placed = entity(next_entity++, *action.position, bot.team);
      placed.owner_id = id;
      placed.tool_id = action.tool_id;
      entities.push_back(placed);
      for (ToolCount& stock : bot.deployable_stock) {
        if (stock.tool == action.tool_id) stock.count -= 1;
      }
    }
    // Echoing the request id lets the next decide recognise its request as answered; a heal then
    // moves on to use_pack and logs actions_confirmed.
    bot.last_action_request_id = action.request_id;
    bot.last_task_accepted = true;
    bot.last_action_reason = "accepted";
  }

  // Events pile up over the whole scene, so a comparison with a one-element list also proves that
  // the event came only once.
  std::vector<std::string> reasons(std::string_view kind) const {
    std::vector<std::string> out;
    for (const TeamEvent& e : coop.teams.events) {
      if (e.kind == kind) out.push_back(e.reason);
    }
    return out;
  }
};

TEST(SupportTasks, TheKindsServeTheirOwnStepsOnly) {
  for (const char* kind : {"heal", "resupply", "sabotage", "investigate"})
    EXPECT_TRUE(SupportTaskKinds::owns_kind(kind));
  for (const char* kind : {"rampart", "cover", "schematic", "mischief", ""})
    EXPECT_FALSE(SupportTaskKinds::owns_kind(kind)) << kind;
}

// ---- heal

TEST(SupportTasks, TwoMedicsShareOutThePatients) {
  // Left to itself, medic 4 would choose patient 6 as well: 50 + 2 x 4 = 58 against 70 + 2 x 6.08,
  // about 82. Medic 3's claim, made at the same now, sends it to patient 7 or leaves it idle.
  for (bool second_patient : {true, false}) {
    std::vector<PlayerSnapshot> people = {medic(3, at(0, 0)), medic(4, at(1, 0)), body(6, at(5, 0), 50)};
    if (second_patient) people.push_back(body(7, at(0, 6), 70));
    Scene s(people);
    const auto first = s.decide(3);
    ASSERT_NE(s.task(3), nullptr);
    EXPECT_EQ(s.task(3)->kind, "heal");
    EXPECT_EQ(s.task(3)->patient, (Identity{6, 1, 1}));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->role, "medic_approach");
    EXPECT_EQ(first->goal, at(5, 0));
    EXPECT_DOUBLE_EQ(first->arrival_radius, 2.5);
    // Made for 10 s, the claim is renewed to 3 s by every step, the first included.
    EXPECT_DOUBLE_EQ(s.coop.patients.at({6, 1, 1}).second, s.now + 3.0);

    s.decide(4);
    if (second_patient) {
      ASSERT_NE(s.task(4), nullptr);
      EXPECT_EQ(s.task(4)->patient, (Identity{7, 1, 1}));
    } else {
      EXPECT_EQ(s.task(4), nullptr) << "the claimed patient is passed over";
    }
  }
}

TEST(SupportTasks, PatientsGoByHealthPlusTwiceTheDistanceThenByLowerId) {
  struct Case {
    const char* what;
    std::vector<PlayerSnapshot> patients;
    std::int64_t chosen;
  };
  // Distances count from the medic at (0, 0), so 40 health at 12 blocks gives 40 + 24 = 64. Health
  // 80 drops out before any ranking: at 2 blocks its key of 84 would otherwise beat the 110 of 70
  // health at 20.
  const Case cases[] = {
      {"50 at 5 (60) before 40 at 12 (64)", {body(8, at(12, 0), 40), body(9, at(5, 0), 50)}, 9},
      {"equal keys of 60: the lower id", {body(9, at(5, 0), 50), body(8, at(10, 0), 40)}, 8},
      {"80 is not wounded", {body(8, at(2, 0), 80), body(9, at(20, 0), 70)}, 9},
      {"beyond 24 blocks", {body(8, at(24.5, 0), 10)}, -1},
  };
  for (const Case& c : cases) {
    std::vector<PlayerSnapshot> people = {medic(3, at(0, 0))};
    people.insert(people.end(), c.patients.begin(), c.patients.end());
    Scene s(people);
    s.decide(3);
    const _Task* task = s.task(3);
    if (c.chosen < 0) {
      EXPECT_EQ(task, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(task, nullptr) << c.what;
    EXPECT_EQ(task->patient->player_id, c.chosen) << c.what;
    EXPECT_EQ(task->patient_health, s.who(c.chosen).health) << c.what;
    EXPECT_DOUBLE_EQ(task->score, 0.95) << c.what;
    EXPECT_DOUBLE_EQ(task->expires_at, s.now + 12.0) << c.what;
  }
}

// Walking onto a pack needs no medic, so neither the bot's lack of a medpack nor a claim held by
// someone else stops it. The task starts directly in use_pack, with the pack itself as the goal.
TEST(SupportTasks, AWoundedBotWalksOntoANearbyTeamPackEvenWhenClaimed) {
  Scene s({body(5, at(0, 0), 50)});
  s.entities = {pack(40, at(7.5, 0))};
  s.coop.patients[{5, 1, 1}] = {{9, 1, 1}, s.now + 10.0};  // another medic's claim
  const auto order = s.decide(5);
  ASSERT_NE(s.task(5), nullptr);
  EXPECT_EQ(s.task(5)->phase, "use_pack");
  ASSERT_TRUE(order);
  EXPECT_EQ(order->role, "use_medpack");
  EXPECT_EQ(order->goal, at(7.5, 0));
  EXPECT_DOUBLE_EQ(order->arrival_radius, 1.0);

  // A pack of the other team, or one used up, is no help.
  for (EntitySnapshot useless : {pack(41, at(3, 0), THEIRS), pack(42, at(3, 0))}) {
    if (useless.team == OUR) useless.uses_remaining = 0;
    Scene t({body(5, at(0, 0), 50)});
    t.entities = {useless};
    t.decide(5);
    EXPECT_EQ(t.task(5), nullptr) << useless.entity_id;
  }
}

TEST(SupportTasks, AMedicSetsNoPackForATeammateWhoHasOneWithinEight) {
  // The gap runs from pack to patient; the medic is 5 blocks further away. At exactly 8.0 the pack
  // no longer counts, and the heal starts in prepare.
  for (auto [offset, heals] : {std::pair{7.9, false}, std::pair{8.0, true}}) {
    Scene s({medic(3, at(0, 0)), body(6, at(5, 0), 50)});
    s.entities = {pack(40, at(5 + offset, 0))};
    s.decide(3);
    EXPECT_EQ(s.task(3) != nullptr, heals) << offset;
    if (heals) {
      EXPECT_EQ(s.task(3)->phase, "prepare");
    }
  }
  // Without a pack in stock a medic cannot help at all.
  Scene empty({medic(3, at(0, 0)), body(6, at(5, 0), 50)});
  empty.who(3).deployable_stock = {{MEDPACK_TOOL, 0}};
  empty.decide(3);
  EXPECT_EQ(empty.task(3), nullptr);
}

// The three endings share one run-up of approach, deploy, confirmation and wait. The clock is then
// set 11.9 s after the start, just inside the 12 s lease, so that each ending has a single cause.
TEST(SupportTasks, AMedicSetsAPackAndWaitsForHealthThePackOrTheLease) {
  enum class Ending { HEALED, PACK_GONE, LEASE };
  for (Ending ending : {Ending::HEALED, Ending::PACK_GONE, Ending::LEASE}) {
    Scene s({medic(3, at(0, 0)), body(6, at(6, 0), 50)});
    ASSERT_EQ(s.decide(3)->role, "medic_approach");
    const double started = s.task(3)->started_at;

    s.who(3).position = s.who(3).eye = at(3, 0);  // 3 blocks off: close enough
    s.now += 0.5;
    const auto deploy = s.decide(3);
    ASSERT_TRUE(deploy);
    EXPECT_EQ(deploy->role, "heal_execute");
    EXPECT_TRUE(deploy->urgent);
    EXPECT_EQ(deploy->action.kind, BotActionKind::DEPLOY);
    EXPECT_EQ(deploy->action.tool_id, MEDPACK_TOOL);
    EXPECT_EQ(deploy->action.face, 4);
    EXPECT_EQ(deploy->action.position, (Vector3{BX + 6.5, BY + 0.5, FIELD_TOP}));

    s.serve(3, *deploy);
    s.now += 0.5;
    EXPECT_FALSE(s.decide(3)) << "the medic is free while the teammate heals";
    ASSERT_NE(s.task(3), nullptr);
    EXPECT_EQ(s.task(3)->phase, "use_pack");
    EXPECT_EQ(s.task(3)->stage, TaskStage::USE);
    EXPECT_EQ(s.reasons("actions_confirmed"), std::vector<std::string>{"heal"});

    s.now = started + 11.9;
    EXPECT_FALSE(s.decide(3));
    ASSERT_NE(s.task(3), nullptr) << "still waiting";
    switch (ending) {
      case Ending::HEALED:
        // One point above the 50 recorded at the start is enough; full health is not required.
        s.who(6).health = 51;
        s.decide(3);
        EXPECT_EQ(s.reasons("tasks_completed"), std::vector<std::string>{"patient_healed"});
        break;
      case Ending::PACK_GONE:
        s.entities.clear();
        s.decide(3);
        EXPECT_EQ(s.reasons("tasks_failed"), std::vector<std::string>{"pack_unavailable"});
        break;
      case Ending::LEASE:
        s.now = started + 12.0;
        s.decide(3);
        EXPECT_EQ(s.reasons("tasks_failed"), std::vector<std::string>{"lease_expired"});
        break;
    }
    // At 51 the patient still counts as wounded, but serve used up the only pack, so the medic
    // cannot open a new heal.
    EXPECT_EQ(s.task(3), nullptr);
    EXPECT_TRUE(s.coop.patients.empty()) << "the claim goes with the task";
  }
}

// The medic is its own patient at distance 0, so the first decision deploys without an approach.
// It must then walk onto the pack, where a medic treating somebody else gets no order and is free.
TEST(SupportTasks, AWoundedMedicHealsItselfAndWalksOntoItsOwnPack) {
  Scene s({medic(3, at(0, 0), 40)});
  const auto deploy = s.decide(3);
  ASSERT_TRUE(deploy);
  EXPECT_EQ(deploy->action.kind, BotActionKind::DEPLOY);
  EXPECT_EQ(s.task(3)->patient, (Identity{3, 1, 1}));
  s.serve(3, *deploy);
  s.now += 0.3;
  const auto walk = s.decide(3);
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->role, "use_medpack");
  EXPECT_EQ(walk->goal, (Vector3{BX + 0.5, BY + 0.5, FIELD_TOP}));
}

TEST(SupportTasks, AHealEndsWhenThePatientGoesOrHasNothingToStandOn) {
  // A patient hanging in the air over open ground has no surface for a pack.
  Scene air({medic(3, at(0, 0)), body(6, {BX + 1.5, BY + 0.5, STAND_Z - 3.0}, 50)});
  air.decide(3);
  EXPECT_EQ(air.task(3), nullptr);
  // One decide both takes up and fails the heal, so the event log is its only trace.
  EXPECT_EQ(air.reasons("tasks_failed"), std::vector<std::string>{"unsupported_patient"});

  Scene gone({medic(3, at(0, 0)), body(6, at(6, 0), 50)});
  gone.decide(3);
  ASSERT_NE(gone.task(3), nullptr);
  gone.who(6).alive = false;
  gone.now += 0.2;
  gone.decide(3);
  EXPECT_EQ(gone.reasons("tasks_failed"), std::vector<std::string>{"patient_unavailable"});
}

// ---- resupply

TEST(SupportTasks, OnlyTheThreeNearestWantedCratesAreTestedForSight) {
  struct Case {
    const char* what;
    std::vector<EntitySnapshot> crates;
    std::int64_t chosen;
  };
  // Sight is tested in order of distance. In the second case the crates at 6, 7 and about 8.1 use
  // up the three tests, so the visible one at 10 is not reached. In the third the ammo crate at 3
  // is dropped beforehand, which leaves 6, 7 and 10.
  const Case cases[] = {
      {"a nearer crate behind the wall loses to one in sight",
       {crate(1, HEALTH_CRATE, at(6, 0)), crate(2, HEALTH_CRATE, at(0, 10))},
       2},
      {"three hidden crates hide a fourth in sight",
       {crate(1, HEALTH_CRATE, at(6, 0)), crate(2, HEALTH_CRATE, at(7, 0)), crate(3, HEALTH_CRATE, at(8, 1)),
        crate(4, HEALTH_CRATE, at(0, 10))},
       -1},
      {"an unwanted kind is not counted among the three",
       {crate(1, AMMO_CRATE, at(0, 3)), crate(2, HEALTH_CRATE, at(6, 0)), crate(3, HEALTH_CRATE, at(7, 0)),
        crate(4, HEALTH_CRATE, at(0, 10))},
       4},
      {"32 blocks is too far", {crate(1, HEALTH_CRATE, at(0, 32))}, -1},
  };
  for (const Case& c : cases) {
    // The wall stands at x 4 from y -4 to 4, so it hides the crates at x 6 to 8 but not those
    // straight along y from the bot.
    Scene s({body(5, at(0, 0), 40)}, wall(4, -4, 4, 6));
    s.entities = c.crates;
    const auto order = s.decide(5);
    const _Task* task = s.task(5);
    if (c.chosen < 0) {
      EXPECT_EQ(task, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(task, nullptr) << c.what;
    EXPECT_EQ(task->kind, "resupply") << c.what;
    EXPECT_EQ(task->source_entity_id, c.chosen) << c.what;
    EXPECT_DOUBLE_EQ(task->score, 0.88) << c.what;
    ASSERT_TRUE(order) << c.what;
    EXPECT_EQ(order->role, "resupply") << c.what;
    EXPECT_DOUBLE_EQ(order->arrival_radius, 1.0) << c.what;
  }
}

TEST(SupportTasks, ResupplyEndsOnAnyRiseInSuppliesOrWhenTheCrateGoes) {
  struct Case {
    const char* what;
    void (*change)(Scene&);
    const char* event;
    const char* reason;
  };
  const Case cases[] = {
      {"a block crate on the way", [](Scene& s) { s.who(5).blocks += 10; }, "tasks_completed",
       "supplies_restored"},
      {"a medpack picked up",
       [](Scene& s) {
         s.who(5).deployable_stock = {{MEDPACK_TOOL, 1}};
       },
       "tasks_completed", "supplies_restored"},
      {"the crate taken", [](Scene& s) { s.entities.clear(); }, "tasks_failed", "supply_unavailable"},
  };
  for (const Case& c : cases) {
    Scene s({body(5, at(0, 0), 40)});
    s.entities = {crate(1, HEALTH_CRATE, at(0, 10))};
    s.decide(5);
    ASSERT_NE(s.task(5), nullptr) << c.what;
    // The two 40s are health and clip plus reserve (10 + 30), the 50 is blocks and the 0 is
    // deployable stock. A rise in blocks or stock completes the task even though the bot set out
    // for health.
    EXPECT_EQ(s.task(5)->starting_supplies, (std::vector<int>{40, 50, 40, 0})) << c.what;
    c.change(s);
    s.now += 0.4;
    s.decide(5);
    EXPECT_EQ(s.reasons(c.event), std::vector<std::string>{c.reason}) << c.what;
  }
}

// ---- sabotage

TEST(SupportTasks, SabotageTargetsOnlyEnemyDevicesInSightAndAwayFromTeammates) {
  struct Case {
    const char* what;
    std::vector<EntitySnapshot> devices;
    std::vector<PlayerSnapshot> others;
    std::vector<VoxelChange> cells;
    std::optional<Vector3> aim;  // none: no task
  };
  EntitySnapshot radar = turret(2, at(15, 0));
  radar.tool_id = RADAR_STATION_TOOL;
  EntitySnapshot low = turret(3, at(20, 0), THEIRS, 2.0);
  // A wall 2 blocks high covers this centre, while the point 1.3 higher, still within the radius
  // of 2, shows above it.
  low.hit_position = Vector3{BX + 20.5, BY + 0.5, 198.5};
  // Friends must be at least 6 blocks from the device, and the shooter counts too: 20 - 14.1 = 5.9
  // rules it out, 20 - 14 = 6 allows it, and the bot's own 5 rules it out. Range ends short of 40.
  const Case cases[] = {
      {"an enemy turret", {turret(1, at(20, 0))}, {}, {}, Vector3{BX + 20.5, BY + 0.5, STAND_Z - 1.0}},
      {"an enemy radar station", {radar}, {}, {}, radar.hit_position},
      {"a neutral turret", {turret(1, at(20, 0), -1)}, {}, {}, std::nullopt},
      {"our own turret", {turret(1, at(20, 0), OUR)}, {}, {}, std::nullopt},
      {"a teammate 5.9 from it", {turret(1, at(20, 0))}, {body(6, at(14.1, 0))}, {}, std::nullopt},
      {"a teammate 6 from it",
       {turret(1, at(20, 0))},
       {body(6, at(14, 0))},
       {},
       turret(1, at(20, 0)).hit_position},
      {"the bot itself close", {turret(1, at(5, 0))}, {}, {}, std::nullopt},
      {"40 blocks from the eye", {turret(1, at(40, 0))}, {}, {}, std::nullopt},
      {"a hidden centre, the raised point in sight",
       {low},
       {},
       wall(10, -2, 2, 2),
       Vector3{BX + 20.5, BY + 0.5, 198.5 - 1.3}},
      {"both points hidden", {low}, {}, wall(10, -2, 2, 6), std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<PlayerSnapshot> people = {body(5, at(0, 0))};
    people.insert(people.end(), c.others.begin(), c.others.end());
    Scene s(people, c.cells);
    s.entities = c.devices;
    s.decide(5);
    const _Task* task = s.task(5);
    if (!c.aim) {
      EXPECT_EQ(task, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(task, nullptr) << c.what;
    EXPECT_EQ(task->kind, "sabotage") << c.what;
    EXPECT_NEAR(task->lane.z, c.aim->z, 1e-9) << c.what;
    EXPECT_EQ(task->lane.x, c.aim->x) << c.what;
    EXPECT_DOUBLE_EQ(task->score, 0.775) << c.what;
    EXPECT_DOUBLE_EQ(task->expires_at, s.now + 6.0) << c.what;
  }
}

TEST(SupportTasks, TheFirstSabotageShotWaitsForTheReactionTimeAndNoneGoesWhileReloading) {
  // The 0.3 round sets no profile and so checks the fallback delay; in the other round the 0.5
  // comes from the bot's profile.
  for (double reaction : {0.3, 0.5}) {
    Scene s({body(5, at(0, 0))});
    if (reaction != 0.3) {
      s.profile = profile_of(0.5, reaction);
    }
    s.entities = {turret(1, at(20, 0))};
    const auto aiming = s.decide(5);
    ASSERT_TRUE(aiming) << reaction;
    EXPECT_EQ(aiming->role, "sabotage_device");
    EXPECT_TRUE(aiming->hold);
    EXPECT_EQ(aiming->action.kind, BotActionKind::NONE) << reaction;
    const double started = s.now;

    // The delay counts from the first aiming decision: 10 ms short of it the bot still only holds,
    // and at the full delay it fires.
    s.now = started + reaction - 0.01;
    EXPECT_EQ(s.decide(5)->action.kind, BotActionKind::NONE) << reaction;
    s.now = started + reaction;
    const auto fire = s.decide(5);
    EXPECT_EQ(fire->action.kind, BotActionKind::FIRE) << reaction;
    EXPECT_EQ(fire->action.tool_id, RIFLE_TOOL);
    EXPECT_EQ(fire->action.burst, 3);
    EXPECT_DOUBLE_EQ(fire->action.burst_pause, 0.3);
    EXPECT_EQ(fire->action.position, s.task(5)->lane);
    EXPECT_EQ(fire->action.request_id, 0) << "no confirmation for shots";

    // Reloading and an empty clip are tried apart: the first gives no action at all, the second
    // asks for a reload while 30 rounds are in reserve.
    s.who(5).reloading = true;
    s.now += 0.1;
    EXPECT_EQ(s.decide(5)->action.kind, BotActionKind::NONE) << reaction;
    s.who(5).reloading = false;
    s.who(5).ammo_clip = 0;
    s.now += 0.1;
    EXPECT_EQ(s.decide(5)->action.kind, BotActionKind::RELOAD) << reaction;
  }
}

TEST(SupportTasks, SabotageStopsWhenTheDeviceGoesOrATeammateNears) {
  struct Case {
    const char* what;
    void (*change)(Scene&);
    const char* reason;
  };
  const Case cases[] = {
      {"destroyed", [](Scene& s) { s.entities.front().alive = false; }, "device_contact_lost"},
      {"out of sight",
       [](Scene& s) {
         s.world.apply({1, 1, wall(10, -2, 2, 8)});
       },
       "device_contact_lost"},
      {"a teammate beside it", [](Scene& s) { s.players.push_back(body(6, at(20, 3))); },
       "friendly_near_device"},
  };
  for (const Case& c : cases) {
    Scene s({body(5, at(0, 0))});
    s.entities = {turret(1, at(20, 0))};
    s.decide(5);
    // The task has to exist before the change; otherwise the bot would merely pass the target over
    // and no failure would be logged.
    ASSERT_NE(s.task(5), nullptr) << c.what;
    c.change(s);
    s.now += 0.2;
    s.decide(5);
    EXPECT_EQ(s.reasons("tasks_failed"), std::vector<std::string>{c.reason}) << c.what;
  }
}

// ---- investigate, and the memory behind the choices

Stimulus shot_at(const Vector3& where, double now, double lifetime) {
  return {.kind = StimulusKind::SHOT,
          .position = where,
          .created_at = now,
          .expires_at = now + lifetime,
          .team = THEIRS};
}

TEST(SupportTasks, ABotChecksAHeardShotAndAvoidsWhatWentBadlyThereLater) {
  Scene s({body(5, at(0, 0))});
  s.stimuli = {shot_at(at(20, 0), s.now, 3.0)};
  const auto order = s.decide(5);
  ASSERT_NE(s.task(5), nullptr);
  EXPECT_EQ(s.task(5)->kind, "investigate");
  EXPECT_DOUBLE_EQ(s.task(5)->score, 0.45);
  EXPECT_DOUBLE_EQ(s.task(5)->expires_at, s.now + 3.0) << "no longer than the contact";
  ASSERT_TRUE(order);
  EXPECT_EQ(order->role, "investigate_sound");
  EXPECT_DOUBLE_EQ(order->arrival_radius, 3.0);

  // The sound is gone from the frame, yet the task goes on from what it stored. At 16.5 the bot is
  // 3.5 blocks from the shot, which already finishes the check although the order's arrival radius
  // is 3.
  s.stimuli.clear();
  s.who(5).position = s.who(5).eye = at(16.5, 0);
  s.now += 1.0;
  s.decide(5);
  EXPECT_EQ(s.reasons("tasks_completed"), std::vector<std::string>{"evidence_checked"});

  // The success there lowers the next score at that place by 0.3: 0.15 proposes nothing.
  s.who(5).position = s.who(5).eye = at(0, 0);
  // Stamped one second ahead because now moves by 1 before the decision. The contact is then fresh
  // with 5 s to run, so only the remembered visit can hold the score down.
  s.stimuli = {shot_at(at(20, 0), s.now + 1.0, 5.0)};
  s.now += 1.0;
  s.decide(5);
  EXPECT_EQ(s.task(5), nullptr);

  // A contact about to lapse is not worth the walk.
  Scene brief({body(5, at(0, 0))});
  brief.stimuli = {shot_at(at(20, 0), brief.now, 1.9)};
  brief.decide(5);
  EXPECT_EQ(brief.task(5), nullptr);
}

TEST(SupportTasks, AFailedResupplyKeepsTheBotFromThatPlaceForAWhile) {
  Scene s({body(5, at(0, 0), 40)});
  s.entities = {crate(1, HEALTH_CRATE, at(0, 10))};
  s.decide(5);
  ASSERT_NE(s.task(5), nullptr);
  s.entities.clear();
  s.now += 0.2;
  s.decide(5);
  ASSERT_EQ(s.reasons("tasks_failed"), std::vector<std::string>{"supply_unavailable"});

  const double failed_at = s.now;
  // A different entity one block from the first crate: the memory goes by place, not by entity id.
  // The 0.88 of a crate run less 0.7 leaves 0.18, too little to set out.
  s.entities = {crate(2, HEALTH_CRATE, at(1, 10))};
  // The steps up to 44 s check that the refusal lasts all the way to the cutoff, not just right
  // after the failure.
  for (double after : {1.0, 10.0, 20.0, 30.0, 40.0, 44.0}) {
    s.now = failed_at + after;
    s.decide(5);
    EXPECT_EQ(s.task(5), nullptr) << "a failure nearby weighs 0.7 after " << after << " s";
  }
  s.now = failed_at + 45.0;
  s.decide(5);
  ASSERT_NE(s.task(5), nullptr) << "forgotten after 45 s";
  EXPECT_EQ(s.task(5)->source_entity_id, 2);
}

// ---- supporting a teammate's project

TeamProject lease_of(std::int64_t id, std::string kind, Vector3 position, Vector3 lane, int team = OUR) {
  // The owner is in none of the scenes, so each teammate present is a possible supporter, and the
  // expiry at 100 s lies beyond the clock of these tests. The lane is the point the project faces;
  // guards take their post and their look from it.
  return {.project_id = id,
          .team = team,
          .kind = std::move(kind),
          .owner = {20, 1, 1},
          .position = position,
          .lane = lane,
          .created_at = 0.0,
          .expires_at = 100.0};
}

TEST(SupportTasks, TeammatesGuardAProjectFromAFlankUpToThreeAtATime) {
  Scene s({body(5, at(0, 0)), body(6, at(0, 1))});
  TeamProject cover = lease_of(77, "cover", at(10, 0), at(30, 0));
  // Participants 30 and 31 fill two of the three places with entries still valid at the decision,
  // so bot 5 takes the last one and bot 6 finds none.
  for (int i = 0; i < 2; ++i) cover.participants[{30 + i, 1, 1}] = s.now + 5.0;
  ASSERT_TRUE(s.coop.teams.reserve(cover));
  const auto third = s.decide(5);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->role, "cover_teammate");
  EXPECT_EQ(third->task_id, 77);
  // The lane runs along +x from the project at (10.5, 0.5): 10.5 - 4 = 6.5, and an odd id stands
  // at 0.5 + 3 = 3.5.
  EXPECT_EQ(third->goal, (Vector3{BX + 6.5, BY + 3.5, STAND_Z})) << "4 back from the lane, 3 to the side";
  EXPECT_EQ(third->look, at(30, 0));
  EXPECT_FALSE(third->hold);
  EXPECT_DOUBLE_EQ(s.coop.teams.find(77)->participants.at({5, 1, 1}), s.now + 2.0);
  EXPECT_FALSE(s.decide(6)) << "a fourth supporter gets no order";

  // Alone, the even id takes the other flank and holds once there.
  Scene even({body(6, at(0, 1))});
  ASSERT_TRUE(even.coop.teams.reserve(lease_of(77, "cover", at(10, 0), at(30, 0))));
  const auto post = even.decide(6);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->goal, (Vector3{BX + 6.5, BY - 2.5, STAND_Z}));
  // The bot is 1.5 blocks from its post in y (-1.0 against -2.5), which is close enough to hold.
  even.who(6).position = Vector3{BX + 6.5, BY - 1.0, STAND_Z};
  even.now += 0.1;
  EXPECT_TRUE(even.decide(6)->hold);
  // A supporter of one project is not drawn to another.
  TeamProject outpost = lease_of(78, "outpost", at(0, 3), at(30, 3));
  outpost.owner = {21, 1, 1};
  ASSERT_TRUE(even.coop.teams.reserve(outpost));
  even.now += 0.1;
  EXPECT_EQ(even.decide(6)->task_id, 77);
}

TEST(SupportTasks, AFinishedRouteIsCrossedOnceAndABrokenOneIsDropped) {
  // A bridge over the field's own ground: its cell is solid until dug away.
  const VoxelCoordinate deck{BX + 8, BY, FIELD_TOP};
  Scene s({body(5, at(0, 0)), body(6, at(0, 2), 100, THEIRS)});
  TeamProject bridge = lease_of(88, "bridge", at(10, 0), at(30, 0));
  // In stage USE the route is finished, so a supporter is sent across to the project's position
  // instead of to a guard post on its flank.
  bridge.stage = TaskStage::USE;
  bridge.cells = {deck};
  ASSERT_TRUE(s.coop.teams.reserve(bridge));

  const auto advance = s.decide(5);
  ASSERT_TRUE(advance);
  EXPECT_EQ(advance->role, "squad_advance");
  EXPECT_EQ(advance->goal, at(10, 0));
  EXPECT_DOUBLE_EQ(advance->arrival_radius, 0.35);

  // The bot is off by 0.4 in x and y, about 0.57 across, and by 0.5 in height, so crossing is
  // judged more loosely than the order's arrival radius of 0.35. used_by records it, which is why
  // a return to the start brings no second order.
  s.who(5).position = Vector3{BX + 10.9, BY + 0.1, STAND_Z + 0.5};
  s.now += 0.1;
  EXPECT_FALSE(s.decide(5));
  EXPECT_EQ(s.reasons("routes_used_by_partner"), std::vector<std::string>{"bridge"});
  EXPECT_TRUE(s.coop.teams.find(88)->used_by.contains({5, 1, 1}));
  s.who(5).position = at(0, 0);
  s.now += 0.1;
  EXPECT_FALSE(s.decide(5)) << "crossed once";

  // The deck goes; the first bot to look, even of the other team, drops the lease.
  s.world.apply({1, 1, {test::air_cell(deck.x, deck.y, deck.z)}});
  s.now += 0.1;
  s.decide(6);
  EXPECT_EQ(s.coop.teams.find(88), nullptr);
  EXPECT_EQ(s.reasons("projects_invalidated"), std::vector<std::string>{"route_changed"});
}

TEST(SupportTasks, AFinishedTunnelFilledInAgainIsDropped) {
  // The tunnel's cell is the air just above the field.
  const VoxelCoordinate bore{BX + 8, BY, FIELD_TOP - 1};
  Scene s({body(5, at(0, 0))});
  TeamProject breach = lease_of(89, "breach", at(10, 0), at(30, 0));
  breach.stage = TaskStage::USE;
  breach.cells = {bore};
  ASSERT_TRUE(s.coop.teams.reserve(breach));
  ASSERT_EQ(s.decide(5)->role, "squad_advance");

  // A breach is the reverse of a bridge: its cells must stay air, so a solid block breaks it,
  // where a bridge is broken by a missing one.
  s.world.apply({1, 1, {test::solid_cell(bore.x, bore.y, bore.z)}});
  s.now += 0.1;
  EXPECT_FALSE(s.decide(5));
  EXPECT_EQ(s.coop.teams.find(89), nullptr);
  EXPECT_EQ(s.reasons("projects_invalidated"), std::vector<std::string>{"route_changed"});
}

TEST(SupportTasks, ABotWithLittleTeamworkSupportsNobody) {
  // Two chances to help are open, a project lease and a human 8 blocks away, so the empty order
  // shows that low teamwork rules out both.
  Scene s({body(5, at(0, 0)), human(9, at(8, 0))});
  s.profile = profile_of(0.39);
  ASSERT_TRUE(s.coop.teams.reserve(lease_of(77, "cover", at(10, 0), at(30, 0))));
  EXPECT_FALSE(s.decide(5));
}

// ---- partners

TEST(SupportTasks, PartnersAreHumansOrLowerMedicBotsForMedics) {
  struct Case {
    const char* what;
    PlayerSnapshot chooser;
    std::vector<PlayerSnapshot> others;
    std::int64_t partner;  // -1: none
    const char* role;
  };
  // A partner must be closer than 18 blocks. The human at 10 wins over the plain bot at 5 because
  // a bot is a candidate only when both carry medpacks and its id is lower. The id rule keeps two
  // medics from choosing each other.
  const Case cases[] = {
      {"a human over a nearer lower bot",
       body(5, at(0, 0)),
       {body(3, at(5, 0)), human(9, at(10, 0))},
       9,
       "join_player_push"},
      {"medics pair with a lower medic",
       medic(5, at(0, 0)),
       {medic(3, at(5, 0)), human(9, at(10, 0))},
       3,
       "medic_partner"},
      {"never a higher id", medic(5, at(0, 0)), {medic(7, at(5, 0))}, -1, ""},
      {"no bot without a medpack", body(5, at(0, 0)), {body(3, at(5, 0))}, -1, ""},
      {"a medic not with a plain bot", medic(5, at(0, 0)), {body(3, at(5, 0))}, -1, ""},
      {"18 blocks is too far", body(5, at(0, 0)), {human(9, at(18, 0))}, -1, ""},
  };
  for (const Case& c : cases) {
    std::vector<PlayerSnapshot> people = {c.chooser};
    people.insert(people.end(), c.others.begin(), c.others.end());
    Scene s(people);
    const auto order = s.decide(5);
    if (c.partner < 0) {
      EXPECT_FALSE(order) << c.what;
      EXPECT_FALSE(s.life(5).partner) << c.what;
      continue;
    }
    ASSERT_TRUE(order) << c.what;
    EXPECT_EQ(order->role, c.role) << c.what;
    EXPECT_EQ(order->task_id, 0) << c.what;
    EXPECT_EQ(s.life(5).partner->player_id, c.partner) << c.what;
    EXPECT_DOUBLE_EQ(s.life(5).partner_until, s.now + 20.0) << c.what;
  }
}

TEST(SupportTasks, AFollowerKeepsStationBehindItsPartnerAndGivesUpWhenStuck) {
  Scene s({body(5, at(0, 0)), human(9, at(10, 0))});
  // The length of 2 matters: if the heading were not brought to unit length, the slot would be 8
  // behind instead of 4.
  s.who(9).orientation = {0.0, 2.0, 0.0};  // facing +y
  const auto first = s.decide(5);
  ASSERT_TRUE(first);
  // 4 behind along +y, 2 to the side for an odd id.
  EXPECT_EQ(first->goal, (Vector3{BX + 8.5, BY - 3.5, STAND_Z}));
  EXPECT_EQ(first->look, s.who(9).eye);
  EXPECT_FALSE(first->hold);

  // The partner walks 3 blocks along +x: the heading follows its travel.
  s.who(9).position = s.who(9).eye = at(13, 0);
  s.who(9).orientation = {1.0, 0.0, 0.0};
  s.now += 0.5;
  const auto moved = s.decide(5);
  // With the heading along +x the same rule gives 13.5 - 4 = 9.5 and 0.5 + 2 = 2.5.
  EXPECT_EQ(moved->goal, (Vector3{BX + 9.5, BY + 2.5, STAND_Z}));

  // Standing still for more than 7 s ends it; a new one waits 10 s.
  s.now += 7.01;
  EXPECT_FALSE(s.decide(5));
  EXPECT_FALSE(s.life(5).partner);
  // The human has not moved and is still in range, so only the wait holds the bot back: 9.8 s is
  // too early, 10 s in all is enough.
  s.now += 9.8;
  EXPECT_FALSE(s.decide(5));
  s.now += 0.2;
  EXPECT_TRUE(s.decide(5));

  // In the slot the follower holds, and holding counts as progress.
  s.who(5).position = Vector3{BX + 9.5, BY + 2.0, STAND_Z};
  // Sixteen steps of 0.5 s make 8 s, longer than the 7 s that ended the earlier attempt, while the
  // bot stands 0.5 from its slot without moving.
  for (int i = 0; i < 16; ++i) {
    s.now += 0.5;
    const auto order = s.decide(5);
    ASSERT_TRUE(order) << i;
    EXPECT_TRUE(order->hold) << i;
  }
}

TEST(SupportTasks, AHumanTakesAtMostThreeFollowersAndAFollowedBotFollowsNobody) {
  // The four bots are within 5 blocks of the human, so distance is not what turns bot 7 away.
  // Choices are kept in each bot's life, which is why the first three must decide before it.
  Scene s({human(9, at(0, 0)), body(4, at(2, 0)), body(5, at(3, 0)), body(6, at(4, 0)), body(7, at(5, 0))});
  for (std::int64_t id : {4, 5, 6}) EXPECT_TRUE(s.decide(id)) << id;
  EXPECT_FALSE(s.decide(7)) << "a fourth follower";

  // Bot 3 has a human 7 blocks away whom it could follow, so its empty order comes from being
  // followed. Medic 5 has to choose first; otherwise bot 3 would be free to take the human.
  Scene medics({medic(3, at(0, 0)), medic(5, at(3, 0)), human(9, at(7, 0))});
  ASSERT_TRUE(medics.decide(5));
  EXPECT_EQ(medics.life(5).partner->player_id, 3);
  EXPECT_FALSE(medics.decide(3)) << "bot 3 is followed, so it follows nobody";
}

}  // namespace
}  // namespace tf::bots
