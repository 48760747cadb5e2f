#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lua.hpp>

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/lua_plugins.h"
#include "admin/plugin_loader.h"
#include "admin/plugin_manager.h"
#include "admin/plugin_watchdog.h"
#include "base/clock.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "runtime/config.h"
#include "runtime/metrics.h"
#include "support/harness.h"
#include "support/mode_harness.h"
#include "support/planted_paths.h"

namespace tf::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// A C++ plugin whose hooks record what they saw.
class ProbePlugin final : public BasePlugin {
 public:
  ProbePlugin(TumbleforgeServer& server, std::string plugin_name, std::vector<std::string>& journal)
      : BasePlugin(server), journal_(journal) {
    name = std::move(plugin_name);
  }
  void on_load() override {
    journal_.push_back(name + " load");
    if (fail_load) throw std::runtime_error("no database");
  }
  void on_tick(long long loop_count) override {
    journal_.push_back(name + " tick " + std::to_string(loop_count));
    if (tick_cost > 0.0) static_cast<ManualClock&>(const_cast<Clock&>(server.clock)).advance(tick_cost);
  }
  bool has_hook(std::string_view event) const override {
    return BasePlugin::has_hook(event) || event == "on_player_team_change";
  }
  void call_hook(std::string_view event, const std::vector<ModeEventArg>& args) override {
    if (event == "on_player_team_change") {
      journal_.push_back(name + " team " + std::to_string(std::get<std::int64_t>(args[1])) + "->" +
                         std::to_string(std::get<std::int64_t>(args[2])));
      return;
    }
    BasePlugin::call_hook(event, args);
  }

  bool fail_load = false;
  double tick_cost = 0.0;

 private:
  std::vector<std::string>& journal_;
};

class PluginTest : public ::testing::Test {
 protected:
  PluginTest() : harness(make_options()) {}

  static ModeHarness::Options make_options() {
    ModeHarness::Options options;
    options.configure = [](ServerConfig& config) { config.plugin_event_budget_ms = 2.0; };
    return options;
  }

  PluginManager& manager() { return *harness.server->plugin_manager; }
  TumbleforgeServer& server() { return *harness.server; }

  ProbePlugin& add_probe(const std::string& plugin_name, double tick_cost = 0.0) {
    ProbePlugin* made = nullptr;
    const bool loaded =
        manager().load_plugin(PluginClass{plugin_name, plugin_name, "", [&](TumbleforgeServer& owner) {
                                            auto plugin =
                                                std::make_shared<ProbePlugin>(owner, plugin_name, journal);
                                            plugin->tick_cost = tick_cost;
                                            made = plugin.get();
                                            return plugin;
                                          }});
    EXPECT_TRUE(loaded);
    return *made;
  }

  // Loads the classes of one Lua chunk into the manager; answers how many loaded.
  int load_lua(const std::string& source, const std::string& module = "tumbleforge_user_plugin_test") {
    int loaded = 0;
    for (const PluginClass& plugin_class : load_lua_plugin_source(server(), source, module, "test"))
      loaded += manager().load_plugin(plugin_class) ? 1 : 0;
    return loaded;
  }

  std::int64_t skipped() const { return harness.server->metrics->skipped_plugin_callbacks; }

  // The next case of a table: its plugin is named `stem` and the case's
  // number, and it loads as a module of its own.
  struct CaseNames {
    std::string plugin;
    std::string module;
  };
  CaseNames next_case(const std::string& stem) {
    const std::string number = std::to_string(cases_++);
    return {stem + number, "tumbleforge_user_plugin_" + stem + number};
  }

  // Loads `plugin`, Lua that defines the class `P` named `names.plugin`,
  // beside a plugin that logs every tick, and runs four ticks: P overruns
  // its budget (or the limit `overrun` names) three times, is disabled, and
  // never keeps the other from running.
  void expect_disabled_after_three_overruns(
      const CaseNames& names, const std::string& plugin,
      const std::string& overrun = "exceeded its time budget of 100 ms") {
    const std::string& name = names.plugin;
    LogCapture capture;
    ASSERT_EQ(load_lua(plugin + " local After = { name = 'After" + name +
                           "' } function After:on_tick(n) server.log('info', 'next saw ' .. n) end "
                           "return { A = P, B = After }",
                       names.module),
              2);
    for (int call = 1; call <= 4; ++call) manager().call_event("on_tick", {ModeEventArg{std::int64_t{call}}});
    EXPECT_EQ(capture.count("Plugin " + name + " error in on_tick: " + overrun), 3U);
    EXPECT_EQ(capture.count("Plugin " + name + " disabled after 3 overruns of its time or memory limit"), 1U);
    EXPECT_EQ(capture.count("next saw "), 4U) << "the next plugin runs every time";
    const std::vector<LogRecord> records = capture.records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const LogRecord& record) { return record.level == LogLevel::error; }),
              4)
        << "three overruns and the disabling";
    EXPECT_FALSE(manager().get_plugin(name)->enabled);
    manager().get_plugin("After" + name)->enabled = false;
  }

  // Runs `chunk` in the on_tick hook of a plugin of its own and answers what
  // it returned, as text.
  std::string answer_of_hook_chunk(const std::string& chunk) {
    TempRoot out_root;
    const std::string out = (out_root / "answer.txt").string();
    const auto [name, module] = next_case("Chunk");
    if (load_lua("local P = { name = '" + name + "' } function P:on_tick() local f = io.open('" + out +
                     "', 'w') f:write(load([==[" + chunk +
                     "]==], '=snippet')()) f:close() end return { P = P }",
                 module) != 1) {
      return "(not loaded)";
    }
    manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
    manager().get_plugin(name)->enabled = false;
    return fs::exists(out) ? read_file(out) : "(no answer)";
  }

  ModeHarness harness;
  std::vector<std::string> journal;

 private:
  int cases_ = 0;
};

// ------------------------------------------------------------------ manager

TEST_F(PluginTest, ADuplicateNameOrAFailingLoadIsNotRegistered) {
  LogCapture capture;
  add_probe("Greeter");
  const bool second =
      manager().load_plugin(PluginClass{"Greeter", "Greeter", "", [&](TumbleforgeServer& owner) {
                                          return std::make_shared<ProbePlugin>(owner, "Greeter", journal);
                                        }});
  EXPECT_FALSE(second);
  EXPECT_TRUE(capture.contains("Plugin already loaded: Greeter"));
  EXPECT_TRUE(capture.contains("Loaded plugin: Greeter v1.0.0"));

  const bool failing =
      manager().load_plugin(PluginClass{"Broken", "Broken", "", [&](TumbleforgeServer& owner) {
                                          auto plugin =
                                              std::make_shared<ProbePlugin>(owner, "Broken", journal);
                                          plugin->fail_load = true;
                                          return plugin;
                                        }});
  EXPECT_FALSE(failing);
  EXPECT_TRUE(capture.contains("Failed to load plugin: no database"));
  EXPECT_THAT(journal, ElementsAre("Greeter load", "Broken load")) << "the duplicate's on_load never ran";
  EXPECT_EQ(manager().plugin_count(), 1U);
  EXPECT_EQ(manager().get_plugin("Broken"), nullptr);

  journal.clear();
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{7}}});
  EXPECT_THAT(journal, ElementsAre("Greeter tick 7"));
  EXPECT_TRUE(manager().unload_plugin("Greeter"));
  EXPECT_FALSE(manager().unload_plugin("Greeter"));
  EXPECT_TRUE(capture.contains("Unloaded plugin: Greeter"));
}

TEST_F(PluginTest, ASlowFirstPluginMakesTheTickSkipTheRestAndWarnsOncePerSecond) {
  add_probe("Slow", 0.005);
  add_probe("Second");
  ProbePlugin& off = add_probe("Off");
  add_probe("Third");
  ASSERT_TRUE(manager().disable_plugin("Off"));
  EXPECT_FALSE(off.enabled);
  LogCapture capture;
  const std::int64_t before = skipped();
  journal.clear();
  harness.tick();
  EXPECT_EQ(skipped() - before, 2) << "the disabled plugin is passed over without counting";
  ASSERT_EQ(journal.size(), 1U);
  EXPECT_THAT(journal.front(), HasSubstr("Slow tick"));
  EXPECT_EQ(capture.count("Plugin event on_tick exceeded 2.00ms budget; skipping remaining callbacks"), 1U);

  harness.tick(20);  // 20 ticks at 64 Hz plus 5 ms each: about 0.41 s
  EXPECT_EQ(skipped() - before, 42);
  EXPECT_EQ(capture.count("exceeded 2.00ms budget"), 1U);
  harness.run_for(1.0);
  EXPECT_EQ(capture.count("exceeded 2.00ms budget"), 2U);

  // Without a budget (the mode events) every plugin runs.
  journal.clear();
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
  EXPECT_EQ(journal.size(), 3U);
}

TEST_F(PluginTest, ABudgetOfZeroSkipsEvenTheFirstPlugin) {
  add_probe("Only");
  const std::int64_t before = skipped();
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}}, 0.0);
  EXPECT_THAT(journal, ElementsAre("Only load"));
  EXPECT_EQ(skipped() - before, 1);
}

// ------------------------------------------------------------------ Lua plugins

constexpr const char* LUA_RECORDER = R"lua(
local Recorder = { name = "Recorder", version = "2.1" }
function Recorder:on_player_team_change(player, old_team, new_team)
  server.log("info", string.format("team change %s %d %d->%d", player.name, player.id, old_team, new_team))
end
function Recorder:on_blocks_built(player, cells)
  server.log("info", string.format("built %d cells, first %d,%d,%d", #cells, cells[1][1], cells[1][2], cells[1][3]))
end
function Recorder:on_player_death(victim, killer, kill_type)
  server.log("info", string.format("death %s by %s type %d", victim.name, tostring(killer), kill_type))
end
return { Recorder = Recorder }
)lua";

TEST_F(PluginTest, LuaHooksReceiveTheModeEventsArguments) {
  Player& ann = harness.add_player("Ann", TEAM1);
  LogCapture capture;
  ASSERT_EQ(load_lua(LUA_RECORDER), 1);
  EXPECT_TRUE(capture.contains("Loaded plugin: Recorder v2.1"));
  auto ann_ptr = server().players.at(ann.id);

  // The team change comes through the mode phase's event queue.
  server().queue_mode_event("on_player_team_change", {ann_ptr, std::int64_t{TEAM1}, std::int64_t{TEAM2}});
  harness.tick();
  manager().call_event("on_blocks_built", {ann_ptr, std::vector<Cell>{{10, 20, 30}, {11, 20, 30}}});
  manager().call_event("on_player_death", {ann_ptr, std::monostate{}, std::int64_t{3}});
  EXPECT_TRUE(capture.contains(fmt::format("team change Ann {} 2->3", ann.id)));
  EXPECT_TRUE(capture.contains("built 2 cells, first 10,20,30"));
  EXPECT_TRUE(capture.contains("death Ann by nil type 3"));
}

TEST_F(PluginTest, ARaisingLuaHookLogsOneErrorAndTheNextPluginRuns) {
  ASSERT_EQ(load_lua(R"lua(
    local Faulty = { name = "Faulty" }
    function Faulty:on_tick(n) error("tick " .. n .. " went wrong") end
    local After = { name = "After" }
    function After:on_tick(n) server.log("warning", "after saw " .. n) end
    return { A = Faulty, B = After }
  )lua"),
            2);
  LogCapture capture;
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{42}}});
  std::size_t errors = 0;
  for (const LogRecord& record : capture.records()) errors += record.level == LogLevel::error ? 1 : 0;
  EXPECT_EQ(errors, 1U);
  EXPECT_TRUE(
      capture.contains("Plugin Faulty error in on_tick: tumbleforge_user_plugin_test:3: tick 42 went wrong"));
  EXPECT_TRUE(capture.contains("after saw 42"));
}

TEST_F(PluginTest, LuaClassesLoadInNameOrderAndFallBackToTheBaseDefaults) {
  ASSERT_EQ(load_lua(R"lua(
    local Zed = { name = "Zed" }
    local Alpha = setmetatable({ name = "Alpha", author = "ops" }, { __index = BasePlugin })
    local Plain = {}
    return { Zed = Zed, Alpha = Alpha, Plain = Plain, note = "not a class" }
  )lua"),
            3);
  std::vector<std::string> order;
  for (BasePlugin* plugin : manager().get_all_plugins()) order.push_back(plugin->name);
  EXPECT_THAT(order, ElementsAre("Alpha", "Base Plugin", "Zed"));
  EXPECT_EQ(manager().get_plugin("Alpha")->author, "ops");
  EXPECT_EQ(manager().get_plugin("Zed")->version, "1.0.0");
  EXPECT_FALSE(manager().get_plugin("Zed")->has_hook("on_tick"));
}

