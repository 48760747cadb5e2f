#pragma once

// require, package.searchpath and require's two searchers of C libraries
// for plugin states, and the table of loaded modules. The stock ones loop
// in C over what a plugin sets: require calls every entry of
// package.searchers, and a path search tries to open a file for every
// template of package.path or package.cpath, some microseconds each, so a
// path of a few megabytes holds the thread for minutes. These answer the
// same (results, error texts, the lookups and calls in the same order),
// spend every template, file tried and byte on the work meter
// (lua_work_meter.h) and look at the alarm after every searcher and loader.
//
// Lua's own argument errors name a function whose name the call site does
// not give by searching every entry of every loaded module; a plugin that
// enters one large table under many names in package.loaded would make
// each such error take hours. So that search is given copies of the
// standard libraries as the host set them up, which no plugin reaches, and
// package.loaded, require and our tracebacks (lua_traceback.h) keep the
// table of loaded modules the plugin sees.
//
// package.loadlib refuses a path longer than any file's, as a failed open:
// the system's loader would overflow the thread's stack on one of some
// megabytes.

struct lua_State;

namespace tf {

// Replaces require, package.searchpath, package.loadlib and
// package.searchers[3] and [4]; the libraries must be open.
void install_lua_module_search(lua_State* L);

// Pushes the table of loaded modules that require and package.loaded use.
void push_lua_loaded_table(lua_State* L);

// Gives Lua's own search for function names copies of the standard
// libraries as they are now; called once they are complete.
void freeze_lua_library_names(lua_State* L);

}  // namespace tf
