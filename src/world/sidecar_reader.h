#pragma once

// The files authored beside a map: found by name, read as JSON or as the
// older `name = value` assignment text, and merged key by key (the first file
// that defines a key wins). Nothing in them is ever executed: assignment text
// goes through a parser and a literal-only evaluator that knows constants,
// containers and plus and minus between numbers.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tf {

struct SidecarEntry;

// One value read from a sidecar. Lists and tuples are both sequences; a set is
// not. JSON objects and assignment-text mappings are objects (assignment-text
// keys may be any hashable value).
struct SidecarValue {
  enum class Kind { none, boolean, integer, real, text, list, tuple, set, object };

  Kind kind = Kind::none;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string text;
  std::vector<SidecarValue> items;    // list, tuple, set
  std::vector<SidecarEntry> entries;  // object

  static SidecarValue of_bool(bool value);
  static SidecarValue of_int(std::int64_t value);
  static SidecarValue of_real(double value);
  static SidecarValue of_text(std::string value);
  static SidecarValue sequence(Kind kind, std::vector<SidecarValue> items);

  bool is_number() const { return kind == Kind::integer || kind == Kind::real; }
  // A list or a tuple: what the metadata accepts wherever it wants a list.
  bool is_sequence() const { return kind == Kind::list || kind == Kind::tuple; }
  bool is_object() const { return kind == Kind::object; }
  // The value of a text key of an object, or nullptr.
  const SidecarValue* find(std::string_view key) const;

  friend bool operator==(const SidecarValue& a, const SidecarValue& b);
};

// One key and its value in an object.
struct SidecarEntry {
  SidecarValue key;
  SidecarValue value;
  friend bool operator==(const SidecarEntry& a, const SidecarEntry& b) {
    return a.key == b.key && a.value == b.value;
  }
};

// The merged key map of a map's sidecars.
struct SidecarData {
  std::map<std::string, SidecarValue> values;
  std::map<std::string, std::filesystem::path> key_sources;  // the file that supplied each key
  std::vector<std::filesystem::path> files;                  // contributing files, candidate order
};

// Bounds of assignment-text values: deeper or longer values drop their
// assignment.
inline constexpr int SIDECAR_MAX_VALUE_DEPTH = 16;
inline constexpr std::size_t SIDECAR_MAX_CONTAINER_ITEMS = 4096;

// The largest sidecar read. Authored sidecars are a few kilobytes; a bigger
// file is refused as invalid before it is read.
inline constexpr std::uintmax_t SIDECAR_MAX_BYTES = 4 * 1024 * 1024;

// The names assignment text may set (`_LEGACY_ENVIRONMENT_KEYS`).
const std::vector<std::string_view>& legacy_environment_keys();

// NAME.json, NAME.ugc, NAME.txt and NAME.vxl.json for NAME.vxl, in that order.
std::array<std::filesystem::path, 4> _candidate_sidecars(const std::filesystem::path& map_path);

// The key map of one file, or nothing (with a warning on "server.map_metadata")
// when it cannot be read, is not UTF-8, is larger than SIDECAR_MAX_BYTES, or is
// neither a JSON object nor assignment text with a recognised assignment.
std::optional<std::map<std::string, SidecarValue>> _read_sidecar(const std::filesystem::path& path);

// The recognised assignments of a text, or nothing when the text is not
// well-formed or holds none. A rejected value drops its assignment silently.
std::optional<std::map<std::string, SidecarValue>> _parse_legacy_environment(std::string_view text);

// Decodes JSON as the sidecars use it: NaN, Infinity and -Infinity are numbers.
// Nothing for text that is not one JSON value.
std::optional<SidecarValue> parse_sidecar_json(std::string_view text);

// Walks the candidates of a map file and merges what they hold.
SidecarData read_map_sidecars(const std::filesystem::path& map_path);

}  // namespace tf
