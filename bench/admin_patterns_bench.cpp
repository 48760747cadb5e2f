// Our bounded pattern functions against the stock ones on the patterns
// plugins use most: a chat command split, digits, whitespace squeezed by
// gsub, a name set, a word frontier, a balanced call. Each iteration runs a
// loop of calls in Lua both ways; the counters give each way's time per
// call and `ratio`, ours over stock (below 1: ours are faster).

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

// A state whose global `run` makes CALLS_PER_RUN calls of the case.
class BenchState {
 public:
  BenchState(const PatternCase& pattern_case, bool ours) : L(luaL_newstate()) {
    luaL_openlibs(L);
    if (ours) tf::install_bounded_lua_patterns(L, read_clock_check);
    const std::string chunk = std::string("local s = [==[") + pattern_case.subject +
                              "]==] function run() for _ = 1, " + std::to_string(CALLS_PER_RUN) + " do " +
                              pattern_case.call + " end end";
    ok = luaL_dostring(L, chunk.c_str()) == LUA_OK;
  }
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

void BM_PatternsOursAgainstStock(benchmark::State& state) {
  const PatternCase& pattern_case = PATTERN_CASES[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(pattern_case.name);
  BenchState stock(pattern_case, false);
  BenchState ours(pattern_case, true);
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
BENCHMARK(BM_PatternsOursAgainstStock)->DenseRange(0, static_cast<int>(std::size(PATTERN_CASES)) - 1);

}  // namespace
