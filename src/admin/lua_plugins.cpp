#include "admin/lua_plugins.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <lua.hpp>

#include "admin/ban_list.h"
#include "admin/command_families.h"
#include "admin/commands.h"
#include "admin/lua_patterns.h"
#include "admin/plugin_watchdog.h"
#include "base/child_spawn.h"
#include "base/client_text.h"
#include "base/clock.h"
#include "base/log.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "player/team.h"
#include "runtime/config.h"
#include "runtime/config_schema.h"
#include "session/connection.h"

namespace tf {
namespace {

Logger& lua_plugin_log() {
  static Logger& logger = get_logger("plugins");
  return logger;
}

// Lines a plugin hands to players are cut to this many characters.
constexpr std::size_t LUA_PLUGIN_TEXT_CHARACTERS = 256;
constexpr const char* LUA_BASE_PLUGIN_GLOBAL = "BasePlugin";
constexpr const char* LUA_HOST_GLOBAL = "server";

// ------------------------------------------------------------------ limits

// Set by the first stop request and kept: the watchdog watches from then on.
std::atomic<bool> g_plugin_stop_requested{false};
// Raised by every stop request: the plugin call running at that moment ends;
// calls that start later (the stop's own hooks) run under their usual budget.
std::atomic<std::uint32_t> g_plugin_interrupts{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free,
              "the stop flags are set from a signal handler");

// Lua instructions between two looks at the clock: a few microseconds.
constexpr int LUA_PLUGIN_HOOK_INSTRUCTIONS = 1000;
constexpr std::size_t LUA_PLUGIN_MIB = 1024 * 1024;

enum class LuaStop { none, time, stop_requested };

// What one plugin file's Lua state may use, kept as its allocator's data so
// that the allocator and the instruction hook reach it from every coroutine
// of the state.
struct LuaPluginLimits {
  TumbleforgeServer* server = nullptr;
  std::size_t used = 0;
  std::size_t limit = 64 * LUA_PLUGIN_MIB;
  // Allocations are refused only while plugin code runs: our own pushes and
  // host calls never fail for the limit (they are small and bounded).
  bool enforcing = false;
  bool refused = false;
  // Nesting of entries into the state; the outermost arms the deadline.
  int depth = 0;
  // Set while the state closes: finalizers get a moment, not a budget.
  bool closing = false;
  // The state's main thread, whose hook every new coroutine copies.
  lua_State* main = nullptr;
  // A thread's hook was set to run at every instruction (see the hook).
  bool tightened = false;
  // A coroutine kept for the next call (anchored in the registry under
  // spare_ref); none while a call uses it.
  lua_State* spare = nullptr;
  int spare_ref = LUA_NOREF;
  // The stop requests counted when the outermost entry began.
  std::uint32_t interrupts = 0;
  const Clock* clock = nullptr;
  double budget_ms = 100.0;
  // Set at the hook's first look, so a call too short to reach it never asks the clock.
  std::optional<double> deadline;
  LuaStop stop = LuaStop::none;
};

LuaPluginLimits& lua_plugin_limits(lua_State* L) {
  void* data = nullptr;
  lua_getallocf(L, &data);
  return *static_cast<LuaPluginLimits*>(data);
}

void* lua_plugin_alloc(void* data, void* block, std::size_t old_size, std::size_t new_size) {
  auto& limits = *static_cast<LuaPluginLimits*>(data);
  // Without a block, old_size names the kind of object, not a size.
  const std::size_t held = block != nullptr ? old_size : 0;
  if (new_size == 0) {
    std::free(block);
    limits.used -= held;
    return nullptr;
  }
  if (new_size > held && limits.enforcing && limits.used - held + new_size > limits.limit) {
    // Lua collects garbage and asks once more before it raises "not enough memory".
    limits.refused = true;
    return nullptr;
  }
  void* moved = std::realloc(block, new_size);
  if (moved == nullptr) return nullptr;
  limits.used = limits.used - held + new_size;
  return moved;
}

std::string lua_plugin_stop_text(const LuaPluginLimits& limits) {
  if (limits.stop == LuaStop::stop_requested) return "interrupted: the server is stopping";
  return fmt::format("exceeded its time budget of {} ms", limits.budget_ms);
}

// Whether the running call has to end: past its deadline, or a stop was
// asked for while it ran. The first look starts the clock, so a call too
// short to reach it never asks the clock.
bool lua_plugin_call_must_end(LuaPluginLimits& limits) {
  if (limits.depth == 0) return false;
  if (limits.stop != LuaStop::none) return true;
  if (limits.closing || g_plugin_interrupts.load(std::memory_order_relaxed) != limits.interrupts) {
    limits.stop = LuaStop::stop_requested;
    return true;
  }
  if (!limits.deadline) {
    limits.deadline = limits.clock->monotonic() + std::max(0.0, limits.budget_ms) / 1000.0;
    return false;
  }
  if (limits.clock->monotonic() < *limits.deadline) return false;
  limits.stop = LuaStop::time;
  return true;
}

void lua_plugin_count_hook(lua_State* L, lua_Debug*);

// Ends the call from inside a C call, where Lua cannot yield, with an error.
// The plugin may catch it around the C call; from then on this thread looks
// at every instruction, so the first one back in yieldable code ends the call.
int lua_plugin_raise_stop(lua_State* L, LuaPluginLimits& limits) {
  lua_sethook(L, lua_plugin_count_hook, LUA_MASKCOUNT, 1);
  limits.tightened = true;
  lua_pushstring(L, limits.stop == LuaStop::time ? "exceeded its time budget" : "interrupted");
  return lua_error(L);
}

// Every few instructions of plugin code. A yield leaves the call even
// through the plugin's own pcall.
void lua_plugin_count_hook(lua_State* L, lua_Debug*) {
  LuaPluginLimits& limits = lua_plugin_limits(L);
  if (!lua_plugin_call_must_end(limits)) return;
  if (lua_isyieldable(L)) {
    lua_yield(L, 0);
    return;
  }
  lua_plugin_raise_stop(L, limits);
}

// The pattern functions' look, every few thousand steps of a search.
void lua_plugin_pattern_check(lua_State* L) {
  LuaPluginLimits& limits = lua_plugin_limits(L);
  if (lua_plugin_call_must_end(limits)) lua_plugin_raise_stop(L, limits);
}

void lua_plugin_arm_hook(lua_State* thread) {
  lua_sethook(thread, lua_plugin_count_hook, LUA_MASKCOUNT, LUA_PLUGIN_HOOK_INSTRUCTIONS);
}

// Marks code of the state as running for as long as it lives; the outermost
// entry takes the limits from the configuration, starts the clock and tells
// the stop watchdog whose call runs.
class LuaPluginEntry {
 public:
  explicit LuaPluginEntry(lua_State* L, std::string_view plugin = {}, std::string_view hook = {})
      : limits_(lua_plugin_limits(L)) {
    if (limits_.depth++ > 0) return;
    mark_plugin_call_begin(plugin, hook);
    TumbleforgeServer& server = *limits_.server;
    limits_.clock = server.plugin_manager != nullptr ? &server.plugin_manager->hook_clock() : &server.clock;
    limits_.budget_ms = server.config.plugin_hook_budget_ms;
    limits_.limit =
        static_cast<std::size_t>(std::max(1, server.config.plugin_memory_limit_mb)) * LUA_PLUGIN_MIB;
    limits_.deadline.reset();
    limits_.stop = LuaStop::none;
    limits_.interrupts = g_plugin_interrupts.load(std::memory_order_relaxed);
  }
  ~LuaPluginEntry() {
    if (--limits_.depth > 0) return;
    mark_plugin_call_end();
    if (!limits_.tightened) return;
    limits_.tightened = false;
    lua_plugin_arm_hook(limits_.main);
  }
  LuaPluginEntry(const LuaPluginEntry&) = delete;
  LuaPluginEntry& operator=(const LuaPluginEntry&) = delete;

