// The .botnav navigation cache file: one NavigationAtlas of one map, trusted
// only when it carries the digest of the map being played.

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "base/file_replace.h"
#include "base/file_streams.h"
#include "bots/nav/navigation_cache.h"

namespace tf::bots {
namespace {

namespace fs = std::filesystem;

// The last of the eight bytes is zero. A reader compares the whole array before it looks at the
// version or a later field.
constexpr std::array<std::uint8_t, 8> NAV_CACHE_MAGIC = {'T', 'F', 'N', 'A', 'V', '0', '1', 0};
// A file with a different number is refused, and load_or_build_atlas then builds from the map.
// Raise it when the layout or the meaning of an array changes, or older files will be read under
// the new rules.
constexpr std::uint16_t NAV_CACHE_VERSION = 2;
// 8 bytes of magic, four 2-byte fields, 16 bytes of digest and two 4-byte sizes make 40. The
// offsets in from_cache_bytes are plain numbers that depend on this order.
constexpr std::size_t NAV_CACHE_HEADER_BYTES = 40;
constexpr std::size_t NAV_CACHE_DIGEST_BYTES = 16;
constexpr int NAV_CACHE_MAX_EDGE = 512;
// A column takes 18 bytes: four 1-byte arrays, three 4-byte arrays and one 2-byte array (4 + 12 +
// 2). The last 8 bytes hold main_region_id and region_count, so a 512 x 512 map needs 4,718,600.
constexpr std::uint64_t NAV_CACHE_MAX_RAW = 18ULL * 512 * 512 + 8;
constexpr std::uint64_t NAV_CACHE_MAX_FILE = NAV_CACHE_MAX_FILE_BYTES;
constexpr std::uint64_t NAV_CACHE_MAX_COMPRESSED = NAV_CACHE_MAX_FILE - NAV_CACHE_HEADER_BYTES;
constexpr int NAV_CACHE_LEVEL = 6;

// Throws the type that load_or_build_atlas catches, so a refused file there leads to a fresh
// build.
[[noreturn]] void cache_invalid(const char* text) {
  throw std::invalid_argument(text);
}

// Writes the lowest byte first on every machine: 0x0102 in two bytes becomes 02, 01. Bits beyond
// the given byte count are dropped.
void put_le(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Does no bounds check of its own; the caller must know that at + bytes lies within the input.
std::uint64_t get_le(ByteView in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[at + i]) << (8 * i);
  return value;
}

// The cast to the unsigned type of equal width stores a signed -1 as four FF bytes, which
// take_cache_array casts back to -1.
template <class T>
void put_cache_array(Bytes& out, const std::vector<T>& values) {
  for (T v : values) put_le(out, static_cast<std::make_unsigned_t<T>>(v), sizeof(T));
}

// Cuts one array of the payload; the payload's length was checked already,
// but the reader holds its own bound.
template <class T>
void take_cache_array(ByteView payload, std::size_t& at, std::vector<T>& values) {
  // The vector's current size decides how much is read, so it must have its final length before
  // the call.
  const std::size_t bytes = values.size() * sizeof(T);
  if (payload.size() - at < bytes) cache_invalid("navigation cache array is truncated");
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] =
        static_cast<T>(static_cast<std::make_unsigned_t<T>>(get_le(payload, at + i * sizeof(T), sizeof(T))));
  at += bytes;
}

std::string lower_ascii(std::string text) {
  // std::tolower is undefined for negative values other than EOF, hence the step through unsigned
  // char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "." + file name + "." + process id and a per-process number + ".tmp".
fs::path temporary_cache_sibling(const fs::path& destination) {
  // The process id separates processes; the atomic counter separates threads and repeated writes
  // within one process.
  static std::atomic<std::uint64_t> counter{0};
  return destination.parent_path() /
         fmt::format(".{}.{}-{}.tmp", destination.filename().string(), ::getpid(), counter++);
}

}  // namespace

// The hash covers the raw file bytes, so an edited map no longer matches its old cache.
Digest128 source_digest(ByteView raw_vxl) {
  return blake2s_128(raw_vxl);
}

fs::path cache_path(const fs::path& map_directory, const std::string& map_name) {
  // The last component whichever separator the name uses.
  std::string stem = map_name.substr(
      map_name.find_last_of("/\\") == std::string::npos ? 0 : map_name.find_last_of("/\\") + 1);
  // The extension is matched in either case: "maps/Foo.VXL" gives "Foo.botnav", while "Foo.bak"
  // keeps its ending and gives "Foo.bak.botnav".
  if (stem.size() >= 4 && lower_ascii(stem.substr(stem.size() - 4)) == ".vxl") stem.resize(stem.size() - 4);
  return map_directory / (stem + ".botnav");
}

Bytes NavigationAtlas::to_cache_bytes(ByteView digest) const {
  if (digest.size() != NAV_CACHE_DIGEST_BYTES) cache_invalid("navigation cache digest must contain 16 bytes");
  // An inconsistent atlas throws here, before a byte is encoded.
  validate();
  Bytes payload;
  payload.reserve(18 * static_cast<std::size_t>(area()) + 8);
  // No markers separate the arrays, so this order is the format; from_cache_bytes must read them
  // in the same one.
  put_cache_array(payload, primary_support);
  put_cache_array(payload, layer_count);
  put_cache_array(payload, flags);
  put_cache_array(payload, clearance);
  put_cache_array(payload, regions);
  put_cache_array(payload, water_next);
  put_cache_array(payload, water_goal);
  put_cache_array(payload, water_distance);
  put_le(payload, main_region_id, 4);
  put_le(payload, region_count, 4);
  const Bytes compressed = zlib_deflate(payload, NAV_CACHE_LEVEL);

  Bytes out(NAV_CACHE_MAGIC.begin(), NAV_CACHE_MAGIC.end());
  out.reserve(NAV_CACHE_HEADER_BYTES + compressed.size());
  put_le(out, NAV_CACHE_VERSION, 2);
  put_le(out, static_cast<std::uint64_t>(width), 2);
  put_le(out, static_cast<std::uint64_t>(height), 2);
  put_le(out, static_cast<std::uint64_t>(water_support), 2);
  out.insert(out.end(), digest.begin(), digest.end());
  put_le(out, payload.size(), 4);
  put_le(out, compressed.size(), 4);
  out.insert(out.end(), compressed.begin(), compressed.end());
  return out;
}

// Header, digest and sizes are checked before the payload is inflated, and the contents last. A
// failed check throws, so the caller does not receive a partly filled atlas.
NavigationAtlas NavigationAtlas::from_cache_bytes(ByteView data, ByteView expected_digest) {
  // This must come first: the header reads below reach up to offset 36 + 4 = 40.
  if (data.size() < NAV_CACHE_HEADER_BYTES || data.size() > NAV_CACHE_MAX_FILE)
    cache_invalid("navigation cache header is truncated");
  if (!std::equal(NAV_CACHE_MAGIC.begin(), NAV_CACHE_MAGIC.end(), data.begin()) ||
      get_le(data, 8, 2) != NAV_CACHE_VERSION)
    cache_invalid("navigation cache format is unsupported");
  const ByteView digest = data.subspan(16, NAV_CACHE_DIGEST_BYTES);
  // The four-iterator form of std::equal also compares lengths, so an expected digest of another
  // size counts as a mismatch.
  if (!std::equal(digest.begin(), digest.end(), expected_digest.begin(), expected_digest.end()))
    cache_invalid("navigation cache does not match the source VXL");
  const auto width = static_cast<int>(get_le(data, 10, 2));
  const auto height = static_cast<int>(get_le(data, 12, 2));
  const auto water_support = static_cast<int>(get_le(data, 14, 2));
  const std::uint64_t raw_size = get_le(data, 32, 4);
  const std::uint64_t compressed_size = get_le(data, 36, 4);
  // Equality refuses both a file cut short and one with extra bytes at its end.
  if (data.size() - NAV_CACHE_HEADER_BYTES != compressed_size)
    cache_invalid("navigation cache payload size is invalid");
  // Ties the claimed size to the dimensions before it sets the inflate limit: 64 x 32 columns must
  // claim exactly 18 * 2048 + 8 = 36,872 bytes.
  if (width == 0 || height == 0 || width > NAV_CACHE_MAX_EDGE || height > NAV_CACHE_MAX_EDGE ||
      raw_size != 18ULL * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) + 8 ||
      raw_size > NAV_CACHE_MAX_RAW || compressed_size > NAV_CACHE_MAX_COMPRESSED)
    cache_invalid("navigation cache decoded size is invalid");

