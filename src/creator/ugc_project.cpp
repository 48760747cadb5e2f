/*
 * Holds a UGC map project in memory, converts it to and from a JSON sidecar, and writes its files
 * to disk. Loading reads the whole file, turns the JSON into UGCProjectFields and hands them to
 * the UGCProject constructor, which does the final cleaning. Editing methods change the placement
 * list and mark the project as modified; validation counts those placements against the objectives
 * of a mode. Saving first recomputes the tags from that validation, then replaces the file. Bad
 * values throw UGCValueError, and failed reads and writes throw UGCFileError.
 */
#include "creator/ugc_project.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/client_text.h"
#include "base/file_kind.h"
#include "base/file_replace.h"
#include "base/file_streams.h"
#include "gamedata/map_creator.h"
#include "world/sidecar_reader.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

using OrderedJson = nlohmann::ordered_json;

// One row ties a mode's text code to its number. ugc_mode_id and ugc_mode_code search the same
// rows, so the two directions cannot disagree.
struct UgcModeWire {
  std::string_view code;
  int id;
};
// A mode added to UGC_TARGET_MODES needs a row here as well: without one, ugc_mode_id returns 0,
// the same number as "nor".
constexpr std::array<UgcModeWire, 10> UGC_MODE_WIRE_IDS{{
    {"nor", 0}, {"dem", 1}, {"zom", 2}, {"mh", 3}, {"oc", 4}, {"dia", 5}, {"tdm", 6}, {"vip", 7}, {"ctf", 8}, {"tc", 9},
}};

// Lowers ASCII letters only, whatever the locale. Bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string ugc_project_fold(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result is a view into the caller's text, so it must not outlive that text. Text made only of
// blanks gives an empty view.
std::string_view ugc_project_trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string target_modes_text() {
  std::string text;
  for (std::string_view mode : UGC_TARGET_MODES) {
    if (!text.empty()) text += ", ";
    text += mode;
  }
  return text;
}

// NUL removed, trimmed, the fallback when empty, cut to `limit` characters.
std::string clean_project_text(std::string_view value, std::string_view fallback, std::size_t limit) {
  std::string text(value);
  // NULs go before the trim; otherwise one at either end would shield the blanks behind it.
  std::erase(text, '\0');
  std::string trimmed(ugc_project_trim(text));
  if (trimmed.empty()) trimmed = fallback;
  // The cut counts code points, not bytes, so a multi-byte character is not split. It applies to
  // the fallback too.
  return std::string(cut_code_points(trimmed, limit));
}

std::optional<long long> parse_decimal(std::string_view text) {
  text = ugc_project_trim(text);
  // std::from_chars accepts a minus sign but no plus, so one leading plus is dropped by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12" gives 12, while "12a", "1.5", an empty text and a
  // value too big for long long give nothing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A sidecar number as an integer: integers as they are, fractions cut toward
// zero, booleans as 0 and 1, decimal text.
std::optional<long long> json_integer(const OrderedJson& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    // An unsigned value above LLONG_MAX would turn negative in the conversion below, so it is
    // capped and the callers' upper range checks still reject it.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(LLONG_MAX))
      return LLONG_MAX;
    return value.get<long long>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    // Converting a double outside the long long range is undefined. The bound of 9.0e18 lies a
    // little under the real limit of about 9.22e18, and larger values are capped by sign.
    if (std::fabs(number) > 9.0e18) return number < 0 ? LLONG_MIN : LLONG_MAX;
    return static_cast<long long>(number);
  }
  if (value.is_string()) return parse_decimal(value.get<std::string>());
  return std::nullopt;
}