 private:
  LuaPluginLimits& limits_;
};

// ------------------------------------------------------------------ the module

int lua_plugin_panic(lua_State* L) {
  const char* message = lua_tostring(L, -1);
  get_logger("plugins").critical("Unprotected Lua error: {}", message != nullptr ? message : "?");
  return 0;  // Lua aborts
}

// One plugin file's Lua state and the table its top-level code returned.
class LuaPluginModule {
 public:
  LuaPluginModule(std::string module_name, TumbleforgeServer& server)
      : name(std::move(module_name)), limits_(std::make_unique<LuaPluginLimits>()) {
    limits_->server = &server;
    limits_->clock = &server.clock;
    state = lua_newstate(lua_plugin_alloc, limits_.get());
    if (state == nullptr) throw LuaPluginLoadError("cannot create a Lua state for " + name);
    limits_->main = state;
    lua_atpanic(state, lua_plugin_panic);
    // Coroutines copy the hook of the thread that makes them.
    lua_plugin_arm_hook(state);
    limits_->spare = lua_newthread(state);
    limits_->spare_ref = luaL_ref(state, LUA_REGISTRYINDEX);
  }
  ~LuaPluginModule() {
    // The plugin's finalizers run here. The server may be going too, so no
    // clock is asked: each finalizer is stopped at its first look.
    limits_->closing = true;
    limits_->depth += 1;
    lua_close(state);
  }
  LuaPluginModule(const LuaPluginModule&) = delete;
  LuaPluginModule& operator=(const LuaPluginModule&) = delete;

  std::string name;
  lua_State* state = nullptr;

