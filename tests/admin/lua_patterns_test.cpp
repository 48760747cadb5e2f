// Our bounded pattern functions against Lua's own: a table of patterns that
// covers every item of the pattern language and every error, then many
// random patterns over random subjects; results and error messages must be
// the same. Then the step check ends a backtracking search.

#include "admin/lua_patterns.h"

#include <gtest/gtest.h>

#include <string>

#include <lua.hpp>

namespace tf {
namespace {

// A state with the stock functions kept as stock.find, ... before ours
// replace them in `string`.
class PatternState {
 public:
  explicit PatternState(LuaPatternCheck check) : L(luaL_newstate()) {
    luaL_openlibs(L);
    run("stock = { find = string.find, match = string.match, gmatch = string.gmatch, gsub = string.gsub }");
    install_bounded_lua_patterns(L, check);
  }
  ~PatternState() { lua_close(L); }
  PatternState(const PatternState&) = delete;
  PatternState& operator=(const PatternState&) = delete;

  // Runs a chunk; answers its first result as text, or the error.
  std::string run(const std::string& chunk) {
    if (luaL_dostring(L, chunk.c_str()) != LUA_OK) {
      std::string error = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "?";
      lua_settop(L, 0);
      return "error: " + error;
    }
    std::string out = lua_gettop(L) > 0 && lua_tostring(L, 1) != nullptr ? lua_tostring(L, 1) : "";
    lua_settop(L, 0);
    return out;
  }

