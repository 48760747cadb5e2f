/*
 * Supplies ready-made schematics, some drawn by hand as text layers and others generated from
 * dimensions. The make_ functions check their ranges, write the same kind of layer text and pass
 * it to the Schematic constructor, which parses and validates it. library() builds the catalogue
 * once on first use, calling some of those generators for its last entries. get and by_tag search
 * that one list and return pointers into it, while a direct call to a make_ function returns a
 * separate schematic that is not added to the list.
 */
#include "bots/skills/schematic_catalogue.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tf::bots::schematics {

namespace {

using Palette = std::map<char, std::string>;

// Values must be PALETTE tokens; a misspelt one makes the Schematic constructor throw while the
// catalogue is being built.
const Palette HUT_PALETTE{{'#', "wood"}, {'=', "dark"}, {'+', "brick"}};
const Palette CONCRETE{{'#', "concrete"}, {'=', "dark"}, {'+', "olive"}};

// Schematic's constructor is explicit, so this wrapper lets list entries be written as plain
// designs and runs the full parsing and checks on each.
Schematic authored(SchematicDesign design) {
  return Schematic(std::move(design));
}

// The anchor is (column, row) in the text and becomes u = 0, f = 0, the point fit places and turns
// about. An occupant uses those local axes, so its h must match the floor: the watchtower's
// platform is layer 4 and its occupant stands at h = 5, in the gap of the parapet layer. The
// tower's back stair is drawn as columns that shrink away from it: row 3 is built in layers 0 to
// 3, row 6 in layer 0 only. The underscores above them keep the climb open.
std::vector<Schematic> build_catalogue() {
  // Layers bottom first, each layer's rows front (toward the threat) to back.
  std::vector<Schematic> entries{
      authored({.name = "sandbag_wall",
                .layers = {{"#####"}, {"#####"}},
                .anchor = {2, 0},
                .palette = {{'#', "sand"}},
                .tags = {"cover", "barrier", "any"},
                .purpose = "cover",
                .description = "a waist-high sandbag line five wide",
                .max_builders = 2}),
      authored({.name = "cover_wall",
                .layers = {{"#######"}, {"#_###_#"}, {"#######"}},
                .anchor = {3, 0},
                .palette = {{'#', "concrete"}},
                .tags = {"cover", "barrier", "any"},
                .purpose = "cover",
                .description = "a head-high wall seven wide with two firing slits",
                .max_builders = 2}),
      authored({.name = "corner_cover",
                .layers = {{"#####", "#....", "#...."}, {"#####", "#....", "#...."}},
                .anchor = {2, 1},
                .palette = {{'#', "sand"}},
                .tags = {"cover", "barrier", "any"},
                .purpose = "cover",
                .description = "waist-high cover in an L",
                .max_builders = 2}),
      authored({.name = "small_hut",
                .layers = {{"#####", "#___#", "#___#", "#___#", "##_##", ".._.."},
                           {"##_##", "#___#", "_____", "#___#", "##_##", ".._.."},
                           {"#####", "#___#", "#___#", "#___#", "##_##", ".._.."},
                           {"=====", "=====", "=====", "=====", "=====", "....."}},
                .anchor = {2, 2},
                .palette = HUT_PALETTE,
                .tags = {"shelter", "house", "any"},
                .purpose = "shelter",
                .description = "a 5 x 5 hut with back door, three windows and flat roof",
                .occupant = LocalCell{0, 0, 0},
                .max_builders = 3}),
      authored({.name = "bunker",
                .layers = {{"#######", "#_____#", "#_____#", "#_____#", "###_###", "..._..."},
                           {"#_____#", "#_____#", "#_____#", "#_____#", "###_###", "..._..."},
                           {"#######", "#_____#", "#_____#", "#_____#", "###_###", "..._..."},
                           {"=======", "=======", "=======", "=======", "======="}},
                .anchor = {3, 2},
                .palette = CONCRETE,
                .tags = {"shelter", "bunker", "defend", "any"},
                .purpose = "defend",
                .description = "a 7 x 5 bunker with a wide front slit, back door and roof",
                .occupant = LocalCell{0, 0, 0},
                .max_builders = 3}),
      authored({.name = "pillbox",
                .layers = {{"#####", "#___#", "#___#", "#___#", "##_##", ".._.."},
                           {"#___#", "_____", "#___#", "#___#", "##_##", ".._.."},
                           {"#####", "#___#", "#___#", "#___#", "##_##", ".._.."},
                           {"=====", "=====", "=====", "=====", "====="}},
                .anchor = {2, 2},
                .palette = CONCRETE,
                .tags = {"shelter", "pillbox", "defend", "any"},
                .purpose = "defend",
                .description = "a 5 x 5 pillbox with front and side slits and a back door",
                .occupant = LocalCell{0, 0, 0},
                .max_builders = 3}),
      authored({.name = "vip_shelter",
                .layers = {{"#####", "#___#", "#___#", "#___#", "##_##", ".._.."},
                           {"##_##", "#___#", "_____", "#___#", "##_##", ".._.."},
                           {"+++++", "+___+", "+___+", "+___+", "++_++", ".._.."},
                           {"=====", "=====", "=====", "=====", "====="}},
                .anchor = {2, 2},
                .palette = {{'#', "concrete"}, {'+', "gold"}, {'=', "dark"}},
                .tags = {"vip", "shelter", "defend"},
                .purpose = "vip_shelter",
                .description = "a box around the VIP with slits, back door and roof",
                .occupant = LocalCell{0, 0, 0},
                .max_builders = 4}),
      authored({.name = "watchtower",
                .layers = {{"#.#", "...", "#.#", ".#.", ".#.", ".#.", ".#."},
                           {"#.#", "...", "#.#", ".#.", ".#.", ".#.", "._."},
                           {"#.#", "...", "#.#", ".#.", ".#.", "._.", "._."},
                           {"#.#", "...", "#.#", ".#.", "._.", "._.", "._."},
                           {"###", "###", "###", "._.", "._.", "._.", "..."},
                           {"###", "#_#", "___", "._.", "._.", "...", "..."},
                           {"...", "___", "___", "._.", "...", "...", "..."},
                           {"...", "___", "___", "...", "...", "...", "..."}},
                .anchor = {1, 1},
                .palette = {{'#', "wood"}},
                .tags = {"overwatch", "tower", "climb", "any"},
                .purpose = "overwatch",
                .description = "a tower on legs four high with a 3 x 3 platform, parapet and back stair",
                .occupant = LocalCell{0, 0, 5},
                .max_builders = 2}),
      authored({.name = "sniper_nest",
                .layers = {{"###", "###", "###", ".#."},
                           {"###", "###", "###", "._."},
                           {"###", "#_#", "___", "._."},
                           {"...", "___", "___", "._."},
                           {"...", "___", "___", "..."}},
                .anchor = {1, 1},
                .palette = {{'#', "olive"}},
                .tags = {"sniper", "overwatch", "any"},
                .purpose = "overwatch",
                .description = "a firing step two high with parapet and back step",
                .occupant = LocalCell{0, 0, 2},
                .max_builders = 2}),
      make_stair(4, 2, "stairs"),
      make_ring(4, 2, "objective_ring", "sand"),
      make_ring(7, 2, "base_ring", "concrete"),
      make_bridge(4, "bridge_4"),
      make_bridge(6, "bridge_6"),
  };
  // Names in this list must be lower case, since get lowers its key but compares entry names as
  // they stand, and distinct, since it stops at the first match.
  return entries;
}

std::string lower_case(std::string_view text) {
  std::string lowered(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

std::string or_default(const std::string& name, std::string fallback) {
  return name.empty() ? fallback : name;
}

}  // namespace

// The local static is initialised on the first call, safely even if threads race to it. If
// building throws, the exception reaches the caller and the next call tries again. The vector is
// const, so pointers to its entries stay valid until static objects are destroyed at exit.
const std::vector<Schematic>& library() {
  static const std::vector<Schematic> entries = build_catalogue();
  return entries;
}

// A linear search that ignores the case of the request. The result points into library(), so
// callers must not delete it, and it is null for an unknown name.
const Schematic* get(std::string_view name) {
  const std::string key = lower_case(name);
  for (const Schematic& entry : library()) {
    if (entry.name() == key) return &entry;
  }
  return nullptr;
}

// Tags are compared exactly, with case, unlike names in get. Results keep catalogue order, and an
// unknown tag gives an empty vector.
std::vector<const Schematic*> by_tag(std::string_view tag) {
  std::vector<const Schematic*> found;
  for (const Schematic& entry : library()) {
    if (entry.has_tag(tag)) found.push_back(&entry);
  }
  return found;
}

// Builds solid steps that rise one layer per column in the forward direction. Height is also the
// number of steps, from 1 to 12, and width runs from 1 to 3. An unknown colour is refused later,
// by the Schematic constructor.
Schematic make_stair(int height, int width, const std::string& name, const std::string& color) {
  if (height < 1 || height > 12 || width < 1 || width > 3)
    throw std::invalid_argument("stair dimensions out of range");
  // The top step fills layers 0 to height - 1 and needs three clear layers above it, so the text
  // takes height + 3 layers.
  std::vector<std::vector<std::string>> layers(static_cast<std::size_t>(height + 3));
  for (int h = 0; h < height + 3; ++h) {
    auto& rows = layers[static_cast<std::size_t>(h)];
    rows.resize(static_cast<std::size_t>(height));
    // For height 4, step k = 1 is solid in layers 0 and 1, clear in layers 2 to 4 and ignored in
    // layers 5 and 6.
    for (int k = 0; k < height; ++k) {
      // Step k sits at f = k; each tread keeps three layers of headroom.
      const char c = h <= k ? '#' : h <= k + 3 ? CLEAR_CHAR : '.';
      // Rows run front to back, so the highest step goes in row 0 and the lowest in row height -
      // 1. That last row is the anchor row, which puts step 0 at f = 0.
      rows[static_cast<std::size_t>(height - 1 - k)] = std::string(static_cast<std::size_t>(width), c);
    }
  }
  const std::string steps = std::to_string(height);
  // An even width cannot be centred on a column: width 2 puts the anchor in column 1, so the stair
  // covers u = -1 and 0. Ground mode is left at its default, fill, so low ground under the steps
  // gets a foundation.
  return Schematic({.name = or_default(name, "stairs_" + steps + "x" + std::to_string(width)),
                    .layers = std::move(layers),
                    .anchor = {width / 2, height - 1},
                    .palette = {{'#', color}},
                    .tags = {"traversal", "climb", "stairs", "zombie"},
                    .purpose = "traversal",
                    .description = "a straight stair of " + steps + (height == 1 ? " step" : " steps"),
                    .max_builders = 2});
}

// Builds a deck one voxel wide and 1 to 10 long, starting just ahead of the anchor column.
Schematic make_bridge(int length, const std::string& name, const std::string& color) {
  if (length < 1 || length > 10) throw std::invalid_argument("bridge length out of range");
  // The last row is the bank column at f = 0; the deck runs f = 1 .. length.
  std::vector<std::vector<std::string>> layers(4);
  // Index 0 is the deck itself; the three layers above it are kept clear for walking.
  for (std::size_t h = 0; h < layers.size(); ++h) {
    layers[h].assign(static_cast<std::size_t>(length), h == 0 ? "#" : "_");
    // The bank row is ignored text, so its column is in neither the build nor the keep-clear cells
    // and fit does not examine it.
    layers[h].push_back(".");
  }
  const std::string cells = std::to_string(length);
  // A base level of -1 puts the deck at z = ground_z - 1 + 1 = ground_z, flush with the bank's top
  // voxel. Deck mode is needed because a gap has no ground near that level, which fill mode would
  // refuse as uneven. The anchor row equals length, so row 0 lies at f = length.
  return Schematic({.name = or_default(name, "bridge_" + cells),
                    .layers = std::move(layers),
                    .anchor = {0, length},
                    .palette = {{'#', color}},
                    .tags = {"traversal", "bridge"},
                    .purpose = "traversal",
                    .description = "a walking deck of " + cells + (length == 1 ? " cell" : " cells"),
                    .ground_mode = "deck",
                    .base_level = -1,
                    .max_builders = 1});
}

// Builds a square wall centred on the anchor, with radius 2 to 8 and height 1 to 3. The side is 2
// * radius + 1, so radius 4 gives 9 x 9 columns with the anchor in the middle.
Schematic make_ring(int radius, int height, const std::string& name, const std::string& color, bool gaps) {
  if (radius < 2 || radius > 8 || height < 1 || height > 3)
    throw std::invalid_argument("ring dimensions out of range");
  const auto size = static_cast<std::size_t>(2 * radius + 1);
  // Dots leave the interior out of the schematic, so fit neither surveys the ground there nor
  // minds what stands on it.
  const std::string inside(size - 2, '.');
  std::vector<std::string> rows;
  for (std::size_t row = 0; row < size; ++row) {
    if (row == 0 || row == size - 1) {
      rows.emplace_back(size, '#');
    } else if (gaps && row == static_cast<std::size_t>(radius)) {
      // The middle row is f = 0, so the openings are at u = -radius and u = radius while the front
      // and back walls stay whole. Keep-clear characters, unlike dots, make fit refuse a spot
      // where terrain blocks an opening.
      rows.push_back(CLEAR_CHAR + inside + CLEAR_CHAR);
    } else {
      rows.push_back("#" + inside + "#");
    }
  }
  const std::string r = std::to_string(radius);
  // The same rows are repeated for each layer, so gaps run the full height. Radius 4 and height 2
  // with gaps takes 2 * (32 - 2) = 60 blocks.
  return Schematic({.name = or_default(name, "ring_" + r),
                    .layers = std::vector<std::vector<std::string>>(static_cast<std::size_t>(height), rows),
                    .anchor = {radius, radius},
                    .palette = {{'#', color}},
                    .tags = {"objective", "defend", "ring", "barrier"},
                    .purpose = "objective",
                    .description = "a defensive ring of radius " + r,
                    .max_builders = 4});
}

}  // namespace tf::bots::schematics
