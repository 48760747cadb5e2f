#include "admin/lua_bounded_loops.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <limits>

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

// Loops of this many steps or fewer over plain lists run without the meter:
// they end long before a check would be due, and calls as short as
// table.insert(t, 1, v) on a short list pay nothing for it.
constexpr lua_Unsigned LIST_LOOP_UNMETERED_MOST = 64;

// Whether the value at `index` has a metatable.
bool has_metatable(lua_State* L, int index) {
  if (lua_getmetatable(L, index) == 0) return false;
  lua_pop(L, 1);
  return true;
}

// The reads and writes of one loop of `steps` steps over lists, through
// lua_geti and lua_seti as the stock functions make them, so that __index
// and __newindex run as there. A longer loop spends each on the meter. When
// a list has a metatable each may call a metamethod, and a C function there
// runs where no hook looks (utf8.len over a long string, reached through a
// string's metatable): whatever the loop's length, the meter's units go back
// to the thread around each access and the alarm is looked at after it, and
// once before the first, since the length (__len) or the lists' comparison
// (__eq) may have called one already. Without a metatable no code runs in
// them, and none can give a list a metatable meanwhile. finish() hands the
// meter's units back before the function returns.
class ListLoop {
 public:
  ListLoop(lua_State* L, lua_Unsigned steps, std::initializer_list<int> lists)
      : L_(L), meter_(L), metered_(steps > LIST_LOOP_UNMETERED_MOST) {
    for (const int list : lists) calls_out_ = calls_out_ || has_metatable(L, list);
    if (calls_out_) meter_.look();
  }

  // Pushes list[i].
  void read(int list, lua_Integer i) {
    if (metered_) meter_.spend(LUA_ELEMENT_ACCESS_UNITS);
    if (!calls_out_) {
      lua_geti(L_, list, i);
      return;
    }
    meter_.save();
    lua_geti(L_, list, i);
    meter_.load();
  }

  // Pops the value on top into list[i].
  void write(int list, lua_Integer i) {
    if (metered_) meter_.spend(LUA_ELEMENT_ACCESS_UNITS);
    if (!calls_out_) {
      lua_seti(L_, list, i);
      return;
    }
    meter_.save();
    lua_seti(L_, list, i);
    meter_.load();
  }

  // Work besides the reads and writes, such as bytes copied.
  void spend(std::size_t units) {
    if (metered_) meter_.spend(units);
  }

  void finish() const { meter_.save(); }

 private:
  lua_State* L_;
  LuaWorkMeter meter_;
  bool metered_;
  bool calls_out_ = false;
};

// The number of elements from `first` to `last` included, counted as
// unsigned and held at the largest when they are all the integers.
lua_Unsigned element_count(lua_Integer first, lua_Integer last) {
  const lua_Unsigned span = static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(first);
  return span == std::numeric_limits<lua_Unsigned>::max() ? span : span + 1;
}

// Integer arithmetic that wraps around, as the stock table functions count
// past the ends of the integers.
lua_Integer wrapping_add(lua_Integer a, lua_Integer b) {
  return static_cast<lua_Integer>(static_cast<lua_Unsigned>(a) + static_cast<lua_Unsigned>(b));
}

// Whether `position` is one of 1 .. `most` (counted as unsigned: a `most`
// that wrapped around takes every position from 1 up).
bool position_within(lua_Integer position, lua_Integer most) {
  return static_cast<lua_Unsigned>(position) - 1U < static_cast<lua_Unsigned>(most);
}

// Ranges this short are sorted by insertion.
constexpr lua_Integer SORT_INSERTION_MOST = 8;
// The most values a sort holds on the stack: an insertion's element and the
// ones it passes, and a comparator call's function and arguments.
constexpr int SORT_STACK_SLOTS = static_cast<int>(SORT_INSERTION_MOST) + 4;