  lua_State* L;
};

void no_check(lua_State*) {}

// Calls each function both ways through pcall and lists every difference.
constexpr const char* COMPARE = R"lua(
-- Argument errors name the function as the caller reached it; the stock
-- ones are reached through `stock` here, ours through `string`.
local function show(ok, ...)
  local parts = { tostring(ok) }
  if not ok then return "false " .. stock.gsub(tostring((...)), "to '[%w.?]+'", "to 'F'") end
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    parts[#parts + 1] = type(v) .. ":" .. tostring(v)
  end
  return table.concat(parts, " ")
end
local function iterate(gmatch, s, p, init)
  local ok, iterator = pcall(gmatch, s, p, init)
  if not ok then return show(false, iterator) end
  local out = {}
  for _ = 1, 50 do
    local got = table.pack(pcall(iterator))
    local text = show(table.unpack(got, 1, got.n))
    out[#out + 1] = text
    if not got[1] or got[2] == nil then break end
  end
  return table.concat(out, " | ")
end
local replacements = {
  "<%0>", "%1-%1", "%2", "%%", "%", "%x", "x%", "", 7,
  { a = "A", ab = false, ["1"] = "one", b = 2 },
  function(a, b) if a == "b" then return nil end return "[" .. tostring(a) .. tostring(b) .. "]" end,
  function() return {} end, true,
}
differences = {}
compared = 0
function compare(s, p, init)
  local function check(what, a, b)
    compared = compared + 1
    if a ~= b then
      differences[#differences + 1] = string.format("%s(%q, %q, %s): stock %s, ours %s", what, s, p,
        tostring(init), a, b)
    end
  end
  check("find", show(pcall(stock.find, s, p, init)), show(pcall(string.find, s, p, init)))
  check("plain find", show(pcall(stock.find, s, p, init, true)), show(pcall(string.find, s, p, init, true)))
  check("match", show(pcall(stock.match, s, p, init)), show(pcall(string.match, s, p, init)))
  check("gmatch", iterate(stock.gmatch, s, p, init), iterate(string.gmatch, s, p, init))
  for i, r in ipairs(replacements) do
    check("gsub #" .. i, show(pcall(stock.gsub, s, p, r)), show(pcall(string.gsub, s, p, r)))
    check("gsub #" .. i .. " max", show(pcall(stock.gsub, s, p, r, init)), show(pcall(string.gsub, s, p, r, init)))
  end
end
)lua";

TEST(BoundedLuaPatterns, AnswerAsTheStockFunctionsForEveryItemAndError) {
  PatternState state(no_check);
  ASSERT_EQ(state.run(COMPARE), "");
  // Subjects, then patterns; every pattern runs over every subject at several starts.
  ASSERT_EQ(state.run(R"lua(
    local subjects = { "", "a", "hello world", "  key = value  ", "THE (quick) [brown] fox", "aaa",
      "a.b-c+d*e?f", "x=1, y=22, z=333", "f(a(b)c)d", "\0a\0b", "caf\195\169 \t\n\r", "%d%%", "$^", "]]][[",
      "THE (quick) fox", "abcabcabc", "--[[ x ]]--", "a,b,,c" }
    local patterns = { "", "a", "^a", "a$", "^$", "$", "^", ".", "..", "a*", "a+", "a-", "a?", ".-b", "(a)",
      "()", "()a()", "(a)(b)?", "%a+", "%A+", "%d+", "%D", "%l%u", "%s*", "%S+", "%w+", "%W", "%p", "%P",
      "%c", "%x+", "%g+", "%%", "%.", "%z", "%Z", "[abc]", "[^abc]", "[a-c]+", "[%a_]+", "[]]", "[^]]", "[a-]",
      "[-a]", "[%]]", "[%-]", "[a%-z]", "[^%s]+", "%bxy", "%b()", "%b[]", "%b", "%bx", "%f[%w]%w+",
      "%f[%W]", "%f[%a]", "%fa", "%f", "(%w+)=(%w+)", "(a)%1", "(%w)%1", "(a*(.)%w(%s*))", "%1", "%0",
      "(a)%2", "(()a)%1", "()%1", "(a", "a)", "((a)", "[a", "[^", "[", "%", "a%", "[%", "[a-",
      "(h)(e)(l)(l)(o)", "x*$", "a.-$", "^(.-)%s*$", "[%w_]+%s*=%s*[%w_]+", "%$", "^%^", "%^",
      ".-", ".*", "a-b", "(.-)%1", "[a-z]-", "%s-$", "\0", "%z*", "[\0-\31]", "[\200-\255]+",
      "a?a?a?aaa", "^a*$", "(a-)a", "(a+)(a+)", "%ba%", "[%a-z]", "[a-%%]", "[!-/]+" }
    local starts = { nil, 1, 2, 0, -1, -3, -100, 100, 4 }
    for _, s in ipairs(subjects) do
      for _, p in ipairs(patterns) do
        for i = 1, #starts + 1 do compare(s, p, starts[i]) end
      end
    end
    compare(123, 2, 1)
    compare("abc", nil)
    compare(nil, "a")
    compare("abc", "b", "x")
    compare(string.rep("a", 40), string.rep("()", 33))
    compare(string.rep("a", 300), string.rep("a?", 300) .. "b")
    compare(string.rep("a", 300), string.rep("(a?)", 32))
    compare(string.rep("(", 250) .. string.rep(")", 250), "%b()")
    return table.concat(differences, "\n")
  )lua"),
            "");
  EXPECT_GT(std::stoi(state.run("return compared")), 100000);
}

TEST(BoundedLuaPatterns, AnswerAsTheStockFunctionsForRandomPatterns) {
  PatternState state(no_check);
  ASSERT_EQ(state.run(COMPARE), "");
  ASSERT_EQ(state.run(R"lua(
    math.randomseed(20240611)
    local pieces = { "a", "b", ".", "%a", "%d", "%s", "%w", "%A", "[ab]", "[^a]", "[a-c]", "%b()", "%f[%w]",
      "(", ")", "()", "%1", "%2", "*", "+", "-", "?", "^", "$", "%", "[", "]", "x", "(a)", "(.-)", "%%" }
    local letters = { "a", "b", "c", "(", ")", " ", "1", "x", "%", "-" }
    for _ = 1, 6000 do
      local p = {}
      for _ = 1, math.random(1, 7) do p[#p + 1] = pieces[math.random(#pieces)] end
      local s = {}
      for _ = 1, math.random(0, 12) do s[#s + 1] = letters[math.random(#letters)] end
      local init = ({ nil, 1, 2, -2, 5 })[math.random(1, 5)]
      compare(table.concat(s), table.concat(p), init)
    end
    return table.concat(differences, "\n", 1, math.min(#differences, 20))
  )lua"),
            "");
}

int g_checks = 0;

void stop_after_a_hundred_checks(lua_State* L) {
  if (++g_checks >= 100) luaL_error(L, "the call has to end");
}

TEST(BoundedLuaPatterns, ABacktrackingSearchIsCheckedEveryFewStepsAndEndsWhenTheCheckRaises) {
  PatternState state(stop_after_a_hundred_checks);
  for (const char* search : {"return (string.rep('a', 4000):find('.-.-.-.-b'))",
                             "return (string.rep('a', 4000):match('(.-)(.-)(.-)(.-)b'))",
                             "for _ in string.rep('a', 4000):gmatch('.-.-.-.-b') do end",
                             "return (string.gsub(string.rep('a', 4000), '.-.-.-.-b', ''))",
                             "return (string.rep('(', 100000):find('%b()'))"}) {
    SCOPED_TRACE(search);
    g_checks = 0;
    EXPECT_NE(state.run(search).find("the call has to end"), std::string::npos);
    EXPECT_EQ(g_checks, 100);
  }
  // A search that ends by itself is checked now and then only.
  g_checks = 0;
  std::string replaced;
  for (int i = 0; i < 1000; ++i) replaced += "ac";
  EXPECT_EQ(state.run("return (string.rep('ab', 1000):gsub('b', 'c'))"), replaced);
  EXPECT_LT(g_checks, 100);
}

}  // namespace
}  // namespace tf
