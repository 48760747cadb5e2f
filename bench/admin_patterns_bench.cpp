// Our bounded pattern functions against the stock ones on the patterns
// plugins use most: a chat command split, digits, whitespace squeezed by
// gsub, a name set, a word frontier, a balanced call. Each iteration runs a
// loop of calls in Lua both ways; the counters give each way's time per
// call and `ratio`, ours over stock (below 1: ours are faster). table.sort
// likewise, on lists plugins sort (scores, names); each call there copies
// the list before it sorts it, which both ways pay alike. Then the table
// functions and formats plugins call most.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <iterator>
#include <string>

#include <lua.hpp>

#include "admin/lua_patterns.h"

namespace {

struct PatternCase {
  const char* name;
  const char* subject;
  const char* call;  // one call, with the subject as `s`
};

constexpr PatternCase PATTERN_CASES[] = {
    {"command split", "/kick Griefer42 spawn camping and team killing",
     "local name, rest = s:match('^/(%S+)%s*(.*)$')"},
    {"digits", "vote 3 of 12 players, 47 seconds left", "local n = s:match('%d+')"},
    {"digits gmatch", "vote 3 of 12 players, 47 seconds left", "for d in s:gmatch('%d+') do end"},
    {"whitespace gsub", "  too   many\tspaces   between \t  the words  ", "local t = s:gsub('%s+', ' ')"},
    {"set", "Player_One: hello there", "local w = s:match('[%w_]+')"},
    {"frontier", "the red team holds the centre", "local t = s:gsub('%f[%w]%w+', '<%0>')"},
    {"balance", "give(player(3), item(\"block\", 64)) rest", "local call = s:match('%b()')"},
    {"balance, long",
     "/announce (the match restarts after this round, so finish your builds and stay on your team)",
     "local call = s:match('%b()')"},
    {"plain find", "server restart in five minutes, save your builds", "local at = s:find('save', 1, true)"},
};

constexpr int CALLS_PER_RUN = 100;

// The plugin host's check reads a clock; so does this one.
void read_clock_check(lua_State*) {
  benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}

// A state whose global `run` makes CALLS_PER_RUN calls of `call`, after
// `setup` ran.
class BenchState {
 public:
  BenchState(const std::string& setup, const char* call, bool ours) : L(luaL_newstate()) {
    luaL_openlibs(L);
    if (ours) tf::install_bounded_lua_patterns(L, read_clock_check);
    const std::string chunk =
        setup + " function run() for _ = 1, " + std::to_string(CALLS_PER_RUN) + " do " + call + " end end";
    ok = luaL_dostring(L, chunk.c_str()) == LUA_OK;
  }
  BenchState(const PatternCase& pattern_case, bool ours)
      : BenchState(std::string("local s = [==[") + pattern_case.subject + "]==]", pattern_case.call, ours) {}
  ~BenchState() { lua_close(L); }
  BenchState(const BenchState&) = delete;
  BenchState& operator=(const BenchState&) = delete;

  // The nanoseconds one run took.
  double timed_run() {
    lua_getglobal(L, "run");
    const auto start = std::chrono::steady_clock::now();
    ok = ok && lua_pcall(L, 0, 0, 0) == LUA_OK;
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(stop - start).count();
  }

