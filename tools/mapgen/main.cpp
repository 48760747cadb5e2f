// tf_mapgen <kind> <out.vxl> [--seed N] [--edge N] [--lift N]
// Writes one of our generated maps as a VXL file.

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/file_replace.h"
#include "voxel/map_generator.h"

namespace {

namespace fs = std::filesystem;
using tf::voxel::MapGenOptions;

// The kinds come from the generator's own list, but the edge and lift ranges are plain text here
// and must be kept in step with the bounds that main passes to parse_int.
void usage(std::FILE* to) {
  std::string kinds;
  for (const auto name : tf::voxel::map_kind_names()) kinds += fmt::format("{}{}", kinds.empty() ? "" : ", ", name);
  fmt::print(to,
             "usage: tf_mapgen <kind> <out.vxl> [--seed N] [--edge N] [--lift N]\n"
             "  kinds: {}\n"
             "  --seed N  terrain seed (default 1)\n"
             "  --edge N  edge of the centred 'small' map, 1..512 (default 256)\n"
             "  --lift N  levels the file is raised by, 0..176 (default 176: a 64-high file)\n",
             kinds);
}

// The whole text must be a number: "12x" stops at the x and fails, and empty text fails too. The
// range is tested after `out` is written, so "600" against 1..512 returns false yet leaves 600 in
// `out`; use it only on true.
bool parse_int(std::string_view text, long long lo, long long hi, long long& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= lo && out <= hi;
}

// Written beside the target and renamed over it, so a reader never sees half
// a map; a link at the path is refused, never written through.
bool write_atomically(const fs::path& path, const tf::voxel::Bytes& bytes, std::string& error) {
  std::error_code ec;
  // A bare file name has no parent path, so nothing is created for it. A directory that already
  // exists leaves `ec` clear.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) {
    error = fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message());
    return false;
  }
  // A view over the caller's bytes, not a copy, so `bytes` has to stay alive until replace_file
  // returns.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!tf::replace_file(path, text, ec, {.keep_mode = true})) {
    error = fmt::format("cannot replace {}: {}", path.string(), ec.message());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    usage(stdout);
    return 0;
  }
  if (argc < 3) {
    usage(stderr);
    return 2;
  }
  const auto kind = tf::voxel::parse_map_kind(argv[1]);
  if (!kind) {
    fmt::print(stderr, "tf_mapgen: unknown map kind '{}'\n", argv[1]);
    usage(stderr);
    return 2;
  }
  const fs::path out = argv[2];
  MapGenOptions options;
  for (int i = 3; i < argc; ++i) {
    const std::string_view flag = argv[i];
    long long value = 0;
    // Checked before the flag's name, so an unknown flag in last place is also reported as lacking
    // a value.
    if (i + 1 >= argc) {
      fmt::print(stderr, "tf_mapgen: {} needs a value\n", flag);
      return 2;
    }
    const std::string_view text = argv[++i];
    // Name and value are tested together, so a known flag with a bad value ends in the same error
    // branch as an unknown flag. A repeated flag keeps its last value.
    if (flag == "--seed" && parse_int(text, 0, 0xFFFFFFFFLL, value)) {
      options.seed = static_cast<std::uint32_t>(value);
    } else if (flag == "--edge" && parse_int(text, 1, tf::voxel::MAP_EDGE, value)) {
      options.edge = static_cast<int>(value);
    } else if (flag == "--lift" && parse_int(text, 0, 176, value)) {
      options.lift = static_cast<int>(value);
    } else {
      fmt::print(stderr, "tf_mapgen: bad option {} {}\n", flag, text);
      return 2;
    }
  }
  // The map is built completely in memory before the disk is touched. Failing to write it exits
  // with 1, while bad usage exits with 2.
  const tf::voxel::Bytes bytes = tf::voxel::generate_map_file(*kind, options);
  std::string error;
  if (!write_atomically(out, bytes, error)) {
    fmt::print(stderr, "tf_mapgen: {}\n", error);
    return 1;
  }
  fmt::print("Wrote {} map to {} ({} bytes)\n", tf::voxel::map_kind_name(*kind), out.string(), bytes.size());
  return 0;
}
