/*
 * Runs small Lua chunks against real files in a scratch directory and checks what a script sees of
 * io.lines. File writes the input, and Eval hands back what the chunk left in the global out.
 * Errors that end a chunk are read from the Status of runtime_.RunString instead, since pcall
 * would catch them first.
 */
#include "script/lua_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "testing/script_test_util.h"
#include "testing/temp_dir.h"

namespace qbk {
namespace {

class LuaIoTest : public ScriptTest {
 protected:
  std::string File(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
  }

  // The lines io.lines yields, joined with "|".
  std::string Lines(const std::string& path) {
    // The path is spliced into a single-quoted Lua literal, so it must hold no quote or backslash.
    return Eval("local t = {}; for l in io.lines('" + path +
                "') do t[#t + 1] = l end; out = table.concat(t, '|')");
  }

  // Has to stay declared before dir_, whose initializer reads tmp_.path().
  ScopedTempDir tmp_{"io"};
  std::string dir_ = tmp_.path();
};

TEST_F(LuaIoTest, YieldsTheLines) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"a\nb\nc\n", "a|b|c"}, {"a\nb\nlast", "a|b|last"}, {"", ""},           {"x\r\ny\r\n", "x|y"},
      {"\n\n", "|"},          {"one\r", "one"},           {"a\rb\n", "a\rb"},
  };
  // Each case rewrites f.txt, as mode "w" truncates it. "\n\n" is two empty lines, hence a lone
  // "|"; a carriage return is dropped only at a line's end, so "a\rb" keeps its own.
  for (const Case& c : cases) {
    EXPECT_EQ(Lines(File("f.txt", c.text)), c.want) << ::testing::PrintToString(c.text);
  }
}

TEST_F(LuaIoTest, OnlyLinesIsExposed) {
  EXPECT_EQ(Eval("local n = 0; for k in pairs(io) do n = n + 1 end; out = n"), "1");
  EXPECT_EQ(Eval("out = tostring(io.write) .. tostring(io.open)"), "nilnil");
  // require finds the full library in package.loaded, which replacing the global io leaves alone.
  EXPECT_EQ(Eval("out = type(require('io').open)"), "function");
}

TEST_F(LuaIoTest, MissingFileRaisesWithThePosition) {
  Status s = runtime_.RunString("\nio.lines('" + dir_ + "/none')");
  EXPECT_EQ(s.message(), "runtime error: [string \"...\"]:2: Unable to open file: open " + dir_ +
                             "/none: no such file or directory");
  // Called directly by pcall, a C function with no current line, the message gets no position.
  EXPECT_EQ(Eval("local ok, e = pcall(io.lines, '" + dir_ + "/none'); out = e"),
            "Unable to open file: open " + dir_ + "/none: no such file or directory");
}

TEST_F(LuaIoTest, TheLastArgumentNamesTheFile) {
  std::string path = File("f.txt", "only\n");
  EXPECT_EQ(Eval("local it = io.lines('ignored', '" + path + "'); out = it()"), "only");
  // The colon passes the io table first, so the path is still the topmost argument.
  EXPECT_EQ(Eval("local it = io:lines('" + path + "'); out = it()"), "only");
}

TEST_F(LuaIoTest, AfterTheEndItKeepsReturningNil) {
  std::string path = File("f.txt", "one\n");
  EXPECT_EQ(
      Eval("local it = io.lines('" + path +
           "'); out = table.concat({tostring(it()), tostring(it()), tostring(it('x'))}, ' ')"),
      "one nil nil");
}

// Lines of any length are read whole; a loop never ends early and quietly.
TEST_F(LuaIoTest, LinesOfAnyLength) {
  // Lengths sit on both sides of 65536. For length 0 the longest line is "v1" or "v3", hence the
  // max with 2.
  for (size_t length : {size_t{0}, size_t{4095}, size_t{65534}, size_t{65535}, size_t{65536},
                        size_t{70000}, size_t{1} << 20}) {
    std::string path = File("long.txt", "v1\n" + std::string(length, 'x') + "\nv3");
    EXPECT_EQ(Eval("local n, longest = 0, 0; for l in io.lines('" + path +
                   "') do n = n + 1; longest = math.max(longest, #l) end; "
                   "out = n .. ' ' .. longest"),
              "3 " + std::to_string(std::max<size_t>(length, 2)))
        << length;
  }
}

// A read that fails raises an error naming the file and the reason; the
// run fails with it.
TEST_F(LuaIoTest, ReadErrorsRaise) {
  // Opening a directory for reading succeeds on Linux; the first read is what fails.
  Status s = runtime_.RunString("local n = 0\nfor l in io.lines('" + dir_ + "') do n = n + 1 end");
  EXPECT_EQ(s.message(),
            "runtime error: [string \"local n = 0...\"]:2: read " + dir_ + ": is a directory");
  EXPECT_EQ(Eval("local it = io.lines('" + dir_ + "'); local ok, e = pcall(it); out = e"),
            "read " + dir_ + ": is a directory");
}

TEST_F(LuaIoTest, FilesCloseWhenIteratorsAreCollected) {
  // Each iterator stops after one of two lines, so only its collection closes the file; collecting
  // every 100 rounds keeps few open.
  std::string path = File("f.txt", "a\nb\n");
  // Far more iterators than a process may hold open files at once.
  EXPECT_EQ(Eval("for i = 1, 5000 do local it = io.lines('" + path +
                 "'); it(); if i % 100 == 0 then collectgarbage() end end; out = 'done'"),
            "done");
}

}  // namespace
}  // namespace qbk
