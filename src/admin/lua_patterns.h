#pragma once

// Our own string.find, string.match, string.gmatch and string.gsub for
// plugin states, with string.rep and the table library's loops
// (lua_bounded_loops.h), string.format and print (lua_bounded_text.h). The
// stock functions work in C, where no instruction hook reaches: one
// backtracking pattern over a few kilobytes of text, or one string.rep of an
// empty string, could hold the gameplay thread for hours. These answer what
// the stock functions answer (results and error messages alike) and count
// their work on a LuaWorkMeter, whose check ends a call that ran too long.

#include "admin/lua_work_meter.h"

struct lua_State;

namespace tf {

// Replaces the functions in the state's `string` and `table` tables (the
// first is also the method table of every string) and its global `print`,
// and makes `check` the work check of every state (lua_work_meter.h). The
// functions keep no upvalues that the check or the matcher would trust.
void install_bounded_lua_patterns(lua_State* L, LuaWorkCheck check);

}  // namespace tf