// Null and booleans come out as None, True and False, so a text field stored as null loads as the
// word "None" and not as its fallback. Numbers, arrays and objects become compact JSON, with
// broken UTF-8 replaced instead of throwing.
std::string json_text(const OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The reader's reason, the token it quotes from the file cut short: the
// token can be as long as the file.
std::string json_error_text(std::string_view reason) {
  constexpr std::string_view QUOTED = "; last read: ";
  const std::size_t at = reason.find(QUOTED);
  // Without the marker there is no telling where quoted file content begins, so the whole reason
  // goes through log_text.
  if (at == std::string_view::npos) return log_text(reason);
  return std::string(reason.substr(0, at + QUOTED.size())) + log_text(reason.substr(at + QUOTED.size()));
}

UGCColor color_from_json(const OrderedJson& row) {
  if (!row.is_array() || row.size() != 4) throw UGCValueError("ground colors must be four-byte RGBA values");
  UGCColor color{};
  for (std::size_t i = 0; i < 4; ++i) {
    const OrderedJson& component = row[i];
    // json_integer would also accept decimal text such as "12"; this test keeps strings out of
    // colours.
    if (!component.is_number() && !component.is_boolean()) {
      throw UGCValueError("ground colors must be four-byte RGBA values");
    }
    const auto number = json_integer(component);
    if (!number) throw UGCValueError("ground colors must be four-byte RGBA values");
    // Only the low eight bits are kept, so out-of-range components wrap instead of failing: 256
    // becomes 0 and -1 becomes 255.
    color[i] = static_cast<std::uint8_t>(*number & 0xFF);
  }
  return color;
}

// Checks the shape of one entity, then leaves the world bounds and the mode to UGCPlacement::make.
// A single bad entity throws and so stops the whole load.
UGCPlacement placement_from_sidecar(const OrderedJson& value) {
  if (!value.is_object()) throw UGCValueError("UGC entity must be an object");
  const auto position = value.find("position");
  if (position == value.end() || !position->is_array()) {
    throw UGCValueError("UGC entity position must be a three-number array");
  }
  if (position->size() != 3) throw UGCValueError("UGC entity position must contain exactly three values");
  std::array<long long, 3> cell{};
  for (std::size_t i = 0; i < 3; ++i) {
    // Coordinates may be fractions or decimal text as well: 12.9 and "12" both give 12. They stay
    // long long until make has checked their range.
    const auto number = json_integer((*position)[i]);
    if (!number) throw UGCValueError("UGC entity position must be a three-number array");
    cell[i] = *number;
  }
  const auto item = value.find("item");
  if (item == value.end()) throw UGCValueError("unknown UGC item None");
  int item_id = 0;
  if (item->is_number_integer()) {
    const auto number = json_integer(*item);
    // The range is tested on the long long, before the cast to int, so a huge id cannot wrap into
    // a valid one.
    if (!number || *number < 0 || *number >= UGC_ITEM_COUNT) {
      throw UGCValueError("unknown UGC item id " + json_text(*item));
    }
    item_id = static_cast<int>(*number);
  } else if (item->is_string()) {
    // Text may be an item's image name or its number in decimal; ugc_item_id tells them apart and
    // throws on neither.
    item_id = ugc_item_id(item->get<std::string>());
  } else {
    throw UGCValueError("unknown UGC item " + log_text(json_text(*item)));
  }
  std::string mode(UGC_COMMON_MODE);
  // A missing or null mode leaves the placement in the common mode, where it counts for every
  // target mode.
  if (const auto found = value.find("mode"); found != value.end() && !found->is_null()) mode = json_text(*found);
  return UGCPlacement::make(cell[0], cell[1], cell[2], item_id, mode);
}

// Stores the item by name, which placement_from_sidecar resolves again through ugc_item_id. An
// item id without a name throws, and that stops the save.
OrderedJson placement_to_sidecar(const UGCPlacement& placement) {
  OrderedJson entity = OrderedJson::object();
  entity["position"] = OrderedJson::array({placement.x, placement.y, placement.z});
  entity["mode"] = placement.mode;
  entity["item"] = ugc_item_name(placement.item_id);
  return entity;
}

// Every cell of a 512 x 512 x 256 world in a colour of its own takes about
// this in VXL: no project or terrain file of ours is larger.
constexpr std::uintmax_t UGC_FILE_MAX_BYTES = std::uintmax_t{256} << 20;

// A regular file only, whose open never waits: a pipe at a project's name
// would hold the launcher, or the editor's worker, for good.
std::string read_whole_file(const fs::path& path) {
  std::error_code error;
  std::optional<std::string> text =
      read_file_at_most(path, UGC_FILE_MAX_BYTES, error, FileKinds::regular_only);
  if (text) return std::move(*text);
  if (error == std::errc::no_such_file_or_directory) throw UGCFileError("No such file: " + path.string());
  struct stat info {};
  // The stat only improves the message: these two errors can mean a directory or a pipe, and the
  // file's real kind says more. If the path is a regular file by now, the first error stands.
  if ((error == std::errc::operation_not_supported || error == std::errc::is_a_directory) &&
      ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    error = not_a_regular_file(info.st_mode);
  throw UGCFileError("cannot read " + path.string() + ": " + error.message());
}

bool is_valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t before = at;
    const char32_t code = next_code_point(text, at);
    // U+FFFD marks a decoding failure but is also a real character. It counts as valid only when
    // the text itself spells it with its three bytes EF BF BD.
    if (code == U'\uFFFD' && !(at - before == 3 && text.substr(before, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

// Removes a single leading byte order mark, which some editors put at the start of UTF-8 files, so
// that parsing starts at the content.
std::string_view strip_bom(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

}  // namespace

// ------------------------------------------------------------------ vocabulary

std::string normalize_target_mode(std::string_view value) {
  std::string folded = ugc_project_fold(ugc_project_trim(value));
  // Two long spellings are accepted as aliases: "Zombie" is folded to "zombie" and then becomes
  // "zom". The result is in lower case and is one of UGC_TARGET_MODES, or the call throws.
  if (folded == "zombie") folded = "zom";
  if (folded == "territory") folded = "tc";
  for (std::string_view mode : UGC_TARGET_MODES)
    if (mode == folded) return folded;
  throw UGCValueError("unsupported UGC target mode " + log_repr(value) +
                      "; choose one of: " + target_modes_text());
}

int ugc_mode_id(std::string_view code) {
  const std::string folded = ugc_project_fold(ugc_project_trim(code));
  // The common mode is tested first because normalize_target_mode accepts just the target modes
  // and their aliases.
  const std::string normal = folded == UGC_COMMON_MODE ? folded : normalize_target_mode(code);
  for (const UgcModeWire& entry : UGC_MODE_WIRE_IDS)
    if (entry.code == normal) return entry.id;
  return 0;
}

std::string ugc_mode_code(int mode_id) {
  for (const UgcModeWire& entry : UGC_MODE_WIRE_IDS)
    if (entry.id == mode_id) return std::string(entry.code);
  throw UGCValueError(fmt::format("unsupported UGC target mode {}; choose one of: {}", mode_id, target_modes_text()));
}

std::string ugc_item_name(int item_id) {
  if (auto name = ugc_item_image(item_id)) return *name;
  throw UGCValueError(fmt::format("unknown UGC item id {}", item_id));
}

int ugc_item_id(std::string_view value) {
  const std::string_view trimmed = ugc_project_trim(value);
  // Numbers are tried before names. Numeric text outside the id range, such as "-1", throws at
  // once and is not looked up as a name.
  if (const auto number = parse_decimal(trimmed)) {
    if (*number >= 0 && *number < UGC_ITEM_COUNT) return static_cast<int>(*number);
    throw UGCValueError("unknown UGC item id " + log_text(trimmed));
  }
  if (const auto id = ugc_item_for_image(ugc_project_fold(trimmed))) return *id;
  throw UGCValueError("unknown UGC item " + log_repr(value));
}

// Picks the mode for a placement made without an explicit one. The bomb point belongs to "oc"
// whatever the target is; the zone items follow the project's target mode; the rest are shared by
// all modes.
std::string authored_mode_for_item(int item_id, std::string_view target_mode) {
  if (item_id == UGC_ITEM_OCC_BOMB_POINT) return "oc";
  // This relies on the order of the item ids: an item numbered between these two is treated as a
  // zone.
  if (item_id >= UGC_ITEM_GREEN_SPAWN_ZONE_SMALL && item_id <= UGC_ITEM_NEUTRAL_BASE_ZONE_LARGE) {
    return normalize_target_mode(target_mode);
  }
  return std::string(UGC_COMMON_MODE);
}

// Takes long long so that the bounds are tested before narrowing: 4294967296 would become 0 in a
// 32-bit int and pass. Valid cells run from 0 to one below each world size.
UGCPlacement UGCPlacement::make(long long x, long long y, long long z, int item_id, std::string_view mode) {
  if (x < 0 || x >= UGC_WORLD_XY || y < 0 || y >= UGC_WORLD_XY) {
    throw UGCValueError(fmt::format("UGC entity is outside the 512x512 world: ({}, {}, {})", x, y, z));
  }
  if (z < 0 || z >= UGC_WORLD_Z) throw UGCValueError(fmt::format("UGC entity z is outside 0..255: {}", z));
  if (item_id < 0 || item_id >= UGC_ITEM_COUNT) throw UGCValueError(fmt::format("unknown UGC item id {}", item_id));
  UGCPlacement placement;
  placement.x = static_cast<int>(x);
  placement.y = static_cast<int>(y);
  placement.z = static_cast<int>(z);
  placement.item_id = item_id;
  const std::string folded = ugc_project_fold(ugc_project_trim(mode));
  placement.mode = folded == UGC_COMMON_MODE ? folded : normalize_target_mode(mode);
  return placement;
}

bool UGCValidation::complete() const {
  // A mode with an empty checklist counts as complete, since all_of is true for no rows.
  return std::all_of(objectives.begin(), objectives.end(), [](const UGCObjectiveStatus& row) { return row.complete(); });
}

// ------------------------------------------------------------------ project

UGCProject::UGCProject(UGCProjectFields fields) {
  if (fields.prefab_set && (*fields.prefab_set < 0 || *fields.prefab_set > 5)) {
    throw UGCValueError("prefab_set must be a retail palette index from 0 to 5");
  }
  prefab_set = fields.prefab_set;
  title = clean_project_text(fields.title, UNTITLED_TITLE, UGC_TITLE_LIMIT);
  description = clean_project_text(fields.description, UNDESCRIBED_DESCRIPTION, UGC_DESCRIPTION_LIMIT);
  author = clean_project_text(fields.author, "Unknown", UGC_AUTHOR_LIMIT);
  // terrain_spec resolves the given name, and its stem is what gets stored, so later lookups and
  // the sidecar use one spelling.
  baseplate = std::string(terrain_spec(fields.baseplate).stem);
  target_mode = normalize_target_mode(fields.target_mode);
  // The limit applies to the incoming list, before duplicates are dropped, so repeated entities
  // count towards it.
  if (fields.placements.size() > MAX_UGC_ENTITIES) {
    throw UGCValueError(fmt::format("UGC project exceeds {} entities", MAX_UGC_ENTITIES));
  }
  for (UGCPlacement& placement : fields.placements) {
    // The first of several equal placements stays and the order is kept. remove depends on that
    // order, because it prefers the later of two equally good matches.
    if (std::find(placements.begin(), placements.end(), placement) == placements.end()) {
      placements.push_back(std::move(placement));
    }
  }
  // Surplus colours are dropped silently, whereas too many placements throw.
  if (fields.ground_colors.size() > UGC_GROUND_COLOR_LIMIT) fields.ground_colors.resize(UGC_GROUND_COLOR_LIMIT);
  ground_colors = std::move(fields.ground_colors);
  skybox_name = std::move(fields.skybox_name);
  use_overhead_image = fields.use_overhead_image;
  jop_ugc_handle = fields.jop_ugc_handle;
  modified_since_publish = fields.modified_since_publish;
  for (const std::string& tag : fields.tags) {
    std::string folded = ugc_project_fold(ugc_project_trim(tag));
    if (folded.empty() || std::find(tags.begin(), tags.end(), folded) != tags.end()) continue;
    tags.push_back(std::move(folded));
  }
  // The tag "map" is always present. It goes in front when missing but stays where it is when the
  // caller supplied it.
  if (std::find(tags.begin(), tags.end(), "map") == tags.end()) tags.insert(tags.begin(), "map");
}

const TerrainSpec& UGCProject::terrain() const { return terrain_spec(baseplate); }

const TerrainSpec& UGCProject::prefab_terrain() const {
  // The chosen palette affects prefabs alone; terrain() still follows the baseplate, and that is
  // where create_project_files takes its map from.
  return prefab_set ? terrain_for_prefab_set(*prefab_set) : terrain();
}

std::optional<UGCPlacement> UGCProject::place_placement(int x, int y, int z, int item_id,
                                                        std::optional<std::string_view> mode) {
  // A full project and an exact duplicate both return nothing and change nothing, while a bad
  // cell, item or mode throws. The limit is tested first, so a full project returns nothing even
  // for a bad cell.
  if (placements.size() >= MAX_UGC_ENTITIES) return std::nullopt;
  const std::string authored = mode ? std::string(*mode) : authored_mode_for_item(item_id, target_mode);
  UGCPlacement placement = UGCPlacement::make(x, y, z, item_id, authored);
  if (std::find(placements.begin(), placements.end(), placement) != placements.end()) return std::nullopt;
  placements.push_back(placement);
  modified_since_publish = true;
  return placement;
}

std::optional<UGCPlacement> UGCProject::remove(int x, int y, int z, std::optional<int> item_id) {
  std::optional<std::size_t> best;
  std::tuple<int, int, long long, long long> best_rank{};
  for (std::size_t i = 0; i < placements.size(); ++i) {
    const UGCPlacement& p = placements[i];
    const long long dx = p.x - x;
    const long long dy = p.y - y;
    const long long dz = p.z - z;
    const long long distance = dx * dx + dy * dy + dz * dz;
    // A squared distance of at most 1 means the cell itself or one of its six face neighbours; a
    // diagonal neighbour has 2 and is skipped.
    if (distance > 1) continue;
    const int mode_rank = (p.mode == UGC_COMMON_MODE || p.mode == target_mode) ? 0 : 1;
    // The item is a preference, not a filter: if nothing near matches it, another item is removed.
    // It also outranks distance, so a matching item one cell away wins over a different item in
    // the exact cell when their mode ranks are equal.
    const int item_rank = (!item_id || p.item_id == *item_id) ? 0 : 1;
    // The newer placement first: a later index ranks lower.
    const std::tuple<int, int, long long, long long> rank{mode_rank, item_rank, distance,
                                                         -static_cast<long long>(i)};
    if (!best || rank < best_rank) {
      best = i;
      best_rank = rank;
    }
  }
  if (!best) return std::nullopt;
  UGCPlacement removed = placements[*best];
  placements.erase(placements.begin() + static_cast<std::ptrdiff_t>(*best));
  modified_since_publish = true;
  return removed;
}

void UGCProject::set_target_mode(std::string_view value) {
  // Normalizing throws before anything is assigned, so a bad value leaves the project unchanged.
  // Existing placements keep their own mode; those of another mode stop counting towards the new
  // target.
  target_mode = normalize_target_mode(value);
  modified_since_publish = true;
}

// Counts placements per objective for the given mode, or for the project's target when none is
// given. The explicit mode lets publishable_modes test each mode without touching target_mode.
UGCValidation UGCProject::validation(std::optional<std::string_view> mode) const {
  UGCValidation result;
  result.mode = normalize_target_mode(mode ? *mode : std::string_view(target_mode));
  for (const UgcObjectiveType* type : ugc_objective_checklist(result.mode)) {
    UGCObjectiveStatus row;
    row.objective_id = type->name;
    row.minimum = type->min;
    row.maximum = type->max;
    row.priority = type->priority;
    for (const UGCPlacement& placement : placements) {
      if (placement.mode != UGC_COMMON_MODE && placement.mode != result.mode) continue;
      // Each objective scans all placements on its own, so an item listed under two objectives
      // counts for both.
      if (std::find(type->entity_ids.begin(), type->entity_ids.end(), placement.item_id) != type->entity_ids.end()) {
        ++row.value;
      }
    }
    result.objectives.push_back(std::move(row));
  }
  return result;
}

std::vector<std::string> UGCProject::publishable_modes() const {
  std::vector<std::string> modes;
  for (std::string_view mode : UGC_TARGET_MODES)
    if (validation(mode).complete()) modes.emplace_back(mode);
  return modes;
}

const std::vector<std::string>& UGCProject::refresh_tags() {
  // The list is rebuilt, not extended: tags loaded from a sidecar or passed in by a caller last
  // only until the next refresh. The result is "map" followed by the publishable modes.
  std::vector<std::string> fresh{"map"};
  for (std::string& mode : publishable_modes()) fresh.push_back(std::move(mode));
  tags = std::move(fresh);
  return tags;
}

std::string UGCProject::sidecar_text() {
  // This is why the method is not const: the tags written must match the placements as they are
  // now.
  refresh_tags();
  // The ordered JSON type writes keys in the order they are inserted, so the statements below fix
  // the layout of the file.
  OrderedJson root = OrderedJson::object();
  root["use_overhead_image"] = use_overhead_image;
  root["description"] = description;
  root["title"] = title;
  OrderedJson entities = OrderedJson::array();
  for (const UGCPlacement& placement : placements) entities.push_back(placement_to_sidecar(placement));
  root["ugc_entities"] = std::move(entities);
  OrderedJson colors = OrderedJson::array();
  for (const UGCColor& color : ground_colors) colors.push_back(OrderedJson::array({color[0], color[1], color[2], color[3]}));
  root["ground_colors"] = std::move(colors);
  root["skybox_name"] = skybox_name;
  root["jop_ugc_handle"] = jop_ugc_handle;
  root["author"] = author;
  root["baseplate"] = baseplate;
  root["modified_since_publish"] = modified_since_publish;
  root["tags"] = tags;
  root["ugc_target_mode"] = target_mode;
  // An unset palette is written as null, which the loader treats like a missing key.
  root["prefab_set"] = prefab_set ? OrderedJson(*prefab_set) : OrderedJson(nullptr);
  return root.dump(4, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

fs::path UGCProject::save(const fs::path& path) {
  // The text is built in full before the write begins, so an exception while building it leaves
  // the old file untouched. Saving does not clear modified_since_publish.
  write_file_atomically(path, sidecar_text());
  return path;
}

// The stem is the title used when the file has none, a given target_mode overrides the stored one,
// and shown_path serves only the error messages.
UGCProject UGCProject::from_sidecar_text(std::string_view text, std::string_view stem,
                                         std::optional<std::string_view> target_mode, std::string_view shown_path) {
  text = strip_bom(text);
  if (!is_valid_utf8(text)) throw UGCValueError("UGC sidecar is not UTF-8: " + std::string(shown_path));
  OrderedJson root;
  try {
    root = OrderedJson::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& error) {
    throw UGCValueError("UGC sidecar is not valid JSON: " + std::string(shown_path) + ": " +
                        json_error_text(error.what()));
  }
  if (!root.is_object()) throw UGCValueError("UGC sidecar root must be an object: " + std::string(shown_path));

  auto text_field = [&](const char* key, std::string_view fallback) -> std::string {
    const auto found = root.find(key);
    if (found == root.end()) return std::string(fallback);
    return json_text(*found);
  };
  // Any JSON type is read as a truth value: null, zero, and empty text, arrays or objects are
  // false. The text "false" is not empty and so counts as true.
  auto flag_field = [&](const char* key, bool fallback) -> bool {
    const auto found = root.find(key);
    if (found == root.end()) return fallback;
    if (found->is_boolean()) return found->get<bool>();
    if (found->is_null()) return false;
    if (found->is_number()) return found->get<double>() != 0.0;
    if (found->is_string()) return !found->get<std::string>().empty();
    return !found->empty();
  };

  UGCProjectFields fields;
  const auto entities = root.find("ugc_entities");
  if (entities != root.end() && !entities->is_array()) throw UGCValueError("ugc_entities must be an array");

  if (const auto tags = root.find("tags"); tags != root.end()) {
    if (!tags->is_array()) throw UGCValueError("tags must be an array");
    fields.tags.clear();
    for (const OrderedJson& tag : *tags) fields.tags.push_back(json_text(tag));
  } else {
    // Cleared so that tags preset in UGCProjectFields cannot take part in the search for a mode
    // below.
    fields.tags.clear();
  }

  if (target_mode) {
    fields.target_mode = std::string(*target_mode);
  } else {
    // Without a mode from the caller, the stored ugc_target_mode is tried first, then the first
    // tag that names a target mode, then "tdm" remains. An unknown stored mode falls through
    // instead of throwing, and the aliases "zombie" and "territory" are not recognized here.
    fields.target_mode = "tdm";
    bool chosen = false;
    if (const auto stored = root.find("ugc_target_mode"); stored != root.end() && stored->is_string()) {
      const std::string folded = ugc_project_fold(ugc_project_trim(stored->get<std::string>()));
      if (std::find(UGC_TARGET_MODES.begin(), UGC_TARGET_MODES.end(), folded) != UGC_TARGET_MODES.end()) {
        fields.target_mode = folded;
        chosen = true;
      }
    }
    for (std::size_t i = 0; !chosen && i < fields.tags.size(); ++i) {
      const std::string folded = ugc_project_fold(fields.tags[i]);
      if (std::find(UGC_TARGET_MODES.begin(), UGC_TARGET_MODES.end(), folded) != UGC_TARGET_MODES.end()) {
        fields.target_mode = folded;
        chosen = true;
      }
    }
  }

  if (entities != root.end()) {
    // The constructor checks this limit too, but testing it here refuses an oversized array before
    // its entities are converted.
    if (entities->size() > MAX_UGC_ENTITIES) {
      throw UGCValueError(fmt::format("UGC project exceeds {} entities", MAX_UGC_ENTITIES));
    }
    for (const OrderedJson& entity : *entities) fields.placements.push_back(placement_from_sidecar(entity));
  }

  if (const auto colors = root.find("ground_colors"); colors != root.end() && !colors->is_null()) {
    if (!colors->is_array()) throw UGCValueError("ground colors must be four-byte RGBA values");
    // Rows past the limit are not even looked at, so a malformed one there does not fail the load.
    for (std::size_t i = 0; i < colors->size() && i < UGC_GROUND_COLOR_LIMIT; ++i) {
      fields.ground_colors.push_back(color_from_json((*colors)[i]));
    }
  }

  if (const auto prefab = root.find("prefab_set"); prefab != root.end() && !prefab->is_null()) {
    // Stricter than json_integer: 2.0, "2" and true are all refused here.
    if (!prefab->is_number_integer()) throw UGCValueError("prefab_set must be a retail palette index from 0 to 5");
    const auto number = json_integer(*prefab);
    if (!number || *number < 0 || *number > 5) {
      throw UGCValueError("prefab_set must be a retail palette index from 0 to 5");
    }
    fields.prefab_set = static_cast<int>(*number);
  }

  fields.use_overhead_image = flag_field("use_overhead_image", false);
  fields.description = text_field("description", UNDESCRIBED_DESCRIPTION);
  fields.title = text_field("title", stem);
  fields.skybox_name = text_field("skybox_name", "");
  fields.author = text_field("author", "Unknown");
  fields.baseplate = text_field("baseplate", terrain_spec("grassland").stem);
  fields.modified_since_publish = flag_field("modified_since_publish", true);
  if (const auto handle = root.find("jop_ugc_handle"); handle != root.end()) {
    // Read directly as 64-bit unsigned, because json_integer would cap handles above LLONG_MAX.
    // Other forms, such as the text "12", go through the branch below, where negative or
    // unreadable values throw.
    if (handle->is_number_unsigned()) {
      fields.jop_ugc_handle = handle->get<std::uint64_t>();
    } else if (const auto number = json_integer(*handle); number && *number >= 0) {
      fields.jop_ugc_handle = static_cast<std::uint64_t>(*number);
    } else {
      throw UGCValueError("jop_ugc_handle must be a non-negative integer");
    }
  }
  // The fields are still raw here: cutting texts, resolving the baseplate, folding tags and
  // dropping duplicates all happen in the constructor.
  return UGCProject(std::move(fields));
}

UGCProject UGCProject::load(const fs::path& path, std::optional<std::string_view> target_mode) {
  const std::string text = read_whole_file(path);
  // For a file named arena.ugc the stem "arena" becomes the title if the sidecar has none.
  return from_sidecar_text(text, path.stem().string(), target_mode, path.string());
}

// ------------------------------------------------------------------ files

std::string project_slug(std::string_view value) {
  const std::string_view trimmed = ugc_project_trim(value);
  std::string slug;
  bool in_run = false;
  // Each run of other characters becomes one underscore, and the ends are trimmed afterwards: " My
  // Map (v2)! " gives "My_Map_v2". Slashes and dots are replaced too, so the result is a single
  // path component.
  for (char c : trimmed) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (kept) {
      slug += c;
      in_run = false;
    } else if (!in_run) {
      slug += '_';
      in_run = true;
    }
  }
  const std::size_t first = slug.find_first_not_of("_-");
  // Nothing but underscores and dashes is left of a name such as "!!!", so there is no usable file
  // name.
  if (first == std::string::npos) throw UGCValueError("UGC project name must contain a letter or digit");
  slug = slug.substr(first, slug.find_last_not_of("_-") - first + 1);
  // The kept characters are all ASCII, so cutting by bytes cannot split one. The cut comes after
  // the trim, so a shortened slug may end in an underscore or dash.
  if (slug.size() > 64) slug.resize(64);
  return slug;
}

void write_file_atomically(const fs::path& path, std::string_view content) {
  std::error_code error;
  // Missing parent folders are created as part of the write. The ".tmp" path below is passed only
  // to word the failure message.
  if (!replace_file(path, content, error, {.make_folder = true}))
    throw UGCFileError("cannot write " + path.string() + ": " +
                       write_failure_text(path, path.string() + ".tmp", error));
}

UGCProjectFiles create_project_files(UGCProject& project, const fs::path& folder, std::string_view slug,
                                     const UGCAssetLayout& assets, bool overwrite) {
  const std::string safe = project_slug(slug);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw UGCFileError("cannot create " + folder.string() + ": " + ec.message());
  UGCProjectFiles files{folder / (safe + ".vxl"), folder / (safe + ".txt"), folder / (safe + ".ugc")};
  // Both paths are checked before the first write, so a refusal leaves existing files as they
  // were.
  if (!overwrite && (fs::exists(files.map, ec) || fs::exists(files.sidecar, ec))) {
    throw UGCFileError("UGC project already exists: " + (folder / safe).string());
  }
  const auto [map_source, metadata_source] = assets.terrain_files(project.terrain());
  write_file_atomically(files.map, read_whole_file(map_source));
  write_file_atomically(files.metadata, read_whole_file(metadata_source));
  // The sidecar comes last, so a new one appears only once both terrain copies are written. Each
  // file is replaced on its own: if a later step throws, the earlier files stay. Saving also
  // refreshes the tags of the caller's project.
  project.save(files.sidecar);
  return files;
}

BaseplatePresentation read_baseplate_presentation(const fs::path& metadata_path) {
  const std::string raw = read_whole_file(metadata_path);
  const std::string_view text = strip_bom(raw);
  if (!is_valid_utf8(text)) throw UGCValueError("baseplate metadata is not UTF-8: " + metadata_path.string());
  BaseplatePresentation presentation;
  const auto values = _parse_legacy_environment(text);
  // Metadata that cannot be parsed gives an empty presentation, while an unreadable file or broken
  // UTF-8 throws.
  if (!values) return presentation;
  auto literal_text = [&](const char* key) -> std::optional<std::string> {
    const auto found = values->find(key);
    if (found == values->end() || found->second.kind != SidecarValue::Kind::text) return std::nullopt;
    return found->second.text;
  };
  // skybox_name wins over skybox_texture whenever it is text, even empty text; a value of another
  // kind counts as missing.
  if (auto name = literal_text("skybox_name")) {
    presentation.skybox_name = *name;
  } else if (auto texture = literal_text("skybox_texture")) {
    presentation.skybox_name = *texture;
  }
  if (const auto colors = values->find("ground_colors"); colors != values->end() && colors->second.is_sequence()) {
    const auto& rows = colors->second.items;
    // The limit counts rows examined, not colours accepted, so a skipped row still uses up a
    // place.
    for (std::size_t i = 0; i < rows.size() && i < UGC_GROUND_COLOR_LIMIT; ++i) {
      const SidecarValue& row = rows[i];
      // Malformed rows are skipped here, unlike in color_from_json, where one bad row throws.
      if (!row.is_sequence() || row.items.size() != 4) continue;
      UGCColor color{};
      bool good = true;
      for (std::size_t c = 0; c < 4; ++c) {
        const SidecarValue& component = row.items[c];
        if (component.kind == SidecarValue::Kind::integer) {
          // Wraps to the low byte as the sidecar colours do: 300 becomes 44.
          color[c] = static_cast<std::uint8_t>(component.integer & 0xFF);
        } else if (component.kind == SidecarValue::Kind::boolean) {
          color[c] = component.boolean ? 1 : 0;
        } else if (component.kind == SidecarValue::Kind::real && std::isfinite(component.real) &&
                   std::fabs(component.real) < 9.0e18) {
          color[c] = static_cast<std::uint8_t>(static_cast<long long>(component.real) & 0xFF);
        } else {
          good = false;
        }
      }
      if (good) presentation.ground_colors.push_back(color);
    }
  }
  return presentation;
}

}  // namespace tf