// Sorts the list at stack index 1 in place with the comparator at index 2
// (nil: Lua's `<`). Elements are read and written as the stock sort does,
// through lua_geti and lua_seti. Code of the plugin's runs at each
// comparison (the comparator, or __lt) and, once the list has a metatable,
// at each read and write: the meter's units go back to the thread around
// every one, and the alarm is looked at after it. A plain list gets a
// metatable only from code, so it is looked for at the start and after each
// comparison; one that has none is never cut between two writes.
class Sorter {
 public:
  Sorter(lua_State* L, LuaWorkMeter& meter)
      : L_(L), meter_(meter), with_function_(!lua_isnil(L, 2)), calls_out_(has_metatable(L, 1)) {}

  void sort(lua_Integer first, lua_Integer last) {
    // The length (__len) may have called one already.
    if (calls_out_) meter_.look();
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
    calls_out_ = calls_out_ || has_metatable(L_, 1);
    meter_.load();
    return answer;
  }

  // Pushes list[i].
  void read(lua_Integer i) {
    if (!calls_out_) {
      lua_geti(L_, 1, i);
      return;
    }
    meter_.save();
    lua_geti(L_, 1, i);
    meter_.load();
  }

  // Pops the value on top into list[i].
  void write(lua_Integer i) {
    if (!calls_out_) {
      lua_seti(L_, 1, i);
      return;
    }
    meter_.save();
    lua_seti(L_, 1, i);
    meter_.load();
  }

  // Whether list[i] goes before list[j].
  bool before_at(lua_Integer i, lua_Integer j) {
    read(i);
    read(j);
    const int top = lua_gettop(L_);
    const bool answer = before(top - 1, top);
    lua_pop(L_, 2);
    return answer;
  }

