#pragma once

// What an operator (or a stray tool) may leave at a path the server writes
// or reads: a pipe with no reader, a link to a file of someone else's, a
// folder, a device node. A table test plants each in turn and checks that
// nothing waits and that what the link points at never changes.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tf::test {

enum class Plant { pipe, link_to_canary, folder, device };
inline constexpr Plant PLANTS[] = {Plant::pipe, Plant::link_to_canary, Plant::folder, Plant::device};
const char* plant_name(Plant plant);
// What a refusal calls it: "a pipe", "a symbolic link", "a folder", "a device".
const char* plant_kind(Plant plant);

// Puts `plant` at `path` (whatever was there removed first, its folder made).
// The link points at `canary`, a file outside that holds CANARY_TEXT (made
// when missing); the device node is a copy of /dev/null's. False when it
// cannot be made here: the caller skips that case, which is a test failure
// but for a device node made without the right to make one.
inline constexpr const char* CANARY_TEXT = "the canary's own text\n";
bool plant_at(const std::filesystem::path& path, Plant plant, const std::filesystem::path& canary);

// True when `path` still holds what plant_at put there, and the canary
// still holds CANARY_TEXT; `why` says what changed otherwise.
bool plant_untouched(const std::filesystem::path& path, Plant plant, const std::filesystem::path& canary,
                     std::string* why = nullptr);

// Runs `step` on a thread of its own and waits at most `seconds` for it.
// When it has not ended by then, every pipe in `pipes` is opened both ways
// (without waiting) so that a step held in an open of one is let go, and
// waited for again. True when it ended within the bound.
bool ends_within(double seconds, const std::function<void()>& step,
                 const std::vector<std::filesystem::path>& pipes = {});

}  // namespace tf::test
