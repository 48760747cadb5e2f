#include "admin/lua_module_search.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <lua.hpp>

#include "admin/lua_tables.h"
#include "admin/lua_work_meter.h"

namespace tf {
namespace {

// What the functions below keep in the registry, out of a plugin's reach.
char LUA_LOADED_KEY = 0;   // the table of loaded modules package.loaded names
char LUA_PACKAGE_KEY = 0;  // the package table, whose fields the searchers read
char LUA_LOADLIB_KEY = 0;  // package.loadlib as the library made it

// In a module's name: what separates a submodule, what stands for it in the
// name of its C open function, and what marks the part of the name the open
// function is named after.
constexpr const char* MODULE_SEPARATOR = ".";
constexpr const char* OPEN_FUNCTION_SEPARATOR = "_";
constexpr char MODULE_NAME_MARK = '-';

// Trying to open a file costs about as much as this many bytes copied.
constexpr std::size_t FILE_TRY_UNITS = LUA_WORK_CHECK_UNITS;
// A searcher or loader called, besides what it does.
constexpr std::size_t CALL_UNITS = 16;

// Adds `text` to `buffer` with every `mark` in it replaced by `replacement`.
void add_replaced(luaL_Buffer& buffer, std::string_view text, std::string_view mark,
                  std::string_view replacement, LuaWorkMeter& meter) {
  for (;;) {
    const std::size_t found = mark.empty() ? std::string_view::npos : text.find(mark);
    const std::string_view before = text.substr(0, found);
    meter.spend(before.size() + mark.size());
    luaL_addlstring(&buffer, before.data(), before.size());
    if (found == std::string_view::npos) return;
    meter.spend(replacement.size());
    luaL_addlstring(&buffer, replacement.data(), replacement.size());
    text.remove_prefix(found + mark.size());
  }
}

// Opened without waiting: a pipe at a module's name would hold the game
// loop in the open until something wrote to it.
bool readable(const char* file) {
  const int fd = ::open(file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Tries the templates of `path` one after another with every '?' replaced
// by `name`, as package.searchpath does, and pushes the first file that
// opens for reading (true), or the list of those tried (false). Texts end
// at their first zero byte, as in the stock function. What is pushed is on
// top; the stack below it may hold more.
bool search_path(lua_State* L, std::string_view name, const char* path, LuaWorkMeter& meter) {
  luaL_Buffer tried;
  luaL_buffinit(L, &tried);
  std::string_view left(path);
  for (bool first = true;; first = false) {
    const std::size_t end = left.find(*LUA_PATH_SEP);
    if (!first) luaL_addstring(&tried, "\n\t");
    luaL_addstring(&tried, "no file '");
    // The file's name is built in place, between the quotes.
    const std::size_t start = luaL_bufflen(&tried);
    add_replaced(tried, left.substr(0, end), LUA_PATH_MARK, name, meter);
    const std::size_t length = luaL_bufflen(&tried) - start;
    *luaL_prepbuffsize(&tried, 1) = '\0';
    meter.spend(FILE_TRY_UNITS);
    if (readable(luaL_buffaddr(&tried) + start)) {
      lua_pushlstring(L, luaL_buffaddr(&tried) + start, length);
      return true;
    }
    luaL_addchar(&tried, '\'');
    if (end == std::string_view::npos) break;
    left.remove_prefix(end + 1);
  }
  luaL_pushresult(&tried);
  return false;
}

// Pushes `name` with every `separator` in it replaced by `replacement`.
const char* push_separated_name(lua_State* L, const char* name, const char* separator,
                                const char* replacement, LuaWorkMeter& meter) {
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  add_replaced(buffer, name, separator, replacement, meter);
  luaL_pushresult(&buffer);
  return lua_tostring(L, -1);
}

// package.searchpath(name, path [, sep [, rep]])
int bounded_searchpath(lua_State* L) {
  // Checked from the last to the first, as the stock function checks them.
  const char* replacement = luaL_optstring(L, 4, LUA_DIRSEP);
  const char* separator = luaL_optstring(L, 3, ".");
  const char* path = luaL_checkstring(L, 2);
  const char* name = luaL_checkstring(L, 1);
  LuaWorkMeter meter(L);
  if (*separator != '\0') name = push_separated_name(L, name, separator, replacement, meter);
  const bool found = search_path(L, name, path, meter);
  meter.save();
  if (found) return 1;
  luaL_pushfail(L);
  lua_insert(L, -2);
  return 2;
}

void push_package_table(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &LUA_PACKAGE_KEY);
}

// Searches package.cpath for `name` as the C searchers do.
bool search_c_path(lua_State* L, const char* name, LuaWorkMeter& meter) {
  push_package_table(L);
  lua_getfield(L, -1, "cpath");
  const char* path = lua_tostring(L, -1);
  if (path == nullptr) luaL_error(L, "'package.cpath' must be a string");
  return search_path(L, push_separated_name(L, name, MODULE_SEPARATOR, LUA_DIRSEP, meter), path, meter);
}

enum class OpenFunction { found, no_library, no_function };

// Calls package.loadlib(file, "luaopen_" .. `name`) and leaves its function
// or its message on top.
OpenFunction load_open_function(lua_State* L, const char* file, std::string_view name, LuaWorkMeter& meter) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &LUA_LOADLIB_KEY);
  lua_pushstring(L, file);
  lua_pushfstring(L, "luaopen_%s", lua_pushlstring(L, name.data(), name.size()));
  lua_remove(L, -2);
  meter.save();
  lua_call(L, 2, 3);
  meter.load();
  if (lua_isfunction(L, -3)) {
    lua_pop(L, 2);
    return OpenFunction::found;
  }
  const bool no_library = std::strcmp(lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "", "open") == 0;
  lua_pop(L, 1);
  lua_remove(L, -2);
  return no_library ? OpenFunction::no_library : OpenFunction::no_function;
}

// The open function of module `module` in library `file`: its name is the
// module's with dots made underscores; a name with a hyphen is tried first
// up to the hyphen, then after it.
OpenFunction load_module_function(lua_State* L, const char* file, const char* module, LuaWorkMeter& meter) {
  const std::string_view name(
      push_separated_name(L, module, MODULE_SEPARATOR, OPEN_FUNCTION_SEPARATOR, meter));
  const std::size_t mark = name.find(MODULE_NAME_MARK);
  if (mark != std::string_view::npos) {
    const OpenFunction before = load_open_function(L, file, name.substr(0, mark), meter);
    if (before != OpenFunction::no_function) {
      lua_remove(L, -2);
      return before;
    }
    lua_pop(L, 1);
  }
  const OpenFunction loaded =
      load_open_function(L, file, mark == std::string_view::npos ? name : name.substr(mark + 1), meter);
  lua_remove(L, -2);
  return loaded;
}

[[noreturn]] void raise_load_error(lua_State* L, const char* file) {
  luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", lua_tostring(L, 1), file,
             lua_tostring(L, -1));
  __builtin_unreachable();
}

