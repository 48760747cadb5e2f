#include "admin/lua_plugin_library.h"

#include <string_view>

#include <lua.hpp>

#include "admin/lua_chunk_loader.h"
#include "admin/lua_finalizer_queue.h"
#include "admin/lua_plugin_internal.h"
#include "admin/lua_shell_commands.h"
#include "admin/lua_tables.h"
#include "admin/lua_traceback.h"

namespace tf {
namespace {

// ------------------------------------------------------------------ the libraries as plugins get them

// The debug functions that write into other functions, other values'
// metatables or the registry, where the host keeps what it relies on, and
// debug.debug, which would take the operator's and a supervisor's lines
// and run each as code for as long as they come (its own protected calls
// catch a stop): refused. The ones that read stay.
struct LuaRefusedFunction {
  const char* name;
  const char* reason;
};
constexpr LuaRefusedFunction LUA_REFUSED_DEBUG_FUNCTIONS[] = {
    {"sethook", "the server's time budget uses the hook"},
    {"setupvalue", "it changes what other functions hold"},
    {"upvaluejoin", "it changes what other functions hold"},
    {"setlocal", "it changes the variables of running functions"},
    {"setmetatable", "it changes the metatable of every value of a type"},
    {"setuservalue", "it changes what the host's userdata hold"},
    {"getregistry", "the registry holds the host's own values"},
    {"debug", "it reads and runs the server's standard input"},
};

// Upvalues: the function's name and why it is refused.
int lua_plugin_refuse(lua_State* L) {
  return luaL_error(L, "debug.%s is not available to plugins: %s", lua_tostring(L, lua_upvalueindex(1)),
                    lua_tostring(L, lua_upvalueindex(2)));
}

// load, loadfile, dofile and require's searcher of Lua files as the manual
// describes them, but for text chunks only: Lua's loader does not check
// binary chunks, and a patched one reads and writes outside the state. A
// binary chunk is refused whatever mode a plugin asks for, in the words Lua
// has for it under mode "t"; a mode without "t" refuses text as it would.
// The parser gets the text a piece at a time (lua_chunk_loader.h), so that
// a parse ends with the call's budget.

// What load and loadfile answer for a chunk loaded with `status`: the chunk,
// its first upvalue set to the value at `env` when that is not 0, or fail
// and the message.
int lua_plugin_loaded(lua_State* L, int status, int env) {
  if (status != LUA_OK) {
    lua_plugin_note_failure(L, status);
    luaL_pushfail(L);
    lua_insert(L, -2);
    return 2;
  }
  if (env != 0) {
    lua_pushvalue(L, env);
    if (lua_setupvalue(L, -2, 1) == nullptr) lua_pop(L, 1);
  }
  return 1;
}

// load(chunk [, chunkname [, mode [, env]]])
int lua_plugin_load(lua_State* L) {
  std::size_t length = 0;
  const char* text = lua_tolstring(L, 1, &length);  // a number loads as its text
  const char* mode = luaL_optstring(L, 3, "bt");
  const int env = lua_isnone(L, 4) ? 0 : 4;
  if (text != nullptr) {
    const char* chunk_name = luaL_optstring(L, 2, text);
    return lua_plugin_loaded(L, load_lua_text(L, {text, length}, chunk_name, mode), env);
  }
  const char* chunk_name = luaL_optstring(L, 2, "=(load)");
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 4);
  return lua_plugin_loaded(L, load_lua_text_from_reader(L, 1, chunk_name, mode), env);
}

// loadfile([filename [, mode [, env]]])
int lua_plugin_loadfile(lua_State* L) {
  const char* file = luaL_optstring(L, 1, nullptr);
  const char* mode = luaL_optstring(L, 2, "bt");
  const int env = lua_isnone(L, 3) ? 0 : 3;
  return lua_plugin_loaded(L, load_lua_text_file(L, file, mode), env);
}

// Everything above the file name is what the chunk returned.
int lua_plugin_dofile_results(lua_State* L, int, lua_KContext) {
  return lua_gettop(L) - 1;
}

// dofile([filename])
int lua_plugin_dofile(lua_State* L) {
  const char* file = luaL_optstring(L, 1, nullptr);
  lua_settop(L, 1);
  const int status = load_lua_text_file(L, file, LUA_TEXT_ONLY);
  if (status != LUA_OK) {
    lua_plugin_note_failure(L, status);
    return lua_error(L);
  }
  lua_callk(L, 0, LUA_MULTRET, 0, lua_plugin_dofile_results);
  return lua_plugin_dofile_results(L, LUA_OK, 0);
}

// require's searcher of Lua modules on package.path, loading text only.
// Upvalues: the package table and package.searchpath as the library made it.
int lua_plugin_search_lua_module(lua_State* L) {
  const char* module = luaL_checkstring(L, 1);
  lua_getfield(L, lua_upvalueindex(1), "path");
  if (lua_tostring(L, -1) == nullptr) return luaL_error(L, "'package.path' must be a string");
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushvalue(L, 1);
  lua_pushvalue(L, -3);
  lua_call(L, 2, 2);
  if (lua_isnil(L, -2)) return 1;  // where it looked
  const char* file = lua_tostring(L, -2);
  const int status = load_lua_text_file(L, file, LUA_TEXT_ONLY);
  if (status != LUA_OK) {
    lua_plugin_note_failure(L, status);
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", module, file,
                      lua_tostring(L, -1));
  }
  lua_pushstring(L, file);
  return 2;
}

