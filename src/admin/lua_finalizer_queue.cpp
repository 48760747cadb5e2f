#include "admin/lua_finalizer_queue.h"

#include <cstddef>

#include <lua.hpp>

#include "admin/lua_plugin_internal.h"

namespace tf {

// Lua's finalizer of a sentinel (argument 1), called inside a collection
// step with hooks off: puts its table at the end of the queue. It runs no
// plugin code and allocates nothing, so it cannot fail.
int lua_plugin_queue_finalizer(lua_State* L) {
  LuaPluginLimits& limits = lua_plugin_limits(L);
  if (limits.closing || lua_type(L, 1) != LUA_TUSERDATA) return 0;
  // No longer marked: a metatable with __gc set from now on marks it again.
  lua_rawgetp(L, LUA_REGISTRYINDEX, &LUA_FINALIZED_KEY);
  lua_getiuservalue(L, 1, 1);
  lua_pushnil(L);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  // The queue: [1] its first sentinel, [2] its last; each links the next.
  lua_rawgetp(L, LUA_REGISTRYINDEX, &LUA_PENDING_KEY);
  lua_pushvalue(L, 1);
  if (lua_rawgeti(L, -2, 2) == LUA_TUSERDATA) {
    lua_insert(L, -2);
    lua_setiuservalue(L, -2, 2);
    lua_pop(L, 1);
  } else {
    lua_pop(L, 1);
    lua_rawseti(L, -2, 1);
  }
  lua_pushvalue(L, 1);
  lua_rawseti(L, -2, 2);
  limits.pending_finalizers += 1;
  return 0;
}

// Marks the table at `object` for a finalizer run by us, unless it is.
void lua_plugin_mark_for_finalizer(lua_State* L, int object) {
  luaL_checkstack(L, 4, "no room to mark a table for its finalizer");
  lua_rawgetp(L, LUA_REGISTRYINDEX, &LUA_FINALIZED_KEY);
  lua_pushvalue(L, object);
  if (lua_rawget(L, -2) != LUA_TNIL) {
    lua_pop(L, 2);
    return;
  }
  lua_pop(L, 1);
  lua_newuserdatauv(L, 0, 2);  // [1] the table, [2] the next sentinel in the queue
  lua_pushvalue(L, object);
  lua_setiuservalue(L, -2, 1);
  lua_pushvalue(L, object);
  lua_pushvalue(L, -2);
  lua_rawset(L, -4);
  // Only now Lua marks the sentinel: one whose entry could not be made is
  // plain garbage.
  lua_rawgetp(L, LUA_REGISTRYINDEX, &LUA_SENTINEL_KEY);
  lua_setmetatable(L, -2);
  lua_pop(L, 2);
}

namespace {

// Takes the next table out of the queue and pushes its finalizer (its
// metatable's __gc as it is now) and the table; tables that have none by now
// are passed over. False, with nothing pushed, once none waits.
bool lua_plugin_next_finalizer(lua_State* L) {
  LuaPluginLimits& limits = lua_plugin_limits(L);
  luaL_checkstack(L, 4, "no room for a finalizer");
  while (limits.pending_finalizers > 0) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &LUA_PENDING_KEY);
    if (lua_rawgeti(L, -1, 1) != LUA_TUSERDATA) {
      lua_pop(L, 2);
      limits.pending_finalizers = 0;
      break;
    }
    limits.pending_finalizers -= 1;
    if (lua_getiuservalue(L, -1, 2) == LUA_TNIL) {
      lua_pushnil(L);
      lua_rawseti(L, -4, 2);
    }
    lua_rawseti(L, -3, 1);        // queue, sentinel
    lua_getiuservalue(L, -1, 1);  // queue, sentinel, table
    lua_replace(L, -3);
    lua_pop(L, 1);
    if (lua_getmetatable(L, -1)) {
      lua_pushliteral(L, "__gc");
      if (lua_rawget(L, -2) != LUA_TNIL) {
        lua_replace(L, -2);
        lua_insert(L, -2);
        return true;
      }
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  return false;
}

// The warning Lua gives for an error of a finalizer.
void lua_plugin_warn_finalizer_error(lua_State* L, const char* message) {
  lua_warning(L, "error in ", 1);
  lua_warning(L, "__gc", 1);
  lua_warning(L, " (", 1);
  lua_warning(L, message, 1);
  lua_warning(L, ")", 0);
}

const char* lua_plugin_finalizer_error_text(lua_State* L, int index) {
  return lua_type(L, index) == LUA_TSTRING ? lua_tostring(L, index) : "error object is not a string";
}

}  // namespace

// Runs the finalizers waiting now as plugin code of the caller's, inside
// collectgarbage; those that they leave wait for the next time. A finalizer
// may be a C function, which runs no instruction the hook sees: the budget
// and the stop are looked at before each, and once the call has to end the
// rest stay queued and the stop goes on to the caller. An error of one is a
// warning, as Lua makes it.
void lua_plugin_finalize_inline(lua_State* L) {
  LuaPluginLimits& limits = lua_plugin_limits(L);
  for (std::size_t left = limits.pending_finalizers; left > 0; --left) {
    lua_plugin_work_check(L);
    if (!lua_plugin_next_finalizer(L)) return;
    limits.finalizing += 1;
    const int status = lua_pcall(L, 1, 0, 0);
    limits.finalizing -= 1;
    if (status == LUA_OK) continue;
    const bool own_error = status == LUA_ERRMEM || !lua_plugin_call_must_end(limits);
    if (own_error) lua_plugin_warn_finalizer_error(L, lua_plugin_finalizer_error_text(L, -1));
    lua_plugin_note_failure(L, status);
    if (lua_plugin_ending(L)) lua_error(L);
    lua_pop(L, 1);
  }
}

// Inside a host step, once plugin code ran: the finalizers waiting now run
// one by one under the call's limits, on the thread of the step as an
// __index function of a lookup does. An error of one is a warning, as Lua
// makes it; one that runs out of the limits ends the call (the rest wait),
// and so does a stop. The budget and the stop are looked at before each,
// for a C function among them runs no instruction the hook sees.
LuaCallEnd lua_plugin_run_finalizers(lua_State* L) {
  LuaPluginLimits& limits = lua_plugin_limits(L);
  for (std::size_t left = limits.pending_finalizers;
       left > 0 && !lua_plugin_call_must_end(limits) && lua_plugin_next_finalizer(L); --left) {
    limits.finalizing += 1;
    const int status = lua_pcall(L, 1, 0, 0);
    limits.finalizing -= 1;
    if (status == LUA_OK) continue;
    const LuaCallEnd stopped = lua_plugin_stop_end(limits);
    if (status == LUA_ERRMEM || stopped == LuaCallEnd::ok)
      lua_plugin_warn_finalizer_error(L, lua_plugin_finalizer_error_text(L, -1));
    lua_pop(L, 1);
    if (status == LUA_ERRMEM) return LuaCallEnd::memory;
    if (stopped != LuaCallEnd::ok) return stopped;
  }
  return lua_plugin_stop_end(limits);
}

}  // namespace tf
