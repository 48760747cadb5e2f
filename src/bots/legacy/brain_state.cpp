/*
 * Looks up and updates enemy contacts by a linear search on the player id, and turns the four
 * facts of a decision into a branch name by fixed priority.
 */
#include "bots/legacy/brain_state.h"

#include <algorithm>

namespace tf::bots {

bool is_zombie_class(std::int64_t class_id) {
  return std::ranges::find(ZOMBIE_CLASSES, class_id) != std::end(ZOMBIE_CLASSES);
}

// The pointer leads into the contacts vector, so it must not be kept across remember(), whose
// append can move the elements.
const LastSeenContact* _BrainState::contact(std::int64_t player_id) const {
  const auto found = std::ranges::find(contacts, player_id, &LastSeenContact::player_id);
  return found == contacts.end() ? nullptr : &*found;
}

void _BrainState::remember(const LastSeenContact& contact) {
  const auto found = std::ranges::find(contacts, contact.player_id, &LastSeenContact::player_id);
  if (found == contacts.end())
    contacts.push_back(contact);
  else
    *found = contact;
}

std::string_view _DecisionComposer::choose(bool visible, bool objective, bool contact, bool stimulus) {
  visible_ = visible;
  objective_ = objective;
  contact_ = contact;
  stimulus_ = stimulus;
  if (visible_)
    result_ = "engage";
  else if (objective_)
    result_ = "objective";
  else if (contact_)
    result_ = "investigate";
  else if (stimulus_)
    result_ = "sound";
  else
    result_ = "patrol";
  return result_;
}

}  // namespace tf::bots