// warn(msg1, ...) checks its arguments as Lua's own does and says nothing:
// a plugin's warnings go nowhere, as in a state without a warning function.
// The state's warning function hears Lua's own, the errors of finalizers.
int lua_plugin_warn(lua_State* L) {
  const int count = lua_gettop(L);
  luaL_checkstring(L, 1);
  for (int i = 2; i <= count; ++i) luaL_checkstring(L, i);
  return 0;
}

// coroutine.resume, coroutine.close and coroutine.wrap as the manual
// describes them, except that a coroutine the stop was raised on is never
// reset once dead: Lua leaves hooks off on a coroutine an error from a hook
// ended, so its __close handlers would run where no budget reaches them.
// They are not run at all. Whatever runs a coroutine also points the budget
// alarm at it.

// What coroutine.status would answer for `co`, asked on L.
std::string_view lua_plugin_coroutine_status(lua_State* L, lua_State* co) {
  if (co == L) return "running";
  if (lua_status(co) == LUA_YIELD) return "suspended";
  if (lua_status(co) != LUA_OK) return "dead";  // ended by an error
  lua_Debug frame;
  if (lua_getstack(co, 0, &frame) != 0) return "normal";  // it resumed the one running now
  // Not started yet while its function waits on its stack; returned otherwise.
  return lua_gettop(co) > 0 ? "suspended" : "dead";
}

bool lua_plugin_ended_by_error(lua_State* co) {
  return lua_status(co) != LUA_OK && lua_status(co) != LUA_YIELD;
}

// Resumes `co` with the `nargs` values on top of L's stack. Answers how many
// values it yielded or returned, moved to L; or -1 with the error (a text,
// or the object it raised) on top of L.
int lua_plugin_resume_coroutine(lua_State* L, lua_State* co, int nargs) {
  const std::string_view status = lua_plugin_coroutine_status(L, co);
  if (status != "suspended") {
    lua_pushstring(
        L, status == "dead" ? "cannot resume dead coroutine" : "cannot resume non-suspended coroutine");
    return -1;
  }
  if (!lua_checkstack(co, nargs)) {
    lua_pushliteral(L, "too many arguments to resume");
    return -1;
  }
  lua_xmove(L, co, nargs);
  int produced = 0;
  const int resumed = lua_plugin_run_on(co, [&] { return lua_resume(co, L, nargs, &produced); });
  if (resumed != LUA_OK && resumed != LUA_YIELD) {
    lua_plugin_note_failure(L, resumed);
    lua_xmove(co, L, 1);
    return -1;
  }
  if (!lua_checkstack(L, produced + 1)) {
    lua_pop(co, produced);
    lua_pushliteral(L, "too many results to resume");
    return -1;
  }
  lua_xmove(co, L, produced);
  return produced;
}

// coroutine.resume(co, ...)
int lua_plugin_coroutine_resume(lua_State* L) {
  lua_State* co = lua_tothread(L, 1);
  luaL_argexpected(L, co != nullptr, 1, "thread");
  const int produced = lua_plugin_resume_coroutine(L, co, lua_gettop(L) - 1);
  if (produced < 0) {
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;
  }
  lua_pushboolean(L, 1);
  lua_insert(L, -(produced + 1));
  return produced + 1;
}