TEST_F(PluginTest, LuaLifecycleHooksAndTheirFailures) {
  LogCapture capture;
  EXPECT_EQ(load_lua(R"lua(
    local Bad = { name = "Bad" }
    function Bad:on_load() error("cannot start") end
    local Good = { name = "Good" }
    function Good:on_load() self.loaded = true end
    function Good:on_tick() if not self.loaded then error("not loaded") end server.log("info", "good tick") end
    function Good:on_disable() error("refused") end
    function Good:on_unload() error("still busy") end
    return { Bad = Bad, Good = Good }
  )lua"),
            1);
  EXPECT_TRUE(capture.contains("Failed to load plugin: tumbleforge_user_plugin_test:3: cannot start"));
  EXPECT_TRUE(capture.contains("stack traceback")) << "a load failure carries its traceback";
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
  EXPECT_TRUE(capture.contains("good tick"));
  EXPECT_THROW(manager().disable_plugin("Good"), std::runtime_error) << "the caller sees on_disable's error";
  EXPECT_TRUE(manager().unload_plugin("Good"));
  EXPECT_TRUE(capture.contains("Error unloading plugin Good: tumbleforge_user_plugin_test:8: still busy"));
  EXPECT_EQ(manager().plugin_count(), 0U);
}

TEST_F(PluginTest, TheHostApiReadsPlayersTeamsAndConfigAndActsOnPlayers) {
  Player& ann = harness.add_player("Ann", TEAM1);
  harness.add_player("Bob", TEAM2);
  server().config.admin_password = "hunter2-hunter2-hunter2";
  LogCapture capture;
  ASSERT_EQ(load_lua(R"lua(
    local Api = { name = "Api" }
    function Api:on_tick()
      local names = {}
      for _, p in ipairs(server.players()) do names[#names + 1] = p.name .. "@" .. p.team end
      server.log("info", "players " .. table.concat(names, ","))
      server.log("info", "teams " .. #server.teams() .. " first " .. server.teams()[1].name)
      server.log("info", "port " .. tostring(server.config("server.port")) ..
                         " secret " .. tostring(server.config("admin.password")) ..
                         " unknown " .. tostring(server.config("nope.nothing")))
      server.send_message("ann", "hello Ann")
      server.log("info", "announce " .. tostring(server.announce(string.rep("x", 300))))
      local ok, err = pcall(server.kick, 99)
      server.log("info", "kick missing " .. tostring(ok) .. " " .. err)
      server.kick(self.server.get_player("bob").id, "rude")
      server.log("info", "ban stored " .. tostring(server.ban("ann", 60, "spam")))
    end
    return { Api = Api }
  )lua"),
            1);
  harness.clear_packets();
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
  EXPECT_TRUE(capture.contains("players Ann@2,Bob@3"));
  EXPECT_TRUE(capture.contains("port " + std::to_string(server().config.port) + " secret nil unknown nil"));
  EXPECT_TRUE(capture.contains("announce false"));
  EXPECT_TRUE(capture.contains("kick missing false no such player"));
  EXPECT_TRUE(capture.contains("Plugin kicked Bob: rude"));
  // Loopback carries the host's own client: a disconnect, never a stored ban.
  EXPECT_TRUE(capture.contains("ban stored false"));
  EXPECT_THAT(harness.link_of(ann).disconnects, ElementsAre(ERROR_TEMP_BANNED));
  bool greeted = false;
  for (const RecordedPacket& packet : harness.packets(ann, protocol::ChatMessage::ID))
    greeted = greeted || packet.as<protocol::ChatMessage>().value == "hello Ann";
  EXPECT_TRUE(greeted);
}

// ------------------------------------------------------------------ limits

// A clock that moves a millisecond at every look: a hook that loops runs
// into its budget however fast the machine is.
class SteppingClock final : public Clock {
 public:
  double wall() const override { return now_; }
  double monotonic() const override { return now_ += 0.001; }

 private:
  mutable double now_ = 0.0;
};

std::size_t error_records(const LogCapture& capture) {
  std::size_t errors = 0;
  for (const LogRecord& record : capture.records()) errors += record.level == LogLevel::error ? 1 : 0;
  return errors;
}

TEST_F(PluginTest, AHookPastItsTimeBudgetIsStoppedAndAfterThreeTheirPluginIsDisabled) {
  // However the loop hides from the budget, the call ends.
  const char* loops[] = {
      "while true do end",
      "while true do pcall(function() while true do end end) end",
      "local spin = coroutine.wrap(function() while true do end end) spin()",
      "while true do local co = coroutine.create(function() while true do end end) coroutine.resume(co) end",
      "local t = {} for i = 1, 64 do t[i] = i end "
      "while true do pcall(table.sort, t, function(a, b) while true do end end) end",
      "local _ = setmetatable({}, { __index = function() while true do end end }).y",
      // Loops inside C calls that cannot yield: the budget holds on the second call too.
      "table.sort({3, 2, 1}, function(a, b) while true do end end)",
      "pcall(table.sort, {3, 2, 1}, function(a, b) while true do end end)",
      "string.gsub('abc', '%w', function() while true do end end)",
      // A backtracking search that runs in C from start to end.
      "string.rep('a', 4000):find('.-.-.-.-b')",
      "pcall(string.match, string.rep('a', 4000), '.-.-.-.-b') while true do end",
      // Few steps, much work each: a huge set, a huge replacement, a long plain needle, a long
      // move. The long texts are doubled up in Lua, which costs the budget next to nothing.
      "local b = 'b' for _ = 1, 23 do b = b .. b end string.find(('a'):rep(4000), '[' .. b .. ']')",
      "local r = '%0' for _ = 1, 21 do r = r .. r end string.gsub(('x'):rep(4000), '', r)",
      "local a = 'a' for _ = 1, 20 do a = a .. a end string.find(a .. a, a .. 'b', 1, true)",
      "table.move({}, 1, 1 << 40, 2)",
      // The hook cannot be taken away.
      "pcall(debug.sethook) while true do end",
      "pcall(debug.sethook, coroutine.create(print)) while true do end",
  };
  SteppingClock stepping;
  manager().set_hook_clock(stepping);
  for (const char* loop : loops) {
    SCOPED_TRACE(loop);
    const CaseNames names = next_case("Loop");
    expect_disabled_after_three_overruns(
        names, "local P = { name = '" + names.plugin + "' } function P:on_tick() " + loop + " end");
  }
}

TEST_F(PluginTest, APluginPastItsMemoryLimitIsStoppedAndItsStateStaysUsable) {
  server().config.plugin_memory_limit_mb = 2;
  LogCapture capture;
  ASSERT_EQ(load_lua(R"lua(
    local Hoarder = { name = "Hoarder" }
    function Hoarder:on_tick(n)
      if n == 2 then server.log("info", "hoarder still works") return end
      local kept = {}
      while true do kept[#kept + 1] = string.rep("x", 4096) .. #kept end
    end
    function Hoarder:on_player_death() local ok = pcall(string.rep, "x", 8 * 1024 * 1024) error(tostring(ok)) end
    return { Hoarder = Hoarder }
  )lua"),
            1);
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
  EXPECT_TRUE(capture.contains("Plugin Hoarder error in on_tick: exceeded its memory limit of 2 MiB"));
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{2}}});
  EXPECT_TRUE(capture.contains("hoarder still works"));
  // A refusal the plugin catches itself still counts once its call fails.
  manager().call_event("on_player_death", {});
  EXPECT_TRUE(
      capture.contains("Plugin Hoarder error in on_player_death: exceeded its memory limit of 2 MiB"));
  EXPECT_EQ(manager().get_plugin("Hoarder")->overruns, 2);
}

// An allocation the limit refuses fails the call, even when the plugin
// catches the error: whatever catches it, the call ends there and counts as
// an overrun. A refusal that Lua's emergency collection makes good is no
// failure and counts for nothing.
TEST_F(PluginTest, ACaughtMemoryRefusalEndsTheCallAndThreeDisableThePlugin) {
  const char* catches[] = {
      "pcall(string.rep, 'x', 8 << 20)",
      "xpcall(string.rep, function(e) return e end, 'x', 8 << 20)",
      "coroutine.resume(coroutine.create(string.rep), 'x', 8 << 20)",
      "pcall(coroutine.wrap(function() return ('x'):rep(8 << 20) end))",
      "load(function() return ('x'):rep(8 << 20) end)",
      "pcall(server.log, 'info', ('x'):rep(8 << 20))",
      "setmetatable({}, { __gc = function() HELD = ('x'):rep(8 << 20) end }) pcall(collectgarbage)",
  };
  server().config.plugin_memory_limit_mb = 2;
  for (const char* caught : catches) {
    SCOPED_TRACE(caught);
    const CaseNames names = next_case("Refused");
    LogCapture capture;
    expect_disabled_after_three_overruns(names,
                                         "local P = { name = '" + names.plugin + "' } function P:on_tick() " +
                                             caught + " server.log('info', 'went on after the refusal') end",
                                         "exceeded its memory limit of 2 MiB");
    EXPECT_FALSE(capture.contains("went on after the refusal"));
  }

  LogCapture capture;
  ASSERT_EQ(load_lua(R"lua(
    local P = { name = 'Churn' }
    function P:on_tick(n)
      -- Garbage only: each refusal is made good by a collection.
      collectgarbage("stop")
      for i = 1, 200 do local s = ("x"):rep(64 * 1024) .. i end
      collectgarbage("restart")
      server.log("info", "churned " .. n)
    end
    return { P = P }
  )lua",
                     next_case("Churn").module),
            1);
  for (std::int64_t call = 1; call <= 3; ++call) manager().call_event("on_tick", {ModeEventArg{call}});
  EXPECT_EQ(capture.count("churned "), 3U);
  EXPECT_EQ(manager().get_plugin("Churn")->overruns, 0);
}

// A clock that never moves and asks for the stop at its hundredth reading,
// long after a hook began, as a signal arriving while it runs would.
class StopAtAReadingClock final : public Clock {
 public:
  double wall() const override { return 0.0; }
  double monotonic() const override {
    if (++readings_ == 100) request_plugin_stop();
    return 0.0;
  }

 private:
  mutable int readings_ = 0;
};

// The stop ends the hook running then; after it no plugin call starts, so
// that nothing a plugin does can hold the stop longer than that call.
TEST_F(PluginTest, AStopEndsTheHookRunningThenAndStartsNoOther) {
  ASSERT_EQ(load_lua(R"lua(
    local P = { name = 'Held' }
    function P:on_tick(n)
      server.log("info", "tick " .. n)
      if n == 1 then while true do end end
    end
    function P:on_enable() server.log("info", "enabled") end
    return { P = P }
  )lua"),
            1);
  LogCapture capture;
  StopAtAReadingClock stopping;
  manager().set_hook_clock(stopping);
  // Only the stop can end the first call: the clock never moves.
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
  EXPECT_TRUE(capture.contains("tick 1"));
  EXPECT_TRUE(capture.contains("Plugin Held error in on_tick: interrupted: the server is stopping"));
  EXPECT_EQ(manager().get_plugin("Held")->overruns, 0);
  EXPECT_TRUE(manager().get_plugin("Held")->enabled);

  // The stop is still asked for: the tick calls nobody, and a hook called
  // directly is stopped before any of it runs.
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{2}}});
  EXPECT_THROW(manager().enable_plugin("Held"), std::runtime_error);
  EXPECT_FALSE(capture.contains("tick 2"));
  EXPECT_FALSE(capture.contains("enabled"));
  EXPECT_EQ(error_records(capture), 1U);

  // A new serving session clears the stop, and calls run again under their budget.
  clear_plugin_stop();
  SteppingClock stepping;
  manager().set_hook_clock(stepping);
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{3}}});
  EXPECT_TRUE(capture.contains("tick 3"));
  EXPECT_EQ(error_records(capture), 1U);
}

// ------------------------------------------------------------------ limits on the real clock

// The fixture's hook clock made the system clock, and a plugin whose data
// is made at load under a budget large enough for it; answers its names.
class RealClockPluginTest : public PluginTest {
 protected:
  RealClockPluginTest() { manager().set_hook_clock(system_clock()); }

  CaseNames load_with_budget(const std::string& source_with_name, double budget_ms) {
    const CaseNames names = next_case("Real");
    server().config.plugin_hook_budget_ms = 60'000;
    EXPECT_EQ(
        load_lua(fmt::format(fmt::runtime(source_with_name), fmt::arg("name", names.plugin)), names.module),
        1);
    server().config.plugin_hook_budget_ms = budget_ms;
    return names;
  }

