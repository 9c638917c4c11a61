// The quillbeck command: runs Main and turns its result into the exit status.
#include <signal.h>

#include <exception>
#include <string>
#include <vector>

#include "app/main.h"
#include "log/qlog.h"
#include "util/interrupt.h"

int main(int argc, char** argv) {
  // A closed standard error fails our writes quietly instead of killing the
  // process in the middle of a step.
  signal(SIGPIPE, SIG_IGN);
  qbk::InstallInterruptHandlers();
  std::vector<std::string> args(argv, argv + argc);
  qbk::Status s;
  try {
    s = qbk::Main(args);
  } catch (const std::exception& e) {
    // A library's exception that no layer below caught: still a clean end.
    s = qbk::Status::Error(std::string("internal error: ") + e.what());
  }
  if (s.ok() || s.IsHelpRequest()) return 0;
  qbk::Error.Logf("Task processing failed: %s", s.message().c_str());
  return 1;
}
