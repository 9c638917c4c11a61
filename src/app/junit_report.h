// The JUnit report of a run (--junit FILE), the XML that build servers show
// as a test page: one testsuite per task named on the command line, one
// testcase per step that ran (the step's name, or its start text when it
// has none, as the name, the task chain as the class name, its time in
// seconds). A failed step holds a <failure> whose message is the error and
// whose text is the last output lines, as they came (untrimmed), and where
// the step was declared; a cached step passes with the property "cached",
// a push step with the property "digest" (what the registry answered).
// The steps of the branches of a parallel group are cases of the suite of
// the task named on the command line, like those of a run-task step's task;
// a step stopped because another branch failed is skipped, its message
// naming the task that failed: "stopped: the task [gcc] of its parallel
// group failed". Written whole at Write, on every way out of the run.
#ifndef QUILLBECK_APP_JUNIT_REPORT_H_
#define QUILLBECK_APP_JUNIT_REPORT_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/report_file.h"
#include "context/run_observer.h"

namespace qbk {

class JUnitReport : public RunObserver {
 public:
  // Opens `path` (emptied only when written). Fails with "cannot open the
  // JUnit report [PATH]: REASON".
  bool is_open() const { return file_.is_open(); }
  Status Open(const std::string& path) { return file_.Open(path, false, "JUnit report"); }

  bool WantsOutput() const override { return true; }
  void TaskStarted(const std::vector<std::string>& chain) override;
  void TaskEnded(const std::vector<std::string>& chain, const Status& status,
                 int64_t nanos) override;
  void StepStarted(const Step&, const std::vector<std::string>&) override {}
  void StepEnded(const Step& step, const std::vector<std::string>& chain,
                 const StepEnd& end) override;
  void GroupStarted(const Step& step, const std::vector<std::string>& chain,
                    const std::vector<std::string>& branches) override;
  void GroupEnded(const Step& step, const std::vector<std::string>& chain,
                  const GroupEnd& end) override;

  // The XML of what ran until now; a task still running (an interrupted
  // run) counts until `nanos`, the time of the run.
  std::string Xml(int64_t nanos) const;
  // Writes Xml(nanos) as the file's whole content.
  void Write(int64_t nanos) { file_.Replace(Xml(nanos)); }

 private:
  struct Case {
    std::string name;
    std::string classname;
    int64_t nanos = 0;
    std::string outcome;  // as OutcomeOf
    std::string message;  // the error
    std::string text;     // the failure report
    std::string cache;    // the cache's verdict
    std::string digest;   // what a push pushed
    std::string branch;   // of a parallel group, if any
  };
  struct Suite {
    std::string name;
    int64_t nanos = -1;  // -1: still running
    std::vector<Case> cases;
  };

  ReportFile file_;
  std::vector<Suite> suites_;
  // The task of each branch of the groups begun ("x/x1" -> "x1").
  std::map<std::string, std::string> branch_tasks_;
};

// `text` made fit for XML 1.0 character data or an attribute value between
// double quotes: the markup characters as references; bytes that are not
// UTF-8 and the characters XML cannot carry as U+FFFD, but for control
// characters, which become their pictures (U+2400 and up, U+2421 for DEL)
// so that nothing is dropped. In an attribute, tab, line feed and carriage
// return are references, which survive the attribute's normalisation.
std::string XmlEscaped(std::string_view text, bool attribute);

}  // namespace qbk

#endif  // QUILLBECK_APP_JUNIT_REPORT_H_
