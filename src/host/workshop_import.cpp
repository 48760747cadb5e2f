/*
 * Finds Workshop maps in Steam's libraries and in extra folders, and copies chosen ones into a
 * maps folder. Steam roots lead to libraries, libraries to content folders, and each folder is
 * scanned for items that are then described with a title, author and modes, or with an error. An
 * import reads the item afresh, checks it, picks a file name and writes three files, putting the
 * former contents back if a write or the metadata check fails. An index file in the maps folder
 * ties numeric ids to chosen names, so a later import can update the same files.
 */
#include "host/workshop_import.h"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <unordered_map>

#include "base/file_kind.h"
#include "base/file_remove.h"
#include "base/file_replace.h"
#include "base/file_streams.h"
#include "base/utf8_check.h"
#include "host/host_text.h"
#include "voxel/vxl.h"
#include "voxel/vxl_format.h"
#include "world/map_metadata.h"

namespace tf::host::workshop {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The length is given because the fourth byte of each tag is a zero, at which a view made from the
// bare literal would stop.
constexpr std::string_view TAG_VXL{"VXL\0", 4};
constexpr std::string_view TAG_UGC{"UGC\0", 4};
constexpr std::string_view WORKSHOP_STEAM_FLATPAK_ID = "com.valvesoftware.Steam";
// A file with one of these endings makes its stem unavailable to a new map. The import writes no
// .json file, but one still blocks the name.
constexpr std::array<std::string_view, 4> WORKSHOP_TAKEN_SUFFIXES = {".vxl", ".ugc", ".txt", ".json"};

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string ws_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Empty text does not count as digits, so callers need no separate test for it.
bool ws_all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ws_suffix_lower(const fs::path& path) {
  return ws_ascii_lower(path.extension().string());
}

// Accepts 1 to 64 letters, digits, underscores and hyphens. With no dot or slash allowed, a name
// read from the index cannot lead out of the maps folder.
bool ws_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  });
}

// Reads a regular file of at most `limit` bytes; a longer one fails with
// `too_long`. A pipe or a device is refused unopened: one in a Steam
// library or in the maps folder would hold the window's worker.
std::string ws_read_bounded(const fs::path& path, std::size_t limit, std::string_view too_long) {
  std::error_code error;
  std::optional<std::string> data = read_file_at_most(path, limit, error, FileKinds::regular_only);
  if (data) return std::move(*data);
  // Just the size limit gets the caller's wording; other failures name the file, without its
  // folder, and the system's reason.
  if (error == std::errc::file_too_large) throw WorkshopError(std::string(too_long));
  throw WorkshopError(fmt::format("cannot read {}: {}", path.filename().string(), error.message()));
}

