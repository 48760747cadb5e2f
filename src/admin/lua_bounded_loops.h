#pragma once

// string.rep and table.move for plugin states. The stock ones loop once per
// repetition or element in C: string.rep("", 1 << 40) or table.move({}, 1,
// 1 << 40, 2) never returns. These answer the same, spend every byte
// produced and every element moved on the work meter (lua_work_meter.h), and
// string.rep answers an empty result at once.

struct lua_State;

namespace tf {

// Elements of table.move are weighed more than bytes: each is a read and a
// write of a table.
inline constexpr unsigned LUA_MOVE_ELEMENT_UNITS = 4;

int lua_bounded_rep(lua_State* L);
int lua_bounded_move(lua_State* L);

}  // namespace tf
