#pragma once

// A bot's class, its item in each selectable slot and its constructs, drawn
// from seeded streams so that a team of bots neither stacks one class nor
// plays the first variant of every slot; and the class lifetime, which
// changes class every few lives. Every choice still passes the server's own
// selection boundary (normalisation and the mode's hooks) through the hooks.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bots/profiles/bot_random.h"
#include "bots/records/perception_records.h"

namespace tf::bots {

// What the class choice sees of the team and the server.
struct ClassChoiceContext {
  std::string mode_code;                 // canonical mode code
  std::map<int, int> team_class_counts;  // players of the bot's team per class
  // The standard classes a player may select now; nothing when that test
  // failed, which leaves every standard class a candidate.
  std::optional<std::vector<int>> selectable;
};

// The standard team classes that have class items, in their order.
std::vector<int> standard_bot_classes();
// Each candidate with its weight, in standard order.
std::vector<std::pair<int, double>> bot_class_weights(const ClassChoiceContext& context,
                                                      const BotProfile& profile);
int choose_bot_class(const ClassChoiceContext& context, const BotProfile& profile, BotRandom& rng);

// One tool per selectable slot with an enabled option, construct slot excepted.
std::vector<int> choose_bot_loadout(int class_id, BotRandom& rng, const std::set<int>& disabled_tools = {});
// At most `limit` construct names: a traversal and a cover construct first,
// then variety; a plain sample when every name is a zombie construct.
std::vector<std::string> choose_bot_prefabs(std::span<const std::string> available, BotRandom& rng,
                                            int limit = 3);
// The tool held at spawn: the first firearm, else the first spade tool, else
// the first tool, else the default weapon.
int select_spawn_weapon(std::span<const int> loadout);

struct BotClassSelection {
  int class_id = 0;
  std::vector<int> loadout;
  std::vector<std::string> prefabs;
  bool operator==(const BotClassSelection&) const = default;
};

// The server side of a class change, supplied by the director.
class ClassChangeHooks {
 public:
  virtual ~ClassChangeHooks() = default;
  // A class for the bot's current team and profile (choose_bot_class).
  virtual int choose_class() = 0;
  virtual std::vector<std::string> allowed_prefabs(int class_id) = 0;
  virtual std::set<int> disabled_tools() = 0;
  virtual BotClassSelection normalize(const BotClassSelection& selection) = 0;
  // The mode's adjustment of a joining selection; nothing keeps it as is.
  virtual std::optional<BotClassSelection> prepare_join_selection(const BotClassSelection&) {
    return std::nullopt;
  }
  // The mode's verdict; nothing means no objection.
  virtual std::optional<bool> allows_class_selection(const BotClassSelection&) { return std::nullopt; }
  // Takes effect when the bot respawns.
  virtual void stage(const BotClassSelection& selection) = 0;
};

inline constexpr int BOT_FIRST_CLASS_LIVES = 3;

struct ClassLifetime {
  int class_lives_remaining = BOT_FIRST_CLASS_LIVES;
  bool was_alive = false;
};

// On the edge from alive to dead, counts a life of the class and, when the
// class has had its lives, stages a new class and draws 2..5 more lives from
// the bot's own stream (also when the mode refused the change).
void update_class_lifetime(ClassLifetime& lifetime, bool alive, BotRandom& own, ClassChangeHooks& hooks);

}  // namespace tf::bots
