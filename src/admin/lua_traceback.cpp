#include "admin/lua_traceback.h"

#include <cstring>

#include <lua.hpp>

#include "admin/lua_module_search.h"
#include "admin/lua_work_meter.h"

namespace tf {
namespace {

// A deep stack shows its first levels and its last ones.
constexpr int TRACEBACK_FIRST_LEVELS = 10;
constexpr int TRACEBACK_LAST_LEVELS = 11;
// What lua_getinfo decodes for one level.
constexpr std::size_t TRACEBACK_LEVEL_UNITS = 64;
// One entry of the loaded modules looked at for a function's name.
constexpr std::size_t TRACEBACK_ENTRY_UNITS = 4;

constexpr const char* GLOBALS_PREFIX = LUA_GNAME ".";

// The deepest level of `thread`'s stack, 0 when it has none. lua_getstack
// walks the calls up to its level, so every look is spent as that many.
int last_level(lua_State* thread, LuaWorkMeter& meter) {
  lua_Debug frame;
  int known = 0;
  int beyond = 1;
  for (;; beyond *= 2) {
    meter.spend(static_cast<std::size_t>(beyond));
    if (lua_getstack(thread, beyond, &frame) == 0) break;
    known = beyond;
  }
  while (beyond - known > 1) {
    const int middle = known + (beyond - known) / 2;
    meter.spend(static_cast<std::size_t>(middle));
    if (lua_getstack(thread, middle, &frame) != 0) {
      known = middle;
    } else {
      beyond = middle;
    }
  }
  return known;
}

// Whether the table on top holds the function at `function` under a text
// key; if so the key is pushed above it.
bool push_field_name(lua_State* L, int function, LuaWorkMeter& meter) {
  const int table = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    meter.spend(TRACEBACK_ENTRY_UNITS);
    if (lua_type(L, -2) == LUA_TSTRING && lua_rawequal(L, function, -1)) {
      lua_pop(L, 1);
      return true;
    }
    lua_pop(L, 1);
  }
  return false;
}

// Replaces the function on top with its name among the loaded modules, as
// Lua's own search finds it: a module that is the function, or a field of
// a module that is a table, the first in the tables' order; a global is
// named without "_G.". Pops it and answers false when it has none.
bool replace_with_global_name(lua_State* L, LuaWorkMeter& meter) {
  const int function = lua_gettop(L);
  push_lua_loaded_table(L);
  lua_pushnil(L);
  bool found = false;
  while (!found && lua_next(L, function + 1) != 0) {
    meter.spend(TRACEBACK_ENTRY_UNITS);
    if (lua_type(L, -2) != LUA_TSTRING) {
      lua_pop(L, 1);
      continue;
    }
    if (lua_rawequal(L, function, -1)) {
      lua_pop(L, 1);
      found = true;
    } else if (lua_type(L, -1) == LUA_TTABLE && push_field_name(L, function, meter)) {
      lua_pushfstring(L, "%s.%s", lua_tostring(L, -3), lua_tostring(L, -1));
      found = true;
    } else {
      lua_pop(L, 1);
    }
  }
  if (!found) {
    lua_settop(L, function - 1);
    return false;
  }
  const char* name = lua_tostring(L, -1);
  if (std::strncmp(name, GLOBALS_PREFIX, std::strlen(GLOBALS_PREFIX)) == 0) {
    lua_pushstring(L, name + std::strlen(GLOBALS_PREFIX));
  } else {
    lua_pushvalue(L, -1);
  }
  lua_replace(L, function);
  lua_settop(L, function);
  return true;
}

// Pushes how a level's function is named: by its name among the loaded
// modules, else as the call site names it, else by what it is.
void push_function_name(lua_State* L, lua_Debug& frame, LuaWorkMeter& meter) {
  lua_getinfo(L, "f", &frame);
  if (replace_with_global_name(L, meter)) {
    lua_pushfstring(L, "function '%s'", lua_tostring(L, -1));
    lua_remove(L, -2);
  } else if (*frame.namewhat != '\0') {
    lua_pushfstring(L, "%s '%s'", frame.namewhat, frame.name);
  } else if (*frame.what == 'm') {
    lua_pushliteral(L, "main chunk");
  } else if (*frame.what != 'C') {
    lua_pushfstring(L, "function <%s:%d>", frame.short_src, frame.linedefined);
  } else {
    lua_pushliteral(L, "?");
  }
}

// Pushes the line of the level `frame` holds.
void push_level_line(lua_State* L, lua_State* thread, lua_Debug& frame, LuaWorkMeter& meter) {
  meter.spend(TRACEBACK_LEVEL_UNITS);
  lua_getinfo(thread, "Slnt", &frame);
  if (frame.currentline <= 0) {
    lua_pushfstring(L, "\n\t%s: in ", frame.short_src);
  } else {
    lua_pushfstring(L, "\n\t%s:%d: in ", frame.short_src, frame.currentline);
  }
  push_function_name(L, frame, meter);
  if (frame.istailcall != 0) {
    lua_pushliteral(L, "\n\t(...tail calls...)");
    lua_concat(L, 3);
  } else {
    lua_concat(L, 2);
  }
}

// What lua_pcall runs for push_lua_traceback_protected.
int traceback_step(lua_State* L) {
  push_lua_traceback(L, lua_tothread(L, 1), static_cast<const char*>(lua_touserdata(L, 2)),
                     static_cast<int>(lua_tointeger(L, 3)));
  return 1;
}

// debug.traceback([thread,] [message [, level]])
int bounded_debug_traceback(lua_State* L) {
  int arg = 0;
  lua_State* thread = L;
  if (lua_type(L, 1) == LUA_TTHREAD) {
    thread = lua_tothread(L, 1);
    arg = 1;
  }
  const char* message = lua_tostring(L, arg + 1);
  if (message == nullptr && !lua_isnoneornil(L, arg + 1)) {
    lua_pushvalue(L, arg + 1);
    return 1;
  }
  const int level = static_cast<int>(luaL_optinteger(L, arg + 2, thread == L ? 1 : 0));
  push_lua_traceback(L, thread, message, level);
  return 1;
}

}  // namespace

