/* A C module for the plugin tests, loaded with require or package.loadlib.
   It takes the Lua API from the program that loads it, as a plugin's C
   module does. luaopen_string and luaopen_a_b are there for the C
   searchers' name rules; luaopen_tfmodule opens a working module. */
#include <lauxlib.h>
#include <lua.h>

static int greet(lua_State* L) {
  luaL_Buffer buffer;
  luaL_checkstring(L, 1);
  luaL_buffinit(L, &buffer);
  luaL_addstring(&buffer, "hello ");
  lua_pushvalue(L, 1);
  luaL_addvalue(&buffer);
  lua_pushfstring(L, " from %s", LUA_RELEASE);
  luaL_addvalue(&buffer);
  luaL_pushresult(&buffer);
  return 1;
}

int luaopen_tfmodule(lua_State* L) {
  static const luaL_Reg functions[] = {{"greet", greet}, {NULL, NULL}};
  luaL_newlib(L, functions);
  return 1;
}

int luaopen_string(lua_State* L) {
  lua_pushliteral(L, "module string");
  return 1;
}

int luaopen_a_b(lua_State* L) {
  lua_pushliteral(L, "module a.b");
  return 1;
}
