#pragma once

// string.find, string.match, string.gmatch and string.gsub for plugin
// states, written again with a step count. The stock functions search in C,
// where no instruction hook reaches: one backtracking pattern over a few
// kilobytes of text could hold the gameplay thread for hours. These answer
// what the stock functions answer (results and error messages alike) and,
// every LUA_PATTERN_CHECK_STEPS steps of a search, call `check`, which raises
// a Lua error when the running call has to end and otherwise returns.

struct lua_State;

namespace tf {

using LuaPatternCheck = void (*)(lua_State*);

inline constexpr unsigned LUA_PATTERN_CHECK_STEPS = 1024;

// Replaces the four functions in the state's `string` table, which is also
// the method table of every string.
void install_bounded_lua_patterns(lua_State* L, LuaPatternCheck check);

}  // namespace tf