  // The spare byte lets a stream that decodes to too much be told from one that ends exactly at
  // raw_size.
  const BoundedInflate inflated =
      zlib_inflate_bounded(data.subspan(NAV_CACHE_HEADER_BYTES), static_cast<std::size_t>(raw_size) + 1,
                           static_cast<std::size_t>(raw_size) + 1);
  if (!inflated.valid) cache_invalid("navigation cache payload is corrupt");
  if (inflated.output.size() != raw_size || !inflated.ended || inflated.consumed != compressed_size)
    cache_invalid("navigation cache decoded length is invalid");

  // The constructor rejects a water support outside 2..239 with the same exception type as the
  // checks above.
  NavigationAtlas atlas(width, height, water_support);
  const ByteView payload = inflated.output;
  std::size_t at = 0;
  take_cache_array(payload, at, atlas.primary_support);
  take_cache_array(payload, at, atlas.layer_count);
  take_cache_array(payload, at, atlas.flags);
  take_cache_array(payload, at, atlas.clearance);
  take_cache_array(payload, at, atlas.regions);
  take_cache_array(payload, at, atlas.water_next);
  take_cache_array(payload, at, atlas.water_goal);
  take_cache_array(payload, at, atlas.water_distance);
  std::vector<std::uint32_t> trailer(2);
  take_cache_array(payload, at, trailer);
  if (at != payload.size()) cache_invalid("navigation cache has trailing data");
  atlas.main_region_id = trailer[0];
  atlas.region_count = trailer[1];
  // The digest only ties the file to a map; the decoded values still have to agree with each
  // other.
  atlas.validate();
  return atlas;
}