// Reads four bytes, lowest first, so 10 01 00 00 in hex is 272. Going byte by byte makes it
// independent of the machine's byte order and alignment. The caller must make sure that four bytes
// exist at that offset.
std::uint32_t ws_u32_le(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A Latin-1 byte is its own code point, so one from 0x80 up becomes two UTF-8 bytes: 0xE9 turns
// into 0xC3 0xA9. That is why twice the input size is enough to reserve.
std::string ws_latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char raw : bytes) {
    const auto byte = static_cast<unsigned char>(raw);
    if (byte < 0x80) {
      out.push_back(raw);
    } else {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

void ws_append_utf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buffer[4];
  // Four bytes hold the longest UTF-8 sequence. For a value it cannot encode the library returns
  // 0, and nothing is appended.
  const utf8proc_ssize_t n = utf8proc_encode_char(cp, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// The code points of valid UTF-8 text.
std::vector<utf8proc_int32_t> ws_code_points(std::string_view text) {
  // Bad bytes are replaced first, since the loop below stops at the first sequence it cannot
  // decode and would lose the rest of the text.
  const std::string valid = replace_invalid_utf8(text);
  std::vector<utf8proc_int32_t> out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  utf8proc_ssize_t at = 0;
  const auto size = static_cast<utf8proc_ssize_t>(valid.size());
  while (at < size) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(bytes + at, size - at, &cp);
    if (used <= 0) break;
    out.push_back(cp);
    at += used;
  }
  return out;
}

// Rejects control, format, surrogate, private-use and unassigned code points and the line and
// paragraph separators. A rejected character is dropped, not replaced, so a tab between two words
// joins them.
bool ws_printable(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    // Of the space characters just the ordinary one passes; a no-break space, for example, is
    // dropped.
    case UTF8PROC_CATEGORY_ZS:
      return cp == ' ';
    default:
      return true;
  }
}

// A sidecar field as text: printable characters only, trimmed, cut to `limit` characters.
std::string ws_field_text(const Json& value, std::size_t limit) {
  std::string raw;
  if (value.is_string()) {
    raw = value.get<std::string>();
  } else if (value.is_null()) {
    return {};
  } else {
    // A number, list or other value is shown as its JSON text, so 42 becomes "42". The replace
    // handler keeps dump() from throwing on invalid UTF-8.
    raw = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  std::string kept;
  for (const utf8proc_int32_t cp : ws_code_points(raw)) {
    if (ws_printable(cp)) ws_append_utf8(kept, cp);
  }
  // Trimmed before counting, so that leading blanks do not use up the limit.
  std::string trimmed(trim_blanks(kept));
  std::string out;
  std::size_t count = 0;
  for (const utf8proc_int32_t cp : ws_code_points(trimmed)) {
    // Counts code points rather than bytes, so the cut cannot split a character.
    if (count++ == limit) break;
    ws_append_utf8(out, cp);
  }
  // The cut can leave a blank at the end: with a limit of 5, "Hill top" is cut to "Hill " and
  // trimmed here to "Hill".
  return std::string(trim_blanks(out));
}

// Falls back to the description when the title is absent or when nothing of it is left after
// cleaning. Both are cut to the title's limit.
std::string ws_sidecar_title(const Json& sidecar) {
  if (const auto it = sidecar.find("title"); it != sidecar.end()) {
    std::string title = ws_field_text(*it, MAX_TITLE_CHARS);
    if (!title.empty()) return title;
  }
  if (const auto it = sidecar.find("description"); it != sidecar.end()) {
    return ws_field_text(*it, MAX_TITLE_CHARS);
  }
  return {};
}

std::string ws_sidecar_author(const Json& sidecar) {
  const auto it = sidecar.find("author");
  return it == sidecar.end() ? std::string() : ws_field_text(*it, MAX_AUTHOR_CHARS);
}

// Expects a lower-case code point. No value means the letter is not in the table and stays as it
// is, while an empty value, as for 0x44C, means the letter is dropped.
std::optional<std::string_view> ws_cyrillic_latin(utf8proc_int32_t lower) {
  static const std::unordered_map<utf8proc_int32_t, std::string_view> table = {
      {0x430, "a"},  {0x431, "b"}, {0x432, "v"},  {0x433, "g"},  {0x434, "d"},  {0x435, "e"},   {0x451, "e"},
      {0x436, "zh"}, {0x437, "z"}, {0x438, "i"},  {0x439, "y"},  {0x43A, "k"},  {0x43B, "l"},   {0x43C, "m"},
      {0x43D, "n"},  {0x43E, "o"}, {0x43F, "p"},  {0x440, "r"},  {0x441, "s"},  {0x442, "t"},   {0x443, "u"},
      {0x444, "f"},  {0x445, "h"}, {0x446, "ts"}, {0x447, "ch"}, {0x448, "sh"}, {0x449, "sht"}, {0x44A, "a"},
      {0x44B, "y"},  {0x44C, ""},  {0x44D, "e"},  {0x44E, "yu"}, {0x44F, "ya"}, {0x454, "ye"},  {0x456, "i"},
      {0x457, "yi"}, {0x491, "g"}, {0x45E, "u"},
  };
  const auto it = table.find(lower);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Replaces Cyrillic letters with Latin ones and copies everything else. For a capital just the
// first Latin letter is raised, so "Жар" becomes "Zhar".
std::string ws_transliterate(std::string_view text) {
  std::string out;
  for (const utf8proc_int32_t cp : ws_code_points(text)) {
    const utf8proc_int32_t lower = utf8proc_tolower(cp);
    const std::optional<std::string_view> latin = ws_cyrillic_latin(lower);
    if (!latin) {
      ws_append_utf8(out, cp);
      continue;
    }
    std::string piece(*latin);
    // The lower-case form differing from the original marks a capital. The empty test protects
    // piece[0] for a letter that maps to nothing.
    if (lower != cp && !piece.empty())
      piece[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(piece[0])));
    out += piece;
  }
  return out;
}

// Steps 1 to 3 of a portable name; empty when nothing usable remains.
std::string ws_portable(std::string_view text) {
  // Has to come before the ASCII filter below, which would delete the Cyrillic letters outright.
  const std::string latin = ws_transliterate(text);
  std::string ascii;
  // Decomposition splits an accented letter into its base letter and a mark, so the filter keeps
  // the "e" of "é". The library allocates the result, which must be freed here; a null result
  // leaves the name empty.
  utf8proc_uint8_t* decomposed = utf8proc_NFKD(reinterpret_cast<const utf8proc_uint8_t*>(latin.c_str()));
  if (decomposed != nullptr) {
    for (const utf8proc_uint8_t* p = decomposed; *p != 0; ++p) {
      if (*p < 0x80) ascii.push_back(static_cast<char>(*p));
    }
    std::free(decomposed);
  }
  std::string joined;
  std::string run;
  // Ends a run of letters and digits and joins it to the name with one underscore, however many
  // other characters lay between. "Fort -- Café 2" becomes "Fort_Cafe_2".
  auto flush = [&] {
    if (run.empty()) return;
    if (!joined.empty()) joined.push_back('_');
    joined += run;
    run.clear();
  };
  for (const char c : ascii) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      run.push_back(c);
    } else {
      flush();
    }
  }
  flush();
  // The cut may fall just after an underscore, which the trimming below then removes.
  if (joined.size() > MAX_STEM) joined.resize(MAX_STEM);
  const std::size_t first = joined.find_first_not_of('_');
  if (first == std::string::npos) return {};
  return joined.substr(first, joined.find_last_not_of('_') - first + 1);
}

