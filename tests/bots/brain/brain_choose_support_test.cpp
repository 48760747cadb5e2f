// Medic support and strategic deployables of the classic behaviour.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bots/brain/simple_bot_brain.h"
#include "brain_fixtures.h"
#include "gamedata/enums.h"

namespace tf::bots {
namespace {

using test::brain_frame;
using test::brain_player;
using test::ReducedBrainWorld;
using test::STANDING_Z;

// The bot's spot in all of these tests. Distances are laid out from it along x alone, so the
// number given to east() is the exact distance.
const Vector3 MEDIC_AT{100.5, 100.5, STANDING_Z};

Vector3 east(double distance) { return {MEDIC_AT.x + distance, MEDIC_AT.y, MEDIC_AT.z}; }

PlayerSnapshot mate(std::int64_t id, double distance, int health) {
  PlayerSnapshot player = brain_player(id, 2, east(distance));
  player.health = health;
  return player;
}

// The id is made from owner and tool, so two entities of one owner and one tool share it: owner 1
// with tool 16 gives 116 each time. A test that needs them apart must set the ids itself. The
// default owner, 50, is none of the players used here, so such an entity counts as someone else's.
EntitySnapshot placed(int tool, Vector3 position, std::int64_t owner = 50) {
  EntitySnapshot entity;
  entity.entity_id = owner * 100 + tool;
  entity.tool_id = tool;
  entity.position = position;
  entity.owner_id = owner;
  return entity;
}

class MedicTest : public ::testing::Test {
 protected:
  // Puts a healthy medic, player 1, at the front of the frame and asks for a support intent. The
  // state is replaced before every call, so no cooldown carries over, and what a test reads from
  // it afterwards was left by that one call.
  std::optional<BotIntent> treat(std::vector<PlayerSnapshot> others, std::vector<EntitySnapshot> entities = {}) {
    PlayerSnapshot medic = brain_player(1, 2, MEDIC_AT);
    medic.loadout = {SMG_TOOL, MEDPACK_TOOL};
    medic.health = 100;
    others.insert(others.begin(), medic);
    PerceptionFrame frame = brain_frame(others, now);
    frame.entities = entities;
    state = _BotState{};
    // The player passed must be the medic inserted at the front, taken from the frame itself so
    // that the two agree.
    return brain._medic_support_intent(frame, frame.players.front(), state, now);
  }
  ReducedBrainWorld world;
  SimpleBotBrain brain{world, 8.0};
  _BotState state;
  double now = 100.0;
};

TEST_F(MedicTest, TreatsTheMostWoundedNearbyTeammate) {
  struct Case {
    const char* name;
    std::vector<PlayerSnapshot> others;
    std::int64_t patient;  // -1: none
  };
  PlayerSnapshot enemy = brain_player(7, 3, east(10.0));
  enemy.health = 10;
  // A patient needs 70 health or less and a distance of up to 30, and has to be on the medic's
  // team. The lowest health wins even when farther away. In the last row health is equal and the
  // farther mate is listed first, so taking the first match would pick the wrong one.
  const std::vector<Case> cases = {
      {"71 health", {mate(2, 10.0, 71)}, -1},
      {"70 within 30", {mate(2, 29.9, 70)}, 2},
      {"70 beyond 30", {mate(2, 30.1, 70)}, -1},
      {"an enemy", {enemy}, -1},
      {"lowest health", {mate(2, 10.0, 60), mate(3, 20.0, 40)}, 3},
      {"two at 40: nearer", {mate(2, 20.0, 40), mate(3, 10.0, 40)}, 3},
  };
  for (const Case& c : cases) {
    const std::optional<BotIntent> intent = treat(c.others);
    ASSERT_EQ(intent.has_value(), c.patient >= 0) << c.name;
    if (!intent) continue;
    EXPECT_EQ(intent->debug_role, "medic_support") << c.name;
    ASSERT_TRUE(state.goal) << c.name;
    EXPECT_EQ(state.goal->key, (GoalKey{std::string("support"), c.patient, std::int64_t{1}})) << c.name;
    // The walk ends at 3.5, inside the 4.25 from which a pack can be placed, so a medic that has
    // arrived can go straight on to placing it.
    EXPECT_EQ(state.goal->arrival_radius, 3.5);
    EXPECT_TRUE(state.goal->sprint);
  }
}

TEST_F(MedicTest, PlacesWithinReachAndWaitsBetweenPacks) {
  // 4.25 is the longest distance at which a pack is placed at once. At 4.3, below, the medic gets
  // a walking goal instead.
  std::optional<BotIntent> intent = treat({mate(2, 4.25, 40)});
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "medic_place_medpack");
  EXPECT_EQ(intent->action.kind, BotActionKind::DEPLOY);
  EXPECT_EQ(intent->action.tool_id, MEDPACK_TOOL);
  // The pack goes to the patient's position and not to the medic's.
  EXPECT_EQ(intent->action.position, east(4.25));
  EXPECT_EQ(intent->action.face, 4);
  EXPECT_EQ(intent->tool_id, MEDPACK_TOOL);
  EXPECT_TRUE(intent->movement.crouch);
  EXPECT_EQ(intent->movement.direction, Vector3{});
  EXPECT_EQ(intent->priority, BotIntentPriority::ROUTINE);
  EXPECT_FALSE(intent->look->visible);
  // A placed pack costs 10 s, from 100.0 to 110.0. No goal is set, because the medic stays where
  // it is while placing.
  EXPECT_DOUBLE_EQ(state.next_support_at, 110.0);
  EXPECT_FALSE(state.goal);

