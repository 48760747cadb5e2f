/*
 * Keeps the loaded plugins and carries server events into their hooks. A plugin is built, started
 * by its on_load and only then added to the list that call_event walks. For each enabled plugin,
 * call_event tests the event's budget, asks has_hook and then runs call_hook, whose base version
 * unpacks the argument list into the typed virtual methods. Failures there are logged per plugin,
 * and overruns are counted until the plugin is switched off. Hooks may call back into the manager,
 * so unloading and dispatch keep the plugin alive with a shared pointer of their own.
 */
#include "admin/plugin_manager.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "admin/lua_plugins.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/server.h"
#include "runtime/metrics.h"

namespace tf {
namespace {

Logger& plugin_manager_log() {
  static Logger& logger = get_logger("admin.plugins");
  return logger;
}

constexpr double PLUGIN_BUDGET_WARNING_INTERVAL_SECONDS = 1.0;

// Gives a borrowed pointer that the shared pointer in args keeps alive. An index past the end, an
// argument of another type and an empty pointer all give null.
Player* plugin_player_arg(const std::vector<ModeEventArg>& args, std::size_t index) {
  if (index >= args.size()) return nullptr;
  const auto* player = std::get_if<std::shared_ptr<Player>>(&args[index]);
  return player != nullptr ? player->get() : nullptr;
}

// A double is cut towards zero, so 2.9 gives 2. A missing argument or one of another type gives 0.
long long plugin_integer_arg(const std::vector<ModeEventArg>& args, std::size_t index) {
  if (index >= args.size()) return 0;
  if (const auto* value = std::get_if<std::int64_t>(&args[index])) return *value;
  if (const auto* value = std::get_if<double>(&args[index])) return static_cast<long long>(*value);
  return 0;
}

// The exception is thrown again to recover its type, which lets the catch (...) handlers share
// this one conversion.
std::string plugin_error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& caught) {
    // A script's message, a traceback of several lines among them.
    return escape_control(caught.what(), LineBreaks::kept);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// ------------------------------------------------------------------ BasePlugin

bool BasePlugin::has_hook(std::string_view event) const {
  // Answers true for a declared hook even if the plugin does not override it; call_hook then runs
  // the empty default.
  return std::find(std::begin(PLUGIN_DECLARED_HOOKS), std::end(PLUGIN_DECLARED_HOOKS), event) !=
         std::end(PLUGIN_DECLARED_HOOKS);
}

void BasePlugin::call_hook(std::string_view event, const std::vector<ModeEventArg>& args) {
  // The hooks that need no player come first, because the null test further down would drop them.
  if (event == "on_tick") return on_tick(plugin_integer_arg(args, 0));
  if (event == "on_load") return on_load();
  if (event == "on_unload") return on_unload();
  if (event == "on_enable") return on_enable();
  if (event == "on_disable") return on_disable();
  if (event == "on_player_kill") {
    // Killer and victim are passed as pointers, and either may be null. The hooks below take a
    // reference and are skipped without a player.
    on_player_kill(plugin_player_arg(args, 0), plugin_player_arg(args, 1),
                   static_cast<int>(plugin_integer_arg(args, 2)));
    return;
  }
  Player* player = plugin_player_arg(args, 0);
  if (player == nullptr) return;
  if (event == "on_player_leave") return on_player_leave(*player);
  if (event == "on_player_spawn") return on_player_spawn(*player);
  if (event == "on_player_join") return on_player_join(*player);
  if (event == "on_player_chat") {
    // The chat hook is skipped unless the second argument is a string. The text it returns is
    // discarded.
    const auto* message = args.size() > 1 ? std::get_if<std::string>(&args[1]) : nullptr;
    if (message != nullptr) on_player_chat(*player, *message, static_cast<int>(plugin_integer_arg(args, 2)));
    return;
  }
  // Missing coordinates read as 0. An event name that matches no branch ends here without effect.
  const int x = static_cast<int>(plugin_integer_arg(args, 1));
  const int y = static_cast<int>(plugin_integer_arg(args, 2));
  const int z = static_cast<int>(plugin_integer_arg(args, 3));
  if (event == "on_block_build") on_block_build(*player, x, y, z);
  if (event == "on_block_destroy") on_block_destroy(*player, x, y, z);
}

// ------------------------------------------------------------------ PluginManager

PluginManager::PluginManager(TumbleforgeServer& server) : server_(server), hook_clock_(&server.clock) {}

bool PluginManager::load_plugin(const PluginClass& plugin_class) {
  std::shared_ptr<BasePlugin> plugin;
  try {
    plugin = plugin_class.construct(server_);
    if (!plugin) throw std::runtime_error("the plugin class built nothing");
    // Tested before on_load so that a duplicate does not run its start-up code.
    if (get_plugin(plugin->name) != nullptr) {
      plugin_manager_log().warning("Plugin already loaded: {}", escape_control(plugin->name));
      return false;
    }
    // The plugin is not in the list yet, so during its own on_load get_plugin does not find it and
    // call_event does not reach it.
    plugin->on_load();
  } catch (...) {
    plugin_manager_log().error("Failed to load plugin: {}", plugin_error_text(std::current_exception()));
    return false;
  }
  // on_load may have loaded a plugin of the same name meanwhile.
  if (get_plugin(plugin->name) != nullptr) {
    plugin_manager_log().warning("Plugin already loaded: {}", escape_control(plugin->name));
    return false;
  }
  plugins_.push_back(plugin);
  plugin_manager_log().info("Loaded plugin: {} v{}", escape_control(plugin->name),
                            escape_control(plugin->version));
  return true;
}

bool PluginManager::unload_plugin(std::string_view name) {
  auto found = std::find_if(plugins_.begin(), plugins_.end(),
                            [&](const std::shared_ptr<BasePlugin>& plugin) { return plugin->name == name; });
  if (found == plugins_.end()) return false;
  // A copy of the pointer, not the iterator: on_unload may change the vector and invalidate the
  // iterator, and the plugin must outlive its removal for the log line below.
  const std::shared_ptr<BasePlugin> plugin = *found;
  try {
    // A failing on_unload is logged and does not stop the removal; the result is still true.
    plugin->on_unload();
  } catch (...) {
    plugin_manager_log().error("Error unloading plugin {}: {}", escape_control(plugin->name),
                               plugin_error_text(std::current_exception()));
  }
  // on_unload may have changed the list.
  std::erase(plugins_, plugin);
  plugin_manager_log().info("Unloaded plugin: {}", escape_control(plugin->name));
  return true;
}

bool PluginManager::enable_plugin(std::string_view name) {
  BasePlugin* plugin = get_plugin(name);
  if (plugin == nullptr) return false;
  // The flag is set before the hook runs, so it stays set if on_enable throws. disable_plugin
  // keeps the same order.
  plugin->enabled = true;
  plugin->on_enable();
  return true;
}

bool PluginManager::disable_plugin(std::string_view name) {
  BasePlugin* plugin = get_plugin(name);
  if (plugin == nullptr) return false;
  plugin->enabled = false;
  plugin->on_disable();
  return true;
}

BasePlugin* PluginManager::get_plugin(std::string_view name) const {
  for (const auto& plugin : plugins_)
    if (plugin->name == name) return plugin.get();
  return nullptr;
}

// The list is a snapshot of borrowed pointers; the manager keeps ownership, so do not hold them
// across an unload.
std::vector<BasePlugin*> PluginManager::get_all_plugins() const {
  std::vector<BasePlugin*> out;
  out.reserve(plugins_.size());
  for (const auto& plugin : plugins_) out.push_back(plugin.get());
  return out;
}

void PluginManager::call_event(std::string_view name, const std::vector<ModeEventArg>& args,
                               std::optional<double> budget_ms) {
  // The server is stopping: no plugin call may start that the stop would
  // have to wait for.
  if (plugins_.empty() || plugin_stop_requested()) return;
  const Clock& clock = server_.clock;
  const double start = budget_ms ? clock.monotonic() : 0.0;
  // A budget of 5 ms becomes 0.005 s, and a negative one becomes 0. With 0 the first test below
  // already holds, so every enabled plugin is skipped.
  const double budget_seconds = budget_ms ? std::max(0.0, *budget_ms) / 1000.0 : 0.0;
  // By index, holding the plugin: a hook may load or unload plugins.
  for (std::size_t i = 0; i < plugins_.size(); ++i) {
    const std::shared_ptr<BasePlugin> plugin = plugins_[i];
    if (!plugin->enabled) continue;
    if (budget_ms && clock.monotonic() - start >= budget_seconds) {
      // Continues rather than breaks so that each remaining enabled plugin is counted. has_hook
      // has not been asked yet, so plugins without this hook count too.
      _note_skipped(name, *budget_ms);
      continue;
    }
    try {
      // The lookup runs plugin code too (an __index function) and may overrun.
      if (!plugin->has_hook(name)) continue;
      plugin->call_hook(name, args);
    } catch (const PluginOverrun& overrun) {
      // This handler must stand before catch (...), which would log the overrun without counting
      // it.
      plugin_manager_log().error("Plugin {} error in {}: {}", escape_control(plugin->name), name,
                                 escape_control(overrun.what(), LineBreaks::kept));
      _note_overrun(*plugin);
    } catch (...) {
      plugin_manager_log().error("Plugin {} error in {}: {}", escape_control(plugin->name), name,
                                 plugin_error_text(std::current_exception()));
    }
  }
}

// A plugin that keeps running into its limits would cost every tick its
// whole budget: after a few overruns it gets no more events.
void PluginManager::_note_overrun(BasePlugin& plugin) {
  plugin.overruns += 1;
  // The first two overruns are only counted and the third disables the plugin. One already
  // disabled, perhaps by its own hook, is not reported again. The flag is cleared directly,
  // without running on_disable.
  if (plugin.overruns < PLUGIN_OVERRUN_LIMIT || !plugin.enabled) return;
  plugin.enabled = false;
  plugin_manager_log().error("Plugin {} disabled after {} overruns of its time or memory limit",
                             escape_control(plugin.name), plugin.overruns);
}

void PluginManager::_note_skipped(std::string_view name, double budget_ms) {
  // Counted before the rate limit below, so the metric includes skips that log nothing. Metrics
  // may be absent.
  if (server_.metrics != nullptr) server_.metrics->skipped_plugin_callbacks += 1;
  const double now = server_.clock.monotonic();
  // One timer serves all events. Skips at 10.0, 10.4 and 11.0 seconds warn at 10.0 and 11.0, and
  // the warning names the event that was being skipped at that moment.
  if (last_budget_warning_ && now - *last_budget_warning_ < PLUGIN_BUDGET_WARNING_INTERVAL_SECONDS) return;
  last_budget_warning_ = now;
  plugin_manager_log().warning("Plugin event {} exceeded {:.2f}ms budget; skipping remaining callbacks", name,
                               budget_ms);
}

}  // namespace tf