// Refuses names shorter than two characters, the device names Windows reserves, in either case,
// and the prefix by which scan_folder() recognises a client's downloaded maps.
bool ws_portable_usable(std::string_view name) {
  static const std::set<std::string> reserved = [] {
    std::set<std::string> names = {"con", "prn", "aux", "nul"};
    for (int i = 1; i <= 9; ++i) {
      names.insert(fmt::format("com{}", i));
      names.insert(fmt::format("lpt{}", i));
    }
    return names;
  }();
  if (name.size() < 2) return false;
  const std::string lower = ws_ascii_lower(name);
  return reserved.count(lower) == 0 && !lower.starts_with("subscribed_");
}

std::string ws_hex_sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  for (const unsigned char byte : digest) out += fmt::format("{:02x}", byte);
  return out;
}

// Returns two hex digits per byte, for at most 16 bytes. The result makes a temporary file's name
// distinct and is not used as a secret, so ordinary random numbers will do if the system call
// fails or returns too few bytes.
std::string ws_random_hex(std::size_t bytes) {
  std::string out;
  unsigned char buffer[16];
  bytes = std::min(bytes, sizeof buffer);
  if (::getrandom(buffer, bytes, 0) != static_cast<ssize_t>(bytes)) {
    for (std::size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<unsigned char>(std::rand());
  }
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", buffer[i]);
  return out;
}

// Writes beside the target and renames over it, so a reader never sees half
// a file; the temporary's hidden name of its own is never listed as a map.
void ws_write_atomically(const fs::path& target, std::string_view data) {
  // For Hill.vxl the temporary is called ".Hill.vxl.", then 12 hex digits, then ".partial". It
  // stays in the target's folder because a rename cannot cross file systems.
  const fs::path temporary =
      target.parent_path() / fmt::format(".{}.{}.partial", target.filename().string(), ws_random_hex(6));
  std::error_code error;
  if (!replace_file(target, data, error, {.temporary = temporary, .keep_mode = true, .durable = true})) {
    throw std::system_error(error, "cannot replace " + target.filename().string());
  }
}

// What a target file held before an import touched it. Only a regular file
// is replaced, at the target's name or where the operator's link there
// leads: anything else (a pipe, a device, a folder, a link to none of these
// or of another owner) refuses the import before anything is written.
struct WorkshopSavedFile {
  fs::path path;
  // False tells ws_restore() to delete the file, as opposed to writing back an empty one.
  bool existed = false;
  std::string contents;
};

// Takes the copy that ws_restore() needs. A missing file is a normal outcome, recorded as not
// existing; other failures throw, because a file that cannot be read could not be put back either.
WorkshopSavedFile ws_remember(const fs::path& path) {
  WorkshopSavedFile saved;
  saved.path = path;
  std::error_code error;
  const std::optional<fs::path> replaced = replaced_file(path, error);
  if (!replaced) throw std::system_error(error, "cannot replace " + path.filename().string());
  // The size limit applies to the old file too, so a larger one already under that name refuses
  // the import.
  std::optional<std::string> contents =
      read_file_at_most(*replaced, MAX_ITEM_BYTES, error, FileKinds::regular_only);
  if (!contents) {
    if (error == std::errc::no_such_file_or_directory) return saved;
    throw std::system_error(error, "cannot read " + path.filename().string());
  }
  saved.existed = true;
  saved.contents = std::move(*contents);
  return saved;
}

// Called from an exception handler, once per file, so it must not throw: a failure on one file
// would keep the others from being restored.
void ws_restore(const WorkshopSavedFile& saved) noexcept {
  try {
    std::error_code ec;
    if (!saved.existed) {
      remove_regular_file(saved.path, ec);
    } else {
      ws_write_atomically(saved.path, saved.contents);
    }
  } catch (...) {
    // Restoring is best effort; the import already reports its own failure.
  }
}

// Rewrites the whole index from the map in memory, so entries that load_index() passed over are
// gone after the next save.
void ws_save_index(const fs::path& maps_dir, const ImportIndex& index) {
  Json object = Json::object();
  for (const auto& [id, name] : index) object[id] = name;
  ws_write_atomically(maps_dir / INDEX_NAME, object.dump(2) + "\n");
}

// Picks one container from an item's folder, or returns nothing if it holds no .bin or .jop file.
// Sorting makes the choice independent of directory order, and a name ending in "_legacy.bin"
// wins: of a.bin and b_legacy.bin it takes the second.
std::optional<WorkshopItem> ws_item_folder(const fs::path& folder, const std::string& id) {
  std::vector<fs::path> candidates;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    std::error_code ec;
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) continue;
    const std::string suffix = ws_suffix_lower(entry.path());
    if (suffix == ".bin" || suffix == ".jop") candidates.push_back(entry.path());
  }
  if (candidates.empty()) return std::nullopt;
  std::sort(candidates.begin(), candidates.end());
  const auto legacy = std::find_if(candidates.begin(), candidates.end(), [](const fs::path& p) {
    return p.filename().string().ends_with("_legacy.bin");
  });
  WorkshopItem item;
  item.published_id = id;
  item.source = legacy != candidates.end() ? *legacy : candidates.front();
  return item;
}