  // Seconds of processor time that `run` took on this thread. The bounds
  // below are on these, not on the wall clock: a busy machine may hold the
  // thread back for as long as it likes, but a call that was not cut spends
  // its seconds here all the same, and one cut at its budget, which runs on
  // the wall clock, spends no more than that, however much a sanitizer
  // slows it.
  template <class Run>
  static double cpu_seconds(Run run) {
    const auto now = [] {
      timespec time{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
      return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
    };
    const double began = now();
    run();
    return now() - began;
  }

  // Seconds of processor time that one on_tick took.
  double timed_tick(std::int64_t loop_count) {
    return cpu_seconds([&] { manager().call_event("on_tick", {ModeEventArg{loop_count}}); });
  }

  // A plugin whose on_tick runs `body`, after the top-level code `data`.
  CaseNames load_ticking(const std::string& data, const std::string& body, double budget_ms) {
    return load_with_budget(
        data + " local P = {{ name = '{name}' }} function P:on_tick() " + body + " end return {{ P = P }}",
        budget_ms);
  }

  // Processor seconds of one tick in which the plugin of `names` is cut at
  // its budget of 50 ms; the plugin is disabled after it.
  double tick_cut_at_fifty_ms(const CaseNames& names) {
    LogCapture capture;
    const double spent = timed_tick(1);
    EXPECT_TRUE(
        capture.contains("Plugin " + names.plugin + " error in on_tick: exceeded its time budget of 50 ms"));
    manager().get_plugin(names.plugin)->enabled = false;
    return spent;
  }
};

// A call that returns past its budget is an overrun whatever it spent the
// time on, even one C call where no hook looks (each takes many budgets).
TEST_F(RealClockPluginTest, AHookWhoseOnlyStatementIsOneLongCCallIsAnOverrunAndThreeDisableIt) {
  struct Case {
    const char* name;
    const char* source;
  };
  const Case cases[] = {
      {"a sort with a C comparator",
       "T = {{}} for i = 1, 1 << 18 do T[i] = (i * 7919) % 262147 end "
       "local P = {{ name = '{name}' }} function P:on_tick() table.sort(T, math.ult) end return {{ P = P }}"},
      {"a parse that takes the square of its length",
       "CHUNK = 'local x = a' .. (' or a'):rep(40000) "
       "local P = {{ name = '{name}' }} function P:on_tick() load(CHUNK) end return {{ P = P }}"},
      {"a lookup of the hook through a C function",
       "local P = setmetatable({{ name = '{name}', version = '1', author = 'a', description = 'd' }}, "
       "{{ __index = table.concat }}) local piece = ('x'):rep(16) for i = 1, 1 << 20 do P[i] = piece end "
       "return {{ P = P }}"},
  };
  server().config.plugin_memory_limit_mb = 256;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaseNames names = load_with_budget(c.source, 20.0);
    LogCapture capture;
    for (std::int64_t call = 1; call <= 4; ++call) timed_tick(call);
    EXPECT_EQ(
        capture.count("Plugin " + names.plugin + " error in on_tick: exceeded its time budget of 20 ms"), 3U);
    EXPECT_EQ(
        capture.count("Plugin " + names.plugin + " disabled after 3 overruns of its time or memory limit"),
        1U);
    EXPECT_FALSE(manager().get_plugin(names.plugin)->enabled);
  }
}

// The parse of the plugin file itself is held to the budget too.
TEST_F(RealClockPluginTest, TheParseOfAPluginFileEndsAtTheBudget) {
  std::string source = "local x = a";
  for (int i = 0; i < 40000; ++i) source += " or a";
  source += "\nreturn {}";
  server().config.plugin_hook_budget_ms = 20.0;
  const double spent = cpu_seconds([&] {
    try {
      load_lua(source);
      ADD_FAILURE() << "the file loaded";
    } catch (const LuaPluginLoadError& error) {
      EXPECT_THAT(error.what(), HasSubstr("exceeded its time budget of 20 ms"));
    }
  });
  EXPECT_LT(spent, 1.0);
}

// The setup of a file's classes looks up each one's name, which may run an
// __index function: once the budget has passed it makes no more lookups,
// however many classes the file returns (here one class under two million
// keys, each lookup a call).
TEST_F(RealClockPluginTest, TheSetupOfAFilesClassesEndsNearTheBudgetHoweverManyItHas) {
  server().config.plugin_memory_limit_mb = 512;
  server().config.plugin_hook_budget_ms = 200.0;
  const double spent = cpu_seconds([&] {
    try {
      load_lua(
          "local K = setmetatable({}, { __index = function() end }) "
          "for _ = 1, 14 do K = setmetatable({}, { __index = K }) end "
          "local classes = {} for i = 1, 1 << 20 do classes[i] = K end return classes");
      ADD_FAILURE() << "the file loaded";
    } catch (const LuaPluginLoadError& error) {
      EXPECT_THAT(error.what(), HasSubstr("exceeded its time budget of 200 ms"));
    }
  });
  // The top-level code and the gathering of the classes take a small part
  // of that; a lookup of every one takes seconds.
  EXPECT_LT(spent, 1.0);
}

// The clock is looked at often enough in time: a loop whose body is one
// long C call, or a C call that calls C functions, is cut near its budget.
TEST_F(RealClockPluginTest, ALoopOfLongCCallsIsCutWithinAboutTwiceItsBudget) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds a signal back until its thread next calls a
  // function it intercepts, and a stock Lua C function looping over a long
  // string calls none: the alarm's signal arrives only when the loop has
  // ended by itself.
  GTEST_SKIP() << "the budget alarm's signal is delayed under ThreadSanitizer";
#endif
  struct Case {
    const char* name;
    const char* data;
    const char* body;
  };
  const Case cases[] = {
      {"utf8.len over 16 MiB", "S = ('a'):rep(16 << 20)", "while true do utf8.len(S) end"},
      {"a gsub whose replacement's __index is table.concat",
       "R = setmetatable({{}}, {{ __index = table.concat }}) for i = 1, 1 << 20 do R[i] = '' end "
       "S = ('a'):rep(100000)",
       "string.gsub(S, '', R)"},
      {"a sort without a comparator", "T = {{}} for i = 1, 1 << 18 do T[i] = (i * 7919) % 262147 end",
       "while true do table.sort(T) end"},
      // One call whose every step is a C metamethod, holding little or no memory.
      {"a concat whose __index is table.concat", "L = setmetatable({{}}, {{ __index = table.concat }})",
       "table.concat(L, '', 1, 1 << 40)"},
      {"a concat whose __index is rawlen", "L = setmetatable({{}}, {{ __index = rawlen }})",
       "table.concat(L, '', 1, 1 << 40)"},
      {"a remove from a proxy of 2^40 elements with C metamethods",
       "L = setmetatable({{}}, {{ __len = function() return 1 << 40 end, __index = rawget, __newindex = "
       "rawset }})",
       "table.remove(L, 1)"},
      {"a format that measures a long string for each of its conversions",
       "S = ('a'):rep(16 << 20) A = {{}} for i = 1, 8000 do A[i] = S end F = ('%.0s'):rep(8000)",
       "string.format(F, table.unpack(A))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaseNames names = load_ticking(c.data, c.body, 50.0);
    // Twice the budget, with a wide margin.
    EXPECT_LT(tick_cut_at_fifty_ms(names), 1.0);
  }
}

// Where Lua runs code with its hooks off (a message handler called for an
// error raised from the count hook, a finalizer), no plugin code runs: a
// handler that runs long is cut like any other code, once the call has to
// end the stop passes every handler untouched, and finalizers run later as
// plugin code. Each loop below would take seconds where no hook looks; the
// server keeps stepping, and three cuts disable the plugin.
TEST_F(RealClockPluginTest, CodeThatLuaWouldRunWithItsHooksOffIsCutWithinAboutTwiceItsBudget) {
  struct Case {
    const char* name;
    const char* body;
  };
  const auto with_loop = [](std::string text) {
    const std::string mark = "{loop}";
    return text.replace(text.find(mark), mark.size(), "for _ = 1, 2e9 do end");
  };
  const Case cases[] = {
      {"a message handler for a plain error", "xpcall(error, function(e) {loop} return e end)"},
      {"a message handler for the stop raised in a sort comparator",
       "xpcall(table.sort, function(e) {loop} return e end, {{3, 2, 1}}, function() while true do end end)"},
      {"a message handler in a coroutine of the plugin's",
       "coroutine.wrap(function() xpcall(function() while true do end end, function(e) {loop} return e end) "
       "end)()"},
      {"a finalizer that collectgarbage runs",
       "setmetatable({{}}, {{ __gc = function() {loop} end }}) collectgarbage()"},
      {"a finalizer that a collection step runs",
       "setmetatable({{}}, {{ __gc = function() {loop} end }}) for i = 1, 3e4 do local t = {{ i }} end"},
      {"a finalizer set after a placeholder",
       "local mt = {{ __gc = true }} setmetatable({{}}, mt) mt.__gc = function() {loop} end "
       "collectgarbage()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaseNames names = load_ticking("", with_loop(c.body), 50.0);
    // From a file of its own: a plugin of the same file shares its state,
    // whose finalizers may run in that plugin's calls.
    const std::string after = "After" + names.plugin;
    ASSERT_EQ(load_lua("local After = { name = '" + after +
                           "' } function After:on_tick(n) server.log('info', 'next saw ' .. n) end "
                           "return { After = After }",
                       next_case("After").module),
              1);
    LogCapture capture;
    for (int tick = 0; tick < 4; ++tick) {
      // Twice the budget, with a wide margin.
      EXPECT_LT(cpu_seconds([&] { harness.tick(); }), 1.0) << "tick " << tick;
    }
    EXPECT_EQ(
        capture.count("Plugin " + names.plugin + " error in on_tick: exceeded its time budget of 50 ms"), 3U);
    EXPECT_FALSE(manager().get_plugin(names.plugin)->enabled);
    EXPECT_EQ(capture.count("next saw "), 4U) << "the next plugin runs every tick";
    manager().get_plugin(after)->enabled = false;
  }
}

// A C function can be a metamethod: with the string metatable's __index
// made utf8.len, reading an element of a string, or of a table whose
// __index is a string, scans the string to its end in C. Our table
// functions look at the clock after every such read or write, however few
// elements they take (each call below would take seconds).
TEST_F(RealClockPluginTest, AShortTableCallWhoseEveryElementIsALongCScanIsCutWithinAboutTwiceItsBudget) {
#if defined(__SANITIZE_THREAD__)
  // As for the loop of long C calls above: the scan calls nothing the
  // sanitizer intercepts, so the alarm's signal lands a scan or two late.
  GTEST_SKIP() << "the budget alarm's signal is delayed under ThreadSanitizer";
#endif
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"a move of 64 elements of the string", "table.move(S, 1, 64, 1, {{}})"},
      {"an unpack of 65 elements of the string", "table.unpack(S, 1, 65)"},
      {"a concat of 65 elements of a table whose __index is the string", "table.concat(L, '', 1, 65)"},
  };
  server().config.plugin_memory_limit_mb = 256;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaseNames names = load_ticking(
        "S = string.rep('a', 32 << 20) L = setmetatable({{}}, {{ __index = S }}) "
        "getmetatable('').__index = utf8.len",
        c.body, 50.0);
    // Twice the budget, with a wide margin.
    EXPECT_LT(tick_cut_at_fifty_ms(names), 1.0);
  }
}

// Nested, the same reads multiply: each of the 63 writes of a move runs a
// concat of 63 scans as its __newindex. No Lua code runs in the call after
// its first line: even the length is a C function's answer, rawlen through
// a callable table. The call is cut, the server keeps stepping, and three
// cuts disable the plugin.
TEST_F(RealClockPluginTest, AMoveWhoseEveryWriteIsAConcatOfLongCScansIsCutAndTheServerKeepsStepping) {
  const CaseNames names = load_with_budget(
      "S = string.rep('a', 1 << 20) ONES = {{}} for i = 1, 63 do ONES[i] = 1 end "
      "D = setmetatable({{}}, {{ __index = S, __newindex = table.concat, "
      "__len = setmetatable(table.move(ONES, 1, 63, 1, {{}}), {{ __call = rawlen }}) }}) "
      "getmetatable('').__index = utf8.len "
      "local P = {{ name = '{name}' }} function P:on_tick() table.move(ONES, 1, 63, 1, D) end "
      "return {{ P = P }}",
      50.0);
  ASSERT_EQ(
      load_lua("local After = { name = 'AfterNested' } "
               "function After:on_tick(n) server.log('info', 'next saw ' .. n) end return { After = After }",
               next_case("After").module),
      1);
  LogCapture capture;
  for (int tick = 0; tick < 4; ++tick) {
    // Twice the budget, with a wide margin; a tick not cut takes seconds.
    ASSERT_LT(cpu_seconds([&] { harness.tick(); }), 1.0) << "tick " << tick;
  }
  EXPECT_EQ(capture.count("Plugin " + names.plugin + " error in on_tick: exceeded its time budget of 50 ms"),
            3U);
  EXPECT_FALSE(manager().get_plugin(names.plugin)->enabled);
  EXPECT_EQ(capture.count("next saw "), 4U) << "the next plugin runs every tick";
}