// package.searchers[3]: the module as a C library on package.cpath.
int bounded_c_searcher(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  LuaWorkMeter meter(L);
  if (!search_c_path(L, name, meter)) {
    meter.save();
    return 1;
  }
  const char* file = lua_tostring(L, -1);
  if (load_module_function(L, file, name, meter) != OpenFunction::found) raise_load_error(L, file);
  lua_pushstring(L, file);
  meter.save();
  return 2;
}

// package.searchers[4]: a submodule in the C library of its root module.
int bounded_croot_searcher(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* dot = std::strchr(name, *MODULE_SEPARATOR);
  if (dot == nullptr) return 0;
  LuaWorkMeter meter(L);
  lua_pushlstring(L, name, static_cast<std::size_t>(dot - name));
  if (!search_c_path(L, lua_tostring(L, -1), meter)) {
    meter.save();
    return 1;
  }
  const char* file = lua_tostring(L, -1);
  const OpenFunction loaded = load_module_function(L, file, name, meter);
  meter.save();
  if (loaded == OpenFunction::no_library) raise_load_error(L, file);
  if (loaded == OpenFunction::no_function) {
    lua_pushfstring(L, "no module '%s' in file '%s'", name, file);
    return 1;
  }
  lua_pushstring(L, file);
  return 2;
}

// Calls package.searchers in order until one answers a loader, and leaves
// the loader and its data on top; the messages of those that did not find
// it make the error.
void find_loader(lua_State* L, const char* name, LuaWorkMeter& meter) {
  push_package_table(L);
  if (lua_getfield(L, -1, "searchers") != LUA_TTABLE) luaL_error(L, "'package.searchers' must be a table");
  const int searchers = lua_gettop(L);
  luaL_Buffer messages;
  luaL_buffinit(L, &messages);
  for (lua_Integer i = 1;; ++i) {
    if (lua_rawgeti(L, searchers, i) == LUA_TNIL) {
      lua_pop(L, 1);
      luaL_pushresult(&messages);
      luaL_error(L, "module '%s' not found:%s", name, lua_tostring(L, -1));
    }
    lua_pushstring(L, name);
    meter.spend(CALL_UNITS);
    meter.save();
    lua_call(L, 1, 2);
    meter.load();
    if (lua_isfunction(L, -2)) return;
    if (!lua_isstring(L, -2)) {
      lua_pop(L, 2);
      continue;
    }
    lua_pop(L, 1);
    lua_pushliteral(L, "\n\t");
    lua_insert(L, -2);
    lua_concat(L, 2);
    meter.spend(lua_rawlen(L, -1));
    luaL_addvalue(&messages);
  }
}