// The digits of "Subscribed_<1 to 20 digits, the first not 0>", or empty.
std::string ws_subscribed_id(std::string_view stem) {
  constexpr std::string_view prefix = "Subscribed_";
  if (!stem.starts_with(prefix)) return {};
  const std::string_view digits = stem.substr(prefix.size());
  // "Subscribed_12345" gives "12345", while "Subscribed_0123" is refused for its leading zero.
  if (digits.empty() || digits.size() > 20 || !ws_all_digits(digits) || digits[0] == '0') return {};
  return std::string(digits);
}

// The first run of 5 to 20 digits of a loose container's stem, else the stem.
std::string ws_loose_id(const std::string& stem) {
  for (std::size_t i = 0; i < stem.size();) {
    if (!std::isdigit(static_cast<unsigned char>(stem[i]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < stem.size() && std::isdigit(static_cast<unsigned char>(stem[end]))) ++end;
    // In "map12_3456789" the run "12" is too short and is skipped, so "3456789" is returned. A run
    // longer than 20 digits is cut to its first 20.
    if (end - i >= 5) return stem.substr(i, std::min<std::size_t>(end - i, 20));
    i = end;
  }
  return stem;
}

// Keeps the folders that exist, in the order given and each once. Links are resolved for the
// comparison, so two paths to the same folder count as one, but the first path is returned as it
// was spelled.
std::vector<fs::path> ws_existing_unique(const std::vector<fs::path>& folders) {
  std::vector<fs::path> out;
  std::vector<std::string> keys;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    const fs::path real = fs::canonical(folder, ec);
    // If the real path cannot be found, the folder's own text serves as the key. The "?" in front
    // keeps it apart from resolved paths, which are absolute.
    const std::string key = ec ? "?" + fold_case(folder.string()) : real.string();
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    out.push_back(folder);
  }
  return out;
}

}  // namespace

std::string WorkshopItem::display_title() const {
  return title.empty() ? fmt::format("Workshop {}", published_id) : title;
}

// Splits a container into its two parts. Each chunk is a four-byte tag, a four-byte length and the
// data, so a VXL chunk of 100 bytes at offset 0 puts the next header at 108. The chunks may come
// in either order, a repeated one replaces the earlier, and reading stops once both kinds are
// found, whatever follows.
JopContainer parse_container(std::string_view bytes) {
  if (bytes.size() > MAX_ITEM_BYTES) throw WorkshopError("the item is larger than 64 MiB");
  std::optional<std::string_view> vxl;
  std::optional<std::string_view> ugc;
  std::size_t offset = 0;
  while (!(vxl && ugc)) {
    const std::size_t left = bytes.size() - offset;
    if (left < 8) {
      // Running out exactly between chunks means that a part is absent, which gets a clearer
      // message than a header cut short.
      if (left == 0)
        throw WorkshopError(vxl ? "the item has no UGC sidecar" : "the item has no VXL map data");
      throw WorkshopError("the item ends inside a chunk header");
    }
    const std::string_view tag = bytes.substr(offset, 4);
    const bool is_vxl = tag == TAG_VXL;
    if (!is_vxl && tag != TAG_UGC) throw WorkshopError(fmt::format("unknown chunk at byte {}", offset));
    const std::uint32_t length = ws_u32_le(bytes, offset + 4);
    // At least 8 bytes are left here, so the subtraction cannot wrap. This check also keeps offset
    // within the data for the next round.
    if (length > left - 8) {
      throw WorkshopError(is_vxl ? "the VXL chunk is truncated" : "the UGC chunk is truncated");
    }
    (is_vxl ? vxl : ugc) = bytes.substr(offset + 8, length);
    offset += 8 + length;
  }
  // An empty sidecar passes here; parse_sidecar() is what refuses it.
  if (vxl->empty()) throw WorkshopError("the VXL map data is empty");
  // The views point into the caller's bytes, which read_item() passes as a temporary, so the
  // result has to own copies.
  return {std::string(*vxl), std::string(*ugc)};
}

// Turns sidecar bytes into a JSON object or throws WorkshopError, so callers can rely on the
// result being an object.
Json parse_sidecar(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > MAX_SIDECAR_BYTES) {
    throw WorkshopError("the UGC sidecar is empty or larger than 1 MiB");
  }
  std::string text;
  std::string_view body = bytes;
  // A byte order mark is legal UTF-8 but not part of the JSON, so it is taken off first.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (is_valid_utf8(body)) {
    text.assign(body);
  } else {
    // Each byte is a character in Latin-1, so this fallback always yields valid UTF-8 for the
    // parser. It converts the full input, not the shortened body.
    text = ws_latin1_to_utf8(bytes);
  }
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::exception& error) {
    throw WorkshopError(fmt::format("the UGC sidecar is not JSON: {}", error.what()));
  }
  if (!document.is_object()) throw WorkshopError("the UGC sidecar is not a JSON object");
  return document;
}

namespace {

// Tags are trimmed and lower-cased, so " TDM " counts as "tdm". A missing or malformed list gives
// an empty set, and entries that are not text are skipped.
std::set<std::string> ws_declared_tags(const Json& sidecar) {
  std::set<std::string> declared;
  if (const auto tags = sidecar.find("tags"); tags != sidecar.end() && tags->is_array()) {
    for (const Json& tag : *tags) {
      if (!tag.is_string()) continue;
      declared.insert(ws_ascii_lower(trim_blanks(tag.get<std::string>())));
    }
  }
  return declared;
}

}  // namespace

