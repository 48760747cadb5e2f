/*
 * Answers sound and music names by taking the first item of the id's row in a constants table.
 */
#include "gamedata/audio.h"

#include "gamedata/constants.h"

namespace tf {
namespace {
std::optional<std::string> first_item(std::string_view table, int key) {
  const ConstantValue* entry = constants().at(table).find(key);
  if (entry == nullptr) return std::nullopt;
  // A row that exists must hold at least one item.
  return entry->items().front().as_text();
}
}  // namespace

std::optional<std::string> sound_asset(int sound_id) { return first_item("SOUND_MAP", sound_id); }
std::optional<std::string> ingame_music_track(int music_id) { return first_item("INGAME_MUSIC", music_id); }

}  // namespace tf