 private:
  // Declared before nothing that outlives it: the allocator uses it until lua_close returns.
  std::unique_ptr<LuaPluginLimits> limits_;
};

// The error object on top of the stack as text; pops it.
std::string lua_plugin_pop_error(lua_State* L) {
  std::string text;
  if (const char* message = lua_tostring(L, -1)) {
    text = message;
  } else {
    text = std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
  }
  lua_pop(L, 1);
  return text;
}

enum class LuaCallEnd { ok, error, time, memory, stop_requested };

struct LuaCallResult {
  LuaCallEnd end = LuaCallEnd::ok;
  std::string error;
};

// A new spare coroutine in place of one that failed.
void lua_plugin_renew_spare(lua_State* L, LuaPluginLimits& limits) {
  limits.spare = lua_newthread(L);
  lua_rawseti(L, LUA_REGISTRYINDEX, limits.spare_ref);
}

// Runs the function below `nargs` arguments on top of the stack as a
// coroutine of its own under the state's limits and pops them; on success
// leaves `nresults` results. A failure's text carries a traceback when asked.
LuaCallResult lua_plugin_run(lua_State* L, int nargs, int nresults, bool traceback) {
  LuaPluginEntry running(L);
  LuaPluginLimits& limits = lua_plugin_limits(L);
  // The spare coroutine when it is free; a call from inside a call makes a
  // new one, anchored on the stack below the function.
  lua_State* thread = std::exchange(limits.spare, nullptr);
  const bool spare = thread != nullptr;
  if (!spare) {
    thread = lua_newthread(L);
    lua_insert(L, -(nargs + 2));
  }
  // Armed at every call: nothing an earlier call did to the hook lasts.
  lua_plugin_arm_hook(thread);
  lua_xmove(L, thread, nargs + 1);
  const bool was_enforcing = limits.enforcing;
  const bool was_refused = limits.refused;
  limits.enforcing = true;
  limits.refused = false;
  int produced = 0;
  const int status = lua_resume(thread, L, nargs, &produced);
  limits.enforcing = was_enforcing;
  const bool refused = limits.refused;
  limits.refused = was_refused;
  LuaCallResult result;
  // A call that ran past its budget counts as such even when a loop of its
  // own coroutine was what the budget ended and the hook then returned.
  if (status == LUA_OK && limits.stop != LuaStop::time) {
    lua_settop(thread, std::min(produced, nresults));
    for (int missing = produced; missing < nresults; ++missing) lua_pushnil(thread);
    lua_xmove(thread, L, nresults);
    if (!spare) {
      lua_remove(L, -(nresults + 1));
    } else if (limits.stop == LuaStop::none) {
      limits.spare = thread;
    } else {
      lua_plugin_renew_spare(L, limits);
    }
    return result;
  }
  if (limits.stop != LuaStop::none) {
    result.end = limits.stop == LuaStop::time ? LuaCallEnd::time : LuaCallEnd::stop_requested;
    result.error = lua_plugin_stop_text(limits);
  } else if (status == LUA_YIELD) {
    result.end = LuaCallEnd::error;
    result.error = "attempt to yield from outside a coroutine";
  } else if (status == LUA_ERRMEM || refused) {
    result.end = LuaCallEnd::memory;
    result.error = fmt::format("exceeded its memory limit of {} MiB", limits.limit / LUA_PLUGIN_MIB);
  } else {
    result.end = LuaCallEnd::error;
    result.error = lua_plugin_pop_error(thread);
    if (traceback) {
      luaL_traceback(L, thread, result.error.c_str(), 0);
      result.error = lua_plugin_pop_error(L);
    }
  }
  // A coroutine that failed is never used again: an error raised from the
  // hook leaves hooks switched off on it for good, and resetting it would
  // not switch them back on. Only a plain error closes what the call left
  // open (its hooks still work); the __close handlers of a stopped call
  // could run without them.
  if (limits.stop == LuaStop::none) lua_resetthread(thread);
  if (spare) {
    lua_plugin_renew_spare(L, limits);
  } else {
    lua_pop(L, 1);
  }
  return result;
}

// ------------------------------------------------------------------ values handed to Lua

void lua_plugin_set_field(lua_State* L, const char* key, long long value) {
  lua_pushinteger(L, static_cast<lua_Integer>(value));
  lua_setfield(L, -2, key);
}

void lua_plugin_set_field(lua_State* L, const char* key, std::string_view value) {
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, key);
}

void lua_plugin_set_flag(lua_State* L, const char* key, bool value) {
  lua_pushboolean(L, value ? 1 : 0);
  lua_setfield(L, -2, key);
}

// A snapshot of the player: changing it changes nothing on the server.
void lua_plugin_push_player(lua_State* L, const Player* player) {
  if (player == nullptr) {
    lua_pushnil(L);
    return;
  }
  lua_createtable(L, 0, 9);
  lua_plugin_set_field(L, "id", player->id);
  lua_plugin_set_field(L, "name", std::string_view(player->name));
  lua_plugin_set_field(L, "team", player->team);
  lua_plugin_set_flag(L, "admin", player->admin);
  lua_plugin_set_flag(L, "alive", player->alive);
  lua_plugin_set_flag(L, "bot", player->is_bot);
  lua_plugin_set_field(L, "kills", player->kills);
  lua_plugin_set_field(L, "deaths", player->deaths);
  lua_plugin_set_field(L, "score", player->score);
}

void lua_plugin_push_arg(lua_State* L, const ModeEventArg& arg) {
  std::visit(
      [L](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          lua_pushnil(L);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Player>>) {
          lua_plugin_push_player(L, value.get());
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          lua_pushinteger(L, static_cast<lua_Integer>(value));
        } else if constexpr (std::is_same_v<T, double>) {
          lua_pushnumber(L, value);
        } else if constexpr (std::is_same_v<T, bool>) {
          lua_pushboolean(L, value ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::string>) {
          lua_pushlstring(L, value.data(), value.size());
        } else {
          lua_createtable(L, static_cast<int>(std::min<std::size_t>(value.size(), 1 << 20)), 0);
          lua_Integer index = 0;
          for (const Cell& cell : value) {
            lua_createtable(L, 3, 0);
            const int axes[3] = {cell.x, cell.y, cell.z};
            for (int axis = 0; axis < 3; ++axis) {
              lua_pushinteger(L, axes[axis]);
              lua_rawseti(L, -2, axis + 1);
            }
            lua_rawseti(L, -2, ++index);
          }
        }
      },
      arg);
}

// ------------------------------------------------------------------ the host API

// A host call's bad argument; reported to the plugin as a Lua error.
class LuaHostArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TumbleforgeServer& lua_host_server(lua_State* L) {
  return *static_cast<TumbleforgeServer*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// The bodies below throw C++ errors and never raise Lua errors themselves:
// lua_host_guard turns an exception into a Lua error after every C++ object
// of the body is gone.
// The plugin's memory limit does not apply inside: a host call's own
// allocations are small and bounded, and must not raise.
template <int (*Body)(lua_State*)>
int lua_host_guard(lua_State* L) {
  LuaPluginLimits& limits = lua_plugin_limits(L);
  const bool was_enforcing = limits.enforcing;
  limits.enforcing = false;
  int results = -1;
  try {
    results = Body(L);
  } catch (const std::exception& error) {
    lua_pushstring(L, error.what());
  } catch (...) {
    lua_pushstring(L, "host call failed");
  }
  limits.enforcing = was_enforcing;
  if (results < 0) return lua_error(L);
  return results;
}

std::string lua_host_text_arg(lua_State* L, int index, const char* what) {
  std::size_t length = 0;
  const char* text = lua_type(L, index) == LUA_TSTRING || lua_type(L, index) == LUA_TNUMBER
                         ? lua_tolstring(L, index, &length)
                         : nullptr;
  if (text == nullptr) throw LuaHostArgumentError(std::string(what) + " must be a string");
  return std::string(text, length);
}

std::string lua_host_optional_text(lua_State* L, int index, std::string_view fallback) {
  if (lua_isnoneornil(L, index)) return std::string(fallback);
  return lua_host_text_arg(L, index, "the text");
}

// A player named by id (integer) or by the beginning of its name.
Player* lua_host_find_player(lua_State* L, int index) {
  TumbleforgeServer& server = lua_host_server(L);
  if (lua_type(L, index) == LUA_TNUMBER) {
    int is_integer = 0;
    const lua_Integer id = lua_tointegerx(L, index, &is_integer);
    if (is_integer == 0) return nullptr;
    auto found = server.players.find(static_cast<int>(id));
    return found != server.players.end() && id >= 0 && id <= 255 ? found->second.get() : nullptr;
  }
  if (lua_type(L, index) == LUA_TSTRING)
    return server.get_player_by_name(lua_host_text_arg(L, index, "name"));
  throw LuaHostArgumentError("a player is named by its id or name");
}

Player& lua_host_require_player(lua_State* L, int index) {
  Player* player = lua_host_find_player(L, index);
  if (player == nullptr) throw LuaHostArgumentError("no such player");
  return *player;
}

int lua_host_players(lua_State* L) {
  TumbleforgeServer& server = lua_host_server(L);
  lua_createtable(L, static_cast<int>(server.players.size()), 0);
  lua_Integer index = 0;
  for (const auto& [id, player] : server.players) {
    lua_plugin_push_player(L, player.get());
    lua_rawseti(L, -2, ++index);
  }
  return 1;
}

int lua_host_get_player(lua_State* L) {
  lua_plugin_push_player(L, lua_host_find_player(L, 1));
  return 1;
}

int lua_host_teams(lua_State* L) {
  TumbleforgeServer& server = lua_host_server(L);
  lua_createtable(L, static_cast<int>(server.teams.size()), 0);
  lua_Integer index = 0;
  for (const auto& [id, team] : server.teams) {
    lua_createtable(L, 0, 4);
    lua_plugin_set_field(L, "id", team->id);
    lua_plugin_set_field(L, "name", std::string_view(team->name));
    lua_plugin_set_field(L, "score", team->score);
    long long members = 0;
    for (const auto& [player_id, player] : server.players) members += player->team == team->id ? 1 : 0;
    lua_plugin_set_field(L, "players", members);
    lua_rawseti(L, -2, ++index);
  }
  return 1;
}

std::string lua_host_line(lua_State* L, int index) {
  const std::string text = lua_host_text_arg(L, index, "the text");
  return std::string(cut_code_points(text, LUA_PLUGIN_TEXT_CHARACTERS));
}

// server.send_message(player, text): a system chat line to one player.
int lua_host_send_message(lua_State* L) {
  Player& player = lua_host_require_player(L, 1);
  send_message(lua_host_server(L), player, lua_host_line(L, 2));
  return 0;
}

// server.broadcast(text): a system chat line to everyone in game.
int lua_host_broadcast(lua_State* L) {
  lua_host_server(L).broadcast_message(lua_host_line(L, 1), CHAT_SYSTEM);
  return 0;
}

// server.announce(text): the top-of-screen overlay; false when the text was refused.
int lua_host_announce(lua_State* L) {
  const std::string text = lua_host_text_arg(L, 1, "the text");
  bool shown = true;
  try {
    lua_host_server(L).broadcast_message(text);
  } catch (const std::invalid_argument&) {
    shown = false;
  }
  lua_pushboolean(L, shown ? 1 : 0);
  return 1;
}

// server.kick(player, reason)
int lua_host_kick(lua_State* L) {
  Player& player = lua_host_require_player(L, 1);
  const std::string reason = lua_host_optional_text(L, 2, "Kicked by plugin");
  lua_plugin_log().info("Plugin kicked {}: {}", log_text(player.name), log_text(reason));
  player.disconnect(ERROR_KICKED);
  return 0;
}

// server.ban(player, seconds, reason): 0 or nil seconds bans for good.
int lua_host_ban(lua_State* L) {
  TumbleforgeServer& server = lua_host_server(L);
  Player& player = lua_host_require_player(L, 1);
  double seconds = 0.0;
  if (!lua_isnoneornil(L, 2)) {
    if (lua_type(L, 2) != LUA_TNUMBER)
      throw LuaHostArgumentError("the ban length must be a number of seconds");
    seconds = std::max(0.0, static_cast<double>(lua_tonumber(L, 2)));
  }
  const std::string reason = lua_host_optional_text(L, 3, "Banned by plugin");
  const std::string key =
      player.connection != nullptr ? address_host(&player.connection->link(), &server) : "";
  // Loopback carries the host's own client and every relayed player.
  const bool bannable =
      !key.empty() && key != UNKNOWN_CLIENT_KEY && !is_loopback_host(key) && server.ban_manager;
  const BanAddResult added = bannable ? server.ban_manager->add(key, player.name, reason, seconds)
                                      : BanAddResult{false, "no address to ban"};
  const bool stored = added.added;
  lua_plugin_log().info("Plugin banned {}: {}{}", log_text(player.name), log_text(reason),
                        stored ? "" : " (no ban stored: " + added.refusal + "; disconnected only)");
  player.disconnect(seconds > 0.0 ? ERROR_TEMP_BANNED : ERROR_BANNED);
  lua_pushboolean(L, stored ? 1 : 0);
  return 1;
}

// server.log(level, text) with level "debug", "info", "warning" or "error".
int lua_host_log(lua_State* L) {
  const std::string level = lua_host_text_arg(L, 1, "the level");
  const std::string text = log_text(lua_host_text_arg(L, 2, "the text"));
  const std::optional<LogLevel> parsed = parse_log_level(level);
  if (!parsed || *parsed == LogLevel::critical)
    throw LuaHostArgumentError("unknown log level: " + log_text(level));
  lua_plugin_log().log(*parsed, text);
  return 0;
}

// server.config("section.key"): the configured value, or nil for an unknown
// key and for secrets.
int lua_host_config(lua_State* L) {
  const std::string dotted = lua_host_text_arg(L, 1, "the key");
  const std::size_t dot = dotted.find('.');
  if (dot == std::string::npos) throw LuaHostArgumentError("config keys are named section.key");
  const std::string_view section = std::string_view(dotted).substr(0, dot);
  const std::string_view key = std::string_view(dotted).substr(dot + 1);
  ServerConfig& config = lua_host_server(L).config;
  for (const ConfigKey& entry : config_keys()) {
    if (entry.section != section || entry.key != key) continue;
    if (entry.secret || entry.retired) break;
    std::visit(
        [&](auto bind) {
          using B = decltype(bind);
          if constexpr (std::is_same_v<B, std::monostate>) {
            lua_pushnil(L);
          } else {
            const auto& value = bind(config);
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, bool>) {
              lua_pushboolean(L, value ? 1 : 0);
            } else if constexpr (std::is_same_v<V, double>) {
              lua_pushnumber(L, value);
            } else if constexpr (std::is_integral_v<V>) {
              lua_pushinteger(L, static_cast<lua_Integer>(value));
            } else if constexpr (std::is_same_v<V, std::string>) {
              lua_pushlstring(L, value.data(), value.size());
            } else {
              lua_createtable(L, static_cast<int>(value.size()), 0);
              lua_Integer index = 0;
              for (const auto& item : value) {
                if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>) {
                  lua_pushlstring(L, item.data(), item.size());
                } else {
                  lua_pushinteger(L, static_cast<lua_Integer>(item));
                }
                lua_rawseti(L, -2, ++index);
              }
            }
          }
        },
        entry.field);
    return 1;
  }
  lua_pushnil(L);
  return 1;
}

