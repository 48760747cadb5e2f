#pragma once

// Operator plugins as the server sees them: the BasePlugin interface with its
// hooks and their defaults, and the manager that owns the loaded plugins and
// dispatches events to them in load order, under a time budget on the tick.
//
// Everything here runs on the gameplay thread. A hook's failure is logged and
// never reaches the server.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/mode_event.h"

namespace tf {

class Clock;
class TumbleforgeServer;
class Player;
class Connection;

// A hook call that was stopped for running past its time budget or its
// memory limit. The manager disables a plugin after this many.
inline constexpr int PLUGIN_OVERRUN_LIMIT = 3;
class PluginOverrun : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The declared hooks, in declaration order.
inline constexpr std::string_view PLUGIN_DECLARED_HOOKS[] = {
    "on_load",        "on_unload",        "on_enable",       "on_disable",     "on_player_connect",
    "on_player_join", "on_player_leave",  "on_player_spawn", "on_player_kill", "on_player_chat",
    "on_block_build", "on_block_destroy", "on_tick"};

class BasePlugin {
 public:
  explicit BasePlugin(TumbleforgeServer& plugin_server) : server(plugin_server) {}
  virtual ~BasePlugin() = default;
  BasePlugin(const BasePlugin&) = delete;
  BasePlugin& operator=(const BasePlugin&) = delete;

  std::string name = "Base Plugin";
  std::string version = "1.0.0";
  std::string author = "Unknown";
  std::string description;
  TumbleforgeServer& server;
  bool enabled = true;
  // Hook calls stopped by the plugin's limits so far.
  int overruns = 0;

  virtual void on_load() {}
  virtual void on_unload() {}
  virtual void on_enable() {}
  virtual void on_disable() {}
  // No server path calls the next five; their results decide nothing.
  virtual bool on_player_connect(Connection&) { return true; }
  virtual void on_player_join(Player&) {}
  virtual std::string on_player_chat(Player&, std::string message, int /*chat_type*/) { return message; }
  virtual bool on_block_build(Player&, int /*x*/, int /*y*/, int /*z*/) { return true; }
  virtual bool on_block_destroy(Player&, int /*x*/, int /*y*/, int /*z*/) { return true; }
  virtual void on_player_leave(Player&) {}
  virtual void on_player_spawn(Player&) {}
  virtual void on_player_kill(Player* /*killer*/, Player* /*victim*/, int /*kill_type*/) {}
  virtual void on_tick(long long /*loop_count*/) {}

  // Whether the plugin takes the event `event`: every declared hook, and the
  // further mode events (on_player_death, on_player_team_change, ...) only
  // when a plugin defines them.
  virtual bool has_hook(std::string_view event) const;
  // Runs the hook `event` with the event's arguments; throws what the hook throws.
  virtual void call_hook(std::string_view event, const std::vector<ModeEventArg>& args);
};

// A plugin class: what the loader found and the manager constructs.
struct PluginClass {
  // The class's own name in its file (orders the classes of one file).
  std::string class_name;
  // The plugin's `name` before construction, for the allow and deny lists.
  std::string plugin_name;
  // The stem of the file that defines it; empty for built-in classes.
  std::string file_stem;
  std::function<std::shared_ptr<BasePlugin>(TumbleforgeServer&)> construct;
};

class PluginManager {
 public:
  explicit PluginManager(TumbleforgeServer& server);

  // Constructs the plugin, runs its on_load and registers it under its name;
  // false (and logged) for a duplicate name or a failure.
  bool load_plugin(const PluginClass& plugin_class);
  bool unload_plugin(std::string_view name);
  // A hook's error reaches the caller here.
  bool enable_plugin(std::string_view name);
  bool disable_plugin(std::string_view name);
  BasePlugin* get_plugin(std::string_view name) const;
  std::vector<BasePlugin*> get_all_plugins() const;
  size_t plugin_count() const { return plugins_.size(); }
  TumbleforgeServer& server() const { return server_; }

  // Calls the hook `name` of every enabled plugin in load order; with a
  // budget, the plugins left once it is spent are skipped and counted. The
  // budget is tested between plugins only: a slow hook is never interrupted
  // for it (each call has a budget of its own, see lua_plugins.h). Once a
  // stop is asked for (plugin_stop_requested), no plugin is called.
  void call_event(std::string_view name, const std::vector<ModeEventArg>& args,
                  std::optional<double> budget_ms = std::nullopt);

  // The clock a single hook call's time budget is measured on: the server's
  // by default; tests give one that moves while a hook runs.
  const Clock& hook_clock() const { return *hook_clock_; }
  void set_hook_clock(const Clock& clock) { hook_clock_ = &clock; }

 private:
  void _note_skipped(std::string_view name, double budget_ms);
  void _note_overrun(BasePlugin& plugin);

  TumbleforgeServer& server_;
  // In load order, which is the dispatch order.
  std::vector<std::shared_ptr<BasePlugin>> plugins_;
  // Monotonic time of the last budget warning.
  std::optional<double> last_budget_warning_;
  const Clock* hook_clock_;
};

}  // namespace tf
