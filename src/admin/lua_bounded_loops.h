#pragma once

// string.rep and the table library's loops (move, sort, concat, insert,
// remove, unpack) for plugin states. The stock ones loop in C, where no hook
// looks: string.rep("", 1 << 40) or table.move({}, 1, 1 << 40, 2) never
// returns, nor does table.concat or table.remove over a proxy whose
// __index is a C function and whose length is 2^40, and one table.sort of a
// few million numbers (with a C comparator such as math.ult, or none) runs
// for seconds. These answer the same, with the same metamethod calls in the
// same order, and spend every byte produced, every element read or written
// and every comparison on the work meter (lua_work_meter.h); string.rep
// answers an empty result at once. A metamethod may be a C function that
// runs long (utf8.len over a long string, reached through a string's
// metatable): each is followed by a look at the alarm, however short the
// loop.
//
// Our sort is a quicksort of its own (median of three, small ranges by
// insertion, heapsort past a depth of about twice the logarithm), with the
// stock function's arguments, errors and results: like the stock one it is
// not stable, so elements that compare equal may end in another order, and
// a comparator that is not a strict order may end it with "invalid order
// function for sorting". Whatever raises in it (the comparator, a
// metamethod, the budget) leaves the list a permutation of its elements, as
// the stock one does, but between the two writes of a swap: there a write
// whose __newindex fails, or a cut after the first (the budget is looked at
// after every write that may call a metamethod), leaves one element twice
// and another gone, as a cut or a failure inside the stock one's swap does.
// A list with a metatable is written by swaps alone, as the stock one
// writes, so no more often there than there.

struct lua_State;

namespace tf {

// An element read or written through lua_geti or lua_seti, which may call a
// metamethod, is weighed more than a byte.
inline constexpr unsigned LUA_ELEMENT_ACCESS_UNITS = 2;
// Each element of table.move is a read and a write.
inline constexpr unsigned LUA_MOVE_ELEMENT_UNITS = 2 * LUA_ELEMENT_ACCESS_UNITS;
// A comparison reads two elements and calls the comparator or `<`.
inline constexpr unsigned LUA_SORT_COMPARISON_UNITS = 8;

int lua_bounded_rep(lua_State* L);
int lua_bounded_move(lua_State* L);
int lua_bounded_sort(lua_State* L);
int lua_bounded_concat(lua_State* L);
int lua_bounded_insert(lua_State* L);
int lua_bounded_remove(lua_State* L);
int lua_bounded_unpack(lua_State* L);

}  // namespace tf