constexpr luaL_Reg LUA_HOST_FUNCTIONS[] = {
    {"players", lua_host_guard<lua_host_players>},
    {"get_player", lua_host_guard<lua_host_get_player>},
    {"teams", lua_host_guard<lua_host_teams>},
    {"send_message", lua_host_guard<lua_host_send_message>},
    {"broadcast", lua_host_guard<lua_host_broadcast>},
    {"announce", lua_host_guard<lua_host_announce>},
    {"kick", lua_host_guard<lua_host_kick>},
    {"ban", lua_host_guard<lua_host_ban>},
    {"log", lua_host_guard<lua_host_log>},
    {"config", lua_host_guard<lua_host_config>},
    {nullptr, nullptr},
};

// debug.sethook would take the hook the time budget runs on: refused.
int lua_plugin_refuse_sethook(lua_State* L) {
  return luaL_error(L, "debug.sethook is not available to plugins: the server's time budget uses the hook");
}

// os.execute as Lua's own answers it, but waiting for the shell without
// ignoring SIGINT and SIGTERM as the C library's system() does: a stop asked
// for while a plugin waits here still reaches the server.
int lua_plugin_execute(lua_State* L) {
  const char* command = luaL_optstring(L, 1, nullptr);
  if (command == nullptr) {
    lua_pushboolean(L, ::access("/bin/sh", X_OK) == 0 ? 1 : 0);
    return 1;
  }
  ChildSpawn request;
  request.argv = {"/bin/sh", "-c", command};
  pid_t pid = -1;
  int error = spawn_child(request, pid);
  int status = 0;
  while (error == 0 && ::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) error = errno;
  }
  if (error != 0) {
    luaL_pushfail(L);
    lua_pushstring(L, std::strerror(error));
    lua_pushinteger(L, error);
    return 3;
  }
  const bool exited = WIFEXITED(status);
  const int code = exited ? WEXITSTATUS(status) : WTERMSIG(status);
  if (exited && code == 0) {
    lua_pushboolean(L, 1);
  } else {
    luaL_pushfail(L);
  }
  lua_pushstring(L, exited ? "exit" : "signal");
  lua_pushinteger(L, code);
  return 3;
}