// Resets `co`, running its pending __close handlers; answers the status.
// The handlers count their C calls on from L's, so that a chain of closes
// each made by a handler ends at the C stack's limit rather than past it.
int lua_plugin_reset_coroutine(lua_State* L, lua_State* co) {
  const int status = lua_plugin_run_on(co, [L, co] { return lua_closethread(co, L); });
  lua_plugin_note_failure(L, status);
  return status;
}

// coroutine.close(co)
int lua_plugin_coroutine_close(lua_State* L) {
  lua_State* co = lua_tothread(L, 1);
  luaL_argexpected(L, co != nullptr, 1, "thread");
  const std::string_view status = lua_plugin_coroutine_status(L, co);
  if (status != "suspended" && status != "dead")
    return luaL_error(L, "cannot close a %s coroutine", status.data());
  const bool ended_by_error = lua_plugin_ended_by_error(co);
  if (!ended_by_error || !lua_plugin_was_cut(co)) {
    if (lua_plugin_reset_coroutine(L, co) == LUA_OK) {
      lua_pushboolean(L, 1);
      return 1;
    }
    lua_pushboolean(L, 0);
    lua_xmove(co, L, 1);
    return 2;
  }
  // Its error, as closing it would answer.
  lua_pushboolean(L, 0);
  if (lua_gettop(co) > 0 && lua_checkstack(co, 1)) {
    lua_pushvalue(co, -1);
    lua_xmove(co, L, 1);
  } else {
    lua_pushnil(L);
  }
  return 2;
}

// What coroutine.wrap answers (upvalue: the coroutine): resumes it with the
// call's arguments and answers what it yielded or returned. An error goes
// on to the caller, a text one with the caller's position in front; a
// coroutine the error ended is closed first, and an error of its __close
// handlers goes in its place.
int lua_plugin_wrapped_coroutine(lua_State* L) {
  lua_State* co = lua_tothread(L, lua_upvalueindex(1));
  const int produced = lua_plugin_resume_coroutine(L, co, lua_gettop(L));
  if (produced >= 0) return produced;
  int ended = lua_status(co);
  if (lua_plugin_ended_by_error(co) && !lua_plugin_was_cut(co)) {
    ended = lua_plugin_reset_coroutine(L, co);
    if (ended != LUA_OK) lua_xmove(co, L, 1);
  }
  if (ended != LUA_ERRMEM && lua_type(L, -1) == LUA_TSTRING) {
    luaL_where(L, 1);
    lua_insert(L, -2);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

// coroutine.wrap(f)
int lua_plugin_coroutine_wrap(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_State* co = lua_newthread(L);
  lua_pushvalue(L, 1);
  lua_xmove(L, co, 1);
  lua_pushcclosure(L, lua_plugin_wrapped_coroutine, 1);
  return 1;
}

// ------------------------------------------------------------------ protected calls

// pcall and xpcall as the manual describes them, but for two things that a
// call running to its end never sees. Once the call has to end, no message
// handler runs: the stop passes every handler untouched (raised from the
// count hook, it would otherwise reach the handler with Lua's hooks off,
// where no budget reaches), and a handler that runs long for another error
// is cut like any other code. And a memory error caught here ends the call
// all the same (lua_plugin_note_failure).

// Their continuation, `below` slots under the true that heads the results.
int lua_plugin_protected_done(lua_State* L, int status, lua_KContext below) {
  if (status == LUA_OK || status == LUA_YIELD) return lua_gettop(L) - static_cast<int>(below);
  lua_plugin_note_failure(L, status);
  lua_pushboolean(L, 0);
  lua_insert(L, -2);
  return 2;
}

// pcall(f, ...)
int lua_plugin_pcall(lua_State* L) {
  luaL_checkany(L, 1);
  lua_pushboolean(L, 1);
  lua_insert(L, 1);
  const int status = lua_pcallk(L, lua_gettop(L) - 2, LUA_MULTRET, 0, 0, lua_plugin_protected_done);
  return lua_plugin_protected_done(L, status, 0);
}

// Whether the function at `index` is debug.traceback as the state was given it.
bool lua_plugin_is_traceback(lua_State* L, int index) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &LUA_TRACEBACK_KEY);
  const bool traceback = lua_rawequal(L, index, -1) != 0;
  lua_pop(L, 1);
  return traceback;
}