// Walks the known modes rather than the tags, so the result follows the order of HOSTABLE_MODES,
// has no repeats and leaves unknown tags out.
std::vector<std::string> sidecar_modes(const Json& sidecar) {
  const std::set<std::string> declared = ws_declared_tags(sidecar);
  std::vector<std::string> out;
  for (const std::string_view mode : HOSTABLE_MODES) {
    if (declared.count(std::string(mode)) != 0) out.emplace_back(mode);
  }
  return out;
}

// Checks in two stages: the column count tells whether the map is complete, then the real loader
// must accept the data. The loaded map is thrown away, since the import writes the original bytes.
void validate_vxl(std::string_view bytes) {
  const voxel::ByteSpan span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  int columns = 0;
  try {
    columns = voxel::raw_vxl_size(span).columns;
  } catch (const voxel::VxlError&) {
    columns = 0;  // not a whole sequence of columns
  }
  if (columns != VXL_COLUMNS) throw WorkshopError("the VXL data is not a complete 512 x 512 map");
  try {
    (void)voxel::VXL::from_bytes(span);
  } catch (const voxel::VxlError&) {
    throw WorkshopError("the server's VXL loader rejected the map data");
  }
}

// Tries the title, then the id. The title "Fort Café" gives "Fort_Cafe"; the title "con" is
// reserved, so with id 12345 the name is "Workshop_12345". The result can be empty, and
// choose_stem() deals with that.
std::string safe_stem(std::string_view title, std::string_view published_id) {
  std::string stem = ws_portable(title);
  if (ws_portable_usable(stem)) return stem;
  if (ws_all_digits(published_id)) return fmt::format("Workshop_{}", published_id);
  // A loose container's id is its file stem: any characters, so it is made portable too.
  stem = ws_portable(published_id);
  return ws_portable_usable(stem) ? stem : std::string();
}

// A missing, unreadable, oversized or malformed index counts as empty, so a damaged one does not
// stop a scan or an import. Bad entries are skipped singly and the others kept.
ImportIndex load_index(const fs::path& maps_dir) {
  ImportIndex index;
  std::string text;
  try {
    text = ws_read_bounded(maps_dir / INDEX_NAME, MAX_INDEX_BYTES, "index too large");
  } catch (const WorkshopError&) {
    return index;
  }
  // With exceptions turned off, a syntax error gives a discarded value, which the next line tests.
  const Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return index;
  for (const auto& [id, name] : document.items()) {
    if (!ws_all_digits(id) || !name.is_string()) continue;
    const std::string value = name.get<std::string>();
    // These names later become file paths, so each has to pass the name check before it is taken
    // in.
    if (ws_name_ok(value)) index.emplace(id, value);
  }
  return index;
}

