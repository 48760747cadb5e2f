#include "admin/lua_bounded_loops.h"

#include <algorithm>
#include <climits>
#include <cstring>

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

// A table, or a value whose metatable has `field`; else the stock error.
void check_table_like(lua_State* L, int arg, const char* field) {
  if (lua_type(L, arg) == LUA_TTABLE) return;
  if (luaL_getmetafield(L, arg, field) != LUA_TNIL) {
    lua_pop(L, 1);
    return;
  }
  luaL_checktype(L, arg, LUA_TTABLE);
}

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
  check_table_like(L, 1, "__index");
  check_table_like(L, destination, "__newindex");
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

}  // namespace tf
