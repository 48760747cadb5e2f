// Our bounded library functions against Lua's own: a table of patterns that
// covers every item of the pattern language and every error, the corners
// of the language, the depth where a search becomes too complex, then many
// random patterns over random subjects; results and error messages must be
// the same. string.rep, string.format, print and the table library's loops
// likewise, those that read and write through metamethods with the order of
// their calls, and a sort that raises anywhere leaves a permutation. Then the
// work check ends every search, loop and parse that would hold the thread,
// after a bounded amount of work, and runs at once after a call out of C
// once the alarm is raised.

#include "admin/lua_patterns.h"

#include "admin/lua_bounded_loops.h"
#include "admin/lua_chunk_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <lua.hpp>

namespace tf {
namespace {

// A state with the stock functions kept as stock.find, ... before ours
// replace them in `string` and `table`.
class PatternState {
 public:
  explicit PatternState(LuaWorkCheck check) : L(luaL_newstate()) {
    luaL_openlibs(L);
    run("stock = { find = string.find, match = string.match, gmatch = string.gmatch, gsub = string.gsub, "
        "rep = string.rep, move = table.move, sort = table.sort, concat = table.concat, insert = "
        "table.insert, "
        "remove = table.remove, unpack = table.unpack, format = string.format, print = print }");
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
  "<%0>", "%1-%1", "%2", "%%", "%", "%x", "x%", "", 7, 2.5, "%9", "a%1b%0c%%",
  { a = "A", ab = false, ["1"] = "one", b = 2, c = 0.5 },
  setmetatable({}, { __index = function(_, k) return type(k) == "string" and k:upper() or k end }),
  function(a, b) if a == "b" then return nil end return "[" .. tostring(a) .. tostring(b) .. "]" end,
  function(...) return select("#", ...) end,
  function() return false end,
  function() return {} end, true,
}
differences = {}
compared = 0
local function check(what, s, p, init, a, b)
  compared = compared + 1
  if a ~= b then
    differences[#differences + 1] = string.format("%s(%q, %q, %s): stock %s, ours %s", what, s, p,
      tostring(init), a, b)
  end
end
function compare(s, p, init)
  check("find", s, p, init, show(pcall(stock.find, s, p, init)), show(pcall(string.find, s, p, init)))
  check("plain find", s, p, init, show(pcall(stock.find, s, p, init, true)),
    show(pcall(string.find, s, p, init, true)))
  check("match", s, p, init, show(pcall(stock.match, s, p, init)), show(pcall(string.match, s, p, init)))
  check("gmatch", s, p, init, iterate(stock.gmatch, s, p, init), iterate(string.gmatch, s, p, init))
  for i, r in ipairs(replacements) do
    check("gsub #" .. i, s, p, init, show(pcall(stock.gsub, s, p, r)), show(pcall(string.gsub, s, p, r)))
    check("gsub #" .. i .. " max", s, p, init, show(pcall(stock.gsub, s, p, r, init)),
      show(pcall(string.gsub, s, p, r, init)))
  end
end
-- Any function of both sets over the same arguments.
function compare_call(name, ...)
  check(name, select("#", ...), tostring((...)), nil, show(pcall(stock[name], ...)),
    show(pcall(string[name] or table[name], ...)))
end
)lua";

// Defines COMPARE in the state, runs `comparisons` and answers the first
// differences they listed: empty when every comparison agreed. Either
// chunk's error is answered instead.
std::string differences_after(PatternState& state, const std::string& comparisons) {
  if (std::string defined = state.run(COMPARE); !defined.empty()) return "COMPARE: " + defined;
  return state.run(comparisons + "\nreturn table.concat(differences, '\\n', 1, math.min(#differences, 20))");
}

TEST(BoundedLuaPatterns, AnswerAsTheStockFunctionsForEveryItemAndError) {
  PatternState state(no_check);
  // Subjects, then patterns; every pattern runs over every subject at several starts.
  ASSERT_EQ(differences_after(state, R"lua(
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
    compare(string.rep("a", 40), string.rep("()", 32))
    compare(string.rep("a", 40), string.rep("()", 33))
    compare(string.rep("a", 40), string.rep("(a)", 32) .. "(")
    compare(string.rep("a", 300), string.rep("a?", 300) .. "b")
    compare(string.rep("a", 300), string.rep("(a?)", 32))
    compare(string.rep("(", 250) .. string.rep(")", 250), "%b()")
  )lua"),
            "");
  EXPECT_GT(std::stoi(state.run("return compared")), 100000);
}

// Set syntax read the way the stock functions read it, repeat marks after
// items that take none, anchors where they are bytes, the classes over every
// byte, and captures used every way a replacement can use them.
TEST(BoundedLuaPatterns, AnswerAsTheStockFunctionsInTheCornersOfThePatternLanguage) {
  PatternState state(no_check);
  ASSERT_EQ(differences_after(state, R"lua(
    local every_byte = {}
    for c = 0, 255 do every_byte[#every_byte + 1] = string.char(c) end
    local subjects = { table.concat(every_byte), "a-b]c%d^e$f", "(a)(b)((c))", "aXbYc", "%1%2", "  x  ",
      "a\0b\0\0c", "--]]--", "ab^*$c" }
    local patterns = { "[a-%a]", "[a-%%]+", "[]-a]+", "[^]-a]+", "[%a-]", "[a-]+", "[-]", "[^-]", "[%%]",
      "[%]", "[a%]", "[%a", "[a%", "[^%]]", "[]", "[^]", "[]a]", "[.]", "[%.]", "[%^]", "[^^]", "[a^]",
      "[\0-a]+", "[\255]", "%b()*", "%b))", "%b((", "%baa", "%b%%", "%b\0\0", "%f[a]?", "%f[%z]", "%f[^%z]",
      "%f[]]", "%f[^a]+", "%f", "%f(", "%f[", "()*", "(a)*", "$*", "a$b", "a$$", "$$", "a**", "*a", "^*",
      "^^", "+", "-", "?", "a+-", "a-?", "%B", "%F", "%Q", "%z+", "%Z+", "\0%a", "\0%", "%a\0", "%1*",
      "(a)%1*", "(()(a)", "((a)b)%2%1", "(a)()%2", "(a%1)", "(%1)", "%1(a)", "((%2))", "()()%2",
      "[%w_]", "[%W_]", "[^%w_]", "%x%X", "%c+", "%C", "%g", "%G", "%p+", "%P+", "%l+", "%L+", "%u+",
      "%U+", "%s+", "%S+", "%d%D", "%w+%W+", "()a%1", "()()", "(%w+)(%W*)", ")(", "(", ")" }
    for _, s in ipairs(subjects) do
      for _, p in ipairs(patterns) do
        compare(s, p)
        compare(s, p, 3)
        compare(s, p, -2)
      end
    end
    -- gmatch from a start, gmatch whose pattern begins with a caret (a byte there), empty matches
    -- next to others.
    for _, s in ipairs({ "abc", "a^b^c", "^^", "", "aaa" }) do
      for _, p in ipairs({ "^a", "^", "^.", "", "a*", "b*", "%w*", ".-", "()", "x*" }) do
        for _, init in ipairs({ 1, 2, 3, 4, 5, 100, -1, -100, 0 }) do compare(s, p, init) end
      end
    end
  )lua"),
            "");
}

// A frame for each capture opened or closed and each repeated item left
// with a choice: where the stock functions give up, so do ours.
TEST(BoundedLuaPatterns, ATooComplexPatternFailsAtTheSameDepth) {
  PatternState state(no_check);
  ASSERT_EQ(differences_after(state, R"lua(
    local shapes = {
      { function(n) return ("a"):rep(n) end, function(n) return ("a?"):rep(n) end },
      { function(n) return "b" end, function(n) return ("a?"):rep(n) end },
      { function(n) return ("ab"):rep(n) end, function(n) return ("a*b"):rep(n) end },
      { function(n) return ("ab"):rep(n) end, function(n) return ("a+b"):rep(n) end },
      { function(n) return "a" end, function(n) return ("a-"):rep(n) .. "$" end },
      { function(n) return "c" end, function(n) return ("a-"):rep(n) .. "b" end },
      { function(n) return "a" end, function(n) return ("a*"):rep(n) .. "c" end },
      { function(n) return ("a"):rep(n) end,
        function(n) return ("()"):rep(32) .. ("a?"):rep(n - 32) end },
      { function(n) return ("a"):rep(n) end,
        function(n) return ("(a?)"):rep(32) .. ("a?"):rep(n - 96) end },
      { function(n) return ("a"):rep(n) end, function(n) return ("(a)"):rep(32) .. ("a?"):rep(n - 64) end },
      { function(n) return ("()"):rep(n) end, function(n) return ("%b()"):rep(n) end },
    }
    for _, shape in ipairs(shapes) do
      for n = 196, 203 do compare(shape[1](n), shape[2](n)) end
    end
  )lua"),
            "");
}

TEST(BoundedLuaPatterns, AnswerAsTheStockFunctionsForRandomPatterns) {
  PatternState state(no_check);
  ASSERT_EQ(differences_after(state, R"lua(
    math.randomseed(20240611)
    local pieces = { "a", "b", ".", "%a", "%d", "%s", "%w", "%A", "[ab]", "[^a]", "[a-c]", "%b()", "%f[%w]",
      "(", ")", "()", "%1", "%2", "*", "+", "-", "?", "^", "$", "%", "[", "]", "x", "(a)", "(.-)", "%%",
      "[]a]", "[a-]", "%bab", "%f[^a]", "(a?)", "a-", "%0", "[%a-]" }
    local letters = { "a", "b", "c", "(", ")", " ", "1", "x", "%", "-", "]", "^" }
    for _ = 1, 6000 do
      local p = {}
      for _ = 1, math.random(1, 7) do p[#p + 1] = pieces[math.random(#pieces)] end
      local s = {}
      for _ = 1, math.random(0, 12) do s[#s + 1] = letters[math.random(#letters)] end
      local init = ({ nil, 1, 2, -2, 5 })[math.random(1, 5)]
      compare(table.concat(s), table.concat(p), init)
    end
  )lua"),
            "");
}

// Subjects long enough for the scans that test a word of bytes at once:
// balances with any bytes (the top bit set, zero, the same byte opening and
// closing) and nesting across the pieces a scan spends by, needles in
// haystacks on both sides of the length where plain searches change their
// way, first bytes found early and late, and as many captures as fit on the
// stack without asking for room and more.
TEST(BoundedLuaPatterns, AnswerAsTheStockFunctionsOverLongerSubjects) {
  PatternState state(no_check);
  ASSERT_EQ(differences_after(state, R"lua(
    math.randomseed(20240917)
    local letters = { "(", ")", "a", "b", "x", " ", "\0", "\128", "\255", "[", "]" }
    local function random_text(length)
      local t = {}
      for i = 1, length do t[i] = letters[math.random(#letters)] end
      return table.concat(t)
    end
    local patterns = { "%b()", "%b)(", "%b((", "%baa", "%b\128\255", "%b\0)", "%b[]", "x%b()", "%b()a",
      "(%b())", "x", "xa", "\255.", "[ab]+", "b%b[]" }
    local starts = { nil, 1, 3, -20 }
    for _ = 1, 400 do
      local s = random_text(math.random(0, 90))
      compare(s, patterns[math.random(#patterns)], starts[math.random(#starts)])
      -- A needle taken from the subject, and one that may be nowhere in it.
      local from = math.random(1, #s + 1)
      compare(s, s:sub(from, from + math.random(0, 9)), starts[math.random(#starts)])
      compare(s, random_text(math.random(1, 3)))
    end
    for _, n in ipairs({ 1015, 1022, 1023, 1024, 1025, 2100 }) do
      compare("(" .. ("a"):rep(n) .. ")", "%b()")
      compare("((" .. ("()"):rep(n // 2) .. ")" .. ("x"):rep(n) .. ")z", "%b()")
      compare(("y"):rep(n) .. "xa", "xa")
    end
    for n = 12, 18 do compare(("a"):rep(n + 2), ("(a)"):rep(n)) end
  )lua"),
            "");
  EXPECT_GT(std::stoi(state.run("return compared")), 40000);
}

TEST(BoundedLuaPatterns, RepAnswersAsTheStockOneAndAnEmptyResultAtOnce) {
  PatternState state(no_check);
  ASSERT_EQ(differences_after(state, R"lua(
    for _, s in ipairs({ "", "a", "ab", 7 }) do
      for _, n in ipairs({ -1, 0, 1, 2, 5, "3", 2.0 }) do
        compare_call("rep", s, n)
        for _, separator in ipairs({ "", ",", "--", 4 }) do compare_call("rep", s, n, separator) end
      end
    end
    -- Refused before anything is built: the piece times the count passes INT_MAX.
    compare_call("rep", "ab", 1 << 30)
    compare_call("rep", "a", 1 << 30, "b")
    compare_call("rep", "abc", 715827883)
    compare_call("rep", "a", math.maxinteger)
    compare_call("rep", "", math.maxinteger, "a")
    compare_call("rep", "ab", math.mininteger)
    compare_call("rep", "x", 1.5)
    compare_call("rep", "x", "y")
    compare_call("rep", {}, 1)
    compare_call("rep", "x", 2, {})
    compare_call("rep", "x", -1, {})
    compare_call("rep", "x")
    compare_call("rep")
  )lua"),
            "");
  // The stock ones loop once per repetition here.
  EXPECT_EQ(state.run("return #string.rep('', 1 << 40) .. ' ' .. #string.rep('', 1 << 40, '')"), "0 0");
}

TEST(BoundedLuaPatterns, MoveAnswersAsTheStockOneWithItsReadsAndWritesInTheSameOrder) {
  PatternState state(no_check);
  ASSERT_EQ(differences_after(state, R"lua(
    local function equal_always() return true end
    -- Fresh arguments of each kind; proxies log every read and write.
    local function make(kind, name, log)
      if kind == "plain" then return { "x1", "x2", nil, "x4", "x5", "x6", [-1] = "m1", [0] = "z" } end
      if kind == "proxy" then
        local store = { name .. 1, name .. 2, nil, name .. 4 }
        return setmetatable({}, {
          __index = function(_, k) log[#log + 1] = name .. "[" .. tostring(k) .. "]" return store[k] end,
          __newindex = function(_, k, v)
            log[#log + 1] = name .. "[" .. tostring(k) .. "]=" .. tostring(v)
            store[k] = v
          end,
          __eq = equal_always,
          store = store,
        })
      end
      if kind == "string" then return "abc" end
      if kind == "stdout" then return io.stdout end
      if kind == "number" then return 5 end
      return nil
    end
    local function dump(value)
      local mt = getmetatable(value)
      local t = type(mt) == "table" and rawget(mt, "store") or value
      if type(t) ~= "table" then return tostring(type(t)) end
      local keys = {}
      for k in pairs(t) do keys[#keys + 1] = k end
      table.sort(keys)
      for i, k in ipairs(keys) do keys[i] = tostring(k) .. "=" .. tostring(t[k]) end
      return table.concat(keys, ",")
    end
    local function run(move, kinds, f, e, t)
      local log = {}
      local a1 = make(kinds[1], "p", log)
      local a2 = make(kinds[2], "q", log)
      local args = table.pack(a1, f, e, t, a2)
      local ok, result = pcall(move, table.unpack(args, 1, kinds[2] and 5 or 4))
      if not ok then return "error " .. stock.gsub(tostring(result), "to '[%w.?]+'", "to 'F'") end
      local which = rawequal(result, a1) and "a1" or rawequal(result, a2) and "a2" or "other"
      return table.concat({ which, table.concat(log, " "), dump(a1), dump(a2) }, " | ")
    end
    local kinds = { { "plain" }, { "proxy" }, { "proxy", "proxy" }, { "proxy", "plain" }, { "plain", "proxy" },
      { "plain", "plain" }, { "string", "plain" }, { "stdout", "plain" }, { "plain", "stdout" },
      { "number", "plain" }, { "plain", "number" }, { "string" } }
    local ranges = { { 1, 3, 2 }, { 2, 4, 1 }, { 1, 3, 1 }, { 1, 3, 3 }, { 1, 3, 4 }, { 1, 0, 5 }, { -2, 2, 3 },
      { 0, 1, -1 }, { 3, 3, 3 }, { 2, 6, 3 },
      { 1, math.maxinteger, 2 }, { math.mininteger, -1, 1 }, { 0, math.maxinteger, 1 },
      { 1, 3, math.maxinteger - 1 }, { 1, 3, math.maxinteger - 2 }, { math.maxinteger, math.maxinteger, 1 },
      { "x", 1, 1 }, { 1.5, 2, 1 }, { 1, 2 }, { 1, "2", "1" } }
    for _, k in ipairs(kinds) do
      for _, r in ipairs(ranges) do
        local a, b = run(stock.move, k, r[1], r[2], r[3]), run(table.move, k, r[1], r[2], r[3])
        if a ~= b then
          differences[#differences + 1] = string.format("move %s/%s %s %s %s: stock %s, ours %s", k[1],
            tostring(k[2]), tostring(r[1]), tostring(r[2]), tostring(r[3]), a, b)
        end
      end
    end
  )lua"),
            "");
}

// Sorting answers as the stock sort does: the same list for a strict order
// of distinct elements (or of equal ones that cannot be told apart), the
// same argument errors, the errors a comparator raises. A comparator that
// is no order ends with "invalid order function for sorting" or leaves the
// same elements in some order, and always ends.
TEST(BoundedLuaPatterns, SortAnswersAsTheStockOne) {
  PatternState state(no_check);
  ASSERT_EQ(differences_after(state, R"lua(
    local seed = 7
    local function random(n) seed = (seed * 1103515245 + 12345) % 2147483648 return seed % n + 1 end
    local function shuffled(n, value)
      local t = {}
      for i = 1, n do t[i] = value(i) end
      for i = n, 2, -1 do local j = random(i) t[i], t[j] = t[j], t[i] end
      return t
    end
    local function copy(t) local c = {} for i = 1, #t do c[i] = t[i] end return c end
    -- An argument error names the function as the caller reached it.
    local function show(ok, e)
      return ok and "true" or "false " .. stock.gsub(tostring(e), "to '[%w.?]+'", "to 'F'")
    end
    local function check(what, stock_answer, our_answer)
      compared = compared + 1
      if stock_answer ~= our_answer then
        differences[#differences + 1] = what .. ": stock " .. stock_answer .. ", ours " .. our_answer
      end
    end
    local function sorted_by(sort, t, comparator)
      local c = copy(t)
      local answer = show(pcall(sort, c, comparator))
      for i = 1, #c do c[i] = tostring(c[i]) end
      return answer .. " " .. table.concat(c, ",")
    end
    local comparators = {
      false, function(a, b) return a > b end, function(a, b) return tostring(a) < tostring(b) end,
    }
    local values = {
      function(i) return i end, function(i) return i % 7 end, function(i) return -i * 0.5 end,
      function(i) return string.char(64 + i % 50) .. i end,
    }
    for _, n in ipairs({ 0, 1, 2, 3, 7, 8, 9, 10, 16, 17, 31, 100, 257, 1000 }) do
      for v, value in ipairs(values) do
        for c, comparator in ipairs(comparators) do
          local t = shuffled(n, value)
          check("sort n=" .. n .. " values " .. v .. " comparator " .. c,
            sorted_by(stock.sort, t, comparator or nil), sorted_by(table.sort, t, comparator or nil))
        end
      end
      -- Sorted, reversed and all equal.
      local up, down, same = {}, {}, {}
      for i = 1, n do up[i], down[i], same[i] = i, n - i, 5 end
      for _, t in ipairs({ up, down, same }) do
        check("sort ordered n=" .. n, sorted_by(stock.sort, t), sorted_by(table.sort, t))
        check("sort ult n=" .. n, sorted_by(stock.sort, t, math.ult), sorted_by(table.sort, t, math.ult))
      end
    end
    -- A proxy sorts through its metamethods.
    local function proxy(store)
      return setmetatable({}, { __index = store, __newindex = store, __len = function() return #store end })
    end
    local s1, s2 = shuffled(50, function(i) return i end), nil
    s2 = copy(s1)
    check("sort proxy", show(pcall(stock.sort, proxy(s1))) .. " " .. table.concat(s1, ","),
      show(pcall(table.sort, proxy(s2))) .. " " .. table.concat(s2, ","))
    -- Argument errors, and errors from the comparison.
    compare_call("sort")
    compare_call("sort", 1)
    compare_call("sort", "abc")
    compare_call("sort", setmetatable({}, { __index = {} }))
    compare_call("sort", {}, 1)
    compare_call("sort", { 1 }, 1)
    compare_call("sort", { 2, 1 }, 1)
    compare_call("sort", { 2, 1 }, false)
    compare_call("sort", { 2, 1 }, nil)
    compare_call("sort", setmetatable({}, { __index = {}, __newindex = {}, __len = function() return 1 << 40 end }))
    compare_call("sort", setmetatable({}, { __index = {}, __newindex = {}, __len = function() return "x" end }))
    compare_call("sort", { 3, 1, 2 }, function() error("no order here") end)
    compare_call("sort", { 3, 1, 2 }, function() error(7) end)
    compare_call("sort", { {}, {} })
    compare_call("sort", { 1, "x" })
  )lua"),
            "");
  // No order at all: it ends, with the stock error or a permutation.
  EXPECT_EQ(state.run(R"lua(
    local answers = {}
    for _, comparator in ipairs({ function() return true end, function() return false end,
                                  function(a, b) return (a * 31 + b) % 3 == 0 end }) do
      for _, n in ipairs({ 5, 40, 1000 }) do
        local t = {}
        for i = 1, n do t[i] = i end
        local ok, error = pcall(table.sort, t, comparator)
        local seen, kept = {}, true
        for i = 1, n do if seen[t[i]] or not t[i] then kept = false end seen[t[i]] = true end
        if not (kept and (ok or error == "invalid order function for sorting")) then
          answers[#answers + 1] = n .. " " .. tostring(error)
        end
      end
    end
    return table.concat(answers, "; ")
  )lua"),
            "");
}

// concat, insert, remove and unpack over plain lists, over proxies that log
// every read, write and length (lengths at the ends of the integers, and
// lengths that are no integer among them), over values that are no list,
// with every kind of argument: the same results and errors, the same
// metamethod calls in the same order, the same list after. Then random calls
// alike, and unpacks near the end of the stack.
TEST(BoundedLuaPatterns, TableLoopsAnswerAsTheStockOnesWithTheSameMetamethodCalls) {
  PatternState state(no_check);
  ASSERT_EQ(differences_after(state, R"lua(
    local max, min = math.maxinteger, math.mininteger
    -- A fresh list of each kind and the table that holds its elements. A proxy ends a call that
    -- passes 300 accesses, in both functions at the same one: a loop to the end of the
    -- integers is cut alike.
    local shared = {}
    local function make(kind, log)
      local store = { "a", 2, 3.5, "d", [6] = shared, [7] = true, [0] = "z", [-1] = "m", [max] = "M", [min] = "N" }
      if kind.plain then return store, store end
      if kind.value ~= nil then return kind.value end
      local function note(entry)
        log[#log + 1] = entry
        if #log > 300 then error("too many accesses") end
      end
      local meta = {}
      if not kind.no_index then
        meta.__index = function(_, k) note("r" .. tostring(k)) return store[k] end
      end
      if not kind.no_newindex then
        meta.__newindex = function(_, k, v) note("w" .. tostring(k) .. "=" .. tostring(v)) store[k] = v end
      end
      if not kind.no_len then
        meta.__len = function() note("#") if kind.len == nil then return #store end return kind.len end
      end
      return setmetatable({}, meta), store
    end
    local kinds = { { plain = true }, { value = "abc" }, { value = 5 }, { value = false }, {}, { len = 0 },
      { len = 1 }, { len = 7 }, { len = 9 }, { len = -1 }, { len = max }, { len = max - 1 }, { len = min },
      { len = min + 1 }, { len = 2.0 }, { len = 2.5 }, { len = "3" }, { len = "x" }, { no_index = true },
      { no_newindex = true }, { no_len = true }, { no_index = true, no_newindex = true, no_len = true } }
    local function describe(kind)
      local parts = {}
      for k, v in pairs(kind) do parts[#parts + 1] = tostring(k) .. "=" .. tostring(v) end
      table.sort(parts)
      return "{" .. table.concat(parts, ",") .. "}"
    end
    local function dump(store)
      if type(store) ~= "table" then return "-" end
      local keys = {}
      for k in pairs(store) do keys[#keys + 1] = k end
      table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
      for i, k in ipairs(keys) do keys[i] = tostring(k) .. "=" .. tostring(store[k]) end
      return table.concat(keys, ",")
    end
    local function answer(ok, ...)
      local parts = { tostring(ok) }
      if not ok then return "false " .. stock.gsub(tostring((...)), "to '[%w.?]+'", "to 'F'") end
      for i = 1, select("#", ...) do
        local v = select(i, ...)
        parts[#parts + 1] = type(v) .. ":" .. tostring(v)
      end
      return table.concat(parts, " ")
    end
    local function run(f, kind, arguments)
      local log = {}
      local list, store = make(kind, log)
      local got = answer(pcall(f, list, table.unpack(arguments, 1, arguments.n)))
      return got .. " | " .. table.concat(log, " ") .. " | " .. dump(store)
    end
    local function check(name, kind, arguments)
      compared = compared + 1
      local a, b = run(stock[name], kind, arguments), run(table[name], kind, arguments)
      if a ~= b then
        local shown = {}
        for i = 1, arguments.n do shown[i] = tostring(arguments[i]) end
        differences[#differences + 1] = string.format("%s %s (%s): stock %s, ours %s", name, describe(kind),
          table.concat(shown, ", "), a, b)
      end
    end
    local pack = table.pack
    local calls = {
      concat = { pack(), pack(", "), pack("", 2, 3), pack("-", 3, 2), pack("", -1, 1), pack("", 0, 0), pack(7),
        pack(1.5, 1, 3), pack({}), pack("", "x"), pack("", 1.5), pack("", 1, "2"), pack("", "2", 3.0),
        pack("", max, max), pack("", min, min), pack("", max - 1, max), pack("", min, min + 1), pack(nil, 6, 7),
        pack("", 8, 9), pack(",", 1, 4), pack("", 1, nil), pack("", nil, 2), pack("", min, max) },
      insert = { pack(), pack("x"), pack(1, "x"), pack(2, "x"), pack(4, "x"), pack(5, "x"), pack(6, "x"),
        pack(0, "x"), pack(-1, "x"), pack(max, "x"), pack(min, "x"), pack(max - 1, "x"), pack("2", "x"),
        pack(2.0, "x"), pack(2.5, "x"), pack("y", "x"), pack(nil, "x"), pack(1, 2, 3), pack(1, nil), pack(nil) },
      remove = { pack(), pack(1), pack(2), pack(4), pack(5), pack(6), pack(0), pack(-1), pack(max), pack(max - 1),
        pack(min), pack(min + 1), pack("2"), pack(2.5), pack("y"), pack(nil), pack(1, 2), pack(nil, nil) },
      unpack = { pack(), pack(2), pack(2, 3), pack(3, 2), pack(-1, 1), pack(0, 0), pack(nil, 3), pack(2, nil),
        pack("2", "3"), pack(2.5), pack(1, "x"), pack(max, max), pack(min, min), pack(max - 1, max),
        pack(min, min + 1), pack(1, max), pack(min, max), pack(0, -1), pack(5, 9), pack(min, -1) },
    }
    for name, argument_lists in pairs(calls) do
      for _, kind in ipairs(kinds) do
        for _, arguments in ipairs(argument_lists) do check(name, kind, arguments) end
      end
    end
    -- Random calls of each function on random kinds.
    local pool = { 0, 1, 2, 3, 4, 5, 6, 8, -1, -2, max, min, max - 1, min + 1, 2.0, 2.5, "2", "x", "", ",", {}, true }
    local names = { "concat", "insert", "remove", "unpack" }
    math.randomseed(20241205)
    for _ = 1, 4000 do
      local arguments = { n = math.random(0, 3) }
      for i = 1, arguments.n do arguments[i] = pool[math.random(0, #pool)] end
      check(names[math.random(#names)], kinds[math.random(#kinds)], arguments)
    end
    -- Elements of every kind joined: numbers written as tostring writes them, long pieces and
    -- separators past the buffer a C function starts with.
    local long = ("x"):rep(5000)
    local mixed = { 1, -0.0, 2^63, 1e100, 0.1, math.pi, min, "", long, 3, "\0", long .. "y" }
    compare_call("concat", mixed)
    compare_call("concat", mixed, long)
    compare_call("concat", mixed, 0.5, 2, 11)
    local many = {}
    for i = 1, 3000 do many[i] = ("ab"):rep(i % 7) .. i end
    compare_call("concat", many, "; ")
    compare_call("concat", many, "", 2000, 3000)
    check("unpack", { value = many }, pack(1000, 1100))
    -- Near the end of the stack. Where exactly a count stops fitting depends on how far the stack
    -- has grown before, for the stock function as for ours.
    local function count(unpack, n) return select("#", unpack({}, 1, n)) end
    for _, n in ipairs({ 990000, 1000000, 1 << 40 }) do
      local stock_answer, our_answer = answer(pcall(count, stock.unpack, n)), answer(pcall(count, table.unpack, n))
      if stock_answer ~= our_answer then
        differences[#differences + 1] = "unpack of " .. n .. ": stock " .. stock_answer .. ", ours " .. our_answer
      end
    end
  )lua"),
            "");
  EXPECT_GT(std::stoi(state.run("return compared")), 5000);
}

// string.format over every conversion letter with every kind of flags,
// width and precision, allowed or not, too long or cut by the end of the
// format, with arguments of every type; then formats of random pieces over
// random arguments, and the order in which __tostring runs and errors come.
TEST(BoundedLuaPatterns, FormatAnswersAsTheStockOne) {
  PatternState state(no_check);
  ASSERT_EQ(differences_after(state, R"lua(
    local named = setmetatable({}, { __name = "Named" })
    local shown = setmetatable({}, { __tostring = function() return "shown" end })
    local long = ("x"):rep(150)
    local values = { 65, -1, 0, 7.0, 3.14159, -2.5, 1e308, -1e-300, 2^53, 2^63, math.mininteger,
      math.maxinteger, 1/0, -1/0, 0/0, -0.0, "12", " 0x10 ", "1e2", "x", "", "a\0b", long, long .. "\0",
      ("y"):rep(99), nil, true, false, {}, named, shown, print, io.stdout }
    local letters = { "c", "d", "i", "u", "o", "x", "X", "a", "A", "f", "F", "e", "E", "g", "G", "p", "q", "s",
      "%", "y", "n", "l", "\0", "" }
    local modifier_sets = { "", "-", "+", " ", "#", "0", "5", "05", "-5", "+5", "99", "100", ".", ".0", ".3", ".99", ".100",
      "5.3", "-+ #0", "--5", "0-5", "-05.2", "1.1.1", ".-1", "5-", "#0", "+ ", "0.", "00", "000", "5.",
      ("-"):rep(20), ("-"):rep(21), ("-"):rep(18) .. "99", ("0"):rep(19) .. ".", ("."):rep(25) }
    for _, letter in ipairs(letters) do
      for _, modifiers in ipairs(modifier_sets) do
        local format = "%" .. modifiers .. letter
        compare_call("format", format)
        for i = 1, #values + 1 do compare_call("format", format, values[i]) end
        compare_call("format", "<" .. format .. ">", 5, 6)
      end
    end
    for _, format in ipairs({ "", "plain", "%", "abc%", "%%", "%%%d", "%5", "%5.", "%d %d", "a\0b%d\0", "%s%s%s",
      "x=%d, y=%5.2f, name=%-10s|", "%c%c%c", ("%d"):rep(300), ("%%"):rep(100), 12, 1.5 }) do
      compare_call("format", format, 1, 2.5, "three")
      compare_call("format", format, 65, 66, 67)
    end
    compare_call("format")
    compare_call("format", nil)
    compare_call("format", {})
    compare_call("format", shown, 1)
    -- __tostring runs for %s only, in the order of the conversions, up to the first error.
    local function logged(log, name, text)
      return setmetatable({}, { __tostring = function() log[#log + 1] = name return text end })
    end
    for _, format in ipairs({ "%s %s %s", "%s %d %s", "%5s %05s %s", "%s %q %s", "%.2s|%-4s|%s", "%s %s" }) do
      local answers = {}
      for _, f in ipairs({ stock.format, string.format }) do
        local log = {}
        local ok, got = pcall(f, format, logged(log, "a", "A"), logged(log, "b", 5), logged(log, "c", {}))
        answers[#answers + 1] = tostring(ok) .. " " .. stock.gsub(tostring(got), "to '[%w.?]+'", "to 'F'") .. " | " ..
          table.concat(log, " ")
      end
      compared = compared + 1
      if answers[1] ~= answers[2] then
        differences[#differences + 1] = "format " .. format .. ": stock " .. answers[1] .. ", ours " .. answers[2]
      end
    end
    -- Random formats of pieces, over random arguments.
    local pieces = { "%d", "%5.2f", "%s", "%-5s", "%.3s", "%q", "%x", "%%", "abc", "%c", "%g", "%", "5", ".", "-",
      "\0", "%5", "%a", "%i", "%#o", "%+.1e", "% d", "%05d", "%10.4s", "%p", " " }
    math.randomseed(20241206)
    for _ = 1, 4000 do
      local format = {}
      for i = 1, math.random(1, 6) do format[i] = pieces[math.random(#pieces)] end
      local arguments = {}
      local count = math.random(0, 5)
      for i = 1, count do arguments[i] = values[math.random(#values)] end
      compare_call("format", table.concat(format), table.unpack(arguments, 1, count))
    end
    -- %q over every byte, and over escapes on both sides of the pieces a long string is read in.
    local every_byte = {}
    for c = 0, 255 do every_byte[#every_byte + 1] = string.char(c) end
    compare_call("format", "%q", table.concat(every_byte))
    local escaped = { 0, 1, 10, 13, 34, 48, 57, 92, 97, 127, 200 }
    for _ = 1, 20 do
      local bytes = {}
      for i = 1, math.random(1000, 3000) do bytes[i] = string.char(escaped[math.random(#escaped)]) end
      compare_call("format", "%q", table.concat(bytes))
    end
  )lua"),
            "");
  EXPECT_GT(std::stoi(state.run("return compared")), 30000);
}

// print writes what the stock one writes: each argument as tostring makes
// it, tabs between, a newline and a flush at the end; an argument whose
// __tostring fails ends it after the arguments before it.
TEST(BoundedLuaPatterns, PrintWritesAsTheStockOne) {
  PatternState state(no_check);
  ASSERT_EQ(state.run(R"lua(
    SHOWN = setmetatable({}, { __tostring = function() return "shown" end })
    NAMED = setmetatable({}, { __name = "Named" })
    FAILING = setmetatable({}, { __tostring = function() error("no text") end })
    NOT_TEXT = setmetatable({}, { __tostring = function() return {} end })
    NUMBER_TEXT = setmetatable({}, { __tostring = function() return 5 end })
    LONG = ("x"):rep(200000) .. "\0" .. ("y"):rep(100000)
  )lua"),
            "");
  const char* argument_lists[] = {
      "",
      "nil",
      "nil, nil",
      "1, 2.0, -0.0, 1/0, math.mininteger, 2^63",
      "'a\\0b', true, false, ''",
      "SHOWN, NAMED, NUMBER_TEXT",
      "1, FAILING, 2",
      "1, NOT_TEXT",
      "FAILING",
      "LONG, LONG",
      "print, io.stdout, SHOWN",
  };
  for (const char* arguments : argument_lists) {
    SCOPED_TRACE(arguments);
    std::string answers[2];
    std::string written[2];
    for (int ours = 0; ours < 2; ++ours) {
      testing::internal::CaptureStdout();
      answers[ours] = state.run(std::string("local ok, e = pcall(") + (ours ? "print" : "stock.print") +
                                (*arguments != '\0' ? ", " : "") + arguments +
                                ") return tostring(ok) .. ' ' .. tostring(e)");
      written[ours] = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(written[1], written[0]);
  }
}

// Nothing a plugin can reach holds what our functions trust: they have no
// upvalues, and gmatch's iterator checks its own on every call.
TEST(BoundedLuaPatterns, ReplacedUpvaluesCannotCrashAnything) {
  PatternState state(no_check);
  EXPECT_EQ(state.run(R"lua(
    debug.setupvalue(string.find, 1, "x")
    for _, f in ipairs({ string.find, string.match, string.gmatch, string.gsub, string.rep, string.format, table.move,
                         table.sort, table.concat, table.insert, table.remove, table.unpack, print }) do
      assert(debug.getupvalue(f, 1) == nil)
    end
    return (string.find("abc", "b."))
  )lua"),
            "2");
  EXPECT_NE(state
                .run(R"lua(
    local out = {}
    local values = { "zz top", "", 3, -1, 1e300, 2^53, math.mininteger, io.stdout, {}, false,
      string.gmatch("a", "a") }
    for index = 1, 5 do
      for _, value in ipairs(values) do
        local iterator = string.gmatch("hello world", "%a+")
        iterator()
        debug.setupvalue(iterator, index, value)
        for _ = 1, 3 do
          local ok, got = pcall(iterator)
          out[#out + 1] = tostring(ok) .. ":" .. tostring(got)
        end
      end
    end
    return table.concat(out, " ")
  )lua")
                .find("false:gmatch iterator without its strings"),
            std::string::npos);
  // A new subject is searched from where the old one was left.
  EXPECT_EQ(state.run(R"lua(
    local iterator = string.gmatch("hello world", "%a+")
    iterator()
    debug.setupvalue(iterator, 1, "abcdefgh ij")
    return iterator() .. " " .. iterator()
  )lua"),
            "fgh ij");
}

int g_checks = 0;
int g_raise_at = 0;

// Counts the checks; raises at the g_raise_at-th when that is set.
void count_checks(lua_State* L) {
  if (++g_checks == g_raise_at) luaL_error(L, "the call has to end");
}

// Whatever raises inside a sort leaves the list a permutation of its
// elements: a comparator or a __lt that raises at each of its calls in turn,
// and the work check raising at each of its runs in turn (with the alarm up,
// one runs after every comparison), over lists short enough for insertion
// alone and long enough for partitions and the heap.
TEST(BoundedLuaPatterns, ASortThatRaisesAnywhereLeavesAPermutation) {
  PatternState state(count_checks);
  lua_register(state.L, "raise_at_check", [](lua_State* L) {
    g_checks = 0;
    g_raise_at = static_cast<int>(luaL_checkinteger(L, 1));
    if (g_raise_at > 0) {
      raise_lua_work_alarm();
    } else {
      clear_lua_work_alarm();
    }
    return 0;
  });
  EXPECT_EQ(state.run(R"lua(
    local seed = 11
    local function random(n) seed = (seed * 1103515245 + 12345) % 2147483648 return seed % n + 1 end
    local lists = { { 5, 4, 3, 2, 1 }, { 1, 2, 3, 4, 5, 6, 7, 8 }, { 9, 1, 8, 2, 7, 3, 6, 4, 5 } }
    for _, n in ipairs({ 40, 120 }) do
      local t = {}
      for i = 1, n do t[i] = random(n // 3) end
      lists[#lists + 1] = t
    end
    local down = {}
    for i = 1, 100 do down[i] = 101 - i end
    lists[#lists + 1] = down
    local boxes = setmetatable({}, { __mode = "k" })
    local calls, raise_at = 0, 0
    local function counted() calls = calls + 1 if calls == raise_at then error("raised at " .. calls) end end
    local box_meta = { __lt = function(a, b) counted() return boxes[a] < boxes[b] end }
    local ways = {
      { "comparator", function(t) table.sort(t, function(a, b) counted() return a < b end) end },
      { "__lt", function(t)
          for i = 1, #t do local box = setmetatable({}, box_meta) boxes[box] = t[i] t[i] = box end
          local ok, e = pcall(table.sort, t)
          for i = 1, #t do t[i] = boxes[t[i]] end
          if not ok then error(e, 0) end
        end },
      { "check", function(t) table.sort(t) end },
      { "check with a comparator", function(t) table.sort(t, function(a, b) return a > b end) end },
    }
    local failures = {}
    for _, way in ipairs(ways) do
      for l, list in ipairs(lists) do
        local expected = {}
        for _, v in ipairs(list) do expected[v] = (expected[v] or 0) + 1 end
        for k = 1, 1e6 do
          local t = table.move(list, 1, #list, 1, {})
          calls, raise_at = 0, k
          if way[1]:find("check") then raise_at_check(k) end
          local ok = pcall(way[2], t)
          raise_at_check(0)
          local seen = {}
          for i = 1, #list do if t[i] ~= nil then seen[t[i]] = (seen[t[i]] or 0) + 1 end end
          for v, count in pairs(expected) do
            if seen[v] ~= count then
              failures[#failures + 1] = string.format("%s, list %d, raised at %d: %s", way[1], l, k,
                table.concat(t, ","))
              break
            end
          end
          if ok then break end
        end
      end
    end
    return table.concat(failures, "\n", 1, math.min(#failures, 10))
  )lua"),
            "");
  g_raise_at = 0;
}

struct WorkCase {
  const char* setup;  // run before counting starts
  const char* call;
};

// Calls that hold the thread for minutes in the stock functions, searches
// included whose whole work is one long step (a long set, a long
// replacement, a long plain needle) and table loops whose every step is a C
// metamethod, end at the check that raises: after a bounded number of
// units, however little memory they hold.
TEST(BoundedLuaPatterns, EveryLongCallEndsAtTheCheckThatRaises) {
  PatternState state(count_checks);
  const WorkCase cases[] = {
      {"s = ('a'):rep(4000)", "return (s:find('.-.-.-.-b'))"},
      {"s = ('a'):rep(4000)", "return (s:match('(.-)(.-)(.-)(.-)b'))"},
      {"s = ('a'):rep(4000)", "for _ in s:gmatch('.-.-.-.-b') do end"},
      {"s = ('a'):rep(4000)", "return (string.gsub(s, '.-.-.-.-b', ''))"},
      {"s = ('('):rep(100000)", "return (s:find('%b()'))"},
      {"s = ('a'):rep(4000) p = '[' .. ('b'):rep(8e6) .. ']'", "return (string.find(s, p))"},
      {"s = ('x'):rep(4000) r = ('%0'):rep(4e6)", "return (string.gsub(s, '', r))"},
      {"s = ('a'):rep(2e6) p = ('a'):rep(1e6) .. 'b'", "return (string.find(s, p, 1, true))"},
      {"s = ('a'):rep(2e6) p = ('a'):rep(1e6) .. 'b'", "return (string.find(s, p))"},
      {"s = ('a'):rep(2e6) p = ('a'):rep(1e6) .. 'b'", "return (string.match(s, p))"},
      {"s = ('a'):rep(2e5) p = '(' .. ('a'):rep(1e5) .. ')%1b'", "return (string.find(s, p))"},
      {"", "return #string.rep('ab', 1 << 24)"},
      {"", "return #string.rep('a', 1 << 24, 'b')"},
      {"", "return table.move({}, 1, 1 << 40, 2)"},
      {"", "return table.move({}, 1, 1 << 40, 1 << 41, {})"},
      {"", "return table.move({}, math.mininteger + 1, -1, 1)"},
      {"t = {} for i = 1, 1e5 do t[i] = (i * 7919) % 100003 end", "table.sort(t, math.ult)"},
      {"t = {} for i = 1, 1e5 do t[i] = (i * 7919) % 100003 end", "table.sort(t)"},
      // Loops whose every step is a C metamethod: no hook runs in them.
      {"p = setmetatable({}, { __index = table.concat })", "return #table.concat(p, '', 1, 1 << 22)"},
      {"p = setmetatable({}, { __index = rawlen })", "return #table.concat(p, '', 1, 1 << 22)"},
      {"p = setmetatable({}, { __len = function() return 1 << 22 end, __index = rawget, __newindex = rawset "
       "})",
       "return table.remove(p, 1)"},
      {"p = setmetatable({}, { __len = function() return 1 << 22 end, __index = rawget, __newindex = rawset "
       "})",
       "table.insert(p, 1, 'x')"},
      {"p = setmetatable({}, { __index = rawlen })", "return select('#', table.unpack(p, 1, 900000))"},
      // A long string measured for each conversion with a precision, or written whole.
      {"s = ('a'):rep(1 << 20) a = {} for i = 1, 2000 do a[i] = s end f = ('%.0s'):rep(2000)",
       "return #string.format(f, table.unpack(a))"},
      {"s = ('a'):rep(1 << 20) a = {} for i = 1, 64 do a[i] = s end", "print(table.unpack(a))"},
  };
  constexpr int RAISE_AT = 100;
  for (const WorkCase& work : cases) {
    SCOPED_TRACE(work.call);
    g_raise_at = 0;
    ASSERT_EQ(state.run(work.setup), "");
    g_checks = 0;
    g_raise_at = RAISE_AT;
    testing::internal::CaptureStdout();
    EXPECT_NE(state.run(work.call).find("the call has to end"), std::string::npos);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_checks, RAISE_AT);
  }
  g_raise_at = 0;
}

// Each kind of work is spent on the meter: with a check every
// LUA_WORK_CHECK_UNITS units, a call doing at least `units` of one kind runs
// at least that many checks.
TEST(BoundedLuaPatterns, EachKindOfWorkIsCounted) {
  PatternState state(count_checks);
  g_raise_at = 0;
  struct CountedCase {
    const char* setup;
    const char* call;
    int units;
  } cases[] = {
      {"s = ('a'):rep(1e6)", "string.find(s, 'b', 1, true)", 1'000'000},
      {"s = ('a'):rep(1e6)", "string.find(s, 'b')", 1'000'000},
      {"s = ('a'):rep(1e6)", "string.find(s, '[bc]')", 1'000'000},
      {"s = ('a'):rep(1e6)", "string.find(s, '%d')", 1'000'000},
      {"s = ('a'):rep(1e6)", "string.find(s, '^a*$')", 1'000'000},
      {"s = ('('):rep(2000)", "string.find(s, '%b()')", 2'000'000},
      {"s = '(' .. ('a'):rep(1e6)", "string.find(s, '%b()')", 1'000'000},
      {"s = ('a'):rep(5e5) .. 'b' .. ('a'):rep(5e5)", "string.find(s, '^(a+)b%1$')", 1'000'000},
      {"p = ('%a'):rep(5e5)", "string.find('x', p)", 1'000'000},
      {"r = ('y'):rep(1e6)", "string.gsub('x', 'x', r)", 1'000'000},
      {"s = ('a'):rep(1e5)", "for _ in s:gmatch('()') do end", 100'000},
      {"s = ('ab'):rep(5e5)", "string.match(s, '(.*)')", 1'000'000},
      {"", "string.rep('ab', 1e6)", 2'000'000},
      {"", "table.move({}, 1, 1e5, 2)", 100'000 * static_cast<int>(LUA_MOVE_ELEMENT_UNITS)},
      {"t = {} for i = 1, 1e5 do t[i] = i end", "table.sort(t)",
       100'000 * static_cast<int>(LUA_SORT_COMPARISON_UNITS)},
      {"t = {} for i = 1, 1e5 do t[i] = 'x' end", "table.concat(t)",
       100'000 * static_cast<int>(LUA_ELEMENT_ACCESS_UNITS)},
      {"t = {} for i = 1, 100 do t[i] = ('x'):rep(1e4) end", "table.concat(t, ('y'):rep(1e4))", 1'990'000},
      {"t = {} for i = 1, 1e5 do t[i] = i end", "table.insert(t, 1, 0)",
       100'000 * static_cast<int>(2 * LUA_ELEMENT_ACCESS_UNITS)},
      {"t = {} for i = 1, 1e5 do t[i] = i end", "table.remove(t, 1)",
       100'000 * static_cast<int>(2 * LUA_ELEMENT_ACCESS_UNITS)},
      {"t = {} for i = 1, 1e5 do t[i] = i end", "table.unpack(t)",
       100'000 * static_cast<int>(LUA_ELEMENT_ACCESS_UNITS)},
      {"s = ('a'):rep(1e6)", "string.format('%.1s', s)", 1'000'000},
      {"s = ('a'):rep(1e6)", "string.format('%q', s)", 1'000'000},
      {"s = ('a'):rep(1e6)", "string.format(s)", 1'000'000},
      {"s = ('a'):rep(1e6)", "string.format('%s', s)", 1'000'000},
      {"s = ('a'):rep(1e6)", "print(s)", 1'000'000},
  };
  for (const CountedCase& work : cases) {
    SCOPED_TRACE(work.call);
    ASSERT_EQ(state.run(work.setup), "");
    g_checks = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(state.run(work.call), "");
    testing::internal::GetCapturedStdout();
    EXPECT_GE(g_checks, work.units / static_cast<int>(LUA_WORK_CHECK_UNITS) - 1);
  }
  // A search that ends by itself is checked now and then only.
  g_checks = 0;
  std::string replaced;
  for (int i = 0; i < 1000; ++i) replaced += "ac";
  EXPECT_EQ(state.run("return (string.rep('ab', 1000):gsub('b', 'c'))"), replaced);
  EXPECT_LT(g_checks, 100);
}

// Once the alarm is raised (the running call's budget passed on the
// clock), a function that called out of C runs the check as soon as the
// callee returns, however little work it spent: a C callee may have run
// for long.
TEST(BoundedLuaPatterns, OnceTheAlarmIsRaisedACallOutOfCIsFollowedByTheCheck) {
  PatternState state(count_checks);
  const WorkCase cases[] = {
      {"", "return (string.gsub(('a'):rep(100), 'a', function() return 'b' end))"},
      {"r = setmetatable({}, { __index = table.concat })", "return (string.gsub(('a'):rep(100), 'a', r))"},
      {"t = {} for i = 1, 20 do t[i] = 21 - i end", "table.sort(t, math.ult)"},
      {"p = setmetatable({}, { __index = rawlen })", "return (table.concat(p, '', 1, 200))"},
      {"p = setmetatable({}, { __index = rawlen })", "return select('#', table.unpack(p, 1, 200))"},
      {"p = setmetatable({}, { __index = rawlen })", "table.move(p, 1, 100, 2)"},
      {"p = setmetatable({}, { __len = function() return 100 end, __index = rawget, __newindex = rawset })",
       "table.remove(p, 1)"},
      {"p = setmetatable({}, { __len = function() return 100 end, __index = rawget, __newindex = rawset })",
       "table.insert(p, 1, 'x')"},
      {"t = setmetatable({}, { __tostring = table.concat })", "return string.format('%s', t)"},
      {"t = setmetatable({}, { __tostring = table.concat })", "print(t)"},
  };
  // Ends at a check, which leaves the thread a whole allowance of units:
  // the short calls below spend less than that.
  const auto start_at_a_check = [&] {
    g_checks = 0;
    g_raise_at = 1;
    ASSERT_NE(state.run("string.rep('ab', 1 << 24)").find("the call has to end"), std::string::npos);
    g_checks = 0;
  };
  for (const WorkCase& work : cases) {
    SCOPED_TRACE(work.call);
    g_raise_at = 0;
    ASSERT_EQ(state.run(work.setup), "");
    start_at_a_check();
    testing::internal::CaptureStdout();
    EXPECT_EQ(state.run(work.call).find("the call has to end"), std::string::npos);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_checks, 0) << "without the alarm, a short call is not checked";
    start_at_a_check();
    raise_lua_work_alarm();
    testing::internal::CaptureStdout();
    EXPECT_NE(state.run(work.call).find("the call has to end"), std::string::npos);
    testing::internal::GetCapturedStdout();
    clear_lua_work_alarm();
    EXPECT_EQ(g_checks, 1);
  }
  g_raise_at = 0;
}

int g_metamethod_calls = 0;
int g_alarm_at_call = 0;

// A metamethod in C that runs long: the budget passes during its
// g_alarm_at_call-th call, which returns with the alarm raised. As __index
// it answers the key.
int counted_metamethod(lua_State* L) {
  if (++g_metamethod_calls == g_alarm_at_call) raise_lua_work_alarm();
  lua_settop(L, 2);
  return 1;
}

// As __len: ten elements.
int counted_length(lua_State* L) {
  counted_metamethod(L);
  lua_pushinteger(L, 10);
  return 1;
}

// A C metamethod runs where no hook looks, however few elements a call
// reads: once one returns with the alarm raised, the check comes before the
// next one runs, in short loops too, through a table whose __index is a
// string (its lookups go to the string metatable) and in a sort.
TEST(BoundedLuaPatterns, AMetamethodThatReturnsWithTheAlarmRaisedIsFollowedByTheCheck) {
  PatternState state(count_checks);
  lua_register(state.L, "counted_metamethod", counted_metamethod);
  lua_register(state.L, "counted_length", counted_length);
  ASSERT_EQ(state.run("p = setmetatable({}, { __index = counted_metamethod }) "
                      "q = setmetatable({}, { __newindex = counted_metamethod }) "
                      "t = {} for i = 1, 64 do t[i] = i end "
                      "r = setmetatable({}, { __len = counted_length, __index = counted_metamethod, "
                      "__newindex = counted_metamethod }) "
                      "s = setmetatable({}, { __index = 'abc' })"),
            "");
  const WorkCase cases[] = {
      {"", "table.move(p, 1, 64, 1, {})"},
      {"", "table.move(t, 1, 64, 1, q)"},
      {"", "return select('#', table.unpack(p, 1, 65))"},
      {"", "return table.concat(p, '', 1, 65)"},
      {"", "table.insert(r, 1, 'x')"},
      {"", "return table.remove(r, 1)"},
      {"", "table.sort(r)"},
      {"getmetatable('').__index = counted_metamethod", "return select('#', table.unpack(s, 1, 64))"},
      {"getmetatable('').__index = counted_metamethod", "return select('#', table.unpack('abc', 1, 64))"},
  };
  for (const WorkCase& work : cases) {
    SCOPED_TRACE(work.call);
    g_raise_at = 0;
    ASSERT_EQ(state.run(work.setup), "");
    // From a check on, so that the thread has a whole allowance of units.
    g_checks = 0;
    g_raise_at = 1;
    ASSERT_NE(state.run("string.rep('ab', 1 << 24)").find("the call has to end"), std::string::npos);
    g_checks = 0;
    g_metamethod_calls = 0;
    g_alarm_at_call = 2;
    EXPECT_NE(state.run(work.call).find("the call has to end"), std::string::npos);
    clear_lua_work_alarm();
    EXPECT_EQ(g_metamethod_calls, 2);
    EXPECT_EQ(g_checks, 1);
    g_alarm_at_call = 0;
    g_raise_at = 0;
    ASSERT_EQ(state.run("getmetatable('').__index = string"), "");
  }
}

// A __newindex that fails leaves one element twice and another gone only
// at the second write of a swap, as the stock sort's: over lists short
// enough for insertion alone and long enough for partitions, failing at
// each write in turn loses an element at no more than half the writes.
TEST(BoundedLuaPatterns, ASortWhoseNewindexFailsLosesAnElementAtNoMoreThanHalfItsWrites) {
  PatternState state(no_check);
  EXPECT_EQ(state.run(R"lua(
    local function sort_failing_at(list, fail_at)
      local data = table.move(list, 1, #list, 1, {})
      local writes = 0
      local proxy = setmetatable({}, { __index = data, __len = function() return #list end,
        __newindex = function(_, k, v)
          writes = writes + 1
          if writes == fail_at then error("no room") end
          data[k] = v
        end })
      pcall(table.sort, proxy)
      return data, writes
    end
    local function kept(list, data)
      local seen = {}
      for i = 1, #list do
        if data[i] == nil or seen[data[i]] then return false end
        seen[data[i]] = true
      end
      return true
    end
    local lists = { { 2, 1 }, { 5, 4, 3, 2, 1 }, { 3, 8, 1, 7, 2, 6, 4, 5 }, { 9, 1, 8, 2, 7, 3, 6, 4, 5 } }
    local seed = 5
    local shuffled = {}
    for i = 1, 60 do shuffled[i] = i end
    for i = 60, 2, -1 do
      seed = (seed * 1103515245 + 12345) % 2147483648
      local j = seed % i + 1
      shuffled[i], shuffled[j] = shuffled[j], shuffled[i]
    end
    lists[#lists + 1] = shuffled
    local failures = {}
    for l, list in ipairs(lists) do
      local _, writes = sort_failing_at(list, -1)
      local lost = 0
      for k = 1, writes do
        if not kept(list, (sort_failing_at(list, k))) then lost = lost + 1 end
      end
      if 2 * lost > writes then
        failures[#failures + 1] = string.format("list %d: lost an element at %d of %d writes", l, lost, writes)
      end
    end
    return table.concat(failures, "\n")
  )lua"),
            "");
}

// The parser runs no hook and takes time that grows with the square of a
// chain of `or`: it gets the text in pieces, each spent on the meter, so the
// check ends a long parse as a reader's error.
TEST(BoundedLuaPatterns, AParseOfTextInPiecesEndsAtTheCheckThatRaises) {
  PatternState state(count_checks);
  const std::string chain = "local x = a" + [] {
    std::string ors;
    for (int i = 0; i < 40000; ++i) ors += " or a";
    return ors;
  }();
  g_checks = 0;
  g_raise_at = 20;
  EXPECT_NE(load_lua_text(state.L, chain, "=chain", "t"), LUA_OK);
  EXPECT_NE(std::string(lua_tostring(state.L, -1)).find("the call has to end"), std::string::npos);
  EXPECT_EQ(g_checks, 20);
  lua_settop(state.L, 0);
  g_raise_at = 0;
  // A short text loads as luaL_loadbuffer loads it.
  ASSERT_EQ(load_lua_text(state.L, "return 6 * 7", "=short", "t"), LUA_OK);
  ASSERT_EQ(lua_pcall(state.L, 0, 1, 0), LUA_OK);
  EXPECT_EQ(lua_tointeger(state.L, -1), 42);
  lua_settop(state.L, 0);
  for (const char* broken : {"return +", "return {", "x = = 1"}) {
    SCOPED_TRACE(broken);
    ASSERT_NE(luaL_loadbuffer(state.L, broken, std::strlen(broken), "=broken"), LUA_OK);
    const std::string stock = lua_tostring(state.L, -1);
    EXPECT_NE(load_lua_text(state.L, broken, "=broken", "t"), LUA_OK);
    EXPECT_EQ(lua_tostring(state.L, -1), stock);
    lua_settop(state.L, 0);
  }
}

}  // namespace
}  // namespace tf