  intent = treat({mate(2, 4.3, 40)});
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "medic_support");
  EXPECT_EQ(state.next_support_at, 0.0);  // walking sets no cooldown

  // The pack at 10.9 is 6.9 from the patient at 4.0, so no second one is placed and the next look
  // comes after only 3 s. At 11.1 the gap is 7.1 and the patient is treated.
  EXPECT_FALSE(treat({mate(2, 4.0, 40)}, {placed(MEDPACK_TOOL, east(10.9))}));
  EXPECT_DOUBLE_EQ(state.next_support_at, 103.0);  // a pack lies within 7 of the patient
  EXPECT_TRUE(treat({mate(2, 4.0, 40)}, {placed(MEDPACK_TOOL, east(11.1))}));

  // Calls the brain directly, since treat() would replace the state and with it the cooldown under
  // test. The patient at 4.0 is within reach, so only the wait until 105.0 can stop the pack at
  // 104.0.
  state.next_support_at = 105.0;
  PlayerSnapshot medic = brain_player(1, 2, MEDIC_AT);
  medic.loadout = {MEDPACK_TOOL};
  const PerceptionFrame frame = brain_frame({medic, mate(2, 4.0, 40)}, 104.0);
  EXPECT_FALSE(brain._medic_support_intent(frame, frame.players.front(), state, 104.0));
}

// Builds the scene for one try at placing a gadget. A post becomes a defending decision with the
// role hold_hill, and a contact is a remembered position that stays valid for 3 s. Either may be
// left out, and without both the bot has no point to place for. The frame holds no other player,
// so tests that need teammates build their own.
class DeployTest : public ::testing::Test {
 protected:
  std::optional<BotIntent> deploy(std::vector<int> loadout, std::optional<Vector3> post,
                                  std::optional<Vector3> contact = std::nullopt,
                                  std::vector<EntitySnapshot> entities = {},
                                  std::vector<ObjectiveSnapshot> objectives = {}) {
    PlayerSnapshot self = brain_player(1, 2, MEDIC_AT);
    self.loadout = std::move(loadout);
    PerceptionFrame frame = brain_frame({self}, now);
    frame.entities = entities;
    frame.objectives = objectives;
    // Replaced before each call, so that next_deploy_at afterwards shows just what this try has
    // set: 0 if it set no wait.
    state = _BotState{};
    if (contact) {
      state.contact_position = contact;
      state.contact_until = now + 3.0;
    }
    std::optional<ModeBotDecision> decision;
    if (post) decision = make_mode_decision(*post, "hold_hill", ModeBotPosture::DEFEND, 0.5, false, 3.0, 40.0);
    return brain._strategic_deploy_intent(frame, frame.players.front(), state, now, decision);
  }
  ReducedBrainWorld world;
  SimpleBotBrain brain{world, 8.0};
  _BotState state;
  double now = 100.0;
};

