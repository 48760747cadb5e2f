#include "admin/lua_bounded_loops.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <initializer_list>

#include <lua.hpp>

#include "admin/lua_work_meter.h"

namespace tf {
namespace {

// The stock string.rep refuses a result when the repeated piece (string and
// separator) times the count passes INT_MAX, whatever the exact length.
constexpr std::size_t REP_MAX_LENGTH = INT_MAX;

// Copies in pieces of a check's worth of bytes.
void copy_counted(char* to, const char* from, std::size_t length, LuaWorkMeter& meter) {
  while (length > 0) {
    const std::size_t piece = std::min<std::size_t>(length, LUA_WORK_CHECK_UNITS);
    meter.spend(piece);
    std::memcpy(to, from, piece);
    to += piece;
    from += piece;
    length -= piece;
  }
}

// A table, or a value whose metatable has every one of `fields`; else the
// stock error.
void check_table_like(lua_State* L, int arg, std::initializer_list<const char*> fields) {
  if (lua_type(L, arg) == LUA_TTABLE) return;
  bool has_all = true;
  for (const char* field : fields) {
    if (luaL_getmetafield(L, arg, field) == LUA_TNIL) {
      has_all = false;
      break;
    }
    lua_pop(L, 1);
  }
  if (!has_all) luaL_checktype(L, arg, LUA_TTABLE);
}

// Ranges this short are sorted by insertion.
constexpr lua_Integer SORT_INSERTION_MOST = 8;

// Sorts the list at stack index 1 in place with the comparator at index 2
// (nil: Lua's `<`). Elements are read and written as the stock sort does,
// through lua_geti and lua_seti. A comparison is the one place Lua code
// runs from here (the comparator, or a __lt metamethod): the meter's units
// go back to the thread around it, and it looks at the alarm after.
class Sorter {
 public:
  Sorter(lua_State* L, LuaWorkMeter& meter) : L_(L), meter_(meter), with_function_(!lua_isnil(L, 2)) {}

  void sort(lua_Integer first, lua_Integer last) {
    const auto count = static_cast<unsigned long long>(last - first + 1);
    sort_range(first, last, 2 * static_cast<int>(std::bit_width(count)));
  }

 private:
  void sort_range(lua_Integer first, lua_Integer last, int depth_left) {
    while (last - first >= SORT_INSERTION_MOST) {
      if (depth_left-- == 0) {
        heapsort(first, last);
        return;
      }
      const lua_Integer middle = partition(first, last);
      // The smaller side first, so that the C stack grows with the logarithm only.
      if (middle - first < last - middle) {
        sort_range(first, middle - 1, depth_left);
        first = middle + 1;
      } else {
        sort_range(middle + 1, last, depth_left);
        last = middle - 1;
      }
    }
    insertion_sort(first, last);
  }

  // Whether the value at stack index `a` goes before the one at `b`.
  bool before(int a, int b) {
    meter_.spend(LUA_SORT_COMPARISON_UNITS);
    meter_.save();
    bool answer = false;
    if (with_function_) {
      lua_pushvalue(L_, 2);
      lua_pushvalue(L_, a);
      lua_pushvalue(L_, b);
      lua_call(L_, 2, 1);
      answer = lua_toboolean(L_, -1) != 0;
      lua_pop(L_, 1);
    } else {
      answer = lua_compare(L_, a, b, LUA_OPLT) != 0;
    }
    meter_.load();
    return answer;
  }

  // Whether list[i] goes before list[j].
  bool before_at(lua_Integer i, lua_Integer j) {
    lua_geti(L_, 1, i);
    lua_geti(L_, 1, j);
    const int top = lua_gettop(L_);
    const bool answer = before(top - 1, top);
    lua_pop(L_, 2);
    return answer;
  }

  void swap(lua_Integer i, lua_Integer j) {
    lua_geti(L_, 1, i);
    lua_geti(L_, 1, j);
    lua_seti(L_, 1, i);
    lua_seti(L_, 1, j);
  }

  // Raises: it never returns.
  void invalid_order() { luaL_error(L_, "invalid order function for sorting"); }

  // Orders first, middle and last, takes the middle one as the pivot and
  // answers where the pivot ends: everything before it goes before it or
  // ties, everything after it does not go before it.
  lua_Integer partition(lua_Integer first, lua_Integer last) {
    const lua_Integer middle = first + (last - first) / 2;
    if (before_at(middle, first)) swap(middle, first);
    if (before_at(last, middle)) swap(last, middle);
    if (before_at(middle, first)) swap(middle, first);
    // list[first] does not go after the pivot, nor list[last] before it:
    // each scan stops at them, unless the comparator contradicts itself.
    swap(middle, last - 1);
    lua_geti(L_, 1, last - 1);
    const int pivot = lua_gettop(L_);
    lua_Integer up = first;
    lua_Integer down = last - 1;
    for (;;) {
      for (;;) {
        lua_geti(L_, 1, ++up);
        const bool goes_before = before(pivot + 1, pivot);
        lua_pop(L_, 1);
        if (!goes_before) break;
        if (up >= last - 1) invalid_order();
      }
      for (;;) {
        lua_geti(L_, 1, --down);
        const bool goes_after = before(pivot, pivot + 1);
        lua_pop(L_, 1);
        if (!goes_after) break;
        if (down <= first) invalid_order();
      }
      if (up >= down) break;
      swap(up, down);
    }
    lua_pop(L_, 1);
    swap(up, last - 1);
    return up;
  }