// The standard libraries (with our bounded pattern functions, our
// os.execute and without debug.sethook), the host API as `server` and the
// defaults every class falls back to as `BasePlugin`.
void lua_plugin_prepare_state(lua_State* L, TumbleforgeServer& server) {
  luaL_openlibs(L);
  install_bounded_lua_patterns(L, lua_plugin_pattern_check);
  if (lua_getglobal(L, LUA_DBLIBNAME) == LUA_TTABLE) {
    lua_pushcfunction(L, lua_plugin_refuse_sethook);
    lua_setfield(L, -2, "sethook");
  }
  lua_pop(L, 1);
  if (lua_getglobal(L, LUA_OSLIBNAME) == LUA_TTABLE) {
    lua_pushcfunction(L, lua_plugin_execute);
    lua_setfield(L, -2, "execute");
  }
  lua_pop(L, 1);
  lua_createtable(L, 0, static_cast<int>(std::size(LUA_HOST_FUNCTIONS)));
  lua_pushlightuserdata(L, &server);
  luaL_setfuncs(L, LUA_HOST_FUNCTIONS, 1);
  lua_setglobal(L, LUA_HOST_GLOBAL);

  lua_createtable(L, 0, 4);
  lua_plugin_set_field(L, "name", "Base Plugin");
  lua_plugin_set_field(L, "version", "1.0.0");
  lua_plugin_set_field(L, "author", "Unknown");
  lua_plugin_set_field(L, "description", "");
  lua_setglobal(L, LUA_BASE_PLUGIN_GLOBAL);
}