// A finalizer that is a C function runs no instruction the hook sees; the
// queue looks at the clock before each. Here 200 finalizers are
// table.unpack of an object whose one element is a long C scan (its length
// is rawlen's answer, through a callable table): the call that collects
// them is cut. The next call makes them short and collects a table whose
// finalizer logs, which waits for the rest of the earlier collection.
TEST_F(RealClockPluginTest, AQueueOfCFinalizersThatEachScanALongStringIsCutAndTheRestRunLater) {
  const CaseNames names = load_with_budget(
      "S = string.rep('a', 8 << 20) getmetatable('').__index = utf8.len "
      "MT = {{ __gc = table.unpack, __index = S, __len = setmetatable({{ 1 }}, {{ __call = rawlen }}) }} "
      "KEEP = setmetatable({{}}, {{ __gc = function() server.log('info', 'the last finalizer ran') end }}) "
      "local P = {{ name = '{name}' }} "
      "function P:on_tick(n) "
      "  if n == 1 then for _ = 1, 200 do setmetatable({{}}, MT) end "
      "  else MT.__index = nil KEEP = nil end "
      "  collectgarbage() "
      "end return {{ P = P }}",
      50.0);
  LogCapture capture;
  // Twice the budget, with a wide margin; the whole queue takes seconds.
  EXPECT_LT(timed_tick(1), 1.0);
  EXPECT_TRUE(
      capture.contains("Plugin " + names.plugin + " error in on_tick: exceeded its time budget of 50 ms"));
  EXPECT_FALSE(capture.contains("the last finalizer ran"));
  EXPECT_LT(timed_tick(2), 1.0);
  EXPECT_TRUE(capture.contains("the last finalizer ran"));
  EXPECT_EQ(manager().get_plugin(names.plugin)->overruns, 1);
}

// Lua's own loops and the stock functions that loop run no instruction
// between the C functions they call, and a plugin sets what they call and
// over what: the __close handlers of a failed call or a closed coroutine,
// require's searchers, the templates of a path, the conversions of a date
// format, the loaded modules a traceback searches at each level; a call
// through a chain of __call values grows the stack a slot a step at a cost
// that grows with the square of the chain. Each below would hold the thread
// for many seconds, some for hours; it is cut near its budget.
TEST_F(RealClockPluginTest, StockLoopsOverWhatAPluginSetsAreCutNearTheBudget) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the budget alarm's signal is delayed under ThreadSanitizer";
#endif
  struct Case {
    const char* name;
    const char* data;
    const char* body;
  };
  const Case cases[] = {
      {"the __close handlers of a failed call", "S = ('a'):rep(4 << 20)",
       "getmetatable('').__close = utf8.len "
       "local function f(k) local x <close> = S if k > 0 then f(k - 1) else error(1) end end pcall(f, 5000)"},
      {"the __close handlers of a closed coroutine", "S = ('a'):rep(4 << 20)",
       "getmetatable('').__close = utf8.len local co = coroutine.create(function() "
       "local function f(k) local x <close> = S if k > 0 then f(k - 1) else coroutine.yield() end end "
       "f(5000) "
       "end) coroutine.resume(co) coroutine.close(co)"},
      {"require's searchers",
       "S = ('a'):rep(4 << 20) package.searchers = {{}} for i = 1, 100000 do package.searchers[i] = utf8.len "
       "end",
       "require(S)"},
      {"the templates of a path", "PATH = ('a;'):rep(1 << 20)", "package.searchpath('x', PATH)"},
      {"the conversions of a date format", "F = ('%n'):rep(16 << 20)", "os.date(F)"},
      {"a traceback over one large table loaded under many names",
       "T = {{}} for i = 1, 1 << 20 do T[i] = i end for i = 1, 1000 do package.loaded['k' .. i] = T end",
       "debug.traceback('x')"},
      {"a call through a __call that is the table itself",
       "T = setmetatable({{}}, {{}}) getmetatable(T).__call = T", "pcall(T)"},
  };
  server().config.plugin_memory_limit_mb = 256;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaseNames names = load_ticking(c.data, c.body, 50.0);
    // The chain is cut at the stack's next growth, within a few budgets;
    // the others within about twice. A wide margin for a busy machine.
    EXPECT_LT(tick_cut_at_fifty_ms(names), 1.5);
  }
}

