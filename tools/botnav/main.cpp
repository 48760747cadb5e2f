// tf_botnav <map.vxl> [--out DIR]
// Writes the navigation cache (.botnav) of a map beside it, or into DIR, so
// the bot worker loads the map's atlas instead of building it.

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "bots/nav/navigation_cache.h"

namespace {

namespace fs = std::filesystem;

// The caller picks the stream: stdout for requested help, which exits with 0, and stderr for wrong
// arguments, which exit with 2.
void usage(std::FILE* to) {
  fmt::print(to,
             "usage: tf_botnav <map.vxl> [--out DIR]\n"
             "  writes <map stem>.botnav beside the map, or into DIR\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    usage(stdout);
    return 0;
  }
  // The map has to come first and --out third, so the option is not accepted in front of the map.
  if (argc != 2 && !(argc == 4 && std::string_view(argv[2]) == "--out")) {
    usage(stderr);
    return 2;
  }
  const fs::path map_path = argv[1];
  const fs::path directory = argc == 4 ? fs::path(argv[3]) : map_path.parent_path();
  try {
    // Binary mode keeps the bytes unchanged on platforms that translate line ends, which matters
    // for both the map and its digest.
    std::ifstream in(map_path, std::ios::binary);
    if (!in) {
      fmt::print(stderr, "tf_botnav: cannot read {}\n", map_path.string());
      return 1;
    }
    // The extra parentheses keep this from being parsed as a function declaration. The map and the
    // digest both use this one buffer, so the cache is tied to the very bytes the atlas was built
    // from.
    const tf::bots::Bytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const tf::bots::CompactVoxelMap map(raw);
    const tf::bots::NavigationAtlas atlas = tf::bots::NavigationAtlas::from_vxl(map);
    const tf::bots::Digest128 digest = tf::bots::source_digest(raw);
    const fs::path written =
        atlas.write_cache(tf::bots::cache_path(directory, map_path.filename().string()), digest);
    const tf::bots::NavigationAtlasStats s = atlas.stats();
    fmt::print("{}: {} dry, {} water ({} routed), {} regions, main region {} columns, {} chokepoints\n",
               written.string(), s.dry_columns, s.water_columns, s.reachable_water_columns, s.regions,
               s.main_region_columns, s.chokepoints);
    return 0;
  } catch (const std::exception& error) {
    fmt::print(stderr, "tf_botnav: {}: {}\n", map_path.string(), error.what());
    return 1;
  }
}
