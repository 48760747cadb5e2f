// Our io.write, file:write, os.date, require, package.searchpath, the C
// searchers and debug.traceback against Lua's own: tables of cases over
// every kind of argument, the errors, and the lookups and calls a plugin can
// watch (metamethods of package.loaded, searchers and loaders), in the same
// order; results and error messages must be the same. Then the work check
// ends each of them where the stock one would hold the thread.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <lua.hpp>

#include "admin/lua_bounded_output.h"
#include "admin/lua_module_search.h"
#include "admin/lua_traceback.h"
#include "admin/lua_work_meter.h"
#include "support/harness.h"

namespace tf {
namespace {

// A state with the stock functions kept in `stock` before ours replace them.
class LibraryState {
 public:
  // The order matters: `stock` must be filled while the library tables still hold Lua's functions,
  // because the three install calls below replace them. Since `stock` is a global inside the
  // state, one chunk can call both versions side by side.
  explicit LibraryState(LuaWorkCheck check) : L(luaL_newstate()) {
    luaL_openlibs(L);
    // File methods have no global name, so `fwrite` is taken from the metatable that all file
    // handles share. Searchers 3 and 4 are Lua's C searcher and its all-in-one searcher, which
    // looks for a submodule in the library of its root name. `run` is usable here because `L` is
    // already initialized.
    run("stock = { write = io.write, fwrite = getmetatable(io.stdout).__index.write, date = os.date, "
        "traceback = debug.traceback, require = require, searchpath = package.searchpath, "
        "csearcher = package.searchers[3], crootsearcher = package.searchers[4], loadlib = package.loadlib "
        "}");
    // The check is set without naming a state, so it is not kept in `L`. Every LibraryState sets
    // its own, which keeps a counting check from one test out of the next.
    set_lua_work_check(check);
    install_bounded_lua_output(L);
    install_lua_module_search(L);
    install_lua_traceback(L);
  }
  // Closing the state also finalizes the files that chunks left open in globals, such as `f` in
  // the long-call cases.
  ~LibraryState() { lua_close(L); }
  // A copy would share `L`, and the second destructor would close the same state again.
  LibraryState(const LibraryState&) = delete;
  LibraryState& operator=(const LibraryState&) = delete;

  // Runs a chunk; answers its first result as text, or the error.
  std::string run(const std::string& chunk, const char* name = "=test") {
    // Both calls leave their error message on top of the stack, so one branch serves syntax errors
    // and runtime errors. The explicit size lets a chunk hold zero bytes. Asking for exactly one
    // result makes Lua pad with nil, so there is a value at -1 even when the chunk returns
    // nothing.
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), name) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
      // An error value that is neither a string nor a number, such as a table, has no text and
      // becomes "?". The text is copied before the stack is cleared, because Lua may free a string
      // once nothing refers to it.
      std::string error = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "?";
      lua_settop(L, 0);
      return "error: " + error;
    }
    // A chunk that returns nothing or nil answers "", which is why callers compare with "" to see
    // that a setup ran. A boolean answers "" too, so chunks pass one through tostring first. The
    // text ends at the first zero byte.
    std::string out = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "";
    lua_settop(L, 0);
    return out;
  }

  // Passing the value through the stack avoids quoting it into Lua source, where a backslash or
  // quote in a path would change the chunk.
  void set_global(const char* name, const std::string& value) {
    lua_pushlstring(L, value.data(), value.size());
    lua_setglobal(L, name);
  }

  // Public because a test hands it directly to freeze_lua_library_names.
  lua_State* L;
};

// Never raises, so the comparison tests run every call to its end.
void no_check(lua_State*) {}

