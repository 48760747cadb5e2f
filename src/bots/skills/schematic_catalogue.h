#pragma once

// The fixed catalogue of structures bots know how to build, and the
// generators of stairs, bridges and rings of a given size. The catalogue is
// part of the program, the same on every map, built on first use and shared.

#include <string>
#include <string_view>
#include <vector>

#include "bots/skills/schematic.h"

namespace tf::bots::schematics {

// Every entry in catalogue order (each knows its name); the same entries on
// every call.
const std::vector<Schematic>& library();
// The entry named `name` in any letter case, or null.
const Schematic* get(std::string_view name);
// Every entry carrying exactly `tag`, in catalogue order.
std::vector<const Schematic*> by_tag(std::string_view tag);

// A straight stair climbing forward: 1..12 steps, 1..3 wide; throws
// std::invalid_argument "stair dimensions out of range".
Schematic make_stair(int height, int width = 1, const std::string& name = "",
                     const std::string& color = "stone");
// A one-wide deck of 1..10 cells reaching forward from a bank; throws
// std::invalid_argument "bridge length out of range".
Schematic make_bridge(int length, const std::string& name = "", const std::string& color = "wood");
// A square ring of radius 2..8 and 1..3 layers around the anchor, with a
// one-wide opening in the middle of its left and right sides unless `gaps` is
// off; throws std::invalid_argument "ring dimensions out of range".
Schematic make_ring(int radius, int height = 2, const std::string& name = "",
                    const std::string& color = "sand", bool gaps = true);

}  // namespace tf::bots::schematics