  void insertion_sort(lua_Integer first, lua_Integer last) {
    for (lua_Integer next = first + 1; next <= last; ++next) {
      lua_geti(L_, 1, next);
      const int value = lua_gettop(L_);
      lua_Integer at = next - 1;
      for (; at >= first; --at) {
        lua_geti(L_, 1, at);
        if (!before(value, value + 1)) {
          lua_pop(L_, 1);
          break;
        }
        lua_seti(L_, 1, at + 1);
      }
      lua_seti(L_, 1, at + 1);
    }
  }

  void heapsort(lua_Integer first, lua_Integer last) {
    const lua_Integer count = last - first + 1;
    for (lua_Integer root = count / 2 - 1; root >= 0; --root) sift_down(first, root, count - 1);
    for (lua_Integer end = count - 1; end > 0; --end) {
      swap(first, first + end);
      sift_down(first, 0, end - 1);
    }
  }

  // Offsets from `first`: the heap's root at 0, its children at 2k+1 and 2k+2.
  void sift_down(lua_Integer first, lua_Integer root, lua_Integer end) {
    for (lua_Integer child = 2 * root + 1; child <= end; child = 2 * root + 1) {
      if (child + 1 <= end && before_at(first + child, first + child + 1)) ++child;
      if (!before_at(first + root, first + child)) return;
      swap(first + root, first + child);
      root = child;
    }
  }

  lua_State* L_;
  LuaWorkMeter& meter_;
  bool with_function_;
};

}  // namespace

int lua_bounded_rep(lua_State* L) {
  std::size_t length = 0;
  std::size_t separator_length = 0;
  const char* text = luaL_checklstring(L, 1, &length);
  const lua_Integer count = luaL_checkinteger(L, 2);
  const char* separator = luaL_optlstring(L, 3, "", &separator_length);
  const std::size_t unit = length + separator_length;
  if (count <= 0 || unit == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  const auto repetitions = static_cast<std::size_t>(count);
  if (unit < length || unit > REP_MAX_LENGTH / repetitions)
    return luaL_error(L, "resulting string too large");
  const std::size_t total = repetitions * unit - separator_length;

  LuaWorkMeter meter(L);
  luaL_Buffer buffer;
  char* out = luaL_buffinitsize(L, &buffer, total);
  copy_counted(out, text, length, meter);
  std::size_t filled = length;
  if (repetitions > 1) {
    copy_counted(out + filled, separator, separator_length, meter);
    filled += separator_length;
  }
  // The result repeats with the period `unit`, and `filled` stays a whole
  // number of periods until the last copy: doubling what is there is right.
  while (filled < total) {
    const std::size_t piece = std::min(filled, total - filled);
    copy_counted(out + filled, out, piece, meter);
    filled += piece;
  }
  luaL_pushresultsize(&buffer, total);
  meter.save();
  return 1;
}

int lua_bounded_move(lua_State* L) {
  const lua_Integer first = luaL_checkinteger(L, 2);
  const lua_Integer last = luaL_checkinteger(L, 3);
  const lua_Integer to = luaL_checkinteger(L, 4);
  const int destination = lua_isnoneornil(L, 5) ? 1 : 5;
  check_table_like(L, 1, {"__index"});
  check_table_like(L, destination, {"__newindex"});
  if (last >= first) {
    luaL_argcheck(L, first > 0 || last < LUA_MAXINTEGER + first, 3, "too many elements to move");
    const lua_Integer span = last - first;
    luaL_argcheck(L, to <= LUA_MAXINTEGER - span, 4, "destination wrap around");
    // Into a later part of the same range: from the end, so that nothing is
    // overwritten before it is read.
    const bool from_the_end =
        to > first && to <= last && (destination == 1 || lua_compare(L, 1, destination, LUA_OPEQ));
    LuaWorkMeter meter(L);
    for (lua_Integer i = 0; i <= span; ++i) {
      const lua_Integer offset = from_the_end ? span - i : i;
      meter.spend(LUA_MOVE_ELEMENT_UNITS);
      lua_geti(L, 1, first + offset);
      lua_seti(L, destination, to + offset);
    }
    meter.save();
  }
  lua_pushvalue(L, destination);
  return 1;
}

int lua_bounded_sort(lua_State* L) {
  check_table_like(L, 1, {"__index", "__newindex", "__len"});
  const lua_Integer count = luaL_len(L, 1);
  if (count > 1) {
    luaL_argcheck(L, count < INT_MAX, 1, "array too big");
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    luaL_checkstack(L, 8, "no room to sort");
    LuaWorkMeter meter(L);
    Sorter(L, meter).sort(1, count);
    meter.save();
  }
  return 0;
}

}  // namespace tf