// A stop asked for while a call runs ends it as the end of its budget
// would, wherever it runs: in a short loop of ours whose every element is
// a long C scan, or in a stock loop of C calls that only the alarm's wake
// of the hook cuts. The budget here is ten seconds and the stop watchdog
// would end the process after three; the stop ends the call at once, and
// is no overrun of the plugin's.
TEST_F(RealClockPluginTest, AStopEndsACallInsideCLoopsLongBeforeItsBudget) {
  struct Case {
    const char* name;
    const char* body;
    bool woken_by_signal;  // only the alarm's signal reaches it
  };
  const Case cases[] = {
      {"moves of 64 elements, each a scan of 16 MiB", "while true do table.move(L, 1, 64, 1, {{}}) end",
       false},
      {"the __close handlers of a failed call, each a scan of 16 MiB",
       "getmetatable('').__close = utf8.len "
       "local function f(k) local x <close> = S if k > 0 then f(k - 1) else error(1) end end "
       "while true do pcall(f, 5000) end",
       true},
  };
  server().config.plugin_memory_limit_mb = 256;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds the signal back while stock Lua code runs.
    if (c.woken_by_signal) continue;
#endif
    const CaseNames names = load_ticking(
        "S = string.rep('a', 16 << 20) L = setmetatable({{}}, {{ __index = S }}) "
        "getmetatable('').__index = utf8.len",
        c.body, 10'000.0);
    LogCapture capture;
    // The lookup of the hook is one call, the hook the next: the stop comes
    // while the hook runs.
    const std::uint64_t hook_call = running_plugin_call().call + 2;
    std::thread asker([hook_call] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (PluginCallState call = running_plugin_call(); !(call.running && call.call == hook_call);
           call = running_plugin_call()) {
        if (std::chrono::steady_clock::now() > give_up) {
          ADD_FAILURE() << "the hook never ran";
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      request_plugin_stop();
    });
    const double spent = timed_tick(1);
    asker.join();
    clear_plugin_stop();
    // A tenth of the budget, with a wide margin for a busy machine.
    EXPECT_LT(spent, 1.0);
    EXPECT_TRUE(capture.contains("Plugin " + names.plugin +
                                 " error in on_tick: interrupted: the server is stopping"));
    EXPECT_EQ(manager().get_plugin(names.plugin)->overruns, 0);
    manager().get_plugin(names.plugin)->enabled = false;
  }
}

// Lua's own argument errors name the function by a search of the loaded
// modules, every entry of every module, which a plugin could make take
// hours: it searches copies of the standard libraries instead.
TEST_F(RealClockPluginTest, ArgumentErrorsStayQuickWhateverPackageLoadedHolds) {
  server().config.plugin_memory_limit_mb = 256;
  const CaseNames names = load_with_budget(
      "T = {{}} for i = 1, 1 << 20 do T[i] = i end for i = 1, 1000 do package.loaded['k' .. i] = T end "
      "local char = string.char string.char = nil "
      "local P = {{ name = '{name}' }} function P:on_tick() local message "
      "for _ = 1, 100 do _, message = pcall(char, -1) end server.log('info', message) end return {{ P = P }}",
      1000.0);
  LogCapture capture;
  timed_tick(1);
  EXPECT_TRUE(capture.contains("bad argument #1 to 'string.char' (value out of range)"));
  EXPECT_EQ(manager().get_plugin(names.plugin)->overruns, 0);
}

// Host calls cut a long text before they copy it: a hook that hands them
// 16 MiB texts stays fast.
TEST_F(RealClockPluginTest, HostCallsCutALongTextBeforeTheyCopyIt) {
  Player& ann = harness.add_player("Ann", TEAM1);
  const CaseNames names = load_with_budget(
      "S = ('x'):rep(16 << 20) local P = {{ name = '{name}' }} "
      "function P:on_tick() local shown "
      "for _ = 1, 4 do server.log('info', S) server.send_message('ann', S) server.broadcast(S) "
      "shown = server.announce(S) end server.log('info', 'announced ' .. tostring(shown)) end "
      "return {{ P = P }}",
      60'000);
  LogCapture capture;
  harness.clear_packets();
  EXPECT_LT(timed_tick(1), 0.5);
  EXPECT_TRUE(capture.contains("announced false"));
  EXPECT_EQ(capture.count(std::string(64, 'x') + "[+" + std::to_string((16 << 20) - 64) + " bytes]"), 4U);
  std::size_t lines = 0;
  for (const RecordedPacket& packet : harness.packets(ann, protocol::ChatMessage::ID))
    lines += packet.as<protocol::ChatMessage>().value == std::string(256, 'x') ? 1 : 0;
  EXPECT_EQ(lines, 8U) << "four lines to Ann and four to everyone, cut to 256 characters";
  EXPECT_EQ(manager().get_plugin(names.plugin)->overruns, 0);
}

// The memory limit holds whatever plugin code runs: finalizers of tables
// that a collection step found while the host pushed an event's arguments
// run at the end of that call, and cannot allocate past it either. Their
// failure counts as the call's and is logged, once, as a warning.
TEST_F(PluginTest, AFinalizerRunByAHostStepCannotAllocatePastTheMemoryLimit) {
  server().config.plugin_memory_limit_mb = 2;
  ASSERT_EQ(load_lua(R"lua(
    HELD = {}
    local P = { name = 'Hoarder' }
    function P:on_tick(n)
      if n == 1 then
        -- Each finalizer keeps a quarter of a MiB; no collection runs before the host's next step.
        collectgarbage("stop")
        for _ = 1, 16 do
          setmetatable({}, { __gc = function() HELD[#HELD + 1] = ("x"):rep(256 * 1024) end })
        end
        collectgarbage("restart")
        return
      end
      server.log("info", string.format("%d held, %d KiB", #HELD, math.floor(collectgarbage("count"))))
    end
    function P:on_blocks_built() end
    return { P = P }
  )lua"),
            1);
  Player& ann = harness.add_player("Ann", TEAM1);
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
  LogCapture capture;
  // The host pushes thousands of cells: collection steps run among them.
  std::vector<Cell> cells;
  for (int i = 0; i < 4000; ++i) cells.push_back(Cell{i, i, i});
  manager().call_event("on_blocks_built", {server().players.at(ann.id), cells});
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{2}}});
  bool reported = false;
  for (const std::string& message : capture.messages()) {
    int held = 0;
    int kib = 0;
    if (std::sscanf(message.c_str(), "%d held, %d KiB", &held, &kib) != 2) continue;
    reported = true;
    EXPECT_LT(held, 8) << message;
    EXPECT_LE(kib, 2048) << message;
  }
  EXPECT_TRUE(reported) << "the state has room to report";
  EXPECT_TRUE(
      capture.contains("Plugin Hoarder error in on_blocks_built: exceeded its memory limit of 2 MiB"));
  EXPECT_EQ(
      capture.count(
          "Plugin Hoarder warns: error in __gc (not enough memory) (its later warnings are not logged)"),
      1U);
}

// Lua hands the errors of finalizers to the state's warning function; the
// first is logged as a warning of its plugin, the later ones not. A
// plugin's own warn() says nothing, as in a state without one.
TEST_F(PluginTest, TheFirstErrorOfAFinalizerIsLoggedAsAWarning) {
  ASSERT_EQ(load_lua(R"lua(
    local P = { name = 'Careless' }
    function P:on_tick(n)
      warn("a plugin's own warning")
      setmetatable({}, { __gc = function() error("cannot close handle " .. n) end })
      collectgarbage()
    end
    return { P = P }
  )lua"),
            1);
  LogCapture capture;
  for (std::int64_t call = 1; call <= 3; ++call) manager().call_event("on_tick", {ModeEventArg{call}});
  EXPECT_EQ(capture.count(
                "Plugin Careless warns: error in __gc (tumbleforge_user_plugin_test:5: cannot close handle "
                "1) (its later warnings are not logged)"),
            1U);
  EXPECT_FALSE(capture.contains("handle 2"));
  EXPECT_FALSE(capture.contains("own warning"));
  std::size_t warnings = 0;
  for (const LogRecord& record : capture.records()) warnings += record.level == LogLevel::warning ? 1 : 0;
  EXPECT_EQ(warnings, 1U);
  EXPECT_EQ(error_records(capture), 0U);
}

// A finalizer that is a C function runs no instruction the hook sees: the
// queue looks at the budget and the stop before each finalizer, and leaves
// the rest queued for the next call. Here 200 finalizers are `next`, which
// reads no clock; each reading of the clock moves it a millisecond on, or
// asks for the stop at the 100th. The next call collects a table whose
// finalizer logs, which waits for the rest of the earlier collection.
TEST_F(PluginTest, AQueueOfCFinalizersEndsAtTheBudgetOrTheStopAndTheRestRunInTheNextCall) {
  SteppingClock stepping;
  StopAtAReadingClock stopping;
  SteppingClock next_call;
  struct Case {
    const char* name;
    const Clock& clock;
    const char* error;
  };
  const Case cases[] = {
      {"the budget", stepping, "exceeded its time budget of 100 ms"},
      {"the stop", stopping, "interrupted: the server is stopping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaseNames names = next_case("Collector");
    ASSERT_EQ(load_lua("local P = { name = '" + names.plugin + R"lua(' }
      KEEP = setmetatable({}, { __gc = function() server.log('info', 'the last finalizer ran') end })
      function P:on_tick(n)
        if n == 1 then
          local mt = { __gc = next }
          for _ = 1, 200 do setmetatable({}, mt) end
        else
          KEEP = nil
        end
        collectgarbage()
      end
      return { P = P }
    )lua",
                       names.module),
              1);
    LogCapture capture;
    server().config.plugin_hook_budget_ms = 100.0;
    manager().set_hook_clock(c.clock);
    manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
    EXPECT_TRUE(capture.contains("Plugin " + names.plugin + " error in on_tick: " + c.error));
    EXPECT_FALSE(capture.contains("the last finalizer ran"));
    // The next call has room for the rest.
    clear_plugin_stop();
    manager().set_hook_clock(next_call);
    server().config.plugin_hook_budget_ms = 1000.0;
    manager().call_event("on_tick", {ModeEventArg{std::int64_t{2}}});
    EXPECT_TRUE(capture.contains("the last finalizer ran"));
    manager().get_plugin(names.plugin)->enabled = false;
  }
}

TEST_F(PluginTest, DebugSethookIsRefusedAndThePatternFunctionsAreTheBoundedOnes) {
  ASSERT_EQ(load_lua(R"lua(
    local P = { name = 'Hooker' }
    function P:on_tick(n)
      server.log("info", "found " .. tostring(("key=value"):match("(%w+)=(%w+)")) .. " " .. select(2, ("a,b,c"):gsub(",", ";")))
      debug.sethook()
    end
    return { P = P }
  )lua"),
            1);
  LogCapture capture;
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
  EXPECT_TRUE(capture.contains("found key 2"));
  EXPECT_TRUE(capture.contains("Plugin Hooker error in on_tick: ") &&
              capture.contains("debug.sethook is not available to plugins"));
}

// Plugins get our own os.execute (it waits without ignoring the stop
// signals); it answers as Lua's own does.
TEST_F(PluginTest, OsExecuteAnswersAsLuasOwn) {
  ASSERT_EQ(load_lua(R"lua(
    local P = { name = 'Shell' }
    local function show(...) return table.concat({tostring(select(1, ...)), tostring(select(2, ...)),
                                                  tostring(select(3, ...))}, " ") end
    function P:on_tick(n)
      server.log("info", "no command: " .. tostring(os.execute()))
      server.log("info", "true: " .. show(os.execute("true")))
      server.log("info", "exit 3: " .. show(os.execute("exit 3")))
      server.log("info", "killed: " .. show(os.execute("kill -TERM $$")))
    end
    return { P = P }
  )lua"),
            1);
  LogCapture capture;
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
  EXPECT_TRUE(capture.contains("no command: true"));
  EXPECT_TRUE(capture.contains("true: true exit 0"));
  EXPECT_TRUE(capture.contains("exit 3: nil exit 3"));
  EXPECT_TRUE(capture.contains("killed: nil signal 15"));
}

// io.popen is our own too (its command starts as os.execute's do); it
// answers as Lua's own: the handle reads or feeds the command, and its close
// gives the command's end as os.execute does.
TEST_F(PluginTest, IoPopenAnswersAsLuasOwn) {
  test::TempRoot root;
  const std::string fed = (root.path() / "fed.txt").string();
  ASSERT_EQ(load_lua(R"lua(
    local P = { name = 'Pipes' }
    local function show(...) return table.concat({tostring(select(1, ...)), tostring(select(2, ...)),
                                                  tostring(select(3, ...))}, " ") end
    function P:on_tick(n)
      local r = io.popen("echo hello; echo world; exit 3")
      server.log("info", "type: " .. io.type(r) .. " lines: " .. r:read("l") .. "," .. r:read("l"))
      server.log("info", "read close: " .. show(r:close()) .. " then " .. io.type(r))
      local w = io.popen("cat > ')lua" +
                     fed + R"lua('", "w")
      w:write("fed through")
      server.log("info", "write close: " .. show(w:close()))
      server.log("info", "killed: " .. show(io.popen("kill -TERM $$"):close()))
      server.log("info", "mode: " .. select(2, pcall(io.popen, "true", "rw")))
    end
    return { P = P }
  )lua"),
            1);
  LogCapture capture;
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
  EXPECT_TRUE(capture.contains("type: file lines: hello,world"));
  EXPECT_TRUE(capture.contains("read close: nil exit 3 then closed file"));
  EXPECT_TRUE(capture.contains("write close: true exit 0"));
  EXPECT_EQ(test::read_file(fed), "fed through");
  EXPECT_TRUE(capture.contains("killed: nil signal 15"));
  EXPECT_TRUE(capture.contains("mode: ") && capture.contains("bad argument #2 to ") &&
              capture.contains(" (invalid mode)"));
}

TEST_F(PluginTest, TopLevelCodeRunsUnderTheSameBudget) {
  SteppingClock stepping;
  manager().set_hook_clock(stepping);
  try {
    load_lua("while true do end return {}");
    ADD_FAILURE() << "the endless top-level code loaded";
  } catch (const LuaPluginLoadError& error) {
    EXPECT_THAT(error.what(), HasSubstr("exceeded its time budget of 100 ms"));
  }
}

// Whatever a plugin file does to its own globals, the host still reaches
// what it needs; a plugin whose setup runs out of its budget is skipped.
// Neither ever stops the start.
TEST_F(PluginTest, APluginThatBreaksItsOwnGlobalsLoadsOrIsSkippedButNeverAbortsTheStart) {
  struct Case {
    const char* name;
    const char* source;
    const char* expect;
  };
  const Case cases[] = {
      {"Strict",
       "server = nil setmetatable(_G, { __index = function(t, k) error('undeclared global ' .. tostring(k), "
       "2) end })\n"
       "local P = { name = 'Strict' }\n"
       "function P:on_tick(n) self.server.log('info', 'Strict ticks ' .. n) end\n"
       "return { P = P }",
       "Strict ticks 1"},
      {"Spin",
       "local P = setmetatable({ name = 'Spin' }, { __index = function() while true do end end })\n"
       "return { P = P }",
       "Failed to load plugin: exceeded its time budget of 100 ms"},
  };
  SteppingClock stepping;
  manager().set_hook_clock(stepping);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    load_lua(c.source, next_case("Globals").module);
    manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
    EXPECT_TRUE(capture.contains(c.expect)) << c.expect;
  }
  EXPECT_NE(manager().get_plugin("Strict"), nullptr);
  EXPECT_EQ(manager().get_plugin("Spin"), nullptr);
}

// A hook found through an __index function is looked up under the call's
// budget: a lookup that runs out of it is an overrun of that hook.
TEST_F(PluginTest, ALookupThatRunsOutOfItsBudgetIsAnOverrunOfItsHook) {
  const char* lookups[] = {
      // Every lookup of the hook loops.
      "function(t, k) if k == 'on_tick' then while true do end end end",
      // The look that decides whether to call is quick; the one that fetches the hook loops.
      "function(t, k) if k == 'on_tick' then looks = (looks or 0) + 1 "
      "if looks % 2 == 0 then while true do end end return function() end end end",
  };
  SteppingClock stepping;
  manager().set_hook_clock(stepping);
  for (const char* lookup : lookups) {
    SCOPED_TRACE(lookup);
    const CaseNames names = next_case("Lazy");
    expect_disabled_after_three_overruns(
        names, "local P = setmetatable({ name = '" + names.plugin +
                   "', version = '1', author = 'a', description = 'd' }, { __index = " + lookup + " })");
  }
}

// Once a call has to end, its coroutines cannot swallow the stop: code that
// runs after any of these in the same call never runs.
TEST_F(PluginTest, TheStopHoldsInsideThePluginsOwnCoroutines) {
  const char* bodies[] = {
      "local spin = coroutine.wrap(function() while true do end end) spin()",
      "pcall(coroutine.wrap(function() while true do end end))",
      "coroutine.resume(coroutine.create(function() while true do end end))",
      "pcall(coroutine.wrap(function() coroutine.wrap(function() while true do end end)() end))",
      "local co = coroutine.create(function() while true do pcall(function() while true do end end) end end) "
      "coroutine.resume(co)",
      "local t = {} for i = 1, 20000 do t[i] = (i * 7919) % 20011 end "
      "table.sort(t, coroutine.wrap(function(a, b) while true do a, b = coroutine.yield(a < b) end end))",
  };
  SteppingClock stepping;
  manager().set_hook_clock(stepping);
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    LogCapture capture;
    const auto [name, module] = next_case("Nest");
    ASSERT_EQ(load_lua("local P = { name = '" + name + "' } function P:on_tick(n) " + body +
                           " server.log('info', 'went on after the stop') end return { P = P }",
                       module),
              1);
    manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
    EXPECT_EQ(capture.count("Plugin " + name + " error in on_tick: exceeded its time budget of 100 ms"), 1U);
    EXPECT_FALSE(capture.contains("went on after the stop"));
    manager().get_plugin(name)->enabled = false;
  }
}

// A cut looks at every instruction of the thread it meets until the call
// has unwound; no thread of the plugin keeps that cost afterwards.
TEST_F(PluginTest, ACutLeavesNoThreadLookingAtEveryInstruction) {
  ASSERT_EQ(load_lua(R"lua(
    local P = setmetatable({ name = 'Cut' }, { __index = function(t, k)
      if k == 'on_player_death' then pcall(table.sort, {3, 2, 1}, function() while true do end end) end
    end })
    local co
    function P:on_tick(n)
      if n == 1 then
        co = coroutine.create(function()
          pcall(table.sort, {3, 2, 1}, function() while true do end end)
          while true do coroutine.yield() end
        end)
        coroutine.resume(co)
        while true do end
      end
      server.log("info", "own coroutine looks every " .. select(3, debug.gethook(co)))
    end
    function P:on_player_spawn()
      server.log("info", "this call looks every " .. select(3, debug.gethook()))
    end
    return { P = P }
  )lua"),
            1);
  SteppingClock stepping;
  manager().set_hook_clock(stepping);
  LogCapture capture;
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
  EXPECT_TRUE(capture.contains("Plugin Cut error in on_tick: exceeded its time budget of 100 ms"));
  manager().call_event("on_player_death", {});  // a lookup cut on the main thread
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{2}}});
  manager().call_event("on_player_spawn", {});
  EXPECT_TRUE(capture.contains("own coroutine looks every 1000"));
  EXPECT_TRUE(capture.contains("this call looks every 1000"));
}

// The __close handlers a failed call left open run when its coroutine is
// reset, still under the call's memory limit and time budget.
TEST_F(PluginTest, CloseHandlersOfAFailedCallRunUnderItsLimits) {
  struct Case {
    const char* close;
    const char* expect;
  };
  const Case cases[] = {
      {"function() local s = 'x' for i = 1, 23 do s = s .. s end held = s "
       "server.log('info', 'close held ' .. #s) end",
       "exceeded its memory limit of 2 MiB"},
      {"function() while true do end end", "exceeded its time budget of 100 ms"},
  };
  server().config.plugin_memory_limit_mb = 2;
  SteppingClock stepping;
  manager().set_hook_clock(stepping);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.close);
    LogCapture capture;
    const auto [name, module] = next_case("Closer");
    ASSERT_EQ(load_lua("local P = { name = '" + name +
                           "' } function P:on_tick(n) "
                           "local guard <close> = setmetatable({}, { __close = " +
                           c.close +
                           " }) "
                           "error('plain failure') end return { P = P }",
                       module),
              1);
    manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
    EXPECT_TRUE(capture.contains("Plugin " + name + " error in on_tick: " + c.expect)) << c.expect;
    EXPECT_FALSE(capture.contains("close held"));
    EXPECT_EQ(manager().get_plugin(name)->overruns, 1);
  }
}

// The host notes each thread a cut ends in a table of its own, with the
// reserve past the limit lent for it. When that table has to grow by more
// than the reserve, the refusal ends the call, and the reserve goes back all
// the same: the state never allocates past its limit afterwards. The table
// grows to 4096 nodes (96 KiB) at its 2049th thread, so the cuts from the
// 2041st on are made close to the limit.
TEST_F(PluginTest, ACutWhoseNoteCannotGrowItsTableLeavesTheLimitWhole) {
  constexpr int LIMIT_MB = 8;
  server().config.plugin_memory_limit_mb = LIMIT_MB;
  ASSERT_EQ(load_lua(R"lua(
    local LIMIT = )lua" +
                     std::to_string(LIMIT_MB) +
                     R"lua( * 1024 * 1024
    local kept, filler, peak, held = {}, {}, 0, {}
    for i = 1, 4096 do kept[i] = false end
    for i = 1, 1024 do filler[i] = false end
    local count = 0
    local P = { name = 'Noted' }
    function P:on_tick(n)
      if n == 0 then
        -- Close to the limit, so that the note's growth finds no room in the reserve.
        for i = 1, #filler do filler[i] = false end
        collectgarbage()
        local i = 0
        for _, piece in ipairs({65536, 1000}) do
          while LIMIT - collectgarbage("count") * 1024 > 6000 + 2 * piece do
            i = i + 1
            filler[i] = ("x"):rep(piece)
          end
        end
      elseif n == 1 then
        local co = coroutine.create(function() while true do end end)
        count = count + 1
        kept[count] = co
        coroutine.resume(co)
      elseif n == 2 then
        for i = 1, #filler do filler[i] = false end
        collectgarbage()
        for i = 1, 1e9 do
          held[i] = ("y"):rep(1000) .. i
          peak = math.max(peak, collectgarbage("count") * 1024)
        end
      else
        server.log("info", count .. " cut, past the limit by " .. math.max(0, math.floor(peak - LIMIT)))
      end
    end
    return { P = P }
  )lua"),
            1);
  SteppingClock stepping;
  LogCapture capture;
  BasePlugin& plugin = *manager().get_plugin("Noted");
  for (int cut = 0; cut < 2100; ++cut) {
    if (cut >= 2040) {
      manager().set_hook_clock(server().clock);
      manager().call_event("on_tick", {ModeEventArg{std::int64_t{0}}});
    }
    manager().set_hook_clock(stepping);
    manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
    plugin.enabled = true;
    plugin.overruns = 0;
  }
  manager().set_hook_clock(server().clock);
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{2}}});
  plugin.enabled = true;
  manager().call_event("on_tick", {ModeEventArg{std::int64_t{3}}});
  EXPECT_TRUE(capture.contains("2100 cut, past the limit by 0"));
  EXPECT_EQ(capture.count("exceeded its time budget of 100 ms"), 2100U);
}