TEST_F(DeployTest, TheFirstOwnedGadgetWithinItsReach) {
  struct Case {
    const char* name;
    std::vector<int> loadout;
    std::optional<Vector3> post;
    std::optional<Vector3> contact;
    std::string role;  // empty: nothing placed
    double next_at;
  };
  // A role reads deploy_, the tool number, then the decision's role or recent_contact. The contact
  // is preferred to the post: the radar is placed for a contact at 22 although the post is only 5
  // away. In "turret first" a mine alone would do at 19 from a contact, but the turret is tried
  // before it, whatever the loadout order, and nothing is placed. A point out of reach sets no
  // wait.
  const std::vector<Case> cases = {
      {"turret at 18", {ROCKET_TURRET_TOOL}, east(18.0), {}, "deploy_16_hold_hill", 124.0},
      {"turret at 19", {ROCKET_TURRET_TOOL}, east(19.0), {}, "", 0.0},
      {"turret first", {LANDMINE_TOOL, ROCKET_TURRET_TOOL}, {}, east(19.0), "", 0.0},
      {"radar near contact", {RADAR_STATION_TOOL}, east(5.0), east(22.0), "deploy_56_recent_contact", 135.0},
      {"mine 21 from contact", {LANDMINE_TOOL}, {}, east(21.0), "", 0.0},
      {"mine 11 from post", {LANDMINE_TOOL}, east(11.0), {}, "", 0.0},
      {"no point", {ROCKET_TURRET_TOOL}, {}, {}, "", 0.0},
      {"no gadget", {SMG_TOOL}, east(1.0), {}, "", 0.0},
  };
  for (const Case& c : cases) {
    const std::optional<BotIntent> intent = deploy(c.loadout, c.post, c.contact);
    ASSERT_EQ(intent.has_value(), !c.role.empty()) << c.name;
    EXPECT_DOUBLE_EQ(state.next_deploy_at, c.next_at) << c.name;
    if (!intent) continue;
    EXPECT_EQ(intent->debug_role, c.role) << c.name;
    EXPECT_EQ(intent->action.kind, BotActionKind::DEPLOY);
    // The point only decides whether to place and which way to face. The gadget itself goes down
    // where the bot stands.
    EXPECT_EQ(intent->action.position, MEDIC_AT);
    EXPECT_EQ(intent->action.yaw, 0.0);  // the point lies due east
    EXPECT_TRUE(intent->movement.crouch);
    EXPECT_EQ(intent->priority, BotIntentPriority::ROUTINE);
  }
}

