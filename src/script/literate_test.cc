/*
 * Feeds documents to ExtractLiterateCode, mostly from memory, and compares the code and fence
 * lines it gives back. LiterateRunTest instead writes each document to a temporary directory and
 * runs it through the Runtime, which covers error positions, declared tasks and failed reads. The
 * random test checks only size bounds that hold for whatever input comes up.
 */
#include "script/literate.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <random>

#include "testing/log_capture.h"
#include "testing/script_test_util.h"
#include "testing/temp_dir.h"

namespace qbk {
namespace {

std::string Extract(const std::string& doc, Status* status = nullptr) {
  FILE* f = fmemopen(const_cast<char*>(doc.data()), doc.size(), "r");
  // fmemopen may refuse a size of zero, so an empty document is read from /dev/null.
  if (doc.empty()) f = fopen("/dev/null", "r");
  std::string code;
  Status s = ExtractLiterateCode(f, "doc.md", &code);
  fclose(f);
  if (status != nullptr) *status = s;
  // A caller that passes no status expects success, so a read error fails the test here.
  EXPECT_TRUE(status != nullptr || s.ok()) << s.message();
  return code;
}

// What stands before an indented line decides: after text it is dropped, after an empty line it is
// kept. A quoted line in between changes neither, so b() survives after q() in one case and not()
// is dropped in another.
TEST(LiterateTest, LineRules) {
  struct Case {
    std::string doc;
    std::string code;
  } cases[] = {
      {"", ""},
      {"# Title\n\nJust text.\n", ""},
      {"    first()\n", "first()\n"},
      {"text\n    continuation()\n", ""},
      {"text\n\n    block()\n    more()\n", "block()\nmore()\n"},
      {"text\n\n    a()\n\n    b()\ntext\n    c()\n", "a()\nb()\n"},
      {"\n    a()\n    \n    b()\n", "a()\n\nb()\n"},
      {"text\n> quoted()\nmore text\n", "quoted()\n"},
      {"\n    a()\n> q()\n    b()\n", "a()\nq()\nb()\n"},
      {"text\n> q()\n    not()\n", "q()\n"},
      {">\n>x()\n> y()\n", "y()\n"},
      {"\n\tx()\n", ""},
      {"\n   x()\n    y()\n", ""},
      {"\n     deeper()\n", " deeper()\n"},
      {"```lua\n    fenced()\n```\n", ""},
      {"\r\n    a()\r\n> b()\r\n", "a()\nb()\n"},
      {"> last()", "last()\n"},
      {"\n    x = 1 \r", "x = 1 \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Extract(c.doc), c.code) << ::testing::PrintToString(c.doc);
}

TEST(LiterateTest, LongLines) {
  Status s;
  std::string ok_line = "> " + std::string(65533, 'x');  // 65535 bytes and the line feed
  EXPECT_EQ(Extract(ok_line + "\n", &s).size(), 65534u);
  EXPECT_TRUE(s.ok());
  // One more byte makes 65536 and the line feed, just over the limit.
  std::string code = Extract("> a()\n" + ok_line + "x\n", &s);
  EXPECT_EQ(s.message(), "read doc.md: line longer than 65536 bytes");
}

// Random documents built from the pieces authors use: no crash, no hang,
// and every code line of the result comes from a code line of the input.
TEST(LiterateTest, RandomDocuments) {
  // The NUL needs the counted constructor; built from a plain literal, that string would be empty.
  const std::string pieces[] = {"> ",   "    ", "\t",  " ", "\n",
                                "\r\n", "\r",   ">",   "x", "--",
                                "é",    "\n\n", "```", "#", std::string(1, '\0')};
  std::mt19937 rng(20261217);
  for (int i = 0; i < 20000; ++i) {
    std::string doc;
    int n = rng() % 40;
    for (int k = 0; k < n; ++k) doc += pieces[rng() % std::size(pieces)];
    // Now and then a line passes the length limit, which is why Extract is given a status to fill.
    if (rng() % 50 == 0) doc += std::string(70000, 'y');
    Status s;
    std::string code = Extract(doc, &s);
    // Each code line comes from one line of the document, never longer.
    size_t code_lines = std::count(code.begin(), code.end(), '\n');
    // One more for a last line without a line feed.
    size_t doc_lines = std::count(doc.begin(), doc.end(), '\n') + 1;
    EXPECT_LE(code_lines, doc_lines) << ::testing::PrintToString(doc);
    EXPECT_LE(code.size(), doc.size() + 1) << ::testing::PrintToString(doc);
  }
}

class LiterateRunTest : public ScriptTest {
 protected:
  Status RunDoc(const std::string& doc) {
    std::string path = dir_ + "/doc.md";
    FILE* f = fopen(path.c_str(), "w");
    fwrite(doc.data(), 1, doc.size(), f);
    fclose(f);
    return runtime_.RunLiterateFile(path);
  }

  // Must stay declared before dir_, whose initializer calls path() on it.
  ScopedTempDir tmp_{"literate"};
  std::string dir_ = tmp_.path();
};

TEST_F(LiterateRunTest, ErrorsCountExtractedLines) {
  Status s =
      RunDoc("# Build\n\nSome text.\n\n    x = 1\n\nMore text.\n\n> y = 2\n> error('third')\n");
  EXPECT_EQ(s.message(), "runtime error: [string \"" + dir_ + "/doc.md\"]:3: third");
  EXPECT_EQ(RunDoc("> x = \n").message(), "syntax error");
  EXPECT_EQ(runtime_.RunLiterateFile(dir_ + "/none.md").message(),
            "open " + dir_ + "/none.md: no such file or directory");
}

TEST_F(LiterateRunTest, DeclaresTasksAndLogsNothing) {
  LogCapture log;
  ASSERT_TRUE(RunDoc("Text\n\n    qbk.task('a').hook(function() end)\n").ok());
  EXPECT_TRUE(RunDoc("No code at all.\n").ok());
  EXPECT_EQ(runtime_.TaskIDList(), std::vector<std::string>{"a"});
  EXPECT_TRUE(log.lines().empty());
}

// The first line is valid Lua, yet it must not run, since a read error stops the document as a
// whole.
TEST_F(LiterateRunTest, OverLongLineRunsNothing) {
  Status s = RunDoc("> ran = true\n> " + std::string(70000, 'x') + "\n");
  EXPECT_NE(s.message().find("line longer than 65536 bytes"), std::string::npos);
  EXPECT_EQ(Global("ran"), "nil");
}

// Fenced blocks are not code; those that look meant as Lua are told of.
TEST(LiterateTest, FencedBlocksToTell) {
  struct Case {
    std::string doc;
    std::vector<int> fences;
    std::string code;
  } cases[] = {
      {"text\n```lua\nqbk.task('a')\n```\n", {2}, ""},
      {"text\n~~~ Lua\nx()\n~~~\n", {2}, ""},
      {"```lua {.numberLines}\nx()\n```\n", {1}, ""},
      {"```sh\nmake\n```\n", {}, ""},
      {"```\nplain\n```\n", {}, ""},
      // A block the reader takes code from is told of too.
      {"text\n```\n> q()\n```\n", {2}, "q()\n"},
      {"    ```lua\n", {}, "```lua\n"},  // indented: code, no fence
      {"````lua\n```\nstill inside\n````\n\n```lua\nunclosed\n", {1, 6}, ""},
  };
  for (const Case& c : cases) {
    FILE* f = fmemopen(const_cast<char*>(c.doc.data()), c.doc.size(), "r");
    std::string code;
    std::vector<int> fences;
    ASSERT_TRUE(ExtractLiterateCode(f, "doc.md", &code, nullptr, &fences).ok());
    fclose(f);
    EXPECT_EQ(fences, c.fences) << c.doc;
    EXPECT_EQ(code, c.code) << c.doc;
  }
}

}  // namespace
}  // namespace qbk
