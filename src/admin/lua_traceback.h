#pragma once

// debug.traceback for plugin states, and the tracebacks the host itself
// writes of a plugin's errors. The stock one looks for the name of the
// function at each of up to 22 levels by searching every entry of every
// loaded module, in C where no hook looks: a plugin that enters one large
// table under many names in package.loaded makes one traceback take hours.
// This one writes the same text (it searches the table of loaded modules
// the plugin sees, lua_module_search.h) and spends every level walked and
// every entry searched on the work meter (lua_work_meter.h).

struct lua_State;

namespace tf {

// Pushes on L the traceback of `thread`'s stack from `level` on, after
// `message` and a line break when it is not null, as luaL_traceback does.
// The work check may end it with an error.
void push_lua_traceback(lua_State* L, lua_State* thread, const char* message, int level);

// The same for the host, which cannot take an error where it writes one:
// answers false, with nothing pushed, when the work check ended it.
bool push_lua_traceback_protected(lua_State* L, lua_State* thread, const char* message, int level);

// Replaces debug.traceback; the debug library must be open.
void install_lua_traceback(lua_State* L);

}  // namespace tf