// The message handler xpcall installs; upvalue: the plugin's handler.
int lua_plugin_guarded_handler(lua_State* L) {
  if (lua_plugin_ending(L)) return 1;
  if (lua_plugin_is_traceback(L, lua_upvalueindex(1))) {
    // Its traceback starts where the error was raised, as when Lua calls it
    // itself: this function is not in it.
    const int type = lua_type(L, 1);
    if (type != LUA_TSTRING && type != LUA_TNUMBER && type != LUA_TNIL) return 1;
    push_lua_traceback(L, L, lua_tostring(L, 1), 1);
    return 1;
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// xpcall(f, msgh, ...)
int lua_plugin_xpcall(lua_State* L) {
  luaL_checktype(L, 2, LUA_TFUNCTION);
  const int nargs = lua_gettop(L) - 2;
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, lua_plugin_guarded_handler, 1);
  lua_replace(L, 2);  // f, handler, args
  lua_pushboolean(L, 1);
  lua_pushvalue(L, 1);
  lua_rotate(L, 3, 2);  // f, handler, true, f, args
  lua_remove(L, 1);
  const int status = lua_pcallk(L, nargs, LUA_MULTRET, 1, 1, lua_plugin_protected_done);
  return lua_plugin_protected_done(L, status, 1);
}

// setmetatable(table, metatable) as the manual describes it, but a
// metatable with a __gc field marks the table for a finalizer run by us.
int lua_plugin_setmetatable(lua_State* L) {
  const int meta_type = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argexpected(L, meta_type == LUA_TNIL || meta_type == LUA_TTABLE, 2, "nil or table");
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL)
    return luaL_error(L, "cannot change a protected metatable");
  lua_settop(L, 2);
  if (meta_type == LUA_TTABLE) {
    luaL_checkstack(L, 4, "no room to set a metatable");
    lua_pushliteral(L, "__gc");  // 3
    lua_pushvalue(L, 3);
    if (lua_rawget(L, 2) != LUA_TNIL) {  // 4: the finalizer
      lua_plugin_mark_for_finalizer(L, 1);
      // Set while the field is out, so that Lua does not mark the table.
      // Nothing from here on allocates, so the field is always put back.
      lua_pushvalue(L, 3);
      lua_pushnil(L);
      lua_rawset(L, 2);
      lua_pushvalue(L, 2);
      lua_setmetatable(L, 1);
      lua_pushvalue(L, 3);
      lua_pushvalue(L, 4);
      lua_rawset(L, 2);
      lua_settop(L, 1);
      return 1;
    }
    lua_settop(L, 2);
  }
  lua_setmetatable(L, 1);
  return 1;
}

// collectgarbage([opt [, arg...]]) as the manual describes it; "collect"
// and "step" then run the finalizers waiting, as Lua's own does inside the
// collection. Inside a finalizer it answers fail, as Lua's does.
constexpr const char* LUA_GC_OPTIONS[] = {"collect",      "stop",        "restart",    "count",
                                          "step",         "setpause",    "setstepmul", "isrunning",
                                          "generational", "incremental", nullptr};

int lua_plugin_collectgarbage(lua_State* L) {
  enum Option {
    collect,
    stop,
    restart,
    count,
    step,
    setpause,
    setstepmul,
    isrunning,
    generational,
    incremental
  };
  const auto option = static_cast<Option>(luaL_checkoption(L, 1, "collect", LUA_GC_OPTIONS));
  int arguments[3] = {0, 0, 0};
  const int taken = option == step || option == setpause || option == setstepmul ? 1
                    : option == generational                                     ? 2
                    : option == incremental                                      ? 3
                                                                                 : 0;
  for (int i = 0; i < taken; ++i) arguments[i] = static_cast<int>(luaL_optinteger(L, i + 2, 0));
  if (lua_plugin_limits(L).finalizing > 0) {
    luaL_pushfail(L);
    return 1;
  }
  int answer = 0;
  switch (option) {
    case collect:
      answer = lua_gc(L, LUA_GCCOLLECT);
      break;
    case stop:
      answer = lua_gc(L, LUA_GCSTOP);
      break;
    case restart:
      answer = lua_gc(L, LUA_GCRESTART);
      break;
    case count: {
      const int kib = lua_gc(L, LUA_GCCOUNT);
      const int bytes = lua_gc(L, LUA_GCCOUNTB);
      if (kib < 0 || bytes < 0) break;
      lua_pushnumber(L, static_cast<lua_Number>(kib) + static_cast<lua_Number>(bytes) / 1024);
      return 1;
    }
    case step:
      answer = lua_gc(L, LUA_GCSTEP, arguments[0]);
      break;
    case setpause:
      answer = lua_gc(L, LUA_GCSETPAUSE, arguments[0]);
      break;
    case setstepmul:
      answer = lua_gc(L, LUA_GCSETSTEPMUL, arguments[0]);
      break;
    case isrunning:
      answer = lua_gc(L, LUA_GCISRUNNING);
      break;
    case generational:
      answer = lua_gc(L, LUA_GCGEN, arguments[0], arguments[1]);
      break;
    case incremental:
      answer = lua_gc(L, LUA_GCINC, arguments[0], arguments[1], arguments[2]);
      break;
  }
  if (answer < 0) {
    luaL_pushfail(L);
    return 1;
  }
  if (option == collect || option == step) lua_plugin_finalize_inline(L);
  switch (option) {
    case step:
    case isrunning:
      lua_pushboolean(L, answer);
      break;
    case generational:
    case incremental:
      lua_pushstring(L, answer == LUA_GCGEN ? "generational" : "incremental");
      break;
    default:
      lua_pushinteger(L, answer);
  }
  return 1;
}