TEST_F(DeployTest, ALandmineGoesOnlyWhereItsBlastSparesTeammatesAndHazards) {
  // A teammate within the blast radius 6 + 1.5 of the bot's own spot: no mine, the next try waits 4 s.
  PlayerSnapshot self = brain_player(1, 2, MEDIC_AT);
  self.loadout = {LANDMINE_TOOL};
  PerceptionFrame frame = brain_frame({self, mate(2, 7.5, 100)}, now);
  state = _BotState{};
  const ModeBotDecision post = make_mode_decision(east(10.0), "hold_hill", ModeBotPosture::DEFEND, 0.5, false, 3.0,
                                                  40.0);
  // The mate at exactly 7.5 still counts as inside. Unlike a point out of reach, a refusal for
  // danger sets a wait, from 100.0 to 104.0.
  EXPECT_FALSE(brain._strategic_deploy_intent(frame, frame.players.front(), state, now, post));
  EXPECT_DOUBLE_EQ(state.next_deploy_at, 104.0);

  const PerceptionFrame alone = brain_frame({self}, now);
  // Shows that the spot itself is fine for a mine, so the refusal above can come only from the
  // teammate.
  ASSERT_TRUE(brain._explosive_target_safe(alone, self, MEDIC_AT, LANDMINE_TOOL, true))
      << "alone, the bot's own spot is safe for its landmine";

  struct Case {
    const char* name;
    std::optional<Vector3> post;
    std::optional<Vector3> contact;
    std::vector<PlayerSnapshot> others;
    std::vector<EntitySnapshot> entities;
    std::string role;  // empty: nothing placed
    double next_at;
  };
  // A charge 10 from the bot stops the mine even though its own radius is just 3, with the same 4
  // s wait as for a teammate.
  EntitySnapshot armed_charge = placed(DYNAMITE_TOOL, east(-10.0), 9);
  armed_charge.hazardous = true;
  armed_charge.blast_radius = 3.0;
  // These rows sit on the edge of what is allowed: 20 from a contact, 10 from a post, and a mate
  // at 7.6, just past the 7.5 refused above. A placed mine waits 14 s.
  const std::vector<Case> cases = {
      {"mine 20 from contact", {}, east(20.0), {}, {}, "deploy_20_recent_contact", 114.0},
      {"mine 10 from post", east(10.0), {}, {}, {}, "deploy_20_hold_hill", 114.0},
      {"teammate beyond the blast", east(10.0), {}, {mate(2, 7.6, 100)}, {}, "deploy_20_hold_hill", 114.0},
      {"live charge within reach", east(10.0), {}, {}, {armed_charge}, "", 104.0},
  };
  // Builds each scene by hand, as deploy() has no way to add teammates to the frame.
  for (const Case& c : cases) {
    std::vector<PlayerSnapshot> players = {self};
    players.insert(players.end(), c.others.begin(), c.others.end());
    PerceptionFrame scene = brain_frame(players, now);
    scene.entities = c.entities;
    state = _BotState{};
    if (c.contact) {
      state.contact_position = c.contact;
      state.contact_until = now + 3.0;
    }
    std::optional<ModeBotDecision> decision;
    if (c.post) decision = make_mode_decision(*c.post, "hold_hill", ModeBotPosture::DEFEND, 0.5, false, 3.0, 40.0);
    const std::optional<BotIntent> intent =
        brain._strategic_deploy_intent(scene, scene.players.front(), state, now, decision);
    ASSERT_EQ(intent.has_value(), !c.role.empty()) << c.name;
    EXPECT_DOUBLE_EQ(state.next_deploy_at, c.next_at) << c.name;
    if (intent) {
      EXPECT_EQ(intent->debug_role, c.role) << c.name;
    }
  }
}

