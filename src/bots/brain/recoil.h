#pragma once

// The per-shot muzzle climb the worker plans with and the aim motor applies.

namespace tf::bots {

// By the weapon's hit-scan category: smg 0.03, rifle 0.055, shotgun 0.075,
// machine gun 0.04, sniper 0.09, pistol 0.045; 0 for any other tool.
double recoil_kick_for(int tool_id);

}  // namespace tf::bots