void push_lua_traceback(lua_State* L, lua_State* thread, const char* message, int level) {
  luaL_checkstack(L, 8, "no room for a traceback");
  LuaWorkMeter meter(L);
  luaL_Buffer text;
  luaL_buffinit(L, &text);
  if (message != nullptr) {
    luaL_addstring(&text, message);
    luaL_addchar(&text, '\n');
  }
  luaL_addstring(&text, "stack traceback:");
  const int last = last_level(thread, meter);
  const bool cut = last - level > TRACEBACK_FIRST_LEVELS + TRACEBACK_LAST_LEVELS;
  const int resume = last - TRACEBACK_LAST_LEVELS + 1;
  lua_Debug frame;
  for (int shown = 0;; ++level, ++shown) {
    meter.spend(static_cast<std::size_t>(level > 0 ? level : 0));
    if (lua_getstack(thread, level, &frame) == 0) break;
    if (cut && shown == TRACEBACK_FIRST_LEVELS) {
      // One fewer than the levels left out, as Lua's own traceback counts.
      lua_pushfstring(L, "\n\t...\t(skipping %d levels)", resume - level - 1);
      luaL_addvalue(&text);
      level = resume - 1;
      continue;
    }
    push_level_line(L, thread, frame, meter);
    luaL_addvalue(&text);
  }
  luaL_pushresult(&text);
  meter.save();
}

bool push_lua_traceback_protected(lua_State* L, lua_State* thread, const char* message, int level) {
  if (!lua_checkstack(L, 4)) return false;
  lua_pushcfunction(L, traceback_step);
  if (!lua_checkstack(thread, 1)) {
    lua_pop(L, 1);
    return false;
  }
  lua_pushthread(thread);
  if (thread != L) lua_xmove(thread, L, 1);
  lua_pushlightuserdata(L, const_cast<char*>(message));
  lua_pushinteger(L, level);
  if (lua_pcall(L, 3, 1, 0) == LUA_OK) return true;
  lua_pop(L, 1);
  return false;
}

void install_lua_traceback(lua_State* L) {
  if (lua_getglobal(L, LUA_DBLIBNAME) == LUA_TTABLE) {
    lua_pushcfunction(L, bounded_debug_traceback);
    lua_setfield(L, -2, "traceback");
  }
  lua_pop(L, 1);
}

}  // namespace tf
