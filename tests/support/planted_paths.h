#pragma once

// What may stand in the way at a path the server writes or reads: a pipe
// with no reader, a link of another user's to a file outside, a folder, a
// device node. A table test plants each in turn and checks that nothing
// waits and that what the link points at never changes. And what an
// operator chooses to put there on purpose: a link of their own to a
// regular file kept elsewhere, which is written through and stays a link.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tf::test {

enum class Plant { pipe, link_to_canary, folder, device, operator_link };
// What is in the way by accident.
inline constexpr Plant PLANTS[] = {Plant::pipe, Plant::link_to_canary, Plant::folder, Plant::device};
const char* plant_name(Plant plant);
// What a refusal calls it: "a pipe", "a symbolic link of another user's",
// "a folder", "a device", "a symbolic link".
const char* plant_kind(Plant plant);

// The owner of a link of another user's (nobody).
inline constexpr unsigned FOREIGN_LINK_OWNER = 65534;

// Puts `plant` at `path` (whatever was there removed first, its folder made).
// Both links point at `canary`, a file outside that holds CANARY_TEXT (made
// when missing): link_to_canary is then given to FOREIGN_LINK_OWNER,
// operator_link stays the test's own. The device node is a copy of
// /dev/null's. False when it cannot be made here: the caller skips that
// case, which is a test failure but for a device node or a link of another
// user's made without the right to make one (not as root).
inline constexpr const char* CANARY_TEXT = "the canary's own text\n";
bool plant_at(const std::filesystem::path& path, Plant plant, const std::filesystem::path& canary);

// True when `path` still holds what plant_at put there, and the canary
// still holds CANARY_TEXT (for operator_link, the link is still there and
// points at the canary, whatever the canary holds now); `why` says what
// changed otherwise.
bool plant_untouched(const std::filesystem::path& path, Plant plant, const std::filesystem::path& canary,
                     std::string* why = nullptr);

// Runs `step` on a thread of its own and waits at most `seconds` for it.
// When it has not ended by then, every pipe in `pipes` is opened both ways
// (without waiting) so that a step held in an open of one is let go, and
// waited for again. True when it ended within the bound.
bool ends_within(double seconds, const std::function<void()>& step,
                 const std::vector<std::filesystem::path>& pipes = {});

// A file of another user's with a mode of its own, as a second server
// running as that user keeps it: given mode 0640 and, as root (`root_user`),
// FOREIGN_LINK_OWNER for its owner and group.
void give_to_another_user(const std::filesystem::path& file, bool root_user);
// Expects `file` still to have what give_to_another_user gave it.
void expect_still_another_users(const std::filesystem::path& file, bool root_user);

}  // namespace tf::test