// ------------------------------------------------------------------ plugin instances

constexpr int LUA_PLUGIN_INDEX_DEPTH = 16;

int lua_plugin_protected_index(lua_State* L) {
  lua_gettable(L, 1);
  return 1;
}

// Pushes table[key] as Lua's indexing sees it (through __index tables), and
// answers its type. Chains of tables are walked raw; an __index function runs
// protected, and its failure reads as nil, so a lookup never raises.
int lua_plugin_lookup(lua_State* L, int table, std::string_view key) {
  table = lua_absindex(L, table);
  lua_pushvalue(L, table);
  for (int depth = 0; depth < LUA_PLUGIN_INDEX_DEPTH; ++depth) {
    // current table on top
    lua_pushlstring(L, key.data(), key.size());
    if (lua_rawget(L, -2) != LUA_TNIL || !lua_getmetatable(L, -2)) {
      lua_remove(L, -2);
      return lua_type(L, -1);
    }
    // current, nil, metatable
    lua_pushliteral(L, "__index");
    const int index_type = lua_rawget(L, -2);
    if (index_type == LUA_TTABLE) {
      lua_replace(L, -4);
      lua_pop(L, 2);
      continue;
    }
    if (index_type == LUA_TFUNCTION) {
      lua_pop(L, 3);
      lua_pushcfunction(L, lua_plugin_protected_index);
      lua_pushvalue(L, -2);
      lua_pushlstring(L, key.data(), key.size());
      // Plugin code: under the memory limit as well as the time budget.
      LuaPluginLimits& limits = lua_plugin_limits(L);
      const bool was_enforcing = limits.enforcing;
      limits.enforcing = true;
      const int status = lua_pcall(L, 2, 1, 0);
      limits.enforcing = was_enforcing;
      if (status != LUA_OK) {
        lua_pop(L, 1);
        lua_pushnil(L);
      }
      lua_remove(L, -2);
      return lua_type(L, -1);
    }
    lua_pop(L, 4);
    lua_pushnil(L);
    return LUA_TNIL;
  }
  lua_pop(L, 1);
  lua_pushnil(L);
  return LUA_TNIL;
}

