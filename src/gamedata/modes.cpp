/*
 * Builds one record per mode code by joining tables of the shared constants registry with the
 * limits and class rules written here. The records are made together on the first call of modes()
 * and do not change afterwards, so references to them stay valid. get and is_known_code pass their
 * argument through normalize_code first, whereas the two wire id lookups go straight to the
 * registry with the argument as given.
 */
#include "gamedata/modes.h"

#include <algorithm>
#include <array>

#include "gamedata/classes.h"
#include "gamedata/constants.h"
#include "gamedata/enums.h"
#include "gamedata/text_forms.h"

namespace tf::mode_data {
namespace {

// The order here is the order of the records in modes(). "nor" has to stay first because get falls
// back to the front record.
constexpr std::array<std::string_view, 13> CODES = {"nor", "ctf", "cctf", "tdm", "dem", "mh", "oc",
                                                    "dia", "tc",  "vip",  "zom", "tut", "ugc"};

// Aliases are compared with text that is already lower-cased, so an entry with a capital letter
// could not match.
constexpr std::pair<std::string_view, std::string_view> ALIASES[] = {
    {"zombie", "zom"},           {"classic_ctf", "cctf"},      {"classic-ctf", "cctf"},
    {"multihill", "mh"},         {"multi-hill", "mh"},         {"territory_control", "tc"},
    {"territory-control", "tc"}, {"diamond", "dia"},           {"diamond_mine", "dia"},
    {"demolition", "dem"},       {"occupation", "oc"},         {"tutorial", "tut"}};

using text_forms::upper;

// Codes without a line of their own, "nor" and "tut", get 10. Four modes take their limit from the
// registry, so changing those constants changes the record.
int default_score_limit(const ConstantRegistry& c, std::string_view code) {
  if (code == "ctf" || code == "cctf") return 5;
  if (code == "tdm") return 200;
  if (code == "dem") return 1;
  if (code == "mh") return 100;
  if (code == "oc") return 30;
  if (code == "ugc") return 0;
  if (code == "dia") return static_cast<int>(c.get_int("DIA_DIAMONDS_TO_GET_FOR_MAP_ROTATION"));
  if (code == "tc") return static_cast<int>(c.get_int("TC_DEFAULT_BASE_COUNT_TO_USE"));
  if (code == "vip") return static_cast<int>(c.get_int("VIP_NOOF_ROUNDS_BEFORE_NEXT_MAP"));
  if (code == "zom") return static_cast<int>(c.get_int("ZOM_NOOF_ROUNDS_BEFORE_NEXT_MAP"));
  return 10;
}

double default_time_limit(std::string_view code) {
  static constexpr std::pair<std::string_view, double> LIMITS[] = {
      {"ctf", 1800.0}, {"cctf", 5400.0}, {"tdm", 900.0}, {"dem", 900.0}, {"mh", 1500.0}, {"oc", 900.0},
      {"dia", 900.0},  {"tc", 1500.0},   {"vip", 900.0}, {"zom", 600.0}, {"ugc", 0.0}};
  for (const auto& [mode, seconds] : LIMITS) {
    if (mode == code) return seconds;
  }
  // Reached by "nor" and "tut", which have no row above: 15 minutes.
  return 900.0;
}

// The class lists keep the order of their source. Codes not named here ("nor", "ctf", "dem", "mh",
// "oc", "dia", "tut") share DEFAULT_TEAM_CLASSES.
std::vector<int> allowed_classes(const ConstantRegistry& c, std::string_view code) {
  const std::vector<int> standard(TUMBLEFORGE_TEAM_CLASSES.begin(), TUMBLEFORGE_TEAM_CLASSES.end());
  if (code == "cctf") return c.get_int_list("CLASSIC_TEAM_CLASSES");
  if (code == "tc" || code == "vip") return c.get_int_list("MAFIA_TEAM_CLASSES");
  if (code == "tdm") return standard;
  if (code == "zom") {
    std::vector<int> classes = standard;
    // Appended last, and just when the standard list lacks it, so the class is not offered twice.
    if (std::find(classes.begin(), classes.end(), CLASS_ZOMBIE) == classes.end()) classes.push_back(CLASS_ZOMBIE);
    return classes;
  }
  if (code == "ugc") return c.get_int_list("UGC_TEAM_CLASSES");
  return c.get_int_list("DEFAULT_TEAM_CLASSES");
}

ModeData build(const ConstantRegistry& c, std::string_view code) {
  ModeData mode;
  mode.code = std::string(code);
  const ConstantValue* id = c.at("MODE_MODE_IDS").find(code);
  // A code missing from a table does not stop the build: the id becomes 0, the title "TDM_TITLE"
  // and the description empty.
  mode.mode_id = id != nullptr ? static_cast<int>(id->as_int()) : 0;
  const ConstantValue* title = c.at("MODE_MAP_TITLES").find(code);
  mode.title_string = title != nullptr ? title->as_text() : "TDM_TITLE";
  const ConstantValue* description = c.at("MODE_DESCRIPTIONS").find(code);
  mode.description_string = description != nullptr ? description->as_text() : "";
  // The infographic ids are composed instead of looked up: "tdm" gives "TDM_INFOGRAPHIC_TEXT1" to
  // "TDM_INFOGRAPHIC_TEXT3".
  const std::string stem = upper(code);
  mode.infographic1 = stem + "_INFOGRAPHIC_TEXT1";
  mode.infographic2 = stem + "_INFOGRAPHIC_TEXT2";
  mode.infographic3 = stem + "_INFOGRAPHIC_TEXT3";
  mode.default_score_limit = default_score_limit(c, code);
  mode.default_time_limit = default_time_limit(code);
  mode.classic = code == "cctf";
  mode.mafia = code == "tc" || code == "vip";
  mode.allowed_classes = allowed_classes(c, code);
  return mode;
}

}  // namespace

const std::vector<ModeData>& modes() {
  // Initialisation of a local static runs once even when several threads arrive together, which
  // lets readers go without a lock.
  static const std::vector<ModeData> built = [] {
    std::vector<ModeData> rows;
    for (std::string_view code : CODES) rows.push_back(build(constants(), code));
    return rows;
  }();
  return built;
}

std::string normalize_code(std::string_view code) {
  // Trimming and lower-casing come before the alias search, so " Classic-CTF " becomes
  // "classic-ctf" and then "cctf".
  const std::string text = text_forms::lower(text_forms::strip(code));
  for (const auto& [alias, canonical] : ALIASES) {
    if (text == alias) return std::string(canonical);
  }
  return text;
}

bool is_known_code(std::string_view code) {
  const std::string normalized = normalize_code(code);
  return std::find(CODES.begin(), CODES.end(), normalized) != CODES.end();
}

const ModeData& get(std::string_view code) {
  const std::string normalized = normalize_code(code);
  const auto& rows = modes();
  for (const ModeData& mode : rows) {
    if (mode.code == normalized) return mode;
  }
  return rows.front();
}

std::optional<int> mode_id_for_code(std::string_view code) {
  // No normalize_code here: a caller holding an alias or mixed case must normalise it first.
  const ConstantValue* id = constants().at("MODE_MODE_IDS").find(code);
  if (id == nullptr) return std::nullopt;
  return static_cast<int>(id->as_int());
}

std::optional<std::string> code_for_mode_id(int mode_id) {
  const ConstantValue* code = constants().at("MODE_IDS_MODE").find(mode_id);
  if (code == nullptr) return std::nullopt;
  return code->as_text();
}

}  // namespace tf::mode_data
