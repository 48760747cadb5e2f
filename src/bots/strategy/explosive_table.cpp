/*
 * Maps launchable tools to their flight and blast facts. The table is built once, on the first
 * query, from named shared constants with fallbacks and from literals, and later queries copy a
 * row out of it. Because the constants are read only during that build, a change to them
 * afterwards does not reach the table.
 */
#include "bots/strategy/explosive_table.h"

#include <map>

#include "gamedata/constants.h"
#include "gamedata/enums.h"

namespace tf::bots {

namespace {

std::map<int, ExplosiveFacts> build_facts() {
  const auto c = [](std::string_view name, double fallback) {
    return constants().get_float_or(name, fallback);
  };
  std::map<int, ExplosiveFacts> facts;
  // Rows that leave out the fourth value keep the default gravity factor of 1.0.
  facts[GRENADE_TOOL] = {"bounce", 4.0, c("GRENADE_EXPLOSION_DAMAGE", 230.0)};
  facts[CLASSIC_GRENADE_TOOL] = {"bounce", c("CLASSIC_GRENADE_EXPLOSION_BLAST_WAVE_RADIUS", 9.0),
                                 c("CLASSIC_GRENADE_EXPLOSION_DAMAGE", 130.0)};
  facts[ANTIPERSONNEL_GRENADE_TOOL] = {"bounce", c("ANTIPERSONNEL_GRENADE_EXPLOSION_BLAST_WAVE_RADIUS", 6.0),
                                       c("ANTIPERSONNEL_GRENADE_EXPLOSION_DAMAGE", 500.0)};
  facts[MOLOTOV_TOOL] = {"contact", 4.0, 50.0};
  facts[DYNAMITE_TOOL] = {"bounce", 8.0, 300.0};
  // Shares its radius constant with the mine launcher below, but the damage is a literal here and
  // a constant there.
  facts[LANDMINE_TOOL] = {"bounce", c("LANDMINE_EXPLOSION_BLAST_WAVE_RADIUS", 6.0), 100.0};
  facts[RPG_TOOL] = {"contact", c("ROCKET_EXPLOSION_BLAST_WAVE_RADIUS", 6.0), c("ROCKET_EXPLOSION_DAMAGE", 140.0),
                     c("ROCKET_GRAVITY_MULTIPLIER", 0.05)};
  // Only gravity comes from the constants in this row; at the fallback of 0.025 the projectile
  // falls with a fortieth of the base gravity.
  facts[RPG2_TOOL] = {"contact", 6.0, 40.0, c("ROCKET2_GRAVITY_MULTIPLIER", 0.025)};
  facts[DRILLGUN_TOOL] = {"contact", c("DRILL_EXPLOSION_RADIUS", 3.0), c("DRILL_EXPLOSION_DAMAGE", 50.0),
                          c("DRILL_GRAVITY_MULTIPLIER", 1.5)};
  facts[UGC_DRILLGUN_TOOL] = {"contact", c("UGC_DRILL_EXPLOSION_RADIUS", 3.0),
                              c("UGC_DRILL_EXPLOSION_DAMAGE", 50.0), c("UGC_DRILL_GRAVITY_MULTIPLIER", 1.5)};
  facts[SNOWBLOWER_TOOL] = {"contact", c("SNOWBALL_EXPLOSION_RADIUS", 5.0), c("SNOWBALL_EXPLOSION_DAMAGE", 10.0),
                            c("SNOWBALL_GRAVITY_MULTIPLIER", 0.5)};
  facts[UGC_SNOWBLOWER_TOOL] = {"contact", c("UGC_SNOWBALL_EXPLOSION_RADIUS", 5.0),
                                c("UGC_SNOWBALL_EXPLOSION_DAMAGE", 10.0), c("UGC_SNOWBALL_GRAVITY_MULTIPLIER", 0.5)};
  facts[STICKY_GRENADE_TOOL] = {"stick", c("STICKY_GRENADE_EXPLOSION_RADIUS", 5.0),
                                c("STICKY_GRENADE_EXPLOSION_DAMAGE", 200.0)};
  facts[MINE_LAUNCHER_TOOL] = {"deploy", c("LANDMINE_EXPLOSION_BLAST_WAVE_RADIUS", 6.0),
                               c("LANDMINE_EXPLOSION_DAMAGE", 100.0)};
  facts[CHEMICALBOMB_TOOL] = {"contact", c("CHEMICALBOMB_EXPLOSION_RADIUS", 3.0),
                              c("CHEMICALBOMB_EXPLOSION_DAMAGE", 50.0)};
  facts[GRENADE_LAUNCHER_WEAPON_TOOL] = {"contact", c("GRENADE_LAUNCHER_EXPLOSION_RADIUS", 4.0),
                                         c("GRENADE_LAUNCHER_EXPLOSION_DAMAGE", 100.0)};
  return facts;
}

}  // namespace

std::optional<ExplosiveFacts> explosive_facts(int tool) {
  // C++ initialises a local static once even when several threads arrive together, and the map is
  // const afterwards, so lookups need no lock.
  static const std::map<int, ExplosiveFacts> facts = build_facts();
  const auto found = facts.find(tool);
  if (found == facts.end()) return std::nullopt;
  // The caller gets a copy; its behavior view points at a string literal and therefore stays
  // valid.
  return found->second;
}

}  // namespace tf::bots