// Lists the differences between two ways of doing the same, and how many
// were compared. `answer` shows what a protected call answered, objects by
// their type; an error names the function as its caller reached it, which
// differs between the two ways and is left out.
constexpr const char* COMPARE = R"lua(
differences = {}
compared = 0
function answer(ok, ...)
  if not ok then return "error " .. stock.gsub(tostring((...)), "to '[%w.?]+'", "to 'F'") end
  local parts = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    local shown = type(v) == "string" or type(v) == "number" or type(v) == "boolean" or v == nil
    parts[#parts + 1] = shown and type(v) .. ":" .. tostring(v) or type(v)
  end
  return table.concat(parts, " ")
end
function check(what, a, b)
  compared = compared + 1
  if a ~= b then
    differences[#differences + 1] = what .. ": stock " .. stock.format("%q", a) .. ", ours " .. stock.format("%q", b)
  end
end
stock.format, stock.gsub = string.format, string.gsub
)lua";

// Defines COMPARE, runs `comparisons` and answers the first differences
// they listed: empty when every comparison agreed.
std::string differences_after(LibraryState& state, const std::string& comparisons, int at_least) {
  // COMPARE returns nothing, so text here can only be an error from defining it.
  if (std::string defined = state.run(COMPARE); !defined.empty()) return "COMPARE: " + defined;
  // The return is appended to the same chunk, so an error halfway through the comparisons also
  // comes back as text and fails the test. At most 20 differences are joined to keep a failure
  // readable; with none, the range 1 to 0 gives "".
  std::string listed =
      state.run(comparisons + "\nreturn table.concat(differences, '\\n', 1, math.min(#differences, 20))");
  if (!listed.empty()) return listed;
  // An empty list of differences would also result from loops that compared nothing, so the count
  // has to reach `at_least`. For example, the write test makes 12 lists * 2 functions + 2 = 26
  // comparisons and asks for 20.
  const int compared = std::stoi(state.run("return compared"));
  return compared >= at_least ? "" : "only " + std::to_string(compared) + " comparisons";
}

// Each list of values is written by both versions to separate files, and the compared text joins
// the call's answer with the bytes read back. A list that fails midway, such as "a" followed by a
// table, must therefore leave the same partial output as well as the same error. The longest list
// writes 100,005 + 1 + 100,005 = 200,011 bytes in one call.
TEST(BoundedLuaLibrary, WritesAnswerAsTheStockOnes) {
  // Declared before the state and so destroyed after it: Lua closes its files while the directory
  // object still exists.
  test::TempRoot root;
  LibraryState state(no_check);
  state.set_global("ROOT", root.path().string());
  EXPECT_EQ(differences_after(state, R"lua(
    local long = ("0123456789"):rep(10000) .. "\0tail"
    local pack = table.pack
    local lists = {
      pack(), pack(""), pack("a", "b\0c", ""), pack(1, -1, 0, math.maxinteger, math.mininteger),
      pack(2.0, -0.0, 0.1, 1e100, -1e-300, 2^63, 1/0, -1/0, 0/0, math.pi), pack("x", 3, "y", 4.5),
      pack(long, "-", long), pack("a", {}), pack("a", nil, "b"), pack(true), pack("a", 2, print), pack("7", "8.0"),
    }
    local function read(path) local f = io.open(path, "rb") local all = f:read("a") f:close() return all end
    local file_writes = { stock = stock.fwrite, ours = getmetatable(io.stdout).__index.write }
    for i, values in ipairs(lists) do
      local got = {}
      for way, write in pairs(file_writes) do
        local path = ROOT .. "/file-" .. way
        local f = io.open(path, "wb")
        local result = answer(pcall(write, f, table.unpack(values, 1, values.n)))
        f:close()
        got[way] = result .. " | " .. read(path)
      end
      check("file:write #" .. i, got.stock, got.ours)
      for way, write in pairs({ stock = stock.write, ours = io.write }) do
        local path = ROOT .. "/default-" .. way
        io.output(path)
        local result = answer(pcall(write, table.unpack(values, 1, values.n)))
        io.output():close()
        got[way] = result .. " | " .. read(path)
      end
      check("io.write #" .. i, got.stock, got.ours)
    end
    -- A file that cannot be written, one that is closed, no file at all.
    local readonly = io.open(ROOT .. "/readonly", "w") readonly:close()
    local got = {}
    for way, write in pairs(file_writes) do
      local f = io.open(ROOT .. "/readonly", "r")
      local failed = answer(pcall(write, f, "abc", 5, "d"))
      f:close()
      got[way] = failed .. " | " .. answer(pcall(write, f, "x")) .. " | " .. answer(pcall(write, 5, "x"))
    end
    check("failed writes", got.stock, got.ours)
    io.output(ROOT .. "/closed") io.output():close()
    check("closed default output", answer(pcall(stock.write, "x")), answer(pcall(io.write, "x")))
    io.output(io.stdout)
  )lua",
                              20),
            "");
}