  lua_State* L;
  bool ok = false;
};

// Runs both states and reports each way's time per call and the ratio.
void compare_runs(benchmark::State& state, BenchState& stock, BenchState& ours) {
  double stock_ns = 0;
  double ours_ns = 0;
  for (auto _ : state) {
    stock_ns += stock.timed_run();
    ours_ns += ours.timed_run();
  }
  if (!stock.ok || !ours.ok) state.SkipWithError("a run failed");
  const double calls = static_cast<double>(state.iterations()) * CALLS_PER_RUN;
  state.counters["stock_ns"] = stock_ns / calls;
  state.counters["ours_ns"] = ours_ns / calls;
  state.counters["ratio"] = stock_ns > 0 ? ours_ns / stock_ns : 0;
}

void BM_PatternsOursAgainstStock(benchmark::State& state) {
  const PatternCase& pattern_case = PATTERN_CASES[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(pattern_case.name);
  BenchState stock(pattern_case, false);
  BenchState ours(pattern_case, true);
  compare_runs(state, stock, ours);
}
BENCHMARK(BM_PatternsOursAgainstStock)->DenseRange(0, static_cast<int>(std::size(PATTERN_CASES)) - 1);

struct SortCase {
  const char* name;
  const char* list;  // an expression for the list, as `src`
  const char* comparator;
};

constexpr SortCase SORT_CASES[] = {
    {"32 scores", "(function() local t = {} for i = 1, 32 do t[i] = (i * 37) % 101 end return t end)()",
     "nil"},
    {"32 scores, highest first",
     "(function() local t = {} for i = 1, 32 do t[i] = (i * 37) % 101 end return t end)()",
     "function(a, b) return a > b end"},
    {"32 names",
     "(function() local t = {} for i = 1, 32 do t[i] = 'Player' .. (i * 37) % 101 end return t end)()",
     "nil"},
    {"1000 numbers",
     "(function() local t = {} for i = 1, 1000 do t[i] = (i * 7919) % 1009 end return t end)()", "nil"},
    {"1000 numbers, math.ult",
     "(function() local t = {} for i = 1, 1000 do t[i] = (i * 7919) % 1009 end return t end)()", "math.ult"},
};

void BM_SortOursAgainstStock(benchmark::State& state) {
  const SortCase& sort_case = SORT_CASES[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(sort_case.name);
  const std::string setup = std::string("local src = ") + sort_case.list +
                            " local cmp = " + sort_case.comparator +
                            " local t = {} local function copy() for i = 1, #src do t[i] = src[i] end end";
  const char* call = "copy() table.sort(t, cmp)";
  BenchState stock(setup, call, false);
  BenchState ours(setup, call, true);
  compare_runs(state, stock, ours);
}
BENCHMARK(BM_SortOursAgainstStock)->DenseRange(0, static_cast<int>(std::size(SORT_CASES)) - 1);

// The table functions and formats plugins call most, each call as a plugin
// makes it: appends and pops in pairs, a join of names, an unpack of a few
// values, a chat line and a score.
struct CallCase {
  const char* name;
  const char* setup;
  const char* call;
};

constexpr CallCase CALL_CASES[] = {
    {"insert at the end, remove the last", "local t = {} for i = 1, 16 do t[i] = i end",
     "table.insert(t, 17) table.remove(t)"},
    {"insert at the front, remove the first", "local t = {} for i = 1, 16 do t[i] = i end",
     "table.insert(t, 1, 0) table.remove(t, 1)"},
    {"concat of 16 names", "local t = {} for i = 1, 16 do t[i] = 'Player' .. i end",
     "local s = table.concat(t, ', ')"},
    {"concat of 4 numbers", "local t = {12, 7, 3.5, 100}", "local s = table.concat(t, ' ')"},
    {"unpack of 4", "local t = {1, 2, 3, 4}", "local a, b, c, d = table.unpack(t)"},
    {"format of a chat line", "local name, text = 'Griefer42', 'spawn camping is not allowed here'",
     "local s = string.format('%s: %s', name, text)"},
    {"format of a score", "local kills, deaths = 17, 4",
     "local s = string.format('%-12s %3d/%-3d %5.2f', 'Player', kills, deaths, kills / deaths)"},
};

void BM_CallsOursAgainstStock(benchmark::State& state) {
  const CallCase& call_case = CALL_CASES[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(call_case.name);
  BenchState stock(call_case.setup, call_case.call, false);
  BenchState ours(call_case.setup, call_case.call, true);
  compare_runs(state, stock, ours);
}
BENCHMARK(BM_CallsOursAgainstStock)->DenseRange(0, static_cast<int>(std::size(CALL_CASES)) - 1);

}  // namespace