// Near its limit, a state keeps its two promises about a stopped call. The
// host notes each thread a cut ends in a table of its own, with the reserve
// past the limit lent for it; that table grows to 512 nodes (12 KiB) at its
// 257th thread and to 4096 nodes (96 KiB, more than the reserve) at its
// 2049th. The stopped call's coroutine is let go with what it held, even when
// the note left the state past its limit with no room for the coroutine that
// takes its place: the next call runs once that is collected. And a coroutine
// the stop ended is never reset, by coroutine.close, coroutine.wrap or the
// close of the state, whether the note of it fitted or not: Lua left its
// hooks off, so its __close handlers would run where no budget reaches them.
TEST_F(PluginTest, NearItsLimitAStoppedCallsDataIsCollectedAndACutCoroutineIsNeverClosed) {
  server().config.plugin_memory_limit_mb = 16;
  TempRoot out_root;
  const std::string closed = (out_root / "closed.txt").string();
  ASSERT_EQ(load_lua(R"lua(
    local LIMIT, CLOSED = 16 * 1024 * 1024, ')lua" +
                     closed + R"lua('
    local kept, count, filler, filled = {}, 0, nil, 0
    for i = 1, 4096 do kept[i] = false end
    local guard = { __close = function()
      local out = io.open(CLOSED, 'a') out:write('closed\n') out:close()
    end }
    local function waiting()
      local held <close> = setmetatable({}, guard)
      while true do end
    end
    local function free() return LIMIT - collectgarbage('count') * 1024 end
    -- Pieces into `into` until no more than about `room` bytes are left.
    local function fill(into, room, pieces)
      for _, piece in ipairs(pieces) do
        while free() > room + 2 * piece do
          filled = filled + 1
          into[filled] = piece > 64 and ('x'):rep(piece - 32) or {}
        end
      end
    end
    -- The next coroutine made, and the state filled to a few KiB below its limit.
    local function prepare(next_one)
      count = count + 1
      kept[count] = next_one
      filler, filled = {}, 0
      for i = 1, 4096 do filler[i] = false end
      collectgarbage()
      fill(filler, 4000, {65536, 4096, 256})
      collectgarbage()
    end
    local P = { name = 'NearLimit' }
    function P:on_tick(n)
      if n == 1 then
        count = count + 1
        kept[count] = coroutine.create(waiting)
        coroutine.resume(kept[count])
      elseif n == 2 then
        prepare(coroutine.create(waiting))
      elseif n == 3 then
        prepare(coroutine.wrap(waiting))
      elseif n == 4 then
        -- The cut's note finds a few hundred bytes left; this call's data stays on its stack.
        local mine = filler
        filler = nil
        fill(mine, 300, {64})
        local last = kept[count]
        if type(last) == 'thread' then coroutine.resume(last) else last() end
        server.log('info', 'went on after the cut ' .. #mine)
      else
        collectgarbage()
        local last = kept[count]
        server.log('info', ('closing %d: %s, 1: %s, data collected: %s'):format(count,
          type(last) == 'thread' and tostring(coroutine.close(last)) or 'wrapped',
          tostring(coroutine.close(kept[1])), tostring(free() > LIMIT / 2)))
      end
    end
    return { P = P }
  )lua"),
            1);
  SteppingClock stepping;
  BasePlugin& plugin = *manager().get_plugin("NearLimit");
  const auto tick = [&](std::int64_t n, const Clock& clock, double budget_ms) {
    manager().set_hook_clock(clock);
    server().config.plugin_hook_budget_ms = budget_ms;
    manager().call_event("on_tick", {ModeEventArg{n}});
    plugin.enabled = true;
    plugin.overruns = 0;
  };
  struct Case {
    int near_limit;  // the count of threads noted once this one is
    std::int64_t prepare;
    const char* closing;
  };
  const Case cases[] = {{257, 2, "false"}, {2049, 2, "false"}, {2050, 3, "wrapped"}};
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.near_limit);
    LogCapture capture;
    for (; made + 1 < c.near_limit; ++made) tick(1, stepping, 5);
    ++made;
    tick(c.prepare, server().clock, 100);
    tick(4, stepping, 100);
    tick(5, server().clock, 100);
    EXPECT_EQ(capture.count("Plugin NearLimit error in on_tick: exceeded its time budget of 100 ms"), 1U);
    EXPECT_FALSE(capture.contains("went on after the cut"));
    EXPECT_FALSE(capture.contains("exceeded its memory limit"));
    EXPECT_THAT(capture.messages(),
                Contains(HasSubstr(
                    fmt::format("closing {}: {}, 1: false, data collected: true", c.near_limit, c.closing))));
    EXPECT_FALSE(fs::exists(closed)) << "a __close handler ran";
    fs::remove(closed);
  }
  ASSERT_TRUE(manager().unload_plugin("NearLimit"));
  EXPECT_FALSE(fs::exists(closed)) << "a __close handler ran at the close of the state";
}

// A stopped call whose coroutine cannot be replaced, because the state's live
// data fills it (the plugin keeps the stopped coroutine itself), fails for the
// memory limit; the next call with room makes the coroutine again, and the
// calls after it run on that one.
TEST_F(PluginTest, AStateLeftWithoutItsSpareCoroutineMakesItAgainOnceItHasRoom) {
  server().config.plugin_memory_limit_mb = 16;
  ASSERT_EQ(load_lua(R"lua(
    local LIMIT = 16 * 1024 * 1024
    local function free() return LIMIT - collectgarbage('count') * 1024 end
    local Hoarder = { name = 'Hoarder' }
    function Hoarder:on_tick(n)
      local hoard = self.hoard or {}
      self.hoard = hoard
      if n == 1 then
        for i = 1, 4096 do hoard[i] = false end
        local i = 0
        for _, piece in ipairs({65536, 4096}) do
          while free() > 8000 + 2 * piece do
            i = i + 1
            hoard[i] = ('x'):rep(piece - 32)
          end
        end
        self.filled = i
      else
        -- Its coroutine kept, a few hundred bytes left, and no garbage.
        self.thread = coroutine.running()
        collectgarbage()
        local i = self.filled
        while free() > 400 do
          i = i + 1
          hoard[i] = {}
        end
        while true do end
      end
    end
    local Runner, last = { name = 'Runner' }, nil
    function Runner:on_tick()
      local running = coroutine.running()
      if last then server.log('info', 'the same coroutine: ' .. tostring(rawequal(running, last))) end
      last = running
    end
    return { Hoarder = Hoarder, Runner = Runner }
  )lua"),
            2);
  BasePlugin& hoarder = *manager().get_plugin("Hoarder");
  BasePlugin& runner = *manager().get_plugin("Runner");
  const auto tick = [](BasePlugin& plugin, std::int64_t n) {
    plugin.call_hook("on_tick", {ModeEventArg{n}});
  };
  tick(hoarder, 1);
  SteppingClock stepping;
  manager().set_hook_clock(stepping);
  try {
    tick(hoarder, 2);
    ADD_FAILURE() << "the call was not stopped";
  } catch (const PluginOverrun& overrun) {
    EXPECT_STREQ(overrun.what(), "exceeded its memory limit of 16 MiB");
  }
  manager().set_hook_clock(server().clock);
  ASSERT_TRUE(manager().unload_plugin("Hoarder"));
  LogCapture capture;
  tick(runner, 1);
  tick(runner, 2);
  tick(runner, 3);
  EXPECT_EQ(capture.count("the same coroutine: true"), 2U);
}

// Plain Lua cannot reach past its state: the debug functions that write
// into other functions or the registry, and the one that reads and runs the
// server's standard input, are refused, chunks load as text
// only, the thread the host runs on cannot be closed or resumed, and the
// metatable of file handles that plugin code sees is a copy.
TEST_F(PluginTest, PlainLuaCannotReachWhatTheHostReliesOn) {
  TempRoot root;
  const std::string dumped = (root / "dumped.luac").string();
  const std::string dump =
      "local f = io.open('" + dumped + "', 'wb') f:write(string.dump(function() return 1 end)) f:close() ";
  struct Case {
    std::string body;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"debug.setupvalue(string.find, 1, 'x') string.find('abc', 'b.')",
       "debug.setupvalue is not available to plugins"},
      {"local reg = debug.getregistry() for k, v in pairs(reg) do if type(v) == 'thread' then reg[k] = nil "
       "end end "
       "collectgarbage()",
       "debug.getregistry is not available to plugins"},
      {"debug.upvaluejoin(function() return P end, 1, function() return n end, 1)",
       "debug.upvaluejoin is not available to plugins"},
      {"debug.setlocal(1, 1, 'x')", "debug.setlocal is not available to plugins"},
      {"debug.setmetatable(1, {})", "debug.setmetatable is not available to plugins"},
      {"debug.setuservalue(io.stdout, 1)", "debug.setuservalue is not available to plugins"},
      {"debug.debug()", "debug.debug is not available to plugins"},
      {"server.log('info', 'load gave ' .. select(2, load(string.dump(function() return 1 end))))",
       "load gave attempt to load a binary chunk (mode is 't')"},
      {"server.log('info', 'load b gave ' .. select(2, load(string.dump(function() return 1 end), 'x', "
       "'b')))",
       "load b gave attempt to load a binary chunk (mode is 't')"},
      {dump + "server.log('info', 'loadfile gave ' .. select(2, loadfile('" + dumped + "')))",
       "loadfile gave attempt to load a binary chunk (mode is 't')"},
      {dump + "dofile('" + dumped + "')", "attempt to load a binary chunk (mode is 't')"},
      {dump + "server.log('info', 'loadfile b gave ' .. select(2, loadfile('" + dumped + "', 'b')))",
       "loadfile b gave attempt to load a binary chunk (mode is 't')"},
      {"local f = io.open('" + dumped +
           "', 'wb') f:write('# a first line\\n', string.dump(function() end)) "
           "f:close() server.log('info', 'after a first line ' .. select(2, loadfile('" +
           dumped + "', 'b')))",
       "after a first line attempt to load a binary chunk (mode is 't')"},
      // The finalizer Lua calls for a file handle stays the io library's.
      {"getmetatable(io.stdout).__gc = function() RAN = true end "
       "debug.getmetatable(io.stdout).__gc = function() RAN = true end "
       "local f = io.open('" +
           dumped +
           "', 'wb') f = nil collectgarbage() "
           "server.log('info', 'file finalizer of the plugin ran ' .. tostring(RAN))",
       "file finalizer of the plugin ran nil"},
      {dump + "package.path = '" + (root / "?.luac").string() + "' require('dumped')",
       "error loading module 'dumped' from file '" + dumped + "':"},
      {"server.log('info', 'resume main ' .. select(2, coroutine.resume(MAIN)))",
       "resume main cannot resume non-suspended coroutine"},
      {"coroutine.close(MAIN)", "cannot close a normal coroutine"},
      // What stays: reading.
      {"server.log('info', 'reads ' .. debug.getinfo(1, 'S').what .. ' ' .. "
       "(debug.traceback('here'):find('stack traceback:', 1, true) and 'traced' or 'untraced'))",
       "reads Lua traced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    LogCapture capture;
    const auto [name, module] = next_case("Reach");
    // The class's fields are looked up on the thread the host runs on.
    ASSERT_EQ(load_lua("local P = setmetatable({ name = '" + name +
                           "' }, { __index = function() MAIN = MAIN or coroutine.running() end }) "
                           "function P:on_tick(n) if n == 1 then " +
                           c.body + " end server.log('info', 'still standing ' .. n) end return { P = P }",
                       module),
              1);
    manager().call_event("on_tick", {ModeEventArg{std::int64_t{1}}});
    manager().call_event("on_tick", {ModeEventArg{std::int64_t{2}}});
    EXPECT_TRUE(capture.contains(c.expect)) << c.expect;
    EXPECT_TRUE(capture.contains("still standing 2"));
    manager().get_plugin(name)->enabled = false;
  }
}

// The answer of a chunk in a state with Lua's own libraries.
std::string stock_lua_answer(const std::string& chunk) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  std::string answer;
  if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=snippet") == LUA_OK &&
      lua_pcall(L, 0, 1, 0) == LUA_OK) {
    answer = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "(not a string)";
  } else {
    answer = std::string("(failed) ") + (lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "");
  }
  lua_close(L);
  return answer;
}