// Picks the file name, without its ending, for an import. An id in the index keeps its earlier
// name as long as that .vxl is still there, which is how a repeated import updates a map in place.
// Otherwise a new name is made that no file in the folder uses.
std::string choose_stem(const fs::path& maps_dir, std::string_view title, std::string_view published_id,
                        const std::optional<ImportIndex>& index, std::string_view content_digest) {
  if (index) {
    const auto known = index->find(std::string(published_id));
    std::error_code ec;
    // Looks at the entry itself without following it, so a link whose target is gone still counts
    // as present.
    if (known != index->end() && ws_name_ok(known->second) &&
        fs::exists(fs::symlink_status(maps_dir / (known->second + ".vxl"), ec))) {
      return known->second;
    }
  }
  std::set<std::string> taken;
  std::error_code ec;
  for (fs::directory_iterator it(maps_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string suffix = ws_suffix_lower(it->path());
    if (std::find(WORKSHOP_TAKEN_SUFFIXES.begin(), WORKSHOP_TAKEN_SUFFIXES.end(), suffix) !=
        WORKSHOP_TAKEN_SUFFIXES.end()) {
      // Names are compared with case folded, because "hill" and "Hill" would be the same file on a
      // file system that ignores case.
      taken.insert(fold_case(it->path().stem().string()));
    }
  }
  std::string base = safe_stem(title, published_id);
  if (base.empty()) {
    // With neither a usable title nor id, the start of the content's digest names the map, so
    // different maps get different names.
    base = content_digest.empty() ? std::string("Workshop_map")
                                  : fmt::format("Workshop_{}", content_digest.substr(0, 12));
  }
  std::string candidate = base;
  // Counts up from 2 until a name is free: with "Hill" and "Hill_2" taken, the result is "Hill_3".
  // The base is cut to 36 characters to leave room for the number.
  for (int n = 2; taken.count(fold_case(candidate)) != 0; ++n) {
    candidate = fmt::format("{}_{}", base.substr(0, 36), n);
  }
  return candidate;
}

// Loads an item from its one container, or from a map and a separate sidecar when item.sidecar is
// set. The sizes are added up first, so an oversized item is refused before its data is read.
JopContainer read_item(const WorkshopItem& item) {
  std::error_code ec;
  std::uintmax_t total = fs::file_size(item.source, ec);
  if (ec)
    throw WorkshopError(fmt::format("cannot read {}: {}", item.source.filename().string(), ec.message()));
  if (item.sidecar) {
    const std::uintmax_t sidecar = fs::file_size(*item.sidecar, ec);
    if (ec) {
      throw WorkshopError(fmt::format("cannot read {}: {}", item.sidecar->filename().string(), ec.message()));
    }
    total += sidecar;
  }
  constexpr std::string_view too_large = "the item is larger than 64 MiB";
  if (total > MAX_ITEM_BYTES) throw WorkshopError(std::string(too_large));
  if (item.sidecar) {
    JopContainer out;
    out.vxl = ws_read_bounded(item.source, MAX_ITEM_BYTES, too_large);
    // The sidecar may use just what the map left of the limit, so the pair stays within it even if
    // a file grew after the sizes were taken.
    out.ugc = ws_read_bounded(*item.sidecar, MAX_ITEM_BYTES - out.vxl.size(), too_large);
    return out;
  }
  return parse_container(ws_read_bounded(item.source, MAX_ITEM_BYTES, too_large));
}

// Fills in what the dialog shows. A read failure becomes text in item.error, not an exception. The
// map data itself is not validated here, so an item listed as importable can still be refused by
// import_item().
WorkshopItem describe(WorkshopItem item, const std::optional<fs::path>& maps_dir,
                      const std::optional<ImportIndex>& index) {
  try {
    const JopContainer container = read_item(item);
    const Json sidecar = parse_sidecar(container.ugc);
    item.title = ws_sidecar_title(sidecar);
    item.author = ws_sidecar_author(sidecar);
    item.modes = sidecar_modes(sidecar);
    item.size = container.vxl.size() + container.ugc.size();
    item.error.clear();
  } catch (const WorkshopError& error) {
    item.error = error.what();
  }
  item.imported_as.clear();
  if (maps_dir) {
    // find_items() passes the index in, which spares reading the file again for each item.
    const ImportIndex known = index ? *index : load_index(*maps_dir);
    const auto found = known.find(item.published_id);
    std::error_code ec;
    // An index entry alone is not enough: once the .vxl has been deleted, the map no longer counts
    // as imported.
    if (found != known.end() && fs::exists(*maps_dir / (found->second + ".vxl"), ec)) {
      item.imported_as = found->second;
    }
  }
  return item;
}

// Recognises numbered item folders, "Subscribed_" pairs of .vxl and .ugc, and loose .jop files.
// Entries are sorted by path first, so the result does not depend on directory order. A folder
// that cannot be opened gives an empty list.
std::vector<WorkshopItem> scan_folder(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return {};
      entries.push_back(*it);
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  std::vector<WorkshopItem> items;
  for (const fs::directory_entry& entry : entries) {
    std::error_code ec;
    // Links could lead out of the folder the operator picked; they are not followed.
    if (entry.is_symlink(ec)) continue;
    const std::string name = entry.path().filename().string();
    if (entry.is_directory(ec)) {
      if (!ws_all_digits(name)) continue;
      if (std::optional<WorkshopItem> item = ws_item_folder(entry.path(), name))
        items.push_back(std::move(*item));
      continue;
    }
    if (!entry.is_regular_file(ec) || ws_suffix_lower(entry.path()) != ".vxl") continue;
    const std::string stem = entry.path().stem().string();
    const std::string id = ws_subscribed_id(stem);
    if (id.empty()) continue;
    // The sidecar must have the same stem, letter for letter, though the case of its ending does
    // not matter. A map without one is passed over.
    const auto sidecar = std::find_if(entries.begin(), entries.end(), [&](const fs::directory_entry& other) {
      std::error_code other_ec;
      return other.path().stem() == stem && ws_suffix_lower(other.path()) == ".ugc" &&
             !other.is_symlink(other_ec) && other.is_regular_file(other_ec);
    });
    if (sidecar == entries.end()) continue;
    WorkshopItem item;
    item.published_id = id;
    item.source = entry.path();
    item.sidecar = sidecar->path();
    items.push_back(std::move(item));
  }
  // A path ending in a slash has an empty last part, so "/maps/12345/" takes its name from the
  // parent path, "12345".
  const std::string own_name =
      folder.filename().empty() ? folder.parent_path().filename().string() : folder.filename().string();
  // Handles a picked folder that is itself one numbered item, and just when nothing was recognised
  // inside it.
  if (items.empty() && ws_all_digits(own_name)) {
    if (std::optional<WorkshopItem> item = ws_item_folder(folder, own_name))
      items.push_back(std::move(*item));
  }
  // Loose containers are added last, so in find_items() one that shares its id with an earlier
  // readable item gives way to it.
  for (const fs::directory_entry& entry : entries) {
    std::error_code ec;
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec) || ws_suffix_lower(entry.path()) != ".jop")
      continue;
    WorkshopItem item;
    item.published_id = ws_loose_id(entry.path().stem().string());
    item.source = entry.path();
    items.push_back(std::move(item));
  }
  return items;
}

