#pragma once

// Small steps on tables that the plugin host and the libraries it lends
// share.

#include <lua.hpp>

namespace tf {

// Pushes a new table with the raw entries of the table at `index`.
inline void lua_push_shallow_copy(lua_State* L, int index) {
  index = lua_absindex(L, index);
  lua_newtable(L);
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, -4);
  }
}

// Sets field `name` of the table on top to the C function `fn`.
inline void lua_set_function_field(lua_State* L, const char* name, lua_CFunction fn) {
  lua_pushcfunction(L, fn);
  lua_setfield(L, -2, name);
}

}  // namespace tf
