#pragma once

// Lua runs a finalizer inside a collection step with its hooks off, where no
// budget reaches: a plugin's __gc that never returned would hold the server
// for good. So Lua is never handed a finalizer of a plugin's. setmetatable
// sets a metatable that has a __gc field without the field, so that Lua
// does not mark the table, and ties the table to a sentinel of ours: an
// empty userdata whose finalizer, the one Lua calls, is a C function of ours
// that puts the table in a queue. The table's __gc, as its metatable holds
// it then, runs later as plugin code under the call's limits, with the table
// as its argument: when collectgarbage asks for a collection, and at the end
// of every hook call (and of the file's top-level code); a lookup alone
// leaves them to the call that follows it. The finalizers of one collection
// run in the order Lua would run them; those of a later collection wait for
// the earlier ones. Each marking finalizes the table once, as in Lua:
// setting a metatable with __gc again, in the finalizer too, marks it
// again. Tables still waiting when the state closes are not finalized.
//
// File handles are the only userdata a plugin can reach, and their finalizer
// is the io library's own. Plugin code sees a copy of their metatable, so
// that it cannot put a __gc of its own where Lua would call it.

struct lua_State;

namespace tf {

enum class LuaCallEnd;

// Lua's finalizer of a sentinel: the __gc of the sentinels' metatable.
int lua_plugin_queue_finalizer(lua_State* L);

// Marks the table at `object` for a finalizer run by us, unless it is.
void lua_plugin_mark_for_finalizer(lua_State* L, int object);

// Runs the finalizers waiting now, inside collectgarbage; raises the stop
// once the call has to end.
void lua_plugin_finalize_inline(lua_State* L);

// Runs the finalizers waiting now, at the end of a host step that ran plugin
// code; answers how the call ended.
LuaCallEnd lua_plugin_run_finalizers(lua_State* L);

}  // namespace tf