// Scans Steam's content folders first and the extra folders after them, and keeps one item per id:
// the first that can be read. The index is loaded once for the whole search.
std::vector<WorkshopItem> find_items(const std::vector<fs::path>& extra_folders,
                                     const std::optional<fs::path>& maps_dir,
                                     const std::optional<std::vector<fs::path>>& libraries) {
  std::optional<ImportIndex> index;
  if (maps_dir) index = load_index(*maps_dir);
  std::vector<fs::path> folders = workshop_folders(libraries ? *libraries : steam_libraries());
  folders.insert(folders.end(), extra_folders.begin(), extra_folders.end());
  std::vector<WorkshopItem> kept;
  for (const fs::path& folder : folders) {
    for (WorkshopItem& found : scan_folder(folder)) {
      const auto earlier = std::find_if(kept.begin(), kept.end(), [&](const WorkshopItem& item) {
        return item.published_id == found.published_id;
      });
      // A readable item blocks later ones with its id before they are even read. One that failed
      // is replaced in its place by the next find, so a good copy elsewhere can make up for a
      // broken one.
      if (earlier != kept.end() && earlier->ok()) continue;
      WorkshopItem described = describe(std::move(found), maps_dir, index);
      if (earlier != kept.end()) {
        *earlier = std::move(described);
      } else {
        kept.push_back(std::move(described));
      }
    }
  }
  // Importable items come first, each group ordered by title without regard to case. Equal titles
  // keep the order in which they were found.
  std::stable_sort(kept.begin(), kept.end(), [](const WorkshopItem& a, const WorkshopItem& b) {
    if (a.ok() != b.ok()) return a.ok();
    return fold_case(a.display_title()) < fold_case(b.display_title());
  });
  return kept;
}

// Imports one map. The item is read again, since its files may have changed after the scan, and is
// checked in full before the maps folder is touched. A refusal at any of the guarded steps comes
// back as a message with ok unset.
ImportResult import_item(WorkshopItem item, const fs::path& maps_dir, const MetadataCheck& check) {
  ImportResult result;
  JopContainer container;
  Json sidecar;
  try {
    container = read_item(item);
    sidecar = parse_sidecar(container.ugc);
    validate_vxl(container.vxl);
  } catch (const WorkshopError& error) {
    result.item = std::move(item);
    result.message = error.what();
    return result;
  }
  const std::string title = ws_sidecar_title(sidecar);
  const std::vector<std::string> modes = sidecar_modes(sidecar);

  // The folder has to exist before the temporaries are written into it; one that is already there
  // is left alone.
  fs::create_directories(maps_dir);
  ImportIndex index = load_index(maps_dir);
  const std::string stem =
      choose_stem(maps_dir, title, item.published_id, index, ws_hex_sha256(container.vxl));
  const fs::path vxl_path = maps_dir / (stem + ".vxl");
  std::vector<WorkshopSavedFile> saved;
  try {
    // All three old files are saved before the first write, so a target that cannot be replaced
    // stops the import with nothing changed. The order, .vxl then .txt then .ugc, is what the
    // indexes below rely on.
    saved = {ws_remember(vxl_path), ws_remember(maps_dir / (stem + ".txt")),
             ws_remember(maps_dir / (stem + ".ugc"))};
  } catch (const std::exception& error) {
    result.item = std::move(item);
    result.message = error.what();
    return result;
  }
  try {
    ws_write_atomically(vxl_path, container.vxl);
    // The sidecar is written unchanged under both endings; custom_map_modes() later finds the map
    // by its .ugc file.
    ws_write_atomically(saved[1].path, container.ugc);
    ws_write_atomically(saved[2].path, container.ugc);
    // A map without a known mode tag is still checked once, as tdm. The modes reported in the
    // result stay empty.
    const std::vector<std::string> checked = modes.empty() ? std::vector<std::string>{"tdm"} : modes;
    for (const std::string& mode : checked) {
      try {
        // A caller's check replaces the normal metadata load and rejects the map by throwing. It
        // runs after the writes because it reads the files by path.
        if (check) {
          check(vxl_path, mode);
        } else {
          (void)load_map_metadata(vxl_path, mode);
        }
      } catch (const std::exception& error) {
        throw WorkshopError(
            fmt::format("the server could not read the map's sidecar for {}: {}", mode, error.what()));
      }
    }
  } catch (const std::exception& error) {
    // Restores all three, whichever step failed. A file that was not reached yet simply gets its
    // own contents again.
    for (const WorkshopSavedFile& file : saved) ws_restore(file);
    result.item = std::move(item);
    result.message = error.what();
    return result;
  }
  // Ids that are not all digits cannot be kept in the index; such a map is named afresh next time.
  if (ws_all_digits(item.published_id)) {
    // Recorded just after the files have passed the check, so a failed import leaves no entry
    // behind.
    index[item.published_id] = stem;
    try {
      ws_save_index(maps_dir, index);
    } catch (const std::exception&) {
      // The map is imported; a lost index entry only means a later import picks its name again.
    }
  }
  item.title = title;
  item.modes = modes;
  item.imported_as = stem;
  result.item = std::move(item);
  result.ok = true;
  result.stem = stem;
  result.message = fmt::format("Imported as {}", stem);
  return result;
}

