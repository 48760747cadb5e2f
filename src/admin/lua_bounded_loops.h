#pragma once

// string.rep, table.move and table.sort for plugin states. The stock ones
// loop in C, where no hook looks: string.rep("", 1 << 40) or table.move({},
// 1, 1 << 40, 2) never returns, and one table.sort of a few million numbers
// (with a C comparator such as math.ult, or none) runs for seconds. These
// answer the same, spend every byte produced, every element moved and every
// comparison on the work meter (lua_work_meter.h), and string.rep answers an
// empty result at once.
//
// Our sort is a quicksort of its own (median of three, small ranges by
// insertion, heapsort past a depth of about twice the logarithm), with the
// stock function's arguments, errors and results: like the stock one it is
// not stable, so elements that compare equal may end in another order, and
// a comparator that is not a strict order may end it with "invalid order
// function for sorting".

struct lua_State;

namespace tf {

// Elements of table.move are weighed more than bytes: each is a read and a
// write of a table.
inline constexpr unsigned LUA_MOVE_ELEMENT_UNITS = 4;
// A comparison reads two elements and calls the comparator or `<`.
inline constexpr unsigned LUA_SORT_COMPARISON_UNITS = 8;

int lua_bounded_rep(lua_State* L);
int lua_bounded_move(lua_State* L);
int lua_bounded_sort(lua_State* L);

}  // namespace tf