// require(modname)
int bounded_require(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  push_lua_loaded_table(L);  // 2
  lua_getfield(L, 2, name);
  if (lua_toboolean(L, -1)) return 1;
  lua_pop(L, 1);
  LuaWorkMeter meter(L);
  find_loader(L, name, meter);
  const int loader = lua_gettop(L) - 1;  // its data above it
  lua_pushvalue(L, loader);
  lua_pushstring(L, name);
  lua_pushvalue(L, loader + 1);
  meter.spend(CALL_UNITS);
  meter.save();
  lua_call(L, 2, 1);
  meter.load();
  meter.save();
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
  } else {
    lua_setfield(L, 2, name);
  }
  if (lua_getfield(L, 2, name) == LUA_TNIL) {
    lua_pop(L, 1);
    lua_pushboolean(L, 1);
    lua_pushvalue(L, -1);
    lua_setfield(L, 2, name);
  }
  lua_pushvalue(L, loader + 1);
  return 2;
}

// The start of a refused path that its message shows.
constexpr std::size_t SHOWN_PATH_BYTES = 64;

// package.loadlib(path, funcname) as the library made it (upvalue 1), but
// a path no file can have is refused as a failed open before the system's
// loader sees it: that loader copies the path onto the thread's stack, and
// one of some megabytes runs off its end.
int bounded_loadlib(lua_State* L) {
  std::size_t length = 0;
  const char* path = luaL_checklstring(L, 1, &length);
  luaL_checkstring(L, 2);
  // The loader reads the path up to its first zero byte.
  length = std::strlen(path);
  if (length < PATH_MAX) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    lua_call(L, 2, LUA_MULTRET);
    return lua_gettop(L) - 2;
  }
  luaL_pushfail(L);
  lua_pushlstring(L, path, SHOWN_PATH_BYTES);
  lua_pushfstring(L, "%s...: cannot open shared object file: %s", lua_tostring(L, -1),
                  std::strerror(ENAMETOOLONG));
  lua_remove(L, -2);
  lua_pushliteral(L, "open");
  return 3;
}

// A shallow copy of the table on top, which it replaces.
void replace_with_copy(lua_State* L) {
  lua_push_shallow_copy(L, -1);
  lua_remove(L, -2);
}

}  // namespace

void push_lua_loaded_table(lua_State* L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &LUA_LOADED_KEY) == LUA_TTABLE) return;
  lua_pop(L, 1);
  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
}

void install_lua_module_search(lua_State* L) {
  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &LUA_LOADED_KEY);
  lua_pushcfunction(L, bounded_require);
  lua_setglobal(L, "require");
  if (lua_getglobal(L, LUA_LOADLIBNAME) != LUA_TTABLE) {
    lua_pop(L, 1);
    return;
  }
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &LUA_PACKAGE_KEY);
  lua_getfield(L, -1, "loadlib");
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &LUA_LOADLIB_KEY);
  lua_pushcclosure(L, bounded_loadlib, 1);
  lua_setfield(L, -2, "loadlib");
  lua_pushcfunction(L, bounded_searchpath);
  lua_setfield(L, -2, "searchpath");
  if (lua_getfield(L, -1, "searchers") == LUA_TTABLE) {
    lua_pushcfunction(L, bounded_c_searcher);
    lua_rawseti(L, -2, 3);
    lua_pushcfunction(L, bounded_croot_searcher);
    lua_rawseti(L, -2, 4);
  }
  lua_pop(L, 2);
}

void freeze_lua_library_names(lua_State* L) {
  push_lua_loaded_table(L);
  lua_newtable(L);
  lua_pushnil(L);
  while (lua_next(L, -3) != 0) {
    if (lua_type(L, -1) == LUA_TTABLE) replace_with_copy(L);
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, -4);
  }
  lua_setfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_pop(L, 1);
}

}  // namespace tf