// Maps each file stem to the modes its .ugc sidecar declares. A sidecar needs a .vxl beside it.
// One that cannot be parsed or names no known mode is left out, without affecting the others.
std::map<std::string, std::vector<std::string>> custom_map_modes(const fs::path& maps_dir) {
  std::map<std::string, std::vector<std::string>> out;
  std::error_code ec;
  for (fs::directory_iterator it(maps_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".ugc") continue;
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec) ||
        !fs::is_regular_file(fs::path(path).replace_extension(".vxl"), file_ec)) {
      continue;
    }
    try {
      const Json sidecar = parse_sidecar(ws_read_bounded(path, MAX_SIDECAR_BYTES, "too large"));
      std::vector<std::string> modes = sidecar_modes(sidecar);
      // Arena has no lobby preset, so no playlist names its maps; a tag is how an arena map is found.
      if (ws_declared_tags(sidecar).count("arena") != 0) modes.emplace_back("arena");
      if (!modes.empty()) out.emplace(path.stem().string(), modes);
    } catch (const WorkshopError&) {
      continue;
    }
  }
  return out;
}

// Lists the usual places of a Steam installation that exist on this computer. A given home folder
// replaces the HOME variable; with neither, the macOS and Linux cases find nothing.
std::vector<fs::path> steam_roots(HostSystem platform, const std::optional<fs::path>& home) {
  std::vector<fs::path> candidates;
  fs::path home_dir;
  if (home) {
    home_dir = *home;
  } else if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home_dir = env;
  }
  switch (platform) {
    case HostSystem::windows:
      // The registry's SteamPath is read by the Windows build only.
      for (const char* variable : {"PROGRAMFILES(X86)", "PROGRAMFILES"}) {
        if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
          candidates.push_back(fs::path(value) / "Steam");
        }
      }
      break;
    case HostSystem::macos:
      if (!home_dir.empty()) candidates.push_back(home_dir / "Library/Application Support/Steam");
      break;
    case HostSystem::other:
      if (!home_dir.empty()) {
        // These paths can be links to one another, in which case ws_existing_unique() keeps the
        // first.
        candidates.push_back(home_dir / ".steam/steam");
        candidates.push_back(home_dir / ".local/share/Steam");
        candidates.push_back(home_dir / ".var/app" / WORKSHOP_STEAM_FLATPAK_ID / ".local/share/Steam");
      }
      break;
  }
  return ws_existing_unique(candidates);
}

// Picks library paths out of Steam's file line by line, without following its nesting. A line
// counts if its key is "path" or a number and a quoted value follows, as in "path" "/mnt/games".
std::vector<fs::path> parse_libraryfolders(std::string_view text) {
  std::vector<fs::path> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos || line[at] != '"') continue;
    const std::size_t key_end = line.find('"', at + 1);
    if (key_end == std::string_view::npos) continue;
    const std::string_view key = line.substr(at + 1, key_end - at - 1);
    if (key != "path" && !ws_all_digits(key)) continue;
    at = key_end + 1;
    const std::size_t gap = line.find_first_not_of(" \t", at);
    // Requires at least one blank between key and value, and a quote to open the value.
    if (gap == at || gap == std::string_view::npos || line[gap] != '"') continue;
    std::string value;
    bool closed = false;
    for (std::size_t i = gap + 1; i < line.size(); ++i) {
      // A backslash makes the next character literal, so D:\\Games in the file is read as D:\Games
      // and an escaped quote does not end the value.
      if (line[i] == '\\' && i + 1 < line.size()) {
        value.push_back(line[++i]);
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value.push_back(line[i]);
      }
    }
    // Number pairs such as "440" "123456" pass the key test but hold no path, so values made of
    // digits alone are dropped.
    if (!closed || value.empty() || ws_all_digits(value)) continue;
    out.emplace_back(value);
  }
  return out;
}

// Each root is a library itself and comes before the ones its file lists. If that file is missing
// or unreadable, the root still counts. Duplicates and folders that no longer exist are removed at
// the end.
std::vector<fs::path> steam_libraries(const std::optional<std::vector<fs::path>>& roots) {
  std::vector<fs::path> candidates;
  for (const fs::path& root : roots ? *roots : steam_roots()) {
    candidates.push_back(root);
    try {
      const std::string text =
          ws_read_bounded(root / "steamapps" / "libraryfolders.vdf", MAX_SIDECAR_BYTES, "");
      for (fs::path& library : parse_libraryfolders(replace_invalid_utf8(text))) {
        candidates.push_back(std::move(library));
      }
    } catch (const WorkshopError&) {
      continue;
    }
  }
  return ws_existing_unique(candidates);
}

// Returns the game's content folder of each library that has one. The order of the libraries is
// kept, and find_items() relies on it to decide which copy of a map is tried first.
std::vector<fs::path> workshop_folders(const std::optional<std::vector<fs::path>>& libraries) {
  std::vector<fs::path> out;
  for (const fs::path& library : libraries ? *libraries : steam_libraries()) {
    const fs::path folder = library / "steamapps" / "workshop" / "content" / APP_ID;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) out.push_back(folder);
  }
  return out;
}

}  // namespace tf::host::workshop
