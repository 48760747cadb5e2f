/*
 * Kick comes from a fixed table keyed by the category of the tool's hit-scan profile; a tool with
 * no profile, or an unlisted category, gets 0.
 */
#include "bots/brain/recoil.h"

#include "gamedata/weapons.h"

namespace tf::bots {

double recoil_kick_for(int tool_id) {
  const WeaponProfile* profile = find_hitscan_profile(tool_id);
  if (profile == nullptr) return 0.0;
  const std::string& category = profile->category;
  if (category == CAT_SMG) return 0.03;
  if (category == CAT_RIFLE) return 0.055;
  if (category == CAT_SHOTGUN) return 0.075;
  if (category == CAT_MG) return 0.04;
  if (category == CAT_SNIPER) return 0.09;
  if (category == CAT_PISTOL) return 0.045;
  return 0.0;
}

}  // namespace tf::bots