// The class's field `key` as text: a string (or number) field, else the
// BasePlugin default.
std::string lua_plugin_text_field(lua_State* L, int table, const char* key, std::string_view fallback) {
  lua_plugin_lookup(L, table, key);
  std::string out(fallback);
  if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
    std::size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    out.assign(text, length);
  }
  lua_pop(L, 1);
  return out;
}

class LuaPlugin final : public BasePlugin {
 public:
  LuaPlugin(TumbleforgeServer& server, std::shared_ptr<LuaPluginModule> module, int class_ref)
      : BasePlugin(server), module_(std::move(module)) {
    lua_State* L = module_->state;
    LuaPluginEntry running(L, module_->name, "class setup");
    const int top = lua_gettop(L);
    // instance = setmetatable({server = server}, {__index = class})
    lua_createtable(L, 0, 1);
    lua_getglobal(L, LUA_HOST_GLOBAL);
    lua_setfield(L, -2, "server");
    lua_createtable(L, 0, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, class_ref);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    const int instance = lua_gettop(L);
    name = lua_plugin_text_field(L, instance, "name", name);
    version = lua_plugin_text_field(L, instance, "version", version);
    author = lua_plugin_text_field(L, instance, "author", author);
    description = lua_plugin_text_field(L, instance, "description", description);
    instance_ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_settop(L, top);
  }

  ~LuaPlugin() override { luaL_unref(module_->state, LUA_REGISTRYINDEX, instance_ref_); }

  void on_load() override { invoke("on_load", {}, true); }
  void on_unload() override { invoke("on_unload", {}, true); }
  void on_enable() override { invoke("on_enable", {}, true); }
  void on_disable() override { invoke("on_disable", {}, true); }

  bool has_hook(std::string_view event) const override {
    lua_State* L = module_->state;
    LuaPluginEntry running(L, name, event);
    lua_rawgeti(L, LUA_REGISTRYINDEX, instance_ref_);
    const bool found = lua_plugin_lookup(L, -1, event) == LUA_TFUNCTION;
    lua_pop(L, 2);
    return found;
  }

  void call_hook(std::string_view event, const std::vector<ModeEventArg>& args) override {
    invoke(event, args, false);
  }