// What plugins get in place of coroutine.resume, coroutine.wrap,
// coroutine.close, load, loadfile, dofile, require's Lua searcher and warn
// answers as Lua's own does, results and error texts alike.
TEST_F(PluginTest, TheReplacedLibraryFunctionsAnswerAsLuasOwn) {
  TempRoot root;
  const std::string script =
      root.write("script.lua", "#!/usr/bin/env lua\nreturn debug.getinfo(1, 'l').currentline\n").string();
  const std::string marked = root.write("marked.lua", "\xEF\xBB\xBFreturn 'after the mark'\n").string();
  const std::string broken = root.write("broken.lua", "# a comment\n\nreturn +\n").string();
  std::string long_sum = "return 0";
  for (int i = 1; i <= 3000; ++i) long_sum += " + " + std::to_string(i);
  const std::vector<std::string> chunks = {
      "return tostring(loadfile('" + script + "')()) .. ' ' .. dofile('" + script + "')",
      "return loadfile('" + marked + "')()",
      "return select(2, loadfile('" + broken + "')) .. ' | ' .. select(2, pcall(dofile, '" + broken + "'))",
      "return select(2, loadfile('/'))",
      "return tostring(load('" + long_sum +
          "')()) .. ' ' .. tostring(load(coroutine.wrap(function() "
          "coroutine.yield('" +
          long_sum.substr(0, 5000) + "') coroutine.yield('" + long_sum.substr(5000) + "') end))())",
      "local co = coroutine.create(function(a) local b = coroutine.yield(a + 1) return b * 2, 'done' end) "
      "local r = { coroutine.resume(co, 1) } local s = { coroutine.resume(co, 5) } local t = { "
      "coroutine.resume(co) } "
      "return table.concat({ tostring(r[1]), r[2], tostring(s[1]), s[2], s[3], tostring(t[1]), t[2] }, ' ')",
      "local co = coroutine.create(function() error({ code = 5 }) end) local ok, e = coroutine.resume(co) "
      "return tostring(ok) .. ' ' .. e.code .. ' ' .. coroutine.status(co)",
      "return select(2, pcall(coroutine.resume, 1)) .. ' | ' .. select(2, pcall(coroutine.resume)) .. ' | ' "
      ".. "
      "select(2, coroutine.resume(coroutine.running()))",
      "return select(2, pcall(warn)) .. ' | ' .. select(2, pcall(warn, 'a', {})) .. ' | ' .. "
      "select('#', warn('a', 'b'))",
      "local out = {} for v in coroutine.wrap(function() for i = 1, 3 do coroutine.yield(i) end end) do "
      "out[#out + 1] = v end return table.concat(out, ',')",
      "local w = coroutine.wrap(function(a, b) local c = coroutine.yield(a + b) return c * 2 end) "
      "return w(1, 2) .. ' ' .. w(5)",
      "local w = coroutine.wrap(function() return 1 end) w() local function again() return w() end "
      "return select(2, pcall(again))",
      "local w = coroutine.wrap(function() error('boom') end) local function call() local r = w() return r "
      "end "
      "return select(2, pcall(call))",
      "local w = coroutine.wrap(function() error({ code = 7 }) end) local ok, e = pcall(w) "
      "return tostring(ok) .. ' ' .. e.code",
      "local w = coroutine.wrap(function() local x <close> = setmetatable({}, { __close = function() "
      "error('in close') end }) error('first') end) local function call() local r = w() return r end "
      "return select(2, pcall(call))",
      "local co = coroutine.create(function() local x <close> = setmetatable({}, { __close = function() "
      "error('in close') end }) coroutine.yield() end) coroutine.resume(co) local ok, e = "
      "coroutine.close(co) "
      "return tostring(ok) .. ' ' .. e .. ' ' .. coroutine.status(co)",
      "local co = coroutine.create(function() error('e') end) coroutine.resume(co) "
      "local ok, e = coroutine.close(co) return tostring(ok) .. ' ' .. e .. ' ' .. "
      "tostring(coroutine.close(co))",
      "return tostring(coroutine.close(coroutine.create(print)))",
      // A chain of coroutines each closing the next from a __close handler
      // ends at the C stack's limit, counted from the closing thread.
      "local cos, log = {}, {} for i = 1, 3000 do cos[i] = coroutine.create(function() "
      "local x <close> = setmetatable({}, { __close = function() if cos[i + 1] then "
      "local ok, e = coroutine.close(cos[i + 1]) log[#log + 1] = tostring(ok) .. ' ' .. tostring(e) "
      "end end }) coroutine.yield() end) coroutine.resume(cos[i]) end local ok = coroutine.close(cos[1]) "
      "return tostring(ok) .. ' ' .. tostring(#log < 250) .. ' ' .. log[1]",
      "return select(2, pcall(coroutine.close, coroutine.running())) .. ' | ' .. "
      "select(2, pcall(coroutine.close, 1)) .. ' | ' .. select(2, pcall(coroutine.wrap, 1))",
      "local outer = coroutine.running() local co = coroutine.create(function() "
      "return pcall(coroutine.close, outer) end) return select(3, coroutine.resume(co))",
      "local n = 0 local f = load(function() n = n + 1 return ({ 'return ', '4', '2' })[n] end) "
      "return tostring(f())",
      "return select(2, load(function() return {} end))",
      "return select(2, load('x', '=name')) .. ' | ' .. select(2, load('return 1', 'c', 'b'))",
      "local f = load('return y', 'c', 't', { y = 5 }) return tostring(f()) .. ' ' .. tostring(load('return "
      "3')())",
      "return select(2, pcall(load)) .. ' | ' .. select(2, pcall(loadfile, '/x', {}))",
      "return select(2, loadfile('/nonexistent/x.lua')) .. ' | ' .. select(2, pcall(dofile, "
      "'/nonexistent/x.lua'))",
      "package.path = '/nonexistent/?.lua' return select(2, pcall(require, 'nothere'))",
      "local w = coroutine.wrap(function() error('once') end) pcall(w) return select(2, pcall(w))",
      "local w = coroutine.wrap(function() local x <close> = setmetatable({}, { __close = function() "
      "error('in close') end }) coroutine.yield(1) end) w() "
      "return select(2, pcall(w)) .. ' | ' .. select(2, pcall(w))",
      "return select(2, load(42)) .. ' | ' .. select(2, load(function() error('in reader') end))",
      "return select(2, pcall(load, 'x', 'c', {})) .. ' | ' .. select(2, pcall(load, print, {})) .. ' | ' .. "
      "select(2, load(print, 'c', 'b'))",
      "local pieces = { string.dump(function() return 1 end) } "
      "return select(2, load(function() return table.remove(pieces) end, 'c', 't'))",
      "return select(2, loadfile('" + script + "', 'b')) .. ' | ' .. select(2, loadfile('" + script +
          "', 'x')) .. ' | ' .. select(2, load('return 1', 'c', ''))",
      // pcall and xpcall.
      "local function f(a, b) return a + b, 'sum' end local r = { pcall(f, 1, 2) } "
      "local s = { xpcall(f, print, 3, 4) } local e = { pcall(error, { code = 1 }) } "
      "local x = { xpcall(error, function(m) return 'handled ' .. tostring(m) end, 'boom', 0) } "
      "return table.concat({ tostring(r[1]), r[2], r[3], tostring(s[1]), s[2], tostring(e[1]), e[2].code, "
      "tostring(x[1]), x[2] }, ' ')",
      "return select(2, pcall(pcall)) .. ' | ' .. select(2, pcall(xpcall, print)) .. ' | ' .. "
      "select(2, pcall(xpcall, print, 1)) .. ' | ' .. select(2, xpcall(error, function(m) error(m) end))",
      "local co = coroutine.wrap(function(a) local ok, b = pcall(coroutine.yield, a + 1) "
      "local ok2, c = xpcall(coroutine.yield, print, b * 2) return tostring(ok) .. tostring(ok2) .. c end) "
      "return co(1) .. ' ' .. co(10) .. ' ' .. co('done')",
      "local tb = select(2, xpcall(function() error('deep') end, debug.traceback)) "
      "return tb:match('^(.-in main chunk)') .. ' | ' .. tostring(select(2, xpcall(error, debug.traceback, "
      "{}))) :sub(1, 5) .. ' | ' .. select(2, xpcall(error, debug.traceback, 42)):match('^[^\\n]*')",
      // setmetatable and getmetatable.
      "return select(2, pcall(setmetatable, 1, {})) .. ' | ' .. select(2, pcall(setmetatable, {}, 1)) .. ' | "
      "' "
      ".. select(2, pcall(setmetatable, {})) .. ' | ' .. select(2, pcall(setmetatable, "
      "setmetatable({}, { __metatable = 'locked' }), {})) .. ' | ' .. "
      "getmetatable(setmetatable({}, { __metatable = 'locked' })) .. ' | ' .. "
      "tostring(setmetatable(_G, nil) == _G)",
      "local mt = getmetatable(io.stdout) return mt.__name .. ' ' .. tostring(mt == getmetatable(io.stderr)) "
      ".. ' ' .. tostring(mt.__index == getmetatable(io.stdout).__index) .. ' ' .. type(mt.__gc) .. ' ' .. "
      "tostring(mt.__metatable) .. ' ' .. tostring(debug.getmetatable(io.stdout) == mt) .. ' ' .. "
      "tostring(debug.getmetatable(setmetatable({}, { __metatable = 1 })).__metatable)",
      // Finalizers: the order within a collection, the object handed over,
      // once per marking, placeholders, fields changed after the marking.
      "local log = {} for i = 1, 3 do setmetatable({ i = i }, { __gc = function(o) log[#log + 1] = o.i end "
      "}) end "
      "collectgarbage() return table.concat(log, ',')",
      "local n, kept = 0 local mt = { __gc = function(o) n = n + 1 kept = o end } setmetatable({}, mt) "
      "collectgarbage() kept = nil collectgarbage() collectgarbage() local first = n "
      "mt.__gc = function(o) n = n + 1 if n < 4 then setmetatable(o, getmetatable(o)) end end "
      "setmetatable({}, mt) for _ = 1, 4 do collectgarbage() end return first .. ' ' .. n",
      "local out = {} local mt = { __gc = true } setmetatable({}, mt) "
      "mt.__gc = function() out[#out + 1] = 'placeholder' end "
      "local late = setmetatable({}, {}) getmetatable(late).__gc = function() out[#out + 1] = 'late' end "
      "late = nil local removed = setmetatable({}, { __gc = function() out[#out + 1] = 'removed' end }) "
      "setmetatable(removed, nil) removed = nil local twice = {} setmetatable(twice, mt) setmetatable(twice, "
      "mt) "
      "twice = nil collectgarbage() return table.concat(out, ',') .. ' ' .. tostring(rawget(mt, '__gc') ~= "
      "nil)",
      "local seen setmetatable({}, { __gc = function() seen = tostring(collectgarbage('count')) .. ' ' .. "
      "tostring(collectgarbage()) end }) setmetatable({}, { __gc = function() error('in gc') end }) "
      "collectgarbage() return seen .. ' ' .. math.type(collectgarbage('count')) .. ' ' .. "
      "tostring(collectgarbage('isrunning')) .. ' ' .. collectgarbage('incremental') .. ' ' .. "
      "collectgarbage('collect') .. ' ' .. collectgarbage('stop') .. tostring(collectgarbage('isrunning')) "
      ".. "
      "collectgarbage('restart')",
      "local weak = setmetatable({}, { __mode = 'v' }) local keys = setmetatable({}, { __mode = 'k' }) "
      "local alive local t = setmetatable({}, { __gc = function(o) alive = tostring(weak[1] == nil) .. ' ' "
      ".. "
      "tostring(keys[o]) end }) weak[1] = t keys[t] = 'kept' t = nil collectgarbage() return alive",
      "return select(2, pcall(collectgarbage, 'x')) .. ' | ' .. select(2, pcall(collectgarbage, 'step', "
      "1.5)) "
      ".. ' | ' .. select(2, pcall(collectgarbage, {}))",
  };
  for (const std::string& chunk : chunks) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(answer_of_hook_chunk(chunk), stock_lua_answer(chunk));
  }
}

