#pragma once

// The constructs bots may choose, with their block counts, and the size limit
// per purpose: size questions are answered from memory, never from a model
// file.

#include <string_view>
#include <utility>

namespace tf::bots {

// (lower-case construct name, block count), 20 rows.
extern const std::pair<std::string_view, int> BOT_PREFAB_BLOCK_COUNTS[20];

// The block count of a construct (any letter case), or -1 when unknown.
int bot_prefab_block_count(std::string_view name);
// The largest block count a construct may have for a purpose.
int bot_prefab_purpose_limit(std::string_view purpose);
// Known and at most the purpose's limit: climb 160, cover 128, traversal 256,
// variety 160; any other purpose takes cover's.
bool bot_prefab_is_suitable(std::string_view name, std::string_view purpose);
// A mode-authored zombie construct: the name (any letter case) begins with
// "prefab_zombie", in the table or not.
bool is_zombie_prefab(std::string_view name);

}  // namespace tf::bots