 private:
  // Calls instance:event(args...) when the instance has such a function.
  // A call stopped by the plugin's limits throws PluginOverrun.
  void invoke(std::string_view event, const std::vector<ModeEventArg>& args, bool traceback) {
    lua_State* L = module_->state;
    LuaPluginEntry running(L, name, event);
    const int top = lua_gettop(L);
    if (!lua_checkstack(L, static_cast<int>(args.size()) + 8))
      throw std::runtime_error("Lua stack exhausted");
    lua_rawgeti(L, LUA_REGISTRYINDEX, instance_ref_);
    if (lua_plugin_lookup(L, -1, event) != LUA_TFUNCTION) {
      lua_settop(L, top);
      return;
    }
    lua_insert(L, -2);  // function, self
    for (const ModeEventArg& arg : args) lua_plugin_push_arg(L, arg);
    const LuaCallResult result = lua_plugin_run(L, static_cast<int>(args.size()) + 1, 0, traceback);
    lua_settop(L, top);
    switch (result.end) {
      case LuaCallEnd::ok:
        return;
      case LuaCallEnd::time:
      case LuaCallEnd::memory:
        throw PluginOverrun(result.error);
      case LuaCallEnd::error:
      case LuaCallEnd::stop_requested:
        throw std::runtime_error(result.error);
    }
  }

  std::shared_ptr<LuaPluginModule> module_;
  int instance_ref_ = LUA_NOREF;
};

// ------------------------------------------------------------------ classes of a module

struct LuaClassEntry {
  std::string key;
  int ref = LUA_NOREF;
};

std::vector<PluginClass> lua_plugin_classes(const std::shared_ptr<LuaPluginModule>& module,
                                            std::string_view file_stem) {
  lua_State* L = module->state;
  LuaPluginEntry running(L, module->name, "class setup");
  const int table = lua_gettop(L);
  if (lua_type(L, table) != LUA_TTABLE)
    throw LuaPluginLoadError(module->name + " must return a table of plugin classes, not a " +
                             luaL_typename(L, table) + " value");
  std::vector<LuaClassEntry> entries;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    // key at -2, value at -1
    if (lua_type(L, -1) == LUA_TTABLE) {
      std::string key;
      if (lua_type(L, -2) == LUA_TSTRING) {
        std::size_t length = 0;
        const char* text = lua_tolstring(L, -2, &length);
        key.assign(text, length);
      } else {
        key = lua_plugin_text_field(L, lua_gettop(L), "name", "Base Plugin");
      }
      lua_pushvalue(L, -1);
      entries.push_back({std::move(key), luaL_ref(L, LUA_REGISTRYINDEX)});
    }
    lua_pop(L, 1);
  }
  lua_settop(L, table - 1);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LuaClassEntry& a, const LuaClassEntry& b) { return a.key < b.key; });

  std::vector<PluginClass> classes;
  for (const LuaClassEntry& entry : entries) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, entry.ref);
    std::string plugin_name = lua_plugin_text_field(L, lua_gettop(L), "name", "Base Plugin");
    lua_pop(L, 1);
    const int ref = entry.ref;
    classes.push_back(PluginClass{entry.key, std::move(plugin_name), std::string(file_stem),
                                  [module, ref](TumbleforgeServer& owner) -> std::shared_ptr<BasePlugin> {
                                    return std::make_shared<LuaPlugin>(owner, module, ref);
                                  }});
  }
  return classes;
}

}  // namespace

std::vector<PluginClass> load_lua_plugin_source(TumbleforgeServer& server, std::string_view source,
                                                std::string_view module_name, std::string_view file_stem) {
  auto module = std::make_shared<LuaPluginModule>(std::string(module_name), server);
  lua_State* L = module->state;
  LuaPluginEntry running(L, module->name, "top-level code");
  lua_plugin_prepare_state(L, server);
  const std::string chunk_name = "=" + module->name;
  // Text only: precompiled chunks are not checked by the Lua loader.
  if (luaL_loadbufferx(L, source.data(), source.size(), chunk_name.c_str(), "t") != LUA_OK)
    throw LuaPluginLoadError(lua_plugin_pop_error(L));
  // The top-level code runs under the same limits as a hook.
  const LuaCallResult result = lua_plugin_run(L, 0, 1, true);
  if (result.end != LuaCallEnd::ok) throw LuaPluginLoadError(result.error);
  return lua_plugin_classes(module, file_stem);
}

void request_plugin_stop() noexcept {
  g_plugin_stop_requested.store(true, std::memory_order_relaxed);
  g_plugin_interrupts.fetch_add(1, std::memory_order_relaxed);
}

bool plugin_stop_requested() noexcept {
  return g_plugin_stop_requested.load(std::memory_order_relaxed);
}

void clear_plugin_stop() noexcept {
  g_plugin_stop_requested.store(false, std::memory_order_relaxed);
}

std::vector<PluginClass> load_lua_plugin_module(TumbleforgeServer& server, const std::filesystem::path& file,
                                                std::string_view module_name, std::string_view file_stem) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw LuaPluginLoadError("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw LuaPluginLoadError("cannot read " + file.string());
  return load_lua_plugin_source(server, text.str(), module_name, file_stem);
}

}  // namespace tf
