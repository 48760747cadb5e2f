/*
 * Drives the cooperative task layer with hand-built perception frames and checks which team task a
 * bot takes, keeps, confirms or drops. Stub task kinds replace the finders and the step logic, so
 * the tests see just the shared machinery: evaluation timing, scoring, leases, patient claims,
 * action confirmation and interrupts. A test offers a task or puts one straight into the bot's
 * life record, sends frames with chosen times, and then reads the returned order, the life record
 * and the team event log. The life record is made by the first decision for a bot, so most tests
 * send one plain frame before they change it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bots/nav/simple_navigation.h"
#include "bots/strategy/cooperative_behavior.h"
#include "gamedata/enums.h"
#include "strategy_fixtures.h"

namespace tf::bots {
namespace {

using test::make_frame;

constexpr std::int64_t BOT = 5;
constexpr int OUR_TEAM = 2;
constexpr int THEIR_TEAM = 3;
const Vector3 HERE{100.5, 100.5, 40.0};

// Task kinds of the test: each finder offers the task it is given, the step
// requests `action` once and then waits, and every call is counted.
struct ScriptedKinds : TeamTaskKinds {
  // Keyed by finder name, not by task kind. A name that was never set reads as an empty optional,
  // so that finder offers nothing.
  std::map<std::string, std::optional<_Task>> offers;
  std::map<std::string, int> calls;
  // While this is empty the step just walks to the goal. Once set, the step requests it until the
  // task is marked confirmed.
  std::optional<BotAction> action;
  std::optional<ProjectSite> action_site;
  std::vector<std::string> results;
  std::vector<std::optional<Vector3>> lanes;  // the lane of each full evaluation

  // Hands out a copy and keeps the original, so the same task is offered again at the next
  // evaluation unless the test clears it.
  std::optional<_Task> offer(const std::string& name) {
    calls[name] += 1;
    return offers[name];
  }
  // The two ways of asking for a heal get separate keys, so a test can tell a bot that looked
  // after itself from one that also looked at teammates.
  std::optional<_Task> heal_task(Coordinator&, const TaskContext&, bool self_only) override {
    return offer(self_only ? "self_heal" : "heal");
  }
  std::optional<_Task> resupply_task(Coordinator&, const TaskContext&) override { return offer("resupply"); }
  std::optional<_Task> sabotage_task(Coordinator&, const TaskContext&) override { return offer("sabotage"); }
  std::optional<_Task> project_task(Coordinator&, const TaskContext&) override { return offer("project"); }
  std::optional<_Task> investigate_task(Coordinator&, const TaskContext& context) override {
    lanes.push_back(context.lane);
    return offer("investigate");
  }
  std::optional<_Task> schematic_task(Coordinator&, const TaskContext&, bool,
                                      const std::optional<Vector3>&) override {
    return offer("schematic");
  }
  // Needs a running task in the life record, since it dereferences it unchecked. The confirmed
  // flag is what switches the step from acting to walking: after the evidence arrives the same
  // call yields a "_walk" order instead of a second request.
  std::optional<TacticalOrder> step(Coordinator& coop, const TaskContext& context) override {
    calls["step"] += 1;
    _Task& task = *context.life.task;
    if (action && !task.confirmed) return coop._action(context, task, *action, action_site);
    return CooperativeBehavior::_move(task, task.goal, task.kind + "_walk", 1.5);
  }
  std::optional<TacticalOrder> schematic_step_result(Coordinator&, const TaskContext&, bool success,
                                                     std::string_view reason) override {
    results.push_back((success ? "+" : "-") + std::string(reason));
    return std::nullopt;
  }
};

// The action is aimed at the bot's own spot, so distances from the placed device to the bot and to
// the requested position are the same in these tests.
BotAction action_of(BotActionKind kind, int tool) {
  BotAction action;
  action.kind = kind;
  action.tool_id = tool;
  action.position = HERE;
  return action;
}

// The lifetime runs from 0 to 60 seconds, longer than the short frame times used here, so a task
// lapses by time only where a test shortens expires_at.
_Task task_of(std::string kind, double score, std::int64_t task_id = 0, Vector3 goal = HERE) {
  return {.task_id = task_id,
          .kind = std::move(kind),
          .goal = goal,
          .lane = {120, 100, 40},
          .started_at = 0.0,
          .expires_at = 60.0,
          .score = score};
}

// Member order matters: the world and the kinds are initialised before the behaviour, whose
// initialiser uses both. The kinds stay shared, so a test can change offers and read call counts
// while the behaviour holds them.
struct Decider {
  SimpleVoxelWorld world;  // no map: every cell reads solid
  std::shared_ptr<ScriptedKinds> kinds = std::make_shared<ScriptedKinds>();
  CooperativeBehavior coop{world, {.kinds = kinds}};
  std::int64_t frame_id = 1;

  // Each call uses up one frame id, so successive frames differ even when a test repeats a time.
  // Tests that copy a frame by hand have to set a new id themselves.
  PerceptionFrame frame(double now, std::int64_t id = BOT) {
    PerceptionFrame f = make_frame("tdm", now, {{.id = id, .team = OUR_TEAM, .position = HERE}});
    f.frame_id = frame_id++;
    PlayerSnapshot& me = f.players.front();
    me.eye = {HERE.x, HERE.y, HERE.z - 1.0};
    me.ammo_clip = 10;
    return f;
  }
  std::optional<TacticalOrder> decide(const PerceptionFrame& f, const PlayerSnapshot* visible = nullptr,
                                      std::optional<ModeBotDecision> strategic = std::nullopt) {
    return coop.decide(f, f.players.front(), visible, strategic);
  }
  // Dereferences the lookup without a check, so the bot must have been through at least one
  // decision and must not have been forgotten since. The generation is fixed at 1.
  _Life& life(std::int64_t id = BOT) { return *coop.find_life(id, 1); }
  // Keeps the log order and duplicates. Comparing the whole list with a single entry therefore
  // also proves that the event happened exactly once.
  std::vector<std::string> reasons(std::string_view kind) const {
    std::vector<std::string> out;
    for (const TeamEvent& e : coop.teams.events) {
      if (e.kind == kind) out.push_back(e.reason);
    }
    return out;
  }
};

// The enemy is shifted along x only, and its eye has the same height offset as the bot's eye in
// Decider frames, so the distance is the same measured between feet or between eyes.
PlayerSnapshot enemy_at(double distance) {
  PlayerSnapshot e;
  e.player_id = 9;
  e.generation = 1;
  e.team = THEIR_TEAM;
  e.alive = e.spawned = true;
  e.position = {HERE.x + distance, HERE.y, HERE.z};
  e.eye = {HERE.x + distance, HERE.y, HERE.z - 1.0};
  return e;
}

TEST(CooperativeBehavior, ANewEpochDropsLivesLeasesAndClaimsButKeepsSitesFromBeforeTheFirstFrame) {
  struct CountingSites : TeamConstructionSites {
    int* made;
    explicit CountingSites(int* counter) : made(counter) { ++*made; }
    void forget(std::int64_t, std::int64_t) override {}
    void refresh(const SimpleVoxelWorld&, double,
                 const std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t>&) override {}
    void under_fire(std::int64_t, double) override {}
    void leave(std::int64_t, int, const Identity&) override {}
    CellSet reserved_cells(int) const override { return {{1, 2, 3}}; }
  };
  // Declared ahead of the behaviour because the factory captures it by reference and each site
  // store writes through a pointer to it.
  int made = 0;
  SimpleVoxelWorld world;
  CooperativeBehavior coop{world, {.make_sites = [&] { return std::make_unique<CountingSites>(&made); }}};
  const TeamConstructionSites* before = coop.sites.get();
  ASSERT_EQ(made, 1);

  PerceptionFrame f = make_frame("tdm", 1.0, {{.id = BOT, .team = OUR_TEAM, .position = HERE}});
  coop.decide(f, f.players.front(), nullptr, std::nullopt);
  EXPECT_EQ(coop.sites.get(), before) << "sites requested before the first frame survive it";
  EXPECT_EQ(coop._reserved_cells(OUR_TEAM), (CellSet{{1, 2, 3}}));
  ASSERT_EQ(coop.lives.size(), 1u);
  // The lease and the patient claim below both run until 50, far past the next frame at 2.0. If
  // they vanish, the new epoch removed them and not their expiry.
  ASSERT_TRUE(coop.teams.reserve({.project_id = 7,
                                  .team = OUR_TEAM,
                                  .kind = "cover",
                                  .owner = {BOT, 1, 1},
                                  .position = HERE,
                                  .lane = HERE,
                                  .created_at = 1.0,
                                  .expires_at = 50.0}));
  coop.patients[{8, 1, 1}] = {{BOT, 1, 1}, 50.0};

  // A different bot asks in the new epoch. Had the old life survived, the list would hold two
  // entries, for ids 5 and 6, instead of one.
  PerceptionFrame other = make_frame("tdm", 2.0, {{.id = 6, .team = OUR_TEAM, .position = HERE}});
  other.mode_epoch = 2;
  coop.decide(other, other.players.front(), nullptr, std::nullopt);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(coop.epoch, (std::pair<std::int64_t, std::int64_t>{1, 2}));
  ASSERT_EQ(coop.lives.size(), 1u);
  EXPECT_EQ(coop.lives.front()->key.player_id, 6);
  EXPECT_TRUE(coop.teams.projects.empty());
  EXPECT_TRUE(coop.patients.empty());
}

// The heal finder is asked once per evaluation here, so its call count stands for the number of
// evaluations.
TEST(CooperativeBehavior, BotsEvaluateOnAStaggeredCadence) {
  for (auto [id, interval] : {std::pair<std::int64_t, double>{13, 0.662}, {7, 0.5}}) {
    Decider d;
    d.decide(d.frame(10.0, id));
    EXPECT_NEAR(d.life(id).next_evaluate, 10.0 + interval, 1e-9) << id;
    const double due = d.life(id).next_evaluate;
    // One millisecond early gives no evaluation, while the due time itself does. For bot 13 that
    // is 10.661 against 10.662, for bot 7 10.499 against 10.5.
    d.decide(d.frame(due - 0.001, id));
    EXPECT_EQ(d.kinds->calls["heal"], 1) << id;
    d.decide(d.frame(due, id));
    EXPECT_EQ(d.kinds->calls["heal"], 2) << id;
  }
}

TEST(CooperativeBehavior, FourCandidatesCompeteAndEqualScoresGoToTheEarlier) {
  struct Case {
    const char* what;
    std::map<std::string, double> offered;  // finder -> score
    std::string winner;
  };
  // In the first case the schematic has the best score, 0.9, but four other offers come before it
  // and fill the places, so 0.4 wins. With one rival it gets a place and wins. The last two cases
  // show that a tie goes to the finder asked earlier, and that a lead of 0.002 is enough to beat
  // that order.
  const Case cases[] = {
      {"schematic beyond the first four",
       {{"resupply", 0.2}, {"sabotage", 0.3}, {"project", 0.1}, {"investigate", 0.4}, {"schematic", 0.9}},
       "investigate"},
      {"schematic among fewer", {{"resupply", 0.2}, {"schematic", 0.9}}, "schematic"},
      {"equal names, equal jitter", {{"resupply", 0.5}, {"sabotage", 0.5}}, "resupply"},
      {"sabotage scores higher", {{"resupply", 0.5}, {"sabotage", 0.502}}, "sabotage"},
  };
  for (const Case& c : cases) {
    Decider d;
    for (const auto& [finder, score] : c.offered) {
      // The project finder returns tasks named after their site, so its key and its task kind
      // differ.
      d.kinds->offers[finder] = task_of(finder == "project" ? "cover" : finder, score, 1 * 256 + BOT);
    }
    // This mode job leaves the bot free to take any of the offered kinds. The capture job used
    // further down restricts it to supplies on its way.
    const std::optional<ModeBotDecision> strategic = make_mode_decision(
        {130, 100, 40}, "tdm_squad_support", ModeBotPosture::BALANCED, 0.5, true, 3.0, 160.0);
    const auto order = d.decide(d.frame(1.0), nullptr, strategic);
    ASSERT_TRUE(d.life().task) << c.what;
    EXPECT_EQ(d.life().task->kind, c.winner) << c.what;
    EXPECT_EQ(d.reasons("tasks_started"), std::vector<std::string>{c.winner}) << c.what;
    ASSERT_TRUE(order) << c.what;
    EXPECT_EQ(order->role, c.winner + "_walk") << c.what;
    // Starting a task at 1.0 holds back the next project for three seconds.
    EXPECT_DOUBLE_EQ(d.life().next_project, 4.0) << c.what;
  }
}

TEST(CooperativeBehavior, ASiteWinnerNeedsALeaseAndARefusalTriesNoOther) {
  Decider d;
  d.decide(d.frame(0.0));  // the first frame of the epoch clears every lease
  // The first frame has already scheduled the next evaluation. Resetting it makes the frame at 1.0
  // evaluate regardless of this bot's interval.
  d.life().next_evaluate = 0.0;
  _Task cover = task_of("cover", 0.9, 1 * 256 + BOT);
  cover.site = ProjectSite{.kind = "cover", .approach = {101.5, 100.5, 40.0}, .cells = {{101, 101, 38}}};
  d.kinds->offers["project"] = cover;
  // A valid runner-up that needs no site. It must stay untaken when the lease for the winner is
  // refused; a fallback to the next candidate would show up as a running task.
  d.kinds->offers["investigate"] = task_of("investigate", 0.1, 1 * 256 + BOT);
  // A teammate's lease 3 blocks off refuses this one.
  ASSERT_TRUE(d.coop.teams.reserve({.project_id = 1,
                                    .team = OUR_TEAM,
                                    .kind = "outpost",
                                    .owner = {44, 1, 1},
                                    .position = {104.5, 100.5, 40.0},
                                    .lane = HERE,
                                    .expires_at = 99.0}));
  const std::optional<ModeBotDecision> strategic = make_mode_decision(
      {130, 100, 40}, "tdm_squad_support", ModeBotPosture::BALANCED, 0.5, true, 3.0, 160.0);
  EXPECT_FALSE(d.decide(d.frame(1.0), nullptr, strategic));
  EXPECT_FALSE(d.life().task);

  // With the teammate's lease gone the same offer succeeds, which shows that the lease was the
  // only obstacle.
  d.coop.teams.projects.clear();
  d.life().next_evaluate = 0.0;
  d.decide(d.frame(2.0), nullptr, strategic);
  ASSERT_TRUE(d.life().task);
  // The lease is found under the task id, here 261, and its position is the place to stand for the
  // work rather than the task's goal.
  const TeamProject* lease = d.coop.teams.find(cover.task_id);
  ASSERT_NE(lease, nullptr);
  EXPECT_EQ(lease->owner, (Identity{BOT, 1, 1}));
  EXPECT_EQ(lease->position, cover.site->approach);
  EXPECT_EQ(lease->cells, cover.site->cells);
}

// At 20 blocks the bot stays in its cover although the enemy counts for combat; at 9 the enemy is
// close enough to break even an occupied cover.
TEST(CooperativeBehavior, AnOccupiedCoverOutlastsAnEnemyInSightButNotOneClose) {
  for (auto [distance, survives] : {std::pair{20.0, true}, std::pair{9.0, false}}) {
    Decider d;
    PerceptionFrame f = d.frame(1.0);
    f.players.front().loadout = {RIFLE_TOOL};
    f.players.front().weapon_tool = RIFLE_TOOL;
    d.decide(f);
    _Task cover = task_of("cover", 0.5, 77);
    cover.site = ProjectSite{.kind = "cover", .approach = HERE};
    cover.phase = "occupy";
    cover.stage = TaskStage::USE;
    // The task is placed directly in its occupied state, which skips the walk and the lease.
    d.life().task = cover;

    PerceptionFrame later = d.frame(2.0);
    later.players.front().loadout = {RIFLE_TOOL};
    later.players.front().weapon_tool = RIFLE_TOOL;
    const PlayerSnapshot enemy = enemy_at(distance);
    // Guards the meaning of the test: if the enemy were simply out of reach, the task would
    // survive for the wrong reason.
    ASSERT_TRUE(d.coop._combat_relevant(later, later.players.front(), &enemy));
    d.decide(later, &enemy);
    EXPECT_EQ(static_cast<bool>(d.life().task), survives) << distance;
    if (!survives) {
      EXPECT_EQ(d.reasons("tasks_failed"), std::vector<std::string>{"urgent_interrupt"});
    }

    // Walking out of the cover makes the same enemy a combat contact.
    if (survives) {
      // The bot moves 3 blocks towards the enemy, leaving 17 between them. That is still not
      // close, so the task ends as an ordinary combat contact and not as an urgent interrupt.
      PerceptionFrame away = later;
      away.frame_id = 99;
      away.created_at = 2.5;
      away.players.front().position.x += 3.0;
      d.decide(away, &enemy);
      EXPECT_FALSE(d.life().task);
      EXPECT_EQ(d.reasons("tasks_failed"), std::vector<std::string>{"combat_contact"});
    }
  }
}

TEST(CooperativeBehavior, RefusedActionsEndWithTheirReason) {
  struct Case {
    std::string reason;
    std::string ended;
  };
  // An empty reason from the server becomes the general "rejected"; a given reason is passed on
  // unchanged.
  for (const Case& c :
       {Case{"", "rejected"}, Case{"no_stock", "no_stock"}, Case{"service_rejected", "service_rejected"}}) {
    Decider d;
    d.kinds->offers["resupply"] = task_of("resupply", 0.5, 1 * 256 + BOT);
    d.kinds->action = action_of(BotActionKind::DEPLOY, MEDPACK_TOOL);
    const auto sent = d.decide(d.frame(1.0));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->role, "resupply_execute");
    // The request id is the task id times 16 plus the attempt number: 261 * 16 + 1 = 4177.
    EXPECT_EQ(sent->action.request_id, (1 * 256 + BOT) * 16 + 1);
    EXPECT_EQ(d.life().task->stage, TaskStage::CONFIRM);

    PerceptionFrame answer = d.frame(1.5);
    // The answer must carry the id of the request sent, since that is how a refusal is matched to
    // the waiting task.
    answer.players.front().last_action_request_id = sent->action.request_id;
    answer.players.front().last_task_accepted = false;
    answer.players.front().last_action_reason = c.reason;
    EXPECT_FALSE(d.decide(answer));
    EXPECT_FALSE(d.life().task);
    EXPECT_EQ(d.reasons("tasks_failed"), std::vector<std::string>{c.ended});
    // A failed task blocks new projects for 12 seconds, so until 13.5 here.
    EXPECT_DOUBLE_EQ(d.life().next_project, 1.5 + 12.0);
  }
}

TEST(CooperativeBehavior, AnAcceptedActionWaitsForEvidenceForEightSeconds) {
  Decider d;
  d.kinds->offers["sabotage"] = task_of("sabotage", 0.5, 1 * 256 + BOT);
  d.kinds->action = action_of(BotActionKind::PLACE_PREFAB, PREFAB_TOOL);
  const auto sent = d.decide(d.frame(1.0));
  ASSERT_TRUE(sent);
  // The frame echoes the request but contains nothing that shows its effect, so the task can
  // neither confirm nor count as refused.
  const auto accepted = [&](double now) {
    PerceptionFrame f = d.frame(now);
    f.players.front().last_action_request_id = sent->action.request_id;
    return f;
  };
  // The wait runs from the request at 1.0 and includes its last moment: 9.0 is exactly eight
  // seconds and still holds, 9.01 ends it.
  const auto waiting = d.decide(accepted(9.0));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->role, "sabotage_confirm");
  EXPECT_TRUE(waiting->hold);
  EXPECT_EQ(waiting->tool_id, PREFAB_TOOL);
  EXPECT_EQ(waiting->action.kind, BotActionKind::NONE) << "not sent again";
  EXPECT_FALSE(d.decide(accepted(9.01)));
  EXPECT_EQ(d.reasons("tasks_failed"), std::vector<std::string>{"confirmation_timeout"});
}

TEST(CooperativeBehavior, EvidenceConfirmsAndTheTaskGoesOnInTheSameCall) {
  Decider d;
  d.kinds->offers["sabotage"] = task_of("sabotage", 0.5, 1 * 256 + BOT);
  d.kinds->action = action_of(BotActionKind::DEPLOY, LANDMINE_TOOL);
  const auto sent = d.decide(d.frame(1.0));
  ASSERT_TRUE(sent);
  PerceptionFrame f = d.frame(2.0);
  f.players.front().last_action_request_id = sent->action.request_id;
  EntitySnapshot mine;
  mine.entity_id = 3;
  mine.owner_id = BOT;
  // The device lies 3.9 blocks from the requested position, near enough to count as the bot's own
  // work. The stranger's device lies exactly on the spot, so only its owner can rule it out.
  mine.position = {HERE.x + 3.9, HERE.y, HERE.z};
  mine.tool_id = LANDMINE_TOOL;
  EntitySnapshot stranger = mine;
  stranger.owner_id = BOT + 1;
  stranger.position = HERE;
  f.entities = {stranger};
  EXPECT_EQ(d.decide(f)->role, "sabotage_confirm") << "another's device is no evidence";
  // The frame is reused, so it gets a new id and a later time before it is decided again.
  f.frame_id = 50;
  f.created_at = 2.1;
  f.entities = {stranger, mine};
  const auto next = d.decide(f);
  ASSERT_TRUE(next);
  // The role ends in "_walk" because the confirmed task goes through its step again within this
  // call, without losing a frame.
  EXPECT_EQ(next->role, "sabotage_walk");
  EXPECT_EQ(d.life().task->stage, TaskStage::USE);
  EXPECT_EQ(d.life().task->phase, "occupy");
  EXPECT_EQ(d.reasons("actions_confirmed"), std::vector<std::string>{"sabotage"});
  EXPECT_EQ(d.reasons("actions_requested"), std::vector<std::string>{"deploy"});
}

TEST(CooperativeBehavior, ABuiltRampartFinishesAndChargesTheEditBudget) {
  Decider d;
  _Task wall = task_of("rampart", 0.5, 1 * 256 + BOT);
  // The world has no map and reads every cell as solid, so both wall cells already look built when
  // the confirmation checks them.
  wall.site = ProjectSite{.kind = "rampart", .approach = HERE, .cells = {{100, 102, 39}, {101, 102, 39}}};
  d.kinds->offers["project"] = wall;
  d.kinds->action = action_of(BotActionKind::BUILD_LINE, BLOCK_TOOL);
  d.kinds->action_site = wall.site;
  const std::optional<ModeBotDecision> strategic = make_mode_decision(
      {130, 100, 40}, "tdm_squad_support", ModeBotPosture::BALANCED, 0.5, true, 3.0, 160.0);
  const auto sent = d.decide(d.frame(1.0), nullptr, strategic);
  ASSERT_TRUE(sent);
  // The budget is charged when the request goes out, before any confirmation, with the two cells
  // of the site passed along with the action.
  ASSERT_EQ(d.coop.teams.mutation_times[OUR_TEAM].size(), 1u);
  EXPECT_EQ(d.coop.teams.mutation_times[OUR_TEAM].front().cells, 2);

  PerceptionFrame f = d.frame(2.0);
  f.players.front().last_action_request_id = sent->action.request_id;
  EXPECT_FALSE(d.decide(f, nullptr, strategic));
  EXPECT_FALSE(d.life().task);
  EXPECT_EQ(d.reasons("tasks_completed"), std::vector<std::string>{"rampart_built"});
  // A finished rampart allows the next project after 2.5 seconds, much sooner than the 12 seconds
  // after an ordinary failure.
  EXPECT_DOUBLE_EQ(d.life().next_project, 4.5);
  EXPECT_EQ(d.coop.teams.find(wall.task_id), nullptr) << "the lease ends with its task";
}

TEST(CooperativeBehavior, RequestIdsStayPositiveAndRiseWithLargeFrameIds) {
  Decider d;
  // The first id is (10000000 * 256 + 5) * 16 + 1 = 40960000081, well above the 32-bit range, so
  // any narrower step in the arithmetic would break it. One frame more raises the id by 4096,
  // which leaves room for the attempt number.
  d.frame_id = 10'000'000;
  d.kinds->action = action_of(BotActionKind::DEPLOY, MEDPACK_TOOL);
  std::int64_t last = 0;
  for (int round = 0; round < 3; ++round) {
    PerceptionFrame f = d.frame(1.0 + round);
    d.kinds->offers["resupply"] = task_of("resupply", 0.5, f.frame_id * 256 + BOT);
    const auto sent = d.decide(f);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->action.request_id, (f.frame_id * 256 + BOT) * 16 + 1);
    EXPECT_GT(sent->action.request_id, std::int64_t{1} << 32);
    EXPECT_GT(sent->action.request_id, last);
    last = sent->action.request_id;
    // Clearing the task and the schedule by hand lets each round start a new task, whose id comes
    // from its own frame.
    d.life().task.reset();
    d.life().next_evaluate = 0.0;
  }
}

TEST(CooperativeBehavior, ANewLifeOrLoadoutStartsAfreshAndDropsTheOldLease) {
  for (const char* change : {"life", "loadout"}) {
    Decider d;
    _Task cover = task_of("cover", 0.5, 1 * 256 + BOT);
    cover.site = ProjectSite{.kind = "cover", .approach = {101.5, 100.5, 40.0}};
    d.kinds->offers["project"] = cover;
    const std::optional<ModeBotDecision> strategic = make_mode_decision(
        {130, 100, 40}, "tdm_squad_support", ModeBotPosture::BALANCED, 0.5, true, 3.0, 160.0);
    d.decide(d.frame(1.0), nullptr, strategic);
    ASSERT_TRUE(d.life().task) << change;
    ASSERT_NE(d.coop.teams.find(cover.task_id), nullptr) << change;

    // Without this the fresh life could take the same cover at once, and the check for a dropped
    // task and lease would prove nothing.
    d.kinds->offers.clear();
    PerceptionFrame f = d.frame(1.2);
    if (std::string(change) == "life") {
      f.players.front().life_id = 2;
    } else {
      f.players.front().loadout = {SUPERSPADE_TOOL};
    }
    d.decide(f, nullptr, strategic);
    EXPECT_FALSE(d.life().task) << change;
    EXPECT_EQ(d.coop.teams.find(cover.task_id), nullptr) << change;
    // The new life replaces the old record of the slot instead of being added beside it.
    EXPECT_EQ(d.coop.lives.size(), 1u) << change;
  }
}

TEST(CooperativeBehavior, AirborneBotsOnlyRepeatAConstructionClimb) {
  Decider d;
  d.decide(d.frame(1.0));
  // The first frame is on the ground, so later counts are compared with this value and not with
  // zero.
  const int steps = d.kinds->calls["step"];
  _Task build = task_of("schematic", 0.5, 40);
  d.life().task = build;
  // The stored climb order carries the same task id as the running task. In the air the bot gets
  // this order back as it is, since no step may run there.
  d.life().climb_order = TacticalOrder{.task_id = 40, .role = "schematic_climb", .goal = HERE};

  PerceptionFrame up = d.frame(2.0);
  up.players.front().grounded = false;
  const auto again = d.decide(up);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->role, "schematic_climb");
  PerceptionFrame wet = d.frame(2.1);
  wet.players.front().grounded = false;
  // Being in water as well as off the ground cancels the repetition, although task and climb order
  // still match.
  wet.players.front().wade = true;
  EXPECT_FALSE(d.decide(wet));
  // Only the kind changes while the id still matches the climb order, so the refusal must come
  // from the kind.
  d.life().task->kind = "cover";
  d.life().task->task_id = 40;
  EXPECT_FALSE(d.decide(up)) << "another kind gets nothing";
  EXPECT_EQ(d.kinds->calls["step"], steps) << "no task advances in the air";

  d.decide(d.frame(2.5));
  EXPECT_FALSE(d.life().climb_order) << "cleared on the ground";
}

TEST(CooperativeBehavior, TheLeastRecentlySeenOfTooManyLivesIsForgotten) {
  Decider d;
  // Bot n is last seen at 1 + n / 100 seconds, so the ids run from least to most recently seen.
  // 129 bots are one more than fits, and bot 1 has to go.
  for (std::int64_t id = 1; id <= 129; ++id) d.decide(d.frame(1.0 + id * 0.01, id));
  EXPECT_EQ(d.coop.lives.size(), MAX_COOPERATIVE_LIVES);
  EXPECT_EQ(d.coop.find_life(1, 1), nullptr);
  EXPECT_NE(d.coop.find_life(2, 1), nullptr);
  // A slot unseen for more than 15 seconds goes too.
  d.decide(d.frame(1.02 + 15.0 + 0.001, 129));
  EXPECT_EQ(d.coop.find_life(2, 1), nullptr);
  EXPECT_NE(d.coop.find_life(3, 1), nullptr);
}

// The bot stands at HERE in both cases. With the goal there, the lapse counts as a cover held to
// the end; with the goal 2 blocks off, the bot is not in its cover and the same lapse is a
// failure.
TEST(CooperativeBehavior, ALapsedLeaseIsASuccessOnlyInTheHeldCover) {
  for (auto [goal, success] :
       {std::pair{HERE, true}, std::pair{Vector3{HERE.x + 2.0, HERE.y, HERE.z}, false}}) {
    Decider d;
    d.decide(d.frame(1.0));
    _Task cover = task_of("cover", 0.5, 41, goal);
    cover.site = ProjectSite{.kind = "cover", .approach = goal};
    cover.stage = TaskStage::USE;
    cover.phase = "occupy";
    cover.expires_at = 5.0;
    d.life().task = cover;
    // The expiry time itself already counts as lapsed: the task runs until 5.0 and ends in the
    // frame at 5.0.
    EXPECT_FALSE(d.decide(d.frame(5.0)));
    EXPECT_EQ(d.reasons(success ? "tasks_completed" : "tasks_failed"),
              std::vector<std::string>{"lease_expired"});
    // Success blocks new projects until 13, failure until 17.
    EXPECT_DOUBLE_EQ(d.life().next_project, 5.0 + (success ? 8.0 : 12.0));
  }
}

TEST(CooperativeBehavior, AConstructionTaskUnderFireGivesUp) {
  Decider d;
  d.decide(d.frame(1.0));
  _Task build = task_of("schematic", 0.5, 42);
  build.schematic_id = 3;
  d.life().task = build;
  PerceptionFrame hit = d.frame(2.0);
  // The hit is one second old at the time of the frame, recent enough to end the construction.
  hit.players.front().last_damage_at = 1.0;
  d.decide(hit);
  EXPECT_FALSE(d.life().task);
  EXPECT_EQ(d.reasons("tasks_failed"), std::vector<std::string>{"under_fire"});
  // Giving up under fire costs 6 seconds, half the delay of the other failures tested here.
  EXPECT_DOUBLE_EQ(d.life().next_project, 8.0);
}

TEST(CooperativeBehavior, ABotOnItsObjectiveStopsOnlyForSuppliesOnItsWay) {
  const std::optional<ModeBotDecision> capture =
      make_mode_decision({130, 100, 40}, "ctf_capture", ModeBotPosture::ASSAULT, 0.5, true, 3.0, 160.0);
  struct Case {
    const char* what;
    Vector3 pack;
    bool stops;
  };
  for (const Case& c :
       {Case{"on the way", {104.5, 100.5, 40.0}, true}, Case{"behind the bot", {96.5, 100.5, 40.0}, false}}) {
    Decider d;
    _Task heal = task_of("heal", 0.5, 1 * 256 + BOT, c.pack);
    heal.started_at = 1.0;
    heal.patient = Identity{BOT, 1, 1};
    d.kinds->offers["self_heal"] = heal;
    // The bot is both the patient and the medic of this claim, as if its own heal finder had made
    // it. A rejected offer must release it, or it would stay until 11.
    d.coop.patients[{BOT, 1, 1}] = {{BOT, 1, 1}, 11.0};
    PerceptionFrame f = d.frame(1.0);
    f.players.front().health = 50;
    const auto order = d.decide(f, nullptr, capture);
    EXPECT_EQ(static_cast<bool>(d.life().task), c.stops) << c.what;
    EXPECT_EQ(d.kinds->calls["heal"], 0) << c.what << ": a bound bot looks at no teammate";
    if (c.stops) {
      // The offered lifetime of 60 seconds is cut to four from the start at 1.0, so the stop
      // cannot hold the bot off its objective for long.
      EXPECT_DOUBLE_EQ(d.life().task->expires_at, 5.0) << c.what;
      ASSERT_TRUE(order) << c.what;
    } else {
      EXPECT_TRUE(d.coop.patients.empty()) << c.what << ": its own claim is dropped";
      EXPECT_EQ(d.kinds->calls["resupply"], 0) << c.what;
    }
    EXPECT_DOUBLE_EQ(d.life().next_evaluate, 1.75) << c.what;
  }
}

TEST(CooperativeBehavior, AnEnemyIsCombatRelevantWithinTheWeaponsReachOrWhenItJustHitTheBot) {
  SimpleVoxelWorld world;
  // The range hook gives the sniper 60 and every other weapon 4. The shotgun case at 10 blocks
  // thus shows a lower limit of 10 for the reach.
  CooperativeBehavior coop{world,
                           {.ideal_max_range = [](int tool) { return tool == SNIPER_TOOL ? 60.0 : 4.0; }}};
  struct Case {
    const char* what;
    std::vector<int> loadout;
    int weapon;
    double distance;
    double hit_ago;  // < 0: never hit
    bool relevant;
  };
  const Case cases[] = {
      {"no weapon, 10 away", {}, -1, 10.0, -1, true},
      {"no weapon, 10.5 away", {}, -1, 10.5, -1, false},
      {"a short weapon still reaches 10", {SHOTGUN_TOOL}, SHOTGUN_TOOL, 10.0, -1, true},
      {"a sniper reaches 60", {SNIPER_TOOL}, SNIPER_TOOL, 60.0, -1, true},
      {"a sniper not carried counts for nothing", {SPADE_TOOL}, SNIPER_TOOL, 20.0, -1, false},
      {"the loadout's sniper", {SPADE_TOOL, SNIPER_TOOL}, -1, 60.0, -1, true},
      {"hit by it 2 s ago", {}, -1, 100.0, 2.0, true},
      {"hit by it 2.1 s ago", {}, -1, 100.0, 2.1, false},
  };
  for (const Case& c : cases) {
    PerceptionFrame f = make_frame("tdm", 10.0, {{.id = BOT, .team = OUR_TEAM, .position = HERE}});
    PlayerSnapshot& me = f.players.front();
    me.eye = HERE;
    me.loadout = c.loadout;
    me.weapon_tool = c.weapon;
    // The tool in hand is a spade in every case, so the reach has to come from the weapon or the
    // loadout.
    me.tool = SPADE_TOOL;
    PlayerSnapshot enemy = enemy_at(c.distance);
    enemy.eye = enemy.position;
    if (c.hit_ago >= 0) {
      me.last_damage_at = 10.0 - c.hit_ago;
      // The damage counts because its source is this very enemy; the time alone would not name who
      // fired.
      me.last_damage_source_id = enemy.player_id;
    }
    EXPECT_EQ(coop._combat_relevant(f, me, &enemy), c.relevant) << c.what;
  }
}

TEST(CooperativeBehavior, AnEnemyOutOfReachLeavesTheTaskAndBecomesTheLane) {
  Decider d;
  d.decide(d.frame(0.0));
  _Task heal = task_of("heal", 0.5, 43);
  d.life().task = heal;
  const PlayerSnapshot far = enemy_at(30.0);
  d.decide(d.frame(0.1), &far);
  ASSERT_TRUE(d.life().task) << "a heal task survives an enemy";
  // The running task is removed and the schedule reset to force a second evaluation. Two recorded
  // lanes in all show that the frame at 0.1 made none.
  d.life().task.reset();
  d.life().next_evaluate = 0.0;
  d.decide(d.frame(0.2), &far);
  ASSERT_EQ(d.kinds->lanes.size(), 2u);
  EXPECT_EQ(d.kinds->lanes.front(), std::nullopt) << "no enemy, contact or mode job: no lane";
  EXPECT_EQ(d.kinds->lanes.back(), far.eye);

  d.life().task = heal;
  PerceptionFrame blast = d.frame(0.3);
  EntitySnapshot grenade;
  grenade.kind = "projectile";
  grenade.team = THEIR_TEAM;
  grenade.hazardous = true;
  grenade.blast_radius = 4.0;
  // The grenade is 6.9 blocks away with a blast radius of 4, so the danger zone reaches beyond the
  // blast itself.
  grenade.position = {HERE.x + 6.9, HERE.y, HERE.z};
  blast.entities = {grenade};
  d.decide(blast);
  EXPECT_FALSE(d.life().task) << "but not a live hazard";
  EXPECT_EQ(d.reasons("tasks_failed"), std::vector<std::string>{"urgent_interrupt"});
}

TEST(CooperativeBehavior, EachLifeFeedsItsOwnMemoryAndReadsItsContactAsTheLane) {
  struct Notes {
    int observed = 0;
    std::vector<std::string> outcomes;
  };
  struct NotingMemory : LifeMemory {
    Notes* notes;
    explicit NotingMemory(Notes* n) : notes(n) {}
    void observe(const PerceptionFrame&, const PlayerSnapshot&, const PlayerSnapshot*) override {
      ++notes->observed;
    }
    // Reports a contact whatever the position and time, so the lane can be checked against a value
    // that no other source in the test produces.
    std::optional<Vector3> contact(const Vector3&, double) const override { return Vector3{1, 2, 3}; }
    double penalty(std::string_view, const Vector3&, double) const override { return 0.0; }
    void record(std::string_view kind, const Vector3&, double, bool success) override {
      notes->outcomes.push_back(std::string(kind) + (success ? "+" : "-"));
    }
  };
  // Declared before the behaviour so that it is destroyed after it: the memories keep a raw
  // pointer to these notes.
  Notes notes;
  SimpleVoxelWorld world;
  auto kinds = std::make_shared<ScriptedKinds>();
  CooperativeBehavior coop{
      world, {.kinds = kinds, .make_memory = [&] { return std::make_unique<NotingMemory>(&notes); }}};
  PerceptionFrame f = make_frame("tdm", 1.0, {{.id = BOT, .team = OUR_TEAM, .position = HERE}});
  coop.decide(f, f.players.front(), nullptr, std::nullopt);
  EXPECT_EQ(notes.observed, 1);
  ASSERT_EQ(kinds->lanes.size(), 1u);
  EXPECT_EQ(kinds->lanes.front(), (Vector3{1, 2, 3}));

  _Life& life = *coop.find_life(BOT, 1);
  life.task = task_of("heal", 0.5, 44);
  life.task->patient = Identity{8, 1, 1};
  // Here the bot is the medic of player 8. Finishing the task must release the claim and report
  // the outcome to the memory of this life.
  coop.patients[{8, 1, 1}] = {{BOT, 1, 1}, 20.0};
  coop._finish(life, 2.0, true, "patient_healed");
  EXPECT_EQ(notes.outcomes, std::vector<std::string>{"heal+"});
  EXPECT_TRUE(coop.patients.empty());

  // Now the bot is the patient and player 7 the medic, so the claim has to be found by its patient
  // and not by its owner.
  coop.patients[{BOT, 1, 1}] = {{7, 1, 1}, 20.0};
  coop.forget(BOT, 1);
  EXPECT_TRUE(coop.patients.empty()) << "a forgotten patient frees its medic";
  EXPECT_TRUE(coop.lives.empty());
}

TEST(CooperativeBehavior, WithoutTaskKindsNothingIsProposedOrLeased) {
  SimpleVoxelWorld world;
  CooperativeBehavior coop{world};
  const std::optional<ModeBotDecision> strategic =
      make_mode_decision({130, 100, 40}, "ctf_capture", ModeBotPosture::ASSAULT, 0.5, true, 3.0, 160.0);
  // Eight frames 0.7 seconds apart cover several evaluations, with and without a mode job, for a
  // hurt bot that would have reason to ask for healing.
  for (int i = 0; i < 8; ++i) {
    PerceptionFrame f = make_frame("ctf", 1.0 + i * 0.7, {{.id = BOT, .team = OUR_TEAM, .position = HERE}});
    f.players.front().health = 30;
    EXPECT_FALSE(coop.decide(f, f.players.front(), nullptr, i % 2 ? strategic : std::nullopt));
  }
  EXPECT_FALSE(coop.find_life(BOT, 1)->task);
  EXPECT_TRUE(coop.teams.events.empty());
  EXPECT_TRUE(coop.teams.projects.empty());
}

}  // namespace
}  // namespace tf::bots
