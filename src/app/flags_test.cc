/*
 * Checks the option parser from the outside, mostly through ParseArgs, which runs one argument
 * list against a fresh Options and gathers the status, the leftover arguments and the printed
 * text. Tables of accepted and rejected command lines are compared with these results, and the
 * help listing is compared character by character. Two further tests call ParseInt64 and
 * VariablesValue directly, without a flag set.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include "app/options.h"

namespace qbk {
namespace {

// Entries stand in byte order, so the capitals -H and -T come before -cache. Only one-letter
// booleans have their help after a tab on the same line. An entry without a default clause has a
// default of empty, 0 or false. RejectedSyntax expects this same text after each message, so a
// changed option or help text must be changed here too.
const char kUsage[] =
    "Usage of quillbeck v1.1.2:\n"
    "  -H string\n"
    "    \tSet the URL of the Docker instance (default \"unix:///var/run/docker.sock\")\n"
    "  -T\tShorthand for --tasks\n"
    "  -cache string\n"
    "    \tShare cached steps through the given registry repository. Also settable via "
    "environment variable $QUILLBECK_CACHE\n"
    "  -dry-run\n"
    "    \tShow what the named tasks would do, step by step, and exit without doing it\n"
    "  -e string\n"
    "    \tEvaluate the given script directly, not evaluating the control file\n"
    "  -events string\n"
    "    \tAppend the run's events to the given file, as JSON Lines\n"
    "  -explain-cache\n"
    "    \tShow every input of each cached step's key, a line each, to compare two keys\n"
    "  -f string\n"
    "    \tSet the control file (default \"qbkfile.lua\")\n"
    "  -host string\n"
    "    \tLong form for -H (default \"unix:///var/run/docker.sock\")\n"
    "  -j int\n"
    "    \tShorthand for --jobs\n"
    "  -jobs int\n"
    "    \tRun at most this many steps of parallel groups at once; 0 is the number of "
    "processors\n"
    "  -junit string\n"
    "    \tWrite a JUnit report of the steps that ran to the given file\n"
    "  -k\tShorthand for --keep-going\n"
    "  -keep-going\n"
    "    \tLet the other tasks of a parallel group run to their end when one fails\n"
    "  -n\tShorthand for --dry-run\n"
    "  -no-cache\n"
    "    \tRun every cached step, reading nothing from the cache, and record the results\n"
    "  -s value\n"
    "    \tShorthand for --set (default [])\n"
    "  -set value\n"
    "    \tUsed as KEY=VALUE, makes VAR[KEY] available with value VALUE in Lua script (default "
    "[])\n"
    "  -tasks\n"
    "    \tShow available tasks and then exit\n"
    "  -v int\n"
    "    \tSet verbosity, 3 logs everything, 2 shows standard output (default 1)\n"
    "  -version\n"
    "    \tShow version and the exit\n"
    "  -w string\n"
    "    \tSet working dir, being the base for all operations. Also settable via environment "
    "variable $QUILLBECK_WORKDIR (default \".\")\n"
    "  -wrap string\n"
    "    \tExecute encoded wrap task\n";

struct Parsed {
  Status status;
  Options options;
  std::vector<std::string> rest;
  std::string output;
};

// Each call starts from new options, so no case sees values left by another.
Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  // The output function holds a reference to p, so the set must not be used once p is gone; it is
  // local here, and the leftover arguments are copied out before it goes.
  auto set = initializeFlagSet(&p.options, [&p](std::string_view t) { p.output.append(t); });
  // The name makes the first line of the listing match the one in kUsage.
  set->SetName("quillbeck v1.1.2");
  p.status = set->Parse(args);
  p.rest = set->Args();
  return p;
}

// One or two dashes are stripped before the lookup, so the four spellings reduce to "h" and
// "help". The case of the letter matters, as -H is an option of its own. The output must be the
// listing alone, with no message before it.
TEST(FlagsTest, HelpListingIsExact) {
  for (const char* arg : {"-h", "-help", "--h", "--help"}) {
    Parsed p = ParseArgs({arg});
    EXPECT_TRUE(p.status.IsHelpRequest()) << arg;
    EXPECT_EQ(p.output, kUsage) << arg;
  }
}

// Parses that succeed: what lands in the options and what is left over.
struct GoodCase {
  std::vector<std::string> args;
  // The cases are filled by position, so the order of these fields matters: host, file, script,
  // verbosity, tasks, rest.
  std::string host, file, script;
  int64_t verbosity;
  bool tasks;
  std::vector<std::string> rest;
};

// The rows pin down where a value comes from and where parsing stops. "-T false" turns tasks on
// and leaves "false" over, since a boolean never takes the next argument, while "-T=false" turns
// it off. "-H" and "--host" write the same field, so the later one wins. After "build" or "--"
// even "-v 2" is left over, and of two "--" only the first is removed.
TEST(FlagsTest, AcceptedSyntax) {
  const std::string def = "unix:///var/run/docker.sock";
  const GoodCase cases[] = {
      {{}, def, "qbkfile.lua", "", 1, false, {}},
      {{"-v", "2"}, def, "qbkfile.lua", "", 2, false, {}},
      {{"--v=2"}, def, "qbkfile.lua", "", 2, false, {}},
      {{"-v=-1"}, def, "qbkfile.lua", "", -1, false, {}},
      {{"-v", "0x10"}, def, "qbkfile.lua", "", 16, false, {}},
      {{"-v", "010"}, def, "qbkfile.lua", "", 8, false, {}},
      {{"-v", "0b11"}, def, "qbkfile.lua", "", 3, false, {}},
      {{"-v", "1_0"}, def, "qbkfile.lua", "", 10, false, {}},
      {{"-v", "-1_0"}, def, "qbkfile.lua", "", -10, false, {}},
      {{"-v", "0x_1_0"}, def, "qbkfile.lua", "", 16, false, {}},
      {{"-v", "0_10"}, def, "qbkfile.lua", "", 8, false, {}},
      {{"-T"}, def, "qbkfile.lua", "", 1, true, {}},
      {{"--tasks"}, def, "qbkfile.lua", "", 1, true, {}},
      {{"-T=false"}, def, "qbkfile.lua", "", 1, false, {}},
      {{"-T", "false"}, def, "qbkfile.lua", "", 1, true, {"false"}},
      {{"-tasks=1", "--T=F"}, def, "qbkfile.lua", "", 1, false, {}},
      {{"-H", "tcp://h:1", "--host=unix:///x"}, "unix:///x", "qbkfile.lua", "", 1, false, {}},
      {{"-f", "b.lua", "-e", "print(1)"}, def, "b.lua", "print(1)", 1, false, {}},
      {{"-e="}, def, "qbkfile.lua", "", 1, false, {}},
      {{"-e", ""}, def, "qbkfile.lua", "", 1, false, {}},
      {{"build", "-v", "2"}, def, "qbkfile.lua", "", 1, false, {"build", "-v", "2"}},
      {{"--", "-v", "2"}, def, "qbkfile.lua", "", 1, false, {"-v", "2"}},
      {{"-v", "3", "--", "--"}, def, "qbkfile.lua", "", 3, false, {"--"}},
      {{"-"}, def, "qbkfile.lua", "", 1, false, {"-"}},
      {{"", "-v", "2"}, def, "qbkfile.lua", "", 1, false, {"", "-v", "2"}},
      {{"-f", "-v"}, def, "-v", "", 1, false, {}},
      {{"-e", "é", "bâtir"}, def, "qbkfile.lua", "é", 1, false, {"bâtir"}},
  };
  for (const GoodCase& c : cases) {
    Parsed p = ParseArgs(c.args);
    std::string where = ::testing::PrintToString(c.args);
    // An assertion, since the field checks mean little after a failed parse; it ends the whole
    // test at the first such case. The streamed text names the arguments at fault.
    ASSERT_TRUE(p.status.ok()) << where << ": " << p.status.message();
    EXPECT_EQ(p.options.host, c.host) << where;
    EXPECT_EQ(p.options.file, c.file) << where;
    EXPECT_EQ(p.options.script, c.script) << where;
    EXPECT_EQ(p.options.verbosity, c.verbosity) << where;
    EXPECT_EQ(p.options.tasks, c.tasks) << where;
    EXPECT_EQ(p.rest, c.rest) << where;
    // A successful parse prints nothing.
    EXPECT_EQ(p.output, "") << where;
  }
}

// Parses that fail: the message returned, which the parser also printed,
// followed by the help listing.
struct BadCase {
  std::vector<std::string> args;
  std::string message;
};

// Messages name the option with one dash however it was typed, so "--nope=1" reports "-nope", but
// a syntax error quotes the argument unchanged. "08" fails because the leading 0 selects octal,
// where 8 is no digit. In the quoted values, control characters, the stray byte 0xff and the
// no-break space appear as escapes.
TEST(FlagsTest, RejectedSyntax) {
  const BadCase cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-é"}, "flag provided but not defined: -é"},
      {{"-v", "2", "-x", "build"}, "flag provided but not defined: -x"},
      {{"-v"}, "flag needs an argument: -v"},
      {{"-f"}, "flag needs an argument: -f"},
      {{"-v", "two"}, "invalid value \"two\" for flag -v: parse error"},
      {{"-v="}, "invalid value \"\" for flag -v: parse error"},
      {{"-v", "1__0"}, "invalid value \"1__0\" for flag -v: parse error"},
      {{"-v", "_1"}, "invalid value \"_1\" for flag -v: parse error"},
      {{"-v", "1_"}, "invalid value \"1_\" for flag -v: parse error"},
      {{"-v", "0x_"}, "invalid value \"0x_\" for flag -v: parse error"},
      {{"-v", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -v: value out of range"},
      {{"-v", "08"}, "invalid value \"08\" for flag -v: parse error"},
      {{"-v", "\t1\n"}, "invalid value \"\\t1\\n\" for flag -v: parse error"},
      {{"-v", "\xff"}, "invalid value \"\\xff\" for flag -v: parse error"},
      {{"-v", "\xc2\xa0"}, "invalid value \"\\u00a0\" for flag -v: parse error"},
      {{"-T=yes"}, "invalid boolean value \"yes\" for -T: parse error"},
      {{"--tasks="}, "invalid boolean value \"\" for -tasks: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-s", "A"},
       "invalid value \"A\" for flag -s: Invalid value [A], expected value of the "
       "form: KEY=VALUE"},
      {{"--set", ""},
       "invalid value \"\" for flag -set: Invalid value [], expected value of the "
       "form: KEY=VALUE"},
  };
  for (const BadCase& c : cases) {
    Parsed p = ParseArgs(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_FALSE(p.status.ok()) << where;
    // A help request is a separate outcome, so a bad command line must not be mistaken for one.
    EXPECT_FALSE(p.status.IsHelpRequest()) << where;
    EXPECT_EQ(p.status.message(), c.message) << where;
    // Comparing the whole output also proves that the message is printed once and that parsing
    // stopped at the first error.
    EXPECT_EQ(p.output, c.message + "\n" + kUsage) << where;
  }
}

TEST(FlagsTest, VariablesSplitAtTheFirstEquals) {
  // Both names fill one table, so the "C=2" given through -set replaces the "C=1" given through
  // -s. "B=" stores an empty value and "=x" an empty key.
  Parsed p = ParseArgs({"-s", "A=b=c", "--set=B=", "-s", "=x", "-s", "C=1", "-set", "C=2"});
  ASSERT_TRUE(p.status.ok()) << p.status.message();
  std::map<std::string, std::string> want = {{"A", "b=c"}, {"B", ""}, {"", "x"}, {"C", "2"}};
  EXPECT_EQ(p.options.variables, want);
}

// An underscore needs a digit or a base prefix before it and a digit after it. In "0x_1f" the
// prefix serves, giving 1 * 16 + 15 = 31; "0b1_" has nothing after it. The last rows test both
// ends of the int64_t range and the first value beyond.
TEST(FlagsTest, UnderscoresStandBetweenDigits) {
  struct Case {
    const char* text;
    bool ok;
    // Ignored where ok is false; those rows carry 0 as filler.
    int64_t want;
  } cases[] = {
      {"1_000", true, 1000},
      {"1__000", false, 0},
      {"_1", false, 0},
      {"0x_1f", true, 31},
      {"0_7", true, 7},
      {"0x1__f", false, 0},
      {"0b1_", false, 0},
      {"-0x10", true, -16},
      {"+7", true, 7},
      {"-", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
  };
  for (const Case& c : cases) {
    int64_t v = 0;
    Status s = ParseInt64(c.text, &v);
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
}

// The empty form "[]" is also the default that the help listing shows for -s and -set. Values are
// joined with spaces and not quoted, so the space in "x y" looks like the one between entries.
TEST(FlagsTest, VariablesTextForm) {
  std::map<std::string, std::string> table;
  VariablesValue value(&table);
  EXPECT_EQ(value.String(), "[]");
  ASSERT_TRUE(value.Set("A=1").ok());
  ASSERT_TRUE(value.Set("B=x y").ok());
  EXPECT_EQ(value.String(), "[A=1 B=x y]");
}

}  // namespace
}  // namespace qbk
