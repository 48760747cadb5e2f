// The class lifetime: every few lives a bot stages a new class, loadout and
// constructs for its next spawn, through the same selection boundary as a
// human's class change (normalisation and the mode's hooks).

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bots/profiles/class_choice.h"
#include "bots/runtime/bot_director.h"
#include "constructs/prefab_geometry.h"
#include "core/server.h"
#include "gamedata/game_rules.h"
#include "modes/base_mode.h"
#include "player/class_selection.h"
#include "player/player.h"

namespace tf {
namespace {

class DirectorClassChange final : public bots::ClassChangeHooks {
 public:
  DirectorClassChange(TumbleforgeServer& server, Player& player, std::function<int()> choose)
      : server_(server), player_(player), choose_(std::move(choose)) {}

  int choose_class() override { return choose_(); }
  std::vector<std::string> allowed_prefabs(int class_id) override {
    const std::set<std::string> allowed = allowed_prefabs_for_class(class_id);
    return {allowed.begin(), allowed.end()};
  }
  std::set<int> disabled_tools() override {
    const std::vector<int> disabled = get_rules(server_.config).disabled_tools();
    return {disabled.begin(), disabled.end()};
  }
  bots::BotClassSelection normalize(const bots::BotClassSelection& selection) override {
    normalized_ = normalize_server_selection(server_.config, selection.class_id, selection.loadout, selection.prefabs);
    return of(normalized_);
  }
  std::optional<bots::BotClassSelection> prepare_join_selection(const bots::BotClassSelection& selection) override {
    if (!server_.mode) return std::nullopt;
    std::optional<ClassSelection> adjusted = server_.mode->prepare_join_selection(player_.team, as_server(selection));
    if (!adjusted) return std::nullopt;
    normalized_ = std::move(*adjusted);
    return of(normalized_);
  }
  std::optional<bool> allows_class_selection(const bots::BotClassSelection& selection) override {
    if (!server_.mode) return std::nullopt;
    return server_.mode->allows_class_selection(player_, as_server(selection));
  }
  void stage(const bots::BotClassSelection& selection) override { player_.stage_class_selection(as_server(selection)); }

 private:
  static bots::BotClassSelection of(const ClassSelection& selection) {
    return {selection.class_id, selection.loadout, selection.prefabs};
  }
  // The selection with what the bot side does not carry (user tools) kept
  // from the last normalised one.
  ClassSelection as_server(const bots::BotClassSelection& selection) const {
    ClassSelection out = normalized_;
    out.class_id = selection.class_id;
    out.loadout = selection.loadout;
    out.prefabs = selection.prefabs;
    return out;
  }

  TumbleforgeServer& server_;
  Player& player_;
  std::function<int()> choose_;
  ClassSelection normalized_;
};

}  // namespace

void BotDirector::_update_class_lifetime(RuntimeBot& runtime) {
  Player& player = *runtime.player;
  bots::ClassLifetime lifetime{runtime.class_lives_remaining, runtime.was_alive};
  DirectorClassChange hooks(server, player, [&] { return choose_class(player.team, runtime.profile); });
  // Kept also when a hook fails, so that one death is counted once.
  const auto keep = [&] {
    runtime.class_lives_remaining = lifetime.class_lives_remaining;
    runtime.was_alive = lifetime.was_alive;
  };
  try {
    bots::update_class_lifetime(lifetime, player.alive, runtime.rng, hooks);
  } catch (...) {
    keep();
    throw;
  }
  keep();
}

}  // namespace tf
