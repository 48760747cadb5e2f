/*
 * Turns the values read from a map's sidecar files into one MapMetadata record: look, sound,
 * gravity, zones and entities. build_map_metadata drives a Loader through fixed steps that all
 * write to its `meta`: the environment, the general layout, the keys of the active mode, the
 * retail catalogue, then the editor's rows. The order matters, as mode keys replace what the
 * general layout stored and editor rows add to the result. A malformed value is mostly dropped in
 * favour of a default, while a kept position out of range or a layout list past its limit throws
 * MapLayoutError. The stock tables behind the defaults are shared by the whole process, swapped
 * under a mutex and read as immutable snapshots.
 */
#include "world/map_metadata.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/client_text.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "gamedata/constants.h"
#include "gamedata/map_creator.h"
#include "gamedata/text_forms.h"
#include "world/map_catalogue.h"
#include "world/sidecar_reader.h"

namespace tf {

namespace {

using Kind = SidecarValue::Kind;

Logger& logger() {
  return get_logger("server.map_metadata");
}

// These three limits cut a list short without a word, where the layout lists refuse the map. They
// count rows as written, not rows kept: 32 bad colours followed by a good one give no colour at
// all.
constexpr std::size_t MAX_GROUND_COLORS = 32;
constexpr std::size_t MAX_AMBIENT_ROWS = 32;
constexpr std::size_t MAX_AMBIENT_POINTS = 255;
// Largest magnitude normalize_vector3 accepts per component. Ambient points pass the same check,
// so rounding them to int cannot overflow.
constexpr double MAX_DIRECTION = 32767.0;
// Z grows downwards: the bed has a high z, and a spawn volume is stretched towards it by raising
// its upper z extent.
constexpr double MAP_BED_Z = 239.0;

// ---- value conversions --------------------------------------------------------

bool is_plain_int(const SidecarValue& v) {
  // Booleans are a kind of their own, so `true` is not taken for the colour 1 or for a channel
  // value.
  return v.kind == Kind::integer;
}

// Reads numeric text, taking the words for NaN and infinity itself before the number parser sees
// the rest. "-Inf" is lowered to "-inf", the sign is noted and cut from `body`, and the result is
// minus infinity. The result may therefore be non-finite, and callers have to test for that.
std::optional<double> text_to_real(std::string_view raw) {
  const std::string text = text_forms::lower(text_forms::strip(raw));
  std::string_view body = text;
  const bool negative = !body.empty() && body.front() == '-';
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
  if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (body == "inf" || body == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // The whole text goes to the parser, not `body`, so the sign is kept.
  return text_forms::parse_float(text);
}

// A number the way a float conversion reads it: numbers, truth words and
// numeric text.
std::optional<double> to_real(const SidecarValue& v) {
  switch (v.kind) {
    case Kind::integer:
      return static_cast<double>(v.integer);
    case Kind::real:
      return v.real;
    case Kind::boolean:
      return v.boolean ? 1.0 : 0.0;
    case Kind::text:
      return text_to_real(v.text);
    default:
      return std::nullopt;
  }
}

// A whole number the way an integer conversion reads it: reals truncate,
// text must hold a decimal integer.
std::optional<std::int64_t> to_int(const SidecarValue& v) {
  switch (v.kind) {
    case Kind::integer:
      return v.integer;
    case Kind::boolean:
      return v.boolean ? 1 : 0;
    case Kind::real:
      // Casting a double that does not fit std::int64_t is undefined. The bound sits just below
      // 2^63, about 9.223e18, and NaN and the infinities are turned away first.
      if (!std::isfinite(v.real) || std::abs(v.real) >= 9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(v.real);
    case Kind::text:
      return text_forms::parse_int(text_forms::strip(v.text));
    default:
      return std::nullopt;
  }
}

// The first three items of a list as reals. Non-finite components are
// refused: zone bounds and entity placements need finite numbers.
std::optional<MetaPoint> as_point(const SidecarValue& v) {
  // Items after the third are ignored, and one bad component refuses the whole point.
  if (!v.is_sequence() || v.items.size() < 3) return std::nullopt;
  MetaPoint out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto c = to_real(v.items[i]);
    if (!c || !std::isfinite(*c)) return std::nullopt;
    out[i] = *c;
  }
  return out;
}

// Full width, height and depth, each above zero. A flat or negative box is refused here, so
// centred_zone gets extents whose minimum lies below their maximum.
std::optional<MetaPoint> as_size(const SidecarValue& v) {
  auto size = as_point(v);
  if (!size || !((*size)[0] > 0 && (*size)[1] > 0 && (*size)[2] > 0)) return std::nullopt;
  return size;
}

// The pointer leads into `data` and holds while that map keeps the entry. Null means the key is
// absent; a key present with a none value gives a non-null pointer, and some callers treat the two
// differently.
const SidecarValue* value_of(const SidecarData& data, const std::string& key) {
  const auto it = data.values.find(key);
  return it == data.values.end() ? nullptr : &it->second;
}

// The written form of a value, built only as far as a log line shows it and
// counted beyond: a list of a million items costs its walk, not a line of
// megabytes, and nesting never copies what is already written.
class ReprWriter {
 public:
  // `whole_` counts every piece in full, while `kept_` stops growing at LOG_TEXT_LIMIT + 1 bytes.
  // The guard also keeps the subtraction from wrapping: at its largest, kept_.size() equals the
  // limit and one more byte fits.
  void add(std::string_view piece) {
    whole_ += piece.size();
    if (kept_.size() <= LOG_TEXT_LIMIT) kept_.append(piece.substr(0, LOG_TEXT_LIMIT + 1 - kept_.size()));
  }

  // Recurses through containers in Python's notation. Nested values go straight to add(), so no
  // intermediate string is built for an inner list.
  void value(const SidecarValue& v) {
    switch (v.kind) {
      case Kind::none:
        return add("None");
      case Kind::boolean:
        return add(v.boolean ? "True" : "False");
      case Kind::integer:
        return add(std::to_string(v.integer));
      case Kind::real:
        return add(py_float_repr(v.real));
      case Kind::text:
        return add(py_repr(v.text));
      case Kind::list:
        return items("[", v.items, "]");
      case Kind::tuple:
        // A tuple of one needs its trailing comma, as in (1,), or it would read as a number in
        // brackets.
        return items("(", v.items, v.items.size() == 1 ? ",)" : ")");
      case Kind::set:
        // An empty set cannot be written {}, which is the form of an empty object.
        if (v.items.empty()) return add("set()");
        return items("{", v.items, "}");
      case Kind::object:
        add("{");
        for (std::size_t i = 0; i < v.entries.size(); ++i) {
          if (i) add(", ");
          value(v.entries[i].key);
          add(": ");
          value(v.entries[i].value);
        }
        return add("}");
    }
  }

  std::string shown() const { return log_text_of_prefix(kept_, whole_); }

 private:
  void items(std::string_view open, const std::vector<SidecarValue>& list, std::string_view close) {
    add(open);
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) add(", ");
      value(list[i]);
    }
    add(close);
  }

