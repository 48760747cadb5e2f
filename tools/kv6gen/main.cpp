// tf_kv6gen <shape> <out.kv6> <sx> <sy> <sz> [--color R,G,B]
// Writes one of our own construct models as a KV6 file: a solid box, a
// hollow box (walls, floor and roof only) or a frame (its twelve edges).

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/file_replace.h"
#include "voxel/kv6.h"

namespace {

namespace fs = std::filesystem;
using tf::voxel::Kv6Point;

void usage(std::FILE* to) {
  fmt::print(to,
             "usage: tf_kv6gen <box|hollow|frame> <out.kv6> <sx> <sy> <sz> [--color R,G,B]\n"
             "  sx, sy, sz  edges in voxels, 1..{}\n"
             "  --color     voxel colour (default 128,128,128)\n",
             tf::voxel::KV6_MAX_EDGE);
}

// The whole text must be a number: "12x" stops before the end and fails. A number outside lo to hi
// also returns false but is already stored in out, so callers must not use out after a failure.
bool parse_int(std::string_view text, int lo, int hi, int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= lo && out <= hi;
}

// Cuts at the first comma twice and takes the rest as the third part. "1,2" fails for want of a
// comma, and "1,2,3,4" fails because "3,4" is no integer. Parts read before a failure stay in rgb.
bool parse_color(std::string_view text, int (&rgb)[3]) {
  for (int i = 0; i < 3; ++i) {
    const std::size_t comma = i < 2 ? text.find(',') : text.size();
    if (comma == std::string_view::npos || !parse_int(text.substr(0, comma), 0, 255, rgb[i])) return false;
    text = i < 2 ? text.substr(comma + 1) : std::string_view{};
  }
  return true;
}

// Written beside the target and renamed over it, so a reader never sees half
// a model; a link at the path is refused, never written through.
bool write_atomically(const fs::path& path, const std::vector<std::uint8_t>& bytes, std::string& error) {
  std::error_code ec;
  // A view of the same bytes without a copy, so the vector has to outlive the call below.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!tf::replace_file(path, text, ec, {.keep_mode = true})) {
    error = fmt::format("cannot replace {}: {}", path.string(), ec.message());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 8) {
    usage(stderr);
    return 2;
  }
  const std::string_view shape = argv[1];
  int edge[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (!parse_int(argv[3 + i], 1, tf::voxel::KV6_MAX_EDGE, edge[i])) {
      usage(stderr);
      return 2;
    }
  }
  int rgb[3] = {128, 128, 128};
  if (argc == 8 && (std::string_view(argv[6]) != "--color" || !parse_color(argv[7], rgb))) {
    usage(stderr);
    return 2;
  }
  if (shape != "box" && shape != "hollow" && shape != "frame") {
    usage(stderr);
    return 2;
  }
  std::vector<Kv6Point> points;
  for (int x = 0; x < edge[0]; ++x) {
    for (int y = 0; y < edge[1]; ++y) {
      for (int z = 0; z < edge[2]; ++z) {
        // Counts the axes on which the voxel lies at an end: 0 inside, 1 on a face, 2 on an edge,
        // 3 at a corner. In a 3x3x3 model, hollow drops the centre and keeps 26, while frame keeps
        // 20. An edge length of 1 counts once, so such a hollow model stays solid.
        const int on_faces =
            (x == 0 || x == edge[0] - 1) + (y == 0 || y == edge[1] - 1) + (z == 0 || z == edge[2] - 1);
        if ((shape == "hollow" && on_faces == 0) || (shape == "frame" && on_faces < 2)) continue;
        points.push_back({x, y, z, static_cast<std::uint8_t>(rgb[0]), static_cast<std::uint8_t>(rgb[1]),
                          static_cast<std::uint8_t>(rgb[2])});
      }
    }
  }
  try {
    // The last three values are the middle in x and y and the far end in z. A 3x4x8 model gives
    // 1.5, 2 and 8; the float divisor keeps the half.
    const auto bytes = tf::voxel::write_kv6(edge[0], edge[1], edge[2], points, edge[0] / 2.0F, edge[1] / 2.0F,
                                            static_cast<float>(edge[2]));
    std::string error;
    if (!write_atomically(argv[2], bytes, error)) {
      fmt::print(stderr, "tf_kv6gen: {}\n", error);
      return 1;
    }
  } catch (const tf::voxel::Kv6Error& error) {
    fmt::print(stderr, "tf_kv6gen: {}\n", error.what());
    return 1;
  }
  fmt::print("{}: {} voxels\n", argv[2], points.size());
  return 0;
}