TEST_F(DeployTest, AFortifyingBotRaisesACoverWallNearItsPostFirst) {
  PlayerSnapshot self = brain_player(1, 2, MEDIC_AT);
  self.loadout = {ROCKET_TURRET_TOOL, PREFAB_TOOL};
  self.prefabs = {"prefab_small_wall"};
  self.blocks = 40;
  const PerceptionFrame frame = brain_frame({self}, now);
  const auto post_at = [](double distance, std::string_view directive) {
    ModeBotDecision decision =
        make_mode_decision(east(distance), "hold_hill", ModeBotPosture::DEFEND, 0.5, false, 3.0, 40.0);
    decision.directive = std::string(directive);
    return decision;
  };
  // A wall needs both the directive and a post within 14. In the other rows the bot falls back to
  // its turret, which serves a post up to 18 away, so 14.5 and 5.0 both end in a turret.
  const struct {
    const char* name;
    double distance;
    std::string_view directive;
    std::string role;
  } rows[] = {
      {"fortify within 14", 14.0, "fortify", "fortify_prefab_cover"},
      {"fortify beyond 14", 14.5, "fortify", "deploy_16_hold_hill"},
      {"no directive", 5.0, "", "deploy_16_hold_hill"},
  };
  for (const auto& row : rows) {
    // The wall from the row before would otherwise still be cooling down in this one.
    state = _BotState{};
    const std::optional<BotIntent> intent =
        brain._strategic_deploy_intent(frame, self, state, now, post_at(row.distance, row.directive));
    ASSERT_TRUE(intent) << row.name;
    EXPECT_EQ(intent->debug_role, row.role) << row.name;
    if (row.role != "fortify_prefab_cover") continue;
    EXPECT_EQ(intent->action.kind, BotActionKind::PLACE_PREFAB);
    EXPECT_EQ(intent->action.argument, "prefab_small_wall");
    // The wall stands 3 from the bot on the line to the post, not at the post.
    EXPECT_EQ(intent->action.position, east(3.0));  // toward the post
    EXPECT_DOUBLE_EQ(state.next_deploy_at, 0.0);    // the wall keeps its own cooldown
    EXPECT_GT(state.next_cover_at, now);
  }
  // With the wall cooling down, the turret follows.
  state = _BotState{};
  // The first call raises the wall and sets only next_cover_at. The second, 1 s later, must come
  // before that time to find the wall still waiting. It can place the turret because
  // next_deploy_at was left at 0.
  ASSERT_TRUE(brain._strategic_deploy_intent(frame, self, state, now, post_at(14.0, "fortify")));
  const std::optional<BotIntent> after =
      brain._strategic_deploy_intent(frame, self, state, now + 1.0, post_at(14.0, "fortify"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->debug_role, "deploy_16_hold_hill");
}

TEST_F(DeployTest, LimitsSpacingAndTheDisguise) {
  // A live turret of anyone within 12 stops a turret; the next try waits 6 s.
  EXPECT_FALSE(deploy({ROCKET_TURRET_TOOL}, east(5.0), {}, {placed(ROCKET_TURRET_TOOL, east(-12.0))}));
  EXPECT_DOUBLE_EQ(state.next_deploy_at, 106.0);
  EXPECT_TRUE(deploy({ROCKET_TURRET_TOOL}, east(5.0), {}, {placed(ROCKET_TURRET_TOOL, east(-12.5))}));
  // Two own turrets, however far: the per-owner limit waits 8 s.
  EXPECT_FALSE(deploy({ROCKET_TURRET_TOOL}, east(5.0), {},
                      {placed(ROCKET_TURRET_TOOL, east(100.0), 1), placed(ROCKET_TURRET_TOOL, east(-100.0), 1)}));
  EXPECT_DOUBLE_EQ(state.next_deploy_at, 108.0);

  ObjectiveSnapshot theirs;
  theirs.kind = "team_anchor";
  theirs.team = 3;
  ObjectiveSnapshot ours = theirs;
  ours.team = 2;
  // A disguise needs an enemy anchor on the map, so the own one alone does not do. With both
  // present it is used for a post 40 away, well past the turret's reach, and carries no position,
  // as nothing is put down. The next one waits 45 s.
  EXPECT_FALSE(deploy({DISGUISE_TOOL}, east(40.0), {}, {}, {ours}));
  const std::optional<BotIntent> disguise = deploy({DISGUISE_TOOL}, east(40.0), {}, {}, {ours, theirs});
  ASSERT_TRUE(disguise);
  EXPECT_EQ(disguise->debug_role, "deploy_64_hold_hill");
  EXPECT_FALSE(disguise->action.position);
  EXPECT_DOUBLE_EQ(state.next_deploy_at, 145.0);

  // Cooling down or in the air: nothing.
  PlayerSnapshot self = brain_player(1, 2, MEDIC_AT);
  self.loadout = {ROCKET_TURRET_TOOL};
  self.grounded = false;
  const PerceptionFrame frame = brain_frame({self}, now);
  _BotState fresh;
  // The state has no cooldown, the loadout has a turret and the point is 1 away, so the cleared
  // grounded flag is the only thing that can refuse.
  EXPECT_FALSE(brain._strategic_deploy_intent(frame, self, fresh, now,
                                              make_mode_decision(east(1.0), "x", ModeBotPosture::DEFEND, 0.5,
                                                                 false, 3.0, 40.0)));
}

TEST(ClassicSupport, TheClassicPipelineSendsAMedicToItsPatient) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  PlayerSnapshot medic = brain_player(1, 2, MEDIC_AT);
  medic.loadout = {SMG_TOOL, MEDPACK_TOOL};
  // The mate is 3.0 away with 30 health, inside the placing reach, so the first decision places a
  // pack without any walk.
  PerceptionFrame frame = brain_frame({medic, mate(2, 3.0, 30)}, 100.0);
  std::optional<BotIntent> intent = brain.decide(frame);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "medic_place_medpack");
  frame.behavior_version = "cooperative";  // the team layer heals instead
  // The pack placed at 100.0 holds back the next until 110.0. At 111.0 that wait is over, so the
  // missing medpack comes from the changed behaviour version and not from the cooldown.
  frame.created_at = 111.0;
  intent = brain.decide(frame);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "idle_no_goal");
}

}  // namespace
}  // namespace tf::bots