fs::path NavigationAtlas::write_cache(const fs::path& path, ByteView digest) const {
  // A bare file name has no parent path; making it absolute first gives create_directories a real
  // directory.
  const fs::path destination = fs::absolute(path);
  fs::create_directories(destination.parent_path());
  // Encoding comes before the replacement, so an atlas or digest that is refused leaves the
  // existing file untouched.
  const Bytes bytes = to_cache_bytes(digest);
  // The temporary's name is this process's own, so that two writers of one
  // cache never take each other's; what is not a regular file at the
  // destination is refused by what it is.
  std::error_code error;
  if (!replace_file(destination, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    error, {.temporary = temporary_cache_sibling(destination), .keep_mode = true})) {
    throw fs::filesystem_error("cannot write navigation cache", destination, error);
  }
  return destination;
}

// Failures to read are turned into std::invalid_argument, so load_or_build_atlas treats an absent
// file like a damaged one.
Bytes read_cache_file(const fs::path& path) {
  // A regular file only: a pipe or device there would hold the reader.
  std::error_code error;
  const std::optional<std::string> text = read_file_at_most(path, NAV_CACHE_MAX_FILE, error, FileKinds::regular_only);
  if (text) return Bytes(text->begin(), text->end());
  if (error == std::errc::file_too_large) throw std::invalid_argument("navigation cache file is oversized");
  if (error == std::errc::no_such_file_or_directory || error == std::errc::is_a_directory ||
      error == std::errc::operation_not_supported)
    throw std::invalid_argument("navigation cache is not a regular file");
  throw std::invalid_argument("navigation cache file is unreadable");
}

std::pair<NavigationAtlas, bool> load_or_build_atlas(const CompactVoxelMap& vxl, ByteView raw_vxl,
                                                     const std::string& map_name,
                                                     const std::string& map_directory) {
  const Digest128 digest = source_digest(raw_vxl);
  if (!map_name.empty() && !map_directory.empty()) {
    // Both exception types mean a miss and fall through to the build. Others, such as
    // std::bad_alloc, reach the caller.
    try {
      const Bytes bytes = read_cache_file(cache_path(map_directory, map_name));
      return {NavigationAtlas::from_cache_bytes(bytes, digest), true};
    } catch (const fs::filesystem_error&) {
    } catch (const std::invalid_argument&) {
    }
  }
  // The built atlas is not saved here; a caller that wants a cache file must call write_cache
  // itself.
  return {NavigationAtlas::from_vxl(vxl), false};
}

}  // namespace tf::bots