// A date table is flattened to sorted key=value text first, because `pairs` gives no fixed order
// and `answer` would show only the type. In the byte loop the time follows from the byte: 'd' is
// 100, 100 % 7 = 2, so it uses the third entry. The random formats come from a fixed seed, so a
// failing one turns up again on the next run. In all 1280 + 140 + 13 + 3000 = 4433 comparisons are
// made.
TEST(BoundedLuaLibrary, DateAnswersAsTheStockOne) {
  LibraryState state(no_check);
  EXPECT_EQ(differences_after(state, R"lua(
    local function show_date(ok, ...)
      if ok and type((...)) == "table" then
        local t, keys = (...), {}
        for k in pairs(t) do keys[#keys + 1] = k end
        table.sort(keys)
        for i, k in ipairs(keys) do keys[i] = k .. "=" .. tostring(t[k]) end
        return "table " .. table.concat(keys, ",")
      end
      return answer(ok, ...)
    end
    local function compare_date(format, ...)
      check(string.format("%q", tostring(format)), show_date(pcall(stock.date, format, ...)),
        show_date(pcall(os.date, format, ...)))
    end
    local times = { 0, 86399, 951782400, -1, -86400 * 365 * 70, 2^31, 4102444800 }
    -- Every byte after '%', alone and after each modifier, at the end of the format and before more.
    for byte = 0, 255 do
      local c = string.char(byte)
      for _, format in ipairs({ "%" .. c, "%E" .. c, "%O" .. c, "<%" .. c .. ">", "!%E" .. c .. "x" }) do
        compare_date(format, times[(byte % #times) + 1])
      end
    end
    local formats = { "", "%", "abc%", "%E", "%O", "!", "!%", "*t", "!*t", "*t\0x", "*tx", "!*tx", " *t",
      "a\0b%Y\0", "%%%%%n%t", "%c%x%X%Ec%EC%Ex%EX%Ey%EY", "%Od%Oe%OH%OI%Om%OM%OS%Ou%OU%OV%Ow%OW%Oy",
      ("%Y-%m-%d %H:%M:%S "):rep(50), "%Q and the rest of the format", "%Ez then more" }
    for _, format in ipairs(formats) do
      for _, t in ipairs(times) do compare_date(format, t) end
    end
    -- Times that are no integer, too large for a date, or of another type; formats of another type.
    for _, t in ipairs({ 1.5, "2", "x", 2^62, -2^62, math.maxinteger, {}, true }) do compare_date("%c", t) end
    for _, format in ipairs({ 5, 2.5, {}, true }) do compare_date(format, 0) end
    compare_date(nil, 0)
    -- Formats of random pieces.
    local pieces = { "%", "E", "O", "a", "Y", "c", "!", "*t", "%%", "x", "\0", "%n", "%E", "y", "%O" }
    math.randomseed(20250107)
    for _ = 1, 3000 do
      local parts = {}
      for i = 1, math.random(1, 8) do parts[i] = pieces[math.random(#pieces)] end
      compare_date(table.concat(parts), times[math.random(#times)])
    end
  )lua",
                              4000),
            "");
}

// In the require part both versions run against the same package table, so `run_require` clears
// the module's entry before and after each run and puts the searchers back; otherwise the second
// run would find what the first left. The watching metatable sees only missing keys, and its
// `rawset` stores the value without calling itself again. Searcher 6 raises, so it is left out of
// the prefixes and tried in a case of its own.
TEST(BoundedLuaLibrary, ModuleSearchAnswersAsTheStockOne) {
  test::TempRoot root;
  // Dots in a module name become directory separators, so "a.b.c" with the template sp/?.lua finds
  // this file, while "a" finds sp/a.lua.
  root.write("sp/a/b/c.lua", "return 1");
  root.write("sp/a.lua", "return 2");
  // The file exists, so the search succeeds and the failure comes from loading it. That is a
  // different error from finding no file.
  root.write("sp/fake.so", "not a library");
  LibraryState state(no_check);
  state.set_global("ROOT", root.path().string());
  // Used as a whole cpath without a '?', it is found for any module name, so only the luaopen_
  // name decides the outcome. With a hyphen Lua tries the part before it and then the part after,
  // so "string-x" and "x-string" both reach luaopen_string.
  state.set_global("LIBRARY", TF_LUA_TEST_MODULE);
  EXPECT_EQ(differences_after(state, R"lua(
    local function compare_call(what, f, g, ...)
      check(what, answer(pcall(f, ...)), answer(pcall(g, ...)))
    end
    local sp = ROOT .. "/sp/"
    local paths = { sp .. "?.lua", "x/?.lua;;" .. sp .. "?.lua", ";x/?.lua;;y?z?;", "", ";;;", "?", sp .. "?/?.lua",
      sp .. "a.lua", "no\0file;" .. sp .. "?.lua", 6, {} }
    local names = { "a.b.c", "a", "a..b", "", ".", "x.y.z", 5, {}, "a\0b" }
    for _, path in ipairs(paths) do
      for _, name in ipairs(names) do
        compare_call("searchpath", stock.searchpath, package.searchpath, name, path)
        for _, sep in ipairs({ "", "b", "..", ".", {} }) do
          for _, rep in ipairs({ "XX", "", "/" }) do
            compare_call("searchpath " .. tostring(sep) .. rep, stock.searchpath, package.searchpath, name, path, sep, rep)
          end
        end
      end
    end
    -- The C searchers: a library that holds luaopen_string and luaopen_a_b, a file that is no library, none.
    local cpaths = { LIBRARY, sp .. "?.so", sp .. "fake.so", "nowhere/?.so;" .. sp .. "?.so", "", 5, {} }
    local modules = { "string", "x-string", "string-x", "a.b", "nosuch", "nosuch-x", "x-nosuch", "math.string",
      "string.x", "utf8.x.y", "a-b-c", "fake", "fake.n", "m", "m.n", "a.b-c.d", 7, {} }
    for _, cpath in ipairs(cpaths) do
      package.cpath = cpath
      for _, module in ipairs(modules) do
        compare_call("C searcher", stock.csearcher, package.searchers[3], module)
        compare_call("C root searcher", stock.crootsearcher, package.searchers[4], module)
      end
    end
    compare_call("C searcher without a name", stock.csearcher, package.searchers[3])

    -- require: searchers that answer every kind of value, loaders that answer every kind of value or
    -- set package.loaded themselves, preloads, and every lookup and write of package.loaded logged.
    local log
    local function note(...) local parts = table.pack(...) for i = 1, parts.n do parts[i] = tostring(parts[i]) end
      log[#log + 1] = table.concat(parts, " ", 1, parts.n) end
    local loader_answers = { "nil", "false", "true", "7", "'text'", "set", "set and answer", "error" }
    local function loader_for(kind)
      return function(name, data)
        note("loader", name, data)
        if kind == "nil" then return nil elseif kind == "false" then return false elseif kind == "true" then return true
        elseif kind == "7" then return 7 elseif kind == "'text'" then return "text"
        elseif kind == "set" then package.loaded[name] = "set by loader" return nil
        elseif kind == "set and answer" then package.loaded[name] = "set" return "answered"
        else error("loader failed") end
      end
    end
    local searcher_answers = {
      function(name) note("searcher 1", name) return nil end,
      function(name) note("searcher 2", name) return "\n\tno luck" end,
      function(name) note("searcher 3", name) return 42 end,
      function(name) note("searcher 4", name) return {}, "data" end,
      function(name) note("searcher 5", name) return nil, "ignored" end,
      function(name) note("searcher 6", name) error("searcher failed") end,
    }
    local saved_searchers, saved_path, saved_cpath = package.searchers, package.path, package.cpath
    local function run_require(require, name, searchers, watched)
      log = {}
      package.searchers = searchers
      package.loaded[name] = nil
      if watched then
        setmetatable(package.loaded, { __index = function(t, k) note("get", k) return nil end,
          __newindex = function(t, k, v) note("set", k, v) rawset(t, k, v) end })
      end
      local result = answer(pcall(require, name))
      setmetatable(package.loaded, nil)
      local value = package.loaded[name]
      package.loaded[name] = nil
      package.searchers = saved_searchers
      return result .. " | " .. table.concat(log, "; ") .. " | " .. (type(value) == "table" and "table" or tostring(value))
    end
    local function compare_require(what, name, make_searchers, watched)
      check(what, run_require(stock.require, name, make_searchers(), watched),
        run_require(require, name, make_searchers(), watched))
    end
    for _, kind in ipairs(loader_answers) do
      for prefix = 0, #searcher_answers do
        for _, watched in ipairs({ false, true }) do
          compare_require("require " .. kind .. " after " .. prefix, "mod.x", function()
            local list = {}
            for i = 1, prefix do if i ~= 6 then list[#list + 1] = searcher_answers[i] end end
            list[#list + 1] = function(name) note("found", name) return loader_for(kind), "the data" end
            return list
          end, watched)
        end
      end
      package.preload["pre." .. kind] = loader_for(kind)
      compare_require("preload " .. kind, "pre." .. kind, function() return { saved_searchers[1] } end, true)
    end
    compare_require("not found", "nowhere", function() return { searcher_answers[1], searcher_answers[2],
      searcher_answers[3], searcher_answers[4], searcher_answers[5] } end, true)
    compare_require("a searcher fails", "nowhere", function() return { searcher_answers[2], searcher_answers[6] } end)
    compare_require("searchers no table", "nowhere", function() return 5 end)
    compare_require("a searcher no function", "nowhere", function() return { 5 } end)
    compare_require("the path searchers", "a.b.c", function() package.path = ROOT .. "/sp/?.lua" return saved_searchers end, true)
    package.path = saved_path
    package.cpath = LIBRARY
    compare_require("a C library", "x-string", function() return saved_searchers end)
    compare_require("a C library with a nested name", "a.b", function() return saved_searchers end)
    compare_require("a C library without the function", "a.c", function() return saved_searchers end)
    package.cpath = saved_cpath
    package.loaded.already = "there"
    check("already loaded", answer(pcall(stock.require, "already")), answer(pcall(require, "already")))
    package.loaded.already = nil
    for _, name in ipairs({ 12, {}, nil }) do
      check("name " .. tostring(name), answer(pcall(stock.require, name)), answer(pcall(require, name)))
    end
    check("standard library", answer(pcall(stock.require, "string")), answer(pcall(require, "string")))
  )lua",
                              1900),
            "");
}

// A path no file can have fails as an open, with a bounded message; the
// stock function overflows the thread's stack on one of some megabytes.
// Every other call answers as the stock one.
TEST(BoundedLuaLibrary, LoadlibRefusesAPathNoFileCanHave) {
  test::TempRoot root;
  root.write("fake.so", "not a library");
  LibraryState state(no_check);
  state.set_global("ROOT", root.path().string());
  state.set_global("LIBRARY", TF_LUA_TEST_MODULE);
  // The 9 paths times 6 names make exactly the 54 comparisons asked for, so dropping a path or a
  // name means lowering that number. The path of 4095 bytes is the longest one given to the stock
  // function; the refusals below start at 4096.
  EXPECT_EQ(differences_after(state, R"lua(
    local paths = { LIBRARY, ROOT .. "/fake.so", ROOT .. "/none.so", "none.so", "", ("a"):rep(4095),
      LIBRARY .. "\0x", 5, {} }
    for _, path in ipairs(paths) do
      for _, name in ipairs({ "luaopen_string", "no_such_function", "*", "", 6, {} }) do
        check("loadlib " .. tostring(path):sub(1, 40) .. " " .. tostring(name),
          answer(pcall(stock.loadlib, path, name)), answer(pcall(package.loadlib, path, name)))
      end
    end
  )lua",
                              54),
            "");
  // The three results of `loadlib` joined by spaces: nil, the message and the place of failure,
  // "open". The message shows just 64 bytes of the path.
  const std::string refused =
      "nil " + std::string(64, 'a') + "...: cannot open shared object file: File name too long open";
  // The same text is expected for 4096, 8,388,608 and 67,108,864 bytes, which shows that the
  // message does not grow with the path.
  for (const char* length : {"4096", "1 << 23", "1 << 26"}) {
    EXPECT_EQ(state.run(std::string("local f, message, where = package.loadlib(('a'):rep(") + length +
                        ") .. '\\0', 'f') return tostring(f) .. ' ' .. message .. ' ' .. where"),
              refused)
        << length;
  }
}

// Each probe runs all 17 argument lists from inside one kind of call, since the frame above
// decides how a function is named. The depths from 0 to 40 go from a stack shown whole to one
// where Lua leaves out the middle frames, so an error of one level at the cut would show.
TEST(BoundedLuaLibrary, TracebacksAnswerAsTheStockOne) {
  LibraryState state(no_check);
  // COMPARE is run by hand because `differences_after` cannot pass a chunk name. The '@' in the
  // name below tells Lua it is a file name, which then appears in the traceback lines.
  ASSERT_EQ(state.run(COMPARE), "");
  // Both are asked from the same line, so that the frames above match.
  EXPECT_EQ(state.run(R"lua(
    local function compare_here(what, ...)
      check(what, answer(pcall(stock.traceback, ...)), answer(pcall(debug.traceback, ...)))
    end
    local pack = table.pack
    local arguments = { pack(), pack("msg"), pack("msg", 1), pack("msg", 2), pack("msg", 3), pack("msg", 50),
      pack("msg", -1), pack(nil, 2), pack(42), pack(4.5, 1), pack({}), pack(true, 2), pack("a\0b", 1),
      pack("msg", "2"), pack("msg", 2.5), pack("msg", {}), pack("msg", 1, "extra") }
    local function compare_all(where)
      for i, a in ipairs(arguments) do compare_here(where .. " #" .. i, table.unpack(a, 1, a.n)) end
    end
    -- Frames of every kind: global, local, upvalue, method, field, module functions, C functions in
    -- between, metamethods, iterators, tail calls, coroutines.
    package.loaded.mymod = { run = function(f) return f() end }
    package.loaded.direct = function(f) return f() end
    function global_run(f) return (f()) end
    local obj = {}
    function obj:method(f) local r = f() return r end
    local t = { field = function(f) return (f()) end }
    local function local_run(f) local r = f() return r end
    local function tail(f) return f() end
    compare_all("main")
    local function at_depth(depth, f) if depth == 0 then return f() end local r = at_depth(depth - 1, f) return r end
    local function probe() compare_all("probe") end
    global_run(probe)
    obj:method(probe)
    t.field(probe)
    local_run(probe)
    tail(function() return tail(probe) end)
    package.loaded.mymod.run(probe)
    package.loaded.direct(probe)
    pcall(probe)
    string.gsub("ab", "%w", function() probe() end)
    local meta = setmetatable({}, { __index = function() probe() end, __add = function() probe() return 0 end })
    local _ = meta.x
    _ = meta + 1
    for _ in function() probe() return nil end do end
    coroutine.wrap(probe)()
    for depth = 0, 40 do at_depth(depth, function() compare_here("depth " .. depth, "deep") end) end
    for depth = 0, 30 do at_depth(depth, function() tail(function() compare_here("tail depth " .. depth, nil, 1) end) end) end
    -- Other threads: suspended at any depth, ended by an error, never started, running.
    local function thread_cases(what, co)
      for _, a in ipairs({ pack(), pack("msg"), pack("msg", 0), pack("msg", 1), pack("msg", 5), pack(nil, 0), pack(7) }) do
        compare_here(what, co, table.unpack(a, 1, a.n))
      end
    end
    for depth = 0, 30, 3 do
      local co = coroutine.create(function() at_depth(depth, coroutine.yield) end)
      coroutine.resume(co)
      thread_cases("suspended at " .. depth, co)
    end
    local failed = coroutine.create(function() at_depth(5, function() error("boom") end) end)
    coroutine.resume(failed)
    thread_cases("failed", failed)
    thread_cases("fresh", coroutine.create(print))
    -- The running thread's level 0 is the traceback function itself, which each names its own way.
    local function running_cases(what, co)
      for _, a in ipairs({ pack(), pack("msg"), pack("msg", 1), pack("msg", 3), pack(nil, 2) }) do
        compare_here(what, co, table.unpack(a, 1, a.n))
      end
    end
    running_cases("running", coroutine.running())
    coroutine.wrap(function() running_cases("running coroutine", coroutine.running()) end)()
    return table.concat(differences, "\n", 1, math.min(#differences, 20))
  )lua",
                      "@traceback_cases.lua"),
            "");
  // The script makes 428 comparisons: 15 probes * 17 lists, 41 + 31 depths, 13 threads * 7 lists
  // and 2 running threads * 5. Fewer than 401 means that some part of it did not run.
  EXPECT_GT(std::stoi(state.run("return compared")), 400);
}

// The check receives only the Lua state, so its count is kept in globals. Each test resets it just
// before the call it measures.
int g_checks = 0;
// Zero means never raise, because the count is already at least 1 when it is compared.
int g_raise_at = 0;

// Counts the checks; raises at the g_raise_at-th when that is set.
void count_checks(lua_State* L) {
  // luaL_error does not return; it unwinds to the lua_pcall in `run`. The comparison is for
  // equality, so the error is raised once only, and a function that carried on after it would push
  // the count past `g_raise_at`.
  if (++g_checks == g_raise_at) luaL_error(L, "the call has to end");
}

// Calls that hold the thread for minutes in the stock functions end at the
// check that raises, after a bounded amount of work, however little of it
// they hold in memory.
TEST(BoundedLuaLibrary, EveryLongCallEndsAtTheCheckThatRaises) {
  // `setup` builds the input with raising switched off; `call` is the one statement that has to be
  // cut short.
  struct WorkCase {
    const char* setup;
    const char* call;
  };
  // Small memory stands for much work: 4000 references to a single 1 MiB string make about 4 GB of
  // output, and 2000 package.loaded entries sharing one table of 2000 give 4,000,000 fields to
  // search. `rawlen('x')` answers 1, which is neither a loader nor a message, so require moves on
  // to the next searcher. The rows share one state and run in order: those that call
  // package.searchers[3] and [4] must stay before the row that replaces package.searchers.
  const WorkCase cases[] = {
      {"s = ('a'):rep(1 << 20) a = {} for i = 1, 4000 do a[i] = s end f = io.open('/dev/null', 'w')",
       "f:write(table.unpack(a))"},
      {"s = ('a'):rep(1 << 20) a = {} for i = 1, 4000 do a[i] = s end io.output('/dev/null')",
       "io.write(table.unpack(a))"},
      {"a = {} for i = 1, 900000 do a[i] = i end f = io.open('/dev/null', 'w')", "f:write(table.unpack(a))"},
      {"f = ('%n'):rep(1 << 20)", "os.date(f)"},
      {"p = ('a;'):rep(1 << 20)", "package.searchpath('x', p)"},
      {"package.cpath = ('a;'):rep(1 << 20)", "package.searchers[3]('x')"},
      {"package.cpath = ('a;'):rep(1 << 20)", "package.searchers[4]('x.y')"},
      {"package.searchers = {} for i = 1, 1e6 do package.searchers[i] = rawlen end", "require('x')"},
      {"t = {} for i = 1, 2000 do t[i] = i end for i = 1, 2000 do package.loaded['k' .. i] = t end",
       "debug.traceback('x')"},
  };
  LibraryState state(count_checks);
  // Raising at the hundredth check rather than the first shows that a function keeps checking as
  // it works; one that checked only on entry would never get there.
  constexpr int RAISE_AT = 100;
  for (const WorkCase& work : cases) {
    SCOPED_TRACE(work.call);
    // Setup may itself use functions that check, and it must not be ended by the limit left from
    // the previous case.
    g_raise_at = 0;
    ASSERT_EQ(state.run(work.setup), "");
    // Checks made during setup are dropped, so the count below belongs to the call alone.
    g_checks = 0;
    g_raise_at = RAISE_AT;
    // Searched for rather than compared whole, because the message may carry a position in front
    // and `run` adds "error: ".
    EXPECT_NE(state.run(work.call).find("the call has to end"), std::string::npos);
    // A higher count would mean that work went on after the error was raised.
    EXPECT_EQ(g_checks, RAISE_AT);
  }
  // The limit is a global and would otherwise stay set for later tests that use `count_checks`.
  g_raise_at = 0;
}

// Once the alarm is raised, require looks at it after every searcher and
// loader it calls, however little work they spent: a C one may have run
// long.
TEST(BoundedLuaLibrary, RequireLooksAtTheAlarmAfterEachCall) {
  // Uses the counting check, since the test is about how often require looks and not about ending
  // it.
  LibraryState state(count_checks);
  // Both searchers answer the number 1 for 'x', so neither ends the search: require calls the two
  // of them and then reports that the module was not found.
  ASSERT_EQ(state.run("package.searchers = { rawlen, rawlen }"), "");
  // Ends at a check, which leaves the thread a whole allowance of units:
  // the require below spends less than that.
  g_checks = 0;
  g_raise_at = 1;
  // An ASSERT, because the count at the end means nothing unless this call really ended at a
  // check.
  ASSERT_NE(state.run("package.searchpath('x', ('a;'):rep(100))").find("the call has to end"),
            std::string::npos);
  // Counting starts again and raising is switched off before the alarm goes up, so the require
  // below runs to its own end and only its checks are counted.
  g_checks = 0;
  g_raise_at = 0;
  raise_lua_work_alarm();
  // An EXPECT, so that a failure here still reaches the line that clears the alarm.
  EXPECT_NE(state.run("return require('x')").find("module 'x' not found"), std::string::npos);
  // The alarm is raised and cleared without naming a state, so it would outlive this one and add
  // checks to later tests.
  clear_lua_work_alarm();
  // One check for each of the two searchers; no loader was found, so none adds a third.
  EXPECT_EQ(g_checks, 2);
}

// Lua's own argument errors look for the function's name among copies of
// the standard libraries: what a plugin enters in package.loaded does not
// slow them down, and the names stay those of the standard functions.
TEST(BoundedLuaLibrary, ArgumentErrorsSearchCopiesOfTheStandardLibraries) {
  LibraryState state(no_check);
  // Has to come before the chunk: the copies must be taken while `string.char` is still in its
  // table and before the chunk adds its own entries to package.loaded.
  freeze_lua_library_names(state.L);
  // `char` is called through pcall, so Lua has no name from the call itself and must search for
  // one. With `string.char` set to nil, the live tables hold the function only as `mine.char`; the
  // expected 'string.char' can come only from the copies. The last two parts of the answer show
  // that the real package.loaded still holds the new entries and that require finds them.
  EXPECT_EQ(state.run(R"lua(
    local crowd = {}
    for i = 1, 100 do crowd[i] = i end
    package.loaded.mine = { char = string.char }
    package.loaded.crowd = crowd
    local char = string.char
    string.char = nil
    local _, message = pcall(char, -1)
    string.char = char
    return message .. " | " .. tostring(package.loaded.mine ~= nil) .. " | " .. tostring(require("crowd") == crowd)
  )lua"),
            "bad argument #1 to 'string.char' (value out of range) | true | true");
}

}  // namespace
}  // namespace tf