// File handles' metatable as plugin code sees it: a copy, kept as the real
// one's __metatable, which getmetatable answers.
void lua_plugin_hide_file_metatable(lua_State* L) {
  if (luaL_getmetatable(L, LUA_FILEHANDLE) != LUA_TTABLE) {
    lua_pop(L, 1);
    return;
  }
  lua_push_shallow_copy(L, -1);
  lua_pushliteral(L, "__metatable");
  lua_insert(L, -2);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

// debug.getmetatable(value): the metatable itself, but the copy for file handles.
int lua_plugin_debug_getmetatable(lua_State* L) {
  luaL_checkany(L, 1);
  if (lua_getmetatable(L, 1) == 0) {
    lua_pushnil(L);
    return 1;
  }
  luaL_getmetatable(L, LUA_FILEHANDLE);
  const bool file_handle = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 1);
  if (file_handle) {
    lua_pushliteral(L, "__metatable");
    lua_rawget(L, -2);
  }
  return 1;
}

}  // namespace

void lua_plugin_change_libraries(lua_State* L) {
  lua_pushglobaltable(L);
  lua_set_function_field(L, "load", lua_plugin_load);
  lua_set_function_field(L, "loadfile", lua_plugin_loadfile);
  lua_set_function_field(L, "dofile", lua_plugin_dofile);
  lua_set_function_field(L, "warn", lua_plugin_warn);
  lua_set_function_field(L, "pcall", lua_plugin_pcall);
  lua_set_function_field(L, "xpcall", lua_plugin_xpcall);
  lua_set_function_field(L, "setmetatable", lua_plugin_setmetatable);
  lua_set_function_field(L, "collectgarbage", lua_plugin_collectgarbage);
  lua_pop(L, 1);
  lua_plugin_hide_file_metatable(L);

  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_getfield(L, -1, LUA_DBLIBNAME);
  lua_getfield(L, -1, "traceback");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &LUA_TRACEBACK_KEY);
  lua_set_function_field(L, "getmetatable", lua_plugin_debug_getmetatable);
  for (const LuaRefusedFunction& refused : LUA_REFUSED_DEBUG_FUNCTIONS) {
    lua_pushstring(L, refused.name);
    lua_pushstring(L, refused.reason);
    lua_pushcclosure(L, lua_plugin_refuse, 2);
    lua_setfield(L, -2, refused.name);
  }
  lua_pop(L, 1);
  lua_getfield(L, -1, LUA_COLIBNAME);
  lua_set_function_field(L, "resume", lua_plugin_coroutine_resume);
  lua_set_function_field(L, "close", lua_plugin_coroutine_close);
  lua_set_function_field(L, "wrap", lua_plugin_coroutine_wrap);
  lua_pop(L, 1);
  lua_getfield(L, -1, LUA_OSLIBNAME);
  lua_set_function_field(L, "execute", lua_plugin_execute);
  lua_pop(L, 1);
  lua_getfield(L, -1, LUA_IOLIBNAME);
  lua_set_function_field(L, "popen", lua_plugin_popen);
  lua_pop(L, 1);
  // package.searchers[2] is the searcher of Lua files.
  lua_getfield(L, -1, LUA_LOADLIBNAME);
  lua_getfield(L, -1, "searchers");
  lua_pushvalue(L, -2);
  lua_getfield(L, -1, "searchpath");
  lua_pushcclosure(L, lua_plugin_search_lua_module, 2);
  lua_rawseti(L, -2, 2);
  lua_pop(L, 3);
}

}  // namespace tf
