#pragma once

// Mode data: the immutable per-mode record that turns a mode code ("tdm",
// "ctf", ...) into what the wire and the modes need by default: the wire mode
// id, the client string ids, the default limits, the classic and mafia
// presentation flags and the classes a team may choose. Built once from the
// shared constants; readable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

// Zone icon ids of the map-zone packet; territory i (from 0) uses
// ZONE_ICON_TERRITORY_A + i.
inline constexpr int ZONE_ICON_NONE = 0;
inline constexpr int ZONE_ICON_DEMOLITION = 1;
inline constexpr int ZONE_ICON_MULTIHILL = 2;
inline constexpr int ZONE_ICON_OCCUPATION = 3;
inline constexpr int ZONE_ICON_DIAMONDMINE = 4;
inline constexpr int ZONE_ICON_VIP = 5;
inline constexpr int ZONE_ICON_CTF = 6;
inline constexpr int ZONE_ICON_TERRITORY_A = 7;
inline constexpr int ZONE_ICON_TERRITORY_J = 16;
inline constexpr int ZONE_ICON_SPAWN = 17;

struct ModeData {
  std::string code;
  int mode_id = 0;  // the wire mode id
  std::string title_string;
  std::string description_string;
  std::string infographic1;
  std::string infographic2;
  std::string infographic3;
  int default_score_limit = 10;
  double default_time_limit = 1200.0;  // seconds; 0 for none
  bool classic = false;
  bool mafia = false;
  std::vector<int> allowed_classes;  // in the order a team is offered them
};

namespace mode_data {

// The record of a mode code or alias; the record of "nor" for any code it
// does not know. Never fails.
const ModeData& get(std::string_view code);

// The code trimmed, lower-cased and with its alias resolved ("classic-ctf"
// gives "cctf"); an unknown code comes back as it is after trimming and
// lower-casing.
std::string normalize_code(std::string_view code);

// True when the code (after normalize_code) is one of the 13 mode codes.
bool is_known_code(std::string_view code);

// All 13 records in catalogue order: nor, ctf, cctf, tdm, dem, mh, oc, dia,
// tc, vip, zom, tut, ugc.
const std::vector<ModeData>& modes();

// MODE_MODE_IDS: the wire id of a canonical code ("cctf" gives 8).
std::optional<int> mode_id_for_code(std::string_view code);
// MODE_IDS_MODE: the code of a wire id; none for 11.
std::optional<std::string> code_for_mode_id(int mode_id);

}  // namespace mode_data
}  // namespace tf