  void swap(lua_Integer i, lua_Integer j) {
    read(i);
    read(j);
    write(i);
    write(j);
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
    read(last - 1);
    const int pivot = lua_gettop(L_);
    lua_Integer up = first;
    lua_Integer down = last - 1;
    for (;;) {
      for (;;) {
        read(++up);
        const bool goes_before = before(pivot + 1, pivot);
        lua_pop(L_, 1);
        if (!goes_before) break;
        if (up >= last - 1) invalid_order();
      }
      for (;;) {
        read(--down);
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

  // Each element goes into the sorted run before it. The elements it passes
  // are only read while its place is looked for, and kept on the stack; they
  // are written one place on once the place is found, with no comparison in
  // between. Whatever raises before (a comparison, a metamethod, the budget)
  // finds every element in the list once.
  void insertion_sort(lua_Integer first, lua_Integer last) {
    for (lua_Integer next = first + 1; next <= last; ++next) {
      read(next);
      const int value = lua_gettop(L_);
      lua_Integer place = next;
      for (; place > first; --place) {
        read(place - 1);
        if (!before(value, lua_gettop(L_))) {
          lua_pop(L_, 1);
          break;
        }
      }
      if (place == next) {
        lua_pop(L_, 1);
      } else if (calls_out_) {
        insert_by_swaps(value, place, next);
      } else {
        insert_in_one_pass(place, next);
      }
    }
  }

  // The stack holds the element, then list[next - 1] down to list[place]:
  // each passed element moves one place on, then the element goes to
  // `place`. No code runs in between.
  void insert_in_one_pass(lua_Integer place, lua_Integer next) {
    for (lua_Integer to = place + 1; to <= next; ++to) write(to);
    write(place);
  }

  // The same, written as swaps of the element with each element it passes,
  // as the stock sort writes: a write that fails (a __newindex that raises,
  // a proxy out of memory), or a cut after the first write of a swap, leaves
  // one element twice and another gone between the two writes of a swap
  // only, not at every write after the first of a chain.
  void insert_by_swaps(int value, lua_Integer place, lua_Integer next) {
    for (lua_Integer to = next; to > place; --to) {
      lua_pushvalue(L_, value + static_cast<int>(next - to) + 1);
      write(to);
      lua_pushvalue(L_, value);
      write(to - 1);
    }
    lua_settop(L_, value - 1);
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
  // Reads and writes may call a metamethod.
  bool calls_out_;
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
    ListLoop loop(L, static_cast<lua_Unsigned>(span) + 1, {1, destination});
    for (lua_Integer i = 0; i <= span; ++i) {
      const lua_Integer offset = from_the_end ? span - i : i;
      loop.read(1, first + offset);
      loop.write(destination, to + offset);
    }
    loop.finish();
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
    luaL_checkstack(L, SORT_STACK_SLOTS, "no room to sort");
    LuaWorkMeter meter(L);
    Sorter(L, meter).sort(1, count);
    meter.save();
  }
  return 0;
}

int lua_bounded_concat(lua_State* L) {
  check_table_like(L, 1, {"__index", "__len"});
  const lua_Integer length = luaL_len(L, 1);
  std::size_t separator_length = 0;
  const char* separator = luaL_optlstring(L, 2, "", &separator_length);
  const lua_Integer first = luaL_optinteger(L, 3, 1);
  const lua_Integer last = luaL_optinteger(L, 4, length);
  if (first > last) {
    lua_pushliteral(L, "");
    return 1;
  }
  ListLoop loop(L, element_count(first, last), {1});
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  // Counted up to `last` included, which may be the largest integer.
  for (lua_Integer i = first;; ++i) {
    loop.read(1, i);
    if (!lua_isstring(L, -1)) {
      return luaL_error(L, "invalid value (%s) at index %I in table for 'concat'", luaL_typename(L, -1),
                        static_cast<LUAI_UACINT>(i));
    }
    const std::size_t filled = luaL_bufflen(&buffer);
    luaL_addvalue(&buffer);
    if (i == last) break;
    luaL_addlstring(&buffer, separator, separator_length);
    loop.spend(luaL_bufflen(&buffer) - filled);
  }
  luaL_pushresult(&buffer);
  loop.finish();
  return 1;
}

int lua_bounded_insert(lua_State* L) {
  check_table_like(L, 1, {"__index", "__newindex", "__len"});
  const lua_Integer end = wrapping_add(luaL_len(L, 1), 1);
  lua_Integer position = end;
  switch (lua_gettop(L)) {
    case 2:
      break;
    case 3:
      position = luaL_checkinteger(L, 2);
      luaL_argcheck(L, position_within(position, end), 2, "position out of bounds");
      break;
    default:
      return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  ListLoop loop(L, static_cast<lua_Unsigned>(end) - static_cast<lua_Unsigned>(position), {1});
  for (lua_Integer to = end; to > position; --to) {
    loop.read(1, to - 1);
    loop.write(1, to);
  }
  loop.write(1, position);
  loop.finish();
  return 0;
}

int lua_bounded_remove(lua_State* L) {
  check_table_like(L, 1, {"__index", "__newindex", "__len"});
  const lua_Integer size = luaL_len(L, 1);
  lua_Integer position = luaL_optinteger(L, 2, size);
  // Any place of the list or the one past its end, counted as unsigned; the
  // length itself always (0 of an empty list).
  if (position != size) {
    luaL_argcheck(L, static_cast<lua_Unsigned>(position) - 1U <= static_cast<lua_Unsigned>(size), 2,
                  "position out of bounds");
  }
  ListLoop loop(
      L, position < size ? static_cast<lua_Unsigned>(size) - static_cast<lua_Unsigned>(position) : 0, {1});
  loop.read(1, position);
  for (; position < size; ++position) {
    loop.read(1, position + 1);
    loop.write(1, position);
  }
  lua_pushnil(L);
  loop.write(1, position);
  loop.finish();
  return 1;
}

int lua_bounded_unpack(lua_State* L) {
  const lua_Integer first = luaL_optinteger(L, 2, 1);
  const lua_Integer last = lua_isnoneornil(L, 3) ? luaL_len(L, 1) : luaL_checkinteger(L, 3);
  if (first > last) return 0;
  const lua_Unsigned span = static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(first);
  // The room is asked for as the stock function asks, with the arguments
  // still on the stack.
  if (span >= INT_MAX || !lua_checkstack(L, static_cast<int>(span + 1)))
    return luaL_error(L, "too many results to unpack");
  ListLoop loop(L, span + 1, {1});
  for (lua_Integer i = first;; ++i) {
    loop.read(1, i);
    if (i == last) break;
  }
  loop.finish();
  return static_cast<int>(span + 1);
}

}  // namespace tf
