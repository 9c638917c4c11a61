#include "app/junit_report.h"

#include <gtest/gtest.h>

#include "testing/fake_step.h"

namespace qbk {
namespace {

TEST(XmlEscapedTest, EveryCharacterIsLegalAndNoneIsDropped) {
  struct Case {
    std::string in;
    bool attribute;
    std::string want;
  } cases[] = {
      {"a<b>&\"c\"", false, "a&lt;b&gt;&amp;\"c\""},
      {"a<b>&\"c\"", true, "a&lt;b&gt;&amp;&quot;c&quot;"},
      {"tab\tline\ncr\r", false, "tab\tline\ncr&#13;"},
      {"tab\tline\ncr\r", true, "tab&#9;line&#10;cr&#13;"},
      // Control characters become their pictures, DEL too.
      {std::string("nul\0esc\x1b"
                   "del\x7f",
                   12),
       false, "nul\u2400esc\u241bdel\u2421"},
      // Bytes that are not UTF-8 become U+FFFD, one each.
      {"bad \xff\xfe end", false, "bad \ufffd\ufffd end"},
      // Characters XML 1.0 cannot carry.
      {"\xef\xbf\xbe\xef\xbf\xbf", false, "\ufffd\ufffd"},
      // Valid UTF-8 passes as it is, four bytes included.
      {"caf\u00e9 \u20ac \U0001F600", true, "caf\u00e9 \u20ac \U0001F600"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XmlEscaped(c.in, c.attribute), c.want) << c.in;
  }
}

TEST(JUnitReportTest, OneSuiteATaskOneCaseAStepThatRan) {
  JUnitReport report;
  FakeStep build("run", "Run image [img] with command [[make]]");
  FakeStep inner("runTask", "Invoke Task [test]");
  FakeStep test("run", "Run image [img] with command [[make check]]");
  FakeStep tag("tag", "Tag Image [a] as [b:latest]");
  build.DeclaredAt = "qbkfile.lua:1";
  test.DeclaredAt = "qbkfile.lua:2";
  const std::vector<std::string> release = {"release"};
  const std::vector<std::string> nested = {"release", "test"};

  report.TaskStarted(release);
  StepEnd ok;
  ok.nanos = 1500000000;
  ok.report.cache = "up to date";
  report.StepEnded(build, release, ok);
  report.TaskStarted(nested);
  StepEnd failed;
  failed.status = Status::Error("Unexpected exit code [2] <of> \"container\"");
  failed.nanos = 250000000;
  failed.failed_here = true;
  failed.report.last_lines = {"SOUT FAIL: \x1b[31mt1\x1b[0m", "SERR bad \xff"};
  report.StepEnded(test, nested, failed);
  report.TaskEnded(nested, failed.status, 260000000);
  // The run-task step whose task's own step failed is not a case of its own.
  StepEnd passed_on = failed;
  passed_on.failed_here = false;
  report.StepEnded(inner, release, passed_on);
  report.TaskEnded(release, failed.status, 1800000000);
  // A second task that was interrupted before it ended.
  report.TaskStarted({"publish"});
  StepEnd interrupted;
  interrupted.status = Status::Interrupted();
  report.StepEnded(tag, {"publish"}, interrupted);

  EXPECT_EQ(report.Xml(2000000000),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"quillbeck\" tests=\"3\" failures=\"2\" time=\"2.000\">\n"
            "  <testsuite name=\"release\" tests=\"2\" failures=\"1\" errors=\"0\" "
            "skipped=\"0\" time=\"1.800\">\n"
            "    <testcase name=\"Run image [img] with command [[make]]\" classname=\"release\" "
            "time=\"1.500\">\n"
            "      <properties>\n"
            "        <property name=\"cached\" value=\"up to date\"/>\n"
            "      </properties>\n"
            "    </testcase>\n"
            "    <testcase name=\"Run image [img] with command [[make check]]\" "
            "classname=\"release -&gt; test\" time=\"0.250\">\n"
            "      <failure message=\"Unexpected exit code [2] &lt;of&gt; &quot;container&quot;\" "
            "type=\"failed\">SOUT FAIL: \u241b[31mt1\u241b[0m\n"
            "SERR bad \ufffd\n"
            "Failed step declared at qbkfile.lua:2 in task [release -&gt; test]\n"
            "</failure>\n"
            "    </testcase>\n"
            "  </testsuite>\n"
            "  <testsuite name=\"publish\" tests=\"1\" failures=\"1\" errors=\"0\" skipped=\"0\" "
            "time=\"2.000\">\n"
            "    <testcase name=\"Tag Image [a] as [b:latest]\" classname=\"publish\" "
            "time=\"0.000\">\n"
            "      <failure message=\"interrupted\" type=\"interrupted\">Failed step declared at "
            "an unknown place in task [publish]\n"
            "</failure>\n"
            "    </testcase>\n"
            "  </testsuite>\n"
            "</testsuites>\n");
}

// A named step's case carries its name, also in its failure's line; a
// step past its time limit is a failure of type "timeout"; a push holds
// the digest the registry answered.
TEST(JUnitReportTest, NamesTimeLimitsAndDigests) {
  JUnitReport report;
  FakeStep test("run", "Run image [img] with command [[make check]]");
  test.Name = "unit <tests>";
  test.DeclaredAt = "qbkfile.lua:2";
  FakeStep push("push", "Push image [reg/app:1]");
  const std::vector<std::string> t = {"t"};
  report.TaskStarted(t);
  StepEnd slow;
  slow.status = Status::Error("Step timed out after 5 s");
  slow.failed_here = true;
  slow.report.timed_out = true;
  report.StepEnded(test, t, slow);
  StepEnd pushed;
  pushed.report.digest = "sha256:" + std::string(64, 'a');
  report.StepEnded(push, t, pushed);
  report.TaskEnded(t, slow.status, 1000000000);
  EXPECT_EQ(report.Xml(1000000000),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"quillbeck\" tests=\"2\" failures=\"1\" time=\"1.000\">\n"
            "  <testsuite name=\"t\" tests=\"2\" failures=\"1\" errors=\"0\" skipped=\"0\" "
            "time=\"1.000\">\n"
            "    <testcase name=\"unit &lt;tests&gt;\" classname=\"t\" time=\"0.000\">\n"
            "      <failure message=\"Step timed out after 5 s\" type=\"timeout\">Failed step "
            "[unit &lt;tests&gt;] declared at qbkfile.lua:2 in task [t]\n"
            "</failure>\n"
            "    </testcase>\n"
            "    <testcase name=\"Push image [reg/app:1]\" classname=\"t\" time=\"0.000\">\n"
            "      <properties>\n"
            "        <property name=\"digest\" value=\"sha256:" +
                std::string(64, 'a') +
                "\"/>\n"
                "      </properties>\n"
                "    </testcase>\n"
                "  </testsuite>\n"
                "</testsuites>\n");
}

// A parallel group's branches: each step a case in the suite of the task
// of the command line, the failed one a failure, the steps stopped by it
// skipped with the task that failed, also those of a group inside a
// stopped branch (whose own group ended without a failure of its own).
TEST(JUnitReportTest, TheStepsOfEveryBranchAndWhySomeWereStopped) {
  JUnitReport report;
  FakeStep outer_step("parallel", "Invoke Tasks [gcc] [clang] [docs] in parallel");
  outer_step.tasks = {"gcc", "clang", "docs"};
  FakeStep inner_step("parallel", "Invoke Tasks [html] [pdf] in parallel");
  inner_step.tasks = {"html", "pdf"};
  FakeStep make("run", "Run image [cc] with command [[make]]");
  FakeStep check("run", "Run image [cc] with command [[make check]]");
  check.DeclaredAt = "qbkfile.lua:4";
  FakeStep html("run", "Run image [doc] with command [[html]]");
  FakeStep pdf("run", "Run image [doc] with command [[pdf]]");
  const std::vector<std::string> ci = {"ci"}, gcc = {"ci", "gcc"}, clang = {"ci", "clang"},
                                 docs = {"ci", "docs"}, h = {"ci", "docs", "html"},
                                 p = {"ci", "docs", "pdf"};
  report.TaskStarted(ci);
  report.GroupStarted(outer_step, ci, {"gcc", "clang", "docs"});
  for (const auto* chain : {&gcc, &clang, &docs}) report.TaskStarted(*chain);
  report.GroupStarted(inner_step, docs, {"docs/html", "docs/pdf"});
  StepEnd ok;
  ok.branch = "gcc";
  ok.nanos = 2000000000;
  report.StepEnded(make, gcc, ok);
  StepEnd html_ok;
  html_ok.branch = "docs/html";
  report.StepEnded(html, h, html_ok);
  StepEnd failed;
  failed.branch = "gcc";
  failed.status = Status::Error("Unexpected exit code [2] of container [c]");
  failed.failed_here = true;
  failed.report.last_lines = {"SOUT gcc: FAIL t1"};
  report.StepEnded(check, gcc, failed);
  StepEnd stopped;
  stopped.status = Status::Interrupted();
  stopped.stopped = true;
  stopped.branch = "clang";
  report.StepEnded(make, clang, stopped);
  stopped.branch = "docs/pdf";
  report.StepEnded(pdf, p, stopped);
  GroupEnd inner_end;
  inner_end.status = Status::Interrupted();
  inner_end.stopped = {"docs/pdf"};  // by the outer group, not by a sibling
  report.GroupEnded(inner_step, docs, inner_end);
  GroupEnd outer_end;
  outer_end.status = failed.status;
  outer_end.failed = {"gcc"};
  outer_end.stopped = {"clang", "docs"};
  report.GroupEnded(outer_step, ci, outer_end);
  report.TaskEnded(ci, failed.status, 3000000000);

  EXPECT_EQ(report.Xml(3000000000),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"quillbeck\" tests=\"5\" failures=\"1\" time=\"3.000\">\n"
            "  <testsuite name=\"ci\" tests=\"5\" failures=\"1\" errors=\"0\" skipped=\"2\" "
            "time=\"3.000\">\n"
            "    <testcase name=\"Run image [cc] with command [[make]]\" classname=\"ci -&gt; "
            "gcc\" time=\"2.000\"/>\n"
            "    <testcase name=\"Run image [doc] with command [[html]]\" classname=\"ci -&gt; "
            "docs -&gt; html\" time=\"0.000\"/>\n"
            "    <testcase name=\"Run image [cc] with command [[make check]]\" classname=\"ci "
            "-&gt; gcc\" time=\"0.000\">\n"
            "      <failure message=\"Unexpected exit code [2] of container [c]\" "
            "type=\"failed\">SOUT gcc: FAIL t1\n"
            "Failed step declared at qbkfile.lua:4 in task [ci -&gt; gcc]\n"
            "</failure>\n"
            "    </testcase>\n"
            "    <testcase name=\"Run image [cc] with command [[make]]\" classname=\"ci -&gt; "
            "clang\" time=\"0.000\">\n"
            "      <skipped message=\"stopped: the task [gcc] of its parallel group failed\"/>\n"
            "    </testcase>\n"
            "    <testcase name=\"Run image [doc] with command [[pdf]]\" classname=\"ci -&gt; "
            "docs -&gt; pdf\" time=\"0.000\">\n"
            "      <skipped message=\"stopped: the task [gcc] of its parallel group failed\"/>\n"
            "    </testcase>\n"
            "  </testsuite>\n"
            "</testsuites>\n");

  // Two that failed at once (the second before the first stopped it), and
  // a group inside a branch whose own sibling failed.
  JUnitReport two;
  two.TaskStarted(ci);
  two.GroupStarted(outer_step, ci, {"gcc", "clang", "docs"});
  two.GroupStarted(inner_step, docs, {"docs/html", "docs/pdf"});
  stopped.branch = "docs/pdf";
  two.StepEnded(pdf, p, stopped);
  inner_end.failed = {"docs/html"};
  two.GroupEnded(inner_step, docs, inner_end);
  outer_end.failed = {"gcc", "docs"};
  outer_end.stopped = {"clang"};
  stopped.branch = "clang";
  two.StepEnded(make, clang, stopped);
  two.GroupEnded(outer_step, ci, outer_end);
  const std::string xml = two.Xml(0);
  EXPECT_NE(xml.find("<skipped message=\"stopped: the task [html] of its parallel group "
                     "failed\"/>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<skipped message=\"stopped: the tasks [gcc] [docs] of its parallel group "
                     "failed\"/>"),
            std::string::npos)
      << xml;
}

}  // namespace
}  // namespace qbk
