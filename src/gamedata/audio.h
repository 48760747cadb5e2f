#pragma once

// The client's sound vocabulary as far as the server drives it: event and
// mode cues by sound id, and music by track name. The client plays weapon,
// footstep and impact sounds by itself.

#include <optional>
#include <string>

namespace tf {

inline constexpr int SNOWCAN_IMPACT_SOUND_ID = 0;
inline constexpr int SNOWCAN_BUILD_SOUND_ID = 1;
inline constexpr int EVENT_POSITIVE_SOUND_ID = 2;
inline constexpr int EVENT_NEGATIVE_SOUND_ID = 3;
inline constexpr int DIAMOND_APPEAR_SOUND_ID = 4;
inline constexpr int DIAMOND_DISAPPEAR_SOUND_ID = 5;
inline constexpr int DIAMOND_DROPINBASE_SOUND_ID = 6;
inline constexpr int VIP_YOURSISDEAD_SOUND_ID = 7;
inline constexpr int VIP_KILLEDTHEIRS_SOUND_ID = 8;
inline constexpr int AIRSTRIKE_SIREN_ONESHOT_SOUND_ID = 9;
inline constexpr int AIRSTRIKE_FLYBY_SOUND_ID = 10;
inline constexpr int AIRSTRIKE_FLYBY_SPACE_SOUND_ID = 11;
inline constexpr int CLASSIC_PICKUP_SOUND_ID = 12;
inline constexpr int CRATE_SOUND_ID = 13;
inline constexpr int HEALTHCRATE_SOUND_ID = 14;
inline constexpr int CRATE_BLOCKS_SOUND_ID = 15;
inline constexpr int BOMB_PICKUP_SOUND_ID = 16;
inline constexpr int BOMB_EXPLODE_WATER_SOUND_ID = 17;
inline constexpr int BOMB_EXPLODE_SOUND_ID = 18;
inline constexpr int DIAMOND_PICKUP_SOUND_ID = 19;
inline constexpr int FLAG_RETURNED_SOUND_ID = 20;
inline constexpr int BUILD_DYNAMITE_SOUND_ID = 21;
inline constexpr int BOMB_DROP_SOUND_ID = 22;
inline constexpr int DIAMOND_DROP_SOUND_ID = 23;
inline constexpr int CRATEDROP_FLYBY_POS_WW_SOUND_ID = 24;
inline constexpr int CRATEDROP_FLYBY_POS_SOUND_ID = 25;
inline constexpr int CRATEDROP_FLYBY_SPACE_POS_SOUND_ID = 26;
inline constexpr int TUTORIAL_COMPLETE_SOUND_ID = 27;
inline constexpr int ZOMBIE_BECOME_SOUND_ID = 28;
inline constexpr int ZOMBIE_TIMER_COUNTDOWN_SOUND_ID = 29;
inline constexpr int TURRET_PLACE_SOUND_ID = 30;
inline constexpr int BUILD_LANDMINE_SOUND_ID = 31;
inline constexpr int PREFABBUILD_SOUND_ID = 32;
inline constexpr int DIG_HIT_BLOCK_SOUND_ID = 33;
inline constexpr int CROWBAR_HIT_BLOCK_SOUND_ID = 34;
inline constexpr int KNIFE_HIT_BLOCK_SOUND_ID = 35;
inline constexpr int PICKAXE_HIT_BLOCK_SOUND_ID = 36;
inline constexpr int SUPER_SPADE_HIT_BLOCK_SOUND_ID = 37;
inline constexpr int ZOMBIE_HAND_HIT_BLOCK_SOUND_ID = 38;
inline constexpr int DIG_HIT_WATER_SOUND_ID = 39;
inline constexpr int SUPER_SPADE_HIT_WATER_SOUND_ID = 40;
inline constexpr int CROWBAR_HIT_WATER_SOUND_ID = 41;
inline constexpr int KNIFE_HIT_WATER_SOUND_ID = 42;
inline constexpr int PICKAXE_HIT_WATER_SOUND_ID = 43;
inline constexpr int ZOMBIE_HAND_HIT_WATER_SOUND_ID = 44;
inline constexpr int BUILD_UGC_SOUND_ID = 45;
inline constexpr int BUILD_SOUND_ID = 46;
inline constexpr int PAINT_PRIMARY_SOUND_ID = 47;
// Ids 48 to 60 exist on the client without names of their own.
inline constexpr int HIGHEST_SOUND_ID = 60;

inline constexpr int INGAME_MUSIC_LAST_MAN = 0;
inline constexpr int INGAME_MUSIC_ENDING = 1;
inline constexpr int INGAME_MUSIC_TUTORIAL = 2;

// The asset base name behind a named sound id (SOUND_MAP), such as
// "flag_returned"; none for an id without a named asset.
std::optional<std::string> sound_asset(int sound_id);
// The track family of an INGAME_MUSIC id, such as "game_ending_001-004".
std::optional<std::string> ingame_music_track(int music_id);

}  // namespace tf