// A __concat metamethod whose call grows or moves the stack, in a
// concatenation of three or more values: plain Lua with a large frame, a
// helper called deep inside a coroutine, a C function that pushes many
// values. The collector runs in between, so that memory a broken
// concatenation freed is reused.
TEST_F(PluginTest, ConcatenationsWhoseMetamethodsGrowTheStackAnswerTheirStrings) {
  std::string locals = "local l1";
  for (int i = 2; i <= 60; ++i) locals += ", l" + std::to_string(i);
  const std::string big_frame =
      "local X = setmetatable({}, { __concat = function(a, b) " + locals + " return 'XB' end }) ";
  const std::string deep_helper =
      "local function deep(n) if n == 0 then return 'H' end local r = deep(n - 1) return r end "
      "local Y = setmetatable({}, { __concat = function(a, b) local h = deep(30) "
      "return (type(a) == 'string' and a or 'Y') .. h .. (type(b) == 'string' and b or 'Y') end }) ";
  const struct {
    std::string chunk;
    std::string answer;
  } cases[] = {
      {big_frame + "local seen = {} for i = 1, 300 do seen['a' .. X .. 'b'] = true "
                   "if i % 50 == 0 then collectgarbage() end end return next(seen) .. ' ' .. "
                   "tostring(next(seen, 'aXB'))",
       "aXB nil"},
      {big_frame +
           "return table.concat({ 'a' .. 'c' .. X .. 'b' .. 'd', X .. 'b' .. X, 1 .. X .. 2.5 }, ' ')",
       "acXB XB 1XB"},
      {deep_helper + "local r for i = 1, 300 do r = coroutine.wrap(function() return 'a' .. Y .. 'b' end)() "
                     "if i % 50 == 0 then collectgarbage() end end return r",
       "aYHb"},
      {deep_helper + "return coroutine.wrap(function() return 'p' .. 'q' .. Y .. 'r' .. Y .. 's' end)()",
       "pqYHrYHs"},
      {"local big = {} for i = 1, 500 do big[i] = i end local V = setmetatable({}, { __concat = "
       "function(a, b) return 'V' .. select('#', table.unpack(big)) end }) local r for i = 1, 300 do "
       "r = 'a' .. V .. 'b' if i % 50 == 0 then collectgarbage() end end return r",
       "aV500"},
  };
  for (const auto& [chunk, answer] : cases) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(answer_of_hook_chunk(chunk), answer);
  }
}

// The library linked is the Lua release the build pins, with its module
// search paths: Debian's Lua module folders among them.
TEST(LuaLibrary, IsThePinnedReleaseWithDebiansModuleFolders) {
  EXPECT_STREQ(LUA_RELEASE, "Lua 5.4.7");
  EXPECT_THAT(std::string(lua_ident), HasSubstr("$LuaVersion: Lua 5.4.7 "));
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  ASSERT_EQ(luaL_dostring(L, "return package.path, package.cpath"), LUA_OK);
  EXPECT_THAT(lua_tostring(L, -2), HasSubstr(";/usr/share/lua/5.4/?.lua;"));
  EXPECT_THAT(lua_tostring(L, -1), HasSubstr(";/usr/lib/lua/5.4/?.so;"));
  lua_close(L);
}

// A plugin's C module takes the Lua API from the server's program.
TEST_F(PluginTest, APluginsCModuleLoadsAndRuns) {
  const std::string module = TF_LUA_TEST_MODULE;
  EXPECT_EQ(answer_of_hook_chunk("package.cpath = '" + module +
                                 "' local m = require('tfmodule') "
                                 "return m.greet('plugin') .. ' | ' .. package.loadlib('" +
                                 module + "', 'luaopen_a_b')()"),
            "hello plugin from Lua 5.4.7 | module a.b");
}

// ------------------------------------------------------------------ loader

class PluginLoaderTest : public PluginTest {
 protected:
  fs::path folder() const { return root / "plugins"; }
  fs::path write_plugin(const std::string& file, const std::string& source) {
    return root.write("plugins/" + file, source);
  }
  // A plugin file whose top-level code leaves a marker file behind.
  std::string marked_plugin(const std::string& marker, const std::string& class_name,
                            const std::string& plugin_name) {
    return "local f = io.open(\"" + (root / marker).string() + "\", \"w\") f:write(\"ran\") f:close()\n" +
           "return { " + class_name + " = { name = \"" + plugin_name + "\" } }\n";
  }
  std::vector<std::string> loaded_names() {
    std::vector<std::string> names;
    for (BasePlugin* plugin : manager().get_all_plugins()) names.push_back(plugin->name);
    return names;
  }

  TempRoot root;
};

TEST_F(PluginLoaderTest, OnlyPlainPluginFilesInsideTheFolderLoad) {
  write_plugin("a.lua", marked_plugin("a.ran", "A", "A"));
  write_plugin("_b.lua", marked_plugin("b.ran", "B", "B"));
  write_plugin("base_plugin.lua", marked_plugin("base.ran", "Base", "Base"));
  write_plugin("notes.txt", marked_plugin("txt.ran", "Txt", "Txt"));
  write_plugin("sub/deep.lua", marked_plugin("deep.ran", "Deep", "Deep"));
  const fs::path outside = root.write("elsewhere/evil.lua", marked_plugin("evil.ran", "Evil", "Evil"));
  fs::create_symlink(outside, folder() / "link.lua");
  LogCapture capture;
  EXPECT_EQ(load_external_plugins(manager(), folder()), 1);
  EXPECT_THAT(loaded_names(), ElementsAre("A"));
  EXPECT_TRUE(capture.contains("Ignoring plugin outside configured root: " +
                               (fs::canonical(folder()) / "link.lua").string()));
  for (const char* marker : {"b.ran", "base.ran", "txt.ran", "deep.ran", "evil.ran"})
    EXPECT_FALSE(fs::exists(root / marker)) << marker;
  EXPECT_TRUE(fs::exists(root / "a.ran"));
}

// A pipe at a module's name, or at a file a plugin loads, fails the load at
// once: the open never waits for a writer that would never come.
TEST_F(PluginLoaderTest, APipeAtAModulesNameFailsTheLoadWithoutWaiting) {
  const fs::path pipe = folder() / "held.lua";
  fs::create_directories(folder());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string canonical_pipe = (fs::canonical(folder()) / "held.lua").string();
  // A plugin's log line is cut short: only the error's verb and reason are logged.
  write_plugin("a.lua",
               "local function tail(e) return table.concat({ e:match('(cannot %a+) .-: (.*)$') }, '|') end "
               "package.path = '" +
                   fs::canonical(folder()).string() +
                   "/?.lua' "
                   "server.log('info', 'require gave ' .. tail(select(2, pcall(require, 'held')))) "
                   "server.log('info', 'loadfile gave ' .. tail(select(2, loadfile('" +
                   canonical_pipe + "')))) return { A = { name = \"A\" } }\n");
  LogCapture capture;
  int loaded = 0;
  ASSERT_TRUE(test::ends_within(10.0, [&] { loaded = load_external_plugins(manager(), folder()); }, {pipe}));
  EXPECT_EQ(loaded, 1);
  const std::string refused = "cannot open|a pipe, not a regular file";
  EXPECT_EQ(capture.count("require gave " + refused), 1U);
  EXPECT_EQ(capture.count("loadfile gave " + refused), 1U);
}

TEST_F(PluginLoaderTest, ABrokenFileIsLoggedAndTheNextOneLoads) {
  write_plugin("b_syntax.lua", "return { Broken = { name = \"Broken\" }\n");
  write_plugin("c_raises.lua", "local x = nil\nreturn { Raises = x.field }\n");
  write_plugin("d_nothing.lua", "return 42\n");
  write_plugin("e_good.lua", "return { Good = { name = \"Good\" } }\n");
  LogCapture capture;
  EXPECT_EQ(load_external_plugins(manager(), folder()), 1);
  EXPECT_THAT(loaded_names(), ElementsAre("Good"));
  const std::string syntax_module = plugin_module_name(fs::canonical(folder() / "b_syntax.lua"));
  EXPECT_TRUE(capture.contains("Failed to import plugin module " + syntax_module));
  EXPECT_TRUE(capture.contains(syntax_module + ":2: '}' expected"));
  EXPECT_TRUE(capture.contains("attempt to index a nil value"));
  EXPECT_TRUE(capture.contains("stack traceback"));
  EXPECT_TRUE(capture.contains("must return a table of plugin classes, not a number value"));
}

TEST_F(PluginLoaderTest, TheDenyListSkipsAFileBeforeItRunsAndRefusesClassesByName) {
  write_plugin("greeter.lua", marked_plugin("greeter.ran", "Greeter", "Greeter"));
  write_plugin("other.lua", "return { Loud = { name = \" GREETER \" }, Quiet = { name = \"Quiet\" } }\n");
  LogCapture capture;
  EXPECT_EQ(load_external_plugins(manager(), folder(), {}, {"  Greeter", ""}), 1);
  EXPECT_FALSE(fs::exists(root / "greeter.ran")) << "a denied file never runs";
  EXPECT_THAT(loaded_names(), ElementsAre("Quiet"));
  EXPECT_TRUE(capture.contains("Plugin greeter disabled by denylist"));
  EXPECT_TRUE(capture.contains("Plugin other disabled by denylist"));
}

TEST_F(PluginLoaderTest, AnAllowListLoadsOnlyWhatItNames) {
  write_plugin("greeter.lua", "return { G = { name = \"Hello\" } }\n");
  write_plugin("other.lua", marked_plugin("other.ran", "O", "Other"));
  EXPECT_EQ(load_external_plugins(manager(), folder(), {"GREETER"}, {}), 1);
  EXPECT_THAT(loaded_names(), ElementsAre("Hello"));
  EXPECT_FALSE(fs::exists(root / "other.ran"));
}

TEST_F(PluginLoaderTest, ClassesLoadInNameOrderAndARepeatedNameIsRefused) {
  write_plugin("a.lua", "return { Zed = { name = \"Zed\" }, Alpha = { name = \"Alpha\" } }\n");
  write_plugin("b.lua", "return { Again = { name = \"Zed\" } }\n");
  LogCapture capture;
  EXPECT_EQ(load_external_plugins(manager(), folder()), 2);
  EXPECT_THAT(loaded_names(), ElementsAre("Alpha", "Zed"));
  EXPECT_TRUE(capture.contains("Plugin already loaded: Zed"));
}

TEST_F(PluginLoaderTest, FilesOrFoldersOthersCanWriteAreRefused) {
  const fs::path open_file = write_plugin("open.lua", marked_plugin("open.ran", "Open", "Open"));
  write_plugin("shut.lua", "return { Shut = { name = \"Shut\" } }\n");
  fs::permissions(open_file, fs::perms::others_write, fs::perm_options::add);
  LogCapture capture;
  EXPECT_EQ(load_external_plugins(manager(), folder()), 1);
  EXPECT_FALSE(fs::exists(root / "open.ran"));
  EXPECT_TRUE(
      capture.contains("Ignoring plugin writable by other users: " + fs::canonical(open_file).string()));

  fs::permissions(folder(), fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(load_external_plugins(manager(), folder()), 0);
  EXPECT_TRUE(capture.contains("Ignoring plugin folder writable by other users"));
  EXPECT_EQ(load_external_plugins(manager(), root / "missing"), 0);
}

TEST(PluginStart, TheServerLoadsTheConfiguredFolderUnlessPluginsAreDisabled) {
  TempRoot root;
  root.write(
      "plugins/hello.lua",
      "local Hello = { name = \"Hello\" }\n"
      "function Hello:on_load() server.log(\"info\", \"hello from \" .. server.config(\"server.name\")) end\n"
      "return { Hello = Hello }\n");
  for (const bool enabled : {false, true}) {
    ServerConfig config;
    config.port = free_udp_port();
    config.bans_path = (root / "bans.json").string();
    config.plugins_enabled = enabled;
    config.plugins_path = (root / "plugins").string();
    ManualClock clock;
    LogCapture capture;
    TumbleforgeServer server(config, clock);
    server.start();
    EXPECT_EQ(capture.contains("Plugin loading disabled by configuration"), !enabled);
    EXPECT_EQ(capture.contains("Loaded 1 plugin(s)"), enabled);
    EXPECT_EQ(capture.contains("hello from "), enabled);
    EXPECT_EQ(server.plugin_manager->plugin_count(), enabled ? 1U : 0U);
    server.stop();
  }
}

// The plugins' states close with the server, after much of it is gone: a
// finalizer that calls the host API then is refused.
TEST(PluginStart, AFinalizerAtTheCloseCannotReachTheServer) {
  TempRoot root;
  root.write(
      "plugins/keeper.lua",
      "KEEP = setmetatable({}, { __gc = function() server.log('info', 'the finalizer reached the server') "
      "server.log('info', 'teams at the close ' .. #server.teams()) end })\n"
      "return { Keeper = { name = 'Keeper' } }\n");
  ServerConfig config;
  config.port = free_udp_port();
  config.bans_path = (root / "bans.json").string();
  config.plugins_path = (root / "plugins").string();
  ManualClock clock;
  LogCapture capture;
  {
    TumbleforgeServer server(config, clock);
    server.start();
    EXPECT_EQ(server.plugin_manager->plugin_count(), 1U);
    server.stop();
  }
  EXPECT_FALSE(capture.contains("the finalizer reached the server"));
  EXPECT_FALSE(capture.contains("teams at the close"));
}

TEST(PluginModuleName, StemAndTheFirstTwelveDigitsOfThePathDigest) {
  EXPECT_EQ(plugin_module_name("/srv/tf/plugins/greeter.lua"),
            "tumbleforge_user_plugin_greeter_2838adf12203");
  EXPECT_EQ(plugin_identity("  GrEeTeR "), "greeter");
  EXPECT_EQ(plugin_identity("Straße"), "strasse");
}

}  // namespace
}  // namespace tf::test