  // The start of the written form, at most one byte over the log limit.
  std::string kept_;
  // Length in bytes of the full written form, including what was not kept.
  std::size_t whole_ = 0;
};

// A sidecar value as a warning quotes it: its written form, cut as client text is.
std::string sidecar_repr(const SidecarValue& v) {
  ReprWriter writer;
  writer.value(v);
  return writer.shown();
}

// Looks the skybox up by its exact name in the FOG_COLORS constant. A missing table, a missing
// row, a short row or a conversion that throws all come out as no fog colour, so a gap in the game
// data does not stop a map from loading.
std::optional<MetaRgb> fog_of_skybox(const std::string& skybox) {
  try {
    const ConstantValue* row = constants().at("FOG_COLORS").find(skybox);
    if (row == nullptr) return std::nullopt;
    const std::vector<int> rgb = row->int_items();
    if (rgb.size() < 3) return std::nullopt;
    return MetaRgb{rgb[0], rgb[1], rgb[2]};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Lets environment() ask whether a name guessed from the map's file name is a skybox with a usable
// fog colour.
bool fog_table_has(const std::string& skybox) {
  return fog_of_skybox(skybox).has_value();
}

// ---- zones ----------------------------------------------------------------------

MapZone centred_zone(std::string kind, int team, const MetaPoint& centre, const MetaPoint& size,
                     std::string item) {
  // The extents are offsets from the centre, a minimum and a maximum for x, then y, then z. A size
  // of (10, 20, 6) gives {-5, 5, -10, 10, -3, 3}.
  MapZone zone;
  zone.kind = std::move(kind);
  zone.team = team;
  zone.x = centre[0];
  zone.y = centre[1];
  zone.z = centre[2];
  zone.extents = {-size[0] / 2, size[0] / 2, -size[1] / 2, size[1] / 2, -size[2] / 2, size[2] / 2};
  zone.item = std::move(item);
  return zone;
}

// Names the file that supplied a key, for error messages, with a placeholder when no source was
// recorded for it.
std::string file_of(const SidecarData& data, const std::string& key) {
  const auto source = data.key_sources.find(key);
  return source == data.key_sources.end() ? std::string("<sidecar>") : source->second.string();
}

// A kept point or size must lie within MAP_LAYOUT_LIMIT; beyond it the map is
// refused, naming the field as its author finds it and the file that set `key`.
void require_layout_range(const SidecarData& data, const std::string& key, const std::string& field,
                          const MetaPoint& p) {
  // The limit itself is allowed. Callers run this after as_point or as_size, so a malformed row is
  // skipped while a well-formed but distant one refuses the map.
  if (std::all_of(p.begin(), p.end(), [](double c) { return std::abs(c) <= MAP_LAYOUT_LIMIT; })) return;
  throw MapLayoutError(fmt::format(
      "{} in {} is out of range: ({}, {}, {}); each coordinate and size must be at most {:.0f} in "
      "magnitude",
      field, file_of(data, key), py_float_repr(p[0]), py_float_repr(p[1]), py_float_repr(p[2]),
      MAP_LAYOUT_LIMIT));
}

// A list past its limit refuses the map, naming the row (or the key) that
// went past it.
[[noreturn]] void refuse_count(const SidecarData& data, const std::string& key, const std::string& field,
                               std::size_t limit, std::string_view what) {
  throw MapLayoutError(fmt::format("{} in {} is past the limit: a map may hold at most {} {}", field,
                                   file_of(data, key), limit, what));
}

// A list that already holds `kept` rows takes one more only below its limit.
void require_room(const SidecarData& data, const std::string& key, const std::string& field, std::size_t kept,
                  std::size_t limit, std::string_view what) {
  // Runs before the row is stored, so `kept` excludes it: with a limit of 8, the eighth row sees 7
  // and passes, and the ninth sees 8 and is refused.
  if (kept >= limit) refuse_count(data, key, field, limit, what);
}

// These phrases end the sentence of refuse_count, after "a map may hold at most N".
constexpr std::string_view TEAM_SPAWN_AREAS = "spawn areas of a team";
constexpr std::string_view TEAM_BASES = "bases of a team";
constexpr std::string_view NEUTRAL_BASES = "neutral bases";
constexpr std::string_view DIAMOND_BASES = "diamond bases";
constexpr std::string_view BOMB_POINTS = "bomb points";

// Any type other than ammo and health reads as a block crate; the callers here pass just those
// three types.
std::string_view crate_points(int type) {
  if (type == AMMO_CRATE) return "ammo crate points";
  if (type == HEALTH_CRATE) return "health crate points";
  return "block crate points";
}

// Spawn-area rows [centre, size]: the volume reaches down to the bed, so a
// body placed in it falls onto whatever ground lies below.
std::vector<MapZone> spawn_area_zones(const SidecarData& data, const std::string& key, int team) {
  // Rows that are malformed are skipped and do not count towards the limit. Messages use the row's
  // index in the file, so they point at the right row even after earlier ones were dropped.
  std::vector<MapZone> zones;
  const SidecarValue* rows = value_of(data, key);
  if (rows == nullptr || !rows->is_sequence()) return zones;
  for (std::size_t i = 0; i < rows->items.size(); ++i) {
    const SidecarValue& row = rows->items[i];
    if (!row.is_sequence() || row.items.size() < 2) continue;
    const auto centre = as_point(row.items[0]);
    const auto size = as_size(row.items[1]);
    if (!centre || !size) continue;
    require_layout_range(data, key, fmt::format("{}[{}] centre", key, i), *centre);
    require_layout_range(data, key, fmt::format("{}[{}] size", key, i), *size);
    require_room(data, key, fmt::format("{}[{}]", key, i), zones.size(), MAP_MAX_TEAM_ZONES,
                 TEAM_SPAWN_AREAS);
    // The zone's item is the bare key, without the row index that parallel_zones puts in its
    // labels.
    MapZone zone = centred_zone("spawn", team, *centre, *size, key);
    // extents[5] is the downward z offset. With a centre at z 200 and a height of 20, half the
    // height is 10 but the bed is 39 away, so the volume ends at z 239. At z 235 the bed is just 4
    // away and the written half height of 10 stays.
    zone.extents[5] = std::max((*size)[2] / 2, MAP_BED_Z - (*centre)[2]);
    zones.push_back(std::move(zone));
  }
  return zones;
}

// One zone from a point key and a size key, or nothing unless both are present and well formed.
std::optional<MapZone> single_zone(const SidecarData& data, const std::string& point_key,
                                   const std::string& size_key, std::string kind, int team) {
  const SidecarValue* point = value_of(data, point_key);
  const SidecarValue* size = value_of(data, size_key);
  if (point == nullptr || size == nullptr) return std::nullopt;
  const auto centre = as_point(*point);
  const auto extent = as_size(*size);
  if (!centre || !extent) return std::nullopt;
  // The two keys may come from different files, so each is checked under its own name and the
  // error quotes the right one.
  require_layout_range(data, point_key, point_key, *centre);
  require_layout_range(data, size_key, size_key, *extent);
  return centred_zone(std::move(kind), team, *centre, *extent, point_key);
}

// A zone together with its row in the source lists. After skipped rows this differs from its place
// in the result, and diamonds() needs it to find the matching capacity.
struct IndexedZone {
  std::size_t index = 0;
  MapZone zone;
};

// Parallel lists of centres and sizes, paired up to the shorter one; a bad
// pair is skipped but keeps its index for the label and the team.
template <class TeamOf>
std::vector<IndexedZone> parallel_zones(const SidecarData& data, const std::string& point_key,
                                        const std::string& size_key, const std::string& kind,
                                        std::string_view what, TeamOf team_of) {
  // Stays empty if either list is missing or is not a sequence.
  std::vector<IndexedZone> zones;
  const SidecarValue* points = value_of(data, point_key);
  const SidecarValue* sizes = value_of(data, size_key);
  if (points == nullptr || sizes == nullptr || !points->is_sequence() || !sizes->is_sequence()) return zones;
  // Three centres with two sizes give two pairs; the third centre is ignored without a warning.
  const std::size_t count = std::min(points->items.size(), sizes->items.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto centre = as_point(points->items[i]);
    const auto size = as_size(sizes->items[i]);
    if (!centre || !size) continue;
    const std::string label = fmt::format("{}[{}]", point_key, i);
    require_layout_range(data, point_key, label, *centre);
    require_layout_range(data, size_key, fmt::format("{}[{}]", size_key, i), *size);
    require_room(data, point_key, label, zones.size(), MAP_MAX_LAYOUT_ROWS, what);
    // team_of gets the row index of the file, not the count of zones so far, so a skipped row does
    // not shift the teams of those after it.
    zones.push_back({i, centred_zone(kind, team_of(i), *centre, *size, label)});
  }
  return zones;
}

// Well-formed points in file order. Skipped items leave no gap in the result and do not count
// towards `limit`.
std::vector<MetaPoint> point_list(const SidecarData& data, const std::string& key, std::size_t limit,
                                  std::string_view what) {
  std::vector<MetaPoint> out;
  const SidecarValue* value = value_of(data, key);
  if (value == nullptr || !value->is_sequence()) return out;
  for (std::size_t i = 0; i < value->items.size(); ++i) {
    const auto p = as_point(value->items[i]);
    if (!p) continue;
    const std::string field = fmt::format("{}[{}]", key, i);
    require_layout_range(data, key, field, *p);
    require_room(data, key, field, out.size(), limit, what);
    out.push_back(*p);
  }
  return out;
}

// ---- stock tables -----------------------------------------------------------------

std::mutex stock_mutex;
// Callers hold stock_mutex while they use the returned reference. The slot starts with a
// default-constructed table set and is replaced by non-null ones, so readers need no null check.
std::shared_ptr<const StockMapTables>& stock_slot() {
  static std::shared_ptr<const StockMapTables> tables = std::make_shared<const StockMapTables>();
  return tables;
}

// The returned pointer leads into the map, so a caller keeps the table snapshot alive for as long
// as it uses the value.
template <class Map>
const typename Map::mapped_type* lookup(const Map& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Accepts a letter or digit followed by at most `max_tail` characters that are letters, digits or
// listed in `extra`. A tail of 62 allows names of up to 63 characters. No caller lists a slash or
// a backslash and the first character cannot be a dot, so an accepted name cannot act as a path to
// another folder.
bool matches_name_pattern(std::string_view text, std::size_t max_tail, std::string_view extra) {
  if (text.empty() || !std::isalnum(static_cast<unsigned char>(text.front()))) return false;
  if (text.size() - 1 > max_tail) return false;
  // The cast to unsigned char is needed because std::isalnum is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  return std::all_of(text.begin() + 1, text.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

// ---- loading steps ----------------------------------------------------------------

struct Loader {
  // Members are initialised in the order they are declared, so map_name has to stay declared
  // before map_key, which is computed from it. The stock snapshot is taken at construction too.
  Loader(const std::filesystem::path& path, std::string_view active_mode)
      : map_path(path),
        mode(map_catalogue::canonical_mode_code(active_mode)),
        map_name(path.stem().string()),
        map_key(casefold_map_name(map_name)) {}

  // A reference: the path passed in must outlive the loader.
  const std::filesystem::path& map_path;
  // Canonical short code of the active mode, so the comparisons below need a single spelling.
  std::string mode;
  std::string map_name;
  // Casefolded name used for the stock tables and the retail catalogue; map_name keeps the file's
  // own spelling.
  std::string map_key;
  SidecarData data;
  // Held for the whole load, so pointers from lookup() stay valid even if new tables are installed
  // meanwhile.
  std::shared_ptr<const StockMapTables> stock = stock_map_tables();
  MapMetadata meta;
  std::map<int, std::size_t> crate_counts;  // entity type -> crates kept so far

  // Names the first sidecar file read, or says that the values come from stock tables and defaults
  // alone.
  std::string source_text() const { return meta.source ? meta.source->string() : "<stock inference>"; }
  const SidecarValue* get(const std::string& key) const { return value_of(data, key); }
  // True if the key was set by a file with exactly this extension, dot included; a key with no
  // recorded source gives false.
  bool from_file_with_extension(const std::string& key, std::string_view extension) const {
    const auto it = data.key_sources.find(key);
    return it != data.key_sources.end() && it->second.extension() == extension;
  }

  // Fills the look, sound and gravity fields. The skybox is settled first, because the fog colour
  // and the default ambience depend on it.
  void environment() {
    std::optional<std::string> skybox;
    // The first of the three keys that is present decides. If its value is refused, the later keys
    // are not tried and the search goes on in the stock tables.
    for (const char* key : {"skybox_name", "skybox_texture", "skybox"}) {
      const SidecarValue* value = get(key);
      if (value == nullptr) continue;
      skybox = normalize_skybox_name(*value);
      if (!skybox)
        logger().warning("Ignoring unsafe skybox name {} in {}", sidecar_repr(*value), source_text());
      break;
    }
    if (!skybox) {
      // The stock skybox of the map comes first. Otherwise the map's own name is tried: a map file
      // with the stem Foo gets "Foo.txt" if that name has a fog colour.
      if (const std::string* stock_skybox = lookup(stock->map_skyboxes, map_key)) {
        skybox = *stock_skybox;
      } else if (fog_table_has(map_name + ".txt")) {
        skybox = map_name + ".txt";
      }
    }
    meta.skybox_name = skybox;

    if (const SidecarValue* fog = get("fog_color")) meta.fog_color = normalize_rgb(*fog);
    if (skybox) {
      // Here the skybox comes from a .ugc file and the fog from a .txt file, so the colour was not
      // set alongside the skybox. The stock fog of the skybox then replaces it; if the skybox has
      // none, the file's colour stays.
      const bool legacy_pair =
          from_file_with_extension("skybox_name", ".ugc") && from_file_with_extension("fog_color", ".txt");
      if (!meta.fog_color || legacy_pair) {
        if (auto stock_fog = fog_of_skybox(*skybox)) meta.fog_color = stock_fog;
      }
    }

    // Assigned only when the colour is valid, so a bad value leaves the default in place. The
    // optional light colours further down are emptied by a bad value instead.
    if (const SidecarValue* v = get("static_light_color0")) {
      if (auto rgb = normalize_rgb(*v)) meta.static_light_colors[0] = *rgb;
    }
    if (const SidecarValue* v = get("static_light_color1")) {
      if (auto rgb = normalize_rgb(*v)) meta.static_light_colors[1] = *rgb;
    }
    // Has to run after meta.skybox_name is set, since the default sound may be chosen by skybox.
    ambience();
    if (const SidecarValue* v = get("ambient_light_intensity")) {
      // Numeric text is not converted here, unlike for gravity. NaN fails both range comparisons
      // and leaves the field as it was.
      if (v->is_number()) {
        const double intensity = v->kind == Kind::integer ? static_cast<double>(v->integer) : v->real;
        if (intensity >= 0.0 && intensity <= 4.0) meta.ambient_light_intensity = intensity;
      }
    }

    // A gravity key in the sidecar rules out the stock value even when it cannot be read: the text
    // "abc" gives 1.0, not the gravity of the stock map.
    if (const SidecarValue* v = get("gravity")) {
      meta.gravity = canonical_gravity(*v, 1.0);
    } else if (const double* stock_gravity = lookup(stock->map_gravity, map_key)) {
      meta.gravity = canonical_gravity(*stock_gravity, 1.0);
    }
    // Stock spawn rectangles go to a separate fallback field and do not mix with the zones read by
    // layout().
    if (const auto* rects = lookup(stock->spawn_rects, map_key)) {
      meta.fallback_spawn_regions[TEAM1] = rects->first;
      meta.fallback_spawn_regions[TEAM2] = rects->second;
    }
    if (const SidecarValue* v = get("light_color")) meta.light_color = normalize_rgb(*v);
    if (const SidecarValue* v = get("back_light_color")) meta.back_light_color = normalize_rgb(*v);
    if (const SidecarValue* v = get("ambient_light_color")) meta.ambient_light_color = normalize_rgb(*v);
    if (const SidecarValue* v = get("light_direction")) meta.light_direction = normalize_vector3(*v);
    if (const SidecarValue* v = get("back_light_direction"))
      meta.back_light_direction = normalize_vector3(*v);
    if (const SidecarValue* v = get("ground_colors")) meta.ground_colors = normalize_ground_colors(*v);
  }

  // Reads the listed sounds and falls back to one default sound if no row survives, whether the
  // list was absent, empty or refused row by row.
  void ambience() {
    const SidecarValue* rows = get("ambient_sounds");
    if (rows != nullptr && rows->is_sequence()) {
      const std::size_t count = std::min(rows->items.size(), MAX_AMBIENT_ROWS);
      for (std::size_t i = 0; i < count; ++i) {
        if (auto sound = ambient_row(rows->items[i])) meta.ambient_sounds.push_back(std::move(*sound));
      }
    }
    if (meta.ambient_sounds.empty()) {
      // Without installed stock tables there is no resource to name.
      std::string fallback = default_ambient_sound(map_name, meta.skybox_name);
      // No points and no attenuation, the same defaults that ambient_row gives a row holding just
      // a name.
      if (!fallback.empty())
        meta.ambient_sounds.push_back(MapAmbientSound{std::move(fallback), {}, 1.0, 0.0});
    }
  }

  // A row is [name, points, volume, attenuation], with everything after the name optional. A
  // refused row is left out without affecting the others.
  static std::optional<MapAmbientSound> ambient_row(const SidecarValue& row) {
    if (!row.is_sequence() || row.items.empty()) return std::nullopt;
    MapAmbientSound sound;
    auto name = normalize_ambient_name(row.items[0]);
    if (!name) {
      logger().warning("Ignoring unknown/unsafe ambient resource {}", sidecar_repr(row.items[0]));
      return std::nullopt;
    }
    sound.name = std::move(*name);
    if (row.items.size() > 1 && row.items[1].is_sequence()) {
      const auto& points = row.items[1].items;
      const std::size_t count = std::min(points.size(), MAX_AMBIENT_POINTS);
      for (std::size_t i = 0; i < count; ++i) {
        // Bad points are dropped one at a time. If none is left, the sound counts as having no
        // position, which also changes its default attenuation below.
        if (auto p = normalize_vector3(points[i]))
          sound.points.push_back({static_cast<int>(py_round((*p)[0])), static_cast<int>(py_round((*p)[1])),
                                  static_cast<int>(py_round((*p)[2]))});
      }
    }
    // A missing volume takes the default, but one that is present and unreadable empties the
    // optional and refuses the row. Attenuation works the same way.
    std::optional<double> volume = 1.0;
    if (row.items.size() > 2) volume = to_real(row.items[2]);
    // A sound without points does not fade with distance by default; one with points gets 1.0.
    std::optional<double> attenuation = sound.points.empty() ? 0.0 : 1.0;
    if (row.items.size() > 3) attenuation = to_real(row.items[3]);
    if (!volume || !attenuation) return std::nullopt;
    // Written as a negated range so that NaN, which fails every comparison, is refused as well.
    if (!(*volume >= 0.0 && *volume <= 4.0) || !(*attenuation >= 0.0 && *attenuation <= 16.0))
      return std::nullopt;
    sound.volume = *volume;
    sound.attenuation = *attenuation;
    return sound;
  }

  // Reads the layout keys that do not depend on the active mode. mode_layouts() and editor_rows()
  // later replace or extend what is stored here.
  void layout() {
    static constexpr struct {
      const char* key;
      int type;
      const char* kind;
      const char* item;
    } CRATES[] = {{"ammo_crate_drop_points", AMMO_CRATE, "ammo", "legacy_ammo_drop"},
                  {"health_crate_drop_points", HEALTH_CRATE, "health", "legacy_health_drop"},
                  {"block_crate_drop_points", BLOCK_CRATE, "block", "legacy_block_drop"}};
    for (const auto& crate : CRATES) {
      const auto points = point_list(data, crate.key, MAP_MAX_CRATE_POINTS, crate_points(crate.type));
      for (const MetaPoint& p : points)
        meta.entities.push_back(
            MapEntitySpec{crate.type, crate.kind, p[0], p[1], p[2], crate.item, std::nullopt});
      // Seeds the counters that editor_row() continues, so the crate limit holds for the file's
      // points and the editor's rows together.
      crate_counts[crate.type] = points.size();
    }
    static constexpr struct {
      int team;
      const char* word;
    } TEAMS[] = {{TEAM1, "one"}, {TEAM2, "two"}};
    for (const auto& team : TEAMS) {
      // Gives keys such as "team_one_spawn_area" and "team_two_base_point".
      const std::string prefix = fmt::format("team_{}_", team.word);
      meta.spawn_zones[team.team] = spawn_area_zones(data, prefix + "spawn_area", team.team);
      if (auto base = single_zone(data, prefix + "base_point", prefix + "base_w_h_d", "base", team.team))
        meta.base_zones[team.team].push_back(std::move(*base));
      // Missing or unreadable gives 0, a negative value is raised to 0, and one too large for int
      // is capped, so the narrowing cast cannot wrap.
      std::int64_t min_destruction = 0;
      if (const SidecarValue* v = get(prefix + "min_destruction")) min_destruction = to_int(*v).value_or(0);
      meta.base_min_destruction[team.team] =
          static_cast<int>(std::clamp<std::int64_t>(min_destruction, 0, std::numeric_limits<int>::max()));
    }
    for (IndexedZone& z : parallel_zones(data, "mh_base_points", "mh_base_w_h_d", "base", NEUTRAL_BASES,
                                         [](std::size_t) { return TEAM_NEUTRAL; }))
      meta.neutral_base_zones.push_back(std::move(z.zone));
    // The occupation base belongs to team two. If this key gives none, editor_row() may still fill
    // it in occupation mode.
    meta.occupation_base_zone =
        single_zone(data, "occupation_base_point", "occupation_base_w_h_d", "base", TEAM2);
    meta.occupation_bomb_points =
        point_list(data, "occupation_bomb_points", MAP_MAX_LAYOUT_ROWS, BOMB_POINTS);
    diamonds();
  }

  // Combines four parallel lists. Points and sizes are required for a zone, while the team and the
  // capacity have defaults and their lists may be missing or shorter.
  void diamonds() {
    const SidecarValue* teams = get("diamond_base_teams");
    const SidecarValue* capacities = get("diamond_base_capacity");
    // Nothing if the list is absent, too short or holds an unreadable entry; the callers then
    // choose the default.
    const auto nth = [](const SidecarValue* list, std::size_t i) -> std::optional<std::int64_t> {
      if (list == nullptr || !list->is_sequence() || i >= list->items.size()) return std::nullopt;
      return to_int(list->items[i]);
    };
    const auto team_of = [&](std::size_t i) {
      const auto team = nth(teams, i);
      // Team numbers other than the three known ones become neutral, so no zone carries an unknown
      // team.
      if (team && (*team == TEAM1 || *team == TEAM2 || *team == TEAM_NEUTRAL)) return static_cast<int>(*team);
      return TEAM_NEUTRAL;
    };
    for (IndexedZone& z :
         parallel_zones(data, "diamond_base_points", "diamond_base_w_h_d", "base", DIAMOND_BASES, team_of)) {
      // Uses the source row, not the position in the result. If row 0 is malformed, the first kept
      // zone has index 1 and takes the second capacity.
      const auto capacity = nth(capacities, z.index);
      meta.diamond_base_zones.push_back(std::move(z.zone));
      // Pushed together with the zone, so both vectors keep the same length and order. A missing
      // capacity is 1, and values below 1 are raised to it.
      meta.diamond_base_capacities.push_back(static_cast<int>(
          std::clamp<std::int64_t>(capacity.value_or(1), 1, std::numeric_limits<int>::max())));
    }
  }

  // Notes which key filled each family of zones, for the summary line. It runs after layout() and
  // before mode_layouts(), which overwrites the entries of the families it replaces.
  void layout_sources() {
    if (!meta.spawn_zones[TEAM1].empty())
      meta.layout_sources[fmt::format("spawn{}", TEAM1)] = "team_one_spawn_area";
    if (!meta.spawn_zones[TEAM2].empty())
      meta.layout_sources[fmt::format("spawn{}", TEAM2)] = "team_two_spawn_area";
    if (!meta.base_zones[TEAM1].empty())
      meta.layout_sources[fmt::format("base{}", TEAM1)] = "team_one_base_point";
    if (!meta.base_zones[TEAM2].empty())
      meta.layout_sources[fmt::format("base{}", TEAM2)] = "team_two_base_point";
    if (!meta.neutral_base_zones.empty()) meta.layout_sources["neutral"] = "mh_base_points";
    if (meta.occupation_base_zone) meta.layout_sources["occupation"] = "occupation_base_point";
    if (!meta.diamond_base_zones.empty()) meta.layout_sources["diamond"] = "diamond_base_points";
  }

  // Applies the keys that belong to the active mode. They replace the general zones just where
  // they yield usable ones; otherwise the result of layout() stands.
  void mode_layouts() {
    if (mode == "ctf" || mode == "cctf") {
      // Row 0 is team one and any later row is team two, until the two zones actually used are
      // given their teams below.
      auto zones = parallel_zones(data, "ctf_base_points", "ctf_base_w_h_d", "base", "flag bases",
                                  [](std::size_t i) { return i == 0 ? TEAM1 : TEAM2; });
      // Both teams need a flag base, so a single usable row changes nothing. Zones after the
      // second are not used.
      if (zones.size() >= 2) {
        // A zone takes the team of the list it lands in, even when row 0 was
        // the bad one.
        zones[0].zone.team = TEAM1;
        zones[1].zone.team = TEAM2;
        // Assignment drops the bases read from team_one_base_point; they are not kept beside the
        // flag bases.
        meta.base_zones[TEAM1] = {zones[0].zone};
        meta.base_zones[TEAM2] = {zones[1].zone};
        meta.layout_sources[fmt::format("base{}", TEAM1)] = "ctf_base_points";
        meta.layout_sources[fmt::format("base{}", TEAM2)] = "ctf_base_points";
      }
    } else if (mode == "tc") {
      auto zones = parallel_zones(data, "tc_base_points", "tc_base_w_h_d", "base", NEUTRAL_BASES,
                                  [](std::size_t) { return TEAM_NEUTRAL; });
      if (!zones.empty()) {
        // Cleared just when there are territory zones to put in, so the mh_base_points zones
        // remain as a fallback.
        meta.neutral_base_zones.clear();
        for (IndexedZone& z : zones) meta.neutral_base_zones.push_back(std::move(z.zone));
        meta.layout_sources["neutral"] = "tc_base_points";
      }
    } else if (mode == "oc") {
      for (const auto& [team, key] :
           {std::pair{TEAM1, "oc_team_one_spawn_area"}, std::pair{TEAM2, "oc_team_two_spawn_area"}}) {
        auto zones = spawn_area_zones(data, key, team);
        // The teams are handled separately: one may use its occupation areas while the other keeps
        // its general ones.
        if (zones.empty()) continue;
        meta.spawn_zones[team] = std::move(zones);
        meta.layout_sources[fmt::format("spawn{}", team)] = key;
      }
    } else if (mode == "zom") {
      // In this mode team two are the survivors and team one the zombies. Survivor areas replace
      // team two's list, while zombie areas are added to team one's.
      auto survivors = spawn_area_zones(data, "survivor_spawn_area", TEAM2);
      if (!survivors.empty()) {
        meta.spawn_zones[TEAM2] = std::move(survivors);
        meta.layout_sources[fmt::format("spawn{}", TEAM2)] = "survivor_spawn_area";
      }
      auto zombies = spawn_area_zones(data, "zombie_spawn_area", TEAM1);
      if (!zombies.empty()) {
        std::vector<MapZone>& team_one = meta.spawn_zones[TEAM1];
        // Has to be read before the insert, after which the list is never empty and the label
        // would be wrong.
        const bool older = !team_one.empty();
        // Put in front of the older areas; together they count.
        if (zombies.size() + team_one.size() > MAP_MAX_TEAM_ZONES)
          refuse_count(data, "zombie_spawn_area", "zombie_spawn_area", MAP_MAX_TEAM_ZONES, TEAM_SPAWN_AREAS);
        // Two zombie areas and three older ones give the order z0, z1, o0, o1, o2.
        team_one.insert(team_one.begin(), zombies.begin(), zombies.end());
        meta.layout_sources[fmt::format("spawn{}", TEAM1)] =
            older ? "zombie_spawn_area+team_one_spawn_area" : "zombie_spawn_area";
      }
    }
  }

  // Records the modes the retail catalogue lists for this map and warns when the active one is
  // marked invalid. It is advice only: the map still loads, and a map the catalogue does not know
  // is passed over.
  void catalogue() {
    const auto rows = map_catalogue::retail_map_catalogue(map_path.parent_path());
    const auto it = rows->find(map_key);
    if (it == rows->end()) return;
    const map_catalogue::RetailMapRow& row = it->second;
    meta.retail_modes = row.valid_modes;
    // The catalogue is checked under "ctf" for the "cctf" mode, while the warning still prints the
    // mode that is active.
    const std::string checked = mode == "cctf" ? "ctf" : mode;
    static constexpr std::string_view CHECKED[] = {"ctf", "tdm", "dem", "dia", "mh", "oc",
                                                   "tc",  "vip", "zom", "tut", "ugc"};
    if (std::find(std::begin(CHECKED), std::end(CHECKED), checked) == std::end(CHECKED)) return;
    // The warning needs an explicit entry among the invalid modes; a mode missing from both lists
    // is not reported.
    if (std::find(row.invalid_modes.begin(), row.invalid_modes.end(), checked) == row.invalid_modes.end())
      return;
    std::string valid;
    for (const std::string& m : row.valid_modes) valid += (valid.empty() ? "" : ",") + m;
    logger().warning("Retail catalogue lists {} as invalid for mode {} (valid: {})", escape_control(map_name),
                     mode, valid.empty() ? "none" : log_text(valid));
  }

  // False when the rows are malformed and the record must be returned as it is.
  bool editor_rows() {
    // Reads the rows placed in the map editor, after the other layout steps, so that they add to
    // those zones.
    const SidecarValue* rows = get("ugc_entities");
    // Having no editor rows is normal, and the load goes on to its summary.
    if (rows == nullptr) return true;
    if (!rows->is_sequence()) {
      logger().warning("Ignoring malformed ugc_entities in {}", source_text());
      return false;
    }
    // Counts the rows as written, including those that would be skipped, and in every mode. The
    // check comes before any row is applied, and the index in the message is the first row past
    // the limit, since rows count from 0.
    if (rows->items.size() > MAP_MAX_EDITOR_ROWS)
      refuse_count(data, "ugc_entities", fmt::format("ugc_entities[{}]", MAP_MAX_EDITOR_ROWS),
                   MAP_MAX_EDITOR_ROWS, "editor rows");
    for (std::size_t i = 0; i < rows->items.size(); ++i) editor_row(rows->items[i], i);
    return true;
  }

  // Decides whether a row belongs to the active mode. No mode, a none value, blank text and the
  // words "nor", "all" and "any" fit every mode; a mode that is not text fits none.
  bool row_applies(const SidecarValue& row) const {
    const SidecarValue* row_mode = row.find("mode");
    if (row_mode == nullptr || row_mode->kind == Kind::none) return true;
    if (row_mode->kind != Kind::text) return false;
    const std::string code = text_forms::lower(text_forms::strip(row_mode->text));
    if (code.empty() || code == "nor" || code == "all" || code == "any") return true;
    // Both sides are canonical codes, so a row marked " Occupation " matches the active mode "oc".
    return map_catalogue::canonical_mode_code(code) == mode;
  }

  // Turns one editor row into a crate, a bomb point, a flare block or a zone, tried in that order.
  // Rows with a missing field, another mode or an unknown item are skipped without a warning.
  void editor_row(const SidecarValue& row, std::size_t index) {
    if (!row.is_object()) return;
    const SidecarValue* item_value = row.find("item");
    const SidecarValue* position_value = row.find("position");
    if (item_value == nullptr || item_value->kind != Kind::text || position_value == nullptr) return;
    const auto position = as_point(*position_value);
    if (!position || !row_applies(row)) return;
    // Lowered but not trimmed, so an item name with spaces around it matches none of the literal
    // names below.
    const std::string item = text_forms::lower(item_value->text);
    const auto [x, y, z] = *position;
    // Only a row that yields something is held to the layout range and counts.
    const auto kept = [&] {
      require_layout_range(data, "ugc_entities", fmt::format("ugc_entities[{}] position", index), *position);
    };
    // The map creator opens every project its editor keeps, however many
    // rows of a kind it holds; its mode places no crates and plays no
    // objectives, so only the rows' own limit holds there.
    const auto room = [&](std::size_t held, std::size_t limit, std::string_view what) {
      if (mode == "ugc") return;
      require_room(data, "ugc_entities", fmt::format("ugc_entities[{}]", index), held, limit, what);
    };

    static constexpr struct {
      const char* item;
      int type;
      const char* kind;
    } CRATES[] = {{"ugc_ammo_drop", AMMO_CRATE, "ammo"},
                  {"ugc_health_drop", HEALTH_CRATE, "health"},
                  {"ugc_block_drop", BLOCK_CRATE, "block"}};
    for (const auto& crate : CRATES) {
      if (item == crate.item) {
        kept();
        // The post-increment passes the number of crates held before this one, which is what
        // require_room expects. The counter starts from the points that layout() stored.
        room(crate_counts[crate.type]++, MAP_MAX_CRATE_POINTS, crate_points(crate.type));
        meta.entities.push_back(MapEntitySpec{crate.type, crate.kind, x, y, z, item, std::nullopt});
        return;
      }
    }
    if (item == "ugc_bomb_drop") {
      kept();
      // Shares its list, and so its limit, with the occupation_bomb_points key.
      room(meta.occupation_bomb_points.size(), MAP_MAX_LAYOUT_ROWS, BOMB_POINTS);
      meta.occupation_bomb_points.push_back(*position);
      return;
    }
    // Four spellings give the same entity kind, and the entity keeps the spelling used. No count
    // beyond the limit on editor rows applies to them.
    if (item == "flare_block" || item == "flareblock" || item == "glowblock" || item == "static_flare") {
      const SidecarValue* color = row.find("color");
      const auto rgb = color ? normalize_rgb(*color) : std::nullopt;
      // A flare without a usable colour yields nothing, so its position is not held to the layout
      // range either.
      if (!rgb) return;
      kept();
      meta.entities.push_back(MapEntitySpec{FLARE_BLOCK, "static_flare", x, y, z, item, rgb});
      return;
    }
    const auto item_id = ugc_item_for_image(item);
    if (!item_id) return;
    const auto extent = ugc_zone_size(*item_id);
    const auto team = ugc_entity_team(*item_id);
    // The item needs a known zone size and a team as well as an id; otherwise the row places no
    // zone.
    if (!extent || !team) return;
    // Found by substring. A name that contains both words is treated as a spawn, because that is
    // tested first below.
    const bool spawn = item.find("_spawn") != std::string::npos;
    const bool base = item.find("_base") != std::string::npos;
    if (!spawn && !base) return;
    // Spawn zones exist for the two playing teams; a neutral one is dropped before any range or
    // count check.
    if (spawn && *team != TEAM1 && *team != TEAM2) return;
    kept();
    MapZone zone;
    zone.kind = spawn ? "spawn" : "base";
    zone.team = *team;
    zone.x = x;
    zone.y = y;
    zone.z = z;
    // Taken from the item's table as they are. Spawn zones placed here are not stretched down to
    // the bed as those of spawn_area_zones are.
    for (std::size_t i = 0; i < 6; ++i) zone.extents[i] = (*extent)[i];
    zone.item = item;
    if (spawn) {
      room(meta.spawn_zones[*team].size(), MAP_MAX_TEAM_ZONES, TEAM_SPAWN_AREAS);
      meta.spawn_zones[*team].push_back(std::move(zone));
      return;
    }
    if (*team == TEAM1 || *team == TEAM2) {
      room(meta.base_zones[*team].size(), MAP_MAX_TEAM_ZONES, TEAM_BASES);
      // The first team-two base also serves as the occupation base, unless a sidecar key already
      // gave one. The copy has to be made before the next line moves the zone away.
      if (mode == "oc" && *team == TEAM2 && !meta.occupation_base_zone) meta.occupation_base_zone = zone;
      meta.base_zones[*team].push_back(std::move(zone));
      return;
    }
    room(meta.neutral_base_zones.size(), MAP_MAX_LAYOUT_ROWS, NEUTRAL_BASES);
    // In diamond mode a neutral base goes into both lists, and each has its own limit. The
    // capacity of 1 is pushed with it to keep the capacities in step with the zones.
    if (mode == "dia") {
      room(meta.diamond_base_zones.size(), MAP_MAX_LAYOUT_ROWS, DIAMOND_BASES);
      meta.diamond_base_zones.push_back(zone);
      meta.diamond_base_capacities.push_back(1);
    }
    // The move comes last because the diamond list above needs its own copy.
    meta.neutral_base_zones.push_back(std::move(zone));
  }

  // Writes one log line with what the load ended up with. Layout names the sidecar keys that
  // filled the zones; zones from editor rows show up in the counts but not there.
  void summary() const {
    const auto fog = meta.fog_color ? fmt::format("({}, {}, {})", (*meta.fog_color)[0], (*meta.fog_color)[1],
                                                  (*meta.fog_color)[2])
                                    : std::string("default");
    std::string ambience;
    for (const MapAmbientSound& s : meta.ambient_sounds) ambience += (ambience.empty() ? "" : ",") + s.name;
    std::string layout;
    for (const auto& [family, key] : meta.layout_sources)
      layout += (layout.empty() ? "" : ",") + family + "=" + key;
    logger().info(
        "Loaded map metadata {} (sources {}, official {}, skybox {}, fog {}, ambience {}, static lights {}, "
        "spawn "
        "zones {}/{}, bases {}/{}, neutral bases {}, occupation {}/{}, diamond bases {}, entities {}, layout "
        "{})",
        source_text(), data.files.size(), meta.official_map ? "True" : "False",
        meta.skybox_name.value_or("default"), fog, ambience.empty() ? "none" : ambience,
        meta.static_light_colors.size(), meta.team_spawn_zones(TEAM1).size(),
        meta.team_spawn_zones(TEAM2).size(), meta.team_base_zones(TEAM1).size(),
        meta.team_base_zones(TEAM2).size(), meta.neutral_base_zones.size(),
        meta.occupation_base_zone ? "base" : "fallback", meta.occupation_bomb_points.size(),
        meta.diamond_base_zones.size(), meta.entities.size(), layout.empty() ? "terrain fallback" : layout);
  }
};

}  // namespace

// ---- MapZone and MapMetadata ------------------------------------------------------

std::array<int, 4> MapZone::xy_bounds() const {
  // Returns min x, max x, min y and max y in whole units, cut towards zero: x 10.5 with extents -5
  // and 5 gives 5 and 15. The clamp comes before the cast because converting a double outside the
  // range of int is undefined, and a non-finite edge becomes 0.
  const auto trunc = [](double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int>(std::clamp(v, -2147483648.0, 2147483647.0));
  };
  return {trunc(x + extents[0]), trunc(x + extents[1]), trunc(y + extents[2]), trunc(y + extents[3])};
}

// A team without zones gets a shared empty list, so callers can loop without a check and the
// lookup adds no entry to the map.
const std::vector<MapZone>& MapMetadata::team_spawn_zones(int team) const {
  static const std::vector<MapZone> none;
  const auto it = spawn_zones.find(team);
  return it == spawn_zones.end() ? none : it->second;
}

const std::vector<MapZone>& MapMetadata::team_base_zones(int team) const {
  static const std::vector<MapZone> none;
  const auto it = base_zones.find(team);
  return it == base_zones.end() ? none : it->second;
}

// ---- stock tables -------------------------------------------------------------------

std::shared_ptr<const StockMapTables> stock_map_tables() {
  // Hands out a shared pointer copied under the lock. A holder keeps its version of the tables
  // even after newer ones are installed.
  std::lock_guard lock(stock_mutex);
  return stock_slot();
}

void install_stock_map_tables(StockMapTables tables) {
  // Built before the lock is taken, so readers wait for the pointer assignment and not for the
  // construction of the tables.
  auto installed = std::make_shared<const StockMapTables>(std::move(tables));
  std::lock_guard lock(stock_mutex);
  stock_slot() = std::move(installed);
}

// Map names have to pass through this before a lookup in the per-map tables or the retail
// catalogue, whose keys are casefolded.
std::string casefold_map_name(std::string_view name) {
  return text_forms::lower(name);
}

// ---- validators ---------------------------------------------------------------------

double canonical_gravity(double value, double fallback) {
  // Accepts values above 0 and up to 8; anything else, NaN included, becomes the fallback.
  double g = (std::isfinite(value) && value > 0.0 && value <= 8.0) ? value : fallback;
  // Rounds to the nearest 1/64: 0.8 is 51.2 steps, so it becomes 51/64, or 0.796875. A value of
  // 0.005 is 0.32 steps and rounds to 0, which the next check replaces with the fallback.
  g = std::floor(g * 64.0 + 0.5) / 64.0;
  // A positive value below half a step would round to no gravity at all,
  // outside the range the field promises.
  if (!(g > 0.0)) return fallback;
  return g;
}

// Also takes booleans and numeric text, through to_real; a value that cannot be read counts as the
// fallback.
double canonical_gravity(const SidecarValue& value, double fallback) {
  const auto g = to_real(value);
  return canonical_gravity(g ? *g : fallback, fallback);
}

std::optional<std::string> normalize_skybox_name(std::string_view value) {
  const std::string_view text = text_forms::strip(value);
  // Five characters is one for the stem plus ".txt". The size test also keeps the subtraction from
  // wrapping on shorter text. The extension has to be in lower case.
  if (text.size() < 5 || text.substr(text.size() - 4) != ".txt") return std::nullopt;
  // The stem may hold up to 63 characters, with spaces, dots, underscores and hyphens after the
  // first.
  if (!matches_name_pattern(text.substr(0, text.size() - 4), 62, " _.-")) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> normalize_skybox_name(const SidecarValue& value) {
  if (value.kind != Kind::text) return std::nullopt;
  return normalize_skybox_name(value.text);
}

// Accepts a packed integer or a list. For the integer, 0xFF8000 splits into 255, 128 and 0.
std::optional<MetaRgb> normalize_rgb(const SidecarValue& value) {
  if (is_plain_int(value)) {
    if (value.integer < 0 || value.integer > 0xFFFFFF) return std::nullopt;
    const auto v = static_cast<int>(value.integer);
    return MetaRgb{(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF};
  }
  if (!value.is_sequence() || value.items.size() < 3) return std::nullopt;
  MetaRgb out{};
  for (std::size_t i = 0; i < 3; ++i) {
    // Channels are converted leniently, so 12.9 reads as 12 and the text "255" as 255. A fourth
    // item is ignored, and one channel outside 0 to 255 refuses the colour.
    const auto c = to_int(value.items[i]);
    if (!c || *c < 0 || *c > 255) return std::nullopt;
    out[i] = static_cast<int>(*c);
  }
  return out;
}

// Stricter than normalize_rgb: a row needs exactly four plain integers from 0 to 255, with no
// conversion from reals or text. A bad row is left out and the later ones move up.
std::vector<std::array<std::uint8_t, 4>> normalize_ground_colors(const SidecarValue& value) {
  std::vector<std::array<std::uint8_t, 4>> out;
  if (!value.is_sequence()) return out;
  const std::size_t count = std::min(value.items.size(), MAX_GROUND_COLORS);
  for (std::size_t i = 0; i < count; ++i) {
    const SidecarValue& row = value.items[i];
    if (!row.is_sequence() || row.items.size() != 4) continue;
    std::array<std::uint8_t, 4> rgba{};
    bool ok = true;
    for (std::size_t k = 0; k < 4 && ok; ++k) {
      const SidecarValue& c = row.items[k];
      ok = is_plain_int(c) && c.integer >= 0 && c.integer <= 255;
      if (ok) rgba[k] = static_cast<std::uint8_t>(c.integer);
    }
    if (ok) out.push_back(rgba);
  }
  return out;
}

// Checks the vector but does not scale it to unit length: the components come back unchanged.
// Ambient sound positions pass through here as well as light directions.
std::optional<std::array<double, 3>> normalize_vector3(const SidecarValue& value) {
  const auto point = as_point(value);
  if (!point) return std::nullopt;
  for (double c : *point)
    if (std::abs(c) > MAX_DIRECTION) return std::nullopt;
  return point;
}

// The name must fit the pattern and also appear, with the same case, in the stock list of sound
// assets. While that list is empty, every name is refused.
std::optional<std::string> normalize_ambient_name(std::string_view value) {
  const std::string_view text = text_forms::strip(value);
  if (!matches_name_pattern(text, 62, "_-")) return std::nullopt;
  const auto tables = stock_map_tables();
  const auto& known = tables->ambient_sound_assets;
  if (std::find(known.begin(), known.end(), text) == known.end()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> normalize_ambient_name(const SidecarValue& value) {
  if (value.kind != Kind::text) return std::nullopt;
  return normalize_ambient_name(value.text);
}

// Tries the map's own sound, then that of its skybox, then the general default. The result may be
// empty, which the caller has to check.
std::string default_ambient_sound(std::string_view map_name, const std::optional<std::string>& skybox_name) {
  const auto tables = stock_map_tables();
  if (const std::string* by_map = lookup(tables->map_ambience, casefold_map_name(map_name))) return *by_map;
  if (skybox_name) {
    // The table is searched under the trimmed, validated skybox name, so an unusable name goes
    // straight to the default.
    if (const auto skybox = normalize_skybox_name(*skybox_name)) {
      if (const std::string* by_skybox = lookup(tables->skybox_ambience, *skybox)) return *by_skybox;
    }
  }
  return tables->default_ambience;
}

// ---- loading --------------------------------------------------------------------------

MapMetadata load_map_metadata(const std::filesystem::path& map_path, std::string_view active_mode) {
  // Nothing is caught here, so a MapLayoutError from the build reaches the caller.
  return build_map_metadata(map_path, active_mode, read_map_sidecars(map_path));
}

// Works on sidecar data already read, and takes it by value so that the loader can own it.
MapMetadata build_map_metadata(const std::filesystem::path& map_path, std::string_view active_mode,
                               SidecarData data) {
  Loader loader(map_path, active_mode);
  MapMetadata& meta = loader.meta;
  // A map is official if the stock skybox table has an entry for its casefolded name; the sidecar
  // files play no part.
  meta.official_map = loader.stock->map_skyboxes.count(loader.map_key) > 0;
  loader.data = std::move(data);
  // Set before the steps run, because their warnings name the source. Without any file it stays
  // empty.
  if (!loader.data.files.empty()) meta.source = loader.data.files.front();
  loader.environment();
  loader.layout();
  loader.layout_sources();
  loader.mode_layouts();
  loader.catalogue();
  // Rows that are not a list end the load early: the zones and settings found so far are still
  // returned, but no summary is logged.
  if (!loader.editor_rows()) return std::move(loader.meta);
  loader.summary();
  // The explicit move is needed because `meta` is a member of a local object, and a plain return
  // would copy it.
  return std::move(loader.meta);
}

}  // namespace tf
